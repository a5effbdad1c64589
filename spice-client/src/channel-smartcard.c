/* SpiceSmartcardChannel: announces the emulator's readers and cards to the
 * server with VSCard messages and answers the guest's card commands.
 *
 * Reader adds, reader removes, ATRs and card removes go out one at a time:
 * each waits for the server's acknowledgement of the one before. A reader
 * gets its id from the acknowledgement of its add; card and removal events
 * of a reader still waiting for its id are kept and replayed then. */
#include <string.h>

#include "channel-smartcard.h"
#include "smartcard-manager-priv.h"
#include "spice-channel-priv.h"
#include "spice-session-priv.h"

/* Largest answer to one card command: 256 data bytes, the status word and
 * room for the emulator's own framing. */
#define SMARTCARD_ANSWER_SIZE 274
#define SMARTCARD_ATR_SIZE 40

typedef struct {
  VSCMsgType type;
  SpiceMsgOut *message;  /* NULL once handed to the channel */
} SmartcardMessage;

struct _SpiceSmartcardChannelPrivate {
  GList *pending_reader_additions;     /* VReader references, announcement order */
  GHashTable *pending_reader_removals; /* set of VReader references */
  GHashTable *pending_card_insertions; /* set of VReader references */
  GQueue *message_queue;               /* SmartcardMessage, waiting */
  SmartcardMessage *in_flight_message;
  GHashTable *known_readers;           /* VReader reference -> id given by this connection */
  GCancellable *init_cancellable;
  gboolean announced;                  /* readers announced for this connection */
};

G_DEFINE_TYPE_WITH_PRIVATE (SpiceSmartcardChannel, spice_smartcard_channel, SPICE_TYPE_CHANNEL)

static void
smartcard_message_free (SmartcardMessage *message)
{
  if (message->message != NULL)
    spice_msg_out_unref (message->message);
  g_free (message);
}

static GHashTable *
reader_set_new (void)
{
  return g_hash_table_new_full (g_direct_hash, g_direct_equal, (GDestroyNotify) vreader_free, NULL);
}

static void
reader_set_add (GHashTable *set, VReader *reader)
{
  if (!g_hash_table_contains (set, reader))
    g_hash_table_add (set, vreader_reference (reader));
}

/* The id the server of this connection gave the reader, or
 * VSCARD_UNDEFINED_READER_ID. The channel keeps its own: the id libcacard
 * stores on the reader may still be another connection's for a while. */
static vreader_id_t
reader_id (SpiceSmartcardChannel *channel, VReader *reader)
{
  gpointer value;

  if (reader != NULL && g_hash_table_lookup_extended (channel->priv->known_readers, reader, NULL, &value))
    return GPOINTER_TO_UINT (value);
  return (vreader_id_t) VSCARD_UNDEFINED_READER_ID;
}

static gboolean
reader_has_id (SpiceSmartcardChannel *channel, VReader *reader)
{
  return reader_id (channel, reader) != (vreader_id_t) VSCARD_UNDEFINED_READER_ID;
}

/* The reader the server of this connection knows by `id`, or NULL. */
static VReader *
known_reader (SpiceSmartcardChannel *channel, guint32 id)
{
  GHashTableIter iter;
  gpointer reader, value;

  g_hash_table_iter_init (&iter, channel->priv->known_readers);
  while (g_hash_table_iter_next (&iter, &reader, &value))
    if (GPOINTER_TO_UINT (value) == id)
      return reader;
  return NULL;
}

static void
spice_smartcard_channel_init (SpiceSmartcardChannel *channel)
{
  SpiceSmartcardChannelPrivate *priv = spice_smartcard_channel_get_instance_private (channel);

  channel->priv = priv;
  priv->pending_reader_removals = reader_set_new ();
  priv->pending_card_insertions = reader_set_new ();
  priv->known_readers = g_hash_table_new_full (g_direct_hash, g_direct_equal, (GDestroyNotify) vreader_free, NULL);
  priv->message_queue = g_queue_new ();
}

/* Forgets everything of the current connection. The ids the server gave
 * belong to that connection: unless the connection moves to another server
 * with its state (migration), readers that still carry them lose them and
 * are announced again on the next connection. */
static void
smartcard_channel_clear (SpiceSmartcardChannel *channel, gboolean keep_ids)
{
  SpiceSmartcardChannelPrivate *priv = channel->priv;
  GHashTableIter iter;
  gpointer reader, id;

  if (priv->init_cancellable != NULL) {
    g_cancellable_cancel (priv->init_cancellable);
    g_clear_object (&priv->init_cancellable);
  }
  g_hash_table_remove_all (priv->pending_reader_removals);
  g_hash_table_remove_all (priv->pending_card_insertions);
  g_queue_foreach (priv->message_queue, (GFunc) (void (*) (void)) smartcard_message_free, NULL);
  g_queue_clear (priv->message_queue);
  g_clear_pointer (&priv->in_flight_message, smartcard_message_free);
  g_list_free_full (priv->pending_reader_additions, (GDestroyNotify) vreader_free);
  priv->pending_reader_additions = NULL;
  g_hash_table_iter_init (&iter, priv->known_readers);
  while (!keep_ids && g_hash_table_iter_next (&iter, &reader, &id))
    if (vreader_get_id (reader) == GPOINTER_TO_UINT (id))
      vreader_set_id (reader, (vreader_id_t) VSCARD_UNDEFINED_READER_ID);
  g_hash_table_remove_all (priv->known_readers);
  priv->announced = FALSE;
}

/* ------------------------------------------------------------------ */
/* outgoing messages */

static void
smartcard_message_transmit (SpiceSmartcardChannel *channel, SmartcardMessage *message)
{
  SpiceMsgOut *out = message->message;
  message->message = NULL;
  spice_msg_out_send (out);
}

/* Sends a VSCard message for `reader`: at once (answers to the server), or
 * queued behind the message in flight (announcements). */
static void
smartcard_send (SpiceSmartcardChannel *channel, VSCMsgType type, VReader *reader, const guint8 *data, guint32 length,
                gboolean queue)
{
  SpiceSmartcardChannelPrivate *priv = channel->priv;
  SpiceMsgcSmartcard header;
  SmartcardMessage *message;
  SpiceMsgOut *out;

  if (spice_channel_get_read_only (SPICE_CHANNEL (channel)))
    return;
  CHANNEL_DEBUG (channel, "send message %u, %s", (guint) type, queue ? "queued" : "now");
  header.type = type;
  header.reader_id = reader_id (channel, reader);
  header.length = length;
  out = spice_msg_out_new (SPICE_CHANNEL (channel), SPICE_MSGC_SMARTCARD_DATA, SPICE_MSG_MODE_STREAM);
  out->marshallers->msgc_smartcard_data (out->marshaller, &header);
  if (length > 0)
    spice_marshaller_add (out->marshaller, data, length);
  if (!queue) {
    spice_msg_out_send (out);
    return;
  }
  message = g_new0 (SmartcardMessage, 1);
  message->type = type;
  message->message = out;
  if (priv->in_flight_message != NULL) {
    g_queue_push_tail (priv->message_queue, message);
    return;
  }
  g_warn_if_fail (g_queue_is_empty (priv->message_queue));
  priv->in_flight_message = message;
  smartcard_message_transmit (channel, message);
}

static void
smartcard_send_atr (SpiceSmartcardChannel *channel, VReader *reader)
{
  guint8 atr[SMARTCARD_ATR_SIZE];
  int atr_len = sizeof (atr);

  g_return_if_fail (reader_has_id (channel, reader));
  /* a reader whose card went away meanwhile has no answer to reset */
  if (vreader_power_on (reader, atr, &atr_len) != VREADER_OK || atr_len <= 0 || atr_len > (int) sizeof (atr)) {
    CHANNEL_DEBUG (channel, "no card in reader %u, no ATR sent", reader_id (channel, reader));
    return;
  }
  smartcard_send (channel, VSC_ATR, reader, atr, (guint32) atr_len, TRUE);
}

/* ------------------------------------------------------------------ */
/* reader and card events, main context */

static void
smartcard_reader_added (SpiceSmartcardChannel *channel, VReader *reader)
{
  SpiceSmartcardChannelPrivate *priv = channel->priv;
  const gchar *name;

  if (reader_has_id (channel, reader) || g_list_find (priv->pending_reader_additions, reader) != NULL)
    return;
  name = vreader_get_name (reader);
  if (name == NULL)
    name = "";
  priv->pending_reader_additions = g_list_append (priv->pending_reader_additions, vreader_reference (reader));
  /* the name goes without its terminating zero */
  smartcard_send (channel, VSC_ReaderAdd, NULL, (const guint8 *) name, (guint32) strlen (name), TRUE);
}

/* Tells the server the reader left, by the id it gave, and forgets the id:
 * the reader is announced anew if it comes back. */
static void
smartcard_send_reader_remove (SpiceSmartcardChannel *channel, VReader *reader)
{
  vreader_id_t id = reader_id (channel, reader);

  smartcard_send (channel, VSC_ReaderRemove, reader, NULL, 0, TRUE);
  if (vreader_get_id (reader) == id)
    vreader_set_id (reader, (vreader_id_t) VSCARD_UNDEFINED_READER_ID);
  g_hash_table_remove (channel->priv->known_readers, reader);
}

static void
smartcard_reader_removed (SpiceSmartcardChannel *channel, VReader *reader)
{
  if (reader_has_id (channel, reader))
    smartcard_send_reader_remove (channel, reader);
  else
    reader_set_add (channel->priv->pending_reader_removals, reader);
}

static void
smartcard_card_inserted (SpiceSmartcardChannel *channel, VReader *reader)
{
  if (reader_has_id (channel, reader))
    smartcard_send_atr (channel, reader);
  else
    reader_set_add (channel->priv->pending_card_insertions, reader);
}

static void
smartcard_card_removed (SpiceSmartcardChannel *channel, VReader *reader)
{
  if (reader_has_id (channel, reader))
    smartcard_send (channel, VSC_CardRemove, reader, NULL, 0, TRUE);
  else
    g_hash_table_remove (channel->priv->pending_card_insertions, reader);
}

/* Manager signals. Until the readers are announced for the current
 * connection they are ignored: the announcement reads the current state. */
static void
on_reader_added (SpiceSmartcardManager *manager, VReader *reader, gpointer user_data)
{
  SpiceSmartcardChannel *channel = user_data;
  (void) manager;
  if (channel->priv->announced)
    smartcard_reader_added (channel, reader);
}

static void
on_reader_removed (SpiceSmartcardManager *manager, VReader *reader, gpointer user_data)
{
  SpiceSmartcardChannel *channel = user_data;
  (void) manager;
  if (channel->priv->announced)
    smartcard_reader_removed (channel, reader);
}

static void
on_card_inserted (SpiceSmartcardManager *manager, VReader *reader, gpointer user_data)
{
  SpiceSmartcardChannel *channel = user_data;
  (void) manager;
  if (channel->priv->announced)
    smartcard_card_inserted (channel, reader);
}

static void
on_card_removed (SpiceSmartcardManager *manager, VReader *reader, gpointer user_data)
{
  SpiceSmartcardChannel *channel = user_data;
  (void) manager;
  if (channel->priv->announced)
    smartcard_card_removed (channel, reader);
}

static void
smartcard_announce_readers (SpiceSmartcardChannel *channel)
{
  GList *readers = spice_smartcard_manager_get_readers (spice_smartcard_manager_get ());

  channel->priv->announced = TRUE;
  for (GList *l = readers; l != NULL; l = l->next) {
    VReader *reader = l->data;
    gboolean has_card = vreader_card_is_present (reader) == VREADER_OK;

    smartcard_reader_added (channel, reader);
    if (has_card)
      smartcard_card_inserted (channel, reader);
    vreader_free (reader);
  }
  g_list_free (readers);
}

static void
smartcard_init_done (GObject *source, GAsyncResult *result, gpointer user_data)
{
  SpiceSmartcardChannel *channel = user_data;
  GError *error = NULL;

  if (!spice_smartcard_manager_init_finish (SPICE_SESSION (source), result, &error)) {
    if (!g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      g_warning ("%s", error->message);
    g_clear_error (&error);
  } else if (g_task_get_cancellable (G_TASK (result)) == channel->priv->init_cancellable) {
    /* only for the connection that asked */
    g_clear_object (&channel->priv->init_cancellable);
    smartcard_announce_readers (channel);
  }
  g_object_unref (channel);
}

/* ------------------------------------------------------------------ */
/* server messages, coroutine context */

static void
smartcard_handle_apdu (SpiceSmartcardChannel *channel, SpiceMsgSmartcard *msg)
{
  guint8 answer[SMARTCARD_ANSWER_SIZE];
  int answer_len = sizeof (answer);
  VReaderStatus status;
  VReader *reader;

  if (msg->reader_id == (guint32) VSCARD_UNDEFINED_READER_ID) {
    g_warning ("%s: card command %u without a reader id, ignored", SPICE_CHANNEL (channel)->priv->name,
               msg->type);
    return;
  }
  reader = known_reader (channel, msg->reader_id);
  if (reader == NULL) {
    g_warning ("%s: card command %u for unknown reader %u, ignored", SPICE_CHANNEL (channel)->priv->name,
               msg->type, msg->reader_id);
    return;
  }
  status = vreader_xfr_bytes (reader, msg->data, (int) msg->length, answer, &answer_len);
  if (status == VREADER_OK && answer_len >= 0 && answer_len <= (int) sizeof (answer)) {
    smartcard_send (channel, VSC_APDU, reader, answer, (guint32) answer_len, FALSE);
  } else {
    guint32 code = GUINT32_TO_LE ((guint32) status);
    smartcard_send (channel, VSC_Error, reader, (const guint8 *) &code, sizeof (code), FALSE);
  }
}

static void
smartcard_reader_add_acknowledged (SpiceSmartcardChannel *channel, SpiceMsgSmartcard *msg)
{
  SpiceSmartcardChannelPrivate *priv = channel->priv;
  VReader *reader;

  g_return_if_fail (priv->pending_reader_additions != NULL);
  reader = priv->pending_reader_additions->data;
  priv->pending_reader_additions = g_list_delete_link (priv->pending_reader_additions,
                                                       priv->pending_reader_additions);
  if (reader == NULL)
    return;
  if (reader_has_id (channel, reader)) {
    g_warning ("%s: reader \"%s\" already has id %u", SPICE_CHANNEL (channel)->priv->name,
               vreader_get_name (reader), reader_id (channel, reader));
    vreader_free (reader);
    return;
  }
  if (msg->reader_id == (guint32) VSCARD_UNDEFINED_READER_ID) {
    /* the server took no reader: nothing of this one reaches it */
    g_warning ("%s: the server refused reader \"%s\"", SPICE_CHANNEL (channel)->priv->name,
               vreader_get_name (reader));
    g_hash_table_remove (priv->pending_card_insertions, reader);
    g_hash_table_remove (priv->pending_reader_removals, reader);
    vreader_free (reader);
    return;
  }
  vreader_set_id (reader, msg->reader_id);
  g_hash_table_replace (priv->known_readers, vreader_reference (reader), GUINT_TO_POINTER (msg->reader_id));
  if (g_hash_table_contains (priv->pending_reader_removals, reader)) {
    /* gone already: its card goes with it */
    g_hash_table_remove (priv->pending_card_insertions, reader);
    smartcard_send_reader_remove (channel, reader);
    g_hash_table_remove (priv->pending_reader_removals, reader);
  } else if (g_hash_table_contains (priv->pending_card_insertions, reader)) {
    smartcard_send_atr (channel, reader);
    g_hash_table_remove (priv->pending_card_insertions, reader);
  }
  vreader_free (reader);
}

static void
smartcard_handle_acknowledgement (SpiceSmartcardChannel *channel, SpiceMsgSmartcard *msg)
{
  SpiceSmartcardChannelPrivate *priv = channel->priv;
  SmartcardMessage *next;

  if (priv->in_flight_message == NULL) {
    g_warning ("%s: acknowledgement without a message in flight, ignored", SPICE_CHANNEL (channel)->priv->name);
    return;
  }
  CHANNEL_DEBUG (channel, "in flight %u", (guint) priv->in_flight_message->type);
  switch (priv->in_flight_message->type) {
  case VSC_ReaderAdd:
    smartcard_reader_add_acknowledged (channel, msg);
    break;
  case VSC_Error:
  case VSC_ReaderRemove:
  case VSC_ATR:
  case VSC_CardRemove:
  case VSC_APDU:
    break;
  default:
    g_warning ("Unexpected message: %u", (guint) priv->in_flight_message->type);
    break;
  }
  g_clear_pointer (&priv->in_flight_message, smartcard_message_free);
  next = g_queue_pop_head (priv->message_queue);
  if (next != NULL) {
    priv->in_flight_message = next;
    smartcard_message_transmit (channel, next);
  }
}

static void
smartcard_handle_msg (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceSmartcardChannel *self = SPICE_SMARTCARD_CHANNEL (channel);
  SpiceMsgSmartcard *msg = spice_msg_in_parsed (in);

  CHANNEL_DEBUG (channel, "handle msg %u", msg->type);
  switch (msg->type) {
  case VSC_APDU:
  case VSC_Init:
    smartcard_handle_apdu (self, msg);
    break;
  case VSC_Error:
    smartcard_handle_acknowledgement (self, msg);
    break;
  default:
    g_warning ("%s: unexpected smart-card message %u from the server, ignored", channel->priv->name, msg->type);
    break;
  }
}

/* ------------------------------------------------------------------ */
/* object */

static void
spice_smartcard_channel_constructed (GObject *object)
{
  SpiceSession *session = spice_channel_get_session (SPICE_CHANNEL (object));

  if (session != NULL && !spice_session_is_for_migration (session)) {
    SpiceSmartcardManager *manager = spice_smartcard_manager_get ();
    spice_g_signal_connect_object (manager, "reader-added", G_CALLBACK (on_reader_added), object, 0);
    spice_g_signal_connect_object (manager, "reader-removed", G_CALLBACK (on_reader_removed), object, 0);
    spice_g_signal_connect_object (manager, "card-inserted", G_CALLBACK (on_card_inserted), object, 0);
    spice_g_signal_connect_object (manager, "card-removed", G_CALLBACK (on_card_removed), object, 0);
  }
  if (G_OBJECT_CLASS (spice_smartcard_channel_parent_class)->constructed != NULL)
    G_OBJECT_CLASS (spice_smartcard_channel_parent_class)->constructed (object);
}

static void
spice_smartcard_channel_finalize (GObject *object)
{
  SpiceSmartcardChannel *channel = SPICE_SMARTCARD_CHANNEL (object);
  SpiceSmartcardChannelPrivate *priv = channel->priv;

  smartcard_channel_clear (channel, FALSE);
  g_hash_table_destroy (priv->pending_reader_removals);
  g_hash_table_destroy (priv->pending_card_insertions);
  g_hash_table_destroy (priv->known_readers);
  g_queue_free (priv->message_queue);
  G_OBJECT_CLASS (spice_smartcard_channel_parent_class)->finalize (object);
}

/* coroutine context */
static void
spice_smartcard_channel_up (SpiceChannel *channel)
{
  SpiceSmartcardChannel *self = SPICE_SMARTCARD_CHANNEL (channel);
  SpiceSession *session = spice_channel_get_session (channel);

  if (session == NULL || spice_session_is_for_migration (session))
    return;
  if (self->priv->init_cancellable != NULL)
    g_cancellable_cancel (self->priv->init_cancellable);
  g_clear_object (&self->priv->init_cancellable);
  self->priv->init_cancellable = g_cancellable_new ();
  spice_smartcard_manager_init_async (session, self->priv->init_cancellable, smartcard_init_done,
                                      g_object_ref (channel));
}

static void
spice_smartcard_channel_reset (SpiceChannel *channel, gboolean migrating)
{
  smartcard_channel_clear (SPICE_SMARTCARD_CHANNEL (channel), migrating);
  SPICE_CHANNEL_CLASS (spice_smartcard_channel_parent_class)->channel_reset (channel, migrating);
}

static void
spice_smartcard_channel_class_init (SpiceSmartcardChannelClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  SpiceChannelClass *channel_class = SPICE_CHANNEL_CLASS (klass);
  static spice_msg_handler handlers[SPICE_MSG_SMARTCARD_DATA + 1];

  gobject_class->constructed = spice_smartcard_channel_constructed;
  gobject_class->finalize = spice_smartcard_channel_finalize;
  channel_class->channel_up = spice_smartcard_channel_up;
  channel_class->channel_reset = spice_smartcard_channel_reset;

  handlers[SPICE_MSG_SMARTCARD_DATA] = smartcard_handle_msg;
  spice_channel_set_handlers (channel_class, handlers, G_N_ELEMENTS (handlers));
}
