#include "windows/monitorareaviewersmanager.h"

#include "hidpi-helper.h"
#include "monitor-manager.h"
#include "monitor-mapping.h"
#include "monitor-settings.h"
#include "windows/monitorareaviewer.h"
#include "windows/monitorareawidget.h"

#include <liblog/log.hpp>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QSet>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <utility>

/**
 * Waits until the window manager has let go of the windows a placement hides.
 *
 * A window shown again before the window manager has let go of it is mapped
 * as it was: while it lets go, the window manager removes the states the
 * window had (full screen, minimised) and puts the window back where its
 * frame was, undoing what the placement asked of the hidden window meanwhile,
 * and a window mapped while the window manager still withdraws it may stay
 * unmapped. That the window is no longer exposed says only that the display
 * server unmapped it; the window manager says it is done by removing its
 * record of the window (WM_STATE), and every change of that record reaches
 * the window's own properties' watchers (here, a native event filter).
 *
 * A window that was shown but not yet taken in by the window manager (no
 * record yet) may still be taken in and then let go: its withdrawal is then
 * the second change of its record. The window manager may also drop the
 * request to map a window that is hidden again by the time it reads it, and
 * then never records anything: it has decided either way once it has let go
 * of any window hidden after that request (it answers requests in order), so
 * such a window is waited for only until then. Without a window manager, or
 * off X, there is nothing to wait for.
 */
class WithdrawalWatch : public QObject, public QAbstractNativeEventFilter
{
public:
    explicit WithdrawalWatch(QObject *parent)
        : QObject(parent)
    {
        m_bound.setSingleShot(true);
        m_bound.setInterval(kBoundMs);
        connect(&m_bound, &QTimer::timeout, this, &WithdrawalWatch::giveUp);
    }
    ~WithdrawalWatch() override { stopFiltering(); }

    /** Before @p windows are hidden: which of them the window manager has, or is taking in. */
    void expect(const QList<MonitorAreaViewer *> &windows)
    {
        if (!WindowManagerHints::windowManagerRuns())
            return;
        ++m_hiding;
        for (MonitorAreaViewer *window : windows) {
            if (window == nullptr || window->internalWinId() == 0)
                continue;
            const WId id = window->internalWinId();
            const WindowManagerHints::ManagedState state = WindowManagerHints::managedState(id);
            const bool taken = state == WindowManagerHints::ManagedState::Normal
                               || state == WindowManagerHints::ManagedState::Iconic;
            const bool takingIn = state == WindowManagerHints::ManagedState::Withdrawn && window->isVisible();
            auto known = std::find_if(m_leaving.begin(), m_leaving.end(),
                                      [id](const Leaving &leaving) { return leaving.id == id; });
            if (known != m_leaving.end())
                known->taken = known->taken || taken;
            else if (taken || takingIn)
                m_leaving.append({window, id, taken, m_hiding});
        }
    }

    /** Runs @p then (once) when the window manager has let go of every window expected, in a later
     *  turn of the event loop; it replaces what was to run before. */
    void whenDone(std::function<void()> then)
    {
        m_then = std::move(then);
        if (!m_leaving.isEmpty()) {
            startFiltering();
            m_bound.start();
        }
        queueLook();
    }

    bool nativeEventFilter(const QByteArray &eventType, void *message, long *) override
    {
        WId id = 0;
        if (eventType != "xcb_generic_event_t" || !WindowManagerHints::isManagedStateChange(message, &id))
            return false;
        for (Leaving &leaving : m_leaving) {
            if (leaving.id != id)
                continue;
            // Any change of its record: the window manager has taken the window in, or lets go of it.
            leaving.taken = true;
            queueLook();
        }
        return false;
    }

private:
    // A window manager lets go of a window within milliseconds, and within well under a second on
    // a machine under heavy load. Past two seconds it is taken as not answering: the windows are
    // shown all the same, since hidden any longer they would look like a viewer that ended.
    static constexpr int kBoundMs = 2000;

    struct Leaving
    {
        QPointer<MonitorAreaViewer> window;
        WId id;
        bool taken;  ///< the window manager has (or had) the window: its withdrawal is the next change
        int hiding;  ///< the number of the hiding that expected it
    };

    void queueLook()
    {
        if (m_queued)
            return;
        m_queued = true;
        QMetaObject::invokeMethod(this, &WithdrawalWatch::look, Qt::QueuedConnection);
    }

    void look()
    {
        m_queued = false;
        // The windows it had first: a withdrawal seen there tells that the window manager has
        // read every request to map a window made before that hiding. The others are read after.
        for (bool hadIt : {true, false}) {
            for (auto it = m_leaving.begin(); it != m_leaving.end();) {
                if (it->taken != hadIt) {
                    ++it;
                    continue;
                }
                // A window shown again in between (by the user or the program) is not waited for.
                const bool gone = it->window.isNull() || it->window->isVisible();
                const WindowManagerHints::ManagedState state =
                    gone ? WindowManagerHints::ManagedState::Unknown : WindowManagerHints::managedState(it->id);
                if (state == WindowManagerHints::ManagedState::Normal
                    || state == WindowManagerHints::ManagedState::Iconic)
                    it->taken = true;
                const bool withdrawn = state == WindowManagerHints::ManagedState::Withdrawn;
                if (withdrawn && it->taken)
                    m_answered = std::max(m_answered, it->hiding);
                const bool done = state == WindowManagerHints::ManagedState::Unknown
                                  || (withdrawn && (it->taken || it->hiding <= m_answered));
                it = done ? m_leaving.erase(it) : std::next(it);
            }
        }
        if (m_leaving.isEmpty())
            finish();
    }

    void giveUp()
    {
        KSTV_LOG(LOG_WARNING, "monitor windows: the window manager did not let go of %d hidden window(s) within %d ms, "
                 "going on\n", int(m_leaving.size()), kBoundMs);
        m_leaving.clear();
        finish();
    }

    void finish()
    {
        m_bound.stop();
        stopFiltering();
        std::function<void()> then = std::move(m_then);
        m_then = nullptr;
        if (then)
            then();
    }

    void startFiltering()
    {
        if (!m_filtering && QCoreApplication::instance() != nullptr) {
            QCoreApplication::instance()->installNativeEventFilter(this);
            m_filtering = true;
        }
    }
    void stopFiltering()
    {
        if (m_filtering && QCoreApplication::instance() != nullptr)
            QCoreApplication::instance()->removeNativeEventFilter(this);
        m_filtering = false;
    }

    QVector<Leaving> m_leaving;
    int m_hiding = 0;    ///< the hidings counted so far
    int m_answered = 0;  ///< the latest hiding of which the window manager let go of a window
    std::function<void()> m_then;
    QTimer m_bound;
    bool m_filtering = false;
    bool m_queued = false;
};

MonitorAreaViewersManager::MonitorAreaViewersManager(QObject *parent)
    : QObject(parent)
    , m_mapping(defaultMonitorMapping)
    , m_sizeTimer(new QTimer(this))
    , m_withdrawals(new WithdrawalWatch(this))
{
    registerMonitorMetaTypes();
    qRegisterMetaType<QMap<MonitorDataIndex, QSize>>("QMap<MonitorDataIndex,QSize>");
    m_sizeTimer->setInterval(100);
    m_sizeTimer->setSingleShot(true);
    connect(m_sizeTimer, &QTimer::timeout, this, &MonitorAreaViewersManager::flushSizes);
}

MonitorAreaViewersManager::~MonitorAreaViewersManager()
{
    for (MonitorAreaViewer *window : qAsConst(m_windows)) {
        if (window != nullptr) {
            window->hide();
            window->deleteLater();
        }
    }
    m_windows.clear();
    m_pendingSizes.clear();
}

MonitorAreaViewer *MonitorAreaViewersManager::createMonitor(const MonitorDataIndex &index, const QImage &image)
{
    if (MonitorAreaViewer *existing = m_windows.value(index)) {
        KSTV_LOG(LOG_INFO, "monitor already created, display %d, monitor %d\n", index.displayIndex, index.monitorIndex);
        return existing;
    }
    auto *widget = new MonitorAreaWidget(image, nullptr, Qt::WindowFlags());
    auto *window = new MonitorAreaViewer(*widget, nullptr);
    window->setToolBarShowDelay(int(MonitorSettings::readToolBarShowDelay()));
    m_windows.insert(index, window);
    connect(widget, &MonitorAreaWidget::sizeUpdated, this, [this, index](int w, int h) {
        m_pendingSizes.insert(index, QSize(w, h));
        m_sizeTimer->start();
    });
    KSTV_LOG(LOG_INFO, "new monitor created, display %d, monitor %d\n", index.displayIndex, index.monitorIndex);
    return window;
}

void MonitorAreaViewersManager::destroyMonitor(const MonitorDataIndex &index)
{
    MonitorAreaViewer *window = m_windows.take(index);
    if (window == nullptr)
        return;
    m_framesBeforeFullScreen.remove(window);
    m_pendingSizes.remove(index);
    // Hidden at once: the display image it reads may go before the event loop deletes it.
    window->hide();
    window->deleteLater();
}

MonitorAreaViewer *MonitorAreaViewersManager::getMonitor(const MonitorDataIndex &index) const
{
    return m_windows.value(index);
}

MonitorAreaViewer *MonitorAreaViewersManager::findViewer(int n) const
{
    if (n < 0 || n >= m_windows.size())
        return nullptr;
    return std::next(m_windows.cbegin(), n).value();
}

int MonitorAreaViewersManager::monitorNumber(const MonitorDataIndex &index) const
{
    int rank = 0;
    for (auto it = m_windows.cbegin(); it != m_windows.cend(); ++it) {
        ++rank;
        if (it.key() == index)
            return rank;
    }
    return 0;
}

bool MonitorAreaViewersManager::haveWindow(QWindow *window) const
{
    if (window == nullptr)
        return false;
    for (MonitorAreaViewer *viewer : m_windows)
        if (viewer != nullptr && viewer->windowHandle() == window)
            return true;
    return false;
}

void MonitorAreaViewersManager::updateMonitorGeometry(const MonitorDataIndex &index, const MonitorData &data)
{
    MonitorAreaViewer *window = m_windows.value(index);
    if (window == nullptr) {
        KSTV_LOG(LOG_WARNING, "update monitor geometry (set monitor area) can't find monitor, display %d, monitor %d\n",
                 index.displayIndex, index.monitorIndex);
        return;
    }
    const QRect &g = data.geometry;
    KSTV_LOG(LOG_INFO, "update monitor geometry (set monitor area) display %d, monitor %d: [x:%d, y:%d, w:%d, h:%d]\n",
             index.displayIndex, index.monitorIndex, g.left(), g.top(), g.right() - g.left() + 1,
             g.bottom() - g.top() + 1);
    window->setMonitorArea(g, data.scale);
}

void MonitorAreaViewersManager::updateMonitorMark(const MonitorDataIndex &index, int mark)
{
    if (MonitorAreaViewer *window = m_windows.value(index))
        window->monitorWidget().setMark(mark);
}

void MonitorAreaViewersManager::updateViewerPos(const MonitorDataIndex &index, const QPoint &position)
{
    if (MonitorAreaViewer *window = m_windows.value(index))
        window->move(position);
}

void MonitorAreaViewersManager::updateViewerSize(const MonitorDataIndex &index, const QSize &size)
{
    if (MonitorAreaViewer *window = m_windows.value(index))
        window->resize(size);
}

void MonitorAreaViewersManager::updateViewerGeometry(const MonitorDataIndex &index, const QRect &geometry)
{
    if (MonitorAreaViewer *window = m_windows.value(index))
        window->setGeometry(geometry);
}

void MonitorAreaViewersManager::updateViewerGeometry(const MonitorDataIndex &index, const QByteArray &savedGeometry)
{
    if (MonitorAreaViewer *window = m_windows.value(index))
        window->restoreGeometry(savedGeometry);
}

void MonitorAreaViewersManager::updateViewerWindowState(const MonitorDataIndex &index, Qt::WindowStates state)
{
    if (MonitorAreaViewer *window = m_windows.value(index))
        window->setWindowState(state);
}

int MonitorAreaViewersManager::mappedScreen(const QMap<int, int> &mapping, const MonitorDataIndex &index,
                                            int screenCount) const
{
    const auto it = mapping.constFind(monitorNumber(index));
    if (it == mapping.cend())
        return -1;
    const int screen = it.value() - 1;
    return screen >= 0 && screen < screenCount ? screen : -1;
}

void MonitorAreaViewersManager::placeMonitorsOnScreens(const QMap<int, int> &mapping, const QVector<QRect> &screens)
{
    if (screens.isEmpty()) {
        // No screen to fall back to: the windows stay where they are.
        KSTV_LOG(LOG_WARNING, "place monitors on screens: no host screen\n");
        return;
    }
    const QMap<MonitorAreaViewer *, Placed> placed = placedBeforeHiding();
    const QMap<MonitorDataIndex, QMargins> frames = framesBeforeHiding();
    const int placement = hideForPlacement();
    QVector<MonitorPosition> moves;
    QVector<MonitorState> states;
    QMap<MonitorDataIndex, QRect> targets;
    QMap<MonitorDataIndex, QRect> kept;
    for (auto it = m_windows.cbegin(); it != m_windows.cend(); ++it) {
        MonitorAreaViewer *window = it.value();
        if (window == nullptr)
            continue;
        int screen = mappedScreen(mapping, it.key(), screens.size());
        if (screen < 0)
            screen = screens.size() - 1;
        const QRect &target = screens.at(screen);
        if (placed.contains(window) && liesOn(placed.value(window), target)) {
            // Left where it is, and asked for there when it is shown again:
            // the window manager places a window mapped with no position
            // asked for by its own rules.
            QWindow *handle = window->windowHandle();
            if (!window->testAttribute(Qt::WA_Moved) && handle != nullptr)
                handle->setPosition(handle->position());
            KSTV_LOG(LOG_INFO, "monitor window %d: frame at %d,%d on screen %d, kept there\n", monitorNumber(it.key()),
                     placed.value(window).frame.x(), placed.value(window).frame.y(), screen + 1);
            kept.insert(it.key(), target);
            continue;
        }
        moves.append({it.key(), target.topLeft()});
        states.append({it.key(), window->windowState() & ~Qt::WindowActive});
        targets.insert(it.key(), target);
    }

    runWhenWithdrawn(placement, {
        [this, moves] {
            for (const MonitorPosition &move : moves) {
                MonitorAreaViewer *window = m_windows.value(move.index);
                if (window != nullptr && !window->isMinimized())
                    window->switchToWindowMode();
            }
        },
        [this, moves, frames] {
            for (const MonitorPosition &move : moves)
                moveFrame(move, frames.value(move.index));
        },
        [this, states] {
            for (const MonitorState &state : states) {
                MonitorAreaViewer *window = m_windows.value(state.index);
                if (window != nullptr && !window->isMinimized())
                    window->setWindowState(state.state);
            }
        },
        [this, targets, kept] {
            // Shown first: a window shown for the first time has no native window before.
            showAllMonitors();
            for (auto it = targets.cbegin(); it != targets.cend(); ++it)
                confirmPlacement(it.key(), it.value(), Placement::Corner);
            for (auto it = kept.cbegin(); it != kept.cend(); ++it)
                confirmPlacement(it.key(), it.value(), Placement::OnScreen);
        },
    });
}

void MonitorAreaViewersManager::placeMonitorsOnScreen(const QMap<int, int> &mapping, int screenIndex,
                                                      const QRect &screenGeometry)
{
    if (screenIndex < 0)
        return;
    for (auto it = mapping.cbegin(); it != mapping.cend(); ++it) {
        if (it.value() != screenIndex + 1)
            continue;
        if (MonitorAreaViewer *window = findViewer(it.key() - 1))
            window->moveToScreen(QGuiApplication::screenAt(screenGeometry.topLeft()), screenGeometry.topLeft());
    }
}

bool MonitorAreaViewersManager::switchMonitorsToFullScreenMode(const QMap<int, int> &mapping,
                                                               const QVector<QRect> &screens)
{
    if (screens.isEmpty()) {
        KSTV_LOG(LOG_WARNING, "switch monitors to full screen: no host screen\n");
        return false;
    }
    const QMap<MonitorAreaViewer *, Placed> placed = placedBeforeHiding();
    const QMap<MonitorDataIndex, QMargins> frames = framesBeforeHiding();
    // Where the windows go back from full screen, read before they are hidden for it.
    for (MonitorAreaViewer *window : qAsConst(m_windows)) {
        if (window == nullptr || !window->isVisible() || window->isFullScreen() || window->isMinimized() ||
            window->isMaximized())
            continue;
        QRect unframed;
        const QRect frame = HiDpi::nativeFrameGeometry(window, &unframed);
        if (frame.isValid())
            m_framesBeforeFullScreen.insert(window, {frame, unframed.size()});
        else
            m_framesBeforeFullScreen.remove(window);
    }
    const int placement = hideForPlacement();
    QSet<int> usedScreens;
    QVector<MonitorPosition> moves;
    QVector<MonitorState> states;
    QMap<MonitorDataIndex, QRect> fullScreenTargets;
    const int windowCount = m_windows.size();
    for (auto it = m_windows.cbegin(); it != m_windows.cend(); ++it) {
        MonitorAreaViewer *window = it.value();
        if (window == nullptr)
            continue;
        const Qt::WindowStates current = window->windowState();
        const Qt::WindowStates minimized = (current & ~(Qt::WindowFullScreen | Qt::WindowActive)) | Qt::WindowMinimized;
        const int screen = mappedScreen(mapping, it.key(), screens.size());
        if (screen < 0) {
            states.append({it.key(), minimized});
            continue;
        }
        const QRect &target = screens.at(screen);
        if (windowCount > 1) {
            // Full screen takes the screen the window lies on: hand it the target one first.
            const QRect lying = HiDpi::mapScreenFromDPR(window->monitorWidget().screen());
            if (!lying.contains(target.topLeft())) {
                QScreen *there = QGuiApplication::screenAt(target.topLeft());
                if (there != nullptr && window->windowHandle() != nullptr) {
                    window->setIgnoreNextResize();
                    window->windowHandle()->setScreen(there);
                }
            }
        }
        if (!placed.contains(window) || !liesOn(placed.value(window), target))
            moves.append({it.key(), target.topLeft()});
        if (usedScreens.contains(screen)) {
            states.append({it.key(), minimized});
        } else {
            usedScreens.insert(screen);
            states.append({it.key(), (current & ~(Qt::WindowMinimized | Qt::WindowActive)) | Qt::WindowFullScreen});
            fullScreenTargets.insert(it.key(), target);
        }
    }

    QVector<std::function<void()>> steps;
    steps.append([this, moves] {
        for (const MonitorPosition &move : moves)
            if (MonitorAreaViewer *window = m_windows.value(move.index))
                window->switchToWindowMode();
    });
    // A single window is moved as well: the window manager takes full screen on the screen the
    // window is mapped on, and a window that had full screen elsewhere is still there when shown
    // (withdrawn, nobody puts it back where it was before), so it would take full screen on the
    // screen it came from and be moved only then, through a full-screen state dropped and asked
    // again while the window manager still answers the first.
    steps.append([this, moves, frames] {
        for (const MonitorPosition &move : moves)
            moveFrame(move, frames.value(move.index), MonitorAreaViewer::Bound::Screen);
    });
    steps.append([this, states] {
        for (const MonitorState &state : states)
            if (MonitorAreaViewer *window = m_windows.value(state.index))
                window->setWindowState(state.state);
    });
    steps.append([this, fullScreenTargets] {
        for (auto it = fullScreenTargets.cbegin(); it != fullScreenTargets.cend(); ++it)
            confirmPlacement(it.key(), it.value(), Placement::FullScreen);
        showAllMonitors();
    });
    runWhenWithdrawn(placement, steps);
    return !usedScreens.isEmpty();
}

namespace {

// The steps above run while the window manager may still be letting go of the
// hidden windows: a state or position given meanwhile can be undone when it
// withdraws a window (it drops the full-screen state of a withdrawn window and
// puts it back where its frame was). A position given to a withdrawn window is
// also reckoned without its frame (the window manager took the frame away), so
// the frame may land above and left of the corner asked for. What the window
// manager made of the window is read from its answers once the window is
// shown again: each exposure, move and state change of the mapped window is
// looked at until the window is where it was asked to be; what it dropped is
// asked again, now of a mapped window, where its answers come in order. Its
// answers come in any order and one at a time: a window not framed yet (no
// frame margins known) is waited for, since a position reckoned without the
// frame would put the frame off the screen, and a full-screen state the
// window manager dropped before the first exposure is asked again as well. A
// window left where it was is looked at too: its frame may lie off its screen
// for the same reason since an earlier placement that ended with it minimised.
class PlacementCheck : public QObject
{
public:
    static constexpr const char *kName = "kstv-placement-check";

    PlacementCheck(MonitorAreaViewer *window, const QRect &screen, MonitorAreaViewersManager::Placement placement,
                   const QSize &size = QSize())
        : QObject(window), m_window(window), m_handle(window->windowHandle()), m_screen(screen), m_placement(placement),
          m_size(size)
    {
        setObjectName(QLatin1String(kName));
        m_handle->installEventFilter(this);
        // A return from full screen is looked at once in any case: the window manager may have put
        // the window back where it was, with no event of the native window after this. So is a
        // window already where it is asked to be, which a move gives no event either: left to wait,
        // the check would take the user's later move for the window manager's and undo it.
        if (placement == MonitorAreaViewersManager::Placement::Frame)
            queueLook();
        else if (placement != MonitorAreaViewersManager::Placement::FullScreen)
            QMetaObject::invokeMethod(this, &PlacementCheck::firstLook, Qt::QueuedConnection);
    }

    /** FullScreen: the window is on its way to the screen (moved by another connection to the X
     *  server than the one Qt asks for the state by): full screen is asked once it is there. */
    void askFullScreenOnceThere()
    {
        m_fullScreenOnceThere = true;
        queueLook();
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The native window's events reach here while the window is being destroyed (this check
        // goes with it, after): the window itself is not looked at here.
        if (watched != m_handle)
            return false;
        switch (event->type()) {
        case QEvent::Expose:
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::WindowStateChange:
        case QEvent::ScreenChangeInternal:
            break;
        default:
            return false;
        }
        // Looked at once the event is delivered: the window's geometry and
        // state are the window manager's answer by then.
        queueLook();
        return false;
    }

private:
    enum class Outcome { Waiting, Asked, Settled };

    // Each placement asks the window manager again a few times at most: one
    // that keeps the window elsewhere keeps it there.
    static constexpr int kAsksLeft = 3;
    // A window manager frames a window it maps within milliseconds, within a second or two on a
    // loaded machine: looked at every 100 ms for 5 s, then taken as framed never.
    static constexpr int kFramingLookMs = 100;
    static constexpr int kFramingLooks = 50;
    // A request the window manager takes gives the window an event within moments, within a second
    // on a loaded machine. One it answers with no event Qt passes on (a state it had already) gives
    // none: looked at again after that long in any case, to settle a window that is where it is
    // asked to be; asked again only on the window's events.
    static constexpr int kAnswerMs = 1000;

    void look()
    {
        m_queued = false;
        QWindow *handle = m_window != nullptr ? m_window->windowHandle() : nullptr;
        if (handle == nullptr || !m_window->isVisible() || m_window->isMinimized()) {
            finish();
            return;
        }
        if (!handle->isExposed())
            return;
        const Outcome outcome = check(handle);
        if (outcome == Outcome::Asked && --m_asksLeft <= 0)
            KSTV_LOG(LOG_INFO, "monitor window: asked %d times, left where the window manager keeps it\n", kAsksLeft);
        if (outcome == Outcome::Settled || (outcome == Outcome::Asked && m_asksLeft <= 0))
            finish();
        else if (outcome == Outcome::Asked)
            QTimer::singleShot(kAnswerMs, this, &PlacementCheck::quietLook);
    }

    /** Settles a window the window manager has mapped and framed where it is asked to be; anything
     *  else is left to the window's events. */
    void firstLook()
    {
        QWindow *handle = m_window != nullptr ? m_window->windowHandle() : nullptr;
        if (handle == nullptr || !m_window->isVisible() || m_window->isMinimized() || !handle->isExposed() ||
            WindowManagerHints::managedState(handle->winId()) != WindowManagerHints::ManagedState::Normal)
            return;
        if (check(handle, false) == Outcome::Settled)
            finish();
    }

    /** Settles a window where it is asked to be, asking nothing. */
    void quietLook()
    {
        QWindow *handle = m_window != nullptr ? m_window->windowHandle() : nullptr;
        if (handle == nullptr || !m_window->isVisible() || m_window->isMinimized() || !handle->isExposed())
            return;
        if (check(handle, false) == Outcome::Settled)
            finish();
    }

    void finish()
    {
        if (m_window != nullptr)
            m_window->endScreenMove();
        if (m_handle != nullptr)
            m_handle->removeEventFilter(this);
        deleteLater();
    }

    /** Where the window is against where it is asked to be; where it is not, and @p mayAsk, asked again. */
    Outcome check(QWindow *handle, bool mayAsk = true)
    {
        if (m_placement == MonitorAreaViewersManager::Placement::FullScreen && !mayAsk) {
            const QScreen *screen = handle->screen();
            return !m_fullScreenOnceThere && m_window->isFullScreen() && screen != nullptr &&
                           m_screen.contains(m_window->geometry().center()) &&
                           m_window->geometry() == screen->geometry()
                       ? Outcome::Settled
                       : Outcome::Waiting;
        }
        if (m_placement == MonitorAreaViewersManager::Placement::FullScreen) {
            if (m_fullScreenOnceThere && !m_window->isFullScreen()) {
                // The window manager takes full screen on the screen the window lies on, and would
                // take it on the one the window leaves if the state came before the move: asked
                // once the X server has the window on the screen (or has not moved it for long).
                const QScreen *lies = HiDpi::screenOfNativeWindow(m_window);
                if (lies != nullptr && lies != QGuiApplication::screenAt(m_screen.topLeft()) &&
                    m_framingLooks-- > 0) {
                    QTimer::singleShot(kFramingLookMs, this, [this] { queueLook(); });
                    return Outcome::Waiting;
                }
                m_fullScreenOnceThere = false;
                KSTV_LOG(LOG_INFO, "monitor window: %s its screen, full screen\n", lies == nullptr ? "off" : "on");
                m_window->setWindowState(m_window->windowState() | Qt::WindowFullScreen);
                return Outcome::Asked;
            }
            const bool there = m_screen.contains(m_window->geometry().center());
            if (m_window->isFullScreen()) {
                QScreen *screen = handle->screen();
                if (there && screen != nullptr && m_window->geometry() == screen->geometry())
                    return Outcome::Settled;
                // Out of full screen, to the screen, into full screen: the window
                // manager takes full screen on the screen the window lies on.
                KSTV_LOG(LOG_INFO, "monitor window: full screen %s, asking again\n",
                         there ? "dropped by the window manager" : "on another screen");
                m_window->setWindowState(m_window->windowState() & ~Qt::WindowFullScreen);
            } else {
                KSTV_LOG(LOG_INFO, "monitor window: full screen dropped by the window manager, asking again\n");
            }
            if (!there)
                m_window->move(m_screen.topLeft());
            m_window->setWindowState(m_window->windowState() | Qt::WindowFullScreen);
            return Outcome::Asked;
        }
        // Back from full screen, Qt may hear of the window manager's full-screen state once more
        // (its record from before the return) after it has asked for the return: the X server says
        // when the window is out of it (a new full screen drops this look at the window).
        if (m_placement == MonitorAreaViewersManager::Placement::Frame)
            return checkFrame(handle, mayAsk);
        if (m_window->isFullScreen())
            return Outcome::Settled;
        QScreen *target = QGuiApplication::screenAt(m_screen.topLeft());
        QRect unframed;
        const QRect frame = HiDpi::nativeFrameGeometry(m_window, &unframed);
        if (target == nullptr || !unframed.isValid())
            return mayAsk ? checkQtFrame(handle) : Outcome::Waiting;
        // The frame as the window manager has it now, in device pixels (Qt may still reckon with the
        // frame it had on another screen, or with none). Not framed yet: looked at again soon, since
        // the window manager may set the frame's extents after the window's last event.
        if (!frame.isValid())
            return mayAsk ? notFramedYet(unframed) : Outcome::Waiting;
        const QRect screen = HiDpi::deviceGeometry(target);
        // A screen of more device pixels per pixel places the window in steps of its ratio: a frame
        // of odd extents lies a pixel from the corner, and one as wide as the screen a pixel beyond it.
        const int step = std::max(1, int(std::ceil(target->devicePixelRatio())));
        auto along = [step](int start, int length, int screenStart, int screenLength, bool corner) {
            if (corner || length > screenLength - (step - 1))
                return start >= screenStart && start < screenStart + step;
            return start >= screenStart && start + length <= screenStart + screenLength;
        };
        const bool corner = m_placement == MonitorAreaViewersManager::Placement::Corner;
        if (along(frame.x(), frame.width(), screen.x(), screen.width(), corner) &&
            along(frame.y(), frame.height(), screen.y(), screen.height(), corner)) {
            // Where asked. Settled once Qt has the window there as well: on this screen, sized for
            // it by the window (which asks that size once it has followed the screen, a request
            // that carries the place Qt has for the window then, and may move it), and at the
            // place the X server has it. Until then the window's next events are looked at: its
            // screen change, that resize, Qt's record of the place; a resize that took it
            // elsewhere is asked back.
            if (handle->screen() != target)
                return Outcome::Waiting;
            if (!m_window->followsItsScreen())
                return mayAsk ? notFramedYet(unframed, "in place, not yet sized for its screen") : Outcome::Waiting;
            const QPoint qt = HiDpi::mapPositionFromDPR(handle->position(), target);
            if (std::abs(qt.x() - unframed.x()) < step && std::abs(qt.y() - unframed.y()) < step)
                return Outcome::Settled;
            if (!mayAsk)
                return Outcome::Waiting;
            // Qt reckons the window elsewhere (a place it took in the pixels of the screen the
            // window came from), which its next request for the window, any resize, would carry:
            // Qt's own request for the place the X server has, where the window stays.
            KSTV_LOG(LOG_INFO, "monitor window: in place at %d,%d, Qt has it at %d,%d, giving Qt the place\n",
                     unframed.x(), unframed.y(), qt.x(), qt.y());
            handle->setPosition(HiDpi::mapPositionToDPR(unframed.topLeft(), target));
            return Outcome::Asked;
        }
        if (!mayAsk)
            return Outcome::Waiting;
        const QPoint position = HiDpi::windowPositionForFrameAt(m_window, target, m_screen.topLeft());
        KSTV_LOG(LOG_INFO, "monitor window: frame %dx%d at %d,%d, %s screen %s at %d,%d, moving it to %d,%d\n",
                 frame.width(), frame.height(), frame.x(), frame.y(), corner ? "not at the corner of" : "not on",
                 target->name().toUtf8().constData(), screen.x(), screen.y(), position.x(), position.y());
        // From a screen of another ratio: moved and sized for the target together (see moveToScreen).
        const QScreen *there = HiDpi::screenOfNativeWindow(m_window);
        if (there != nullptr && there->devicePixelRatio() != target->devicePixelRatio())
            m_window->moveToScreen(target, m_screen.topLeft());
        else if (handle->position() != position || !WindowManagerHints::moveFrame(handle->winId(), m_screen.topLeft()))
            handle->setPosition(position);
        // else Qt has the window there already (a place it reckoned in another screen's pixels) and
        // would ask nothing: the window manager is asked for the frame's place in device pixels.
        return Outcome::Asked;
    }

    /** The window manager has not framed the window at @p unframed yet: looked at again soon, a few
     *  times, since it may set the frame's extents after the window's last event; then left there. */
    Outcome notFramedYet(const QRect &unframed, const char *what = "not framed")
    {
        if (m_framingLooks-- > 0) {
            QTimer::singleShot(kFramingLookMs, this, [this] { queueLook(); });
            return Outcome::Waiting;
        }
        KSTV_LOG(LOG_INFO, "monitor window: %s at %d,%d after %d ms, left there\n", what, unframed.x(), unframed.y(),
                 kFramingLooks * kFramingLookMs);
        return Outcome::Settled;
    }

    /** Back from full screen: the frame where it was before and the window at its size then, as the
     *  X server has them. A window still full screen there (the window manager has not taken the
     *  return in yet) is waited for like a window not framed yet: a move asked of it now would be
     *  one of a full-screen window, which the window manager keeps for the return, reckoned
     *  without the frame (the window itself where the frame should be). */
    Outcome checkFrame(QWindow *handle, bool mayAsk)
    {
        QRect unframed;
        const QRect frame = HiDpi::nativeFrameGeometry(m_window, &unframed);
        if (!unframed.isValid())
            return Outcome::Settled;  // off X: the window manager's own return stands
        if (!frame.isValid() || WindowManagerHints::showsFullScreen(handle->winId()))
            return mayAsk ? notFramedYet(unframed, "still full screen or not framed") : Outcome::Waiting;
        // Placed in steps of the ratio on a screen of more device pixels per pixel.
        const QScreen *there = HiDpi::screenOfNativeWindow(m_window);
        const int step = std::max(1, int(std::ceil(there != nullptr ? there->devicePixelRatio() : 1.0)));
        const QPoint off = frame.topLeft() - m_screen.topLeft();
        const bool at = std::abs(off.x()) < step && std::abs(off.y()) < step;
        const bool sized = !m_size.isValid() || (std::abs(unframed.width() - m_size.width()) < step &&
                                                 std::abs(unframed.height() - m_size.height()) < step);
        if (at && sized) {
            // Once Qt has heard of the place too: a resize carries the position Qt has, and one
            // asked before Qt has heard of the move would take the window back.
            const QPoint qt = HiDpi::mapPositionFromDPR(handle->position(), handle->screen());
            const QPoint behind = qt - unframed.topLeft();
            if (std::abs(behind.x()) < step && std::abs(behind.y()) < step)
                return Outcome::Settled;
            return mayAsk ? notFramedYet(unframed, "not where Qt has it") : Outcome::Waiting;
        }
        KSTV_LOG(LOG_INFO, "monitor window: back from full screen at %dx%d+%d+%d, to %dx%d with its frame at %d,%d\n",
                 unframed.width(), unframed.height(), frame.x(), frame.y(), m_size.width(), m_size.height(),
                 m_screen.x(), m_screen.y());
        if (!mayAsk)
            return Outcome::Waiting;
        if (m_frameAsks++ > 0 && sized && askByQt(handle, unframed, step))
            return Outcome::Asked;
        if (!WindowManagerHints::moveFrame(handle->winId(), m_screen.topLeft(), m_size)) {
            const QScreen *screen = nullptr;
            for (const QScreen *s : QGuiApplication::screens())
                if (HiDpi::deviceGeometry(s).contains(m_screen.topLeft()))
                    screen = s;
            handle->setFramePosition(screen != nullptr ? HiDpi::mapPositionToDPR(m_screen.topLeft(), screen)
                                                       : m_screen.topLeft());
        }
        return Outcome::Asked;
    }

    /** Back from full screen and asked of the window manager before, but still elsewhere: a window
     *  manager may leave a window it has just returned where it put it, whatever the frame is asked
     *  (openbox does, for a window it returned to its screen's corner with the frame above the
     *  screen). Asked then by Qt's own request for the window's place, once Qt knows where the X
     *  server has the window (the request carries Qt's size too), on a screen of the ratio of the
     *  one the frame goes to (Qt reckons the place in the pixels of its screen, in whole pixels of
     *  it: a pixel off on a screen of twice the pixels). */
    bool askByQt(QWindow *handle, const QRect &unframed, int step)
    {
        const QPoint qt = HiDpi::mapPositionFromDPR(handle->position(), handle->screen());
        if (std::abs(qt.x() - unframed.x()) >= step || std::abs(qt.y() - unframed.y()) >= step)
            return false;
        const QScreen *there = HiDpi::screenOfNativeWindow(m_window);
        const QScreen *target = nullptr;
        for (const QScreen *s : QGuiApplication::screens())
            if (HiDpi::deviceGeometry(s).contains(m_screen.topLeft()))
                target = s;
        if (target == nullptr || there == nullptr || there->devicePixelRatio() != target->devicePixelRatio())
            return false;
        const QPoint corner = HiDpi::mapPositionToDPR(m_screen.topLeft(), target);
        handle->setPosition(HiDpi::windowPositionForFrameAt(m_window, target, corner));
        return true;
    }

    /** Off X: the frame as Qt has it. */
    Outcome checkQtFrame(QWindow *handle)
    {
        const QMargins margins = handle->frameMargins();
        if (margins.isNull())
            return Outcome::Waiting;
        const QPoint frame = handle->framePosition();
        if (m_placement == MonitorAreaViewersManager::Placement::Corner ? frame == m_screen.topLeft()
                                                                        : m_screen.contains(frame))
            return Outcome::Settled;
        KSTV_LOG(LOG_INFO, "monitor window: frame at %d,%d instead of %d,%d, moving it again\n", frame.x(), frame.y(),
                 m_screen.x(), m_screen.y());
        handle->setPosition(m_screen.topLeft() + QPoint(margins.left(), margins.top()));
        return Outcome::Asked;
    }

    void queueLook()
    {
        if (m_queued)
            return;
        m_queued = true;
        QMetaObject::invokeMethod(this, &PlacementCheck::look, Qt::QueuedConnection);
    }

    QPointer<MonitorAreaViewer> m_window;
    QPointer<QWindow> m_handle;  // whose events are watched
    QRect m_screen;
    MonitorAreaViewersManager::Placement m_placement;
    QSize m_size;  ///< Frame: the window's size, device pixels, the frame excluded; invalid: as it is
    int m_asksLeft = kAsksLeft;
    int m_framingLooks = kFramingLooks;
    bool m_queued = false;
    bool m_fullScreenOnceThere = false;
    int m_frameAsks = 0;  ///< Frame: how often the window manager was asked to put the frame back
};

} // namespace

void MonitorAreaViewersManager::confirmPlacement(const MonitorDataIndex &index, const QRect &screen, Placement placement)
{
    confirmPlacement(m_windows.value(index), screen, placement);
}

void MonitorAreaViewersManager::confirmPlacement(MonitorAreaViewer *window, const QRect &screen, Placement placement)
{
    if (window == nullptr || window->isMinimized() || window->windowHandle() == nullptr)
        return;
    // The latest placement is the one that counts.
    for (QObject *old : window->findChildren<QObject *>(QLatin1String(PlacementCheck::kName), Qt::FindDirectChildrenOnly))
        delete old;
    new PlacementCheck(window, screen, placement);
}

void MonitorAreaViewersManager::confirmReturn(MonitorAreaViewer *window, const QRect &frame, const QSize &size)
{
    if (window == nullptr || window->isMinimized() || window->windowHandle() == nullptr)
        return;
    for (QObject *old : window->findChildren<QObject *>(QLatin1String(PlacementCheck::kName), Qt::FindDirectChildrenOnly))
        delete old;
    new PlacementCheck(window, frame, Placement::Frame, size);
}

void MonitorAreaViewersManager::dropPlacementCheck(MonitorAreaViewer *window)
{
    if (window == nullptr)
        return;
    for (QObject *old : window->findChildren<QObject *>(QLatin1String(PlacementCheck::kName), Qt::FindDirectChildrenOnly))
        delete old;
}

void MonitorAreaViewersManager::confirmFullScreenOnceThere(MonitorAreaViewer *window, const QRect &screen)
{
    if (window == nullptr)
        return;
    if (window->isMinimized() || window->windowHandle() == nullptr) {
        window->showFullScreen();
        return;
    }
    for (QObject *old : window->findChildren<QObject *>(QLatin1String(PlacementCheck::kName), Qt::FindDirectChildrenOnly))
        delete old;
    auto *check = new PlacementCheck(window, screen, Placement::FullScreen);
    check->askFullScreenOnceThere();
}

int MonitorAreaViewersManager::hideForPlacement()
{
    QList<MonitorAreaViewer *> windows;
    for (MonitorAreaViewer *window : qAsConst(m_windows))
        windows << window;
    // Read before the windows are hidden: a window the window manager has not taken in yet is
    // let go of only once it has been taken in.
    m_withdrawals->expect(windows);
    hideAllMonitors();
    return ++m_placement;
}

void MonitorAreaViewersManager::runWhenWithdrawn(int placement, const QVector<std::function<void()>> &steps)
{
    // The steps ask things of withdrawn windows, which the window manager reads when it maps
    // them again; each step runs once the events of the one before were delivered.
    m_withdrawals->whenDone([this, placement, steps] { runStep(placement, steps, 0); });
}

void MonitorAreaViewersManager::runStep(int placement, const QVector<std::function<void()>> &steps, int next)
{
    // A later placement took over.
    if (placement != m_placement || next >= steps.size())
        return;
    if (next == 1)
        m_placedWhenHidden.clear();  // moved now (or left where they were on purpose)
    if (next == steps.size() - 1)
        m_framesWhenHidden.clear();  // shown now
    steps.at(next)();
    QTimer::singleShot(0, this, [this, placement, steps, next] { runStep(placement, steps, next + 1); });
}

QMap<MonitorAreaViewer *, MonitorAreaViewersManager::Placed> MonitorAreaViewersManager::placedBeforeHiding()
{
    QMap<MonitorAreaViewer *, Placed> placed = placedWindows();
    const QList<MonitorAreaViewer *> windows = m_windows.values();
    for (auto it = m_placedWhenHidden.cbegin(); it != m_placedWhenHidden.cend(); ++it)
        if (windows.contains(it.key()) && !it.key()->isVisible())
            placed.insert(it.key(), it.value());
    m_placedWhenHidden = placed;
    return placed;
}

QMap<MonitorDataIndex, QMargins> MonitorAreaViewersManager::framesBeforeHiding()
{
    QMap<MonitorDataIndex, QMargins> frames = shownFrames();
    for (auto it = m_framesWhenHidden.cbegin(); it != m_framesWhenHidden.cend(); ++it)
        if (!frames.contains(it.key()) && m_windows.contains(it.key()))
            frames.insert(it.key(), it.value());
    m_framesWhenHidden = frames;
    return frames;
}

QMap<MonitorDataIndex, QMargins> MonitorAreaViewersManager::shownFrames() const
{
    QMap<MonitorDataIndex, QMargins> frames;
    for (auto it = m_windows.cbegin(); it != m_windows.cend(); ++it)
        if (it.value() != nullptr && it.value()->isVisible() && it.value()->windowHandle() != nullptr) {
            MonitorAreaViewer *window = it.value();
            QMargins frame = WindowManagerHints::frameExtents(window->internalWinId());
            if (frame.isNull()) {
                // Off X, or not framed now: Qt's margins, in the pixels of the screen the window is on.
                const QMargins qt = window->windowHandle()->frameMargins();
                const QScreen *screen = window->windowHandle()->screen();
                const qreal ratio = screen != nullptr ? screen->devicePixelRatio() : 1.0;
                frame = QMargins(qRound(qt.left() * ratio), qRound(qt.top() * ratio), qRound(qt.right() * ratio),
                                 qRound(qt.bottom() * ratio));
            }
            frames.insert(it.key(), frame);
        }
    return frames;
}

void MonitorAreaViewersManager::moveFrame(const MonitorPosition &move, const QMargins &frame,
                                          MonitorAreaViewer::Bound bound)
{
    MonitorAreaViewer *window = m_windows.value(move.index);
    if (window == nullptr)
        return;
    QScreen *screen = QGuiApplication::screenAt(move.position);
    window->endScreenMove();  // this placement's move replaces any before
    window->prepareMoveTo(screen, bound);
    window->move(move.position);
    // Hidden, the window is moved as if it had no frame (the window manager
    // took it away): the window itself goes inside the frame it had, whose
    // extents are the same device pixels on any screen.
    if (!frame.isNull() && window->windowHandle() != nullptr) {
        const qreal ratio = screen != nullptr ? screen->devicePixelRatio() : 1.0;
        window->windowHandle()->setPosition(
            move.position + QPoint(int(std::ceil(frame.left() / ratio)), int(std::ceil(frame.top() / ratio))));
    }
}

QMap<MonitorAreaViewer *, MonitorAreaViewersManager::Placed> MonitorAreaViewersManager::placedWindows() const
{
    // A window never moved nor shown reports the desktop's top-left corner,
    // a place nobody chose: the window manager puts it elsewhere (by its own
    // rules) unless the window is moved there. A shown window's frame is
    // where the window manager has it (the widget may still reckon with the
    // frame it had before it was last hidden).
    QMap<MonitorAreaViewer *, Placed> placed;
    for (MonitorAreaViewer *window : qAsConst(m_windows)) {
        if (window == nullptr)
            continue;
        if (window->isVisible() && window->windowHandle() != nullptr) {
            Placed shown{framePosition(window), QPoint(), false};
            const QRect native = HiDpi::nativeWindowGeometry(window);
            if (native.isValid()) {
                shown.middle = native.center();
                shown.middleKnown = true;
            }
            placed.insert(window, shown);
        } else if (window->testAttribute(Qt::WA_Moved)) {
            placed.insert(window, Placed{window->pos(), QPoint(), false});
        }
    }
    return placed;
}

bool MonitorAreaViewersManager::liesOn(const Placed &placed, const QRect &screen)
{
    if (!screen.contains(placed.frame))
        return false;
    if (!placed.middleKnown)
        return true;
    // The screen's own pixels: its entry in the list may reach a few pixels into the next one.
    const QScreen *there = QGuiApplication::screenAt(screen.topLeft());
    return (there != nullptr ? HiDpi::deviceGeometry(there) : screen).contains(placed.middle);
}

QPoint MonitorAreaViewersManager::framePosition(const MonitorAreaViewer *window)
{
    QRect unframed;
    const QRect frame = HiDpi::nativeFrameGeometry(window, &unframed);
    QWindow *handle = window->windowHandle();
    if (!unframed.isValid())
        return handle != nullptr ? handle->framePosition() : window->pos();
    const QPoint corner = frame.isValid() ? frame.topLeft() : unframed.topLeft();
    // A screen keeps its top-left corner in device pixels: in Qt's, the point lies as far from
    // that corner as in device pixels divided by the screen's ratio. On no screen (a frame above
    // the screens' top), as it is, on no screen either.
    for (const QScreen *screen : QGuiApplication::screens())
        if (HiDpi::deviceGeometry(screen).contains(corner))
            return HiDpi::mapPositionToDPR(corner, screen);
    return corner;
}

void MonitorAreaViewersManager::switchMonitorsToWindowMode()
{
    for (MonitorAreaViewer *window : qAsConst(m_windows)) {
        if (window == nullptr || !window->isFullScreen())
            continue;
        // The window manager puts the window back as it had it when it went full screen: where the
        // placement for full screen moved it, when it lay on another screen. Put back where the user
        // had it once the window manager has framed it again.
        const auto before = m_framesBeforeFullScreen.constFind(window);
        const bool putBack = before != m_framesBeforeFullScreen.cend() && window->isVisible() &&
                             WindowManagerHints::windowManagerRuns();
        if (putBack) {
            for (QScreen *screen : QGuiApplication::screens())
                if (HiDpi::deviceGeometry(screen).contains(before->frame.center()))
                    window->prepareReturnTo(screen);
        }
        window->switchToWindowMode();
        if (putBack)
            confirmReturn(window, before->frame, before->size);
    }
}

void MonitorAreaViewersManager::hideAllMonitors()
{
    for (MonitorAreaViewer *window : qAsConst(m_windows)) {
        if (window == nullptr)
            continue;
        if (window->isActiveWindow())
            m_activeBeforeHide = window;
        window->hide();
    }
}

void MonitorAreaViewersManager::showWithoutActivating(MonitorAreaViewer *window)
{
    if (window != nullptr)
        window->applyWindowState(window->windowState());
}

void MonitorAreaViewersManager::showAllMonitors()
{
    for (MonitorAreaViewer *window : qAsConst(m_windows))
        showWithoutActivating(window);
    // Shown again without activation, no window would have the keyboard: the
    // one that had it gets it back (once mapped, for a window still on its way).
    MonitorAreaViewer *active = m_activeBeforeHide.data();
    m_activeBeforeHide.clear();
    if (active != nullptr && active->isVisible() && !active->isMinimized()) {
        active->raise();
        active->activateWindow();
    }
}

void MonitorAreaViewersManager::showPrimaryMonitor()
{
    if (!m_windows.isEmpty())
        showWithoutActivating(m_windows.first());
}

void MonitorAreaViewersManager::flushSizes()
{
    const QMap<MonitorDataIndex, QSize> sizes = m_pendingSizes;
    m_pendingSizes.clear();
    Q_EMIT monitorsSettingsUpdated(sizes);
}

void connectMonitorWindows(MonitorManager *model, MonitorAreaViewersManager *windows)
{
    QObject::connect(model, &MonitorManager::monitorCreated, windows, &MonitorAreaViewersManager::createMonitor);
    QObject::connect(model, &MonitorManager::monitorGeometryUpdated, windows,
                     &MonitorAreaViewersManager::updateMonitorGeometry);
    QObject::connect(model, &MonitorManager::monitorMarkUpdated, windows, &MonitorAreaViewersManager::updateMonitorMark);
    QObject::connect(model, &MonitorManager::monitorDestroyed, windows, &MonitorAreaViewersManager::destroyMonitor);
    // A monitor's part of its display image starts at the display's offset.
    QObject::connect(model, &MonitorManager::monitorOffsetUpdated, windows,
                     [windows](const MonitorDataIndex &index, QPoint offset) {
                         if (MonitorAreaViewer *window = windows->getMonitor(index))
                             window->monitorWidget().setImageOffset(-offset);
                     });
    // Windows mapped to a screen that appears go there.
    QObject::connect(qGuiApp, &QGuiApplication::screenAdded, windows, [windows](QScreen *screen) {
        windows->placeMonitorsOnScreen(windows->getMonitorMapping(), QGuiApplication::screens().indexOf(screen),
                                       screen->geometry());
    });
}

void MonitorAreaViewersManager::dropPendingSizes()
{
    m_sizeTimer->stop();
    m_pendingSizes.clear();
    for (MonitorAreaViewer *window : qAsConst(m_windows))
        if (window != nullptr)
            window->monitorWidget().forgetSizeToSend();
}

void MonitorAreaViewersManager::keepPendingSizes(const QMap<MonitorDataIndex, QSize> &sizes)
{
    for (auto it = sizes.cbegin(); it != sizes.cend(); ++it)
        if (!m_pendingSizes.contains(it.key()) && m_windows.contains(it.key()))
            m_pendingSizes.insert(it.key(), it.value());
}

void MonitorAreaViewersManager::resumeSizes()
{
    if (!m_pendingSizes.isEmpty() && !m_sizeTimer->isActive())
        m_sizeTimer->start();
}

QMetaObject::Connection connectSizeEdits(MonitorAreaViewersManager *windows, MonitorManager *model, QObject *context)
{
    QPointer<MonitorManager> edited(model);
    const QMetaObject::Connection sizes = QObject::connect(
        windows, &MonitorAreaViewersManager::monitorsSettingsUpdated, context,
        [windows, edited](const QMap<MonitorDataIndex, QSize> &sizes) {
            if (edited.isNull())
                return;
            for (auto it = sizes.cbegin(); it != sizes.cend(); ++it)
                KSTV_LOG(LOG_INFO, "display %d monitor %d asks for %dx%d\n", it.key().displayIndex,
                         it.key().monitorIndex, it.value().width(), it.value().height());
            if (!edited->editMonitorSizes(windows, sizes, 100)) {
                KSTV_LOG(LOG_INFO, "monitor sizes wait: the monitors are being edited\n");
                windows->keepPendingSizes(sizes);
            }
        });
    if (model == nullptr)
        return sizes;
    QObject::connect(model, &MonitorManager::editPublished, context, [windows](const void *editor) {
        if (editor != windows)
            windows->dropPendingSizes();
    });
    QObject::connect(model, &MonitorManager::editingReleased, context, [windows] { windows->resumeSizes(); });
    return sizes;
}
