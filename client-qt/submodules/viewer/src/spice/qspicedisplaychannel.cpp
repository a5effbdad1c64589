#include "qspicedisplaychannel.h"

#include "qspicecursorchannel.h"

#include "glibthread.h"

#include <liblog/log.h>

namespace {
int channelIdOf(gpointer channel)
{
    gint id = -1;
    g_object_get(channel, "channel-id", &id, nullptr);
    return id;
}
} // namespace

class QSpiceDisplayHelper
{
public:
    static void primaryCreate(SpiceChannel *channel, gint format, gint width, gint height, gint stride, gint,
                              gpointer pixels, void *data)
    {
        auto *self = static_cast<QSpiceDisplayChannel *>(data);
        if (self == nullptr)
            return;
        KSTV_LOG(LOG_INFO, "displayPrimaryCreate: id:%d, %dx%d \n", channelIdOf(channel), width, height);
        QImage::Format imageFormat;
        if (format == 16)
            imageFormat = QImage::Format_RGB555;
        else if (format == 32)
            imageFormat = QImage::Format_RGB32;
        else
            imageFormat = QImage::Format_Invalid;
        self->retirePrimary();
        if (imageFormat == QImage::Format_Invalid || pixels == nullptr) {
            Q_EMIT self->displayPrimaryDestroy();
            return;
        }
        // Read-only over the library's pixels: a reader that would write detaches a copy of its own.
        self->m_primaryImage =
            new QImage(static_cast<const uchar *>(pixels), width, height, stride, imageFormat);
        self->m_guard = std::make_shared<PixelGuard>(&GLibThread::surfaceLock());
        Q_EMIT self->primaryImageCreated(*self->m_primaryImage, self->m_guard);
        if (self->m_bandwidth > 0) {
            KSTV_LOG(LOG_INFO, "display-bandwidth set to: %d\n", self->m_bandwidth);
            spice_display_set_target_bitrate(SPICE_DISPLAY_CHANNEL(channel), self->m_bandwidth);
        }
    }
    static void invalidate(SpiceChannel *channel, gint x, gint y, gint w, gint h, void *data)
    {
        auto *self = static_cast<QSpiceDisplayChannel *>(data);
        if (self == nullptr || self->m_primaryImage == nullptr)
            return;
        KSTV_LOG(LOG_DEBUG, "displayInvalidate: id:%d, (%d, %d, %d, %d)\n", channelIdOf(channel), x, y, w, h);
        self->m_dirty = self->m_dirty.united(QRect(x, y, w, h));
    }
    static void primaryDestroy(SpiceChannel *channel, void *data)
    {
        auto *self = static_cast<QSpiceDisplayChannel *>(data);
        if (self == nullptr)
            return;
        KSTV_LOG(LOG_INFO, "displayPrimaryDestroy: id:%d\n", channelIdOf(channel));
        self->retirePrimary();
        Q_EMIT self->displayPrimaryDestroy();
    }
    static void mark(SpiceChannel *channel, gint mark, void *data)
    {
        auto *self = static_cast<QSpiceDisplayChannel *>(data);
        if (self == nullptr)
            return;
        KSTV_LOG(LOG_INFO, "displayMark: id:%d, mark:%d\n", channelIdOf(channel), mark);
        self->m_primary.marked = mark;
        Q_EMIT self->displayMark(mark);
    }
    static void glDraw(SpiceChannel *channel, guint, guint, guint, guint, void *data)
    {
        if (data != nullptr)
            KSTV_LOG(LOG_ERROR, "QSpiceDisplayHelper::glDraw not implemented yet ..\n");
        spice_display_channel_gl_draw_done(SPICE_DISPLAY_CHANNEL(channel));
    }
    static void notifyMonitors(SpiceChannel *channel, GParamSpec *, void *data)
    {
        auto *self = static_cast<QSpiceDisplayChannel *>(data);
        if (self == nullptr)
            return;
        self->m_primary = SpiceDisplayPrimary{};
        if (!spice_display_channel_get_primary(channel, 0, &self->m_primary))
            return;
        GArray *monitors = nullptr;
        gint max = 0;
        g_object_get(channel, "monitors", &monitors, "monitors-max", &max, nullptr);
        self->m_monitorsMax = max;
        self->m_monitors.clear();
        if (monitors != nullptr) {
            const guint count = self->m_multimonEnabled ? monitors->len : qMin(monitors->len, 1u);
            for (guint i = 0; i < count; i++)
                self->m_monitors.append(g_array_index(monitors, SpiceDisplayMonitorConfig, i));
            if (!self->m_multimonEnabled && monitors->len > 1)
                KSTV_LOG(LOG_INFO, "Multi-monitor mode is disabled. Additional monitors has not been created.\n");
            g_array_unref(monitors);
        }
        self->m_monitorsTimer->start();
    }
    static void cursorSet(SpiceChannel *, gint width, gint height, gint hotX, gint hotY, gpointer pixels, void *data)
    {
        auto *self = static_cast<QSpiceCursorChannel *>(data);
        if (self == nullptr || pixels == nullptr || width <= 0 || height <= 0)
            return;
        const QImage shape(static_cast<const uchar *>(pixels), width, height, width * 4, QImage::Format_ARGB32);
        Q_EMIT self->cursorImageSet(shape.copy(), hotX, hotY);
    }
};

QSpiceDisplayChannel::QSpiceDisplayChannel(void *channel, QSpiceSession *session)
    : QSpiceChannel(channel, session)
{
    qRegisterMetaType<SpiceDisplayMonitorConfig>("SpiceDisplayMonitorConfig");
    qRegisterMetaType<PixelGuardPtr>("PixelGuardPtr");
    qRegisterMetaType<QVector<SpiceDisplayMonitorConfig>>("QVector<SpiceDisplayMonitorConfig>");
    m_refreshTimer.setInterval(16);
    connect(&m_refreshTimer, &QTimer::timeout, this, &QSpiceDisplayChannel::refresh);
    m_monitorsTimer = new QTimer(this);
    m_monitorsTimer->setSingleShot(true);
    m_monitorsTimer->setInterval(100);
    connect(m_monitorsTimer, &QTimer::timeout, this, &QSpiceDisplayChannel::onMonitorsConfigChanged);
    m_refreshTimer.start();
    g_signal_connect(channel, "display-primary-create", G_CALLBACK(QSpiceDisplayHelper::primaryCreate), this);
    g_signal_connect(channel, "display-invalidate", G_CALLBACK(QSpiceDisplayHelper::invalidate), this);
    g_signal_connect(channel, "display-primary-destroy", G_CALLBACK(QSpiceDisplayHelper::primaryDestroy), this);
    g_signal_connect(channel, "display-mark", G_CALLBACK(QSpiceDisplayHelper::mark), this);
    g_signal_connect(channel, "gl-draw", G_CALLBACK(QSpiceDisplayHelper::glDraw), this);
    g_signal_connect(channel, "notify::monitors", G_CALLBACK(QSpiceDisplayHelper::notifyMonitors), this);
}

QSpiceDisplayChannel::~QSpiceDisplayChannel()
{
    m_refreshTimer.stop();
    retirePrimary();
}

void QSpiceDisplayChannel::retirePrimary()
{
    const QMutexLocker lock(&GLibThread::surfaceLock());
    if (m_guard)
        m_guard->alive = false;
    m_guard.reset();
    delete m_primaryImage;
    m_primaryImage = nullptr;
}

void QSpiceDisplayChannel::refresh()
{
    if (m_primaryImage == nullptr || m_dirty.isNull())
        return;
    // Only the part of the area that lies on the surface is announced; the
    // GUI reads it from the surface itself.
    const QRect area = m_dirty.intersected(m_primaryImage->rect());
    m_dirty = QRect();
    if (area.isEmpty())
        return;
    Q_EMIT displayInvalidate(area.left(), area.top(), area.width(), area.height());
}

void QSpiceDisplayChannel::onMonitorsConfigChanged()
{
    const int id = channelId();
    KSTV_LOG(LOG_INFO,
             "new monitor config received, channel id: %d, max monitors %d, primary display [w x h]: %d x %d, "
             "primary marked: %d\n",
             id, m_monitorsMax, m_primary.width, m_primary.height, m_primary.marked);
    for (const SpiceDisplayMonitorConfig &m : m_monitors)
        KSTV_LOG(LOG_INFO,
                 "new monitor config received, channel id: %d, monitor id %d, monitor surf id: %d, monitor "
                 "[x,y,w,h]: %d,%d,%d,%d\n",
                 id, m.id, m.surface_id, m.x, m.y, m.width, m.height);
    Q_EMIT monitorsMaxChanged(m_monitorsMax);
    Q_EMIT monitorsChanged(id, m_primary.marked, QSize(m_primary.width, m_primary.height), m_monitorsMax, m_monitors);
}

QSpiceCursorChannel::QSpiceCursorChannel(void *channel, QSpiceSession *session)
    : QSpiceChannel(channel, session)
{
    g_signal_connect(channel, "cursor-set", G_CALLBACK(QSpiceDisplayHelper::cursorSet), this);
}
