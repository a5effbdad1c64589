/* Library-internal state and operations of SpiceChannel. */
#ifndef SPICE_CHANNEL_PRIV_H
#define SPICE_CHANNEL_PRIV_H

#include <string.h>
#include <openssl/ssl.h>
#include <sasl/sasl.h>
#include <gio/gio.h>

#include "spice-channel.h"
#include "gio-coroutine.h"
#include "spice-util.h"
#include "marshaller.h"
#include "messages.h"
#include "generated_client_demarshallers.h"
#include "generated_client_marshallers.h"
#include "ssl_verify.h"
#include "shaper.h"
#include "orva-types-priv.h"
#include "orva-datagram.h"
#include "spice-le-priv.h"

G_BEGIN_DECLS

/* Largest message body accepted from a server. Larger sizes are treated as a
 * read failure and disconnect the channel. */
#define SPICE_CHANNEL_MAX_MESSAGE_SIZE (256u * 1024u * 1024u)
/* Largest link reply (header size field) accepted from a server. */
#define SPICE_CHANNEL_MAX_LINK_REPLY_SIZE (64u * 1024u)

#define SPICE_MINI_HEADER_SIZE 6
#define SPICE_FULL_HEADER_SIZE 18

#define CHANNEL_DEBUG(channel, fmt, ...) \
  SPICE_DEBUG ("%s: " fmt, SPICE_CHANNEL (channel)->priv->name, ##__VA_ARGS__)

typedef enum {
  SPICE_CHANNEL_STATE_UNCONNECTED = 0,
  SPICE_CHANNEL_STATE_RECONNECTING,
  SPICE_CHANNEL_STATE_CONNECTING,
  SPICE_CHANNEL_STATE_READY,
  SPICE_CHANNEL_STATE_SWITCHING,
  SPICE_CHANNEL_STATE_MIGRATING,
  SPICE_CHANNEL_STATE_MIGRATION_HANDSHAKE,
} SpiceChannelState;

/* Transport mode of an outgoing message. */
enum {
  SPICE_MSG_MODE_STREAM = 0,
  SPICE_MSG_MODE_DGRAM_ONLY = 1,
  SPICE_MSG_MODE_DGRAM_PREFERRED = 2,
};

/* A read-ahead buffer of a plain connection. A message read whole into it
 * is parsed where it lies and holds a reference; the channel reads into it
 * again only while it holds the last one. */
typedef struct {
  gatomicrefcount refs;
  guint8 data[];
} SpiceReadChunk;

/* The read-ahead buffer's size: a socket read takes up to this much after
 * what the caller asked for, so that a burst of messages of some tens of
 * KiB costs few reads (and their answers few writes). A message kept past
 * its handler does not keep its chunk (spice_msg_in_keep). */
#define READ_AHEAD_CAPACITY (256 * 1024)

void spice_read_chunk_unref (SpiceReadChunk *chunk);
/* How many read-ahead chunks of READ_AHEAD_CAPACITY bytes are alive in the
 * process: those being read into and those messages parsed in place hold. */
G_GNUC_INTERNAL guint spice_read_chunks_alive (void);

struct _SpiceMsgIn {
  int refcount;
  SpiceChannel *channel;
  guint8 header[SPICE_FULL_HEADER_SIZE];
  guint8 *data;
  guint32 dpos;
  guint8 *parsed;
  size_t psize;
  message_destructor_t pfree;
  SpiceMsgIn *parent;
  SpiceReadChunk *chunk;  /* holds `data` when it lies in a read-ahead buffer */
};

struct _SpiceMsgOut {
  int refcount;
  SpiceChannel *channel;
  SpiceMessageMarshallers *marshallers;
  SpiceMarshaller *marshaller;
  guint8 *header;
  gboolean ro_check;
  int mode;
};

struct _SpiceChannelClassPrivate {
  GArray *handlers;
};

struct _SpiceChannelPrivate {
  /* transport */
  SSL_CTX *ctx;
  SSL *ssl;
  SpiceOpenSSLVerify *sslverify;
  GSocket *sock;
  GSocketConnection *conn;
  GInputStream *in;
  GOutputStream *out;
  int tls;
  /* Bytes read ahead from a plain connection, not yet taken: small reads
   * (message headers) fill it so that a burst of messages costs one read. */
  SpiceReadChunk *read_ahead;
  gsize read_ahead_start;
  gsize read_ahead_end;
  int read_fd;          /* the plain socket under `in`, read directly; -1 if none */
  guint32 read_size_hint;  /* size of the message read last or now, for the read-ahead */
  /* Messages the coroutine wrote while it still had input in hand (pongs,
   * acknowledgements): they go out in one write before the coroutine next
   * reads from the socket or waits, never later. NULL or empty when none. */
  GByteArray *corked;

  /* SASL */
  sasl_conn_t *sasl_conn;
  const char *sasl_decoded;
  unsigned int sasl_decoded_length;
  unsigned int sasl_decoded_offset;

  /* framing */
  gboolean use_mini_header;
  guint64 out_serial;
  guint64 in_serial;
  guint64 last_message_serial;

  SpiceSession *session;
  GCoroutine coroutine;
  int fd;
  gboolean has_error;
  guint connect_delay_id;
  /* The bound on the server's answer: from the TCP connection until the
   * link is done (the main channel: until the server's first messages). */
  guint answer_timeout_id;
  gboolean answer_timed_out;

  GQueue xmit_queue;
  gboolean xmit_queue_blocked;
  GMutex xmit_queue_lock;
  guint xmit_queue_wakeup_id;
  guint64 xmit_queue_size;

  /* Server messages that came by datagram, parsed, waiting for the
   * coroutine (which alone may run handlers: they answer on the stream);
   * main thread only. */
  GQueue dgram_in;
  guint dgram_in_wakeup_id;

  char name[16];
  SpiceChannelState state;
  SpiceChannelEvent event;
  GError *error;

  spice_parse_channel_func_t parser;
  SpiceMessageMarshallers *marshallers;

  int channel_id;
  int channel_type;

  guint32 link_hdr_magic, link_hdr_major, link_hdr_minor, link_hdr_size;
  guint32 peer_hdr_magic, peer_hdr_major, peer_hdr_minor, peer_hdr_size;
  guint8 *peer_msg;          /* link reply */
  guint32 peer_msg_size;
  int peer_pos;

  guint32 message_ack_window;
  guint32 message_ack_count;

  GArray *caps;
  GArray *common_caps;
  GArray *remote_caps;
  GArray *remote_common_caps;

  gboolean orva_extension;
  ShaperData shaper;          /* registered with the session's shaper controller */
  ShaperController *shaper_controller;
  gboolean handover_unsupported;
  gboolean handover_udp2tcp;
  gboolean handover_dtls;
  gboolean forwarding_completed;
  OrvaDgram dgram;            /* datagram transport and hand-over state */

  guint64 total_write_bytes;
  guint64 total_read_bytes;

  GSList *flushing;
  gboolean disable_channel_msg;
  gboolean auth_needs_username;
  gboolean auth_needs_password;

  guint32 tcp_latency;
  guint32 tcp_roundtrip;
  guint32 tcp_bitrate;
  gint debug_local_port;
  gint debug_remote_port;

  OrvaTPMAuth *tpm_auth;
};

/* messages */
G_GNUC_INTERNAL SpiceMsgIn *spice_msg_in_new (SpiceChannel *channel);
G_GNUC_INTERNAL SpiceMsgIn *spice_msg_in_sub_new (SpiceChannel *channel, SpiceMsgIn *parent,
                                                  guint16 type, guint32 size, guint8 *data);
G_GNUC_INTERNAL void spice_msg_in_ref (SpiceMsgIn *in);
G_GNUC_INTERNAL void spice_msg_in_unref (SpiceMsgIn *in);
G_GNUC_INTERNAL void spice_msg_in_keep (SpiceMsgIn *in);
G_GNUC_INTERNAL int spice_msg_in_type (SpiceMsgIn *in);
G_GNUC_INTERNAL void *spice_msg_in_parsed (SpiceMsgIn *in);
G_GNUC_INTERNAL void *spice_msg_in_raw (SpiceMsgIn *in, int *len);
G_GNUC_INTERNAL guint16 spice_header_get_msg_type (const guint8 *header, gboolean is_mini_header);
G_GNUC_INTERNAL guint32 spice_header_get_msg_size (const guint8 *header, gboolean is_mini_header);

G_GNUC_INTERNAL SpiceMsgOut *spice_msg_out_new (SpiceChannel *channel, int type, int mode);
G_GNUC_INTERNAL void spice_msg_out_unref (SpiceMsgOut *out);
G_GNUC_INTERNAL void spice_msg_out_send (SpiceMsgOut *out);
G_GNUC_INTERNAL void spice_msg_out_send_internal (SpiceMsgOut *out);
G_GNUC_INTERNAL void spice_msg_out_batch_internal (GByteArray **batch, SpiceMsgOut *out);
G_GNUC_INTERNAL gboolean spice_channel_batch_end_internal (SpiceChannel *channel, GByteArray **batch);

/* coroutine context */
G_GNUC_INTERNAL gint spice_channel_read (SpiceChannel *channel, void *data, size_t len);
G_GNUC_INTERNAL void spice_channel_write (SpiceChannel *channel, const void *data, size_t len, int mode);
typedef void (*spice_msg_handler_data) (SpiceChannel *channel, SpiceMsgIn *in, gpointer data);
G_GNUC_INTERNAL void spice_channel_recv_msg (SpiceChannel *channel, spice_msg_handler_data handler,
                                             gpointer data);
G_GNUC_INTERNAL void spice_channel_handle_wait_for_channels (SpiceChannel *channel, SpiceMsgIn *in);
G_GNUC_INTERNAL gboolean spice_channel_handle_dgram_msgs (SpiceChannel *channel);

/* main context: a datagram's message for the coroutine */
G_GNUC_INTERNAL void spice_channel_recv_dgram_msg (SpiceChannel *channel, guint8 *buffer, size_t len);

/* main context */
G_GNUC_INTERNAL void spice_channel_wakeup (SpiceChannel *channel, gboolean cancel);
G_GNUC_INTERNAL void spice_channel_up (SpiceChannel *channel);
G_GNUC_INTERNAL void spice_channel_answer_arrived (SpiceChannel *channel);
G_GNUC_INTERNAL void spice_channel_reset (SpiceChannel *channel, gboolean migrating);
G_GNUC_INTERNAL void spice_channel_set_handlers (SpiceChannelClass *klass,
                                                 const spice_msg_handler *handlers, const int n);
G_GNUC_INTERNAL void spice_caps_set (GArray *caps, guint32 cap, const gchar *desc);
G_GNUC_INTERNAL gboolean spice_channel_get_read_only (SpiceChannel *channel);
G_GNUC_INTERNAL SpiceSession *spice_channel_get_session (SpiceChannel *channel);
G_GNUC_INTERNAL gint spice_channel_get_channel_id (SpiceChannel *channel);
G_GNUC_INTERNAL gint spice_channel_get_channel_type (SpiceChannel *channel);
G_GNUC_INTERNAL SpiceChannelState spice_channel_get_state (SpiceChannel *channel);
G_GNUC_INTERNAL guint64 spice_channel_get_queue_size (SpiceChannel *channel);
G_GNUC_INTERNAL gchar *spice_channel_supported_string (void);
G_GNUC_INTERNAL gboolean spice_channel_has_orva_extension (SpiceChannel *channel);
G_GNUC_INTERNAL void spice_channel_swap (SpiceChannel *channel, SpiceChannel *swap, gboolean swap_msgs);

/* VMC data writes of port-like channels */
G_GNUC_INTERNAL void spice_vmc_write_async (SpiceChannel *self, const void *buffer, gsize count,
                                            GCancellable *cancellable, GAsyncReadyCallback callback,
                                            gpointer user_data);
G_GNUC_INTERNAL gssize spice_vmc_write_finish (SpiceChannel *self, GAsyncResult *result, GError **error);

G_END_DECLS

#endif
