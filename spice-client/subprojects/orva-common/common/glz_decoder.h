/* GLZ: LZ with a dictionary that spans images.
 *
 * A back reference may point into an earlier image of the session, named by
 * its distance in image ids. The session keeps the decoded images that the
 * server may still reference in one GlzDecoderWindow shared by all its
 * display channels; each display surface decodes through its own
 * GlzDecoder bound to that window.
 *
 * A damaged image is refused: no image is handed to the caller, its id is
 * marked failed in the window, and every later image that references it is
 * refused too. A reference to an image that has not arrived yet suspends the
 * decoding channel (see GlzWindowWaitFunc) for at most
 * GLZ_WINDOW_WAIT_TIMEOUT_MS. The window holds at most
 * GLZ_WINDOW_MAX_BYTES of pixels; past that the oldest images are dropped
 * and images that still reference them are refused. */
#ifndef ORVA_COMMON_GLZ_DECODER_H
#define ORVA_COMMON_GLZ_DECODER_H

#include <glib.h>
#include <pixman.h>
#include <stddef.h>
#include <stdint.h>

#include "lz_common.h"

G_BEGIN_DECLS

/* Header size in bytes (big-endian fields, no padding). */
#define GLZ_HEADER_SIZE 33
#define GLZ_WINDOW_WAIT_TIMEOUT_MS 5000
#define GLZ_WINDOW_MAX_BYTES ((size_t) 512 << 20)
#define GLZ_WINDOW_MAX_SLOTS (1u << 16)

typedef struct GlzDecoderWindow GlzDecoderWindow;
typedef struct GlzDecoder GlzDecoder;

typedef struct GlzDecoderOps {
    /* Decodes the image of data_size bytes at data. usr_data is the
     * caller's slot (pixman_image_t **) that receives the decoded image
     * with one reference for the caller (see alloc_lz_image_surface).
     * palette may be NULL. FALSE, with the slot NULL, when the image is
     * refused. */
    gboolean (*decode)(GlzDecoder *decoder, const uint8_t *data, size_t data_size,
                       const SpicePalette *palette, void *usr_data);
} GlzDecoderOps;

/* The operations record comes first; the rest is private. */
struct GlzDecoder {
    const GlzDecoderOps *ops;
};

GlzDecoderWindow *glz_decoder_window_new(void);
/* Drops every image; the release position is kept. */
void glz_decoder_window_clear(GlzDecoderWindow *w);
void glz_decoder_window_destroy(GlzDecoderWindow *w);

/* Waiting for an image that another display channel has not decoded yet.
 * The function returns once cond(cond_data) holds or timeout_ms have
 * passed, letting the rest of the program run meanwhile; its result is
 * not trusted, the window checks again. The default suspends the running
 * channel coroutine and does not wait outside a coroutine. */
typedef gboolean (*GlzWindowCondition)(gpointer cond_data);
typedef void (*GlzWindowWaitFunc)(GlzWindowCondition cond, gpointer cond_data, guint timeout_ms,
                                  gpointer user_data);
void glz_decoder_window_set_wait_func(GlzDecoderWindow *w, GlzWindowWaitFunc func,
                                      gpointer user_data);
/* Longest wait for an image (default GLZ_WINDOW_WAIT_TIMEOUT_MS). */
void glz_decoder_window_set_wait_timeout(GlzDecoderWindow *w, guint timeout_ms);
/* Pixel bytes the window may hold (default GLZ_WINDOW_MAX_BYTES). */
void glz_decoder_window_set_max_bytes(GlzDecoderWindow *w, size_t max_bytes);

/* Introspection for tests and diagnostics. */
guint glz_decoder_window_get_n_slots(GlzDecoderWindow *w);
guint64 glz_decoder_window_get_tail_gets(GlzDecoderWindow *w);
guint64 glz_decoder_window_get_oldest(GlzDecoderWindow *w);
/* TRUE when the window holds the decoded image of this id (not a failed one). */
gboolean glz_decoder_window_has_image(GlzDecoderWindow *w, guint64 id);
size_t glz_decoder_window_get_bytes(GlzDecoderWindow *w);

GlzDecoder *glz_decoder_new(GlzDecoderWindow *w);
void glz_decoder_destroy(GlzDecoder *decoder);

G_END_DECLS

#endif
