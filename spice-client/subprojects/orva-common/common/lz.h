/* LZ: lossless single-image decoder.
 *
 * One context per user (the software canvas keeps one), reused for every
 * image: lz_decode_begin() reads and checks the 32-byte header,
 * lz_decode() writes the pixels. Errors, including every kind of stream
 * damage, leave through the user's error callback, which must not return
 * to the decoder (unwind with longjmp); the context stays usable. */
#ifndef ORVA_COMMON_LZ_H
#define ORVA_COMMON_LZ_H

#include <stdint.h>

#include "lz_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LzUsrCallbacks LzUsrCallbacks;

/* Supplied and owned by the user; each callback gets the record first. */
struct LzUsrCallbacks {
    /* Fatal: must not return to the decoder. */
    void (*error)(LzUsrCallbacks *usr, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void (*warn)(LzUsrCallbacks *usr, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void (*info)(LzUsrCallbacks *usr, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void *(*malloc)(LzUsrCallbacks *usr, int size);
    void (*free)(LzUsrCallbacks *usr, void *ptr);
    /* More input: returns the byte count and sets the pointer; <= 0 when none. */
    int (*more_space)(LzUsrCallbacks *usr, uint8_t **io_ptr);
    /* Encoding only; never called by the decoder. */
    int (*more_lines)(LzUsrCallbacks *usr, uint8_t **lines);
};

typedef struct LzCodec LzCodec;
typedef LzCodec *LzContext;

/* NULL when a callback is missing or memory is short. */
LzCodec *lz_create(LzUsrCallbacks *usr);
void lz_destroy(LzCodec *lz);

/* Reads the header of the image in [io_ptr, io_ptr + num_io_bytes).
 * n_pixels is stride × pixels per byte × height for palette types and
 * width × height otherwise. The palette (palette types only) must stay
 * valid until lz_decode returns. */
void lz_decode_begin(LzCodec *lz, uint8_t *io_ptr, unsigned int num_io_bytes,
                     LzImageType *out_type, int *out_width, int *out_height,
                     int *out_n_pixels, int *out_top_down, const SpicePalette *palette);

/* Decodes the image begun by lz_decode_begin into buf, rows packed in
 * stream order. to_type is the header's type, or LZ_IMAGE_TYPE_RGB32 to
 * widen palette, 16-bit, 24-bit and A8 images to 4-byte pixels. buf must
 * hold the output units for the pair (palette raw: height × stride bytes;
 * to RGB32: n_pixels × 4 bytes; otherwise width × height units). */
void lz_decode(LzCodec *lz, LzImageType to_type, uint8_t *buf);

#ifdef __cplusplus
}
#endif

#endif
