/* Library-internal operations of the smart-card manager. */
#ifndef SPICE_SMARTCARD_MANAGER_PRIV_H
#define SPICE_SMARTCARD_MANAGER_PRIV_H

#include <gio/gio.h>

#include "smartcard-manager.h"
#include "spice-session.h"

G_BEGIN_DECLS

#define SPICE_SOFTWARE_READER_NAME "Spice Software Smartcard"

/* Initialises the card emulator for `session` on a worker thread, once per
 * process: later calls complete with TRUE without running it again. */
G_GNUC_INTERNAL void spice_smartcard_manager_init_async (SpiceSession *session, GCancellable *cancellable,
                                                         GAsyncReadyCallback callback, gpointer user_data);
/* Main context: the result of the initialisation; also creates the
 * manager's event source on the default main context when it has none. */
G_GNUC_INTERNAL gboolean spice_smartcard_manager_init_finish (SpiceSession *session, GAsyncResult *result,
                                                              GError **error);

/* The emulator's options text for a software card made from exactly three
 * certificates (NSS nicknames), after the certificate database when one is
 * given: a new string. NULL with no error for any other number of
 * certificates (the emulator's defaults apply), NULL with `error` set when a
 * name or the database cannot be written in the options syntax. */
G_GNUC_INTERNAL gchar *spice_smartcard_manager_build_options (const gchar *db, const gchar *const *certificates,
                                                              GError **error);

G_END_DECLS

#endif
