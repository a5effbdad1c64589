#include "hidpi-helper.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <cmath>
#include <cstring>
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

namespace {

/** Our X connection and the native window of @p window's top level; false off X or before it has one. */
bool nativeWindowOf(const QWidget *window, xcb_connection_t **connection, xcb_window_t *id)
{
    if (window == nullptr || QGuiApplication::platformName() != QLatin1String("xcb"))
        return false;
    *id = xcb_window_t(window->window()->internalWinId());
    *connection = HiDpi::nativeDisplay()->connection;
    return *id != 0 && *connection != nullptr;
}

} // namespace

QSize nativeWindowSize(const QWidget *window)
{
    xcb_connection_t *connection = nullptr;
    xcb_window_t id = 0;
    if (!nativeWindowOf(window, &connection, &id))
        return QSize();
    xcb_generic_error_t *error = nullptr;
    xcb_get_geometry_reply_t *geometry = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, id), &error);
    std::free(error);
    if (geometry == nullptr)
        return QSize();
    const QSize size(int(geometry->width), int(geometry->height));
    std::free(geometry);
    return size;
}

QRect nativeWindowGeometry(const QWidget *window)
{
    xcb_connection_t *connection = nullptr;
    xcb_window_t id = 0;
    if (!nativeWindowOf(window, &connection, &id))
        return QRect();
    const xcb_screen_t *root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (root == nullptr)
        return QRect();
    // Errors are taken with the replies: nothing reads this connection's events.
    xcb_generic_error_t *error = nullptr;
    xcb_get_geometry_reply_t *geometry = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, id), &error);
    std::free(error);
    error = nullptr;
    xcb_translate_coordinates_reply_t *place =
        xcb_translate_coordinates_reply(connection, xcb_translate_coordinates(connection, id, root->root, 0, 0), &error);
    std::free(error);
    QRect rect;
    if (geometry != nullptr && place != nullptr)
        rect = QRect(place->dst_x, place->dst_y, geometry->width, geometry->height);
    std::free(geometry);
    std::free(place);
    return rect;
}

const QScreen *screenOfNativeWindow(const QWidget *window)
{
    const QRect native = nativeWindowGeometry(window);
    if (!native.isValid())
        return nullptr;
    // A screen keeps its top-left corner in device pixels; its size there is its size times its ratio.
    for (const QScreen *screen : QGuiApplication::screens()) {
        const QRect g = screen->geometry();
        const QRect device(g.topLeft(), QSize(roundHalfUp(g.width() * screen->devicePixelRatio()),
                                              roundHalfUp(g.height() * screen->devicePixelRatio())));
        if (device.contains(native.center()))
            return screen;
    }
    return nullptr;
}

QRect deviceGeometry(const QScreen *screen)
{
    if (screen == nullptr)
        return QRect();
    const QRect g = screen->geometry();
    const double ratio = isDisabled ? 1.0 : screen->devicePixelRatio();
    return QRect(g.topLeft(), QSize(roundHalfUp(g.width() * ratio), roundHalfUp(g.height() * ratio)));
}

QRect nativeFrameGeometry(const QWidget *window, QRect *unframed)
{
    const QRect native = nativeWindowGeometry(window);
    if (unframed != nullptr)
        *unframed = native;
    if (!native.isValid())
        return QRect();
    const QMargins extents = WindowManagerHints::frameExtents(window->window()->internalWinId());
    if (extents.isNull())
        return QRect();
    return native.marginsAdded(extents);
}

QPoint windowPositionForFrameAt(const QWidget *window, const QScreen *screen, const QPoint &corner)
{
    if (window == nullptr || screen == nullptr)
        return corner;
    QMargins extents = WindowManagerHints::frameExtents(window->window()->internalWinId());
    if (extents.isNull()) {
        // Qt's margins, in the pixels of the screen the window is on.
        const QWindow *handle = window->window()->windowHandle();
        const QScreen *now = handle != nullptr ? handle->screen() : nullptr;
        const QMargins qt = handle != nullptr ? handle->frameMargins() : QMargins();
        const double ratio = now != nullptr && !isDisabled ? now->devicePixelRatio() : 1.0;
        extents = QMargins(roundHalfUp(qt.left() * ratio), roundHalfUp(qt.top() * ratio), 0, 0);
    }
    const double ratio = isDisabled ? 1.0 : screen->devicePixelRatio();
    // Rounded up: a frame a pixel short of the corner still lies on the screen.
    return corner + QPoint(int(std::ceil(extents.left() / ratio)), int(std::ceil(extents.top() / ratio)));
}

QSize deviceSize(const QWidget *widget)
{
    const qreal ratio = widget->devicePixelRatioF();
    const QSize scaled(roundHalfUp(widget->width() * ratio), roundHalfUp(widget->height() * ratio));
    if (ratio == 1.0)
        return scaled;
    const QSize native = nativeWindowSize(widget);
    if (!native.isValid())
        return scaled;
    const QPoint offset = widget->mapTo(widget->window(), QPoint(0, 0));
    const QSize room(native.width() - roundHalfUp(offset.x() * ratio), native.height() - roundHalfUp(offset.y() * ratio));
    return scaled.boundedTo(room.expandedTo(QSize(0, 0)));
}

void disableDPR()
{
    isDisabled = true;
}

} // namespace HiDpi

namespace WindowManagerHints {

namespace {

/** The atom @p name; none when nobody made it yet, unless @p make. */
xcb_atom_t atomNamed(xcb_connection_t *connection, const char *name, bool make = false)
{
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, make ? 0 : 1, uint16_t(std::strlen(name)), name), nullptr);
    if (reply == nullptr)
        return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

struct Atoms
{
    Atoms()
    {
        if (xcb_connection_t *connection = HiDpi::nativeDisplay()->connection) {
            protocols = atomNamed(connection, "WM_PROTOCOLS");
            syncRequest = atomNamed(connection, "_NET_WM_SYNC_REQUEST");
            supported = atomNamed(connection, "_NET_SUPPORTED");
            moveResizeWindow = atomNamed(connection, "_NET_MOVERESIZE_WINDOW");
            frameExtents = atomNamed(connection, "_NET_FRAME_EXTENTS", true);
            // Made if need be: a window manager started after this process names them alike.
            supportingWmCheck = atomNamed(connection, "_NET_SUPPORTING_WM_CHECK", true);
            wmState = atomNamed(connection, "WM_STATE", true);
            netWmState = atomNamed(connection, "_NET_WM_STATE", true);
            fullScreen = atomNamed(connection, "_NET_WM_STATE_FULLSCREEN", true);
        }
    }
    xcb_atom_t protocols = XCB_ATOM_NONE;
    xcb_atom_t syncRequest = XCB_ATOM_NONE;
    xcb_atom_t supported = XCB_ATOM_NONE;
    xcb_atom_t moveResizeWindow = XCB_ATOM_NONE;
    xcb_atom_t frameExtents = XCB_ATOM_NONE;
    xcb_atom_t supportingWmCheck = XCB_ATOM_NONE;
    xcb_atom_t wmState = XCB_ATOM_NONE;
    xcb_atom_t netWmState = XCB_ATOM_NONE;
    xcb_atom_t fullScreen = XCB_ATOM_NONE;
};

Q_GLOBAL_STATIC(Atoms, atoms)

bool onX()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

/** The window named by @p window's _NET_SUPPORTING_WM_CHECK; none when it names none or @p window is gone. */
xcb_window_t checkWindowNamedBy(xcb_connection_t *connection, xcb_window_t window, xcb_atom_t check)
{
    // A window that is gone answers with an error, taken here: nothing reads this connection's events.
    xcb_generic_error_t *error = nullptr;
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, check, XCB_ATOM_WINDOW, 0, 1), &error);
    std::free(error);
    if (reply == nullptr)
        return XCB_WINDOW_NONE;
    xcb_window_t named = XCB_WINDOW_NONE;
    if (reply->format == 32 && xcb_get_property_value_length(reply) >= int(sizeof(xcb_window_t)))
        named = *static_cast<const xcb_window_t *>(xcb_get_property_value(reply));
    std::free(reply);
    return named;
}

// Whether the window manager running now lists @p hint among those it supports.
bool supports(xcb_atom_t hint)
{
    if (!onX())
        return false;
    xcb_connection_t *connection = HiDpi::nativeDisplay()->connection;
    const Atoms *known = atoms();
    if (connection == nullptr || known->supported == XCB_ATOM_NONE || hint == XCB_ATOM_NONE)
        return false;
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (screen == nullptr)
        return false;
    // The list is a few dozen atoms; 4096 of them is far more than any window manager lists.
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, screen->root, known->supported, XCB_ATOM_ATOM, 0, 4096), nullptr);
    if (reply == nullptr)
        return false;
    bool found = false;
    if (reply->format == 32) {
        const auto *list = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply));
        const int count = xcb_get_property_value_length(reply) / int(sizeof(xcb_atom_t));
        for (int i = 0; i < count && !found; ++i)
            found = list[i] == hint;
    }
    std::free(reply);
    return found;
}

} // namespace

bool announcesUserResizeSteps()
{
    return supports(atoms()->syncRequest);
}

bool moveFrame(WId window, const QPoint &devicePosition, const QSize &deviceSize)
{
    if (window == 0 || !supports(atoms()->moveResizeWindow))
        return false;
    xcb_connection_t *connection = HiDpi::nativeDisplay()->connection;
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (screen == nullptr)
        return false;
    // The position is the frame's: north-west gravity. The position is given (flags for x and
    // y), the size where asked for (flags for width and height), from an application (source 1).
    constexpr uint32_t northWestGravity = 1;
    constexpr uint32_t xGiven = 1u << 8;
    constexpr uint32_t yGiven = 1u << 9;
    constexpr uint32_t widthGiven = 1u << 10;
    constexpr uint32_t heightGiven = 1u << 11;
    constexpr uint32_t fromApplication = 1u << 12;
    xcb_client_message_event_t message = {};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = xcb_window_t(window);
    message.type = atoms()->moveResizeWindow;
    message.data.data32[0] = northWestGravity | xGiven | yGiven | fromApplication;
    message.data.data32[1] = uint32_t(devicePosition.x());
    message.data.data32[2] = uint32_t(devicePosition.y());
    if (deviceSize.isValid()) {
        message.data.data32[0] |= widthGiven | heightGiven;
        message.data.data32[3] = uint32_t(deviceSize.width());
        message.data.data32[4] = uint32_t(deviceSize.height());
    }
    xcb_send_event(connection, 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&message));
    xcb_flush(connection);
    return true;
}

QMargins frameExtents(WId window)
{
    if (!onX() || window == 0)
        return QMargins();
    xcb_connection_t *connection = HiDpi::nativeDisplay()->connection;
    const Atoms *known = atoms();
    if (connection == nullptr || known->frameExtents == XCB_ATOM_NONE)
        return QMargins();
    // A window that is gone answers with an error, taken here: nothing reads this connection's events.
    xcb_generic_error_t *error = nullptr;
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, xcb_window_t(window), known->frameExtents, XCB_ATOM_CARDINAL, 0, 4),
        &error);
    std::free(error);
    if (reply == nullptr)
        return QMargins();
    QMargins extents;
    if (reply->format == 32 && xcb_get_property_value_length(reply) >= int(4 * sizeof(uint32_t))) {
        // Left, right, top, bottom.
        const auto *value = static_cast<const uint32_t *>(xcb_get_property_value(reply));
        extents = QMargins(int(value[0]), int(value[2]), int(value[1]), int(value[3]));
    }
    std::free(reply);
    return extents;
}

bool showsFullScreen(WId window)
{
    if (!onX() || window == 0)
        return false;
    xcb_connection_t *connection = HiDpi::nativeDisplay()->connection;
    const Atoms *known = atoms();
    if (connection == nullptr || known->netWmState == XCB_ATOM_NONE || known->fullScreen == XCB_ATOM_NONE)
        return false;
    // A window that is gone answers with an error, taken here: nothing reads this connection's events.
    // A window has a few states at once; 64 of them is far more than any window manager sets.
    xcb_generic_error_t *error = nullptr;
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, xcb_window_t(window), known->netWmState, XCB_ATOM_ATOM, 0, 64),
        &error);
    std::free(error);
    if (reply == nullptr)
        return false;
    bool found = false;
    if (reply->format == 32) {
        const auto *list = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply));
        const int count = xcb_get_property_value_length(reply) / int(sizeof(xcb_atom_t));
        for (int i = 0; i < count && !found; ++i)
            found = list[i] == known->fullScreen;
    }
    std::free(reply);
    return found;
}

namespace {

/** @p xcbEvent, a native event of the xcb platform, as an event of @p type; null for any other. */
template<typename Event>
const Event *eventOfType(const void *xcbEvent, uint8_t type)
{
    if (xcbEvent == nullptr || !onX())
        return nullptr;
    const auto *event = static_cast<const xcb_generic_event_t *>(xcbEvent);
    return (event->response_type & 0x7f) == type ? static_cast<const Event *>(xcbEvent) : nullptr;
}

} // namespace

bool isUserResizeStep(const void *xcbEvent)
{
    const auto *message = eventOfType<xcb_client_message_event_t>(xcbEvent, XCB_CLIENT_MESSAGE);
    if (message == nullptr)
        return false;
    const Atoms *known = atoms();
    return message->format == 32 && known->protocols != XCB_ATOM_NONE && message->type == known->protocols &&
           message->data.data32[0] == known->syncRequest;
}

bool windowManagerRuns()
{
    if (!onX())
        return false;
    xcb_connection_t *connection = HiDpi::nativeDisplay()->connection;
    const Atoms *known = atoms();
    if (connection == nullptr || known->supportingWmCheck == XCB_ATOM_NONE)
        return false;
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (screen == nullptr)
        return false;
    // A window manager that ended leaves its property on the root window behind, naming a window
    // that is gone: the named window names itself only while its window manager runs.
    const xcb_window_t named = checkWindowNamedBy(connection, screen->root, known->supportingWmCheck);
    return named != XCB_WINDOW_NONE && checkWindowNamedBy(connection, named, known->supportingWmCheck) == named;
}

ManagedState managedState(WId window)
{
    if (!onX() || window == 0)
        return ManagedState::Unknown;
    xcb_connection_t *connection = HiDpi::nativeDisplay()->connection;
    const Atoms *known = atoms();
    if (connection == nullptr || known->wmState == XCB_ATOM_NONE)
        return ManagedState::Unknown;
    xcb_generic_error_t *error = nullptr;
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, xcb_window_t(window), known->wmState, known->wmState, 0, 2),
        &error);
    // A window that is gone is no window manager's.
    const bool gone = error != nullptr && error->error_code == XCB_WINDOW;
    std::free(error);
    if (reply == nullptr)
        return gone ? ManagedState::Withdrawn : ManagedState::Unknown;
    ManagedState state = ManagedState::Withdrawn;
    if (reply->type == known->wmState && reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
        // The record's first field: 0 Withdrawn, 1 Normal, 3 Iconic.
        switch (*static_cast<const uint32_t *>(xcb_get_property_value(reply))) {
        case 1:
            state = ManagedState::Normal;
            break;
        case 3:
            state = ManagedState::Iconic;
            break;
        default:
            break;
        }
    }
    std::free(reply);
    return state;
}

bool isManagedStateChange(const void *xcbEvent, WId *window)
{
    const auto *change = eventOfType<xcb_property_notify_event_t>(xcbEvent, XCB_PROPERTY_NOTIFY);
    const Atoms *known = atoms();
    if (change == nullptr || known->wmState == XCB_ATOM_NONE || change->atom != known->wmState)
        return false;
    if (window != nullptr)
        *window = WId(change->window);
    return true;
}

} // namespace WindowManagerHints
