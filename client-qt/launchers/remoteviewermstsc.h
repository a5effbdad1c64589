// Microsoft's Remote Desktop client: a ".rdp" file. The program does not
// run on Linux; the file is still written in its format.
#ifndef KSTV_LAUNCHERS_REMOTEVIEWERMSTSC_H
#define KSTV_LAUNCHERS_REMOTEVIEWERMSTSC_H

#include "launchers/remoteviewer.h"

/**
 * The password line carries the password protected for the current user;
 * where no such protection exists (Linux) it is written empty. The server is
 * authenticated ("authentication level:i:2") unless the user chose to ignore
 * certificate errors.
 */
class RemoteViewerMSTSC : public RemoteViewerConnectionInfo
{
public:
    RemoteViewerMSTSC();

    static RemoteViewerMSTSC *create(const KestravonRestApi_4_0_0_connectionInfo &info, const QString &apiVersion);

    TranslatableText displayName() const override;
    /** False (nothing written) when a value holds a line break or the file cannot be written. */
    bool prepare() override;
};

#endif
