/* Pixel helpers shared by the LZ and GLZ decoders: 4-byte pixel stores,
 * RGB16 expansion, packed palette bytes, overlapping back-reference copies
 * and the palette in 4-byte pixel form. The inline ones are meant for the
 * decoders' inner loops. */
#ifndef ORVA_COMMON_LZ_PIXELS_H
#define ORVA_COMMON_LZ_PIXELS_H

#include <glib.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "lz_common.h"

#define LZ_PIXELS_INLINE static inline __attribute__((always_inline))

LZ_PIXELS_INLINE void
lz_put32 (uint8_t *p, uint32_t v)
{
    v = GUINT32_TO_LE (v);
    memcpy (p, &v, 4);
}

/* 1-5-5-5 to x8r8g8b8, each 5-bit level spread over the full 8 bits. */
LZ_PIXELS_INLINE uint32_t
lz_rgb16_to_rgb32 (unsigned int v)
{
    unsigned int r = (v >> 10) & 31, g = (v >> 5) & 31, b = v & 31;
    r = (r << 3) | (r >> 2);
    g = (g << 3) | (g >> 2);
    b = (b << 3) | (b >> 2);
    return (r << 16) | (g << 8) | b;
}

/* Expands n 3-byte pixels (b, g, r) at ip to 4-byte pixels at op, four at
 * a time: reads up to 11 bytes past the n pixels and writes up to 3 pixels
 * past them, which the caller allows. */
LZ_PIXELS_INLINE void
lz_put_rgb24_runs (uint8_t *op, const uint8_t *ip, size_t n)
{
    for (size_t k = 0; k < n; k += 4, ip += 12, op += 16) {
        uint64_t a, b, lo, hi;
        memcpy (&a, ip, 8);
        memcpy (&b, ip + 6, 8);
        a = GUINT64_FROM_LE (a);
        b = GUINT64_FROM_LE (b);
        lo = (a & 0xffffffu) | ((a << 8) & 0x00ffffff00000000ull);
        hi = (b & 0xffffffu) | ((b << 8) & 0x00ffffff00000000ull);
        lo = GUINT64_TO_LE (lo);
        hi = GUINT64_TO_LE (hi);
        memcpy (op, &lo, 8);
        memcpy (op + 8, &hi, 8);
    }
}

/* Writes the pixels of one byte of a palette image of `type` (PLT1, PLT4
 * or PLT8) at op; returns the end of what it wrote. */
LZ_PIXELS_INLINE uint8_t *
lz_put_plt_byte (LzImageType type, uint8_t *op, unsigned int b, const uint32_t *pal)
{
    switch (type) {
    case LZ_IMAGE_TYPE_PLT1_LE:
        for (int bit = 0; bit < 8; bit++, op += 4)
            lz_put32 (op, pal[(b >> bit) & 1]);
        return op;
    case LZ_IMAGE_TYPE_PLT1_BE:
        for (int bit = 7; bit >= 0; bit--, op += 4)
            lz_put32 (op, pal[(b >> bit) & 1]);
        return op;
    case LZ_IMAGE_TYPE_PLT4_LE:
        lz_put32 (op, pal[b & 15]);
        lz_put32 (op + 4, pal[b >> 4]);
        return op + 8;
    case LZ_IMAGE_TYPE_PLT4_BE:
        lz_put32 (op, pal[b >> 4]);
        lz_put32 (op + 4, pal[b & 15]);
        return op + 8;
    default: /* LZ_IMAGE_TYPE_PLT8 */
        lz_put32 (op, pal[b]);
        return op + 4;
    }
}

/* len_bytes bytes at op repeat the dist_bytes bytes before op (dist_bytes
 * < len_bytes). Once one period is in place the written part doubles with
 * each copy, so long runs cost a few large copies. */
LZ_PIXELS_INLINE void
lz_copy_repeat (uint8_t *op, size_t len_bytes, size_t dist_bytes)
{
    size_t done = dist_bytes;

    memcpy (op, op - dist_bytes, dist_bytes);
    while (done < len_bytes) {
        size_t n = MIN (done, len_bytes - done);
        memcpy (op + done, op, n);
        done += n;
    }
}

/* The period of dist_bytes (below 16) that ends at op, repeated over the
 * 16 bytes of pattern; returns the step that keeps whole periods. */
LZ_PIXELS_INLINE size_t
lz_repeat_period (uint8_t pattern[16], const uint8_t *op, size_t dist_bytes)
{
    for (size_t k = 0; k < dist_bytes; k++)
        pattern[k] = op[(ptrdiff_t) k - (ptrdiff_t) dist_bytes];
    for (size_t k = dist_bytes; k < 16; k++)
        pattern[k] = pattern[k - dist_bytes];
    return 16 - 16 % dist_bytes;
}

/* Copies the len_bytes bytes that start dist_bytes before op to op, as a
 * byte-wise forward copy would, in 16-byte blocks: short references and
 * runs of a few pixels, where many small library copies cost more than
 * the bytes. A block may write up to 15 bytes past the reference, into
 * output not written yet (room: the bytes from op to the end of the
 * output); with 16 bytes of distance or more each block reads only bytes
 * already in place. Below 16 bytes of distance the reference repeats a
 * 16-byte pattern of whole periods (its first block only, where it is no
 * longer than its distance). Returns FALSE, having written nothing, where
 * the caller copies itself. */
LZ_PIXELS_INLINE gboolean
lz_copy_back_blocks (uint8_t *op, size_t len_bytes, size_t dist_bytes, size_t room)
{
    size_t blocks = (len_bytes + 15) & ~(size_t) 15;
    uint8_t pattern[16];
    size_t step;

    if (blocks > room)
        return FALSE;
    if (dist_bytes >= 16) {
        const uint8_t *src = op - dist_bytes;
        if (len_bytes > 256 && dist_bytes >= len_bytes)
            return FALSE; /* a long copy of its own: the library's is faster */
        memcpy (op, src, 16);
        for (size_t k = 16; k < len_bytes; k += 16)
            memcpy (op + k, src + k, 16);
        return TRUE;
    }
    if (dist_bytes == 0)
        return FALSE;
#if defined(__SSE2__) && defined(__x86_64__)
    {
        /* The pattern built in a register from loads of exactly the
         * period: the bytes before op were mostly stored just now, and a
         * load reaching past one of those stores waits for it instead of
         * taking its bytes from it. */
        __m128i v;
        uint32_t x32;
        uint64_t x64;
        switch (dist_bytes) {
        case 4:
            memcpy (&x32, op - 4, 4);
            v = _mm_set1_epi32 ((int) x32);
            step = 16;
            break;
        case 8:
            memcpy (&x64, op - 8, 8);
            v = _mm_set1_epi64x ((long long) x64);
            step = 16;
            break;
        case 12:
            memcpy (&x64, op - 12, 8);
            memcpy (&x32, op - 4, 4);
            v = _mm_unpacklo_epi64 (_mm_cvtsi64_si128 ((long long) x64),
                                    _mm_cvtsi32_si128 ((int) x32));
            v = _mm_shuffle_epi32 (v, _MM_SHUFFLE (0, 2, 1, 0));
            step = 12;
            break;
        default:
            step = lz_repeat_period (pattern, op, dist_bytes);
            v = _mm_loadu_si128 ((const __m128i *) pattern);
            break;
        }
        /* The last block starts below len_bytes and writes 16 bytes. */
        if (step != 16 && len_bytes + 16 > room)
            return FALSE;
        _mm_storeu_si128 ((__m128i *) op, v);
        for (size_t k = step; k < len_bytes; k += step)
            _mm_storeu_si128 ((__m128i *) (op + k), v);
        return TRUE;
    }
#else
    if (len_bytes <= dist_bytes) {
        /* One block through a register: the bytes it reads past the
         * reference land past it again and are written over later. */
        memcpy (pattern, op - dist_bytes, 16);
        memcpy (op, pattern, 16);
        return TRUE;
    }
    /* Fixed-size copies only: a copy of a variable size is a library
     * call, dearer than the whole run. */
    switch (dist_bytes) {
    case 4:
        memcpy (pattern, op - 4, 4);
        memcpy (pattern + 4, pattern, 4);
        memcpy (pattern + 8, pattern, 8);
        step = 16;
        break;
    case 8:
        memcpy (pattern, op - 8, 8);
        memcpy (pattern + 8, pattern, 8);
        step = 16;
        break;
    case 12:
        memcpy (pattern, op - 12, 12);
        memcpy (pattern + 12, pattern, 4);
        step = 12;
        break;
    default:
        step = lz_repeat_period (pattern, op, dist_bytes);
        break;
    }
    /* The last block starts below len_bytes and writes 16 bytes. */
    if (step != 16 && len_bytes + 16 > room)
        return FALSE;
    for (size_t k = 0; k < len_bytes; k += step)
        memcpy (op + k, pattern, 16);
    return TRUE;
#endif
}

/* The palette as 4-byte pixels for an image of `type`: entries past the
 * palette's end are black, PLT4 indexes wrap around the entry count, an
 * empty palette gives black everywhere. */
void lz_palette_to_rgb32 (LzImageType type, const SpicePalette *palette, uint32_t pal[256]);

#endif
