/* Ternary raster operations: every destination pixel becomes a bitwise
 * function of itself (D), the source pixel (S) and a pattern value (P),
 * chosen by an 8-bit code whose bit i is the result for P = bit 2 of i,
 * S = bit 1 of i, D = bit 0 of i. All 256 codes are drawn, at 16 and 32 bits
 * per pixel, with a solid colour or a tiled pattern as P.
 *
 * The destination image is the whole area drawn. The source must cover it
 * from src_pos, and the pattern origin must lie inside a non-empty pattern;
 * images of other depths or operands that do not cover the destination are
 * refused with a report (result -1) and nothing is drawn. */
#ifndef ORVA_COMMON_ROP3_H
#define ORVA_COMMON_ROP3_H

#include <pixman.h>
#include <stdint.h>

#include "messages.h"

#ifdef __cplusplus
extern "C" {
#endif

int do_rop3_with_pattern(uint8_t rop3, pixman_image_t *d, pixman_image_t *s, SpicePoint *src_pos,
                         pixman_image_t *p, SpicePoint *pat_pos);
int do_rop3_with_color(uint8_t rop3, pixman_image_t *d, pixman_image_t *s, SpicePoint *src_pos,
                       uint32_t rgb);

/* Reverse Polish name of a code (for example "DPSoon" for 0x01). */
const char *rop3_name(uint8_t rop3);

#ifdef __cplusplus
}
#endif

#endif
