#include <glib.h>
#include <string.h>

#include "log.h"
#include "shaper.h"

/* Where reports go. Shared between the controller and the reports queued on
 * the main context, so a report that outlives the controller finds the
 * sender cleared instead of a freed controller. */
typedef struct SenderSlot {
    gint ref;
    GMutex lock;
    ShaperSenderFunc func;
    gpointer user_data;
    guint reports;
} SenderSlot;

struct ShaperController {
    gint ref;
    GMainContext *context;
    GMutex lock;               /* speeds written, slots */
    GCond wake;
    GThread *worker;
    gint running;              /* atomic */
    gint session_speed;        /* atomic, bytes per second */
    gint remote_speed;         /* atomic */
    gint local_speed;          /* atomic */
    ShaperData *slots[SHAPER_CONTROLLER_SLOTS];
    SenderSlot *sender;
};

typedef struct Report {
    SenderSlot *slot;
    int session_speed;
    int local_speed;
} Report;

static SenderSlot *
sender_slot_ref (SenderSlot *slot)
{
    g_atomic_int_inc (&slot->ref);
    return slot;
}

static void
sender_slot_unref (SenderSlot *slot)
{
    if (g_atomic_int_dec_and_test (&slot->ref)) {
        g_mutex_clear (&slot->lock);
        g_free (slot);
    }
}

ShaperController *
shaper_controller_new (GMainContext *context)
{
    ShaperController *ctl = g_new0 (ShaperController, 1);

    ctl->ref = 1;
    ctl->context = context != NULL ? g_main_context_ref (context) : NULL;
    g_mutex_init (&ctl->lock);
    g_cond_init (&ctl->wake);
    ctl->sender = g_new0 (SenderSlot, 1);
    ctl->sender->ref = 1;
    g_mutex_init (&ctl->sender->lock);
    spice_debug ("shaper_controller_init");
    return ctl;
}

ShaperController *
shaper_controller_ref (ShaperController *ctl)
{
    g_return_val_if_fail (ctl != NULL, NULL);
    g_atomic_int_inc (&ctl->ref);
    return ctl;
}

void
shaper_controller_unref (ShaperController *ctl)
{
    if (ctl == NULL || !g_atomic_int_dec_and_test (&ctl->ref))
        return;
    shaper_controller_stop (ctl);
    shaper_controller_set_sender (ctl, NULL, NULL);
    sender_slot_unref (ctl->sender);
    g_cond_clear (&ctl->wake);
    g_mutex_clear (&ctl->lock);
    if (ctl->context != NULL)
        g_main_context_unref (ctl->context);
    spice_debug ("shaper_controller_end");
    g_free (ctl);
}

/* Under the lock. */
static void
update_channels_speed (ShaperController *ctl)
{
    int active = 0;
    int speed;

    for (int i = 0; i < SHAPER_CONTROLLER_SLOTS; i++)
        if (ctl->slots[i] != NULL && ctl->slots[i]->active > 0)
            active++;
    if (active == 0) {
        /* Normal whenever the last active channel leaves (every session end). */
        spice_debug ("shaper_controller::update_channels_speed :: active_channels_count is 0");
        return;
    }
    speed = (int) ((double) (ctl->session_speed - ctl->remote_speed) / active);
    for (int i = 0; i < SHAPER_CONTROLLER_SLOTS; i++) {
        ShaperData *data = ctl->slots[i];
        if (data != NULL && data->active > 0) {
            data->target_speed = speed;
            spice_debug ("shaper_controller :: set channel[%s] speed: %.2f kb/sec", data->meta,
                         speed / 1024.0);
        }
    }
}

int
shaper_controller_add_channel (ShaperController *ctl, ShaperData *data)
{
    int free_slot = -1;

    if (ctl == NULL || data == NULL)
        return -4;
    g_mutex_lock (&ctl->lock);
    for (int i = 0; i < SHAPER_CONTROLLER_SLOTS; i++) {
        ShaperData *s = ctl->slots[i];
        if (s == NULL) {
            if (free_slot < 0)
                free_slot = i;
        } else if (s == data || (s->id == data->id && s->type == data->type)) {
            g_mutex_unlock (&ctl->lock);
            return -3;
        }
    }
    /* With every slot taken the first one gives way. */
    ctl->slots[free_slot < 0 ? 0 : free_slot] = data;
    spice_debug ("shaper_controller_add_channel :: meta: %s, type: %s", data->meta,
                 shaper_channel_type_str (data->type));
    update_channels_speed (ctl);
    g_mutex_unlock (&ctl->lock);
    return 0;
}

int
shaper_controller_remove_channel (ShaperController *ctl, int id, int type)
{
    int ret = -4;

    if (ctl == NULL)
        return -4;
    g_mutex_lock (&ctl->lock);
    for (int i = 0; i < SHAPER_CONTROLLER_SLOTS; i++) {
        ShaperData *s = ctl->slots[i];
        if (s != NULL && s->id == id && s->type == type) {
            spice_debug ("shaper_controller_remove_channel :: meta: %s, id: %d, type: %s", s->meta,
                         id, shaper_channel_type_str (type));
            ctl->slots[i] = NULL;
            update_channels_speed (ctl);
            ret = 0;
            break;
        }
    }
    g_mutex_unlock (&ctl->lock);
    return ret;
}

int
shaper_controller_set_session_speed (ShaperController *ctl, int session_speed, int remote_speed)
{
    if (ctl == NULL)
        return -4;
    g_mutex_lock (&ctl->lock);
    g_atomic_int_set (&ctl->session_speed, session_speed);
    g_atomic_int_set (&ctl->remote_speed, remote_speed);
    spice_debug ("shaper_controller_set_session_speed :: speed: %.2f kb/sec, remote: %.2f kb/sec",
                 session_speed / 1024.0, remote_speed / 1024.0);
    update_channels_speed (ctl);
    g_mutex_unlock (&ctl->lock);
    return 0;
}

void
shaper_controller_get_speeds (ShaperController *ctl, int *session_speed, int *remote_speed,
                              int *local_speed)
{
    g_return_if_fail (ctl != NULL);
    if (session_speed)
        *session_speed = g_atomic_int_get (&ctl->session_speed);
    if (remote_speed)
        *remote_speed = g_atomic_int_get (&ctl->remote_speed);
    if (local_speed)
        *local_speed = g_atomic_int_get (&ctl->local_speed);
}

void
shaper_controller_set_sender (ShaperController *ctl, ShaperSenderFunc sender, gpointer user_data)
{
    g_return_if_fail (ctl != NULL);
    g_mutex_lock (&ctl->sender->lock);
    ctl->sender->func = sender;
    ctl->sender->user_data = user_data;
    g_mutex_unlock (&ctl->sender->lock);
}

guint
shaper_controller_get_reports (ShaperController *ctl)
{
    guint n;

    g_return_val_if_fail (ctl != NULL, 0);
    g_mutex_lock (&ctl->sender->lock);
    n = ctl->sender->reports;
    g_mutex_unlock (&ctl->sender->lock);
    return n;
}

/* Main context: hands one report to the sender, if there still is one. */
static gboolean
deliver_report (gpointer user_data)
{
    Report *report = user_data;
    SenderSlot *slot = report->slot;
    ShaperSenderFunc func;
    gpointer data;

    g_mutex_lock (&slot->lock);
    func = slot->func;
    data = slot->user_data;
    if (func != NULL)
        slot->reports++;
    g_mutex_unlock (&slot->lock);
    /* The sender is cleared on this same context before its data goes away,
     * so calling it outside the lock is safe. */
    if (func != NULL)
        func (data, report->session_speed, report->local_speed);
    return G_SOURCE_REMOVE;
}

static void
free_report (gpointer user_data)
{
    Report *report = user_data;
    sender_slot_unref (report->slot);
    g_free (report);
}

void
shaper_controller_check (ShaperController *ctl)
{
    Report *report;
    GSource *source;
    int64_t local = 0;
    int session, remote;

    g_return_if_fail (ctl != NULL);
    g_mutex_lock (&ctl->lock);
    for (int i = 0; i < SHAPER_CONTROLLER_SLOTS; i++)
        if (ctl->slots[i] != NULL)
            local += g_atomic_int_get (&ctl->slots[i]->current_speed);
    local = CLAMP (local, 0, G_MAXINT32);
    g_atomic_int_set (&ctl->local_speed, (gint) local);
    session = ctl->session_speed;
    remote = ctl->remote_speed;
    if (local + remote > session)
        update_channels_speed (ctl);
    g_mutex_unlock (&ctl->lock);

    report = g_new0 (Report, 1);
    report->slot = sender_slot_ref (ctl->sender);
    report->session_speed = session;
    report->local_speed = (int) local;
    /* Always through a source, never inline: the sender runs on the
     * context's own thread even when this thread could acquire it. */
    source = g_idle_source_new ();
    g_source_set_callback (source, deliver_report, report, free_report);
    g_source_set_name (source, "shaper report");
    g_source_attach (source, ctl->context);
    g_source_unref (source);

    spice_debug ("ShaperController check :: local_speed: %.2f kb/sec, remote_speed: %.2f kb/sec, "
                 "session_speed: %.2f kb/sec", local * 10 / 1024.0, remote / 1024.0,
                 session / 1024.0);
}

static gpointer
shaper_controller_worker (gpointer user_data)
{
    ShaperController *ctl = user_data;

    while (g_atomic_int_get (&ctl->running)) {
        gint64 deadline;

        shaper_controller_check (ctl);
        deadline = g_get_monotonic_time () + G_TIME_SPAN_SECOND;
        g_mutex_lock (&ctl->lock);
        while (g_atomic_int_get (&ctl->running) && g_cond_wait_until (&ctl->wake, &ctl->lock, deadline))
            ;
        g_mutex_unlock (&ctl->lock);
    }
    return NULL;
}

int
shaper_controller_start (ShaperController *ctl)
{
    GError *error = NULL;

    if (ctl == NULL)
        return -4;
    if (!g_atomic_int_compare_and_exchange (&ctl->running, 0, 1))
        return 0;
    spice_debug ("shaper_controller_start");
    ctl->worker = g_thread_try_new ("shaper_controller", shaper_controller_worker, ctl, &error);
    if (ctl->worker == NULL) {
        g_log (SPICE_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
               "Error: Could not start the agent interface thread: %s", error->message);
        g_error_free (error);
        g_atomic_int_set (&ctl->running, 0);
        return -2;
    }
    return 0;
}

gboolean
shaper_controller_is_running (ShaperController *ctl)
{
    return ctl != NULL && g_atomic_int_get (&ctl->running);
}

void
shaper_controller_stop (ShaperController *ctl)
{
    GThread *worker;

    if (ctl == NULL)
        return;
    g_mutex_lock (&ctl->lock);
    g_atomic_int_set (&ctl->running, 0);
    g_cond_broadcast (&ctl->wake);
    worker = ctl->worker;
    ctl->worker = NULL;
    g_mutex_unlock (&ctl->lock);
    if (worker != NULL)
        g_thread_join (worker);
}
