#include <glib.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "lines.h"
#include "mem.h"

/* ---- Span output ------------------------------------------------------ */

typedef struct SpanBuffer {
    SpicePoint *points;
    int *widths;
    int count;
    int capacity;
} SpanBuffer;

/* One pixel: widens the latest span when on the same row and adjacent,
 * else starts a new span. */
static inline void
span_add_pixel (SpanBuffer *buf, int32_t x, int32_t y)
{
    if (buf->count > 0) {
        SpicePoint *p = &buf->points[buf->count - 1];
        int *w = &buf->widths[buf->count - 1];
        if (p->y == y) {
            if (x == p->x + *w) {
                (*w)++;
                return;
            }
            if (x == p->x - 1) {
                p->x = x;
                (*w)++;
                return;
            }
        }
    }
    if (buf->count == buf->capacity)
        return; /* cannot happen: sized for one span per row plus one */
    buf->points[buf->count].x = x;
    buf->points[buf->count].y = y;
    buf->widths[buf->count] = 1;
    buf->count++;
}

static void
span_flush (LineContext *ctx, SpanBuffer *buf, int foreground)
{
    if (buf->count > 0)
        ctx->ops->fill_spans (ctx, buf->count, buf->points, buf->widths, 0, foreground);
    buf->count = 0;
}

/* ---- Zero-width segments ---------------------------------------------- */

/* The walk of a segment from (x1, y1) towards (x2, y2), excluding the end
 * point: pixel k (0 <= k < length) lies at major = start + k·step and
 * minor = start + minor_steps(k)·step, with the usual error terms. */
typedef struct Walk {
    int64_t x1, y1;
    int sx, sy;
    int x_major;
    int64_t adx, ady;
    int64_t e, e1, e2;
    int64_t length;
} Walk;

static void
walk_init (Walk *w, int64_t x1, int64_t y1, int64_t x2, int64_t y2)
{
    int octant;
    int64_t bias;

    w->x1 = x1;
    w->y1 = y1;
    w->adx = x2 >= x1 ? x2 - x1 : x1 - x2;
    w->ady = y2 >= y1 ? y2 - y1 : y1 - y2;
    w->sx = x2 >= x1 ? 1 : -1;
    w->sy = y2 >= y1 ? 1 : -1;
    w->x_major = w->adx > w->ady;
    octant = (x2 < x1 ? 4 : 0) + (y2 < y1 ? 2 : 0) + (w->x_major ? 0 : 1);
    bias = (octant == 3 || octant == 4 || octant == 6 || octant == 7) ? 1 : 0;
    if (w->x_major) {
        w->e1 = 2 * w->ady;
        w->e2 = w->e1 - 2 * w->adx;
        w->e = w->e1 - w->adx - bias;
        w->length = w->adx;
    } else {
        w->e1 = 2 * w->adx;
        w->e2 = w->e1 - 2 * w->ady;
        w->e = w->e1 - w->ady - bias;
        w->length = w->ady;
    }
}

static inline int64_t
floor_div (int64_t a, int64_t b)
{
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        q--;
    return q;
}

/* Minor-axis steps taken before pixel k. */
static inline int64_t
walk_minor_steps (const Walk *w, int64_t k)
{
    int64_t major_len = w->x_major ? w->adx : w->ady;
    if (k <= 0 || major_len == 0)
        return 0;
    int64_t m = floor_div (w->e + (k - 1) * w->e1, 2 * major_len) + 1;
    return m < 0 ? 0 : m;
}

static inline void
walk_pixel (const Walk *w, int64_t k, int64_t *x, int64_t *y)
{
    int64_t m = walk_minor_steps (w, k);
    if (w->x_major) {
        *x = w->x1 + w->sx * k;
        *y = w->y1 + w->sy * m;
    } else {
        *y = w->y1 + w->sy * k;
        *x = w->x1 + w->sx * m;
    }
}

/* Range [*k0, *k1) of pixels whose coordinate lies in [lo, hi]: the major
 * coordinate moves linearly, the minor one monotonically. */
static void
walk_restrict (const Walk *w, int major_axis, int64_t lo, int64_t hi, int64_t *k0, int64_t *k1)
{
    if (*k0 >= *k1)
        return;
    if (major_axis) {
        int64_t start = w->x_major ? w->x1 : w->y1;
        int step = w->x_major ? w->sx : w->sy;
        int64_t a, b; /* k range where start + step*k in [lo, hi] */
        if (step > 0) {
            a = lo - start;
            b = hi - start;
        } else {
            a = start - hi;
            b = start - lo;
        }
        if (a > *k0)
            *k0 = a;
        if (b + 1 < *k1)
            *k1 = b + 1;
        return;
    }
    int64_t start = w->x_major ? w->y1 : w->x1;
    int step = w->x_major ? w->sy : w->sx;
    /* minor(k) = start + step * m(k), m non-decreasing. */
    int64_t mlo, mhi;
    if (step > 0) {
        mlo = lo - start;
        mhi = hi - start;
    } else {
        mlo = start - hi;
        mhi = start - lo;
    }
    /* first k in range with m(k) >= mlo */
    int64_t a = *k0, b = *k1;
    while (a < b) {
        int64_t mid = a + (b - a) / 2;
        if (walk_minor_steps (w, mid) >= mlo)
            b = mid;
        else
            a = mid + 1;
    }
    int64_t first = a;
    /* first k with m(k) > mhi */
    a = first;
    b = *k1;
    while (a < b) {
        int64_t mid = a + (b - a) / 2;
        if (walk_minor_steps (w, mid) > mhi)
            b = mid;
        else
            a = mid + 1;
    }
    *k0 = first;
    *k1 = a;
}

/* Emits the pixels of the walk in [k0, k1) that lie in the drawing area. */
static void
walk_emit (const Walk *w, const LineContext *ctx, int64_t k0, int64_t k1, SpanBuffer *buf)
{
    walk_restrict (w, 1, 0, w->x_major ? ctx->width - 1 : ctx->height - 1, &k0, &k1);
    walk_restrict (w, 0, 0, w->x_major ? ctx->height - 1 : ctx->width - 1, &k0, &k1);
    if (k0 >= k1)
        return;
    int64_t major_len = w->x_major ? w->adx : w->ady;
    int64_t m = walk_minor_steps (w, k0);
    int64_t d = w->e - w->e1 + k0 * w->e1 - m * 2 * major_len;
    int64_t x, y;
    walk_pixel (w, k0, &x, &y);
    for (int64_t k = k0; k < k1; k++) {
        span_add_pixel (buf, (int32_t) x, (int32_t) y);
        d += w->e1;
        if (d >= 0) {
            if (w->x_major)
                y += w->sy;
            else
                x += w->sx;
            d += w->e2 - w->e1;
        }
        if (w->x_major)
            x += w->sx;
        else
            y += w->sy;
    }
}

static int
area_contains (const LineContext *ctx, int64_t x, int64_t y)
{
    return x >= 0 && y >= 0 && x < ctx->width && y < ctx->height;
}

static int
span_buffer_init (SpanBuffer *buf, const LineContext *ctx)
{
    int64_t n = MAX (ctx->width, ctx->height);
    memset (buf, 0, sizeof (*buf));
    if (n <= 0 || ctx->width <= 0 || ctx->height <= 0)
        return 0;
    buf->capacity = (int) n + 2;
    buf->points = spice_malloc_n ((size_t) buf->capacity, sizeof (SpicePoint));
    buf->widths = spice_malloc_n ((size_t) buf->capacity, sizeof (int));
    return 1;
}

static void
span_buffer_fini (SpanBuffer *buf)
{
    free (buf->points);
    free (buf->widths);
}

void
spice_canvas_zero_line (LineContext *ctx, int mode, int num_points, SpicePoint *points)
{
    SpanBuffer buf;
    int64_t x1, y1, x2, y2, first_x, first_y;

    if (num_points <= 1 || !span_buffer_init (&buf, ctx))
        return;
    x2 = first_x = points[0].x;
    y2 = first_y = points[0].y;
    for (int i = 1; i < num_points; i++) {
        Walk w;
        x1 = x2;
        y1 = y2;
        if (mode == CoordModePrevious) {
            x2 = x1 + points[i].x;
            y2 = y1 + points[i].y;
        } else {
            x2 = points[i].x;
            y2 = points[i].y;
        }
        walk_init (&w, x1, y1, x2, y2);
        walk_emit (&w, ctx, 0, w.length, &buf);
        if (i < num_points - 1)
            span_flush (ctx, &buf, 1);
    }
    if (ctx->cap_style != 0 && area_contains (ctx, x2, y2) &&
        (x2 != first_x || y2 != first_y || num_points == 2))
        span_add_pixel (&buf, (int32_t) x2, (int32_t) y2);
    span_flush (ctx, &buf, 1);
    span_buffer_fini (&buf);
}

/* ---- Span clipping and sorting ---------------------------------------- */

static void
insertion_sort (SpicePoint *points, int *widths, int count, int by_x)
{
    for (int i = 1; i < count; i++) {
        SpicePoint p = points[i];
        int w = widths[i];
        int key = by_x ? p.x : p.y;
        int j = i - 1;
        while (j >= 0 && (by_x ? points[j].x : points[j].y) > key) {
            points[j + 1] = points[j];
            widths[j + 1] = widths[j];
            j--;
        }
        points[j + 1] = p;
        widths[j + 1] = w;
    }
}

static void
quick_sort (SpicePoint *points, int *widths, int count, int by_x)
{
    while (count >= 9) {
        int mid = count / 2;
#define KEY(i) (by_x ? points[i].x : points[i].y)
#define SWAP(a, b)                                                                               \
    do {                                                                                         \
        SpicePoint tp = points[a];                                                               \
        int tw = widths[a];                                                                      \
        points[a] = points[b];                                                                   \
        widths[a] = widths[b];                                                                   \
        points[b] = tp;                                                                          \
        widths[b] = tw;                                                                          \
    } while (0)
        if (KEY (mid) < KEY (0))
            SWAP (mid, 0);
        if (KEY (count - 1) < KEY (mid))
            SWAP (count - 1, mid);
        if (KEY (mid) < KEY (0))
            SWAP (mid, 0);
        SWAP (0, mid);
        int pivot = KEY (0);
        int i = 0, j = count;
        for (;;) {
            do
                i++;
            while (i < count && KEY (i) < pivot);
            do
                j--;
            while (KEY (j) > pivot);
            if (i >= j)
                break;
            SWAP (i, j);
        }
        SWAP (0, j);
        /* Sort the upper part recursively, the lower part in this loop. */
        quick_sort (points + j + 1, widths + j + 1, count - j - 1, by_x);
        count = j;
#undef KEY
#undef SWAP
    }
    insertion_sort (points, widths, count, by_x);
}

void
QuickSortSpans (SpicePoint *points, int *widths, int count)
{
    quick_sort (points, widths, count, 0);
}

void
QuickSortSpansX (SpicePoint *points, int *widths, int count)
{
    quick_sort (points, widths, count, 1);
}

int64_t
spice_canvas_clip_spans_capacity (pixman_region32_t *clip_region, int num_spans)
{
    int n;
    pixman_box32_t *boxes = pixman_region32_rectangles (clip_region, &n);
    int64_t widest = n > 0 ? 1 : 0, run = 0;

    for (int i = 0; i < n; i++) {
        run = (i > 0 && boxes[i].y1 == boxes[i - 1].y1) ? run + 1 : 1;
        if (run > widest)
            widest = run;
    }
    return widest * (int64_t) (num_spans > 0 ? num_spans : 0);
}

int
spice_canvas_clip_spans (pixman_region32_t *clip_region, SpicePoint *points, int *widths,
                         int num_spans, SpicePoint *new_points, int *new_widths, int sorted)
{
    int n, written = 0;
    pixman_box32_t *boxes = pixman_region32_rectangles (clip_region, &n);

    if (n <= 0 || num_spans <= 0)
        return 0;
    if (n == 1) {
        const pixman_box32_t *b = &boxes[0];
        for (int i = 0; i < num_spans; i++) {
            int32_t y = points[i].y;
            int64_t x1 = points[i].x, x2 = x1 + widths[i];
            if (y < b->y1 || y >= b->y2)
                continue;
            if (x1 < b->x1)
                x1 = b->x1;
            if (x2 > b->x2)
                x2 = b->x2;
            if (x2 <= x1)
                continue;
            new_points[written].x = (int32_t) x1;
            new_points[written].y = y;
            new_widths[written] = (int) (x2 - x1);
            written++;
        }
        return written;
    }
    if (!sorted && num_spans > 1)
        QuickSortSpans (points, widths, num_spans);

    int band = 0, i = 0;
    while (band < n && i < num_spans) {
        int band_end = band;
        while (band_end < n && boxes[band_end].y1 == boxes[band].y1)
            band_end++;
        int32_t by1 = boxes[band].y1, by2 = boxes[band].y2;
        while (i < num_spans && points[i].y < by1)
            i++;
        while (i < num_spans && points[i].y < by2) {
            int64_t x1 = points[i].x, x2 = x1 + widths[i];
            for (int b = band; b < band_end; b++) {
                int64_t cx1 = MAX (x1, (int64_t) boxes[b].x1);
                int64_t cx2 = MIN (x2, (int64_t) boxes[b].x2);
                if (cx2 > cx1) {
                    new_points[written].x = (int32_t) cx1;
                    new_points[written].y = points[i].y;
                    new_widths[written] = (int) (cx2 - cx1);
                    written++;
                }
            }
            i++;
        }
        band = band_end;
    }
    return written;
}

/* ---- Wide lines --------------------------------------------------------- */

/* Pieces of a line that must paint each pixel once: gathered as regions,
 * painted at the end. For two-colour lines what comes later in one colour
 * is removed from the other. */
typedef struct Deferred {
    int active;
    pixman_region32_t fore, back;
} Deferred;

/* An edge from one row to the next. The x of a nearly horizontal edge
 * moves far per row, and on the rows of a thin piece it may lie far from
 * the piece: it is kept in 64 bits. */
typedef struct EdgeWalker {
    int64_t x;
    int32_t height, step, sign, e, dy, dx;
} EdgeWalker;

typedef struct PolySide {
    int32_t dx, dy;
    double k;
} PolySide;

typedef struct PolyVertex {
    double x, y;
} PolyVertex;

typedef struct SegmentEnd {
    double ax, ay;
    int32_t dx, dy;
    int32_t x, y;
    double k;
} SegmentEnd;

static int
rop_needs_deferral (int rop)
{
    return rop == 2 || rop == 6 || rop == 8 || rop == 9 || rop == 10 || rop == 11 || rop == 14;
}

static void
deferred_init (Deferred *def, const LineContext *ctx, int num_points)
{
    def->active = (num_points >= 3 || ctx->cap_style == 2) && rop_needs_deferral (ctx->rop);
    if (def->active) {
        pixman_region32_init (&def->fore);
        pixman_region32_init (&def->back);
    }
}

static void
emit_region (LineContext *ctx, pixman_region32_t *region, int foreground)
{
    int n;
    pixman_box32_t *boxes = pixman_region32_rectangles (region, &n);
    int64_t rows = 0;
    for (int i = 0; i < n; i++)
        rows += boxes[i].y2 - boxes[i].y1;
    if (rows == 0 || rows > G_MAXINT)
        return;
    SpicePoint *points = spice_malloc_n ((size_t) rows, sizeof (SpicePoint));
    int *widths = spice_malloc_n ((size_t) rows, sizeof (int));
    int count = 0;
    /* Row by row, left to right: bands are sorted by y already. */
    for (int i = 0; i < n; i++) {
        int band_end = i;
        while (band_end < n && boxes[band_end].y1 == boxes[i].y1)
            band_end++;
        for (int32_t y = boxes[i].y1; y < boxes[i].y2; y++)
            for (int b = i; b < band_end; b++) {
                points[count].x = boxes[b].x1;
                points[count].y = y;
                widths[count] = boxes[b].x2 - boxes[b].x1;
                count++;
            }
        i = band_end - 1;
    }
    ctx->ops->fill_spans (ctx, count, points, widths, 1, foreground);
    free (points);
    free (widths);
}

static void
deferred_paint (LineContext *ctx, Deferred *def)
{
    if (!def->active)
        return;
    if (ctx->line_style == 2)
        emit_region (ctx, &def->back, 0);
    emit_region (ctx, &def->fore, 1);
    pixman_region32_fini (&def->fore);
    pixman_region32_fini (&def->back);
}

/* Emits a span list: at once, or into the gathered regions. */
static void
emit_spans (LineContext *ctx, Deferred *def, int foreground, SpicePoint *points, int *widths,
            int count)
{
    if (!def || !def->active) {
        ctx->ops->fill_spans (ctx, count, points, widths, 1, foreground);
        return;
    }
    pixman_region32_t add;
    pixman_region32_init (&add);
    for (int i = 0; i < count; i++)
        if (widths[i] > 0)
            pixman_region32_union_rect (&add, &add, points[i].x, points[i].y, (unsigned) widths[i], 1);
    pixman_region32_t *mine = foreground ? &def->fore : &def->back;
    pixman_region32_t *other = foreground ? &def->back : &def->fore;
    pixman_region32_union (mine, mine, &add);
    pixman_region32_subtract (other, other, &add);
    pixman_region32_fini (&add);
}

static int32_t
ceil_int (double v)
{
    double c = ceil (v);
    if (c > G_MAXINT32 / 2)
        return G_MAXINT32 / 2;
    if (c < G_MININT32 / 2)
        return G_MININT32 / 2;
    return (int32_t) c;
}

/* Side constants are products of a coordinate and a direction: they
 * outgrow 32 bits long before a double loses whole units (2^53). */
static int64_t
ceil_int64 (double v)
{
    const double limit = 9007199254740992.0; /* 2^53 */
    double c = ceil (v);
    if (c > limit)
        return (int64_t) limit;
    if (c < -limit)
        return -(int64_t) limit;
    return (int64_t) c;
}

static int32_t
miPolyBuildEdge (double y0, double k, int dx, int dy, int xi, int yi, int left, EdgeWalker *edge)
{
    int64_t x, y, e, xady;

    if (dy < 0) {
        dy = -dy;
        dx = -dx;
        k = -k;
    }
    y = ceil_int (y0);
    xady = ceil_int64 (k) + y * dx;
    if (xady <= 0)
        x = -(-xady / dy) - 1;
    else
        x = (xady - 1) / dy;
    e = xady - x * dy;
    if (dx >= 0) {
        edge->sign = 1;
        edge->step = dx / dy;
        edge->dx = dx % dy;
    } else {
        edge->sign = -1;
        edge->step = -((-dx) / dy);
        edge->dx = (-dx) % dy;
        e = dy - e + 1;
    }
    edge->dy = dy;
    edge->x = x + left + xi;
    edge->e = (int32_t) (e - dy);
    return (int32_t) (y + yi);
}

static int32_t
miPolyBuildPoly (PolyVertex *vertices, PolySide *sides, int count, int xi, int yi,
                 EdgeWalker *left, EdgeWalker *right, int *pnleft, int *pnright, int *h)
{
    int top = 0, bottom = 0, i, j, s, nleft = 0, nright = 0;
    double miny = vertices[0].y, maxy = vertices[0].y;
    int32_t topy = 0, bottomy, y, lasty = 0;

    for (i = 1; i < count; i++) {
        if (vertices[i].y < miny) {
            top = i;
            miny = vertices[i].y;
        }
        if (vertices[i].y >= maxy) {
            bottom = i;
            maxy = vertices[i].y;
        }
    }
    int clockwise = 1, slopeoff = 0;
    j = top - 1;
    if (j < 0)
        j = count - 1;
    if ((int64_t) sides[j].dy * sides[top].dx > (int64_t) sides[top].dy * sides[j].dx) {
        clockwise = -1;
        slopeoff = -1;
    }
    bottomy = ceil_int (maxy) + yi;

    i = top;
    s = (top + slopeoff + count) % count;
    while (i != bottom) {
        if (sides[s].dy != 0) {
            y = miPolyBuildEdge (vertices[i].y, sides[s].k, sides[s].dx, sides[s].dy, xi, yi, 0,
                                 &right[nright]);
            if (nright != 0)
                right[nright - 1].height = y - lasty;
            else
                topy = y;
            nright++;
            lasty = y;
        }
        i = (i + clockwise + count) % count;
        s = (s + clockwise + count) % count;
    }
    if (nright != 0)
        right[nright - 1].height = bottomy - lasty;

    slopeoff = slopeoff == 0 ? -1 : 0;
    i = top;
    s = (top + slopeoff + count) % count;
    while (i != bottom) {
        if (sides[s].dy != 0) {
            y = miPolyBuildEdge (vertices[i].y, sides[s].k, sides[s].dx, sides[s].dy, xi, yi, 1,
                                 &left[nleft]);
            if (nleft != 0)
                left[nleft - 1].height = y - lasty;
            nleft++;
            lasty = y;
        }
        i = (i - clockwise + count) % count;
        s = (s - clockwise + count) % count;
    }
    if (nleft != 0)
        left[nleft - 1].height = bottomy - lasty;
    *pnleft = nleft;
    *pnright = nright;
    *h = bottomy - topy;
    return topy;
}

/* Polygons taller than this are cut: no drawing area is larger. */
#define MAX_POLY_ROWS (1 << 17)
/* Span ends are kept within this distance of the origin, far beyond any
 * drawing area, so that a span's width fits an int. */
#define MAX_SPAN_END (1 << 29)

static void
miFillPolyHelper (LineContext *ctx, int foreground, Deferred *def, int y, int overall_height,
                  EdgeWalker *left, EdgeWalker *right, int left_count, int right_count)
{
    if (overall_height <= 0)
        return;
    if (overall_height > MAX_POLY_ROWS)
        overall_height = MAX_POLY_ROWS;
    SpicePoint *points = spice_malloc_n ((size_t) overall_height, sizeof (SpicePoint));
    int *widths = spice_malloc_n ((size_t) overall_height, sizeof (int));
    int count = 0, left_height = 0, right_height = 0;
    EdgeWalker l = {0}, r = {0};

    while ((left_count || left_height) && (right_count || right_height) && count < overall_height) {
        if (!left_height && left_count) {
            l = *left++;
            left_height = l.height;
            left_count--;
        }
        if (!right_height && right_count) {
            r = *right++;
            right_height = r.height;
            right_count--;
        }
        /* A walker of no rows (a side between two rows) is passed over. */
        int h = MIN (left_height, right_height);
        left_height -= h;
        right_height -= h;
        while (h-- > 0 && count < overall_height) {
            if (r.x >= l.x) {
                int64_t x1 = MAX (l.x, -MAX_SPAN_END), x2 = MIN (r.x, MAX_SPAN_END);
                if (x2 >= x1) {
                    points[count].x = (int32_t) x1;
                    points[count].y = y;
                    widths[count] = (int) (x2 - x1 + 1);
                    count++;
                }
            }
            y++;
            l.x += l.step;
            l.e += l.dx;
            if (l.e > 0) {
                l.x += l.sign;
                l.e -= l.dy;
            }
            r.x += r.step;
            r.e += r.dx;
            if (r.e > 0) {
                r.x += r.sign;
                r.e -= r.dy;
            }
        }
    }
    emit_spans (ctx, def, foreground, points, widths, count);
    free (points);
    free (widths);
}

static void
miFillRectPolyHelper (LineContext *ctx, int foreground, Deferred *def, int x, int y, int w, int h)
{
    if (w <= 0 || h <= 0)
        return;
    if (!def || !def->active) {
        pixman_rectangle32_t rect = {x, y, (uint32_t) w, (uint32_t) h};
        ctx->ops->fill_rects (ctx, 1, &rect, foreground);
        return;
    }
    pixman_region32_t add;
    pixman_region32_init_rect (&add, x, y, (unsigned) w, (unsigned) h);
    pixman_region32_t *mine = foreground ? &def->fore : &def->back;
    pixman_region32_t *other = foreground ? &def->back : &def->fore;
    pixman_region32_union (mine, mine, &add);
    pixman_region32_subtract (other, other, &add);
    pixman_region32_fini (&add);
}

static void
miWideSegment (LineContext *ctx, int foreground, Deferred *def, int x1, int y1, int x2, int y2,
               int projectLeft, int projectRight, SegmentEnd *leftFace, SegmentEnd *rightFace)
{
    int lw = ctx->line_width;
    int dx, dy;
    double l = lw / 2.0;

    leftFace->x = x1;
    leftFace->y = y1;
    leftFace->dx = x2 - x1;
    leftFace->dy = y2 - y1;
    rightFace->x = x2;
    rightFace->y = y2;
    rightFace->dx = -leftFace->dx;
    rightFace->dy = -leftFace->dy;

    /* Top-down. */
    if (y2 < y1 || (y2 == y1 && x2 < x1)) {
        int t = x1; x1 = x2; x2 = t;
        t = y1; y1 = y2; y2 = t;
        t = projectLeft; projectLeft = projectRight; projectRight = t;
        SegmentEnd *f = leftFace; leftFace = rightFace; rightFace = f;
    }
    dx = x2 - x1;
    dy = y2 - y1;

    if (dy == 0) {
        leftFace->ax = rightFace->ax = 0;
        leftFace->ay = -l;
        rightFace->ay = l;
        leftFace->k = rightFace->k = -(lw * (double) dx) / 2.0;
        int x = x1 - (projectLeft ? (lw >> 1) : 0);
        int w = x2 - x + (projectRight ? ((lw + 1) >> 1) : 0);
        miFillRectPolyHelper (ctx, foreground, def, x, y1 - (lw >> 1), w, lw);
        return;
    }
    if (dx == 0) {
        leftFace->ay = rightFace->ay = 0;
        leftFace->ax = l;
        rightFace->ax = -l;
        leftFace->k = rightFace->k = (lw * (double) dy) / 2.0;
        int y = y1 - (projectLeft ? (lw >> 1) : 0);
        int h = y2 - y + (projectRight ? ((lw + 1) >> 1) : 0);
        miFillRectPolyHelper (ctx, foreground, def, x1 - (lw >> 1), y, lw, h);
        return;
    }

    double L = hypot ((double) dx, (double) dy);
    double r = l / L;
    double ox = r * dx, oy = r * dy;
    double ax = r * dy, ay = -r * dx;
    double k = l * L;
    leftFace->ax = ax;
    leftFace->ay = ay;
    leftFace->k = k;
    rightFace->ax = -ax;
    rightFace->ay = -ay;
    rightFace->k = k;

    EdgeWalker left_edges[2], right_edges[2];
    int nleft, nright;
    /* An edge is fixed by its line constant and the y of its first corner. */
    double ray = ay, lay = -ay;
    if (projectLeft) {
        ray -= oy;
        lay -= oy;
    }
    double cx = dx > 0 ? ax : -ax, cy = dx > 0 ? ay : -ay;
    EdgeWalker right_side, left_side, top, bottom;
    int32_t right_y = miPolyBuildEdge (ray, k, dx, dy, x1, y1, 0, &right_side);
    int32_t left_y = miPolyBuildEdge (lay, -k, dx, dy, x1, y1, 1, &left_side);
    int32_t top_y, bottom_y;
    if (projectLeft)
        top_y = miPolyBuildEdge (cy - oy, (cx - ox) * dx + (cy - oy) * dy, -dy, dx, x1, y1,
                                 dx > 0, &top);
    else
        top_y = miPolyBuildEdge (cy, 0.0, -dy, dx, x1, y1, dx > 0, &top);
    if (projectRight)
        bottom_y = miPolyBuildEdge (cy + oy, (cx + ox) * dx + (cy + oy) * dy, -dy, dx, x2, y2,
                                    dx < 0, &bottom);
    else
        bottom_y = miPolyBuildEdge (cy, 0.0, -dy, dx, x2, y2, dx < 0, &bottom);
    int32_t last_y = ceil_int (-cy + (projectRight ? oy : 0)) + y2;

    if (dx < 0) {
        left_side.height = bottom_y - left_y;
        right_side.height = last_y - right_y;
        top.height = right_y - top_y;
        left_edges[0] = left_side;
        left_edges[1] = bottom;
        right_edges[0] = top;
        right_edges[1] = right_side;
    } else {
        right_side.height = bottom_y - right_y;
        left_side.height = last_y - left_y;
        top.height = left_y - top_y;
        left_edges[0] = top;
        left_edges[1] = left_side;
        right_edges[0] = right_side;
        right_edges[1] = bottom;
    }
    bottom.height = last_y - bottom_y;
    if (dx < 0)
        left_edges[1] = bottom;
    else
        right_edges[1] = bottom;
    nleft = nright = 2;
    miFillPolyHelper (ctx, foreground, def, top_y, last_y - top_y, left_edges, right_edges, nleft,
                      nright);
}

/* Disc of line_width pixels around an integer centre. */
static void
miLineArcInt (LineContext *ctx, int foreground, Deferred *def, int xc, int yc)
{
    int w = ctx->line_width;
    if (w <= 0)
        return;
    SpicePoint *points = spice_malloc_n ((size_t) w, sizeof (SpicePoint));
    int *widths = spice_malloc_n ((size_t) w, sizeof (int));
    int count = 0;
    if (w == 1) {
        points[0].x = xc;
        points[0].y = yc;
        widths[0] = 1;
        count = 1;
    } else {
        int front = 0, back = w;
        int y = (w >> 1) + 1, x = 0;
        int e = (w & 1) ? -(4 * y + 3) : -8 * y, ex = -4;
        while (y > 0) {
            e += 8 * y - 4;
            while (e >= 0) {
                x++;
                ex = -(8 * x + 4);
                e += ex;
            }
            y--;
            int width = 2 * x + 1;
            if (e == ex && width > 1)
                width--;
            if (front < back) {
                points[front].x = xc - x;
                points[front].y = yc - y;
                widths[front] = width;
                front++;
            }
            if (y != 0 && (width > 1 || e != ex) && back > front) {
                back--;
                points[back].x = xc - x;
                points[back].y = yc + y;
                widths[back] = width;
            }
        }
        /* The halves meet: compact the back half after the front one. */
        count = front;
        for (int i = back; i < w; i++) {
            points[count] = points[i];
            widths[count] = widths[i];
            count++;
        }
    }
    emit_spans (ctx, def, foreground, points, widths, count);
    free (points);
    free (widths);
}

static void
miLineJoin (LineContext *ctx, int foreground, Deferred *def, SegmentEnd *pLeft, SegmentEnd *pRight)
{
    int w = ctx->line_width;
    int join = ctx->join_style;
    int64_t d;

    if (w == 1 && !(def && def->active)) {
        if (pLeft->dx > 0 || (pLeft->dx == 0 && pLeft->dy > 0))
            return;
        if (pRight->dx > 0 || (pRight->dx == 0 && pRight->dy > 0))
            return;
        if (join != 1) {
            d = -(int64_t) pLeft->dx * pRight->dy + (int64_t) pRight->dx * pLeft->dy;
            if (d == 0)
                return;
        }
        if (join != 0) {
            SpicePoint p = {pLeft->x, pLeft->y};
            int one = 1;
            ctx->ops->fill_spans (ctx, 1, &p, &one, 1, foreground);
            return;
        }
    }
    if (join == 1) {
        miLineArcInt (ctx, foreground, def, pLeft->x, pLeft->y);
        return;
    }
    d = -(int64_t) pLeft->dx * pRight->dy + (int64_t) pRight->dx * pLeft->dy;
    if (d == 0)
        return;
    SegmentEnd left = *pLeft, right = *pRight;
    int swap = 0;
    if (d > 0) {
        left.ax = -left.ax;
        left.ay = -left.ay;
        left.dx = -left.dx;
        left.dy = -left.dy;
    } else {
        right.ax = -right.ax;
        right.ay = -right.ay;
        right.dx = -right.dx;
        right.dy = -right.dy;
        swap = 1;
    }
    PolyVertex v[4];
    PolySide s[4];
    v[0].x = right.ax;
    v[0].y = right.ay;
    s[0].dx = -right.dy;
    s[0].dy = right.dx;
    s[0].k = 0;
    v[1].x = 0;
    v[1].y = 0;
    s[1].dx = left.dy;
    s[1].dy = -left.dx;
    s[1].k = 0;
    v[2].x = left.ax;
    v[2].y = left.ay;
    int edgecount = 3;
    int miter_done = 0;
    if (join == 0) {
        double dd = (double) d;
        double my = (left.dy * (right.ax * right.dy - right.ay * right.dx) -
                     right.dy * (left.ax * left.dy - left.ay * left.dx)) / dd;
        double mx;
        if (left.dy != 0)
            mx = left.ax + (my - left.ay) * left.dx / left.dy;
        else
            mx = right.ax + (my - right.ay) * right.dx / right.dy;
        if ((mx * mx + my * my) * 4 <= 108.856472512142 * w * w) {
            v[3].x = mx;
            v[3].y = my;
            int sign = swap ? -1 : 1;
            s[2].dx = sign * left.dx;
            s[2].dy = sign * left.dy;
            s[2].k = sign * left.k;
            s[3].dx = sign * right.dx;
            s[3].dy = sign * right.dy;
            s[3].k = sign * right.k;
            edgecount = 4;
            miter_done = 1;
        }
    }
    if (!miter_done) {
        double Dx = right.ax - left.ax, Dy = right.ay - left.ay;
        double m = MAX (fabs (Dx), fabs (Dy));
        if (m == 0)
            return;
        s[2].dx = (int32_t) (Dx * 65536.0 / m);
        s[2].dy = (int32_t) (Dy * 65536.0 / m);
        s[2].k = ((left.ax + right.ax) * s[2].dy - (left.ay + right.ay) * s[2].dx) / 2.0;
    }
    EdgeWalker lefts[4], rights[4];
    int nleft, nright, height;
    int32_t y = miPolyBuildPoly (v, s, edgecount, pLeft->x, pLeft->y, lefts, rights, &nleft,
                                 &nright, &height);
    miFillPolyHelper (ctx, foreground, def, y, height, lefts, rights, nleft, nright);
}

static int
polyline_closed (int mode, int num_points, SpicePoint *points)
{
    if (num_points <= 1)
        return 0;
    int64_t x = points[0].x, y = points[0].y;
    if (mode == CoordModePrevious) {
        for (int i = 1; i < num_points; i++) {
            x += points[i].x;
            y += points[i].y;
        }
    } else {
        x = points[num_points - 1].x;
        y = points[num_points - 1].y;
    }
    return x == points[0].x && y == points[0].y;
}

void
spice_canvas_wide_line (LineContext *ctx, int mode, int num_points, SpicePoint *points)
{
    Deferred def;
    SegmentEnd first_face, prev_face, left_face, right_face;
    int first = 1, drawn = 0;
    int x1, y1, x2, y2;

    if (num_points <= 0 || ctx->line_width == 0)
        return;
    deferred_init (&def, ctx, num_points);
    int closed = polyline_closed (mode, num_points, points);
    int project_left = ctx->cap_style == 3 && !closed;
    x2 = points[0].x;
    y2 = points[0].y;
    for (int i = 1; i < num_points; i++) {
        x1 = x2;
        y1 = y2;
        if (mode == CoordModePrevious) {
            x2 = x1 + points[i].x;
            y2 = y1 + points[i].y;
        } else {
            x2 = points[i].x;
            y2 = points[i].y;
        }
        if (x1 == x2 && y1 == y2)
            continue;
        int project_right = ctx->cap_style == 3 && !closed && i == num_points - 1;
        miWideSegment (ctx, 1, &def, x1, y1, x2, y2, project_left, project_right, &left_face,
                       &right_face);
        if (first) {
            if (closed)
                first_face = left_face;
            else if (ctx->cap_style == 2)
                miLineArcInt (ctx, 1, &def, left_face.x, left_face.y);
        } else {
            miLineJoin (ctx, 1, &def, &left_face, &prev_face);
        }
        prev_face = right_face;
        first = 0;
        drawn = 1;
        project_left = 0;
    }
    if (drawn) {
        if (closed)
            miLineJoin (ctx, 1, &def, &first_face, &prev_face);
        else if (ctx->cap_style == 2)
            miLineArcInt (ctx, 1, &def, prev_face.x, prev_face.y);
    } else {
        int p = ctx->cap_style == 3;
        miWideSegment (ctx, 1, &def, x2, y2, x2, y2, p, p, &left_face, &right_face);
        if (ctx->cap_style == 2)
            miLineArcInt (ctx, 1, &def, x2, y2);
    }
    deferred_paint (ctx, &def);
}

/* ---- Dashed lines --------------------------------------------------------- */

static int
dash_pattern_usable (const LineContext *ctx)
{
    if (ctx->dash_count == 0 || !ctx->dash)
        return 0;
    for (int i = 0; i < ctx->dash_count; i++)
        if (ctx->dash[i])
            return 1;
    return 0;
}

/* The dash state: the current entry and how far into it the line is. */
typedef struct DashState {
    int index;
    int offset;
} DashState;

static void
dash_start (const LineContext *ctx, DashState *st)
{
    int64_t d = ctx->dash_offset;
    st->index = 0;
    st->offset = 0;
    if (d < ctx->dash[0]) {
        st->offset = (int) d;
        return;
    }
    d -= ctx->dash[0];
    st->index = ctx->dash_count == 1 ? 0 : 1;
    int64_t total = 0;
    for (int i = 0; i < ctx->dash_count; i++)
        total += ctx->dash[i];
    if (total > 0 && d >= total)
        d %= total;
    while (d >= ctx->dash[st->index]) {
        d -= ctx->dash[st->index];
        st->index = (st->index + 1) % ctx->dash_count;
    }
    st->offset = (int) d;
}

/* Fills the four-sided outline of one dash (or of a segment's tail):
 * vertices top, right, bottom, left relative to the origin. */
static void
dash_fill_quad (LineContext *ctx, int foreground, Deferred *def, const PolyVertex *v,
                const PolySide *s, int xi, int yi)
{
    PolyVertex vertices[4] = {v[0], v[1], v[2], v[3]};
    PolySide sides[4] = {s[0], s[1], s[2], s[3]};
    if (fabs (v[0].x) > 65536 || fabs (v[0].y) > 65536) {
        /* A dash far along a long segment: move the origin next to it by
         * whole pixels, so that the side constants stay small. Side i runs
         * through vertex i: its constant is taken anew from the moved
         * vertex, as the large one less the move would keep the large
         * one's rounding (whole pixels once beyond 2^53). */
        double ox = floor (v[0].x), oy = floor (v[0].y);
        if (fabs (ox + xi) > G_MAXINT32 / 2 || fabs (oy + yi) > G_MAXINT32 / 2)
            return;
        for (int i = 0; i < 4; i++) {
            vertices[i].x -= ox;
            vertices[i].y -= oy;
            sides[i].k = vertices[i].x * sides[i].dy - vertices[i].y * sides[i].dx;
        }
        xi += (int) ox;
        yi += (int) oy;
    }
    EdgeWalker lefts[4], rights[4];
    int nleft, nright, height;
    int32_t y = miPolyBuildPoly (vertices, sides, 4, xi, yi, lefts, rights, &nleft, &nright,
                                 &height);

    miFillPolyHelper (ctx, foreground, def, y, height, lefts, rights, nleft, nright);
}

enum { V_TOP, V_RIGHT, V_BOTTOM, V_LEFT };

/* Whether the outline of a piece of the line from a to b (relative to the
 * origin) may reach the drawing area; pieces far outside are not filled,
 * only walked over. */
static int
dash_piece_near_area (const LineContext *ctx, double ox, double oy, double ax, double ay,
                      double bx, double by)
{
    double m = ctx->line_width + 2.0;
    double x0 = ox + MIN (ax, bx) - m, x1 = ox + MAX (ax, bx) + m;
    double y0 = oy + MIN (ay, by) - m, y1 = oy + MAX (ay, by) + m;
    return x1 >= 0 && y1 >= 0 && x0 <= ctx->width && y0 <= ctx->height;
}

/* One segment of a dashed line: the dashes inside it, its start and end
 * faces and the dash state after it. */
static void
dash_segment (LineContext *ctx, Deferred *def, int x1, int y1, int x2, int y2, DashState *st,
              int project_start, int project_end, SegmentEnd *start_face, SegmentEnd *end_face)
{
    const int nseg = ctx->dash_count;
    const int style = ctx->line_style, cap = ctx->cap_style;
    double dx = (double) x2 - x1, dy = (double) y2 - y1;
    double l = ctx->line_width / 2.0;
    double L, rdx, rdy;
    int64_t remain = (int64_t) ctx->dash[st->index] - st->offset;

    if (dx == 0) {
        L = fabs (dy);
        rdx = 0;
        rdy = dy < 0 ? -l : l;
    } else if (dy == 0) {
        L = fabs (dx);
        rdx = dx < 0 ? -l : l;
        rdy = 0;
    } else {
        L = hypot (dx, dy);
        rdx = l / L * dx;
        rdy = l / L * dy;
    }
    double k = l * L, Lr = L;

    PolyVertex v[4];
    PolySide s[4];
    v[V_TOP].x = v[V_RIGHT].x = rdy;
    v[V_TOP].y = v[V_RIGHT].y = -rdx;
    v[V_BOTTOM].x = v[V_LEFT].x = -rdy;
    v[V_BOTTOM].y = v[V_LEFT].y = rdx;
    s[V_TOP] = (PolySide) {(int32_t) dx, (int32_t) dy, k};
    s[V_RIGHT] = (PolySide) {(int32_t) -dy, (int32_t) dx, 0};
    s[V_BOTTOM] = (PolySide) {(int32_t) -dx, (int32_t) -dy, k};
    s[V_LEFT] = (PolySide) {(int32_t) dy, (int32_t) -dx, 0};
    if (project_start) {
        v[V_TOP].x -= rdx;
        v[V_TOP].y -= rdy;
        v[V_LEFT].x -= rdx;
        v[V_LEFT].y -= rdy;
        s[V_LEFT].k = rdx * dx + rdy * dy;
    }

    /* The centre where the current dash began, relative to (x1, y1). */
    double cx = 0, cy = 0;
    int first_dash = 1, dash_ended = 0;
    /* The whole pattern's length: dashes far from the drawing area are
     * skipped a whole turn of the pattern at a time. */
    int64_t total = 0;
    for (int i = 0; i < nseg; i++)
        total += ctx->dash[i];

    while (Lr > (double) remain) {
        if (remain == ctx->dash[st->index] && total > 0 && Lr > 2.0 * total &&
            !dash_piece_near_area (ctx, x1, y1, cx, cy, cx + total * dx / L, cy + total * dy / L)) {
            /* At the start of an entry and outside: skip the largest
             * number of whole turns after which the next turn is still
             * outside (the path is straight, so the box test is enough). */
            double lo = 0, hi = floor ((Lr - total) / total);
            while (hi - lo > 0.5) {
                double mid = floor ((lo + hi + 1) / 2);
                double mx = cx + (mid + 1) * total * dx / L, my = cy + (mid + 1) * total * dy / L;
                if (!dash_piece_near_area (ctx, x1, y1, cx, cy, mx, my))
                    lo = mid;
                else
                    hi = mid - 1;
            }
            if (lo >= 1) {
                double jx = lo * total * dx / L, jy = lo * total * dy / L;
                cx += jx;
                cy += jy;
                v[V_RIGHT].x += jx;
                v[V_RIGHT].y += jy;
                v[V_BOTTOM].x += jx;
                v[V_BOTTOM].y += jy;
                v[V_TOP] = v[V_RIGHT];
                v[V_LEFT] = v[V_BOTTOM];
                s[V_RIGHT].k = v[V_RIGHT].x * dx + v[V_RIGHT].y * dy;
                s[V_LEFT].k = -s[V_RIGHT].k;
                Lr -= lo * total;
                dash_ended = 1;
                first_dash = 0;
                continue;
            }
        }
        double ddx = remain * dx / L, ddy = remain * dy / L;
        double ncx = cx + ddx, ncy = cy + ddy;
        v[V_RIGHT].x += ddx;
        v[V_RIGHT].y += ddy;
        v[V_BOTTOM].x += ddx;
        v[V_BOTTOM].y += ddy;
        s[V_RIGHT].k = v[V_RIGHT].x * dx + v[V_RIGHT].y * dy;
        int on = (st->index & 1) == 0;
        if ((style == 2 || on) && dash_piece_near_area (ctx, x1, y1, cx, cy, ncx, ncy)) {
            PolyVertex saved_right = v[V_RIGHT], saved_bottom = v[V_BOTTOM];
            double saved_k = s[V_RIGHT].k;
            if (style == 1 && cap == 3) {
                if (!first_dash) {
                    v[V_TOP].x -= rdx;
                    v[V_TOP].y -= rdy;
                    v[V_LEFT].x -= rdx;
                    v[V_LEFT].y -= rdy;
                    s[V_LEFT].k = -(v[V_LEFT].x * dx + v[V_LEFT].y * dy);
                }
                v[V_RIGHT].x += rdx;
                v[V_RIGHT].y += rdy;
                v[V_BOTTOM].x += rdx;
                v[V_BOTTOM].y += rdy;
                s[V_RIGHT].k = v[V_RIGHT].x * dx + v[V_RIGHT].y * dy;
            }
            dash_fill_quad (ctx, on, def, v, s, x1, y1);
            if (style == 1 && cap == 3) {
                v[V_RIGHT] = saved_right;
                v[V_BOTTOM] = saved_bottom;
                s[V_RIGHT].k = saved_k;
            }
            if (style == 1 && cap == 2) {
                if (!first_dash)
                    miLineArcInt (ctx, on, def, x1 + (int) lround (cx), y1 + (int) lround (cy));
                miLineArcInt (ctx, on, def, x1 + (int) lround (ncx), y1 + (int) lround (ncy));
            }
        }
        Lr -= (double) remain;
        st->index = (st->index + 1) % nseg;
        remain = ctx->dash[st->index];
        cx = ncx;
        cy = ncy;
        v[V_TOP] = v[V_RIGHT];
        v[V_LEFT] = v[V_BOTTOM];
        s[V_LEFT].k = -s[V_RIGHT].k;
        first_dash = 0;
        dash_ended = 1;
    }

    int on = (st->index & 1) == 0;
    if ((style == 2 || on) && dash_piece_near_area (ctx, x1, y1, cx, cy, dx, dy)) {
        /* The tail, with (x2, y2) as origin. */
        v[V_TOP].x -= dx;
        v[V_TOP].y -= dy;
        v[V_LEFT].x -= dx;
        v[V_LEFT].y -= dy;
        v[V_RIGHT].x = rdy;
        v[V_RIGHT].y = -rdx;
        v[V_BOTTOM].x = -rdy;
        v[V_BOTTOM].y = rdx;
        if (project_end) {
            v[V_RIGHT].x += rdx;
            v[V_RIGHT].y += rdy;
            v[V_BOTTOM].x += rdx;
            v[V_BOTTOM].y += rdy;
            s[V_RIGHT].k = v[V_RIGHT].x * dx + v[V_RIGHT].y * dy;
        } else {
            s[V_RIGHT].k = 0;
        }
        if (dash_ended && style == 1 && cap == 3) {
            v[V_TOP].x -= rdx;
            v[V_TOP].y -= rdy;
            v[V_LEFT].x -= rdx;
            v[V_LEFT].y -= rdy;
            s[V_LEFT].k = -(v[V_LEFT].x * dx + v[V_LEFT].y * dy);
        } else {
            s[V_LEFT].k += dx * dx + dy * dy;
        }
        dash_fill_quad (ctx, on, def, v, s, x2, y2);
        if (dash_ended && style == 1 && cap == 2)
            miLineArcInt (ctx, on, def, x1 + (int) lround (cx), y1 + (int) lround (cy));
    }

    /* What is left of the current entry, in whole pixels. */
    remain = (int64_t) ((double) remain - Lr);
    if (remain == 0) {
        st->index = (st->index + 1) % nseg;
        remain = ctx->dash[st->index];
    }
    st->offset = (int) (ctx->dash[st->index] - remain);

    *start_face = (SegmentEnd) {rdy, -rdx, (int32_t) dx, (int32_t) dy, x1, y1, k};
    *end_face = (SegmentEnd) {-rdy, rdx, (int32_t) -dx, (int32_t) -dy, x2, y2, k};
}

/* A projecting cap over a closed dashed line's first point, drawn when the
 * line ends in a gap: the first dash's start extended by half the width. */
static void
dash_projecting_cap (LineContext *ctx, Deferred *def, const SegmentEnd *face)
{
    int w = ctx->line_width;
    double l = w / 2.0;
    double dx = face->dx, dy = face->dy;
    if (dy == 0) {
        miFillRectPolyHelper (ctx, 1, def, dx > 0 ? face->x - (w >> 1) : face->x, face->y - (w >> 1),
                              w >> 1, w);
        return;
    }
    if (dx == 0) {
        miFillRectPolyHelper (ctx, 1, def, face->x - (w >> 1), dy > 0 ? face->y - (w >> 1) : face->y,
                              w, w >> 1);
        return;
    }
    double L = hypot (dx, dy), rdx = l / L * dx, rdy = l / L * dy;
    PolyVertex v[4] = {{rdy - rdx, -rdx - rdy}, {rdy, -rdx}, {-rdy, rdx}, {-rdy - rdx, rdx - rdy}};
    PolySide s[4] = {{(int32_t) dx, (int32_t) dy, l * L},
                     {(int32_t) -dy, (int32_t) dx, 0},
                     {(int32_t) -dx, (int32_t) -dy, l * L},
                     {(int32_t) dy, (int32_t) -dx, rdx * dx + rdy * dy}};
    dash_fill_quad (ctx, 1, def, v, s, face->x, face->y);
}

void
spice_canvas_zero_dash_line (LineContext *ctx, int mode, int num_points, SpicePoint *points)
{
    if (!dash_pattern_usable (ctx)) {
        /* No entry with a length: the pattern could not advance. */
        spice_canvas_zero_line (ctx, mode, num_points, points);
        return;
    }
    ctx->line_width = 1;
    if (num_points != 0)
        spice_canvas_wide_dash_line (ctx, mode, num_points, points);
    ctx->line_width = 0;
}

void
spice_canvas_wide_dash_line (LineContext *ctx, int mode, int num_points, SpicePoint *points)
{
    Deferred def;
    DashState st;
    SegmentEnd start_face, end_face, first_face, prev_face;
    int x1, y1, x2, y2;

    if (num_points <= 0)
        return;
    if (!dash_pattern_usable (ctx)) {
        /* No entry with a length: the pattern could not advance. */
        spice_canvas_wide_line (ctx, mode, num_points, points);
        return;
    }
    deferred_init (&def, ctx, num_points);
    const int style = ctx->line_style, cap = ctx->cap_style;
    int closed = polyline_closed (mode, num_points, points);
    int project_start = cap == 3 && !closed;
    int first = 1, first_is_dash = 0, prev_is_dash = 0;
    dash_start (ctx, &st);
    const int start_index = st.index;
    x2 = points[0].x;
    y2 = points[0].y;
    for (int i = 1; i < num_points; i++) {
        x1 = x2;
        y1 = y2;
        if (mode == CoordModePrevious) {
            x2 = x1 + points[i].x;
            y2 = y1 + points[i].y;
        } else {
            x2 = points[i].x;
            y2 = points[i].y;
        }
        if (x1 == x2 && y1 == y2)
            continue;
        int project_end = cap == 3 && i == num_points - 1 && (!closed || !first_is_dash);
        int start_is_dash = (st.index & 1) == 0;
        dash_segment (ctx, &def, x1, y1, x2, y2, &st, project_start, project_end, &start_face,
                      &end_face);
        int end_is_dash = (st.index & 1) != (st.offset != 0);
        if (style == 2 || start_is_dash) {
            if (first && closed) {
                first_face = start_face;
                first_is_dash = start_is_dash;
            } else if (first || (style == 1 && !prev_is_dash)) {
                if (cap == 2)
                    miLineArcInt (ctx, start_is_dash, &def, start_face.x, start_face.y);
            } else {
                miLineJoin (ctx, start_is_dash, &def, &start_face, &prev_face);
            }
        }
        prev_face = end_face;
        prev_is_dash = end_is_dash;
        first = 0;
        project_start = 0;
    }
    if (!first) {
        if (style == 2 || prev_is_dash) {
            if (closed && (first_is_dash || style == 2))
                miLineJoin (ctx, prev_is_dash, &def, &first_face, &prev_face);
            else if (cap == 2)
                miLineArcInt (ctx, prev_is_dash, &def, prev_face.x, prev_face.y);
        } else if (closed && first_is_dash) {
            if (cap == 3)
                dash_projecting_cap (ctx, &def, &first_face);
            else if (cap == 2)
                miLineArcInt (ctx, 1, &def, first_face.x, first_face.y);
        }
    } else if (style == 2 || (start_index & 1) == 0) {
        int on = (start_index & 1) == 0, w = ctx->line_width;
        if (cap == 2)
            miLineArcInt (ctx, on, &def, x2, y2);
        else if (cap == 3)
            miFillRectPolyHelper (ctx, on, &def, x2 - (w >> 1), y2 - (w >> 1), w, w);
    }
    deferred_paint (ctx, &def);
}
