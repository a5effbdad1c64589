/* Orva datagram transport: one UDP socket per channel, optionally under DTLS.
 *
 * Plain datagrams are "ORVA", u16 length (bytes after the type), u16 type,
 * body. Under DTLS each UDP payload is "OSVA" followed by DTLS records whose
 * application plaintext is the datagram from the length field on. The socket
 * is connected to the server's address, so the kernel only hands us what the
 * server sends. Everything here runs on the thread of the main context. */
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "orva-datagram.h"
#include "spice-channel-priv.h"
#include "spice-session-priv.h"

/* The DTLS BIO borrows its control, create and destroy operations from
 * OpenSSL's datagram BIO, whose accessors are marked deprecated. */
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

struct _OrvaDgramDtls {
  SpiceChannel *channel;        /* not referenced: the record lives in it */
  SSL_CTX *ctx;
  SSL *ssl;
  guint timer_id;
  GTask *task;
  gboolean established;
  X509 *pinned;                 /* the certificate verified on the TCP channel, or NULL */
  SpiceOpenSSLVerify *verify;   /* the TCP channels' verification, when not pinned */
  guint8 sbuf[4 + ORVA_DGRAM_DTLS_MTU];
  guint8 rbuf[ORVA_DGRAM_RECV_SIZE];
};

#define DGRAM(channel) (&SPICE_CHANNEL (channel)->priv->dgram)

/* ------------------------------------------------------------------ */
/* pure helpers */

void
orva_dgram_state_init (OrvaDgram *d)
{
  memset (d, 0, sizeof (*d));
  d->last_seq = ORVA_DGRAM_SEQ_RESET;
}

OrvaDgramFrameResult
orva_dgram_parse_frame (const guint8 *data, gsize len, gboolean secure, OrvaDgramFrame *frame)
{
  guint16 length;

  if (!secure) {
    if (len < ORVA_DGRAM_HEADER_SIZE)
      return ORVA_DGRAM_FRAME_SHORT;
    if (memcmp (data, ORVA_DGRAM_MAGIC, 4) != 0)
      return ORVA_DGRAM_FRAME_BAD_MAGIC;
    data += 4;
    len -= 4;
  } else if (len < 4) {
    return ORVA_DGRAM_FRAME_SHORT;
  }
  length = (guint16) (data[0] | (data[1] << 8));
  if (len != (gsize) length + 4)
    return ORVA_DGRAM_FRAME_BAD_SIZE;
  frame->type = (guint16) (data[2] | (data[3] << 8));
  frame->body = data + 4;
  frame->body_len = length;
  return ORVA_DGRAM_FRAME_OK;
}

guint
orva_dgram_account_sequence (OrvaDgram *d, guint8 s, gboolean count)
{
  guint8 l = d->last_seq;
  guint8 e = (guint8) ((l + 1) % 32);
  guint lost;

  s &= 31;
  if (s == l) {
    d->loss_prev = 31;
    d->loss_cur = s == 0 ? 0 : (guint8) (s - 1);
    lost = 31;
  } else if (s == e) {
    lost = 0;
    if (s == 0) {
      d->loss_prev = d->loss_cur;
      d->loss_cur = 0;
    }
  } else if (s > e) {
    lost = (guint) (s - e);
    d->loss_cur = (guint8) (d->loss_cur + lost);
  } else {
    guint a = d->loss_prev + (32u - e);
    d->loss_prev = (guint8) MIN (a, 30u);
    d->loss_cur = s;
    lost = 32u - e;
  }
  d->last_seq = s;
  if (count) {
    OrvaDgramSlot *slot = &d->slots[d->slot % ORVA_DGRAM_SLOTS];
    slot->received = (guint16) (slot->received + 1);
    slot->lost = (guint16) (slot->lost + lost);
  }
  return lost;
}

guint16
orva_dgram_next_sequence_word (OrvaDgram *d)
{
  guint16 w = (guint16) (((d->loss_prev << 5) & 0x3E0) | (d->send_seq & 31));
  d->send_seq = (guint8) ((d->send_seq + 1) % 32);
  return w;
}

void
orva_dgram_slot_sums (const OrvaDgram *d, guint16 *received, guint16 *lost)
{
  guint16 r = 0, l = 0;
  for (int i = 0; i < ORVA_DGRAM_SLOTS; i++) {
    r = (guint16) (r + d->slots[i].received);
    l = (guint16) (l + d->slots[i].lost);
  }
  *received = r;
  *lost = l;
}

gboolean
orva_dgram_should_return (guint16 received, guint16 lost, gfloat fer, gfloat threshold)
{
  gboolean enough = received >= 20 || (received >= 10 && lost >= 2);
  return enough && fer > threshold;
}

gboolean
orva_dgram_confirm_tick_sends (gint k)
{
  switch (k) {
  case 0: case 1: case 6: case 21: case 51: case 111: case 231: case 471:
    return TRUE;
  default:
    return FALSE;
  }
}

/* ------------------------------------------------------------------ */
/* sending */

/* send() and recv() on the socket's descriptor: a would-block result is only
 * errno (EAGAIN), so the hot path allocates no GError for it. */
static gssize
sock_send (GSocket *sock, const void *data, gsize len, GError **error)
{
  gssize n;
  do
    n = send (g_socket_get_fd (sock), data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    int code = errno;
    g_set_error (error, G_IO_ERROR, g_io_error_from_errno (code), "Error sending datagram: %s", g_strerror (code));
    errno = code;
  }
  return n;
}

static gssize
sock_recv (GSocket *sock, void *buffer, gsize len, GError **error)
{
  gssize n;
  do
    n = recv (g_socket_get_fd (sock), buffer, len, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    int code = errno;
    if (code != EAGAIN && code != EWOULDBLOCK)
      g_set_error (error, G_IO_ERROR, g_io_error_from_errno (code), "Error receiving datagram: %s",
                   g_strerror (code));
    errno = code;
  }
  return n;
}

static void
put_le16 (guint8 *p, guint16 v)
{
  p[0] = (guint8) (v & 0xff);
  p[1] = (guint8) (v >> 8);
}

gboolean
orva_datagram_is_secure (SpiceChannel *channel)
{
  OrvaDgram *d = DGRAM (channel);
  return d->dtls != NULL && d->dtls->established;
}

gboolean
orva_datagram_ready (SpiceChannel *channel)
{
  SpiceChannelPrivate *c = SPICE_CHANNEL (channel)->priv;
  OrvaDgram *d = &c->dgram;

  /* a path that was asked to be secure carries nothing before DTLS is up */
  return d->sock != NULL && c->forwarding_completed && !d->forwarding_in_progress &&
         (!d->dtls_wanted || orva_datagram_is_secure (channel));
}

gssize
orva_datagram_sendto (OrvaDgram *d, const void *data, gsize len, GError **error)
{
  if (d->sock == NULL) {
    errno = EBADF;
    g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_NOT_INITIALIZED, "Not initialized");
    return -1;
  }
  if (d->dtls != NULL && d->dtls->established) {
    /* the record starts at the length field */
    int n = SSL_write (d->dtls->ssl, (const guint8 *) data + 4, (int) (len - 4));
    if (n <= 0) {
      int err = SSL_get_error (d->dtls->ssl, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        errno = EAGAIN;
        g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "DTLS write would block");
      } else {
        errno = EPIPE;
        g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE, "DTLS write failed");
      }
      ERR_clear_error ();
      return -1;
    }
    d->datagrams_sent++;
    return n + 4;
  }
  if (d->dtls_wanted) {
    /* never in the clear on a path that was asked to be secure */
    errno = EAGAIN;
    g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "DTLS not established");
    return -1;
  }
  {
    gssize n = sock_send (d->sock, data, len, error);
    if (n >= 0)
      d->datagrams_sent++;
    return n;
  }
}

/* Builds "ORVA", length, type, then `word` when `numbered`, then `body`. */
static gssize
send_frame (SpiceChannel *channel, guint16 type, gboolean numbered, const void *body, gsize body_len,
            GError **error)
{
  OrvaDgram *d = DGRAM (channel);
  guint8 stack[64];
  gsize extra = numbered ? 2 : 0;
  gsize total = ORVA_DGRAM_HEADER_SIZE + extra + body_len;
  guint8 *buf;
  gssize n;

  if (d->sock == NULL) {
    errno = EBADF;
    g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_NOT_INITIALIZED, "Not initialized");
    return -1;
  }
  if (body_len + 10 > 65535) {
    errno = EINVAL;
    g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE, "Too large datagram size");
    return -1;
  }
  buf = total <= sizeof (stack) ? stack : g_try_malloc (total);
  if (buf == NULL) {
    errno = ENOMEM;
    g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_FAILED, "Out of memory");
    return -1;
  }
  memcpy (buf, ORVA_DGRAM_MAGIC, 4);
  put_le16 (buf + 4, (guint16) (extra + body_len));
  put_le16 (buf + 6, type);
  if (numbered)
    put_le16 (buf + 8, orva_dgram_next_sequence_word (d));
  if (body_len > 0)
    memcpy (buf + ORVA_DGRAM_HEADER_SIZE + extra, body, body_len);
  n = orva_datagram_sendto (d, buf, total, error);
  if (buf != stack)
    g_free (buf);
  return n;
}

gssize
orva_datagram_send_data_ind (SpiceChannel *channel, const void *data, gsize len, GError **error)
{
  return send_frame (channel, ORVA_DGRAM_DATA_IND, TRUE, data, len, error);
}

gssize
orva_datagram_send_heartbit_ack (SpiceChannel *channel)
{
  return send_frame (channel, ORVA_DGRAM_HEARTBIT_ACK, TRUE, NULL, 0, NULL);
}

static gssize
send_heartbit (SpiceChannel *channel)
{
  return send_frame (channel, ORVA_DGRAM_HEARTBIT, TRUE, NULL, 0, NULL);
}

gboolean
orva_datagram_send_handover_confirm (SpiceChannel *channel)
{
  OrvaDgram *d = DGRAM (channel);
  gssize n;

  if (d->sock == NULL || d->confirm == NULL)
    return FALSE;
  /* always plain, also when DTLS follows */
  n = sock_send (d->sock, d->confirm, ORVA_DGRAM_CONFIRM_SIZE, NULL);
  return n == ORVA_DGRAM_CONFIRM_SIZE;
}

gboolean
orva_datagram_retransmit_handover_confirm_cb (gpointer data)
{
  SpiceChannel *channel = data;
  OrvaDgram *d = DGRAM (channel);
  gint k = d->confirm_ticks++;

  if (d->confirm == NULL) {
    d->confirm_id = 0;
    return G_SOURCE_REMOVE;
  }
  if (orva_dgram_confirm_tick_sends (k))
    orva_datagram_send_handover_confirm (channel);
  if (k >= 471) {
    g_clear_pointer (&d->confirm, g_free);
    d->confirm_id = 0;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

static gboolean heartbit_period_cb (gpointer data);

static void
check_silence (SpiceChannel *channel)
{
  OrvaDgram *d = DGRAM (channel);
  SpiceChannelPrivate *c = channel->priv;
  gint64 limit = (gint64) 4 * d->heartbeat_period * G_USEC_PER_SEC;

  if (d->sock == NULL || d->last_rx_time == 0 || c->session == NULL)
    return;
  if (g_get_monotonic_time () - d->last_rx_time <= limit)
    return;
  g_warning ("%s: no datagram from the server for %" G_GINT64_FORMAT " s, falling back to tcp", c->name,
             limit / G_USEC_PER_SEC);
  d->last_rx_time = 0;
  /* tells the server and switches this channel back to TCP */
  spice_session_failure_handover (c->session, channel, ORVA_HANDOVER_FAILURE_TIMEOUT, 0);
}

gboolean
orva_datagram_resend_heartbit_cb (gpointer data)
{
  SpiceChannel *channel = data;
  OrvaDgram *d = DGRAM (channel);

  send_heartbit (channel);
  if (d->heartbeat_count >= 0) {
    /* DTLS fast start: four beats 20 ms apart, then the period */
    d->heartbeat_count++;
    if (d->heartbeat_count >= 4) {
      d->heartbeat_count = -1;
      d->heartbeat_id = g_timeout_add ((guint) d->heartbeat_period * 1000, heartbit_period_cb, channel);
      return G_SOURCE_REMOVE;
    }
  }
  return G_SOURCE_CONTINUE;
}

static gboolean
heartbit_period_cb (gpointer data)
{
  SpiceChannel *channel = data;
  OrvaDgram *d = DGRAM (channel);
  guint id = d->heartbeat_id;

  orva_datagram_resend_heartbit_cb (channel);
  check_silence (channel);
  /* the silence check may have torn the path down */
  return d->heartbeat_id == id && id != 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void
orva_datagram_start_heartbeat (SpiceChannel *channel)
{
  OrvaDgram *d = DGRAM (channel);

  if (d->heartbeat_period == 0)
    return;
  if (d->heartbeat_id != 0)
    g_source_remove (d->heartbeat_id);
  d->last_rx_time = g_get_monotonic_time ();
  if (orva_datagram_is_secure (channel)) {
    d->heartbeat_count = 0;
    d->heartbeat_id = g_timeout_add (20, orva_datagram_resend_heartbit_cb, channel);
  } else {
    d->heartbeat_count = -1;
    d->heartbeat_id = g_timeout_add ((guint) d->heartbeat_period * 1000, heartbit_period_cb, channel);
    send_heartbit (channel);
  }
}

gboolean
orva_datagram_quality_request_cb (gpointer data)
{
  SpiceChannel *channel = data;
  OrvaDgram *d = DGRAM (channel);
  guint16 r, l;
  guint8 body[4];

  orva_dgram_slot_sums (d, &r, &l);
  put_le16 (body, r);
  put_le16 (body + 2, l);
  send_frame (channel, ORVA_DGRAM_QUALITY_REPORT, FALSE, body, sizeof (body), NULL);
  return G_SOURCE_CONTINUE;
}

/* ------------------------------------------------------------------ */
/* receiving */

static void
handle_notify (SpiceChannel *channel, const OrvaDgramFrame *f)
{
  SpiceChannelPrivate *c = channel->priv;
  OrvaDgram *d = &c->dgram;
  guint8 version = f->body[0], mode = f->body[1], type = f->body[2], id = f->body[3], rand = f->body[4];

  if (version != 0) {
    g_warning ("%s: ho ntfy proto version mismatch (got %u, expected %u)", c->name, version, 0u);
    return;
  }
  if (mode != 0 || type != (guint8) c->channel_type || id != (guint8) c->channel_id || rand != d->rand) {
    g_warning ("%s: invalid channel id (got %u:%u:%u:%u, expected %d:%d:%d:%u)", c->name, mode, type, id, rand,
               0, c->channel_type, c->channel_id, d->rand);
    return;
  }
  if (d->confirm_id != 0) {
    g_source_remove (d->confirm_id);
    d->confirm_id = 0;
  }
  g_clear_pointer (&d->confirm, g_free);
  d->notified = TRUE;
  spice_channel_notify_forwarding (channel);
}

static void
handle_server_report (SpiceChannel *channel, const OrvaDgramFrame *f)
{
  SpiceChannelPrivate *c = channel->priv;
  OrvaDgram *d = &c->dgram;
  guint16 r, l;

  if (f->body_len < 4) {
    d->datagrams_dropped++;
    return;
  }
  r = (guint16) (f->body[0] | (f->body[1] << 8));
  l = (guint16) (f->body[2] | (f->body[3] << 8));
  d->srv_received = r;
  d->srv_lost = l;
  if (f->type == ORVA_DGRAM_SRV_QUALITY_REPORT_RESET && d->backoff != 0 && l == 0) {
    guint16 cr, cl;
    orva_dgram_slot_sums (d, &cr, &cl);
    if (cl == 0)
      d->backoff = 0;
  }
  if (r == 0)
    return;
  d->srv_fer = (gfloat) l / (gfloat) r * 100.0f;
  CHANNEL_DEBUG (channel, "server dgram rcv quality: received %u loss %u fer %.1f", r, l, d->srv_fer);
  if (d->options.fer_check && orva_dgram_should_return (r, l, d->srv_fer, d->options.tcp_return_threshold))
    spice_channel_request_handover_udp2tcp (channel);
}

static gboolean
frame_sequence (const OrvaDgramFrame *f, guint8 *s)
{
  if (f->body_len < 2)
    return FALSE;
  *s = (guint8) (f->body[0] & 31);
  return TRUE;
}

void
orva_dgram_dispatch (SpiceChannel *channel, const OrvaDgramFrame *f)
{
  SpiceChannelPrivate *c = channel->priv;
  OrvaDgram *d = &c->dgram;
  gboolean count = c->handover_udp2tcp;
  guint8 s;

  if (!d->notified) {
    if (f->type == ORVA_DGRAM_HANDOVER_NOTIFY && f->body_len == 5)
      handle_notify (channel, f);
    else
      d->datagrams_dropped++;
    return;
  }
  switch (f->type) {
  case ORVA_DGRAM_SRV_DATA_IND:
    if (!frame_sequence (f, &s)) {
      d->datagrams_dropped++;
      return;
    }
    d->datagrams_received++;
    spice_channel_recv_dgram_msg (channel, (guint8 *) f->body + 2, f->body_len - 2);
    orva_dgram_account_sequence (d, s, count);
    break;
  case ORVA_DGRAM_SRV_HEARTBIT:
    if (!frame_sequence (f, &s)) {
      d->datagrams_dropped++;
      return;
    }
    d->datagrams_received++;
    orva_datagram_send_heartbit_ack (channel);
    orva_dgram_account_sequence (d, s, count);
    break;
  case ORVA_DGRAM_SRV_SEQUENCE:
    if (!frame_sequence (f, &s)) {
      d->datagrams_dropped++;
      return;
    }
    d->datagrams_received++;
    orva_dgram_account_sequence (d, s, count);
    break;
  case ORVA_DGRAM_SRV_QUALITY_REPORT:
  case ORVA_DGRAM_SRV_QUALITY_REPORT_RESET:
    d->datagrams_received++;
    handle_server_report (channel, f);
    break;
  default:
    d->datagrams_dropped++;
    break;
  }
}

gssize
orva_datagram_recv (OrvaDgram *d, void *buffer, gsize len, GError **error)
{
  if (d->sock == NULL) {
    errno = EBADF;
    g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_NOT_INITIALIZED, "Not initialized");
    return -1;
  }
  if (d->dtls != NULL && d->dtls->established) {
    int n = SSL_read (d->dtls->ssl, buffer, (int) len);
    if (n <= 0) {
      int err = SSL_get_error (d->dtls->ssl, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        errno = EAGAIN;   /* no GError: the caller only needs to stop reading */
      } else if (err == SSL_ERROR_ZERO_RETURN) {
        errno = EPIPE;
        g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, "DTLS closed by the server");
      } else {
        errno = EPIPE;
        g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE, "DTLS read failed");
      }
      ERR_clear_error ();
      return -1;
    }
    return n;
  }
  return sock_recv (d->sock, buffer, len, error);
}

/* Datagrams read per wake-up before the main loop gets its turn again. */
#define RECV_BURST 64

gboolean
orva_datagram_receive_dgram_cb (GIOChannel *source, GIOCondition condition, gpointer data)
{
  SpiceChannel *channel = data;
  SpiceChannelPrivate *c;
  OrvaDgram *d;
  guint8 buf[ORVA_DGRAM_RECV_SIZE];

  g_return_val_if_fail (SPICE_IS_CHANNEL (channel), G_SOURCE_REMOVE);
  c = channel->priv;
  d = &c->dgram;
  if (d->sock == NULL) {
    g_critical ("%s: assertion '%s' failed", G_STRFUNC, "c->dgram.network.sock");
    d->watch_id = 0;
    return G_SOURCE_REMOVE;
  }
  if (condition & G_IO_HUP) {
    g_warning ("%s: datagram socket hung up", c->name);
    d->watch_id = 0;
    return G_SOURCE_REMOVE;
  }
  /* an error condition on a connected UDP socket is a pending ICMP error:
   * the read below collects (and clears) it */
  if (!(condition & (G_IO_IN | G_IO_ERR)))
    return G_SOURCE_CONTINUE;

  for (int i = 0; i < RECV_BURST; i++) {
    GError *error = NULL;
    OrvaDgramFrame frame;
    OrvaDgramFrameResult r;
    gssize n;
    gboolean secure;

    /* the path may have been torn down by the previous datagram */
    if (d->sock == NULL || d->watch_id == 0)
      return G_SOURCE_REMOVE;
    secure = orva_datagram_is_secure (channel);
    n = orva_datagram_recv (d, buf, sizeof (buf), &error);
    if (n < 0) {
      if (error != NULL && !g_error_matches (error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK))
        CHANNEL_DEBUG (channel, "%s: dgram receive error: (%d) %s", c->name, error->code, error->message);
      g_clear_error (&error);
      /* DTLS keeps reading when it only dropped a foreign record */
      if (secure && errno == EAGAIN && g_socket_condition_check (d->sock, G_IO_IN) != 0)
        continue;
      break;
    }
    if (n == 0) {
      /* an empty datagram: nothing to do, the path stays */
      d->datagrams_dropped++;
      continue;
    }
    d->last_rx_time = g_get_monotonic_time ();
    r = orva_dgram_parse_frame (buf, (gsize) n, secure, &frame);
    switch (r) {
    case ORVA_DGRAM_FRAME_SHORT:
      d->datagrams_dropped++;
      continue;
    case ORVA_DGRAM_FRAME_BAD_MAGIC:
      g_warning ("invalid ORVA_MAGIC!");
      d->datagrams_dropped++;
      continue;
    case ORVA_DGRAM_FRAME_BAD_SIZE:
      g_warning ("invalid message size");
      d->datagrams_dropped++;
      continue;
    case ORVA_DGRAM_FRAME_OK:
      break;
    }
    g_object_ref (channel);
    orva_dgram_dispatch (channel, &frame);
    g_object_unref (channel);
  }
  return d->watch_id != 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

/* ------------------------------------------------------------------ */
/* set-up and teardown */

static void
remove_source (guint *id)
{
  if (*id != 0) {
    g_source_remove (*id);
    *id = 0;
  }
}

gboolean
orva_datagram_init (SpiceChannel *channel, GSocket *sock, GIOChannel *io, GSocketAddress *addr, guint8 mode,
                    guint8 channel_type, guint8 channel_id, guint8 rand)
{
  OrvaDgram *d = DGRAM (channel);
  guint8 *confirm;

  remove_source (&d->watch_id);
  confirm = g_try_malloc (ORVA_DGRAM_CONFIRM_SIZE);
  if (confirm == NULL)
    return FALSE;
  memcpy (confirm, ORVA_DGRAM_MAGIC, 4);
  put_le16 (confirm + 4, 5);
  put_le16 (confirm + 6, ORVA_DGRAM_HANDOVER_CONFIRM);
  confirm[8] = 0;
  confirm[9] = mode;
  confirm[10] = channel_type;
  confirm[11] = channel_id;
  confirm[12] = rand;
  g_free (d->confirm);
  d->confirm = confirm;

  if (d->sock != sock) {
    g_clear_object (&d->sock);
    d->sock = sock;
  }
  if (d->addr != addr) {
    g_clear_object (&d->addr);
    d->addr = addr;
  }
  if (d->io != io) {
    g_clear_pointer (&d->io, g_io_channel_unref);
    d->io = io;
  }
  d->watch_id = g_io_add_watch (io, G_IO_IN | G_IO_ERR | G_IO_HUP, orva_datagram_receive_dgram_cb, channel);
  if (d->dtls != NULL)
    orva_datagram_dtls_free (d->dtls);
  d->dtls = NULL;
  return TRUE;
}

void
orva_datagram_teardown (SpiceChannel *channel)
{
  OrvaDgram *d = DGRAM (channel);

  remove_source (&d->heartbeat_id);
  remove_source (&d->request_id);
  remove_source (&d->confirm_id);
  remove_source (&d->quality_report_id);
  remove_source (&d->quality_shift_id);
  remove_source (&d->silence_id);
  g_clear_pointer (&d->confirm, g_free);
  d->notified = FALSE;
  d->forwarding_notified = FALSE;
  d->forwarding_in_progress = FALSE;
  d->complete_pending = FALSE;
  SPICE_CHANNEL (channel)->priv->forwarding_completed = FALSE;
  if (d->dtls != NULL)
    orva_datagram_dtls_free (d->dtls);
  remove_source (&d->watch_id);
  g_clear_pointer (&d->io, g_io_channel_unref);
  if (d->sock != NULL) {
    g_socket_close (d->sock, NULL);
    g_clear_object (&d->sock);
  }
  g_clear_object (&d->addr);
  d->send_seq = 0;
  d->srv_received = d->srv_lost = 0;
  d->srv_fer = 0.0f;
  d->client_fer = 0.0f;
  d->loss_prev = d->loss_cur = 0;
  d->last_seq = ORVA_DGRAM_SEQ_RESET;
  d->slot = 0;
  memset (d->slots, 0, sizeof (d->slots));
  d->heartbeat_count = 0;
  d->last_rx_time = 0;
}

/* ------------------------------------------------------------------ */
/* DTLS */

static int dtls_ex_index = -1;
static BIO_METHOD *dtls_bio_method;

static OrvaDgramDtls *
bio_record (BIO *bio, SSL **ssl_out, const char *what)
{
  SSL *ssl = (SSL *) BIO_get_callback_arg (bio);
  OrvaDgramDtls *dtls;

  if (ssl == NULL) {
    g_warning ("something is wrong with dtls bio on %s (ssl)", what);
    return NULL;
  }
  dtls = SSL_get_ex_data (ssl, dtls_ex_index);
  if (dtls == NULL) {
    g_warning ("something is wrong with dtls bio on %s (ex_data)", what);
    return NULL;
  }
  *ssl_out = ssl;
  return dtls;
}

static gboolean
errno_would_block (int err)
{
  return err == EINTR || err == EAGAIN || err == EALREADY || err == EINPROGRESS || err == ENOTCONN ||
         err == EPROTO || err == EWOULDBLOCK;
}

static int
dtls_bio_write (BIO *bio, const char *data, int len)
{
  SSL *ssl;
  OrvaDgramDtls *dtls = bio_record (bio, &ssl, "write");
  OrvaDgram *d;
  GError *error = NULL;
  gssize n;

  if (dtls == NULL)
    return -1;
  d = DGRAM (dtls->channel);
  BIO_clear_retry_flags (bio);
  if (len < 0 || len > ORVA_DGRAM_DTLS_MTU) {
    errno = EMSGSIZE;
    return -1;
  }
  if (d->sock == NULL) {
    errno = EBADF;
    return -1;
  }
  memcpy (dtls->sbuf, ORVA_DGRAM_SECURE_MAGIC, 4);
  memcpy (dtls->sbuf + 4, data, (size_t) len);
  n = sock_send (d->sock, dtls->sbuf, (gsize) len + 4, &error);
  if (n < 0) {
    int code = errno;
    if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK) || errno_would_block (code)) {
      BIO_set_retry_write (bio);
      CHANNEL_DEBUG (dtls->channel, "DTLS retry_write %d %d %s", len, code, error ? error->message : "");
    }
    g_clear_error (&error);
    return -1;
  }
  return n == len + 4 ? len : -1;
}

static int
dtls_bio_read (BIO *bio, char *out, int len)
{
  SSL *ssl;
  OrvaDgramDtls *dtls = bio_record (bio, &ssl, "read");
  OrvaDgram *d;
  GError *error = NULL;
  gssize n;

  if (dtls == NULL)
    return -1;
  d = DGRAM (dtls->channel);
  BIO_clear_retry_flags (bio);
  if (d->sock == NULL || out == NULL || len <= 0)
    return -1;
  n = sock_recv (d->sock, dtls->rbuf, sizeof (dtls->rbuf), &error);
  if (n < 0) {
    int code = errno;
    if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK) || errno_would_block (code)) {
      BIO_set_retry_read (bio);
      CHANNEL_DEBUG (dtls->channel, "DTLS retry_read %d %d %s", len, code, error ? error->message : "");
    }
    g_clear_error (&error);
    return -1;
  }
  if (n > 4 && memcmp (dtls->rbuf, ORVA_DGRAM_SECURE_MAGIC, 4) == 0) {
    gssize m = MIN (n - 4, (gssize) len);
    memcpy (out, dtls->rbuf + 4, (size_t) m);
    d->last_rx_time = g_get_monotonic_time ();
    return (int) m;
  }
  /* plain, empty or foreign datagrams never reach DTLS */
  if (n > 4 && memcmp (dtls->rbuf, ORVA_DGRAM_MAGIC, 4) != 0)
    CHANNEL_DEBUG (dtls->channel, "invalid secure ORVA_MAGIC!");
  d->datagrams_dropped++;
  BIO_set_retry_read (bio);
  errno = EAGAIN;
  return -1;
}

static gboolean
dtls_register (void)
{
  static gsize once = 0;

  if (g_once_init_enter (&once)) {
    int idx = SSL_get_ex_new_index (0, (void *) "orva dtls", NULL, NULL, NULL);
    int type = BIO_get_new_index ();
    const BIO_METHOD *dgram = BIO_s_datagram ();
    BIO_METHOD *m = NULL;

    if (idx >= 0 && type > 0) {
      m = BIO_meth_new (type | BIO_TYPE_SOURCE_SINK, "ORVA");
      if (m != NULL) {
        BIO_meth_set_write (m, dtls_bio_write);
        BIO_meth_set_read (m, dtls_bio_read);
        BIO_meth_set_ctrl (m, BIO_meth_get_ctrl (dgram));
        BIO_meth_set_create (m, BIO_meth_get_create (dgram));
        BIO_meth_set_destroy (m, BIO_meth_get_destroy (dgram));
      }
    }
    dtls_ex_index = m != NULL ? idx : -1;
    dtls_bio_method = m;
    g_once_init_leave (&once, 1);
  }
  return dtls_ex_index >= 0 && dtls_bio_method != NULL;
}

static void
log_ssl_errors (void)
{
  unsigned long e;
  char text[256];

  while ((e = ERR_get_error ()) != 0) {
    ERR_error_string_n (e, text, sizeof (text));
    g_warning ("%s", text);
  }
}

static void
dtls_info_cb (const SSL *ssl, int where, int ret)
{
  if (where & SSL_CB_LOOP) {
    const char *side = (where & SSL_ST_CONNECT) ? "SSL_connect" : (where & SSL_ST_ACCEPT) ? "SSL_accept" : "undefined";
    g_warning ("====>>> %s:%s", side, SSL_state_string_long (ssl));
  } else if (where & SSL_CB_ALERT) {
    g_warning ("====>>> SSL alert %s:%s:%s", (where & SSL_CB_READ) ? "read" : "write",
               SSL_alert_type_string_long (ret), SSL_alert_desc_string_long (ret));
  }
}

static unsigned int
dtls_timer_cb (SSL *ssl, unsigned int timer_us)
{
  return timer_us == 0 ? 400000 : timer_us;
}

/* With a certificate pinned from the TCP channel, the DTLS peer must present
 * exactly that certificate; the chain above it has been checked on TCP. */
static int
dtls_pin_verify_cb (int preverify_ok, X509_STORE_CTX *store)
{
  SSL *ssl = X509_STORE_CTX_get_ex_data (store, SSL_get_ex_data_X509_STORE_CTX_idx ());
  OrvaDgramDtls *dtls = ssl ? SSL_get_ex_data (ssl, dtls_ex_index) : NULL;
  X509 *cert;

  if (dtls == NULL || dtls->pinned == NULL)
    return 0;
  if (X509_STORE_CTX_get_error_depth (store) != 0) {
    /* the chain above the pinned certificate was checked on TCP */
    X509_STORE_CTX_set_error (store, X509_V_OK);
    return 1;
  }
  cert = X509_STORE_CTX_get_current_cert (store);
  if (cert != NULL && X509_cmp (cert, dtls->pinned) == 0) {
    X509_STORE_CTX_set_error (store, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error (store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

static int
dtls_load_ca (SpiceChannel *channel, SSL_CTX *ctx)
{
  SpiceSession *session = channel->priv->session;
  const guint8 *ca = NULL;
  gsize size = 0;
  const gchar *ca_file = spice_session_get_ca_file (session);
  int count = 0;

  spice_session_get_ca (session, &ca, &size);
  if (ca != NULL && size > 0) {
    X509_STORE *store = SSL_CTX_get_cert_store (ctx);
    BIO *in = BIO_new_mem_buf (ca, (int) size);
    STACK_OF (X509_INFO) *inf = in ? PEM_X509_INFO_read_bio (in, NULL, NULL, NULL) : NULL;
    BIO_free (in);
    for (int i = 0; inf != NULL && i < sk_X509_INFO_num (inf); i++) {
      X509_INFO *itmp = sk_X509_INFO_value (inf, i);
      if (itmp->x509 && X509_STORE_add_cert (store, itmp->x509) == 1)
        count++;
    }
    sk_X509_INFO_pop_free (inf, X509_INFO_free);
  }
  if (ca_file != NULL && SSL_CTX_load_verify_locations (ctx, ca_file, NULL) == 1)
    count++;
  if (count == 0 && SSL_CTX_set_default_verify_paths (ctx) == 1)
    count++;
  ERR_clear_error ();
  return count;
}

void
orva_datagram_dtls_free (OrvaDgramDtls *dtls)
{
  SpiceChannel *channel;
  GTask *task;

  if (dtls == NULL)
    return;
  channel = dtls->channel;
  /* detached first: the task's callback may look at the channel */
  if (channel != NULL && DGRAM (channel)->dtls == dtls)
    DGRAM (channel)->dtls = NULL;
  remove_source (&dtls->timer_id);
  task = dtls->task;
  dtls->task = NULL;
  g_clear_pointer (&dtls->verify, spice_openssl_verify_free);
  g_clear_pointer (&dtls->ssl, SSL_free);
  g_clear_pointer (&dtls->ctx, SSL_CTX_free);
  g_clear_pointer (&dtls->pinned, X509_free);
  g_free (dtls);
  if (task != NULL) {
    g_task_return_boolean (task, FALSE);
    g_object_unref (task);
  }
}

static gboolean dtls_handshake_step (GIOChannel *source, GIOCondition condition, gpointer data);

static void
dtls_finish (SpiceChannel *channel, gboolean ok, const char *message)
{
  OrvaDgram *d = DGRAM (channel);
  OrvaDgramDtls *dtls = d->dtls;
  GTask *task = dtls->task;

  remove_source (&dtls->timer_id);
  remove_source (&d->watch_id);
  dtls->task = NULL;
  if (ok) {
    dtls->established = TRUE;
    d->watch_id = g_io_add_watch (d->io, G_IO_IN | G_IO_ERR | G_IO_HUP, orva_datagram_receive_dgram_cb, channel);
    g_task_return_boolean (task, TRUE);
  } else {
    g_task_return_new_error (task, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", message);
  }
  g_object_unref (task);
}

static void
dtls_arm (SpiceChannel *channel, GIOCondition cond);

static gboolean
dtls_timeout_cb (gpointer data)
{
  SpiceChannel *channel = data;
  OrvaDgramDtls *dtls = DGRAM (channel)->dtls;

  dtls->timer_id = 0;
  if (DTLSv1_handle_timeout (dtls->ssl) < 0) {
    log_ssl_errors ();
    dtls_finish (channel, FALSE, "DTLS handshake timed out");
    return G_SOURCE_REMOVE;
  }
  dtls_arm (channel, 0);
  return G_SOURCE_REMOVE;
}

static void
dtls_arm (SpiceChannel *channel, GIOCondition cond)
{
  OrvaDgram *d = DGRAM (channel);
  OrvaDgramDtls *dtls = d->dtls;
  struct timeval tv;

  if (cond != 0) {
    remove_source (&d->watch_id);
    d->watch_id = g_io_add_watch (d->io, cond | G_IO_ERR | G_IO_HUP, dtls_handshake_step, channel);
  }
  remove_source (&dtls->timer_id);
  if (DTLSv1_get_timeout (dtls->ssl, &tv) == 1) {
    guint ms = (guint) (tv.tv_sec * 1000 + tv.tv_usec / 1000);
    dtls->timer_id = g_timeout_add (MAX (ms, 50u), dtls_timeout_cb, channel);
  } else {
    dtls->timer_id = g_timeout_add (400, dtls_timeout_cb, channel);
  }
}

static gboolean
dtls_handshake_step (GIOChannel *source, GIOCondition condition, gpointer data)
{
  SpiceChannel *channel = data;
  OrvaDgram *d = DGRAM (channel);
  OrvaDgramDtls *dtls = d->dtls;
  int rc, err;

  if (dtls == NULL || dtls->task == NULL) {
    d->watch_id = 0;
    return G_SOURCE_REMOVE;
  }
  rc = SSL_connect (dtls->ssl);
  if (rc == 1) {
    X509 *peer = SSL_get0_peer_certificate (dtls->ssl);
    if (peer == NULL || SSL_get_verify_result (dtls->ssl) != X509_V_OK ||
        (dtls->pinned != NULL && X509_cmp (peer, dtls->pinned) != 0)) {
      g_warning ("%s: DTLS peer not verified, staying on tcp", channel->priv->name);
      d->watch_id = 0;
      dtls_finish (channel, FALSE, "DTLS peer not verified");
      return G_SOURCE_REMOVE;
    }
    d->watch_id = 0;
    dtls_finish (channel, TRUE, NULL);
    return G_SOURCE_REMOVE;
  }
  err = SSL_get_error (dtls->ssl, rc);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    d->watch_id = 0;
    dtls_arm (channel, err == SSL_ERROR_WANT_READ ? G_IO_IN : G_IO_OUT);
    return G_SOURCE_REMOVE;
  }
  log_ssl_errors ();
  g_warning ("SSL_connect failed, error=%d", err);
  if (SSL_get_verify_result (dtls->ssl) != X509_V_OK)
    g_warning ("%s: DTLS peer not verified (%s), staying on tcp", channel->priv->name,
               X509_verify_cert_error_string (SSL_get_verify_result (dtls->ssl)));
  d->watch_id = 0;
  dtls_finish (channel, FALSE, "DTLS handshake failed");
  return G_SOURCE_REMOVE;
}

void
orva_datagram_init_ssl (SpiceChannel *channel, GCancellable *cancellable, GAsyncReadyCallback callback,
                        gpointer user_data)
{
  SpiceChannelPrivate *c = channel->priv;
  OrvaDgram *d = &c->dgram;
  GTask *task = g_task_new (channel, cancellable, callback, user_data);
  OrvaDgramDtls *dtls;
  const SSL_METHOD *method;
  BIO *bio;
  X509 *tcp_cert;
  struct timeval tv = { 0, 400000 };

  if (!dtls_register ()) {
    g_warning ("%s: User data slot for DTLS is not registered", c->name);
    g_task_return_new_error (task, G_IO_ERROR, G_IO_ERROR_FAILED, "DTLS is not available");
    g_object_unref (task);
    return;
  }
  if (d->sock == NULL || d->io == NULL) {
    g_task_return_new_error (task, G_IO_ERROR, G_IO_ERROR_NOT_INITIALIZED, "Not initialized");
    g_object_unref (task);
    return;
  }
  if (d->dtls != NULL)
    orva_datagram_dtls_free (d->dtls);
  dtls = g_new0 (OrvaDgramDtls, 1);
  dtls->channel = channel;
  d->dtls = dtls;

#define DTLS_FAIL(...) do { g_warning (__VA_ARGS__); log_ssl_errors (); orva_datagram_dtls_free (dtls); \
    g_task_return_new_error (task, G_IO_ERROR, G_IO_ERROR_FAILED, "DTLS set-up failed"); \
    g_object_unref (task); return; } while (0)

  method = DTLS_client_method ();
  if (method == NULL)
    DTLS_FAIL ("%s: Could not initialize DTLSv1 or DTLSv1.x method", c->name);
  dtls->ctx = SSL_CTX_new (method);
  if (dtls->ctx == NULL)
    DTLS_FAIL ("%s: Could not allocate new SSL context", c->name);
  if (g_getenv ("ORVA_DEBUG_ENABLE_SSL_INFO") != NULL)
    SSL_CTX_set_info_callback (dtls->ctx, dtls_info_cb);

  /* The server is verified as on TCP: pinned to the certificate the TCP
   * channel verified, or else through the session's trust anchors and
   * verification flags. An unverified peer fails the handshake. */
  tcp_cert = c->ssl != NULL ? SSL_get1_peer_certificate (c->ssl) : NULL;
  if (tcp_cert == NULL && dtls_load_ca (channel, dtls->ctx) == 0)
    DTLS_FAIL ("%s: no trust anchors for DTLS", c->name);

  bio = BIO_new (dtls_bio_method);
  if (bio == NULL) {
    X509_free (tcp_cert);
    DTLS_FAIL ("%s: Could not allocate DTLS bio socket", c->name);
  }
  if (BIO_set_fd (bio, g_socket_get_fd (d->sock), BIO_NOCLOSE) != 1) {
    BIO_free (bio);
    X509_free (tcp_cert);
    DTLS_FAIL ("%s: Could not bind fd to DTLS bio", c->name);
  }
  dtls->ssl = SSL_new (dtls->ctx);
  if (dtls->ssl == NULL) {
    BIO_free (bio);
    X509_free (tcp_cert);
    DTLS_FAIL ("%s: Could not allocate DTLS ssl instance", c->name);
  }
  if (SSL_set_ex_data (dtls->ssl, dtls_ex_index, dtls) != 1) {
    BIO_free (bio);
    X509_free (tcp_cert);
    DTLS_FAIL ("%s: Could not bind ex_data to DTLS ssl instance", c->name);
  }
  BIO_set_callback_arg (bio, (char *) dtls->ssl);
  SSL_set_options (dtls->ssl, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu (dtls->ssl, ORVA_DGRAM_DTLS_MTU);
  DTLS_set_link_mtu (dtls->ssl, ORVA_DGRAM_DTLS_MTU);
  SSL_set_bio (dtls->ssl, bio, bio);
  DTLS_set_timer_cb (dtls->ssl, dtls_timer_cb);
  BIO_ctrl (bio, BIO_CTRL_DGRAM_SET_RECV_TIMEOUT, 0, &tv);

  if (tcp_cert != NULL) {
    CHANNEL_DEBUG (channel, "DTLS peer pinned to the certificate verified on tcp");
    dtls->pinned = tcp_cert;
    SSL_set_verify (dtls->ssl, SSL_VERIFY_PEER, dtls_pin_verify_cb);
  } else {
    const guint8 *pubkey = NULL;
    gsize pubkey_len = 0;
    g_autofree gchar *host = spice_session_dup_tls_hostname (c->session);
    spice_session_get_pubkey (c->session, &pubkey, &pubkey_len);
    dtls->verify = spice_openssl_verify_new (dtls->ssl, (SPICE_SSL_VERIFY_OP) spice_session_get_verify (c->session),
                                             host, (const char *) pubkey, pubkey_len,
                                             spice_session_get_cert_subject (c->session));
    if (dtls->verify == NULL)
      DTLS_FAIL ("%s: Could not set up the DTLS peer verification", c->name);
  }
#undef DTLS_FAIL

  dtls->task = task;
  remove_source (&d->watch_id);
  d->watch_id = g_io_add_watch (d->io, G_IO_OUT | G_IO_ERR | G_IO_HUP, dtls_handshake_step, channel);
}

gboolean
orva_datagram_init_ssl_finish (SpiceChannel *channel, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (g_task_is_valid (result, channel), FALSE);
  return g_task_propagate_boolean (G_TASK (result), error);
}
