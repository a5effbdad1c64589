#include "clipboard_channel.h"

#include "context_registry.h"

#include "clipboard.h"
#include "entrypoints.h"


#include <freerdp/client/channels.h>
#include <freerdp/client/cliprdr.h>
#include <freerdp/event.h>
#include <freerdp/log.h>

#define TAG "EntryPoints"

namespace {
ContextRegistry<ClipboardChannel> &channels()
{
    static ContextRegistry<ClipboardChannel> registry;
    return registry;
}
} // namespace

ClipboardChannel::ClipboardChannel(QObject *parent) : QObject(parent)
{
    qRegisterMetaType<Clipboard *>("Clipboard*");
    qRegisterMetaType<const Clipboard *>("const Clipboard*");
}

ClipboardChannel::~ClipboardChannel()
{
    detach();
    qDeleteAll(m_retired);
}

ClipboardChannel *ClipboardChannel::forContext(void *context)
{
    return channels().find(context);
}

void ClipboardChannel::attach(EntryPoints *engine)
{
    detach();
    if (!engine || !engine->context())
        return;
    m_context = engine->context();
    channels().add(m_context, this);
    PubSub_SubscribeChannelConnected(m_context->pubSub, &ClipboardChannel::onChannelConnected);
    PubSub_SubscribeChannelDisconnected(m_context->pubSub, &ClipboardChannel::onChannelDisconnected);
}

void ClipboardChannel::setPolicy(const QString &sizeLimit, const QString &filterRestrict, const QString &filter)
{
    m_sizeLimit = sizeLimit;
    m_filterRestrict = filterRestrict;
    m_filter = filter;
}

void ClipboardChannel::detach()
{
    if (!m_context)
        return;
    PubSub_UnsubscribeChannelConnected(m_context->pubSub, &ClipboardChannel::onChannelConnected);
    PubSub_UnsubscribeChannelDisconnected(m_context->pubSub, &ClipboardChannel::onChannelDisconnected);
    channels().remove(m_context);
    m_context = nullptr;
}

void ClipboardChannel::onChannelConnected(void *context, const ChannelConnectedEventArgs *e)
{
    ClipboardChannel *self = forContext(context);
    if (!self || !e || !e->name || strcmp(e->name, CLIPRDR_SVC_CHANNEL_NAME) != 0 || !e->pInterface)
        return;
    auto *clipboard = new Clipboard(*static_cast<CliprdrClientContext *>(e->pInterface));
    // The policy holds before the server's first message reaches the clipboard.
    if (!self->m_sizeLimit.isEmpty())
        setClipboardSizeLimit(clipboard->synchronizer, self->m_sizeLimit);
    if (!self->m_filterRestrict.isEmpty())
        setClipboardFilterRestrict(clipboard->synchronizer, self->m_filterRestrict);
    if (!self->m_filter.isEmpty())
        setClipboardFilter(clipboard->synchronizer, self->m_filter);
    self->m_clipboard = clipboard;
    connect(clipboard, &Clipboard::ready, self, &ClipboardChannel::clipboardReady);
    WLog_INFO(TAG, "clipboard channel connected");
    Q_EMIT self->clipboardConnected(clipboard);
}

void ClipboardChannel::onChannelDisconnected(void *context, const ChannelDisconnectedEventArgs *e)
{
    ClipboardChannel *self = forContext(context);
    if (!e || !e->name || strcmp(e->name, CLIPRDR_SVC_CHANNEL_NAME) != 0)
        return;
    if (e->pInterface)
        static_cast<CliprdrClientContext *>(e->pInterface)->custom = nullptr;
    if (!self || !self->m_clipboard)
        return;
    Clipboard *clipboard = self->m_clipboard;
    self->m_clipboard = nullptr;
    clipboard->detach();
    Q_EMIT self->clipboardDisconnected(clipboard);
    // Kept until the channel object goes (after the FreeRDP thread ended):
    // the GUI thread may still have this clipboard's connect notice queued,
    // and must not receive a pointer to a deleted object.
    self->m_retired.append(clipboard);
}
