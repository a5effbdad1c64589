#pragma once

#include <QtGlobal>

class QWindow;

/**
 * While a monitor window has the keyboard focus and the pointer is over it, every key goes to
 * it, including the combinations the desktop would act on (Super, Alt+Tab, Ctrl+Esc...). On X11
 * the grabber holds an active keyboard grab (XGrabKeyboard) on the window through a connection
 * of its own, and posts each key to the window as a QKeyEvent shaped like Qt's own (native scan
 * code = X key code, native virtual key = keysym, native modifiers = X state).
 *
 * The grab goes with the pointer, as X11 viewers capture the keyboard: the window manager needs
 * the keyboard as well as the pointer to move or resize a window with the mouse, and gives up
 * when another client holds it. So the grab is let go when the pointer leaves the window (for
 * its frame, a border, another window) or another client takes the pointer (the window manager
 * starting a move or a resize, a menu), and taken again when the pointer comes back over the
 * window, or when the keyboard is free again after another client's grab. Meanwhile keys still
 * reach the focused window the ordinary way, only without the desktop's own combinations.
 */
class KeyboardGrabber
{
public:
    /** The process-wide grabber; null once destroyed at exit. */
    static KeyboardGrabber *instance();

    KeyboardGrabber();
    ~KeyboardGrabber();
    KeyboardGrabber(const KeyboardGrabber &) = delete;
    KeyboardGrabber &operator=(const KeyboardGrabber &) = delete;

    /** Captures the keys for @p window from now on, while the pointer is over it (another
     *  window's capture ends); false, and nothing captured, for no window or without an X display. */
    bool grab(QWindow *window);
    /** Ends the capture when @p window is the capturing one. */
    void ungrab(QWindow *window);
    /** The window the keys are captured for; null when none. */
    QWindow *grabbedWindow() const;
    /** The keyboard grab is held now (a window captures the keys and the pointer is over it). */
    bool holdsKeyboard() const;

    /** The Qt key of a Windows virtual-key code for keys that give no character; 0 otherwise. */
    static int qtKeyForVirtualKey(unsigned int virtualKey);
    /** The Windows virtual-key code of an X keysym; 0 when it has none. */
    static unsigned int virtualKeyForKeysym(unsigned long keysym);

private:
    class Private;
    Private *d;
};
