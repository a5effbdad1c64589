/* The software canvas: draws the display commands of one SPICE surface into
 * pixel memory that the caller owns.
 *
 * The display channel makes one canvas per surface with
 * canvas_create_for_data() and calls the entries of canvas->ops with the
 * canvas, the command's bounding box, its clip and the parsed command. Every
 * entry draws synchronously. Nothing a server sends can end the program: a
 * command, image or surface the canvas cannot use is refused with a warning,
 * and canvas_last_status() tells the caller whether the last operation drew
 * as asked (CANVAS_STATUS_OK) or refused something (CANVAS_STATUS_REFUSED).
 *
 * The image cache's get operations may suspend the calling coroutine until
 * an image arrives; the canvas takes no locks. */
#ifndef ORVA_COMMON_SW_CANVAS_H
#define ORVA_COMMON_SW_CANVAS_H

#include <pixman.h>
#include <setjmp.h>
#include <stdint.h>

#include "glz_decoder.h"
#include "jpeg_decoder.h"
#include "lz.h"
#include "messages.h"
#include "quic.h"
#include "region.h"
#include "zlib_decoder.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SwCanvas SwCanvas;
typedef SwCanvas SpiceCanvas;

/* ---- Services the display channel hands to a canvas ------------------- */

typedef struct SpiceImageCache SpiceImageCache;
typedef struct SpiceImageCacheOps {
    /* Stores the image with a reference of its own, replacing an entry. */
    void (*put)(SpiceImageCache *cache, uint64_t id, pixman_image_t *surface);
    /* The entry's image with a new reference, or NULL. May wait. */
    pixman_image_t *(*get)(SpiceImageCache *cache, uint64_t id);
    void (*put_lossy)(SpiceImageCache *cache, uint64_t id, pixman_image_t *surface);
    void (*replace_lossy)(SpiceImageCache *cache, uint64_t id, pixman_image_t *surface);
    /* As get, waiting until the entry is lossless. */
    pixman_image_t *(*get_lossless)(SpiceImageCache *cache, uint64_t id);
} SpiceImageCacheOps;
struct SpiceImageCache {
    const SpiceImageCacheOps *ops;
};

typedef struct SpicePaletteCache SpicePaletteCache;
typedef struct SpicePaletteCacheOps {
    void (*put)(SpicePaletteCache *cache, SpicePalette *palette); /* stores a copy */
    SpicePalette *(*get)(SpicePaletteCache *cache, uint64_t id); /* lent, or NULL */
    void (*release)(SpicePaletteCache *cache, SpicePalette *palette);
} SpicePaletteCacheOps;
struct SpicePaletteCache {
    const SpicePaletteCacheOps *ops;
};

typedef struct SpiceImageSurfaces SpiceImageSurfaces;
typedef struct SpiceImageSurfacesOps {
    /* The canvas of a surface of the same display channel, or NULL. */
    SpiceCanvas *(*get)(SpiceImageSurfaces *surfaces, uint32_t surface_id);
} SpiceImageSurfacesOps;
struct SpiceImageSurfaces {
    const SpiceImageSurfacesOps *ops;
};

/* ---- The operations table --------------------------------------------- */

typedef struct SpiceCanvasOps {
    void (*draw_fill)(SpiceCanvas *c, SpiceRect *bbox, SpiceClip *clip, SpiceFill *fill);
    void (*draw_copy)(SpiceCanvas *c, SpiceRect *bbox, SpiceClip *clip, SpiceCopy *copy);
    void (*draw_opaque)(SpiceCanvas *c, SpiceRect *bbox, SpiceClip *clip, SpiceOpaque *opaque);
    void (*copy_bits)(SpiceCanvas *c, SpiceRect *bbox, SpiceClip *clip, SpicePoint *src_pos);
    void (*draw_text)(SpiceCanvas *c, SpiceRect *bbox, SpiceClip *clip, SpiceText *text);
    void (*draw_stroke)(SpiceCanvas *c, SpiceRect *bbox, SpiceClip *clip, SpiceStroke *stroke);
    void (*draw_rop3)(SpiceCanvas *c, SpiceRect *bbox, SpiceClip *clip, SpiceRop3 *rop3);
    void (*draw_composite)(SpiceCanvas *c, SpiceRect *bbox, SpiceClip *clip,
                           SpiceComposite *composite);
    void (*draw_blend)(SpiceCanvas *c, SpiceRect *bbox, SpiceClip *clip, SpiceBlend *blend);
    void (*draw_blackness)(SpiceCanvas *c, SpiceRect *bbox, SpiceClip *clip,
                           SpiceBlackness *blackness);
    void (*draw_whiteness)(SpiceCanvas *c, SpiceRect *bbox, SpiceClip *clip,
                           SpiceWhiteness *whiteness);
    void (*draw_invers)(SpiceCanvas *c, SpiceRect *bbox, SpiceClip *clip, SpiceInvers *invers);
    void (*draw_transparent)(SpiceCanvas *c, SpiceRect *bbox, SpiceClip *clip,
                             SpiceTransparent *transparent);
    void (*draw_alpha_blend)(SpiceCanvas *c, SpiceRect *bbox, SpiceClip *clip,
                             SpiceAlphaBlend *alpha_blend);
    /* 32-bit BGRx pixels into dest, scaled (nearest) when the sizes differ. */
    void (*put_image)(SpiceCanvas *c, const SpiceRect *dest, const uint8_t *src_data,
                      uint32_t src_width, uint32_t src_height, int src_stride,
                      const QRegion *clip);
    void (*clear)(SpiceCanvas *c);
    /* Copies area (clipped to the canvas) to dest, dest_stride apart. */
    void (*read_bits)(SpiceCanvas *c, uint8_t *dest, int dest_stride, const SpiceRect *area);
    void (*group_start)(SpiceCanvas *c, QRegion *region);
    void (*group_end)(SpiceCanvas *c);
    void (*destroy)(SpiceCanvas *c);

    /* Raster helpers: boxes, spans and regions inside the canvas. */
    void (*fill_solid_spans)(SpiceCanvas *c, SpicePoint *points, int *widths, int n_spans,
                             uint32_t color);
    void (*fill_solid_rects)(SpiceCanvas *c, pixman_box32_t *rects, int n_rects, uint32_t color);
    void (*fill_solid_rects_rop)(SpiceCanvas *c, pixman_box32_t *rects, int n_rects,
                                 uint32_t color, int rop);
    void (*fill_tiled_rects)(SpiceCanvas *c, pixman_box32_t *rects, int n_rects,
                             pixman_image_t *tile, int offset_x, int offset_y);
    void (*fill_tiled_rects_from_surface)(SpiceCanvas *c, pixman_box32_t *rects, int n_rects,
                                          SpiceCanvas *tile, int offset_x, int offset_y);
    void (*fill_tiled_rects_rop)(SpiceCanvas *c, pixman_box32_t *rects, int n_rects,
                                 pixman_image_t *tile, int offset_x, int offset_y, int rop);
    void (*fill_tiled_rects_rop_from_surface)(SpiceCanvas *c, pixman_box32_t *rects,
                                              int n_rects, SpiceCanvas *tile, int offset_x,
                                              int offset_y, int rop);
    void (*blit_image)(SpiceCanvas *c, pixman_region32_t *region, pixman_image_t *src_image,
                       int offset_x, int offset_y);
    void (*blit_image_from_surface)(SpiceCanvas *c, pixman_region32_t *region,
                                    SpiceCanvas *src_image, int offset_x, int offset_y);
    void (*blit_image_rop)(SpiceCanvas *c, pixman_region32_t *region, pixman_image_t *src_image,
                           int offset_x, int offset_y, int rop);
    void (*blit_image_rop_from_surface)(SpiceCanvas *c, pixman_region32_t *region,
                                        SpiceCanvas *src_image, int offset_x, int offset_y,
                                        int rop);
    void (*scale_image)(SpiceCanvas *c, pixman_region32_t *region, pixman_image_t *src_image,
                        int src_x, int src_y, int src_width, int src_height, int dest_x,
                        int dest_y, int dest_width, int dest_height, int scale_mode);
    void (*scale_image_from_surface)(SpiceCanvas *c, pixman_region32_t *region,
                                     SpiceCanvas *src_image, int src_x, int src_y, int src_width,
                                     int src_height, int dest_x, int dest_y, int dest_width,
                                     int dest_height, int scale_mode);
    void (*scale_image_rop)(SpiceCanvas *c, pixman_region32_t *region, pixman_image_t *src_image,
                            int src_x, int src_y, int src_width, int src_height, int dest_x,
                            int dest_y, int dest_width, int dest_height, int scale_mode, int rop);
    void (*scale_image_rop_from_surface)(SpiceCanvas *c, pixman_region32_t *region,
                                         SpiceCanvas *src_image, int src_x, int src_y,
                                         int src_width, int src_height, int dest_x, int dest_y,
                                         int dest_width, int dest_height, int scale_mode,
                                         int rop);
    void (*blend_image)(SpiceCanvas *c, pixman_region32_t *region, int dest_has_alpha,
                        pixman_image_t *src_image, int src_x, int src_y, int dest_x, int dest_y,
                        int width, int height, int overall_alpha);
    void (*blend_image_from_surface)(SpiceCanvas *c, pixman_region32_t *region,
                                     int dest_has_alpha, SpiceCanvas *src_image,
                                     int src_has_alpha, int src_x, int src_y, int dest_x,
                                     int dest_y, int width, int height, int overall_alpha);
    void (*blend_scale_image)(SpiceCanvas *c, pixman_region32_t *region, int dest_has_alpha,
                              pixman_image_t *src_image, int src_x, int src_y, int src_width,
                              int src_height, int dest_x, int dest_y, int dest_width,
                              int dest_height, int scale_mode, int overall_alpha);
    void (*blend_scale_image_from_surface)(SpiceCanvas *c, pixman_region32_t *region,
                                           int dest_has_alpha, SpiceCanvas *src_image,
                                           int src_has_alpha, int src_x, int src_y,
                                           int src_width, int src_height, int dest_x, int dest_y,
                                           int dest_width, int dest_height, int scale_mode,
                                           int overall_alpha);
    void (*colorkey_image)(SpiceCanvas *c, pixman_region32_t *region, pixman_image_t *src_image,
                           int offset_x, int offset_y, uint32_t transparent_color);
    void (*colorkey_image_from_surface)(SpiceCanvas *c, pixman_region32_t *region,
                                        SpiceCanvas *src_image, int offset_x, int offset_y,
                                        uint32_t transparent_color);
    void (*colorkey_scale_image)(SpiceCanvas *c, pixman_region32_t *region,
                                 pixman_image_t *src_image, int src_x, int src_y, int src_width,
                                 int src_height, int dest_x, int dest_y, int dest_width,
                                 int dest_height, uint32_t transparent_color);
    void (*colorkey_scale_image_from_surface)(SpiceCanvas *c, pixman_region32_t *region,
                                              SpiceCanvas *src_image, int src_x, int src_y,
                                              int src_width, int src_height, int dest_x,
                                              int dest_y, int dest_width, int dest_height,
                                              uint32_t transparent_color);
    void (*copy_region)(SpiceCanvas *c, pixman_region32_t *dest_region, int dx, int dy);
    /* The canvas's pixels with a new reference (opaque: seen without alpha). */
    pixman_image_t *(*get_image)(SpiceCanvas *c, int opaque);
} SpiceCanvasOps;

#define CANVAS_STATUS_OK 0
#define CANVAS_STATUS_REFUSED 1

/* Largest surface the canvas draws on: 64 Ki pixels a side, 1 GiB of pixels. */
#define CANVAS_MAX_SIDE 65536
#define CANVAS_MAX_BYTES 0x40000000u

/* Drawing commands refused, whatever the reason (an image a decoder
 * refused, one missing from the cache, a malformed command): the canvases
 * of one session share one count, so that a peer sending such commands
 * without end is said at the 1st, 2nd, 4th, 8th... refusal of the session,
 * each time with the reason and the count, and never once a command. */
typedef struct CanvasRefusals {
    uint32_t count;
} CanvasRefusals;

/* The codec decoding records; the codec callbacks find the canvas from them. */
typedef struct CanvasQuicData {
    QuicUsrCallbacks usr;
    QuicContext quic;
    jmp_buf jmp_env;
    char message_buf[512];
    SpiceChunks *chunks;
    uint32_t current_chunk;
} CanvasQuicData;

typedef struct CanvasLzData {
    LzUsrCallbacks usr;
    LzContext lz;
    pixman_image_t *decode_surface; /* slot of alloc_lz_image_surface */
    jmp_buf jmp_env;
    char message_buf[512];
} CanvasLzData;

/* Where a plain copy of a whole image, with nothing around it to keep,
 * lets the decoder write: the destination rectangle of the canvas's own
 * pixels (data NULL: none). `used` says the image is already in place. */
typedef struct CanvasDecodeTarget {
    uint8_t *data;
    int stride;
    int width, height;
    int used;
} CanvasDecodeTarget;

typedef struct CanvasGlzData {
    pixman_image_t *decode_surface; /* slot of alloc_lz_image_surface: first field */
    GlzDecoder *decoder;
} CanvasGlzData;

struct SwCanvas {
    const SpiceCanvasOps *ops;
    uint32_t color_shift;
    uint32_t color_mask;
    CanvasQuicData quic_data;
    uint32_t format;
    int width;
    int height;
    pixman_region32_t group_region;
    SpiceImageCache *image_cache;
    SpicePaletteCache *palette_cache;
    SpiceImageSurfaces *surfaces;
    CanvasLzData lz_data;
    CanvasGlzData glz_data;
    JpegDecoder *jpeg;
    ZlibDecoder *zlib;
    pixman_image_t *image;
    int status;
    CanvasDecodeTarget target;
    CanvasRefusals *refusals; /* own_refusals, or the session's */
    CanvasRefusals own_refusals;
};

/* A canvas over the caller's pixels (stride: a multiple of 4, negative for
 * bottom-up memory). NULL when the format is unknown, the size is zero or
 * beyond the limits, the stride does not hold a row, or the codecs cannot be
 * made. The caches, the surface lookup and the decoders stay the caller's
 * and must outlive the canvas; destroy it through canvas->ops->destroy. */
SpiceCanvas *canvas_create_for_data(int width, int height, uint32_t format, uint8_t *data,
                                    int stride, SpiceImageCache *image_cache,
                                    SpicePaletteCache *palette_cache,
                                    SpiceImageSurfaces *surfaces, GlzDecoder *glz_decoder,
                                    JpegDecoder *jpeg_decoder, ZlibDecoder *zlib_decoder);

/* Counts the canvas's refusals in `refusals` (the caller's, which must
 * outlive the canvas) instead of its own count. */
void canvas_share_refusals(SpiceCanvas *canvas, CanvasRefusals *refusals);

/* CANVAS_STATUS_OK when the last operation drew as asked. */
int canvas_last_status(const SpiceCanvas *canvas);

/* The operations table shared by every canvas. */
const SpiceCanvasOps *sw_canvas_get_ops(void);

#ifdef __cplusplus
}
#endif

#endif
