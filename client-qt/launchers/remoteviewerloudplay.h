// The Loudplay streaming client: its configuration file, unpacked from the
// connection information with the log path pointed at the client's log
// folder. The program does not run on Linux; the file is still written.
#ifndef KSTV_LAUNCHERS_REMOTEVIEWERLOUDPLAY_H
#define KSTV_LAUNCHERS_REMOTEVIEWERLOUDPLAY_H

#include "launchers/remoteviewer.h"

class RemoteViewerLoudplay : public RemoteViewerConnectionInfo
{
public:
    RemoteViewerLoudplay();

    static RemoteViewerLoudplay *create(const KestravonRestApi_4_0_0_connectionInfo &info,
                                        const QString &apiVersion);

    TranslatableText displayName() const override;
    /** False when the configuration does not unpack or the file cannot be written. */
    bool prepare() override;

    /** Member names whose values the logged copy masks. */
    static QStringList secretKeys();
};

#endif
