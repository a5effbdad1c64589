/* Line rasteriser: polylines become horizontal spans of pixels, handed to
 * the caller through two callbacks; it never touches pixels itself. */
#ifndef ORVA_COMMON_LINES_H
#define ORVA_COMMON_LINES_H

#include <pixman.h>
#include <stdint.h>

#include "messages.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Coordinate modes of the entry points. */
#define CoordModeOrigin 0   /* every point absolute */
#define CoordModePrevious 1 /* every further point an offset from the previous */

typedef struct LineContext LineContext;

typedef struct LineContextOps {
    /* count spans (x, y, width); sorted: non-decreasing y. The arrays belong
     * to the rasteriser; the callback may reorder and overwrite them. */
    void (*fill_spans)(LineContext *ctx, int num_spans, SpicePoint *points, int *widths,
                       int sorted, int foreground);
    void (*fill_rects)(LineContext *ctx, int num_rects, pixman_rectangle32_t *rects,
                       int foreground);
} LineContextOps;

struct LineContext {
    int32_t width;       /* drawing area: columns 0 .. width-1 */
    int32_t height;      /* rows 0 .. height-1 */
    uint8_t rop;         /* binary raster operation of the foreground */
    uint16_t line_width; /* 0 for zero-width lines */
    uint16_t dash_offset;
    uint16_t dash_count;
    uint8_t *dash;       /* dash_count lengths: dash, gap, dash, ... */
    unsigned int line_style : 2; /* 0 solid, 1 dashed, 2 two-colour dashed */
    unsigned int cap_style : 2;  /* 0: the final point is not drawn */
    unsigned int join_style : 2;
    const LineContextOps *ops;
};

/* Zero-width solid polyline, clipped exactly to the drawing area: the
 * pixels drawn are those of the unclipped walk that lie inside it. */
void spice_canvas_zero_line(LineContext *ctx, int mode, int num_points, SpicePoint *points);

/* Zero-width dashed polyline. The pattern carries from one segment into the
 * next; a pattern without entries, or whose entries are all 0, draws the
 * polyline solid. Gaps are drawn in the background for line style 2. */
void spice_canvas_zero_dash_line(LineContext *ctx, int mode, int num_points, SpicePoint *points);

/* Polyline of line_width pixels with the context's cap and join styles.
 * Pieces that must not paint a pixel twice (raster operations whose result
 * changes when repeated) are gathered and painted once at the end. */
void spice_canvas_wide_line(LineContext *ctx, int mode, int num_points, SpicePoint *points);

/* Dashed polyline of line_width pixels: each dash is a wide piece of its
 * segment with the cap style at its ends; line style 2 paints the gaps in
 * the background. Patterns without a non-zero entry draw the line solid. */
void spice_canvas_wide_dash_line(LineContext *ctx, int mode, int num_points, SpicePoint *points);

/* Writes the parts of the spans inside the region to the output arrays and
 * returns how many it wrote. With a region of one rectangle the output may
 * be the input. Otherwise the output arrays must be distinct from the input
 * and hold count × (largest number of rectangles in one band) spans
 * (spice_canvas_clip_spans_capacity); unsorted input is sorted by y. */
int spice_canvas_clip_spans(pixman_region32_t *clip_region, SpicePoint *points, int *widths,
                            int num_spans, SpicePoint *new_points, int *new_widths, int sorted);
/* Output room spice_canvas_clip_spans needs for count spans. */
int64_t spice_canvas_clip_spans_capacity(pixman_region32_t *clip_region, int num_spans);

void QuickSortSpans(SpicePoint *points, int *widths, int count);
void QuickSortSpansX(SpicePoint *points, int *widths, int count);

#ifdef __cplusplus
}
#endif

#endif
