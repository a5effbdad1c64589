/* The software canvas object: creation and destruction, the operations
 * table, the whole-canvas operations and the pixel primitives that the
 * drawing commands (canvas_base.c) paint through. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "canvas_base.h"
#include "canvas_utils.h"
#include "log.h"
#include "mem.h"
#include "pixman_utils.h"

/* ---- Reports ------------------------------------------------------------ */

/* The first reason of a command counts; what follows from it in the same
 * command (a missing source after its decoder refused it) is not said. */
void
canvas_refuse (SpiceCanvas *canvas, const char *function, const char *format, ...)
{
    uint32_t n = 1;
    va_list args;

    if (canvas) {
        if (canvas->status == CANVAS_STATUS_REFUSED)
            return;
        canvas->status = CANVAS_STATUS_REFUSED;
        n = ++canvas->refusals->count;
    }
    if (n == 0 || (n & (n - 1)) != 0)
        return;
    va_start (args, format);
    char *reason = g_strdup_vprintf (format, args);
    va_end (args);
    spice_log (G_LOG_LEVEL_WARNING, CANVAS_BASE_LOC, function, "%s (%u drawing commands refused so far)", reason,
               n);
    g_free (reason);
}

void
canvas_share_refusals (SpiceCanvas *canvas, CanvasRefusals *refusals)
{
    canvas->refusals = refusals ? refusals : &canvas->own_refusals;
}

int
canvas_last_status (const SpiceCanvas *canvas)
{
    return canvas ? canvas->status : CANVAS_STATUS_REFUSED;
}

/* ---- Codec callbacks ---------------------------------------------------- */

static void G_GNUC_PRINTF (2, 3) G_GNUC_NORETURN
quic_usr_error (QuicUsrCallbacks *usr, const char *fmt, ...)
{
    CanvasQuicData *data = (CanvasQuicData *) usr;
    va_list ap;

    va_start (ap, fmt);
    vsnprintf (data->message_buf, sizeof (data->message_buf), fmt, ap);
    va_end (ap);
    longjmp (data->jmp_env, 1);
}

static void G_GNUC_PRINTF (2, 3)
quic_usr_warn (QuicUsrCallbacks *usr, const char *fmt, ...)
{
    CanvasQuicData *data = (CanvasQuicData *) usr;
    va_list ap;

    va_start (ap, fmt);
    vsnprintf (data->message_buf, sizeof (data->message_buf), fmt, ap);
    va_end (ap);
}

static void *
quic_usr_malloc (QuicUsrCallbacks *usr, int size)
{
    return spice_malloc ((size_t) size);
}

static void
quic_usr_free (QuicUsrCallbacks *usr, void *ptr)
{
    free (ptr);
}

static int
quic_usr_more_space (QuicUsrCallbacks *usr, uint32_t **io_ptr, int rows_completed)
{
    CanvasQuicData *data = (CanvasQuicData *) usr;

    if (!data->chunks || data->current_chunk + 1 >= data->chunks->num_chunks)
        return 0;
    data->current_chunk++;
    *io_ptr = (uint32_t *) data->chunks->chunk[data->current_chunk].data;
    return (int) (data->chunks->chunk[data->current_chunk].len >> 2);
}

static int
quic_usr_more_lines (QuicUsrCallbacks *usr, uint8_t **lines)
{
    return 0;
}

static void G_GNUC_PRINTF (2, 3) G_GNUC_NORETURN
lz_usr_error (LzUsrCallbacks *usr, const char *fmt, ...)
{
    CanvasLzData *data = (CanvasLzData *) usr;
    va_list ap;

    va_start (ap, fmt);
    vsnprintf (data->message_buf, sizeof (data->message_buf), fmt, ap);
    va_end (ap);
    longjmp (data->jmp_env, 1);
}

static void G_GNUC_PRINTF (2, 3)
lz_usr_warn (LzUsrCallbacks *usr, const char *fmt, ...)
{
    CanvasLzData *data = (CanvasLzData *) usr;
    va_list ap;

    va_start (ap, fmt);
    vsnprintf (data->message_buf, sizeof (data->message_buf), fmt, ap);
    va_end (ap);
}

static void *
lz_usr_malloc (LzUsrCallbacks *usr, int size)
{
    return spice_malloc ((size_t) size);
}

static void
lz_usr_free (LzUsrCallbacks *usr, void *ptr)
{
    free (ptr);
}

static int
lz_usr_more_space (LzUsrCallbacks *usr, uint8_t **io_ptr)
{
    return 0;
}

static int
lz_usr_more_lines (LzUsrCallbacks *usr, uint8_t **lines)
{
    return 0;
}

/* ---- Helpers ------------------------------------------------------------- */

/* Clips a box to the canvas; FALSE when nothing is left. */
static int
clip_box (SpiceCanvas *canvas, int64_t x1, int64_t y1, int64_t x2, int64_t y2, int *x, int *y,
          int *w, int *h)
{
    if (x1 < 0)
        x1 = 0;
    if (y1 < 0)
        y1 = 0;
    if (x2 > canvas->width)
        x2 = canvas->width;
    if (y2 > canvas->height)
        y2 = canvas->height;
    if (x2 <= x1 || y2 <= y1)
        return 0;
    *x = (int) x1;
    *y = (int) y1;
    *w = (int) (x2 - x1);
    *h = (int) (y2 - y1);
    return 1;
}

pixman_image_t *
canvas_image_view (pixman_image_t *image)
{
    return spice_pixman_image_view (image, (pixman_format_code_t) 0);
}

void
clear_dest_alpha (pixman_image_t *dest, int x, int y, int width, int height)
{
    int64_t x1 = x, y1 = y, x2 = (int64_t) x + width, y2 = (int64_t) y + height;
    int img_w = pixman_image_get_width (dest), img_h = pixman_image_get_height (dest);

    if (x >= img_w || x2 <= 0 || y >= img_h || y2 <= 0 || width <= 0 || height <= 0)
        return;
    if (PIXMAN_FORMAT_BPP (pixman_image_get_format (dest)) != 32)
        return;
    x1 = MAX (x1, 0);
    y1 = MAX (y1, 0);
    x2 = MIN (x2, img_w);
    y2 = MIN (y2, img_h);
    uint32_t *row = (uint32_t *) ((uint8_t *) pixman_image_get_data (dest) +
                                  y1 * pixman_image_get_stride (dest));
    if ((row[x1] >> 24) != 0xff)
        return;
    spice_pixman_fill_rect_rop (dest, (int) x1, (int) y1, (int) (x2 - x1), (int) (y2 - y1),
                                0x00ffffff, SPICE_ROP_AND);
}

pixman_image_t *
canvas_get_as_surface (SpiceCanvas *canvas, int with_alpha)
{
    if (with_alpha && canvas->format == SPICE_SURFACE_FMT_32_xRGB) {
        pixman_image_t *view = spice_pixman_image_view (canvas->image, PIXMAN_a8r8g8b8);
        if (view)
            return view;
    }
    return pixman_image_ref (canvas->image);
}

static pixman_image_t *
get_image (SpiceCanvas *canvas, int opaque)
{
    pixman_format_code_t format;

    if (!spice_pixman_image_get_format (canvas->image, &format))
        return NULL;
    if (opaque && PIXMAN_FORMAT_A (format) != 0 && PIXMAN_FORMAT_RGB (format) != 0) {
        pixman_format_code_t opaque_format =
            (pixman_format_code_t) ((uint32_t) format & ~(0xfu << 12));
        return spice_pixman_image_view (canvas->image, opaque_format);
    }
    return pixman_image_ref (canvas->image);
}

/* ---- Fills --------------------------------------------------------------- */

static void
fill_solid_spans (SpiceCanvas *canvas, SpicePoint *points, int *widths, int n_spans,
                  uint32_t color)
{
    for (int i = 0; i < n_spans; i++) {
        int x, y, w, h;
        if (clip_box (canvas, points[i].x, points[i].y, (int64_t) points[i].x + widths[i],
                      (int64_t) points[i].y + 1, &x, &y, &w, &h))
            spice_pixman_fill_rect (canvas->image, x, y, w, h, color);
    }
}

static void
fill_solid_rects (SpiceCanvas *canvas, pixman_box32_t *rects, int n_rects, uint32_t color)
{
    for (int i = 0; i < n_rects; i++) {
        int x, y, w, h;
        if (clip_box (canvas, rects[i].x1, rects[i].y1, rects[i].x2, rects[i].y2, &x, &y, &w, &h))
            spice_pixman_fill_rect (canvas->image, x, y, w, h, color);
    }
}

static void
fill_solid_rects_rop (SpiceCanvas *canvas, pixman_box32_t *rects, int n_rects, uint32_t color,
                      int rop)
{
    for (int i = 0; i < n_rects; i++) {
        int x, y, w, h;
        if (clip_box (canvas, rects[i].x1, rects[i].y1, rects[i].x2, rects[i].y2, &x, &y, &w, &h))
            spice_pixman_fill_rect_rop (canvas->image, x, y, w, h, color, (SpiceROP) rop);
    }
}

static void
__fill_tiled_rects (SpiceCanvas *canvas, pixman_box32_t *rects, int n_rects, pixman_image_t *tile,
                    int offset_x, int offset_y)
{
    for (int i = 0; i < n_rects; i++) {
        int x, y, w, h;
        if (clip_box (canvas, rects[i].x1, rects[i].y1, rects[i].x2, rects[i].y2, &x, &y, &w, &h))
            spice_pixman_tile_rect (canvas->image, x, y, w, h, tile, offset_x, offset_y);
    }
}

static void
fill_tiled_rects (SpiceCanvas *canvas, pixman_box32_t *rects, int n_rects, pixman_image_t *tile,
                  int offset_x, int offset_y)
{
    __fill_tiled_rects (canvas, rects, n_rects, tile, offset_x, offset_y);
}

static void
fill_tiled_rects_from_surface (SpiceCanvas *canvas, pixman_box32_t *rects, int n_rects,
                               SpiceCanvas *tile, int offset_x, int offset_y)
{
    __fill_tiled_rects (canvas, rects, n_rects, tile->image, offset_x, offset_y);
}

static void
__fill_tiled_rects_rop (SpiceCanvas *canvas, pixman_box32_t *rects, int n_rects,
                        pixman_image_t *tile, int offset_x, int offset_y, int rop)
{
    for (int i = 0; i < n_rects; i++) {
        int x, y, w, h;
        if (clip_box (canvas, rects[i].x1, rects[i].y1, rects[i].x2, rects[i].y2, &x, &y, &w, &h))
            spice_pixman_tile_rect_rop (canvas->image, x, y, w, h, tile, offset_x, offset_y,
                                        (SpiceROP) rop);
    }
}

static void
fill_tiled_rects_rop (SpiceCanvas *canvas, pixman_box32_t *rects, int n_rects,
                      pixman_image_t *tile, int offset_x, int offset_y, int rop)
{
    __fill_tiled_rects_rop (canvas, rects, n_rects, tile, offset_x, offset_y, rop);
}

static void
fill_tiled_rects_rop_from_surface (SpiceCanvas *canvas, pixman_box32_t *rects, int n_rects,
                                   SpiceCanvas *tile, int offset_x, int offset_y, int rop)
{
    __fill_tiled_rects_rop (canvas, rects, n_rects, tile->image, offset_x, offset_y, rop);
}

/* ---- Blits --------------------------------------------------------------- */

typedef enum { BLIT_COPY, BLIT_ROP, BLIT_COLORKEY } BlitKind;

static void
blit_region (SpiceCanvas *canvas, pixman_region32_t *region, pixman_image_t *src, int64_t offset_x,
             int64_t offset_y, BlitKind kind, int rop, uint32_t key)
{
    int n;
    pixman_box32_t *boxes = pixman_region32_rectangles (region, &n);

    for (int i = 0; i < n; i++) {
        int x, y, w, h;
        if (!clip_box (canvas, boxes[i].x1, boxes[i].y1, boxes[i].x2, boxes[i].y2, &x, &y, &w, &h))
            continue;
        int64_t sx = x - offset_x, sy = y - offset_y;
        if (sx < G_MININT || sx > G_MAXINT || sy < G_MININT || sy > G_MAXINT)
            continue;
        switch (kind) {
        case BLIT_COPY:
            spice_pixman_blit (canvas->image, src, (int) sx, (int) sy, x, y, w, h);
            break;
        case BLIT_ROP:
            spice_pixman_blit_rop (canvas->image, src, (int) sx, (int) sy, x, y, w, h,
                                   (SpiceROP) rop);
            break;
        case BLIT_COLORKEY:
            spice_pixman_blit_colorkey (canvas->image, src, (int) sx, (int) sy, x, y, w, h, key);
            break;
        }
    }
}

static void
blit_image (SpiceCanvas *canvas, pixman_region32_t *region, pixman_image_t *src_image,
            int offset_x, int offset_y)
{
    blit_region (canvas, region, src_image, offset_x, offset_y, BLIT_COPY, 0, 0);
}

static void
blit_image_from_surface (SpiceCanvas *canvas, pixman_region32_t *region, SpiceCanvas *src,
                         int offset_x, int offset_y)
{
    blit_region (canvas, region, src->image, offset_x, offset_y, BLIT_COPY, 0, 0);
}

static void
blit_image_rop (SpiceCanvas *canvas, pixman_region32_t *region, pixman_image_t *src_image,
                int offset_x, int offset_y, int rop)
{
    blit_region (canvas, region, src_image, offset_x, offset_y, BLIT_ROP, rop, 0);
}

static void
blit_image_rop_from_surface (SpiceCanvas *canvas, pixman_region32_t *region, SpiceCanvas *src,
                             int offset_x, int offset_y, int rop)
{
    blit_region (canvas, region, src->image, offset_x, offset_y, BLIT_ROP, rop, 0);
}

static void
colorkey_image (SpiceCanvas *canvas, pixman_region32_t *region, pixman_image_t *src_image,
                int offset_x, int offset_y, uint32_t transparent_color)
{
    blit_region (canvas, region, src_image, offset_x, offset_y, BLIT_COLORKEY, 0,
                 transparent_color);
}

static void
colorkey_image_from_surface (SpiceCanvas *canvas, pixman_region32_t *region, SpiceCanvas *src,
                             int offset_x, int offset_y, uint32_t transparent_color)
{
    blit_region (canvas, region, src->image, offset_x, offset_y, BLIT_COLORKEY, 0,
                 transparent_color);
}

/* ---- Scaling ------------------------------------------------------------- */

/* A view of src that maps the destination area (dest_x, dest_y, dw, dh),
 * seen from (0, 0), onto the source area; NULL (refused) when the areas are
 * empty or beyond pixman's 16.16 coordinates, or the scale mode unknown. */
static pixman_image_t *
scaled_source_view (SpiceCanvas *canvas, const char *function, pixman_image_t *src, int sx,
                    int sy, int sw, int sh, int dw, int dh, int scale_mode)
{
    pixman_transform_t transform;
    pixman_image_t *view;

    if (scale_mode != SPICE_IMAGE_SCALE_MODE_INTERPOLATE &&
        scale_mode != SPICE_IMAGE_SCALE_MODE_NEAREST) {
        canvas_refuse (canvas, function, "condition `%s' failed",
                       "scale_mode == SPICE_IMAGE_SCALE_MODE_INTERPOLATE || "
                       "scale_mode == SPICE_IMAGE_SCALE_MODE_NEAREST");
        return NULL;
    }
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0 || sx < -32767 || sx > 32767 || sy < -32767 ||
        sy > 32767 || ((int64_t) sw << 16) / dw > G_MAXINT32 ||
        ((int64_t) sh << 16) / dh > G_MAXINT32) {
        canvas_refuse (canvas, function, "unusable scaling %dx%d to %dx%d", sw, sh, dw, dh);
        return NULL;
    }
    view = canvas_image_view (src);
    if (!view) {
        canvas_refuse (canvas, function, "out of memory");
        return NULL;
    }
    pixman_transform_init_scale (&transform, (pixman_fixed_t) (((int64_t) sw << 16) / dw),
                                 (pixman_fixed_t) (((int64_t) sh << 16) / dh));
    pixman_transform_translate (&transform, NULL, pixman_int_to_fixed (sx),
                                pixman_int_to_fixed (sy));
    pixman_image_set_transform (view, &transform);
    pixman_image_set_filter (view,
                             scale_mode == SPICE_IMAGE_SCALE_MODE_NEAREST ? PIXMAN_FILTER_NEAREST
                                                                          : PIXMAN_FILTER_GOOD,
                             NULL, 0);
    pixman_image_set_repeat (view, PIXMAN_REPEAT_NONE);
    return view;
}

static void
__scale_image (SpiceCanvas *canvas, pixman_region32_t *region, pixman_image_t *src, int src_x,
               int src_y, int src_width, int src_height, int dest_x, int dest_y, int dest_width,
               int dest_height, int scale_mode)
{
    pixman_image_t *view = scaled_source_view (canvas, "scale_image", src, src_x, src_y,
                                               src_width, src_height, dest_width, dest_height,
                                               scale_mode);
    if (!view)
        return;
    const pixman_box32_t *ext = pixman_region32_extents (region);
    pixman_image_set_clip_region32 (canvas->image, region);
    /* Only the region's extents are composited: the destination area may be
     * far larger than the canvas. */
    pixman_image_composite32 (PIXMAN_OP_SRC, view, NULL, canvas->image, ext->x1 - dest_x,
                              ext->y1 - dest_y, 0, 0, ext->x1, ext->y1, ext->x2 - ext->x1,
                              ext->y2 - ext->y1);
    pixman_image_set_clip_region32 (canvas->image, NULL);
    pixman_image_unref (view);
}

static void
scale_image (SpiceCanvas *canvas, pixman_region32_t *region, pixman_image_t *src, int src_x,
             int src_y, int src_width, int src_height, int dest_x, int dest_y, int dest_width,
             int dest_height, int scale_mode)
{
    __scale_image (canvas, region, src, src_x, src_y, src_width, src_height, dest_x, dest_y,
                   dest_width, dest_height, scale_mode);
}

static void
scale_image_from_surface (SpiceCanvas *canvas, pixman_region32_t *region, SpiceCanvas *src,
                          int src_x, int src_y, int src_width, int src_height, int dest_x,
                          int dest_y, int dest_width, int dest_height, int scale_mode)
{
    __scale_image (canvas, region, src->image, src_x, src_y, src_width, src_height, dest_x, dest_y,
                   dest_width, dest_height, scale_mode);
}

/* Scales into a temporary image over the region's extents, then blits it
 * box by box with the operation or the colour key. */
static void
scale_then_blit (SpiceCanvas *canvas, const char *function, pixman_region32_t *region,
                 pixman_image_t *src, int src_x, int src_y, int src_width, int src_height,
                 int dest_x, int dest_y, int dest_width, int dest_height, int scale_mode,
                 BlitKind kind, int rop, uint32_t key)
{
    if (!pixman_region32_not_empty (region))
        return;
    pixman_image_t *view = scaled_source_view (canvas, function, src, src_x, src_y, src_width,
                                               src_height, dest_width, dest_height, scale_mode);
    if (!view)
        return;
    const pixman_box32_t *ext = pixman_region32_extents (region);
    int tw = ext->x2 - ext->x1, th = ext->y2 - ext->y1;
    pixman_image_t *tmp = pixman_image_create_bits (pixman_image_get_format (src), tw, th, NULL, 0);
    if (!tmp) {
        pixman_image_unref (view);
        canvas_refuse (canvas, function, "out of memory");
        return;
    }
    pixman_image_composite32 (PIXMAN_OP_SRC, view, NULL, tmp, ext->x1 - dest_x, ext->y1 - dest_y,
                              0, 0, 0, 0, tw, th);
    pixman_image_unref (view);
    blit_region (canvas, region, tmp, ext->x1, ext->y1, kind, rop, key);
    pixman_image_unref (tmp);
}

static void
scale_image_rop (SpiceCanvas *canvas, pixman_region32_t *region, pixman_image_t *src, int src_x,
                 int src_y, int src_width, int src_height, int dest_x, int dest_y, int dest_width,
                 int dest_height, int scale_mode, int rop)
{
    scale_then_blit (canvas, "scale_image_rop", region, src, src_x, src_y, src_width, src_height,
                     dest_x, dest_y, dest_width, dest_height, scale_mode, BLIT_ROP, rop, 0);
}

static void
scale_image_rop_from_surface (SpiceCanvas *canvas, pixman_region32_t *region, SpiceCanvas *src,
                              int src_x, int src_y, int src_width, int src_height, int dest_x,
                              int dest_y, int dest_width, int dest_height, int scale_mode, int rop)
{
    scale_then_blit (canvas, "scale_image_rop", region, src->image, src_x, src_y, src_width,
                     src_height, dest_x, dest_y, dest_width, dest_height, scale_mode, BLIT_ROP,
                     rop, 0);
}

static void
colorkey_scale_image (SpiceCanvas *canvas, pixman_region32_t *region, pixman_image_t *src,
                      int src_x, int src_y, int src_width, int src_height, int dest_x, int dest_y,
                      int dest_width, int dest_height, uint32_t transparent_color)
{
    scale_then_blit (canvas, "colorkey_scale_image", region, src, src_x, src_y, src_width,
                     src_height, dest_x, dest_y, dest_width, dest_height,
                     SPICE_IMAGE_SCALE_MODE_NEAREST, BLIT_COLORKEY, 0, transparent_color);
}

static void
colorkey_scale_image_from_surface (SpiceCanvas *canvas, pixman_region32_t *region,
                                   SpiceCanvas *src, int src_x, int src_y, int src_width,
                                   int src_height, int dest_x, int dest_y, int dest_width,
                                   int dest_height, uint32_t transparent_color)
{
    colorkey_scale_image (canvas, region, src->image, src_x, src_y, src_width, src_height, dest_x,
                          dest_y, dest_width, dest_height, transparent_color);
}

/* ---- Blending ------------------------------------------------------------ */

static pixman_image_t *
alpha_mask (int overall_alpha)
{
    pixman_color_t color = {0, 0, 0, (uint16_t) (overall_alpha * 257)};
    return overall_alpha >= 255 ? NULL : pixman_image_create_solid_fill (&color);
}

static void
__blend_image (SpiceCanvas *canvas, pixman_region32_t *region, int dest_has_alpha,
               pixman_image_t *src, int src_x, int src_y, int dest_x, int dest_y, int width,
               int height, int overall_alpha)
{
    pixman_image_t *dest = canvas_get_as_surface (canvas, dest_has_alpha);
    pixman_image_t *mask = alpha_mask (overall_alpha);

    pixman_image_set_clip_region32 (dest, region);
    pixman_image_composite32 (PIXMAN_OP_OVER, src, mask, dest, src_x, src_y, 0, 0, dest_x, dest_y,
                              width, height);
    if (canvas->format == SPICE_SURFACE_FMT_32_xRGB && !dest_has_alpha)
        clear_dest_alpha (dest, dest_x, dest_y, width, height);
    if (mask)
        pixman_image_unref (mask);
    pixman_image_set_clip_region32 (dest, NULL);
    pixman_image_unref (dest);
}

static void
blend_image (SpiceCanvas *canvas, pixman_region32_t *region, int dest_has_alpha,
             pixman_image_t *src, int src_x, int src_y, int dest_x, int dest_y, int width,
             int height, int overall_alpha)
{
    __blend_image (canvas, region, dest_has_alpha, src, src_x, src_y, dest_x, dest_y, width,
                   height, overall_alpha);
}

static void
blend_image_from_surface (SpiceCanvas *canvas, pixman_region32_t *region, int dest_has_alpha,
                          SpiceCanvas *src, int src_has_alpha, int src_x, int src_y, int dest_x,
                          int dest_y, int width, int height, int overall_alpha)
{
    pixman_image_t *src_image = canvas_get_as_surface (src, src_has_alpha);
    __blend_image (canvas, region, dest_has_alpha, src_image, src_x, src_y, dest_x, dest_y, width,
                   height, overall_alpha);
    pixman_image_unref (src_image);
}

static void
__blend_scale_image (SpiceCanvas *canvas, pixman_region32_t *region, int dest_has_alpha,
                     pixman_image_t *src, int src_x, int src_y, int src_width, int src_height,
                     int dest_x, int dest_y, int dest_width, int dest_height, int scale_mode,
                     int overall_alpha)
{
    if (!pixman_region32_not_empty (region))
        return;
    pixman_image_t *view = scaled_source_view (canvas, "blend_scale_image", src, src_x, src_y,
                                               src_width, src_height, dest_width, dest_height,
                                               scale_mode);
    if (!view)
        return;
    pixman_image_t *dest = canvas_get_as_surface (canvas, dest_has_alpha);
    pixman_image_t *mask = alpha_mask (overall_alpha);
    const pixman_box32_t *ext = pixman_region32_extents (region);

    pixman_image_set_clip_region32 (dest, region);
    pixman_image_composite32 (PIXMAN_OP_OVER, view, mask, dest, ext->x1 - dest_x,
                              ext->y1 - dest_y, 0, 0, ext->x1, ext->y1, ext->x2 - ext->x1,
                              ext->y2 - ext->y1);
    if (canvas->format == SPICE_SURFACE_FMT_32_xRGB && !dest_has_alpha)
        clear_dest_alpha (dest, dest_x, dest_y, dest_width, dest_height);
    if (mask)
        pixman_image_unref (mask);
    pixman_image_set_clip_region32 (dest, NULL);
    pixman_image_unref (dest);
    pixman_image_unref (view);
}

static void
blend_scale_image (SpiceCanvas *canvas, pixman_region32_t *region, int dest_has_alpha,
                   pixman_image_t *src, int src_x, int src_y, int src_width, int src_height,
                   int dest_x, int dest_y, int dest_width, int dest_height, int scale_mode,
                   int overall_alpha)
{
    __blend_scale_image (canvas, region, dest_has_alpha, src, src_x, src_y, src_width, src_height,
                         dest_x, dest_y, dest_width, dest_height, scale_mode, overall_alpha);
}

static void
blend_scale_image_from_surface (SpiceCanvas *canvas, pixman_region32_t *region,
                                int dest_has_alpha, SpiceCanvas *src, int src_has_alpha,
                                int src_x, int src_y, int src_width, int src_height, int dest_x,
                                int dest_y, int dest_width, int dest_height, int scale_mode,
                                int overall_alpha)
{
    pixman_image_t *src_image = canvas_get_as_surface (src, src_has_alpha);
    __blend_scale_image (canvas, region, dest_has_alpha, src_image, src_x, src_y, src_width,
                         src_height, dest_x, dest_y, dest_width, dest_height, scale_mode,
                         overall_alpha);
    pixman_image_unref (src_image);
}

/* ---- Copies inside the canvas -------------------------------------------- */

static void
copy_box (SpiceCanvas *canvas, const pixman_box32_t *b, int dx, int dy)
{
    int x, y, w, h;
    if (!clip_box (canvas, b->x1, b->y1, b->x2, b->y2, &x, &y, &w, &h))
        return;
    int64_t sx = (int64_t) x - dx, sy = (int64_t) y - dy;
    if (sx < 0 || sy < 0 || sx + w > canvas->width || sy + h > canvas->height)
        return;
    spice_pixman_copy_rect (canvas->image, (int) sx, (int) sy, w, h, x, y);
}

static void
copy_region (SpiceCanvas *canvas, pixman_region32_t *dest_region, int dx, int dy)
{
    int n;
    pixman_box32_t *boxes = pixman_region32_rectangles (dest_region, &n);

    if (n <= 0)
        return;
    if (dy > 0 && dx >= 0) {
        for (int i = n - 1; i >= 0; i--)
            copy_box (canvas, &boxes[i], dx, dy);
    } else if (dy > 0) {
        /* Bands from last to first, boxes of a band from first to last. */
        int end = n;
        while (end > 0) {
            int start = end - 1;
            while (start > 0 && boxes[start - 1].y1 == boxes[end - 1].y1)
                start--;
            for (int i = start; i < end; i++)
                copy_box (canvas, &boxes[i], dx, dy);
            end = start;
        }
    } else if (dx > 0) {
        /* Bands from first to last, boxes of a band from last to first. */
        int start = 0;
        while (start < n) {
            int end = start + 1;
            while (end < n && boxes[end].y1 == boxes[start].y1)
                end++;
            for (int i = end - 1; i >= start; i--)
                copy_box (canvas, &boxes[i], dx, dy);
            start = end;
        }
    } else {
        for (int i = 0; i < n; i++)
            copy_box (canvas, &boxes[i], dx, dy);
    }
}

/* ---- Whole-canvas operations -------------------------------------------- */

void
canvas_clip_pixman (SpiceCanvas *canvas, pixman_region32_t *dest_region, SpiceClip *clip)
{
    pixman_region32_intersect (dest_region, dest_region, &canvas->group_region);
    if (!clip)
        return;
    switch (clip->type) {
    case SPICE_CLIP_TYPE_NONE:
        break;
    case SPICE_CLIP_TYPE_RECTS: {
        pixman_region32_t clip_region;
        if (!clip->rects) {
            pixman_region32_clear (dest_region);
            break;
        }
        /* pixman refuses boxes whose right or bottom lie before their left
         * or top; such a clip rectangle holds no pixel. */
        uint32_t n = clip->rects->num_rects;
        pixman_region32_init (&clip_region);
        for (uint32_t i = 0; i < n; i++) {
            const SpiceRect *r = &clip->rects->rects[i];
            if (r->right > r->left && r->bottom > r->top)
                pixman_region32_union_rect (&clip_region, &clip_region, r->left, r->top,
                                            (unsigned) ((int64_t) r->right - r->left),
                                            (unsigned) ((int64_t) r->bottom - r->top));
        }
        pixman_region32_intersect (dest_region, dest_region, &clip_region);
        pixman_region32_fini (&clip_region);
        break;
    }
    default:
        canvas_refuse (canvas, __FUNCTION__, "clip of unknown type %d", clip->type);
        break;
    }
}

static void
canvas_copy_bits (SpiceCanvas *canvas, SpiceRect *bbox, SpiceClip *clip, SpicePoint *src_pos)
{
    pixman_region32_t dest_region;
    int x, y, w, h;

    canvas->status = CANVAS_STATUS_OK;
    if (!clip_box (canvas, bbox->left, bbox->top, bbox->right, bbox->bottom, &x, &y, &w, &h))
        return;
    pixman_region32_init_rect (&dest_region, x, y, (unsigned) w, (unsigned) h);
    canvas_clip_pixman (canvas, &dest_region, clip);
    int64_t dx = (int64_t) bbox->left - src_pos->x, dy = (int64_t) bbox->top - src_pos->y;
    if ((dx || dy) && dx > -canvas->width && dx < canvas->width && dy > -canvas->height &&
        dy < canvas->height) {
        pixman_region32_t source_inside;
        pixman_region32_init_rect (&source_inside, (int) dx, (int) dy, (unsigned) canvas->width,
                                   (unsigned) canvas->height);
        pixman_region32_intersect (&dest_region, &dest_region, &source_inside);
        pixman_region32_fini (&source_inside);
        canvas->ops->copy_region (canvas, &dest_region, (int) dx, (int) dy);
    }
    pixman_region32_fini (&dest_region);
}

static void
canvas_put_image (SpiceCanvas *canvas, const SpiceRect *dest, const uint8_t *src_data,
                  uint32_t src_width, uint32_t src_height, int src_stride, const QRegion *clip)
{
    int64_t dest_width = (int64_t) dest->right - dest->left;
    int64_t dest_height = (int64_t) dest->bottom - dest->top;
    pixman_image_t *src;

    canvas->status = CANVAS_STATUS_OK;
    if (!src_data || src_width == 0 || src_height == 0 || src_width > CANVAS_MAX_SIDE ||
        src_height > CANVAS_MAX_SIDE || src_stride % 4 != 0 ||
        (uint64_t) (src_stride < 0 ? -(int64_t) src_stride : src_stride) < 4 * (uint64_t) src_width ||
        dest_width <= 0 || dest_height <= 0 || dest_width > CANVAS_MAX_SIDE ||
        dest_height > CANVAS_MAX_SIDE) {
        canvas_refuse (canvas, __FUNCTION__, "unusable image of %ux%u into %" G_GINT64_FORMAT
                       "x%" G_GINT64_FORMAT, src_width, src_height, dest_width, dest_height);
        return;
    }
    src = pixman_image_create_bits (PIXMAN_x8r8g8b8, (int) src_width, (int) src_height,
                                    (uint32_t *) src_data, src_stride);
    if (!src) {
        canvas_refuse (canvas, __FUNCTION__, "out of memory");
        return;
    }
    if (clip)
        pixman_image_set_clip_region32 (canvas->image, (pixman_region32_t *) clip);
    if (src_width != (uint32_t) dest_width || src_height != (uint32_t) dest_height) {
        pixman_transform_t transform;
        double sx = (double) src_width / (double) dest_width;
        double sy = (double) src_height / (double) dest_height;
        pixman_transform_init_scale (&transform, (pixman_fixed_t) (sx * 65536.0),
                                     (pixman_fixed_t) (sy * 65536.0));
        pixman_image_set_transform (src, &transform);
        pixman_image_set_filter (src, PIXMAN_FILTER_NEAREST, NULL, 0);
    }
    pixman_image_set_repeat (src, PIXMAN_REPEAT_NONE);
    pixman_image_composite32 (PIXMAN_OP_SRC, src, NULL, canvas->image, 0, 0, 0, 0, dest->left,
                              dest->top, (int) dest_width, (int) dest_height);
    if (clip)
        pixman_image_set_clip_region32 (canvas->image, NULL);
    pixman_image_unref (src);
}

static void
canvas_clear (SpiceCanvas *canvas)
{
    uint8_t *data = (uint8_t *) pixman_image_get_data (canvas->image);
    int stride = pixman_image_get_stride (canvas->image);
    size_t row_bytes = ((size_t) canvas->width * PIXMAN_FORMAT_BPP (
                            pixman_image_get_format (canvas->image)) + 7) / 8;

    canvas->status = CANVAS_STATUS_OK;
    for (int y = 0; y < canvas->height; y++)
        memset (data + (ptrdiff_t) y * stride, 0, row_bytes);
}

static void
canvas_read_bits (SpiceCanvas *canvas, uint8_t *dest, int dest_stride, const SpiceRect *area)
{
    int x, y, w, h;

    if (!canvas || !area) {
        spice_log (G_LOG_LEVEL_CRITICAL, CANVAS_BASE_LOC, __FUNCTION__, "condition `%s' failed",
                   "canvas && area");
        return;
    }
    int bytes = spice_pixman_image_get_bpp (canvas->image) / 8;
    if (bytes == 0 || !clip_box (canvas, area->left, area->top, area->right, area->bottom, &x, &y,
                                 &w, &h))
        return;
    /* The clipped part lands where it lies inside the requested area. */
    dest += ((int64_t) y - area->top) * dest_stride + ((int64_t) x - area->left) * bytes;
    const uint8_t *src = (const uint8_t *) pixman_image_get_data (canvas->image);
    int src_stride = pixman_image_get_stride (canvas->image);
    for (int row = 0; row < h; row++, dest += dest_stride)
        memcpy (dest, src + (ptrdiff_t) (y + row) * src_stride + (ptrdiff_t) x * bytes,
                (size_t) w * bytes);
}

static void
canvas_base_group_start (SpiceCanvas *canvas, QRegion *region)
{
    pixman_region32_fini (&canvas->group_region);
    pixman_region32_init_rect (&canvas->group_region, 0, 0, (unsigned) canvas->width,
                               (unsigned) canvas->height);
    pixman_region32_intersect (&canvas->group_region, &canvas->group_region, region);
}

static void
canvas_base_group_end (SpiceCanvas *canvas)
{
    pixman_region32_fini (&canvas->group_region);
    pixman_region32_init_rect (&canvas->group_region, 0, 0, (unsigned) canvas->width,
                               (unsigned) canvas->height);
}

static void
canvas_destroy (SpiceCanvas *canvas)
{
    if (!canvas)
        return;
    if (canvas->image)
        pixman_image_unref (canvas->image);
    quic_destroy (canvas->quic_data.quic);
    lz_destroy (canvas->lz_data.lz);
    pixman_region32_fini (&canvas->group_region);
    free (canvas);
}

/* ---- The table and creation --------------------------------------------- */

static const SpiceCanvasOps sw_canvas_ops = {
    .draw_fill = canvas_draw_fill,
    .draw_copy = canvas_draw_copy,
    .draw_opaque = canvas_draw_opaque,
    .copy_bits = canvas_copy_bits,
    .draw_text = canvas_draw_text,
    .draw_stroke = canvas_draw_stroke,
    .draw_rop3 = canvas_draw_rop3,
    .draw_composite = canvas_draw_composite,
    .draw_blend = canvas_draw_copy,
    .draw_blackness = canvas_draw_blackness,
    .draw_whiteness = canvas_draw_whiteness,
    .draw_invers = canvas_draw_invers,
    .draw_transparent = canvas_draw_transparent,
    .draw_alpha_blend = canvas_draw_alpha_blend,
    .put_image = canvas_put_image,
    .clear = canvas_clear,
    .read_bits = canvas_read_bits,
    .group_start = canvas_base_group_start,
    .group_end = canvas_base_group_end,
    .destroy = canvas_destroy,
    .fill_solid_spans = fill_solid_spans,
    .fill_solid_rects = fill_solid_rects,
    .fill_solid_rects_rop = fill_solid_rects_rop,
    .fill_tiled_rects = fill_tiled_rects,
    .fill_tiled_rects_from_surface = fill_tiled_rects_from_surface,
    .fill_tiled_rects_rop = fill_tiled_rects_rop,
    .fill_tiled_rects_rop_from_surface = fill_tiled_rects_rop_from_surface,
    .blit_image = blit_image,
    .blit_image_from_surface = blit_image_from_surface,
    .blit_image_rop = blit_image_rop,
    .blit_image_rop_from_surface = blit_image_rop_from_surface,
    .scale_image = scale_image,
    .scale_image_from_surface = scale_image_from_surface,
    .scale_image_rop = scale_image_rop,
    .scale_image_rop_from_surface = scale_image_rop_from_surface,
    .blend_image = blend_image,
    .blend_image_from_surface = blend_image_from_surface,
    .blend_scale_image = blend_scale_image,
    .blend_scale_image_from_surface = blend_scale_image_from_surface,
    .colorkey_image = colorkey_image,
    .colorkey_image_from_surface = colorkey_image_from_surface,
    .colorkey_scale_image = colorkey_scale_image,
    .colorkey_scale_image_from_surface = colorkey_scale_image_from_surface,
    .copy_region = copy_region,
    .get_image = get_image,
};

const SpiceCanvasOps *
sw_canvas_get_ops (void)
{
    return &sw_canvas_ops;
}

SpiceCanvas *
canvas_create_for_data (int width, int height, uint32_t format, uint8_t *data, int stride,
                        SpiceImageCache *image_cache, SpicePaletteCache *palette_cache,
                        SpiceImageSurfaces *surfaces, GlzDecoder *glz_decoder,
                        JpegDecoder *jpeg_decoder, ZlibDecoder *zlib_decoder)
{
    pixman_format_code_t pixman_format = spice_surface_format_to_pixman (format);
    uint64_t abs_stride = stride < 0 ? (uint64_t) (-(int64_t) stride) : (uint64_t) stride;
    SpiceCanvas *canvas;
    pixman_image_t *image;

    if (!pixman_format)
        return NULL;
    if (!data || width <= 0 || height <= 0 || width > CANVAS_MAX_SIDE ||
        height > CANVAS_MAX_SIDE || stride % 4 != 0 ||
        abs_stride * 8 < (uint64_t) width * PIXMAN_FORMAT_BPP (pixman_format) ||
        abs_stride * (uint64_t) height > CANVAS_MAX_BYTES) {
        spice_warning ("refusing a canvas of %dx%d, format %u, stride %d", width, height, format,
                       stride);
        return NULL;
    }
    image = pixman_image_create_bits (pixman_format, width, height, (uint32_t *) data, stride);
    if (!image) {
        spice_warning ("create surface failed, out of memory");
        return NULL;
    }
    spice_pixman_image_set_format (image, pixman_format);

    canvas = spice_malloc0 (sizeof (SpiceCanvas));
    canvas->ops = &sw_canvas_ops;
    canvas->image = image;
    pixman_region32_init_rect (&canvas->group_region, 0, 0, (unsigned) width, (unsigned) height);

    canvas->quic_data.usr.error = quic_usr_error;
    canvas->quic_data.usr.warn = quic_usr_warn;
    canvas->quic_data.usr.info = quic_usr_warn;
    canvas->quic_data.usr.malloc = quic_usr_malloc;
    canvas->quic_data.usr.free = quic_usr_free;
    canvas->quic_data.usr.more_space = quic_usr_more_space;
    canvas->quic_data.usr.more_lines = quic_usr_more_lines;
    /* the QUIC context (its adaptive models are the bulk of a canvas) is
     * made with the canvas's first QUIC image: many surfaces never get one */

    canvas->lz_data.usr.error = lz_usr_error;
    canvas->lz_data.usr.warn = lz_usr_warn;
    canvas->lz_data.usr.info = lz_usr_warn;
    canvas->lz_data.usr.malloc = lz_usr_malloc;
    canvas->lz_data.usr.free = lz_usr_free;
    canvas->lz_data.usr.more_space = lz_usr_more_space;
    canvas->lz_data.usr.more_lines = lz_usr_more_lines;
    canvas->lz_data.lz = lz_create (&canvas->lz_data.usr);

    if (!canvas->lz_data.lz) {
        spice_warning ("cannot create the canvas's image codecs");
        canvas_destroy (canvas);
        return NULL;
    }

    canvas->format = format;
    canvas->surfaces = surfaces;
    canvas->glz_data.decoder = glz_decoder;
    canvas->jpeg = jpeg_decoder;
    canvas->zlib = zlib_decoder;
    canvas->color_shift = (format & 0x3f) == 16 ? 5 : 8;
    canvas->color_mask = (format & 0x3f) == 16 ? 31 : 255;
    canvas->width = pixman_image_get_width (image);
    canvas->height = pixman_image_get_height (image);
    canvas->image_cache = image_cache;
    canvas->palette_cache = palette_cache;
    canvas->status = CANVAS_STATUS_OK;
    canvas->refusals = &canvas->own_refusals;
    return canvas;
}
