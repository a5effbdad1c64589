#include "windows/monitorareaviewer.h"

#include "hidpi-helper.h"
#include "keyboard-grabber.h"
#include "windows/monitorareawidget.h"
#include "windows/vieweractions.h"

#include "pretty-toolbar.h"

#include <liblog/log.hpp>

#include <QApplication>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QWindow>

MonitorAreaViewer::MonitorAreaViewer(MonitorAreaWidget &widget, QWidget *parent, const ViewerActionLookup *actions)
    : QWidget(parent, Qt::WindowFlags())
    , m_layout(this)
    , m_widget(widget)
{
    setMinimumSize(100, 100);
    setContentsMargins(0, 0, 0, 0);
    setWindowTitle(tr("Kestravon Viewer"));
    setWindowIcon(QIcon(QStringLiteral(":/icons/viewerDefaultTheme/scalable/apps/favicon.svg")));
    setAttribute(Qt::WA_ShowWithoutActivating);
    m_layout.setContentsMargins(0, 0, 0, 0);
    m_layout.setSpacing(0);
    m_layout.insertWidget(0, &m_widget);
    m_widget.setFocusPolicy(Qt::StrongFocus);
    m_widget.installEventFilter(this);
    // Their shortcuts (F11, Ctrl+Alt+Enter) work while this window has the keyboard.
    addAction(ViewerActions::instance()->action(ViewerActions::Action::ExitFullScreen));
    addAction(ViewerActions::instance()->action(ViewerActions::Action::FullScreen));
    setAutoFillBackground(true);
    connect(&m_widget, &MonitorAreaWidget::sizeUpdated, this, &MonitorAreaViewer::widgetSizeUpdated);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &MonitorAreaViewer::syncKeyboardCapture);

    // The toolbar's menus hold the viewer's shared actions unless the caller names others.
    m_toolbar = new PrettyToolbar(this, actions != nullptr ? actions : ViewerActions::instance());
    connect(m_toolbar, &PrettyToolbar::clickedSessionOff, this, &MonitorAreaViewer::sessionOff);
    connect(m_toolbar, &PrettyToolbar::clickedTakeScreenshot, this, &MonitorAreaViewer::takeScreenshot);
    m_toolbar->raise();
    setMinimumSize(m_toolbar->windowMinimumSize());
    m_toolbar->moveToCenterTop();
}

void MonitorAreaViewer::followScreen()
{
    QWindow *window = windowHandle();
    if (window == nullptr)
        return;
    connect(window, &QWindow::screenChanged, this, &MonitorAreaViewer::onScreenChanged, Qt::UniqueConnection);
    if (window->screen() != m_screen)
        onScreenChanged(window->screen());
}

void MonitorAreaViewer::onScreenChanged(QScreen *screen)
{
    // Qt may take a shown window for another screen for a moment (a position the window manager
    // gave relative to its frame, read as the screen's): a window that the X server has on
    // another screen stays as it is, and follows when Qt has it where it is. Only a window that
    // would be sized again for it: shown as a window, between screens of different ratios.
    const QScreen *there = isVisible() && !isFullScreen() && !isMaximized() && !isMinimized() && m_screen != nullptr &&
                                   screen != nullptr && screen->devicePixelRatio() != m_screen->devicePixelRatio()
                               ? HiDpi::screenOfNativeWindow(this)
                               : nullptr;
    if (there != nullptr && there != screen) {
        KSTV_LOG(LOG_DEBUG, "MonitorAreaViewer: on screen %s for Qt, on %s for the X server: not followed yet\n",
                 screen->name().toUtf8().constData(), there->name().toUtf8().constData());
        return;
    }
    // On its way to another screen (moveToScreen): sized for that one already; one for this
    // screen would carry the place Qt has now and undo the move.
    if (m_movingTo != nullptr && screen != m_movingTo) {
        KSTV_LOG(LOG_DEBUG, "MonitorAreaViewer: on screen %s for Qt, on its way to %s: not followed yet\n",
                 screen != nullptr ? screen->name().toUtf8().constData() : "none",
                 m_movingTo->name().toUtf8().constData());
        return;
    }
    m_movingTo = nullptr;
    // Another screen (the window was placed there, or its screen went away),
    // or the same screen at another size: the cap of the minimum follows, so
    // that in full screen the window covers that screen exactly.
    // Sized for its monitor: at the size given (the program moved it, Qt kept its size in
    // device-independent pixels), or at the device pixels given (the window manager put it on
    // this screen, Qt kept its size in device pixels).
    const qreal ratio = screen != nullptr ? screen->devicePixelRatio() : 1.0;
    const bool fitted = m_monitorGeometry.isValid() &&
                        (m_sizedForMonitor || size() == m_fittedSize ||
                         QSize(qRound(width() * ratio), qRound(height() * ratio)) == m_fittedDevice);
    m_toolbar->setWindowHeadingTo(nullptr);
    disconnect(m_screenGeometry);
    m_screen = screen;
    if (screen != nullptr)
        m_screenGeometry = connect(screen, &QScreen::geometryChanged, this, &MonitorAreaViewer::fitMinimumToScreen);
    fitMinimumToScreen();
    // A window sized for its monitor on a screen of another ratio takes the monitor's size in
    // this screen's pixels; one the user resized keeps the size given.
    if (screen != nullptr && fitted) {
        markSizedForMonitor();
        fitToMonitor(screen, qRound(screen->devicePixelRatio() * 100));
    }
}

void MonitorAreaViewer::markSizedForMonitor()
{
    m_sizedForMonitor = true;
    m_userResizeStep = false;
    m_sizesTakenBack = 0;
}

void MonitorAreaViewer::fitMinimumToScreen()
{
    const QSize minimum = m_toolbar->windowMinimumSize();
    if (minimum == minimumSize())
        return;
    KSTV_LOG(LOG_DEBUG, "MonitorAreaViewer: minimum size %dx%d on screen %s\n", minimum.width(), minimum.height(),
             m_screen != nullptr ? m_screen->name().toUtf8().constData() : "none");
    setMinimumSize(minimum);
}

void MonitorAreaViewer::setDisplayId(int id)
{
    m_displayId = id;
    m_toolbar->setDisplayIdAndRestoreSettings(id);
}

void MonitorAreaViewer::setHostname(const QString &hostName)
{
    m_toolbar->setHostName(hostName);
}

QString MonitorAreaViewer::formHostname(const QString &name, int number)
{
    if (name.contains(QLatin1String("%d"))) {
        QString out = name;
        return out.replace(QLatin1String("%d"), QString::number(number));
    }
    return name + QStringLiteral(" (%1)").arg(number);
}

MonitorAreaViewer::~MonitorAreaViewer()
{
    releaseKeyboard();
    m_widget.removeEventFilter(this);
}

void MonitorAreaViewer::setKeyboardCapture(bool on)
{
    m_keyboardCapture = on;
    syncKeyboardCapture();
}

namespace {

QWindow *grabWindowOf(QWidget *widget)
{
    if (QWindow *window = widget->windowHandle())
        return window;
    QWidget *native = widget->nativeParentWidget();
    return native ? native->windowHandle() : nullptr;
}

} // namespace

void MonitorAreaViewer::grabKeyboard()
{
    // Only an X display has the grab; other platforms keep the desktop's keys.
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    KeyboardGrabber *grabber = KeyboardGrabber::instance();
    QWindow *window = grabWindowOf(this);
    if (grabber != nullptr && window != nullptr && grabber->grabbedWindow() != window)
        grabber->grab(window);
}

void MonitorAreaViewer::releaseKeyboard()
{
    KeyboardGrabber *grabber = KeyboardGrabber::instance();
    QWindow *window = grabWindowOf(this);
    if (grabber != nullptr && window != nullptr)
        grabber->ungrab(window);
}

void MonitorAreaViewer::syncKeyboardCapture()
{
    const bool wanted = m_keyboardCapture && m_activatedOnce && !m_blockedByModal
                        && QGuiApplication::applicationState() == Qt::ApplicationActive
                        && isActiveWindow() && isVisible() && !isMinimized() && m_widget.hasFocus();
    if (wanted)
        grabKeyboard();
    else
        releaseKeyboard();
}

void MonitorAreaViewer::setMonitorArea(const QRect &geometry, int scale)
{
    m_widget.setMonitorArea(geometry);
    m_monitorGeometry = geometry;
    markSizedForMonitor();
    fitToMonitor(m_widget.screen(), scale);
}

void MonitorAreaViewer::prepareMoveTo(QScreen *screen, Bound bound)
{
    if (screen == nullptr || screen == m_screen || isFullScreen() || !m_monitorGeometry.isValid())
        return;
    // At its monitor's size on the screen it is on counts as sized for it, whoever sized it last (a
    // window back from full screen at the size it had as a window is at its own size until then).
    const bool sized = m_sizedForMonitor || size() == m_fittedSize ||
                       (m_screen != nullptr && size() == sizeForMonitor(m_screen, minimumSize()));
    if (!sized && bound != Bound::Screen)
        return;
    const QSize minimum = m_toolbar->windowMinimumSize(screen);
    // A size of its own (the user's, or the one it came back from full screen at) is the window's
    // there too, as far as the screen's free area holds it, frame included.
    QSize room = screen->availableGeometry().size();
    if (const QWindow *handle = windowHandle()) {
        const QMargins frame = handle->frameMargins();
        room -= QSize(frame.left() + frame.right(), frame.top() + frame.bottom());
    }
    const QSize there = sized ? sizeForMonitor(screen, minimum) : room.expandedTo(minimum);
    const QSize first = size().boundedTo(there);
    if (first == size())
        return;
    KSTV_LOG(LOG_INFO, "MonitorAreaViewer: %dx%d before the move to screen %s\n", first.width(), first.height(),
             screen->name().toUtf8().constData());
    // The minimum the window has there, until it is there: the one it has here could be wider
    // than that screen, and the toolbar raises it again as it takes its form for the smaller size.
    m_toolbar->setWindowHeadingTo(screen);
    setMinimumSize(minimumSize().boundedTo(minimum));
    if (sized) {
        // Its monitor's size there follows once it is there: this one is not asked.
        m_widget.actualizeSizeToSend(first);
        m_fittedSize = first;
        m_fittedDevice = QSize(qRound(first.width() * screen->devicePixelRatio()),
                               qRound(first.height() * screen->devicePixelRatio()));
        markSizedForMonitor();
    }
    m_askedDevice = QSize();
    m_sizing = true;
    resize(first);
    m_sizing = false;
}

void MonitorAreaViewer::moveToScreen(QScreen *screen, const QPoint &corner)
{
    QWindow *handle = windowHandle();
    const bool sized = m_monitorGeometry.isValid() && (m_sizedForMonitor || size() == m_fittedSize);
    // The screen the X server has the window on (Qt may still have it on the one it was on before).
    const QScreen *from = handle != nullptr ? HiDpi::screenOfNativeWindow(this) : nullptr;
    if (from == nullptr && handle != nullptr)
        from = handle->screen();
    // Framed, shown as a window, on a screen of another ratio. A screen keeps its top-left corner in
    // device pixels: the corner is the same point in both. The window is given its size there in the
    // same request: a resize asked once it is there carries the position Qt has for it then, which
    // may still be one on the screen it came from, and would take it back there.
    if (screen != nullptr && handle != nullptr && handle->screen() != nullptr && sized && isVisible() &&
        handle->isExposed() && !isFullScreen() && !isMaximized() && !isMinimized() &&
        !handle->frameMargins().isNull() && from != nullptr && from != screen &&
        from->devicePixelRatio() != screen->devicePixelRatio()) {
        const QSize minimum = m_toolbar->windowMinimumSize(screen);
        const QSize there = sizeForMonitor(screen, minimum);
        const qreal ratio = screen->devicePixelRatio();
        const QSize device(qRound(there.width() * ratio), qRound(there.height() * ratio));
        // Until Qt has it on that screen, the minimum must not raise the size asked (see the toolbar's).
        m_toolbar->setWindowHeadingTo(screen);
        setMinimumSize(minimumSize().boundedTo(m_toolbar->windowMinimumSize()));
        if (WindowManagerHints::moveFrame(handle->winId(), corner, device)) {
            KSTV_LOG(LOG_INFO, "MonitorAreaViewer: to screen %s at %dx%d device pixels\n",
                     screen->name().toUtf8().constData(), device.width(), device.height());
            m_fittedSize = there;
            m_fittedDevice = device;
            m_askedDevice = device;
            m_movingTo = screen;
            m_widget.actualizeSizeToSend(there);
            markSizedForMonitor();
            return;
        }
        m_toolbar->setWindowHeadingTo(nullptr);
    }
    endScreenMove();
    prepareMoveTo(screen);
    move(corner);
    // Qt places the frame by the margins it last heard of, none while the window was full screen or
    // not yet framed, and in the pixels of the screen it was on: the window itself goes inside the
    // frame the window manager gives it now, reckoned in the pixels of the screen it goes to.
    if (screen != nullptr && handle != nullptr && isVisible() && !isFullScreen() && !isMaximized() && !isMinimized())
        handle->setPosition(HiDpi::windowPositionForFrameAt(this, screen, corner));
}

void MonitorAreaViewer::endScreenMove()
{
    m_askedDevice = QSize();
    if (m_movingTo == nullptr)
        return;
    m_movingTo = nullptr;
    followScreen();
}

bool MonitorAreaViewer::followsItsScreen() const
{
    const QWindow *handle = windowHandle();
    return handle != nullptr && handle->screen() == m_screen && (m_movingTo == nullptr || m_movingTo == m_screen);
}

QSize MonitorAreaViewer::sizeForMonitor(const QScreen *screen, const QSize &minimum) const
{
    const QSize wanted = HiDpi::mapGeometryToDPR(m_monitorGeometry, screen).size().expandedTo(minimum);
    // A monitor that fits its screen is shown pixel for pixel (its frame may reach past the screen).
    if (screen == nullptr ||
        (wanted.width() <= screen->geometry().width() && wanted.height() <= screen->geometry().height()))
        return wanted;
    // A larger one is shown scaled, in the screen's free area, the frame included once the window
    // manager has given it one. Qt keeps the backing store of the largest size a window has had
    // (shared memory with the X server, 512 MiB for a monitor of 16384x8192), also once the window is
    // full screen; a window no larger than its screen keeps it at the screen's size.
    QSize room = screen->availableGeometry().size();
    if (const QWindow *handle = windowHandle()) {
        const QMargins frame = handle->frameMargins();
        room -= QSize(frame.left() + frame.right(), frame.top() + frame.bottom());
    }
    return wanted.boundedTo(room.expandedTo(minimum));
}

void MonitorAreaViewer::fitToMonitor(const QScreen *screen, int scale)
{
    if (isFullScreen())
        return;
    const QSize wanted = HiDpi::mapGeometryToDPR(m_monitorGeometry, screen).size();
    // The window is never narrower than its toolbar, on a screen wide enough
    // for it: a smaller monitor is shown in the larger window, and that size,
    // which nobody chose, is not asked of the guest. Nor is the screen's size,
    // when the monitor is larger than the screen (see sizeForMonitor()).
    const QSize shown = sizeForMonitor(screen, minimumSize());
    m_fittedSize = shown;
    const qreal ratio = screen != nullptr ? screen->devicePixelRatio() : 1.0;
    m_fittedDevice = QSize(qRound(shown.width() * ratio), qRound(shown.height() * ratio));
    // A new window is 640x480 already but not yet sized: without an explicit
    // resize, showing it would shrink it to its size hint.
    if (size() == shown && testAttribute(Qt::WA_Resized))
        return;
    // Moved to this screen at this size in one request, and the X server has it so: Qt has yet to
    // hear of it. A resize now would carry the position Qt still has, maybe one on the screen the
    // window came from.
    if (m_askedDevice.isValid() && m_askedDevice == m_fittedDevice && isVisible() &&
        HiDpi::nativeWindowSize(this) == m_askedDevice) {
        m_widget.actualizeSizeToSend(shown);
        return;
    }
    m_askedDevice = QSize();
    m_widget.actualizeSizeToSend(shown);
    m_sizing = true;
    resize(shown);
    m_sizing = false;
    KSTV_LOG(LOG_INFO, "MonitorAreaViewer::resizeViewer %dx%d scale(%d) normal mode\n", wanted.width(), wanted.height(),
             scale);
}

void MonitorAreaViewer::switchToWindowMode()
{
    KSTV_LOG(LOG_INFO, "MonitorAreaViewer::setFullScreen off\n");
    if (!isVisible()) {
        setWindowState(Qt::WindowNoState);
        return;
    }
    if (isFullScreen()) {
        // The size the window comes back at is its own (the one it had as a window), not its
        // monitor's, which may be the full screen's now: asked of the remote side once the window
        // has settled, as after the user's resize, even when it is the size asked last.
        m_sizedForMonitor = false;
        m_widget.reportSettledSize();
    }
    showNormal();
}

void MonitorAreaViewer::prepareReturnTo(QScreen *screen)
{
    if (screen == nullptr || m_screen == nullptr || screen == m_screen ||
        screen->devicePixelRatio() == m_screen->devicePixelRatio())
        return;
    // Until Qt has the window there (onScreenChanged() then takes the minimum of that screen).
    m_toolbar->setWindowHeadingTo(screen);
    const QSize minimum = minimumSize().boundedTo(m_toolbar->windowMinimumSize());
    KSTV_LOG(LOG_INFO, "MonitorAreaViewer: minimum %dx%d for the return to screen %s\n", minimum.width(),
             minimum.height(), screen->name().toUtf8().constData());
    setMinimumSize(minimum);
}

void MonitorAreaViewer::applyWindowState(Qt::WindowStates states)
{
    states &= ~Qt::WindowActive;
    if (isVisible()) {
        setWindowState(states);
        return;
    }
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowState(states);
    show();
}

bool MonitorAreaViewer::event(QEvent *e)
{
    if (e->type() == QEvent::Enter)
        m_pointerEntered = true;
    if (e->type() == QEvent::WindowStateChange)
        m_toolbar->setFullscreenMode(isFullScreen());
    if (e->type() == QEvent::WindowActivate && !m_activatedOnce) {
        m_activatedOnce = true;
        setAttribute(Qt::WA_ShowWithoutActivating, false);
    }
    const bool handled = QWidget::event(e);
    // A move answers a screen change not followed yet (the X server had the window elsewhere).
    if (e->type() == QEvent::WinIdChange || e->type() == QEvent::Show || e->type() == QEvent::Move)
        followScreen();
    // Hidden, the window takes sizes without resize events (Qt's answers to older requests among
    // them): shown again, one still sized for its monitor has its monitor's size.
    if (e->type() == QEvent::Hide)
        m_handledSize = QSize();
    if (e->type() == QEvent::Show && m_sizedForMonitor && m_monitorGeometry.isValid() && !isFullScreen() &&
        !isMaximized() && !isMinimized())
        takeBackSize();
    if (e->type() == QEvent::WindowBlocked || e->type() == QEvent::WindowUnblocked)
        m_blockedByModal = e->type() == QEvent::WindowBlocked;
    switch (e->type()) {
    case QEvent::WindowBlocked:
    case QEvent::WindowUnblocked:
    case QEvent::WindowActivate:
    case QEvent::WindowDeactivate:
    case QEvent::WindowStateChange:
    case QEvent::Show:
    case QEvent::Hide:
        syncKeyboardCapture();
        break;
    default:
        break;
    }
    return handled;
}

bool MonitorAreaViewer::eventFilter(QObject *watched, QEvent *e)
{
    if (watched == &m_widget && e->type() == QEvent::MouseMove) {
        auto *move = static_cast<QMouseEvent *>(e);
        const QPoint local = move->localPos().toPoint();
        if (m_widget.rect().contains(local))
            return false;
        // A drag that left this window goes on in the monitor window under
        // the pointer; anywhere else it is swallowed.
        auto *other = qobject_cast<MonitorAreaViewer *>(QApplication::topLevelAt(move->globalPos()));
        if (other != nullptr && other != this) {
            MonitorAreaWidget &target = other->monitorWidget();
            const QPoint there = target.mapFromGlobal(move->globalPos());
            if (target.rect().contains(there)) {
                QMouseEvent forwarded(QEvent::MouseMove, there, move->globalPos(), move->button(), move->buttons(),
                                      move->modifiers());
                QApplication::sendEvent(&target, &forwarded);
            }
        }
        return true;
    }
    if (watched == &m_widget && (e->type() == QEvent::FocusIn || e->type() == QEvent::FocusOut))
        QMetaObject::invokeMethod(this, &MonitorAreaViewer::syncKeyboardCapture, Qt::QueuedConnection);
    if (watched == &m_widget && e->type() == QEvent::MouseButtonPress) {
        if (QWindow *window = windowHandle())
            window->setMouseGrabEnabled(false);
    }
    return QWidget::eventFilter(watched, e);
}

void MonitorAreaViewer::resizeEvent(QResizeEvent *e)
{
    if (!isFullScreen() && m_ignoreNextResize) {
        m_ignoreNextResize = false;
        e->ignore();
        resize(e->oldSize());
        return;
    }
    // Whose size this is. The program's own, or the toolbar's minimum raised: nothing changes. One
    // set by other code (a saved arrangement, the user's choice restored) is no longer the monitor's.
    // One the window system gives: the user's if the window manager announced a step of the user's
    // resize (or cannot tell them apart); otherwise the window manager's placement or Qt's answer to
    // an older request, which a window sized for its monitor takes back.
    // The size before, as this window had it (the event's is the native window's last report).
    const QSize old = m_handledSize;
    m_handledSize = size();
    const bool usersStep = m_userResizeStep;
    if (e->spontaneous())
        m_userResizeStep = false;
    bool takeBack = false;
    const bool windowMode = !isFullScreen() && !isMaximized() && !isMinimized();
    // A window shown gets the size it was given while hidden, from no size: not a resize.
    if (!m_sizing && m_sizedForMonitor && windowMode && old.isValid() && size() != old) {
        if (!e->spontaneous()) {
            if (size() != old.expandedTo(minimumSize()))
                m_sizedForMonitor = false;
        } else if (changingScreens() || m_movingTo != nullptr) {
            // The window keeps its monitor's device pixels on its way to a screen of another ratio,
            // or has its size there asked with the move (moveToScreen): Qt's sizes meanwhile are
            // the window manager's answers on the way.
        } else if (usersStep || !WindowManagerHints::announcesUserResizeSteps()) {
            KSTV_LOG(LOG_DEBUG, "MonitorAreaViewer: %dx%d, resized by the user\n", width(), height());
            m_sizedForMonitor = false;
        } else {
            takeBack = true;
        }
    } else if (!m_sizing && m_sizedForMonitor && !windowMode && isMaximized()) {
        m_sizedForMonitor = false;
    }
    QWidget::resizeEvent(e);
    m_toolbar->setFullscreenMode(isFullScreen());
    // A window narrower than the toolbar (a full-screen one on a narrow screen) keeps it within.
    m_toolbar->fitIntoWindow();
    if (isFullScreen())
        m_toolbar->moveToolbarForFullscreen();
    else if (!m_pointerEntered)
        m_toolbar->moveToolbarForStartUp();
    else
        m_toolbar->leaveToolbarInPlace();
    if (takeBack)
        takeBackSize();
}

bool MonitorAreaViewer::changingScreens() const
{
    // Qt gives the size of a window that changes screens in the pixels of the screen it comes
    // from until it has it on the new one: the size is that of the device pixels the window still
    // has, at another screen's ratio. A size that fits no screen's ratio is an answer to an older
    // request, which the window takes back as any other.
    const QSize native = HiDpi::nativeWindowSize(this);
    if (!m_fittedDevice.isValid() || native != m_fittedDevice || windowHandle() == nullptr)
        return false;
    for (const QScreen *screen : QGuiApplication::screens()) {
        const qreal ratio = screen->devicePixelRatio();
        if (screen != windowHandle()->screen() && QSize(qRound(width() * ratio), qRound(height() * ratio)) == native)
            return true;
    }
    return false;
}

void MonitorAreaViewer::takeBackSize()
{
    QWindow *window = windowHandle();
    QScreen *screen = window != nullptr ? window->screen() : nullptr;
    const QSize fitted = sizeForMonitor(screen, minimumSize());
    // A window manager that gives the same other size three times in a row keeps it (a screen
    // too small for the window): the window stays so, and that size is not asked of the remote side.
    if (size() == fitted || m_sizesTakenBack >= 3) {
        m_widget.forgetSizeToSend();
        return;
    }
    ++m_sizesTakenBack;
    KSTV_LOG(LOG_INFO, "MonitorAreaViewer: %dx%d given by the window system, taken back\n", width(), height());
    fitToMonitor(screen, qRound((screen != nullptr ? screen->devicePixelRatio() : 1.0) * 100));
    m_widget.forgetSizeToSend();
}

bool MonitorAreaViewer::nativeEvent(const QByteArray &eventType, void *message, long *result)
{
    if (eventType == "xcb_generic_event_t" && WindowManagerHints::isUserResizeStep(message))
        m_userResizeStep = true;
    return QWidget::nativeEvent(eventType, message, result);
}
