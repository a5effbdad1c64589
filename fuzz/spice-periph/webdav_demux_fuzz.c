/* Feeds arbitrary port data to the WebDAV channel's frame demultiplexer, the
 * way the channel's coroutine delivers data messages, with the session's
 * WebDAV server (read-only, over a small folder made for the run) answering
 * on the other ends of the pipes. The input is a list of operations:
 *   0xFF                  the port closes and opens again;
 *   any other byte, u16 n  one data message of the next n bytes (fewer at
 *                          the end of the input). */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>
#include <glib/gstdio.h>

#include "spice-channel-priv.h"
#include "spice-session.h"
#include "channel-webdav.h"
#include "coroutine.h"

static GLogWriterOutput
discard (GLogLevelFlags level, const GLogField *fields, gsize n, gpointer data)
{
  return G_LOG_WRITER_HANDLED;
}

static void
discard_legacy (const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data)
{
}

static gchar *share;

static void
remove_share (void)
{
  gchar *file = g_build_filename (share, "readme.txt", NULL);
  g_remove (file);
  g_free (file);
  g_rmdir (share);
  g_free (share);
}

typedef struct {
  SpiceChannel *channel;
  const uint8_t *data;
  size_t size;
  gboolean reopen;  /* the feeder waits for the port to close and open */
} Feed;

static void *
feed_entry (void *arg)
{
  Feed *f = arg;

  while (f->size > 0) {
    uint8_t op = f->data[0];
    f->data++;
    f->size--;
    if (op == 0xFF) {
      f->reopen = TRUE;
      coroutine_yield (NULL);
      continue;
    }
    if (f->size < 2)
      break;
    size_t n = (size_t) (f->data[0] | f->data[1] << 8);
    f->data += 2;
    f->size -= 2;
    if (n > f->size)
      n = f->size;
    guint8 *msg = g_malloc (SPICE_MINI_HEADER_SIZE + n);
    guint32 wire = GUINT32_TO_LE ((guint32) n);
    msg[0] = SPICE_MSG_SPICEVMC_DATA & 0xff;
    msg[1] = SPICE_MSG_SPICEVMC_DATA >> 8;
    memcpy (msg + 2, &wire, 4);
    memcpy (msg + SPICE_MINI_HEADER_SIZE, f->data, n);
    spice_channel_recv_dgram_msg (f->channel, msg, SPICE_MINI_HEADER_SIZE + n);
    g_free (msg);
    spice_channel_handle_dgram_msgs (f->channel);
    f->data += n;
    f->size -= n;
  }
  return NULL;
}

/* Runs what is ready; FALSE once nothing was. */
static gboolean
run_ready (void)
{
  gboolean any = FALSE;
  for (int i = 0; i < 64 && g_main_context_iteration (NULL, FALSE); i++)
    any = TRUE;
  return any;
}

int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  static SpiceSession *session;
  struct coroutine co;
  Feed feed = { 0 };

  if (session == NULL) {
    g_log_set_writer_func (discard, NULL, NULL);
    g_log_set_default_handler (discard_legacy, NULL);
    g_log_set_always_fatal (G_LOG_FATAL_MASK);
    share = g_dir_make_tmp ("orva-webdav-fuzz-XXXXXX", NULL);
    if (share == NULL)
      abort ();
    gchar *file = g_build_filename (share, "readme.txt", NULL);
    g_file_set_contents (file, "shared with the guest\n", -1, NULL);
    g_free (file);
    atexit (remove_share);
    session = spice_session_new ();
    g_object_set (session, "shared-dir", share, "share-dir-ro", TRUE, NULL);
  }

  feed.channel = g_object_new (SPICE_TYPE_WEBDAV_CHANNEL, "spice-session", session, "channel-type",
                               SPICE_CHANNEL_WEBDAV, "channel-id", 0, NULL);
  feed.channel->priv->parser = spice_get_server_channel_parser (SPICE_CHANNEL_WEBDAV, NULL);
  feed.channel->priv->use_mini_header = TRUE;
  /* as after its link: a channel takes messages only once it is ready */
  feed.channel->priv->state = SPICE_CHANNEL_STATE_READY;
  feed.data = data;
  feed.size = size;
  g_signal_emit_by_name (feed.channel, "port-event", SPICE_PORT_EVENT_OPENED);

  memset (&co, 0, sizeof co);
  co.stack_size = 1 << 20;
  co.entry = feed_entry;
  if (coroutine_init (&co) != 0)
    abort ();
  coroutine_yieldto (&co, &feed);

  /* The feeder runs whenever a read of the demultiplexer is pending; it
   * stops for good when the demultiplexer stops or a client stops reading. */
  for (int idle = 0, rounds = 0; idle < 3 && rounds < 4000; rounds++) {
    if (feed.reopen && !co.exited) {
      feed.reopen = FALSE;
      g_signal_emit_by_name (feed.channel, "port-event", SPICE_PORT_EVENT_CLOSED);
      g_signal_emit_by_name (feed.channel, "port-event", SPICE_PORT_EVENT_OPENED);
      coroutine_yieldto (&co, NULL);
      idle = 0;
      continue;
    }
    idle = run_ready () ? 0 : idle + 1;
  }

  /* what is still queued or pending ends here */
  SPICE_CHANNEL_GET_CLASS (feed.channel)->channel_reset (feed.channel, FALSE);
  while (run_ready ())
    ;
  g_object_unref (feed.channel);
  while (run_ready ())
    ;
  coroutine_release (&co);
  return 0;
}
