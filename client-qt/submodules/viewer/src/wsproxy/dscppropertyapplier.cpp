#include "wsproxy/dscppropertyapplier.h"

#include <liblog/log.hpp>

#include <QTcpSocket>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

namespace {
// Traffic classes, by the names the log has always used for them.
enum TrafficType { BestEffort = 0, Background = 1, ExcellentEffort = 2, AudioVideo = 3, Voice = 4, Control = 5 };
} // namespace

int QosFlow::trafficTypeOf(int dscp)
{
    dscp &= 0x3f;
    if (dscp <= 7)
        return BestEffort;
    if (dscp <= 17)
        return Background;
    if (dscp <= 25)
        return ExcellentEffort;
    if (dscp <= 33)
        return Control;
    if (dscp == 46)
        return Voice;
    if (dscp <= 47)
        return AudioVideo;
    return Control;
}

const char *QosFlow::trafficTypeName(int type)
{
    switch (type) {
    case BestEffort: return "QOSTrafficTypeBestEffort";
    case Background: return "QOSTrafficTypeBackground";
    case ExcellentEffort: return "QOSTrafficTypeExcellentEffort";
    case AudioVideo: return "QOSTrafficTypeAudioVideo";
    case Voice: return "QOSTrafficTypeVoice";
    case Control: return "QOSTrafficTypeControl";
    default: return "QOSTrafficTypeUnknown";
    }
}

bool QosFlow::attach(qintptr sd, int dscp, int trafficType)
{
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(int(sd), reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        KSTV_LOG(LOG_WARNING, "QoS Linux: can't apply traffic type, sock = %llu, traffic type = %d (%s), dscp = %d\n",
                 (unsigned long long)sd, trafficType, trafficTypeName(trafficType), dscp);
        return false;
    }
    if (addr.ss_family == AF_INET6) {
        level = IPPROTO_IPV6;
        option = IPV6_TCLASS;
    } else {
        level = IPPROTO_IP;
        option = IP_TOS;
    }
    socklen_t optLen = sizeof originalValue;
    if (getsockopt(int(sd), level, option, &originalValue, &optLen) != 0)
        originalValue = 0;
    // DSCP is the upper six bits of the traffic class; the ECN bits stay.
    const int value = (dscp << 2) | (originalValue & 0x3);
    if (setsockopt(int(sd), level, option, &value, sizeof value) != 0) {
        KSTV_LOG(LOG_INFO8, "QoS Linux: can't apply dscp, sock = %llu, dscp = %d: %s\n", (unsigned long long)sd, dscp,
                 std::strerror(errno));
        return false;
    }
    socket = sd;
    attached = true;
    KSTV_LOG(LOG_INFO, "QoS Linux: applied dscp, sock = %llu, traffic type = %d (%s), dscp = %d\n",
             (unsigned long long)sd, trafficType, trafficTypeName(trafficType), dscp);
    return true;
}

QosFlow::~QosFlow()
{
    if (!attached)
        return;
    // The mark stays with the socket: by now its descriptor may be closed and
    // its number taken by another socket, which must not be touched.
    KSTV_LOG(LOG_DEBUG, "QoS Linux: socket detach, sock = %llu\n", (unsigned long long)socket);
}

DscpPropertyApplier::DscpPropertyApplier(QObject *parent) : QObject(parent) {}

void DscpPropertyApplier::applyDscpAndPriority(QTcpSocket *socket, int dscp, int)
{
    applyDscp(socket, dscp);
}

void DscpPropertyApplier::applyDscp(QTcpSocket *socket, int dscp)
{
    const qintptr sd = socket ? socket->socketDescriptor() : -1;
    if (sd == -1) {
        KSTV_LOG(LOG_WARNING, "can't apply dscp, socket descriptor invalid\n");
        return;
    }
    if (dscp < 0) {
        KSTV_LOG(LOG_DEBUG, "can't apply dscp, sock = %llu, dscp not present\n", (unsigned long long)sd);
        return;
    }
    const quint64 key = quint64(quintptr(socket));
    flows.remove(key);
    const int value = dscp & 0x3f;
    QSharedPointer<QosFlow> flow(new QosFlow);
    if (!flow->attach(sd, value, QosFlow::trafficTypeOf(value)))
        return;
    flows.insert(key, flow);
    connect(socket, &QObject::destroyed, this, &DscpPropertyApplier::onSocketDestroyed, Qt::UniqueConnection);
    connect(socket, &QAbstractSocket::stateChanged, this, &DscpPropertyApplier::onSocketStateChanged,
            Qt::UniqueConnection);
}

void DscpPropertyApplier::onSocketStateChanged(QAbstractSocket::SocketState state)
{
    if (state == QAbstractSocket::UnconnectedState || state == QAbstractSocket::ClosingState)
        flows.remove(quint64(quintptr(sender())));
}

void DscpPropertyApplier::onSocketDestroyed()
{
    flows.remove(quint64(quintptr(sender())));
}
