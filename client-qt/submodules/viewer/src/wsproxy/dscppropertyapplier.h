// DSCP marking of the gateway sockets: the DSCP value of the SPICE channel a
// gateway WebSocket carries goes into the IP header of that WebSocket's
// socket (IP_TOS for IPv4, IPV6_TCLASS for IPv6). A socket is remembered
// while it is open, so that a second marking replaces the first.
#ifndef KSTV_VIEWER_WSPROXY_DSCPPROPERTYAPPLIER_H
#define KSTV_VIEWER_WSPROXY_DSCPPROPERTYAPPLIER_H

#include <QAbstractSocket>
#include <QMap>
#include <QObject>
#include <QSharedPointer>

class QTcpSocket;

/** One marked socket. */
class QosFlow
{
public:
    ~QosFlow();
    bool attach(qintptr socket, int dscp, int trafficType);
    static int trafficTypeOf(int dscp);
    static const char *trafficTypeName(int type);

private:
    qintptr socket = -1;
    int level = 0;
    int option = 0;
    int originalValue = 0;
    bool attached = false;
};

class DscpPropertyApplier : public QObject
{
    Q_OBJECT
public:
    explicit DscpPropertyApplier(QObject *parent = nullptr);
    void applyDscpAndPriority(QTcpSocket *socket, int dscp, int priority);
    void applyDscp(QTcpSocket *socket, int dscp);
    int flowCount() const { return flows.size(); }

private Q_SLOTS:
    void onSocketStateChanged(QAbstractSocket::SocketState state);
    void onSocketDestroyed();

private:
    QMap<quint64, QSharedPointer<QosFlow>> flows;
};

#endif
