/* Message catalogue of the library: user-visible texts go through _() or
 * N_() from this header. */
#ifndef ORVA_SPICE_CLIENT_INIT_H
#define ORVA_SPICE_CLIENT_INIT_H

#include <glib.h>
#include <libintl.h>

G_BEGIN_DECLS

#define SPICE_CLIENT_GETTEXT_PACKAGE "orva-client"

#ifndef _
#define _(s) dgettext(SPICE_CLIENT_GETTEXT_PACKAGE, (s))
#endif
#ifndef N_
#define N_(s) (s)
#endif

G_GNUC_INTERNAL gchar *spice_client_get_installation_directory(void);

G_END_DECLS

#endif /* ORVA_SPICE_CLIENT_INIT_H */
