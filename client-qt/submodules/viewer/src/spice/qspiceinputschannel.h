// Wrapper of the inputs channel: keys and pointer from the monitor widgets,
// the guest's lock keys mirrored on the host, keyboard layouts kept in step
// both ways, and byte counts for the statistics.
#ifndef VIEWER_SPICE_QSPICEINPUTSCHANNEL_H
#define VIEWER_SPICE_QSPICEINPUTSCHANNEL_H

#include "qspicechannel.h"

#include <QMutex>
#include <QPair>
#include <QTimer>
#include <QVector>

#include <atomic>
#include <deque>
#include <functional>
#include <set>

struct _GSource;

class QApplication;

/**
 * Lives on the GLib thread. attachKeyboardLayoutWatcher(),
 * keyboardHasFocus()/keyboardLostFocus() and getGuestKeyboardLayout() may be
 * called from the GUI thread, and so may every key, button, wheel and
 * position entry: called from another thread, the input waits in the
 * wrapper's inbox, in the order given, and the GLib loop is woken once for
 * the whole burst; of positions given one after the other only the last one
 * per display is kept. On the GLib thread an entry first sends what waits.
 * The caller keeps the wrapper alive during the call.
 */
class QSpiceInputsChannel : public QSpiceChannel
{
    Q_OBJECT
public:
    QSpiceInputsChannel(void *channel, QSpiceSession *session);
    ~QSpiceInputsChannel() override;

    void keyPress(uint code);
    void keyRelease(uint code);
    void keyPressAndRelease(uint code);
    void keysPressAndRelease(QVector<uint> codes);
    void forcedKeysRelease();
    void inputsSetKeyLocks(uint locks);

    void inputsPosition(int x, int y, int display, Qt::MouseButtons state);
    void inputsQButtonPress(Qt::MouseButton button, Qt::MouseButtons state);
    void inputsQButtonRelease(Qt::MouseButton button, Qt::MouseButtons state);
    void inputsQButtonPressRelease();
    void inputsQWheel(int angle, bool vertical, Qt::MouseButtons state);
    void inputsButtonPress(int button, int state);
    void inputsButtonRelease(int button, int state);
    bool setPolling(int intervalMs);

    void keyboardHasFocus();
    void keyboardLostFocus();
    bool isKeyboardHasFocus() const { return m_focus.load(); }
    void guestModifiersChanged(uint modifiers);
    bool isKeyboardModifiersShouldBeIgnored(uint code);
    bool isKeyboardModifiersIgnoreTimePassed(qint64 now);

    void attachKeyboardLayoutWatcher(QApplication *application);
    void detachKeyboardLayoutWatcher();
    bool isKeyboardLayoutWatcherAttached() const { return m_layoutWatcher != nullptr; }
    void clientKeyboardLayoutChanged(int group, QString country, QString name);
    void guestSwitchKeyboardLayout(QString country, QString name);
    void guestResponseKeyboardLayout(int code);
    void guestKeyboardLayoutChanged(QString country, QString name);
    QPair<QString, QString> getGuestKeyboardLayout() const;
    bool guestKeyboardLayoutSwitchRequested() const;
    bool guestKeyboardLayoutSwitchDelayed() const;
    bool isKeyboardLayoutIgnoreTimePassed(qint64 now);

    int getTotalWriteBytesKeyboard() const { return m_keyboardBytes.load(); }
    int getTotalWriteBytesMouse() const { return m_mouseBytes.load(); }
    const std::set<uint> &pressedKeys() const { return m_pressed; }

    static int mapButton(Qt::MouseButton button);
    static int mapButtonState(Qt::MouseButtons state);

public Q_SLOTS:
    void timeout();

private:
    /** One input from another thread: a pointer position or any other entry. */
    struct HandedInput {
        bool position = false;
        int x = 0, y = 0, display = 0;
        Qt::MouseButtons state;
        std::function<void()> call;
    };

    static qint64 now();
    void sendLayout(const QString &country, const QString &name);
    void sendPosition(int x, int y, int display, Qt::MouseButtons state);
    bool handedOver(std::function<void()> call);
    void handOver(HandedInput input);
    void takeHandedInput(bool woken);
    static int onHandedInput(void *data);

    std::set<uint> m_pressed;
    qint64 m_lockIgnoreDeadline = 0;
    QVector<uint> m_ignoredLockCodes;
    uint m_guestModifiers = 0;
    std::atomic<bool> m_focus{false};
    std::atomic<int> m_mouseBytes{0};
    std::atomic<int> m_keyboardBytes{0};
    bool m_coalescing = false;
    int m_coalescingInterval = 50;
    QTimer m_timer;
    bool m_positionPending = false;
    bool m_positionSending = false;
    int m_pendingX = 0, m_pendingY = 0, m_pendingDisplay = 0;
    Qt::MouseButtons m_pendingState;
    mutable QMutex m_layoutMutex;  // the guest layout is read from the GUI thread
    QPair<QString, QString> m_guestLayout;
    QPair<QString, QString> m_requestedLayout;
    QPair<QString, QString> m_delayedLayout;
    qint64 m_layoutIgnoreDeadline = 0;
    QObject *m_layoutWatcher = nullptr;
    unsigned long m_modifiersHandler = 0;
    QMutex m_inboxMutex;  // guards the inbox and its wake-up
    std::deque<HandedInput> m_inbox;
    _GSource *m_inboxWake = nullptr;  // the idle source that takes the inbox, while one is attached
    bool m_takingInbox = false;       // GLib thread only
};

#endif
