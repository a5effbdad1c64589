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

/* Copies the len_bytes bytes that start dist_bytes before op to op, as a
 * byte-wise forward copy would, in 16-byte blocks: short references and
 * runs of one or two pixels, where many small library copies cost more than
 * the bytes. A block may write up to 15 bytes past the reference, into
 * output not written yet (room: the bytes from op to the end of the
 * output); with 16 bytes of distance or more each block reads only bytes
 * already in place. Returns FALSE, having written nothing, where the caller
 * copies itself. */
LZ_PIXELS_INLINE gboolean
lz_copy_back_blocks (uint8_t *op, size_t len_bytes, size_t dist_bytes, size_t room)
{
    size_t blocks = (len_bytes + 15) & ~(size_t) 15;

    if (blocks > room)
        return FALSE;
    if (dist_bytes >= 16 && (len_bytes <= 256 || dist_bytes < len_bytes)) {
        const uint8_t *src = op - dist_bytes;
        for (size_t k = 0; k < len_bytes; k += 16)
            memcpy (op + k, src + k, 16);
        return TRUE;
    }
    if (dist_bytes == 4 || dist_bytes == 8) {
        /* Fixed-size copies only: a copy of a variable size is a library
         * call, dearer than the whole run. */
        uint8_t pattern[16];
        if (dist_bytes == 4) {
            memcpy (pattern, op - 4, 4);
            memcpy (pattern + 4, pattern, 4);
        } else {
            memcpy (pattern, op - 8, 8);
        }
        memcpy (pattern + 8, pattern, 8);
        for (size_t k = 0; k < len_bytes; k += 16)
            memcpy (op + k, pattern, 16);
        return TRUE;
    }
    return FALSE;
}

/* The palette as 4-byte pixels for an image of `type`: entries past the
 * palette's end are black, PLT4 indexes wrap around the entry count, an
 * empty palette gives black everywhere. */
void lz_palette_to_rgb32 (LzImageType type, const SpicePalette *palette, uint32_t pal[256]);

#endif
