/* Image retrieval and the drawing commands of the software canvas. */
#include <lz4.h>
#include <math.h>
#include <setjmp.h>
#include <stdarg.h>
#include <string.h>

#include "canvas_base.h"
#include "canvas_utils.h"
#include "lines.h"
#include "log.h"
#include "mem.h"
#include "pixman_utils.h"
#include "rop3.h"

#define LOC CANVAS_BASE_LOC

/* Decoding failures: a refusal of the command, counted with the others,
 * with the reason the decoder gave, if any. */
static void G_GNUC_PRINTF (3, 4)
decode_refusal (SpiceCanvas *canvas, const char *function, const char *format, ...)
{
    const char *reason = spice_decoder_take_reason ();
    va_list args;

    va_start (args, format);
    char *text = g_strdup_vprintf (format, args);
    va_end (args);
    canvas_refuse (canvas, function, "%s%s%s", text, reason[0] ? ": " : "", reason);
    g_free (text);
}
#define decode_warning(canvas, ...) decode_refusal ((canvas), __FUNCTION__, __VA_ARGS__)

static const uint8_t revers[256] = {
#define R2(n) n, n + 2 * 64, n + 1 * 64, n + 3 * 64
#define R4(n) R2 (n), R2 (n + 2 * 16), R2 (n + 1 * 16), R2 (n + 3 * 16)
#define R6(n) R4 (n), R4 (n + 2 * 4), R4 (n + 1 * 4), R4 (n + 3 * 4)
    R6 (0), R6 (2), R6 (1), R6 (3)
#undef R2
#undef R4
#undef R6
};

static pixman_format_code_t
recorded_format (pixman_image_t *image)
{
    pixman_format_code_t format;
    FormatRecord *record = pixman_image_get_destroy_data (image);

    if (record && record->format && spice_pixman_image_get_format (image, &format))
        return format;
    return pixman_image_get_format (image);
}

static pixman_format_code_t
canvas_pixman_format (SpiceCanvas *canvas)
{
    return spice_surface_format_to_pixman (canvas->format);
}

/* One contiguous block of the image's data; NULL when there is none. */
static uint8_t *
linear_data (SpiceChunks *chunks, uint32_t *size)
{
    if (!chunks || chunks->num_chunks == 0)
        return NULL;
    spice_chunks_linearize (chunks);
    *size = chunks->chunk[0].len;
    return chunks->chunk[0].data;
}

/* The data of an image that must come in one chunk. */
static uint8_t *
single_chunk (SpiceCanvas *canvas, SpiceChunks *chunks, uint32_t *size, const char *condition)
{
    if (!chunks || chunks->num_chunks != 1 || !chunks->chunk[0].data) {
        canvas_refuse (canvas, "canvas_get_image_internal", "condition `%s' failed", condition);
        return NULL;
    }
    *size = chunks->chunk[0].len;
    return chunks->chunk[0].data;
}

/* An image over the canvas's decode target when a decoded image of this
 * format and size can be written there (see draw_source); NULL otherwise. */
static pixman_image_t *
target_view (SpiceCanvas *canvas, pixman_format_code_t format, int width, int height)
{
    CanvasDecodeTarget *target = &canvas->target;
    pixman_image_t *view;

    if (!target->data || format != PIXMAN_x8r8g8b8 || width != target->width ||
        height != target->height)
        return NULL;
    view = pixman_image_create_bits (PIXMAN_x8r8g8b8, width, height, (uint32_t *) target->data,
                                     target->stride);
    if (!view)
        return NULL;
    spice_pixman_image_set_format (view, PIXMAN_x8r8g8b8);
    target->used = 1;
    return view;
}

/* ---- QUIC ---------------------------------------------------------------- */

/* The stream kinds the canvas draws: grey has no surface format here. */
#define CANVAS_QUIC_TYPES                                                                       \
    (QUIC_TYPE_BIT (QUIC_IMAGE_TYPE_RGB16) | QUIC_TYPE_BIT (QUIC_IMAGE_TYPE_RGB24) |            \
     QUIC_TYPE_BIT (QUIC_IMAGE_TYPE_RGB32) | QUIC_TYPE_BIT (QUIC_IMAGE_TYPE_RGBA))

static pixman_image_t *
canvas_get_quic (SpiceCanvas *canvas, SpiceImage *image, int want_original)
{
    pixman_image_t *volatile surface = NULL;
    QuicImageType type;
    int width, height;
    QuicImageType as_type;
    pixman_format_code_t pixman_format;
    SpiceChunks *chunks = image->u.quic.data;

    if (!chunks || chunks->num_chunks == 0 || !chunks->chunk[0].data) {
        canvas_refuse (canvas, __FUNCTION__, "missing QUIC data");
        return NULL;
    }
    /* The codec sizes its rows from the stream's header: it is held to the
     * descriptor's size, which is held to the surfaces the canvas makes. */
    if (image->descriptor.width == 0 || image->descriptor.height == 0 ||
        image->descriptor.width > CANVAS_MAX_SIDE || image->descriptor.height > CANVAS_MAX_SIDE) {
        canvas_refuse (canvas, __FUNCTION__, "unusable QUIC image size %ux%u",
                       image->descriptor.width, image->descriptor.height);
        return NULL;
    }
    if (!canvas->quic_data.quic &&
        !(canvas->quic_data.quic = quic_create (&canvas->quic_data.usr))) {
        decode_warning (canvas, "cannot create the canvas's image codecs");
        return NULL;
    }
    canvas->quic_data.chunks = chunks;
    canvas->quic_data.current_chunk = 0;
    if (setjmp (canvas->quic_data.jmp_env)) {
        if (surface)
            pixman_image_unref (surface);
        decode_warning (canvas, "%s", canvas->quic_data.message_buf);
        return NULL;
    }
    canvas->quic_data.message_buf[0] = '\0';
    switch (quic_decode_begin_types (canvas->quic_data.quic, (uint32_t *) chunks->chunk[0].data,
                                     chunks->chunk[0].len >> 2, (int) image->descriptor.width,
                                     (int) image->descriptor.height, CANVAS_QUIC_TYPES, &type, &width,
                                     &height)) {
    case 0:
        break;
    case QUIC_REFUSED_TYPE:
        canvas_refuse (canvas, __FUNCTION__, "QUIC image of kind %d refused: the canvas has no format for it",
                       (int) type);
        return NULL;
    default: {
        /* the codec's warning, without its line end */
        char *reason = canvas->quic_data.message_buf;
        reason[strcspn (reason, "\n")] = '\0';
        decode_warning (canvas, "quic decode begin failed%s%s", reason[0] ? ": " : "", reason);
        return NULL;
    }
    }
    switch (type) {
    case QUIC_IMAGE_TYPE_RGBA:
        as_type = QUIC_IMAGE_TYPE_RGBA;
        pixman_format = PIXMAN_a8r8g8b8;
        break;
    case QUIC_IMAGE_TYPE_RGB32:
    case QUIC_IMAGE_TYPE_RGB24:
        as_type = QUIC_IMAGE_TYPE_RGB32;
        pixman_format = PIXMAN_x8r8g8b8;
        break;
    case QUIC_IMAGE_TYPE_RGB16:
        if (!want_original && (canvas->format == SPICE_SURFACE_FMT_32_xRGB ||
                               canvas->format == SPICE_SURFACE_FMT_32_ARGB)) {
            as_type = QUIC_IMAGE_TYPE_RGB32;
            pixman_format = PIXMAN_x8r8g8b8;
        } else {
            as_type = QUIC_IMAGE_TYPE_RGB16;
            pixman_format = PIXMAN_x1r5g5b5;
        }
        break;
    default:
        canvas_refuse (canvas, __FUNCTION__, "should not be reached");
        canvas->status = CANVAS_STATUS_REFUSED;
        return NULL;
    }
    if ((uint32_t) width != image->descriptor.width) {
        canvas_refuse (canvas, __FUNCTION__, "condition `%s' failed",
                       "(uint32_t)width == image->descriptor.width");
        return NULL;
    }
    if ((uint32_t) height != image->descriptor.height) {
        canvas_refuse (canvas, __FUNCTION__, "condition `%s' failed",
                       "(uint32_t)height == image->descriptor.height");
        return NULL;
    }
    surface = target_view (canvas, pixman_format, width, height);
    if (!surface)
        surface = surface_create (pixman_format, width, height, 0);
    if (!surface) {
        decode_warning (canvas, "create surface failed");
        return NULL;
    }
    if (quic_decode (canvas->quic_data.quic, as_type,
                     (uint8_t *) pixman_image_get_data (surface),
                     pixman_image_get_stride (surface)) == -1) {
        pixman_image_unref (surface);
        decode_warning (canvas, "quic decode failed");
        return NULL;
    }
    return surface;
}

/* ---- LZ ------------------------------------------------------------------ */

/* Rows written packed (row_bytes each, from the start of the memory) are
 * moved to their stride, last row first. */
static void
spread_rows (uint8_t *start, size_t row_bytes, size_t abs_stride, int height)
{
    if (row_bytes >= abs_stride)
        return;
    for (int r = height - 1; r >= 1; r--)
        memmove (start + (size_t) r * abs_stride, start + (size_t) r * row_bytes, row_bytes);
}

static uint8_t *
memory_start (pixman_image_t *image)
{
    uint8_t *data = (uint8_t *) pixman_image_get_data (image);
    int stride = pixman_image_get_stride (image);
    if (stride < 0)
        data += (ptrdiff_t) stride * (pixman_image_get_height (image) - 1);
    return data;
}

static SpicePalette *
canvas_get_localized_palette (SpiceCanvas *canvas, SpicePalette *palette, int *copied)
{
    *copied = 0;
    if (!palette)
        return NULL;
    switch (canvas->format) {
    case SPICE_SURFACE_FMT_32_xRGB:
    case SPICE_SURFACE_FMT_32_ARGB:
        return palette;
    case SPICE_SURFACE_FMT_16_555: {
        SpicePalette *copy = spice_malloc (sizeof (SpicePalette) + palette->num_ents * 4u);
        copy->unique = palette->unique;
        copy->num_ents = palette->num_ents;
        for (unsigned i = 0; i < palette->num_ents; i++) {
            uint32_t e = palette->ents[i];
            uint32_t r = (e >> 10) & 0x1f, g = (e >> 5) & 0x1f, b = e & 0x1f;
            copy->ents[i] = (((r << 3) | (r >> 2)) << 16) | (((g << 3) | (g >> 2)) << 8) |
                            ((b << 3) | (b >> 2));
        }
        *copied = 1;
        return copy;
    }
    default:
        canvas_refuse (canvas, __FUNCTION__, "should not be reached");
        return NULL;
    }
}

static pixman_image_t *
canvas_get_lz (SpiceCanvas *canvas, SpiceImage *image, int want_original)
{
    LzImageType type, as_type;
    int width, height, n_comp_pixels, top_down;
    uint8_t *comp_buf;
    uint32_t comp_size;
    SpicePalette *volatile palette = NULL;
    volatile int palette_copied = 0;
    pixman_format_code_t pixman_format;
    int bytes_per_pixel;
    pixman_image_t *surface;

    canvas->lz_data.decode_surface = NULL;
    if (image->descriptor.type == SPICE_IMAGE_TYPE_LZ_RGB) {
        comp_buf = single_chunk (canvas, image->u.lz_rgb.data, &comp_size,
                                 "image->u.lz_rgb.data->num_chunks == 1");
        if (!comp_buf)
            return NULL;
    } else {
        SpiceLZPLTData *plt = &image->u.lz_plt;
        SpicePalette *source = NULL;
        int copied;
        comp_buf = single_chunk (canvas, plt->data, &comp_size,
                                 "image->u.lz_plt.data->num_chunks == 1");
        if (!comp_buf)
            return NULL;
        if (plt->flags & SPICE_BITMAP_FLAGS_PAL_FROM_CACHE) {
            source = canvas->palette_cache ? canvas->palette_cache->ops->get (canvas->palette_cache,
                                                                             plt->palette_id)
                                           : NULL;
        } else if (plt->palette) {
            source = plt->palette;
            if ((plt->flags & SPICE_BITMAP_FLAGS_PAL_CACHE_ME) && canvas->palette_cache)
                canvas->palette_cache->ops->put (canvas->palette_cache, source);
        }
        palette = canvas_get_localized_palette (canvas, source, &copied);
        palette_copied = copied;
        /* A palette image without a usable palette is refused before
         * anything is decoded. */
        if (!palette) {
            canvas_refuse (canvas, __FUNCTION__, "LZ palette image without a usable palette");
            return NULL;
        }
    }

    if (setjmp (canvas->lz_data.jmp_env)) {
        if (palette_copied)
            free (palette);
        if (canvas->lz_data.decode_surface)
            pixman_image_unref (canvas->lz_data.decode_surface);
        canvas->lz_data.decode_surface = NULL;
        decode_warning (canvas, "%s", canvas->lz_data.message_buf);
        return NULL;
    }

    lz_decode_begin (canvas->lz_data.lz, comp_buf, comp_size, &type, &width, &height,
                     &n_comp_pixels, &top_down, palette);
    switch (type) {
    case LZ_IMAGE_TYPE_RGBA:
        as_type = LZ_IMAGE_TYPE_RGBA;
        pixman_format = PIXMAN_a8r8g8b8;
        bytes_per_pixel = 4;
        break;
    case LZ_IMAGE_TYPE_RGB16:
        if (!want_original && (canvas->format == SPICE_SURFACE_FMT_32_xRGB ||
                               canvas->format == SPICE_SURFACE_FMT_32_ARGB)) {
            as_type = LZ_IMAGE_TYPE_RGB32;
            pixman_format = PIXMAN_x8r8g8b8;
            bytes_per_pixel = 4;
        } else {
            as_type = LZ_IMAGE_TYPE_RGB16;
            pixman_format = PIXMAN_x1r5g5b5;
            bytes_per_pixel = 2;
        }
        break;
    case LZ_IMAGE_TYPE_A8:
        as_type = LZ_IMAGE_TYPE_A8;
        pixman_format = PIXMAN_a8;
        bytes_per_pixel = 1;
        break;
    case LZ_IMAGE_TYPE_PLT1_LE:
    case LZ_IMAGE_TYPE_PLT1_BE:
    case LZ_IMAGE_TYPE_PLT4_LE:
    case LZ_IMAGE_TYPE_PLT4_BE:
    case LZ_IMAGE_TYPE_PLT8:
    case LZ_IMAGE_TYPE_RGB24:
    case LZ_IMAGE_TYPE_RGB32:
        as_type = LZ_IMAGE_TYPE_RGB32;
        pixman_format = PIXMAN_x8r8g8b8;
        bytes_per_pixel = 4;
        break;
    default:
        if (palette_copied)
            free (palette);
        canvas_refuse (canvas, __FUNCTION__, "should not be reached");
        canvas->status = CANVAS_STATUS_REFUSED;
        return NULL;
    }
    if (IS_IMAGE_TYPE_PLT[type] && image->descriptor.type != SPICE_IMAGE_TYPE_LZ_PLT) {
        /* A palette stream inside an RGB image has no palette to use. */
        canvas_refuse (canvas, __FUNCTION__, "LZ palette stream in an RGB image");
        return NULL;
    }
    if ((unsigned) width != image->descriptor.width ||
        (unsigned) height != image->descriptor.height ||
        (image->descriptor.type != SPICE_IMAGE_TYPE_LZ_PLT &&
         (int64_t) n_comp_pixels != (int64_t) width * height) ||
        height <= 0 || n_comp_pixels % height != 0) {
        if (palette_copied)
            free (palette);
        canvas_refuse (canvas, __FUNCTION__, "LZ header does not match the image");
        return NULL;
    }
    /* rows written one after the other: only a top-down image whose rows
     * are as long as the target's can go there */
    surface = NULL;
    if (top_down && n_comp_pixels / height == width &&
        (int64_t) canvas->target.stride == (int64_t) width * bytes_per_pixel)
        surface = canvas->lz_data.decode_surface = target_view (canvas, pixman_format, width, height);
    if (!surface)
        surface = alloc_lz_image_surface (&canvas->lz_data.decode_surface, pixman_format, width,
                                          height, n_comp_pixels, top_down);
    if (!surface) {
        if (palette_copied)
            free (palette);
        decode_warning (canvas, "create surface failed");
        return NULL;
    }
    lz_decode (canvas->lz_data.lz, as_type, memory_start (surface));
    spread_rows (memory_start (surface), (size_t) (n_comp_pixels / height) * bytes_per_pixel,
                 (size_t) ABS (pixman_image_get_stride (surface)), height);
    if (palette_copied)
        free (palette);
    canvas->lz_data.decode_surface = NULL;
    return surface;
}

/* ---- GLZ ------------------------------------------------------------------ */

static pixman_image_t *
canvas_get_glz_rgb_common (SpiceCanvas *canvas, uint8_t *data, size_t size)
{
    if (!canvas->glz_data.decoder) {
        canvas_refuse (canvas, "canvas_get_glz", "condition `%s' failed",
                       "canvas->glz_data.decoder != NULL");
        return NULL;
    }
    canvas->glz_data.decode_surface = NULL;
    if (!canvas->glz_data.decoder->ops->decode (canvas->glz_data.decoder, data, size, NULL,
                                                &canvas->glz_data.decode_surface) ||
        !canvas->glz_data.decode_surface) {
        if (canvas->glz_data.decode_surface)
            pixman_image_unref (canvas->glz_data.decode_surface);
        canvas->glz_data.decode_surface = NULL;
        decode_warning (canvas, "GLZ image refused");
        return NULL;
    }
    pixman_image_t *surface = canvas->glz_data.decode_surface;
    canvas->glz_data.decode_surface = NULL;
    return surface;
}

static pixman_image_t *
canvas_get_glz (SpiceCanvas *canvas, SpiceImage *image)
{
    uint32_t size;
    uint8_t *data = single_chunk (canvas, image->u.lz_rgb.data, &size,
                                  "image->u.lz_rgb.data->num_chunks == 1");
    return data ? canvas_get_glz_rgb_common (canvas, data, size) : NULL;
}

static pixman_image_t *
canvas_get_zlib_glz_rgb (SpiceCanvas *canvas, SpiceImage *image)
{
    uint32_t size;
    uint8_t *data, *glz_data;
    pixman_image_t *surface;

    if (!canvas->zlib) {
        canvas_refuse (canvas, __FUNCTION__, "condition `%s' failed", "canvas->zlib != NULL");
        return NULL;
    }
    data = single_chunk (canvas, image->u.zlib_glz.data, &size,
                         "image->u.zlib_glz.data->num_chunks == 1");
    if (!data)
        return NULL;
    uint32_t glz_size = image->u.zlib_glz.glz_data_size;
    if (glz_size > G_MAXINT || size > G_MAXINT ||
        !zlib_decoder_output_size_plausible (size, glz_size)) {
        canvas_refuse (canvas, __FUNCTION__, "implausible inflated size %u for %u bytes",
                       glz_size, size);
        return NULL;
    }
    glz_data = g_try_malloc (glz_size);
    if (!glz_data) {
        canvas_refuse (canvas, __FUNCTION__, "out of memory");
        return NULL;
    }
    if (!canvas->zlib->ops->decode (canvas->zlib, data, (int) size, glz_data, (int) glz_size)) {
        g_free (glz_data);
        decode_warning (canvas, "zlib inflate failed");
        return NULL;
    }
    surface = canvas_get_glz_rgb_common (canvas, glz_data, glz_size);
    g_free (glz_data);
    return surface;
}

/* ---- JPEG ----------------------------------------------------------------- */

static pixman_image_t *
canvas_get_jpeg (SpiceCanvas *canvas, SpiceImage *image)
{
    uint32_t size;
    int width, height;
    uint8_t *data = single_chunk (canvas, image->u.jpeg.data, &size,
                                  "image->u.jpeg.data->num_chunks == 1");
    pixman_image_t *surface;

    if (!data)
        return NULL;
    if (!canvas->jpeg || size == 0 || size > G_MAXINT ||
        !canvas->jpeg->ops->begin_decode (canvas->jpeg, data, (int) size, &width, &height)) {
        decode_warning (canvas, "JPEG image refused");
        return NULL;
    }
    if ((uint32_t) width != image->descriptor.width ||
        (uint32_t) height != image->descriptor.height) {
        canvas_refuse (canvas, __FUNCTION__, "JPEG size does not match the image");
        return NULL;
    }
    surface = target_view (canvas, PIXMAN_x8r8g8b8, width, height);
    if (!surface)
        surface = surface_create (PIXMAN_x8r8g8b8, width, height, 0);
    if (!surface) {
        decode_warning (canvas, "create surface failed");
        return NULL;
    }
    if (!canvas->jpeg->ops->decode (canvas->jpeg, (uint8_t *) pixman_image_get_data (surface),
                                    pixman_image_get_stride (surface),
                                    JPEG_DECODER_FORMAT_32BIT)) {
        pixman_image_unref (surface);
        decode_warning (canvas, "JPEG image refused");
        return NULL;
    }
    return surface;
}

static pixman_image_t *
canvas_get_jpeg_alpha (SpiceCanvas *canvas, SpiceImage *image)
{
    SpiceJPEGAlphaData *ja = &image->u.jpeg_alpha;
    uint32_t size;
    int width, height;
    uint8_t *data = single_chunk (canvas, ja->data, &size,
                                  "image->u.jpeg_alpha.data->num_chunks == 1");
    int alpha_top_down = ja->flags & 1;
    LzImageType lz_alpha_type;
    int lz_alpha_width, lz_alpha_height, n_comp_pixels, lz_alpha_top_down;
    pixman_image_t *surface;

    if (!data)
        return NULL;
    if (ja->jpeg_size == 0 || ja->jpeg_size >= size || size > G_MAXINT || !canvas->jpeg ||
        !canvas->jpeg->ops->begin_decode (canvas->jpeg, data, (int) ja->jpeg_size, &width,
                                          &height)) {
        decode_warning (canvas, "JPEG image refused");
        return NULL;
    }
    if ((uint32_t) width != image->descriptor.width ||
        (uint32_t) height != image->descriptor.height) {
        canvas_refuse (canvas, __FUNCTION__, "JPEG size does not match the image");
        return NULL;
    }
    surface = alloc_lz_image_surface (&canvas->lz_data.decode_surface, PIXMAN_a8r8g8b8, width,
                                      height, (int) ((int64_t) width * height), alpha_top_down);
    canvas->lz_data.decode_surface = NULL;
    if (!surface) {
        decode_warning (canvas, "create surface failed");
        return NULL;
    }
    if (!canvas->jpeg->ops->decode (canvas->jpeg, (uint8_t *) pixman_image_get_data (surface),
                                    pixman_image_get_stride (surface),
                                    JPEG_DECODER_FORMAT_32BIT)) {
        pixman_image_unref (surface);
        decode_warning (canvas, "JPEG image refused");
        return NULL;
    }

    /* The alpha plane has its own recovery point: a codec error here
     * releases the image and yields none. */
    canvas->lz_data.decode_surface = surface;
    if (setjmp (canvas->lz_data.jmp_env)) {
        pixman_image_unref (canvas->lz_data.decode_surface);
        canvas->lz_data.decode_surface = NULL;
        decode_warning (canvas, "%s", canvas->lz_data.message_buf);
        return NULL;
    }
    lz_decode_begin (canvas->lz_data.lz, data + ja->jpeg_size, size - ja->jpeg_size,
                     &lz_alpha_type, &lz_alpha_width, &lz_alpha_height, &n_comp_pixels,
                     &lz_alpha_top_down, NULL);
    if (lz_alpha_type != LZ_IMAGE_TYPE_XXXA || !!lz_alpha_top_down != !!alpha_top_down ||
        lz_alpha_width != width || lz_alpha_height != height ||
        (int64_t) n_comp_pixels != (int64_t) width * height) {
        pixman_image_unref (surface);
        canvas->lz_data.decode_surface = NULL;
        canvas_refuse (canvas, __FUNCTION__, "alpha plane does not match the JPEG picture");
        return NULL;
    }
    lz_decode (canvas->lz_data.lz, LZ_IMAGE_TYPE_XXXA, memory_start (surface));
    canvas->lz_data.decode_surface = NULL;
    return surface;
}

/* ---- LZ4 ------------------------------------------------------------------ */

static pixman_image_t *
canvas_get_lz4 (SpiceCanvas *canvas, SpiceImage *image)
{
    uint32_t size;
    uint8_t *data = linear_data (image->u.lz4.data, &size);
    pixman_format_code_t format;
    int bytes_per_pixel;
    pixman_image_t *surface;

    if (!data || size < 2) {
        decode_warning (canvas, "missing header in LZ4 data");
        return NULL;
    }
    int top_down = data[0] != 0;
    switch (data[1]) {
    case SPICE_BITMAP_FMT_16BIT:
        format = PIXMAN_x1r5g5b5;
        bytes_per_pixel = 2;
        break;
    case SPICE_BITMAP_FMT_24BIT:
        format = PIXMAN_r8g8b8;
        bytes_per_pixel = 3;
        break;
    case SPICE_BITMAP_FMT_32BIT:
        format = PIXMAN_x8r8g8b8;
        bytes_per_pixel = 4;
        break;
    case SPICE_BITMAP_FMT_RGBA:
        format = PIXMAN_a8r8g8b8;
        bytes_per_pixel = 4;
        break;
    default:
        decode_warning (canvas, "unsupported bitmap format %d with LZ4", data[1]);
        return NULL;
    }
    if (image->descriptor.width == 0 || image->descriptor.height == 0 ||
        image->descriptor.width > CANVAS_MAX_SIDE || image->descriptor.height > CANVAS_MAX_SIDE) {
        canvas_refuse (canvas, __FUNCTION__, "unusable LZ4 image size %ux%u",
                       image->descriptor.width, image->descriptor.height);
        return NULL;
    }
    int width = (int) image->descriptor.width, height = (int) image->descriptor.height;
    surface = surface_create (format, width, height, top_down);
    if (!surface) {
        decode_warning (canvas, "create surface failed");
        return NULL;
    }
    size_t abs_stride = (size_t) ABS (pixman_image_get_stride (surface));
    size_t row_bytes = (size_t) width * bytes_per_pixel;
    size_t want = row_bytes * (size_t) height;
    uint8_t *dest = memory_start (surface);
    size_t capacity = abs_stride * (size_t) height, written = 0;
    const uint8_t *in = data + 2, *end = data + size;
    LZ4_streamDecode_t *stream = LZ4_createStreamDecode ();
    int ok = stream != NULL && in < end;

    while (ok && in < end) {
        if (end - in < 4) {
            ok = 0;
            break;
        }
        uint32_t block = ((uint32_t) in[0] << 24) | ((uint32_t) in[1] << 16) |
                         ((uint32_t) in[2] << 8) | in[3];
        in += 4;
        if ((block & 0x80000000u) || block > (size_t) (end - in) || capacity - written == 0) {
            ok = 0;
            break;
        }
        size_t room = MIN (capacity - written, (size_t) G_MAXINT);
        int n = LZ4_decompress_safe_continue (stream, (const char *) in, (char *) dest + written,
                                              (int) block, (int) room);
        if (n <= 0) {
            ok = 0;
            break;
        }
        written += (size_t) n;
        in += block;
    }
    if (stream)
        LZ4_freeStreamDecode (stream);
    /* Every row must be there: a short image would show memory that was
     * never written. */
    if (!ok || written < want) {
        pixman_image_unref (surface);
        decode_warning (canvas, "error decoding LZ4 block");
        return NULL;
    }
    spread_rows (dest, row_bytes, abs_stride, height);
    return surface;
}

/* ---- Plain bitmaps --------------------------------------------------------- */

static int
bitmap_bits_per_pixel (int format)
{
    static const int bpp[] = {0, 1, 1, 4, 4, 8, 16, 24, 32, 32, 8};
    return format > 0 && format <= SPICE_BITMAP_FMT_8BIT_A ? bpp[format] : 0;
}

static pixman_image_t *
canvas_get_bits (SpiceCanvas *canvas, SpiceBitmap *bitmap, int want_original)
{
    SpicePalette *palette = NULL;
    int palette_from_cache = 0;
    pixman_format_code_t format;
    pixman_image_t *image = NULL;
    uint32_t size = 0;
    uint8_t *data;
    int bpp = bitmap_bits_per_pixel (bitmap->format);

    if (bitmap->flags & SPICE_BITMAP_FLAGS_PAL_FROM_CACHE) {
        if (canvas->palette_cache) {
            palette = canvas->palette_cache->ops->get (canvas->palette_cache, bitmap->palette_id);
            palette_from_cache = palette != NULL;
        }
    } else if (bitmap->palette) {
        palette = bitmap->palette;
        if ((bitmap->flags & SPICE_BITMAP_FLAGS_PAL_CACHE_ME) && canvas->palette_cache)
            canvas->palette_cache->ops->put (canvas->palette_cache, palette);
    }

    data = linear_data (bitmap->data, &size);
    /* Size and stride checked against the data that arrived. */
    uint64_t row_bytes = ((uint64_t) bitmap->x * (uint64_t) bpp + 7) / 8;
    if (bpp == 0) {
        canvas_refuse (canvas, __FUNCTION__, "Unknown bitmap format %d", bitmap->format);
        goto out;
    }
    if (!data || bitmap->x == 0 || bitmap->y == 0 || bitmap->x > CANVAS_MAX_SIDE ||
        bitmap->y > CANVAS_MAX_SIDE || bitmap->stride < row_bytes || bitmap->stride > G_MAXINT ||
        (uint64_t) bitmap->stride * (bitmap->y - 1) + row_bytes > size) {
        canvas_refuse (canvas, __FUNCTION__, "bitmap %ux%u, stride %u does not fit %u bytes",
                       bitmap->x, bitmap->y, bitmap->stride, size);
        goto out;
    }

    if (want_original) {
        format = spice_bitmap_format_to_pixman (bitmap->format, canvas->format);
    } else {
        format = canvas_pixman_format (canvas);
        if (bitmap->format == SPICE_BITMAP_FMT_RGBA && format == PIXMAN_x8r8g8b8)
            format = PIXMAN_a8r8g8b8;
        else if (bitmap->format != SPICE_BITMAP_FMT_RGBA && format == PIXMAN_a8r8g8b8)
            format = PIXMAN_x8r8g8b8;
    }
    if (!format) {
        canvas_refuse (canvas, __FUNCTION__, "no pixel format for bitmap format %d",
                       bitmap->format);
        goto out;
    }
    image = surface_create (format, (int) bitmap->x, (int) bitmap->y, 0);
    if (!image) {
        decode_warning (canvas, "create surface failed");
        goto out;
    }
    if (!spice_bitmap_convert_to_pixman (format, image, bitmap->format, bitmap->flags,
                                         (int) bitmap->x, (int) bitmap->y, data,
                                         (int) bitmap->stride, canvas->format, palette)) {
        pixman_image_unref (image);
        image = NULL;
        if (!palette && (bitmap->flags & SPICE_BITMAP_FLAGS_PAL_FROM_CACHE))
            canvas_refuse (canvas, __FUNCTION__, "bitmap of format %d cannot be converted: its palette %"
                           G_GUINT64_FORMAT " is not in the cache", bitmap->format, (guint64) bitmap->palette_id);
        else
            canvas_refuse (canvas, __FUNCTION__, "bitmap of format %d cannot be converted%s", bitmap->format,
                           palette ? "" : " without a palette");
    }
out:
    if (palette_from_cache)
        canvas->palette_cache->ops->release (canvas->palette_cache, palette);
    return image;
}

/* ---- Retrieval ------------------------------------------------------------ */

static int
has_side_effect_without_produce (SpiceImage *image)
{
    switch (image->descriptor.type) {
    case SPICE_IMAGE_TYPE_BITMAP:
        return image->u.bitmap.palette &&
               (image->u.bitmap.flags & SPICE_BITMAP_FLAGS_PAL_CACHE_ME);
    case SPICE_IMAGE_TYPE_LZ_PLT:
        return image->u.lz_plt.palette && (image->u.lz_plt.flags & SPICE_BITMAP_FLAGS_PAL_CACHE_ME);
    case SPICE_IMAGE_TYPE_GLZ_RGB:
    case SPICE_IMAGE_TYPE_ZLIB_GLZ_RGB:
        return 1;
    default:
        return 0;
    }
}

pixman_image_t *
canvas_get_image_internal (SpiceCanvas *canvas, SpiceImage *image, int keep_original, int produce)
{
    pixman_image_t *surface = NULL;
    SpiceImageDescriptor *descriptor;
    int cache_me, cache_replace;

    if (!image) {
        canvas_refuse (canvas, __FUNCTION__, "missing image");
        return NULL;
    }
    descriptor = &image->descriptor;
    cache_me = (descriptor->flags & SPICE_IMAGE_FLAGS_CACHE_ME) != 0;
    cache_replace = (descriptor->flags & SPICE_IMAGE_FLAGS_CACHE_REPLACE_ME) != 0;
    if (!canvas->image_cache)
        cache_me = cache_replace = 0;

    if (!produce && !cache_me && !cache_replace && !has_side_effect_without_produce (image))
        return NULL;
    if (cache_me || cache_replace)
        keep_original = 1;

    switch (descriptor->type) {
    case SPICE_IMAGE_TYPE_QUIC:
        surface = canvas_get_quic (canvas, image, keep_original);
        break;
    case SPICE_IMAGE_TYPE_LZ_PLT:
    case SPICE_IMAGE_TYPE_LZ_RGB:
        surface = canvas_get_lz (canvas, image, keep_original);
        break;
    case SPICE_IMAGE_TYPE_GLZ_RGB:
        surface = canvas_get_glz (canvas, image);
        break;
    case SPICE_IMAGE_TYPE_ZLIB_GLZ_RGB:
        surface = canvas_get_zlib_glz_rgb (canvas, image);
        break;
    case SPICE_IMAGE_TYPE_JPEG:
        surface = canvas_get_jpeg (canvas, image);
        break;
    case SPICE_IMAGE_TYPE_JPEG_ALPHA:
        surface = canvas_get_jpeg_alpha (canvas, image);
        break;
    case SPICE_IMAGE_TYPE_LZ4:
        surface = canvas_get_lz4 (canvas, image);
        break;
    case SPICE_IMAGE_TYPE_FROM_CACHE:
        surface = canvas->image_cache
                      ? canvas->image_cache->ops->get (canvas->image_cache, descriptor->id)
                      : NULL;
        break;
    case SPICE_IMAGE_TYPE_FROM_CACHE_LOSSLESS:
        surface = canvas->image_cache ? canvas->image_cache->ops->get_lossless (canvas->image_cache,
                                                                               descriptor->id)
                                      : NULL;
        break;
    case SPICE_IMAGE_TYPE_BITMAP:
        surface = canvas_get_bits (canvas, &image->u.bitmap, keep_original);
        break;
    case SPICE_IMAGE_TYPE_SURFACE: {
        /* A surface read while it is drawn on (the canvas's own): a copy,
         * so that reading never overlaps writing. */
        SpiceCanvas *other = canvas->surfaces ? canvas->surfaces->ops->get (
                                                    canvas->surfaces, image->u.surface.surface_id)
                                              : NULL;
        if (other) {
            surface = surface_create (recorded_format (other->image), other->width,
                                      other->height, 1);
            if (surface)
                pixman_image_composite32 (PIXMAN_OP_SRC, other->image, NULL, surface, 0, 0, 0, 0,
                                          0, 0, other->width, other->height);
            break;
        }
        canvas_refuse (canvas, "get_surface_from_canvas", "image of surface %u, which the canvas cannot find",
                       image->u.surface.surface_id);
        break;
    }
    default:
        canvas_refuse (canvas, "get_surface_from_canvas", "image of unknown type %d", descriptor->type);
        break;
    }
    if (!surface) {
        /* a decoder's refusal was counted already; an image the cache does
         * not hold (never sent, or refused by its bound) is one here */
        canvas_refuse (canvas, __FUNCTION__, "image %" G_GUINT64_FORMAT " of type %d is not available",
                       descriptor->id, descriptor->type);
        return NULL;
    }

    pixman_format_code_t surface_format = recorded_format (surface);
    int from_cache = descriptor->type == SPICE_IMAGE_TYPE_FROM_CACHE ||
                     descriptor->type == SPICE_IMAGE_TYPE_FROM_CACHE_LOSSLESS;
    int lossy = descriptor->type == SPICE_IMAGE_TYPE_JPEG ||
                descriptor->type == SPICE_IMAGE_TYPE_JPEG_ALPHA;

    if ((descriptor->flags & SPICE_IMAGE_FLAGS_HIGH_BITS_SET) && !from_cache &&
        surface_format == PIXMAN_x8r8g8b8)
        spice_pixman_fill_rect_rop (surface, 0, 0, pixman_image_get_width (surface),
                                    pixman_image_get_height (surface), 0xff000000u, SPICE_ROP_OR);

    if (cache_me && !from_cache) {
        if (lossy)
            canvas->image_cache->ops->put_lossy (canvas->image_cache, descriptor->id, surface);
        else
            canvas->image_cache->ops->put (canvas->image_cache, descriptor->id, surface);
    } else if (cache_replace) {
        if (lossy) {
            pixman_image_unref (surface);
            canvas_refuse (canvas, __FUNCTION__, "invalid cache replace request: the image is lossy");
            return NULL;
        }
        canvas->image_cache->ops->replace_lossy (canvas->image_cache, descriptor->id, surface);
    }

    if (!produce) {
        pixman_image_unref (surface);
        return NULL;
    }
    if (keep_original)
        return surface;

    pixman_format_code_t wanted = canvas_pixman_format (canvas);
    if (surface_format == PIXMAN_a8r8g8b8 && wanted == PIXMAN_x8r8g8b8)
        wanted = PIXMAN_a8r8g8b8;
    else if (surface_format != PIXMAN_a8r8g8b8 && wanted == PIXMAN_a8r8g8b8)
        wanted = PIXMAN_x8r8g8b8;
    if (wanted != surface_format) {
        int w = pixman_image_get_width (surface), h = pixman_image_get_height (surface);
        pixman_image_t *converted = surface_create (wanted, w, h, 1);
        if (!converted) {
            pixman_image_unref (surface);
            decode_warning (canvas, "create surface failed");
            return NULL;
        }
        pixman_image_composite32 (PIXMAN_OP_SRC, surface, NULL, converted, 0, 0, 0, 0, 0, 0, w, h);
        pixman_image_unref (surface);
        surface = converted;
    }
    return surface;
}

pixman_image_t *
canvas_get_image_from_self (SpiceCanvas *canvas, int x, int y, int width, int height, int opaque)
{
    pixman_format_code_t format = canvas_pixman_format (canvas);
    SpiceRect area;

    if (opaque) {
        pixman_format_code_t opaque_format =
            (pixman_format_code_t) ((uint32_t) format & ~(0xfu << 12));
        if (!pixman_format_supported_destination (opaque_format)) {
            canvas_refuse (canvas, __FUNCTION__, "condition `%s' failed",
                           "pixman_format_supported_destination (format)");
            return NULL;
        }
    }
    if (width <= 0 || height <= 0 || width > CANVAS_MAX_SIDE || height > CANVAS_MAX_SIDE) {
        canvas_refuse (canvas, __FUNCTION__, "condition `%s' failed", "surface != NULL");
        return NULL;
    }
    pixman_image_t *surface = pixman_image_create_bits (format, width, height, NULL, 0);
    if (!surface) {
        canvas_refuse (canvas, __FUNCTION__, "condition `%s' failed", "surface != NULL");
        return NULL;
    }
    area.left = x;
    area.top = y;
    area.right = (int32_t) MIN ((int64_t) x + width, G_MAXINT32);
    area.bottom = (int32_t) MIN ((int64_t) y + height, G_MAXINT32);
    canvas->ops->read_bits (canvas, (uint8_t *) pixman_image_get_data (surface),
                            pixman_image_get_stride (surface), &area);
    return surface;
}

/* ---- Masks ----------------------------------------------------------------- */

static pixman_image_t *
canvas_get_bitmap_mask (SpiceCanvas *canvas, SpiceBitmap *bitmap, int invers)
{
    uint32_t size = 0;
    uint8_t *data = linear_data (bitmap->data, &size);
    uint64_t line_size = ((uint64_t) bitmap->x + 7) / 8;
    pixman_image_t *surface;

    if (bitmap->format != SPICE_BITMAP_FMT_1BIT_LE && bitmap->format != SPICE_BITMAP_FMT_1BIT_BE) {
        canvas_refuse (canvas, __FUNCTION__, "should not be reached");
        canvas->status = CANVAS_STATUS_REFUSED;
        return NULL;
    }
    if (!data || bitmap->x == 0 || bitmap->y == 0 || bitmap->x > CANVAS_MAX_SIDE ||
        bitmap->y > CANVAS_MAX_SIDE || bitmap->stride < line_size ||
        (uint64_t) bitmap->stride * (bitmap->y - 1) + line_size > size) {
        canvas_refuse (canvas, __FUNCTION__, "mask bitmap %ux%u, stride %u does not fit %u bytes",
                       bitmap->x, bitmap->y, bitmap->stride, size);
        return NULL;
    }
    surface = surface_create (PIXMAN_a1, (int) bitmap->x, (int) bitmap->y, 1);
    if (!surface) {
        decode_warning (canvas, "create surface failed");
        return NULL;
    }
    uint8_t *dest = (uint8_t *) pixman_image_get_data (surface);
    int dest_stride = pixman_image_get_stride (surface);
    if (!(bitmap->flags & SPICE_BITMAP_FLAGS_TOP_DOWN)) {
        dest += (ptrdiff_t) dest_stride * (bitmap->y - 1);
        dest_stride = -dest_stride;
    }
    const uint8_t *src = data;
    for (uint32_t row = 0; row < bitmap->y; row++, src += bitmap->stride, dest += dest_stride) {
        for (uint64_t i = 0; i < line_size; i++) {
            uint8_t b = bitmap->format == SPICE_BITMAP_FMT_1BIT_BE ? revers[src[i]] : src[i];
            dest[i] = invers ? (uint8_t) ~b : b;
        }
    }
    return surface;
}

static pixman_image_t *
canvas_get_mask (SpiceCanvas *canvas, SpiceQMask *mask, int *needs_invert)
{
    SpiceImage *image = mask->bitmap;
    pixman_image_t *surface = NULL;
    int cache_me;

    *needs_invert = 0;
    if (!image)
        return NULL;
    cache_me = (image->descriptor.flags & SPICE_IMAGE_FLAGS_CACHE_ME) && canvas->image_cache;

    switch (image->descriptor.type) {
    case SPICE_IMAGE_TYPE_SURFACE: {
        SpiceCanvas *other = canvas->surfaces ? canvas->surfaces->ops->get (
                                                    canvas->surfaces, image->u.surface.surface_id)
                                              : NULL;
        if (other) {
            *needs_invert = mask->flags & SPICE_MASK_FLAGS_INVERS;
            return other->ops->get_image (other, 0);
        }
        canvas_refuse (canvas, __FUNCTION__, "should not be reached");
        return NULL;
    }
    case SPICE_IMAGE_TYPE_BITMAP: {
        int invert_here = (mask->flags & SPICE_MASK_FLAGS_INVERS) && !cache_me;
        surface = canvas_get_bitmap_mask (canvas, &image->u.bitmap, invert_here);
        *needs_invert = (mask->flags & SPICE_MASK_FLAGS_INVERS) && !invert_here;
        break;
    }
    case SPICE_IMAGE_TYPE_FROM_CACHE:
        surface = canvas->image_cache
                      ? canvas->image_cache->ops->get (canvas->image_cache, image->descriptor.id)
                      : NULL;
        *needs_invert = mask->flags & SPICE_MASK_FLAGS_INVERS;
        break;
    case SPICE_IMAGE_TYPE_FROM_CACHE_LOSSLESS:
        surface = canvas->image_cache ? canvas->image_cache->ops->get_lossless (
                                            canvas->image_cache, image->descriptor.id)
                                      : NULL;
        *needs_invert = mask->flags & SPICE_MASK_FLAGS_INVERS;
        break;
    default:
        canvas_refuse (canvas, __FUNCTION__, "should not be reached");
        return NULL;
    }
    if (surface && cache_me)
        canvas->image_cache->ops->put (canvas->image_cache, image->descriptor.id, surface);
    return surface;
}

void
canvas_mask_pixman (SpiceCanvas *canvas, pixman_region32_t *dest_region, SpiceQMask *mask, int x,
                    int y)
{
    int needs_invert;
    pixman_image_t *image;

    if (!mask || !mask->bitmap)
        return;
    image = canvas_get_mask (canvas, mask, &needs_invert);
    if (!image || pixman_image_get_format (image) != PIXMAN_a1) {
        /* A mask that cannot be had (or is not 1 bit per pixel) hides
         * everything: the command is refused rather than drawn unmasked. */
        if (image)
            pixman_image_unref (image);
        pixman_region32_clear (dest_region);
        canvas_refuse (canvas, __FUNCTION__, "mask refused");
        return;
    }
    int mask_width = pixman_image_get_width (image), mask_height = pixman_image_get_height (image);
    const pixman_box32_t *ext = pixman_region32_extents (dest_region);
    int64_t ox = (int64_t) x - mask->pos.x, oy = (int64_t) y - mask->pos.y;
    /* The part of the mask under the drawing, clamped to the mask first: a
     * drawing beside the mask covers none of it. */
    int64_t x0 = CLAMP ((int64_t) ext->x1 - ox, 0, mask_width);
    int64_t y0 = CLAMP ((int64_t) ext->y1 - oy, 0, mask_height);
    int64_t x1 = CLAMP ((int64_t) ext->x2 - ox, x0, mask_width);
    int64_t y1 = CLAMP ((int64_t) ext->y2 - oy, y0, mask_height);

    pixman_region32_t mask_region;
    if (x1 > x0 && y1 > y0) {
        /* The view starts on a 32-bit word of the mask's rows; rounding down
         * stays inside the mask. */
        x0 &= ~(int64_t) 31;
        uint8_t *data = (uint8_t *) pixman_image_get_data (image);
        int stride = pixman_image_get_stride (image);
        pixman_image_t *view = pixman_image_create_bits (
            PIXMAN_a1, (int) (x1 - x0), (int) (y1 - y0),
            (uint32_t *) (data + y0 * stride + x0 / 8), stride);
        pixman_region32_init_from_image (&mask_region, view);
        pixman_image_unref (view);
        if (needs_invert) {
            pixman_box32_t all = {0, 0, (int32_t) (x1 - x0), (int32_t) (y1 - y0)};
            pixman_region32_inverse (&mask_region, &mask_region, &all);
        }
        pixman_region32_translate (&mask_region, (int) (ox + x0), (int) (oy + y0));
    } else {
        pixman_region32_init (&mask_region);
    }
    pixman_region32_intersect (dest_region, dest_region, &mask_region);
    pixman_region32_fini (&mask_region);
    pixman_image_unref (image);
}

/* ---- ROP descriptors and brushes ------------------------------------------ */

int
ropd_descriptor_to_rop (int desc, int src_input, int dest_input)
{
    int invert_masks[] = {SPICE_ROPD_INVERS_SRC, SPICE_ROPD_INVERS_BRUSH, SPICE_ROPD_INVERS_DEST};
    int s_inv = (desc & invert_masks[src_input]) != 0;
    int d_inv = (desc & invert_masks[dest_input]) != 0;
    int r_inv = (desc & SPICE_ROPD_INVERS_RES) != 0;

    if (desc & SPICE_ROPD_OP_PUT)
        return s_inv != r_inv ? SPICE_ROP_COPY_INVERTED : SPICE_ROP_COPY;
    if (desc & SPICE_ROPD_OP_OR) {
        static const int table[2][2][2] = {
            /* s d r */
            {{SPICE_ROP_OR, SPICE_ROP_NOR}, {SPICE_ROP_OR_REVERSE, SPICE_ROP_AND_INVERTED}},
            {{SPICE_ROP_OR_INVERTED, SPICE_ROP_AND_REVERSE}, {SPICE_ROP_NAND, SPICE_ROP_AND}},
        };
        return table[s_inv][d_inv][r_inv];
    }
    if (desc & SPICE_ROPD_OP_AND) {
        static const int table[2][2][2] = {
            {{SPICE_ROP_AND, SPICE_ROP_NAND}, {SPICE_ROP_AND_REVERSE, SPICE_ROP_OR_INVERTED}},
            {{SPICE_ROP_AND_INVERTED, SPICE_ROP_OR_REVERSE}, {SPICE_ROP_NOR, SPICE_ROP_OR}},
        };
        return table[s_inv][d_inv][r_inv];
    }
    if (desc & SPICE_ROPD_OP_XOR)
        return ((s_inv + d_inv + r_inv) % 2 == 0) ? SPICE_ROP_XOR : SPICE_ROP_EQUIV;
    if (desc & SPICE_ROPD_OP_BLACKNESS)
        return SPICE_ROP_CLEAR;
    if (desc & SPICE_ROPD_OP_WHITENESS)
        return SPICE_ROP_SET;
    if (desc & SPICE_ROPD_OP_INVERS)
        return SPICE_ROP_INVERT;
    return SPICE_ROP_COPY;
}

static SpiceCanvas *
surface_canvas (SpiceCanvas *canvas, SpiceImage *image)
{
    if (!image || image->descriptor.type != SPICE_IMAGE_TYPE_SURFACE || !canvas->surfaces)
        return NULL;
    SpiceCanvas *other = canvas->surfaces->ops->get (canvas->surfaces, image->u.surface.surface_id);
    /* The canvas's own pixels are read from a copy (canvas_get_image_internal). */
    return other == canvas ? NULL : other;
}

/* Retrieval for the side effects only (caches, GLZ window). */
static void
touch_image (SpiceCanvas *canvas, SpiceImage *image)
{
    int status = canvas->status;
    if (image && image->descriptor.type != SPICE_IMAGE_TYPE_SURFACE)
        canvas_get_image_internal (canvas, image, 1, 0);
    canvas->status = status;
}

static void
touch_brush (SpiceCanvas *canvas, SpiceBrush *brush)
{
    if (brush->type == SPICE_BRUSH_TYPE_PATTERN)
        touch_image (canvas, brush->u.pattern.pat);
}

static void
draw_brush (SpiceCanvas *canvas, pixman_region32_t *region, SpiceBrush *brush, int rop)
{
    int n_rects;
    pixman_box32_t *rects = pixman_region32_rectangles (region, &n_rects);

    switch (brush->type) {
    case SPICE_BRUSH_TYPE_NONE:
        canvas->ops->fill_solid_rects_rop (canvas, rects, n_rects, 0, rop);
        break;
    case SPICE_BRUSH_TYPE_SOLID:
        if (rop == SPICE_ROP_COPY)
            canvas->ops->fill_solid_rects (canvas, rects, n_rects, brush->u.color);
        else
            canvas->ops->fill_solid_rects_rop (canvas, rects, n_rects, brush->u.color, rop);
        break;
    case SPICE_BRUSH_TYPE_PATTERN: {
        SpicePattern *pattern = &brush->u.pattern;
        SpiceCanvas *other = surface_canvas (canvas, pattern->pat);
        if (other) {
            if (spice_pixman_image_get_bpp (other->image) !=
                spice_pixman_image_get_bpp (canvas->image)) {
                canvas_refuse (canvas, __FUNCTION__, "pattern surface of another depth");
                break;
            }
            if (rop == SPICE_ROP_COPY)
                canvas->ops->fill_tiled_rects_from_surface (canvas, rects, n_rects, other,
                                                            pattern->pos.x, pattern->pos.y);
            else
                canvas->ops->fill_tiled_rects_rop_from_surface (canvas, rects, n_rects, other,
                                                                pattern->pos.x, pattern->pos.y,
                                                                rop);
            break;
        }
        pixman_image_t *tile = canvas_get_image_internal (canvas, pattern->pat, 0, 1);
        if (!tile) {
            canvas_refuse (canvas, __FUNCTION__, "condition `%s' failed", "tile != NULL");
            break;
        }
        if (spice_pixman_image_get_bpp (tile) != spice_pixman_image_get_bpp (canvas->image)) {
            canvas_refuse (canvas, __FUNCTION__, "pattern of another depth");
        } else if (rop == SPICE_ROP_COPY) {
            canvas->ops->fill_tiled_rects (canvas, rects, n_rects, tile, pattern->pos.x,
                                           pattern->pos.y);
        } else {
            canvas->ops->fill_tiled_rects_rop (canvas, rects, n_rects, tile, pattern->pos.x,
                                               pattern->pos.y, rop);
        }
        pixman_image_unref (tile);
        break;
    }
    default:
        canvas_refuse (canvas, __FUNCTION__, "should not be reached");
        canvas->status = CANVAS_STATUS_REFUSED;
        break;
    }
}

/* ---- The common frame ------------------------------------------------------- */

/* The box as a region, limited to the canvas (the group region lies inside
 * it anyway), clipped, and masked when a mask is given. */
static void
command_region (SpiceCanvas *canvas, pixman_region32_t *region, const SpiceRect *bbox,
                SpiceClip *clip, SpiceQMask *mask)
{
    int64_t x1 = MAX ((int64_t) bbox->left, 0), y1 = MAX ((int64_t) bbox->top, 0);
    int64_t x2 = MIN ((int64_t) bbox->right, canvas->width);
    int64_t y2 = MIN ((int64_t) bbox->bottom, canvas->height);

    canvas->status = CANVAS_STATUS_OK;
    if (x2 > x1 && y2 > y1)
        pixman_region32_init_rect (region, (int) x1, (int) y1, (unsigned) (x2 - x1),
                                   (unsigned) (y2 - y1));
    else
        pixman_region32_init (region);
    canvas_clip_pixman (canvas, region, clip);
    if (mask && pixman_region32_not_empty (region))
        canvas_mask_pixman (canvas, region, mask, bbox->left, bbox->top);
}

static int
rect_size (const SpiceRect *r, int *width, int *height)
{
    int64_t w = (int64_t) r->right - r->left, h = (int64_t) r->bottom - r->top;
    if (w <= 0 || h <= 0 || w > G_MAXINT || h > G_MAXINT)
        return 0;
    *width = (int) w;
    *height = (int) h;
    return 1;
}

static int
fits_int (int64_t v)
{
    return v >= G_MININT && v <= G_MAXINT;
}

static int
same_depth (SpiceCanvas *canvas, pixman_image_t *image, const char *function)
{
    if (spice_pixman_image_get_bpp (image) == spice_pixman_image_get_bpp (canvas->image))
        return 1;
    canvas_refuse (canvas, function, "source of %d bits per pixel on a canvas of %d",
                   spice_pixman_image_get_bpp (image), spice_pixman_image_get_bpp (canvas->image));
    return 0;
}

/* ---- Fill, copy, opaque ----------------------------------------------------- */

void
canvas_draw_fill (SpiceCanvas *canvas, SpiceRect *bbox, SpiceClip *clip, SpiceFill *fill)
{
    pixman_region32_t region;

    command_region (canvas, &region, bbox, clip, &fill->mask);
    if (!pixman_region32_not_empty (&region)) {
        touch_brush (canvas, &fill->brush);
    } else {
        draw_brush (canvas, &region, &fill->brush,
                    ropd_descriptor_to_rop (fill->rop_descriptor, ROP_INPUT_BRUSH, ROP_INPUT_DEST));
    }
    pixman_region32_fini (&region);
}

/* A plain copy of a whole QUIC, LZ or JPEG image onto a 32-bit xRGB canvas,
 * unclipped and kept nowhere else: the decoder may write the image straight
 * into the canvas, which is what copying it there would give. */
static int
decodes_in_place (SpiceCanvas *canvas, pixman_region32_t *region, const SpiceRect *bbox,
                  SpiceImage *image, const SpiceRect *src_area, int rop)
{
    const pixman_box32_t *extents;

    if (rop != SPICE_ROP_COPY || !image || canvas->format != SPICE_SURFACE_FMT_32_xRGB ||
        pixman_image_get_format (canvas->image) != PIXMAN_x8r8g8b8)
        return 0;
    switch (image->descriptor.type) {
    case SPICE_IMAGE_TYPE_QUIC:
    case SPICE_IMAGE_TYPE_LZ_RGB:
    case SPICE_IMAGE_TYPE_LZ_PLT:
    case SPICE_IMAGE_TYPE_JPEG:
        break;
    default:
        return 0;
    }
    if (image->descriptor.flags & (SPICE_IMAGE_FLAGS_CACHE_ME | SPICE_IMAGE_FLAGS_CACHE_REPLACE_ME |
                                   SPICE_IMAGE_FLAGS_HIGH_BITS_SET))
        return 0;
    if (src_area->left != 0 || src_area->top != 0 ||
        (int64_t) src_area->right != (int64_t) image->descriptor.width ||
        (int64_t) src_area->bottom != (int64_t) image->descriptor.height)
        return 0;
    if (pixman_region32_n_rects (region) != 1)
        return 0;
    extents = pixman_region32_extents (region);
    return extents->x1 == bbox->left && extents->y1 == bbox->top && extents->x2 == bbox->right &&
           extents->y2 == bbox->bottom;
}

/* Draws the source of a copy-like command into the region with rop. */
static void
draw_source (SpiceCanvas *canvas, const char *function, pixman_region32_t *region,
             const SpiceRect *bbox, SpiceImage *src_bitmap, const SpiceRect *src_area,
             int scale_mode, int rop)
{
    int box_w, box_h, src_w, src_h;
    SpiceCanvas *other = surface_canvas (canvas, src_bitmap);
    pixman_image_t *src_image = NULL;
    int in_place = 0;

    if (!rect_size (bbox, &box_w, &box_h)) {
        canvas_refuse (canvas, function, "empty or oversized box");
        return;
    }
    int same_size = rect_size (src_area, &src_w, &src_h) && src_w == box_w && src_h == box_h;
    int64_t ox = (int64_t) bbox->left - src_area->left, oy = (int64_t) bbox->top - src_area->top;
    if (same_size && (!fits_int (ox) || !fits_int (oy))) {
        canvas_refuse (canvas, function, "source area out of range");
        return;
    }
    if (!same_size && !rect_size (src_area, &src_w, &src_h)) {
        canvas_refuse (canvas, function, "empty source area");
        return;
    }
    if (other) {
        if (!same_depth (canvas, other->image, function))
            return;
    } else {
        if (same_size && decodes_in_place (canvas, region, bbox, src_bitmap, src_area, rop)) {
            int stride = pixman_image_get_stride (canvas->image);
            canvas->target.data = (uint8_t *) pixman_image_get_data (canvas->image) +
                                  (ptrdiff_t) bbox->top * stride + (ptrdiff_t) bbox->left * 4;
            canvas->target.stride = stride;
            canvas->target.width = box_w;
            canvas->target.height = box_h;
            canvas->target.used = 0;
        }
        src_image = canvas_get_image_internal (canvas, src_bitmap, 0, 1);
        in_place = canvas->target.used;
        memset (&canvas->target, 0, sizeof canvas->target);
        if (!src_image) {
            canvas_refuse (canvas, function, "condition `%s' failed", "src_image != NULL");
            return;
        }
        if (in_place) {
            /* decoded where it was to be copied */
            pixman_image_unref (src_image);
            return;
        }
        if (!same_depth (canvas, src_image, function)) {
            pixman_image_unref (src_image);
            return;
        }
    }
    if (same_size) {
        if (other) {
            if (rop == SPICE_ROP_COPY)
                canvas->ops->blit_image_from_surface (canvas, region, other, (int) ox, (int) oy);
            else
                canvas->ops->blit_image_rop_from_surface (canvas, region, other, (int) ox,
                                                          (int) oy, rop);
        } else {
            if (rop == SPICE_ROP_COPY)
                canvas->ops->blit_image (canvas, region, src_image, (int) ox, (int) oy);
            else
                canvas->ops->blit_image_rop (canvas, region, src_image, (int) ox, (int) oy, rop);
        }
    } else {
        if (other) {
            if (rop == SPICE_ROP_COPY)
                canvas->ops->scale_image_from_surface (canvas, region, other, src_area->left,
                                                       src_area->top, src_w, src_h, bbox->left,
                                                       bbox->top, box_w, box_h, scale_mode);
            else
                canvas->ops->scale_image_rop_from_surface (canvas, region, other, src_area->left,
                                                           src_area->top, src_w, src_h,
                                                           bbox->left, bbox->top, box_w, box_h,
                                                           scale_mode, rop);
        } else {
            if (rop == SPICE_ROP_COPY)
                canvas->ops->scale_image (canvas, region, src_image, src_area->left, src_area->top,
                                          src_w, src_h, bbox->left, bbox->top, box_w, box_h,
                                          scale_mode);
            else
                canvas->ops->scale_image_rop (canvas, region, src_image, src_area->left,
                                              src_area->top, src_w, src_h, bbox->left, bbox->top,
                                              box_w, box_h, scale_mode, rop);
        }
    }
    if (src_image)
        pixman_image_unref (src_image);
}

void
canvas_draw_copy (SpiceCanvas *canvas, SpiceRect *bbox, SpiceClip *clip, SpiceCopy *copy)
{
    pixman_region32_t region;

    command_region (canvas, &region, bbox, clip, &copy->mask);
    if (!pixman_region32_not_empty (&region))
        touch_image (canvas, copy->src_bitmap);
    else
        draw_source (canvas, "canvas_draw_copy", &region, bbox, copy->src_bitmap, &copy->src_area,
                     copy->scale_mode,
                     ropd_descriptor_to_rop (copy->rop_descriptor, ROP_INPUT_SRC, ROP_INPUT_DEST));
    pixman_region32_fini (&region);
}

void
canvas_draw_opaque (SpiceCanvas *canvas, SpiceRect *bbox, SpiceClip *clip, SpiceOpaque *opaque)
{
    pixman_region32_t region;

    command_region (canvas, &region, bbox, clip, &opaque->mask);
    if (!pixman_region32_not_empty (&region)) {
        touch_image (canvas, opaque->src_bitmap);
        touch_brush (canvas, &opaque->brush);
    } else {
        draw_source (canvas, "canvas_draw_opaque", &region, bbox, opaque->src_bitmap,
                     &opaque->src_area, opaque->scale_mode, SPICE_ROP_COPY);
        if (canvas->status == CANVAS_STATUS_OK)
            draw_brush (canvas, &region, &opaque->brush,
                        ropd_descriptor_to_rop (opaque->rop_descriptor, ROP_INPUT_BRUSH,
                                                ROP_INPUT_SRC));
    }
    pixman_region32_fini (&region);
}

/* ---- Transparent and alpha blend ------------------------------------------- */

void
canvas_draw_transparent (SpiceCanvas *canvas, SpiceRect *bbox, SpiceClip *clip,
                         SpiceTransparent *transparent)
{
    pixman_region32_t region;
    uint32_t c = transparent->true_color, key;
    int box_w, box_h, src_w, src_h;

    command_region (canvas, &region, bbox, clip, NULL);
    if (!pixman_region32_not_empty (&region)) {
        touch_image (canvas, transparent->src_bitmap);
        goto out;
    }
    switch (canvas->format) {
    case SPICE_SURFACE_FMT_16_555:
        key = ((c >> 9) & 0x7c00) | ((c >> 6) & 0x03e0) | ((c >> 3) & 0x001f);
        break;
    case SPICE_SURFACE_FMT_16_565:
        key = ((c >> 8) & 0xf800) | ((c >> 5) & 0x07e0) | ((c >> 3) & 0x001f);
        break;
    case SPICE_SURFACE_FMT_32_xRGB:
    case SPICE_SURFACE_FMT_32_ARGB:
        key = c;
        break;
    default:
        key = 0;
        break;
    }
    if (!rect_size (bbox, &box_w, &box_h) || !rect_size (&transparent->src_area, &src_w, &src_h)) {
        canvas_refuse (canvas, __FUNCTION__, "empty or oversized area");
        goto out;
    }
    SpiceCanvas *other = surface_canvas (canvas, transparent->src_bitmap);
    pixman_image_t *src_image = NULL;
    if (other) {
        if (!same_depth (canvas, other->image, __FUNCTION__))
            goto out;
    } else {
        src_image = canvas_get_image_internal (canvas, transparent->src_bitmap, 0, 1);
        if (!src_image) {
            canvas_refuse (canvas, __FUNCTION__, "condition `%s' failed", "src_image != NULL");
            goto out;
        }
        if (!same_depth (canvas, src_image, __FUNCTION__)) {
            pixman_image_unref (src_image);
            goto out;
        }
    }
    if (src_w == box_w && src_h == box_h) {
        int64_t ox = (int64_t) bbox->left - transparent->src_area.left;
        int64_t oy = (int64_t) bbox->top - transparent->src_area.top;
        if (!fits_int (ox) || !fits_int (oy))
            canvas_refuse (canvas, __FUNCTION__, "source area out of range");
        else if (other)
            canvas->ops->colorkey_image_from_surface (canvas, &region, other, (int) ox, (int) oy,
                                                      key);
        else
            canvas->ops->colorkey_image (canvas, &region, src_image, (int) ox, (int) oy, key);
    } else if (other) {
        canvas->ops->colorkey_scale_image_from_surface (
            canvas, &region, other, transparent->src_area.left, transparent->src_area.top, src_w,
            src_h, bbox->left, bbox->top, box_w, box_h, key);
    } else {
        canvas->ops->colorkey_scale_image (canvas, &region, src_image, transparent->src_area.left,
                                           transparent->src_area.top, src_w, src_h, bbox->left,
                                           bbox->top, box_w, box_h, key);
    }
    if (src_image)
        pixman_image_unref (src_image);
out:
    pixman_region32_fini (&region);
}

void
canvas_draw_alpha_blend (SpiceCanvas *canvas, SpiceRect *bbox, SpiceClip *clip,
                         SpiceAlphaBlend *alpha_blend)
{
    pixman_region32_t region;
    int box_w, box_h, src_w, src_h;
    int dest_alpha = alpha_blend->alpha_flags & SPICE_ALPHA_FLAGS_DEST_HAS_ALPHA;
    int src_alpha = alpha_blend->alpha_flags & SPICE_ALPHA_FLAGS_SRC_SURFACE_HAS_ALPHA;
    const SpiceRect *sa = &alpha_blend->src_area;

    command_region (canvas, &region, bbox, clip, NULL);
    if (alpha_blend->alpha == 0 || !pixman_region32_not_empty (&region)) {
        touch_image (canvas, alpha_blend->src_bitmap);
        goto out;
    }
    if (!rect_size (bbox, &box_w, &box_h) || !rect_size (sa, &src_w, &src_h)) {
        canvas_refuse (canvas, __FUNCTION__, "empty or oversized area");
        goto out;
    }
    if (canvas->format != SPICE_SURFACE_FMT_32_xRGB && canvas->format != SPICE_SURFACE_FMT_32_ARGB &&
        canvas->format != SPICE_SURFACE_FMT_16_555 && canvas->format != SPICE_SURFACE_FMT_16_565) {
        canvas_refuse (canvas, __FUNCTION__, "alpha blend on an alpha-only surface");
        goto out;
    }
    SpiceCanvas *other = surface_canvas (canvas, alpha_blend->src_bitmap);
    if (other) {
        if (src_w == box_w && src_h == box_h)
            canvas->ops->blend_image_from_surface (canvas, &region, dest_alpha, other, src_alpha,
                                                   sa->left, sa->top, bbox->left, bbox->top,
                                                   box_w, box_h, alpha_blend->alpha);
        else
            canvas->ops->blend_scale_image_from_surface (
                canvas, &region, dest_alpha, other, src_alpha, sa->left, sa->top, src_w, src_h,
                bbox->left, bbox->top, box_w, box_h, SPICE_IMAGE_SCALE_MODE_NEAREST,
                alpha_blend->alpha);
        goto out;
    }
    pixman_image_t *src_image = canvas_get_image_internal (canvas, alpha_blend->src_bitmap, 1, 1);
    if (!src_image) {
        canvas_refuse (canvas, __FUNCTION__, "condition `%s' failed", "src_image != NULL");
        goto out;
    }
    if (src_w == box_w && src_h == box_h)
        canvas->ops->blend_image (canvas, &region, dest_alpha, src_image, sa->left, sa->top,
                                  bbox->left, bbox->top, box_w, box_h, alpha_blend->alpha);
    else
        canvas->ops->blend_scale_image (canvas, &region, dest_alpha, src_image, sa->left, sa->top,
                                        src_w, src_h, bbox->left, bbox->top, box_w, box_h,
                                        SPICE_IMAGE_SCALE_MODE_NEAREST, alpha_blend->alpha);
    pixman_image_unref (src_image);
out:
    pixman_region32_fini (&region);
}

/* ---- Rop3 ------------------------------------------------------------------- */

/* The part (part_x, part_y, part_w, part_h) of the source area scaled to
 * width x height: only what will be drawn is made. */
static pixman_image_t *
canvas_scale_surface (SpiceCanvas *canvas, pixman_image_t *src, const SpiceRect *area, int width,
                      int height, int scale_mode, int part_x, int part_y, int part_w, int part_h)
{
    int area_w, area_h;
    pixman_transform_t transform;

    if (scale_mode != SPICE_IMAGE_SCALE_MODE_INTERPOLATE &&
        scale_mode != SPICE_IMAGE_SCALE_MODE_NEAREST) {
        canvas_refuse (canvas, __FUNCTION__, "condition `%s' failed",
                       "scale_mode == SPICE_IMAGE_SCALE_MODE_INTERPOLATE || "
                       "scale_mode == SPICE_IMAGE_SCALE_MODE_NEAREST");
        return NULL;
    }
    if (!rect_size (area, &area_w, &area_h) || width <= 0 || height <= 0 || part_w <= 0 ||
        part_h <= 0 || (uint64_t) part_w * part_h > CANVAS_MAX_BYTES / 4 || area->left < -32767 ||
        area->left > 32767 || area->top < -32767 || area->top > 32767 ||
        (double) area_w / width >= 32767.0 || (double) area_h / height >= 32767.0) {
        canvas_refuse (canvas, __FUNCTION__, "condition `%s' failed", "surface != NULL");
        return NULL;
    }
    pixman_image_t *surface = pixman_image_create_bits (pixman_image_get_format (src), part_w,
                                                        part_h, NULL, 0);
    pixman_image_t *view = canvas_image_view (src);
    if (!surface || !view) {
        if (surface)
            pixman_image_unref (surface);
        if (view)
            pixman_image_unref (view);
        canvas_refuse (canvas, __FUNCTION__, "condition `%s' failed", "surface != NULL");
        return NULL;
    }
    double sx = (double) area_w / width, sy = (double) area_h / height;
    pixman_transform_init_scale (&transform, (pixman_fixed_t) (sx * 65536.0),
                                 (pixman_fixed_t) (sy * 65536.0));
    pixman_image_set_transform (view, &transform);
    pixman_image_set_repeat (view, PIXMAN_REPEAT_NONE);
    pixman_image_set_filter (view,
                             scale_mode == SPICE_IMAGE_SCALE_MODE_NEAREST ? PIXMAN_FILTER_NEAREST
                                                                          : PIXMAN_FILTER_GOOD,
                             NULL, 0);
    pixman_image_composite32 (PIXMAN_OP_SRC, view, NULL, surface,
                              (int) floor (area->left / sx + 0.5) + part_x,
                              (int) floor (area->top / sy + 0.5) + part_y, 0, 0, 0, 0, part_w,
                              part_h);
    pixman_image_unref (view);
    return surface;
}

static int
positive_mod (int64_t v, int m)
{
    int64_t r = v % m;
    return (int) (r < 0 ? r + m : r);
}

/* An image for rop3 or composite: another surface's pixels or a retrieved
 * image. */
static pixman_image_t *
operand_image (SpiceCanvas *canvas, SpiceImage *image, int opaque)
{
    SpiceCanvas *other = surface_canvas (canvas, image);
    if (other)
        return other->ops->get_image (other, opaque);
    return canvas_get_image_internal (canvas, image, 0, 1);
}

void
canvas_draw_rop3 (SpiceCanvas *canvas, SpiceRect *bbox, SpiceClip *clip, SpiceRop3 *rop3)
{
    pixman_region32_t region;
    pixman_image_t *d = NULL, *s = NULL, *p = NULL;
    int box_w, box_h, src_w, src_h;
    SpicePoint src_pos;

    command_region (canvas, &region, bbox, clip, &rop3->mask);
    if (!rect_size (bbox, &box_w, &box_h) || box_w > CANVAS_MAX_SIDE || box_h > CANVAS_MAX_SIDE) {
        canvas_refuse (canvas, __FUNCTION__, "empty or oversized box");
        goto out;
    }
    /* Only the part of the box on the canvas is read, drawn and written back. */
    int64_t cx1 = MAX ((int64_t) bbox->left, 0), cy1 = MAX ((int64_t) bbox->top, 0);
    int64_t cx2 = MIN ((int64_t) bbox->right, canvas->width);
    int64_t cy2 = MIN ((int64_t) bbox->bottom, canvas->height);
    if (cx2 <= cx1 || cy2 <= cy1) {
        touch_image (canvas, rop3->src_bitmap);
        touch_brush (canvas, &rop3->brush);
        goto out;
    }
    int dx = (int) (cx1 - bbox->left), dy = (int) (cy1 - bbox->top);

    int cw = (int) (cx2 - cx1), ch = (int) (cy2 - cy1);
    s = operand_image (canvas, rop3->src_bitmap, 0);
    if (!s) {
        canvas_refuse (canvas, __FUNCTION__, "condition `%s' failed", "src_image != NULL");
        goto out;
    }
    if (rect_size (&rop3->src_area, &src_w, &src_h) && src_w == box_w && src_h == box_h) {
        src_pos.x = rop3->src_area.left + dx;
        src_pos.y = rop3->src_area.top + dy;
    } else {
        pixman_image_t *scaled = canvas_scale_surface (canvas, s, &rop3->src_area, box_w, box_h,
                                                       rop3->scale_mode, dx, dy, cw, ch);
        pixman_image_unref (s);
        s = scaled;
        if (!s)
            goto out;
        src_pos.x = 0;
        src_pos.y = 0;
    }
    if (rop3->src_area.left < 0 || rop3->src_area.top < 0 || src_pos.x < 0 || src_pos.y < 0 ||
        (int64_t) pixman_image_get_width (s) - src_pos.x < cw ||
        (int64_t) pixman_image_get_height (s) - src_pos.y < ch) {
        canvas_refuse (canvas, __FUNCTION__, "bad src bitmap size");
        goto out;
    }
    d = canvas_get_image_from_self (canvas, (int) cx1, (int) cy1, cw, ch, 0);
    if (!d)
        goto out;

    int rc;
    if (rop3->brush.type == SPICE_BRUSH_TYPE_PATTERN) {
        p = operand_image (canvas, rop3->brush.u.pattern.pat, 0);
        if (!p || pixman_image_get_width (p) <= 0 || pixman_image_get_height (p) <= 0) {
            canvas_refuse (canvas, __FUNCTION__, "missing or empty pattern");
            goto out;
        }
        SpicePoint pat_pos;
        pat_pos.x = positive_mod (cx1 - rop3->brush.u.pattern.pos.x, pixman_image_get_width (p));
        pat_pos.y = positive_mod (cy1 - rop3->brush.u.pattern.pos.y, pixman_image_get_height (p));
        rc = do_rop3_with_pattern (rop3->rop3, d, s, &src_pos, p, &pat_pos);
    } else {
        rc = do_rop3_with_color (rop3->rop3, d, s, &src_pos, rop3->brush.u.color);
    }
    if (rc != 0) {
        canvas_refuse (canvas, __FUNCTION__, "raster operation %u refused", rop3->rop3);
        goto out;
    }
    canvas->ops->blit_image (canvas, &region, d, (int) cx1, (int) cy1);
out:
    if (d)
        pixman_image_unref (d);
    if (s)
        pixman_image_unref (s);
    if (p)
        pixman_image_unref (p);
    pixman_region32_fini (&region);
}

/* ---- Composite ---------------------------------------------------------------- */

static int
composite_op_allowed (uint32_t op)
{
    return op <= PIXMAN_OP_SATURATE || (op >= PIXMAN_OP_DISJOINT_CLEAR &&
                                        op <= PIXMAN_OP_DISJOINT_XOR) ||
           (op >= PIXMAN_OP_CONJOINT_CLEAR && op <= PIXMAN_OP_CONJOINT_XOR) ||
           (op >= PIXMAN_OP_MULTIPLY && op <= PIXMAN_OP_HSL_LUMINOSITY);
}

static int
composite_filter_allowed (uint32_t filter)
{
    /* The convolution filters need parameters that the command cannot give. */
    return filter <= PIXMAN_FILTER_BILINEAR;
}

static void
set_transform (pixman_image_t *image, const SpiceTransform *t)
{
    pixman_transform_t transform = {{
        {(pixman_fixed_t) t->t00, (pixman_fixed_t) t->t01, (pixman_fixed_t) t->t02},
        {(pixman_fixed_t) t->t10, (pixman_fixed_t) t->t11, (pixman_fixed_t) t->t12},
        {0, 0, pixman_fixed_1},
    }};
    pixman_image_set_transform (image, &transform);
}

/* A view of an operand, so its transform, filter and repeat stay untouched. */
static pixman_image_t *
operand_view (pixman_image_t *image)
{
    pixman_image_t *view = canvas_image_view (image);
    pixman_image_unref (image);
    return view;
}

void
canvas_draw_composite (SpiceCanvas *canvas, SpiceRect *bbox, SpiceClip *clip,
                       SpiceComposite *composite)
{
    pixman_region32_t region;
    pixman_image_t *d = NULL, *src = NULL, *mask = NULL;
    uint32_t flags = composite->flags;
    int box_w, box_h;
    uint32_t op = flags & SPICE_COMPOSITE_OP_MASK;
    uint32_t src_filter = (flags >> SPICE_COMPOSITE_SRC_FILTER_SHIFT) & 7;
    uint32_t mask_filter = (flags >> SPICE_COMPOSITE_MASK_FILTER_SHIFT) & 7;

    command_region (canvas, &region, bbox, clip, NULL);
    if (!composite_op_allowed (op) || !composite_filter_allowed (src_filter) ||
        !composite_filter_allowed (mask_filter)) {
        canvas_refuse (canvas, __FUNCTION__, "composite operator %u or filters %u/%u refused", op,
                       src_filter, mask_filter);
        goto out;
    }
    if (!rect_size (bbox, &box_w, &box_h)) {
        canvas_refuse (canvas, __FUNCTION__, "empty or oversized box");
        goto out;
    }
    int64_t cx1 = MAX ((int64_t) bbox->left, 0), cy1 = MAX ((int64_t) bbox->top, 0);
    int64_t cx2 = MIN ((int64_t) bbox->right, canvas->width);
    int64_t cy2 = MIN ((int64_t) bbox->bottom, canvas->height);
    if (cx2 <= cx1 || cy2 <= cy1) {
        touch_image (canvas, composite->src_bitmap);
        if (flags & SPICE_COMPOSITE_HAS_MASK)
            touch_image (canvas, composite->mask_bitmap);
        goto out;
    }
    int dx = (int) (cx1 - bbox->left), dy = (int) (cy1 - bbox->top);
    int cw = (int) (cx2 - cx1), ch = (int) (cy2 - cy1);

    d = canvas_get_image_from_self (canvas, (int) cx1, (int) cy1, cw, ch,
                                    (flags & SPICE_COMPOSITE_DEST_OPAQUE) != 0);
    if (!d)
        goto out;
    src = operand_image (canvas, composite->src_bitmap,
                         (flags & SPICE_COMPOSITE_SOURCE_OPAQUE) != 0);
    if (!src || !(src = operand_view (src))) {
        canvas_refuse (canvas, __FUNCTION__, "condition `%s' failed", "src_image != NULL");
        goto out;
    }
    if (flags & SPICE_COMPOSITE_HAS_SRC_TRANSFORM)
        set_transform (src, &composite->src_transform);
    pixman_image_set_filter (src, (pixman_filter_t) src_filter, NULL, 0);
    pixman_image_set_repeat (src, (pixman_repeat_t) ((flags >> SPICE_COMPOSITE_SRC_REPEAT_SHIFT) & 3));
    if (flags & SPICE_COMPOSITE_HAS_MASK) {
        mask = operand_image (canvas, composite->mask_bitmap, 0);
        if (!mask || !(mask = operand_view (mask))) {
            canvas_refuse (canvas, __FUNCTION__, "missing composite mask");
            goto out;
        }
        if (flags & SPICE_COMPOSITE_HAS_MASK_TRANSFORM)
            set_transform (mask, &composite->mask_transform);
        pixman_image_set_repeat (mask,
                                 (pixman_repeat_t) ((flags >> SPICE_COMPOSITE_MASK_REPEAT_SHIFT) & 3));
        pixman_image_set_filter (mask, (pixman_filter_t) mask_filter, NULL, 0);
        pixman_image_set_component_alpha (mask, (flags & SPICE_COMPOSITE_COMPONENT_ALPHA) != 0);
    }
    pixman_image_composite32 ((pixman_op_t) op, src, mask, d, composite->src_origin.x + dx,
                              composite->src_origin.y + dy, composite->mask_origin.x + dx,
                              composite->mask_origin.y + dy, 0, 0, cw, ch);
    if (same_depth (canvas, d, __FUNCTION__))
        canvas->ops->blit_image (canvas, &region, d, (int) cx1, (int) cy1);
out:
    if (d)
        pixman_image_unref (d);
    if (src)
        pixman_image_unref (src);
    if (mask)
        pixman_image_unref (mask);
    pixman_region32_fini (&region);
}

/* ---- Blackness, whiteness, invers -------------------------------------------- */

static void
fill_fixed (SpiceCanvas *canvas, SpiceRect *bbox, SpiceClip *clip, SpiceQMask *mask,
            uint32_t color, int rop)
{
    pixman_region32_t region;
    int n_rects;

    command_region (canvas, &region, bbox, clip, mask);
    pixman_box32_t *rects = pixman_region32_rectangles (&region, &n_rects);
    if (n_rects > 0) {
        if (rop == SPICE_ROP_COPY)
            canvas->ops->fill_solid_rects (canvas, rects, n_rects, color);
        else
            canvas->ops->fill_solid_rects_rop (canvas, rects, n_rects, color, rop);
    }
    pixman_region32_fini (&region);
}

void
canvas_draw_blackness (SpiceCanvas *canvas, SpiceRect *bbox, SpiceClip *clip,
                       SpiceBlackness *blackness)
{
    fill_fixed (canvas, bbox, clip, &blackness->mask, 0, SPICE_ROP_COPY);
}

void
canvas_draw_whiteness (SpiceCanvas *canvas, SpiceRect *bbox, SpiceClip *clip,
                       SpiceWhiteness *whiteness)
{
    fill_fixed (canvas, bbox, clip, &whiteness->mask, 0xffffffff, SPICE_ROP_COPY);
}

void
canvas_draw_invers (SpiceCanvas *canvas, SpiceRect *bbox, SpiceClip *clip, SpiceInvers *invers)
{
    fill_fixed (canvas, bbox, clip, &invers->mask, 0, SPICE_ROP_INVERT);
}

/* ---- Text ------------------------------------------------------------------- */

static pixman_image_t *
canvas_get_pixman_brush (SpiceCanvas *canvas, SpiceBrush *brush)
{
    switch (brush->type) {
    case SPICE_BRUSH_TYPE_SOLID: {
        uint32_t c = brush->u.color, s = canvas->color_shift, m = canvas->color_mask;
        pixman_color_t color;
        color.blue = (uint16_t) (((c & m) * 0xffffu) / m);
        color.green = (uint16_t) ((((c >> s) & m) * 0xffffu) / m);
        color.red = (uint16_t) ((((c >> (2 * s)) & m) * 0xffffu) / m);
        color.alpha = 0xffff;
        return pixman_image_create_solid_fill (&color);
    }
    case SPICE_BRUSH_TYPE_PATTERN: {
        pixman_image_t *image = operand_image (canvas, brush->u.pattern.pat, 0);
        pixman_transform_t transform;
        if (!image || !(image = operand_view (image))) {
            canvas_refuse (canvas, __FUNCTION__, "condition `%s' failed", "tile != NULL");
            return NULL;
        }
        /* The offset only matters modulo the pattern size. */
        int pw = pixman_image_get_width (image), ph = pixman_image_get_height (image);
        pixman_transform_init_translate (
            &transform, pixman_int_to_fixed (-positive_mod (brush->u.pattern.pos.x, pw)),
            pixman_int_to_fixed (-positive_mod (brush->u.pattern.pos.y, ph)));
        pixman_image_set_transform (image, &transform);
        pixman_image_set_repeat (image, PIXMAN_REPEAT_NORMAL);
        return image;
    }
    case SPICE_BRUSH_TYPE_NONE:
        return NULL;
    default:
        canvas_refuse (canvas, __FUNCTION__, "should not be reached");
        canvas->status = CANVAS_STATUS_REFUSED;
        return NULL;
    }
}

/* Merges a glyph into the mask, whose top-left lies at (mx, my) on the
 * canvas; parts of the glyph outside the mask are left out. */
static void
canvas_put_glyph_bits (SpiceRasterGlyph *glyph, int bpp, uint8_t *dest, int dest_stride,
                       int64_t mx, int64_t my, int mw, int mh)
{
    int64_t left = (int64_t) glyph->render_pos.x + glyph->glyph_origin.x;
    int64_t top = (int64_t) glyph->render_pos.y + glyph->glyph_origin.y;
    int width = glyph->width, height = glyph->height;
    size_t stride = bpp == 1 ? ((size_t) width + 7) / 8
                    : bpp == 4 ? (4 * (size_t) width + 7) / 8 : (size_t) width;

    for (int k = 0; k < height; k++) {
        int64_t y = top + k - my;
        if (y < 0 || y >= mh)
            continue;
        const uint8_t *row = glyph->data + (size_t) (height - 1 - k) * stride;
        uint8_t *out = dest + y * dest_stride;
        int64_t x0 = left - mx;
        int64_t lo = MAX ((int64_t) 0, -x0), hi = MIN ((int64_t) width, (int64_t) mw - x0);
        if (hi <= lo)
            continue;
        int j0 = (int) lo, j1 = (int) hi;
        if (bpp == 1 && j0 == 0 && j1 == width) {
            /* The whole row inside the mask: a byte at a time. */
            for (int j = 0; j < width; j += 8) {
                int n = MIN (8, width - j);
                unsigned bits = revers[row[j >> 3]] & ((1u << n) - 1);
                int64_t off = x0 + j;
                unsigned shift = (unsigned) (off & 7);
                out[off >> 3] |= (uint8_t) (bits << shift);
                if (shift + n > 8)
                    out[(off >> 3) + 1] |= (uint8_t) (bits >> (8 - shift));
            }
            continue;
        }
        for (int j = j0; j < j1; j++) {
            int64_t x = x0 + j;
            if (bpp == 1) {
                if (row[j >> 3] & (0x80 >> (j & 7)))
                    out[x >> 3] |= (uint8_t) (1u << (x & 7));
            } else {
                uint8_t v;
                if (bpp == 4)
                    v = (j & 1) ? (uint8_t) ((row[j >> 1] << 4) & 0xff) : (uint8_t) (row[j >> 1] & 0xf0);
                else
                    v = row[j];
                if (v > out[x])
                    out[x] = v;
            }
        }
    }
}

/* The bounds of the string's glyphs inside limit; FALSE when nothing of it
 * lies there. */
static gboolean
canvas_str_bounds (SpiceString *str, const pixman_box32_t *limit, int64_t *pl, int64_t *pt,
                   int64_t *pr, int64_t *pb)
{
    int64_t l = G_MAXINT64, t = G_MAXINT64, r = G_MININT64, b = G_MININT64;

    for (int i = 0; i < str->length; i++) {
        SpiceRasterGlyph *g = str->glyphs[i];
        int64_t gl = (int64_t) g->render_pos.x + g->glyph_origin.x;
        int64_t gt = (int64_t) g->render_pos.y + g->glyph_origin.y;
        l = MIN (l, gl);
        t = MIN (t, gt);
        r = MAX (r, gl + g->width);
        b = MAX (b, gt + g->height);
    }
    *pl = MAX (l, (int64_t) limit->x1);
    *pt = MAX (t, (int64_t) limit->y1);
    *pr = MIN (r, (int64_t) limit->x2);
    *pb = MIN (b, (int64_t) limit->y2);
    return *pr > *pl && *pb > *pt;
}

/* The colour where bit 0 of `bit` is set, without a branch on the bit. */
static inline void
put_glyph_pixel (uint32_t *out, unsigned bit, uint32_t px)
{
    uint32_t m = 0u - (uint32_t) (bit & 1);
    *out = (*out & ~m) | (px & m);
}

typedef uint32_t GlyphLanes __attribute__ ((vector_size (16)));

/* Eight pixels from one glyph byte, the first pixel in its top bit: four
 * lanes at a time, a lane taking the colour where its bit is set. */
static inline void
put_glyph_byte (uint32_t *out, unsigned v, uint32_t px)
{
    const GlyphLanes hi = { 0x80, 0x40, 0x20, 0x10 }, lo = { 0x08, 0x04, 0x02, 0x01 };
    const GlyphLanes vv = { v, v, v, v }, pv = { px, px, px, px };
    GlyphLanes a, b;
    GlyphLanes ma = (GlyphLanes) ((vv & hi) != 0), mb = (GlyphLanes) ((vv & lo) != 0);

    memcpy (&a, out, sizeof (a));
    memcpy (&b, out + 4, sizeof (b));
    a = (a & ~ma) | (pv & ma);
    b = (b & ~mb) | (pv & mb);
    memcpy (out, &a, sizeof (a));
    memcpy (out + 4, &b, sizeof (b));
}

/* One-bit glyphs in an opaque solid colour on a 32-bit surface: OVER through
 * their mask puts the colour wherever a glyph has a bit, so each glyph row
 * is written straight into the surface, clipped to each rectangle of the
 * region, without building the mask. The pixels are the composite's. */
static void
canvas_draw_text_solid_a1 (SpiceCanvas *canvas, pixman_region32_t *region, SpiceString *str,
                           uint32_t color, int64_t l, int64_t t, int64_t r, int64_t b)
{
    uint32_t *bits = pixman_image_get_data (canvas->image);
    ptrdiff_t stride = pixman_image_get_stride (canvas->image) / 4;
    const uint32_t px = 0xff000000u | (color & 0x00ffffffu);
    const int64_t img_w = pixman_image_get_width (canvas->image);
    const int64_t img_h = pixman_image_get_height (canvas->image);
    int n_rects;
    pixman_box32_t *rects = pixman_region32_rectangles (region, &n_rects);

    l = MAX (l, 0);
    t = MAX (t, 0);
    r = MIN (r, img_w);
    b = MIN (b, img_h);

    for (int n = 0; n < n_rects; n++) {
        int64_t cx1 = MAX ((int64_t) rects[n].x1, l), cy1 = MAX ((int64_t) rects[n].y1, t);
        int64_t cx2 = MIN ((int64_t) rects[n].x2, r), cy2 = MIN ((int64_t) rects[n].y2, b);
        if (cx2 <= cx1 || cy2 <= cy1)
            continue;
        for (int i = 0; i < str->length; i++) {
            const SpiceRasterGlyph *g = str->glyphs[i];
            int64_t gl = (int64_t) g->render_pos.x + g->glyph_origin.x;
            int64_t gt = (int64_t) g->render_pos.y + g->glyph_origin.y;
            int64_t x1 = MAX (gl, cx1), x2 = MIN (gl + g->width, cx2);
            int64_t y1 = MAX (gt, cy1), y2 = MIN (gt + g->height, cy2);
            if (x2 <= x1 || y2 <= y1)
                continue;
            size_t gstride = ((size_t) g->width + 7) / 8;
            int j0 = (int) (x1 - gl), j1 = (int) (x2 - gl);
            for (int64_t y = y1; y < y2; y++) {
                int k = (int) (y - gt);
                const uint8_t *row = g->data + (size_t) (g->height - 1 - k) * gstride;
                uint32_t *out = bits + y * stride + (x1 - j0);
                int j = j0;
                for (; j < j1 && (j & 7); j++)
                    put_glyph_pixel (out + j, row[j >> 3] >> (7 - (j & 7)), px);
                for (; j + 8 <= j1; j += 8) {
                    unsigned v = row[j >> 3];
                    if (v)
                        put_glyph_byte (out + j, v, px);
                }
                for (; j < j1; j++)
                    put_glyph_pixel (out + j, row[j >> 3] >> (7 - (j & 7)), px);
            }
        }
    }
}

/* The string's coverage over the part of its bounds inside limit; NULL when
 * nothing of it lies there. */
static pixman_image_t *
canvas_get_str_mask (SpiceCanvas *canvas, SpiceString *str, int bpp, const pixman_box32_t *limit,
                     SpicePoint *pos)
{
    int64_t l, t, r, b;

    if (!canvas_str_bounds (str, limit, &l, &t, &r, &b))
        return NULL;
    int mw = (int) (r - l), mh = (int) (b - t);
    pixman_image_t *mask = pixman_image_create_bits (bpp == 1 ? PIXMAN_a1 : PIXMAN_a8, mw, mh,
                                                     NULL, 0);
    if (!mask) {
        canvas_refuse (canvas, __FUNCTION__, "condition `%s' failed", "str_mask != NULL");
        return NULL;
    }
    uint8_t *data = (uint8_t *) pixman_image_get_data (mask);
    int stride = pixman_image_get_stride (mask);
    for (int i = 0; i < str->length; i++)
        canvas_put_glyph_bits (str->glyphs[i], bpp, data, stride, l, t, mw, mh);
    pos->x = (int32_t) l;
    pos->y = (int32_t) t;
    return mask;
}

void
canvas_draw_text (SpiceCanvas *canvas, SpiceRect *bbox, SpiceClip *clip, SpiceText *text)
{
    pixman_region32_t region;
    SpiceString *str = text->str;
    int bpp;

    command_region (canvas, &region, bbox, clip, NULL);
    if (!pixman_region32_not_empty (&region)) {
        touch_brush (canvas, &text->fore_brush);
        touch_brush (canvas, &text->back_brush);
        goto out;
    }
    if (text->back_area.left < text->back_area.right &&
        text->back_area.top < text->back_area.bottom) {
        if (text->fore_mode != SPICE_ROPD_OP_PUT) {
            canvas_refuse (canvas, __FUNCTION__, "condition `%s' failed",
                           "text->fore_mode == SPICE_ROPD_OP_PUT");
            canvas->status = CANVAS_STATUS_REFUSED;
            goto out;
        }
        pixman_region32_t back_region;
        const SpiceRect *ba = &text->back_area;
        pixman_region32_init_rect (&back_region, ba->left, ba->top,
                                   (unsigned) MIN ((int64_t) ba->right - ba->left, G_MAXINT),
                                   (unsigned) MIN ((int64_t) ba->bottom - ba->top, G_MAXINT));
        pixman_region32_intersect (&back_region, &back_region, &region);
        if (pixman_region32_not_empty (&back_region))
            draw_brush (canvas, &back_region, &text->back_brush,
                        ropd_descriptor_to_rop (text->back_mode, ROP_INPUT_BRUSH, ROP_INPUT_DEST));
        pixman_region32_fini (&back_region);
    }
    if (!str || str->length == 0) {
        canvas_refuse (canvas, "canvas_get_str_mask", "condition `%s' failed", "str->length > 0");
        goto out;
    }
    if (str->flags & SPICE_STRING_FLAGS_RASTER_A1) {
        bpp = 1;
    } else if (str->flags & SPICE_STRING_FLAGS_RASTER_A4) {
        bpp = 4;
    } else if (str->flags & SPICE_STRING_FLAGS_RASTER_A8) {
        spice_log (G_LOG_LEVEL_DEBUG, SW_CANVAS_LOC, __FUNCTION__, "untested path A8 glyphs");
        bpp = 8;
    } else {
        canvas_refuse (canvas, __FUNCTION__, "unsupported path vector glyphs");
        canvas->status = CANVAS_STATUS_REFUSED;
        goto out;
    }
    for (int i = 0; i < str->length; i++) {
        if (!str->glyphs[i]) {
            canvas_refuse (canvas, __FUNCTION__, "missing glyph");
            goto out;
        }
    }
    if (bpp == 1 && text->fore_brush.type == SPICE_BRUSH_TYPE_SOLID &&
        PIXMAN_FORMAT_BPP (pixman_image_get_format (canvas->image)) == 32 && canvas->color_mask == 0xff) {
        int64_t l, t, r, b;
        if (canvas_str_bounds (str, pixman_region32_extents (&region), &l, &t, &r, &b)) {
            canvas_draw_text_solid_a1 (canvas, &region, str, text->fore_brush.u.color, l, t, r, b);
            if (canvas->format == SPICE_SURFACE_FMT_32_xRGB)
                clear_dest_alpha (canvas->image, (int) l, (int) t, (int) (r - l), (int) (b - t));
        }
        goto out;
    }
    pixman_image_t *fore = canvas_get_pixman_brush (canvas, &text->fore_brush);
    if (!fore)
        goto out;
    SpicePoint pos;
    pixman_image_t *mask = canvas_get_str_mask (canvas, str, bpp,
                                                pixman_region32_extents (&region), &pos);
    if (mask) {
        int mw = pixman_image_get_width (mask), mh = pixman_image_get_height (mask);
        pixman_image_set_clip_region32 (canvas->image, &region);
        pixman_image_composite32 (PIXMAN_OP_OVER, fore, mask, canvas->image, 0, 0, 0, 0, pos.x,
                                  pos.y, mw, mh);
        if (canvas->format == SPICE_SURFACE_FMT_32_xRGB)
            clear_dest_alpha (canvas->image, pos.x, pos.y, mw, mh);
        pixman_image_set_clip_region32 (canvas->image, NULL);
        pixman_image_unref (mask);
    }
    pixman_image_unref (fore);
out:
    pixman_region32_fini (&region);
}

/* ---- Strokes ------------------------------------------------------------------ */

typedef struct StrokeLines {
    SpicePoint *points;
    int num_points;
    int size;
} StrokeLines;

typedef struct StrokeContext {
    LineContext base;
    SpiceCanvas *canvas;
    pixman_region32_t dest_region;
    int fore_rop;
    int back_rop;
    int solid;
    uint32_t color;
    SpiceCanvas *surface_canvas;
    pixman_image_t *tile;
    int tile_offset_x;
    int tile_offset_y;
    /* Clipped spans when the region has several rectangles. */
    SpicePoint *clip_points;
    int *clip_widths;
    int64_t clip_capacity;
} StrokeContext;

/* Points beyond this per figure are dropped with the stroke refused. */
#define STROKE_MAX_POINTS (1 << 22)
/* Bézier halving stops at this depth: 4096 pieces a curve. */
#define BEZIER_MAX_DEPTH 12

static int
stroke_lines_append (StrokeLines *lines, int x, int y)
{
    if (lines->num_points == lines->size) {
        if (lines->size >= STROKE_MAX_POINTS)
            return 0;
        lines->size *= 2;
        lines->points = spice_renew (SpicePoint, lines->points, lines->size);
    }
    lines->points[lines->num_points].x = x;
    lines->points[lines->num_points].y = y;
    lines->num_points++;
    return 1;
}

static inline int
fix_to_int (SPICE_FIXED28_4 v)
{
    return (v >> 4) + ((v & 0x0f) > 8 ? 1 : 0);
}

static int
stroke_lines_append_fix (StrokeLines *lines, SpicePointFix *point)
{
    return stroke_lines_append (lines, fix_to_int (point->x), fix_to_int (point->y));
}

/* The dot product divided by 16 (rounded down). Differences of 28.4 values
 * take 33 bits, so the exact product may need 67: it is formed in double,
 * which is exact up to 2^53 (every drawing on a real surface) and only
 * rounds beyond, where the flatness test needs no more. */
static inline double
dot16 (int64_t ax, int64_t ay, int64_t bx, int64_t by)
{
    return floor (((double) ax * (double) bx + (double) ay * (double) by) / 16.0);
}

static int
subdivide_bezier (StrokeLines *lines, SpicePointFix p0, SpicePointFix p1, SpicePointFix p2,
                  SpicePointFix p3, int depth)
{
    int64_t d1x = (int64_t) p1.x - p0.x, d1y = (int64_t) p1.y - p0.y;
    int64_t d3x = (int64_t) p3.x - p0.x, d3y = (int64_t) p3.y - p0.y;
    int64_t e2x = (int64_t) p2.x - p3.x, e2y = (int64_t) p2.y - p3.y;
    int64_t e0x = (int64_t) p0.x - p3.x, e0y = (int64_t) p0.y - p3.y;
    double C = dot16 (d3x, d3y, d3x, d3y);
    double A = dot16 (d1x, d1y, d1x, d1y);
    double B = dot16 (d1x, d1y, d3x, d3y);
    double E = dot16 (e2x, e2y, e2x, e2y);
    double F = dot16 (e0x, e0y, e2x, e2y);
    double dist1 = (A * C - B * B) / 8.0;
    double dist2 = (E * C - F * F) / 8.0;

    if (MAX (dist1, dist2) < C || depth >= BEZIER_MAX_DEPTH)
        return stroke_lines_append_fix (lines, &p3);

#define HALF(a, b) ((SPICE_FIXED28_4) (((int64_t) (a) + (b)) / 2))
    SpicePointFix q1 = {HALF (p0.x, p1.x), HALF (p0.y, p1.y)};
    SpicePointFix m = {HALF (p1.x, p2.x), HALF (p1.y, p2.y)};
    SpicePointFix r2 = {HALF (p2.x, p3.x), HALF (p2.y, p3.y)};
    SpicePointFix q2 = {HALF (q1.x, m.x), HALF (q1.y, m.y)};
    SpicePointFix r1 = {HALF (m.x, r2.x), HALF (m.y, r2.y)};
    SpicePointFix mid = {HALF (q2.x, r1.x), HALF (q2.y, r1.y)};
#undef HALF
    return subdivide_bezier (lines, p0, q1, q2, mid, depth + 1) &&
           subdivide_bezier (lines, mid, r1, r2, p3, depth + 1);
}

static void
stroke_paint_boxes (StrokeContext *ctx, pixman_box32_t *boxes, int n, int rop)
{
    SpiceCanvas *canvas = ctx->canvas;
    if (n <= 0)
        return;
    if (ctx->solid) {
        if (rop == SPICE_ROP_COPY)
            canvas->ops->fill_solid_rects (canvas, boxes, n, ctx->color);
        else
            canvas->ops->fill_solid_rects_rop (canvas, boxes, n, ctx->color, rop);
    } else if (ctx->surface_canvas) {
        if (rop == SPICE_ROP_COPY)
            canvas->ops->fill_tiled_rects_from_surface (canvas, boxes, n, ctx->surface_canvas,
                                                        ctx->tile_offset_x, ctx->tile_offset_y);
        else
            canvas->ops->fill_tiled_rects_rop_from_surface (canvas, boxes, n, ctx->surface_canvas,
                                                            ctx->tile_offset_x,
                                                            ctx->tile_offset_y, rop);
    } else {
        if (rop == SPICE_ROP_COPY)
            canvas->ops->fill_tiled_rects (canvas, boxes, n, ctx->tile, ctx->tile_offset_x,
                                           ctx->tile_offset_y);
        else
            canvas->ops->fill_tiled_rects_rop (canvas, boxes, n, ctx->tile, ctx->tile_offset_x,
                                               ctx->tile_offset_y, rop);
    }
}

static void
stroke_fill_spans (LineContext *line_ctx, int num_spans, SpicePoint *points, int *widths,
                   int sorted, int foreground)
{
    StrokeContext *ctx = (StrokeContext *) line_ctx;
    SpiceCanvas *canvas = ctx->canvas;
    int rop = foreground ? ctx->fore_rop : ctx->back_rop;
    SpicePoint *out_points = points;
    int *out_widths = widths;

    if (num_spans <= 0)
        return;
    if (pixman_region32_n_rects (&ctx->dest_region) > 1) {
        /* Clipped spans can outnumber the input: they get room of their own,
         * sized for the worst case. */
        int64_t need = spice_canvas_clip_spans_capacity (&ctx->dest_region, num_spans);
        if (need > ctx->clip_capacity) {
            free (ctx->clip_points);
            free (ctx->clip_widths);
            ctx->clip_points = spice_malloc_n ((size_t) need, sizeof (SpicePoint));
            ctx->clip_widths = spice_malloc_n ((size_t) need, sizeof (int));
            ctx->clip_capacity = need;
        }
        out_points = ctx->clip_points;
        out_widths = ctx->clip_widths;
    }
    int n = spice_canvas_clip_spans (&ctx->dest_region, points, widths, num_spans, out_points,
                                     out_widths, sorted);
    if (ctx->solid && rop == SPICE_ROP_COPY) {
        canvas->ops->fill_solid_spans (canvas, out_points, out_widths, n, ctx->color);
        return;
    }
    for (int i = 0; i < n; i++) {
        pixman_box32_t box = {out_points[i].x, out_points[i].y, out_points[i].x + out_widths[i],
                              out_points[i].y + 1};
        stroke_paint_boxes (ctx, &box, 1, rop);
    }
}

static void
stroke_fill_rects (LineContext *line_ctx, int num_rects, pixman_rectangle32_t *rects,
                   int foreground)
{
    StrokeContext *ctx = (StrokeContext *) line_ctx;
    int rop = foreground ? ctx->fore_rop : ctx->back_rop;
    pixman_region32_t area;
    int n;

    if (num_rects <= 0)
        return;
    pixman_box32_t *boxes = spice_malloc_n ((size_t) num_rects, sizeof (pixman_box32_t));
    int count = 0;
    for (int i = 0; i < num_rects; i++) {
        int64_t x2 = (int64_t) rects[i].x + rects[i].width, y2 = (int64_t) rects[i].y + rects[i].height;
        if (rects[i].width == 0 || rects[i].height == 0)
            continue;
        boxes[count].x1 = rects[i].x;
        boxes[count].y1 = rects[i].y;
        boxes[count].x2 = (int32_t) MIN (x2, G_MAXINT32);
        boxes[count].y2 = (int32_t) MIN (y2, G_MAXINT32);
        count++;
    }
    pixman_region32_init_rects (&area, boxes, count);
    free (boxes);
    pixman_region32_intersect (&area, &area, &ctx->dest_region);
    pixman_box32_t *clipped = pixman_region32_rectangles (&area, &n);
    stroke_paint_boxes (ctx, clipped, n, rop);
    pixman_region32_fini (&area);
}

static const LineContextOps stroke_line_ops = {stroke_fill_spans, stroke_fill_rects};

static void
stroke_flush (StrokeContext *ctx, StrokeLines *lines, int dashed)
{
    if (lines->num_points == 0)
        return;
    if (dashed)
        spice_canvas_zero_dash_line (&ctx->base, CoordModeOrigin, lines->num_points,
                                     lines->points);
    else
        spice_canvas_zero_line (&ctx->base, CoordModeOrigin, lines->num_points, lines->points);
    lines->num_points = 0;
}

void
canvas_draw_stroke (SpiceCanvas *canvas, SpiceRect *bbox, SpiceClip *clip, SpiceStroke *stroke)
{
    StrokeContext ctx;
    StrokeLines lines = {NULL, 0, 0};
    uint8_t *dash = NULL;
    int dashed = (stroke->attr.flags & SPICE_LINE_FLAGS_STYLED) != 0;
    SpicePath *path = stroke->path;

    memset (&ctx, 0, sizeof (ctx));
    command_region (canvas, &ctx.dest_region, bbox, clip, NULL);
    if (!pixman_region32_not_empty (&ctx.dest_region)) {
        touch_brush (canvas, &stroke->brush);
        goto out;
    }
    if (!path) {
        canvas_refuse (canvas, __FUNCTION__, "stroke without a path");
        goto out;
    }
    ctx.canvas = canvas;
    ctx.fore_rop = ropd_descriptor_to_rop (stroke->fore_mode, ROP_INPUT_BRUSH, ROP_INPUT_DEST);
    ctx.back_rop = ropd_descriptor_to_rop (stroke->back_mode, ROP_INPUT_BRUSH, ROP_INPUT_DEST);
    ctx.base.width = canvas->width;
    ctx.base.height = canvas->height;
    ctx.base.rop = (uint8_t) ctx.fore_rop;
    ctx.base.ops = &stroke_line_ops;

    if (dashed) {
        int nseg = stroke->attr.style_nseg;
        ctx.base.line_style = 1;
        if (nseg > 0 && stroke->attr.style) {
            dash = spice_malloc ((size_t) nseg);
            for (int i = 0; i < nseg; i++) {
                int src = (stroke->attr.flags & SPICE_LINE_FLAGS_START_WITH_GAP) ? (i + 1) % nseg : i;
                /* Each entry keeps the low 8 bits of its rounded length. */
                dash[i] = (uint8_t) fix_to_int (stroke->attr.style[src]);
            }
            if (stroke->attr.flags & SPICE_LINE_FLAGS_START_WITH_GAP)
                ctx.base.dash_offset = dash[0];
            ctx.base.dash_count = (uint16_t) nseg;
            ctx.base.dash = dash;
        }
    }

    switch (stroke->brush.type) {
    case SPICE_BRUSH_TYPE_SOLID:
        ctx.solid = 1;
        ctx.color = stroke->brush.u.color;
        break;
    case SPICE_BRUSH_TYPE_NONE:
        ctx.solid = 1;
        ctx.color = 0;
        break;
    case SPICE_BRUSH_TYPE_PATTERN:
        ctx.tile_offset_x = stroke->brush.u.pattern.pos.x;
        ctx.tile_offset_y = stroke->brush.u.pattern.pos.y;
        ctx.surface_canvas = surface_canvas (canvas, stroke->brush.u.pattern.pat);
        if (ctx.surface_canvas) {
            if (!same_depth (canvas, ctx.surface_canvas->image, __FUNCTION__))
                goto out;
        } else {
            ctx.tile = canvas_get_image_internal (canvas, stroke->brush.u.pattern.pat, 0, 1);
            if (!ctx.tile) {
                canvas_refuse (canvas, __FUNCTION__, "condition `%s' failed", "tile != NULL");
                goto out;
            }
            if (!same_depth (canvas, ctx.tile, __FUNCTION__))
                goto out;
        }
        break;
    default:
        canvas_refuse (canvas, __FUNCTION__, "should not be reached");
        canvas->status = CANVAS_STATUS_REFUSED;
        goto out;
    }

    lines.size = 10;
    lines.points = spice_new (SpicePoint, lines.size);
    for (uint32_t i = 0; i < path->num_segments; i++) {
        SpicePathSeg *seg = path->segments[i];
        uint32_t point = 0;
        if (!seg)
            continue;
        if (seg->flags & SPICE_PATH_BEGIN) {
            stroke_flush (&ctx, &lines, dashed);
            if (seg->count == 0)
                continue;
            if (!stroke_lines_append_fix (&lines, &seg->points[0]))
                goto too_many;
            point = 1;
        }
        if (seg->flags & SPICE_PATH_BEZIER) {
            if ((seg->count - point) % 3 != 0) {
                canvas_refuse (canvas, __FUNCTION__, "condition `%s' failed",
                               "(point - end_point) % 3 == 0");
                goto out;
            }
            if (lines.num_points == 0 && seg->count > point) {
                canvas_refuse (canvas, __FUNCTION__, "Bezier curve without a current point");
                goto out;
            }
            for (; point + 2 < seg->count; point += 3) {
                SpicePoint *last = &lines.points[lines.num_points - 1];
                SpicePointFix p0 = {(SPICE_FIXED28_4) ((uint32_t) last->x << 4),
                                    (SPICE_FIXED28_4) ((uint32_t) last->y << 4)};
                if (!subdivide_bezier (&lines, p0, seg->points[point], seg->points[point + 1],
                                       seg->points[point + 2], 0))
                    goto too_many;
            }
        } else {
            for (; point < seg->count; point++)
                if (!stroke_lines_append_fix (&lines, &seg->points[point]))
                    goto too_many;
        }
        if (seg->flags & SPICE_PATH_END) {
            if ((seg->flags & SPICE_PATH_CLOSE) && lines.num_points > 0)
                if (!stroke_lines_append (&lines, lines.points[0].x, lines.points[0].y))
                    goto too_many;
            stroke_flush (&ctx, &lines, dashed);
        }
    }
    stroke_flush (&ctx, &lines, dashed);
    goto out;

too_many:
    canvas_refuse (canvas, __FUNCTION__, "stroke of more than %d points", STROKE_MAX_POINTS);
out:
    free (lines.points);
    free (dash);
    free (ctx.clip_points);
    free (ctx.clip_widths);
    if (ctx.tile)
        pixman_image_unref (ctx.tile);
    pixman_region32_fini (&ctx.dest_region);
}
