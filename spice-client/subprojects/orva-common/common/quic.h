/* QUIC: lossless image decoder.
 *
 * One context per user (the software canvas keeps one), reused for every
 * image: quic_decode_begin() reads the header from the first block of
 * 32-bit words, quic_decode() writes the rows. Further input is pulled
 * through the user's more_space callback. Fatal stream errors go through the
 * error callback, which must not return to the codec (unwind with longjmp);
 * the context stays usable for the next image afterwards. */
#ifndef ORVA_COMMON_QUIC_H
#define ORVA_COMMON_QUIC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    QUIC_IMAGE_TYPE_INVALID = 0,
    QUIC_IMAGE_TYPE_GRAY = 1,
    QUIC_IMAGE_TYPE_RGB16 = 2,
    QUIC_IMAGE_TYPE_RGB24 = 3,
    QUIC_IMAGE_TYPE_RGB32 = 4,
    QUIC_IMAGE_TYPE_RGBA = 5,
} QuicImageType;

typedef QuicImageType QuicImageKind;

#define QUIC_MAGIC 0x43495551u /* "QUIC" in stream order */
#define QUIC_VERSION 0u
/* Largest width × height accepted (2^29 - 1 pixels). */
#define QUIC_MAX_PIXELS 0x1FFFFFFFu

typedef struct QuicUsrCallbacks QuicUsrCallbacks;

/* Supplied and owned by the user; each callback gets the record first. */
struct QuicUsrCallbacks {
    /* Fatal: must not return to the codec. */
    void (*error)(QuicUsrCallbacks *usr, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void (*warn)(QuicUsrCallbacks *usr, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void (*info)(QuicUsrCallbacks *usr, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void *(*malloc)(QuicUsrCallbacks *usr, int size);
    void (*free)(QuicUsrCallbacks *usr, void *ptr);
    /* Next block of input words; returns the word count, <= 0 when none. */
    int (*more_space)(QuicUsrCallbacks *usr, uint32_t **io_ptr, int rows_completed);
    /* Encoding only; never called by the decoder. */
    int (*more_lines)(QuicUsrCallbacks *usr, uint8_t **lines);
};

typedef struct QuicCodec QuicCodec;
typedef QuicCodec *QuicContext;

/* Builds the shared code tables; runs at library load, safe to call again. */
void quic_global_init(void);

/* The row decoders run in a build for the CPU's bit instructions where it
 * has them, the baseline build elsewhere. Both decode alike. */

/* NULL when a callback is missing or memory is short. */
QuicCodec *quic_create(QuicUsrCallbacks *usr);
void quic_destroy(QuicCodec *quic);

/* Reads the header of an image the caller takes up to max_width ×
 * max_height pixels (both > 0; the canvas passes the image's descriptor).
 * 0 on success, -1 on a bad header or one beyond those sizes (reported
 * through warn, before anything is sized from it) or an empty block; an
 * image larger than QUIC_MAX_PIXELS or of an unknown type goes through
 * error. */
int quic_decode_begin(QuicCodec *quic, uint32_t *io_ptr, unsigned int num_io_words,
                      int max_width, int max_height, QuicImageType *type, int *width,
                      int *height);

/* As quic_decode_begin, for a caller that takes only the stream types in
 * `types` (QUIC_TYPE_BIT of each): a stream of a known type outside them is
 * refused with QUIC_REFUSED_TYPE and its type in *type, before anything is
 * sized from its header and without a warning through the callbacks (the
 * caller reports its refusals as it sees fit). */
#define QUIC_TYPE_BIT(type) (1u << (unsigned int) (type))
#define QUIC_TYPES_ALL                                                                       \
    (QUIC_TYPE_BIT (QUIC_IMAGE_TYPE_GRAY) | QUIC_TYPE_BIT (QUIC_IMAGE_TYPE_RGB16) |          \
     QUIC_TYPE_BIT (QUIC_IMAGE_TYPE_RGB24) | QUIC_TYPE_BIT (QUIC_IMAGE_TYPE_RGB32) |         \
     QUIC_TYPE_BIT (QUIC_IMAGE_TYPE_RGBA))
#define QUIC_REFUSED_TYPE (-2)
int quic_decode_begin_types(QuicCodec *quic, uint32_t *io_ptr, unsigned int num_io_words,
                            int max_width, int max_height, unsigned int types, QuicImageType *type,
                            int *width, int *height);

/* Writes row r at buf + r × stride (stride may be negative). Output types:
 * RGB32 (b, g, r, 0), RGB24 (b, g, r), RGB16 (little-endian x1r5g5b5),
 * RGBA (b, g, r, a) and GRAY, as the stream type allows. 0 or -1. */
int quic_decode(QuicCodec *quic, QuicImageType type, uint8_t *buf, int stride);

#ifdef __cplusplus
}
#endif

#endif
