// The proxy program in front of a viewer: a local port, the proxy's INI
// file and its options.
#ifndef KSTV_LAUNCHERS_REMOTEVIEWERWSP_H
#define KSTV_LAUNCHERS_REMOTEVIEWERWSP_H

#include "launchers/remoteviewer.h"

/**
 * The proxy listens on the loopback address unless the setting
 * Global/PaneProxyIniHost names another host: the tunnel carries a workplace
 * session and is meant for the viewer on this computer only.
 */
class RemoteViewerWSP : public RemoteViewer
{
public:
    RemoteViewerWSP();

    /** False when no port from firstPort to lastPort is free or the INI file was not written. */
    bool prepare() override;

    /**
     * The host the viewer connects to for the proxy's port: the listen host
     * itself, or the loopback address of its family when the proxy listens
     * on every address ("0.0.0.0" gives "127.0.0.1", "::" gives "::1").
     * IPv6 addresses come without brackets.
     */
    QString viewerHost() const;
    /** "host:port" for @p host and @p port, with brackets round an IPv6 address ("[::1]:5000"). */
    static QString hostAndPort(const QString &host, quint16 port);

    static constexpr quint16 firstPort = 5000;
    static constexpr quint16 lastPort = 6000;

    QString proxyUrl;
    QString listenHost;
    quint16 listenPort = 0;
};

#endif
