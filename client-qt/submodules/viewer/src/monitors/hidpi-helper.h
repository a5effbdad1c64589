#pragma once

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <qwindowdefs.h>

class QScreen;
class QWidget;

/**
 * Conversions between logical pixels (Qt's window and screen positions) and device pixels
 * (the remote desktop's), relative to one screen: the screen's top-left corner is the fixed
 * point, its device-pixel ratio the factor. "FromDPR" multiplies, "ToDPR" divides. A null
 * screen leaves every value as it is.
 */
namespace HiDpi {

QPoint mapPositionFromDPR(const QPoint &position, const QScreen *screen);
QPoint mapPositionToDPR(const QPoint &position, const QScreen *screen);
/** Corners convert as exclusive edges, so adjacent rectangles stay adjacent. */
QRect mapGeometryFromDPR(const QRect &rect, const QScreen *screen);
QRect mapGeometryToDPR(const QRect &rect, const QScreen *screen);
QSize mapSizeFromDPR(const QSize &size, const QScreen *screen);
QSize mapSizeToDPR(const QSize &size, const QScreen *screen);
/** Logical top-left with the size in device pixels, each side padded up to a multiple of 4. */
QRect mapScreenFromDPR(const QScreen *screen);
/** Turns every conversion into the identity for the rest of the process. */
void disableDPR();

/** The same conversions for a screen given by its geometry and ratio. */
QPoint mapPositionFromDPR(const QPoint &position, const QRect &screenGeometry, double ratio);
QPoint mapPositionToDPR(const QPoint &position, const QRect &screenGeometry, double ratio);
QRect mapGeometryFromDPR(const QRect &rect, const QRect &screenGeometry, double ratio);
QRect mapGeometryToDPR(const QRect &rect, const QRect &screenGeometry, double ratio);
QSize mapSizeFromDPR(const QSize &size, const QRect &screenGeometry, double ratio);
QSize mapSizeToDPR(const QSize &size, const QRect &screenGeometry, double ratio);
QRect mapScreenFromDPR(const QRect &screenGeometry, double ratio);

/**
 * The size of @p widget in the device pixels the screen shows. Qt gives a window a whole number
 * of device-independent pixels and paints its size times the ratio, which at a ratio such as 1.5
 * can be a pixel more than the window has on the screen (a 1600-pixel window is 1067 wide, painted
 * 1601): the part of the widget beyond the native window's edge is left out. At ratio 1 it is the
 * widget's size.
 */
QSize deviceSize(const QWidget *widget);
/** The size of top-level @p window's native window as the X server has it now; invalid elsewhere. */
QSize nativeWindowSize(const QWidget *window);
/** Top-level @p window's native window on the X server now, in device pixels of the root window; invalid elsewhere. */
QRect nativeWindowGeometry(const QWidget *window);
/** The screen the centre of @p window's native window lies on, as the X server has it now; null elsewhere. */
const QScreen *screenOfNativeWindow(const QWidget *window);
/** @p screen in device pixels of the root window: its top-left corner, its size times its ratio. */
QRect deviceGeometry(const QScreen *screen);
/**
 * The frame of top-level @p window as the window manager has it now, in device pixels of the root
 * window: its native window's place widened by the frame's extents. Invalid off X, before the
 * window has a native window, and while the window manager gives it no frame (not framed yet, or
 * full screen); @p window's native window alone then through @p unframed, if given.
 */
QRect nativeFrameGeometry(const QWidget *window, QRect *unframed = nullptr);
/**
 * Where top-level @p window goes, in Qt's pixels, for its frame to have its top-left corner at
 * @p corner (a point of @p screen, the same in Qt's and device pixels): the frame's extents as the
 * window manager has them now (in Qt's margins, converted from the screen the window is on, where
 * it has none now), in @p screen's pixels. On a screen of more device pixels per pixel the frame
 * may land up to a pixel short of the corner, never off the screen. @p corner itself where the
 * frame is not known.
 */
QPoint windowPositionForFrameAt(const QWidget *window, const QScreen *screen, const QPoint &corner);

} // namespace HiDpi

/**
 * What the window manager tells a window about who resizes it. A window manager that lists
 * _NET_WM_SYNC_REQUEST among the hints it supports sends that request to a window before each step
 * of a resize the user makes with the mouse or the keyboard, and never for its own placement of a
 * window nor for its answer to the program's request. Only on an X display.
 */
namespace WindowManagerHints {

/** The window manager running now announces the request before each step of a user's resize. */
bool announcesUserResizeSteps();
/** @p xcbEvent, a native event of the xcb platform, is that request (a step of a user's resize follows). */
bool isUserResizeStep(const void *xcbEvent);
/**
 * Asks the window manager, in one request (_NET_MOVERESIZE_WINDOW), to put the frame of top-level
 * @p window at @p devicePosition on the X screen, the window at @p deviceSize (device pixels, the
 * frame excluded), or at its size unchanged where @p deviceSize is invalid. False, and nothing
 * asked, where the window manager does not take the request or the display is not X.
 */
bool moveFrame(WId window, const QPoint &devicePosition, const QSize &deviceSize = QSize());
/** The extents of the frame the window manager gives top-level @p window (_NET_FRAME_EXTENTS), in
 *  device pixels; null where it gives none (not framed, full screen) or off X. */
QMargins frameExtents(WId window);
/** The window manager has top-level @p window full screen now, as it records it on the window
 *  (_NET_WM_STATE): it records a change of the state once it has made it. False off X. */
bool showsFullScreen(WId window);

/**
 * What the window manager has made of a top-level window, as it records it on the window
 * (WM_STATE): it records Normal or Iconic once it has taken a mapped window in, and removes the
 * record (or records Withdrawn) once it has let go of a window the program hid. Until then the
 * window is still the window manager's: it may still undo what is asked of the window meanwhile
 * (its state, its position) as it lets go of it.
 */
enum class ManagedState
{
    Unknown,    ///< not on an X display, or the display did not answer
    Withdrawn,  ///< no record, or Withdrawn: not the window manager's
    Normal,
    Iconic,
};

/** A window manager runs on this X display: one has named its check window, and that window is there. */
bool windowManagerRuns();
/** The record the window manager keeps on the native window @p window. */
ManagedState managedState(WId window);
/** @p xcbEvent, a native event of the xcb platform, is a change of that record; @p window is set to
 *  the native window whose record changed. */
bool isManagedStateChange(const void *xcbEvent, WId *window);

} // namespace WindowManagerHints
