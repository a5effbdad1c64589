/*
 * The video library: cameras and modes, frame queues, worker threads and the
 * webcam service frame. Procedural: plain records, explicit create/destroy
 * pairs, 0 or negative results, malloc'd buffers released by their owners.
 */
#ifndef KSTV_VDI_VIDEO_H
#define KSTV_VDI_VIDEO_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VDI_EXPORT __attribute__((visibility("default")))
#else
#define VDI_EXPORT
#endif

/* Pixel-format ids (the format of a mode). */
enum vdi_pixel_format {
    VDI_FORMAT_UNDEFINED = 0,
    VDI_FORMAT_YUY2 = 1,
    VDI_FORMAT_MJPEG = 2,
    VDI_FORMAT_NV12 = 3,
    VDI_FORMAT_BGR = 4,
};

typedef struct vdi_video_dev_name {
    char name[256];
    char sys_name[256];
} vdi_video_dev_name;

typedef struct vdi_video_mode {
    int64_t width;
    int64_t height;
    int64_t fps;
    int32_t format;
    char source[256];
    char path[256];
} vdi_video_mode;

typedef struct vdi_buffer {
    void *data;
    uint64_t size;
} vdi_buffer;

VDI_EXPORT const char *formatToStr(int id);
VDI_EXPORT void clear_vdi_buffer(void *buffer);
/* A new vdi_buffer holding a copy of size bytes; null on allocation failure. */
VDI_EXPORT vdi_buffer *vdi_buffer_copy(const void *data, size_t size);

/* Queue: FIFO of element pointers, thread-safe, no capacity limit. */
typedef void (*queue_free_function)(void *element);
typedef struct vdi_queue vdi_queue;
VDI_EXPORT vdi_queue *queue_create(queue_free_function free_function);
VDI_EXPORT void queue_push(vdi_queue *queue, void *element);
VDI_EXPORT void *queue_pop(vdi_queue *queue);
VDI_EXPORT int32_t queue_size(vdi_queue *queue);
VDI_EXPORT void queue_destroy(vdi_queue *queue);

/* Worker threads. */
typedef struct vdi_thread vdi_thread;
typedef void (*vdi_thread_op)(vdi_thread *thread);
struct vdi_thread {
    pthread_t handle;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    char *name;
    volatile int waiting;
    volatile int running;
    volatile int notified; /* a notice was given that no waiter has taken yet */
    volatile int finished; /* the worker has left its loop for good */
    volatile int ready;    /* the worker prepared itself and started */
    vdi_thread_op wait;
    vdi_thread_op notify;
    void (*argument_free)(void *argument);
    void *argument;
};

VDI_EXPORT vdi_thread *create_vdi_thread(const char *name, void *argument, void (*argument_free)(void *));
VDI_EXPORT void destroy_vdi_thread(vdi_thread *thread);
/* Starts body(thread) on a new POSIX thread and waits for its ready notice.
 * Returns 0 when the worker set running, -1 otherwise (the record is then
 * destroyed and the thread joined). */
VDI_EXPORT int vdi_thread_launch(vdi_thread *thread, void *(*body)(void *));
/* Stop hand-shake, then join and destroy the record. */
VDI_EXPORT void vdi_thread_stop(vdi_thread *thread);
/* Called by a worker once it is prepared: sets running and notifies. */
VDI_EXPORT void vdi_thread_ready(vdi_thread *thread);
/* Called by a worker when its loop has ended: answers a stopper or, when
 * the loop ended by itself, clears running. Never blocks. */
VDI_EXPORT void vdi_thread_finish(vdi_thread *thread);

typedef void *(*vdi_init_handler)(vdi_video_mode *mode, void *user);
typedef int (*vdi_frame_handler)(void *codec, const void *data, size_t size, void *extra);
typedef void (*vdi_clear_handler)(void *codec);

typedef struct vdi_video_handlers {
    vdi_video_mode *mode;
    vdi_init_handler init;
    vdi_frame_handler frame;
    vdi_clear_handler clear;
    void *user;
    vdi_queue *frame_queue;
    vdi_queue *decode_queue;
} vdi_video_handlers;

typedef struct transcode_context {
    int32_t frame_limit;
    vdi_video_handlers handlers;
} transcode_context;

VDI_EXPORT vdi_video_handlers *clone_vdi_video_handlers(const vdi_video_handlers *handlers);

VDI_EXPORT vdi_thread *start_encode_thread(int32_t frame_limit, const vdi_video_handlers *handlers);
VDI_EXPORT vdi_thread *start_decode_thread(int32_t frame_limit, const vdi_video_handlers *handlers);
VDI_EXPORT int stop_encode_thread(vdi_thread *thread);
VDI_EXPORT int stop_decode_thread(vdi_thread *thread);

/* Decodes one JPEG into planar 4:2:2 YUV of width x height (out must hold
 * width*height*2 bytes). 0 on success, -1 on a decode error (out is then
 * filled with mid-grey). Any chroma subsampling of the JPEG is converted. */
VDI_EXPORT int vdi_jpeg_to_yuv422(void *decompressor, const unsigned char *jpeg, size_t jpeg_size,
                                  unsigned char *out, int width, int height, char *error, size_t error_size);

/* Capture through the system's camera interface (V4L2 on Linux). */
VDI_EXPORT vdi_video_dev_name *get_video_devnames(int *count);
VDI_EXPORT vdi_video_mode *get_video_modes(const vdi_video_dev_name *camera, int *count);
VDI_EXPORT vdi_thread *start_video_stream(const vdi_video_dev_name *camera, int32_t frame_limit,
                                          const vdi_video_handlers *handlers);
VDI_EXPORT int stop_video_stream(vdi_thread *thread);

/* Service frame. */
typedef struct service_frame_info {
    uint8_t encoder;
    uint8_t marker;
    uint8_t version_major;
    uint8_t version_minor;
    uint8_t version_patch;
} service_frame_info;

#define SERVICE_FRAME_LENGTH 40
VDI_EXPORT uint8_t *sf_form(const service_frame_info *info);
VDI_EXPORT int sf_get_length(void);
VDI_EXPORT int sf_parse(const uint8_t *data, int32_t length, service_frame_info *info);
VDI_EXPORT const char *sf_parse_error_code(int code);

#ifdef __cplusplus
}
#endif

#endif
