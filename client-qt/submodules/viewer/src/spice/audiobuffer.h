/* Playback jitter buffer: fixed-size PCM chunks in a ring, held back until
 * the configured latency has arrived, silence while filling, the oldest
 * chunk dropped when it holds too much. */
#ifndef VIEWER_SPICE_AUDIOBUFFER_H
#define VIEWER_SPICE_AUDIOBUFFER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct audio_ring {
    int32_t last;    /* last slot index (= capacity) */
    int32_t read;
    int32_t write;
    uint8_t **slots; /* capacity + 1 chunk blocks */
} audio_ring;

typedef struct audio_buffer {
    uint64_t chunk_size;
    uint64_t capacity;       /* fill + 8 */
    uint64_t fill;           /* chunks stored before playing starts */
    uint64_t high_water;     /* fill + 6 */
    uint64_t count;
    uint64_t chunk_duration; /* ns */
    uint64_t sample_rate;
    uint64_t channels;
    uint64_t frame_size;
    uint64_t frames_per_chunk;
    uint64_t overflow_toggle;
    bool playing;
    uint64_t underrun_start; /* monotonic ns; 0 = none */
    audio_ring ring;
    uint8_t *scratch_in;
    uint8_t *scratch_out;
    void *lock;
    uint64_t dropped; /* chunks the latency bound has dropped */
} audio_buffer;

/* NULL on allocation failure, and for parameters that give no chunk of at
 * least one millisecond (a zero frame size, rate or chunk). */
audio_buffer *audio_buffer_new(uint64_t chunk_size, uint64_t sample_rate, uint64_t frame_size, uint64_t channels,
                               uint64_t latency_ms);
void audio_buffer_free(audio_buffer *buffer);
bool audio_buffer_push(audio_buffer *buffer, const uint8_t *chunk);
/* The destination filled with a chunk or silence, or NULL (destination zeroed)
 * while playing has run dry for less than a second. */
uint8_t *audio_buffer_pop(audio_buffer *buffer, uint8_t *destination);
int32_t audio_buffer_latency_size(const audio_buffer *buffer);
/* False while the buffer fills up to its latency (at the start, and again
 * after running dry for a second): pop then gives silence. */
bool audio_buffer_playing(audio_buffer *buffer);
/* Plays what the buffer holds though it is short of its latency (nothing
 * more is coming to fill it); no effect on an empty buffer. */
void audio_buffer_play(audio_buffer *buffer);
/* How many stored chunks the latency bound has dropped (the oldest, each
 * time) since the buffer was made. */
uint64_t audio_buffer_dropped(audio_buffer *buffer);
void audio_pinch_drop(const uint8_t *source, uint64_t source_frames, uint8_t *destination,
                      uint64_t destination_frames, uint64_t frame_size, uint64_t channels);

void *create_lock(void);
void free_lock(void *lock);
bool lock(void *lock);
bool unlock(void *lock);

/* The clock pop uses; tests may replace it. */
extern uint64_t (*audio_buffer_clock_ns)(void);

#ifdef __cplusplus
}
#endif

#endif
