/* GLib main-loop integration of the coroutines. */
#include <stdarg.h>

#include "gio-coroutine.h"

GCoroutine *
g_coroutine_self(void)
{
    return (GCoroutine *)coroutine_self();
}

void
g_coroutine_before_wait(GCoroutine *self)
{
    if (self != NULL && self->before_wait != NULL)
        self->before_wait(self->before_wait_data);
}

static gboolean
g_io_wait_helper(GSocket *sock, GIOCondition cond, gpointer data)
{
    GCoroutine *self = data;
    coroutine_yieldto(&self->coroutine, GUINT_TO_POINTER(cond));
    return FALSE;
}

GIOCondition
g_coroutine_socket_wait(GCoroutine *self, GSocket *sock, GIOCondition condition)
{
    GIOCondition *ret, val = 0;
    GSource *src;

    g_return_val_if_fail(self != NULL, 0);
    g_return_val_if_fail(self->wait_id == 0, 0);
    g_return_val_if_fail(sock != NULL, 0);

    g_coroutine_before_wait(self);
    src = g_socket_create_source(sock, condition | G_IO_HUP | G_IO_ERR | G_IO_NVAL, NULL);
    g_source_set_callback(src, (GSourceFunc)(void (*)(void))g_io_wait_helper, self, NULL);
    self->wait_id = g_source_attach(src, NULL);
    ret = coroutine_yield(NULL);
    g_source_unref(src);

    if (ret != NULL)
        val = GPOINTER_TO_UINT(ret);
    else
        g_source_remove(self->wait_id);   /* woken up: the source still waits */

    self->wait_id = 0;
    return val;
}

typedef struct {
    GSource src;
    GConditionWaitFunc func;
    gpointer data;
} WaitForConditionSource;

static gboolean
cond_prepare(GSource *src, gint *timeout)
{
    WaitForConditionSource *vsrc = (WaitForConditionSource *)src;
    if (timeout)
        *timeout = -1;
    return vsrc->func(vsrc->data);
}

static gboolean
cond_check(GSource *src)
{
    WaitForConditionSource *vsrc = (WaitForConditionSource *)src;
    return vsrc->func(vsrc->data);
}

static gboolean
cond_dispatch(GSource *source, GSourceFunc cb, gpointer data)
{
    return cb(data);
}

static GSourceFuncs waitFuncs = {
    .prepare = cond_prepare,
    .check = cond_check,
    .dispatch = cond_dispatch,
};

static gboolean
g_condition_wait_helper(gpointer data)
{
    GCoroutine *self = (GCoroutine *)data;
    coroutine_yieldto(&self->coroutine, NULL);
    return FALSE;
}

gboolean
g_coroutine_condition_wait(GCoroutine *self, GConditionWaitFunc func, gpointer data)
{
    GSource *src;
    WaitForConditionSource *vsrc;

    g_return_val_if_fail(self != NULL, FALSE);
    g_return_val_if_fail(self->condition_id == 0, FALSE);
    g_return_val_if_fail(func != NULL, FALSE);

    if (func(data))
        return TRUE;
    if (self->cancelled)
        return FALSE;   /* nobody would resume this wait */
    g_coroutine_before_wait(self);
    if (func(data))
        return TRUE;    /* what was written may have settled it */
    if (self->cancelled)
        return FALSE;

    src = g_source_new(&waitFuncs, sizeof(WaitForConditionSource));
    vsrc = (WaitForConditionSource *)src;
    vsrc->func = func;
    vsrc->data = data;

    g_source_set_callback(src, g_condition_wait_helper, self, NULL);
    self->condition_id = g_source_attach(src, NULL);
    g_source_unref(src);
    self->in_condition_wait = TRUE;
    coroutine_yield(NULL);
    self->in_condition_wait = FALSE;

    if (self->condition_id == 0)
        return func(data);   /* cancelled */

    self->condition_id = 0;
    return TRUE;
}

void
g_coroutine_condition_cancel(GCoroutine *coroutine)
{
    g_return_if_fail(coroutine != NULL);

    /* The cancel holds for the rest of the coroutine's run: a wait that
     * begins after it (the handler of a message read before the cancel)
     * must not wait for a source nobody attaches. */
    coroutine->cancelled = TRUE;
    if (coroutine->condition_id == 0)
        return;
    g_source_remove(coroutine->condition_id);
    coroutine->condition_id = 0;
}

void
g_coroutine_wakeup(GCoroutine *coroutine)
{
    g_return_if_fail(coroutine != NULL);
    g_return_if_fail(coroutine != g_coroutine_self());

    /* A condition wait whose source the cancel removed has nothing else
     * to resume it. */
    if (coroutine->wait_id || (coroutine->in_condition_wait && coroutine->condition_id == 0))
        coroutine_yieldto(&coroutine->coroutine, NULL);
}

typedef struct {
    gpointer instance;
    guint signal_id;
    GQuark detail;
    const gchar *propname;
    gboolean notified;
    va_list var_args;
    GCoroutine *caller;
} GSignalEmitMainData;

static gboolean
emit_main_context(gpointer opaque)
{
    GSignalEmitMainData *data = opaque;

    g_signal_emit_valist(data->instance, data->signal_id, data->detail, data->var_args);
    data->notified = TRUE;
    coroutine_yieldto(&data->caller->coroutine, NULL);
    return FALSE;
}

static gboolean
notify_main_context(gpointer opaque)
{
    GSignalEmitMainData *data = opaque;

    g_object_notify(data->instance, data->propname);
    data->notified = TRUE;
    coroutine_yieldto(&data->caller->coroutine, NULL);
    return FALSE;
}

/* The coroutine waits, doing nothing else, until its signal or notification
 * has run in the main context: the hand-over runs at the priority of the
 * channel's own socket events, not when the main loop is idle, so that a
 * main loop with default-priority work always ready (always-due redraw
 * timers, a flood of events) cannot hold a channel up forever. */
#define HANDOVER_PRIORITY G_PRIORITY_DEFAULT

void
g_coroutine_signal_emit(gpointer instance, guint signal_id, GQuark detail, ...)
{
    GSignalEmitMainData data = { 0 };

    data.instance = instance;
    data.signal_id = signal_id;
    data.detail = detail;
    va_start(data.var_args, detail);

    if (coroutine_is_main(coroutine_self())) {
        g_signal_emit_valist(instance, signal_id, detail, data.var_args);
    } else {
        data.caller = g_coroutine_self();
        g_coroutine_before_wait(data.caller);
        g_object_ref(instance);
        g_idle_add_full(HANDOVER_PRIORITY, emit_main_context, &data, NULL);
        coroutine_yield(NULL);
        g_warn_if_fail(data.notified);
        g_object_unref(instance);
    }
    va_end(data.var_args);
}

void
g_coroutine_object_notify(GObject *object, const gchar *property_name)
{
    GSignalEmitMainData data = { 0 };

    if (coroutine_is_main(coroutine_self())) {
        g_object_notify(object, property_name);
    } else {
        data.caller = g_coroutine_self();
        g_coroutine_before_wait(data.caller);
        data.instance = g_object_ref(object);
        data.propname = property_name;
        g_idle_add_full(HANDOVER_PRIORITY, notify_main_context, &data, NULL);
        coroutine_yield(NULL);
        g_warn_if_fail(data.notified);
        g_object_unref(object);
    }
}
