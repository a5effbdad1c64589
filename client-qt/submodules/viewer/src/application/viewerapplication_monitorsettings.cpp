// The session's display objects (monitor model and monitor windows) and the
// monitor layouts kept per server, profile and protocol in the client's INI
// file: when a layout is created, saved, restored, replaced by the default
// placement or discarded.
#include "application/viewerapplication.h"

#include "application/settingsourceresolver.h"
#include "hidpi-helper.h"
#include "monitor-manager.h"
#include "monitor-mapping.h"
#include "monitor-settings.h"
#include "windows/monitorareaviewer.h"
#include "windows/monitorareaviewersmanager.h"
#include "windows/monitorareawidget.h"
#include "windows/vieweractions.h"

#include <liblog/log.hpp>

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include <functional>

namespace {

const char kCreateSignature[] =
    "MonitorSettings* ViewerApplication::createMonitorSettings(const QString&, const QString&, const QString&)";
const char kRestoreSignature[] = "void ViewerApplication::restoreMonitorSettings(int)";
const char kSaveSignature[] = "void ViewerApplication::saveMonitorSettings()";
const char kRestoreNeededSignature[] = "bool ViewerApplication::isRestoreMonitorSettingsNeeded()";

MonitorLayout toLayout(const MonitorSettings::Displays &displays)
{
    MonitorLayout layout;
    for (auto d = displays.cbegin(); d != displays.cend(); ++d) {
        for (auto m = d->cbegin(); m != d->cend(); ++m) {
            MonitorRecord &record = layout[d.key()][m.key()];
            record.isPrimary = m->isPrimary;
            record.localGeometry = m->localGeometry;
            record.remoteGeometry = m->remoteGeometry;
            record.windowState = Qt::WindowStates(m->windowState);
            record.windowGeometry = m->windowGeometry;
        }
    }
    return layout;
}

MonitorSettings::Displays toDisplays(const MonitorLayout &layout)
{
    MonitorSettings::Displays displays;
    for (auto d = layout.cbegin(); d != layout.cend(); ++d) {
        for (auto m = d->cbegin(); m != d->cend(); ++m) {
            MonitorSettings::Monitor &monitor = displays[d.key()][m.key()];
            monitor.isPrimary = m->isPrimary;
            monitor.localGeometry = m->localGeometry;
            monitor.remoteGeometry = m->remoteGeometry;
            monitor.windowState = int(m->windowState);
            monitor.windowGeometry = m->windowGeometry;
        }
    }
    return displays;
}

QMap<int, int> orDefault(const QMap<int, int> &mapping)
{
    return mapping.isEmpty() ? defaultMonitorMapping : mapping;
}

/** Moves, resizes and state changes of a monitor window restart the layout saving timer. */
class MonitorWindowWatcher : public QObject
{
public:
    MonitorWindowWatcher(std::function<void()> changed, QObject *parent)
        : QObject(parent)
        , m_changed(std::move(changed))
    {
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::WindowStateChange:
            m_changed();
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> m_changed;
};

} // namespace

void ViewerApplication::resetDisplayObjects()
{
    releaseDisplayObjects();
    monitorManager = std::make_shared<MonitorManager>();
    monitorAreaViewersManager = std::make_shared<MonitorAreaViewersManager>();
    MonitorManager *model = monitorManager.get();
    MonitorAreaViewersManager *windows = monitorAreaViewersManager.get();
    windows->setMonitorMapping(initialMonitorMapping());
    // The session's "Monitors" dialog mirrors the model; a mapping applied in it is placed and kept.
    if (parts.monitorDialog)
        displayWidget = parts.monitorDialog(model, [this](const QMap<int, int> &mapping) { applyMonitorMapping(mapping); });

    // The model drives the windows.
    connectMonitorWindows(model, windows);
    connect(model, &MonitorManager::monitorDestroyed, this, &ViewerApplication::onMonitorDestroyed);
    // Each new window: bound to the application, and the layout restored (or
    // the windows placed) once the guest has announced its monitors.
    connect(model, &MonitorManager::monitorCreated, this, [this, windows](const MonitorDataIndex &index) {
        connectMonitorWindow(windows->getMonitor(index));
        if (monitorManager && !(displayWidget && monitorManager->checkCurrentEditor(displayWidget->editorToken())))
            scheduleRestoreMonitorSettings(200);
    });
}

void ViewerApplication::prepareSpiceDisplays()
{
    ViewerActions::instance()->applySettings(settings);
    connectWindowModeActions();
    deleteMonitorSettings();
    const QString protocol = sessionType == SESSION_ORVA ? QStringLiteral("ORVA") : QStringLiteral("SPICE");
    monitorSettings =
        createMonitorSettings(settingValue(settings, QStringLiteral("kestravon"), QStringLiteral("server-id")),
                              settingValue(settings, QStringLiteral("kestravon"), QStringLiteral("monitors-profile")),
                              protocol);
    resetDisplayObjects();
}

void ViewerApplication::prepareRdpMonitorSettings(const QString &monitorsProfile)
{
    connectWindowModeActions();
    deleteMonitorSettings();
    m_monitorsProfile = monitorsProfile;
    monitorSettings = createMonitorSettings(m_serverId, monitorsProfile, QStringLiteral("RDP"));
}

MonitorManager *ViewerApplication::monitorModel() const
{
    if (monitorManager)
        return monitorManager.get();
    return sessionType == SESSION_RDP && parts.rdp ? parts.rdp->monitorModel() : nullptr;
}

QMap<MonitorDataIndex, MonitorAreaViewer *> ViewerApplication::sessionMonitorWindows() const
{
    if (monitorAreaViewersManager)
        return monitorAreaViewersManager->monitors();
    return sessionType == SESSION_RDP && parts.rdp ? parts.rdp->monitorWindows() : QMap<MonitorDataIndex, MonitorAreaViewer *>();
}

bool ViewerApplication::haveMonitorWindows() const
{
    // An RDP session has its windows while it shows the desktop.
    return monitorAreaViewersManager || !sessionMonitorWindows().isEmpty();
}

bool ViewerApplication::isMultimonMode() const
{
    if (sessionType == SESSION_RDP)
        return parts.rdp && parts.rdp->isMultimonMode();
    return multimonMode;
}

void ViewerApplication::releaseDisplayObjects()
{
    disableMonitorSettingsSaving();
    if (restoreMonitorSettingsTimer != nullptr)
        restoreMonitorSettingsTimer->stop();
    // The dialog first: it is joined to the model.
    displayWidget.reset();
    monitorAreaViewersManager.reset();
    monitorManager.reset();
}

void ViewerApplication::connectMonitorWindow(MonitorAreaViewer *window)
{
    if (window == nullptr)
        return;
    watchMonitorWindow(window);
    if (!m_windowTitle.isEmpty())
        window->setWindowTitle(m_windowTitle);
    window->monitorWidget().setMark(1);
}

void ViewerApplication::watchMonitorWindow(MonitorAreaViewer *window)
{
    if (window == nullptr)
        return;
    if (monitorWindowWatcher == nullptr) {
        monitorWindowWatcher = new MonitorWindowWatcher(
            [this] {
                if (monitorSettingsSaveTimer != nullptr)
                    monitorSettingsSaveTimer->start();
            },
            this);
    }
    window->installEventFilter(monitorWindowWatcher);
}

MonitorSettings *ViewerApplication::createMonitorSettings(const QString &serverId, const QString &profile,
                                                          const QString &protocol)
{
    if (serverId.isEmpty()) {
        KSTV_LOG(LOG_WARNING, "%s serverId is empty\n", kCreateSignature);
        return nullptr;
    }
    if (!MonitorSettings::isServersExist()) {
        KSTV_LOG(LOG_WARNING, "%s Servers doesn`t exist\n", kCreateSignature);
        return nullptr;
    }
    if (!MonitorSettings::isServerIdExist(serverId)) {
        KSTV_LOG(LOG_WARNING, "%s Server %s doesn`t exist\n", kCreateSignature, serverId.toUtf8().constData());
        return nullptr;
    }
    return new MonitorSettings(serverId, profile, protocol, this);
}

void ViewerApplication::deleteMonitorSettings()
{
    if (monitorSettings != nullptr)
        monitorSettings->deleteLater();
    monitorSettings = nullptr;
    disableMonitorSettingsSaving();
}

QVector<QRect> ViewerApplication::screensGeometry()
{
    QVector<QRect> screens;
    const QList<QScreen *> all = QGuiApplication::screens();
    for (QScreen *screen : all)
        screens.append(HiDpi::mapScreenFromDPR(screen));
    return screens;
}

bool ViewerApplication::isRestoreMonitorSettingsNeeded()
{
    if (initialFullscreen || monitorSettings == nullptr)
        return false;
    const QString path = monitorSettings->getSettingPath();
    const bool profileExists = MonitorSettings::isProfileExist(path);
    if (!profileExists)
        KSTV_LOG(LOG_WARNING, "%s profile doesn`t exist\n", kRestoreNeededSignature);
    const bool sameScreens = MonitorSettings::readLocalMonitorSettings(path) == screensGeometry();
    const bool sameMultimon = MonitorSettings::readMultimonFlag(path) == isMultimonMode();
    if (sameScreens && sameMultimon)
        return profileExists;
    KSTV_LOG(LOG_WARNING, "%s local monitors settings differ\n", kRestoreNeededSignature);
    monitorSettings->writeMonitorMapping(path, QMap<int, int>());
    return false;
}

QMap<int, int> ViewerApplication::initialMonitorMapping()
{
    if (monitorSettings == nullptr || !isRestoreMonitorSettingsNeeded())
        return defaultMonitorMapping;
    return orDefault(monitorSettings->readMonitorMapping(monitorSettings->getSettingPath()));
}

void ViewerApplication::scheduleRestoreMonitorSettings(int ms)
{
    if (restoreMonitorSettingsTimer == nullptr) {
        restoreMonitorSettingsTimer = new QTimer(this);
        restoreMonitorSettingsTimer->setSingleShot(true);
        connect(restoreMonitorSettingsTimer, &QTimer::timeout, this, &ViewerApplication::executeRestoreMonitorSettings);
    }
    restoreMonitorSettingsTimer->setInterval(ms);
    restoreMonitorSettingsTimer->start();
}

bool ViewerApplication::isMonitorSettingsRestorePending() const
{
    return restoreMonitorSettingsTimer != nullptr && restoreMonitorSettingsTimer->isActive();
}

void ViewerApplication::executeRestoreMonitorSettings()
{
    const bool placedByFullScreen = rdpStartedFullScreen;
    rdpStartedFullScreen = false;
    if (initialFullscreen) {
        applyInitialFullscreen();
    } else if (placedByFullScreen) {
        // The connection's switch to full screen placed the windows: neither a saved layout nor the
        // default placement takes them out of it (nor undoes what the user changed since).
        KSTV_LOG(LOG_INFO, "monitors placed by the start in full screen\n");
        enableMonitorSettingsSaving();
        if (monitorSettingsSaveTimer != nullptr)
            monitorSettingsSaveTimer->start();
    } else if (isRestoreMonitorSettingsNeeded())
        restoreMonitorSettings(0);
    else
        applyDefaultMonitorPlacement();
}

void ViewerApplication::restoreMonitorSettings(int delayMs)
{
    KSTV_LOG(LOG_INFO, "restoreMonitorSettings\n");
    MonitorManager *model = monitorModel();
    if (monitorSettings == nullptr || model == nullptr || !haveMonitorWindows())
        return;
    const QString path = monitorSettings->getSettingPath();
    const MonitorLayout saved = toLayout(MonitorSettings::readDisplaySettings(path));
    KSTV_LOG(LOG_INFO, "%s\n  %s\n  displays: { %s }\n", kRestoreSignature, path.toUtf8().constData(),
             toString(saved).toUtf8().constData());

    QMap<int, QMap<int, MonitorData>> displays;
    for (auto d = saved.cbegin(); d != saved.cend(); ++d) {
        for (auto m = d->cbegin(); m != d->cend(); ++m) {
            MonitorData &data = displays[d.key()][m.key()];
            data.isPrimary = m->isPrimary;
            data.geometry = m->remoteGeometry;
        }
    }
    MonitorSettings *editor = monitorSettings;
    if (!model->beginEditing(editor)) {
        KSTV_LOG(LOG_ERROR, "%s can`t apply monitor settings because monitorManager is busy\n", kRestoreSignature);
        return;
    }
    model->updateDisplays(editor, displays);
    model->endEditing(editor, delayMs + 300);
    QTimer::singleShot(delayMs, this, [this, saved] { restoreLocalGeometry(saved); });
    QTimer::singleShot(delayMs + 200, this, [this] { enableMonitorSettingsSaving(); });
}

void ViewerApplication::restoreLocalGeometry(const MonitorLayout &saved)
{
    if (!haveMonitorWindows())
        return;
    KSTV_LOG(LOG_INFO, "restore local geometry\n");
    const QMap<MonitorDataIndex, MonitorAreaViewer *> windows = sessionMonitorWindows();
    for (auto d = saved.cbegin(); d != saved.cend(); ++d) {
        for (auto m = d->cbegin(); m != d->cend(); ++m) {
            MonitorAreaViewer *window = windows.value(MonitorDataIndex{d.key(), m.key()});
            if (window == nullptr)
                continue;
            window->setGeometry(m->localGeometry);
            window->restoreGeometry(m->windowGeometry);
            window->setWindowState(m->windowState);
        }
    }
    if (monitorAreaViewersManager) {
        monitorAreaViewersManager->showAllMonitors();
        return;
    }
    for (MonitorAreaViewer *window : windows)
        if (!window->isVisible())
            window->show();
}

void ViewerApplication::applyDefaultMonitorPlacement()
{
    KSTV_LOG(LOG_INFO, "apply default monitors placement\n");
    if (!haveMonitorWindows())
        return;
    if (monitorAreaViewersManager)
        monitorAreaViewersManager->placeMonitorsOnScreens(monitorAreaViewersManager->getMonitorMapping(),
                                                          screensGeometry());
    else
        parts.rdp->setMonitorMapping(parts.rdp->monitorMapping());
    enableMonitorSettingsSaving();
    if (monitorSettingsSaveTimer != nullptr)
        monitorSettingsSaveTimer->start();
}

void ViewerApplication::enableMonitorSettingsSaving()
{
    if (monitorSettings == nullptr || monitorSettingsSaveTimer != nullptr)
        return;
    KSTV_LOG(LOG_INFO, "void ViewerApplication::enableMonitorSettingsSaving()\n");
    monitorSettingsSaveTimer = new QTimer(this);
    monitorSettingsSaveTimer->setSingleShot(true);
    monitorSettingsSaveTimer->setInterval(300);
    if (MonitorManager *model = monitorModel()) {
        QTimer *timer = monitorSettingsSaveTimer;
        connect(model, &MonitorManager::monitorGeometryUpdated, timer, [timer] { timer->start(); });
    }
    connect(monitorSettingsSaveTimer, &QTimer::timeout, this, &ViewerApplication::saveMonitorSettings);
}

void ViewerApplication::disableMonitorSettingsSaving()
{
    if (monitorSettingsSaveTimer == nullptr)
        return;
    KSTV_LOG(LOG_INFO, "void ViewerApplication::disableMonitorSettingsSaving()\n");
    monitorSettingsSaveTimer->stop();
    monitorSettingsSaveTimer->deleteLater();
    monitorSettingsSaveTimer = nullptr;
}

MonitorLayout ViewerApplication::getDisplaySettings() const
{
    MonitorLayout layout;
    MonitorManager *model = monitorModel();
    const QMap<MonitorDataIndex, MonitorAreaViewer *> windows = sessionMonitorWindows();
    for (auto it = windows.cbegin(); it != windows.cend(); ++it) {
        MonitorAreaViewer *window = it.value();
        if (window == nullptr)
            continue;
        MonitorRecord &record = layout[it.key().displayIndex][it.key().monitorIndex];
        const MonitorData *data = model != nullptr ? model->getMonitorData(it.key()) : nullptr;
        record.isPrimary = data != nullptr && data->isPrimary;
        record.localGeometry = window->geometry();
        record.remoteGeometry = window->monitorWidget().getMonitorArea();
        record.windowState = window->windowState();
        record.windowGeometry = window->saveGeometry();
    }
    return layout;
}

void ViewerApplication::saveMonitorSettings()
{
    KSTV_LOG(LOG_INFO, "%s\n", kSaveSignature);
    if (monitorSettings == nullptr)
        return;
    const QString path = monitorSettings->getSettingPath();
    const MonitorLayout layout = getDisplaySettings();
    KSTV_LOG(LOG_INFO, "%s\n  %s\n  displays: { %s }\n", kSaveSignature, path.toUtf8().constData(),
             toString(layout).toUtf8().constData());
    MonitorSettings::writeDisplaySettings(path, toDisplays(layout));
    MonitorSettings::writeLocalMonitorSettings(path, screensGeometry());
    MonitorSettings::writeMultimonFlag(path, isMultimonMode());
}

void ViewerApplication::onMonitorDestroyed(const MonitorDataIndex &)
{
    MonitorManager *model = monitorModel();
    if (model == nullptr || !displayWidget || !model->checkCurrentEditor(displayWidget->editorToken()))
        return;
    enableMonitorSettingsSaving();
    if (monitorSettingsSaveTimer != nullptr)
        monitorSettingsSaveTimer->start();
}

void ViewerApplication::onMonitorMappingApplied(const QMap<int, int> &applied)
{
    if (!monitorAreaViewersManager) {
        // An RDP session's windows are the engine part's; they keep their mode.
        if (rdpRunning)
            parts.rdp->setMonitorMapping(orDefault(applied));
        return;
    }
    const QMap<int, int> mapping = orDefault(applied);
    monitorAreaViewersManager->setMonitorMapping(mapping);
    const bool fullScreen = isFullScreenMode();
    const QVector<QRect> screens = screensGeometry();
    if (fullScreen)
        monitorAreaViewersManager->switchMonitorsToWindowMode();
    monitorAreaViewersManager->placeMonitorsOnScreens(mapping, screens);
    if (fullScreen)
        monitorAreaViewersManager->switchMonitorsToFullScreenMode(mapping, screens);
}

void ViewerApplication::applyMonitorMapping(const QMap<int, int> &mapping)
{
    onMonitorMappingApplied(mapping);
    if (monitorSettings != nullptr)
        monitorSettings->writeMonitorMapping(monitorSettings->getSettingPath(), orDefault(mapping));
}
