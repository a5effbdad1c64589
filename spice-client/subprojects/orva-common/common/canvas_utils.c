#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include "canvas_utils.h"
#include "log.h"

#define BUFFER_POOL_SLOTS 8
#define BUFFER_POOL_MIN_BYTES (64u * 1024)
#define BUFFER_POOL_MAX_BYTES (64u * 1024 * 1024)

typedef struct {
    void *buffer;
    size_t size;
    size_t dirty_from, dirty_to; /* the bytes that may be non-zero */
} PooledBuffer;

static GMutex buffer_pool_lock;
static PooledBuffer buffer_pool[BUFFER_POOL_SLOTS];
static size_t buffer_pool_bytes;

void *
canvas_buffer_alloc (size_t size, int zero)
{
    void *buffer = NULL;
    size_t dirty_from = 0, dirty_to = 0;

    if (size >= BUFFER_POOL_MIN_BYTES) {
        int found = -1;
        g_mutex_lock (&buffer_pool_lock);
        /* of the buffers of this size, the one with the fewest bytes to clear */
        for (int i = 0; i < BUFFER_POOL_SLOTS; i++) {
            if (buffer_pool[i].buffer && buffer_pool[i].size == size &&
                (found < 0 || buffer_pool[i].dirty_to - buffer_pool[i].dirty_from <
                                  buffer_pool[found].dirty_to - buffer_pool[found].dirty_from))
                found = i;
        }
        if (found >= 0) {
            buffer = buffer_pool[found].buffer;
            dirty_from = buffer_pool[found].dirty_from;
            dirty_to = buffer_pool[found].dirty_to;
            buffer_pool[found].buffer = NULL;
            buffer_pool_bytes -= size;
        }
        g_mutex_unlock (&buffer_pool_lock);
        if (buffer) {
            if (zero && dirty_to > dirty_from)
                memset ((uint8_t *) buffer + dirty_from, 0, dirty_to - dirty_from);
            return buffer;
        }
    }
    return zero ? g_try_malloc0 (size ? size : 1) : g_try_malloc (size ? size : 1);
}

void
canvas_buffer_free (void *buffer, size_t size)
{
    canvas_buffer_free_dirty (buffer, size, 0, size);
}

void
canvas_buffer_free_dirty (void *buffer, size_t size, size_t dirty_from, size_t dirty_to)
{
    if (!buffer)
        return;
    if (dirty_to > size)
        dirty_to = size;
    if (dirty_from >= dirty_to)
        dirty_from = dirty_to = 0;
    if (size >= BUFFER_POOL_MIN_BYTES && size <= BUFFER_POOL_MAX_BYTES) {
        void *evicted = NULL;
        g_mutex_lock (&buffer_pool_lock);
        int slot = -1;
        for (int i = 0; i < BUFFER_POOL_SLOTS && slot < 0; i++)
            if (!buffer_pool[i].buffer)
                slot = i;
        if (slot < 0) {
            /* Full: the oldest kind of picture gives way. */
            slot = 0;
            evicted = buffer_pool[0].buffer;
            buffer_pool_bytes -= buffer_pool[0].size;
            buffer_pool[0].buffer = NULL;
        }
        while (buffer_pool_bytes + size > BUFFER_POOL_MAX_BYTES) {
            int victim = -1;
            for (int i = 0; i < BUFFER_POOL_SLOTS && victim < 0; i++)
                if (buffer_pool[i].buffer)
                    victim = i;
            if (victim < 0)
                break;
            g_free (buffer_pool[victim].buffer);
            buffer_pool_bytes -= buffer_pool[victim].size;
            buffer_pool[victim].buffer = NULL;
        }
        buffer_pool[slot].buffer = buffer;
        buffer_pool[slot].size = size;
        buffer_pool[slot].dirty_from = dirty_from;
        buffer_pool[slot].dirty_to = dirty_to;
        buffer_pool_bytes += size;
        g_mutex_unlock (&buffer_pool_lock);
        g_free (evicted);
        return;
    }
    g_free (buffer);
}

static void
release_data (pixman_image_t *image, void *data)
{
    FormatRecord *record = data;

    canvas_buffer_free (record->buffer, record->buffer_size);
    if (record->parent)
        pixman_image_unref (record->parent);
    g_free (record);
}

static FormatRecord *
image_record (pixman_image_t *image)
{
    FormatRecord *record = pixman_image_get_destroy_data (image);

    if (!record) {
        record = g_new0 (FormatRecord, 1);
        pixman_image_set_destroy_function (image, release_data, record);
    }
    return record;
}

void
spice_pixman_image_set_format (pixman_image_t *image, pixman_format_code_t format)
{
    spice_return_if_fail (image != NULL);
    image_record (image)->format = format;
}

int
spice_pixman_image_get_format (pixman_image_t *image, pixman_format_code_t *format)
{
    FormatRecord *record;

    spice_return_val_if_fail (format != NULL, 0);
    record = image ? pixman_image_get_destroy_data (image) : NULL;
    if (record && record->format) {
        *format = record->format;
        return 1;
    }
    spice_warn_if_reached ();
    return 0;
}

static pixman_image_t *
create_with_stride (pixman_format_code_t format, int width, int height, int stride, int zero)
{
    uint64_t abs_stride = stride < 0 ? -(int64_t) stride : (int64_t) stride;
    uint64_t bytes = abs_stride * (uint64_t) (height > 0 ? height : 0);
    uint8_t *buffer, *data;
    pixman_image_t *image;

    if (width <= 0 || height <= 0 || abs_stride == 0 || bytes > CANVAS_MAX_SURFACE_BYTES ||
        abs_stride * 8 < (uint64_t) width * PIXMAN_FORMAT_BPP (format)) {
        g_warning ("refusing a %dx%d surface with stride %d", width, height, stride);
        return NULL;
    }
    buffer = canvas_buffer_alloc ((size_t) bytes, zero);
    if (!buffer) {
        g_warning ("create surface failed, out of memory");
        return NULL;
    }
    data = stride < 0 ? buffer + abs_stride * (uint64_t) (height - 1) : buffer;
    image = pixman_image_create_bits (format, width, height, (uint32_t *) data, stride);
    if (!image) {
        canvas_buffer_free (buffer, (size_t) bytes);
        g_warning ("create surface failed, out of memory");
        return NULL;
    }
    FormatRecord *record = image_record (image);
    record->buffer = buffer;
    record->buffer_size = (size_t) bytes;
    record->format = format;
    return image;
}

pixman_image_t *
surface_create_stride (pixman_format_code_t format, int width, int height, int stride)
{
    return create_with_stride (format, width, height, stride, 0);
}

pixman_image_t *
surface_create (pixman_format_code_t format, int width, int height, int top_down)
{
    int64_t stride;

    if (width <= 0 || height <= 0 ||
        (uint64_t) width * (uint64_t) height * (uint64_t) PIXMAN_FORMAT_BPP (format) / 8 >
            CANVAS_MAX_SURFACE_BYTES)
        return NULL;
    switch (format) {
    case PIXMAN_x8r8g8b8:
    case PIXMAN_a8r8g8b8:
        stride = 4 * (int64_t) width;
        break;
    case PIXMAN_r8g8b8:
        stride = (3 * (int64_t) width + 3) & ~3;
        break;
    case PIXMAN_x1r5g5b5:
    case PIXMAN_r5g6b5:
        stride = (2 * (int64_t) width + 3) & ~3;
        break;
    case PIXMAN_a8:
        stride = ((int64_t) width + 3) & ~3;
        break;
    case PIXMAN_a1:
        stride = 4 * (((int64_t) width + 31) / 32);
        break;
    default:
        if (top_down) {
            pixman_image_t *image = pixman_image_create_bits (format, width, height, NULL, 0);
            if (image)
                image_record (image)->format = format;
            return image;
        }
        spice_warning ("invalid format");
        return NULL;
    }
    /* Top-down images start cleared, as pixman's own buffers do. */
    if (top_down)
        return create_with_stride (format, width, height, (int) stride, 1);
    return surface_create_stride (format, width, height, (int) -stride);
}

pixman_image_t *
alloc_lz_image_surface (pixman_image_t **slot, pixman_format_code_t format, int width, int height,
                        int n_comp_pixels, int top_down)
{
    int64_t row_bytes, stride;
    pixman_image_t *image;

    spice_return_val_if_fail (slot != NULL, NULL);
    *slot = NULL;
    if (width <= 0 || height <= 0 || n_comp_pixels <= 0 || n_comp_pixels / height < width) {
        g_warning ("refusing an image of %dx%d with %d pixels", width, height, n_comp_pixels);
        return NULL;
    }
    row_bytes = (int64_t) (n_comp_pixels / height) * (PIXMAN_FORMAT_BPP (format) / 8);
    stride = (row_bytes + 3) & ~(int64_t) 3;
    if (stride <= 0 || stride > G_MAXINT)
        return NULL;
    image = surface_create_stride (format, width, height, top_down ? (int) stride : (int) -stride);
    *slot = image;
    return image;
}

pixman_image_t *
spice_pixman_image_view (pixman_image_t *image, pixman_format_code_t format)
{
    pixman_image_t *view;

    if (!format)
        format = pixman_image_get_format (image);
    view = pixman_image_create_bits (format, pixman_image_get_width (image),
                                     pixman_image_get_height (image), pixman_image_get_data (image),
                                     pixman_image_get_stride (image));
    if (!view)
        return NULL;
    FormatRecord *record = image_record (view);
    record->format = format;
    record->parent = pixman_image_ref (image);
    return view;
}
