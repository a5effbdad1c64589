// The suite's own viewer for SPICE and Orva-SPICE transports, started with a
// viewer parameter file: plain ("vv", groups "[virt-viewer]" and
// "[kestravon]") or, from viewer 7.0, sealed into one line ("kvd").
#ifndef KSTV_LAUNCHERS_REMOTEVIEWERKESTRAVONSPICE_H
#define KSTV_LAUNCHERS_REMOTEVIEWERKESTRAVONSPICE_H

#include "launchers/remoteviewer.h"

class RemoteViewerKestravonSPICE : public RemoteViewerConnectionInfo
{
public:
    RemoteViewerKestravonSPICE();

    static RemoteViewerKestravonSPICE *create(const KestravonRestApi_4_0_0_connectionInfo &info,
                                              const QString &apiVersion);

    TranslatableText displayName() const override;
    /** False (nothing written) when a value holds a line break or the file cannot be written. */
    bool prepare() override;

    /** The key that carries the sealed plain text in a "kvd" file. */
    static QString sealedKey() { return QStringLiteral("kstv_viewer_data"); }
};

#endif
