#ifndef GETTEXT_PACKAGE
#define GETTEXT_PACKAGE "orva-client"
#endif
#include <glib/gi18n-lib.h>
#include <string.h>

#include "spice-file-transfer-task-priv.h"
#include "spice-channel-priv.h"
#include "spice-option.h"

struct _SpiceFileTransferTask {
  GObject parent;
  guint32 id;
  gboolean completed;
  gboolean pending;
  gboolean finished;          /* "finished" emitted: later completions are dropped */
  GFile *file;
  SpiceMainChannel *channel;
  GFileInputStream *stream;
  GFileCopyFlags flags;
  GCancellable *cancellable;
  guint8 *buffer;
  guint64 read_bytes;
  guint64 file_size;
  gint64 start_time;
  gint64 last_update;
  GError *error;
  ShaperData shaper;
};

G_DEFINE_TYPE (SpiceFileTransferTask, spice_file_transfer_task, G_TYPE_OBJECT)

enum {
  PROP_0,
  PROP_ID,
  PROP_CHANNEL,
  PROP_CANCELLABLE,
  PROP_FILE,
  PROP_TOTAL_BYTES,
  PROP_TRANSFERRED_BYTES,
  PROP_PROGRESS,
};

enum { SIGNAL_FINISHED, LAST_SIGNAL };
static guint task_signals[LAST_SIGNAL];

static guint32 next_task_id = 1;

static void
spice_file_transfer_task_init (SpiceFileTransferTask *self)
{
  self->buffer = g_malloc0 (FILE_XFER_CHUNK_SIZE);
  init_shaper_data (&self->shaper);
}

static void
spice_file_transfer_task_dispose (GObject *object)
{
  SpiceFileTransferTask *self = SPICE_FILE_TRANSFER_TASK (object);

  g_clear_object (&self->file);
  g_clear_object (&self->stream);
  g_clear_object (&self->channel);
  g_clear_object (&self->cancellable);
  G_OBJECT_CLASS (spice_file_transfer_task_parent_class)->dispose (object);
}

static void
spice_file_transfer_task_finalize (GObject *object)
{
  SpiceFileTransferTask *self = SPICE_FILE_TRANSFER_TASK (object);

  g_clear_error (&self->error);
  g_free (self->buffer);
  G_OBJECT_CLASS (spice_file_transfer_task_parent_class)->finalize (object);
}

static void
spice_file_transfer_task_constructed (GObject *object)
{
  SpiceFileTransferTask *self = SPICE_FILE_TRANSFER_TASK (object);

  if (spice_util_get_debug ()) {
    gchar *name = g_file_get_basename (self->file);
    self->start_time = g_get_monotonic_time ();
    self->last_update = self->start_time;
    SPICE_DEBUG ("transfer of file %s has started", name);
    g_free (name);
  }
  G_OBJECT_CLASS (spice_file_transfer_task_parent_class)->constructed (object);
}

static void
spice_file_transfer_task_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  SpiceFileTransferTask *self = SPICE_FILE_TRANSFER_TASK (object);

  switch (prop_id) {
  case PROP_ID: g_value_set_uint (value, self->id); break;
  case PROP_CHANNEL: g_value_set_object (value, self->channel); break;
  case PROP_CANCELLABLE: g_value_set_object (value, self->cancellable); break;
  case PROP_FILE: g_value_set_object (value, self->file); break;
  case PROP_TOTAL_BYTES: g_value_set_uint64 (value, self->file_size); break;
  case PROP_TRANSFERRED_BYTES: g_value_set_uint64 (value, self->read_bytes); break;
  case PROP_PROGRESS: g_value_set_double (value, spice_file_transfer_task_get_progress (self)); break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec); break;
  }
}

static void
spice_file_transfer_task_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  SpiceFileTransferTask *self = SPICE_FILE_TRANSFER_TASK (object);

  switch (prop_id) {
  case PROP_ID: self->id = g_value_get_uint (value); break;
  case PROP_CHANNEL: self->channel = g_value_dup_object (value); break;
  case PROP_CANCELLABLE: self->cancellable = g_value_dup_object (value); break;
  case PROP_FILE: self->file = g_value_dup_object (value); break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec); break;
  }
}

static void
spice_file_transfer_task_class_init (SpiceFileTransferTaskClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  const GParamFlags co = G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS;
  const GParamFlags ro = G_PARAM_READABLE | G_PARAM_STATIC_STRINGS;

  object_class->get_property = spice_file_transfer_task_get_property;
  object_class->set_property = spice_file_transfer_task_set_property;
  object_class->constructed = spice_file_transfer_task_constructed;
  object_class->dispose = spice_file_transfer_task_dispose;
  object_class->finalize = spice_file_transfer_task_finalize;

  g_object_class_install_property (object_class, PROP_ID,
      g_param_spec_uint ("id", "id", "The id of the task", 0, G_MAXUINT, 0, co));
  g_object_class_install_property (object_class, PROP_CHANNEL,
      g_param_spec_object ("channel", "channel", "The channel transferring the file",
                           SPICE_TYPE_MAIN_CHANNEL, co));
  g_object_class_install_property (object_class, PROP_CANCELLABLE,
      g_param_spec_object ("cancellable", "cancellable", "The object used to cancel the task",
                           G_TYPE_CANCELLABLE, co));
  g_object_class_install_property (object_class, PROP_FILE,
      g_param_spec_object ("file", "File", "The file being transferred", G_TYPE_FILE, co));
  g_object_class_install_property (object_class, PROP_TOTAL_BYTES,
      g_param_spec_uint64 ("total-bytes", "Total bytes", "The size in bytes of the file transferred",
                           0, G_MAXUINT64, 0, ro));
  g_object_class_install_property (object_class, PROP_TRANSFERRED_BYTES,
      g_param_spec_uint64 ("transferred-bytes", "Transferred bytes", "The number of bytes transferred",
                           0, G_MAXUINT64, 0, ro));
  g_object_class_install_property (object_class, PROP_PROGRESS,
      g_param_spec_double ("progress", "Progress", "The percentage of the file transferred",
                           0.0, 1.0, 0.0, ro));
  task_signals[SIGNAL_FINISHED] =
      g_signal_new ("finished", SPICE_TYPE_FILE_TRANSFER_TASK, G_SIGNAL_RUN_FIRST, 0, NULL, NULL, NULL,
                    G_TYPE_NONE, 1, G_TYPE_ERROR);
}

/* ---- public ---- */

char *
spice_file_transfer_task_get_filename (SpiceFileTransferTask *self)
{
  g_return_val_if_fail (SPICE_IS_FILE_TRANSFER_TASK (self), NULL);
  return g_file_get_basename (self->file);
}

void
spice_file_transfer_task_cancel (SpiceFileTransferTask *self)
{
  g_return_if_fail (SPICE_IS_FILE_TRANSFER_TASK (self));
  g_cancellable_cancel (self->cancellable);
}

guint64
spice_file_transfer_task_get_total_bytes (SpiceFileTransferTask *self)
{
  g_return_val_if_fail (SPICE_IS_FILE_TRANSFER_TASK (self), 0);
  return self->file_size;
}

guint64
spice_file_transfer_task_get_transferred_bytes (SpiceFileTransferTask *self)
{
  g_return_val_if_fail (SPICE_IS_FILE_TRANSFER_TASK (self), 0);
  return self->read_bytes;
}

double
spice_file_transfer_task_get_progress (SpiceFileTransferTask *self)
{
  g_return_val_if_fail (SPICE_IS_FILE_TRANSFER_TASK (self), 0.0);
  if (self->file_size == 0)
    return 0.0;
  return (double) self->read_bytes / (double) self->file_size;
}

/* ---- internal ---- */

guint32
spice_file_transfer_task_get_id (SpiceFileTransferTask *self)
{
  g_return_val_if_fail (self != NULL, 0);
  return self->id;
}

SpiceMainChannel *
spice_file_transfer_task_get_channel (SpiceFileTransferTask *self)
{
  g_return_val_if_fail (self != NULL, NULL);
  return self->channel;
}

GCancellable *
spice_file_transfer_task_get_cancellable (SpiceFileTransferTask *self)
{
  g_return_val_if_fail (self != NULL, NULL);
  return self->cancellable;
}

gboolean
spice_file_transfer_task_is_completed (SpiceFileTransferTask *self)
{
  g_return_val_if_fail (self != NULL, FALSE);
  return self->completed;
}

const GError *
spice_file_transfer_task_get_error (SpiceFileTransferTask *self)
{
  g_return_val_if_fail (self != NULL, NULL);
  return self->error;
}

GHashTable *
spice_file_transfer_task_create_tasks (GFile **files, SpiceMainChannel *channel, GFileCopyFlags flags,
                                       GCancellable *cancellable)
{
  GHashTable *tasks;

  g_return_val_if_fail (files != NULL && files[0] != NULL, NULL);
  tasks = g_hash_table_new_full (g_direct_hash, g_direct_equal, NULL, g_object_unref);
  for (int i = 0; files[i] != NULL && !g_cancellable_is_cancelled (cancellable); i++) {
    GCancellable *task_cancellable = cancellable != NULL ? g_object_ref (cancellable) : g_cancellable_new ();
    guint32 id = next_task_id++;
    SpiceFileTransferTask *task = g_object_new (SPICE_TYPE_FILE_TRANSFER_TASK, "id", id, "file", files[i],
                                                "channel", channel, "cancellable", task_cancellable, NULL);
    task->flags = flags;
    task->shaper = SPICE_CHANNEL (channel)->priv->shaper;
    task->shaper.cycle_start = 0;
    task->shaper.cycle_bytes = 0;
    task->shaper.regulator_value = 0;
    task->shaper.pending_delay = 0;
    g_object_unref (task_cancellable);
    /* the table holds one reference, the task its creation one until closed */
    g_hash_table_insert (tasks, GUINT_TO_POINTER (id), g_object_ref (task));
  }
  return tasks;
}

static void
task_return_own_error (GTask *gtask, SpiceFileTransferTask *self)
{
  g_task_return_error (gtask, g_error_copy (self->error));
}

static void
info_queried (GObject *source, GAsyncResult *res, gpointer user_data)
{
  GTask *gtask = user_data;
  SpiceFileTransferTask *self = g_task_get_source_object (gtask);
  GError *error = NULL;
  GFileInfo *info = g_file_query_info_finish (G_FILE (source), res, &error);

  self->pending = FALSE;
  if (self->error != NULL) {
    g_clear_error (&error);
    g_clear_object (&info);
    task_return_own_error (gtask, self);
  } else if (error != NULL) {
    g_task_return_error (gtask, error);
  } else {
    self->file_size = g_file_info_get_attribute_uint64 (info, G_FILE_ATTRIBUTE_STANDARD_SIZE);
    g_object_notify (G_OBJECT (self), "total-bytes");
    g_object_notify (G_OBJECT (self), "progress");
    g_task_return_pointer (gtask, info, g_object_unref);
  }
  g_object_unref (gtask);
}

static void
file_opened (GObject *source, GAsyncResult *res, gpointer user_data)
{
  GTask *gtask = user_data;
  SpiceFileTransferTask *self = g_task_get_source_object (gtask);
  GError *error = NULL;

  g_warn_if_fail (self->pending == TRUE);
  self->stream = g_file_read_finish (G_FILE (source), res, &error);
  if (self->error != NULL || error != NULL) {
    self->pending = FALSE;
    if (self->error != NULL) {
      g_clear_error (&error);
      task_return_own_error (gtask, self);
    } else {
      g_task_return_error (gtask, error);
    }
    g_object_unref (gtask);
    return;
  }
  g_file_query_info_async (self->file, "standard::*", G_FILE_QUERY_INFO_NONE, G_PRIORITY_DEFAULT,
                           self->cancellable, info_queried, gtask);
}

void
spice_file_transfer_task_init_task_async (SpiceFileTransferTask *self, GAsyncReadyCallback callback,
                                          gpointer user_data)
{
  GTask *gtask;

  g_return_if_fail (self != NULL);
  g_return_if_fail (self->pending == FALSE);
  gtask = g_task_new (self, self->cancellable, callback, user_data);
  self->pending = TRUE;
  g_file_read_async (self->file, G_PRIORITY_DEFAULT, self->cancellable, file_opened, gtask);
}

GFileInfo *
spice_file_transfer_task_init_task_finish (SpiceFileTransferTask *self, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (self != NULL, NULL);
  return g_task_propagate_pointer (G_TASK (result), error);
}

/* Hands the block over, once the shaper's delay (if any) has passed. */
static void
read_done (GTask *gtask, gssize n)
{
  SpiceFileTransferTask *self = g_task_get_source_object (gtask);

  self->pending = FALSE;
  if (self->error != NULL)
    task_return_own_error (gtask, self);
  else
    g_task_return_int (gtask, n);
  g_object_unref (gtask);
}

typedef struct {
  GTask *gtask;
  gssize n;
} DelayedRead;

static gboolean
delay_passed (gpointer user_data)
{
  DelayedRead *d = user_data;
  read_done (d->gtask, d->n);
  return G_SOURCE_REMOVE;
}

static gboolean
delay_cancelled (GCancellable *cancellable, gpointer user_data)
{
  /* the parent timeout dispatches with it */
  return G_SOURCE_CONTINUE;
}

static void
block_read (GObject *source, GAsyncResult *res, gpointer user_data)
{
  GTask *gtask = user_data;
  SpiceFileTransferTask *self = g_task_get_source_object (gtask);
  GError *error = NULL;
  gssize n = g_input_stream_read_finish (G_INPUT_STREAM (source), res, &error);
  gint64 delay_us;

  if (self->error != NULL || error != NULL) {
    self->pending = FALSE;
    if (self->error != NULL) {
      g_clear_error (&error);
      task_return_own_error (gtask, self);
    } else {
      g_task_return_error (gtask, error);
    }
    g_object_unref (gtask);
    return;
  }
  if (n == 0 && self->read_bytes < self->file_size) {
    /* The agent was promised file_size bytes and waits for the rest
     * forever: a file that shrank since it was announced fails. */
    gchar *name = g_file_get_basename (self->file);
    self->pending = FALSE;
    g_task_return_new_error (gtask, SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED,
                             _("The file %s ended after %" G_GUINT64_FORMAT " of its %" G_GUINT64_FORMAT
                               " bytes"),
                             name, self->read_bytes, self->file_size);
    g_free (name);
    g_object_unref (gtask);
    return;
  }
  self->read_bytes += (guint64) n;
  shaper (&self->shaper, shaper_regulator, shaper_method, (uint32_t) n);
  if (spice_util_get_debug () && self->file_size > 0) {
    gint64 now = g_get_monotonic_time ();
    if (now - self->last_update > 20 * G_TIME_SPAN_SECOND) {
      gchar *name = g_file_get_basename (self->file);
      SPICE_DEBUG ("read %.2f%% of the file %s", self->read_bytes * 100.0 / self->file_size, name);
      g_free (name);
      self->last_update = now;
    }
  }

  /* The shaper's delay is waited out on a main-loop timer, never by
   * sleeping; cancelling the task ends the wait at once. */
  delay_us = shaper_take_delay (&self->shaper);
  if (delay_us > 0) {
    DelayedRead *d = g_new0 (DelayedRead, 1);
    GSource *timer = g_timeout_source_new ((guint) (delay_us / 1000));
    GSource *cancel = g_cancellable_source_new (self->cancellable);
    d->gtask = gtask;
    d->n = n;
    g_source_set_callback (cancel, G_SOURCE_FUNC (delay_cancelled), NULL, NULL);
    g_source_add_child_source (timer, cancel);
    g_source_unref (cancel);
    g_source_set_callback (timer, delay_passed, d, g_free);
    g_source_set_name (timer, "file copy pacing");
    g_source_attach (timer, g_main_context_get_thread_default ());
    g_source_unref (timer);
    return;
  }
  read_done (gtask, n);
}

void
spice_file_transfer_task_read_async (SpiceFileTransferTask *self, GAsyncReadyCallback callback,
                                     gpointer user_data)
{
  GTask *gtask;
  guint64 left;

  g_return_if_fail (self != NULL);
  gtask = g_task_new (self, self->cancellable, callback, user_data);
  if (self->pending) {
    g_task_return_new_error (gtask, SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED, "%s",
                             _("Cannot read data in pending state"));
    g_object_unref (gtask);
    return;
  }
  g_object_notify (G_OBJECT (self), "progress");
  g_object_notify (G_OBJECT (self), "transferred-bytes");
  if (self->read_bytes >= self->file_size) {
    g_task_return_int (gtask, 0);
    g_object_unref (gtask);
    return;
  }
  /* Never more than the size announced to the agent, even when the file
   * grew since. */
  left = self->file_size - self->read_bytes;
  self->pending = TRUE;
  g_input_stream_read_async (G_INPUT_STREAM (self->stream), self->buffer, MIN (left, FILE_XFER_CHUNK_SIZE),
                             G_PRIORITY_DEFAULT, self->cancellable, block_read, gtask);
}

gssize
spice_file_transfer_task_read_finish (SpiceFileTransferTask *self, GAsyncResult *result, char **buffer,
                                      GError **error)
{
  gssize n;

  g_return_val_if_fail (self != NULL, -1);
  n = g_task_propagate_int (G_TASK (result), error);
  if (buffer != NULL)
    *buffer = (char *) self->buffer;
  return n;
}

static void
close_step (SpiceFileTransferTask *self)
{
  if (self->error == NULL && spice_util_get_debug ()) {
    gchar *name = g_file_get_basename (self->file);
    gchar *size = g_format_size (self->file_size);
    double seconds = (g_get_monotonic_time () - self->start_time) / (double) G_TIME_SPAN_SECOND;
    gchar *rate = g_format_size (seconds > 0 ? (guint64) (self->file_size / seconds) : self->file_size);
    if (self->read_bytes != self->file_size)
      g_warning ("self->read_bytes == self->file_size");
    SPICE_DEBUG ("transferred file %s of %s size in %.1f seconds (%s/s)", name, size, seconds, rate);
    g_free (name);
    g_free (size);
    g_free (rate);
  }
  g_object_unref (self);
}

static void
stream_closed (GObject *source, GAsyncResult *res, gpointer user_data)
{
  SpiceFileTransferTask *self = user_data;
  GError *error = NULL;

  if (!g_input_stream_close_finish (G_INPUT_STREAM (source), res, &error)) {
    SPICE_DEBUG ("close file error: %s", error->message);
    g_clear_error (&error);
  }
  self->pending = FALSE;
  close_step (self);
}

void
spice_file_transfer_task_completed (SpiceFileTransferTask *self, GError *error)
{
  g_return_if_fail (self != NULL);

  if (self->finished) {
    /* a task finishes once; later outcomes change nothing */
    g_clear_error (&error);
    return;
  }
  self->completed = TRUE;
  if (error != NULL) {
    if (self->error != NULL) {
      g_error_free (error);
    } else {
      gchar *path = g_file_get_path (self->file);
      SPICE_DEBUG ("File %s xfer failed: %s", path, error->message);
      g_free (path);
      self->error = error;
    }
  }
  if (self->pending) {
    if (self->error == NULL)
      self->error = g_error_new (SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED, "%s",
                                 _("Cannot complete task in pending state"));
    return;
  }
  self->finished = TRUE;
  g_object_ref (self);
  if (self->stream != NULL) {
    self->pending = TRUE;
    g_input_stream_close_async (G_INPUT_STREAM (self->stream), G_PRIORITY_DEFAULT, NULL, stream_closed, self);
  } else {
    close_step (self);
  }
  g_signal_emit (self, task_signals[SIGNAL_FINISHED], 0, self->error);
  g_object_unref (self);
}
