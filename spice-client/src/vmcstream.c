/* SpiceVmcStream: a GIOStream over a port-like channel. Writes become VMC
 * data messages; data the channel coroutine receives is handed to pending
 * asynchronous reads. Also the rendezvous pipes that connect in-process
 * stream users. */
#ifndef G_LOG_DOMAIN
#define G_LOG_DOMAIN "GOrva"
#endif

#include <errno.h>
#include <string.h>

#include "vmcstream.h"
#include "spice-channel-priv.h"

/* ------------------------------------------------------------------ */
/* input */

struct _SpiceVmcInputStream {
  GInputStream parent_instance;
  GTask *task;
  struct coroutine *coroutine;
  gboolean all;
  guint8 *buffer;
  gsize count;
  gsize pos;
  gulong cancel_id;
  gboolean dropping;  /* the reader is gone: data goes nowhere until the next read */
};

struct _SpiceVmcInputStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE (SpiceVmcInputStream, spice_vmc_input_stream, G_TYPE_INPUT_STREAM)

static gssize
input_read (GInputStream *stream, void *buffer, gsize count, GCancellable *cancellable, GError **error)
{
  g_critical ("file %s: line %d (%s): should not be reached", __FILE__, __LINE__, G_STRFUNC);
  return -1;
}

static gssize
input_skip (GInputStream *stream, gsize count, GCancellable *cancellable, GError **error)
{
  g_critical ("file %s: line %d (%s): should not be reached", __FILE__, __LINE__, G_STRFUNC);
  return -1;
}

static gboolean
input_close (GInputStream *stream, GCancellable *cancellable, GError **error)
{
  SPICE_DEBUG ("fake close");
  return TRUE;
}

static void
read_cancelled (GCancellable *cancellable, gpointer user_data)
{
  SpiceVmcInputStream *self = user_data;

  SPICE_DEBUG ("read cancelled, %p", (void *) self->task);
  if (self->task == NULL)
    return;
  g_task_return_new_error (self->task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "read cancelled");
  g_clear_object (&self->task);
}

static void
start_read (SpiceVmcInputStream *self, void *buffer, gsize count, gboolean all,
            GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data, gpointer tag)
{
  GTask *task;

  g_return_if_fail (self->task == NULL);
  self->dropping = FALSE;
  task = g_task_new (self, cancellable, callback, user_data);
  g_task_set_source_tag (task, tag);
  if (all && count == 0) {
    g_task_return_int (task, 0);
    g_object_unref (task);
    return;
  }
  self->buffer = buffer;
  self->count = count;
  self->pos = 0;
  self->all = all;
  self->task = task;
  if (cancellable != NULL)
    self->cancel_id = g_cancellable_connect (cancellable, G_CALLBACK (read_cancelled), self, NULL);
  if (self->coroutine != NULL)
    coroutine_yieldto (self->coroutine, NULL);
}

static void
input_read_async (GInputStream *stream, void *buffer, gsize count, int io_priority,
                  GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data)
{
  start_read (SPICE_VMC_INPUT_STREAM (stream), buffer, count, FALSE, cancellable, callback, user_data,
              input_read_async);
}

G_GNUC_INTERNAL void
spice_vmc_input_stream_read_all_async (GInputStream *stream, void *buffer, gsize count, int io_priority,
                                       GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data)
{
  start_read (SPICE_VMC_INPUT_STREAM (stream), buffer, count, TRUE, cancellable, callback, user_data,
              spice_vmc_input_stream_read_all_async);
}

static gssize
read_finish (GInputStream *stream, GAsyncResult *result, GError **error)
{
  SpiceVmcInputStream *self = SPICE_VMC_INPUT_STREAM (stream);
  GCancellable *cancellable;

  g_return_val_if_fail (g_task_is_valid (result, self), -1);
  cancellable = g_task_get_cancellable (G_TASK (result));
  if (cancellable != NULL && !g_cancellable_is_cancelled (cancellable) && self->cancel_id != 0)
    g_cancellable_disconnect (cancellable, self->cancel_id);
  self->cancel_id = 0;
  return g_task_propagate_int (G_TASK (result), error);
}

static gssize
input_read_finish (GInputStream *stream, GAsyncResult *result, GError **error)
{
  return read_finish (stream, result, error);
}

G_GNUC_INTERNAL gssize
spice_vmc_input_stream_read_all_finish (GInputStream *stream, GAsyncResult *result, GError **error)
{
  return read_finish (stream, result, error);
}

static gboolean
complete_in_idle (gpointer data)
{
  GTask *task = data;
  gsize pos = GPOINTER_TO_SIZE (g_task_get_task_data (task));
  g_task_return_int (task, (gssize) pos);
  g_object_unref (task);
  return G_SOURCE_REMOVE;
}

G_GNUC_INTERNAL void
spice_vmc_input_stream_co_data (SpiceVmcInputStream *self, const void *data, gsize size)
{
  const guint8 *p = data;

  g_return_if_fail (SPICE_IS_VMC_INPUT_STREAM (self));
  g_return_if_fail (self->coroutine == NULL);

  self->coroutine = coroutine_self ();
  while (size > 0) {
    gsize n;

    SPICE_DEBUG ("spicevmc co_data %p", (void *) self->task);
    if (self->task == NULL && !self->dropping)
      coroutine_yield (NULL);
    if (self->task == NULL) {
      if (!self->dropping)
        g_critical ("self->task != NULL");
      else
        SPICE_DEBUG ("spicevmc co_data: no reader, %" G_GSIZE_FORMAT " bytes dropped", size);
      break;
    }
    n = MIN (size, self->count - self->pos);
    memcpy (self->buffer + self->pos, p, n);
    self->pos += n;
    SPICE_DEBUG ("spicevmc co_data complete: %" G_GSIZE_FORMAT "/%" G_GSIZE_FORMAT, self->pos, self->count);
    if (!self->all || n == 0 || self->pos == self->count) {
      g_task_set_task_data (self->task, GSIZE_TO_POINTER (self->pos), NULL);
      g_idle_add (complete_in_idle, self->task);
      self->task = NULL;
    }
    p += n;
    size -= n;
  }
  self->coroutine = NULL;
}

/* The reader stopped for good (the port closed, the channel reset): a
 * writer waiting in co_data for the next read would wait forever, holding
 * the channel's coroutine and its message. It drops its data and returns,
 * as does every later one until a read starts again. */
G_GNUC_INTERNAL void
spice_vmc_input_stream_drop_data (SpiceVmcInputStream *self)
{
  g_return_if_fail (SPICE_IS_VMC_INPUT_STREAM (self));

  self->dropping = TRUE;
  if (self->coroutine != NULL && self->task == NULL && self->coroutine != coroutine_self ())
    coroutine_yieldto (self->coroutine, NULL);
}

static void
spice_vmc_input_stream_init (SpiceVmcInputStream *self)
{
}

static void
spice_vmc_input_stream_class_init (SpiceVmcInputStreamClass *klass)
{
  GInputStreamClass *istream = G_INPUT_STREAM_CLASS (klass);
  istream->read_fn = input_read;
  istream->skip = input_skip;
  istream->close_fn = input_close;
  istream->read_async = input_read_async;
  istream->read_finish = input_read_finish;
}

/* ------------------------------------------------------------------ */
/* output */

struct _SpiceVmcOutputStream {
  GOutputStream parent_instance;
  SpiceChannel *channel;  /* not referenced */
};

struct _SpiceVmcOutputStreamClass {
  GOutputStreamClass parent_class;
};

G_DEFINE_TYPE (SpiceVmcOutputStream, spice_vmc_output_stream, G_TYPE_OUTPUT_STREAM)

static gssize
output_write (GOutputStream *stream, const void *buffer, gsize count, GCancellable *cancellable,
              GError **error)
{
  SpiceVmcOutputStream *self = SPICE_VMC_OUTPUT_STREAM (stream);
  SpiceMsgOut *msg = spice_msg_out_new (self->channel, SPICE_MSGC_SPICEVMC_DATA, SPICE_MSG_MODE_STREAM);

  spice_marshaller_add (msg->marshaller, buffer, count);
  spice_msg_out_send (msg);
  return (gssize) count;
}

static void
write_cb (GObject *source, GAsyncResult *res, gpointer user_data)
{
  GTask *task = user_data;
  GError *error = NULL;
  gssize n = spice_vmc_write_finish (SPICE_CHANNEL (source), res, &error);

  SPICE_DEBUG ("spicevmc write finish");
  if (error != NULL)
    g_task_return_error (task, error);
  else
    g_task_return_int (task, n);
  g_object_unref (task);
}

static void
output_write_async (GOutputStream *stream, const void *buffer, gsize count, int io_priority,
                    GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data)
{
  SpiceVmcOutputStream *self = SPICE_VMC_OUTPUT_STREAM (stream);
  GTask *task = g_task_new (self, cancellable, callback, user_data);

  SPICE_DEBUG ("spicevmc write async");
  spice_vmc_write_async (self->channel, buffer, count, cancellable, write_cb, task);
}

static gssize
output_write_finish (GOutputStream *stream, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (g_task_is_valid (result, stream), -1);
  return g_task_propagate_int (G_TASK (result), error);
}

static void
spice_vmc_output_stream_init (SpiceVmcOutputStream *self)
{
}

static void
spice_vmc_output_stream_class_init (SpiceVmcOutputStreamClass *klass)
{
  GOutputStreamClass *ostream = G_OUTPUT_STREAM_CLASS (klass);
  ostream->write_fn = output_write;
  ostream->write_async = output_write_async;
  ostream->write_finish = output_write_finish;
}

/* ------------------------------------------------------------------ */
/* the stream */

struct _SpiceVmcStream {
  GIOStream parent_instance;
  SpiceChannel *channel;  /* not referenced */
  SpiceVmcInputStream *in;
  SpiceVmcOutputStream *out;
};

struct _SpiceVmcStreamClass {
  GIOStreamClass parent_class;
};

G_DEFINE_TYPE (SpiceVmcStream, spice_vmc_stream, G_TYPE_IO_STREAM)

static GInputStream *
stream_get_input (GIOStream *stream)
{
  SpiceVmcStream *self = SPICE_VMC_STREAM (stream);
  if (self->in == NULL)
    self->in = g_object_new (SPICE_TYPE_VMC_INPUT_STREAM, NULL);
  return G_INPUT_STREAM (self->in);
}

static GOutputStream *
stream_get_output (GIOStream *stream)
{
  SpiceVmcStream *self = SPICE_VMC_STREAM (stream);
  if (self->out == NULL) {
    self->out = g_object_new (SPICE_TYPE_VMC_OUTPUT_STREAM, NULL);
    self->out->channel = self->channel;
  }
  return G_OUTPUT_STREAM (self->out);
}

static void
stream_finalize (GObject *object)
{
  SpiceVmcStream *self = SPICE_VMC_STREAM (object);
  g_clear_object (&self->in);
  g_clear_object (&self->out);
  G_OBJECT_CLASS (spice_vmc_stream_parent_class)->finalize (object);
}

static void
spice_vmc_stream_init (SpiceVmcStream *self)
{
}

static void
spice_vmc_stream_class_init (SpiceVmcStreamClass *klass)
{
  GIOStreamClass *io = G_IO_STREAM_CLASS (klass);
  io->get_input_stream = stream_get_input;
  io->get_output_stream = stream_get_output;
  G_OBJECT_CLASS (klass)->finalize = stream_finalize;
}

G_GNUC_INTERNAL SpiceVmcStream *
spice_vmc_stream_new (SpiceChannel *channel)
{
  SpiceVmcStream *self = g_object_new (SPICE_TYPE_VMC_STREAM, NULL);
  self->channel = channel;
  return self;
}

/* ------------------------------------------------------------------ */
/* in-process pipes: rendezvous, nothing is buffered */

typedef struct _PipeInputStream PipeInputStream;
typedef struct _PipeOutputStream PipeOutputStream;

struct _PipeInputStream {
  GInputStream parent_instance;
  PipeOutputStream *peer;   /* weak */
  gssize read;              /* bytes taken by the last read, -1 when none */
  gboolean peer_closed;
  GList *sources;
};
typedef struct { GInputStreamClass parent_class; } PipeInputStreamClass;

struct _PipeOutputStream {
  GOutputStream parent_instance;
  PipeInputStream *peer;    /* weak */
  const guint8 *buffer;
  gsize count;
  gboolean peer_closed;
  GList *sources;
};
typedef struct { GOutputStreamClass parent_class; } PipeOutputStreamClass;

static void pipe_input_pollable_init (GPollableInputStreamInterface *iface);
static void pipe_output_pollable_init (GPollableOutputStreamInterface *iface);

G_DEFINE_TYPE_WITH_CODE (PipeInputStream, pipe_input_stream, G_TYPE_INPUT_STREAM,
                         G_IMPLEMENT_INTERFACE (G_TYPE_POLLABLE_INPUT_STREAM, pipe_input_pollable_init))
G_DEFINE_TYPE_WITH_CODE (PipeOutputStream, pipe_output_stream, G_TYPE_OUTPUT_STREAM,
                         G_IMPLEMENT_INTERFACE (G_TYPE_POLLABLE_OUTPUT_STREAM, pipe_output_pollable_init))

#define PIPE_INPUT(o) ((PipeInputStream *) (o))
#define PIPE_OUTPUT(o) ((PipeOutputStream *) (o))

static void
set_all_sources_ready (GList **sources)
{
  GList *l = *sources;
  while (l != NULL) {
    GSource *s = l->data;
    GList *next = l->next;
    if (g_source_is_destroyed (s)) {
      g_source_unref (s);
      *sources = g_list_delete_link (*sources, l);
    } else if (g_source_get_context (s) != NULL) {
      /* readiness is computed in prepare: wake the context to look again */
      g_main_context_wakeup (g_source_get_context (s));
    }
    l = next;
  }
}

static void
destroy_sources (GList **sources)
{
  for (GList *l = *sources; l != NULL; l = l->next) {
    g_source_destroy (l->data);
    g_source_unref (l->data);
  }
  g_list_free (*sources);
  *sources = NULL;
}

static gboolean pipe_input_is_readable (GPollableInputStream *stream);
static gboolean pipe_output_is_writable (GPollableOutputStream *stream);

static gssize
pipe_input_read (GInputStream *stream, void *buffer, gsize count, GCancellable *cancellable, GError **error)
{
  PipeInputStream *self = PIPE_INPUT (stream);

  g_return_val_if_fail (count > 0, -1);
  if (self->peer_closed)
    return 0;
  if (g_input_stream_is_closed (stream)) {
    g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_CLOSED, "Stream is already closed");
    return -1;
  }
  if (self->peer == NULL || self->peer->buffer == NULL) {
    g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, g_strerror (EAGAIN));
    return -1;
  }
  count = MIN (self->peer->count, count);
  memcpy (buffer, self->peer->buffer, count);
  self->read = (gssize) count;
  self->peer->buffer = NULL;
  if (pipe_output_is_writable (G_POLLABLE_OUTPUT_STREAM (self->peer)))
    set_all_sources_ready (&self->peer->sources);
  return (gssize) count;
}

static gssize
pipe_output_write (GOutputStream *stream, const void *buffer, gsize count, GCancellable *cancellable,
                   GError **error)
{
  PipeOutputStream *self = PIPE_OUTPUT (stream);
  PipeInputStream *peer = self->peer;
  gssize ret;

  if (g_output_stream_is_closed (stream) || self->peer_closed) {
    g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_CLOSED, "Stream is already closed");
    return -1;
  }
  g_return_val_if_fail (self->buffer == buffer || self->buffer == NULL, -1);
  self->buffer = buffer;
  self->count = count;
  if (peer != NULL && pipe_input_is_readable (G_POLLABLE_INPUT_STREAM (peer)))
    set_all_sources_ready (&peer->sources);
  if (peer == NULL || peer->read < 0) {
    g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, g_strerror (EAGAIN));
    return -1;
  }
  g_assert ((gsize) peer->read <= self->count);
  ret = peer->read;
  self->buffer = NULL;
  self->count = 0;
  peer->read = -1;
  return ret;
}

static gboolean
pipe_input_is_readable (GPollableInputStream *stream)
{
  PipeInputStream *self = PIPE_INPUT (stream);
  return (self->peer != NULL && self->peer->buffer != NULL && self->read == -1) || self->peer_closed;
}

static gboolean
pipe_output_is_writable (GPollableOutputStream *stream)
{
  PipeOutputStream *self = PIPE_OUTPUT (stream);
  return self->buffer == NULL || self->peer_closed || (self->peer != NULL && self->peer->read >= 0);
}

/* A source that is ready exactly while its stream is readable (input) or
 * writable (output); the pollable source of GIO wraps it. */
typedef struct {
  GSource base;
  GObject *stream;  /* not referenced; the source is destroyed with the stream */
  gboolean output;
} PipeSource;

static gboolean
pipe_source_ready (GSource *source)
{
  PipeSource *ps = (PipeSource *) source;
  if (ps->output)
    return pipe_output_is_writable (G_POLLABLE_OUTPUT_STREAM (ps->stream));
  return pipe_input_is_readable (G_POLLABLE_INPUT_STREAM (ps->stream));
}

static gboolean
pipe_source_prepare (GSource *source, gint *timeout)
{
  *timeout = -1;
  return pipe_source_ready (source);
}

static gboolean
pipe_source_dispatch (GSource *source, GSourceFunc callback, gpointer data)
{
  return G_SOURCE_CONTINUE;
}

static gboolean
pipe_source_closure_callback (gpointer data)
{
  return G_SOURCE_CONTINUE;
}

static GSourceFuncs pipe_source_funcs = {
  .prepare = pipe_source_prepare,
  .check = pipe_source_ready,
  .dispatch = pipe_source_dispatch,
  .closure_callback = pipe_source_closure_callback,
};

static GSource *
pollable_source (GObject *stream, gboolean output, GList **sources, GCancellable *cancellable)
{
  GSource *base = g_source_new (&pipe_source_funcs, sizeof (PipeSource));
  GSource *pollable;

  ((PipeSource *) base)->stream = stream;
  ((PipeSource *) base)->output = output;
  pollable = g_pollable_source_new_full (stream, base, cancellable);
  *sources = g_list_prepend (*sources, base);  /* keeps our reference */
  return pollable;
}

static GSource *
pipe_input_create_source (GPollableInputStream *stream, GCancellable *cancellable)
{
  PipeInputStream *self = PIPE_INPUT (stream);
  return pollable_source (G_OBJECT (stream), FALSE, &self->sources, cancellable);
}

static GSource *
pipe_output_create_source (GPollableOutputStream *stream, GCancellable *cancellable)
{
  PipeOutputStream *self = PIPE_OUTPUT (stream);
  return pollable_source (G_OBJECT (stream), TRUE, &self->sources, cancellable);
}

static gboolean
pipe_input_close (GInputStream *stream, GCancellable *cancellable, GError **error)
{
  PipeInputStream *self = PIPE_INPUT (stream);
  if (self->peer != NULL) {
    self->peer->peer_closed = TRUE;
    g_output_stream_close (G_OUTPUT_STREAM (self->peer), NULL, NULL);
    if (pipe_output_is_writable (G_POLLABLE_OUTPUT_STREAM (self->peer)))
      set_all_sources_ready (&self->peer->sources);
  }
  return TRUE;
}

static gboolean
pipe_output_close (GOutputStream *stream, GCancellable *cancellable, GError **error)
{
  PipeOutputStream *self = PIPE_OUTPUT (stream);
  if (self->peer != NULL) {
    self->peer->peer_closed = TRUE;
    g_input_stream_close (G_INPUT_STREAM (self->peer), NULL, NULL);
    if (pipe_input_is_readable (G_POLLABLE_INPUT_STREAM (self->peer)))
      set_all_sources_ready (&self->peer->sources);
  }
  return TRUE;
}

static void
pipe_input_close_async (GInputStream *stream, int io_priority, GCancellable *cancellable,
                        GAsyncReadyCallback callback, gpointer data)
{
  GTask *task = g_task_new (stream, cancellable, callback, data);
  pipe_input_close (stream, cancellable, NULL);
  g_task_return_boolean (task, TRUE);
  g_object_unref (task);
}

static gboolean
pipe_input_close_finish (GInputStream *stream, GAsyncResult *result, GError **error)
{
  return g_task_propagate_boolean (G_TASK (result), error);
}

static void
pipe_output_close_async (GOutputStream *stream, int io_priority, GCancellable *cancellable,
                         GAsyncReadyCallback callback, gpointer data)
{
  GTask *task = g_task_new (stream, cancellable, callback, data);
  pipe_output_close (stream, cancellable, NULL);
  g_task_return_boolean (task, TRUE);
  g_object_unref (task);
}

static gboolean
pipe_output_close_finish (GOutputStream *stream, GAsyncResult *result, GError **error)
{
  return g_task_propagate_boolean (G_TASK (result), error);
}

static void
pipe_input_dispose (GObject *object)
{
  PipeInputStream *self = PIPE_INPUT (object);
  if (self->peer != NULL) {
    g_object_remove_weak_pointer (G_OBJECT (self->peer), (gpointer *) &self->peer);
    self->peer = NULL;
  }
  destroy_sources (&self->sources);
  G_OBJECT_CLASS (pipe_input_stream_parent_class)->dispose (object);
}

static void
pipe_output_dispose (GObject *object)
{
  PipeOutputStream *self = PIPE_OUTPUT (object);
  if (self->peer != NULL) {
    g_object_remove_weak_pointer (G_OBJECT (self->peer), (gpointer *) &self->peer);
    self->peer = NULL;
  }
  destroy_sources (&self->sources);
  G_OBJECT_CLASS (pipe_output_stream_parent_class)->dispose (object);
}

static void
pipe_input_stream_init (PipeInputStream *self)
{
  self->read = -1;
}

static void
pipe_output_stream_init (PipeOutputStream *self)
{
}

static void
pipe_input_stream_class_init (PipeInputStreamClass *klass)
{
  GInputStreamClass *istream = G_INPUT_STREAM_CLASS (klass);
  istream->read_fn = pipe_input_read;
  istream->close_fn = pipe_input_close;
  istream->close_async = pipe_input_close_async;
  istream->close_finish = pipe_input_close_finish;
  G_OBJECT_CLASS (klass)->dispose = pipe_input_dispose;
}

static void
pipe_output_stream_class_init (PipeOutputStreamClass *klass)
{
  GOutputStreamClass *ostream = G_OUTPUT_STREAM_CLASS (klass);
  ostream->write_fn = pipe_output_write;
  ostream->close_fn = pipe_output_close;
  ostream->close_async = pipe_output_close_async;
  ostream->close_finish = pipe_output_close_finish;
  G_OBJECT_CLASS (klass)->dispose = pipe_output_dispose;
}

static void
pipe_input_pollable_init (GPollableInputStreamInterface *iface)
{
  iface->is_readable = pipe_input_is_readable;
  iface->create_source = pipe_input_create_source;
}

static void
pipe_output_pollable_init (GPollableOutputStreamInterface *iface)
{
  iface->is_writable = pipe_output_is_writable;
  iface->create_source = pipe_output_create_source;
}

static void
make_pipe (PipeInputStream **input, PipeOutputStream **output)
{
  *input = g_object_new (pipe_input_stream_get_type (), NULL);
  *output = g_object_new (pipe_output_stream_get_type (), NULL);
  (*input)->peer = *output;
  (*output)->peer = *input;
  g_object_add_weak_pointer (G_OBJECT (*output), (gpointer *) &(*input)->peer);
  g_object_add_weak_pointer (G_OBJECT (*input), (gpointer *) &(*output)->peer);
}

G_GNUC_INTERNAL void
spice_make_pipe (GIOStream **p1, GIOStream **p2)
{
  PipeInputStream *in1, *in2;
  PipeOutputStream *out1, *out2;

  g_return_if_fail (p1 != NULL);
  g_return_if_fail (p2 != NULL);
  g_return_if_fail (*p1 == NULL);
  g_return_if_fail (*p2 == NULL);

  make_pipe (&in1, &out2);  /* pipe A: stream 1 reads, stream 2 writes */
  make_pipe (&in2, &out1);  /* pipe B: stream 2 reads, stream 1 writes */
  *p1 = g_simple_io_stream_new (G_INPUT_STREAM (in1), G_OUTPUT_STREAM (out1));
  *p2 = g_simple_io_stream_new (G_INPUT_STREAM (in2), G_OUTPUT_STREAM (out2));
  g_object_unref (in1);
  g_object_unref (in2);
  g_object_unref (out1);
  g_object_unref (out2);
}
