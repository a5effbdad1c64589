#include "qspiceportchannel.h"

#include "qspicesession.h"

#include <QPointer>

#include <liblog/log.hpp>

#include <spice-client.h>

#include <cstdlib>

const char *const QSpicePortChannel::kStreamPortName = "org.spice-space.stream.0";

namespace {
struct WriteContext {
    void *data;
    QPointer<QSpicePortChannel> port;
};

int channelTypeOf(gpointer channel)
{
    gint type = 0;
    g_object_get(channel, "channel-type", &type, nullptr);
    return type;
}
} // namespace

class QSpicePortChannelHelper
{
public:
    static void portData(SpiceChannel *channel, gpointer data, gint size, void *user)
    {
        auto *self = static_cast<QSpicePortChannel *>(user);
        if (self == nullptr || data == nullptr || size <= 0)
            return;
        gchar *name = nullptr;
        g_object_get(channel, "port-name", &name, nullptr);
        if (name == nullptr)
            return;
        if (g_ascii_strcasecmp(name, "kstv_pcsc") == 0) {
            const auto &write = self->getSession()->context().writeToSmartcard;
            if (self->smartcardForwarding.load() && write)
                write(data, size);
        } else if (g_ascii_strcasecmp(name, "kstv_printer") == 0) {
            Q_EMIT self->newPrintFrame(data, size);
        }
        g_free(name);
    }
    static void portEvent(SpiceChannel *, gint event, void *user)
    {
        if (auto *self = static_cast<QSpicePortChannel *>(user))
            Q_EMIT self->portEvent(event);
    }
    static void notifyPortName(SpiceChannel *channel, GParamSpec *, void *user)
    {
        auto *self = static_cast<QSpicePortChannel *>(user);
        if (self == nullptr || channelTypeOf(channel) == SPICE_CHANNEL_WEBDAV)
            return;
        gint id = -1;
        gchar *name = nullptr;
        g_object_get(channel, "channel-id", &id, "port-name", &name, nullptr);
        if (name == nullptr)
            return;
        self->m_id = id;
        self->m_name = QString::fromUtf8(name);
        KSTV_LOG(LOG_INFO, "port '%s' name changed\n", kstv::peerText(name).c_str());
        if (g_ascii_strcasecmp(name, QSpicePortChannel::kStreamPortName) == 0)
            Q_EMIT self->setExtraDisplayAlias(id);
        else
            Q_EMIT self->portChannelName(id, self->m_name);
        g_free(name);
    }
    static void notifyPortOpened(SpiceChannel *channel, GParamSpec *, void *user)
    {
        auto *self = static_cast<QSpicePortChannel *>(user);
        if (self == nullptr || channelTypeOf(channel) == SPICE_CHANNEL_WEBDAV)
            return;
        gint id = -1;
        gchar *name = nullptr;
        gboolean opened = FALSE;
        g_object_get(channel, "channel-id", &id, "port-name", &name, "port-opened", &opened, nullptr);
        if (name == nullptr)
            return;
        self->m_opened = opened != 0;
        Q_EMIT self->portChannelOpened(id, self->m_opened);
        KSTV_LOG(LOG_INFO, "port '%s' %s\n", kstv::peerText(name).c_str(), opened ? "opened" : "closed");
        if (opened && g_ascii_strcasecmp(name, QSpicePortChannel::kStreamPortName) == 0)
            KSTV_LOG(LOG_INFO, "starting extra display\n");
        g_free(name);
    }
    static void writeFinished(GObject *source, GAsyncResult *result, gpointer user)
    {
        auto *context = static_cast<WriteContext *>(user);
        GError *error = nullptr;
        const gssize written = spice_port_channel_write_finish(SPICE_PORT_CHANNEL(source), result, &error);
        QString message;
        if (error != nullptr) {
            KSTV_LOG(LOG_ERROR, "error writing data to port channel: (%d): %s\n", error->code, error->message);
            message = QString::fromUtf8(error->message);
            g_error_free(error);
        } else {
            KSTV_LOG(LOG_DEBUG, "successully wrote %ld bytes to port channel\n", (long)written);
        }
        free(context->data);
        if (context->port)
            Q_EMIT context->port->writeFinished(message.isNull() ? (qint64)written : -1, message);
        delete context;
    }
};

QSpicePortChannel::QSpicePortChannel(void *channel, QSpiceSession *session)
    : QSpiceChannel(channel, session)
{
    g_signal_connect(channel, "port-data", G_CALLBACK(QSpicePortChannelHelper::portData), this);
    g_signal_connect(channel, "port-event", G_CALLBACK(QSpicePortChannelHelper::portEvent), this);
    g_signal_connect(channel, "notify::port-name", G_CALLBACK(QSpicePortChannelHelper::notifyPortName), this);
    g_signal_connect(channel, "notify::port-opened", G_CALLBACK(QSpicePortChannelHelper::notifyPortOpened), this);
    connect(this, &QSpicePortChannel::asyncWrite, this, &QSpicePortChannel::onAsyncWrite);
}

QSpicePortChannel::~QSpicePortChannel()
{
    Q_EMIT aboutToBeDestroyed();
}

void QSpicePortChannel::onAsyncWrite(void *data, size_t size)
{
    if (m_gobject == nullptr) {
        free(data);
        Q_EMIT writeFinished(-1, QStringLiteral("the port is gone"));
        return;
    }
    auto *context = new WriteContext{data, this};
    spice_port_channel_write_async(SPICE_PORT_CHANNEL(m_gobject), data, size, nullptr,
                                   QSpicePortChannelHelper::writeFinished, context);
}

void QSpicePortChannel::sendPrintFrame(void *data, size_t size)
{
    totalBytesWritten += (qint64)size;
    Q_EMIT asyncWrite(data, size);
}

void QSpicePortChannel::writePcsc(QSpicePortChannel *port, void *data, size_t size)
{
    if (port == nullptr) {
        free(data);
        return;
    }
    port->totalBytesWritten += (qint64)size;
    Q_EMIT port->asyncWrite(data, size);
}

bool QSpicePortChannel::startPcsc(bool verbose)
{
    const auto &start = getSession()->context().startPcsc;
    return start ? start(verbose, this) : false;
}

void QSpicePortChannel::stopPcsc()
{
    const auto &stop = getSession()->context().stopPcsc;
    if (stop)
        stop();
}
