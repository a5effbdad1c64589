#include "hidpi-helper.h"

#include <QScreen>
#include <cmath>

namespace HiDpi {

namespace {

bool isDisabled = false;

// The nearest integer, halves toward positive infinity (what qRound gives).
int roundHalfUp(double value)
{
    return int(std::floor(value + 0.5));
}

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

void disableDPR()
{
    isDisabled = true;
}

} // namespace HiDpi
