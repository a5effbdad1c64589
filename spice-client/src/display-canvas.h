/* The display channel's one door to the software canvas: creation over the
 * surface memory, the drawing entry of each command, whole-canvas
 * operations and destruction. */
#ifndef DISPLAY_CANVAS_H
#define DISPLAY_CANVAS_H

#include <glib.h>
#include <pixman.h>

#include "messages.h"
#include "glz_decoder.h"
#include "jpeg_decoder.h"
#include "zlib_decoder.h"
#include "sw_canvas.h"

G_BEGIN_DECLS

typedef struct DisplayCanvas DisplayCanvas;

/* The services that the display channel hands to every canvas: the three
 * records start with their operations, as the canvas expects. */
typedef struct {
  gpointer image_cache;
  gpointer palette_cache;
  gpointer surfaces;
  CanvasRefusals *refusals;  /* the session's count, outliving the canvas */
} DisplayCanvasServices;

/* NULL when the canvas cannot be made (the surface is then refused). */
G_GNUC_INTERNAL DisplayCanvas *display_canvas_new (guint32 width, guint32 height, guint32 format,
                                                   guint8 *data, gint stride,
                                                   const DisplayCanvasServices *services,
                                                   GlzDecoder *glz, JpegDecoder *jpeg,
                                                   ZlibDecoder *zlib);
G_GNUC_INTERNAL void display_canvas_destroy (DisplayCanvas *canvas);

/* One drawing command: `msg_type` the display message (104, 302-313,
 * 318), `body` its command record (the part after the drawing header; the
 * source position for copy bits). FALSE when the canvas refused it. */
G_GNUC_INTERNAL gboolean display_canvas_draw (DisplayCanvas *canvas, guint16 msg_type, SpiceRect *box,
                                              SpiceClip *clip, void *body);
/* 32-bit BGRx pixels into `dest`, scaled when the sizes differ; `clip` may
 * be NULL. */
G_GNUC_INTERNAL void display_canvas_put_image (DisplayCanvas *canvas, const SpiceRect *dest,
                                               const guint8 *src, gint src_width, gint src_height,
                                               gint src_stride, pixman_region32_t *clip);
G_GNUC_INTERNAL void display_canvas_clear (DisplayCanvas *canvas);
/* The rows [top, bottom) of the surface memory that the canvas may have
 * drawn on since it was created over zeroed memory or last cleared; all
 * others are still zero. */
G_GNUC_INTERNAL void display_canvas_dirty_rows (DisplayCanvas *canvas, guint32 *top, guint32 *bottom);

/* The canvas drawing into another surface's memory, for the surface lookup. */
G_GNUC_INTERNAL gpointer display_canvas_handle (DisplayCanvas *canvas);

G_END_DECLS

#endif
