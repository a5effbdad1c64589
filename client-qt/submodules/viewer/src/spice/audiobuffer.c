#include "audiobuffer.h"

#include <liblog/log.h>

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static uint64_t monotonic_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

uint64_t (*audio_buffer_clock_ns)(void) = monotonic_ns;

void *create_lock(void)
{
    pthread_mutex_t *m = malloc(sizeof *m);
    if (m != NULL)
        pthread_mutex_init(m, NULL);
    return m;
}

void free_lock(void *l)
{
    if (l == NULL)
        return;
    pthread_mutex_destroy(l);
    free(l);
}

bool lock(void *l)
{
    pthread_mutex_lock(l);
    return true;
}

bool unlock(void *l)
{
    pthread_mutex_unlock(l);
    return true;
}

void audio_buffer_free(audio_buffer *b)
{
    if (b == NULL)
        return;
    free_lock(b->lock);
    if (b->ring.slots != NULL) {
        for (uint64_t i = 0; i <= b->capacity; i++)
            free(b->ring.slots[i]);
        free(b->ring.slots);
    }
    free(b->scratch_in);
    free(b->scratch_out);
    free(b);
}

audio_buffer *audio_buffer_new(uint64_t chunk_size, uint64_t sample_rate, uint64_t frame_size, uint64_t channels,
                               uint64_t latency_ms)
{
    if (chunk_size == 0 || sample_rate == 0 || frame_size == 0)
        return NULL;
    const uint64_t frames = chunk_size / frame_size;
    const uint64_t duration = frames * 1000000000ull / sample_rate;
    /* A chunk shorter than a millisecond would divide the latency by zero. */
    if (frames == 0 || duration / 1000000ull == 0)
        return NULL;
    audio_buffer *b = calloc(1, sizeof *b);
    if (b == NULL)
        return NULL;
    b->chunk_size = chunk_size;
    b->sample_rate = sample_rate;
    b->frame_size = frame_size;
    b->channels = channels;
    b->frames_per_chunk = frames;
    b->chunk_duration = duration;
    b->fill = latency_ms / (duration / 1000000ull);
    b->high_water = b->fill + 6;
    b->capacity = b->fill + 8;
    b->ring.last = (int32_t)b->capacity;
    b->lock = create_lock();
    b->ring.slots = calloc(b->capacity + 1, sizeof(uint8_t *));
    if (b->lock == NULL || b->ring.slots == NULL) {
        audio_buffer_free(b);
        return NULL;
    }
    for (uint64_t i = 0; i <= b->capacity; i++) {
        b->ring.slots[i] = calloc(1, chunk_size);
        if (b->ring.slots[i] == NULL) {
            audio_buffer_free(b);
            return NULL;
        }
    }
    b->scratch_in = malloc(b->capacity * chunk_size);
    b->scratch_out = malloc(b->capacity * chunk_size);
    if (b->scratch_in == NULL || b->scratch_out == NULL) {
        audio_buffer_free(b);
        return NULL;
    }
    KSTV_LOG(LOG_DEBUG,
             "AUDIO BUFFER PARAMS:\n\t\t\t\t capacity=%llu, fill=%llu, size(b)=%llu,\n\t\t\t\t sample_rate=%llu, "
             "channels=%llu,\n\t\t\t\t frame sz=%llu, chunk sz=%llu, num frames=%llu\n",
             (unsigned long long)b->capacity, (unsigned long long)b->fill,
             (unsigned long long)(chunk_size * b->capacity), (unsigned long long)sample_rate,
             (unsigned long long)channels, (unsigned long long)frame_size, (unsigned long long)chunk_size,
             (unsigned long long)frames);
    return b;
}

static int32_t next_index(const audio_buffer *b, int32_t i)
{
    return (i + 1) % (b->ring.last + 1);
}

static void ring_put(audio_buffer *b, const uint8_t *chunk)
{
    memcpy(b->ring.slots[b->ring.write], chunk, b->chunk_size);
    b->ring.write = next_index(b, b->ring.write);
    if (b->ring.write == b->ring.read)
        b->ring.read = next_index(b, b->ring.read);
}

void audio_pinch_drop(const uint8_t *source, uint64_t source_frames, uint8_t *destination,
                      uint64_t destination_frames, uint64_t frame_size, uint64_t channels)
{
    (void)channels;
    if (destination_frames > source_frames)
        destination_frames = source_frames;
    const uint64_t dropped = source_frames - destination_frames;
    memmove(destination, source + dropped * frame_size, destination_frames * frame_size);
}

bool audio_buffer_push(audio_buffer *b, const uint8_t *chunk)
{
    lock(b->lock);
    b->count += 1;
    ring_put(b, chunk);
    if (b->count > b->capacity) {
        b->count = b->capacity; /* the oldest was overwritten */
        b->dropped += 1;
    }
    if (!b->playing) {
        b->playing = b->count >= b->fill;
        if (b->playing)
            b->underrun_start = 0;
    }
    const bool full = next_index(b, b->ring.write) == b->ring.read;
    if (!full) {
        if (b->count <= b->high_water || (++b->overflow_toggle & 1)) {
            unlock(b->lock);
            return true;
        }
    }
    /* Drop the oldest chunk: the rest keeps its order. */
    const uint64_t n = b->count;
    for (uint64_t i = 0; i < n; i++) {
        memcpy(b->scratch_in + i * b->chunk_size, b->ring.slots[b->ring.read], b->chunk_size);
        b->ring.read = next_index(b, b->ring.read);
    }
    b->count = 0;
    b->ring.read = 0;
    b->ring.write = 0;
    if (n > 0) {
        audio_pinch_drop(b->scratch_in, n * b->frames_per_chunk, b->scratch_out, (n - 1) * b->frames_per_chunk,
                         b->frame_size, b->channels);
        b->count = n - 1;
        b->dropped += 1;
        for (uint64_t i = 0; i + 1 < n; i++)
            ring_put(b, b->scratch_out + i * b->chunk_size);
    }
    unlock(b->lock);
    return true;
}

uint8_t *audio_buffer_pop(audio_buffer *b, uint8_t *destination)
{
    lock(b->lock);
    if (!b->playing) {
        memset(destination, 0, b->chunk_size);
        unlock(b->lock);
        return destination;
    }
    if (b->count > 0) {
        memcpy(destination, b->ring.slots[b->ring.read], b->chunk_size);
        b->ring.read = next_index(b, b->ring.read);
        b->count -= 1;
        b->underrun_start = 0;
        unlock(b->lock);
        return destination;
    }
    const uint64_t now = audio_buffer_clock_ns();
    if (b->underrun_start == 0)
        b->underrun_start = now;
    else
        b->playing = now - b->underrun_start <= 999999999ull;
    memset(destination, 0, b->chunk_size);
    uint8_t *result = b->playing ? NULL : destination;
    unlock(b->lock);
    return result;
}

int32_t audio_buffer_latency_size(const audio_buffer *b)
{
    return (int32_t)((int32_t)b->fill * (int32_t)b->chunk_size);
}

bool audio_buffer_playing(audio_buffer *b)
{
    lock(b->lock);
    const bool playing = b->playing;
    unlock(b->lock);
    return playing;
}

void audio_buffer_play(audio_buffer *b)
{
    lock(b->lock);
    if (b->count > 0) {
        b->playing = true;
        b->underrun_start = 0;
    }
    unlock(b->lock);
}

uint64_t audio_buffer_dropped(audio_buffer *b)
{
    lock(b->lock);
    const uint64_t dropped = b->dropped;
    unlock(b->lock);
    return dropped;
}
