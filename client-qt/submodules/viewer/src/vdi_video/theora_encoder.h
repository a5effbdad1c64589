/* The video library's own Theora/Ogg encoder: one Ogg page per frame. */
#ifndef KSTV_VDI_THEORA_ENCODER_H
#define KSTV_VDI_THEORA_ENCODER_H

#include "vdi_video.h"

#include <ogg/ogg.h>
#include <theora/theoraenc.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sends one finished page; owns block afterwards. Returns bytes taken or -1. */
typedef int (*vdi_write_callback)(void *user, void *block, size_t size);

typedef struct vdi_yuv {
    unsigned char *Y;
    unsigned char *Cb;
    unsigned char *Cr;
    int32_t chroma_width;
    int32_t chroma_height;
    uint64_t size;
} vdi_yuv;

struct vdi_encode_params;
typedef int (*vdi_transform)(struct vdi_encode_params *params, const unsigned char *data, size_t size);

typedef struct vdi_encode_params {
    th_info info;
    th_enc_ctx *encoder;
    ogg_stream_state ogg;
    int ogg_ready;
    void *user;
    vdi_write_callback write;
    vdi_yuv yuv;
    int width;
    int height;
    int format;
    vdi_transform transform;
    th_ycbcr_buffer picture;
} vdi_encode_params;

VDI_EXPORT int init_vdi_yuv(vdi_yuv *yuv, int width, int height, int pixel_format, int allocate);
VDI_EXPORT int init_encode_params(vdi_encode_params *params, int width, int height, int fps, int format,
                                  void *user, vdi_write_callback write);
VDI_EXPORT int encode_headers(vdi_encode_params *params);
VDI_EXPORT int encode_frame(vdi_encode_params *params, const void *data, size_t size, void *extra);
VDI_EXPORT void clear_encode_params(vdi_encode_params *params);
/* The display aspect the camera's size suggests (4:3, 16:9 or 1:1); logged
 * only: Theora's aspect fields describe the pixel, which is square. */
VDI_EXPORT void vdi_display_aspect(int width, int height, int *numerator, int *denominator);

#ifdef __cplusplus
}
#endif

#endif
