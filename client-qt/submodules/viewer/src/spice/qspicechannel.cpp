#include "qspicechannel.h"

#include "orvahardwareauthtpm.h"
#include "qspicechannelhelper.h"
#include "qspicesession.h"

#include <QtGlobal>

#include <liblog/log.hpp>

#include <spice-client.h>

namespace {
// The texts of the error events are shown to the user (translated in the
// context "QSpiceChannel").
struct EventName {
    int event;
    const char *logName;
    const char *text;
};
const EventName kEvents[] = {
    {0, "SPICE_CHANNEL_NONE", "none"},
    {10, "SPICE_CHANNEL_OPENED", "opened"},
    {11, "SPICE_CHANNEL_SWITCHING", "switching"},
    {12, "SPICE_CHANNEL_CLOSED", "closed"},
    {13, "SPICE_CHANNEL_ESTABLISHED", "established"},
    {20, "SPICE_CHANNEL_ERROR_CONNECT", QT_TRANSLATE_NOOP("QSpiceChannel", "server unavailable")},
    {21, "SPICE_CHANNEL_ERROR_TLS", QT_TRANSLATE_NOOP("QSpiceChannel", "TLS error")},
    {22, "SPICE_CHANNEL_ERROR_LINK", QT_TRANSLATE_NOOP("QSpiceChannel", "link error")},
    {23, "SPICE_CHANNEL_ERROR_AUTH", QT_TRANSLATE_NOOP("QSpiceChannel", "authentication error")},
    {24, "SPICE_CHANNEL_ERROR_IO", QT_TRANSLATE_NOOP("QSpiceChannel", "input/output error")},
};

const char *typeName(SpiceChannel *channel)
{
    return channel != nullptr ? G_OBJECT_TYPE_NAME(channel) : "unknown";
}

int intProperty(gpointer object, const char *name)
{
    gint value = 0;
    g_object_get(object, name, &value, nullptr);
    return value;
}
} // namespace

QSpiceChannel::QSpiceChannel(void *channel, QSpiceSession *session)
    : QSpiceObject(channel)
    , m_session(session)
{
    if (channel == nullptr)
        return;
    m_channelEventHandler =
        g_signal_connect(channel, "channel-event", G_CALLBACK(QSpiceChannelHelper::channelEvent), this);
    m_openFdHandler = g_signal_connect(channel, "open-fd", G_CALLBACK(QSpiceChannelHelper::openFd), this);
    m_disconnectReasonHandler =
        g_signal_connect(channel, "disconnect-reason", G_CALLBACK(QSpiceChannelHelper::disconnectReason), this);
    if (session != nullptr && session->gobject() != nullptr &&
        session->getGProperty<bool>("hardware-authentication-tpm")) {
        g_signal_connect(channel, "tpm-auth-new", G_CALLBACK(QSpiceChannelHelper::tpmAuthNew), this);
        g_signal_connect(channel, "tpm-auth-destroy", G_CALLBACK(QSpiceChannelHelper::tpmAuthDestroy), this);
        m_hardwareAuth = true;
    }
    KSTV_LOG(LOG_INFO2048, "%s:%d created\n", typeName(this->channel()), channelId());
}

QSpiceChannel::~QSpiceChannel()
{
    if (m_gobject != nullptr) {
        if (m_disconnectReasonHandler != 0)
            g_signal_handler_disconnect(m_gobject, m_disconnectReasonHandler);
        g_signal_handler_disconnect(m_gobject, m_openFdHandler);
        g_signal_handler_disconnect(m_gobject, m_channelEventHandler);
        g_signal_handlers_disconnect_matched(m_gobject, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    }
    KSTV_LOG(LOG_INFO2048, "%s:%d destroyed\n", typeName(channel()), m_gobject ? channelId() : -1);
}

int QSpiceChannel::channelType() const
{
    return m_gobject ? intProperty(m_gobject, "channel-type") : 0;
}

int QSpiceChannel::channelId() const
{
    return m_gobject ? intProperty(m_gobject, "channel-id") : -1;
}

bool QSpiceChannel::connectToChannel()
{
    const bool ok = m_gobject != nullptr && spice_channel_connect(channel());
    KSTV_LOG(LOG_INFO2048, "connecting to %s:%d %s\n", typeName(channel()), channelId(), ok ? "on" : "off");
    return ok;
}

const char *QSpiceChannel::getEventText(int event)
{
    for (const EventName &e : kEvents)
        if (e.event == event)
            return e.text;
    return "";
}

const char *QSpiceChannel::getEventLogName(int event)
{
    for (const EventName &e : kEvents)
        if (e.event == event)
            return e.logName;
    return "";
}

int QSpiceChannel::mapPriority(int orvaPriority)
{
    switch (orvaPriority) {
    case 0:
        return 1;
    case 1:
        return 3;
    case 2:
        return 5;
    case 3:
        return 6;
    default:
        return -1;
    }
}

void QSpiceChannel::reportTcpConnection(int type, int id)
{
    const int localPort = intProperty(m_gobject, "local-tcp-port");
    const int remotePort = intProperty(m_gobject, "remote-tcp-port");
    GObject *priorities = nullptr;
    g_object_get(m_gobject, "priorities", &priorities, nullptr);
    int orvaPriority = 255;
    int dscp = 255;
    if (priorities != nullptr) {
        g_object_get(priorities, "orva-priority", &orvaPriority, "dscp", &dscp, nullptr);
        g_object_unref(priorities);
    }
    if (dscp == 255)
        dscp = -1;
    const int priority = mapPriority(orvaPriority);
    KSTV_LOG(LOG_INFO,
             "[orva channel] tcp connection established local-port %d, remote-port %d priority %d dscp %02x\n",
             localPort, remotePort, priority, dscp);
    Q_EMIT tcpConnectionEstablished(type, id, dscp, priority, localPort);
}

void QSpiceChannelHelper::channelEvent(SpiceChannel *channel, int event, void *data)
{
    auto *self = static_cast<QSpiceChannel *>(data);
    if (self == nullptr)
        return;
    const int id = intProperty(channel, "channel-id");
    const int type = intProperty(channel, "channel-type");
    KSTV_LOG(LOG_INFO2048, "channel-event: channel %s:%d, event %s\n", typeName(channel), id,
             QSpiceChannel::getEventLogName(event));
    if (event > 19) {
        const GError *error = spice_channel_get_error(channel);
        if (error != nullptr)
            KSTV_LOG(LOG_ERROR, "channel-event error details: %s\n", kstv::peerText(error->message).c_str());
        Q_EMIT self->errorConnecting(event);
    } else if (event == SPICE_CHANNEL_OPENED) {
        Q_EMIT self->stateChanged(type, id, true);
        self->reportTcpConnection(type, id);
    } else if (event == SPICE_CHANNEL_CLOSED) {
        Q_EMIT self->stateChanged(type, id, false);
    }
}

void QSpiceChannelHelper::openFd(SpiceChannel *, int, void *data)
{
    if (data != nullptr)
        KSTV_LOG(LOG_ERROR, "QSpiceChannelHelper::openFd not implemented yet ..\n");
}

void QSpiceChannelHelper::disconnectReason(SpiceChannel *, int reason, int flags, void *data)
{
    auto *self = static_cast<QSpiceChannel *>(data);
    if (self == nullptr || self->getSession() == nullptr)
        return;
    KSTV_LOG(LOG_INFO8, "QSpiceChannelHelper::disconnectReason reason=%d flags=%02x\n", reason, flags);
    if (flags & 1)
        self->getSession()->setFallbackImpossible();
}

namespace {
OrvaHardwareAuthTpm *tpmOf(QSpiceChannel *self)
{
    if (self == nullptr || self->getSession() == nullptr)
        return nullptr;
    return self->getSession()->getOrvaHardwareAuthTpm();
}

unsigned long long keyOf(const void *wrapper)
{
    return static_cast<unsigned long long>(reinterpret_cast<quintptr>(wrapper));
}
} // namespace

void QSpiceChannelHelper::tpmAuthNew(SpiceChannel *channel, OrvaTPMAuth *auth, void *data)
{
    auto *self = static_cast<QSpiceChannel *>(data);
    OrvaHardwareAuthTpm *tpm = tpmOf(self);
    if (tpm == nullptr || !self->hasHardwareAuth())
        return;
    orva_tpm_auth_set_ready(auth, TRUE);
    g_signal_connect(auth, "start", G_CALLBACK(QSpiceChannelHelper::tpmAuthStart), self);
    g_signal_connect(auth, "step", G_CALLBACK(QSpiceChannelHelper::tpmAuthStep), self);
    const int id = intProperty(channel, "channel-id");
    const int type = intProperty(channel, "channel-type");
    KSTV_LOG(LOG_INFO2048, "tpm-auth new, channel %s:%d\n", typeName(channel), id);
    unsigned long long main = 0;
    if (type == SPICE_CHANNEL_MAIN)
        main = keyOf(self);
    else if (self->getSession()->getMainChannel() != nullptr)
        main = keyOf(self->getSession()->getMainChannel());
    tpm->channel_new(keyOf(self), main);
}

void QSpiceChannelHelper::tpmAuthDestroy(SpiceChannel *channel, OrvaTPMAuth *auth, void *data)
{
    auto *self = static_cast<QSpiceChannel *>(data);
    OrvaHardwareAuthTpm *tpm = tpmOf(self);
    if (tpm == nullptr)
        return;
    // The exchange object may outlive this channel's record: its handlers go too.
    g_signal_handlers_disconnect_matched(auth, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, self);
    KSTV_LOG(LOG_INFO2048, "tpm-auth destroy, channel %s:%d\n", typeName(channel), intProperty(channel, "channel-id"));
    tpm->channel_destroy(keyOf(self));
}

int QSpiceChannelHelper::tpmAuthStart(OrvaTPMAuth *, SpiceChannel *channel, GByteArray *out, void *data)
{
    auto *self = static_cast<QSpiceChannel *>(data);
    OrvaHardwareAuthTpm *tpm = tpmOf(self);
    if (tpm == nullptr)
        return -1;
    KSTV_LOG(LOG_INFO2048, "tpm-auth start, channel %s:%d\n", typeName(channel), intProperty(channel, "channel-id"));
    const int result = tpm->start(keyOf(self), out);
    return result <= 1 ? result : -1;
}

int QSpiceChannelHelper::tpmAuthStep(OrvaTPMAuth *, SpiceChannel *channel, GBytes *in, GByteArray *out, void *data)
{
    auto *self = static_cast<QSpiceChannel *>(data);
    OrvaHardwareAuthTpm *tpm = tpmOf(self);
    if (tpm == nullptr)
        return -1;
    KSTV_LOG(LOG_INFO2048, "tpm-auth step, channel %s:%d, income %d bytes\n", typeName(channel),
             intProperty(channel, "channel-id"), in ? (int)g_bytes_get_size(in) : 0);
    const int result = tpm->step(keyOf(self), in, out);
    return result <= 1 ? result : -1;
}
