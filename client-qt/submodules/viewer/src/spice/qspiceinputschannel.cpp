#include "qspiceinputschannel.h"

#include "qspicemainchannel.h"
#include "qspicesession.h"

#include "keyboard.h"

#include <QApplication>
#include <QMutexLocker>
#include <QPointer>
#include <QThread>

#include <liblog/log.hpp>

#include <spice-client.h>

#include <ctime>

namespace {
const uint kAlt = 0x38;
const uint kLeftArrow = 0x14B;
const uint kRightArrow = 0x14D;

void modifiersChanged(SpiceInputsChannel *channel, void *data)
{
    auto *self = static_cast<QSpiceInputsChannel *>(data);
    if (self == nullptr)
        return;
    guint modifiers = 0;
    g_object_get(channel, "key-modifiers", &modifiers, nullptr);
    self->guestModifiersChanged(modifiers);
}
} // namespace

QSpiceInputsChannel::QSpiceInputsChannel(void *channel, QSpiceSession *session)
    : QSpiceChannel(channel, session)
{
    m_ignoredLockCodes.reserve(3);
    m_modifiersHandler = g_signal_connect(channel, "inputs-modifiers", G_CALLBACK(modifiersChanged), this);
    connect(&m_timer, &QTimer::timeout, this, &QSpiceInputsChannel::timeout);
}

QSpiceInputsChannel::~QSpiceInputsChannel()
{
    if (m_gobject != nullptr && m_modifiersHandler != 0)
        g_signal_handler_disconnect(m_gobject, m_modifiersHandler);
    detachKeyboardLayoutWatcher();
    // Input still waiting goes with the channel.
    GSource *wake = nullptr;
    {
        QMutexLocker lock(&m_inboxMutex);
        wake = m_inboxWake;
        m_inboxWake = nullptr;
        m_inbox.clear();
    }
    if (wake != nullptr) {
        g_source_destroy(wake);
        g_source_unref(wake);
    }
}

// From another thread @p call joins the inbox (true); on the wrapper's own
// thread what waits there is sent first and the caller goes on (false).
bool QSpiceInputsChannel::handedOver(std::function<void()> call)
{
    if (QThread::currentThread() == thread()) {
        takeHandedInput(false);
        return false;
    }
    HandedInput input;
    input.call = std::move(call);
    handOver(std::move(input));
    return true;
}

void QSpiceInputsChannel::handOver(HandedInput input)
{
    QMutexLocker lock(&m_inboxMutex);
    // Positions given one after the other: the last one per display stands
    // for them all, in the place of that last one.
    if (input.position) {
        for (auto it = m_inbox.end(); it != m_inbox.begin();) {
            --it;
            if (!it->position)
                break;
            if (it->display == input.display) {
                m_inbox.erase(it);
                break;
            }
        }
    }
    m_inbox.push_back(std::move(input));
    // One wake-up for the burst: the source stays until it found the inbox empty.
    if (m_inboxWake == nullptr) {
        m_inboxWake = g_idle_source_new();
        g_source_set_priority(m_inboxWake, G_PRIORITY_DEFAULT);
        g_source_set_callback(m_inboxWake, &QSpiceInputsChannel::onHandedInput, this, nullptr);
        g_source_attach(m_inboxWake, nullptr);
    }
}

int QSpiceInputsChannel::onHandedInput(void *data)
{
    static_cast<QSpiceInputsChannel *>(data)->takeHandedInput(true);
    return G_SOURCE_REMOVE;
}

// On the GLib thread: sends what waits in the inbox, in order. @p woken: called
// by the inbox's wake-up source, which ends here.
void QSpiceInputsChannel::takeHandedInput(bool woken)
{
    if (m_takingInbox) {
        // An entry sent from the inbox called another one: the outer pass
        // goes on until the inbox is empty.
        if (woken) {
            QMutexLocker lock(&m_inboxMutex);
            g_source_unref(m_inboxWake);
            m_inboxWake = nullptr;
        }
        return;
    }
    m_takingInbox = true;
    for (;;) {
        HandedInput input;
        {
            QMutexLocker lock(&m_inboxMutex);
            if (m_inbox.empty()) {
                if (woken && m_inboxWake != nullptr) {
                    g_source_unref(m_inboxWake);
                    m_inboxWake = nullptr;
                }
                break;
            }
            input = std::move(m_inbox.front());
            m_inbox.pop_front();
        }
        if (input.position)
            sendPosition(input.x, input.y, input.display, input.state);
        else
            input.call();
    }
    m_takingInbox = false;
}

qint64 QSpiceInputsChannel::now()
{
    return (qint64)time(nullptr);
}

static SpiceInputsChannel *inputsOf(GObject *object)
{
    return reinterpret_cast<SpiceInputsChannel *>(object);
}

void QSpiceInputsChannel::keyPress(uint code)
{
    if (handedOver([this, code] { keyPress(code); }))
        return;
    if (isKeyboardModifiersShouldBeIgnored(code) || m_gobject == nullptr)
        return;
    spice_inputs_channel_key_press(inputsOf(m_gobject), code);
    m_keyboardBytes += 4;
    m_pressed.insert(code);
}

void QSpiceInputsChannel::keyRelease(uint code)
{
    if (handedOver([this, code] { keyRelease(code); }))
        return;
    if (isKeyboardModifiersShouldBeIgnored(code) || m_gobject == nullptr)
        return;
    spice_inputs_channel_key_release(inputsOf(m_gobject), code);
    m_keyboardBytes += 4;
    m_pressed.erase(code);
}

void QSpiceInputsChannel::keyPressAndRelease(uint code)
{
    if (handedOver([this, code] { keyPressAndRelease(code); }))
        return;
    if (isKeyboardModifiersShouldBeIgnored(code) || m_gobject == nullptr)
        return;
    spice_inputs_channel_key_press_and_release(inputsOf(m_gobject), code);
    m_keyboardBytes += 4;
}

void QSpiceInputsChannel::keysPressAndRelease(QVector<uint> codes)
{
    if (handedOver([this, codes] { keysPressAndRelease(codes); }))
        return;
    // A 0xE0 element goes with the key it extends: sent alone, the server
    // takes it for a key of its own and the next code for an other key.
    const QVector<uint> keys = keyboard::sequenceKeys(codes);
    for (uint code : keys)
        keyPress(code);
    for (uint code : keys)
        keyRelease(code);
}

void QSpiceInputsChannel::forcedKeysRelease()
{
    if (handedOver([this] { forcedKeysRelease(); }))
        return;
    if (m_gobject == nullptr)
        return;
    for (auto it = m_pressed.begin(); it != m_pressed.end();) {
        if (isKeyboardModifiersShouldBeIgnored(*it))
            return;
        spice_inputs_channel_key_release(inputsOf(m_gobject), *it);
        m_keyboardBytes += 4;
        it = m_pressed.erase(it);
    }
}

void QSpiceInputsChannel::inputsSetKeyLocks(uint locks)
{
    if (handedOver([this, locks] { inputsSetKeyLocks(locks); }))
        return;
    if (m_gobject == nullptr)
        return;
    spice_inputs_channel_set_key_locks(inputsOf(m_gobject), locks);
    m_keyboardBytes += 4;
}

int QSpiceInputsChannel::mapButton(Qt::MouseButton button)
{
    switch ((int)button) {
    case Qt::LeftButton:
        return 1;
    case Qt::RightButton:
        return 3;
    case Qt::MiddleButton:
        return 2;
    default:
        return 0;
    }
}

int QSpiceInputsChannel::mapButtonState(Qt::MouseButtons state)
{
    int mask = 0;
    if (state & Qt::LeftButton)
        mask |= 1;
    if (state & Qt::MiddleButton)
        mask |= 2;
    if (state & Qt::RightButton)
        mask |= 4;
    return mask;
}

void QSpiceInputsChannel::inputsPosition(int x, int y, int display, Qt::MouseButtons state)
{
    if (QThread::currentThread() != thread()) {
        HandedInput input;
        input.position = true;
        input.x = x;
        input.y = y;
        input.display = display;
        input.state = state;
        handOver(std::move(input));
        return;
    }
    takeHandedInput(false);
    sendPosition(x, y, display, state);
}

void QSpiceInputsChannel::sendPosition(int x, int y, int display, Qt::MouseButtons state)
{
    if (m_gobject == nullptr)
        return;
    if (!m_coalescing) {
        spice_inputs_channel_position(inputsOf(m_gobject), x, y, display, mapButtonState(state));
        m_mouseBytes += 16;
        return;
    }
    if (m_positionSending)
        return;
    m_pendingX = x;
    m_pendingY = y;
    m_pendingDisplay = display;
    m_pendingState = state;
    m_positionPending = true;
    if (!m_timer.isActive()) {
        m_timer.start(m_coalescingInterval);
        KSTV_LOG(LOG_DEBUG, "started timer for inputsPosition\n");
    }
}

void QSpiceInputsChannel::timeout()
{
    static int leavePeriod = 0;
    static int counter = 0;
    if (leavePeriod == 0)
        leavePeriod = (1000 / qMax(1, m_coalescingInterval)) * 60;
    if (m_positionSending || !m_positionPending) {
        if (++counter > leavePeriod) {
            m_timer.stop();
            counter = 0;
            KSTV_LOG(LOG_DEBUG, "stopped timer for inputsPosition\n");
        }
        return;
    }
    m_positionSending = true;
    if (m_gobject != nullptr)
        spice_inputs_channel_position(inputsOf(m_gobject), m_pendingX, m_pendingY, m_pendingDisplay,
                                      mapButtonState(m_pendingState));
    m_positionSending = false;
    m_mouseBytes += 16;
    m_positionPending = false;
    counter = 0;
}

bool QSpiceInputsChannel::setPolling(int intervalMs)
{
    if (intervalMs > 0) {
        m_coalescingInterval = intervalMs;
        m_coalescing = true;
        return true;
    }
    m_coalescing = false;
    return false;
}

void QSpiceInputsChannel::inputsQButtonPress(Qt::MouseButton button, Qt::MouseButtons state)
{
    if (handedOver([this, button, state] { inputsQButtonPress(button, state); }))
        return;
    if (m_gobject == nullptr)
        return;
    if (button == Qt::BackButton || button == Qt::ForwardButton) {
        const uint arrow = button == Qt::BackButton ? kLeftArrow : kRightArrow;
        spice_inputs_channel_key_press(inputsOf(m_gobject), kAlt);
        spice_inputs_channel_key_press(inputsOf(m_gobject), arrow);
        spice_inputs_channel_key_release(inputsOf(m_gobject), arrow);
        spice_inputs_channel_key_release(inputsOf(m_gobject), kAlt);
        return;
    }
    spice_inputs_channel_button_press(inputsOf(m_gobject), mapButton(button), mapButtonState(state));
    m_mouseBytes += 8;
}

void QSpiceInputsChannel::inputsQButtonRelease(Qt::MouseButton button, Qt::MouseButtons state)
{
    if (handedOver([this, button, state] { inputsQButtonRelease(button, state); }))
        return;
    if (m_gobject == nullptr)
        return;
    spice_inputs_channel_button_release(inputsOf(m_gobject), mapButton(button), mapButtonState(state));
    m_mouseBytes += 8;
}

void QSpiceInputsChannel::inputsQButtonPressRelease()
{
    if (handedOver([this] { inputsQButtonPressRelease(); }))
        return;
    if (m_gobject == nullptr)
        return;
    spice_inputs_channel_button_press(inputsOf(m_gobject), 1, 1);
    m_mouseBytes += 8;
    spice_inputs_channel_button_release(inputsOf(m_gobject), 1, 0);
    m_mouseBytes += 8;
}

void QSpiceInputsChannel::inputsQWheel(int angle, bool vertical, Qt::MouseButtons state)
{
    if (handedOver([this, angle, vertical, state] { inputsQWheel(angle, vertical, state); }))
        return;
    if (angle == 0 || !vertical || m_gobject == nullptr)
        return;
    const int button = angle > 0 ? 4 : 5;
    spice_inputs_channel_button_press(inputsOf(m_gobject), button, mapButtonState(state));
    m_mouseBytes += 8;
    spice_inputs_channel_button_release(inputsOf(m_gobject), button, mapButtonState(state));
    m_mouseBytes += 8;
}

void QSpiceInputsChannel::inputsButtonPress(int button, int state)
{
    if (handedOver([this, button, state] { inputsButtonPress(button, state); }))
        return;
    if (m_gobject == nullptr)
        return;
    spice_inputs_channel_button_press(inputsOf(m_gobject), button, state);
    m_mouseBytes += 8;
}

void QSpiceInputsChannel::inputsButtonRelease(int button, int state)
{
    if (handedOver([this, button, state] { inputsButtonRelease(button, state); }))
        return;
    if (m_gobject == nullptr)
        return;
    spice_inputs_channel_button_release(inputsOf(m_gobject), button, state);
    m_mouseBytes += 8;
}

void QSpiceInputsChannel::keyboardHasFocus()
{
    if (!m_focus.exchange(true))
        KSTV_LOG(LOG_DEBUG, "Keyboard restore focus\n");
}

void QSpiceInputsChannel::keyboardLostFocus()
{
    if (m_focus.exchange(false))
        KSTV_LOG(LOG_DEBUG, "Keyboard lost focus\n");
}

void QSpiceInputsChannel::guestModifiersChanged(uint modifiers)
{
    m_guestModifiers = modifiers;
    if (!m_focus.load())
        return;
    const uint locks = modifiers & 7;
    const qint64 t = now();
    QVector<uint> toggled;
    const auto &setLocks = getSession()->context().setHostKeyboardLocks;
    if (m_lockIgnoreDeadline != 0 && t <= m_lockIgnoreDeadline) {
        m_lockIgnoreDeadline = t + 1;
        if (setLocks)
            toggled = setLocks(locks);
        m_ignoredLockCodes += toggled;
    } else {
        if (m_lockIgnoreDeadline != 0)
            m_ignoredLockCodes.clear();
        m_lockIgnoreDeadline = t + 1;
        if (setLocks)
            toggled = setLocks(locks);
        m_ignoredLockCodes = toggled;
    }
}

bool QSpiceInputsChannel::isKeyboardModifiersIgnoreTimePassed(qint64 t)
{
    if (m_lockIgnoreDeadline != 0 && t > m_lockIgnoreDeadline) {
        m_lockIgnoreDeadline = 0;
        m_ignoredLockCodes.clear();
        return true;
    }
    return m_lockIgnoreDeadline == 0;
}

bool QSpiceInputsChannel::isKeyboardModifiersShouldBeIgnored(uint code)
{
    if (isKeyboardModifiersIgnoreTimePassed(now()))
        return false;
    return m_ignoredLockCodes.contains(code);
}

void QSpiceInputsChannel::attachKeyboardLayoutWatcher(QApplication *application)
{
    detachKeyboardLayoutWatcher();
    const auto &create = getSession()->context().createKeyboardLayoutWatcher;
    if (!create)
        return;
    QPointer<QSpiceInputsChannel> self(this);
    m_layoutWatcher = create(application, [self](int group, QString country, QString name) {
        if (self)
            QMetaObject::invokeMethod(
                self.data(), [self, group, country, name] {
                    if (self)
                        self->clientKeyboardLayoutChanged(group, country, name);
                },
                Qt::QueuedConnection);
    });
}

void QSpiceInputsChannel::detachKeyboardLayoutWatcher()
{
    if (m_layoutWatcher == nullptr)
        return;
    QObject *watcher = m_layoutWatcher;
    m_layoutWatcher = nullptr;
    // The watcher belongs to the GUI thread.
    if (watcher->thread() == QThread::currentThread())
        delete watcher;
    else
        watcher->deleteLater();
}

QPair<QString, QString> QSpiceInputsChannel::getGuestKeyboardLayout() const
{
    QMutexLocker lock(&m_layoutMutex);
    return m_guestLayout;
}

bool QSpiceInputsChannel::guestKeyboardLayoutSwitchRequested() const
{
    return !m_requestedLayout.first.isEmpty() || !m_requestedLayout.second.isEmpty();
}

bool QSpiceInputsChannel::guestKeyboardLayoutSwitchDelayed() const
{
    return !m_delayedLayout.first.isEmpty() || !m_delayedLayout.second.isEmpty();
}

bool QSpiceInputsChannel::isKeyboardLayoutIgnoreTimePassed(qint64 t)
{
    if (m_layoutIgnoreDeadline == 0)
        return true;
    if (t > m_layoutIgnoreDeadline) {
        m_layoutIgnoreDeadline = 0;
        return true;
    }
    return false;
}

void QSpiceInputsChannel::clientKeyboardLayoutChanged(int group, QString country, QString name)
{
    const bool focus = m_focus.load();
    const QPair<QString, QString> guest = getGuestKeyboardLayout();
    const bool same = guest.first == country && guest.second == name;
    KSTV_LOG(LOG_DEBUG, "Client keyboard layout changed to group#%d [%s] %s - %s (%s)\n", group,
             country.toUtf8().constData(), name.toUtf8().constData(), focus ? "switch" : "ignore",
             same ? "same" : "differ");
    if (!focus)
        return;
    m_layoutIgnoreDeadline = now() + 1;
    guestSwitchKeyboardLayout(country, name);
}

void QSpiceInputsChannel::sendLayout(const QString &country, const QString &name)
{
    QSpiceMainChannel *main = getSession() ? getSession()->getMainChannel() : nullptr;
    if (main != nullptr && main->setKeyboardLayout(country, name))
        m_requestedLayout = qMakePair(country, name);
}

void QSpiceInputsChannel::guestSwitchKeyboardLayout(QString country, QString name)
{
    if (guestKeyboardLayoutSwitchRequested()) {
        m_delayedLayout = qMakePair(country, name);
        return;
    }
    sendLayout(country, name);
}

void QSpiceInputsChannel::guestResponseKeyboardLayout(int code)
{
    KSTV_LOG(LOG_INFO, "Guest keyboard layout setup finished with code %d\n", code);
    if (code == 0 && guestKeyboardLayoutSwitchRequested()) {
        QMutexLocker lock(&m_layoutMutex);
        m_guestLayout = m_requestedLayout;
    }
    m_requestedLayout = {};
    if (guestKeyboardLayoutSwitchDelayed()) {
        const QPair<QString, QString> delayed = m_delayedLayout;
        m_delayedLayout = {};
        sendLayout(delayed.first, delayed.second);
    }
}

void QSpiceInputsChannel::guestKeyboardLayoutChanged(QString country, QString name)
{
    const bool focus = m_focus.load();
    KSTV_LOG(LOG_INFO, "Guest keyboard layout changed to [%s] %s - %s\n", kstv::peerText(country).c_str(),
             kstv::peerText(name).c_str(), focus ? "switch" : "remember");
    {
        QMutexLocker lock(&m_layoutMutex);
        m_guestLayout = qMakePair(country, name);
    }
    if (!focus || guestKeyboardLayoutSwitchRequested() || guestKeyboardLayoutSwitchDelayed())
        return;
    if (!isKeyboardLayoutIgnoreTimePassed(now()))
        return;
    const auto &setLayout = getSession()->context().setHostKeyboardLayout;
    if (setLayout)
        setLayout(country, name);
}
