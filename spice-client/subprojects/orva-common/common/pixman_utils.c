#include <string.h>

#include "pixman_utils.h"
#include "log.h"
#include "mem.h"
#include "orva-protocol.h"

#define PIXMAN_UTILS_LOC "subprojects/orva-common/common/pixman_utils"

/* A broken precondition of a primitive: report it and draw nothing. */
#define PIX_CHECK(cond)                                                                          \
    G_STMT_START {                                                                               \
        if (G_UNLIKELY (!(cond))) {                                                              \
            spice_log (G_LOG_LEVEL_CRITICAL, PIXMAN_UTILS_LOC, __FUNCTION__,                     \
                       "assertion `%s' failed", #cond);                                          \
            return;                                                                              \
        }                                                                                        \
    } G_STMT_END

#define PIX_CHECK_VAL(cond, val)                                                                 \
    G_STMT_START {                                                                               \
        if (G_UNLIKELY (!(cond))) {                                                              \
            spice_log (G_LOG_LEVEL_CRITICAL, PIXMAN_UTILS_LOC, __FUNCTION__,                     \
                       "assertion `%s' failed", #cond);                                          \
            return (val);                                                                        \
        }                                                                                        \
    } G_STMT_END

pixman_format_code_t
spice_surface_format_to_pixman (uint32_t surface_format)
{
    switch (surface_format) {
    case SPICE_SURFACE_FMT_1_A:
        return PIXMAN_a1;
    case SPICE_SURFACE_FMT_8_A:
        return PIXMAN_a8;
    case SPICE_SURFACE_FMT_16_555:
        return PIXMAN_x1r5g5b5;
    case SPICE_SURFACE_FMT_16_565:
        return PIXMAN_r5g6b5;
    case SPICE_SURFACE_FMT_32_xRGB:
        return PIXMAN_x8r8g8b8;
    case SPICE_SURFACE_FMT_32_ARGB:
        return PIXMAN_a8r8g8b8;
    default:
        spice_warning ("Unknown surface format %d\n", (int) surface_format);
        return (pixman_format_code_t) 0;
    }
}

/* ---- Row functions of the sixteen operations ------------------------- */

#define ROP_clear(s, d) (0)
#define ROP_and(s, d) ((s) & (d))
#define ROP_and_reverse(s, d) ((s) & ~(d))
#define ROP_copy(s, d) (s)
#define ROP_and_inverted(s, d) (~(s) & (d))
#define ROP_noop(s, d) (d)
#define ROP_xor(s, d) ((s) ^ (d))
#define ROP_or(s, d) ((s) | (d))
#define ROP_nor(s, d) (~((s) | (d)))
#define ROP_equiv(s, d) (~((s) ^ (d)))
#define ROP_invert(s, d) (~(d))
#define ROP_or_reverse(s, d) ((s) | ~(d))
#define ROP_copy_inverted(s, d) (~(s))
#define ROP_or_inverted(s, d) (~(s) | (d))
#define ROP_nand(s, d) (~((s) & (d)))
#define ROP_set(s, d) (~0)

#define DEFINE_ROW_FUNCS(name, bits)                                                             \
    static void solid_rop_##name##_##bits (uint##bits##_t *ptr, uint32_t len, uint##bits##_t src) \
    {                                                                                            \
        (void) src;                                                                              \
        for (uint32_t i = 0; i < len; i++)                                                       \
            ptr[i] = (uint##bits##_t) ROP_##name (src, ptr[i]);                                  \
    }                                                                                            \
    static void tiled_rop_##name##_##bits (uint##bits##_t *ptr, uint32_t len,                    \
                                           uint##bits##_t *tile, uint##bits##_t *tile_end,       \
                                           int tile_width)                                       \
    {                                                                                            \
        for (uint32_t i = 0; i < len; i++) {                                                     \
            ptr[i] = (uint##bits##_t) ROP_##name (*tile, ptr[i]);                                \
            if (++tile == tile_end)                                                              \
                tile -= tile_width;                                                              \
        }                                                                                        \
    }                                                                                            \
    static void copy_rop_##name##_##bits (uint##bits##_t *ptr, uint##bits##_t *src, uint32_t len) \
    {                                                                                            \
        for (uint32_t i = 0; i < len; i++)                                                       \
            ptr[i] = (uint##bits##_t) ROP_##name (src[i], ptr[i]);                               \
    }

#define DEFINE_ROP(name) DEFINE_ROW_FUNCS (name, 8) DEFINE_ROW_FUNCS (name, 16) DEFINE_ROW_FUNCS (name, 32)

DEFINE_ROP (clear)
DEFINE_ROP (and)
DEFINE_ROP (and_reverse)
DEFINE_ROP (copy)
DEFINE_ROP (and_inverted)
DEFINE_ROP (noop)
DEFINE_ROP (xor)
DEFINE_ROP (or)
DEFINE_ROP (nor)
DEFINE_ROP (equiv)
DEFINE_ROP (invert)
DEFINE_ROP (or_reverse)
DEFINE_ROP (copy_inverted)
DEFINE_ROP (or_inverted)
DEFINE_ROP (nand)
DEFINE_ROP (set)

#define ROP_TABLE(kind, bits)                                                                    \
    const kind##_rop_##bits##_func_t kind##_rops_##bits[16] = {                                  \
        kind##_rop_clear_##bits,        kind##_rop_and_##bits,                                   \
        kind##_rop_and_reverse_##bits,  kind##_rop_copy_##bits,                                  \
        kind##_rop_and_inverted_##bits, kind##_rop_noop_##bits,                                  \
        kind##_rop_xor_##bits,          kind##_rop_or_##bits,                                    \
        kind##_rop_nor_##bits,          kind##_rop_equiv_##bits,                                 \
        kind##_rop_invert_##bits,       kind##_rop_or_reverse_##bits,                            \
        kind##_rop_copy_inverted_##bits, kind##_rop_or_inverted_##bits,                          \
        kind##_rop_nand_##bits,         kind##_rop_set_##bits,                                   \
    };

ROP_TABLE (solid, 8)
ROP_TABLE (solid, 16)
ROP_TABLE (solid, 32)
ROP_TABLE (tiled, 8)
ROP_TABLE (tiled, 16)
ROP_TABLE (tiled, 32)
ROP_TABLE (copy, 8)
ROP_TABLE (copy, 16)
ROP_TABLE (copy, 32)

/* ---- Rectangle primitives -------------------------------------------- */

int
spice_pixman_image_get_bpp (pixman_image_t *image)
{
    int depth = pixman_image_get_depth (image);

    if (depth == 24)
        return 32;
    if (depth == 15)
        return 16;
    return depth;
}

static inline int
bpp_is_drawable (int bpp)
{
    return bpp == 8 || bpp == 16 || bpp == 32;
}

static inline uint8_t *
pixel_at (pixman_image_t *image, int x, int y, int bytes_per_pixel)
{
    return (uint8_t *) pixman_image_get_data (image) +
           (ptrdiff_t) y * pixman_image_get_stride (image) + (ptrdiff_t) x * bytes_per_pixel;
}

void
spice_pixman_fill_rect (pixman_image_t *dest, int x, int y, int width, int height, uint32_t value)
{
    uint32_t *bits = pixman_image_get_data (dest);
    int stride = pixman_image_get_stride (dest);
    int depth = spice_pixman_image_get_bpp (dest);

    PIX_CHECK (x >= 0);
    PIX_CHECK (y >= 0);
    PIX_CHECK (width > 0);
    PIX_CHECK (height > 0);
    PIX_CHECK (x + width <= pixman_image_get_width (dest));
    PIX_CHECK (y + height <= pixman_image_get_height (dest));

    /* A few 32-bit pixels (the rectangles of a bitmap mask's region) cost
     * less stored here than through pixman's dispatch. */
    if (depth == 32 && width <= 16) {
        for (int row = 0; row < height; row++) {
            uint32_t *p = (uint32_t *) ((uint8_t *) bits + (ptrdiff_t) (y + row) * stride) + x;
            for (int i = 0; i < width; i++)
                p[i] = value;
        }
        return;
    }
    if (pixman_fill (bits, stride / 4, depth, x, y, width, height, value))
        return;

    PIX_CHECK (bpp_is_drawable (depth));
    uint32_t pattern;
    int bytes = depth / 8;
    if (depth == 8)
        pattern = (value & 0xff) * 0x01010101u;
    else if (depth == 16)
        pattern = (value & 0xffff) * 0x00010001u;
    else
        pattern = value;

    for (int row = 0; row < height; row++) {
        uint8_t *p = pixel_at (dest, x, y + row, bytes);
        size_t len = (size_t) width * bytes;
        /* Aligned stores of the pattern's low bytes: pixels are whole words
         * at aligned addresses, so each store writes whole pixels. */
        if (((uintptr_t) p & 1) && len) {
            *p++ = (uint8_t) pattern;
            len--;
        }
        if (((uintptr_t) p & 2) && len >= 2) {
            *(uint16_t *) p = (uint16_t) pattern;
            p += 2;
            len -= 2;
        }
        while (len >= 4) {
            *(uint32_t *) p = pattern;
            p += 4;
            len -= 4;
        }
        if (len >= 2) {
            *(uint16_t *) p = (uint16_t) pattern;
            p += 2;
            len -= 2;
        }
        if (len)
            *p = (uint8_t) pattern;
    }
}

void
spice_pixman_fill_rect_rop (pixman_image_t *dest, int x, int y, int width, int height,
                            uint32_t value, SpiceROP rop)
{
    int depth = spice_pixman_image_get_bpp (dest);

    PIX_CHECK (x >= 0);
    PIX_CHECK (y >= 0);
    PIX_CHECK (width > 0);
    PIX_CHECK (height > 0);
    PIX_CHECK (x + width <= pixman_image_get_width (dest));
    PIX_CHECK (y + height <= pixman_image_get_height (dest));
    PIX_CHECK ((unsigned) rop < 16);
    PIX_CHECK (bpp_is_drawable (depth));

    for (int row = 0; row < height; row++) {
        uint8_t *p = pixel_at (dest, x, y + row, depth / 8);
        if (depth == 8)
            solid_rops_8[rop] (p, width, (uint8_t) value);
        else if (depth == 16)
            solid_rops_16[rop] ((uint16_t *) p, width, (uint16_t) value);
        else
            solid_rops_32[rop] ((uint32_t *) p, width, value);
    }
}

static inline int
positive_mod (int value, int modulus)
{
    int r = value % modulus;
    return r < 0 ? r + modulus : r;
}

static void
tile_rect_common (pixman_image_t *dest, int x, int y, int width, int height, pixman_image_t *tile,
                  int offset_x, int offset_y, int use_rop, SpiceROP rop)
{
    int depth = spice_pixman_image_get_bpp (dest);
    int bytes = depth / 8;
    int tile_width = pixman_image_get_width (tile);
    int tile_height = pixman_image_get_height (tile);
    int tile_start_x = positive_mod ((int) ((int64_t) x - offset_x), tile_width);
    int tile_y = positive_mod ((int) ((int64_t) y - offset_y), tile_height);

    for (int row = 0; row < height; row++) {
        uint8_t *d = pixel_at (dest, x, y + row, bytes);
        uint8_t *tile_row = pixel_at (tile, 0, tile_y, bytes);
        uint8_t *t = tile_row + (size_t) tile_start_x * bytes;
        uint8_t *tile_end = tile_row + (size_t) tile_width * bytes;

        if (use_rop) {
            if (depth == 8)
                tiled_rops_8[rop] (d, width, t, tile_end, tile_width);
            else if (depth == 16)
                tiled_rops_16[rop] ((uint16_t *) d, width, (uint16_t *) t, (uint16_t *) tile_end,
                                    tile_width);
            else
                tiled_rops_32[rop] ((uint32_t *) d, width, (uint32_t *) t, (uint32_t *) tile_end,
                                    tile_width);
        } else {
            /* Whole tile-row runs as block copies. */
            int left = width;
            int col = tile_start_x;
            while (left > 0) {
                int run = MIN (left, tile_width - col);
                memcpy (d, tile_row + (size_t) col * bytes, (size_t) run * bytes);
                d += (size_t) run * bytes;
                left -= run;
                col = 0;
            }
        }
        if (++tile_y == tile_height)
            tile_y = 0;
    }
}

void
spice_pixman_tile_rect (pixman_image_t *dest, int x, int y, int width, int height,
                        pixman_image_t *tile, int offset_x, int offset_y)
{
    int depth = spice_pixman_image_get_bpp (dest);

    PIX_CHECK (x >= 0);
    PIX_CHECK (y >= 0);
    PIX_CHECK (width > 0);
    PIX_CHECK (height > 0);
    PIX_CHECK (x + width <= pixman_image_get_width (dest));
    PIX_CHECK (y + height <= pixman_image_get_height (dest));
    PIX_CHECK (depth == spice_pixman_image_get_bpp (tile));
    PIX_CHECK (bpp_is_drawable (depth));
    PIX_CHECK (pixman_image_get_width (tile) > 0 && pixman_image_get_height (tile) > 0);
    tile_rect_common (dest, x, y, width, height, tile, offset_x, offset_y, 0, SPICE_ROP_COPY);
}

void
spice_pixman_tile_rect_rop (pixman_image_t *dest, int x, int y, int width, int height,
                            pixman_image_t *tile, int offset_x, int offset_y, SpiceROP rop)
{
    int depth = spice_pixman_image_get_bpp (dest);

    PIX_CHECK (x >= 0);
    PIX_CHECK (y >= 0);
    PIX_CHECK (width > 0);
    PIX_CHECK (height > 0);
    PIX_CHECK (x + width <= pixman_image_get_width (dest));
    PIX_CHECK (y + height <= pixman_image_get_height (dest));
    PIX_CHECK ((unsigned) rop < 16);
    PIX_CHECK (depth == spice_pixman_image_get_bpp (tile));
    PIX_CHECK (bpp_is_drawable (depth));
    PIX_CHECK (pixman_image_get_width (tile) > 0 && pixman_image_get_height (tile) > 0);
    tile_rect_common (dest, x, y, width, height, tile, offset_x, offset_y, 1, rop);
}

/* Clips the source rectangle to the source image, moving the destination
 * with it. FALSE when nothing is left. */
static int
clip_source (pixman_image_t *src, int *src_x, int *src_y, int *dest_x, int *dest_y, int *width,
             int *height)
{
    int64_t sx = *src_x, sy = *src_y, dx = *dest_x, dy = *dest_y, w = *width, h = *height;
    int64_t src_w = pixman_image_get_width (src), src_h = pixman_image_get_height (src);

    if (sx < 0) {
        w += sx;
        dx -= sx;
        sx = 0;
    }
    if (sy < 0) {
        h += sy;
        dy -= sy;
        sy = 0;
    }
    if (sx + w > src_w)
        w = src_w - sx;
    if (sy + h > src_h)
        h = src_h - sy;
    if (w <= 0 || h <= 0 || dx > G_MAXINT || dy > G_MAXINT)
        return 0;
    *src_x = (int) sx;
    *src_y = (int) sy;
    *dest_x = (int) dx;
    *dest_y = (int) dy;
    *width = (int) w;
    *height = (int) h;
    return 1;
}

#define BLIT_CHECKS()                                                                            \
    PIX_CHECK (dest_x >= 0);                                                                     \
    PIX_CHECK (dest_y >= 0);                                                                     \
    PIX_CHECK (dest_x + width <= pixman_image_get_width (dest));                                 \
    PIX_CHECK (dest_y + height <= pixman_image_get_height (dest));                               \
    PIX_CHECK (src_x + width <= pixman_image_get_width (src));                                   \
    PIX_CHECK (src_y + height <= pixman_image_get_height (src))

void
spice_pixman_blit (pixman_image_t *dest, pixman_image_t *src, int src_x, int src_y, int dest_x,
                   int dest_y, int width, int height)
{
    if (!src) {
        fprintf (stderr, "missing src!");
        return;
    }
    if (!clip_source (src, &src_x, &src_y, &dest_x, &dest_y, &width, &height))
        return;

    int depth = spice_pixman_image_get_bpp (dest);
    int src_depth = spice_pixman_image_get_bpp (src);
    BLIT_CHECKS ();
    PIX_CHECK (depth == src_depth);
    PIX_CHECK (bpp_is_drawable (depth));

    uint32_t *src_bits = pixman_image_get_data (src), *dest_bits = pixman_image_get_data (dest);
    int src_stride = pixman_image_get_stride (src), dest_stride = pixman_image_get_stride (dest);
    if (pixman_blt (src_bits, dest_bits, src_stride / 4, dest_stride / 4, depth, depth, src_x,
                    src_y, dest_x, dest_y, width, height))
        return;

    int bytes = depth / 8;
    for (int row = 0; row < height; row++)
        memcpy (pixel_at (dest, dest_x, dest_y + row, bytes),
                pixel_at (src, src_x, src_y + row, bytes), (size_t) width * bytes);
}

void
spice_pixman_blit_rop (pixman_image_t *dest, pixman_image_t *src, int src_x, int src_y,
                       int dest_x, int dest_y, int width, int height, SpiceROP rop)
{
    if (!clip_source (src, &src_x, &src_y, &dest_x, &dest_y, &width, &height))
        return;

    int depth = spice_pixman_image_get_bpp (dest);
    int src_depth = spice_pixman_image_get_bpp (src);
    BLIT_CHECKS ();
    PIX_CHECK (depth == src_depth);
    PIX_CHECK (bpp_is_drawable (depth));
    PIX_CHECK ((unsigned) rop < 16);

    int bytes = depth / 8;
    for (int row = 0; row < height; row++) {
        uint8_t *d = pixel_at (dest, dest_x, dest_y + row, bytes);
        uint8_t *s = pixel_at (src, src_x, src_y + row, bytes);
        if (depth == 8)
            copy_rops_8[rop] (d, s, width);
        else if (depth == 16)
            copy_rops_16[rop] ((uint16_t *) d, (uint16_t *) s, width);
        else
            copy_rops_32[rop] ((uint32_t *) d, (uint32_t *) s, width);
    }
}

void
spice_pixman_blit_colorkey (pixman_image_t *dest, pixman_image_t *src, int src_x, int src_y,
                            int dest_x, int dest_y, int width, int height,
                            uint32_t transparent_color)
{
    if (!clip_source (src, &src_x, &src_y, &dest_x, &dest_y, &width, &height))
        return;

    int depth = spice_pixman_image_get_bpp (dest);
    BLIT_CHECKS ();
    PIX_CHECK (depth == spice_pixman_image_get_bpp (src));
    PIX_CHECK (bpp_is_drawable (depth));

    int bytes = depth / 8;
    for (int row = 0; row < height; row++) {
        uint8_t *d = pixel_at (dest, dest_x, dest_y + row, bytes);
        uint8_t *s = pixel_at (src, src_x, src_y + row, bytes);
        if (depth == 8) {
            uint8_t key = (uint8_t) transparent_color;
            for (int i = 0; i < width; i++)
                if (s[i] != key)
                    d[i] = s[i];
        } else if (depth == 16) {
            uint16_t key = (uint16_t) transparent_color, *d16 = (uint16_t *) d,
                     *s16 = (uint16_t *) s;
            for (int i = 0; i < width; i++)
                if (s16[i] != key)
                    d16[i] = s16[i];
        } else {
            uint32_t key = transparent_color & 0xffffff, *d32 = (uint32_t *) d,
                     *s32 = (uint32_t *) s;
            for (int i = 0; i < width; i++)
                if ((s32[i] & 0xffffff) != key)
                    d32[i] = s32[i];
        }
    }
}

void
spice_pixman_copy_rect (pixman_image_t *image, int src_x, int src_y, int width, int height,
                        int dest_x, int dest_y)
{
    int depth = pixman_image_get_depth (image);
    int bytes = depth == 24 ? 4 : depth == 15 ? 2 : depth / 8;
    int img_w = pixman_image_get_width (image), img_h = pixman_image_get_height (image);

    PIX_CHECK (width > 0 && height > 0 && bytes > 0);
    PIX_CHECK (src_x >= 0 && src_y >= 0 && dest_x >= 0 && dest_y >= 0);
    PIX_CHECK ((int64_t) src_x + width <= img_w && (int64_t) dest_x + width <= img_w);
    PIX_CHECK ((int64_t) src_y + height <= img_h && (int64_t) dest_y + height <= img_h);

    size_t len = (size_t) width * bytes;
    if (dest_y > src_y) {
        for (int row = height - 1; row >= 0; row--)
            memcpy (pixel_at (image, dest_x, dest_y + row, bytes),
                    pixel_at (image, src_x, src_y + row, bytes), len);
    } else if (dest_y < src_y) {
        for (int row = 0; row < height; row++)
            memcpy (pixel_at (image, dest_x, dest_y + row, bytes),
                    pixel_at (image, src_x, src_y + row, bytes), len);
    } else {
        for (int row = 0; row < height; row++)
            memmove (pixel_at (image, dest_x, dest_y + row, bytes),
                     pixel_at (image, src_x, src_y + row, bytes), len);
    }
}

pixman_bool_t
spice_pixman_region32_init_rects (pixman_region32_t *region, const SpiceRect *rects, int count)
{
    G_STATIC_ASSERT (sizeof (SpiceRect) == sizeof (pixman_box32_t));
    return pixman_region32_init_rects (region, (const pixman_box32_t *) rects, count);
}

/* ---- Plain bitmaps --------------------------------------------------- */

pixman_format_code_t
spice_bitmap_format_to_pixman (int bitmap_format, uint32_t palette_surface_format)
{
    switch (bitmap_format) {
    case SPICE_BITMAP_FMT_1BIT_LE:
    case SPICE_BITMAP_FMT_1BIT_BE:
    case SPICE_BITMAP_FMT_4BIT_LE:
    case SPICE_BITMAP_FMT_4BIT_BE:
    case SPICE_BITMAP_FMT_8BIT:
        return spice_surface_format_to_pixman (palette_surface_format);
    case SPICE_BITMAP_FMT_16BIT:
        return PIXMAN_x1r5g5b5;
    case SPICE_BITMAP_FMT_24BIT:
    case SPICE_BITMAP_FMT_32BIT:
        return PIXMAN_x8r8g8b8;
    case SPICE_BITMAP_FMT_RGBA:
        return PIXMAN_a8r8g8b8;
    case SPICE_BITMAP_FMT_8BIT_A:
        return PIXMAN_a8;
    default:
        g_log ("Orva", G_LOG_LEVEL_WARNING, "Unknown bitmap format %d\n", bitmap_format);
        return (pixman_format_code_t) 0;
    }
}

pixman_image_t *
spice_bitmap_try_as_pixman (int src_format, int flags, int width, int height, uint8_t *data,
                            int stride)
{
    pixman_format_code_t format;

    if (stride % 4 != 0)
        return NULL;
    switch (src_format) {
    case SPICE_BITMAP_FMT_16BIT:
        format = PIXMAN_x1r5g5b5;
        break;
    case SPICE_BITMAP_FMT_24BIT:
        format = PIXMAN_r8g8b8;
        break;
    case SPICE_BITMAP_FMT_32BIT:
        format = PIXMAN_x8r8g8b8;
        break;
    case SPICE_BITMAP_FMT_RGBA:
        format = PIXMAN_a8r8g8b8;
        break;
    default:
        return NULL;
    }
    if (height <= 0 || width <= 0)
        return NULL;
    if (!(flags & SPICE_BITMAP_FLAGS_TOP_DOWN)) {
        data += (ptrdiff_t) stride * (height - 1);
        stride = -stride;
    }
    return pixman_image_create_bits (format, width, height, (uint32_t *) data, stride);
}

/* The palette's entries in a lookup table of n entries: entries the palette
 * does not have are zero (black), so every index reads a defined value. */
static void
palette_table (const SpicePalette *palette, uint32_t *table, int n)
{
    int count = MIN ((int) palette->num_ents, n);
    memset (table, 0, sizeof (uint32_t) * (size_t) n);
    memcpy (table, palette->ents, sizeof (uint32_t) * (size_t) count);
}

static void
bitmap_1be_to (uint8_t *dest, int bpp, const uint8_t *src, int width, const uint32_t *table)
{
    for (int i = 0; i < width; i++) {
        uint32_t v = table[(src[i >> 3] >> (7 - (i & 7))) & 1];
        if (bpp == 32)
            ((uint32_t *) dest)[i] = v;
        else
            ((uint16_t *) dest)[i] = (uint16_t) v;
    }
}

static void
bitmap_4be_to (uint8_t *dest, int bpp, const uint8_t *src, int width, const uint32_t *table)
{
    for (int i = 0; i < width; i++) {
        uint8_t b = src[i >> 1];
        uint32_t v = table[(i & 1) ? (b & 0x0f) : (b >> 4)];
        if (bpp == 32)
            ((uint32_t *) dest)[i] = v;
        else
            ((uint16_t *) dest)[i] = (uint16_t) v;
    }
}

static void
bitmap_8_to (uint8_t *dest, int bpp, const uint8_t *src, int width, const uint32_t *table)
{
    if (bpp == 32) {
        uint32_t *d = (uint32_t *) dest;
        for (int i = 0; i < width; i++)
            d[i] = table[src[i]];
    } else {
        uint16_t *d = (uint16_t *) dest;
        for (int i = 0; i < width; i++)
            d[i] = (uint16_t) table[src[i]];
    }
}

static void
bitmap_24_to_32 (uint8_t *dest, const uint8_t *src, int width)
{
    uint32_t *d = (uint32_t *) dest;
    for (int i = 0; i < width; i++, src += 3)
        d[i] = (uint32_t) src[0] | ((uint32_t) src[1] << 8) | ((uint32_t) src[2] << 16);
}

pixman_image_t *
spice_bitmap_to_pixman (pixman_image_t *dest_image, int src_format, int flags, int width,
                        int height, uint8_t *src, int src_stride, uint32_t palette_surface_format,
                        const SpicePalette *palette)
{
    int palette_bpp = 0;
    uint32_t table[256];

    switch (src_format) {
    case SPICE_BITMAP_FMT_1BIT_BE:
    case SPICE_BITMAP_FMT_4BIT_BE:
    case SPICE_BITMAP_FMT_8BIT:
        if ((palette_surface_format & ~0x40u) == 32)
            palette_bpp = 32;
        else if (palette_surface_format == SPICE_SURFACE_FMT_16_555)
            palette_bpp = 16;
        else {
            spice_log (G_LOG_LEVEL_WARNING, PIXMAN_UTILS_LOC, __FUNCTION__,
                       "Unsupported palette format");
            return NULL;
        }
        /* a palette the cache did not keep, which a server may ask for
         * without end: the canvas says so with its count of refusals */
        if (!palette)
            return NULL;
        palette_table (palette, table, src_format == SPICE_BITMAP_FMT_1BIT_BE ? 2
                                       : src_format == SPICE_BITMAP_FMT_4BIT_BE ? 16 : 256);
        break;
    case SPICE_BITMAP_FMT_16BIT:
    case SPICE_BITMAP_FMT_24BIT:
    case SPICE_BITMAP_FMT_32BIT:
    case SPICE_BITMAP_FMT_RGBA:
    case SPICE_BITMAP_FMT_8BIT_A:
        break;
    default:
        spice_log (G_LOG_LEVEL_WARNING, PIXMAN_UTILS_LOC, __FUNCTION__,
                   "Unsupported bitmap format");
        return NULL;
    }
    if (width <= 0 || height <= 0) {
        spice_log (G_LOG_LEVEL_WARNING, PIXMAN_UTILS_LOC, __FUNCTION__,
                   "assertion `%s' failed", "height > 0");
        return NULL;
    }

    int created = 0;
    if (!dest_image) {
        pixman_format_code_t format = spice_bitmap_format_to_pixman (src_format,
                                                                     palette_surface_format);
        if (!format)
            return NULL;
        dest_image = pixman_image_create_bits (format, width, height, NULL, 0);
        if (!dest_image)
            return NULL;
        created = 1;
    }
    int dest_bpp = PIXMAN_FORMAT_BPP (pixman_image_get_format (dest_image));
    if (palette_bpp && dest_bpp != palette_bpp) {
        spice_log (G_LOG_LEVEL_WARNING, PIXMAN_UTILS_LOC, __FUNCTION__,
                   "assertion `%s' failed", "destination pixel width");
        if (created)
            pixman_image_unref (dest_image);
        return NULL;
    }

    uint8_t *dest = (uint8_t *) pixman_image_get_data (dest_image);
    int dest_stride = pixman_image_get_stride (dest_image);
    if (!(flags & SPICE_BITMAP_FLAGS_TOP_DOWN)) {
        dest += (ptrdiff_t) dest_stride * (height - 1);
        dest_stride = -dest_stride;
    }
    if (src_stride == 0)
        return dest_image;

    for (int row = 0; row < height; row++, src += src_stride, dest += dest_stride) {
        switch (src_format) {
        case SPICE_BITMAP_FMT_1BIT_BE:
            bitmap_1be_to (dest, palette_bpp, src, width, table);
            break;
        case SPICE_BITMAP_FMT_4BIT_BE:
            bitmap_4be_to (dest, palette_bpp, src, width, table);
            break;
        case SPICE_BITMAP_FMT_8BIT:
            bitmap_8_to (dest, palette_bpp, src, width, table);
            break;
        case SPICE_BITMAP_FMT_16BIT:
            memcpy (dest, src, (size_t) width * 2);
            break;
        case SPICE_BITMAP_FMT_24BIT:
            bitmap_24_to_32 (dest, src, width);
            break;
        case SPICE_BITMAP_FMT_32BIT:
        case SPICE_BITMAP_FMT_RGBA:
            memcpy (dest, src, (size_t) width * 4);
            break;
        case SPICE_BITMAP_FMT_8BIT_A:
            memcpy (dest, src, (size_t) width);
            break;
        }
    }
    return dest_image;
}

pixman_image_t *
spice_bitmap_convert_to_pixman (pixman_format_code_t dest_format, pixman_image_t *dest_image,
                                int src_format, int flags, int width, int height, uint8_t *src,
                                int src_stride, uint32_t palette_surface_format,
                                const SpicePalette *palette)
{
    pixman_format_code_t native = spice_bitmap_format_to_pixman (src_format,
                                                                 palette_surface_format);
    if (!native)
        return NULL;
    if (native == dest_format || (native == PIXMAN_a8r8g8b8 && dest_format == PIXMAN_x8r8g8b8)) {
        int created = dest_image == NULL;
        if (created)
            dest_image = pixman_image_create_bits (dest_format, width, height, NULL, 0);
        if (!dest_image)
            return NULL;
        pixman_image_t *r = spice_bitmap_to_pixman (dest_image, src_format, flags, width, height,
                                                    src, src_stride, palette_surface_format,
                                                    palette);
        if (!r && created)
            pixman_image_unref (dest_image);
        return r;
    }

    pixman_image_t *src_image = spice_bitmap_try_as_pixman (src_format, flags, width, height, src,
                                                            src_stride);
    if (!src_image)
        src_image = spice_bitmap_to_pixman (NULL, src_format, flags, width, height, src,
                                            src_stride, palette_surface_format, palette);
    if (!src_image)
        return NULL;
    int created = dest_image == NULL;
    if (created)
        dest_image = pixman_image_create_bits (dest_format, width, height, NULL, 0);
    if (dest_image)
        pixman_image_composite32 (PIXMAN_OP_SRC, src_image, NULL, dest_image, 0, 0, 0, 0, 0, 0,
                                  width, height);
    pixman_image_unref (src_image);
    return dest_image;
}
