// The keyboard follows the viewer's windows: focus entering a monitor window
// gives the guest the keyboard and brings its lock keys and layout in line
// with the host's; focus leaving releases it. Also the inputs channel's
// wiring (the toolbar's key combinations among it) and the events of the
// monitor windows (a close asks first).
#include "application/viewerapplication.h"

#include "keyboard.h"
#include "windows/monitorareaviewer.h"
#include "windows/vieweractions.h"

#include <liblog/log.hpp>

#include <QEvent>
#include <QTimer>
#include <QWindow>

namespace {

bool isSpiceLike(SESSION_TYPE type)
{
    return type == SESSION_SPICE || type == SESSION_ORVA;
}

} // namespace

bool ViewerApplication::isMonitorWindow(QWindow *window) const
{
    return window != nullptr && spiceRunning && parts.spice->haveWindow(window);
}

void ViewerApplication::checkWindowFocus(QWindow *window)
{
    const bool spiceInputs = isSpiceLike(sessionType) && spiceRunning && parts.spice->hasInputs();
    auto leave = [this] {
        if (m_focusRecorded)
            Q_EMIT vmFocusedOut();
        m_focusRecorded = false;
        m_focusedWindow.clear();
    };
    if (window == nullptr || !isMonitorWindow(window)) {
        if (spiceInputs)
            parts.spice->keyboardLostFocus();
        leave();
        return;
    }
    if (spiceInputs)
        parts.spice->keyboardHasFocus();

    // The collected device warnings are shown once, a while after the first focus.
    static bool warningsScheduled = false;
    if (!warningsScheduled) {
        warningsScheduled = true;
        QTimer::singleShot(5000, this, [this] {
            KSTV_LOG(LOG_DEBUG, "checkWarnRedirectDeviceMessages\n");
            checkWarnRedirectDeviceMessages();
        });
    }

    if (!m_focusRecorded) {
        checkKeyboardModifiers(false);
        checkKeyboardLayout(false);
        Q_EMIT vmFocusedIn();
    }
    m_focusRecorded = true;
    m_focusedWindow = window;
}

void ViewerApplication::checkKeyboardModifiers(bool force)
{
    const uint host = uint(keyboard::getKeyboardLocks());
    if (sessionType == SESSION_ORVA && spiceRunning && parts.spice->hasInputs()) {
        const int guest = parts.spice->guestKeyModifiers();
        if (guest >= 0 && uint(guest) == host && !force)
            return;
    }
    KSTV_LOG(LOG_DEBUG, "syncKeyboardLocksRequired %u\n", host);
    Q_EMIT syncKeyboardLocksRequired(host);
}

void ViewerApplication::checkKeyboardLayout(bool force)
{
    if (sessionType != SESSION_ORVA || !spiceRunning)
        return;
    SpiceSessionLayer *spice = parts.spice.get();
    if (!spice->hasMainChannel() || !spice->hasInputs() || !spice->hasOrvaExtension())
        return;
    const QSharedPointer<keyboard::KeyboardLayout> host = keyboard::getKeyboardLayout();
    if (host.isNull() || (host->country.isEmpty() && host->name.isEmpty()))
        return;
    const QPair<QString, QString> guest = spice->guestKeyboardLayout();
    if (!force && guest.first == host->country && guest.second == host->name)
        return;
    KSTV_LOG(LOG_DEBUG, "syncKeyboardLayoutRequired [%s] %s\n", host->country.toUtf8().constData(),
             host->name.toUtf8().constData());
    Q_EMIT syncKeyboardLayoutRequired(host->country, host->name);
}

void ViewerApplication::switchKeyboardFocus(bool lost)
{
    if (!isSpiceLike(sessionType) || !spiceRunning || !parts.spice->hasInputs())
        return;
    if (lost)
        parts.spice->keyboardLostFocus();
    else
        parts.spice->keyboardHasFocus();
}

void ViewerApplication::connectInputsToWidget()
{
    disconnectInputsFromWidget(-1);
    if (!spiceRunning)
        return;
    SpiceSessionLayer *spice = parts.spice.get();
    m_inputsConnections
        << connect(ViewerActions::instance(), &ViewerActions::keySequenceActivated, this,
                   [spice](const QVector<uint> &codes) { spice->keysPressAndRelease(codes); })
        << connect(this, &ViewerApplication::syncKeyboardLocksRequired, this,
                   [spice](uint locks) { spice->inputsSetKeyLocks(locks); })
        << connect(this, &ViewerApplication::syncKeyboardLayoutRequired, this,
                   [spice](const QString &country, const QString &name) {
                       spice->guestSwitchKeyboardLayout(country, name);
                   })
        << connect(this, &ViewerApplication::vmFocusedOut, this, [spice] { spice->forcedKeysRelease(); });
    // A window that already has the keyboard gives it to the new channel.
    if (m_focusRecorded)
        switchKeyboardFocus(false);
}

void ViewerApplication::disconnectInputsFromWidget(int id)
{
    (void)id;
    for (const QMetaObject::Connection &c : qAsConst(m_inputsConnections))
        disconnect(c);
    m_inputsConnections.clear();
}

void ViewerApplication::bindMonitorWindow(QWidget *window)
{
    auto *viewer = qobject_cast<MonitorAreaViewer *>(window);
    if (viewer == nullptr)
        return;
    connect(viewer, &MonitorAreaViewer::sessionOff, this, &ViewerApplication::processSessionOff, Qt::UniqueConnection);
    viewer->removeEventFilter(this);
    viewer->installEventFilter(this);
}

bool ViewerApplication::eventFilter(QObject *watched, QEvent *event)
{
    auto *viewer = qobject_cast<MonitorAreaViewer *>(watched);
    if (viewer == nullptr)
        return QApplication::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::WindowStateChange:
        Q_EMIT monitorWindowGeometryChanged();
        break;
    case QEvent::Close:
        // The window stays; the user is asked whether to end the session.
        event->ignore();
        if (!quitting)
            processSessionOff(viewer->window());
        return true;
    default:
        break;
    }
    return QApplication::eventFilter(watched, event);
}
