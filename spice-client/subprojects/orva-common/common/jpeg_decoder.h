/* JPEG image decoder over libjpeg. A corrupt or truncated image is refused
 * (the operation returns FALSE); it never ends the program. */
#ifndef ORVA_COMMON_JPEG_DECODER_H
#define ORVA_COMMON_JPEG_DECODER_H

#include <glib.h>
#include <stdint.h>

G_BEGIN_DECLS

/* Bitmap format codes accepted by decode(). */
#define JPEG_DECODER_FORMAT_24BIT 7 /* blue, green, red */
#define JPEG_DECODER_FORMAT_32BIT 8 /* blue, green, red, 0 */

/* Largest picture accepted (pixels; 1 GiB as 4-byte pixels). */
#define JPEG_DECODER_MAX_PIXELS ((guint64) 1 << 28)
/* No JPEG encodes more pixels than this per byte of data (one DC-only
 * 16×16 unit per bit, with room to spare); larger claims are refused
 * before anyone allocates for them. */
#define JPEG_DECODER_MAX_PIXELS_PER_BYTE 8192

typedef struct JpegDecoder JpegDecoder;

typedef struct JpegDecoderOps {
    /* Reads the header of the image in [data, data + data_size); the data
     * must stay valid until decode() returns. FALSE (and 0 × 0) when the
     * header is bad or the picture too large. */
    gboolean (*begin_decode)(JpegDecoder *decoder, uint8_t *data, int data_size, int *out_width,
                             int *out_height);
    /* Writes the picture's rows from dest on, stride bytes apart (negative
     * for a bottom-up surface), top row first. FALSE when the data is
     * corrupt or ends early; rows may then be partly written. */
    gboolean (*decode)(JpegDecoder *decoder, uint8_t *dest, int stride, int format);
} JpegDecoderOps;

/* The operations record comes first; the rest is private. */
struct JpegDecoder {
    const JpegDecoderOps *ops;
};

JpegDecoder *jpeg_decoder_new(void);
void jpeg_decoder_destroy(JpegDecoder *decoder);

G_END_DECLS

#endif
