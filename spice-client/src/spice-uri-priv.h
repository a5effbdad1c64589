/* Library-internal constructor and parser of SpiceURI. */
#ifndef SPICE_URI_PRIV_H
#define SPICE_URI_PRIV_H

#include "spice-uri.h"

G_BEGIN_DECLS

G_GNUC_INTERNAL SpiceURI *spice_uri_new (void);
G_GNUC_INTERNAL gboolean spice_uri_parse (SpiceURI *self, const gchar *uri, GError **error);

G_END_DECLS

#endif
