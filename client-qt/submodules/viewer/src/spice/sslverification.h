// How the library checks the server's certificate, from group "virt-viewer".
#ifndef VIEWER_SPICE_SSLVERIFICATION_H
#define VIEWER_SPICE_SSLVERIFICATION_H

#include "spicecontext.h"

class QSpiceSession;

/** Sets "pubkey", "cert-subject" (from "verify-cert-subject", else "host-subject"),
 *  the host-name bit of "verify", "ca-file" and "ca".
 *  Host names are checked unless "verify-hostname" is explicitly 0; without a CA
 *  in the settings the default CA file is taken only from the system configuration
 *  folder, never from the working directory. */
void setupSSLVerification(QSpiceSession *session, const SettingsMap &settings);

/** The default CA file below @p systemConfigDir: "Zelto/orva/sasl/server-cert.pem". */
QString defaultCaFile(const QString &systemConfigDir);

#endif
