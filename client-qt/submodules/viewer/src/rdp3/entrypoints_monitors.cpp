// Monitor detection before the connection and the layouts sent through the
// display control channel during it.
#include "entrypoints.h"

#include "hidpi-helper.h"
#include "monitor_layout.h"

#include <freerdp/log.h>

#include <QGuiApplication>
#include <QMutexLocker>
#include <QPointer>
#include <QScreen>
#include <QTimerEvent>

#include <algorithm>
#include <vector>

#define TAG "EntryPoints"

namespace {
constexpr int kLayoutDelayMs = 400;

bool isPowerOfTwo(quint64 n)
{
    return n != 0 && (n & (n - 1)) == 0;
}

rdpMonitor toRdpMonitor(const QRect &g, bool primary, int index, double physicalWidth, double physicalHeight,
                        int orientation, int scale)
{
    rdpMonitor m = {};
    m.x = g.left();
    m.y = g.top();
    m.width = g.right() - g.left() + 1;
    m.height = g.bottom() - g.top() + 1;
    m.is_primary = primary ? TRUE : FALSE;
    m.orig_screen = UINT32(index);
    m.attributes.physicalWidth = UINT32(physicalWidth);
    m.attributes.physicalHeight = UINT32(physicalHeight);
    m.attributes.orientation = UINT32(orientation);
    m.attributes.desktopScaleFactor = UINT32(scale);
    m.attributes.deviceScaleFactor = 100;
    return m;
}
// The server wants the primary monitor first and at (0,0): the array is
// stored that way, every monitor moved by the primary's corner.
bool storeMonitorsSorted(rdpSettings *s, std::vector<rdpMonitor> monitors)
{
    std::stable_partition(monitors.begin(), monitors.end(), [](const rdpMonitor &m) { return m.is_primary; });
    if (!monitors.empty()) {
        const INT32 x0 = monitors.front().x, y0 = monitors.front().y;
        monitors.front().is_primary = TRUE;
        for (size_t i = 1; i < monitors.size(); ++i)
            monitors[i].is_primary = FALSE;
        for (rdpMonitor &m : monitors) {
            m.x -= x0;
            m.y -= y0;
        }
    }
    if (!freerdp_settings_set_pointer_len(s, FreeRDP_MonitorDefArray, nullptr, monitors.size()))
        return false;
    for (size_t i = 0; i < monitors.size(); ++i)
        if (!freerdp_settings_set_pointer_array(s, FreeRDP_MonitorDefArray, i, &monitors[i]))
            return false;
    return freerdp_settings_set_uint32(s, FreeRDP_MonitorCount, UINT32(monitors.size()));
}
} // namespace

int EntryPoints::rdpScreenOrientation(Qt::ScreenOrientation orientation)
{
    switch (orientation) {
    case Qt::PortraitOrientation: return 90;
    case Qt::InvertedPortraitOrientation: return 270;
    case Qt::InvertedLandscapeOrientation: return 180;
    default: return 0;
    }
}

bool EntryPoints::isExistsMonitorWithSameParameters(const MonitorInfo &info) const
{
    const int L = info.geometry.left(), T = info.geometry.top();
    const int R = info.geometry.right() + 1, B = info.geometry.bottom() + 1;
    for (const MonitorInfo &other : monitorInfos) {
        const int l = other.geometry.left(), t = other.geometry.top();
        const int r = other.geometry.right() + 1, b = other.geometry.bottom() + 1;
        if ((L == l && T == t && R == r && B == b) || (l < L && L < r && t < T && T < b)
            || (l < R && R < r && t < B && B < b))
            return true;
    }
    return false;
}

void EntryPoints::syncMonitorsLayout(QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> &layout) const
{
    layout.clear();
    rdpSettings *s = settings();
    if (!s)
        return;
    const UINT32 count = freerdp_settings_get_uint32(s, FreeRDP_MonitorCount);
    if (count == 0) {
        DISPLAY_CONTROL_MONITOR_LAYOUT one = {};
        one.Flags = DISPLAY_CONTROL_MONITOR_PRIMARY;
        one.Width = freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth);
        one.Height = freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight);
        one.PhysicalWidth = freerdp_settings_get_uint32(s, FreeRDP_DesktopPhysicalWidth);
        one.PhysicalHeight = freerdp_settings_get_uint32(s, FreeRDP_DesktopPhysicalHeight);
        one.Orientation = freerdp_settings_get_uint16(s, FreeRDP_DesktopOrientation);
        one.DesktopScaleFactor = freerdp_settings_get_uint32(s, FreeRDP_DesktopScaleFactor);
        one.DeviceScaleFactor = freerdp_settings_get_uint32(s, FreeRDP_DeviceScaleFactor);
        layout.append(one);
        return;
    }
    for (UINT32 i = 0; i < count; ++i) {
        const auto *m = static_cast<const rdpMonitor *>(freerdp_settings_get_pointer_array(s, FreeRDP_MonitorDefArray, i));
        if (!m)
            break;
        DISPLAY_CONTROL_MONITOR_LAYOUT e = {};
        e.Flags = m->is_primary ? DISPLAY_CONTROL_MONITOR_PRIMARY : 0;
        e.Left = m->x;
        e.Top = m->y;
        e.Width = UINT32(m->width);
        e.Height = UINT32(m->height);
        e.PhysicalWidth = m->attributes.physicalWidth;
        e.PhysicalHeight = m->attributes.physicalHeight;
        e.Orientation = m->attributes.orientation;
        e.DesktopScaleFactor = m->attributes.desktopScaleFactor;
        e.DeviceScaleFactor = m->attributes.deviceScaleFactor;
        layout.append(e);
    }
}

void EntryPoints::syncSingleMonitorConfiguration(int *width, int *height, bool useGeometry)
{
    rdpSettings *s = settings();
    MonitorInfo &first = monitorInfos.first();
    const QRect g = useGeometry ? first.geometry : first.remoteGeometry;
    freerdp_settings_set_uint32(s, FreeRDP_DesktopWidth, UINT32(g.width()));
    freerdp_settings_set_uint32(s, FreeRDP_DesktopHeight, UINT32(g.height()));
    freerdp_settings_set_uint16(s, FreeRDP_DesktopOrientation, UINT16(first.orientation));
    freerdp_settings_set_uint32(s, FreeRDP_DesktopScaleFactor, UINT32(first.scale));
    freerdp_settings_set_uint32(s, FreeRDP_DeviceScaleFactor, 100);
    freerdp_settings_set_uint32(s, FreeRDP_DesktopPhysicalWidth, UINT32(first.physicalWidth));
    freerdp_settings_set_uint32(s, FreeRDP_DesktopPhysicalHeight, UINT32(first.physicalHeight));
    *width = g.width();
    *height = g.height();
    // Emptied but still allocated: FreeRDP writes monitor 0 itself when the
    // count is 0, and fails the connection when there is no room for it.
    freerdp_settings_set_pointer_len(s, FreeRDP_MonitorDefArray, nullptr, 16);
    freerdp_settings_set_uint32(s, FreeRDP_MonitorCount, 0);
    freerdp_settings_set_uint32(s, FreeRDP_MonitorLocalShiftX, UINT32(g.left()));
    freerdp_settings_set_uint32(s, FreeRDP_MonitorLocalShiftY, UINT32(g.top()));
    freerdp_settings_set_bool(s, FreeRDP_HasMonitorAttributes, FALSE);
    monitorLocalShift = QPoint(int(freerdp_settings_get_uint32(s, FreeRDP_MonitorLocalShiftX)),
                               int(freerdp_settings_get_uint32(s, FreeRDP_MonitorLocalShiftY)));
    WLog_INFO(TAG, "send screen: [%d x %d] , shift: [%d, %d]", g.width(), g.height(), monitorLocalShift.x(),
              monitorLocalShift.y());
    imageOffset = QPoint(0, 0);
    WLog_INFO(TAG, "image offset: [%d, %d]", 0, 0);
    first.geometry.translate(-monitorLocalShift);
    first.workArea.translate(-monitorLocalShift);
}

bool EntryPoints::detectMonitors(int *width, int *height)
{
    rdpSettings *s = settings();
    if (!width || !height || !s)
        return false;
    monitorInfos.clear();
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        // A program without screens (the engine on its own) keeps the size
        // its arguments asked for.
        *width = *height = 0;
        detectedMonitorsCount = 1;
        maxNumMonitors = 1;
        syncMonitorsLayout(localMonitorsLayout);
        monitorsLayout = localMonitorsLayout;
        return true;
    }
    const QList<QScreen *> screens = QGuiApplication::screens();
    maxNumMonitors = unsigned(std::min<qsizetype>(screens.size(), 16));
    remoteApplicationMode = freerdp_settings_get_bool(s, FreeRDP_RemoteApplicationMode);
    freerdp_settings_set_bool(s, FreeRDP_Fullscreen, FALSE);

    auto addRecord = [&](int index, QScreen *screen) {
        MonitorInfo info;
        info.geometry = HiDpi::mapScreenFromDPR(screen);
        info.remoteGeometry = savedRemoteGeometries.value(index, info.geometry);
        info.workArea = HiDpi::mapGeometryFromDPR(screen->availableGeometry(), screen);
        info.scale = int(screen->devicePixelRatio() * 100);
        info.logicalGeometry = screen->geometry();
        info.physicalWidth = screen->physicalSize().width();
        info.physicalHeight = screen->physicalSize().height();
        info.orientation = rdpScreenOrientation(screen->orientation());
        info.primary = screen == QGuiApplication::primaryScreen();
        const QRect &g = info.geometry, &w = info.workArea;
        if (isExistsMonitorWithSameParameters(info)) {
            WLog_INFO(TAG, "vscreen has not been added [%d,%d -> %d,%d] primary %d, work area [%d,%d -> %d,%d]",
                      g.left(), g.top(), g.right() + 1, g.bottom() + 1, int(info.primary), w.left(), w.top(),
                      w.right() + 1, w.bottom() + 1);
            return;
        }
        monitorInfos.append(info);
        WLog_INFO(TAG, "vscreen added [%d,%d -> %d,%d] primary %d, work area [%d,%d -> %d,%d]", g.left(), g.top(),
                  g.right() + 1, g.bottom() + 1, int(info.primary), w.left(), w.top(), w.right() + 1, w.bottom() + 1);
    };
    const bool all = remoteApplicationMode || freerdp_settings_get_bool(s, FreeRDP_UseMultimon)
                     || freerdp_settings_get_bool(s, FreeRDP_ForceMultimon)
                     || freerdp_settings_get_bool(s, FreeRDP_SpanMonitors);
    if (all) {
        for (int i = 0; i < screens.size(); ++i)
            addRecord(i, screens.at(i));
    } else if (QScreen *primary = QGuiApplication::primaryScreen()) {
        addRecord(0, primary);
    }
    if (monitorInfos.isEmpty())
        return false;
    const int n = monitorInfos.size();
    detectedMonitorsCount = n;
    maxNumMonitors = std::min(maxNumMonitors.load(), unsigned(n));
    multimonDetected = n > 1;
    freerdp_settings_set_bool(s, FreeRDP_UseMultimon, n > 1);
    freerdp_settings_set_bool(s, FreeRDP_ForceMultimon, n > 1);
    freerdp_settings_set_bool(s, FreeRDP_SpanMonitors, FALSE);

    if (n == 1) {
        syncSingleMonitorConfiguration(width, height, remoteApplicationMode);
        syncMonitorsLayout(localMonitorsLayout);
        monitorsLayout = localMonitorsLayout;
    } else {
        auto store = [&](bool remote) {
            std::vector<rdpMonitor> monitors;
            for (int i = 0; i < n; ++i) {
                const MonitorInfo &m = monitorInfos.at(i);
                monitors.push_back(toRdpMonitor(remote ? m.remoteGeometry : m.geometry, m.primary, i, m.physicalWidth,
                                                m.physicalHeight, m.orientation, m.scale));
            }
            return storeMonitorsSorted(s, monitors);
        };
        if (!remoteApplicationMode) {
            if (!store(false))
                return false;
            syncMonitorsLayout(localMonitorsLayout);
            if (!store(true))
                return false;
            syncMonitorsLayout(monitorsLayout);
        } else {
            std::sort(monitorInfos.begin(), monitorInfos.end(), [](const MonitorInfo &a, const MonitorInfo &b) {
                return a.geometry.left() != b.geometry.left() ? a.geometry.left() < b.geometry.left()
                                                              : a.geometry.top() < b.geometry.top();
            });
            QPoint shift;
            for (const MonitorInfo &m : monitorInfos)
                if (m.primary)
                    shift = m.geometry.topLeft();
            freerdp_settings_set_uint32(s, FreeRDP_MonitorLocalShiftX, UINT32(shift.x()));
            freerdp_settings_set_uint32(s, FreeRDP_MonitorLocalShiftY, UINT32(shift.y()));
            monitorLocalShift = QPoint(int(freerdp_settings_get_uint32(s, FreeRDP_MonitorLocalShiftX)),
                                       int(freerdp_settings_get_uint32(s, FreeRDP_MonitorLocalShiftY)));
            WLog_INFO(TAG, "monitors shift: [%d, %d]", monitorLocalShift.x(), monitorLocalShift.y());
            if (!freerdp_settings_set_pointer_len(s, FreeRDP_MonitorDefArray, nullptr, size_t(n)))
                return false;
            for (int i = 0; i < n; ++i) {
                MonitorInfo &m = monitorInfos[i];
                m.geometry.translate(-monitorLocalShift);
                m.workArea.translate(-monitorLocalShift);
                const rdpMonitor rm = toRdpMonitor(m.geometry, m.primary, i, m.physicalWidth, m.physicalHeight,
                                                   m.orientation, m.scale);
                freerdp_settings_set_pointer_array(s, FreeRDP_MonitorDefArray, size_t(i), &rm);
                WLog_INFO(TAG, "vscreen translated [%d,%d -> %d,%d] primary %d, work area [%d,%d -> %d,%d]",
                          m.geometry.left(), m.geometry.top(), m.geometry.right() + 1, m.geometry.bottom() + 1,
                          int(m.primary), m.workArea.left(), m.workArea.top(), m.workArea.right() + 1,
                          m.workArea.bottom() + 1);
            }
            freerdp_settings_set_uint32(s, FreeRDP_MonitorCount, UINT32(n));
            syncMonitorsLayout(localMonitorsLayout);
            monitorsLayout = localMonitorsLayout;
        }
        const UINT32 count = freerdp_settings_get_uint32(s, FreeRDP_MonitorCount);
        int minX = 0, minY = 0;
        for (UINT32 i = 0; i < count; ++i) {
            const auto *m = static_cast<const rdpMonitor *>(freerdp_settings_get_pointer_array(s, FreeRDP_MonitorDefArray, i));
            if (i == 0 || m->x < minX)
                minX = m->x;
            if (i == 0 || m->y < minY)
                minY = m->y;
        }
        imageOffset = count == 0 ? QPoint() : QPoint(-minX, -minY);
        WLog_INFO(TAG, "image offset: [%d, %d]", imageOffset.x(), imageOffset.y());
        freerdp_settings_set_bool(s, FreeRDP_HasMonitorAttributes, TRUE);
        if (count > 0) {
            const auto *m0 = static_cast<const rdpMonitor *>(freerdp_settings_get_pointer_array(s, FreeRDP_MonitorDefArray, 0));
            *width = m0->width;
            *height = m0->height;
        }
        if (!remoteApplicationMode && savedMonitorsCount > 0) {
            const int k = std::min(monitorsLayout.size(), savedMonitorsCount);
            if (savedMonitorsCount < monitorsLayout.size())
                monitorsLayout.resize(k);
            freerdp_settings_set_uint32(s, FreeRDP_MonitorCount, UINT32(k));
            if (k == 1) {
                syncSingleMonitorConfiguration(width, height, false);
                syncMonitorsLayout(monitorsLayout);
            }
        }
        const UINT32 finalCount = freerdp_settings_get_uint32(s, FreeRDP_MonitorCount);
        for (UINT32 i = 0; i < finalCount; ++i) {
            const auto *m = static_cast<const rdpMonitor *>(freerdp_settings_get_pointer_array(s, FreeRDP_MonitorDefArray, i));
            if (!m)
                break;
            WLog_INFO(TAG, "rdp monitor added: [%d,%d -> %d,%d] primary %d, desktop scale factor %u", m->x, m->y,
                      m->x + m->width, m->y + m->height, int(m->is_primary), m->attributes.desktopScaleFactor);
        }
    }
    freerdp_settings_set_bool(s, FreeRDP_SupportMonitorLayoutPdu, freerdp_settings_get_uint32(s, FreeRDP_MonitorCount) != 0);
    return true;
}

void EntryPoints::sendMonitorsLayoutDeferred(const QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> &layout)
{
    pendingMonitorsLayout = layout;
    if (layoutTimerId != 0)
        killTimer(layoutTimerId);
    layoutTimerId = startTimer(kLayoutDelayMs, Qt::CoarseTimer);
}

void EntryPoints::sendMonitorsLayout(const QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> &layout)
{
    if (layout.isEmpty()) {
        WLog_ERR(TAG, "monitorsLayout is empty");
        return;
    }
    if (!dispContext || !dispContext->SendMonitorLayout) {
        WLog_ERR(TAG, "dispClientContext is NULL");
        return;
    }
    if (!settings()) {
        WLog_ERR(TAG, "settings is NULL");
        return;
    }
    {
        // FreeRDP sends a layout to a server that allows no monitor as a PDU
        // the server cannot read (its count says one monitor, its body has
        // none): the layout is not sent until capabilities allow one.
        QMutexLocker lock(&capsMutex);
        if (capsReceived && lastCaps.maxNumMonitors == 0) {
            const quint64 n = ++layoutsRefused;
            lock.unlock();
            if (isPowerOfTwo(n))
                WLog_WARN(TAG, "display control: the server allows no monitor; layout not sent (said %llu times)",
                          static_cast<unsigned long long>(n));
            return;
        }
    }
    monitorsLayout = layout;
    // FreeRDP's parameter is not const; it only reads the entries.
    dispContext->SendMonitorLayout(dispContext, UINT32(monitorsLayout.size()), monitorsLayout.data());
    Q_EMIT monitorsLayoutSent(monitorsLayout);
}

// Runs on the display control channel's thread, once per PDU. The application's
// thread hears of the capabilities through one queued delivery at a time that
// carries the latest numbers: a server repeating the PDU faster than that thread
// takes it replaces the numbers waiting, it does not queue more.
UINT EntryPoints::onDisplayControlCaps(DispClientContext *context, UINT32 maxNumMonitors, UINT32 factorA,
                                       UINT32 factorB)
{
    auto *self = context ? static_cast<EntryPoints *>(context->custom) : nullptr;
    if (!self)
        return CHANNEL_RC_OK;
    // The session always has its desktop: a server allowing no monitor still
    // gets the one, and never more than the screens the session uses.
    const unsigned detected = unsigned(std::max(self->detectedMonitorsCount, 1));
    const unsigned allowed = std::max(1u, std::min(unsigned(maxNumMonitors), detected));
    bool post = false;
    quint64 replaced = 0, zero = 0;
    {
        QMutexLocker lock(&self->capsMutex);
        self->lastCaps = DisplayControlCaps{maxNumMonitors, factorA, factorB};
        self->capsReceived = true;
        self->maxNumMonitors = allowed;
        if (maxNumMonitors == 0)
            zero = ++self->capsWithoutMonitors;
        if (self->capsDeliveryPending)
            replaced = ++self->capsReplaced;
        else
            post = self->capsDeliveryPending = true;
    }
    if (isPowerOfTwo(zero))
        WLog_WARN(TAG, "display control: the server allows no monitor; the session keeps its one (said %llu times)",
                  static_cast<unsigned long long>(zero));
    if (isPowerOfTwo(replaced))
        WLog_INFO(TAG,
                  "display control: %llu capabilities PDUs were replaced by a later one before the viewer took them",
                  static_cast<unsigned long long>(replaced));
    if (post) {
        // The engine is destroyed on the application's thread, after its
        // channels: the guard is read there.
        QCoreApplication *app = QCoreApplication::instance();
        if (!app || !QMetaObject::invokeMethod(
                        app, [guard = QPointer<EntryPoints>(self)] {
                            if (guard)
                                guard->deliverDisplayControlCaps();
                        },
                        Qt::QueuedConnection)) {
            QMutexLocker lock(&self->capsMutex);
            self->capsDeliveryPending = false;
        }
    }
    if (self->chainedDisplayControlCaps)
        self->chainedDisplayControlCaps(context, maxNumMonitors, factorA, factorB);
    return CHANNEL_RC_OK;
}

void EntryPoints::deliverDisplayControlCaps()
{
    DisplayControlCaps caps;
    int allowed = 0;
    {
        QMutexLocker lock(&capsMutex);
        caps = lastCaps;
        allowed = int(maxNumMonitors.load());
        capsDeliveryPending = false;
    }
    Q_EMIT displayControlCapsChanged(caps.maxNumMonitors, caps.maxMonitorAreaFactorA, caps.maxMonitorAreaFactorB);
    Q_EMIT monitorsMaxNumberChanged(0, allowed);
}

EntryPoints::DisplayControlCaps EntryPoints::displayControlCaps() const
{
    QMutexLocker lock(&capsMutex);
    return lastCaps;
}

void EntryPoints::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != layoutTimerId || layoutTimerId == 0) {
        QObject::timerEvent(event);
        return;
    }
    event->accept();
    killTimer(layoutTimerId);
    layoutTimerId = 0;
    rdpSettings *s = settings();
    if (s && freerdp_settings_get_bool(s, FreeRDP_DynamicResolutionUpdate) && !dispContext) {
        // The display control channel is not up yet: try again later.
        layoutTimerId = startTimer(kLayoutDelayMs, Qt::CoarseTimer);
        return;
    }
    MonitorLayout::makeUserMonitorLayoutValid(localMonitorsLayout, pendingMonitorsLayout);
    sendMonitorsLayout(pendingMonitorsLayout);
}
