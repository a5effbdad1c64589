#include "windows/rdpsessionwindows.h"

#include "windows/monitorareaviewer.h"
#include "windows/monitorareaviewersmanager.h"
#include "windows/monitorareawidget.h"
#include "windows/vieweractions.h"

#include "entrypoints.h"
#include "freerdp-thread.h"
#include "hidpi-helper.h"
#include "keyboard.h"
#include "monitor-manager.h"
#include "monitor-mapping.h"
#include "monitor_layout.h"
#include "reconnect-window.h"

#include <liblog/log.hpp>

#include <QApplication>
#include <QCloseEvent>
#include <QPainter>
#include <QScreen>
#include <QSet>
#include <QTimer>
#include <QWindow>

#include <algorithm>

namespace {
constexpr int kDisplay = 0;

/** Ends the session when the user closes a monitor window. */
class CloseWatcher : public QObject
{
public:
    explicit CloseWatcher(std::function<void()> onClose) : m_onClose(std::move(onClose)) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Close && m_onClose) {
            KSTV_LOG(LOG_INFO, "monitor window closed: session off\n");
            m_onClose();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> m_onClose;
};

// Pause and Num Lock arrive by their virtual keys.
unsigned rdpScanCode(uint scanCode, uint virtualKey)
{
    if (virtualKey == 19)
        return 0x146;
    if (virtualKey == 144)
        return 0x45;
    return scanCode;
}
} // namespace

struct RdpSessionWindows::Monitor
{
    MonitorAreaWidget *widget = nullptr;  // owned by the window
    std::unique_ptr<MonitorAreaViewer> window;
    std::unique_ptr<CloseWatcher> closeWatcher;
    QRect area;
    /** Moved to its screen once: until then its position is whatever the window manager gives it. */
    bool placed = false;
    /** Where the X server had the window's frame, and the window's size, as it last went full screen
     *  from a window (device pixels of the root window): where it goes back. Invalid while it never did. */
    QRect frameBefore;
    QSize sizeBefore;
};

RdpSessionWindows::RdpSessionWindows(EntryPoints *engine, FreeRDPThread *thread, std::function<void()> onSessionOff,
                                     QObject *parent)
    : QObject(parent)
    , m_engine(engine)
    , m_thread(thread)
    , m_onSessionOff(std::move(onSessionOff))
    , m_manager(std::make_unique<MonitorManager>())
    , m_mapping(defaultMonitorMapping)
{
    // The display comes with the connection's first image or layout, so that
    // whoever joins the model before that (the "Monitors" dialog) sees it made.
    // An edit of the model published by an editor is the layout the user wants.
    connect(m_manager.get(), &MonitorManager::displaysMonitorsSet, this, &RdpSessionWindows::sendWantedLayout);
    // Another editor's layout (the user's, a restored one) comes after the resizes not yet
    // reported: they would ask for the layout from before it. Sizes refused while it held
    // the model are asked for once it is free.
    connect(m_manager.get(), &MonitorManager::editPublished, this, [this](const void *editor) {
        if (editor == this)
            return;
        m_sizeTimer.stop();
        m_pendingSizes.clear();
        for (const auto &entry : m_monitors)
            entry.second->widget->forgetSizeToSend();
    });
    connect(m_manager.get(), &MonitorManager::editingReleased, this, [this] {
        if (!m_pendingSizes.isEmpty() && !m_sizeTimer.isActive())
            m_sizeTimer.start();
    });
    m_sizeTimer.setInterval(100);
    m_sizeTimer.setSingleShot(true);
    connect(&m_sizeTimer, &QTimer::timeout, this, &RdpSessionWindows::flushSizes);
    // The engine lives on the FreeRDP thread: these arrive queued, and the
    // links are cut before this object goes (a thread left running sends on).
    m_threadLinks << connect(engine, &EntryPoints::primaryImageCreated, this, &RdpSessionWindows::onPrimaryImage)
                  << connect(engine, &EntryPoints::primaryImageInvalidated, this, &RdpSessionWindows::onPatch)
                  << connect(engine, &EntryPoints::displayInvalidate, this, &RdpSessionWindows::onInvalidate)
                  << connect(engine, &EntryPoints::pointerChanged, this, &RdpSessionWindows::onPointer)
                  << connect(engine, &EntryPoints::monitorsChanged, this,
                             [this](int, int monitorsMax, const QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> &layout) {
                                 onMonitorsChanged(monitorsMax, layout);
                             });
    // No key stays down on the server while the viewer has no focus; when
    // the viewer gets it back, the server's lock keys follow the host's
    // (read here, on the GUI thread; the flags are RDP's synchronize bits).
    EntryPoints *e = engine;
    // Without a screen there is no keyboard whose lock keys could be read.
    const QString platform = QGuiApplication::platformName();
    const bool hostKeyboard = platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
    auto syncLocks = [e, hostKeyboard] {
        if (!hostKeyboard)
            return;
        const unsigned locks = unsigned(int(keyboard::getKeyboardLocks()));
        QMetaObject::invokeMethod(e, [e, locks] { e->sendLockStates(locks); }, Qt::QueuedConnection);
    };
    m_focusConnection = connect(qApp, &QApplication::focusWindowChanged, this, [e, syncLocks](QWindow *window) {
        if (window == nullptr) {
            QMetaObject::invokeMethod(e, [e] { e->forcedKeysRelease(); }, Qt::QueuedConnection);
            return;
        }
        syncLocks();
    });
    m_threadLinks << connect(engine, &EntryPoints::postConnected, this, syncLocks);
    // The key combinations of the toolbar's Keyboard menu.
    connect(ViewerActions::instance(), &ViewerActions::keySequenceActivated, this, [e](const QVector<uint> &codes) {
        QMetaObject::invokeMethod(e, [e, codes] { e->keysPressAndRelease(codes); }, Qt::QueuedConnection);
    });
    m_threadLinks << connect(engine, &EntryPoints::postConnected, this, &RdpSessionWindows::onConnected);
    if (thread) {
        m_threadLinks << connect(thread, &FreeRDPThread::reconnectionProcessStarted, this,
                                 &RdpSessionWindows::showReconnectWindow);
    }
}

RdpSessionWindows::~RdpSessionWindows()
{
    disconnect(m_focusConnection);
    delete m_reconnectWindow.data();
    m_monitors.clear();
}

QVector<MonitorAreaViewer *> RdpSessionWindows::windows() const
{
    return QVector<MonitorAreaViewer *>::fromList(windowsByIndex().values());
}

QMap<int, MonitorAreaViewer *> RdpSessionWindows::windowsByIndex() const
{
    QMap<int, MonitorAreaViewer *> map;
    for (const auto &entry : m_monitors)
        map.insert(entry.first, entry.second->window.get());
    return map;
}

void RdpSessionWindows::setWindowTitle(const QString &title)
{
    m_title = title;
    for (const auto &entry : m_monitors)
        if (!title.isEmpty())
            entry.second->window->setWindowTitle(title);
}

void RdpSessionWindows::setHostName(const QString &name)
{
    m_hostName = name;
    for (const auto &entry : m_monitors)
        applyHostName(entry.first, entry.second->window.get());
}

void RdpSessionWindows::applyHostName(int index, MonitorAreaViewer *window) const
{
    const QString name = m_hostName.isEmpty() ? QStringLiteral("guest") : m_hostName;
    window->setHostname(MonitorAreaViewer::formHostname(name, kDisplay + index + 1));
}

bool RdpSessionWindows::setFullScreen(bool fullScreen)
{
    if (!fullScreen) {
        const bool wasFullScreen = m_fullScreen;
        m_fullScreen = false;
        for (const auto &entry : m_monitors) {
            // A full screen not asked yet (the window still on its way to its screen) is not asked then.
            if (wasFullScreen)
                MonitorAreaViewersManager::dropPlacementCheck(entry.second->window.get());
            returnToWindow(*entry.second);
        }
        return true;
    }
    if (m_monitors.empty()) {
        // No window yet: the first ones go full screen as they are shown.
        m_fullScreen = true;
        return true;
    }
    m_fullScreen = placeFullScreen();
    return m_fullScreen;
}

bool RdpSessionWindows::placeFullScreen()
{
    const QList<QScreen *> screens = QGuiApplication::screens();
    QSet<int> used;
    int rank = 0;
    for (const auto &entry : m_monitors) {
        MonitorAreaViewer *window = entry.second->window.get();
        const int screen = mappedScreen(rank++, screens.size());
        // Full screen replaces whatever was looked at before (a return, a placement on a screen).
        MonitorAreaViewersManager::dropPlacementCheck(window);
        // Each screen shows the first monitor mapped to it.
        if (screen < 0 || used.contains(screen)) {
            window->showMinimized();
            continue;
        }
        used.insert(screen);
        const QRect target = screens.at(screen)->geometry();
        if (window->isFullScreen()) {
            if (awaitsWindowManager(window)) {
                // Shown full screen, not taken in by the window manager yet: it reads the state as it
                // takes the window in; looked at then, and asked again where it answered otherwise.
                MonitorAreaViewersManager::confirmFullScreenOnceThere(window, target);
                continue;
            }
            // A window manager keeps a full-screen window where it is: out of full screen to move
            // it, and full screen again once the X server has it on its screen. Its place as a
            // window stays the one it had before its first full screen. One the X server has on
            // its screen already stays full screen: its size may be the window manager's answer
            // still to come, which a request out of full screen now would undo once it came.
            const QScreen *lies = HiDpi::screenOfNativeWindow(window);
            if (window->geometry() != target && (lies == nullptr || lies != screens.at(screen))) {
                window->setWindowState(window->windowState() & ~Qt::WindowFullScreen);
                window->setGeometry(target);
                if (window->isVisible() && WindowManagerHints::windowManagerRuns()) {
                    MonitorAreaViewersManager::confirmFullScreenOnceThere(window, target);
                    continue;
                }
            }
            window->showFullScreen();
            confirmFullScreen(window, target);
            continue;
        }
        // The window manager takes full screen on the screen the window lies on and gives the window
        // its place and size from before when it leaves full screen: a window elsewhere is only
        // moved there, at its own size, and one on its screen stays where it is.
        rememberWindowFrame(*entry.second);
        const QScreen *lies = HiDpi::screenOfNativeWindow(window);
        if (lies == nullptr ? !target.contains(window->pos()) : lies != screens.at(screen)) {
            // In the X server's pixels: Qt's move reckons from the screen of the other ratio the
            // window leaves. The move goes by another connection to the X server than Qt's request
            // for full screen, in no set order with it: full screen is asked once the X server has
            // the window on its screen.
            const QPoint corner = HiDpi::deviceGeometry(screens.at(screen)).topLeft();
            if (lies != nullptr && window->isVisible() && !window->isMinimized() &&
                WindowManagerHints::moveFrame(window->winId(), corner)) {
                MonitorAreaViewersManager::confirmFullScreenOnceThere(window, target);
                continue;
            }
            window->move(target.topLeft());
        }
        if (awaitsWindowManager(window)) {
            // Shown, not taken in by the window manager yet: a request for full screen now may never
            // reach it as one for this window. Asked once the window shows on its screen.
            KSTV_LOG(LOG_INFO, "rdp monitor window %d: full screen once the window manager shows it\n", entry.first);
            MonitorAreaViewersManager::confirmFullScreenOnceThere(window, target);
            continue;
        }
        window->showFullScreen();
        takeScreenWithoutWindowManager(window, target);
        confirmFullScreen(window, target);
    }
    return !used.isEmpty();
}

bool RdpSessionWindows::awaitsWindowManager(const MonitorAreaViewer *window)
{
    const QWindow *handle = window->windowHandle();
    return window->isVisible() && !window->isMinimized() && handle != nullptr && !handle->isExposed() &&
           WindowManagerHints::windowManagerRuns();
}

void RdpSessionWindows::confirmFullScreen(MonitorAreaViewer *window, const QRect &screen)
{
    // Without a window manager the window took the screen itself; nobody answers otherwise.
    if (window->isVisible() && WindowManagerHints::windowManagerRuns())
        MonitorAreaViewersManager::confirmPlacement(window, screen, MonitorAreaViewersManager::Placement::FullScreen);
}

void RdpSessionWindows::rememberWindowFrame(Monitor &m)
{
    MonitorAreaViewer *window = m.window.get();
    m.frameBefore = QRect();
    m.sizeBefore = QSize();
    // A window never placed as a window has no place of its own to go back to: one shown as a
    // window while a session started in full screen waits for its switch, which the window
    // manager may frame meanwhile where it likes, goes back to its screen's corner.
    if (!m.placed || !window->isVisible() || window->isMinimized() || window->isMaximized())
        return;
    QRect unframed;
    const QRect frame = HiDpi::nativeFrameGeometry(window, &unframed);
    if (!frame.isValid())
        return;  // not framed yet: it goes back to its screen's corner
    m.frameBefore = frame;
    m.sizeBefore = unframed.size();
}

void RdpSessionWindows::takeScreenWithoutWindowManager(MonitorAreaViewer *window, const QRect &screen)
{
    // Without a window manager nobody acts on the full-screen state: the window takes the screen
    // itself, through its native window, so that the widget keeps its place and size as a window.
    if (window->windowHandle() != nullptr && !WindowManagerHints::windowManagerRuns())
        window->windowHandle()->setGeometry(screen);
}

void RdpSessionWindows::returnToWindow(Monitor &m)
{
    MonitorAreaViewer *window = m.window.get();
    const bool wasFullScreen = window->isVisible() && window->isFullScreen();
    const QScreen *screen = window->windowHandle() != nullptr ? window->windowHandle()->screen() : nullptr;
    window->switchToWindowMode();
    if (!wasFullScreen || !WindowManagerHints::windowManagerRuns())
        return;
    // The window manager puts the window back as it had it when it went full screen, which is not
    // the place the user had it at when the window was moved or sized for another screen first:
    // looked at once the window manager has framed it again, and put back. A window shown full
    // screen from the start goes to its screen's corner, its whole frame on the screen.
    if (m.frameBefore.isValid()) {
        KSTV_LOG(LOG_INFO, "rdp monitor window: back from full screen to its frame at %d,%d\n", m.frameBefore.x(),
                 m.frameBefore.y());
        MonitorAreaViewersManager::confirmReturn(window, m.frameBefore, m.sizeBefore);
    } else if (screen != nullptr) {
        KSTV_LOG(LOG_INFO, "rdp monitor window: back from full screen to the corner of screen %s\n",
                 screen->name().toUtf8().constData());
        m.placed = true;
        MonitorAreaViewersManager::confirmPlacement(window, screen->geometry(),
                                                    MonitorAreaViewersManager::Placement::Corner);
    }
}

int RdpSessionWindows::mappedScreen(int rank, int count) const
{
    const int screen = m_mapping.value(rank + 1, 0) - 1;
    return screen >= 0 && screen < count ? screen : -1;
}

int RdpSessionWindows::rankOf(int index) const
{
    int rank = 0;
    for (const auto &entry : m_monitors) {
        if (entry.first == index)
            return rank;
        ++rank;
    }
    return -1;
}

void RdpSessionWindows::setMonitorMapping(const QMap<int, int> &mapping)
{
    m_mapping = mapping.isEmpty() ? defaultMonitorMapping : mapping;
    KSTV_LOG(LOG_INFO, "rdp monitor windows: mapping %s\n", monitorMappingToString(m_mapping).toUtf8().constData());
    if (m_monitors.empty())
        return;
    // Full screen stays on as the viewer's actions say, even when no monitor has a screen now.
    if (m_fullScreen)
        placeFullScreen();
    else
        placeOnScreens();
}

void RdpSessionWindows::placeOnScreens()
{
    const QList<QScreen *> screens = QGuiApplication::screens();
    if (screens.isEmpty())
        return;
    int rank = 0;
    for (const auto &entry : m_monitors) {
        MonitorAreaViewer *window = entry.second->window.get();
        int screen = mappedScreen(rank++, screens.size());
        if (screen < 0)
            screen = screens.size() - 1;
        const QRect target = screens.at(screen)->geometry();
        // Judged by the frame as the X server has it: Qt's record may be that of a frame the window
        // had on another screen, or of none (the window was full screen).
        const QPoint frame = MonitorAreaViewersManager::framePosition(window);
        // The frame's corner on the screen, and most of the frame too (a frame the user dragged
        // onto the next screen may keep its corner on this one).
        const QScreen *lies = HiDpi::screenOfNativeWindow(window);
        if (entry.second->placed && target.contains(frame) && (lies == nullptr || lies == screens.at(screen)) &&
            !window->isMinimized()) {
            KSTV_LOG(LOG_INFO, "rdp monitor window %d: frame at %d,%d on screen %d, kept there\n", entry.first,
                     frame.x(), frame.y(), screen + 1);
            MonitorAreaViewersManager::confirmPlacement(window, target, MonitorAreaViewersManager::Placement::OnScreen);
            continue;
        }
        KSTV_LOG(LOG_INFO, "rdp monitor window %d to screen %d\n", entry.first, screen + 1);
        if (window->isMinimized())
            window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
        entry.second->placed = true;
        window->moveToScreen(screens.at(screen), target.topLeft());
        // A window manager places a window just shown as it maps it, which may undo the move, and
        // frames it only then: what it made of the move is looked at once the window shows.
        if (window->isVisible())
            MonitorAreaViewersManager::confirmPlacement(window, target, MonitorAreaViewersManager::Placement::Corner);
    }
}

QVector<DISPLAY_CONTROL_MONITOR_LAYOUT>
RdpSessionWindows::wantedLayout(const QMap<int, QMap<int, MonitorData>> &displays,
                                const std::function<QScreen *(const MonitorDataIndex &)> &screenOf)
{
    QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> layout;
    for (auto d = displays.cbegin(); d != displays.cend(); ++d) {
        for (auto m = d->cbegin(); m != d->cend(); ++m) {
            QScreen *screen = screenOf ? screenOf(MonitorDataIndex{d.key(), m.key()}) : nullptr;
            if (screen == nullptr)
                screen = QGuiApplication::primaryScreen();
            const QRect &g = m->geometry;
            DISPLAY_CONTROL_MONITOR_LAYOUT e = {};
            e.Flags = m->isPrimary ? DISPLAY_CONTROL_MONITOR_PRIMARY : 0;
            e.Left = g.left();
            e.Top = g.top();
            e.Width = UINT32(std::max(g.width(), 0));
            e.Height = UINT32(std::max(g.height(), 0));
            e.DeviceScaleFactor = 100;
            e.DesktopScaleFactor = 100;
            if (screen != nullptr) {
                MonitorData shown = *m;
                describeOnScreen(shown, *screen);
                e.PhysicalWidth = UINT32(std::max(shown.physicalWidth, 0));
                e.PhysicalHeight = UINT32(std::max(shown.physicalHeight, 0));
                e.Orientation = UINT32(EntryPoints::rdpScreenOrientation(shown.orientation));
                e.DesktopScaleFactor = UINT32(shown.scale);
            }
            layout.append(e);
        }
    }
    return layout;
}

void RdpSessionWindows::sendWantedLayout(const QMap<int, QMap<int, MonitorData>> &displays)
{
    EntryPoints *engine = m_engine.data();
    if (engine == nullptr)
        return;
    const QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> layout =
        wantedLayout(displays, [this](const MonitorDataIndex &index) -> QScreen * {
            if (index.displayIndex != kDisplay)
                return nullptr;
            const auto it = m_monitors.find(index.monitorIndex);
            if (it == m_monitors.end() || it->second->window->windowHandle() == nullptr)
                return nullptr;
            return it->second->window->windowHandle()->screen();
        });
    if (layout.isEmpty())
        return;
    KSTV_LOG(LOG_INFO, "rdp monitors: %d asked of the server\n", int(layout.size()));
    // Built here, where windows and screens live; the engine sends it on its thread.
    QMetaObject::invokeMethod(engine, [engine, layout] { engine->sendMonitorsLayoutDeferred(layout); },
                              Qt::QueuedConnection);
}

void RdpSessionWindows::setDropHandler(std::function<void(const QString &, const QList<QUrl> &)> handler)
{
    m_onDrop = std::move(handler);
}

void RdpSessionWindows::setEnabled(bool enabled)
{
    for (const auto &entry : m_monitors)
        entry.second->window->setEnabled(enabled);
}

void RdpSessionWindows::setDesktopMode(bool on, bool primaryOnly)
{
    if (on == m_desktopMode && primaryOnly == m_primaryOnly)
        return;
    KSTV_LOG(LOG_INFO, "rdp monitor windows: %s\n", on ? (primaryOnly ? "desktop mode, primary monitor" : "desktop mode") : "off");
    m_desktopMode = on;
    m_primaryOnly = primaryOnly;
    m_monitors.clear();
    applyAreas();
}

void RdpSessionWindows::arrangeResizedMonitors(const QMap<int, MonitorData> &before, QMap<int, MonitorData> &after)
{
    // The monitors keep their sizes and touch one another as they did before
    // the resize, none overlapping, the primary one at the origin.
    const QList<int> keys = after.keys();
    MonitorLayout::Layout system, user;
    for (int i = 0; i < keys.size(); ++i) {
        const MonitorData &now = after[keys[i]];
        const MonitorData was = before.value(keys[i], now);
        const quint32 flags = now.isPrimary ? DISPLAY_CONTROL_MONITOR_PRIMARY : 0;
        system.append({i, flags, was.geometry.left(), was.geometry.top(), was.geometry.width(), was.geometry.height()});
        user.append({i, flags, was.geometry.left(), was.geometry.top(), now.geometry.width(), now.geometry.height()});
    }
    if (!MonitorLayout::isMonitorLayoutValid(system) || !MonitorLayout::makeUserMonitorLayoutValid(system, user)) {
        // No layout to follow: side by side in the order they had from left to
        // right, the primary one at the origin.
        std::stable_sort(user.begin(), user.end(), [](const RdpMonitorLayoutItem &a, const RdpMonitorLayoutItem &b) {
            return a.left < b.left;
        });
        int x = 0;
        for (RdpMonitorLayoutItem &item : user) {
            item.left = x;
            item.top = 0;
            x += item.width;
        }
        MonitorLayout::rebaseToPrimaryMonitor(user);
    }
    for (const RdpMonitorLayoutItem &item : qAsConst(user))
        after[keys[item.index]].geometry.moveTopLeft(QPoint(item.left, item.top));
}

void RdpSessionWindows::flushSizes()
{
    const QMap<MonitorDataIndex, QSize> sizes = m_pendingSizes;
    m_pendingSizes.clear();
    if (!m_manager->editMonitorSizes(this, sizes, 100, &RdpSessionWindows::arrangeResizedMonitors)) {
        KSTV_LOG(LOG_INFO, "rdp monitor sizes wait: the monitors are being edited\n");
        for (auto it = sizes.cbegin(); it != sizes.cend(); ++it)
            if (!m_pendingSizes.contains(it.key()))
                m_pendingSizes.insert(it.key(), it.value());
    }
}

RdpSessionWindows::Monitor &RdpSessionWindows::monitor(int index)
{
    std::unique_ptr<Monitor> &slot = m_monitors[index];
    if (!slot) {
        slot = std::make_unique<Monitor>();
        slot->widget = new MonitorAreaWidget(*m_manager->getPrimaryImage(kDisplay));
        slot->window = std::make_unique<MonitorAreaViewer>(*slot->widget);
        slot->window->setDisplayId(index);
        applyHostName(index, slot->window.get());
        if (!m_title.isEmpty())
            slot->window->setWindowTitle(m_title);
        slot->closeWatcher = std::make_unique<CloseWatcher>(m_onSessionOff);
        slot->window->installEventFilter(slot->closeWatcher.get());
        // Windows resized together ask for their sizes in one layout: gathered
        // for 100 ms, then one edit of the model, which publishes the layout.
        connect(slot->widget, &MonitorAreaWidget::sizeUpdated, this, [this, index](int w, int h) {
            KSTV_LOG(LOG_INFO, "rdp monitor %d asks for %dx%d\n", index, w, h);
            m_pendingSizes.insert(MonitorDataIndex{kDisplay, index}, QSize(w, h));
            m_sizeTimer.start();
        });
        wireInput(*slot, index);
        connect(slot->widget, &MonitorAreaWidget::textDropped, this, [this](const QString &text) {
            if (m_onDrop)
                m_onDrop(text, {});
        });
        connect(slot->widget, &MonitorAreaWidget::urlListDropped, this, [this](const QList<QUrl> &urls) {
            if (m_onDrop && !urls.isEmpty())
                m_onDrop(QString(), urls);
        });
    }
    return *slot;
}

void RdpSessionWindows::wireInput(Monitor &m, int)
{
    EntryPoints *e = m_engine.data();
    if (!e)
        return;
    MonitorAreaWidget *w = m.widget;
    connect(w, &MonitorAreaWidget::mouseMoved, e, [e](QPoint pos, Qt::MouseButtons) { e->sendMouseMove(pos); });
    connect(w, &MonitorAreaWidget::mousePressed, e,
            [e](Qt::MouseButton button, Qt::MouseButtons) { e->sendMousePress(button); });
    connect(w, &MonitorAreaWidget::mouseReleased, e,
            [e](Qt::MouseButton button, Qt::MouseButtons) { e->sendMouseRelease(button); });
    connect(w, &MonitorAreaWidget::mouseDoubleClicked, e, [e] { e->sendMousePressRelease(); });
    connect(w, &MonitorAreaWidget::mouseWheelScrolled, e,
            [e](int angle, bool vertical, Qt::MouseButtons buttons) { e->sendMouseWheel(angle, vertical, buttons); });
    connect(w, &MonitorAreaWidget::keyPressed, e, [e](uint scanCode, uint virtualKey) {
        if (const unsigned code = rdpScanCode(scanCode, virtualKey))
            e->keyPress(code);
    });
    connect(w, &MonitorAreaWidget::keyReleased, e, [e](uint scanCode, uint virtualKey) {
        if (const unsigned code = rdpScanCode(scanCode, virtualKey))
            e->keyRelease(code);
    });
}

void RdpSessionWindows::onPrimaryImage(const QImage &image)
{
    KSTV_LOG(LOG_DEBUG, "rdp desktop picture %dx%d\n", image.width(), image.height());
    m_manager->createDisplay(kDisplay);
    m_manager->setPrimaryImage(kDisplay, image);
    if (m_layout.isEmpty()) {
        // No layout known yet: one primary monitor of the image, which a
        // resized window changes.
        DISPLAY_CONTROL_MONITOR_LAYOUT one = {};
        one.Flags = DISPLAY_CONTROL_MONITOR_PRIMARY;
        one.Width = UINT32(image.width());
        one.Height = UINT32(image.height());
        m_layout.append(one);
        if (!m_manager->getMonitorData(MonitorDataIndex{kDisplay, 0}))
            m_manager->updateMonitors(kDisplay, 1, toMonitors(m_layout));
    }
    applyAreas();
}

void RdpSessionWindows::onPatch(int x, int y, const QImage &patch)
{
    QImage *image = m_manager->getPrimaryImage(kDisplay);
    if (!image || image->isNull())
        return;
    KSTV_LOG(LOG_DEBUG, "rdp desktop update (%d, %d, %d, %d)\n", x, y, patch.width(), patch.height());
    QPainter painter(image);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(x, y, patch);
}

void RdpSessionWindows::onInvalidate(int x, int y, int w, int h)
{
    for (const auto &entry : m_monitors)
        entry.second->widget->invalidate(x, y, w, h);
}

void RdpSessionWindows::onPointer(const QImage &image, int hotX, int hotY)
{
    if (image.isNull())
        return;
    for (const auto &entry : m_monitors)
        entry.second->widget->setCursorImage(image, hotX, hotY);
}

QMap<int, MonitorData> RdpSessionWindows::toMonitors(const QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> &layout)
{
    QMap<int, MonitorData> monitors;
    for (int i = 0; i < layout.size(); ++i) {
        MonitorData data;
        data.isPrimary = (layout[i].Flags & DISPLAY_CONTROL_MONITOR_PRIMARY) != 0;
        data.geometry = QRect(layout[i].Left, layout[i].Top, int(layout[i].Width), int(layout[i].Height));
        data.scale = layout[i].DesktopScaleFactor != 0 ? int(layout[i].DesktopScaleFactor) : 100;
        data.physicalWidth = int(layout[i].PhysicalWidth);
        data.physicalHeight = int(layout[i].PhysicalHeight);
        monitors.insert(i, data);
    }
    return monitors;
}

void RdpSessionWindows::onMonitorsChanged(int monitorsMax, const QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> &layout)
{
    if (layout.isEmpty())
        return;
    m_layout = layout;
    m_manager->createDisplay(kDisplay);
    m_manager->updateMonitors(kDisplay, monitorsMax, toMonitors(layout));
    applyAreas();
}

void RdpSessionWindows::onConnected()
{
    EntryPoints *engine = m_engine.data();
    if (engine == nullptr)
        return;
    // The model holds the connection's layout as the engine settled it before
    // connecting (read here like the image offset: nothing changes it while
    // the connection is made); the windows follow the frames and the server.
    const QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> layout = engine->getMonitorsLayout();
    if (layout.isEmpty())
        return;
    m_manager->createDisplay(kDisplay);
    m_manager->updateMonitors(kDisplay, engine->getMaxNumMonitors(), toMonitors(layout));
}

void RdpSessionWindows::applyAreas()
{
    const QImage *image = m_manager->getPrimaryImage(kDisplay);
    if (!image || image->isNull())
        return;
    const QPoint offset = m_engine ? m_engine->getImageOffset() : QPoint();
    int primary = 0;
    for (int i = 0; i < m_layout.size(); ++i)
        if (m_layout[i].Flags & DISPLAY_CONTROL_MONITOR_PRIMARY) {
            primary = i;
            break;
        }
    for (int i = 0; i < m_layout.size() && m_desktopMode; ++i) {
        if (m_primaryOnly && i != primary)
            continue;
        QRect area(m_layout[i].Left, m_layout[i].Top, int(m_layout[i].Width), int(m_layout[i].Height));
        // The server has the last word on the desktop size: a single monitor
        // shows the whole image.
        if (m_layout.size() == 1 || !image->rect().contains(area.translated(offset)))
            area = m_layout.size() == 1 ? image->rect() : area.intersected(image->rect().translated(-offset));
        if (area.isEmpty())
            continue;
        Monitor &m = monitor(i);
        m.area = area;
        m.widget->setImageOffset(offset);
        m.widget->setMouseOffset(area.topLeft() + offset);
        const QScreen *screen = m.widget->screen();
        m.window->setMonitorArea(area, qRound((screen ? screen->devicePixelRatio() : 1.0) * 100));
        if (m.widget->mark() == 0) {
            KSTV_LOG(LOG_INFO, "rdp monitor window %d shown\n", i);
            m.widget->setMark(1);
            const int screen = mappedScreen(rankOf(i), QGuiApplication::screens().size());
            if (m_fullScreen && screen >= 0) {
                // Full screen where the window lies, at its monitor's size as a window: what the
                // window manager gives it back when it leaves full screen. The state goes with the
                // window as it is shown, where the window manager reads it as it takes the window in;
                // a window manager answering with another state is noticed and asked again.
                const QRect target = QGuiApplication::screens().at(screen)->geometry();
                m.window->move(target.topLeft());
                m.window->applyWindowState(m.window->windowState() | Qt::WindowFullScreen);
                takeScreenWithoutWindowManager(m.window.get(), target);
                confirmFullScreen(m.window.get(), target);
            } else {
                m.window->applyWindowState(m.window->windowState());
            }
            Q_EMIT windowShown(i, m.window.get());
        }
        m.widget->update();
    }
    // Monitors the server no longer lists go away with their windows.
    for (auto it = m_monitors.begin(); it != m_monitors.end();) {
        if (it->first >= m_layout.size() || (m_primaryOnly && it->first != primary))
            it = m_monitors.erase(it);
        else
            ++it;
    }
}

void RdpSessionWindows::showReconnectWindow()
{
    FreeRDPThread *thread = m_thread.data();
    if (!thread || m_reconnectWindow)
        return;
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) {
        // Nobody could answer the question after a failed cycle: stop then.
        connect(thread, &FreeRDPThread::reconnectFailed, thread,
                [thread] { Q_EMIT thread->mustRepeatReconnectResultReceived(0); }, Qt::DirectConnection);
        return;
    }
    auto *window = ReconnectWindow::following(thread, m_title);
    m_reconnectWindow = window;
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    connect(window, &ReconnectWindow::cancelReconnect, thread, &FreeRDPThread::setReconnectCanceled,
            Qt::DirectConnection);
    // Told before the thread hears the answer (it ends the session on a No).
    connect(window, &ReconnectWindow::cancelReconnect, this, &RdpSessionWindows::reconnectionDeclined);
    connect(window, &ReconnectWindow::sendMustRepeatReconnectResult, this, [this](int answer) {
        if (answer != 1)
            Q_EMIT reconnectionDeclined();
    });
    // Cancelled, the thread ends the session within moments; one that stays
    // inside FreeRDP does not keep the viewer: the session is switched off.
    // A reconnection that succeeded as it was cancelled goes on.
    connect(window, &ReconnectWindow::cancelReconnect, this, [this] {
        QTimer::singleShot(kCancelGraceMs, this, [this] {
            FreeRDPThread *running = m_thread.data();
            if (!running || !running->isRunning() || !running->reconnectionUnderWay() || !m_onSessionOff)
                return;
            KSTV_LOG(LOG_WARNING, "the reconnection did not end when cancelled: session off\n");
            m_onSessionOff();
        });
    });
}
