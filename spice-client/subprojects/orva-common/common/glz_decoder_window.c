/* The session's GLZ dictionary: decoded images by id, slot = id mod n. */
#define G_LOG_DOMAIN "GOrva"
#include <glib.h>
#include <string.h>

#include "log.h"
#include "glz_decoder_window.h"
#include "gio-coroutine.h"

#define GLZ_WINDOW_INITIAL_SLOTS 16

struct GlzDecoderWindow {
    GlzImage **images;
    guint32 nimages;
    guint64 oldest;    /* next id to release */
    guint64 tail_gets; /* one past the highest id up to which all have arrived */
    size_t bytes;      /* pixel bytes of the held images */
    size_t max_bytes;
    GlzWindowWaitFunc wait;
    gpointer wait_data;
    guint wait_timeout_ms;
};

static size_t
image_bytes (const GlzImage *image)
{
    return image->failed ? 0 : (size_t) image->hdr.gross_pixels * 4;
}

static void
glz_image_free (GlzImage *image)
{
    if (image->surface)
        pixman_image_unref (image->surface);
    g_free (image);
}

static void
drop_slot (GlzDecoderWindow *w, guint32 slot)
{
    GlzImage *image = w->images[slot];

    if (!image)
        return;
    w->bytes -= image_bytes (image);
    glz_image_free (image);
    w->images[slot] = NULL;
}

/* Waits inside the running channel coroutine; outside one (the main
 * context itself) there is nobody to yield to, so nothing is waited for. */
typedef struct CoroutineWait {
    GlzWindowCondition cond;
    gpointer cond_data;
    gint64 deadline;
} CoroutineWait;

static gboolean
coroutine_wait_done (gpointer data)
{
    CoroutineWait *cw = data;
    return cw->cond (cw->cond_data) || g_get_monotonic_time () >= cw->deadline;
}

static gboolean
wake_main_loop (gpointer data)
{
    /* Only here so that the main loop iterates and the wait source checks
     * its deadline. */
    *(guint *) data = 0;
    return G_SOURCE_REMOVE;
}

static void
coroutine_wait (GlzWindowCondition cond, gpointer cond_data, guint timeout_ms, gpointer user_data)
{
    GCoroutine *self = g_coroutine_self ();
    CoroutineWait cw = {cond, cond_data, g_get_monotonic_time () + (gint64) timeout_ms * 1000};
    guint timer;

    if (!self || coroutine_is_main (&self->coroutine) || self->condition_id != 0)
        return;
    timer = g_timeout_add (timeout_ms + 1, wake_main_loop, &timer);
    g_coroutine_condition_wait (self, coroutine_wait_done, &cw);
    if (timer)
        g_source_remove (timer);
}

GlzDecoderWindow *
glz_decoder_window_new (void)
{
    GlzDecoderWindow *w = g_new0 (GlzDecoderWindow, 1);

    w->nimages = GLZ_WINDOW_INITIAL_SLOTS;
    w->images = g_new0 (GlzImage *, w->nimages);
    w->max_bytes = GLZ_WINDOW_MAX_BYTES;
    w->wait = coroutine_wait;
    w->wait_timeout_ms = GLZ_WINDOW_WAIT_TIMEOUT_MS;
    return w;
}

void
glz_decoder_window_clear (GlzDecoderWindow *w)
{
    g_return_if_fail (w != NULL);
    if (w->nimages != 0 && w->images == NULL) {
        g_warning ("w->nimages == 0 || w->images != NULL");
        return;
    }
    for (guint32 i = 0; i < w->nimages; i++)
        drop_slot (w, i);
    g_free (w->images);
    w->nimages = GLZ_WINDOW_INITIAL_SLOTS;
    w->images = g_new0 (GlzImage *, w->nimages);
    w->tail_gets = 0;
    w->bytes = 0;
}

void
glz_decoder_window_destroy (GlzDecoderWindow *w)
{
    if (!w)
        return;
    glz_decoder_window_clear (w);
    g_free (w->images);
    g_free (w);
}

void
glz_decoder_window_set_wait_func (GlzDecoderWindow *w, GlzWindowWaitFunc func, gpointer user_data)
{
    g_return_if_fail (w != NULL);
    w->wait = func ? func : coroutine_wait;
    w->wait_data = user_data;
}

void
glz_decoder_window_set_wait_timeout (GlzDecoderWindow *w, guint timeout_ms)
{
    g_return_if_fail (w != NULL);
    w->wait_timeout_ms = timeout_ms;
}

void
glz_decoder_window_set_max_bytes (GlzDecoderWindow *w, size_t max_bytes)
{
    g_return_if_fail (w != NULL);
    w->max_bytes = max_bytes;
}

guint
glz_decoder_window_get_n_slots (GlzDecoderWindow *w)
{
    return w ? w->nimages : 0;
}

guint64
glz_decoder_window_get_tail_gets (GlzDecoderWindow *w)
{
    return w ? w->tail_gets : 0;
}

guint64
glz_decoder_window_get_oldest (GlzDecoderWindow *w)
{
    return w ? w->oldest : 0;
}

size_t
glz_decoder_window_get_bytes (GlzDecoderWindow *w)
{
    return w ? w->bytes : 0;
}

static GlzImage *
find (GlzDecoderWindow *w, guint64 id)
{
    GlzImage *image = w->images[id % w->nimages];
    return image && image->hdr.id == id ? image : NULL;
}

gboolean
glz_decoder_window_has_image (GlzDecoderWindow *w, guint64 id)
{
    GlzImage *image;

    g_return_val_if_fail (w != NULL, FALSE);
    image = find (w, id);
    return image && !image->failed;
}

/* Doubles the slot array until the image's slot is free (at most
 * GLZ_WINDOW_MAX_SLOTS slots). */
static void
grow (GlzDecoderWindow *w, guint64 id)
{
    while (w->images[id % w->nimages] && w->nimages < GLZ_WINDOW_MAX_SLOTS) {
        guint32 n = w->nimages * 2;
        GlzImage **images = g_new0 (GlzImage *, n);

        for (guint32 i = 0; i < w->nimages; i++) {
            GlzImage *image = w->images[i];
            if (!image)
                continue;
            if (images[image->hdr.id % n]) /* cannot happen: ids of one slot differ by n/2 */
                glz_image_free (image);
            else
                images[image->hdr.id % n] = image;
        }
        g_debug ("%s: array resize %u -> %u", "glz_decoder_window_resize", w->nimages, n);
        g_free (w->images);
        w->images = images;
        w->nimages = n;
    }
}

/* Releases every image below release_id. */
static void
release_below (GlzDecoderWindow *w, guint64 release_id)
{
    if (release_id <= w->oldest)
        return;
    if (release_id - w->oldest > w->nimages) {
        /* A far jump: visit each slot once instead of each id. */
        for (guint32 i = 0; i < w->nimages; i++)
            if (w->images[i] && w->images[i]->hdr.id < release_id)
                drop_slot (w, i);
        w->oldest = release_id;
        return;
    }
    for (; w->oldest < release_id; w->oldest++) {
        guint32 slot = (guint32) (w->oldest % w->nimages);
        if (w->images[slot] && w->images[slot]->hdr.id < release_id)
            drop_slot (w, slot);
    }
}

/* Over the byte cap: drop the oldest images but never the newest one. */
static void
enforce_cap (GlzDecoderWindow *w, guint64 keep_id)
{
    while (w->bytes > w->max_bytes) {
        GlzImage *victim = NULL;
        guint32 victim_slot = 0;

        for (guint32 i = 0; i < w->nimages; i++) {
            GlzImage *image = w->images[i];
            if (image && image->hdr.id != keep_id && image_bytes (image) &&
                (!victim || image->hdr.id < victim->hdr.id)) {
                victim = image;
                victim_slot = i;
            }
        }
        if (!victim)
            return;
        g_debug ("GLZ window over %zu bytes: dropping image %" G_GUINT64_FORMAT, w->max_bytes,
                 victim->hdr.id);
        drop_slot (w, victim_slot);
    }
}

void
glz_decoder_window_add (GlzDecoderWindow *w, GlzImage *image)
{
    guint64 id = image->hdr.id;
    guint32 slot;
    GlzImage *newest;
    guint64 release_id;

    if (find (w, id)) /* the same id again replaces the old image */
        drop_slot (w, (guint32) (id % w->nimages));
    grow (w, id);
    slot = (guint32) (id % w->nimages);
    drop_slot (w, slot); /* still taken only when the slot array is at its limit */
    w->images[slot] = image;
    w->bytes += image_bytes (image);

    while (w->tail_gets <= id && find (w, w->tail_gets))
        w->tail_gets++;

    enforce_cap (w, id);

    /* Release what the dictionary of the newest image up to which all have
     * arrived no longer covers. */
    newest = w->tail_gets ? find (w, w->tail_gets - 1) : NULL;
    if (!newest) {
        g_debug ("image != NULL");
        return;
    }
    release_id = newest->hdr.win_head_dist <= newest->hdr.id
                     ? newest->hdr.id - newest->hdr.win_head_dist
                     : 0;
    release_below (w, release_id);
}

typedef struct WaitTarget {
    GlzDecoderWindow *w;
    guint64 id;
} WaitTarget;

static gboolean
image_arrived (gpointer data)
{
    WaitTarget *t = data;
    return find (t->w, t->id) != NULL || t->id < t->w->oldest;
}

const uint8_t *
glz_decoder_window_bits (GlzDecoderWindow *w, uint64_t id, uint64_t dist, uint64_t offset,
                         uint64_t n_pixels)
{
    WaitTarget target;
    GlzImage *image;

    if (dist > id) {
        spice_decoder_reason ("GLZ reference %" G_GUINT64_FORMAT " images before image %" G_GUINT64_FORMAT,
                   dist, id);
        return NULL;
    }
    target.w = w;
    target.id = id - dist;
    if (!image_arrived (&target)) {
        w->wait (image_arrived, &target, w->wait_timeout_ms, w->wait_data);
        if (!image_arrived (&target))
            g_debug ("wait for image cancelled");
    }
    image = find (w, target.id);
    if (!image) {
        spice_decoder_reason ("w->images[slot] != NULL (image %" G_GUINT64_FORMAT " is not in the window)",
                   target.id);
        return NULL;
    }
    if (image->failed) {
        spice_decoder_reason ("image %" G_GUINT64_FORMAT " refers to image %" G_GUINT64_FORMAT
                   ", which failed to decode",
                   id, target.id);
        return NULL;
    }
    if (offset > image->hdr.gross_pixels || n_pixels > image->hdr.gross_pixels - offset) {
        spice_decoder_reason ("w->images[slot]->hdr.gross_pixels >= offset");
        return NULL;
    }
    return image->data + offset * 4;
}
