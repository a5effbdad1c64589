/* GLZ image decoder: one routine per image type, all from one inline
 * template, writing 4-byte pixels straight into the image's memory. Every
 * literal run and reference is checked before it is written; a failed check
 * refuses the whole image. */
#define G_LOG_DOMAIN "GOrva"
#include <glib.h>
#include <string.h>

#include "log.h"
#include "canvas_utils.h"
#include "glz_decoder_window.h"
#include "lz_pixels.h"

#define GLZ_ALWAYS_INLINE static inline __attribute__((always_inline))
#define GLZ_NOINLINE __attribute__((noinline))

typedef struct GlibGlzDecoder {
    GlzDecoder base;
    GlzDecoderWindow *window;
    GlzImageHeader image; /* header of the image being decoded */
    const uint8_t *in_start;
    const uint8_t *in_now;
    const uint8_t *in_end;
} GlibGlzDecoder;

enum {
    G_PLT1_LE,
    G_PLT1_BE,
    G_PLT4_LE,
    G_PLT4_BE,
    G_PLT8,
    G_RGB16,
    G_RGB32, /* RGB24, RGB32 and the colour pass of RGBA */
    G_ALPHA,
};

#define G_PPB(r) ((r) == G_PLT1_LE || (r) == G_PLT1_BE ? 8 : (r) == G_PLT4_LE || (r) == G_PLT4_BE ? 2 : 1)
#define G_COUNT_ADD(r) ((r) == G_RGB32 ? 0 : (r) == G_RGB16 ? 1 : 2)

#define NEXT_BYTE(dst)                                                                             \
    do {                                                                                           \
        if (G_UNLIKELY (ip >= ip_end))                                                             \
            goto truncated;                                                                        \
        (dst) = *ip++;                                                                             \
    } while (0)

/* Decodes `limit` pixels into out; FALSE on any damage. */
GLZ_ALWAYS_INLINE gboolean
glz_decode_generic (GlibGlzDecoder *d, int r, uint8_t *out, uint32_t limit, const uint32_t *pal)
{
    const int ppb = G_PPB (r);
    const uint8_t *ip = d->in_now, *ip_end = d->in_end;
    uint32_t op = 0; /* pixel index */

    while (op < limit) {
        unsigned int ctrl;

        NEXT_BYTE (ctrl);
        if (ctrl >= 32) {
            uint64_t len = ctrl >> 5, ofs, dist = 0;
            unsigned int a, b, n;
            const uint8_t *src;

            if (len == 7) {
                unsigned int code;
                do {
                    NEXT_BYTE (code);
                    len += code;
                } while (code == 255);
            }
            NEXT_BYTE (a);
            ofs = (ctrl & 15) | ((uint64_t) a << 4);
            NEXT_BYTE (b);
            n = b >> 6;
            if (!(ctrl & 16)) {
                dist = b & 0x3f;
                for (unsigned int k = 0; k < n; k++) {
                    unsigned int x;
                    NEXT_BYTE (x);
                    dist += (uint64_t) x << (6 + 8 * k);
                }
            } else {
                ofs |= (uint64_t) (b & 31) << 12;
                for (unsigned int k = 0; k < n; k++) {
                    unsigned int x;
                    NEXT_BYTE (x);
                    dist |= (uint64_t) x << (8 * k);
                }
                if (b & 0x20) {
                    unsigned int x;
                    NEXT_BYTE (x);
                    ofs += (uint64_t) x << 17;
                }
            }
            len = (len + G_COUNT_ADD (r)) * ppb;
            if (G_UNLIKELY (len > limit - op)) {
                spice_decoder_reason ("op + len <= op_limit (image %" G_GUINT64_FORMAT ")", d->image.id);
                return FALSE;
            }
            if (dist == 0) {
                uint64_t back = (ofs + 1) * ppb;
                if (G_UNLIKELY (back > op)) {
                    spice_decoder_reason ("ref >= out_pix_buf (image %" G_GUINT64_FORMAT ")", d->image.id);
                    return FALSE;
                }
                src = out + (op - back) * 4;
                if (r == G_ALPHA) {
                    uint8_t *dst = out + (size_t) op * 4;
                    for (uint64_t k = 0; k < len; k++)
                        dst[k * 4 + 3] = src[k * 4 + 3];
                } else if (lz_copy_back_blocks (out + (size_t) op * 4, len * 4, back * 4,
                                                (size_t) (limit - op) * 4)) {
                    /* copied */
                } else if (back >= len) {
                    memcpy (out + (size_t) op * 4, src, len * 4);
                } else {
                    lz_copy_repeat (out + (size_t) op * 4, len * 4, back * 4);
                }
            } else {
                src = glz_decoder_window_bits (d->window, d->image.id, dist, ofs * ppb, len);
                if (G_UNLIKELY (!src)) {
                    spice_decoder_reason ("ref != NULL (image %" G_GUINT64_FORMAT ")", d->image.id);
                    return FALSE;
                }
                if (r == G_ALPHA) {
                    uint8_t *dst = out + (size_t) op * 4;
                    for (uint64_t k = 0; k < len; k++)
                        dst[k * 4 + 3] = src[k * 4 + 3];
                } else {
                    memcpy (out + (size_t) op * 4, src, len * 4);
                }
            }
            op += (uint32_t) len;
        } else {
            uint32_t units = ctrl + 1;
            uint8_t *dst = out + (size_t) op * 4;

            if (G_UNLIKELY ((uint64_t) units * ppb > limit - op)) {
                spice_decoder_reason ("op + ctrl <= op_limit (image %" G_GUINT64_FORMAT ")", d->image.id);
                return FALSE;
            }
            if (r <= G_PLT8 && !pal) {
                spice_decoder_reason ("plt (image %" G_GUINT64_FORMAT ")", d->image.id);
                return FALSE;
            }
            if (r == G_RGB32 && ip_end - ip >= (ptrdiff_t) units * 3 + 16 && limit - op >= units + 3) {
                /* Four pixels a step from two 8-byte loads, one 16-byte
                 * store: a last step may read up to 11 bytes past the run,
                 * still in the stream, and write up to 3 pixels past it,
                 * into pixels not decoded yet. */
                lz_put_rgb24_runs (dst, ip, units);
                ip += units * 3;
            } else if (r == G_RGB32 && ip_end - ip > (ptrdiff_t) units * 3) {
                /* Two pixels from an 8-byte load while eight bytes remain,
                 * then a 4-byte load a pixel: the byte past the last pixel
                 * is still in the stream. */
                uint32_t k = 0;
                for (; k + 2 <= units && ip_end - ip >= 8; k += 2, ip += 6, dst += 8) {
                    uint64_t v;
                    memcpy (&v, ip, 8);
                    v = GUINT64_FROM_LE (v);
                    v = (v & 0xffffffu) | ((v << 8) & 0x00ffffff00000000ull);
                    v = GUINT64_TO_LE (v);
                    memcpy (dst, &v, 8);
                }
                for (; k < units; k++, ip += 3, dst += 4) {
                    uint32_t v;
                    memcpy (&v, ip, 4);
                    lz_put32 (dst, GUINT32_FROM_LE (v) & 0x00ffffffu);
                }
            } else if (r == G_RGB32 && ip_end - ip >= (ptrdiff_t) units * 3) {
                for (uint32_t k = 0; k < units; k++, ip += 3, dst += 4)
                    lz_put32 (dst, ip[0] | (ip[1] << 8) | ((uint32_t) ip[2] << 16));
            } else {
                for (uint32_t k = 0; k < units; k++) {
                    unsigned int b0, b1, b2;
                    switch (r) {
                    case G_PLT1_LE:
                        NEXT_BYTE (b0);
                        dst = lz_put_plt_byte (LZ_IMAGE_TYPE_PLT1_LE, dst, b0, pal);
                        break;
                    case G_PLT1_BE:
                        NEXT_BYTE (b0);
                        dst = lz_put_plt_byte (LZ_IMAGE_TYPE_PLT1_BE, dst, b0, pal);
                        break;
                    case G_PLT4_LE:
                        NEXT_BYTE (b0);
                        dst = lz_put_plt_byte (LZ_IMAGE_TYPE_PLT4_LE, dst, b0, pal);
                        break;
                    case G_PLT4_BE:
                        NEXT_BYTE (b0);
                        dst = lz_put_plt_byte (LZ_IMAGE_TYPE_PLT4_BE, dst, b0, pal);
                        break;
                    case G_PLT8:
                        NEXT_BYTE (b0);
                        dst = lz_put_plt_byte (LZ_IMAGE_TYPE_PLT8, dst, b0, pal);
                        break;
                    case G_RGB16:
                        NEXT_BYTE (b0);
                        NEXT_BYTE (b1);
                        lz_put32 (dst, lz_rgb16_to_rgb32 ((b0 << 8) | b1));
                        dst += 4;
                        break;
                    case G_RGB32:
                        NEXT_BYTE (b0);
                        NEXT_BYTE (b1);
                        NEXT_BYTE (b2);
                        lz_put32 (dst, b0 | (b1 << 8) | (b2 << 16));
                        dst += 4;
                        break;
                    default: /* G_ALPHA */
                        NEXT_BYTE (b0);
                        dst[3] = (uint8_t) b0;
                        dst += 4;
                        break;
                    }
                }
            }
            op += units * ppb;
        }
    }
    d->in_now = ip;
    return TRUE;

truncated:
    spice_decoder_reason ("GLZ image %" G_GUINT64_FORMAT " ends before its pixels", d->image.id);
    return FALSE;
}

#define DEFINE_DECODER(name, r)                                                                    \
    static GLZ_NOINLINE gboolean name (GlibGlzDecoder *d, uint8_t *out, uint32_t limit,            \
                                       const uint32_t *pal)                                        \
    {                                                                                              \
        return glz_decode_generic (d, r, out, limit, pal);                                         \
    }

DEFINE_DECODER (glz_plt1_le_to_rgb32_decode, G_PLT1_LE)
DEFINE_DECODER (glz_plt1_be_to_rgb32_decode, G_PLT1_BE)
DEFINE_DECODER (glz_plt4_le_to_rgb32_decode, G_PLT4_LE)
DEFINE_DECODER (glz_plt4_be_to_rgb32_decode, G_PLT4_BE)
DEFINE_DECODER (glz_plt8_to_rgb32_decode, G_PLT8)
DEFINE_DECODER (glz_rgb16_to_rgb32_decode, G_RGB16)
DEFINE_DECODER (glz_rgb32_decode, G_RGB32)
DEFINE_DECODER (glz_rgb_alpha_decode, G_ALPHA)

typedef gboolean (*GlzDecodeFunc) (GlibGlzDecoder *d, uint8_t *out, uint32_t limit,
                                   const uint32_t *pal);

static const GlzDecodeFunc DECODE_TO_RGB32[10] = {
    NULL,
    glz_plt1_le_to_rgb32_decode,
    glz_plt1_be_to_rgb32_decode,
    glz_plt4_le_to_rgb32_decode,
    glz_plt4_be_to_rgb32_decode,
    glz_plt8_to_rgb32_decode,
    glz_rgb16_to_rgb32_decode,
    glz_rgb32_decode,
    glz_rgb32_decode,
    glz_rgb32_decode,
};

static uint32_t
read_be32 (const uint8_t *p)
{
    return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16) | ((uint32_t) p[2] << 8) | p[3];
}

typedef enum { HEADER_OK, HEADER_UNKNOWN_ID, HEADER_BAD } HeaderResult;

/* Reads and checks the header; HEADER_BAD means the id is known and the
 * image must be recorded as failed. */
static HeaderResult
decode_header (GlibGlzDecoder *d, const uint8_t *data, size_t data_size)
{
    GlzImageHeader *h = &d->image;
    uint32_t width, height, stride;
    uint64_t gross, payload;
    int type;

    if (data_size < GLZ_HEADER_SIZE) {
        spice_decoder_reason ("GLZ image of %zu bytes is shorter than its header", data_size);
        return HEADER_UNKNOWN_ID;
    }
    if (read_be32 (data) != LZ_MAGIC) {
        spice_decoder_reason ("magic == LZ_MAGIC");
        return HEADER_UNKNOWN_ID;
    }
    if (read_be32 (data + 4) != LZ_VERSION) {
        spice_decoder_reason ("version == LZ_VERSION");
        return HEADER_UNKNOWN_ID;
    }
    type = data[8] & 0x0f;
    width = read_be32 (data + 9);
    height = read_be32 (data + 13);
    stride = read_be32 (data + 17);
    h->id = ((uint64_t) read_be32 (data + 21) << 32) | read_be32 (data + 25);
    h->win_head_dist = read_be32 (data + 29);
    h->type = (LzImageType) type;
    h->width = width;
    h->height = height;
    h->top_down = (data[8] >> 4) != 0;
    h->gross_pixels = 0;

    if (type < LZ_IMAGE_TYPE_PLT1_LE || type > LZ_IMAGE_TYPE_RGBA) {
        spice_decoder_reason ("GLZ image %" G_GUINT64_FORMAT ": type %d cannot be decoded", h->id, type);
        return HEADER_BAD;
    }
    if (width == 0 || height == 0 || width > G_MAXINT32 || height > G_MAXINT32) {
        spice_decoder_reason ("GLZ image %" G_GUINT64_FORMAT ": bad size %ux%u", h->id, width, height);
        return HEADER_BAD;
    }
    if (IS_IMAGE_TYPE_PLT[type]) {
        uint32_t ppb = (uint32_t) PLT_PIXELS_PER_BYTE[type];
        uint32_t q = width / ppb, r = width % ppb;
        /* Rows must hold the width: a shorter stride leaves pixels no data. */
        if (!((stride == q && r == 0) || (r != 0 && stride == q + 1) || (stride > q && stride <= G_MAXINT32 / 8))) {
            spice_decoder_reason ("GLZ image %" G_GUINT64_FORMAT ": stride %u does not fit width %u", h->id,
                       stride, width);
            return HEADER_BAD;
        }
        gross = (uint64_t) stride * ppb * height;
    } else {
        gross = (uint64_t) width * height;
    }
    payload = data_size - GLZ_HEADER_SIZE;
    if (gross * 4 > LZ_MAX_IMAGE_BYTES ||
        gross > payload * LZ_MAX_UNITS_PER_BYTE * (uint64_t) MAX (PLT_PIXELS_PER_BYTE[type], 1) + 64) {
        spice_decoder_reason ("GLZ image %" G_GUINT64_FORMAT ": %ux%u is larger than its %" G_GUINT64_FORMAT
                   " data bytes allow or than the limit",
                   h->id, width, height, payload);
        return HEADER_BAD;
    }
    h->gross_pixels = (uint32_t) gross;
    return HEADER_OK;
}

static void
record_failure (GlibGlzDecoder *d)
{
    GlzImage *image = g_new0 (GlzImage, 1);

    image->hdr = d->image;
    image->failed = TRUE;
    glz_decoder_window_add (d->window, image);
}

static gboolean
glz_decoder_decode (GlzDecoder *decoder, const uint8_t *data, size_t data_size,
                    const SpicePalette *palette, void *usr_data)
{
    GlibGlzDecoder *d = (GlibGlzDecoder *) decoder;
    pixman_image_t **slot = usr_data;
    pixman_image_t *surface;
    uint32_t pal[256];
    uint8_t *block;
    int stride;
    GlzImage *image;
    HeaderResult hr;

    g_return_val_if_fail (decoder != NULL, FALSE);
    g_return_val_if_fail (slot != NULL, FALSE);
    *slot = NULL;
    if (!data)
        return FALSE;

    hr = decode_header (d, data, data_size);
    if (hr == HEADER_UNKNOWN_ID)
        return FALSE;
    if (hr == HEADER_BAD) {
        record_failure (d);
        return FALSE;
    }
    if (palette)
        lz_palette_to_rgb32 (d->image.type, palette, pal);

    surface = alloc_lz_image_surface (slot, d->image.type == LZ_IMAGE_TYPE_RGBA ? PIXMAN_a8r8g8b8 : PIXMAN_x8r8g8b8,
                                      (int) d->image.width, (int) d->image.height,
                                      (int) d->image.gross_pixels, d->image.top_down);
    if (!surface) {
        record_failure (d);
        return FALSE;
    }
    stride = pixman_image_get_stride (surface);
    block = (uint8_t *) pixman_image_get_data (surface);
    if (stride < 0)
        block += (ptrdiff_t) stride * (d->image.height - 1);

    d->in_start = data;
    d->in_now = data + GLZ_HEADER_SIZE;
    d->in_end = data + data_size;
    if (!DECODE_TO_RGB32[d->image.type](d, block, d->image.gross_pixels, palette ? pal : NULL) ||
        (d->image.type == LZ_IMAGE_TYPE_RGBA &&
         !glz_rgb_alpha_decode (d, block, d->image.gross_pixels, NULL))) {
        pixman_image_unref (surface);
        *slot = NULL;
        record_failure (d);
        return FALSE;
    }

    image = g_new0 (GlzImage, 1);
    image->hdr = d->image;
    image->surface = pixman_image_ref (surface);
    image->data = block;
    glz_decoder_window_add (d->window, image);
    return TRUE;
}

static const GlzDecoderOps glz_decoder_ops = {
    .decode = glz_decoder_decode,
};

GlzDecoder *
glz_decoder_new (GlzDecoderWindow *w)
{
    GlibGlzDecoder *d;

    g_return_val_if_fail (w != NULL, NULL);
    d = g_new0 (GlibGlzDecoder, 1);
    d->base.ops = &glz_decoder_ops;
    d->window = w;
    return &d->base;
}

void
glz_decoder_destroy (GlzDecoder *decoder)
{
    g_free (decoder);
}
