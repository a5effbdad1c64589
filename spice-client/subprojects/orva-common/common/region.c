#include <glib.h>
#include <stdio.h>
#include <string.h>

#include "region.h"
#include "mem.h"

/* pixman's region functions take non-const pointers even where they only
 * read; the casts below never lead to a write. */
#define RO(r) ((pixman_region32_t *) (r))

void
region_init (QRegion *rgn)
{
    pixman_region32_init (rgn);
}

void
region_clear (QRegion *rgn)
{
    pixman_region32_fini (rgn);
    pixman_region32_init (rgn);
}

void
region_destroy (QRegion *rgn)
{
    pixman_region32_fini (rgn);
}

void
region_clone (QRegion *dest, const QRegion *src)
{
    pixman_region32_init (dest);
    pixman_region32_copy (dest, RO (src));
}

int
region_is_valid (const QRegion *rgn)
{
    return pixman_region32_selfcheck (RO (rgn)) ? 1 : 0;
}

int
region_is_empty (const QRegion *rgn)
{
    return pixman_region32_not_empty (RO (rgn)) ? 0 : 1;
}

static int
boxes_overlap (const pixman_box32_t *a, const pixman_box32_t *b)
{
    return a->x2 > b->x1 && a->x1 < b->x2 && a->y2 > b->y1 && a->y1 < b->y2;
}

static int
box_contains (const pixman_box32_t *outer, const pixman_box32_t *inner)
{
    return outer->x1 <= inner->x1 && outer->y1 <= inner->y1 && outer->x2 >= inner->x2 &&
           outer->y2 >= inner->y2;
}

/* 1 when a minus b holds a pixel. */
static int
has_exclusive (const QRegion *a, const QRegion *b)
{
    pixman_region32_t diff;
    int result;

    pixman_region32_init (&diff);
    pixman_region32_subtract (&diff, RO (a), RO (b));
    result = pixman_region32_not_empty (&diff) ? 1 : 0;
    pixman_region32_fini (&diff);
    return result;
}

int
region_test (const QRegion *rgn, const QRegion *other_rgn, int query)
{
    int flags = 0;
    int empty1 = region_is_empty (rgn), empty2 = region_is_empty (other_rgn);
    const pixman_box32_t *e1 = pixman_region32_extents (RO (rgn));
    const pixman_box32_t *e2 = pixman_region32_extents (RO (other_rgn));
    int single1 = pixman_region32_n_rects (RO (rgn)) == 1;
    int single2 = pixman_region32_n_rects (RO (other_rgn)) == 1;

    query = query ? (query & REGION_TEST_ALL) : REGION_TEST_ALL;

    if (empty1 || empty2 || !boxes_overlap (e1, e2)) {
        if (!empty1)
            flags |= REGION_TEST_LEFT_EXCLUSIVE;
        if (!empty2)
            flags |= REGION_TEST_RIGHT_EXCLUSIVE;
        return flags & query;
    }
    if (single1 && single2) {
        flags = REGION_TEST_SHARED;
        if (!box_contains (e1, e2))
            flags |= REGION_TEST_RIGHT_EXCLUSIVE;
        if (!box_contains (e2, e1))
            flags |= REGION_TEST_LEFT_EXCLUSIVE;
        return flags & query;
    }
    if (single1 && box_contains (e1, e2))
        return (REGION_TEST_SHARED | REGION_TEST_LEFT_EXCLUSIVE) & query;
    if (single2 && box_contains (e2, e1))
        return (REGION_TEST_SHARED | REGION_TEST_RIGHT_EXCLUSIVE) & query;
    if (rgn == other_rgn)
        return REGION_TEST_SHARED & query;

    if (query & REGION_TEST_SHARED) {
        pixman_region32_t both;
        pixman_region32_init (&both);
        pixman_region32_intersect (&both, RO (rgn), RO (other_rgn));
        if (pixman_region32_not_empty (&both))
            flags |= REGION_TEST_SHARED;
        pixman_region32_fini (&both);
    }
    if ((query & REGION_TEST_LEFT_EXCLUSIVE) && has_exclusive (rgn, other_rgn))
        flags |= REGION_TEST_LEFT_EXCLUSIVE;
    if ((query & REGION_TEST_RIGHT_EXCLUSIVE) && has_exclusive (other_rgn, rgn))
        flags |= REGION_TEST_RIGHT_EXCLUSIVE;
    return flags & query;
}

SpiceRect *
region_dup_rects (const QRegion *rgn, uint32_t *num_rects)
{
    int n;
    pixman_box32_t *boxes = pixman_region32_rectangles (RO (rgn), &n);
    SpiceRect *rects;

    if (num_rects)
        *num_rects = (uint32_t) n;
    if (n <= 0)
        return NULL;
    rects = spice_malloc_n ((size_t) n, sizeof (SpiceRect));
    for (int i = 0; i < n; i++) {
        rects[i].left = boxes[i].x1;
        rects[i].top = boxes[i].y1;
        rects[i].right = boxes[i].x2;
        rects[i].bottom = boxes[i].y2;
    }
    return rects;
}

void
region_ret_rects (const QRegion *rgn, SpiceRect *rects, uint32_t num_rects)
{
    int n;
    pixman_box32_t *boxes = pixman_region32_rectangles (RO (rgn), &n);

    if (num_rects == 0 || n <= 0)
        return;
    uint32_t count = MIN ((uint32_t) n, num_rects);
    for (uint32_t i = 0; i < count; i++) {
        rects[i].left = boxes[i].x1;
        rects[i].top = boxes[i].y1;
        rects[i].right = boxes[i].x2;
        rects[i].bottom = boxes[i].y2;
    }
    if ((uint32_t) n > num_rects) {
        SpiceRect *last = &rects[num_rects - 1];
        for (uint32_t i = num_rects; i < (uint32_t) n; i++) {
            last->left = MIN (last->left, boxes[i].x1);
            last->top = MIN (last->top, boxes[i].y1);
            last->right = MAX (last->right, boxes[i].x2);
            last->bottom = MAX (last->bottom, boxes[i].y2);
        }
    }
}

void
region_extents (const QRegion *rgn, SpiceRect *r)
{
    const pixman_box32_t *e = pixman_region32_extents (RO (rgn));
    r->left = e->x1;
    r->top = e->y1;
    r->right = e->x2;
    r->bottom = e->y2;
}

int
region_is_equal (const QRegion *rgn1, const QRegion *rgn2)
{
    /* Empty regions can keep different extents; they are still equal. */
    if (!pixman_region32_not_empty (RO (rgn1)) && !pixman_region32_not_empty (RO (rgn2)))
        return 1;
    return pixman_region32_equal (RO (rgn1), RO (rgn2)) ? 1 : 0;
}

int
region_bounds_intersects (const QRegion *rgn1, const QRegion *rgn2)
{
    return boxes_overlap (pixman_region32_extents (RO (rgn1)), pixman_region32_extents (RO (rgn2)));
}

int
region_intersects (const QRegion *rgn1, const QRegion *rgn2)
{
    if (!region_bounds_intersects (rgn1, rgn2))
        return 0;
    return region_test (rgn1, rgn2, REGION_TEST_SHARED) ? 1 : 0;
}

int
region_contains (const QRegion *rgn, const QRegion *other)
{
    return region_test (rgn, other, REGION_TEST_RIGHT_EXCLUSIVE) ? 0 : 1;
}

int
region_contains_point (const QRegion *rgn, int32_t x, int32_t y)
{
    return pixman_region32_contains_point (RO (rgn), x, y, NULL) ? 1 : 0;
}

void
region_or (QRegion *rgn, const QRegion *other_rgn)
{
    pixman_region32_union (rgn, rgn, RO (other_rgn));
}

void
region_and (QRegion *rgn, const QRegion *other_rgn)
{
    pixman_region32_intersect (rgn, rgn, RO (other_rgn));
}

void
region_xor (QRegion *rgn, const QRegion *other_rgn)
{
    pixman_region32_t both;

    pixman_region32_init (&both);
    pixman_region32_intersect (&both, rgn, RO (other_rgn));
    pixman_region32_union (rgn, rgn, RO (other_rgn));
    pixman_region32_subtract (rgn, rgn, &both);
    pixman_region32_fini (&both);
}

void
region_exclude (QRegion *rgn, const QRegion *other_rgn)
{
    pixman_region32_subtract (rgn, rgn, RO (other_rgn));
}

void
region_add (QRegion *rgn, const SpiceRect *r)
{
    if (r->right <= r->left || r->bottom <= r->top)
        return;
    pixman_region32_union_rect (rgn, rgn, r->left, r->top, (unsigned) ((int64_t) r->right - r->left),
                                (unsigned) ((int64_t) r->bottom - r->top));
}

void
region_remove (QRegion *rgn, const SpiceRect *r)
{
    pixman_region32_t rg;

    if (r->right <= r->left || r->bottom <= r->top)
        return;
    pixman_region32_init_rect (&rg, r->left, r->top, (unsigned) ((int64_t) r->right - r->left),
                               (unsigned) ((int64_t) r->bottom - r->top));
    pixman_region32_subtract (rgn, rgn, &rg);
    pixman_region32_fini (&rg);
}

void
region_offset (QRegion *rgn, int32_t dx, int32_t dy)
{
    pixman_region32_translate (rgn, dx, dy);
}

void
region_dump (const QRegion *rgn, const char *prefix)
{
    int n;
    pixman_box32_t *boxes = pixman_region32_rectangles (RO (rgn), &n);
    const pixman_box32_t *e = pixman_region32_extents (RO (rgn));
    int indent = (int) strlen (prefix);

    printf ("%sREGION: %p, ", prefix, (const void *) rgn);
    if (!pixman_region32_not_empty (RO (rgn))) {
        printf ("EMPTY\n");
        return;
    }
    printf ("num %u bounds (%d, %d, %d, %d)\n", (unsigned) n, e->x1, e->y1, e->x2, e->y2);
    for (int i = 0; i < n; i++)
        printf ("%*s  %12d %12d %12d %12d\n", indent, "", boxes[i].x1, boxes[i].y1, boxes[i].x2,
                boxes[i].y2);
}
