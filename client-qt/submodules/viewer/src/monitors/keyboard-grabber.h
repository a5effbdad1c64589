#pragma once

#include <QtGlobal>

class QWindow;

/**
 * While a monitor window has the keyboard focus, every key goes to it, including the
 * combinations the desktop would act on (Super, Alt+Tab, Ctrl+Esc...). On X11 the grabber
 * holds an active keyboard grab (XGrabKeyboard) on the window through a connection of its
 * own, and posts each key to the window as a QKeyEvent shaped like Qt's own (native scan
 * code = X key code, native virtual key = keysym, native modifiers = X state).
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

    /** Starts or renews the grab for @p window; true when the keyboard is grabbed. */
    bool grab(QWindow *window);
    /** Ends the grab when @p window is the grabbed one. */
    void ungrab(QWindow *window);
    QWindow *grabbedWindow() const;

    /** The Qt key of a Windows virtual-key code for keys that give no character; 0 otherwise. */
    static int qtKeyForVirtualKey(unsigned int virtualKey);
    /** The Windows virtual-key code of an X keysym; 0 when it has none. */
    static unsigned int virtualKeyForKeysym(unsigned long keysym);

private:
    class Private;
    Private *d;
};
