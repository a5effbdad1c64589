/* Internal interface between the GLZ decoder and its window. */
#ifndef ORVA_COMMON_GLZ_DECODER_WINDOW_H
#define ORVA_COMMON_GLZ_DECODER_WINDOW_H

#include "glz_decoder.h"

G_BEGIN_DECLS

typedef struct GlzImageHeader {
    uint64_t id;
    LzImageType type;
    uint32_t width;
    uint32_t height;
    uint32_t gross_pixels;
    int top_down;
    uint32_t win_head_dist;
} GlzImageHeader;

typedef struct GlzImage {
    GlzImageHeader hdr;
    pixman_image_t *surface; /* the window's reference; NULL for a failed image */
    uint8_t *data;           /* first decoded pixel, gross_pixels × 4 bytes */
    gboolean failed;
} GlzImage;

/* Takes the image record (and its surface reference), then releases what
 * the server's dictionary no longer covers. */
G_GNUC_INTERNAL void glz_decoder_window_add(GlzDecoderWindow *w, GlzImage *image);

/* Pixels of image id - dist from pixel offset on, n_pixels long: waits for
 * the image when it has not arrived; NULL when it is missing, failed,
 * released or too short. */
G_GNUC_INTERNAL const uint8_t *glz_decoder_window_bits(GlzDecoderWindow *w, uint64_t id,
                                                       uint64_t dist, uint64_t offset,
                                                       uint64_t n_pixels);

G_END_DECLS

#endif
