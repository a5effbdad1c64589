#include "hidpi-helper.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>

namespace HiDpi {

namespace {

bool isDisabled = false;

// The nearest integer, halves toward positive infinity (what qRound gives).
int roundHalfUp(double value)
{
    return int(std::floor(value + 0.5));
}

/** A connection of our own to the X server, to ask it the size of a window as it is on the screen. */
struct NativeDisplay
{
    NativeDisplay()
    {
        connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection) != 0) {
            xcb_disconnect(connection);
            connection = nullptr;
        }
    }
    ~NativeDisplay()
    {
        if (connection != nullptr)
            xcb_disconnect(connection);
    }
    NativeDisplay(const NativeDisplay &) = delete;
    NativeDisplay &operator=(const NativeDisplay &) = delete;

    xcb_connection_t *connection = nullptr;
};

Q_GLOBAL_STATIC(NativeDisplay, nativeDisplay)

QRect fromCorners(const QPoint &a, const QPoint &bExclusive)
{
    return QRect(a, bExclusive - QPoint(1, 1));
}

} // namespace

QPoint mapPositionFromDPR(const QPoint &p, const QRect &g, double r)
{
    return QPoint(g.x() + roundHalfUp((p.x() - g.x()) * r), g.y() + roundHalfUp((p.y() - g.y()) * r));
}

QPoint mapPositionToDPR(const QPoint &p, const QRect &g, double r)
{
    return QPoint(g.x() + roundHalfUp((p.x() - g.x()) / r), g.y() + roundHalfUp((p.y() - g.y()) / r));
}

QRect mapScreenFromDPR(const QRect &g, double r)
{
    int w = int(g.width() * r + 0.5);
    int h = int(g.height() * r + 0.5);
    if (w % 4 != 0)
        w += 4 - w % 4;
    if (h % 4 != 0)
        h += 4 - h % 4;
    return QRect(g.topLeft(), QSize(w, h));
}

QRect mapGeometryFromDPR(const QRect &rect, const QRect &g, double r)
{
    return fromCorners(mapPositionFromDPR(rect.topLeft(), g, r), mapPositionFromDPR(rect.bottomRight() + QPoint(1, 1), g, r));
}

QRect mapGeometryToDPR(const QRect &rect, const QRect &g, double r)
{
    return fromCorners(mapPositionToDPR(rect.topLeft(), g, r), mapPositionToDPR(rect.bottomRight() + QPoint(1, 1), g, r));
}

QSize mapSizeFromDPR(const QSize &size, const QRect &g, double r)
{
    const QPoint p1 = mapPositionFromDPR(QPoint(size.width(), size.height()), g, r);
    const QPoint p0 = mapPositionFromDPR(QPoint(0, 0), g, r);
    return QSize(p1.x() - p0.x(), p1.y() - p0.y());
}

QSize mapSizeToDPR(const QSize &size, const QRect &g, double r)
{
    const QPoint p1 = mapPositionToDPR(QPoint(size.width(), size.height()), g, r);
    const QPoint p0 = mapPositionToDPR(QPoint(0, 0), g, r);
    return QSize(p1.x() - p0.x(), p1.y() - p0.y());
}

QPoint mapPositionFromDPR(const QPoint &position, const QScreen *screen)
{
    if (!screen || isDisabled)
        return position;
    return mapPositionFromDPR(position, screen->geometry(), screen->devicePixelRatio());
}

QPoint mapPositionToDPR(const QPoint &position, const QScreen *screen)
{
    if (!screen || isDisabled)
        return position;
    return mapPositionToDPR(position, screen->geometry(), screen->devicePixelRatio());
}

QRect mapGeometryFromDPR(const QRect &rect, const QScreen *screen)
{
    if (!screen || isDisabled)
        return rect;
    return mapGeometryFromDPR(rect, screen->geometry(), screen->devicePixelRatio());
}

QRect mapGeometryToDPR(const QRect &rect, const QScreen *screen)
{
    if (!screen || isDisabled)
        return rect;
    return mapGeometryToDPR(rect, screen->geometry(), screen->devicePixelRatio());
}

QSize mapSizeFromDPR(const QSize &size, const QScreen *screen)
{
    if (!screen || isDisabled)
        return size;
    return mapSizeFromDPR(size, screen->geometry(), screen->devicePixelRatio());
}

QSize mapSizeToDPR(const QSize &size, const QScreen *screen)
{
    if (!screen || isDisabled)
        return size;
    return mapSizeToDPR(size, screen->geometry(), screen->devicePixelRatio());
}

QRect mapScreenFromDPR(const QScreen *screen)
{
    if (!screen)
        return QRect();
    if (isDisabled)
        return screen->geometry();
    return mapScreenFromDPR(screen->geometry(), screen->devicePixelRatio());
}

QSize deviceSize(const QWidget *widget)
{
    const qreal ratio = widget->devicePixelRatioF();
    const QSize scaled(roundHalfUp(widget->width() * ratio), roundHalfUp(widget->height() * ratio));
    if (ratio == 1.0 || QGuiApplication::platformName() != QLatin1String("xcb"))
        return scaled;
    const QWidget *window = widget->window();
    const WId id = window->internalWinId();
    xcb_connection_t *connection = nativeDisplay()->connection;
    if (id == 0 || connection == nullptr)
        return scaled;
    xcb_generic_error_t *error = nullptr;
    xcb_get_geometry_reply_t *geometry =
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, xcb_window_t(id)), &error);
    std::free(error);
    if (geometry == nullptr)
        return scaled;
    const QPoint offset = widget->mapTo(window, QPoint(0, 0));
    const QSize room(int(geometry->width) - roundHalfUp(offset.x() * ratio),
                     int(geometry->height) - roundHalfUp(offset.y() * ratio));
    std::free(geometry);
    return scaled.boundedTo(room.expandedTo(QSize(0, 0)));
}

void disableDPR()
{
    isDisabled = true;
}

} // namespace HiDpi
