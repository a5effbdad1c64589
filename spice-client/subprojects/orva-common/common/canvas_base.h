/* Internal interface between the two halves of the software canvas: the
 * canvas object and its pixel primitives (sw_canvas.c), and image retrieval
 * with the drawing commands (canvas_base.c). */
#ifndef ORVA_COMMON_CANVAS_BASE_H
#define ORVA_COMMON_CANVAS_BASE_H

#include "sw_canvas.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CANVAS_BASE_LOC "subprojects/orva-common/common/canvas_base"
#define SW_CANVAS_LOC "subprojects/orva-common/common/sw_canvas"

/* Reports why the current operation is refused and marks it so. */
void canvas_refuse(SpiceCanvas *canvas, const char *function, const char *format, ...)
    G_GNUC_PRINTF(3, 4);

void canvas_clip_pixman(SpiceCanvas *canvas, pixman_region32_t *dest_region, SpiceClip *clip);
void canvas_mask_pixman(SpiceCanvas *canvas, pixman_region32_t *dest_region, SpiceQMask *mask,
                        int x, int y);
pixman_image_t *canvas_get_image_internal(SpiceCanvas *canvas, SpiceImage *image,
                                          int keep_original, int produce);
/* A new image of the canvas's format holding the area (x, y, width, height);
 * parts of the area outside the canvas read as 0. */
pixman_image_t *canvas_get_image_from_self(SpiceCanvas *canvas, int x, int y, int width,
                                           int height, int opaque);
pixman_image_t *canvas_get_as_surface(SpiceCanvas *canvas, int with_alpha);
void clear_dest_alpha(pixman_image_t *dest, int x, int y, int width, int height);
/* A new image over the same pixels, so that transforms, filters and repeat
 * can be set without touching an image others share. */
pixman_image_t *canvas_image_view(pixman_image_t *image);

void canvas_draw_fill(SpiceCanvas *c, SpiceRect *bbox, SpiceClip *clip, SpiceFill *fill);
void canvas_draw_copy(SpiceCanvas *c, SpiceRect *bbox, SpiceClip *clip, SpiceCopy *copy);
void canvas_draw_opaque(SpiceCanvas *c, SpiceRect *bbox, SpiceClip *clip, SpiceOpaque *opaque);
void canvas_draw_text(SpiceCanvas *c, SpiceRect *bbox, SpiceClip *clip, SpiceText *text);
void canvas_draw_stroke(SpiceCanvas *c, SpiceRect *bbox, SpiceClip *clip, SpiceStroke *stroke);
void canvas_draw_rop3(SpiceCanvas *c, SpiceRect *bbox, SpiceClip *clip, SpiceRop3 *rop3);
void canvas_draw_composite(SpiceCanvas *c, SpiceRect *bbox, SpiceClip *clip,
                           SpiceComposite *composite);
void canvas_draw_blackness(SpiceCanvas *c, SpiceRect *bbox, SpiceClip *clip,
                           SpiceBlackness *blackness);
void canvas_draw_whiteness(SpiceCanvas *c, SpiceRect *bbox, SpiceClip *clip,
                           SpiceWhiteness *whiteness);
void canvas_draw_invers(SpiceCanvas *c, SpiceRect *bbox, SpiceClip *clip, SpiceInvers *invers);
void canvas_draw_transparent(SpiceCanvas *c, SpiceRect *bbox, SpiceClip *clip,
                             SpiceTransparent *transparent);
void canvas_draw_alpha_blend(SpiceCanvas *c, SpiceRect *bbox, SpiceClip *clip,
                             SpiceAlphaBlend *alpha_blend);

/* Binary raster operation of a ROP descriptor for two inputs (0 source,
 * 1 brush, 2 destination). */
int ropd_descriptor_to_rop(int desc, int src_input, int dest_input);

#define ROP_INPUT_SRC 0
#define ROP_INPUT_BRUSH 1
#define ROP_INPUT_DEST 2

#ifdef __cplusplus
}
#endif

#endif
