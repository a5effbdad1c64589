// The monitors of an RDP session: the "Monitors" dialog made for every start
// (a restart makes it again) and joined to the engine's monitor model, the
// policy that forbids it, and the monitor mapping the engine's windows follow.
#include "application/viewerapplication.h"

#include "action-restrictions.h"
#include "windows/vieweractions.h"

#include <liblog/log.hpp>

void ViewerApplication::joinRdpMonitors(const QString &enableMultimon)
{
    // "enable-multimon" given and not a non-zero number forbids more monitors, and the dialog with them.
    ActionRestrictions::SettingsMap policy;
    policy[QStringLiteral("kestravon")][QStringLiteral("enable-multimon")] = enableMultimon;
    if (!ActionRestrictions::isFeatureOn(policy, QStringLiteral("enable-multimon")))
        ViewerActions::instance()->restrictAction(ViewerActions::instance()->action(ViewerActions::Action::Monitors));

    // The saved mapping when the layout is restored, else the default one.
    parts.rdp->setMonitorMapping(initialMonitorMapping());
    displayWidget.reset();
    MonitorManager *model = parts.rdp->monitorModel();
    if (model == nullptr || !parts.monitorDialog)
        return;
    // The model is new and still empty: the dialog sees its display and monitors made.
    displayWidget = parts.monitorDialog(model, [this](const QMap<int, int> &mapping) { applyMonitorMapping(mapping); });
    KSTV_LOG(LOG_DEBUG, "rdp monitor dialog joined to the session's monitors\n");
}
