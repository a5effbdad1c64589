#include "rail_channel.h"

#include "context_registry.h"

#include "entrypoints.h"
#include "rail.h"

#include <QMutexLocker>
#include <QTimer>

#include <freerdp/client/channels.h>
#include <freerdp/client/rail.h>
#include <freerdp/log.h>
#include <freerdp/rail.h>

#include <cinttypes>
#include <cstring>

#define TAG "RAIL"

namespace {
ContextRegistry<RailChannel> &channels()
{
    static ContextRegistry<RailChannel> registry;
    return registry;
}
} // namespace

RailChannel::RailChannel(QObject *parent) : QObject(parent)
{
    qRegisterMetaType<Rail *>("Rail*");
    qRegisterMetaType<const Rail *>("const Rail*");
    qRegisterMetaType<QVector<int>>("QVector<int>");
    qRegisterMetaType<QMargins>("QMargins");
    qRegisterMetaType<Qt::WindowFlags>("Qt::WindowFlags");
}

RailChannel::~RailChannel()
{
    detach();
}

RailChannel *RailChannel::forContext(void *context)
{
    return channels().find(context);
}

Rail *RailChannel::railOf(rdpContext *context)
{
    RailChannel *self = forContext(context);
    return self ? self->m_rail.data() : nullptr;
}

void RailChannel::attach(EntryPoints *engine)
{
    detach();
    if (!engine || !engine->context())
        return;
    m_context = engine->context();
    m_engine = engine;
    channels().add(m_context, this);
    // The language bar is not shown: the handshake does not announce it.
    freerdp_settings_set_bool(m_context->settings, FreeRDP_RemoteAppLanguageBarSupported, FALSE);
    rdpWindowUpdate *window = m_context->update ? m_context->update->window : nullptr;
    if (window) {
        window->WindowCreate = &RailChannel::windowCreate;
        window->WindowUpdate = &RailChannel::windowUpdate;
        window->WindowDelete = &RailChannel::windowDelete;
        window->WindowIcon = &RailChannel::windowIcon;
        window->WindowCachedIcon = &RailChannel::windowCachedIcon;
        window->NotifyIconCreate = &RailChannel::notifyIconCreate;
        window->NotifyIconUpdate = &RailChannel::notifyIconUpdate;
        window->NotifyIconDelete = &RailChannel::notifyIconDelete;
        window->MonitoredDesktop = &RailChannel::monitoredDesktop;
        window->NonMonitoredDesktop = &RailChannel::nonMonitoredDesktop;
    }
    PubSub_SubscribeChannelConnected(m_context->pubSub, &RailChannel::onChannelConnected);
    PubSub_SubscribeChannelDisconnected(m_context->pubSub, &RailChannel::onChannelDisconnected);
    PubSub_SubscribeActivated(m_context->pubSub, &RailChannel::onActivated);
    m_remoteApplicationMode = freerdp_settings_get_bool(m_context->settings, FreeRDP_RemoteApplicationMode);
    if (freerdp *instance = m_context->instance) {
        m_chainedLogonErrorInfo = instance->LogonErrorInfo;
        instance->LogonErrorInfo = &RailChannel::logonErrorInfo;
    }
}

void RailChannel::detach()
{
    if (!m_context)
        return;
    PubSub_UnsubscribeChannelConnected(m_context->pubSub, &RailChannel::onChannelConnected);
    PubSub_UnsubscribeChannelDisconnected(m_context->pubSub, &RailChannel::onChannelDisconnected);
    PubSub_UnsubscribeActivated(m_context->pubSub, &RailChannel::onActivated);
    if (m_context->instance && m_context->instance->LogonErrorInfo == &RailChannel::logonErrorInfo)
        m_context->instance->LogonErrorInfo = m_chainedLogonErrorInfo;
    m_chainedLogonErrorInfo = nullptr;
    channels().remove(m_context);
    m_context = nullptr;
}

void RailChannel::setScreenWorkAreas(const QList<QRect> &areas)
{
    QMutexLocker lock(&m_areasMutex);
    m_workAreas = areas;
}

QList<QRect> RailChannel::screenWorkAreas() const
{
    QMutexLocker lock(&m_areasMutex);
    return m_workAreas;
}

void RailChannel::sendWorkAreas()
{
    if (!m_rail)
        return;
    for (const QRect &a : screenWorkAreas())
        m_rail->sendClientSystemParamWorkArea(ushort(a.left()), ushort(a.top()), ushort(a.right() + 1),
                                              ushort(a.bottom() + 1));
}

void RailChannel::onChannelConnected(void *context, const ChannelConnectedEventArgs *e)
{
    RailChannel *self = forContext(context);
    if (!self || !e || !e->name || strcmp(e->name, RAIL_SVC_CHANNEL_NAME) != 0 || !e->pInterface)
        return;
    rdpContext *rdp = static_cast<rdpContext *>(context);
    auto *rail = new Rail(*static_cast<RailClientContext *>(e->pInterface), *rdp->settings);
    self->m_rail = rail;
    // Both run on the FreeRDP thread, where the Rail lives.
    connect(rail, &Rail::arcCompleted, rail, [self] { self->sendWorkAreas(); }, Qt::DirectConnection);
    connect(rail, &Rail::closeConnection, rail, [rdp] { freerdp_abort_connect_context(rdp); },
            Qt::DirectConnection);
    connect(rail, &Rail::serverHandshakeReceived, rail, [self] { self->m_handshaken = true; }, Qt::DirectConnection);
    WLog_INFO(TAG, "rail channel connected");
    Q_EMIT self->railConnected(rail);
}

void RailChannel::onChannelDisconnected(void *context, const ChannelDisconnectedEventArgs *e)
{
    RailChannel *self = forContext(context);
    if (!e || !e->name || strcmp(e->name, RAIL_SVC_CHANNEL_NAME) != 0)
        return;
    if (e->pInterface)
        static_cast<RailClientContext *>(e->pInterface)->custom = nullptr;
    if (!self || !self->m_rail)
        return;
    Rail *rail = self->m_rail;
    self->m_rail = nullptr;
    // FreeRDP frees the channel's context once its channels are closed, before
    // the deferred deletion runs.
    rail->releaseChannel();
    Q_EMIT self->railDisconnected(rail);
    rail->deleteLater();
}

void RailChannel::onActivated(void *context, const ActivatedEventArgs *e)
{
    RailChannel *self = forContext(context);
    if (!self || !e || !self->m_remoteApplicationMode || !self->m_engine)
        return;
    // The rail channel "connects" whether or not the server speaks RemoteApp: only its
    // handshake tells. A server that sends none shows its desktop instead.
    self->m_handshaken = false;
    const int activation = ++self->m_activations;
    // In the engine's context (its thread), and the channel looked up again: either may be gone.
    QTimer::singleShot(kHandshakeWaitMs, self->m_engine.data(), [context, activation] {
        RailChannel *channel = forContext(context);
        if (!channel || activation != channel->m_activations || channel->m_handshaken)
            return;
        channel->fallBackToDesktop("no RemoteApp handshake from the server");
    });
}

int RailChannel::logonErrorInfo(freerdp *instance, UINT32 data, UINT32 type)
{
    RailChannel *self = instance ? forContext(instance->context) : nullptr;
    if (!self)
        return -1;
    WLog_INFO(TAG, "logon error info: data 0x%08" PRIX32 ", type 0x%08" PRIX32, data, type);
    const int chained = self->m_chainedLogonErrorInfo ? self->m_chainedLogonErrorInfo(instance, data, type) : 1;
    // LOGON_MSG_SESSION_CONTINUE: the logon goes on.
    if (type == 0xFFFFFFFE)
        return 0;
    if (self->m_remoteApplicationMode) {
        self->fallBackToDesktop("a logon error in RemoteApp mode");
        return 0;
    }
    return chained;
}

void RailChannel::fallBackToDesktop(const char *reason)
{
    if (!m_remoteApplicationMode)
        return;
    WLog_INFO(TAG, "Rail will try to turn on desktop mode! (%s)", reason);
    Q_EMIT turnOnDesktopMode();
}

BOOL RailChannel::windowCreate(rdpContext *context, const WINDOW_ORDER_INFO *info, const WINDOW_STATE_ORDER *state)
{
    Rail *rail = railOf(context);
    return rail ? rail->windowCreate(info, state) : TRUE;
}

BOOL RailChannel::windowUpdate(rdpContext *context, const WINDOW_ORDER_INFO *info, const WINDOW_STATE_ORDER *state)
{
    Rail *rail = railOf(context);
    return rail ? rail->windowUpdate(info, state) : TRUE;
}

BOOL RailChannel::windowDelete(rdpContext *context, const WINDOW_ORDER_INFO *info)
{
    Rail *rail = railOf(context);
    return rail ? rail->windowDelete(info) : TRUE;
}

// Icons and notification-area icons are not shown.
BOOL RailChannel::windowIcon(rdpContext *, const WINDOW_ORDER_INFO *, const WINDOW_ICON_ORDER *)
{
    return TRUE;
}

BOOL RailChannel::windowCachedIcon(rdpContext *, const WINDOW_ORDER_INFO *, const WINDOW_CACHED_ICON_ORDER *)
{
    return TRUE;
}

BOOL RailChannel::notifyIconCreate(rdpContext *, const WINDOW_ORDER_INFO *, const NOTIFY_ICON_STATE_ORDER *)
{
    return TRUE;
}

BOOL RailChannel::notifyIconUpdate(rdpContext *, const WINDOW_ORDER_INFO *, const NOTIFY_ICON_STATE_ORDER *)
{
    return TRUE;
}

BOOL RailChannel::notifyIconDelete(rdpContext *, const WINDOW_ORDER_INFO *)
{
    return TRUE;
}

BOOL RailChannel::monitoredDesktop(rdpContext *context, const WINDOW_ORDER_INFO *info,
                                   const MONITORED_DESKTOP_ORDER *desktop)
{
    Rail *rail = railOf(context);
    return rail ? rail->monitoredDesktop(info, desktop) : TRUE;
}

BOOL RailChannel::nonMonitoredDesktop(rdpContext *context, const WINDOW_ORDER_INFO *info)
{
    Rail *rail = railOf(context);
    return rail ? rail->nonMonitoredDesktop(info) : TRUE;
}
