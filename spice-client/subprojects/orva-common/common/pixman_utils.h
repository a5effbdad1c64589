/* Pixman helpers of the software canvas: surface formats, the sixteen
 * binary raster operations over 8-, 16- and 32-bit pixels, the rectangle
 * primitives built on them, and plain bitmaps turned into pixman images.
 *
 * The rectangle primitives expect rectangles that the caller has already
 * clipped to the images. A rectangle outside them is a broken caller: it is
 * reported ("assertion `...' failed") and nothing is drawn, so a mistake can
 * never write outside an image. */
#ifndef ORVA_COMMON_PIXMAN_UTILS_H
#define ORVA_COMMON_PIXMAN_UTILS_H

#include <pixman.h>
#include <stdint.h>

#include "messages.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Pixman format of a surface format number (1, 8, 16, 32, 80, 96); 0 with a
 * warning for any other number, which comes from the server and means the
 * surface is refused. */
pixman_format_code_t spice_surface_format_to_pixman(uint32_t surface_format);

/* Binary raster operations: bit 3 of the code is the result for S=0 D=0,
 * bit 2 for S=0 D=1, bit 1 for S=1 D=0, bit 0 for S=1 D=1. */
typedef enum {
    SPICE_ROP_CLEAR,         /* 0 */
    SPICE_ROP_AND,           /* src AND dst */
    SPICE_ROP_AND_REVERSE,   /* src AND NOT dst */
    SPICE_ROP_COPY,          /* src */
    SPICE_ROP_AND_INVERTED,  /* (NOT src) AND dst */
    SPICE_ROP_NOOP,          /* dst */
    SPICE_ROP_XOR,           /* src XOR dst */
    SPICE_ROP_OR,            /* src OR dst */
    SPICE_ROP_NOR,           /* (NOT src) AND (NOT dst) */
    SPICE_ROP_EQUIV,         /* (NOT src) XOR dst */
    SPICE_ROP_INVERT,        /* NOT dst */
    SPICE_ROP_OR_REVERSE,    /* src OR (NOT dst) */
    SPICE_ROP_COPY_INVERTED, /* NOT src */
    SPICE_ROP_OR_INVERTED,   /* (NOT src) OR dst */
    SPICE_ROP_NAND,          /* (NOT src) OR (NOT dst) */
    SPICE_ROP_SET            /* 1 */
} SpiceROP;

typedef void (*solid_rop_8_func_t)(uint8_t *ptr, uint32_t len, uint8_t src);
typedef void (*solid_rop_16_func_t)(uint16_t *ptr, uint32_t len, uint16_t src);
typedef void (*solid_rop_32_func_t)(uint32_t *ptr, uint32_t len, uint32_t src);
typedef void (*tiled_rop_8_func_t)(uint8_t *ptr, uint32_t len, uint8_t *tile, uint8_t *tile_end,
                                   int tile_width);
typedef void (*tiled_rop_16_func_t)(uint16_t *ptr, uint32_t len, uint16_t *tile,
                                    uint16_t *tile_end, int tile_width);
typedef void (*tiled_rop_32_func_t)(uint32_t *ptr, uint32_t len, uint32_t *tile,
                                    uint32_t *tile_end, int tile_width);
typedef void (*copy_rop_8_func_t)(uint8_t *ptr, uint8_t *src, uint32_t len);
typedef void (*copy_rop_16_func_t)(uint16_t *ptr, uint16_t *src, uint32_t len);
typedef void (*copy_rop_32_func_t)(uint32_t *ptr, uint32_t *src, uint32_t len);

extern const solid_rop_8_func_t solid_rops_8[16];
extern const solid_rop_16_func_t solid_rops_16[16];
extern const solid_rop_32_func_t solid_rops_32[16];
extern const tiled_rop_8_func_t tiled_rops_8[16];
extern const tiled_rop_16_func_t tiled_rops_16[16];
extern const tiled_rop_32_func_t tiled_rops_32[16];
extern const copy_rop_8_func_t copy_rops_8[16];
extern const copy_rop_16_func_t copy_rops_16[16];
extern const copy_rop_32_func_t copy_rops_32[16];

/* Bits per pixel: depth 24 counts as 32, depth 15 as 16. */
int spice_pixman_image_get_bpp(pixman_image_t *image);

void spice_pixman_fill_rect(pixman_image_t *dest, int x, int y, int width, int height,
                            uint32_t value);
void spice_pixman_fill_rect_rop(pixman_image_t *dest, int x, int y, int width, int height,
                                uint32_t value, SpiceROP rop);
void spice_pixman_tile_rect(pixman_image_t *dest, int x, int y, int width, int height,
                            pixman_image_t *tile, int offset_x, int offset_y);
void spice_pixman_tile_rect_rop(pixman_image_t *dest, int x, int y, int width, int height,
                                pixman_image_t *tile, int offset_x, int offset_y, SpiceROP rop);
void spice_pixman_blit(pixman_image_t *dest, pixman_image_t *src, int src_x, int src_y,
                       int dest_x, int dest_y, int width, int height);
void spice_pixman_blit_rop(pixman_image_t *dest, pixman_image_t *src, int src_x, int src_y,
                           int dest_x, int dest_y, int width, int height, SpiceROP rop);
void spice_pixman_blit_colorkey(pixman_image_t *dest, pixman_image_t *src, int src_x, int src_y,
                                int dest_x, int dest_y, int width, int height,
                                uint32_t transparent_color);
/* Overlap-safe copy inside one image; both rectangles inside the image. */
void spice_pixman_copy_rect(pixman_image_t *image, int src_x, int src_y, int width, int height,
                            int dest_x, int dest_y);

pixman_bool_t spice_pixman_region32_init_rects(pixman_region32_t *region, const SpiceRect *rects,
                                               int count);

/* ---- Plain bitmaps ------------------------------------------------------ */

/* Pixman format a bitmap format converts to; palette formats take the
 * palette's surface format. 0 (with the report "Unknown bitmap format") for
 * a format outside 1..10. */
pixman_format_code_t spice_bitmap_format_to_pixman(int bitmap_format, uint32_t palette_surface_format);

/* A pixman image over the bitmap's own memory (formats 6..9, stride a
 * multiple of 4), or NULL. The memory must outlive the image. */
pixman_image_t *spice_bitmap_try_as_pixman(int src_format, int flags, int width, int height,
                                           uint8_t *data, int stride);

/* Converts the bitmap into dest (made in the bitmap's own format when NULL).
 * NULL, with a report, when the format, the palette or the palette format
 * cannot be converted; a dest given by the caller is then left as it was
 * and is not released. The caller guarantees stride × height bytes of data
 * and a dest of at least width × height pixels of the right pixel width. */
pixman_image_t *spice_bitmap_to_pixman(pixman_image_t *dest_image, int src_format, int flags,
                                       int width, int height, uint8_t *src, int src_stride,
                                       uint32_t palette_surface_format,
                                       const SpicePalette *palette);

/* As spice_bitmap_to_pixman, into an image of dest_format (converting through
 * pixman where the formats differ). */
pixman_image_t *spice_bitmap_convert_to_pixman(pixman_format_code_t dest_format,
                                               pixman_image_t *dest_image, int src_format,
                                               int flags, int width, int height, uint8_t *src,
                                               int src_stride, uint32_t palette_surface_format,
                                               const SpicePalette *palette);

#ifdef __cplusplus
}
#endif

#endif
