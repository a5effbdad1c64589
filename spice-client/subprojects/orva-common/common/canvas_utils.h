/* Pixman images for decoding and drawing, each carrying a record of its
 * pixman format (and, when these routines allocated them, its pixels).
 *
 * Orientation: a top-down image has a positive stride and its first row at
 * the start of its memory. A bottom-up image has a negative stride; its
 * memory holds the bottom row first and pixman's data pointer is the start
 * of the last row in memory (the image's top row), so decoders that write
 * rows in memory order fill it from the bottom row up. */
#ifndef ORVA_COMMON_CANVAS_UTILS_H
#define ORVA_COMMON_CANVAS_UTILS_H

#include <pixman.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The image's pixman destroy data. */
typedef struct FormatRecord {
    void *buffer;                /* pixels owned by the record, or NULL */
    size_t buffer_size;          /* their size, for canvas_buffer_free() */
    pixman_format_code_t format; /* 0: no format recorded */
    pixman_image_t *parent;      /* image whose pixels a view shows, kept alive */
} FormatRecord;

/* Pixel buffers of images and surfaces. Large ones that are freed are kept
 * for the next of the same size, so that a stream of pictures does not give
 * its pages back to the system and fault fresh ones in for each picture.
 * canvas_buffer_alloc() returns NULL when out of memory; `zero` clears the
 * buffer. Thread-safe. */
void *canvas_buffer_alloc (size_t size, int zero);
void canvas_buffer_free (void *buffer, size_t size);
/* As canvas_buffer_free(), for a buffer whose bytes outside
 * [dirty_from, dirty_to) are known to be zero: a zeroed allocation that
 * takes it from the pool clears only that range. */
void canvas_buffer_free_dirty (void *buffer, size_t size, size_t dirty_from, size_t dirty_to);

/* Largest pixel buffer these routines allocate for one image (1 GiB). */
#define CANVAS_MAX_SURFACE_BYTES 0x40000000u

/* top_down: pixman allocates the pixels; otherwise a bottom-up image of
 * the format's natural stride. NULL for an empty or oversized image, a
 * format without a bottom-up stride, or when memory is short. */
pixman_image_t *surface_create(pixman_format_code_t format, int width, int height, int top_down);

/* |stride| × height bytes owned by the image; a negative stride makes it
 * bottom-up. NULL on a bad size or when memory is short. */
pixman_image_t *surface_create_stride(pixman_format_code_t format, int width, int height,
                                      int stride);

/* Decode target of an LZ or GLZ image: rows of (n_comp_pixels / height)
 * pixels, stride rounded up to 4 bytes, negated unless top_down. Stores the
 * image, with the caller's reference, in *slot and returns it; NULL (and
 * *slot NULL) when the sizes are unusable or memory is short. */
pixman_image_t *alloc_lz_image_surface(pixman_image_t **slot, pixman_format_code_t format,
                                       int width, int height, int n_comp_pixels, int top_down);

void spice_pixman_image_set_format(pixman_image_t *image, pixman_format_code_t format);

/* A new image over the pixels of image, seen in format (0: the image's own),
 * that keeps image alive while it exists and records its format. Its
 * transform, filter and repeat can be set without touching image. NULL when
 * memory is short. */
pixman_image_t *spice_pixman_image_view(pixman_image_t *image, pixman_format_code_t format);
/* TRUE and the format when the image carries one. */
int spice_pixman_image_get_format(pixman_image_t *image, pixman_format_code_t *format);

#ifdef __cplusplus
}
#endif

#endif
