/* V4L2 capture back end. Every system call goes through a table that tests
 * may replace with a fake device. */
#ifndef KSTV_VDI_V4L2_CAPTURE_H
#define KSTV_VDI_V4L2_CAPTURE_H

#include "vdi_video.h"

#include <poll.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vdi_v4l2_ops {
    int (*open)(const char *path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void *arg);
    void *(*mmap)(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
    int (*munmap)(void *addr, size_t length);
    int (*poll)(struct pollfd *fds, nfds_t count, int timeout);
} vdi_v4l2_ops;

/* Null restores the system calls. */
VDI_EXPORT void vdi_v4l2_set_ops(const vdi_v4l2_ops *ops);

#ifdef __cplusplus
}
#endif

#endif
