// The suite's own viewer for RDP transports: one "rdp" URL argument, sealed
// into a "kstv://viewer?data=" URL for viewers from 7.0.
#ifndef KSTV_LAUNCHERS_REMOTEVIEWERKESTRAVONRDP_H
#define KSTV_LAUNCHERS_REMOTEVIEWERKESTRAVONRDP_H

#include "launchers/remoteviewer.h"

/**
 * Secrets (password, PIN, reconnect token) reach the viewer only inside the
 * sealed URL: a viewer older than 7.0, which takes the plain URL on its
 * command line, gets none of them and asks the user.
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
