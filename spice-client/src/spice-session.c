/* SpiceSession: connection parameters, the channel list, host connections,
 * multimedia time and the URI and proxy properties. */
#ifndef G_LOG_DOMAIN
#define G_LOG_DOMAIN "GOrva"
#endif
#ifndef GETTEXT_PACKAGE
#define GETTEXT_PACKAGE "orva-client"
#endif

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <glib/gi18n-lib.h>
#include <pixman.h>
#include <libphodav/phodav.h>

#include "spice-session-priv.h"
#include "spice-uri-priv.h"
#include "spice-option.h"
#include "channel-main.h"
#include "usb-device-manager.h"

struct _SpiceSessionPrivate {
  gchar *host;
  gchar *address_host; /* host without IPv6 brackets, see spice_session_get_address_host */
  gchar *unix_path;
  gchar *port;
  gchar *tls_port;
  gchar *username;
  gchar *password;
  gchar *credentials_username;
  gchar *credentials_password;
  gchar *credentials_domain;
  gchar *ca_file;
  gchar *ciphers;
  GByteArray *pubkey;
  GByteArray *ca;
  gchar *cert_subject;
  guint verify;
  gboolean read_only;
  SpiceURI *proxy;
  gchar *shared_dir;
  gboolean share_dir_ro;
  PhodavServer *webdav;  /* made on first use */
  gchar *server_fqdn;
  guint keepalive_timeout;
  guint connect_timeout;  /* seconds a server may take to link and send its first messages */
  gboolean audio;
  gboolean smartcard;
  gchar **smartcard_certificates;
  gchar *smartcard_db;
  gboolean usbredir;
  gboolean inhibit_keyboard_grab;
  gchar **disable_effects;
  gchar **secure_channels;
  gint connection_id;
  gint protocol;
  SpiceChannel *cmain;
  GList *channels;
  gint channels_destroying;
  gboolean client_provided_sockets;
  gint64 mm_time_offset;
  SpiceSession *migration;
  GList *migration_left;
  SpiceSessionMigration migration_state;
  ShaperController *shaper;  /* lives as long as the session, across migrations */
  gboolean full_migration;
  guint disconnecting;
  gboolean migrate_wait_init;
  guint after_main_init;
  gboolean for_migration;
  gboolean hardware_auth_tpm;
  gint images_cache_size;
  gint glz_window_size;
  gint n_display_channels;
  guint8 uuid[16];
  gchar *name;
  SpiceImageCompress preferred_compression;
  SpiceImageCacheRecord *images;
  GlzDecoderWindow *glz_window;
  SpiceSurfaceBudget *surface_budget;
  CanvasRefusals *canvas_refusals;
  /* per channel type: the ids below it are the application's */
  guint channel_counts[256];
};

G_DEFINE_TYPE_WITH_PRIVATE (SpiceSession, spice_session, G_TYPE_OBJECT)

enum {
  PROP_0,
  PROP_HOST,
  PROP_UNIX_PATH,
  PROP_PORT,
  PROP_TLS_PORT,
  PROP_USERNAME,
  PROP_PASSWORD,
  PROP_CA_FILE,
  PROP_CIPHERS,
  PROP_PROTOCOL,
  PROP_URI,
  PROP_CLIENT_SOCKETS,
  PROP_PUBKEY,
  PROP_CERT_SUBJECT,
  PROP_VERIFY,
  PROP_MIGRATION_STATE,
  PROP_DISABLE_EFFECTS,
  PROP_COLOR_DEPTH,
  PROP_SMARTCARD,
  PROP_AUDIO,
  PROP_SMARTCARD_CERTIFICATES,
  PROP_SMARTCARD_DB,
  PROP_USBREDIR,
  PROP_INHIBIT_KEYBOARD_GRAB,
  PROP_CA,
  PROP_SECURE_CHANNELS,
  PROP_READ_ONLY,
  PROP_CACHE_SIZE,
  PROP_GLZ_WINDOW_SIZE,
  PROP_NAME,
  PROP_UUID,
  PROP_PROXY,
  PROP_SHARED_DIR,
  PROP_SHARE_DIR_RO,
  PROP_WEBDAV_SERVER,
  PROP_PREFERRED_COMPRESSION,
  PROP_GL_SCANOUT,
  PROP_SERVER_FQDN,
  PROP_KEEPALIVE_TIMEOUT,
  PROP_CONNECT_TIMEOUT,
  PROP_ORVA_EXTENSION,
  PROP_CREDENTIALS_USERNAME,
  PROP_CREDENTIALS_PASSWORD,
  PROP_CREDENTIALS_DOMAIN,
  PROP_HARDWARE_AUTH_TPM,
  PROP_CHANNEL_PRIORITIES_CONFIG,
};

enum {
  SIGNAL_CHANNEL_NEW,
  SIGNAL_CHANNEL_DESTROY,
  SIGNAL_DISCONNECTED,
  SIGNAL_MM_TIME_RESET,
  SPICE_SESSION_LAST_SIGNAL,
};

static guint signals[SPICE_SESSION_LAST_SIGNAL];

GType
spice_image_compress_get_type (void)
{
  static gsize type_id = 0;
  static const GEnumValue values[] = {
    { SPICE_IMAGE_COMPRESSION_INVALID, "SPICE_IMAGE_COMPRESSION_INVALID", "invalid" },
    { SPICE_IMAGE_COMPRESSION_OFF, "SPICE_IMAGE_COMPRESSION_OFF", "off" },
    { SPICE_IMAGE_COMPRESSION_AUTO_GLZ, "SPICE_IMAGE_COMPRESSION_AUTO_GLZ", "auto-glz" },
    { SPICE_IMAGE_COMPRESSION_AUTO_LZ, "SPICE_IMAGE_COMPRESSION_AUTO_LZ", "auto-lz" },
    { SPICE_IMAGE_COMPRESSION_QUIC, "SPICE_IMAGE_COMPRESSION_QUIC", "quic" },
    { SPICE_IMAGE_COMPRESSION_GLZ, "SPICE_IMAGE_COMPRESSION_GLZ", "glz" },
    { SPICE_IMAGE_COMPRESSION_LZ, "SPICE_IMAGE_COMPRESSION_LZ", "lz" },
    { SPICE_IMAGE_COMPRESSION_LZ4, "SPICE_IMAGE_COMPRESSION_LZ4", "lz4" },
    { 0, NULL, NULL }
  };
  if (g_once_init_enter (&type_id)) {
    GType t = g_enum_register_static ("SpiceImageCompress", values);
    g_once_init_leave (&type_id, t);
  }
  return type_id;
}

/* ------------------------------------------------------------------ */
/* URI */

static gchar *
unescape (const gchar *s)
{
  gchar *r = g_uri_unescape_string (s, NULL);
  return r ? r : g_strdup (s);
}

static gboolean
spice_parse_uri (SpiceSession *session, const char *original_uri)
{
  SpiceSessionPrivate *s = session->priv;
  gchar *host = NULL, *port = NULL, *tls_port = NULL, *uri = NULL, *username = NULL;
  gchar *password = NULL, *path = NULL, *unix_path = NULL;
  gchar *authority = NULL, *query = NULL, *tmp;
  gboolean tls_scheme = FALSE;
  size_t len;

  g_return_val_if_fail (original_uri != NULL, FALSE);
  uri = g_strdup (original_uri);

  if (g_str_has_prefix (uri, "spice+unix://")) {
    unix_path = g_strdup (uri + strlen ("spice+unix://"));
    goto end;
  }
  if (g_str_has_prefix (uri, "spice://")) {
    authority = uri + strlen ("spice://");
  } else if (g_str_has_prefix (uri, "spice+tls://")) {
    tls_scheme = TRUE;
    authority = uri + strlen ("spice+tls://");
  } else {
    g_warning ("Expected a URI scheme of '%s' in URI '%s'", "spice://", uri);
    goto fail;
  }

  tmp = strchr (authority, '@');
  if (tmp != NULL) {
    *tmp = '\0';
    username = unescape (authority);
    authority = tmp + 1;
  }

  tmp = strchr (authority, '/');
  if (tmp != NULL) {
    *tmp = '\0';
    path = tmp + 1;
    query = path + strcspn (path, ";?");
  } else {
    query = authority + strcspn (authority, ";?");
  }
  if (*query != '\0')
    *query++ = '\0';
  else
    query = NULL;

  if (*authority == '[') {
    tmp = strchr (authority, ']');
    if (tmp == NULL) {
      g_warning ("Missing closing ']' in authority for URI '%s'", original_uri);
      goto fail;
    }
    *tmp = '\0';
    host = g_strdup_printf ("[%s]", authority + 1);
    if (tmp[1] == ':')
      port = g_strdup (tmp + 2);
  } else {
    tmp = strchr (authority, ':');
    if (tmp != NULL) {
      *tmp = '\0';
      port = g_strdup (tmp + 1);
    }
    host = unescape (authority);
  }

  if (path != NULL && *path != '\0' && !g_str_equal (path, "/") && !g_str_equal (path, ""))
    g_warning ("Unexpected path data '%s' for URI '%s'", path, original_uri);

  if (tls_scheme) {
    tls_port = port;
    port = NULL;
  }

  while (query != NULL && *query != '\0') {
    gchar key[32], value[128];
    gchar **target = NULL;
    int klen = 0, vlen = 0;

    while (klen < 31 && (g_ascii_isalnum (query[klen]) || query[klen] == '-'))
      klen++;
    if (query[klen] != '=') {
      if (query[klen] == '\0' && klen > 0) {
        memcpy (key, query, klen);
        key[klen] = '\0';
        g_debug ("key '%s' without value", key);
        break;
      }
      if ((query[klen] == '&' || query[klen] == ';') && klen > 0) {
        query += klen + 1;
        continue;
      }
      g_warning ("Failed to parse key in URI '%s'", query);
      goto fail;
    }
    memcpy (key, query, klen);
    key[klen] = '\0';
    query += klen + 1;
    while (vlen < 127 && query[vlen] != '\0' && query[vlen] != '&' && query[vlen] != ';')
      vlen++;
    if (query[vlen] != '\0' && query[vlen] != '&' && query[vlen] != ';') {
      g_warning ("Failed to parse value of key '%s' in URI '%s'", key, query);
      goto fail;
    }
    memcpy (value, query, vlen);
    value[vlen] = '\0';
    query += vlen;
    if (*query != '\0')
      query++;

    if (g_str_equal (key, "port") || g_str_equal (key, "tls-port")) {
      if (tls_scheme) {
        g_warning ("spice+tls:// scheme doesn't accept '%s'", key);
        continue;
      }
      target = g_str_equal (key, "port") ? &port : &tls_port;
    } else if (g_str_equal (key, "password")) {
      target = &password;
      g_warning ("password may be visible in process listings");
    } else {
      g_warning ("unknown key in spice URI parsing: '%s'", key);
      goto fail;
    }
    if (*target != NULL) {
      g_warning ("Double set of '%s' in URI '%s'", key, original_uri);
      goto fail;
    }
    *target = unescape (value);
  }

  if (port == NULL && tls_port == NULL) {
    g_warning ("Missing port or tls-port in spice URI '%s'", original_uri);
    goto fail;
  }

end:
  g_free (s->unix_path);
  g_free (s->host);
  g_clear_pointer (&s->address_host, g_free);
  g_free (s->port);
  g_free (s->tls_port);
  g_free (s->username);
  g_free (s->password);
  s->unix_path = unix_path;
  s->host = host;
  s->port = port;
  s->tls_port = tls_port;
  s->username = username;
  s->password = password;
  g_clear_pointer (&s->credentials_username, g_free);
  g_clear_pointer (&s->credentials_password, g_free);
  g_clear_pointer (&s->credentials_domain, g_free);
  g_free (uri);
  return TRUE;

fail:
  g_free (uri);
  g_free (unix_path);
  g_free (host);
  g_free (port);
  g_free (tls_port);
  g_free (username);
  if (password != NULL) {
    memset (password, 0, strlen (password));
    g_free (password);
  }
  len = 0;
  (void) len;
  return FALSE;
}

static gchar *
spice_uri_create (SpiceSession *session)
{
  SpiceSessionPrivate *s = session->priv;

  if (s->unix_path != NULL)
    return g_strdup_printf ("spice+unix://%s", s->unix_path);
  if (s->host != NULL) {
    g_return_val_if_fail (s->port != NULL || s->tls_port != NULL, NULL);
    if (s->port != NULL && s->tls_port != NULL)
      return g_strdup_printf ("spice://%s?port=%s&tls-port=%s", s->host, s->port, s->tls_port);
    if (s->port != NULL)
      return g_strdup_printf ("spice://%s:%s", s->host, s->port);
    return g_strdup_printf ("spice+tls://%s:%s", s->host, s->tls_port);
  }
  g_return_val_if_reached (NULL);
}

static void
update_proxy (SpiceSession *self, const gchar *str)
{
  SpiceSessionPrivate *s = self->priv;
  SpiceURI *proxy;
  GError *error = NULL;

  if (str == NULL)
    str = g_getenv ("SPICE_PROXY");
  if (str == NULL || *str == '\0') {
    g_clear_object (&s->proxy);
    return;
  }
  proxy = spice_uri_new ();
  if (!spice_uri_parse (proxy, str, &error)) {
    g_clear_object (&proxy);
    g_warning ("%s", error->message);
    g_clear_error (&error);
    return;
  }
  g_clear_object (&s->proxy);
  s->proxy = proxy;
}

/* ------------------------------------------------------------------ */
/* object */

static void
cached_image_free (gpointer image)
{
  pixman_image_unref (image);
}

/* The pixel memory of a cached image. */
static guint64
cached_image_bytes (gconstpointer value)
{
  pixman_image_t *image = (pixman_image_t *) value;

  return (guint64) ABS (pixman_image_get_stride (image)) * (guint64) pixman_image_get_height (image);
}

G_GNUC_INTERNAL guint64
spice_session_image_cache_bytes (gint cache_size)
{
  /* what the display init message announces: cache_size / 4 pixels */
  return (guint64) (MAX (cache_size, 0) / 4) * 4;
}

static void
spice_session_init (SpiceSession *session)
{
  SpiceSessionPrivate *s = spice_session_get_instance_private (session);
  gchar *channels;

  session->priv = s;
  SPICE_DEBUG ("New session (compiled from package orva-client 7.0.10)");
  channels = spice_channel_supported_string ();
  SPICE_DEBUG ("Supported channels: %s", channels);
  g_free (channels);
  s->images = display_cache_new (TRUE, cached_image_free);
  s->glz_window = glz_decoder_window_new ();
  s->surface_budget = g_rc_box_new0 (SpiceSurfaceBudget);
  s->surface_budget->limit = SESSION_SURFACE_BYTES;
  s->canvas_refusals = g_rc_box_new0 (CanvasRefusals);
  display_cache_set_bound (s->images, "image", cached_image_bytes, spice_session_image_cache_bytes (83886080));
  for (guint i = 0; i < G_N_ELEMENTS (s->channel_counts); i++)
    s->channel_counts[i] = G_MAXUINT;
  update_proxy (session, NULL);
  s->keepalive_timeout = 80;
  s->connect_timeout = 30;
}

static void
disconnect_channels (SpiceSession *session, gboolean keep_main)
{
  SpiceSessionPrivate *s = session->priv;
  GList *l, *copy = g_list_copy (s->channels);

  for (l = copy; l != NULL; l = l->next) {
    SpiceChannel *channel = l->data;
    if (keep_main && channel == s->cmain)
      spice_channel_disconnect (channel, SPICE_CHANNEL_NONE);
    else
      spice_session_channel_destroy (session, channel);
  }
  g_list_free (copy);
  s->connection_id = 0;
  g_clear_pointer (&s->name, g_free);
  memset (s->uuid, 0, sizeof (s->uuid));
  spice_session_abort_migration (session);
}

static void
spice_session_dispose (GObject *gobject)
{
  SpiceSession *session = SPICE_SESSION (gobject);
  SpiceSessionPrivate *s = session->priv;

  SPICE_DEBUG ("session dispose");
  disconnect_channels (session, FALSE);
  if (s->migration != NULL)
    g_warning ("s->migration == NULL");
  if (s->migration_left != NULL)
    g_warning ("s->migration_left == NULL");
  if (s->after_main_init != 0)
    g_warning ("s->after_main_init == 0");
  if (s->disconnecting != 0) {
    g_source_remove (s->disconnecting);
    s->disconnecting = 0;
  }
  if (s->channels_destroying != 0)
    g_warning ("s->channels_destroying == 0");
  if (s->channels != NULL)
    g_warning ("s->channels == NULL");
  g_clear_object (&s->proxy);
  g_clear_object (&s->webdav);
  /* the USB device manager goes with the channels it followed */
  g_object_set_data (G_OBJECT (session), "orva-usb-device-manager", NULL);
  if (s->shaper != NULL) {
    shaper_controller_set_sender (s->shaper, NULL, NULL);
    g_clear_pointer (&s->shaper, shaper_controller_unref);
  }

  G_OBJECT_CLASS (spice_session_parent_class)->dispose (gobject);
}

static void
wipe_free (gchar *secret)
{
  if (secret != NULL) {
    memset (secret, 0, strlen (secret));
    g_free (secret);
  }
}

static void
spice_session_finalize (GObject *gobject)
{
  SpiceSessionPrivate *s = SPICE_SESSION (gobject)->priv;

  g_free (s->unix_path);
  g_free (s->host);
  g_clear_pointer (&s->address_host, g_free);
  g_free (s->port);
  g_free (s->tls_port);
  g_free (s->username);
  wipe_free (s->password);
  g_free (s->credentials_username);
  wipe_free (s->credentials_password);
  g_free (s->credentials_domain);
  g_free (s->ca_file);
  g_free (s->ciphers);
  g_free (s->cert_subject);
  g_strfreev (s->smartcard_certificates);
  g_free (s->smartcard_db);
  g_strfreev (s->disable_effects);
  g_strfreev (s->secure_channels);
  g_free (s->shared_dir);
  g_free (s->server_fqdn);
  g_free (s->name);
  g_clear_pointer (&s->pubkey, g_byte_array_unref);
  g_clear_pointer (&s->ca, g_byte_array_unref);
  g_clear_pointer (&s->images, display_cache_free);
  g_clear_pointer (&s->glz_window, glz_decoder_window_destroy);
  g_clear_pointer (&s->surface_budget, g_rc_box_release);
  g_clear_pointer (&s->canvas_refusals, g_rc_box_release);

  G_OBJECT_CLASS (spice_session_parent_class)->finalize (gobject);
}

/* ------------------------------------------------------------------ */
/* WebDAV server of the shared folder */

static GMutex webdav_lock;

/* Points the server's virtual root at the shared folder (none: only the
 * virtual folders are seen). */
static void
webdav_set_real_root (SpiceSession *session)
{
  SpiceSessionPrivate *s = session->priv;
  GFile *root = NULL;

  if (s->webdav == NULL)
    return;
  g_object_get (s->webdav, "root-file", &root, NULL);
  if (root != NULL && PHODAV_IS_VIRTUAL_DIR (root))
    phodav_virtual_dir_root_set_real (PHODAV_VIRTUAL_DIR (root), s->shared_dir);
  g_clear_object (&root);
}

G_GNUC_INTERNAL PhodavServer *
spice_session_get_webdav_server (SpiceSession *session)
{
  SpiceSessionPrivate *s;

  g_return_val_if_fail (SPICE_IS_SESSION (session), NULL);
  s = session->priv;
  g_mutex_lock (&webdav_lock);
  if (s->webdav == NULL) {
    PhodavVirtualDir *root = phodav_virtual_dir_new_root ();
    PhodavVirtualDir *clipboard;
    GError *error = NULL;

    s->webdav = phodav_server_new_for_root_file (G_FILE (root));
    phodav_virtual_dir_root_set_real (root, s->shared_dir);
    clipboard = phodav_virtual_dir_new_dir (root, "/.spice-clipboard", &error);
    if (clipboard == NULL) {
      g_warning ("failed to add the clipboard folder: %s", error != NULL ? error->message : "");
      g_clear_error (&error);
    }
    g_clear_object (&clipboard);
    g_object_unref (root);
    g_object_bind_property (session, "share-dir-ro", s->webdav, "read-only",
                            G_BINDING_SYNC_CREATE | G_BINDING_BIDIRECTIONAL);
  }
  g_mutex_unlock (&webdav_lock);
  return s->webdav;
}

#define SET_STRING(field) G_STMT_START { g_free (s->field); s->field = g_value_dup_string (value); } G_STMT_END

static void
spice_session_set_property (GObject *gobject, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  SpiceSession *session = SPICE_SESSION (gobject);
  SpiceSessionPrivate *s = session->priv;

  switch (prop_id) {
  case PROP_HOST:
    g_clear_pointer (&s->address_host, g_free);
    SET_STRING (host);
    break;
  case PROP_UNIX_PATH: SET_STRING (unix_path); break;
  case PROP_PORT: SET_STRING (port); break;
  case PROP_TLS_PORT: SET_STRING (tls_port); break;
  case PROP_USERNAME: SET_STRING (username); break;
  case PROP_PASSWORD: wipe_free (s->password); s->password = g_value_dup_string (value); break;
  case PROP_CA_FILE: SET_STRING (ca_file); break;
  case PROP_CIPHERS: SET_STRING (ciphers); break;
  case PROP_PROTOCOL: s->protocol = g_value_get_int (value); break;
  case PROP_URI: {
    const gchar *str = g_value_get_string (value);
    if (str != NULL)
      spice_parse_uri (session, str);
    break;
  }
  case PROP_CLIENT_SOCKETS: s->client_provided_sockets = g_value_get_boolean (value); break;
  case PROP_PUBKEY:
    g_clear_pointer (&s->pubkey, g_byte_array_unref);
    s->pubkey = g_value_dup_boxed (value);
    if (s->pubkey != NULL)
      s->verify |= SPICE_SESSION_VERIFY_PUBKEY;
    else
      s->verify &= ~SPICE_SESSION_VERIFY_PUBKEY;
    break;
  case PROP_CERT_SUBJECT:
    SET_STRING (cert_subject);
    if (s->cert_subject != NULL)
      s->verify |= SPICE_SESSION_VERIFY_SUBJECT;
    else
      s->verify &= ~SPICE_SESSION_VERIFY_SUBJECT;
    break;
  case PROP_VERIFY: s->verify = g_value_get_flags (value); break;
  case PROP_DISABLE_EFFECTS:
    g_strfreev (s->disable_effects);
    s->disable_effects = g_value_dup_boxed (value);
    break;
  case PROP_COLOR_DEPTH:
    g_info ("SpiceSession::color-depth has been deprecated. Property is ignored");
    break;
  case PROP_SMARTCARD: s->smartcard = g_value_get_boolean (value); break;
  case PROP_AUDIO: s->audio = g_value_get_boolean (value); break;
  case PROP_SMARTCARD_CERTIFICATES:
    g_strfreev (s->smartcard_certificates);
    s->smartcard_certificates = g_value_dup_boxed (value);
    break;
  case PROP_SMARTCARD_DB: SET_STRING (smartcard_db); break;
  case PROP_USBREDIR: s->usbredir = g_value_get_boolean (value); break;
  case PROP_INHIBIT_KEYBOARD_GRAB: s->inhibit_keyboard_grab = g_value_get_boolean (value); break;
  case PROP_CA:
    g_clear_pointer (&s->ca, g_byte_array_unref);
    s->ca = g_value_dup_boxed (value);
    break;
  case PROP_SECURE_CHANNELS:
    g_strfreev (s->secure_channels);
    s->secure_channels = g_value_dup_boxed (value);
    break;
  case PROP_READ_ONLY:
    s->read_only = g_value_get_boolean (value);
    g_coroutine_object_notify (gobject, "read-only");
    break;
  case PROP_CACHE_SIZE: s->images_cache_size = g_value_get_int (value); break;
  case PROP_GLZ_WINDOW_SIZE: s->glz_window_size = g_value_get_int (value); break;
  case PROP_PROXY: update_proxy (session, g_value_get_string (value)); break;
  case PROP_SHARED_DIR:
    SET_STRING (shared_dir);
    webdav_set_real_root (session);
    break;
  case PROP_SHARE_DIR_RO: s->share_dir_ro = g_value_get_boolean (value); break;
  case PROP_PREFERRED_COMPRESSION: s->preferred_compression = g_value_get_enum (value); break;
  case PROP_GL_SCANOUT:
    /* GL scan-out is not built: the value changes nothing. Only where the
     * platform lacks it altogether is asking for it worth a warning. */
#ifndef G_OS_UNIX
    g_warning ("SpiceSession:gl-scanout is only available on Unix");
#endif
    break;
  case PROP_SERVER_FQDN: SET_STRING (server_fqdn); break;
  case PROP_KEEPALIVE_TIMEOUT: s->keepalive_timeout = g_value_get_uint (value); break;
  case PROP_CONNECT_TIMEOUT: s->connect_timeout = g_value_get_uint (value); break;
  case PROP_CREDENTIALS_USERNAME: SET_STRING (credentials_username); break;
  case PROP_CREDENTIALS_PASSWORD:
    wipe_free (s->credentials_password);
    s->credentials_password = g_value_dup_string (value);
    break;
  case PROP_CREDENTIALS_DOMAIN: SET_STRING (credentials_domain); break;
  case PROP_HARDWARE_AUTH_TPM: s->hardware_auth_tpm = g_value_get_boolean (value); break;
  case PROP_CHANNEL_PRIORITIES_CONFIG: {
    GObject *config = g_value_get_object (value);
    orva_channels_priority_set (config ? ORVA_CHANNEL_PRIORITIES_CONFIG (config) : NULL);
    break;
  }
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID (gobject, prop_id, pspec); break;
  }
}

static void
spice_session_get_property (GObject *gobject, guint prop_id, GValue *value, GParamSpec *pspec)
{
  SpiceSession *session = SPICE_SESSION (gobject);
  SpiceSessionPrivate *s = session->priv;

  switch (prop_id) {
  case PROP_HOST: g_value_set_string (value, s->host); break;
  case PROP_UNIX_PATH: g_value_set_string (value, s->unix_path); break;
  case PROP_PORT: g_value_set_string (value, s->port); break;
  case PROP_TLS_PORT: g_value_set_string (value, s->tls_port); break;
  case PROP_USERNAME: g_value_set_string (value, s->username); break;
  case PROP_PASSWORD: g_value_set_string (value, s->password); break;
  case PROP_CA_FILE: g_value_set_string (value, s->ca_file); break;
  case PROP_CIPHERS: g_value_set_string (value, s->ciphers); break;
  case PROP_PROTOCOL: g_value_set_int (value, s->protocol); break;
  case PROP_URI: g_value_take_string (value, spice_uri_create (session)); break;
  case PROP_CLIENT_SOCKETS: g_value_set_boolean (value, s->client_provided_sockets); break;
  case PROP_PUBKEY: g_value_set_boxed (value, s->pubkey); break;
  case PROP_CERT_SUBJECT: g_value_set_string (value, s->cert_subject); break;
  case PROP_VERIFY: g_value_set_flags (value, s->verify); break;
  case PROP_MIGRATION_STATE: g_value_set_enum (value, s->migration_state); break;
  case PROP_DISABLE_EFFECTS: g_value_set_boxed (value, s->disable_effects); break;
  case PROP_COLOR_DEPTH: g_value_set_int (value, 0); break;
  case PROP_SMARTCARD: g_value_set_boolean (value, s->smartcard); break;
  case PROP_AUDIO: g_value_set_boolean (value, s->audio); break;
  case PROP_SMARTCARD_CERTIFICATES: g_value_set_boxed (value, s->smartcard_certificates); break;
  case PROP_SMARTCARD_DB: g_value_set_string (value, s->smartcard_db); break;
  case PROP_USBREDIR: g_value_set_boolean (value, s->usbredir); break;
  case PROP_INHIBIT_KEYBOARD_GRAB: g_value_set_boolean (value, s->inhibit_keyboard_grab); break;
  case PROP_CA: g_value_set_boxed (value, s->ca); break;
  case PROP_SECURE_CHANNELS: g_value_set_boxed (value, s->secure_channels); break;
  case PROP_READ_ONLY: g_value_set_boolean (value, s->read_only); break;
  case PROP_CACHE_SIZE: g_value_set_int (value, s->images_cache_size); break;
  case PROP_GLZ_WINDOW_SIZE: g_value_set_int (value, s->glz_window_size); break;
  case PROP_NAME: g_value_set_string (value, s->name); break;
  case PROP_UUID: g_value_set_pointer (value, s->uuid); break;
  case PROP_PROXY: g_value_take_string (value, s->proxy ? spice_uri_to_string (s->proxy) : NULL); break;
  case PROP_SHARED_DIR: g_value_set_string (value, s->shared_dir); break;
  case PROP_SHARE_DIR_RO: g_value_set_boolean (value, s->share_dir_ro); break;
  case PROP_WEBDAV_SERVER: g_value_set_object (value, spice_session_get_webdav_server (session)); break;
  case PROP_PREFERRED_COMPRESSION: g_value_set_enum (value, s->preferred_compression); break;
  case PROP_GL_SCANOUT: g_value_set_boolean (value, FALSE); break;
  case PROP_SERVER_FQDN: g_value_set_string (value, s->server_fqdn); break;
  case PROP_KEEPALIVE_TIMEOUT: g_value_set_uint (value, s->keepalive_timeout); break;
  case PROP_CONNECT_TIMEOUT: g_value_set_uint (value, s->connect_timeout); break;
  case PROP_ORVA_EXTENSION: g_value_set_boolean (value, spice_session_has_orva_remote_extension (session)); break;
  case PROP_CREDENTIALS_USERNAME: g_value_set_string (value, s->credentials_username); break;
  case PROP_CREDENTIALS_PASSWORD: g_value_set_string (value, s->credentials_password); break;
  case PROP_CREDENTIALS_DOMAIN: g_value_set_string (value, s->credentials_domain); break;
  case PROP_HARDWARE_AUTH_TPM: g_value_set_boolean (value, s->hardware_auth_tpm); break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID (gobject, prop_id, pspec); break;
  }
}

static void
spice_session_class_init (SpiceSessionClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  const GParamFlags rw = G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS;
  const GParamFlags rwc = rw | G_PARAM_CONSTRUCT;
  const GParamFlags ro = G_PARAM_READABLE | G_PARAM_STATIC_STRINGS;
  const gchar *public_share = g_get_user_special_dir (G_USER_DIRECTORY_PUBLIC_SHARE);

  gobject_class->dispose = spice_session_dispose;
  gobject_class->finalize = spice_session_finalize;
  gobject_class->get_property = spice_session_get_property;
  gobject_class->set_property = spice_session_set_property;

#define INSTALL(id, param) g_object_class_install_property (gobject_class, id, param)
  INSTALL (PROP_HOST, g_param_spec_string ("host", "Host", "Remote host", "localhost", rwc));
  INSTALL (PROP_UNIX_PATH, g_param_spec_string ("unix-path", "Unix path", "Unix path", NULL, rwc));
  INSTALL (PROP_PORT, g_param_spec_string ("port", "Port", "Remote port (plaintext)", NULL, rw));
  INSTALL (PROP_TLS_PORT, g_param_spec_string ("tls-port", "TLS port", "Remote port (encrypted)", NULL, rw));
  INSTALL (PROP_USERNAME, g_param_spec_string ("username", "Username", "Username used for SASL connections", NULL, rw));
  INSTALL (PROP_PASSWORD, g_param_spec_string ("password", "Password", "", NULL, rw));
  INSTALL (PROP_CA_FILE, g_param_spec_string ("ca-file", "CA file", "File holding the CA certificates", NULL, rw));
  INSTALL (PROP_CIPHERS, g_param_spec_string ("ciphers", "Ciphers", "SSL cipher list", NULL, rw));
  INSTALL (PROP_PROTOCOL, g_param_spec_int ("protocol", "Protocol", "Spice protocol major version", 1, 2, 2, rwc));
  INSTALL (PROP_URI, g_param_spec_string ("uri", "URI", "Spice connection URI", NULL, rw));
  INSTALL (PROP_CLIENT_SOCKETS, g_param_spec_boolean ("client-sockets", "Client sockets", "Sockets are provided by the client", FALSE, rw));
  INSTALL (PROP_PUBKEY, g_param_spec_boxed ("pubkey", "Pub Key", "Public key to check", G_TYPE_BYTE_ARRAY, rw));
  INSTALL (PROP_CERT_SUBJECT, g_param_spec_string ("cert-subject", "Cert Subject", "Certificate subject to check", NULL, rw));
  INSTALL (PROP_VERIFY, g_param_spec_flags ("verify", "Verify", "Certificate verification parameters",
                                            SPICE_TYPE_SESSION_VERIFY, SPICE_SESSION_VERIFY_HOSTNAME, rwc));
  INSTALL (PROP_MIGRATION_STATE, g_param_spec_enum ("migration-state", "Migration state", "Migration state",
                                                    SPICE_TYPE_SESSION_MIGRATION, SPICE_SESSION_MIGRATION_NONE, ro));
  INSTALL (PROP_DISABLE_EFFECTS, g_param_spec_boxed ("disable-effects", "Disable effects", "Comma-separated effects to disable", G_TYPE_STRV, rw));
  INSTALL (PROP_COLOR_DEPTH, g_param_spec_int ("color-depth", "Color depth", "Display channel color depth", 0, 32, 0, rw | G_PARAM_DEPRECATED));
  INSTALL (PROP_SMARTCARD, g_param_spec_boolean ("enable-smartcard", "Enable smartcard event forwarding", "Forward smartcard events to the SPICE server", FALSE, rw));
  INSTALL (PROP_AUDIO, g_param_spec_boolean ("enable-audio", "Enable audio channels", "Enable audio channels", TRUE, rwc));
  INSTALL (PROP_SMARTCARD_CERTIFICATES, g_param_spec_boxed ("smartcard-certificates", "Smartcard certificates", "Smartcard certificates for software-based smartcards", G_TYPE_STRV, rw));
  INSTALL (PROP_SMARTCARD_DB, g_param_spec_string ("smartcard-db", "Smartcard certificate database", "Path to the database for smartcard certificates", NULL, rw));
  INSTALL (PROP_USBREDIR, g_param_spec_boolean ("enable-usbredir", "Enable USB device redirection", "Forward USB devices to the SPICE server", TRUE, rwc));
  INSTALL (PROP_INHIBIT_KEYBOARD_GRAB, g_param_spec_boolean ("inhibit-keyboard-grab", "Inhibit Keyboard Grab", "Request that SpiceDisplays don't grab the keyboard", FALSE, rw));
  INSTALL (PROP_CA, g_param_spec_boxed ("ca", "CA", "The CA certificates data", G_TYPE_BYTE_ARRAY, rw));
  INSTALL (PROP_SECURE_CHANNELS, g_param_spec_boxed ("secure-channels", "Secure channels", "Array of channel type to secure", G_TYPE_STRV, rw));
  INSTALL (PROP_READ_ONLY, g_param_spec_boolean ("read-only", "Read-only", "Whether this connection is read-only mode", FALSE, rwc));
  INSTALL (PROP_CACHE_SIZE, g_param_spec_int ("cache-size", "Cache size", "Images cache size (bytes)", 0, G_MAXINT, 0, rw));
  INSTALL (PROP_GLZ_WINDOW_SIZE, g_param_spec_int ("glz-window-size", "Glz window size", "Glz window size (bytes)", 0, 134217728, 0, rw));
  INSTALL (PROP_NAME, g_param_spec_string ("name", "Name", "Spice server name", NULL, ro));
  INSTALL (PROP_UUID, g_param_spec_pointer ("uuid", "UUID", "Spice server uuid", ro));
  INSTALL (PROP_PROXY, g_param_spec_string ("proxy", "Proxy", "The proxy server", NULL, rw));
  INSTALL (PROP_SHARED_DIR, g_param_spec_string ("shared-dir", "Shared directory", "Shared directory", public_share, rwc));
  INSTALL (PROP_SHARE_DIR_RO, g_param_spec_boolean ("share-dir-ro", "Share directory read-only", "Share directory read-only", FALSE, rwc));
  INSTALL (PROP_WEBDAV_SERVER, g_param_spec_object ("webdav-server", "WebDAV server", "PhodavServer object used for directory sharing", G_TYPE_OBJECT, ro));
  INSTALL (PROP_PREFERRED_COMPRESSION, g_param_spec_enum ("preferred-compression", "Preferred image compression algorithm", "Preferred image compression algorithm",
                                                          SPICE_TYPE_IMAGE_COMPRESS, SPICE_IMAGE_COMPRESSION_INVALID, rw));
  INSTALL (PROP_GL_SCANOUT, g_param_spec_boolean ("gl-scanout", "Enable GL scanout support", "Enable GL scanout support",
                                                  g_getenv ("SPICE_DISABLE_GL_SCANOUT") == NULL, rwc));
  INSTALL (PROP_SERVER_FQDN, g_param_spec_string ("server-fqdn", "Server FQDN", "Server FQDN", NULL, rwc));
  INSTALL (PROP_KEEPALIVE_TIMEOUT, g_param_spec_uint ("keepalive-timeout", "Keepalive total timeout", "Keepalive total timeout", 0, 86400, 80, rw));
  /* A server that takes the connection and then says nothing (or stops
   * halfway through the link) must not keep the client waiting for ever. */
  INSTALL (PROP_CONNECT_TIMEOUT, g_param_spec_uint ("connect-timeout", "Connect timeout",
                                                    "Seconds a server may take to link a channel and send its first messages",
                                                    1, 600, 30, rw));
  INSTALL (PROP_ORVA_EXTENSION, g_param_spec_boolean ("orva-extension", "ORVA extension", "Whether the ORVA server connected", FALSE, ro));
  INSTALL (PROP_CREDENTIALS_USERNAME, g_param_spec_string ("credentials-username", "ORVA VM credentials username", "Username for ORVA win authentication", NULL, rw));
  INSTALL (PROP_CREDENTIALS_PASSWORD, g_param_spec_string ("credentials-password", "ORVA VM credentials password", "Password for ORVA win authentication", NULL, rw));
  INSTALL (PROP_CREDENTIALS_DOMAIN, g_param_spec_string ("credentials-domain", "ORVA VM credentials domain", "Domain for ORVA win authentication", NULL, rw));
  INSTALL (PROP_HARDWARE_AUTH_TPM, g_param_spec_boolean ("hardware-authentication-tpm", "hardware-authentication-tpm", "Hardware TPM authentication enabled", FALSE, rw));
  INSTALL (PROP_CHANNEL_PRIORITIES_CONFIG, g_param_spec_object ("orva-channel-priorities-config", "orva-channel-priorities-config", "Channel priorities settings",
                                                                ORVA_TYPE_CHANNEL_PRIORITIES_CONFIG, G_PARAM_WRITABLE | G_PARAM_STATIC_STRINGS));
#undef INSTALL

  signals[SIGNAL_CHANNEL_NEW] =
    g_signal_new ("channel-new", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST,
                  G_STRUCT_OFFSET (SpiceSessionClass, channel_new), NULL, NULL, NULL,
                  G_TYPE_NONE, 1, SPICE_TYPE_CHANNEL);
  signals[SIGNAL_CHANNEL_DESTROY] =
    g_signal_new ("channel-destroy", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST,
                  G_STRUCT_OFFSET (SpiceSessionClass, channel_destroy), NULL, NULL, NULL,
                  G_TYPE_NONE, 1, SPICE_TYPE_CHANNEL);
  signals[SIGNAL_DISCONNECTED] =
    g_signal_new ("disconnected", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST,
                  0, NULL, NULL, NULL, G_TYPE_NONE, 0);
  signals[SIGNAL_MM_TIME_RESET] =
    g_signal_new ("mm-time-reset", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST,
                  0, NULL, NULL, NULL, G_TYPE_NONE, 0);
}

/* ------------------------------------------------------------------ */
/* public */

SpiceSession *
spice_session_new (void)
{
  SpiceSession *self = g_object_new (SPICE_TYPE_SESSION, NULL);
  GError *err = NULL;

  /* the session's one USB device manager follows its channels from the start */
  if (spice_usb_device_manager_get (self, &err) == NULL) {
    SPICE_DEBUG ("Could not initialize SpiceUsbDeviceManager - %s", err != NULL ? err->message : "");
    g_clear_error (&err);
  }
  return self;
}

static gboolean
session_connect (SpiceSession *session, gboolean client_sockets, int fd)
{
  SpiceSessionPrivate *s = session->priv;

  g_return_val_if_fail (!s->disconnecting, FALSE);
  disconnect_channels (session, TRUE);
  s->client_provided_sockets = client_sockets;
  if (s->cmain == NULL)
    s->cmain = spice_channel_new (session, SPICE_CHANNEL_MAIN, 0);
  if (s->cmain == NULL)
    return FALSE;
  glz_decoder_window_clear (s->glz_window);
  return client_sockets ? spice_channel_open_fd (s->cmain, fd) : spice_channel_connect (s->cmain);
}

gboolean
spice_session_connect (SpiceSession *session)
{
  g_return_val_if_fail (SPICE_IS_SESSION (session), FALSE);
  return session_connect (session, FALSE, -1);
}

gboolean
spice_session_open_fd (SpiceSession *session, int fd)
{
  g_return_val_if_fail (SPICE_IS_SESSION (session), FALSE);
  g_return_val_if_fail (fd >= -1, FALSE);
  return session_connect (session, TRUE, fd);
}

static gboolean
session_disconnect_idle (gpointer data)
{
  SpiceSession *session = data;
  disconnect_channels (session, FALSE);
  session->priv->disconnecting = 0;
  g_object_unref (session);
  return G_SOURCE_REMOVE;
}

void
spice_session_disconnect (SpiceSession *session)
{
  SpiceSessionPrivate *s;

  g_return_if_fail (SPICE_IS_SESSION (session));
  s = session->priv;
  SPICE_DEBUG ("session: disconnecting %u", s->disconnecting);
  if (s->disconnecting != 0)
    return;
  g_object_ref (session);
  s->disconnecting = g_idle_add (session_disconnect_idle, session);
}

GList *
spice_session_get_channels (SpiceSession *session)
{
  g_return_val_if_fail (SPICE_IS_SESSION (session), NULL);
  return g_list_copy (session->priv->channels);
}

void
spice_session_set_channel_count (SpiceSession *session, gint type, guint count)
{
  g_return_if_fail (SPICE_IS_SESSION (session));
  g_return_if_fail (type >= 0 && type < 256);
  session->priv->channel_counts[type] = count;
}

guint
spice_session_get_channel_count (SpiceSession *session, gint type)
{
  g_return_val_if_fail (SPICE_IS_SESSION (session), 0);
  g_return_val_if_fail (type >= 0 && type < 256, 0);
  return session->priv->channel_counts[type];
}

gboolean
spice_session_has_channel_type (SpiceSession *session, gint type)
{
  g_return_val_if_fail (SPICE_IS_SESSION (session), FALSE);
  return spice_session_find_channel (session, type) != NULL;
}

G_GNUC_INTERNAL SpiceChannel *
spice_session_find_channel (SpiceSession *session, gint type)
{
  g_return_val_if_fail (SPICE_IS_SESSION (session), NULL);
  for (GList *l = session->priv->channels; l != NULL; l = l->next)
    if (spice_channel_get_channel_type (l->data) == type)
      return l->data;
  return NULL;
}

gboolean
spice_session_get_read_only (SpiceSession *self)
{
  g_return_val_if_fail (SPICE_IS_SESSION (self), FALSE);
  return self->priv->read_only;
}

gboolean
spice_session_is_for_migration (SpiceSession *session)
{
  g_return_val_if_fail (SPICE_IS_SESSION (session), FALSE);
  return session->priv->for_migration;
}

SpiceURI *
spice_session_get_proxy_uri (SpiceSession *session)
{
  g_return_val_if_fail (SPICE_IS_SESSION (session), NULL);
  return session->priv->proxy;
}

/* ------------------------------------------------------------------ */
/* channel bookkeeping */

static gboolean
strv_contains (gchar **strv, const gchar *str)
{
  for (; strv != NULL && *strv != NULL; strv++)
    if (g_str_equal (*strv, str))
      return TRUE;
  return FALSE;
}

G_GNUC_INTERNAL void
spice_session_channel_new (SpiceSession *session, SpiceChannel *channel)
{
  SpiceSessionPrivate *s;

  g_return_if_fail (SPICE_IS_SESSION (session));
  g_return_if_fail (SPICE_IS_CHANNEL (channel));
  s = session->priv;

  s->channels = g_list_prepend (s->channels, channel);
  if (SPICE_IS_MAIN_CHANNEL (channel)) {
    gboolean all = strv_contains (s->disable_effects, "all");
    g_object_set (channel,
                  "disable-wallpaper", all || strv_contains (s->disable_effects, "wallpaper"),
                  "disable-font-smooth", all || strv_contains (s->disable_effects, "font-smooth"),
                  "disable-animation", all || strv_contains (s->disable_effects, "animation"),
                  NULL);
    s->cmain = channel;
  }
  g_signal_emit (session, signals[SIGNAL_CHANNEL_NEW], 0, channel);
}

static void
channel_finally_destroyed (gpointer data, GObject *where_the_object_was)
{
  SpiceSession *session = data;
  SpiceSessionPrivate *s = session->priv;

  s->channels_destroying--;
  if (s->channels == NULL && s->channels_destroying == 0)
    g_signal_emit (session, signals[SIGNAL_DISCONNECTED], 0);
  g_object_unref (session);
}

G_GNUC_INTERNAL void
spice_session_channel_destroy (SpiceSession *session, SpiceChannel *channel)
{
  SpiceSessionPrivate *s;
  GList *l;

  g_return_if_fail (SPICE_IS_SESSION (session));
  g_return_if_fail (SPICE_IS_CHANNEL (channel));
  s = session->priv;

  s->migration_left = g_list_remove (s->migration_left, channel);
  l = g_list_find (s->channels, channel);
  g_return_if_fail (l != NULL);

  if (channel == s->cmain) {
    SPICE_DEBUG ("%s: the session lost the main channel", __FUNCTION__);
    s->cmain = NULL;
  }
  s->channels = g_list_delete_link (s->channels, l);
  g_signal_emit (session, signals[SIGNAL_CHANNEL_DESTROY], 0, channel);

  g_clear_object (&channel->priv->session);
  spice_channel_disconnect (channel, SPICE_CHANNEL_NONE);
  s->channels_destroying++;
  g_object_weak_ref (G_OBJECT (channel), channel_finally_destroyed, g_object_ref (session));
  g_object_unref (channel);
}

/* A channel whose last reference went while the session still listed it
 * (its creator destroyed it itself): the session drops the pointer so that
 * nothing reaches the freed object later. */
G_GNUC_INTERNAL void
spice_session_channel_forget (SpiceSession *session, SpiceChannel *channel)
{
  SpiceSessionPrivate *s;
  GList *l;

  g_return_if_fail (SPICE_IS_SESSION (session));
  s = session->priv;
  l = g_list_find (s->channels, channel);
  if (l == NULL)
    return;
  SPICE_DEBUG ("%s: channel %p left while still listed", __FUNCTION__, (void *) channel);
  s->migration_left = g_list_remove (s->migration_left, channel);
  if (channel == s->cmain)
    s->cmain = NULL;
  s->channels = g_list_delete_link (s->channels, l);
  g_signal_emit (session, signals[SIGNAL_CHANNEL_DESTROY], 0, channel);
  if (s->channels == NULL && s->channels_destroying == 0)
    g_signal_emit (session, signals[SIGNAL_DISCONNECTED], 0);
}

G_GNUC_INTERNAL SpiceChannel *
spice_session_lookup_channel (SpiceSession *session, gint id, gint type)
{
  g_return_val_if_fail (SPICE_IS_SESSION (session), NULL);
  for (GList *l = session->priv->channels; l != NULL; l = l->next) {
    SpiceChannel *channel = l->data;
    if (spice_channel_get_channel_id (channel) == id && spice_channel_get_channel_type (channel) == type)
      return channel;
  }
  g_critical ("channel != NULL");
  return NULL;
}

/* ------------------------------------------------------------------ */
/* host connection, coroutine context */

typedef struct {
  SpiceChannel *channel;
  SpiceSession *session;
  GCoroutine *from;
  GSocketConnection *connection;
  GError *error;
  gchar *port;
  GSocketClient *client;
} OpenHost;

static void
open_host_connected (GObject *source, GAsyncResult *result, gpointer data)
{
  OpenHost *open_host = data;

  open_host->connection = g_socket_client_connect_finish (G_SOCKET_CLIENT (source), result,
                                                          &open_host->error);
  coroutine_yieldto (&open_host->from->coroutine, NULL);
}

static gboolean
open_host_idle (gpointer data)
{
  OpenHost *open_host = data;
  SpiceSessionPrivate *s = open_host->session->priv;
  GSocketConnectable *address;
  guint16 port;

  if (spice_channel_get_session (open_host->channel) != open_host->session) {
    g_set_error_literal (&open_host->error, SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED,
                         "channel left the session");
    coroutine_yieldto (&open_host->from->coroutine, NULL);
    return G_SOURCE_REMOVE;
  }
  if (s->unix_path != NULL) {
    g_set_error_literal (&open_host->error, SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED,
                         _("Unix path unsupported on this platform"));
    coroutine_yieldto (&open_host->from->coroutine, NULL);
    return G_SOURCE_REMOVE;
  }
  port = (guint16) atoi (open_host->port);
  if (s->proxy != NULL) {
    /* GIO's HTTP proxy support connects through the proxy to host:port. The
     * proxy's URI is joined from its fields by GLib, which escapes user and
     * password and brackets an IPv6 host. */
    gchar *proxy_uri = g_uri_join_with_user (G_URI_FLAGS_HAS_PASSWORD, spice_uri_get_scheme (s->proxy),
                                             spice_uri_get_user (s->proxy), spice_uri_get_password (s->proxy),
                                             NULL, spice_uri_get_hostname (s->proxy),
                                             (gint) spice_uri_get_port (s->proxy), "", NULL, NULL);
    GProxyResolver *resolver = g_simple_proxy_resolver_new (proxy_uri, NULL);
    g_socket_client_set_proxy_resolver (open_host->client, resolver);
    g_object_unref (resolver);
    g_free (proxy_uri);
  }
  address = g_network_address_new (spice_session_get_address_host (open_host->session), port);
  g_socket_client_connect_async (open_host->client, address, NULL, open_host_connected, open_host);
  g_object_unref (address);
  return G_SOURCE_REMOVE;
}

static gboolean
valid_port (const gchar *port)
{
  gchar *end = NULL;
  gint64 v;

  if (port == NULL || *port == '\0' || !g_ascii_isdigit (*port))
    return FALSE;
  v = g_ascii_strtoll (port, &end, 10);
  return *end == '\0' && v >= 1 && v <= 65535;
}

static void
set_keepalive (GSocket *sock, guint timeout_s)
{
  int fd = g_socket_get_fd (sock);

  if (timeout_s == 0) {
    g_socket_set_keepalive (sock, FALSE);
    return;
  }
  {
    guint total_ms = timeout_s * 1000;
    guint interval_ms = total_ms / 20;
    guint idle_ms = total_ms - 10 * interval_ms;
    int idle = MAX (1, (int) (idle_ms / 1000));
    int interval = MAX (1, (int) (interval_ms / 1000));
    int count = 10;
    g_socket_set_keepalive (sock, TRUE);
    setsockopt (fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof (idle));
    setsockopt (fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof (interval));
    setsockopt (fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof (count));
  }
}

G_GNUC_INTERNAL GSocketConnection *
spice_session_channel_open_host (SpiceSession *session, SpiceChannel *channel, gboolean *use_tls,
                                 GError **error)
{
  SpiceSessionPrivate *s;
  OpenHost open_host = { 0, };
  const gchar *name;

  g_return_val_if_fail (SPICE_IS_SESSION (session), NULL);
  s = session->priv;
  name = spice_channel_type_to_string (spice_channel_get_channel_type (channel));
  if (strv_contains (s->secure_channels, "all") || strv_contains (s->secure_channels, name))
    *use_tls = TRUE;

  if (s->unix_path != NULL) {
    if (*use_tls) {
      SPICE_DEBUG ("%s: No TLS for Unix sockets", name);
      return NULL;
    }
  } else {
    open_host.port = *use_tls ? s->tls_port : s->port;
    if (open_host.port == NULL) {
      SPICE_DEBUG ("Missing port value, not attempting %s connection.", *use_tls ? "TLS" : "unencrypted");
      return NULL;
    }
    if (!valid_port (open_host.port)) {
      g_warning ("Invalid port value %s", open_host.port);
      return NULL;
    }
  }

  open_host.from = &channel->priv->coroutine;
  open_host.session = session;
  open_host.channel = channel;
  open_host.client = g_socket_client_new ();
  g_socket_client_set_enable_proxy (open_host.client, s->proxy != NULL);
  g_socket_client_set_timeout (open_host.client, 10);

  g_idle_add (open_host_idle, &open_host);
  coroutine_yield (NULL);

  if (open_host.error != NULL) {
    if (s->proxy != NULL)
      g_prefix_error (&open_host.error, "SPICE proxy: ");
    SPICE_DEBUG ("%s: open host: %s", name, open_host.error->message);
    g_propagate_error (error, open_host.error);
  } else if (open_host.connection != NULL) {
    GSocket *socket = g_socket_connection_get_socket (open_host.connection);
    g_socket_set_timeout (socket, 0);
    g_socket_set_blocking (socket, FALSE);
    set_keepalive (socket, s->keepalive_timeout);
  }
  g_clear_object (&open_host.client);
  return open_host.connection;
}

/* ------------------------------------------------------------------ */
/* multimedia time and caches */

G_GNUC_INTERNAL guint32
spice_session_get_mm_time (SpiceSession *session, gint64 now_us)
{
  g_return_val_if_fail (SPICE_IS_SESSION (session), 0);
  return (guint32) ((now_us - session->priv->mm_time_offset) / 1000);
}

G_GNUC_INTERNAL guint32
spice_session_set_mm_time (SpiceSession *session, guint32 time, gint64 now_us)
{
  SpiceSessionPrivate *s;
  guint32 old_time;

  g_return_val_if_fail (SPICE_IS_SESSION (session), 0);
  s = session->priv;
  old_time = spice_session_get_mm_time (session, now_us);
  s->mm_time_offset = now_us - (gint64) time * 1000;
  SPICE_DEBUG ("set mm time: %u", time);
  if ((guint32) (time - old_time) > 500) {
    SPICE_DEBUG ("%s: mm-time-reset, old %u, new %u", __FUNCTION__, old_time, time);
    g_coroutine_signal_emit (session, signals[SIGNAL_MM_TIME_RESET], 0);
  }
  return time;
}

G_GNUC_INTERNAL gint64
spice_session_get_mm_time_offset (SpiceSession *session)
{
  g_return_val_if_fail (SPICE_IS_SESSION (session), 0);
  return session->priv->mm_time_offset / 1000;
}

G_GNUC_INTERNAL void
spice_session_set_caches_hints (SpiceSession *session, guint32 pci_ram_size, guint32 n_display_channels)
{
  SpiceSessionPrivate *s;

  g_return_if_fail (SPICE_IS_SESSION (session));
  s = session->priv;
  s->n_display_channels = (gint) n_display_channels;
  if (s->images_cache_size == 0)
    s->images_cache_size = 83886080;
  if (s->glz_window_size == 0)
    s->glz_window_size = MAX (12582912, MIN (67108864, (gint64) (pci_ram_size / 2)));
}

G_GNUC_INTERNAL void
spice_session_get_caches (SpiceSession *session, SpiceImageCacheRecord **images,
                          GlzDecoderWindow **glz_window)
{
  g_return_if_fail (SPICE_IS_SESSION (session));
  if (images != NULL)
    *images = session->priv->images;
  if (glz_window != NULL)
    *glz_window = session->priv->glz_window;
}

G_GNUC_INTERNAL SpiceSurfaceBudget *
spice_session_get_surface_budget (SpiceSession *session)
{
  g_return_val_if_fail (SPICE_IS_SESSION (session), NULL);
  return session->priv->surface_budget;
}

G_GNUC_INTERNAL CanvasRefusals *
spice_session_get_canvas_refusals (SpiceSession *session)
{
  g_return_val_if_fail (SPICE_IS_SESSION (session), NULL);
  return session->priv->canvas_refusals;
}

G_GNUC_INTERNAL gint
spice_session_get_n_display_channels (SpiceSession *session)
{
  g_return_val_if_fail (session != NULL, 0);
  return session->priv->n_display_channels;
}

G_GNUC_INTERNAL void
spice_session_set_connection_id (SpiceSession *session, gint id)
{
  g_return_if_fail (SPICE_IS_SESSION (session));
  session->priv->connection_id = id;
}

G_GNUC_INTERNAL gint
spice_session_get_connection_id (SpiceSession *session)
{
  g_return_val_if_fail (SPICE_IS_SESSION (session), -1);
  return session->priv->connection_id;
}

G_GNUC_INTERNAL void
spice_session_set_port (SpiceSession *session, gint port, gboolean tls)
{
  gchar *text = port > 0 ? g_strdup_printf ("%d", port) : NULL;
  g_return_if_fail (SPICE_IS_SESSION (session));
  g_object_set (session, tls ? "tls-port" : "port", text, NULL);
  g_free (text);
}

G_GNUC_INTERNAL void
spice_session_set_uuid (SpiceSession *session, const guint8 uuid[16])
{
  g_return_if_fail (SPICE_IS_SESSION (session));
  memcpy (session->priv->uuid, uuid, 16);
  g_coroutine_object_notify (G_OBJECT (session), "uuid");
}

G_GNUC_INTERNAL void
spice_session_set_name (SpiceSession *session, const gchar *name)
{
  g_return_if_fail (SPICE_IS_SESSION (session));
  g_free (session->priv->name);
  session->priv->name = g_strdup (name);
  g_coroutine_object_notify (G_OBJECT (session), "name");
}

#define GETTER(field) \
  G_GNUC_INTERNAL const gchar *spice_session_get_##field (SpiceSession *session) \
  { g_return_val_if_fail (SPICE_IS_SESSION (session), NULL); return session->priv->field; }
GETTER (host)

/* The host as the resolver and TLS take it: an IPv6 address written in URI
 * brackets ("[::1]") without them. */
G_GNUC_INTERNAL const gchar *
spice_session_get_address_host (SpiceSession *session)
{
  SpiceSessionPrivate *s;
  size_t len;

  g_return_val_if_fail (SPICE_IS_SESSION (session), NULL);
  s = session->priv;
  if (s->host == NULL)
    return NULL;
  len = strlen (s->host);
  if (len < 2 || s->host[0] != '[' || s->host[len - 1] != ']')
    return s->host;
  if (s->address_host == NULL)
    s->address_host = g_strndup (s->host + 1, len - 2);
  return s->address_host;
}

/* The name the server's certificate must carry, in ASCII (an international
 * name in its punycode form), newly allocated. It is the server's own name
 * when the application gave one: the connection may then run through a local
 * relay whose address says nothing about the server. Otherwise it is the
 * host connected to. */
G_GNUC_INTERNAL gchar *
spice_session_dup_tls_hostname (SpiceSession *session)
{
  const gchar *name;
  gchar *ascii;
  size_t len;

  g_return_val_if_fail (SPICE_IS_SESSION (session), NULL);
  name = session->priv->server_fqdn;
  if (name == NULL || *name == '\0')
    return g_strdup (spice_session_get_address_host (session));
  len = strlen (name);
  if (len >= 2 && name[0] == '[' && name[len - 1] == ']')
    return g_strndup (name + 1, len - 2);
  ascii = g_hostname_to_ascii (name);
  return ascii != NULL ? ascii : g_strdup (name);
}
GETTER (username)
GETTER (password)
GETTER (credentials_username)
GETTER (credentials_password)
GETTER (credentials_domain)
GETTER (ca_file)
GETTER (ciphers)
GETTER (cert_subject)
GETTER (server_fqdn)
GETTER (shared_dir)
#undef GETTER

G_GNUC_INTERNAL void
spice_session_get_pubkey (SpiceSession *session, const guint8 **pubkey, gsize *size)
{
  g_return_if_fail (SPICE_IS_SESSION (session));
  g_return_if_fail (pubkey != NULL);
  g_return_if_fail (size != NULL);
  *pubkey = session->priv->pubkey ? session->priv->pubkey->data : NULL;
  *size = session->priv->pubkey ? session->priv->pubkey->len : 0;
}

G_GNUC_INTERNAL void
spice_session_get_ca (SpiceSession *session, const guint8 **ca, gsize *size)
{
  g_return_if_fail (SPICE_IS_SESSION (session));
  g_return_if_fail (ca != NULL);
  g_return_if_fail (size != NULL);
  *ca = session->priv->ca ? session->priv->ca->data : NULL;
  *size = session->priv->ca ? session->priv->ca->len : 0;
}

#define BOOL_GETTER(name, expr) \
  G_GNUC_INTERNAL gboolean spice_session_get_##name (SpiceSession *session) \
  { g_return_val_if_fail (SPICE_IS_SESSION (session), FALSE); return (expr); }
BOOL_GETTER (hardware_auth_tpm, session->priv->hardware_auth_tpm)
BOOL_GETTER (client_provided_socket, session->priv->client_provided_sockets)
BOOL_GETTER (audio_enabled, session->priv->audio)
BOOL_GETTER (usbredir_enabled, session->priv->usbredir)
BOOL_GETTER (smartcard_enabled, session->priv->smartcard)
BOOL_GETTER (gl_scanout_enabled, FALSE)
#undef BOOL_GETTER

G_GNUC_INTERNAL guint
spice_session_get_connect_timeout (SpiceSession *session)
{
  g_return_val_if_fail (SPICE_IS_SESSION (session), 30);
  return session->priv->connect_timeout;
}

G_GNUC_INTERNAL guint
spice_session_get_verify (SpiceSession *session)
{
  g_return_val_if_fail (SPICE_IS_SESSION (session), 0);
  return session->priv->verify;
}

G_GNUC_INTERNAL gboolean
spice_session_has_orva_remote_extension (SpiceSession *session)
{
  g_return_val_if_fail (SPICE_IS_SESSION (session), FALSE);
  return session->priv->cmain != NULL && spice_channel_has_orva_extension (session->priv->cmain);
}

/* ------------------------------------------------------------------ */
/* migration */

/* The session that connects to the destination of a migration: the
 * connection settings of `session`, without its plain port (the main
 * channel sets the destination's ports). */
G_GNUC_INTERNAL SpiceSession *
spice_session_new_from_session (SpiceSession *session)
{
  SpiceSessionPrivate *s, *c;
  SpiceSession *copy;

  g_return_val_if_fail (SPICE_IS_SESSION (session), NULL);
  s = session->priv;
  if (s->client_provided_sockets) {
    g_warning ("migration with client provided fd is not supported yet");
    return NULL;
  }

  copy = SPICE_SESSION (g_object_new (SPICE_TYPE_SESSION, "host", NULL, "ca-file", NULL, NULL));
  c = copy->priv;
  g_clear_object (&c->proxy);

#define EXPECT_NONE(field) G_STMT_START { \
    if (c->field != NULL) { g_warning ("c->" #field " == NULL"); g_clear_pointer (&c->field, g_free); } \
  } G_STMT_END
  EXPECT_NONE (host);
  EXPECT_NONE (unix_path);
  EXPECT_NONE (tls_port);
  EXPECT_NONE (username);
  EXPECT_NONE (password);
  EXPECT_NONE (credentials_username);
  EXPECT_NONE (credentials_password);
  EXPECT_NONE (credentials_domain);
  EXPECT_NONE (ca_file);
  EXPECT_NONE (ciphers);
  EXPECT_NONE (cert_subject);
#undef EXPECT_NONE
  if (c->pubkey != NULL) {
    g_warning ("c->pubkey == NULL");
    g_clear_pointer (&c->pubkey, g_byte_array_unref);
  }
  if (c->proxy != NULL)
    g_warning ("c->proxy == NULL");

  g_clear_pointer (&c->address_host, g_free);
  g_strfreev (c->smartcard_certificates);
  c->smartcard_certificates = NULL;
  g_clear_pointer (&c->smartcard_db, g_free);
  g_clear_pointer (&c->ca, g_byte_array_unref);
  g_clear_pointer (&c->server_fqdn, g_free);
  g_object_get (session,
                "host", &c->host,
                "unix-path", &c->unix_path,
                "tls-port", &c->tls_port,
                "username", &c->username,
                "password", &c->password,
                "credentials-username", &c->credentials_username,
                "credentials-password", &c->credentials_password,
                "credentials-domain", &c->credentials_domain,
                "ca-file", &c->ca_file,
                "ciphers", &c->ciphers,
                "cert-subject", &c->cert_subject,
                "pubkey", &c->pubkey,
                "verify", &c->verify,
                "smartcard-certificates", &c->smartcard_certificates,
                "smartcard-db", &c->smartcard_db,
                "enable-smartcard", &c->smartcard,
                "enable-audio", &c->audio,
                "enable-usbredir", &c->usbredir,
                "ca", &c->ca,
                "server-fqdn", &c->server_fqdn,
                "keepalive-timeout", &c->keepalive_timeout,
                "hardware-authentication-tpm", &c->hardware_auth_tpm,
                NULL);
  c->client_provided_sockets = s->client_provided_sockets;
  memcpy (c->channel_counts, s->channel_counts, sizeof c->channel_counts);
  c->connection_id = s->connection_id;
  c->protocol = s->protocol;
  c->proxy = s->proxy != NULL ? g_object_ref (s->proxy) : NULL;
  return copy;
}

/* Stores the destination session; takes over the caller's reference. */
G_GNUC_INTERNAL gboolean
spice_session_set_migration_session (SpiceSession *session, SpiceSession *mig_session)
{
  g_return_val_if_fail (SPICE_IS_SESSION (session), FALSE);
  g_return_val_if_fail (SPICE_IS_SESSION (mig_session), FALSE);
  g_return_val_if_fail (session->priv->migration == NULL, FALSE);
  session->priv->migration = mig_session;
  return TRUE;
}

G_GNUC_INTERNAL SpiceSession *
spice_session_get_migration_session (SpiceSession *session)
{
  g_return_val_if_fail (SPICE_IS_SESSION (session), NULL);
  return session->priv->migration;
}

G_GNUC_INTERNAL void
spice_session_set_migration_state (SpiceSession *session, SpiceSessionMigration state)
{
  g_return_if_fail (SPICE_IS_SESSION (session));
  if (state == SPICE_SESSION_MIGRATION_CONNECTING)
    session->priv->for_migration = TRUE;
  session->priv->migration_state = state;
  g_coroutine_object_notify (G_OBJECT (session), "migration-state");
}

G_GNUC_INTERNAL gboolean
spice_session_is_in_migration_state (SpiceSession *session)
{
  g_return_val_if_fail (SPICE_IS_SESSION (session), FALSE);
  return session->priv->migration != NULL || session->priv->for_migration;
}

/* The server each of the two sessions names: host, ports, Unix path and
 * FQDN change places. */
static void
swap_server (SpiceSessionPrivate *s, SpiceSessionPrivate *m)
{
#define SWAP_FIELD(field) G_STMT_START { gchar *tmp = s->field; s->field = m->field; m->field = tmp; } G_STMT_END
  SWAP_FIELD (host);
  SWAP_FIELD (port);
  SWAP_FIELD (tls_port);
  SWAP_FIELD (unix_path);
  SWAP_FIELD (server_fqdn);
#undef SWAP_FIELD
  g_clear_pointer (&s->address_host, g_free);
  g_clear_pointer (&m->address_host, g_free);
}

G_GNUC_INTERNAL void
spice_session_start_migrating (SpiceSession *session, gboolean full_migration)
{
  SpiceSessionPrivate *s, *m;

  g_return_if_fail (SPICE_IS_SESSION (session));
  s = session->priv;
  g_return_if_fail (s->migration != NULL);
  m = s->migration->priv;
  g_return_if_fail (m->migration_state == SPICE_SESSION_MIGRATION_CONNECTING);

  s->full_migration = full_migration;
  /* the session names the new server before anyone hears of the new state */
  swap_server (s, m);
  spice_session_set_migration_state (session, SPICE_SESSION_MIGRATION_MIGRATING);
  if (g_list_length (s->channels) != g_list_length (m->channels))
    g_warning ("g_list_length(s->channels) == g_list_length(m->channels)");
  SPICE_DEBUG ("migration channels left:%u (in migration:%u)", g_list_length (s->channels),
               g_list_length (m->channels));
  g_list_free (s->migration_left);
  s->migration_left = g_list_copy (s->channels);
}

static SpiceChannel *
find_counterpart (SpiceSession *session, SpiceChannel *channel)
{
  gint id = spice_channel_get_channel_id (channel);
  gint type = spice_channel_get_channel_type (channel);

  for (GList *l = session->priv->channels; l != NULL; l = l->next)
    if (spice_channel_get_channel_id (l->data) == id && spice_channel_get_channel_type (l->data) == type)
      return l->data;
  return NULL;
}

/* Destroys every channel of the destination session (after the swaps they
 * hold the connections to the old server) and lets it go. */
static void
release_migration_session (SpiceSession *session)
{
  SpiceSessionPrivate *s = session->priv;
  SpiceSession *target = s->migration;
  GList *copy;

  if (target == NULL)
    return;
  copy = g_list_copy (target->priv->channels);
  for (GList *l = copy; l != NULL; l = l->next)
    spice_session_channel_destroy (target, l->data);
  g_list_free (copy);
  s->migration = NULL;
  g_object_unref (target);
}

G_GNUC_INTERNAL void
spice_session_channel_migrate (SpiceSession *session, SpiceChannel *channel)
{
  SpiceSessionPrivate *s;
  SpiceChannel *c;
  gint id, type;

  g_return_if_fail (SPICE_IS_SESSION (session));
  g_return_if_fail (SPICE_IS_CHANNEL (channel));
  s = session->priv;
  g_return_if_fail (s->migration != NULL);

  id = spice_channel_get_channel_id (channel);
  type = spice_channel_get_channel_type (channel);
  SPICE_DEBUG ("%s: migrating channel id:%d type:%d", channel->priv->name, id, type);

  c = find_counterpart (s->migration, channel);
  g_return_if_fail (c != NULL);

  if (!g_queue_is_empty (&c->priv->xmit_queue) && s->full_migration)
    SPICE_DEBUG ("%s: mig channel xmit queue is not empty. type %s", channel->priv->name,
                 spice_channel_type_to_string (type));
  spice_channel_swap (channel, c, !s->full_migration);
  s->migration_left = g_list_remove (s->migration_left, channel);

  if (s->migration_left == NULL) {
    SPICE_DEBUG ("%s: migration: all channel migrated, success", __FUNCTION__);
    release_migration_session (session);
    spice_session_set_migration_state (session, SPICE_SESSION_MIGRATION_NONE);
  }
}

/* Semi-seamless: the channels that still wait move to the destination once
 * its main channel has sent its init message. Each channel brings itself up
 * in its own coroutine as it leaves the migrating state. */
static gboolean
after_main_init (gpointer data)
{
  SpiceSession *self = data;
  SpiceSessionPrivate *s = self->priv;
  GList *copy = g_list_copy (s->migration_left);

  s->after_main_init = 0;
  for (GList *l = copy; l != NULL; l = l->next) {
    SpiceChannel *channel = l->data;
    if (s->migration == NULL)
      break;
    spice_session_channel_migrate (self, channel);
    channel->priv->state = SPICE_CHANNEL_STATE_READY;
  }
  g_list_free (copy);
  return G_SOURCE_REMOVE;
}

G_GNUC_INTERNAL gboolean
spice_session_migrate_after_main_init (SpiceSession *self)
{
  SpiceSessionPrivate *s;

  g_return_val_if_fail (SPICE_IS_SESSION (self), FALSE);
  s = self->priv;
  if (!s->migrate_wait_init)
    return FALSE;
  g_return_val_if_fail (g_list_length (s->migration_left) != 0, FALSE);
  g_return_val_if_fail (s->after_main_init == 0, FALSE);

  s->migrate_wait_init = FALSE;
  s->after_main_init = g_idle_add (after_main_init, self);
  return TRUE;
}

/* Semi-seamless end: the old connections are dropped, the main channel
 * moves at once and tells the destination; the others follow after its
 * init message. */
G_GNUC_INTERNAL void
spice_session_migrate_end (SpiceSession *self)
{
  SpiceSessionPrivate *s;
  SpiceChannel *cmain = NULL;
  SpiceMsgOut *out;
  GList *copy;

  g_return_if_fail (SPICE_IS_SESSION (self));
  s = self->priv;
  g_return_if_fail (s->migration != NULL);
  g_return_if_fail (s->migration->priv->cmain != NULL);
  g_return_if_fail (g_list_length (s->migration_left) != 0);

  copy = g_list_copy (s->migration_left);
  for (GList *l = copy; l != NULL; l = l->next) {
    SpiceChannel *channel = l->data;

    if (!SPICE_IS_MAIN_CHANNEL (channel) && channel->priv->state != SPICE_CHANNEL_STATE_READY) {
      /* still linking to the old server: its coroutine is inside the link
       * and cannot leave its connection now, so it stays where it is */
      SpiceChannel *counterpart = find_counterpart (s->migration, channel);
      g_warning ("%s: not ready at the end of the migration, not moved", channel->priv->name);
      s->migration_left = g_list_remove (s->migration_left, channel);
      if (counterpart != NULL)
        spice_session_channel_destroy (s->migration, counterpart);
      continue;
    }
    if (!SPICE_IS_MAIN_CHANNEL (channel)) {
      /* parked: its coroutine leaves the old socket and waits */
      channel->priv->state = SPICE_CHANNEL_STATE_MIGRATING;
      spice_channel_wakeup (channel, FALSE);
    }
    spice_channel_reset (channel, TRUE);
    if (SPICE_IS_MAIN_CHANNEL (channel)) {
      cmain = channel;
      spice_session_channel_migrate (self, channel);
    }
  }
  g_list_free (copy);

  display_cache_clear (s->images);
  glz_decoder_window_clear (s->glz_window);

  if (cmain != NULL) {
    out = spice_msg_out_new (cmain, SPICE_MSGC_MAIN_MIGRATE_END, SPICE_MSG_MODE_STREAM);
    spice_msg_out_send (out);
    /* the coroutine still waits on the old socket: let it read the new one */
    spice_channel_wakeup (cmain, FALSE);
  }
  /* with the main channel alone, the migration has ended already */
  s->migrate_wait_init = s->migration_left != NULL;
}

/* Switch-host migration: every channel but the main one goes; the main
 * channel, disconnected for switching, reconnects to the new host. */
G_GNUC_INTERNAL void
spice_session_switching_disconnect (SpiceSession *self)
{
  SpiceSessionPrivate *s;
  GList *l, *copy;

  g_return_if_fail (SPICE_IS_SESSION (self));
  s = self->priv;
  g_return_if_fail (s->cmain != NULL);
  copy = g_list_copy (s->channels);
  for (l = copy; l != NULL; l = l->next)
    if (l->data != s->cmain)
      spice_session_channel_destroy (self, l->data);
  g_list_free (copy);
  if (s->channels == NULL)
    g_warning ("s->channels != NULL");
  if (s->images != NULL)
    display_cache_clear (s->images);
  if (s->glz_window != NULL)
    glz_decoder_window_clear (s->glz_window);
  s->connection_id = 0;
}

/* The session stays on the server it is connected to: channels that moved
 * already come back, and the session names its old server again. */
G_GNUC_INTERNAL void
spice_session_abort_migration (SpiceSession *session)
{
  SpiceSessionPrivate *s;

  g_return_if_fail (SPICE_IS_SESSION (session));
  s = session->priv;
  if (s->migration == NULL) {
    SPICE_DEBUG ("no migration in progress");
    return;
  }
  SPICE_DEBUG ("migration: abort");

  if (s->migration_state == SPICE_SESSION_MIGRATION_MIGRATING) {
    for (GList *l = s->channels; l != NULL; l = l->next) {
      SpiceChannel *channel = l->data;
      SpiceChannel *counterpart;

      if (g_list_find (s->migration_left, channel) != NULL)
        continue;
      counterpart = find_counterpart (s->migration, channel);
      if (counterpart == NULL || counterpart->priv->sock == NULL)
        continue;
      spice_channel_swap (channel, counterpart, !s->full_migration);
      spice_channel_wakeup (channel, FALSE);
    }
    swap_server (s, s->migration->priv);
  }

  g_list_free (s->migration_left);
  s->migration_left = NULL;
  release_migration_session (session);
  s->migrate_wait_init = FALSE;
  if (s->after_main_init != 0) {
    g_source_remove (s->after_main_init);
    s->after_main_init = 0;
  }
  spice_session_set_migration_state (session, SPICE_SESSION_MIGRATION_NONE);
}

/* The session's bandwidth shaper controller, made on first use. */
G_GNUC_INTERNAL ShaperController *
spice_session_get_shaper_controller (SpiceSession *session)
{
  g_return_val_if_fail (SPICE_IS_SESSION (session), NULL);
  if (session->priv->shaper == NULL)
    session->priv->shaper = shaper_controller_new (g_main_context_default ());
  return session->priv->shaper;
}

G_GNUC_INTERNAL SpiceChannel *
spice_session_peek_main_channel (SpiceSession *session)
{
  g_return_val_if_fail (SPICE_IS_SESSION (session), NULL);
  return session->priv->cmain;
}
