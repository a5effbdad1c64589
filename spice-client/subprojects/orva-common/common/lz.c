/* LZ single-image decoder. One routine per (image type, output type) pair,
 * all generated from one inline template, writing straight into the
 * caller's buffer. Every literal run and back reference is checked against
 * the output before it is written. */
#include <glib.h>
#include <string.h>

#include "lz.h"
#include "lz_pixels.h"

#define LZ_ALWAYS_INLINE static inline __attribute__((always_inline))
#define LZ_NOINLINE __attribute__((noinline))

struct LzCodec {
    LzUsrCallbacks *usr;
    LzImageType type;
    int width;
    int height;
    int stride;
    int top_down;
    int n_pixels;
    const SpicePalette *palette;
    uint32_t pal[256]; /* palette as 4-byte pixels, missing entries black */
    const uint8_t *io_now;
    const uint8_t *io_end;
    uint64_t io_supplied; /* bytes handed to the decoder for this image */
    gboolean begun;
};

typedef struct LzIo {
    const uint8_t *now;
    const uint8_t *end;
} LzIo;

static LZ_NOINLINE G_GNUC_NORETURN void
lz_fatal (LzCodec *lz, const char *fmt, ...)
{
    char msg[256];
    va_list ap;

    va_start (ap, fmt);
    g_vsnprintf (msg, sizeof msg, fmt, ap);
    va_end (ap);
    lz->begun = FALSE;
    lz->usr->error (lz->usr, "%s", msg);
    g_error ("LZ error callback returned");
}

static LZ_NOINLINE LzIo
lz_more_space (LzCodec *lz)
{
    uint8_t *ptr = NULL;
    int n = lz->usr->more_space (lz->usr, &ptr);
    LzIo io;

    if (n <= 0)
        lz_fatal (lz, "%s: no more bytes\n", "decode");
    if (ptr == NULL)
        lz_fatal (lz, "%s: more_space returned no bytes\n", "decode");
    lz->io_supplied += (unsigned) n;
    io.now = ptr;
    io.end = ptr + n;
    return io;
}

#define NEXT_BYTE(dst)                                                                             \
    do {                                                                                           \
        if (G_UNLIKELY (ip == ip_end)) {                                                           \
            LzIo io_ = lz_more_space (lz);                                                         \
            ip = io_.now;                                                                          \
            ip_end = io_.end;                                                                      \
        }                                                                                          \
        (dst) = *ip++;                                                                             \
    } while (0)

static uint32_t
read_be32 (LzCodec *lz)
{
    const uint8_t *ip = lz->io_now, *ip_end = lz->io_end;
    uint32_t v = 0;

    for (int i = 0; i < 4; i++) {
        unsigned int b;
        NEXT_BYTE (b);
        v = (v << 8) | b;
    }
    lz->io_now = ip;
    lz->io_end = ip_end;
    return v;
}

LzCodec *
lz_create (LzUsrCallbacks *usr)
{
    LzCodec *lz;

    if (!usr || !usr->error || !usr->warn || !usr->info || !usr->malloc || !usr->free ||
        !usr->more_space || !usr->more_lines)
        return NULL;
    lz = usr->malloc (usr, sizeof (LzCodec));
    if (!lz)
        return NULL;
    memset (lz, 0, sizeof (*lz));
    lz->usr = usr;
    return lz;
}

void
lz_destroy (LzCodec *lz)
{
    if (!lz)
        return;
    lz->usr->free (lz->usr, lz);
}

static void
lz_set_sizes (LzCodec *lz, int type, int width, int height, int stride)
{
    if (width < 0)
        lz_fatal (lz, "invalid lz width %d\n", width);
    if (height < 0)
        lz_fatal (lz, "invalid lz height %d\n", height);
    if (stride < 0)
        lz_fatal (lz, "invalid lz stride %d\n", stride);
    /* The decoded row length is n_pixels / height; an empty image has none. */
    if (width == 0 || height == 0)
        lz_fatal (lz, "empty lz image %dx%d\n", width, height);
    if (IS_IMAGE_TYPE_PLT[type]) {
        int ppb = PLT_PIXELS_PER_BYTE[type];
        int q = width / ppb, r = width % ppb;
        if (!(stride <= q || (r != 0 && stride == q + 1)))
            lz_fatal (lz, "stride overflows (plt)\n");
        /* A zero stride decodes nothing yet announces rows. */
        if (stride == 0)
            lz_fatal (lz, "stride overflows (plt)\n");
    } else {
        if ((int64_t) stride != (int64_t) width * RGB_BYTES_PER_PIXEL[type])
            lz_fatal (lz, "stride != width*bytes_per_pixel (rgb) %d != %d * %d (%d)\n", stride,
                      width, RGB_BYTES_PER_PIXEL[type], type);
    }
    if ((uint64_t) stride * (uint64_t) height > LZ_MAX_IMAGE_BYTES)
        lz_fatal (lz, "image too large\n");
    lz->type = (LzImageType) type;
    lz->width = width;
    lz->height = height;
    lz->stride = stride;
}

void
lz_decode_begin (LzCodec *lz, uint8_t *io_ptr, unsigned int num_io_bytes, LzImageType *out_type,
                 int *out_width, int *out_height, int *out_n_pixels, int *out_top_down,
                 const SpicePalette *palette)
{
    uint32_t magic, version, type;
    int32_t width, height, stride;
    uint64_t n_pixels, units, payload;

    g_return_if_fail (lz != NULL);
    lz->begun = FALSE;
    lz->io_now = io_ptr;
    lz->io_end = io_ptr ? io_ptr + num_io_bytes : NULL;
    lz->io_supplied = io_ptr ? num_io_bytes : 0;

    magic = read_be32 (lz);
    if (magic != LZ_MAGIC)
        lz_fatal (lz, "bad magic\n");
    version = read_be32 (lz);
    if (version != LZ_VERSION)
        lz_fatal (lz, "bad version\n");
    type = read_be32 (lz);
    if (type < LZ_IMAGE_TYPE_PLT1_LE || type > LZ_IMAGE_TYPE_A8)
        lz_fatal (lz, "invalid lz type %d\n", (int) type);
    width = (int32_t) read_be32 (lz);
    height = (int32_t) read_be32 (lz);
    stride = (int32_t) read_be32 (lz);
    lz_set_sizes (lz, (int) type, width, height, stride);
    lz->top_down = read_be32 (lz) != 0;

    if (IS_IMAGE_TYPE_PLT[type]) {
        lz->palette = palette;
        n_pixels = (uint64_t) stride * PLT_PIXELS_PER_BYTE[type] * height;
    } else {
        n_pixels = (uint64_t) width * height;
    }
    /* Packed 1-bit rows multiply the stride by 8: keep the count an int. */
    if (n_pixels > G_MAXINT)
        lz_fatal (lz, "image too large\n");
    /* Each input byte yields at most 255 units (a length extension); an image
     * announcing more than its data can hold is refused before anyone
     * allocates for it. */
    units = IS_IMAGE_TYPE_PLT[type] ? (uint64_t) stride * height : n_pixels;
    payload = lz->io_supplied > 32 ? lz->io_supplied - 32 : 0;
    if (units > payload * LZ_MAX_UNITS_PER_BYTE + 64)
        lz_fatal (lz, "lz image %dx%d larger than its %" G_GUINT64_FORMAT " data bytes allow\n",
                  width, height, payload);
    lz->n_pixels = (int) n_pixels;
    lz->begun = TRUE;

    *out_type = lz->type;
    *out_width = width;
    *out_height = height;
    *out_n_pixels = lz->n_pixels;
    *out_top_down = lz->top_down;
}

/* ---- routines --------------------------------------------------------- */

enum {
    R_PLT,
    R_PLT8_TO_RGB32,
    R_PLT4_BE_TO_RGB32,
    R_PLT4_LE_TO_RGB32,
    R_PLT1_BE_TO_RGB32,
    R_PLT1_LE_TO_RGB32,
    R_RGB16,
    R_RGB16_TO_RGB32,
    R_RGB24,
    R_RGB32,
    R_ALPHA,
    R_A8,
    R_A8_TO_RGB32,
};

#define R_UNIT_SIZE(r)                                                                             \
    ((r) == R_PLT || (r) == R_A8 ? 1 : (r) == R_RGB16 ? 2 : (r) == R_RGB24 ? 3 : 4)
#define R_PPB(r)                                                                                   \
    ((r) == R_PLT4_BE_TO_RGB32 || (r) == R_PLT4_LE_TO_RGB32                                      \
         ? 2                                                                                       \
         : (r) == R_PLT1_BE_TO_RGB32 || (r) == R_PLT1_LE_TO_RGB32 ? 8 : 1)
#define R_COUNT_ADD(r)                                                                             \
    ((r) == R_RGB24 || (r) == R_RGB32 ? 0 : (r) == R_RGB16 || (r) == R_RGB16_TO_RGB32 ? 1 : 2)

/* room: bytes from op to the end of the output. */
LZ_ALWAYS_INLINE void
copy_ref (int r, uint8_t *op, size_t len_bytes, size_t dist_bytes, size_t room)
{
    if (r != R_ALPHA && lz_copy_back_blocks (op, len_bytes, dist_bytes, room)) {
        return;
    } else if (r == R_ALPHA) {
        const uint8_t *src = op - dist_bytes;
        for (size_t k = 3; k < len_bytes; k += 4)
            op[k] = src[k];
    } else if (dist_bytes >= len_bytes) {
        memcpy (op, op - dist_bytes, len_bytes);
    } else if (dist_bytes == 1) {
        memset (op, op[-1], len_bytes);
    } else {
        lz_copy_repeat (op, len_bytes, dist_bytes);
    }
}

LZ_ALWAYS_INLINE void
lz_decompress (LzCodec *lz, int r, uint8_t *out, size_t n_units)
{
    const int us = R_UNIT_SIZE (r);
    const int ppb = R_PPB (r);
    const uint32_t *pal = lz->pal;
    const uint8_t *ip = lz->io_now, *ip_end = lz->io_end;
    uint8_t *op = out;
    uint8_t *const op_end = out + n_units * us;

    while (op < op_end) {
        unsigned int ctrl;

        NEXT_BYTE (ctrl);
        if (ctrl >= 32) {
            size_t len = ctrl >> 5, ofs, len_bytes, dist_bytes;
            unsigned int b;

            if (len == 7) {
                unsigned int code;
                do {
                    NEXT_BYTE (code);
                    len += code;
                } while (code == 255);
            }
            NEXT_BYTE (b);
            ofs = ((size_t) (ctrl & 31) << 8) + b;
            if (b == 255 && (ctrl & 31) == 31) {
                unsigned int hi, lo;
                NEXT_BYTE (hi);
                NEXT_BYTE (lo);
                ofs = 8191 + ((size_t) hi << 8) + lo;
            }
            len = (len + R_COUNT_ADD (r)) * ppb;
            len_bytes = len * us;
            dist_bytes = (ofs + 1) * ppb * us;
            if (G_UNLIKELY (len_bytes > (size_t) (op_end - op)))
                lz_fatal (lz, "lz reference runs past the image\n");
            if (G_UNLIKELY (dist_bytes > (size_t) (op - out)))
                lz_fatal (lz, "lz reference before the image start\n");
            copy_ref (r, op, len_bytes, dist_bytes, (size_t) (op_end - op));
            op += len_bytes;
        } else {
            size_t n = (size_t) ctrl + 1;
            if (G_UNLIKELY (n * ppb * us > (size_t) (op_end - op)))
                lz_fatal (lz, "lz literal runs past the image\n");
            for (size_t k = 0; k < n; k++) {
                unsigned int b0, b1, b2;
                switch (r) {
                case R_PLT:
                case R_A8:
                    NEXT_BYTE (b0);
                    *op++ = (uint8_t) b0;
                    break;
                case R_PLT8_TO_RGB32:
                    NEXT_BYTE (b0);
                    op = lz_put_plt_byte (LZ_IMAGE_TYPE_PLT8, op, b0, pal);
                    break;
                case R_PLT4_BE_TO_RGB32:
                    NEXT_BYTE (b0);
                    op = lz_put_plt_byte (LZ_IMAGE_TYPE_PLT4_BE, op, b0, pal);
                    break;
                case R_PLT4_LE_TO_RGB32:
                    NEXT_BYTE (b0);
                    op = lz_put_plt_byte (LZ_IMAGE_TYPE_PLT4_LE, op, b0, pal);
                    break;
                case R_PLT1_BE_TO_RGB32:
                    NEXT_BYTE (b0);
                    op = lz_put_plt_byte (LZ_IMAGE_TYPE_PLT1_BE, op, b0, pal);
                    break;
                case R_PLT1_LE_TO_RGB32:
                    NEXT_BYTE (b0);
                    op = lz_put_plt_byte (LZ_IMAGE_TYPE_PLT1_LE, op, b0, pal);
                    break;
                case R_RGB16: {
                    uint16_t v;
                    NEXT_BYTE (b0);
                    NEXT_BYTE (b1);
                    v = (uint16_t) ((b0 << 8) | b1);
                    memcpy (op, &v, 2);
                    op += 2;
                    break;
                }
                case R_RGB16_TO_RGB32:
                    NEXT_BYTE (b0);
                    NEXT_BYTE (b1);
                    lz_put32 (op, lz_rgb16_to_rgb32 ((b0 << 8) | b1));
                    op += 4;
                    break;
                case R_RGB24:
                    NEXT_BYTE (b0);
                    NEXT_BYTE (b1);
                    NEXT_BYTE (b2);
                    op[0] = (uint8_t) b0;
                    op[1] = (uint8_t) b1;
                    op[2] = (uint8_t) b2;
                    op += 3;
                    break;
                case R_RGB32:
                    if (G_LIKELY (ip_end - ip >= 3)) {
                        b0 = ip[0];
                        b1 = ip[1];
                        b2 = ip[2];
                        ip += 3;
                    } else {
                        NEXT_BYTE (b0);
                        NEXT_BYTE (b1);
                        NEXT_BYTE (b2);
                    }
                    lz_put32 (op, b0 | (b1 << 8) | (b2 << 16));
                    op += 4;
                    break;
                case R_ALPHA:
                    NEXT_BYTE (b0);
                    op[3] = (uint8_t) b0;
                    op += 4;
                    break;
                default: /* R_A8_TO_RGB32 */
                    NEXT_BYTE (b0);
                    lz_put32 (op, (uint32_t) b0 << 24);
                    op += 4;
                    break;
                }
            }
        }
    }
    lz->io_now = ip;
    lz->io_end = ip_end;
}

#define DEFINE_ROUTINE(name, r)                                                                    \
    static LZ_NOINLINE void name (LzCodec *lz, uint8_t *out, size_t n_units)                      \
    {                                                                                              \
        lz_decompress (lz, r, out, n_units);                                                       \
    }

DEFINE_ROUTINE (lz_plt_decompress, R_PLT)
DEFINE_ROUTINE (lz_plt8_to_rgb32_decompress, R_PLT8_TO_RGB32)
DEFINE_ROUTINE (lz_plt4_be_to_rgb32_decompress, R_PLT4_BE_TO_RGB32)
DEFINE_ROUTINE (lz_plt4_le_to_rgb32_decompress, R_PLT4_LE_TO_RGB32)
DEFINE_ROUTINE (lz_plt1_be_to_rgb32_decompress, R_PLT1_BE_TO_RGB32)
DEFINE_ROUTINE (lz_plt1_le_to_rgb32_decompress, R_PLT1_LE_TO_RGB32)
DEFINE_ROUTINE (lz_rgb16_decompress, R_RGB16)
DEFINE_ROUTINE (lz_rgb16_to_rgb32_decompress, R_RGB16_TO_RGB32)
DEFINE_ROUTINE (lz_rgb24_decompress, R_RGB24)
DEFINE_ROUTINE (lz_rgb32_decompress, R_RGB32)
DEFINE_ROUTINE (lz_rgb_alpha_decompress, R_ALPHA)
DEFINE_ROUTINE (lz_a8_decompress, R_A8)
DEFINE_ROUTINE (lz_a8_to_rgb32_decompress, R_A8_TO_RGB32)

void
lz_decode (LzCodec *lz, LzImageType to_type, uint8_t *buf)
{
    size_t pixels;

    g_return_if_fail (lz != NULL);
    g_return_if_fail (buf != NULL);
    if (!lz->begun)
        lz_fatal (lz, "bad image type\n");
    lz->begun = FALSE;
    pixels = (size_t) lz->width * (size_t) lz->height;

    if (IS_IMAGE_TYPE_PLT[lz->type]) {
        if (to_type == lz->type) {
            lz_plt_decompress (lz, buf, (size_t) lz->height * (size_t) lz->stride);
            return;
        }
        if (to_type != LZ_IMAGE_TYPE_RGB32)
            lz_fatal (lz, "unsupported output format\n");
        if (!lz->palette)
            lz_fatal (lz, "a palette is missing (for bpp to rgb decoding)\n");
        lz_palette_to_rgb32 (lz->type, lz->palette, lz->pal);
        switch (lz->type) {
        case LZ_IMAGE_TYPE_PLT1_LE:
            lz_plt1_le_to_rgb32_decompress (lz, buf, (size_t) lz->n_pixels);
            break;
        case LZ_IMAGE_TYPE_PLT1_BE:
            lz_plt1_be_to_rgb32_decompress (lz, buf, (size_t) lz->n_pixels);
            break;
        case LZ_IMAGE_TYPE_PLT4_LE:
            lz_plt4_le_to_rgb32_decompress (lz, buf, (size_t) lz->n_pixels);
            break;
        case LZ_IMAGE_TYPE_PLT4_BE:
            lz_plt4_be_to_rgb32_decompress (lz, buf, (size_t) lz->n_pixels);
            break;
        default:
            lz_plt8_to_rgb32_decompress (lz, buf, (size_t) lz->n_pixels);
            break;
        }
        return;
    }

    switch (lz->type) {
    case LZ_IMAGE_TYPE_RGB16:
        if (to_type == LZ_IMAGE_TYPE_RGB16)
            lz_rgb16_decompress (lz, buf, pixels);
        else if (to_type == LZ_IMAGE_TYPE_RGB32)
            lz_rgb16_to_rgb32_decompress (lz, buf, pixels);
        else
            lz_fatal (lz, "unsupported output format\n");
        break;
    case LZ_IMAGE_TYPE_RGB24:
        if (to_type == LZ_IMAGE_TYPE_RGB24)
            lz_rgb24_decompress (lz, buf, pixels);
        else if (to_type == LZ_IMAGE_TYPE_RGB32)
            lz_rgb32_decompress (lz, buf, pixels);
        else
            lz_fatal (lz, "unsupported output format\n");
        break;
    case LZ_IMAGE_TYPE_RGB32:
        if (to_type != LZ_IMAGE_TYPE_RGB32)
            lz_fatal (lz, "unsupported output format\n");
        lz_rgb32_decompress (lz, buf, pixels);
        break;
    case LZ_IMAGE_TYPE_RGBA:
        if (to_type != LZ_IMAGE_TYPE_RGBA)
            lz_fatal (lz, "unsupported output format\n");
        lz_rgb32_decompress (lz, buf, pixels);
        lz_rgb_alpha_decompress (lz, buf, pixels);
        break;
    case LZ_IMAGE_TYPE_XXXA:
        if (to_type != LZ_IMAGE_TYPE_XXXA)
            lz_fatal (lz, "unsupported output format\n");
        lz_rgb_alpha_decompress (lz, buf, pixels);
        break;
    case LZ_IMAGE_TYPE_A8:
        if (to_type == LZ_IMAGE_TYPE_A8)
            lz_a8_decompress (lz, buf, pixels);
        else if (to_type == LZ_IMAGE_TYPE_RGB32)
            lz_a8_to_rgb32_decompress (lz, buf, pixels);
        else
            lz_fatal (lz, "unsupported output format\n");
        break;
    default:
        lz_fatal (lz, "bad image type\n");
    }
}
