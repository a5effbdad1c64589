/* zlib (RFC 1950) decoder for zlib-wrapped GLZ images. */
#ifndef ORVA_COMMON_ZLIB_DECODER_H
#define ORVA_COMMON_ZLIB_DECODER_H

#include <glib.h>
#include <stdint.h>

G_BEGIN_DECLS

/* Deflate expands at most about 1032:1; a stated output size beyond that
 * of its input cannot be genuine and should be refused before allocating. */
#define ZLIB_DECODER_MAX_RATIO 1032u

static inline gboolean
zlib_decoder_output_size_plausible(guint64 data_size, guint64 dest_size)
{
    return dest_size > 0 && dest_size <= data_size * ZLIB_DECODER_MAX_RATIO + 64;
}

typedef struct ZlibDecoder ZlibDecoder;

typedef struct ZlibDecoderOps {
    /* Inflates the one stream in data into exactly dest_size bytes. FALSE
     * when the stream is damaged, ends early, inflates to fewer bytes, or
     * needs more room: the caller must not use dest then. */
    gboolean (*decode)(ZlibDecoder *decoder, uint8_t *data, int data_size, uint8_t *dest,
                       int dest_size);
} ZlibDecoderOps;

/* The operations record comes first; the rest is private. */
struct ZlibDecoder {
    const ZlibDecoderOps *ops;
};

/* NULL when zlib cannot be initialised. */
ZlibDecoder *zlib_decoder_new(void);
void zlib_decoder_destroy(ZlibDecoder *decoder);

G_END_DECLS

#endif
