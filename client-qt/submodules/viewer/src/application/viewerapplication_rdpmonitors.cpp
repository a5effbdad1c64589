// The monitors of an RDP session: the "Monitors" dialog made for every start
// (a restart makes it again) and joined to the engine's monitor model, the
// policy that forbids it, the monitor mapping the engine's windows follow, and
// the layout kept per server and profile: handed to the engine before it
// connects, restored (or the windows placed) once the connection is made.
#include "application/viewerapplication.h"

#include "action-restrictions.h"
#include "monitor-manager.h"
#include "monitor-mapping.h"
#include "monitor-settings.h"
#include "windows/monitorareaviewer.h"
#include "windows/vieweractions.h"

#include <liblog/log.hpp>

void ViewerApplication::joinRdpMonitors(const QString &enableMultimon)
{
    // "enable-multimon" given and not a non-zero number forbids more monitors, and the dialog with them.
    ActionRestrictions::SettingsMap policy;
    policy[QStringLiteral("kestravon")][QStringLiteral("enable-multimon")] = enableMultimon;
    if (!ActionRestrictions::isFeatureOn(policy, QStringLiteral("enable-multimon")))
        ViewerActions::instance()->restrictAction(ViewerActions::instance()->action(ViewerActions::Action::Monitors));

    displayWidget.reset();
    MonitorManager *model = parts.rdp->monitorModel();
    if (model == nullptr || !parts.monitorDialog)
        return;
    // The model is new and still empty: the dialog sees its display and monitors made.
    displayWidget = parts.monitorDialog(model, [this](const QMap<int, int> &mapping) { applyMonitorMapping(mapping); });
    // A monitor the dialog removes lets the layout be saved without it.
    connect(model, &MonitorManager::monitorDestroyed, this, &ViewerApplication::onMonitorDestroyed);
    KSTV_LOG(LOG_DEBUG, "rdp monitor dialog joined to the session's monitors\n");
}

void ViewerApplication::prepareRdpEngineLayout()
{
    // Decided here, before the engine's thread runs and settles its multimonitor mode: the
    // saved mapping when the layout is restored, else the default one.
    QMap<int, int> mapping = defaultMonitorMapping;
    QMap<int, QRect> remoteGeometries;
    if (monitorSettings != nullptr && isRestoreMonitorSettingsNeeded()) {
        const QString path = monitorSettings->getSettingPath();
        mapping = monitorSettings->readMonitorMapping(path);
        if (mapping.isEmpty())
            mapping = defaultMonitorMapping;
        // Each saved monitor asks for its remote size on the host screen its window was mapped to.
        const MonitorSettings::Displays displays = MonitorSettings::readDisplaySettings(path);
        for (auto d = displays.cbegin(); d != displays.cend(); ++d) {
            for (auto m = d->cbegin(); m != d->cend(); ++m) {
                const int guest = d.key() + m.key() + 1;
                remoteGeometries.insert(mapping.value(guest, guest) - 1, m->remoteGeometry);
            }
        }
    }
    parts.rdp->setMonitorMapping(mapping);
    if (monitorSettings != nullptr)
        parts.rdp->setSavedLayout(monitorSettings->savedMonitorsCount(), remoteGeometries);
}

void ViewerApplication::onRdpLayoutConnected()
{
    deleteMonitorSettings();
    monitorSettings = createMonitorSettings(m_serverId, m_monitorsProfile, QStringLiteral("RDP"));
    // Placed by the connection's switch to full screen, if it makes one.
    rdpStartedFullScreen = false;
    // The server settles its monitors first.
    scheduleRestoreMonitorSettings(2000);
}

void ViewerApplication::onRdpMonitorWindowShown(const MonitorDataIndex &index, MonitorAreaViewer *window)
{
    Q_UNUSED(index);
    watchMonitorWindow(window);
    // A close or the toolbar's Disconnect asks whether to end the session, as for SPICE.
    bindMonitorWindow(window);
    // A monitor the dialog adds goes to its screen at once; the others wait for the restore.
    MonitorManager *model = monitorModel();
    if (model != nullptr && displayWidget && model->checkCurrentEditor(displayWidget->editorToken()))
        parts.rdp->setMonitorMapping(parts.rdp->monitorMapping());
}
