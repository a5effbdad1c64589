// Device-independent and physical pixels of a screen. A narrow stand-in
// until the monitor model's high-DPI helpers join the viewer.
#ifndef KSTV_VIEWER_HIDPI_H
#define KSTV_VIEWER_HIDPI_H

#include <QRect>
#include <QScreen>
#include <QSize>

namespace HiDpi {

inline qreal ratio(const QScreen *screen) { return screen != nullptr ? screen->devicePixelRatio() : 1.0; }

inline QSize mapSizeFromDPR(const QSize &size, const QScreen *screen)
{
    const qreal r = ratio(screen);
    return QSize(qRound(size.width() * r), qRound(size.height() * r));
}

inline QSize mapSizeToDPR(const QSize &size, const QScreen *screen)
{
    const qreal r = ratio(screen);
    return QSize(qRound(size.width() / r), qRound(size.height() / r));
}

inline QRect mapGeometryFromDPR(const QRect &rect, const QScreen *screen)
{
    return QRect(rect.topLeft(), mapSizeFromDPR(rect.size(), screen));
}

inline QRect mapGeometryToDPR(const QRect &rect, const QScreen *screen)
{
    return QRect(rect.topLeft(), mapSizeToDPR(rect.size(), screen));
}

} // namespace HiDpi

#endif
