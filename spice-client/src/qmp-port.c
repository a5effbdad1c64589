/* SpiceQmpPort: capabilities handshake, status query, machine actions and
 * the monitor's events, as JSON lines over a port channel. */
#include <string.h>
#include <json-glib/json-glib.h>

#include "qmp-port.h"
#include "spice-channel-priv.h"
#include "spice-option.h"
#include "spice-util.h"

/* A line is held until its end comes. QEMU's longest answers (its schema, a
 * machine's devices) are some hundred KiB: 10 MiB leave ample room. */
#define QMP_MAX_RESPONSE (10 * 1024 * 1024)

typedef void (*QmpReplyHandler) (GTask *task, JsonNode *node);

struct _SpiceQmpPortPrivate {
  SpicePortChannel *channel;
  gboolean ready;
  gint id;
  GString *str;
  gboolean skipping;   /* dropping the rest of a line past the bound */
  guint64 refused;     /* lines dropped since the port was made */
  JsonParser *parser;
  GHashTable *tasks;
};

G_DEFINE_TYPE_WITH_PRIVATE (SpiceQmpPort, spice_qmp_port, G_TYPE_OBJECT)
G_DEFINE_BOXED_TYPE (SpiceQmpStatus, spice_qmp_status, spice_qmp_status_ref, spice_qmp_status_unref)

enum { PROP_0, PROP_CHANNEL, PROP_READY };
enum { SIGNAL_EVENT, LAST_SIGNAL };
static guint signals[LAST_SIGNAL];

/* a task dropped from the map before it got its reply fails */
static void
task_dropped (gpointer data)
{
  GTask *task = data;
  g_task_return_new_error (task, SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED, "Task got disposed");
  g_object_unref (task);
}

static void
spice_qmp_port_init (SpiceQmpPort *self)
{
  SpiceQmpPortPrivate *c = spice_qmp_port_get_instance_private (self);
  self->priv = c;
  c->str = g_string_sized_new (256);
  c->parser = json_parser_new ();
  c->tasks = g_hash_table_new_full (NULL, NULL, NULL, task_dropped);
}

static void
dispatch_line (SpiceQmpPort *self, const gchar *line)
{
  SpiceQmpPortPrivate *c = self->priv;
  GError *error = NULL;
  JsonObject *obj;
  JsonNode *root;

  if (!json_parser_load_from_data (c->parser, line, -1, &error)) {
    g_warning ("JSON parsing error: %s", error->message);
    g_clear_error (&error);
    return;
  }
  root = json_parser_get_root (c->parser);
  if (root == NULL || !JSON_NODE_HOLDS_OBJECT (root)) {
    g_warning ("Failed to dispatch: %s", line);
    return;
  }
  obj = json_node_get_object (root);

  if (json_object_has_member (obj, "QMP")) {
    g_warn_if_fail (!c->ready);
    SPICE_DEBUG ("QMP greeting received");
  } else if (json_object_has_member (obj, "error")) {
    gint id = (gint) json_object_get_int_member_with_default (obj, "id", -1);
    JsonObject *err = json_object_get_object_member (obj, "error");
    const gchar *desc = err != NULL ? json_object_get_string_member_with_default (err, "desc", "") : "";
    GTask *task;
    SPICE_DEBUG ("QMP return error: %s, id:%d", desc, id);
    task = g_hash_table_lookup (c->tasks, GINT_TO_POINTER (id));
    if (task == NULL) {
      g_warning ("QMP error answer for no command waiting (id %d)", id);
      return;
    }
    g_hash_table_steal (c->tasks, GINT_TO_POINTER (id));
    g_task_return_new_error (task, SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED, "%s", desc);
    g_object_unref (task);
  } else if (json_object_has_member (obj, "return")) {
    gint id = (gint) json_object_get_int_member_with_default (obj, "id", -1);
    GTask *task;
    QmpReplyHandler handler;
    SPICE_DEBUG ("QMP return id:%d", id);
    if (id == 0 && !c->ready) {
      c->ready = TRUE;
      g_object_notify (G_OBJECT (self), "ready");
    }
    g_warn_if_fail (c->ready);
    task = g_hash_table_lookup (c->tasks, GINT_TO_POINTER (id));
    if (task == NULL) {
      g_warning ("QMP answer for no command waiting (id %d)", id);
      return;
    }
    g_hash_table_steal (c->tasks, GINT_TO_POINTER (id));
    handler = (QmpReplyHandler) g_object_get_data (G_OBJECT (task), "qmp-handler");
    handler (task, json_object_get_member (obj, "return"));
    g_object_unref (task);
  } else if (json_object_has_member (obj, "event")) {
    const gchar *event = json_object_get_string_member_with_default (obj, "event", NULL);
    JsonNode *data = json_object_get_member (obj, "data");
    SPICE_DEBUG ("QMP event %s", event != NULL ? event : "");
    if (event != NULL)
      g_signal_emit (self, signals[SIGNAL_EVENT], 0, event, data);
  } else {
    g_warning ("Failed to dispatch: %s", line);
  }
}

/* A line past the bound is dropped. QMP answers its commands in their order,
 * so the oldest command still waiting was the one answered: it fails. */
static void
refuse_line (SpiceQmpPort *self)
{
  SpiceQmpPortPrivate *c = self->priv;
  GHashTableIter iter;
  gpointer key, value;
  gint oldest = G_MAXINT;
  GTask *task;

  g_string_set_size (c->str, 0);
  c->refused++;
  if ((c->refused & (c->refused - 1)) == 0)
    g_warning ("QMP line longer than %d bytes dropped (%" G_GUINT64_FORMAT " so far)", QMP_MAX_RESPONSE,
               c->refused);
  g_hash_table_iter_init (&iter, c->tasks);
  while (g_hash_table_iter_next (&iter, &key, &value))
    oldest = MIN (oldest, GPOINTER_TO_INT (key));
  if (oldest == G_MAXINT)
    return;
  task = g_hash_table_lookup (c->tasks, GINT_TO_POINTER (oldest));
  g_hash_table_steal (c->tasks, GINT_TO_POINTER (oldest));
  g_task_return_new_error (task, SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED,
                           "QMP answer longer than %d bytes", QMP_MAX_RESPONSE);
  g_object_unref (task);
}

static void
qmp_data (SpiceQmpPort *self, gpointer data, gint size, SpicePortChannel *port)
{
  SpiceQmpPortPrivate *c = self->priv;
  const gchar *p = data;
  const gchar *end;

  (void) port;
  if (data == NULL || size <= 0)
    return;
  end = p + size;
  /* an answer's handler may drop the last reference to the port */
  g_object_ref (self);
  while (p < end && c->str != NULL) {
    const gchar *nl = memchr (p, '\n', end - p);
    const gsize n = (nl != NULL ? nl + 1 : end) - p;

    if (c->skipping) {
      c->skipping = nl == NULL;
    } else if (c->str->len + n > QMP_MAX_RESPONSE) {
      refuse_line (self);
      c->skipping = nl == NULL;
    } else {
      g_string_append_len (c->str, p, n);
      /* a line ends in "\r\n"; a lone "\n" stays in it */
      if (nl != NULL && c->str->len >= 2 && c->str->str[c->str->len - 2] == '\r') {
        g_string_truncate (c->str, c->str->len - 2);
        dispatch_line (self, c->str->str);
        if (c->str != NULL)
          g_string_set_size (c->str, 0);
      }
    }
    p += n;
  }
  g_object_unref (self);
}

static void
qmp_event (SpiceQmpPort *self, gint event, SpicePortChannel *port)
{
  (void) port;
  SPICE_DEBUG ("QMP port event:%d", event);
  if (event == 1)
    g_hash_table_remove_all (self->priv->tasks);
}

static void
spice_qmp_port_constructed (GObject *gobject)
{
  SpiceQmpPort *self = SPICE_QMP_PORT (gobject);
  SpiceQmpPortPrivate *c = self->priv;

  g_object_set_data (G_OBJECT (c->channel), "spice-qmp-port", self);
  spice_g_signal_connect_object (c->channel, "port-data", G_CALLBACK (qmp_data), self, G_CONNECT_SWAPPED);
  spice_g_signal_connect_object (c->channel, "port-event", G_CALLBACK (qmp_event), self, G_CONNECT_SWAPPED);
  if (G_OBJECT_CLASS (spice_qmp_port_parent_class)->constructed != NULL)
    G_OBJECT_CLASS (spice_qmp_port_parent_class)->constructed (gobject);
}

static void
spice_qmp_port_dispose (GObject *gobject)
{
  SpiceQmpPortPrivate *c = SPICE_QMP_PORT (gobject)->priv;

  if (c->str != NULL) {
    g_string_free (c->str, TRUE);
    c->str = NULL;
  }
  g_clear_object (&c->parser);
  g_clear_pointer (&c->tasks, g_hash_table_unref);
  if (c->channel != NULL) {
    if (g_object_get_data (G_OBJECT (c->channel), "spice-qmp-port") == gobject)
      g_object_set_data (G_OBJECT (c->channel), "spice-qmp-port", NULL);
    g_clear_object (&c->channel);
  }
  G_OBJECT_CLASS (spice_qmp_port_parent_class)->dispose (gobject);
}

static void
spice_qmp_port_get_property (GObject *gobject, guint prop_id, GValue *value, GParamSpec *pspec)
{
  SpiceQmpPortPrivate *c = SPICE_QMP_PORT (gobject)->priv;
  switch (prop_id) {
  case PROP_CHANNEL: g_value_set_object (value, c->channel); break;
  case PROP_READY: g_value_set_boolean (value, c->ready); break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID (gobject, prop_id, pspec); break;
  }
}

static void
spice_qmp_port_set_property (GObject *gobject, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  SpiceQmpPortPrivate *c = SPICE_QMP_PORT (gobject)->priv;
  switch (prop_id) {
  case PROP_CHANNEL: c->channel = g_value_dup_object (value); break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID (gobject, prop_id, pspec); break;
  }
}

static void
spice_qmp_port_class_init (SpiceQmpPortClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);

  gobject_class->constructed = spice_qmp_port_constructed;
  gobject_class->dispose = spice_qmp_port_dispose;
  gobject_class->get_property = spice_qmp_port_get_property;
  gobject_class->set_property = spice_qmp_port_set_property;

  g_object_class_install_property (gobject_class, PROP_CHANNEL,
      g_param_spec_object ("channel", "Channel", "Associated port channel", SPICE_TYPE_PORT_CHANNEL,
                           G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS));
  g_object_class_install_property (gobject_class, PROP_READY,
      g_param_spec_boolean ("ready", "Ready", "Whether the QMP port is ready", FALSE,
                            G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  signals[SIGNAL_EVENT] = g_signal_new ("event", SPICE_TYPE_QMP_PORT, G_SIGNAL_RUN_FIRST, 0, NULL, NULL, NULL,
                                        G_TYPE_NONE, 2, G_TYPE_STRING, G_TYPE_POINTER);
}

/* ------------------------------------------------------------------ */

static void
write_done (GObject *source, GAsyncResult *res, gpointer user_data)
{
  GTask *task = user_data;
  GError *error = NULL;

  if (spice_port_channel_write_finish (SPICE_PORT_CHANNEL (source), res, &error) < 0) {
    SpiceQmpPort *self = g_task_get_source_object (task);
    gint id = GPOINTER_TO_INT (g_object_get_data (G_OBJECT (task), "qmp-id"));
    if (self->priv->tasks != NULL && g_hash_table_steal (self->priv->tasks, GINT_TO_POINTER (id))) {
      g_task_return_new_error (task, SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED, "%s", error->message);
      g_object_unref (task);
    }
    g_clear_error (&error);
  }
  g_object_unref (task); /* the write's own reference */
}

static void
qmp_send (SpiceQmpPort *self, const gchar *cmd, QmpReplyHandler handler, GCancellable *cancellable,
          GAsyncReadyCallback callback, gpointer user_data)
{
  SpiceQmpPortPrivate *c = self->priv;
  GTask *task = g_task_new (self, cancellable, callback, user_data);
  gchar *text = g_strdup_printf ("{ 'execute': '%s', 'id': %d }", cmd, c->id);

  g_object_set_data (G_OBJECT (task), "qmp-handler", (gpointer) handler);
  g_object_set_data_full (G_OBJECT (task), "qmp-data", text, g_free);
  g_object_set_data (G_OBJECT (task), "qmp-id", GINT_TO_POINTER (c->id));
  g_hash_table_insert (c->tasks, GINT_TO_POINTER (c->id), task);
  c->id++;
  spice_port_channel_write_async (c->channel, text, strlen (text), cancellable, write_done, g_object_ref (task));
}

static void
reply_true (GTask *task, JsonNode *node)
{
  (void) node;
  g_task_return_boolean (task, TRUE);
}

static void
reply_status (GTask *task, JsonNode *node)
{
  SpiceQmpStatus *status;
  JsonObject *obj;

  if (node == NULL || !JSON_NODE_HOLDS_OBJECT (node)) {
    g_task_return_new_error (task, SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED, "Bad status reply");
    return;
  }
  obj = json_node_get_object (node);
  status = g_new0 (SpiceQmpStatus, 1);
  status->ref = 1;
  status->version = 1;
  status->running = json_object_get_boolean_member_with_default (obj, "running", FALSE);
  status->singlestep = json_object_get_boolean_member_with_default (obj, "singlestep", FALSE);
  status->status = g_strdup (json_object_get_string_member_with_default (obj, "status", ""));
  g_task_return_pointer (task, status, (GDestroyNotify) spice_qmp_status_unref);
}

static void
handshake_done (GObject *source, GAsyncResult *res, gpointer user_data)
{
  (void) user_data;
  g_task_propagate_boolean (G_TASK (res), NULL);
}

SpiceQmpPort *
spice_qmp_port_get (SpicePortChannel *channel)
{
  SpiceQmpPort *self;

  g_return_val_if_fail (SPICE_IS_PORT_CHANNEL (channel), NULL);
  self = g_object_get_data (G_OBJECT (channel), "spice-qmp-port");
  if (self != NULL)
    return self;
  self = g_object_new (SPICE_TYPE_QMP_PORT, "channel", channel, NULL);
  qmp_send (self, "qmp_capabilities", reply_true, NULL, handshake_done, NULL);
  return self;
}

void
spice_qmp_port_vm_action_async (SpiceQmpPort *self, SpiceQmpPortVmAction action, GCancellable *cancellable,
                                GAsyncReadyCallback callback, gpointer user_data)
{
  static const char *commands[] = { "quit", "system_reset", "system_powerdown", "stop", "cont" };

  g_return_if_fail (SPICE_IS_QMP_PORT (self));
  g_return_if_fail (cancellable == NULL || G_IS_CANCELLABLE (cancellable));
  g_return_if_fail (self->priv->ready);
  g_return_if_fail ((int) action >= 0 && action < SPICE_QMP_PORT_VM_ACTION_LAST);
  qmp_send (self, commands[action], reply_true, cancellable, callback, user_data);
}

gboolean
spice_qmp_port_vm_action_finish (SpiceQmpPort *self, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (SPICE_IS_QMP_PORT (self), FALSE);
  g_return_val_if_fail (g_task_is_valid (result, self), FALSE);
  return g_task_propagate_boolean (G_TASK (result), error);
}

void
spice_qmp_port_query_status_async (SpiceQmpPort *self, GCancellable *cancellable, GAsyncReadyCallback callback,
                                   gpointer user_data)
{
  g_return_if_fail (SPICE_IS_QMP_PORT (self));
  g_return_if_fail (cancellable == NULL || G_IS_CANCELLABLE (cancellable));
  g_return_if_fail (self->priv->ready);
  qmp_send (self, "query-status", reply_status, cancellable, callback, user_data);
}

SpiceQmpStatus *
spice_qmp_port_query_status_finish (SpiceQmpPort *self, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (SPICE_IS_QMP_PORT (self), NULL);
  g_return_val_if_fail (g_task_is_valid (result, self), NULL);
  return g_task_propagate_pointer (G_TASK (result), error);
}

SpiceQmpStatus *
spice_qmp_status_ref (SpiceQmpStatus *status)
{
  g_return_val_if_fail (status != NULL, NULL);
  status->ref++;
  return status;
}

void
spice_qmp_status_unref (SpiceQmpStatus *status)
{
  if (status == NULL)
    return;
  if (--status->ref > 0)
    return;
  g_free (status->status);
  g_free (status);
}
