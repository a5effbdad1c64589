// FreeRDP's X client as an outside viewer: the command line in FreeRDP 2 or
// FreeRDP 3 syntax.
#ifndef KSTV_LAUNCHERS_REMOTEVIEWERFREERDP_H
#define KSTV_LAUNCHERS_REMOTEVIEWERFREERDP_H

#include "launchers/remoteviewer.h"

#include <QList>

/**
 * Builds FreeRDP's command line from the connection information, the broker's
 * policies and the sign-in data. The password or smart-card PIN never goes on
 * the command line: "/from-stdin:force" makes FreeRDP read it from its
 * standard input, which prepare() leaves in standardInput (a password is
 * passed only with a user name, which FreeRDP would otherwise ask for first).
 * The server certificate is checked ("/cert:deny": refuse rather than ask)
 * unless the user chose to ignore certificate errors.
 *
 * prepare() fails only for a secret with a line break, which standard input
 * cannot carry; everything else unusable is logged and left out.
 */
class RemoteViewerFreeRDP : public RemoteViewerConnectionInfo
{
public:
    /** [FreeRDP 3], or [FreeRDP 3, FreeRDP 2] when the two search different programs. Caller owns them. */
    static QList<RemoteViewerFreeRDP *> createCandidates(const KestravonRestApi_4_0_0_connectionInfo &info,
                                                         const QString &apiVersion);

    VersionNumber version() const override;
    TranslatableText displayName() const override;
    bool prepare() override;

    /** "vvvv:pppp" entries of a USB filter rule list ("class,vendor,product,version,allow|..."). */
    static QStringList usbFilterDevices(const QString &rules);

    bool freeRdp3 = true;

protected:
    RemoteViewerFreeRDP();
};

class RemoteViewerFreeRDP2 : public RemoteViewerFreeRDP
{
public:
    RemoteViewerFreeRDP2();
};

class RemoteViewerFreeRDP3 : public RemoteViewerFreeRDP
{
public:
    RemoteViewerFreeRDP3();
};

#endif
