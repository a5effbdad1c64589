/* The channel coroutine: connection, TLS, link messages, authentication
 * (SPICE ticket, Orva VM credentials, SASL, Orva TPM) and the message loop. */
#ifndef G_LOG_DOMAIN
#define G_LOG_DOMAIN "GOrva"
#endif
#ifndef GETTEXT_PACKAGE
#define GETTEXT_PACKAGE "orva-client"
#endif

#include <errno.h>
#include <string.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <glib/gi18n-lib.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "spice-channel-priv.h"
#include "spice-session-priv.h"
#include "spice-option.h"
#include "bio-gio.h"

#define SASL_SERVICE_NAME "spice"

#define MAX_CREDENTIAL_LENGTH 80

extern guint spice_channel_signals[];
enum { SIGNAL_EVENT = 0, SIGNAL_OPEN_FD, SIGNAL_TPM_AUTH_NEW, SIGNAL_TPM_AUTH_DESTROY };

G_GNUC_INTERNAL gboolean spice_channel_connect_internal (SpiceChannel *channel, gboolean tls);

static void
fail (SpiceChannel *channel, SpiceChannelEvent event)
{
  channel->priv->event = event;
  channel->priv->has_error = TRUE;
}

static void
fail_auth (SpiceChannel *channel, gint code, const char *message)
{
  SpiceChannelPrivate *c = channel->priv;
  g_clear_error (&c->error);
  g_set_error_literal (&c->error, SPICE_CLIENT_ERROR, code, message);
  fail (channel, SPICE_CHANNEL_ERROR_AUTH);
}

/* ------------------------------------------------------------------ */
/* the bound on the server's answer */

static gboolean
answer_timed_out (gpointer data)
{
  SpiceChannel *channel = SPICE_CHANNEL (data);
  SpiceChannelPrivate *c = channel->priv;

  c->answer_timeout_id = 0;
  g_warning ("%s: the server did not answer within %u s", c->name,
             c->session ? spice_session_get_connect_timeout (c->session) : 0);
  c->answer_timed_out = TRUE;
  c->has_error = TRUE;
  spice_channel_wakeup (channel, TRUE);
  return G_SOURCE_REMOVE;
}

/* A server that takes the connection and then stays silent, or stops
 * halfway through the link, is given up on after the session's connect
 * time-out, as one that cannot be reached. */
static void
start_answer_timeout (SpiceChannel *channel)
{
  SpiceChannelPrivate *c = channel->priv;
  guint seconds = spice_session_get_connect_timeout (c->session);

  c->answer_timed_out = FALSE;
  if (c->answer_timeout_id != 0)
    g_source_remove (c->answer_timeout_id);
  c->answer_timeout_id = g_timeout_add_seconds (seconds, answer_timed_out, channel);
}

/* The server has answered as far as the bound covers. */
G_GNUC_INTERNAL void
spice_channel_answer_arrived (SpiceChannel *channel)
{
  SpiceChannelPrivate *c = channel->priv;

  if (c->answer_timeout_id != 0) {
    g_source_remove (c->answer_timeout_id);
    c->answer_timeout_id = 0;
  }
}

/* Whether the link failed because the server's answer did not come in
 * time: the read was cut short on purpose, not by a faulty server. */
static gboolean
cut_short (SpiceChannel *channel)
{
  return channel->priv->answer_timed_out;
}

/* ------------------------------------------------------------------ */
/* TLS */

static int
load_ca (SpiceChannel *channel)
{
  SpiceChannelPrivate *c = channel->priv;
  const guint8 *ca = NULL;
  gsize size = 0;
  const gchar *ca_file = spice_session_get_ca_file (c->session);
  int count = 0;

  spice_session_get_ca (c->session, &ca, &size);
  CHANNEL_DEBUG (channel, "Load CA, file: %s, data: %p", ca_file, (void *) ca);

  if (ca != NULL && size > 0) {
    X509_STORE *store = SSL_CTX_get_cert_store (c->ctx);
    BIO *in = BIO_new_mem_buf (ca, (int) size);
    STACK_OF (X509_INFO) *inf = in ? PEM_X509_INFO_read_bio (in, NULL, NULL, NULL) : NULL;
    BIO_free (in);
    for (int i = 0; inf != NULL && i < sk_X509_INFO_num (inf); i++) {
      X509_INFO *itmp = sk_X509_INFO_value (inf, i);
      if (itmp->x509) {
        X509_STORE_add_cert (store, itmp->x509);
        count++;
      }
      if (itmp->crl) {
        X509_STORE_add_crl (store, itmp->crl);
        count++;
      }
    }
    sk_X509_INFO_pop_free (inf, X509_INFO_free);
  }
  if (ca_file != NULL) {
    if (SSL_CTX_load_verify_locations (c->ctx, ca_file, NULL) == 1)
      count++;
    else
      g_warning ("loading ca certs from %s failed", ca_file);
  }
  if (count == 0) {
    if (SSL_CTX_set_default_verify_paths (c->ctx) == 1)
      count++;
    else
      g_warning ("loading ca certs from default location failed");
  }
  return count;
}

static gboolean
setup_tls (SpiceChannel *channel)
{
  SpiceChannelPrivate *c = channel->priv;
  guint verify = spice_session_get_verify (c->session);
  const gchar *ciphers = spice_session_get_ciphers (c->session);
  /* the server's own name, also when a local relay carries the connection */
  g_autofree gchar *host = spice_session_dup_tls_hostname (c->session);
  const guint8 *pubkey = NULL;
  gsize pubkey_len = 0;
  GInetAddress *ip;
  int rc;

  c->ctx = SSL_CTX_new (TLS_method ());
  if (c->ctx == NULL) {
    g_critical ("SSL_CTX_new failed");
    fail (channel, SPICE_CHANNEL_ERROR_TLS);
    return FALSE;
  }
  SSL_CTX_set_options (c->ctx, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1);

  /* The certificate chain is always checked against the trust anchors; the
   * verify flags add pinned key, host name and subject checks on top. */
  if (load_ca (channel) == 0) {
    g_warning ("no cert loaded");
    if (verify & SPICE_SESSION_VERIFY_PUBKEY) {
      g_warning ("only pubkey active");
      verify = SPICE_SESSION_VERIFY_PUBKEY;
    } else {
      fail (channel, SPICE_CHANNEL_ERROR_TLS);
      return FALSE;
    }
  }

  if (ciphers != NULL && SSL_CTX_set_cipher_list (c->ctx, ciphers) != 1)
    g_warning ("loading cipher list %s failed", ciphers);

  c->ssl = SSL_new (c->ctx);
  if (c->ssl == NULL) {
    g_critical ("SSL_new failed");
    fail (channel, SPICE_CHANNEL_ERROR_TLS);
    return FALSE;
  }
  {
    BIO *bio = bio_new_giostream (G_IO_STREAM (c->conn));
    SSL_set_bio (c->ssl, bio, bio);
  }
  /* Records are read as they come, several at once: a burst of small
   * messages costs one read. What is read ahead counts as pending. */
  SSL_set_read_ahead (c->ssl, 1);

  spice_session_get_pubkey (c->session, &pubkey, &pubkey_len);
  c->sslverify = spice_openssl_verify_new (c->ssl, (SPICE_SSL_VERIFY_OP) verify, host,
                                           (const char *) pubkey, pubkey_len,
                                           spice_session_get_cert_subject (c->session));

  ip = host ? g_inet_address_new_from_string (host) : NULL;
  if (ip == NULL && host != NULL)
    SSL_set_tlsext_host_name (c->ssl, host);
  g_clear_object (&ip);

  for (;;) {
    rc = SSL_connect (c->ssl);
    if (rc == 1)
      break;
    rc = SSL_get_error (c->ssl, rc);
    if (rc == SSL_ERROR_WANT_READ || rc == SSL_ERROR_WANT_WRITE) {
      g_coroutine_socket_wait (&c->coroutine, c->sock, rc == SSL_ERROR_WANT_READ ? G_IO_IN : G_IO_OUT);
      if (c->has_error) {
        fail (channel, SPICE_CHANNEL_ERROR_TLS);
        return FALSE;
      }
      continue;
    }
    g_warning ("%s: SSL_connect: %s", c->name, ERR_error_string (ERR_get_error (), NULL));
    fail (channel, SPICE_CHANNEL_ERROR_TLS);
    return FALSE;
  }
  return TRUE;
}

/* ------------------------------------------------------------------ */
/* socket options */

static void
set_socket_options (SpiceChannel *channel)
{
  static gsize tos_note, priority_note;
  SpiceChannelPrivate *c = channel->priv;
  int fd = g_socket_get_fd (c->sock);
  int one = 1;
  int dscp = orva_channels_priority_get_dscp (c->channel_type);

  if (setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof (one)) != 0 && errno != ENOTSUP &&
      errno != EOPNOTSUPP)
    g_warning ("%s: could not set sockopt TCP_NODELAY: %s", c->name, g_strerror (errno));

  if (dscp >= 0 && dscp != 255) {
    int tos = dscp * 4;
    int rc;
    if (g_socket_get_family (c->sock) == G_SOCKET_FAMILY_IPV6)
      rc = setsockopt (fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof (tos));
    else
      rc = setsockopt (fd, IPPROTO_IP, IP_TOS, &tos, sizeof (tos));
    if (rc == 0) {
      CHANNEL_DEBUG (channel, "set socket tos %d", tos);
    } else if (errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOPROTOOPT) {
      if (g_once_init_enter (&tos_note)) {
        g_info ("The current platform does not support socket option tos. This option has been skipped.");
        g_once_init_leave (&tos_note, 1);
      }
    } else {
      g_warning ("%s: could not set sockopt TOS %d: %s", c->name, tos, g_strerror (errno));
    }
  }
  if (g_once_init_enter (&priority_note)) {
    g_info ("The current platform does not support socket priority. This option has been skipped.");
    g_once_init_leave (&priority_note, 1);
  }
}

/* ------------------------------------------------------------------ */
/* link */

static gboolean
send_link (SpiceChannel *channel)
{
  SpiceChannelPrivate *c = channel->priv;
  int protocol = 0;
  guint8 *buffer, *p;
  guint32 ncommon = c->common_caps->len, ncaps = c->caps->len;
  guint32 size = 18 + 4 * (ncommon + ncaps);

  /* Destroyed while the connection was being opened (the session is
   * dropped whenever the coroutine yields): nothing is left to link for. */
  if (c->session == NULL) {
    CHANNEL_DEBUG (channel, "destroyed while connecting");
    return FALSE;
  }
  g_object_get (c->session, "protocol", &protocol, NULL);
  if (protocol != 2) {
    if (protocol == 1)
      g_critical ("deprecated major %d", protocol);
    else
      g_critical ("unknown major %d", protocol);
    /* nothing sensible can follow: fail the link now instead of waiting */
    fail (channel, SPICE_CHANNEL_ERROR_LINK);
    return FALSE;
  }
  c->link_hdr_magic = SPICE_MAGIC;
  c->link_hdr_major = SPICE_VERSION_MAJOR;
  c->link_hdr_minor = SPICE_VERSION_MINOR;
  c->link_hdr_size = size;
  c->parser = spice_get_server_channel_parser (c->channel_type, NULL);
  c->marshallers = spice_message_marshallers_get ();

  buffer = p = g_malloc0 (16 + size);
#define PUT32(v) G_STMT_START { guint32 le = GUINT32_TO_LE (v); memcpy (p, &le, 4); p += 4; } G_STMT_END
  PUT32 (c->link_hdr_magic);
  PUT32 (c->link_hdr_major);
  PUT32 (c->link_hdr_minor);
  PUT32 (size);
  PUT32 ((guint32) spice_session_get_connection_id (c->session));
  *p++ = (guint8) c->channel_type;
  *p++ = (guint8) c->channel_id;
  PUT32 (ncommon);
  PUT32 (ncaps);
  PUT32 (18);
  for (guint i = 0; i < ncommon; i++)
    PUT32 (g_array_index (c->common_caps, guint32, i));
  for (guint i = 0; i < ncaps; i++)
    PUT32 (g_array_index (c->caps, guint32, i));
#undef PUT32
  CHANNEL_DEBUG (channel, "channel type %d id %d num common caps %u num caps %u",
                 c->channel_type, c->channel_id, ncommon, ncaps);
  spice_channel_write (channel, buffer, 16 + size, SPICE_MSG_MODE_STREAM);
  g_free (buffer);
  /* A connection the server reset before the link went (it went away with
   * the connection still waiting to be taken) fails the link, as a reset
   * while the reply is read does: the session hears of it. */
  if (c->has_error && c->event == SPICE_CHANNEL_NONE)
    fail (channel, SPICE_CHANNEL_ERROR_LINK);
  return !c->has_error;
}

static gboolean
recv_link_hdr (SpiceChannel *channel)
{
  SpiceChannelPrivate *c = channel->priv;
  guint8 hdr[16];
  int rc;

  rc = spice_channel_read (channel, hdr, sizeof (hdr));
  if (rc != (int) sizeof (hdr)) {
    if (!cut_short (channel))
      g_warning ("incomplete link header (%d/%llu)", rc, (unsigned long long) sizeof (hdr));
    goto error;
  }
  c->peer_hdr_magic = spice_read_le32 (hdr);
  c->peer_hdr_major = spice_read_le32 (hdr + 4);
  c->peer_hdr_minor = spice_read_le32 (hdr + 8);
  c->peer_hdr_size = spice_read_le32 (hdr + 12);
  if (c->peer_hdr_magic != SPICE_MAGIC) {
    g_warning ("invalid SPICE_MAGIC!");
    goto error;
  }
  CHANNEL_DEBUG (channel, "Peer version: %u:%u", c->peer_hdr_major, c->peer_hdr_minor);
  if (c->peer_hdr_major != c->link_hdr_major) {
    g_warning ("major mismatch (got %u, expected %u)", c->peer_hdr_major, c->link_hdr_major);
    goto error;
  }
  if (c->peer_hdr_size < 178 || c->peer_hdr_size > SPICE_CHANNEL_MAX_LINK_REPLY_SIZE) {
    g_warning ("invalid peer header size: %u", c->peer_hdr_size);
    goto error;
  }
  return TRUE;

error:
  fail (channel, SPICE_CHANNEL_ERROR_LINK);
  return FALSE;
}

static EVP_PKEY *
server_pubkey (SpiceChannel *channel)
{
  SpiceChannelPrivate *c = channel->priv;
  BIO *bio_key = BIO_new (BIO_s_mem ());
  EVP_PKEY *pubkey;

  if (bio_key == NULL) {
    g_warning ("bioKey != NULL");
    return NULL;
  }
  BIO_write (bio_key, c->peer_msg + 4, SPICE_TICKET_PUBKEY_BYTES);
  pubkey = d2i_PUBKEY_bio (bio_key, NULL);
  BIO_free (bio_key);
  if (pubkey == NULL)
    g_warning ("pubkey != NULL");
  return pubkey;
}

/* Encrypts text plus its NUL with RSA-OAEP; the result is zeroed by the caller. */
static guint8 *
encrypt_text (EVP_PKEY *pubkey, const char *text, size_t *out_len)
{
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new (pubkey, NULL);
  guint8 *out = NULL;
  size_t len = 0;

  if (ctx == NULL || EVP_PKEY_encrypt_init (ctx) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding (ctx, RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_encrypt (ctx, NULL, &len, (const guint8 *) text, strlen (text) + 1) <= 0) {
    g_warning ("Failed to initialize public key algorithm context");
    EVP_PKEY_CTX_free (ctx);
    return NULL;
  }
  out = g_malloc0 (len);
  if (EVP_PKEY_encrypt (ctx, out, &len, (const guint8 *) text, strlen (text) + 1) <= 0) {
    g_warning ("Failed to encrypt");
    g_free (out);
    out = NULL;
  }
  EVP_PKEY_CTX_free (ctx);
  *out_len = len;
  return out;
}

/* Refuses a text longer than `max`, failing the link's authentication. */
static gboolean
auth_text_fits (SpiceChannel *channel, const char *what, const gchar *text, int max)
{
  if (strlen (text) > (size_t) max) {
    g_warning ("Too long %s %d, max %s len %d", what, (int) strlen (text), what, max);
    fail_auth (channel, SPICE_CLIENT_ERROR_AUTH_NEEDS_PASSWORD,
               _("Authentication failed: password is too long"));
    return FALSE;
  }
  return TRUE;
}

/* Sends the texts, each encrypted with the server's public key, in one write.
 * Every encrypted copy is wiped after use. */
static gboolean
send_encrypted_texts (SpiceChannel *channel, const gchar *const *texts, int n)
{
  SpiceChannelPrivate *c = channel->priv;
  EVP_PKEY *pubkey;
  GByteArray *buf;
  gboolean ok = TRUE;

  pubkey = server_pubkey (channel);
  if (pubkey == NULL) {
    fail (channel, SPICE_CHANNEL_ERROR_LINK);
    return FALSE;
  }
  buf = g_byte_array_new ();
  for (int i = 0; i < n && ok; i++) {
    size_t len = 0;
    guint8 *enc = encrypt_text (pubkey, texts[i], &len);
    if (enc == NULL) {
      ok = FALSE;
      break;
    }
    g_byte_array_append (buf, enc, (guint) len);
    memset (enc, 0, len);
    g_free (enc);
  }
  EVP_PKEY_free (pubkey);
  if (ok)
    spice_channel_write (channel, buf->data, buf->len, SPICE_MSG_MODE_STREAM);
  else
    fail (channel, SPICE_CHANNEL_ERROR_LINK);
  memset (buf->data, 0, buf->len);
  g_byte_array_unref (buf);
  return ok && !c->has_error;
}

static gboolean
send_spice_ticket (SpiceChannel *channel)
{
  const gchar *password = spice_session_get_password (channel->priv->session);

  if (password == NULL)
    password = "";
  if (!auth_text_fits (channel, "password", password, SPICE_MAX_PASSWORD_LENGTH))
    return FALSE;
  return send_encrypted_texts (channel, &password, 1);
}

static gboolean
send_vm_credentials (SpiceChannel *channel)
{
  SpiceChannelPrivate *c = channel->priv;
  const gchar *texts[3] = {
    spice_session_get_credentials_username (c->session),
    spice_session_get_credentials_password (c->session),
    spice_session_get_credentials_domain (c->session),
  };
  static const char *what[3] = { "username", "password", "domain" };

  for (int i = 0; i < 3; i++) {
    if (texts[i] == NULL)
      texts[i] = "";  /* a missing password or domain goes as the empty string */
    if (!auth_text_fits (channel, what[i], texts[i], MAX_CREDENTIAL_LENGTH))
      return FALSE;
  }
  return send_encrypted_texts (channel, texts, 3);
}

static void
write_u32 (SpiceChannel *channel, guint32 v)
{
  guint32 le = GUINT32_TO_LE (v);
  spice_channel_write (channel, &le, 4, SPICE_MSG_MODE_STREAM);
}

/* ------------------------------------------------------------------ */
/* SASL */

#define SASL_MAX_MECHLIST_LEN 300
#define SASL_MAX_DATA_LEN (1024 * 1024)

static gchar *
addr_to_string (GSocketAddress *addr)
{
  GInetAddress *ia;
  gchar *s, *ret;
  GSocketFamily family;

  if (!G_IS_INET_SOCKET_ADDRESS (addr))
    return NULL;
  ia = g_inet_socket_address_get_address (G_INET_SOCKET_ADDRESS (addr));
  family = g_inet_address_get_family (ia);
  if (family != G_SOCKET_FAMILY_IPV4 && family != G_SOCKET_FAMILY_IPV6)
    return NULL;
  s = g_inet_address_to_string (ia);
  ret = g_strdup_printf ("%s;%hu", s, g_inet_socket_address_get_port (G_INET_SOCKET_ADDRESS (addr)));
  g_free (s);
  return ret;
}

static gboolean
sasl_fill_interact (SpiceChannel *channel, sasl_interact_t *interact)
{
  SpiceChannelPrivate *c = channel->priv;
  const gchar *username = spice_session_get_username (c->session);
  const gchar *password = spice_session_get_password (c->session);
  gboolean ok = TRUE;

  for (int n = 0; interact[n].id != SASL_CB_LIST_END; n++) {
    if (interact[n].id == SASL_CB_USER || interact[n].id == SASL_CB_AUTHNAME)
      c->auth_needs_username = TRUE;
    else if (interact[n].id == SASL_CB_PASS)
      c->auth_needs_password = TRUE;
  }
  for (int n = 0; interact[n].id != SASL_CB_LIST_END; n++) {
    switch (interact[n].id) {
    case SASL_CB_USER:
    case SASL_CB_AUTHNAME:
      if (username != NULL) {
        interact[n].result = username;
        interact[n].len = strlen (username);
      }
      break;
    case SASL_CB_PASS:
      if (password == NULL) {
        ok = FALSE;
        break;
      }
      interact[n].result = password;
      interact[n].len = strlen (password);
      break;
    default:
      break;
    }
  }
  CHANNEL_DEBUG (channel, "Filled SASL interact");
  return ok;
}

typedef enum {
  SASL_CALL_DONE,
  SASL_CALL_AGAIN,   /* credentials filled in: make the same call again */
  SASL_CALL_FAILED,
} SaslCallOutcome;

/* What to do after sasl_client_start() or sasl_client_step() returned `err`;
 * `failed` starts the message of a failed call. */
static SaslCallOutcome
sasl_call_outcome (SpiceChannel *channel, sasl_conn_t *saslconn, int err, sasl_interact_t *interact,
                   const char *failed)
{
  if (err != SASL_OK && err != SASL_CONTINUE && err != SASL_INTERACT) {
    g_critical ("%s: %d (%s)", failed, err, sasl_errdetail (saslconn));
    return SASL_CALL_FAILED;
  }
  if (err == SASL_INTERACT) {
    if (!sasl_fill_interact (channel, interact)) {
      CHANNEL_DEBUG (channel, "Failed to collect auth credentials");
      return SASL_CALL_FAILED;
    }
    return SASL_CALL_AGAIN;
  }
  return SASL_CALL_DONE;
}

/* Writes u32 length (with a trailing NUL) and the bytes; length 0 when there is no data. */
static void
sasl_write_client_data (SpiceChannel *channel, const char *clientout, unsigned int clientoutlen)
{
  if (clientout) {
    write_u32 (channel, clientoutlen + 1);
    spice_channel_write (channel, clientout, clientoutlen, SPICE_MSG_MODE_STREAM);
    spice_channel_write (channel, "", 1, SPICE_MSG_MODE_STREAM);
  } else {
    write_u32 (channel, 0);
  }
}

/* Reads u32 length, the bytes (last byte made NUL) and a u8 complete flag. */
static gboolean
sasl_read_server_data (SpiceChannel *channel, gchar **data, guint32 *len, guint8 *complete)
{
  SpiceChannelPrivate *c = channel->priv;
  guint32 l = 0;

  *data = NULL;
  spice_channel_read (channel, &l, 4);
  if (c->has_error)
    return FALSE;
  l = GUINT32_FROM_LE (l);
  if (l > SASL_MAX_DATA_LEN) {
    g_critical ("SASL negotiation data too long: %u bytes", l);
    return FALSE;
  }
  if (l > 0) {
    *data = g_malloc0 (l);
    spice_channel_read (channel, *data, l);
    (*data)[l - 1] = '\0';
    l--;
  }
  *len = l;
  spice_channel_read (channel, complete, 1);
  return !c->has_error;
}

static gboolean
perform_auth_sasl (SpiceChannel *channel)
{
  SpiceChannelPrivate *c = channel->priv;
  sasl_conn_t *saslconn = NULL;
  sasl_security_properties_t secprops;
  sasl_interact_t *interact = NULL;
  static const sasl_callback_t saslcb[] = {
    { .id = SASL_CB_USER }, { .id = SASL_CB_AUTHNAME }, { .id = SASL_CB_PASS },
    { .id = SASL_CB_LIST_END },
  };
  GSocketAddress *addr;
  gchar *localAddr = NULL, *remoteAddr = NULL;
  const char *mechname = NULL, *clientout = NULL;
  unsigned int clientoutlen = 0;
  gchar *mechlist = NULL, *serverin = NULL;
  guint32 len = 0, serverinlen = 0;
  guint8 complete = 0;
  const gchar *server_name;
  int err;
  gboolean ret = FALSE;

  err = sasl_client_init (NULL);
  if (err != SASL_OK) {
    g_critical ("failed to initialize SASL library: %d (%s)", err, sasl_errstring (err, NULL, NULL));
    goto error;
  }

  addr = g_socket_get_local_address (c->sock, NULL);
  if (addr == NULL) {
    g_critical ("failed to get local address");
    goto error;
  }
  localAddr = addr_to_string (addr);
  g_object_unref (addr);
  addr = g_socket_get_remote_address (c->sock, NULL);
  if (addr == NULL) {
    g_critical ("failed to get peer address");
    goto error;
  }
  remoteAddr = addr_to_string (addr);
  g_object_unref (addr);

  server_name = spice_session_get_server_fqdn (c->session);
  if (server_name == NULL)
    server_name = spice_session_get_address_host (c->session);
  CHANNEL_DEBUG (channel, "Client SASL new serverFQDN:'%s' host:'%s' local:'%s' remote:'%s'",
                 spice_session_get_server_fqdn (c->session), spice_session_get_host (c->session),
                 localAddr, remoteAddr);
  /* The service name is "spice": SPICE servers create their SASL context
   * with it, DIGEST-MD5 checks it in the digest URI and GSSAPI builds the
   * service principal (spice/<host>) from it. */
  err = sasl_client_new (SASL_SERVICE_NAME, server_name, localAddr, remoteAddr, saslcb, SASL_SUCCESS_DATA,
                         &saslconn);
  if (err != SASL_OK) {
    g_critical ("Failed to create SASL client context: %d (%s)", err, sasl_errstring (err, NULL, NULL));
    goto error;
  }
  {
    const void *service = NULL;
    if (sasl_getprop (saslconn, SASL_SERVICE, &service) == SASL_OK && service != NULL)
      CHANNEL_DEBUG (channel, "Client SASL service: '%s'", (const char *) service);
  }

  memset (&secprops, 0, sizeof (secprops));
  if (c->tls) {
    sasl_ssf_t ssf = SSL_get_cipher_bits (c->ssl, NULL);
    err = sasl_setprop (saslconn, SASL_SSF_EXTERNAL, &ssf);
    if (err != SASL_OK) {
      g_critical ("cannot set SASL external SSF %d (%s)", err, sasl_errstring (err, NULL, NULL));
      goto error;
    }
  } else {
    secprops.min_ssf = 56;
    secprops.max_ssf = 100000;
    secprops.security_flags = SASL_SEC_NOANONYMOUS | SASL_SEC_NOPLAINTEXT;
  }
  secprops.maxbufsize = 100000;
  err = sasl_setprop (saslconn, SASL_SEC_PROPS, &secprops);
  if (err != SASL_OK) {
    g_critical ("cannot set security props %d (%s)", err, sasl_errstring (err, NULL, NULL));
    goto error;
  }

  spice_channel_read (channel, &len, 4);
  if (c->has_error)
    goto error;
  len = GUINT32_FROM_LE (len);
  if (len > SASL_MAX_MECHLIST_LEN) {
    g_critical ("mechlistlen %u too long", len);
    goto error;
  }
  mechlist = g_malloc0 (len + 1);
  spice_channel_read (channel, mechlist, len);
  if (c->has_error)
    goto error;
  if (spice_session_get_username (c->session) != NULL) {
    gchar *gssapi;
    while ((gssapi = strstr (mechlist, "GSSAPI")) != NULL) {
      memset (gssapi, ',', 6);
      g_warning ("%s is removed from the available mech names. Now mechlist='%s'", "GSSAPI", mechlist);
    }
    if (strspn (mechlist, ",") == strlen (mechlist)) {
      g_critical ("There are no available mech names in the mechlist!");
      goto error;
    }
  }

restart:
  CHANNEL_DEBUG (channel, "Client start negotiation mechlist '%s'", mechlist);
  err = sasl_client_start (saslconn, mechlist, &interact, &clientout, &clientoutlen, &mechname);
  switch (sasl_call_outcome (channel, saslconn, err, interact, "Failed to start SASL negotiation")) {
  case SASL_CALL_FAILED:
    goto error;
  case SASL_CALL_AGAIN:
    goto restart;
  default:
    break;
  }
  if (clientoutlen > SASL_MAX_DATA_LEN) {
    g_critical ("SASL negotiation data too long: %u bytes", clientoutlen);
    goto error;
  }
  write_u32 (channel, (guint32) strlen (mechname));
  spice_channel_write (channel, mechname, strlen (mechname), SPICE_MSG_MODE_STREAM);
  sasl_write_client_data (channel, clientout, clientoutlen);
  if (c->has_error)
    goto error;

  CHANNEL_DEBUG (channel, "Getting sever start negotiation reply");
  if (!sasl_read_server_data (channel, &serverin, &serverinlen, &complete))
    goto error;

  while (!complete || err == SASL_CONTINUE) {
  restep:
    err = sasl_client_step (saslconn, serverin, serverinlen, &interact, &clientout, &clientoutlen);
    switch (sasl_call_outcome (channel, saslconn, err, interact, "Failed SASL step")) {
    case SASL_CALL_FAILED:
      goto error;
    case SASL_CALL_AGAIN:
      goto restep;
    default:
      break;
    }
    g_clear_pointer (&serverin, g_free);
    if (complete && err != SASL_CONTINUE)
      break;
    if (clientoutlen > SASL_MAX_DATA_LEN) {
      g_critical ("SASL step data too long: %u bytes", clientoutlen);
      goto error;
    }
    sasl_write_client_data (channel, clientout, clientoutlen);
    CHANNEL_DEBUG (channel, "Server step with %u bytes %p", clientoutlen, (void *) clientout);
    if (!sasl_read_server_data (channel, &serverin, &serverinlen, &complete))
      goto error;
    if (complete && err == SASL_CONTINUE) {
      g_clear_pointer (&serverin, g_free);
      break;
    }
  }
  g_clear_pointer (&serverin, g_free);

  if (!c->tls) {
    const void *val;
    err = sasl_getprop (saslconn, SASL_SSF, &val);
    if (err != SASL_OK) {
      g_critical ("cannot query SASL ssf on connection %d (%s)", err, sasl_errstring (err, NULL, NULL));
      goto error;
    }
    CHANNEL_DEBUG (channel, "SASL SSF value %u", *(const sasl_ssf_t *) val);
    if (*(const sasl_ssf_t *) val < 56) {
      g_critical ("negotiation SSF %u was not strong enough", *(const sasl_ssf_t *) val);
      goto error;
    }
  }

  CHANNEL_DEBUG (channel, "SASL authentication complete");
  {
    guint32 result = 1;
    if (spice_channel_read (channel, &result, 4) != 4 || GUINT32_FROM_LE (result) != 0)
      goto error;
  }
  c->sasl_conn = saslconn;
  ret = TRUE;
  goto cleanup;

error:
  if (saslconn)
    sasl_dispose (&saslconn);
  {
    gint code = SPICE_CLIENT_ERROR_AUTH_NEEDS_PASSWORD;
    if (c->auth_needs_username && c->auth_needs_password) {
      code = SPICE_CLIENT_ERROR_AUTH_NEEDS_PASSWORD_AND_USERNAME;
      CHANNEL_DEBUG (channel, "needs username & password");
    } else if (c->auth_needs_username) {
      code = SPICE_CLIENT_ERROR_AUTH_NEEDS_USERNAME;
      CHANNEL_DEBUG (channel, "needs username");
    } else {
      CHANNEL_DEBUG (channel, "needs password");
    }
    fail_auth (channel, code, _("Authentication failed"));
  }

cleanup:
  g_free (localAddr);
  g_free (remoteAddr);
  g_free (mechlist);
  g_free (serverin);
  return ret;
}

/* ------------------------------------------------------------------ */
/* Orva TPM */

#define TPM_STOP_CODE 0xFFFF

/* Reads one block; FALSE on failure. A stop code sets *stop. */
static gboolean
tpm_read_block (SpiceChannel *channel, const char *name, guint8 **data, guint16 *len, gboolean *stop)
{
  SpiceChannelPrivate *c = channel->priv;
  guint16 l = 0;

  *data = NULL;
  *len = 0;
  *stop = FALSE;
  spice_channel_read (channel, &l, 2);
  if (c->has_error)
    return FALSE;
  l = GUINT16_FROM_LE (l);
  if (l == TPM_STOP_CODE) {
    g_critical ("Auth TPM income %s stop code %u detected", name, l);
    *stop = TRUE;
    return TRUE;
  }
  if (l == 0)
    return TRUE;
  *data = g_malloc0 (l);
  spice_channel_read (channel, *data, l);
  if (c->has_error) {
    g_clear_pointer (data, g_free);
    return FALSE;
  }
  *len = l;
  return TRUE;
}

static gboolean
tpm_write_block (SpiceChannel *channel, const char *name, const guint8 *data, gsize len)
{
  guint16 l;

  if (len == TPM_STOP_CODE) {
    g_critical ("Auth TPM outgone %s stop code %u should't be used", name, (guint) len);
    return FALSE;
  }
  if (len > TPM_STOP_CODE) {
    g_critical ("Auth TPM outgone %s %u too long", name, (guint) len);
    return FALSE;
  }
  l = GUINT16_TO_LE ((guint16) len);
  spice_channel_write (channel, &l, 2, SPICE_MSG_MODE_STREAM);
  if (len > 0)
    spice_channel_write (channel, data, len, SPICE_MSG_MODE_STREAM);
  return !channel->priv->has_error;
}

/* A server block followed by its u8 complete flag. */
static gboolean
tpm_read_reply (SpiceChannel *channel, const char *name, guint8 **data, guint16 *len, gboolean *stop,
                guint8 *complete)
{
  if (!tpm_read_block (channel, name, data, len, stop))
    return FALSE;
  spice_channel_read (channel, complete, 1);
  if (channel->priv->has_error)
    return FALSE;
  CHANNEL_DEBUG (channel, "Auth TPM complete: %s. Income data %u bytes %p", *complete ? "YES" : "NO",
                 *len, (void *) *data);
  return TRUE;
}

static gboolean
perform_auth_tpm (SpiceChannel *channel)
{
  SpiceChannelPrivate *c = channel->priv;
  guint16 server_flags = 0, zero[2] = { 0, 0 };
  guint8 *in = NULL;
  guint16 in_len = 0;
  gboolean stop = FALSE;
  guint8 complete = 0;
  const guint8 *out = NULL;
  gsize out_len = 0;
  guint status;
  guint32 result = 1;

  CHANNEL_DEBUG (channel, "Auth TPM security strength factor %u",
                 c->tls ? (guint) SSL_get_cipher_bits (c->ssl, NULL) : 0u);
  if (c->tpm_auth != NULL) {
    g_warning ("c->tpm_auth == NULL");
    goto error;
  }
  c->tpm_auth = orva_tpm_auth_new ();
  g_coroutine_signal_emit (channel, spice_channel_signals[SIGNAL_TPM_AUTH_NEW], 0, c->tpm_auth);
  if (!orva_tpm_auth_get_ready (c->tpm_auth)) {
    g_critical ("Failed to create TPM client context");
    goto error;
  }

  spice_channel_read (channel, &server_flags, 2);
  if (c->has_error)
    goto error;
  server_flags = GUINT16_FROM_LE (server_flags);
  if (!tpm_read_block (channel, "welcome", &in, &in_len, &stop))
    goto error;
  g_clear_pointer (&in, g_free);
  CHANNEL_DEBUG (channel, "Starting client TPM negotiation. Server flags %04x", server_flags);

  status = orva_tpm_auth_start (G_OBJECT (channel), c->tpm_auth, &out, &out_len);
  if (status > 1) {
    g_critical ("Failed to start client TPM negotiation: %d", (int) status);
    goto error;
  }
  CHANNEL_DEBUG (channel, "Starting server TPM negotiation. Client flags %04x. Outgone data %u bytes %p",
                 0, (guint) out_len, (void *) out);
  spice_channel_write (channel, zero, sizeof (zero), SPICE_MSG_MODE_STREAM);
  if (!tpm_write_block (channel, "negotiation", out, out_len))
    goto error;
  CHANNEL_DEBUG (channel, "Waiting for server TPM negotiation reply");
  if (!tpm_read_reply (channel, "negotiation", &in, &in_len, &stop, &complete))
    goto error;

  while (!complete || status == 1) {
    if (stop)
      break;
    status = orva_tpm_auth_step (G_OBJECT (channel), c->tpm_auth, in, in_len, &out, &out_len);
    g_clear_pointer (&in, g_free);
    if (status > 1) {
      g_critical ("Failed client TPM step: %d", (int) status);
      goto error;
    }
    CHANNEL_DEBUG (channel, "Client TPM step result %d. Outgone data %u bytes %p", (int) status,
                   (guint) out_len, (void *) out);
    if (complete)
      break;
    if (!tpm_write_block (channel, "step", out, out_len))
      goto error;
    CHANNEL_DEBUG (channel, "Waiting for server TPM next step");
    if (!tpm_read_reply (channel, "step", &in, &in_len, &stop, &complete))
      goto error;
    if (complete) {
      g_clear_pointer (&in, g_free);
      break;
    }
  }
  g_clear_pointer (&in, g_free);

  CHANNEL_DEBUG (channel, "Auth TPM complete");
  orva_tpm_auth_clear (c->tpm_auth);
  if (spice_channel_read (channel, &result, 4) != 4 || GUINT32_FROM_LE (result) != 0)
    goto error;
  return TRUE;

error:
  g_free (in);
  if (c->tpm_auth != NULL) {
    g_coroutine_signal_emit (channel, spice_channel_signals[SIGNAL_TPM_AUTH_DESTROY], 0, c->tpm_auth);
    orva_tpm_auth_destroy (&c->tpm_auth);
  }
  fail_auth (channel, SPICE_CLIENT_ERROR_AUTH_TPM_FAILED, _("Hardware authentication via TPM failed"));
  return FALSE;
}

/* ------------------------------------------------------------------ */

static gboolean
recv_link_msg (SpiceChannel *channel)
{
  SpiceChannelPrivate *c = channel->priv;
  guint32 error, num_common, num_caps, caps_offset;
  int rc;
  gboolean orva;

  c->peer_msg = g_malloc0 (c->peer_hdr_size);
  c->peer_msg_size = c->peer_hdr_size;
  rc = spice_channel_read (channel, c->peer_msg, c->peer_hdr_size);
  if (rc != (int) c->peer_hdr_size) {
    if (!cut_short (channel))
      g_critical ("%s: %s: incomplete link reply (%d/%u)", c->name, "spice_channel_recv_link_msg",
                  rc, c->peer_hdr_size);
    fail (channel, SPICE_CHANNEL_ERROR_LINK);
    return FALSE;
  }
  error = spice_read_le32 (c->peer_msg);
  if (error == SPICE_LINK_ERR_NEED_SECURED) {
    c->state = SPICE_CHANNEL_STATE_RECONNECTING;
    CHANNEL_DEBUG (channel, "switching to tls");
    c->tls = TRUE;
    return FALSE;
  }
  if (error != SPICE_LINK_ERR_OK) {
    g_warning ("%s: %s: unhandled error %u", c->name, __FUNCTION__, error);
    fail (channel, SPICE_CHANNEL_ERROR_LINK);
    return FALSE;
  }

  num_common = spice_read_le32 (c->peer_msg + 166);
  num_caps = spice_read_le32 (c->peer_msg + 170);
  caps_offset = spice_read_le32 (c->peer_msg + 174);
  CHANNEL_DEBUG (channel, "%s: %u caps", __FUNCTION__, num_common + num_caps);
  if (caps_offset > c->peer_hdr_size ||
      (guint64) caps_offset + 4ull * num_common + 4ull * num_caps > c->peer_hdr_size) {
    fail (channel, SPICE_CHANNEL_ERROR_LINK);
    return FALSE;
  }

  g_array_set_size (c->remote_common_caps, num_common);
  for (guint i = 0; i < num_common; i++) {
    guint32 w = spice_read_le32 (c->peer_msg + caps_offset + 4 * i);
    g_array_index (c->remote_common_caps, guint32, i) = w;
  }
  CHANNEL_DEBUG (channel, "got remote common caps:");
  for (guint i = 0; i < num_common; i++)
    CHANNEL_DEBUG (channel, "\t%u:0x%X", i, g_array_index (c->remote_common_caps, guint32, i));

  orva = spice_channel_test_common_capability (channel, ORVA_COMMON_CAP_ORVA_EXTENSION);
  c->orva_extension = orva;
  if (orva && spice_channel_test_common_capability (channel, ORVA_COMMON_CAP_HANDOVER_TCP2UDP)) {
    c->handover_unsupported = FALSE;
    c->handover_udp2tcp = spice_channel_test_common_capability (channel, ORVA_COMMON_CAP_HANDOVER_UDP2TCP);
    c->handover_dtls = spice_channel_test_common_capability (channel, ORVA_COMMON_CAP_DTLS_OVER_UDP);
  } else {
    c->handover_unsupported = TRUE;
  }

  g_array_set_size (c->remote_caps, num_caps);
  for (guint i = 0; i < num_caps; i++)
    g_array_index (c->remote_caps, guint32, i) =
      spice_read_le32 (c->peer_msg + caps_offset + 4 * num_common + 4 * i);
  CHANNEL_DEBUG (channel, "got remote channel caps:");
  for (guint i = 0; i < num_caps; i++)
    CHANNEL_DEBUG (channel, "\t%u:0x%X", i, g_array_index (c->remote_caps, guint32, i));

  if (!spice_channel_test_common_capability (channel, SPICE_COMMON_CAP_PROTOCOL_AUTH_SELECTION)) {
    CHANNEL_DEBUG (channel, "Server supports spice ticket auth only");
    return send_spice_ticket (channel);
  }
  if (spice_channel_test_common_capability (channel, SPICE_COMMON_CAP_AUTH_SASL)) {
    write_u32 (channel, SPICE_COMMON_AUTH_MECH_SASL);
    return perform_auth_sasl (channel);
  }
  if (orva && spice_session_get_hardware_auth_tpm (c->session) &&
      spice_channel_test_common_capability (channel, ORVA_COMMON_CAP_AUTH_TPM)) {
    write_u32 (channel, ORVA_COMMON_AUTH_MECH_TPM);
    return perform_auth_tpm (channel);
  }
  if (orva && spice_session_get_credentials_username (c->session) != NULL &&
      spice_channel_test_common_capability (channel, ORVA_COMMON_CAP_AUTH_WIN_CR)) {
    /* The server key in the link reply is authenticated only by TLS. */
    if (c->tls) {
      write_u32 (channel, ORVA_COMMON_AUTH_MECH_WIN_CR);
      return send_vm_credentials (channel);
    }
    g_warning ("%s: VM credentials are sent only over TLS; not offering them", c->name);
  }
  if (spice_channel_test_common_capability (channel, SPICE_COMMON_CAP_AUTH_SPICE)) {
    write_u32 (channel, SPICE_COMMON_AUTH_MECH_SPICE);
    return send_spice_ticket (channel);
  }
  g_warning ("No compatible AUTH mechanism");
  fail (channel, SPICE_CHANNEL_ERROR_LINK);
  return FALSE;
}

static gboolean
wait_migration (gpointer data)
{
  SpiceChannel *channel = data;
  if (channel->priv->state != SPICE_CHANNEL_STATE_MIGRATING) {
    CHANNEL_DEBUG (channel, "unfreeze channel");
    return TRUE;
  }
  return FALSE;
}

static void
recv_auth_and_run (SpiceChannel *channel)
{
  SpiceChannelPrivate *c = channel->priv;
  SpiceChannelClass *klass = SPICE_CHANNEL_GET_CLASS (channel);
  guint32 link_res = 0;
  int rc;

  c->use_mini_header = spice_channel_test_common_capability (channel, SPICE_COMMON_CAP_MINI_HEADER);
  CHANNEL_DEBUG (channel, "use mini header: %d", c->use_mini_header);

  rc = spice_channel_read (channel, &link_res, sizeof (link_res));
  if (rc != (int) sizeof (link_res)) {
    CHANNEL_DEBUG (channel, "incomplete auth reply (%d/%llu)", rc, (unsigned long long) sizeof (link_res));
    fail (channel, SPICE_CHANNEL_ERROR_LINK);
    return;
  }
  link_res = GUINT32_FROM_LE (link_res);
  if (link_res != SPICE_LINK_ERR_OK) {
    CHANNEL_DEBUG (channel, "link result: reply %u", link_res);
    fail_auth (channel, SPICE_CLIENT_ERROR_AUTH_NEEDS_PASSWORD, _("Authentication failed: wrong password?"));
    return;
  }

  c->state = SPICE_CHANNEL_STATE_READY;
  /* The main channel is not usable before the server's first messages
   * (its init and channel list): the bound runs on until they came. */
  if (c->channel_type != SPICE_CHANNEL_MAIN || c->session == NULL || spice_session_is_for_migration (c->session))
    spice_channel_answer_arrived (channel);
  g_coroutine_signal_emit (channel, spice_channel_signals[SIGNAL_EVENT], 0, SPICE_CHANNEL_OPENED);

  if (c->state == SPICE_CHANNEL_STATE_MIGRATION_HANDSHAKE) {
    if (klass->channel_send_migration_handshake)
      klass->channel_send_migration_handshake (channel);
    else
      c->state = SPICE_CHANNEL_STATE_MIGRATING;
  }
  if (c->state != SPICE_CHANNEL_STATE_MIGRATING)
    spice_channel_up (channel);

  while (!c->has_error) {
    if (c->state == SPICE_CHANNEL_STATE_MIGRATING) {
      if (!g_coroutine_condition_wait (&c->coroutine, wait_migration, channel))
        CHANNEL_DEBUG (channel, "migration wait cancelled");
      else if (!c->has_error && c->state == SPICE_CHANNEL_STATE_READY)
        /* moved to the new server: start there as a freshly linked channel
         * does, from this coroutine, which alone may write and wait */
        spice_channel_up (channel);
    }
    if (c->has_error)
      break;
    klass->iterate_write (channel);
    if (c->has_error)
      break;
    klass->iterate_read (channel);
  }

  if (c->sock != NULL && c->event == SPICE_CHANNEL_NONE &&
      (g_socket_condition_check (c->sock, G_IO_IN | G_IO_ERR) & (G_IO_ERR | G_IO_HUP))) {
    CHANNEL_DEBUG (channel, "channel got error");
    if (c->state == SPICE_CHANNEL_STATE_READY)
      c->event = SPICE_CHANNEL_ERROR_IO;
    else if (c->state > SPICE_CHANNEL_STATE_READY)
      c->event = SPICE_CHANNEL_ERROR_LINK;
  }
}

static gboolean
delayed_unref (gpointer data)
{
  SpiceChannel *channel = SPICE_CHANNEL (data);
  SpiceChannelPrivate *c = channel->priv;
  gboolean was_ready = c->state == SPICE_CHANNEL_STATE_READY;

  g_return_val_if_fail (c->coroutine.coroutine.exited == TRUE, G_SOURCE_REMOVE);
  CHANNEL_DEBUG (channel, "Delayed unref channel %p", channel);

  c->state = SPICE_CHANNEL_STATE_UNCONNECTED;
  if (c->event != SPICE_CHANNEL_NONE) {
    SpiceChannelEvent event = c->event;
    c->event = SPICE_CHANNEL_NONE;
    g_signal_emit (channel, spice_channel_signals[SIGNAL_EVENT], 0, event);
    g_clear_error (&c->error);
  }
  if (was_ready)
    g_signal_emit (channel, spice_channel_signals[SIGNAL_EVENT], 0, SPICE_CHANNEL_CLOSED);
  g_object_unref (channel);
  return G_SOURCE_REMOVE;
}

G_GNUC_INTERNAL void *
spice_channel_coroutine (void *data)
{
  SpiceChannel *channel = SPICE_CHANNEL (data);
  SpiceChannelPrivate *c = channel->priv;

  CHANNEL_DEBUG (channel, "Started background coroutine %p", (void *) &c->coroutine);
  /* A flag left by the previous connection (a disconnect, a switch to TLS)
   * must not fail this one: the TLS handshake below already tests it. */
  c->has_error = FALSE;

  if (spice_session_get_client_provided_socket (c->session)) {
    if (c->fd < 0) {
      g_critical ("fd not provided!");
      c->event = SPICE_CHANNEL_ERROR_CONNECT;
      goto cleanup;
    }
    c->sock = g_socket_new_from_fd (c->fd, NULL);
    if (c->sock == NULL) {
      CHANNEL_DEBUG (channel, "Failed to open socket from fd %d", c->fd);
      c->event = SPICE_CHANNEL_ERROR_CONNECT;
      goto cleanup;
    }
    g_socket_set_blocking (c->sock, FALSE);
    g_socket_set_keepalive (c->sock, TRUE);
    c->conn = g_socket_connection_factory_create_connection (c->sock);
    c->tls = FALSE;
  } else {
reconnect:
    if (c->session == NULL)
      goto cleanup;
    c->conn = spice_session_channel_open_host (c->session, channel, &c->tls, &c->error);
    if (c->conn == NULL) {
      if (c->error == NULL && !c->tls) {
        CHANNEL_DEBUG (channel, "trying with TLS port");
        c->tls = TRUE;
        goto reconnect;
      }
      CHANNEL_DEBUG (channel, "Connect error");
      c->event = SPICE_CHANNEL_ERROR_CONNECT;
      goto cleanup;
    }
    c->sock = g_object_ref (g_socket_connection_get_socket (c->conn));
  }
  if (c->session == NULL) {
    /* destroyed while it connected (its session disconnected meanwhile) */
    CHANNEL_DEBUG (channel, "the channel left its session while connecting");
    goto cleanup;
  }
  start_answer_timeout (channel);

  if (c->tls && !setup_tls (channel))
    goto cleanup;

  c->has_error = FALSE;
  c->in = g_io_stream_get_input_stream (G_IO_STREAM (c->conn));
  c->read_ahead_start = c->read_ahead_end = 0;  /* nothing read yet from this connection */
  /* A plain socket connection (no proxy wrapper) is read with readv: a large
   * read fills the caller's memory and the read-ahead buffer at once. */
  c->read_fd = -1;
  if (!c->tls && G_IS_SOCKET_CONNECTION (c->conn) && !G_IS_TCP_WRAPPER_CONNECTION (c->conn) && c->sock &&
      g_socket_connection_get_socket (G_SOCKET_CONNECTION (c->conn)) == c->sock)
    c->read_fd = g_socket_get_fd (c->sock);
  c->out = g_io_stream_get_output_stream (G_IO_STREAM (c->conn));
  set_socket_options (channel);
  g_coroutine_signal_emit (channel, spice_channel_signals[SIGNAL_EVENT], 0, SPICE_CHANNEL_ESTABLISHED);
  if (c->session == NULL || c->has_error) {
    /* destroyed or disconnected while the event was delivered */
    CHANNEL_DEBUG (channel, "the channel was disconnected before its link");
    goto cleanup;
  }

  if (!send_link (channel) || !recv_link_hdr (channel) || !recv_link_msg (channel))
    goto cleanup;
  recv_auth_and_run (channel);

cleanup:
  CHANNEL_DEBUG (channel, "Coroutine exit %s", c->name);
  spice_channel_answer_arrived (channel);
  if (c->answer_timed_out) {
    c->answer_timed_out = FALSE;
    c->event = SPICE_CHANNEL_ERROR_CONNECT;
    if (c->state == SPICE_CHANNEL_STATE_RECONNECTING)
      c->state = SPICE_CHANNEL_STATE_CONNECTING;  /* no second try with a silent server */
    g_clear_error (&c->error);
    g_set_error (&c->error, SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED,
                 _("The server did not answer within %u seconds"),
                 c->session ? spice_session_get_connect_timeout (c->session) : 0);
  }
  SPICE_CHANNEL_GET_CLASS (channel)->channel_reset (channel, FALSE);

  if (c->state == SPICE_CHANNEL_STATE_RECONNECTING || c->state == SPICE_CHANNEL_STATE_SWITCHING) {
    if (c->event != SPICE_CHANNEL_NONE)
      g_warning ("c->event == SPICE_CHANNEL_NONE");
    if (spice_channel_connect_internal (channel, c->tls)) {
      g_object_unref (channel);
      return NULL;
    }
    c->event = SPICE_CHANNEL_ERROR_CONNECT;
  }
  g_idle_add (delayed_unref, channel);
  return NULL;
}
