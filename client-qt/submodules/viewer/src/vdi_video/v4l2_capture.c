/* Cameras through V4L2: listing, modes and an mmap streaming worker. */
#include "v4l2_capture.h"

#include <liblog/log.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

static int sys_ioctl(int fd, unsigned long request, void *arg)
{
    int rc;
    do {
        rc = ioctl(fd, request, arg);
    } while (rc == -1 && errno == EINTR);
    return rc;
}

static int sys_open(const char *path, int flags)
{
    return open(path, flags);
}

static const vdi_v4l2_ops system_ops = {sys_open, close, sys_ioctl, mmap, munmap, poll};
static const vdi_v4l2_ops *ops = &system_ops;

void vdi_v4l2_set_ops(const vdi_v4l2_ops *replacement)
{
    ops = replacement ? replacement : &system_ops;
}

#define MAX_CAMERAS 20
#define MAX_NODES 64
#define CAPTURE_BUFFERS 4

static int is_capture_node(int fd, struct v4l2_capability *cap)
{
    memset(cap, 0, sizeof *cap);
    if (ops->ioctl(fd, VIDIOC_QUERYCAP, cap) != 0)
        return 0;
    uint32_t caps = (cap->capabilities & V4L2_CAP_DEVICE_CAPS) ? cap->device_caps : cap->capabilities;
    return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
}

vdi_video_dev_name *get_video_devnames(int *count)
{
    static vdi_video_dev_name list[MAX_CAMERAS];
    int found = 0;
    for (int i = 0; i < MAX_NODES && found < MAX_CAMERAS; i++) {
        char path[32];
        snprintf(path, sizeof path, "/dev/video%d", i);
        int fd = ops->open(path, O_RDWR | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct v4l2_capability cap;
        if (is_capture_node(fd, &cap)) {
            memset(&list[found], 0, sizeof list[found]);
            snprintf(list[found].name, sizeof list[found].name, "%.*s", (int)sizeof cap.card, (const char *)cap.card);
            snprintf(list[found].sys_name, sizeof list[found].sys_name, "%s", path);
            found++;
        }
        ops->close(fd);
    }
    if (count)
        *count = found;
    return found ? list : NULL;
}

static int open_camera(const vdi_video_dev_name *camera)
{
    int fd = ops->open(camera->sys_name, O_RDWR | O_NONBLOCK);
    struct v4l2_capability cap;
    if (fd >= 0 && is_capture_node(fd, &cap)
        && strncmp((const char *)cap.card, camera->name, sizeof cap.card) == 0)
        return fd;
    if (fd >= 0)
        ops->close(fd);
    KSTV_LOG(LOG_ERROR, "vdi_video: could not find device %s", camera->name);
    return -1;
}

static int format_id(uint32_t pixelformat)
{
    switch (pixelformat) {
    case V4L2_PIX_FMT_YUYV:
        return VDI_FORMAT_YUY2;
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
        return VDI_FORMAT_MJPEG;
    default:
        return 0;
    }
}

static int64_t best_fps(int fd, uint32_t pixelformat, uint32_t width, uint32_t height)
{
    int64_t fps = 0;
    for (uint32_t i = 0; i < 64; i++) {
        struct v4l2_frmivalenum ival;
        memset(&ival, 0, sizeof ival);
        ival.index = i;
        ival.pixel_format = pixelformat;
        ival.width = width;
        ival.height = height;
        if (ops->ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) != 0)
            break;
        struct v4l2_fract f = ival.type == V4L2_FRMIVAL_TYPE_DISCRETE ? ival.discrete : ival.stepwise.min;
        if (f.numerator > 0 && (int64_t)f.denominator / f.numerator > fps)
            fps = (int64_t)f.denominator / f.numerator;
        if (ival.type != V4L2_FRMIVAL_TYPE_DISCRETE)
            break;
    }
    return fps;
}

vdi_video_mode *get_video_modes(const vdi_video_dev_name *camera, int *count)
{
    static vdi_video_mode *list;
    static int capacity;
    if (count)
        *count = 0;
    if (!camera)
        return NULL;
    int fd = open_camera(camera);
    if (fd < 0)
        return NULL;
    int n = 0;
    for (uint32_t fi = 0; fi < 64; fi++) {
        struct v4l2_fmtdesc desc;
        memset(&desc, 0, sizeof desc);
        desc.index = fi;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (ops->ioctl(fd, VIDIOC_ENUM_FMT, &desc) != 0)
            break;
        int format = format_id(desc.pixelformat);
        if (!format)
            continue;
        for (uint32_t si = 0; si < 256; si++) {
            struct v4l2_frmsizeenum size;
            memset(&size, 0, sizeof size);
            size.index = si;
            size.pixel_format = desc.pixelformat;
            if (ops->ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0 || size.type != V4L2_FRMSIZE_TYPE_DISCRETE)
                break;
            uint32_t w = size.discrete.width, h = size.discrete.height;
            if (w == 0 || h == 0 || w % 16 || h % 16)
                continue;
            int64_t fps = best_fps(fd, desc.pixelformat, w, h);
            if (fps <= 0)
                continue;
            int duplicate = 0;
            for (int i = 0; i < n; i++) {
                if (list[i].width == w && list[i].height == h && list[i].fps == fps) {
                    list[i].format = VDI_FORMAT_YUY2;
                    duplicate = 1;
                }
            }
            if (duplicate)
                continue;
            if (n == capacity) {
                int grown = capacity ? capacity * 2 : 16;
                vdi_video_mode *bigger = realloc(list, sizeof *list * grown);
                if (!bigger)
                    break;
                list = bigger;
                capacity = grown;
            }
            memset(&list[n], 0, sizeof list[n]);
            list[n].width = w;
            list[n].height = h;
            list[n].fps = fps;
            list[n].format = format;
            snprintf(list[n].source, sizeof list[n].source, "v4l2src");
            snprintf(list[n].path, sizeof list[n].path, "%s", camera->sys_name);
            n++;
        }
    }
    ops->close(fd);
    if (count)
        *count = n;
    return n ? list : NULL;
}

typedef struct v4l2_context {
    transcode_context transcode;
    int fd;
    int streaming;
    int buffer_count;
    void *buffers[CAPTURE_BUFFERS];
    size_t lengths[CAPTURE_BUFFERS];
} v4l2_context;

static void release_v4l2_context(void *argument)
{
    v4l2_context *c = argument;
    if (!c)
        return;
    if (c->streaming) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (ops->ioctl(c->fd, VIDIOC_STREAMOFF, &type) != 0)
            KSTV_LOG(LOG_ERROR, "vdi_video: failed to stop stream");
    }
    for (int i = 0; i < c->buffer_count; i++)
        if (c->buffers[i] && c->buffers[i] != MAP_FAILED)
            ops->munmap(c->buffers[i], c->lengths[i]);
    if (c->fd >= 0)
        ops->close(c->fd);
    free(c->transcode.handlers.mode);
    free(c);
}

static int set_mode(v4l2_context *c, const vdi_video_mode *mode)
{
    struct v4l2_format fmt;
    memset(&fmt, 0, sizeof fmt);
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = (uint32_t)mode->width;
    fmt.fmt.pix.height = (uint32_t)mode->height;
    fmt.fmt.pix.pixelformat = mode->format == VDI_FORMAT_MJPEG ? V4L2_PIX_FMT_MJPEG : V4L2_PIX_FMT_YUYV;
    fmt.fmt.pix.field = V4L2_FIELD_ANY;
    if (ops->ioctl(c->fd, VIDIOC_S_FMT, &fmt) != 0 || fmt.fmt.pix.width != mode->width
        || fmt.fmt.pix.height != mode->height) {
        KSTV_LOG(LOG_ERROR, "vdi_video: set format failed res = 0x%llX", (unsigned long long)errno);
        return -1;
    }
    struct v4l2_streamparm parm;
    memset(&parm, 0, sizeof parm);
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe.numerator = 1;
    parm.parm.capture.timeperframe.denominator = (uint32_t)mode->fps;
    ops->ioctl(c->fd, VIDIOC_S_PARM, &parm); /* a camera may keep its own rate */

    struct v4l2_requestbuffers req;
    memset(&req, 0, sizeof req);
    req.count = CAPTURE_BUFFERS;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (ops->ioctl(c->fd, VIDIOC_REQBUFS, &req) != 0 || req.count == 0) {
        KSTV_LOG(LOG_ERROR, "vdi_video: request buffers failed");
        return -1;
    }
    if (req.count > CAPTURE_BUFFERS)
        req.count = CAPTURE_BUFFERS;
    for (uint32_t i = 0; i < req.count; i++) {
        struct v4l2_buffer buf;
        memset(&buf, 0, sizeof buf);
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        if (ops->ioctl(c->fd, VIDIOC_QUERYBUF, &buf) != 0)
            return -1;
        c->buffers[i] = ops->mmap(NULL, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, c->fd, buf.m.offset);
        c->lengths[i] = buf.length;
        c->buffer_count = (int)i + 1;
        if (c->buffers[i] == MAP_FAILED)
            return -1;
        if (ops->ioctl(c->fd, VIDIOC_QBUF, &buf) != 0)
            return -1;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (ops->ioctl(c->fd, VIDIOC_STREAMON, &type) != 0) {
        KSTV_LOG(LOG_ERROR, "vdi_video: failed to start stream");
        return -1;
    }
    c->streaming = 1;
    return 0;
}

static void *capture_worker(void *arg)
{
    vdi_thread *thread = arg;
    v4l2_context *c = thread->argument;
    vdi_video_handlers *h = &c->transcode.handlers;
    vdi_queue *target = h->decode_queue ? h->decode_queue : h->frame_queue;
    vdi_thread_ready(thread);
    while (__atomic_load_n(&thread->running, __ATOMIC_ACQUIRE) && c->transcode.frame_limit != 0) {
        struct pollfd pfd = {c->fd, POLLIN, 0};
        int rc = ops->poll(&pfd, 1, 1000);
        if (rc <= 0)
            continue;
        struct v4l2_buffer buf;
        memset(&buf, 0, sizeof buf);
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (ops->ioctl(c->fd, VIDIOC_DQBUF, &buf) != 0)
            continue;
        if (buf.index < (uint32_t)c->buffer_count && buf.bytesused <= c->lengths[buf.index]) {
            /* The frame is copied before its buffer goes back to the driver. */
            vdi_buffer *frame = vdi_buffer_copy(c->buffers[buf.index], buf.bytesused);
            if (!frame)
                KSTV_LOG(LOG_ERROR, "vdi_video: cannot allocate memory for buffer");
            else {
                queue_push(target, frame);
                if (c->transcode.frame_limit > 0)
                    c->transcode.frame_limit--;
            }
        }
        ops->ioctl(c->fd, VIDIOC_QBUF, &buf);
    }
    vdi_thread_finish(thread);
    return NULL;
}

vdi_thread *start_video_stream(const vdi_video_dev_name *camera, int32_t frame_limit,
                               const vdi_video_handlers *handlers)
{
    if (!camera || !handlers || !handlers->mode)
        return NULL;
    v4l2_context *c = calloc(1, sizeof *c);
    vdi_video_mode *mode = malloc(sizeof *mode);
    if (!c || !mode) {
        free(c);
        free(mode);
        return NULL;
    }
    *mode = *handlers->mode;
    c->transcode.handlers = *handlers;
    c->transcode.handlers.mode = mode;
    c->transcode.frame_limit = frame_limit;
    c->fd = open_camera(camera);
    if (c->fd < 0 || set_mode(c, mode) != 0) {
        release_v4l2_context(c);
        return NULL;
    }
    vdi_thread *thread = create_vdi_thread("vdi_video_v4l2_thread", c, release_v4l2_context);
    if (!thread) {
        release_v4l2_context(c);
        return NULL;
    }
    if (vdi_thread_launch(thread, capture_worker) != 0)
        return NULL;
    return thread;
}

int stop_video_stream(vdi_thread *thread)
{
    if (!thread)
        return -1;
    vdi_thread_stop(thread); /* the context's release stops the stream */
    return 0;
}
