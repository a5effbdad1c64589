/* GStreamer back end: device monitor listings and one capture pipeline that
 * either encodes Theora/Ogg itself or delivers raw frames into a queue. */
#ifndef KSTV_VDI_GST_CAPTURE_H
#define KSTV_VDI_GST_CAPTURE_H

#include "theora_encoder.h"
#include "vdi_video.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct gst_capture_context {
    vdi_video_mode *mode;
    vdi_video_dev_name *camera;
    void *user;
    vdi_write_callback write;
    int32_t *remaining_samples;
    vdi_queue *queue;
} gst_capture_context;

VDI_EXPORT vdi_video_dev_name *gstreamer_get_devnames(int *count);
VDI_EXPORT vdi_video_mode *gstreamer_get_modes(const vdi_video_dev_name *camera, int *count);
VDI_EXPORT int gstreamer_start_capturing(gst_capture_context *context);
VDI_EXPORT void gstreamer_stop_capturing(void);
VDI_EXPORT int gstreamer_start_fake_capturing(void);
/* The description gstreamer_start_capturing would launch (for tests);
 * returns its length or -1. */
VDI_EXPORT int gstreamer_pipeline_description(const gst_capture_context *context, char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
