// The top-level window of one guest monitor: holds its monitor widget, sizes
// itself to the guest monitor in window mode and goes to and from full
// screen when told to.
#ifndef KSTV_VIEWER_MONITORAREAVIEWER_H
#define KSTV_VIEWER_MONITORAREAVIEWER_H

#include <QPointer>
#include <QRect>
#include <QVBoxLayout>
#include <QWidget>

class MonitorAreaWidget;
class PrettyToolbar;
class QScreen;
class ViewerActionLookup;

class MonitorAreaViewer : public QWidget
{
    Q_OBJECT
public:
    /** The window's floating toolbar offers the viewer's @p actions in its menus (none when null). */
    explicit MonitorAreaViewer(MonitorAreaWidget &widget, QWidget *parent = nullptr,
                               const ViewerActionLookup *actions = nullptr);
    ~MonitorAreaViewer() override;

    MonitorAreaWidget &monitorWidget() const { return m_widget; }
    /** The guest monitor's geometry and the host screen's scale in percent. */
    void setMonitorArea(const QRect &geometry, int scale = 100);
    /** Which windows prepareMoveTo() sizes for the screen they go to. */
    enum class Bound
    {
        SizedForMonitor,  ///< only one sized for its monitor
        Screen,           ///< any: one of a size of its own as well, within that screen
    };
    /**
     * Before the window is moved to @p screen: a window sized for its monitor that is smaller there
     * (a screen of more device pixels per pixel) takes the smaller size first, so that it never
     * arrives larger than that screen for the window manager to squeeze to a size nobody chose; it
     * takes its monitor's size there once it is there. With Bound::Screen, a window of a size of its
     * own that the screen's free area does not hold is made to fit it (a window on its way to full
     * screen there: the window manager takes full screen on the screen the window lies on, and a
     * window larger than the screen lies on both). The smaller size of a window sized for its monitor
     * is not asked of the remote side; the one a window of its own size is given is, as any size
     * the window shows for a while (its full-screen size replaces it, and is asked in any case).
     */
    void prepareMoveTo(QScreen *screen, Bound bound = Bound::SizedForMonitor);
    /**
     * Moves the window's frame to @p corner of @p screen. A window sized for its monitor that goes
     * to a screen of another ratio (the one the X server has it on) takes its size there in the
     * same request, where the window manager takes it: one request of the frame's place and the
     * window's size in device pixels. A size and then a place would be two requests, answered one
     * at a time; a resize asked meanwhile (for the screen the window is leaving, as Qt may report
     * it there until the window manager has moved it, or for the new one before Qt has its place
     * there) carries the place Qt has for the window, and undoes the move. Such a resize is not
     * asked until the window is on @p screen (or endScreenMove()). Elsewhere, prepareMoveTo() and a move.
     */
    void moveToScreen(QScreen *screen, const QPoint &corner);
    /** The move of moveToScreen() is over, done or not: the window follows the screen it is on again. */
    void endScreenMove();
    /**
     * The window has followed the screen Qt has it on: sized for that screen's ratio (the resize
     * for it asked, which carries the place Qt has for the window), and on no move to another one.
     * Until then a resize for the screen is still to come.
     */
    bool followsItsScreen() const;
    /** Also restores the toolbar's state saved for the display. */
    void setDisplayId(int id);
    void setHostname(const QString &hostName);
    /** The toolbar's host name of monitor @p number (from 1): every "%d" of @p name replaced
     *  by the number, or " (number)" appended when there is none. */
    static QString formHostname(const QString &name, int number);
    PrettyToolbar *toolbar() const { return m_toolbar; }
    int displayId() const { return m_displayId; }
    void switchToWindowMode();
    /**
     * Before a full-screen window is asked back to a place on @p screen, another screen than the
     * one it is on, of another ratio: the window manager sizes the window there by the minimum
     * Qt gave it in the pixels of the screen it is on, until Qt has it on @p screen. The minimum
     * is given for @p screen already (in this screen's pixels, no more device pixels than there),
     * before the return is asked: Qt's requests reach the window manager in order.
     */
    void prepareReturnTo(QScreen *screen);
    void applyWindowState(Qt::WindowStates states);
    void setIgnoreNextResize() { m_ignoreNextResize = true; }
    void setToolBarShowDelay(int) {}

    /** While on (the default), the window captures the keys whenever it has the keyboard: the grab
     *  is held while the pointer is over the window (see KeyboardGrabber). */
    void setKeyboardCapture(bool on);
    void grabKeyboard();
    void releaseKeyboard();
    /** Grabs while capture is on, the window has been activated once, the application and the
     *  window are active, the window is shown and not minimised and its monitor widget has the
     *  focus; releases otherwise. */
    void syncKeyboardCapture();

Q_SIGNALS:
    void sessionOff(QWidget *window);
    void takeScreenshot(QString nameHost);

public Q_SLOTS:
    void widgetSizeUpdated(int, int) {}

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool nativeEvent(const QByteArray &eventType, void *message, long *result) override;

private:
    /** Follows the screen the native window is on, once there is one. */
    void followScreen();
    void onScreenChanged(QScreen *screen);
    /** The window's minimum: its toolbar's, capped at the screen it is on now. */
    void fitMinimumToScreen();
    /** In window mode, the window takes its monitor's size in the pixels of @p screen, within the screen. */
    void fitToMonitor(const QScreen *screen, int scale);
    /** The size of the window for its monitor on @p screen, at least @p minimum. */
    QSize sizeForMonitor(const QScreen *screen, const QSize &minimum) const;
    /** The program sized the window for its monitor: it counts as so sized until the user resizes it. */
    void markSizedForMonitor();
    /** A size the window system gave a window sized for its monitor: the monitor's size again. */
    void takeBackSize();
    /** The window is on its way to a screen of another ratio, at its monitor's device pixels. */
    bool changingScreens() const;

    QVBoxLayout m_layout;
    MonitorAreaWidget &m_widget;
    bool m_ignoreNextResize = false;
    bool m_activatedOnce = false;
    // A modal window (a question, a box) blocks this one: its keys are its own, none captured here.
    bool m_blockedByModal = false;
    bool m_pointerEntered = false;  // from then on a resize keeps the toolbar at its anchor
    PrettyToolbar *m_toolbar = nullptr;  // a child: freed with the window
    bool m_keyboardCapture = true;
    int m_displayId = 0;
    QPointer<QScreen> m_screen;  // whose geometry the minimum is capped at
    QRect m_monitorGeometry;     // the guest monitor, in its own pixels
    QSize m_fittedSize;          // the size last given for the monitor; the user's resize differs
    QSize m_fittedDevice;        // the same in the device pixels of the screen it was given for
    QSize m_askedDevice;         // asked with the move to another screen; none once a resize is asked
    QPointer<QScreen> m_movingTo;  // the screen of a move asked of the window manager, until it is there
    // The user has not resized the window since the program last sized it for its monitor: a size
    // the window manager or Qt give it meanwhile (a placement on another screen, an answer to an
    // older request) is taken back, and never asked of the remote side.
    bool m_sizedForMonitor = false;
    bool m_userResizeStep = false;  // the window manager announced a step of a user's resize
    bool m_sizing = false;          // within the program's own resize
    QSize m_handledSize;            // as the last resize event left it
    int m_sizesTakenBack = 0;       // since the program last sized it: a window manager that insists wins
    QMetaObject::Connection m_screenGeometry;
};

#endif
