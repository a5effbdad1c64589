/* SpiceURI: the proxy address of a session (scheme, host, port, user, password). */
#ifndef G_LOG_DOMAIN
#define G_LOG_DOMAIN "GOrva"
#endif
#ifndef GETTEXT_PACKAGE
#define GETTEXT_PACKAGE "orva-client"
#endif

#include <string.h>
#include <glib/gi18n-lib.h>

#include "spice-uri-priv.h"
#include "spice-option.h"

struct _SpiceURI {
  GObject parent_instance;

  gchar *scheme;
  gchar *hostname;
  guint port;
  gchar *user;
  gchar *password;
};

struct _SpiceURIClass {
  GObjectClass parent_class;
};

enum {
  PROP_0,
  PROP_SCHEME,
  PROP_USER,
  PROP_PASSWORD,
  PROP_HOSTNAME,
  PROP_PORT,
};

G_DEFINE_TYPE (SpiceURI, spice_uri, G_TYPE_OBJECT)

static void
spice_uri_reset (SpiceURI *self)
{
  g_clear_pointer (&self->scheme, g_free);
  g_clear_pointer (&self->hostname, g_free);
  g_clear_pointer (&self->user, g_free);
  g_clear_pointer (&self->password, g_free);
  self->port = 0;
}

G_GNUC_INTERNAL SpiceURI *
spice_uri_new (void)
{
  return g_object_new (SPICE_TYPE_URI, NULL);
}

G_GNUC_INTERNAL gboolean
spice_uri_parse (SpiceURI *self, const gchar *_uri, GError **error)
{
  gchar *dup = NULL, *uri, *uri_scheme = NULL, *port_text = NULL, *host = NULL;
  gchar **pieces = NULL, **tokens = NULL;
  gboolean success = FALSE;
  size_t len;

  g_return_val_if_fail (self != NULL, FALSE);
  spice_uri_reset (self);
  g_return_val_if_fail (_uri != NULL, FALSE);

  dup = g_strdup (_uri);
  uri = dup;

  uri_scheme = g_uri_parse_scheme (uri);
  if (uri_scheme != NULL) {
    size_t skip = strlen (uri_scheme) + 3;
    /* the scheme, its ':' and two more characters; never past the end */
    uri = strlen (uri) >= skip ? uri + skip : uri + strlen (uri);
    spice_uri_set_scheme (self, uri_scheme);
  } else {
    spice_uri_set_scheme (self, "http");
  }

  if (g_ascii_strcasecmp (self->scheme, "http") == 0) {
    self->port = 3128;
  } else if (g_ascii_strcasecmp (self->scheme, "https") == 0) {
    self->port = 3129;
  } else {
    g_set_error (error, SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED,
                 _("Invalid uri scheme for proxy: %s"), self->scheme);
    goto end;
  }

  len = strlen (uri);
  while (len > 0 && uri[len - 1] == '/')
    uri[--len] = '\0';

  if (strchr (uri, '@') != NULL) {
    gchar **p;
    pieces = g_strsplit (uri, "@", -1);
    for (p = pieces; *p != NULL; p++) {
      if (**p != '\0')
        break;
    }
    if (*p != NULL) {
      gchar *user = NULL, *password = NULL;
      gchar **t;
      tokens = g_strsplit (*p, ":", -1);
      for (t = tokens; *t != NULL; t++) {
        if (**t == '\0')
          continue;
        if (user == NULL)
          user = *t;
        else if (password == NULL)
          password = *t;
      }
      spice_uri_set_user (self, user);
      spice_uri_set_password (self, password);
    }
    uri = strchr (uri, '@') + 1;
  }

  if (*uri == '[') {
    gchar *close = strchr (uri + 1, ']');
    if (close == NULL) {
      g_set_error (error, SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED,
                   _("Missing ']' in ipv6 uri"));
      goto end;
    }
    *close = '\0';
    host = uri + 1;
    if (close[1] == ':') {
      port_text = close + 2;
    } else if (close[1] != '\0') {
      g_set_error (error, SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED,
                   _("Invalid uri address"));
      goto end;
    }
  } else {
    gchar *colon = strchr (uri, ':');
    host = uri;
    if (colon != NULL) {
      *colon = '\0';
      port_text = colon + 1;
    }
  }

  if (*host == '\0') {
    g_set_error (error, SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED,
                 _("Invalid hostname in uri address"));
    goto end;
  }
  spice_uri_set_hostname (self, host);

  if (port_text != NULL) {
    gchar *end_ptr = NULL;
    gint64 port = g_ascii_strtoll (port_text, &end_ptr, 10);
    if (*end_ptr != '\0') {
      g_set_error (error, SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED,
                   _("Invalid uri port: %s"), port_text);
      goto end;
    }
    if (end_ptr == port_text) {
      g_set_error (error, SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED, _("Missing uri port"));
      goto end;
    }
    if (port <= 0 || port > 65535) {
      g_set_error (error, SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED, _("Port out of range"));
      goto end;
    }
    self->port = (guint) port;
  }
  success = TRUE;

end:
  g_free (uri_scheme);
  g_free (dup);
  g_strfreev (pieces);
  g_strfreev (tokens);
  return success;
}

gchar *
spice_uri_to_string (SpiceURI *self)
{
  g_return_val_if_fail (SPICE_IS_URI (self), NULL);

  if (self->scheme == NULL || self->hostname == NULL)
    return NULL;
  if (self->user != NULL || self->password != NULL)
    return g_strdup_printf ("%s://%s:%s@%s:%u", self->scheme,
                            self->user ? self->user : "(null)",
                            self->password ? self->password : "(null)",
                            self->hostname, self->port);
  return g_strdup_printf ("%s://%s:%u", self->scheme, self->hostname, self->port);
}

#define URI_STRING_ACCESSORS(field, prop)                                  \
  const gchar *spice_uri_get_##field (SpiceURI *self)                      \
  {                                                                        \
    g_return_val_if_fail (SPICE_IS_URI (self), NULL);                      \
    return self->field;                                                    \
  }                                                                        \
  void spice_uri_set_##field (SpiceURI *self, const gchar *val)            \
  {                                                                        \
    g_return_if_fail (SPICE_IS_URI (self));                                \
    g_free (self->field);                                                  \
    self->field = g_strdup (val);                                          \
    g_object_notify (G_OBJECT (self), prop);                               \
  }

URI_STRING_ACCESSORS (scheme, "scheme")
URI_STRING_ACCESSORS (hostname, "hostname")
URI_STRING_ACCESSORS (user, "user")
URI_STRING_ACCESSORS (password, "password")

guint
spice_uri_get_port (SpiceURI *self)
{
  g_return_val_if_fail (SPICE_IS_URI (self), 0);
  return self->port;
}

void
spice_uri_set_port (SpiceURI *self, guint port)
{
  g_return_if_fail (SPICE_IS_URI (self));
  self->port = port;
  g_object_notify (G_OBJECT (self), "port");
}

static void
spice_uri_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  SpiceURI *self = SPICE_URI (object);

  switch (prop_id) {
  case PROP_SCHEME: g_value_set_string (value, spice_uri_get_scheme (self)); break;
  case PROP_HOSTNAME: g_value_set_string (value, spice_uri_get_hostname (self)); break;
  case PROP_PORT: g_value_set_uint (value, spice_uri_get_port (self)); break;
  case PROP_USER: g_value_set_string (value, spice_uri_get_user (self)); break;
  case PROP_PASSWORD: g_value_set_string (value, spice_uri_get_password (self)); break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec); break;
  }
}

static void
spice_uri_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  SpiceURI *self = SPICE_URI (object);

  switch (prop_id) {
  case PROP_SCHEME: spice_uri_set_scheme (self, g_value_get_string (value)); break;
  case PROP_HOSTNAME: spice_uri_set_hostname (self, g_value_get_string (value)); break;
  case PROP_PORT: spice_uri_set_port (self, g_value_get_uint (value)); break;
  case PROP_USER: spice_uri_set_user (self, g_value_get_string (value)); break;
  case PROP_PASSWORD: spice_uri_set_password (self, g_value_get_string (value)); break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec); break;
  }
}

static void
spice_uri_finalize (GObject *object)
{
  spice_uri_reset (SPICE_URI (object));
  G_OBJECT_CLASS (spice_uri_parent_class)->finalize (object);
}

static void
spice_uri_init (SpiceURI *self)
{
}

static void
spice_uri_class_init (SpiceURIClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  const GParamFlags flags = G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS;

  gobject_class->finalize = spice_uri_finalize;
  gobject_class->get_property = spice_uri_get_property;
  gobject_class->set_property = spice_uri_set_property;

  g_object_class_install_property (gobject_class, PROP_SCHEME,
      g_param_spec_string ("scheme", "scheme", "scheme", NULL, flags));
  g_object_class_install_property (gobject_class, PROP_USER,
      g_param_spec_string ("user", "user", "user", NULL, flags));
  g_object_class_install_property (gobject_class, PROP_PASSWORD,
      g_param_spec_string ("password", "password", "password", NULL, flags));
  g_object_class_install_property (gobject_class, PROP_HOSTNAME,
      g_param_spec_string ("hostname", "hostname", "hostname", NULL, flags));
  g_object_class_install_property (gobject_class, PROP_PORT,
      g_param_spec_uint ("port", "port", "port", 0, G_MAXUINT, 0, flags));
}
