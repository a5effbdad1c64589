#include "keyboard-grabber.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QSocketNotifier>
#include <QWindow>

#include <liblog/log.h>

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

// Xlib's event type macros collide with QEvent's enumerators.
constexpr int xKeyPress = KeyPress;
constexpr int xKeyRelease = KeyRelease;
#undef KeyPress
#undef KeyRelease
#undef FocusIn
#undef FocusOut

namespace {

Q_GLOBAL_STATIC(KeyboardGrabber, globalKeyboardGrabberInstance)

struct VirtualKeyName {
    unsigned int vk;
    int qtKey;
};

// Keys whose Qt key does not come from a character, by Windows virtual-key code.
const VirtualKeyName keyTable[] = {
    {0x03, Qt::Key_Cancel},      {0x08, Qt::Key_Backspace},   {0x09, Qt::Key_Tab},
    {0x0C, Qt::Key_Clear},       {0x0D, Qt::Key_Return},      {0x10, Qt::Key_Shift},
    {0x11, Qt::Key_Control},     {0x12, Qt::Key_Alt},         {0x13, Qt::Key_Pause},
    {0x14, Qt::Key_CapsLock},    {0x1B, Qt::Key_Escape},      {0x1F, Qt::Key_Mode_switch},
    {0x20, Qt::Key_Space},       {0x21, Qt::Key_PageUp},      {0x22, Qt::Key_PageDown},
    {0x23, Qt::Key_End},         {0x24, Qt::Key_Home},        {0x25, Qt::Key_Left},
    {0x26, Qt::Key_Up},          {0x27, Qt::Key_Right},       {0x28, Qt::Key_Down},
    {0x29, Qt::Key_Select},      {0x2A, Qt::Key_Printer},     {0x2B, Qt::Key_Execute},
    {0x2C, Qt::Key_Print},       {0x2D, Qt::Key_Insert},      {0x2E, Qt::Key_Delete},
    {0x2F, Qt::Key_Help},        {0x5B, Qt::Key_Meta},        {0x5C, Qt::Key_Meta},
    {0x5D, Qt::Key_Menu},        {0x5F, Qt::Key_Sleep},       {0x6A, Qt::Key_Asterisk},
    {0x6B, Qt::Key_Plus},        {0x6D, Qt::Key_Minus},       {0x6F, Qt::Key_Slash},
    {0x90, Qt::Key_NumLock},     {0x91, Qt::Key_ScrollLock},  {0x93, Qt::Key_Massyo},
    {0x94, Qt::Key_Touroku},     {0xA0, Qt::Key_Shift},       {0xA1, Qt::Key_Shift},
    {0xA2, Qt::Key_Control},     {0xA3, Qt::Key_Control},     {0xA4, Qt::Key_Alt},
    {0xA5, Qt::Key_Alt},         {0xA6, Qt::Key_Back},        {0xA7, Qt::Key_Forward},
    {0xA8, Qt::Key_Refresh},     {0xA9, Qt::Key_Stop},        {0xAA, Qt::Key_Search},
    {0xAB, Qt::Key_Favorites},   {0xAC, Qt::Key_HomePage},    {0xAD, Qt::Key_VolumeMute},
    {0xAE, Qt::Key_VolumeDown},  {0xAF, Qt::Key_VolumeUp},    {0xB0, Qt::Key_MediaNext},
    {0xB1, Qt::Key_MediaPrevious}, {0xB2, Qt::Key_MediaStop}, {0xB3, Qt::Key_MediaTogglePlayPause},
    {0xB4, Qt::Key_LaunchMail},  {0xB5, Qt::Key_LaunchMedia}, {0xB6, Qt::Key_Launch0},
    {0xB7, Qt::Key_Launch1},     {0xFA, Qt::Key_Play},        {0xFB, Qt::Key_Zoom},
    {0xFE, Qt::Key_Clear},
};

struct KeysymVirtualKey {
    unsigned long keysym;
    unsigned int vk;
};

const KeysymVirtualKey keysymTable[] = {
    {XK_Cancel, 0x03},         {XK_BackSpace, 0x08},      {XK_Tab, 0x09},           {XK_ISO_Left_Tab, 0x09},
    {XK_Clear, 0x0C},          {XK_Return, 0x0D},         {XK_KP_Enter, 0x0D},      {XK_Pause, 0x13},
    {XK_Caps_Lock, 0x14},      {XK_Escape, 0x1B},         {XK_Mode_switch, 0x1F},   {XK_space, 0x20},
    {XK_Prior, 0x21},          {XK_Next, 0x22},           {XK_End, 0x23},           {XK_Home, 0x24},
    {XK_Left, 0x25},           {XK_Up, 0x26},             {XK_Right, 0x27},         {XK_Down, 0x28},
    {XK_Select, 0x29},         {XK_Execute, 0x2B},        {XK_Print, 0x2C},         {XK_Insert, 0x2D},
    {XK_Delete, 0x2E},         {XK_Help, 0x2F},           {XK_Super_L, 0x5B},       {XK_Super_R, 0x5C},
    {XK_Meta_L, 0x5B},         {XK_Meta_R, 0x5C},         {XK_Menu, 0x5D},          {XF86XK_Sleep, 0x5F},
    {XK_KP_Multiply, 0x6A},    {XK_KP_Add, 0x6B},         {XK_KP_Subtract, 0x6D},   {XK_KP_Divide, 0x6F},
    {XK_Num_Lock, 0x90},       {XK_Scroll_Lock, 0x91},    {XK_Shift_L, 0xA0},       {XK_Shift_R, 0xA1},
    {XK_Control_L, 0xA2},      {XK_Control_R, 0xA3},      {XK_Alt_L, 0xA4},         {XK_Alt_R, 0xA5},
    {XK_ISO_Level3_Shift, 0xA5}, {XF86XK_Back, 0xA6},     {XF86XK_Forward, 0xA7},   {XF86XK_Refresh, 0xA8},
    {XF86XK_Stop, 0xA9},       {XF86XK_Search, 0xAA},     {XF86XK_Favorites, 0xAB}, {XF86XK_HomePage, 0xAC},
    {XF86XK_AudioMute, 0xAD},  {XF86XK_AudioLowerVolume, 0xAE}, {XF86XK_AudioRaiseVolume, 0xAF},
    {XF86XK_AudioNext, 0xB0},  {XF86XK_AudioPrev, 0xB1},  {XF86XK_AudioStop, 0xB2}, {XF86XK_AudioPlay, 0xB3},
    {XF86XK_Mail, 0xB4},       {XF86XK_AudioMedia, 0xB5}, {XF86XK_Launch0, 0xB6},   {XF86XK_Launch1, 0xB7},
};

} // namespace

/**
 * Xlib's handler for the errors of this connection's requests: one made about a window that is
 * gone (BadWindow) would otherwise end the process. Set around each request about a window.
 */
class ErrorTrap
{
public:
    explicit ErrorTrap(Display *display)
        : m_display(display)
        , m_previous(XSetErrorHandler(&ErrorTrap::note))
    {
        s_failed = false;
    }
    ~ErrorTrap() { XSetErrorHandler(m_previous); }
    /** Whether a request made since the trap was set failed (its answers are in by then). */
    bool failed()
    {
        XSync(m_display, False);
        return s_failed;
    }

private:
    static int note(Display *, XErrorEvent *)
    {
        s_failed = true;
        return 0;
    }
    static bool s_failed;
    Display *m_display;
    XErrorHandler m_previous;
};

bool ErrorTrap::s_failed = false;

class KeyboardGrabber::Private
{
public:
    Display *display = nullptr;
    QSocketNotifier *notifier = nullptr;
    QPointer<QWindow> window;      // the window the keys are captured for
    unsigned long watchedId = 0;   // its native window, whose pointer crossings this connection reads
    bool pointerInside = false;    // the pointer is over that native window (or a window inside it)
    bool held = false;             // the keyboard grab is held now

    bool ensureDisplay()
    {
        if (display)
            return true;
        display = XOpenDisplay(nullptr);
        if (!display) {
            KSTV_LOG(LOG_INFO, "keyboard grabber: no X display, system keys stay with the desktop \n");
            return false;
        }
        notifier = new QSocketNotifier(ConnectionNumber(display), QSocketNotifier::Read);
        QObject::connect(notifier, &QSocketNotifier::activated, [this]() { readEvents(); });
        return true;
    }

    /** Follows the pointer over native window @p id (0: over none) on this connection. */
    void watch(unsigned long id)
    {
        if (id == watchedId)
            return;
        if (watchedId != 0) {
            ErrorTrap trap(display);
            XSelectInput(display, watchedId, NoEventMask);
            trap.failed();
        }
        watchedId = id;
        pointerInside = false;
        if (id == 0)
            return;
        ErrorTrap trap(display);
        // The pointer's crossings tell where it is; the focus coming back from another client's
        // keyboard grab (a window manager's move ended) tells when the keyboard is free again.
        XSelectInput(display, id, EnterWindowMask | LeaveWindowMask | FocusChangeMask);
        pointerInside = pointerOver(id);
        if (trap.failed())
            pointerInside = false;
    }

    /** Whether the pointer is over native window @p id now: @p id or one of its children is the
     *  topmost window under it. */
    bool pointerOver(unsigned long id)
    {
        Window at = DefaultRootWindow(display);
        // The chain from the root to the window under the pointer: a frame, the window inside it, a
        // child or two of that. Far deeper than any window manager nests.
        for (int depth = 0; depth < 32 && at != 0; ++depth) {
            if (at == id)
                return true;
            Window root = 0, child = 0;
            int rootX = 0, rootY = 0, x = 0, y = 0;
            unsigned int mask = 0;
            if (!XQueryPointer(display, at, &root, &child, &rootX, &rootY, &x, &y, &mask))
                return false;
            at = child;
        }
        return false;
    }

    /** Holds the grab while a window captures the keys with the pointer over it; lets go otherwise. */
    void follow()
    {
        const bool wanted = window && watchedId != 0 && pointerInside;
        if (wanted == held)
            return;
        if (!wanted) {
            XUngrabKeyboard(display, CurrentTime);
            XFlush(display);
            held = false;
            KSTV_LOG(LOG_DEBUG, "keyboard grabber: keyboard let go for window 0x%lx\n", watchedId);
            return;
        }
        ErrorTrap trap(display);
        const int result = XGrabKeyboard(display, watchedId, False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (trap.failed() || result != GrabSuccess) {
            // Another client holds it (a window manager moving a window): taken when it lets go.
            KSTV_LOG(LOG_INFO, "keyboard grabber: the keyboard could not be grabbed (%d) \n", result);
            return;
        }
        held = true;
        KSTV_LOG(LOG_DEBUG, "keyboard grabber: keyboard grabbed for window 0x%lx\n", watchedId);
    }

    void release()
    {
        window.clear();
        if (display) {
            follow();
            watch(0);
        }
    }

    void readEvents()
    {
        // What follow() and watch() ask waits for the answer, and reads the events that come
        // before it into Xlib's queue, where the socket no longer tells of them: read on until
        // the queue is empty after the last look.
        while (display && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if ((event.type == xKeyPress || event.type == xKeyRelease) && window)
                post(event.xkey);
            else if (event.type == EnterNotify || event.type == LeaveNotify)
                crossed(event.xcrossing);
            // Any other (the focus back from another client's keyboard grab, as a window
            // manager's move ends) is a moment to take the keyboard again if it was refused.
            if (XQLength(display) == 0)
                follow();
        }
    }

    void crossed(const XCrossingEvent &crossing)
    {
        if (crossing.window != watchedId || watchedId == 0)
            return;
        // Moves between the window and windows inside it leave the pointer over it.
        if (crossing.detail == NotifyInferior)
            return;
        if (crossing.type == LeaveNotify) {
            // Left for the frame or another window, or another client took the pointer (a window
            // manager starting a move or a resize, a menu): the keyboard goes with it.
            pointerInside = false;
        } else if (crossing.mode == NotifyNormal || crossing.mode == NotifyUngrab) {
            // Came over the window, or back from another client's pointer grab with the pointer on it.
            pointerInside = true;
        }
    }

    void post(XKeyEvent &key)
    {
        char text[8] = {};
        KeySym keysym = NoSymbol;
        const int length = XLookupString(&key, text, sizeof text - 1, &keysym, nullptr);
        QString eventText = length > 0 ? QString::fromLocal8Bit(text, length) : QString();
        int qtKey = 0;
        const QChar first = eventText.isEmpty() ? QChar() : eventText.at(0);
        if (!eventText.isEmpty() && first.toUpper().unicode() >= 32 && first.toUpper().unicode() != 127)
            qtKey = first.toUpper().unicode();
        else
            qtKey = qtKeyForVirtualKey(virtualKeyForKeysym(keysym));
        if (qtKey == 0 && keysym >= XK_KP_0 && keysym <= XK_KP_9)
            qtKey = Qt::Key_0 + int(keysym - XK_KP_0);
        if (first.unicode() < 32 || first.unicode() == 127)
            eventText.clear();

        Qt::KeyboardModifiers modifiers;
        if (key.state & ShiftMask)
            modifiers |= Qt::ShiftModifier;
        if (key.state & ControlMask)
            modifiers |= Qt::ControlModifier;
        if (key.state & Mod1Mask)
            modifiers |= Qt::AltModifier;
        if (key.state & Mod4Mask)
            modifiers |= Qt::MetaModifier;
        const QEvent::Type type = key.type == xKeyPress ? QEvent::KeyPress : QEvent::KeyRelease;
        QCoreApplication::postEvent(window.data(), new QKeyEvent(type, qtKey, modifiers, key.keycode, quint32(keysym),
                                                                 key.state, eventText, false, 1));
    }
};

KeyboardGrabber *KeyboardGrabber::instance()
{
    return globalKeyboardGrabberInstance.isDestroyed() ? nullptr : globalKeyboardGrabberInstance();
}

KeyboardGrabber::KeyboardGrabber()
    : d(new Private)
{
}

KeyboardGrabber::~KeyboardGrabber()
{
    d->release();
    delete d->notifier;
    if (d->display)
        XCloseDisplay(d->display);
    delete d;
}

bool KeyboardGrabber::grab(QWindow *window)
{
    if (d->window && d->window != window)
        d->release();
    if (!window || !d->ensureDisplay())
        return false;
    d->window = window;
    d->watch(window->winId());
    d->follow();
    d->readEvents();
    return true;
}

void KeyboardGrabber::ungrab(QWindow *window)
{
    if (window && window == d->window) {
        d->release();
        d->readEvents();
    }
}

QWindow *KeyboardGrabber::grabbedWindow() const
{
    return d->window;
}

bool KeyboardGrabber::holdsKeyboard() const
{
    return d->held;
}

int KeyboardGrabber::qtKeyForVirtualKey(unsigned int virtualKey)
{
    if (virtualKey >= 0x60 && virtualKey <= 0x69)
        return Qt::Key_0 + int(virtualKey - 0x60);
    if (virtualKey >= 0x70 && virtualKey <= 0x87)
        return Qt::Key_F1 + int(virtualKey - 0x70);
    for (const VirtualKeyName &entry : keyTable)
        if (entry.vk == virtualKey)
            return entry.qtKey;
    return 0;
}

unsigned int KeyboardGrabber::virtualKeyForKeysym(unsigned long keysym)
{
    if (keysym >= XK_F1 && keysym <= XK_F24)
        return 0x70 + unsigned(keysym - XK_F1);
    if (keysym >= XK_KP_0 && keysym <= XK_KP_9)
        return 0x60 + unsigned(keysym - XK_KP_0);
    for (const KeysymVirtualKey &entry : keysymTable)
        if (entry.keysym == keysym)
            return entry.vk;
    return 0;
}
