/* Feeds arbitrary VSCard messages from the server, and reader and card
 * events of the emulator, to the smart-card channel. Two emulator readers
 * exist: A with a card, B without.
 *
 * Byte 0: bit 0 makes the session read-only. Then operations, each led by
 * one byte (modulo 3):
 *   0  a VSCard message: [type][reader][length][data]; type 0-9 as it is,
 *      others spread over 32 bits; reader 0xff is "no reader", others modulo
 *      4 (0 and 1 are what the server gives first);
 *   1  a raw message body: [length][bytes], lengths and all;
 *   2  an emulator event: [event] (modulo 4: reader insert, reader remove,
 *      card insert, card remove) for reader A or B (bit 2). */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <glib.h>

#include "spice-channel-priv.h"
#include "spice-channel-replay.h"
#include "spice-session.h"
#include "channel-smartcard.h"
#include "smartcard-manager.h"

static GLogWriterOutput
discard (GLogLevelFlags level, const GLogField *fields, gsize n, gpointer data)
{
  return G_LOG_WRITER_HANDLED;
}

static void
discard_legacy (const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data)
{
}

static VReader *readers[2];
static SpiceSession *session;

static void
run_pending (void)
{
  for (int i = 0; i < 100 && g_main_context_iteration (NULL, FALSE); i++)
    ;
}

static void
drain (SpiceChannel *channel)
{
  g_ptr_array_unref (spice_channel_replay_take_sent (channel));
}

static void
set_up (void)
{
  g_log_set_writer_func (discard, NULL, NULL);
  g_log_set_default_handler (discard_legacy, NULL);
  g_log_set_always_fatal (G_LOG_FATAL_MASK);
  /* the emulator without certificates or hardware: readers only */
  vcard_emul_init (vcard_emul_options ("use_hw=no"));
  readers[0] = vreader_new ("Fuzz Reader A", NULL, NULL);
  vreader_add_reader (readers[0]);
  vreader_insert_card (readers[0], vcard_new (NULL, NULL));
  readers[1] = vreader_new ("Fuzz Reader B", NULL, NULL);
  vreader_add_reader (readers[1]);
  session = spice_session_new ();
  g_object_set (session, "enable-smartcard", TRUE, NULL);
}

static void
send_body (SpiceChannel *channel, const guint8 *body, guint32 size)
{
  spice_channel_replay_msg (channel, SPICE_MSG_SMARTCARD_DATA, body, size);
  drain (channel);
}

int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  static int initialised;
  SpiceChannel *channel;
  gboolean read_only;

  if (!initialised) {
    set_up ();
    initialised = 1;
  }
  if (size < 1)
    return 0;
  read_only = (data[0] & 1) != 0;
  data++;
  size--;

  g_object_set (session, "read-only", FALSE, NULL);
  channel = g_object_new (SPICE_TYPE_SMARTCARD_CHANNEL, "spice-session", session, "channel-type",
                          SPICE_CHANNEL_SMARTCARD, "channel-id", 0, NULL);
  spice_channel_replay_prepare (channel, FALSE, NULL, 0);
  /* up: the emulator's initialisation completes on the main loop and the
   * first reader's add goes out */
  spice_channel_up (channel);
  for (int i = 0; i < 20000 && spice_channel_get_queue_size (channel) == 0; i++) {
    g_main_context_iteration (NULL, FALSE);
    g_usleep (50);
  }
  drain (channel);
  g_object_set (session, "read-only", read_only, NULL);

  while (size >= 2) {
    guint8 op = data[0] % 3;
    data++;
    size--;
    if (op == 0 && size >= 3) {
      guint32 type = data[0] < 10 ? data[0] : data[0] * 0x01010101u;
      guint32 reader = data[1] == 0xff ? 0xffffffffu : data[1] % 4u;
      guint32 length = data[2];
      guint8 body[12 + 255];
      data += 3;
      size -= 3;
      if (length > size)
        length = (guint32) size;
      type = GUINT32_TO_LE (type);
      reader = GUINT32_TO_LE (reader);
      memcpy (body, &type, 4);
      memcpy (body + 4, &reader, 4);
      {
        guint32 le = GUINT32_TO_LE (length);
        memcpy (body + 8, &le, 4);
      }
      memcpy (body + 12, data, length);
      send_body (channel, body, 12 + length);
      data += length;
      size -= length;
    } else if (op == 1 && size >= 1) {
      guint32 length = data[0];
      data++;
      size--;
      if (length > size)
        length = (guint32) size;
      send_body (channel, data, length);
      data += length;
      size -= length;
    } else if (op == 2 && size >= 1) {
      static const VEventType types[] = { VEVENT_READER_INSERT, VEVENT_READER_REMOVE, VEVENT_CARD_INSERT,
                                          VEVENT_CARD_REMOVE };
      vevent_queue_vevent (vevent_new (types[data[0] % 4], readers[(data[0] >> 2) & 1], NULL));
      data++;
      size--;
      run_pending ();
      drain (channel);
    } else {
      break;
    }
  }
  drain (channel);
  g_object_unref (channel);
  run_pending ();
  return 0;
}
