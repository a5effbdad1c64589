// A block lost in a callback of a GLib idle source, inside GLib's main loop;
// the program then ends normally.
#include <glib.h>
#include <stdlib.h>
#include <string.h>

static void *volatile held;

__attribute__((noinline)) static void lose(void)
{
    held = malloc(4096);
    memset(held, 1, 4096);
    held = NULL;
}

static gboolean onIdle(gpointer loop)
{
    lose();
    g_main_loop_quit(loop);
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
    g_idle_add(onIdle, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    scrub();
    return 0;
}
