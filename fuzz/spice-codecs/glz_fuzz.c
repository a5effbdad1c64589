/* GLZ decoder: a known image 0 sits in the window, then the input is
 * decoded as a following image. */
#include <glib.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "glz_decoder.h"

static void no_wait(GlzWindowCondition cond, gpointer data, guint timeout, gpointer user) {}

static const uint8_t image0[] = {
    0x20, 0x20, 0x5A, 0x4C, 0x00, 0x01, 0x00, 0x01, 0x18,  /* magic, version, RGB32 top-down */
    0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 16,                  /* 4 x 2, stride 16 */
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                   /* id 0, win_head_dist 0 */
    3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,             /* literal of 4 pixels */
    0x63, 0x00, 0x00,                                     /* 3 pixels from 4 back */
    0x00, 0x20, 0x30, 0x40,                               /* literal of 1 pixel */
};

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    GlzDecoderWindow *w = glz_decoder_window_new();
    GlzDecoder *d = glz_decoder_new(w);
    pixman_image_t *slot = NULL;
    uint8_t *copy = malloc(size ? size : 1);

    glz_decoder_window_set_wait_func(w, no_wait, NULL);
    glz_decoder_window_set_max_bytes(w, 64u << 20);
    if (d->ops->decode(d, image0, sizeof image0, NULL, &slot))
        pixman_image_unref(slot);
    memcpy(copy, data, size);
    if (d->ops->decode(d, copy, size, NULL, &slot))
        pixman_image_unref(slot);
    free(copy);
    glz_decoder_destroy(d);
    glz_decoder_window_destroy(w);
    return 0;
}
