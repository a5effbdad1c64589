#include "windows/monitorareaviewersmanager.h"

#include "hidpi-helper.h"
#include "monitor-mapping.h"
#include "monitor-settings.h"
#include "windows/monitorareaviewer.h"
#include "windows/monitorareawidget.h"

#include <liblog/log.hpp>

#include <QGuiApplication>
#include <QScreen>
#include <QSet>
#include <QTimer>
#include <QWindow>

MonitorAreaViewersManager::MonitorAreaViewersManager(QObject *parent)
    : QObject(parent)
    , m_mapping(defaultMonitorMapping)
    , m_sizeTimer(new QTimer(this))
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
    hideAllMonitors();
    QVector<MonitorPosition> moves;
    QVector<MonitorState> states;
    for (auto it = m_windows.cbegin(); it != m_windows.cend(); ++it) {
        MonitorAreaViewer *window = it.value();
        if (window == nullptr)
            continue;
        int screen = mappedScreen(mapping, it.key(), screens.size());
        if (screen < 0)
            screen = screens.size() - 1;
        const QRect &target = screens.at(screen);
        if (target.contains(window->pos()))
            continue;
        moves.append({it.key(), target.topLeft()});
        states.append({it.key(), window->windowState() & ~Qt::WindowActive});
    }

    QTimer::singleShot(10, this, [this, moves] {
        for (const MonitorPosition &move : moves) {
            MonitorAreaViewer *window = m_windows.value(move.index);
            if (window != nullptr && !window->isMinimized())
                window->switchToWindowMode();
        }
    });
    QTimer::singleShot(20, this, [this, moves] {
        for (const MonitorPosition &move : moves)
            if (MonitorAreaViewer *window = m_windows.value(move.index))
                window->move(move.position);
    });
    QTimer::singleShot(30, this, [this, states] {
        for (const MonitorState &state : states) {
            MonitorAreaViewer *window = m_windows.value(state.index);
            if (window != nullptr && !window->isMinimized())
                window->setWindowState(state.state);
        }
    });
    QTimer::singleShot(35, this, [this] { showAllMonitors(); });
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
            window->move(screenGeometry.topLeft());
    }
}

bool MonitorAreaViewersManager::switchMonitorsToFullScreenMode(const QMap<int, int> &mapping,
                                                               const QVector<QRect> &screens)
{
    if (screens.isEmpty()) {
        KSTV_LOG(LOG_WARNING, "switch monitors to full screen: no host screen\n");
        return false;
    }
    hideAllMonitors();
    QSet<int> usedScreens;
    QVector<MonitorPosition> moves;
    QVector<MonitorState> states;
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
        if (!target.contains(window->pos()))
            moves.append({it.key(), target.topLeft()});
        if (usedScreens.contains(screen)) {
            states.append({it.key(), minimized});
        } else {
            usedScreens.insert(screen);
            states.append({it.key(), (current & ~(Qt::WindowMinimized | Qt::WindowActive)) | Qt::WindowFullScreen});
        }
    }

    QTimer::singleShot(10, this, [this, moves] {
        for (const MonitorPosition &move : moves)
            if (MonitorAreaViewer *window = m_windows.value(move.index))
                window->switchToWindowMode();
    });
    if (windowCount > 1) {
        QTimer::singleShot(20, this, [this, moves] {
            for (const MonitorPosition &move : moves)
                if (MonitorAreaViewer *window = m_windows.value(move.index))
                    window->move(move.position);
        });
    }
    QTimer::singleShot(30, this, [this, states] {
        for (const MonitorState &state : states)
            if (MonitorAreaViewer *window = m_windows.value(state.index))
                window->setWindowState(state.state);
    });
    QTimer::singleShot(35, this, [this] { showAllMonitors(); });
    return !usedScreens.isEmpty();
}

void MonitorAreaViewersManager::switchMonitorsToWindowMode()
{
    for (MonitorAreaViewer *window : qAsConst(m_windows))
        if (window != nullptr && window->isFullScreen())
            window->switchToWindowMode();
}

void MonitorAreaViewersManager::hideAllMonitors()
{
    for (MonitorAreaViewer *window : qAsConst(m_windows))
        if (window != nullptr)
            window->hide();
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
