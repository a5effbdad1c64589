/* Records, queues, worker threads and the encode and decode workers. */
#include "vdi_video.h"

#include <liblog/log.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <turbojpeg.h>

const char *formatToStr(int id)
{
    switch (id) {
    case VDI_FORMAT_YUY2:
        return "YUY2";
    case VDI_FORMAT_MJPEG:
        return "MJPEG";
    case VDI_FORMAT_NV12:
        return "NV12";
    case VDI_FORMAT_BGR:
        return "BGR";
    default:
        return "UNDEFINED";
    }
}

void clear_vdi_buffer(void *element)
{
    vdi_buffer *buffer = element;
    if (!buffer)
        return;
    free(buffer->data);
    free(buffer);
}

vdi_buffer *vdi_buffer_copy(const void *data, size_t size)
{
    vdi_buffer *buffer = malloc(sizeof *buffer);
    if (!buffer)
        return NULL;
    buffer->data = malloc(size ? size : 1);
    if (!buffer->data) {
        free(buffer);
        return NULL;
    }
    if (size)
        memcpy(buffer->data, data, size);
    buffer->size = size;
    return buffer;
}

static void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* ---- queue ---- */

typedef struct queue_node {
    void *element;
    struct queue_node *next;
} queue_node;

struct vdi_queue {
    queue_node *head;
    queue_node *tail;
    pthread_mutex_t mutex;
    int32_t count;
    queue_free_function free_function;
};

vdi_queue *queue_create(queue_free_function free_function)
{
    vdi_queue *queue = calloc(1, sizeof *queue);
    if (!queue)
        return NULL;
    pthread_mutex_init(&queue->mutex, NULL);
    queue->free_function = free_function;
    return queue;
}

void queue_push(vdi_queue *queue, void *element)
{
    if (!queue)
        return;
    queue_node *node = malloc(sizeof *node);
    if (!node)
        return;
    node->element = element;
    node->next = NULL;
    pthread_mutex_lock(&queue->mutex);
    if (queue->tail)
        queue->tail->next = node;
    else
        queue->head = node;
    queue->tail = node;
    queue->count++;
    pthread_mutex_unlock(&queue->mutex);
}

void *queue_pop(vdi_queue *queue)
{
    if (!queue)
        return NULL;
    pthread_mutex_lock(&queue->mutex);
    queue_node *node = queue->head;
    void *element = NULL;
    if (node) {
        queue->head = node->next;
        if (!queue->head)
            queue->tail = NULL;
        queue->count--;
        element = node->element;
    }
    pthread_mutex_unlock(&queue->mutex);
    free(node);
    return element;
}

int32_t queue_size(vdi_queue *queue)
{
    if (!queue)
        return 0;
    pthread_mutex_lock(&queue->mutex);
    int32_t count = queue->count;
    pthread_mutex_unlock(&queue->mutex);
    return count;
}

void queue_destroy(vdi_queue *queue)
{
    if (!queue)
        return;
    pthread_mutex_lock(&queue->mutex);
    queue_node *node = queue->head;
    while (node) {
        queue_node *next = node->next;
        if (node->element) {
            if (queue->free_function)
                queue->free_function(node->element);
            else
                free(node->element);
        }
        free(node);
        node = next;
    }
    queue->head = queue->tail = NULL;
    pthread_mutex_unlock(&queue->mutex);
    pthread_mutex_destroy(&queue->mutex);
    free(queue);
}

/* ---- worker threads ---- */

/* The hand-shake keeps a "notified" flag under the mutex, so a notice given
 * before the waiter sits down is not lost; a worker that ends on its own
 * marks itself finished, so a stop that comes late never waits for it. */
static void vdi_thread_wait(vdi_thread *thread)
{
    pthread_mutex_lock(&thread->mutex);
    thread->waiting = 1;
    while (!thread->notified && !thread->finished)
        pthread_cond_wait(&thread->cond, &thread->mutex);
    thread->notified = 0;
    thread->waiting = 0;
    pthread_mutex_unlock(&thread->mutex);
}

static void vdi_thread_notify(vdi_thread *thread)
{
    pthread_mutex_lock(&thread->mutex);
    thread->notified = 1;
    pthread_cond_broadcast(&thread->cond);
    pthread_mutex_unlock(&thread->mutex);
}

vdi_thread *create_vdi_thread(const char *name, void *argument, void (*argument_free)(void *))
{
    vdi_thread *thread = calloc(1, sizeof *thread);
    if (!thread)
        return NULL;
    thread->name = strdup(name ? name : "");
    if (!thread->name) {
        free(thread);
        return NULL;
    }
    pthread_mutex_init(&thread->mutex, NULL);
    pthread_cond_init(&thread->cond, NULL);
    thread->wait = vdi_thread_wait;
    thread->notify = vdi_thread_notify;
    thread->argument = argument;
    thread->argument_free = argument_free;
    KSTV_LOG(LOG_INFO2048, "VdiThread:: created vdi thread %s", thread->name);
    return thread;
}

void destroy_vdi_thread(vdi_thread *thread)
{
    if (!thread)
        return;
    pthread_mutex_destroy(&thread->mutex);
    pthread_cond_destroy(&thread->cond);
    thread->running = 0;
    thread->waiting = 0;
    if (thread->argument_free)
        thread->argument_free(thread->argument);
    KSTV_LOG(LOG_INFO2048, "VdiThread:: destroyed vdi thread %s", thread->name);
    free(thread->name);
    free(thread);
}

int vdi_thread_launch(vdi_thread *thread, void *(*body)(void *))
{
    if (pthread_create(&thread->handle, NULL, body, thread) != 0) {
        destroy_vdi_thread(thread);
        return -1;
    }
    thread->wait(thread);
    if (!thread->ready) {
        pthread_join(thread->handle, NULL);
        destroy_vdi_thread(thread);
        return -1;
    }
    return 0;
}

void vdi_thread_ready(vdi_thread *thread)
{
    pthread_mutex_lock(&thread->mutex);
    thread->ready = 1;
    __atomic_store_n(&thread->running, 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&thread->mutex);
    thread->notify(thread);
}

void vdi_thread_finish(vdi_thread *thread)
{
    pthread_mutex_lock(&thread->mutex);
    thread->running = 0;
    thread->finished = 1;
    thread->notified = 1;
    pthread_cond_broadcast(&thread->cond);
    pthread_mutex_unlock(&thread->mutex);
}

void vdi_thread_stop(vdi_thread *thread)
{
    if (!thread)
        return;
    pthread_mutex_lock(&thread->mutex);
    thread->running = 0;
    while (!thread->finished)
        pthread_cond_wait(&thread->cond, &thread->mutex);
    pthread_mutex_unlock(&thread->mutex);
    pthread_join(thread->handle, NULL);
    destroy_vdi_thread(thread);
}

/* ---- handlers ---- */

static void free_transcode_context(void *argument)
{
    transcode_context *context = argument;
    if (!context)
        return;
    free(context->handlers.mode);
    free(context);
}

vdi_video_handlers *clone_vdi_video_handlers(const vdi_video_handlers *handlers)
{
    if (!handlers || !handlers->mode) {
        KSTV_LOG(LOG_ERROR, "error %s: bad args", "clone_vdi_video_handlers");
        return NULL;
    }
    transcode_context *context = calloc(1, sizeof *context);
    vdi_video_mode *mode = malloc(sizeof *mode);
    if (!context || !mode) {
        int err = errno;
        KSTV_LOG(LOG_ERROR, "error allocating handlers: (%d): %s", err, strerror(err));
        free(context);
        free(mode);
        return NULL;
    }
    *mode = *handlers->mode;
    context->handlers = *handlers;
    context->handlers.mode = mode;
    return &context->handlers;
}

static transcode_context *context_of(vdi_video_handlers *handlers)
{
    return (transcode_context *)((char *)handlers - offsetof(transcode_context, handlers));
}

static inline int thread_running(vdi_thread *thread)
{
    return __atomic_load_n(&thread->running, __ATOMIC_ACQUIRE);
}

static void *encode_worker(void *arg)
{
    vdi_thread *thread = arg;
    transcode_context *context = thread->argument;
    vdi_video_handlers *h = &context->handlers;
    void *codec = NULL;
    if (h->init) {
        codec = h->init(h->mode, h->user);
        if (!codec) {
            vdi_thread_finish(thread);
            return NULL;
        }
    }
    vdi_thread_ready(thread);
    while (thread_running(thread) && context->frame_limit != 0) {
        vdi_buffer *frame = queue_pop(h->frame_queue);
        if (!frame) {
            sleep_ms(1);
            continue;
        }
        if (queue_size(h->frame_queue) > 20) {
            clear_vdi_buffer(frame);
            continue;
        }
        int result = h->frame ? h->frame(codec, frame->data, frame->size, NULL) : 0;
        if (result == -1)
            KSTV_LOG(LOG_ERROR, "vdi_video: error in frame handler");
        else if (context->frame_limit > 0)
            context->frame_limit--;
        clear_vdi_buffer(frame);
    }
    if (h->clear)
        h->clear(codec);
    vdi_thread_finish(thread);
    return NULL;
}

/* ---- JPEG ---- */

int vdi_jpeg_to_yuv422(void *decompressor, const unsigned char *jpeg, size_t jpeg_size,
                       unsigned char *out, int width, int height, char *error, size_t error_size)
{
    size_t luma = (size_t)width * height;
    int cw = width / 2;
    int jw = 0, jh = 0, subsamp = 0, colorspace = 0;
    if (error && error_size)
        error[0] = 0;
    if (!decompressor || !jpeg || jpeg_size == 0 || jpeg_size > 0x7fffffff
        || tjDecompressHeader3(decompressor, jpeg, (unsigned long)jpeg_size, &jw, &jh, &subsamp, &colorspace) != 0
        || jw <= 0 || jh <= 0 || (int64_t)jw * jh > (int64_t)16384 * 16384) {
        if (error && error_size)
            snprintf(error, error_size, "%s", tjGetErrorStr2(decompressor));
        memset(out, 16, luma);
        memset(out + luma, 128, luma);
        return -1;
    }
    /* Decode into planes sized from the JPEG's own header. */
    int pw[3], ph[3];
    size_t total = 0;
    int planes = subsamp == TJSAMP_GRAY ? 1 : 3;
    for (int i = 0; i < planes; i++) {
        pw[i] = tjPlaneWidth(i, jw, subsamp);
        ph[i] = tjPlaneHeight(i, jh, subsamp);
        total += (size_t)pw[i] * ph[i];
    }
    unsigned char *block = malloc(total);
    if (!block) {
        if (error && error_size)
            snprintf(error, error_size, "out of memory");
        memset(out, 16, luma);
        memset(out + luma, 128, luma);
        return -1;
    }
    unsigned char *dst[3] = {block, NULL, NULL};
    int strides[3] = {pw[0], 0, 0};
    if (planes == 3) {
        dst[1] = block + (size_t)pw[0] * ph[0];
        dst[2] = dst[1] + (size_t)pw[1] * ph[1];
        strides[1] = pw[1];
        strides[2] = pw[2];
    }
    int rc = tjDecompressToYUVPlanes(decompressor, jpeg, (unsigned long)jpeg_size, dst, jw, strides, jh, 0);
    if (rc != 0 && error && error_size)
        snprintf(error, error_size, "%s", tjGetErrorStr2(decompressor));
    /* Resample every plane to the mode's 4:2:2 layout (nearest neighbour;
     * an exact copy when the JPEG has the mode's size and is 4:2:2). */
    unsigned char *outp[3] = {out, out + luma, out + luma + (size_t)cw * height};
    int ow[3] = {width, cw, cw};
    for (int p = 0; p < 3; p++) {
        if (p > 0 && planes == 1) {
            memset(outp[p], 128, (size_t)ow[p] * height);
            continue;
        }
        for (int y = 0; y < height; y++) {
            int sy = (int)((int64_t)y * ph[p] / height);
            const unsigned char *srow = dst[p] + (size_t)sy * strides[p];
            unsigned char *drow = outp[p] + (size_t)y * ow[p];
            if (ow[p] == pw[p]) {
                memcpy(drow, srow, ow[p]);
            } else {
                for (int x = 0; x < ow[p]; x++)
                    drow[x] = srow[(int64_t)x * pw[p] / ow[p]];
            }
        }
    }
    free(block);
    return rc == 0 ? 0 : -1;
}

static void *decode_worker(void *arg)
{
    vdi_thread *thread = arg;
    transcode_context *context = thread->argument;
    vdi_video_handlers *h = &context->handlers;
    tjhandle decompressor = tjInitDecompress();
    if (!decompressor) {
        vdi_thread_finish(thread);
        return NULL;
    }
    vdi_thread_ready(thread);
    int width = (int)h->mode->width, height = (int)h->mode->height;
    size_t out_size = (size_t)width * height * 2;
    char error[256];
    while (thread_running(thread) && context->frame_limit != 0) {
        vdi_buffer *jpeg = queue_pop(h->decode_queue);
        if (!jpeg) {
            sleep_ms(1);
            continue;
        }
        vdi_buffer *out = malloc(sizeof *out);
        if (out)
            out->data = malloc(out_size);
        if (!out || !out->data) {
            KSTV_LOG(LOG_ERROR, "vdi_video: cannot allocate memory for buffer");
            free(out);
            clear_vdi_buffer(jpeg);
            continue;
        }
        out->size = out_size;
        if (vdi_jpeg_to_yuv422(decompressor, jpeg->data, jpeg->size, out->data, width, height, error, sizeof error) != 0)
            KSTV_LOG(LOG_WARNING, "vdi_video: warning from libjpeg-turbo: %s", error);
        queue_push(h->frame_queue, out);
        clear_vdi_buffer(jpeg);
        if (context->frame_limit > 0)
            context->frame_limit--;
    }
    tjDestroy(decompressor);
    vdi_thread_finish(thread);
    return NULL;
}

static vdi_thread *start_worker(const char *name, int32_t frame_limit, const vdi_video_handlers *handlers,
                                void *(*body)(void *))
{
    vdi_video_handlers *copy = clone_vdi_video_handlers(handlers);
    if (!copy)
        return NULL;
    transcode_context *context = context_of(copy);
    context->frame_limit = frame_limit;
    vdi_thread *thread = create_vdi_thread(name, context, free_transcode_context);
    if (!thread) {
        int err = errno;
        KSTV_LOG(LOG_ERROR, "vdi_video: error creating vdi_thread (%d): %s", err, strerror(err));
        free_transcode_context(context);
        return NULL;
    }
    if (vdi_thread_launch(thread, body) != 0)
        return NULL;
    return thread;
}

vdi_thread *start_encode_thread(int32_t frame_limit, const vdi_video_handlers *handlers)
{
    return start_worker("vdi_video_encode_thread", frame_limit, handlers, encode_worker);
}

vdi_thread *start_decode_thread(int32_t frame_limit, const vdi_video_handlers *handlers)
{
    return start_worker("vdi_video_decode_thread", frame_limit, handlers, decode_worker);
}

int stop_encode_thread(vdi_thread *thread)
{
    if (!thread)
        return -1;
    vdi_thread_stop(thread);
    return 0;
}

int stop_decode_thread(vdi_thread *thread)
{
    return stop_encode_thread(thread);
}
