// For tests of top-level windows on an X display under a window manager: where
// the window manager has a window's frame (title bar included), as the X
// server has it, rather than as Qt last heard of it.
#ifndef KSTV_CLIENT_TESTING_XFRAME_SUPPORT_H
#define KSTV_CLIENT_TESTING_XFRAME_SUPPORT_H

#include <testkit/testkit.h>

#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <string>

namespace kstvtesting {

/** @p screen in the X server's pixels: its top-left corner is the same point, its size its
 *  size in Qt's pixels times its ratio. */
inline QRect deviceRectOf(const QScreen *screen)
{
    const QRect g = screen->geometry();
    const qreal ratio = screen->devicePixelRatio();
    return QRect(g.topLeft(), QSize(int(std::lround(g.width() * ratio)), int(std::lround(g.height() * ratio))));
}

/**
 * The frame of top-level @p window, framed by the window manager, has its top-left corner at the
 * top-left corner of @p screen and lies on that screen (along a side longer than the screen's,
 * from its edge), as the X server has it now. On a screen of twice the pixels Qt places a window
 * in steps of two device pixels: a frame of odd extents lies a pixel right of or below the corner,
 * and one as wide (high) as that screen a pixel beyond its far edge.
 * @p where (if set) gets the frame, for failure messages.
 */
inline bool frameAtCornerOf(const QWidget *window, const QScreen *screen, std::string *where = nullptr)
{
    testkit::WindowFrame frame;
    if (window == nullptr || screen == nullptr || !window->isVisible() ||
        !testkit::readWindowFrame(window->winId(), &frame)) {
        if (where != nullptr)
            *where = "no frame read";
        return false;
    }
    if (where != nullptr)
        *where = frame.text();
    const QRect s = deviceRectOf(screen);
    const int step = std::max(1, int(std::ceil(screen->devicePixelRatio())));
    // Along each side: from the corner (within a step), and within the screen unless the frame is
    // too long to fit once a step from the corner.
    auto along = [step](int start, int length, int screenStart, int screenLength) {
        return start >= screenStart && start < screenStart + step &&
               (start + length <= screenStart + screenLength || length > screenLength - (step - 1));
    };
    return frame.framed && along(frame.x, frame.width, s.x(), s.width()) &&
           along(frame.y, frame.height, s.y(), s.height());
}

} // namespace kstvtesting

#endif
