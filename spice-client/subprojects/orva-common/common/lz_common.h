/* Image types, header constants and per-type tables shared by the LZ and
 * GLZ decoders. */
#ifndef ORVA_COMMON_LZ_COMMON_H
#define ORVA_COMMON_LZ_COMMON_H

#include <stdint.h>

#include "messages.h" /* SpicePalette */

#ifdef __cplusplus
extern "C" {
#endif

/* Numeric values are the type field of the LZ and GLZ headers. */
typedef enum {
    LZ_IMAGE_TYPE_INVALID = 0,
    LZ_IMAGE_TYPE_PLT1_LE = 1, /* palette, 1 bpp, first pixel in bit 0 */
    LZ_IMAGE_TYPE_PLT1_BE = 2, /* palette, 1 bpp, first pixel in bit 7 */
    LZ_IMAGE_TYPE_PLT4_LE = 3, /* palette, 4 bpp, first pixel in the low nibble */
    LZ_IMAGE_TYPE_PLT4_BE = 4, /* palette, 4 bpp, first pixel in the high nibble */
    LZ_IMAGE_TYPE_PLT8 = 5,
    LZ_IMAGE_TYPE_RGB16 = 6, /* 1-5-5-5 */
    LZ_IMAGE_TYPE_RGB24 = 7,
    LZ_IMAGE_TYPE_RGB32 = 8, /* fourth byte 0 */
    LZ_IMAGE_TYPE_RGBA = 9,
    LZ_IMAGE_TYPE_XXXA = 10, /* alpha plane written into existing 32-bit pixels */
    LZ_IMAGE_TYPE_A8 = 11,
} LzImageType;

#define LZ_IMAGE_TYPE_COUNT 12

/* The bytes 0x20 0x20 0x5A 0x4C read big-endian. */
#define LZ_MAGIC 0x20205A4Cu
#define LZ_VERSION 0x00010001u

extern const int IS_IMAGE_TYPE_PLT[LZ_IMAGE_TYPE_COUNT];
extern const int PLT_PIXELS_PER_BYTE[LZ_IMAGE_TYPE_COUNT];
extern const int RGB_BYTES_PER_PIXEL[LZ_IMAGE_TYPE_COUNT];

/* Largest image either decoder accepts: its decoded pixels must fit in 1 GiB
 * (stride × height for LZ, 4 × pixels for GLZ). */
#define LZ_MAX_IMAGE_BYTES 0x3FFFFFFFu

/* An LZ item can describe at most 255 output units per input byte (a length
 * extension byte), times the pixels per byte of packed palette types. Images
 * whose header announces more units than the data could possibly hold are
 * refused before anything is allocated. */
#define LZ_MAX_UNITS_PER_BYTE 256u


#ifdef __cplusplus
}
#endif

#endif
