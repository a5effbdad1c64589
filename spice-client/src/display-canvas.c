/* The display channel's door to the software canvas. */
#include "display-canvas.h"

#include "sw_canvas.h"
#include "spice-util.h"

struct DisplayCanvas {
  SpiceCanvas *canvas;
  gint64 width, height;
  /* the rows that drawing may have left non-zero: [dirty_top, dirty_bottom) */
  gint64 dirty_top, dirty_bottom;
};

/* Every drawing stays inside its box (limited to the canvas). */
static void
mark_dirty (DisplayCanvas *display, gint64 left, gint64 top, gint64 right, gint64 bottom)
{
  top = MAX (top, 0);
  bottom = MIN (bottom, display->height);
  if (right <= MAX (left, 0) || MIN (right, display->width) <= left || bottom <= top)
    return;
  if (display->dirty_bottom <= display->dirty_top) {
    display->dirty_top = top;
    display->dirty_bottom = bottom;
    return;
  }
  display->dirty_top = MIN (display->dirty_top, top);
  display->dirty_bottom = MAX (display->dirty_bottom, bottom);
}

DisplayCanvas *
display_canvas_new (guint32 width, guint32 height, guint32 format, guint8 *data, gint stride,
                    const DisplayCanvasServices *services, GlzDecoder *glz, JpegDecoder *jpeg,
                    ZlibDecoder *zlib)
{
  SpiceCanvas *canvas;
  DisplayCanvas *display;

  if (width == 0 || height == 0 || width > G_MAXINT32 || height > G_MAXINT32)
    return NULL;
  canvas = canvas_create_for_data ((int) width, (int) height, format, data, stride,
                                   services->image_cache, services->palette_cache, services->surfaces, glz,
                                   jpeg, zlib);
  if (canvas == NULL)
    return NULL;
  canvas_share_refusals (canvas, services->refusals);
  display = g_new0 (DisplayCanvas, 1);
  display->canvas = canvas;
  display->width = width;
  display->height = height;
  return display;
}

void
display_canvas_destroy (DisplayCanvas *display)
{
  if (display == NULL)
    return;
  display->canvas->ops->destroy (display->canvas);
  g_free (display);
}

gpointer
display_canvas_handle (DisplayCanvas *display)
{
  return display != NULL ? display->canvas : NULL;
}

void
display_canvas_dirty_rows (DisplayCanvas *display, guint32 *top, guint32 *bottom)
{
  *top = (guint32) display->dirty_top;
  *bottom = (guint32) MAX (display->dirty_bottom, display->dirty_top);
}

gboolean
display_canvas_draw (DisplayCanvas *display, guint16 msg_type, SpiceRect *box, SpiceClip *clip, void *body)
{
  SpiceCanvas *c = display->canvas;

  mark_dirty (display, box->left, box->top, box->right, box->bottom);
  switch (msg_type) {
  case SPICE_MSG_DISPLAY_DRAW_FILL: c->ops->draw_fill (c, box, clip, body); break;
  case SPICE_MSG_DISPLAY_DRAW_OPAQUE: c->ops->draw_opaque (c, box, clip, body); break;
  case SPICE_MSG_DISPLAY_DRAW_COPY: c->ops->draw_copy (c, box, clip, body); break;
  case SPICE_MSG_DISPLAY_DRAW_BLEND: c->ops->draw_blend (c, box, clip, body); break;
  case SPICE_MSG_DISPLAY_DRAW_BLACKNESS: c->ops->draw_blackness (c, box, clip, body); break;
  case SPICE_MSG_DISPLAY_DRAW_WHITENESS: c->ops->draw_whiteness (c, box, clip, body); break;
  case SPICE_MSG_DISPLAY_DRAW_INVERS: c->ops->draw_invers (c, box, clip, body); break;
  case SPICE_MSG_DISPLAY_DRAW_ROP3: c->ops->draw_rop3 (c, box, clip, body); break;
  case SPICE_MSG_DISPLAY_DRAW_STROKE: c->ops->draw_stroke (c, box, clip, body); break;
  case SPICE_MSG_DISPLAY_DRAW_TEXT: c->ops->draw_text (c, box, clip, body); break;
  case SPICE_MSG_DISPLAY_DRAW_TRANSPARENT: c->ops->draw_transparent (c, box, clip, body); break;
  case SPICE_MSG_DISPLAY_DRAW_ALPHA_BLEND: c->ops->draw_alpha_blend (c, box, clip, body); break;
  case SPICE_MSG_DISPLAY_DRAW_COMPOSITE: c->ops->draw_composite (c, box, clip, body); break;
  case SPICE_MSG_DISPLAY_COPY_BITS: c->ops->copy_bits (c, box, clip, body); break;
  default:
    SPICE_DEBUG ("drawing command %u has no canvas operation", msg_type);
    return FALSE;
  }
  return canvas_last_status (c) == CANVAS_STATUS_OK;
}

void
display_canvas_put_image (DisplayCanvas *display, const SpiceRect *dest, const guint8 *src, gint src_width,
                          gint src_height, gint src_stride, pixman_region32_t *clip)
{
  SpiceCanvas *c = display->canvas;

  if (src_width <= 0 || src_height <= 0)
    return;
  mark_dirty (display, dest->left, dest->top, dest->right, dest->bottom);
  c->ops->put_image (c, dest, src, (uint32_t) src_width, (uint32_t) src_height, src_stride, clip);
}

void
display_canvas_clear (DisplayCanvas *display)
{
  display->canvas->ops->clear (display->canvas);
  /* zero pixels are zero bytes in every surface format */
  display->dirty_top = display->dirty_bottom = 0;
}
