// The suite's own viewer for RDP transports: one "rdp" URL argument, or from
// viewer 7.0 the URL sealed into a one-line "kvd" parameter file
// ("kstv_viewer_data=<token>") whose path is the argument.
#ifndef KSTV_LAUNCHERS_REMOTEVIEWERKESTRAVONRDP_H
#define KSTV_LAUNCHERS_REMOTEVIEWERKESTRAVONRDP_H

#include "launchers/remoteviewer.h"

/**
 * Secrets (password, PIN, reconnect token) reach the viewer only inside the
 * sealed URL, and the sealed URL only in a parameter file readable by the
 * user alone (the token carries its own key, so it never goes on a command
 * line or into the log): a viewer older than 7.0, which takes the plain URL
 * on its command line, gets none of them and asks the user. Every query
 * value is percent-encoded in full.
 */
class RemoteViewerKestravonRDP : public RemoteViewerConnectionInfo
{
public:
    RemoteViewerKestravonRDP();

    static RemoteViewerKestravonRDP *create(const KestravonRestApi_4_0_0_connectionInfo &info,
                                            const QString &apiVersion);

    TranslatableText displayName() const override;
    bool prepare() override;
};

#endif
