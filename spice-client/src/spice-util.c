/* Library-wide helpers: debug switch, version text, UUIDs, scancodes,
 * cursor outlines and signal connections that end with either object. */
#include <string.h>

#include "spice-util.h"

#define SPICE_CLIENT_VERSION_STRING "7.0.10"

static gboolean debug_flag;

static void
spice_util_enable_debug_messages(void)
{
    const gchar *doms = g_getenv("G_MESSAGES_DEBUG");

    if (!doms) {
        g_setenv("G_MESSAGES_DEBUG", SPICE_LOG_DOMAIN_GLIB, TRUE);
    } else if (g_str_equal(doms, "all")) {
        return;
    } else if (!strstr(doms, SPICE_LOG_DOMAIN_GLIB)) {
        gchar *newdoms = g_strdup_printf("%s %s", doms, SPICE_LOG_DOMAIN_GLIB);
        g_setenv("G_MESSAGES_DEBUG", newdoms, TRUE);
        g_free(newdoms);
    }
}

static gboolean
spice_util_init_debug(void)
{
    static gsize once = 0;

    if (g_once_init_enter(&once)) {
        debug_flag = g_getenv("SPICE_DEBUG") != NULL;
        if (debug_flag)
            spice_util_enable_debug_messages();
        g_once_init_leave(&once, 1);
    }
    return debug_flag;
}

/**
 * spice_util_set_debug:
 * @enabled: %TRUE to show the library's debug messages
 *
 * Turns the library's debug output on or off for the whole process.
 */
void
spice_util_set_debug(gboolean enabled)
{
    spice_util_init_debug();
    if (enabled)
        spice_util_enable_debug_messages();
    debug_flag = enabled;
}

/**
 * spice_util_get_debug:
 *
 * Returns: whether debug output is on (initially: SPICE_DEBUG is set).
 */
gboolean
spice_util_get_debug(void)
{
    spice_util_init_debug();
    return debug_flag;
}

/**
 * spice_util_get_version_string:
 *
 * Returns: (transfer none): the library's version.
 */
const gchar *
spice_util_get_version_string(void)
{
    return SPICE_CLIENT_VERSION_STRING;
}

/**
 * spice_uuid_to_string:
 * @uuid: 16 bytes
 *
 * Returns: (transfer full): the UUID as 36 lower-case characters.
 */
gchar *
spice_uuid_to_string(const guint8 uuid[16])
{
    return g_strdup_printf("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                           uuid[0], uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7],
                           uuid[8], uuid[9], uuid[10], uuid[11], uuid[12], uuid[13], uuid[14],
                           uuid[15]);
}

typedef struct {
    GObject *instance;
    GObject *observer;
    GClosure *closure;
    gulong handler_id;
} WeakHandlerCtx;

static void instance_destroyed_cb(gpointer ctx_, GObject *where_the_instance_was);
static void observer_destroyed_cb(gpointer ctx_, GObject *where_the_observer_was);
static void closure_invalidated_cb(gpointer ctx_, GClosure *closure);

static WeakHandlerCtx *
whc_new(GObject *instance, GObject *observer)
{
    WeakHandlerCtx *ctx = g_new0(WeakHandlerCtx, 1);
    ctx->instance = instance;
    ctx->observer = observer;
    return ctx;
}

static void
instance_destroyed_cb(gpointer ctx_, GObject *where_the_instance_was)
{
    WeakHandlerCtx *ctx = ctx_;

    /* The instance's handlers go with it; only our own hooks remain. */
    g_object_weak_unref(ctx->observer, observer_destroyed_cb, ctx);
    g_closure_remove_invalidate_notifier(ctx->closure, ctx, closure_invalidated_cb);
    g_free(ctx);
}

static void
observer_destroyed_cb(gpointer ctx_, GObject *where_the_observer_was)
{
    WeakHandlerCtx *ctx = ctx_;

    g_closure_remove_invalidate_notifier(ctx->closure, ctx, closure_invalidated_cb);
    g_signal_handler_disconnect(ctx->instance, ctx->handler_id);
    g_object_weak_unref(ctx->instance, instance_destroyed_cb, ctx);
    g_free(ctx);
}

static void
closure_invalidated_cb(gpointer ctx_, GClosure *closure)
{
    WeakHandlerCtx *ctx = ctx_;

    g_object_weak_unref(ctx->instance, instance_destroyed_cb, ctx);
    g_object_weak_unref(ctx->observer, observer_destroyed_cb, ctx);
    g_free(ctx);
}

/**
 * spice_g_signal_connect_object:
 * @instance: the instance to connect to
 * @detailed_signal: signal name with optional detail
 * @c_handler: the handler
 * @gobject: the observer, passed to the handler as user data
 * @connect_flags: %G_CONNECT_AFTER and/or %G_CONNECT_SWAPPED
 *
 * Like g_signal_connect_object(), but the connection also ends when
 * @instance goes away first.
 *
 * Returns: the handler id, 0 on refusal
 */
gulong
spice_g_signal_connect_object(gpointer instance, const gchar *detailed_signal,
                              GCallback c_handler, gpointer gobject,
                              GConnectFlags connect_flags)
{
    GObject *instance_obj = G_OBJECT(instance);
    WeakHandlerCtx *ctx;

    g_return_val_if_fail(G_TYPE_CHECK_INSTANCE(instance), 0);
    g_return_val_if_fail(detailed_signal != NULL, 0);
    g_return_val_if_fail(c_handler != NULL, 0);
    g_return_val_if_fail(G_IS_OBJECT(gobject), 0);
    g_return_val_if_fail((connect_flags & ~(G_CONNECT_AFTER | G_CONNECT_SWAPPED)) == 0, 0);

    ctx = whc_new(instance_obj, gobject);
    if (connect_flags & G_CONNECT_SWAPPED)
        ctx->closure = g_cclosure_new_object_swap(c_handler, gobject);
    else
        ctx->closure = g_cclosure_new_object(c_handler, gobject);

    ctx->handler_id = g_signal_connect_closure(instance, detailed_signal, ctx->closure,
                                               (connect_flags & G_CONNECT_AFTER) != 0);

    g_object_weak_ref(instance_obj, instance_destroyed_cb, ctx);
    g_object_weak_ref(gobject, observer_destroyed_cb, ctx);
    g_closure_add_invalidate_notifier(ctx->closure, ctx, closure_invalidated_cb);

    return ctx->handler_id;
}

gboolean
spice_strv_contains(const GStrv strv, const gchar *str)
{
    if (strv == NULL)
        return FALSE;
    for (int i = 0; strv[i] != NULL; i++)
        if (g_str_equal(strv[i], str))
            return TRUE;
    return FALSE;
}

const gchar *
spice_yes_no(gboolean value)
{
    return value ? "yes" : "no";
}

guint32
spice_make_scancode(guint scancode, gboolean release)
{
    scancode &= 0x37f;
    if (release)
        scancode |= 0x80;
    if (scancode < 0x100)
        return scancode;
    scancode -= 0x100;
    return ((scancode & 0xff) << 8) | 0xe0 | (scancode >> 8);
}

static inline gboolean
mono_bit(const guint8 *mask, unsigned stride, unsigned x, unsigned y)
{
    return (mask[y * stride + x / 8] >> (7 - (x % 8))) & 1;
}

void
spice_mono_edge_highlight(unsigned width, unsigned height, const guint8 *and_mask,
                          const guint8 *xor_mask, guint8 *dest)
{
    const unsigned stride = (width + 7) / 8;
    gboolean all_and = TRUE;

    if (width == 0 || height == 0)
        return;

    for (size_t i = 0; i < (size_t)stride * height; i++) {
        if (and_mask[i] != 0xff) {
            all_and = FALSE;
            break;
        }
    }

    for (unsigned y = 0; y < height; y++) {
        for (unsigned x = 0; x < width; x++) {
            guint8 *d = dest + ((size_t)y * width + x) * 4;
            gboolean a = mono_bit(and_mask, stride, x, y);
            gboolean xo = mono_bit(xor_mask, stride, x, y);
            guint8 colour, alpha;

            if (!a) {
                colour = xo ? 0xff : 0;
                alpha = 0xff;
            } else if (xo) {
                colour = 0xff;
                alpha = 0xff;
            } else {
                colour = 0;
                alpha = 0;
                if (all_and && x > 0 && y > 0 && x + 1 < width && y + 1 < height) {
                    for (int dy = -1; dy <= 1 && !alpha; dy++)
                        for (int dx = -1; dx <= 1; dx++) {
                            if ((dx || dy) && mono_bit(xor_mask, stride, x + dx, y + dy)) {
                                alpha = 0xff; /* black outline */
                                break;
                            }
                        }
                }
            }
            d[0] = d[1] = d[2] = colour;
            d[3] = alpha;
        }
    }
}

const gchar *
spice_audio_data_mode_to_string(gint mode)
{
    static const char *const str[] = { "invalid", "raw", "celt", "opus" };
    if ((guint)mode < G_N_ELEMENTS(str))
        return str[mode];
    return "unknown audio codec";
}
