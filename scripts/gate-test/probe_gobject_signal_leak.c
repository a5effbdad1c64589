// A block lost in a GObject signal's handler: GIO's GCancellable emits
// "cancelled" when cancelled from an idle callback of GLib's main loop; the
// program then ends normally.
#include <gio/gio.h>
#include <stdlib.h>
#include <string.h>

static void *volatile held;
static int handled;

__attribute__((noinline)) static void lose(void)
{
    held = malloc(4096);
    memset(held, 1, 4096);
    held = NULL;
}

static void onCancelled(GCancellable *cancellable, gpointer loop)
{
    (void)cancellable;
    handled = 1;
    lose();
    g_main_loop_quit(loop);
}

static gboolean onIdle(gpointer cancellable)
{
    g_cancellable_cancel(cancellable);
    return G_SOURCE_REMOVE;
}

// Clears the stack below the caller, so that no copy of the lost block's
// address is left there for the leak checker to take as a reference.
__attribute__((noinline)) static void scrub(void)
{
    volatile char area[65536];
    for (size_t i = 0; i < sizeof area; i++)
        area[i] = 0;
}

int main(void)
{
    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    GCancellable *cancellable = g_cancellable_new();
    g_signal_connect(cancellable, "cancelled", G_CALLBACK(onCancelled), loop);
    g_idle_add(onIdle, cancellable);
    g_main_loop_run(loop);
    g_object_unref(cancellable);
    g_main_loop_unref(loop);
    scrub();
    return handled ? 0 : 3;
}
