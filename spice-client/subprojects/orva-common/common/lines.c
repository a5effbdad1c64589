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

/* ---- Dashed zero-width lines ------------------------------------------ */

typedef struct DashState {
    int index;
    double left; /* length left in the current entry */
} DashState;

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

static void
dash_start (const LineContext *ctx, DashState *st)
{
    uint32_t total = 0;
    for (int i = 0; i < ctx->dash_count; i++)
        total += ctx->dash[i];
    uint32_t d = total ? ctx->dash_offset % total : 0;
    st->index = 0;
    while (d >= ctx->dash[st->index]) {
        d -= ctx->dash[st->index];
        st->index = (st->index + 1) % ctx->dash_count;
    }
    st->left = ctx->dash[st->index] - (double) d;
}

/* Advances the pattern by len; the pattern holds a non-zero entry, so every
 * turn of it advances by at least one pixel. */
static void
dash_advance (const LineContext *ctx, DashState *st, double len)
{
    while (len >= st->left) {
        len -= st->left;
        st->index = (st->index + 1) % ctx->dash_count;
        st->left = ctx->dash[st->index];
    }
    st->left -= len;
}

void
spice_canvas_zero_dash_line (LineContext *ctx, int mode, int num_points, SpicePoint *points)
{
    SpanBuffer fore, back;
    DashState st;
    int64_t x1, y1, x2, y2;

    if (!dash_pattern_usable (ctx)) {
        spice_canvas_zero_line (ctx, mode, num_points, points);
        return;
    }
    if (num_points <= 1 || !span_buffer_init (&fore, ctx))
        return;
    span_buffer_init (&back, ctx);
    dash_start (ctx, &st);
    x2 = points[0].x;
    y2 = points[0].y;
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
        if (w.length == 0)
            continue;
        /* Each pixel stands for one step along the segment's true length. */
        double step = sqrt ((double) w.adx * w.adx + (double) w.ady * w.ady) / (double) w.length;
        int64_t k = 0;
        while (k < w.length) {
            /* Pixels of the current entry: those whose start lies in it. */
            int64_t n = (int64_t) ceil (st.left / step - 1e-9);
            if (n < 1)
                n = 1;
            if (n > w.length - k)
                n = w.length - k;
            int on = (st.index % 2) == 0;
            if (on || ctx->line_style == 2) {
                SpanBuffer *buf = on ? &fore : &back;
                walk_emit (&w, ctx, k, k + n, buf);
                span_flush (ctx, buf, on);
            }
            dash_advance (ctx, &st, n * step);
            k += n;
        }
    }
    span_buffer_fini (&fore);
    span_buffer_fini (&back);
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
