/* Parsed address of the HTTP proxy a session connects through. */
#ifndef SPICE_URI_H
#define SPICE_URI_H

#include <glib-object.h>

G_BEGIN_DECLS

#define SPICE_TYPE_URI (spice_uri_get_type ())
#define SPICE_URI(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), SPICE_TYPE_URI, SpiceURI))
#define SPICE_IS_URI(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), SPICE_TYPE_URI))

typedef struct _SpiceURI SpiceURI;
typedef struct _SpiceURIClass SpiceURIClass;

GType spice_uri_get_type (void);

gchar *spice_uri_to_string (SpiceURI *self);
const gchar *spice_uri_get_scheme (SpiceURI *self);
void spice_uri_set_scheme (SpiceURI *self, const gchar *scheme);
const gchar *spice_uri_get_hostname (SpiceURI *self);
void spice_uri_set_hostname (SpiceURI *self, const gchar *hostname);
guint spice_uri_get_port (SpiceURI *self);
void spice_uri_set_port (SpiceURI *self, guint port);
const gchar *spice_uri_get_user (SpiceURI *self);
void spice_uri_set_user (SpiceURI *self, const gchar *user);
const gchar *spice_uri_get_password (SpiceURI *self);
void spice_uri_set_password (SpiceURI *self, const gchar *password);

G_END_DECLS

#endif
