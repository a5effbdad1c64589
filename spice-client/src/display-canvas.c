/* The display channel's door to the software canvas.
 *
 * Until the software canvas is part of the build, a surface is a pixman
 * image over the channel's memory: whole-canvas operations (clear, copy
 * bits, video frames) work on it, and drawing commands are logged and
 * skipped. */
#include "display-canvas.h"

#include <string.h>

#include "spice-util.h"

struct DisplayCanvas {
  pixman_image_t *image;
  guint32 format;
};

static pixman_format_code_t
surface_format_to_pixman (guint32 format)
{
  switch (format) {
  case 1: return PIXMAN_a1;
  case 8: return PIXMAN_a8;
  case 16: return PIXMAN_x1r5g5b5;
  case 80: return PIXMAN_r5g6b5;
  case 96: return PIXMAN_a8r8g8b8;
  default: return PIXMAN_x8r8g8b8;
  }
}

DisplayCanvas *
display_canvas_new (guint32 width, guint32 height, guint32 format, guint8 *data, gint stride,
                    const DisplayCanvasServices *services, GlzDecoder *glz, JpegDecoder *jpeg,
                    ZlibDecoder *zlib)
{
  DisplayCanvas *canvas;
  pixman_image_t *image;

  (void) services;
  (void) glz;
  (void) jpeg;
  (void) zlib;
  if (width == 0 || height == 0 || width > G_MAXINT32 || height > G_MAXINT32)
    return NULL;
  /* the channel's memory is width x 4 bytes per row whatever the format;
   * 32-bit pixels are what the image of every format shows here */
  (void) surface_format_to_pixman;
  image = pixman_image_create_bits (PIXMAN_x8r8g8b8, (int) width, (int) height, (uint32_t *) data, stride);
  if (image == NULL)
    return NULL;
  canvas = g_new0 (DisplayCanvas, 1);
  canvas->image = image;
  canvas->format = format;
  return canvas;
}

void
display_canvas_destroy (DisplayCanvas *canvas)
{
  if (canvas == NULL)
    return;
  pixman_image_unref (canvas->image);
  g_free (canvas);
}

gpointer
display_canvas_handle (DisplayCanvas *canvas)
{
  return canvas;
}

void
display_canvas_draw (DisplayCanvas *canvas, guint16 msg_type, SpiceRect *box, SpiceClip *clip, void *body)
{
  (void) canvas;
  (void) box;
  (void) clip;
  (void) body;
  SPICE_DEBUG ("drawing command %u skipped: no software canvas in this build", msg_type);
}

static void
set_clip (pixman_image_t *image, SpiceClip *clip)
{
  pixman_region32_t region;

  if (clip == NULL || clip->type != 1 || clip->rects == NULL)
    return;
  pixman_region32_init (&region);
  for (guint32 i = 0; i < clip->rects->num_rects; i++) {
    const SpiceRect *r = &clip->rects->rects[i];
    if (r->right > r->left && r->bottom > r->top)
      pixman_region32_union_rect (&region, &region, r->left, r->top,
                                  (unsigned) ((gint64) r->right - r->left),
                                  (unsigned) ((gint64) r->bottom - r->top));
  }
  pixman_image_set_clip_region32 (image, &region);
  pixman_region32_fini (&region);
}

void
display_canvas_copy_bits (DisplayCanvas *canvas, SpiceRect *box, SpiceClip *clip, SpicePoint *src_pos)
{
  gint64 w = (gint64) box->right - box->left, h = (gint64) box->bottom - box->top;

  if (canvas == NULL || w <= 0 || h <= 0 || w > G_MAXINT32 || h > G_MAXINT32)
    return;
  set_clip (canvas->image, clip);
  /* pixman copies through a temporary when source and destination overlap */
  {
    pixman_image_t *copy = pixman_image_create_bits (PIXMAN_x8r8g8b8, (int) w, (int) h, NULL, 0);
    if (copy != NULL) {
      pixman_image_composite32 (PIXMAN_OP_SRC, canvas->image, NULL, copy, src_pos->x, src_pos->y, 0, 0,
                                0, 0, (int) w, (int) h);
      pixman_image_composite32 (PIXMAN_OP_SRC, copy, NULL, canvas->image, 0, 0, 0, 0, box->left,
                                box->top, (int) w, (int) h);
      pixman_image_unref (copy);
    }
  }
  pixman_image_set_clip_region32 (canvas->image, NULL);
}

void
display_canvas_put_image (DisplayCanvas *canvas, const SpiceRect *dest, const guint8 *src, gint src_width,
                          gint src_height, gint src_stride, pixman_region32_t *clip)
{
  gint64 dw = (gint64) dest->right - dest->left, dh = (gint64) dest->bottom - dest->top;
  pixman_image_t *source;

  if (canvas == NULL || src_width <= 0 || src_height <= 0 || dw <= 0 || dh <= 0 || dw > G_MAXINT32 ||
      dh > G_MAXINT32)
    return;
  source = pixman_image_create_bits (PIXMAN_x8r8g8b8, src_width, src_height, (uint32_t *) src, src_stride);
  if (source == NULL)
    return;
  if (clip != NULL)
    pixman_image_set_clip_region32 (canvas->image, clip);
  if (src_width != dw || src_height != dh) {
    pixman_transform_t transform;
    pixman_transform_init_scale (&transform, (pixman_fixed_t) ((double) src_width / dw * 65536),
                                 (pixman_fixed_t) ((double) src_height / dh * 65536));
    pixman_image_set_transform (source, &transform);
    pixman_image_set_filter (source, PIXMAN_FILTER_NEAREST, NULL, 0);
  }
  pixman_image_set_repeat (source, PIXMAN_REPEAT_NONE);
  pixman_image_composite32 (PIXMAN_OP_SRC, source, NULL, canvas->image, 0, 0, 0, 0, dest->left, dest->top,
                            (int) dw, (int) dh);
  pixman_image_set_clip_region32 (canvas->image, NULL);
  pixman_image_unref (source);
}

void
display_canvas_clear (DisplayCanvas *canvas)
{
  if (canvas == NULL)
    return;
  memset (pixman_image_get_data (canvas->image), 0,
          (size_t) pixman_image_get_stride (canvas->image) * (size_t) pixman_image_get_height (canvas->image));
}
