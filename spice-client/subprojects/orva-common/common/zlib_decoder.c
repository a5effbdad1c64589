#define G_LOG_DOMAIN "GOrva"
#include <glib.h>
#include <zlib.h>

#include "log.h"
#include "zlib_decoder.h"

typedef struct GlibZlibDecoder {
    ZlibDecoder base;
    z_stream strm;
} GlibZlibDecoder;

static gboolean
zlib_decoder_decode (ZlibDecoder *decoder, uint8_t *data, int data_size, uint8_t *dest,
                     int dest_size)
{
    GlibZlibDecoder *d = (GlibZlibDecoder *) decoder;
    int z_ret;

    g_return_val_if_fail (decoder != NULL, FALSE);
    if (!data || data_size <= 0 || !dest || dest_size <= 0) {
        spice_decoder_reason ("zlib inflate failed, error %d", Z_BUF_ERROR);
        return FALSE;
    }
    inflateReset (&d->strm);
    d->strm.next_in = data;
    d->strm.avail_in = (uInt) data_size;
    d->strm.next_out = dest;
    d->strm.avail_out = (uInt) dest_size;
    z_ret = inflate (&d->strm, Z_FINISH);
    if (z_ret != Z_STREAM_END) {
        spice_decoder_reason ("zlib inflate failed, error %d", z_ret);
        return FALSE;
    }
    /* Fewer bytes than stated would leave the rest of dest uninitialised. */
    if (d->strm.total_out != (uLong) dest_size) {
        spice_decoder_reason ("zlib stream inflated to %lu bytes instead of %d", (unsigned long) d->strm.total_out,
                   dest_size);
        return FALSE;
    }
    return TRUE;
}

static const ZlibDecoderOps zlib_decoder_ops = {
    .decode = zlib_decoder_decode,
};

ZlibDecoder *
zlib_decoder_new (void)
{
    GlibZlibDecoder *d = g_new0 (GlibZlibDecoder, 1);
    int z_ret;

    d->base.ops = &zlib_decoder_ops;
    d->strm.zalloc = Z_NULL;
    d->strm.zfree = Z_NULL;
    d->strm.opaque = Z_NULL;
    d->strm.next_in = Z_NULL;
    d->strm.avail_in = 0;
    z_ret = inflateInit (&d->strm);
    if (z_ret != Z_OK) {
        spice_decoder_reason ("zlib decoder init failed, error %d", z_ret);
        g_free (d);
        return NULL;
    }
    return &d->base;
}

void
zlib_decoder_destroy (ZlibDecoder *decoder)
{
    GlibZlibDecoder *d = (GlibZlibDecoder *) decoder;

    if (!d)
        return;
    inflateEnd (&d->strm);
    g_free (d);
}
