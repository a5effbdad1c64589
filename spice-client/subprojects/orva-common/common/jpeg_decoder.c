/* JPEG decoding through libjpeg with an error manager that unwinds to the
 * decoder instead of ending the process. Rows are written straight into the
 * destination in the wanted byte order (libjpeg-turbo's extended colour
 * spaces); for 4-byte pixels the fourth byte is then cleared while the rows
 * are still in cache. */
#define G_LOG_DOMAIN "GOrva"
#include <glib.h>
#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include <jpeglib.h>

#include "log.h"
#include "jpeg_decoder.h"

typedef struct JpegErrorMgr {
    struct jpeg_error_mgr pub;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
} JpegErrorMgr;

typedef struct GlibJpegDecoder {
    JpegDecoder base;
    struct jpeg_decompress_struct cinfo;
    struct jpeg_source_mgr src;
    JpegErrorMgr err;
    uint8_t *data;
    int data_size;
    int width;
    int height;
    gboolean header_read; /* a decompression is open */
} GlibJpegDecoder;

static void
jpeg_decoder_error_exit (j_common_ptr cinfo)
{
    JpegErrorMgr *err = (JpegErrorMgr *) cinfo->err;

    cinfo->err->format_message (cinfo, err->message);
    longjmp (err->jump, 1);
}

static void
jpeg_decoder_output_message (j_common_ptr cinfo)
{
    char buffer[JMSG_LENGTH_MAX];

    cinfo->err->format_message (cinfo, buffer);
    g_debug ("jpeg: %s", buffer);
}

static void
jpeg_decoder_init_source (j_decompress_ptr cinfo)
{
}

static boolean
jpeg_decoder_fill_input_buffer (j_decompress_ptr cinfo)
{
    spice_decoder_reason ("no more data for jpeg");
    return FALSE;
}

static void
jpeg_decoder_skip_input_data (j_decompress_ptr cinfo, long num_bytes)
{
    if (num_bytes <= 0)
        return;
    if (num_bytes < (long) cinfo->src->bytes_in_buffer) {
        cinfo->src->next_input_byte += num_bytes;
        cinfo->src->bytes_in_buffer -= (size_t) num_bytes;
    } else {
        spice_decoder_reason ("num_bytes < (long)cinfo->src->bytes_in_buffer");
        /* Skipping past the end: nothing is left to read. */
        cinfo->src->next_input_byte += cinfo->src->bytes_in_buffer;
        cinfo->src->bytes_in_buffer = 0;
    }
}

static void
jpeg_decoder_term_source (j_decompress_ptr cinfo)
{
}

static gboolean
begin_decode (JpegDecoder *decoder, uint8_t *data, int data_size, int *out_width, int *out_height)
{
    GlibJpegDecoder *d = (GlibJpegDecoder *) decoder;
    guint64 pixels;

    g_return_val_if_fail (decoder != NULL, FALSE);
    *out_width = 0;
    *out_height = 0;
    if (data == NULL) {
        spice_decoder_reason ("data != NULL");
        return FALSE;
    }
    if (data_size <= 0) {
        spice_decoder_reason ("data_size != 0");
        return FALSE;
    }
    if (d->header_read) {
        jpeg_abort_decompress (&d->cinfo);
        d->header_read = FALSE;
    }
    d->data = data;
    d->data_size = data_size;
    d->width = d->height = 0;
    d->src.next_input_byte = data;
    d->src.bytes_in_buffer = (size_t) data_size;

    if (setjmp (d->err.jump)) {
        spice_decoder_reason ("jpeg header refused: %s", d->err.message);
        jpeg_abort_decompress (&d->cinfo);
        d->header_read = FALSE;
        return FALSE;
    }
    d->header_read = TRUE;
    if (jpeg_read_header (&d->cinfo, TRUE) != JPEG_HEADER_OK) {
        spice_decoder_reason ("jpeg header incomplete");
        jpeg_abort_decompress (&d->cinfo);
        d->header_read = FALSE;
        return FALSE;
    }
    pixels = (guint64) d->cinfo.image_width * d->cinfo.image_height;
    if (pixels == 0 || pixels > JPEG_DECODER_MAX_PIXELS ||
        pixels > (guint64) data_size * JPEG_DECODER_MAX_PIXELS_PER_BYTE) {
        spice_decoder_reason ("jpeg of %ux%u refused: larger than its %d bytes or the limit allow",
                   d->cinfo.image_width, d->cinfo.image_height, data_size);
        jpeg_abort_decompress (&d->cinfo);
        d->header_read = FALSE;
        return FALSE;
    }
    d->cinfo.out_color_space = JCS_RGB;
    d->width = (int) d->cinfo.image_width;
    d->height = (int) d->cinfo.image_height;
    *out_width = d->width;
    *out_height = d->height;
    return TRUE;
}

/* libjpeg fills the fourth byte with 0xff; our 4-byte pixels carry 0 there.
 * Four pixels per step so that the compiler can use vector operations. */
static void
clear_fourth_bytes (uint8_t *row, int width)
{
    const uint32_t mask = GUINT32_TO_LE (0x00ffffffu);
    int x = 0;

    for (; x + 4 <= width; x += 4) {
        uint32_t px[4];
        memcpy (px, row + x * 4, 16);
        px[0] &= mask;
        px[1] &= mask;
        px[2] &= mask;
        px[3] &= mask;
        memcpy (row + x * 4, px, 16);
    }
    for (; x < width; x++) {
        uint32_t px;
        memcpy (&px, row + x * 4, 4);
        px &= mask;
        memcpy (row + x * 4, &px, 4);
    }
}

static gboolean
decode (JpegDecoder *decoder, uint8_t *dest, int stride, int format)
{
    GlibJpegDecoder *d = (GlibJpegDecoder *) decoder;
    /* Two rows a call: the fourth bytes are cleared while the rows are
     * still in the first-level cache (and two rows are what the merged
     * upsampler writes at once). */
    JSAMPROW rows[2];
    int bpp;

    g_return_val_if_fail (decoder != NULL, FALSE);
    g_return_val_if_fail (dest != NULL, FALSE);
    if (format == JPEG_DECODER_FORMAT_24BIT) {
        d->cinfo.out_color_space = JCS_EXT_BGR;
        bpp = 3;
    } else if (format == JPEG_DECODER_FORMAT_32BIT) {
        d->cinfo.out_color_space = JCS_EXT_BGRX;
        bpp = 4;
    } else {
        spice_decoder_reason ("bad bitmap format, %d", format);
        return FALSE;
    }
    if (!d->header_read) {
        spice_decoder_reason ("jpeg decode without a header");
        return FALSE;
    }
    g_return_val_if_fail ((stride < 0 ? -(gint64) stride : stride) >= (gint64) d->width * bpp, FALSE);

    if (setjmp (d->err.jump)) {
        spice_decoder_reason ("jpeg image refused: %s", d->err.message);
        jpeg_abort_decompress (&d->cinfo);
        d->header_read = FALSE;
        return FALSE;
    }
    if (!jpeg_start_decompress (&d->cinfo) || d->cinfo.output_width != (JDIMENSION) d->width ||
        d->cinfo.output_height != (JDIMENSION) d->height || d->cinfo.output_components != bpp) {
        spice_decoder_reason ("jpeg decompression did not start");
        jpeg_abort_decompress (&d->cinfo);
        d->header_read = FALSE;
        return FALSE;
    }
    while (d->cinfo.output_scanline < d->cinfo.output_height) {
        JDIMENSION first = d->cinfo.output_scanline;
        JDIMENSION want = MIN (d->cinfo.output_height - first, (JDIMENSION) G_N_ELEMENTS (rows));
        JDIMENSION got;

        for (JDIMENSION k = 0; k < want; k++)
            rows[k] = dest + (ptrdiff_t) stride * (ptrdiff_t) (first + k);
        got = jpeg_read_scanlines (&d->cinfo, rows, want);
        if (got == 0) {
            /* The data ended (suspension) before the last row. */
            spice_decoder_reason ("jpeg image ended after %u of %u rows", first, d->cinfo.output_height);
            jpeg_abort_decompress (&d->cinfo);
            d->header_read = FALSE;
            return FALSE;
        }
        if (bpp == 4) {
            for (JDIMENSION k = 0; k < got; k++)
                clear_fourth_bytes (rows[k], d->width);
        }
    }
    if (!jpeg_finish_decompress (&d->cinfo))
        jpeg_abort_decompress (&d->cinfo);
    d->header_read = FALSE;
    return TRUE;
}

static const JpegDecoderOps jpeg_decoder_ops = {
    .begin_decode = begin_decode,
    .decode = decode,
};

JpegDecoder *
jpeg_decoder_new (void)
{
    GlibJpegDecoder *d = g_new0 (GlibJpegDecoder, 1);

    d->base.ops = &jpeg_decoder_ops;
    d->cinfo.err = jpeg_std_error (&d->err.pub);
    d->err.pub.error_exit = jpeg_decoder_error_exit;
    d->err.pub.output_message = jpeg_decoder_output_message;
    jpeg_create_decompress (&d->cinfo);
    d->src.init_source = jpeg_decoder_init_source;
    d->src.fill_input_buffer = jpeg_decoder_fill_input_buffer;
    d->src.skip_input_data = jpeg_decoder_skip_input_data;
    d->src.resync_to_restart = jpeg_resync_to_restart;
    d->src.term_source = jpeg_decoder_term_source;
    d->cinfo.src = &d->src;
    return &d->base;
}

void
jpeg_decoder_destroy (JpegDecoder *decoder)
{
    GlibJpegDecoder *d = (GlibJpegDecoder *) decoder;

    if (!d)
        return;
    jpeg_destroy_decompress (&d->cinfo);
    g_free (d);
}
