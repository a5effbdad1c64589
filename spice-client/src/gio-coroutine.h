/* Coroutines inside the GLib main loop: wait for a socket or a condition
 * by yielding to the main loop, be woken by another part of the program, and
 * deliver signals and property notifications in the main context. */
#ifndef ORVA_GIO_COROUTINE_H
#define ORVA_GIO_COROUTINE_H

#include <gio/gio.h>

#include "coroutine.h"

G_BEGIN_DECLS

typedef struct _GCoroutine {
    struct coroutine coroutine;
    guint wait_id;          /* socket-wait source, 0 when none */
    guint condition_id;     /* condition-wait source, 0 when none */
    gboolean in_condition_wait;  /* suspended in g_coroutine_condition_wait() */
    gboolean cancelled;     /* condition waits end at once from the cancel on */
    /* Called before the coroutine waits or hands work to the main context
     * (may be NULL): a channel writes here what it held back to send in one
     * piece. It may itself wait for the socket. */
    void (*before_wait)(gpointer data);
    gpointer before_wait_data;
} GCoroutine;

typedef gboolean (*GConditionWaitFunc)(gpointer data);

GCoroutine *g_coroutine_self(void);

/* Runs self->before_wait, if any; every wait below does so before it yields.
 * For code that yields by coroutine_yield() itself. */
void g_coroutine_before_wait(GCoroutine *self);

/* Yields until the socket reports condition (or error/hang-up/invalid);
 * returns the condition that fired, or 0 when woken by g_coroutine_wakeup(). */
GIOCondition g_coroutine_socket_wait(GCoroutine *self, GSocket *sock, GIOCondition condition);

/* TRUE at once when func(data) holds; else yields until it holds.  Once
 * g_coroutine_condition_cancel() was called (before or during the wait) it
 * returns the condition's current value without waiting. */
gboolean g_coroutine_condition_wait(GCoroutine *self, GConditionWaitFunc func, gpointer data);
void g_coroutine_condition_cancel(GCoroutine *self);

/* Resumes a coroutine that waits on its socket (its wait returns 0) or in a
 * cancelled condition wait.  Must not be called from inside that coroutine. */
void g_coroutine_wakeup(GCoroutine *coroutine);

/* From a coroutine these run in the main context and return once delivered;
 * from the main context they act at once. */
void g_coroutine_signal_emit(gpointer instance, guint signal_id, GQuark detail, ...);
void g_coroutine_object_notify(GObject *object, const gchar *property_name);

G_END_DECLS

#endif /* ORVA_GIO_COROUTINE_H */
