// The broker's launch settings in launch-URL mode, the default viewer looked
// for before the connection information comes, and the component information
// sent to the broker.
#include "connect/taskworkplaceconnect_p.h"

#include "core/settings.h"
#include "launchers/remoteviewerkestravonrdp.h"
#include "launchers/remoteviewerkestravonspice.h"

int TaskWorkplaceConnect::stepRequestSettings()
{
    d->showOperationDialog(TranslatableText(kContext, "Requesting server settings."));
    auto *request = new TaskRequestSettings(TaskRequestSettings::Params{d->apiVersion(true), d->serverUrl});
    d->launchSettings.settingsRequest = request;
    ownedObjects()->add(request);
    connect(request, &Task::finished, this, [this](int r) { d->settingsFinished(r); });
    setStepPending(true);
    request->execute();
    return Success;
}

void TaskWorkplaceConnect::Private::settingsFinished(int r)
{
    if (!launchSettings.settingsRequest || !q->isRunning() || q->currentStep() != RequestSettings)
        return;
    TaskRequestSettings *request = launchSettings.settingsRequest;
    if (Task::isFailure(r)) {
        if (setErrorMessage(request->errorText()))
            q->prependSteps({ShowErrorMessage, RequestSettings});
        else
            q->finishWithResult(Task::resultKind(r));
    } else {
        if (request->reconnectionAttempts() >= 0)
            launchSettings.reconnectionAttempts = request->reconnectionAttempts();
        launchSettings.rdpViewerMode = request->useKestravonViewerForRdpConnection();
        q->logStep(QStringLiteral("Reconnection attempts %1, RDP viewer mode %2")
                       .arg(launchSettings.reconnectionAttempts)
                       .arg(launchSettings.rdpViewerMode),
                   kInfo);
        addDefaultViewer();
    }
    q->finishStep(Task::resultKind(r));
}

void TaskWorkplaceConnect::Private::addDefaultViewer()
{
    if (!viewers.isEmpty())
        return;
    const int kind = KestravonRestApi::transportType(transportType);
    const KestravonRestApi_4_0_0_connectionInfo empty;
    const QString version = apiVersion(true);
    if (kind == KestravonRestApi::ORVATransport || kind == KestravonRestApi::KSTVSPICETransport) {
        viewers << RemoteViewerKestravonSPICE::create(empty, version);
    } else if (kind == KestravonRestApi::LoudplayDirectTransport) {
        return;
    } else if (useKestravonViewerForRdp()) {
        viewers << RemoteViewerKestravonRDP::create(empty, version);
    }
    viewers.removeAll(nullptr);
    if (viewers.isEmpty())
        return;
    if (KestravonRestApi::feature(kFeatureComponentInfo).isSupportedBy(serverVersion))
        q->prependStep(SendComponentInfo);
    q->prependStep(FindExecutable);
}

int TaskWorkplaceConnect::stepSendComponentInfo()
{
    if (d->foundViewers.isEmpty())
        return Unknown;
    d->showOperationDialog(TranslatableText(kContext, "Send component info."));
    if (d->heartbeat && d->heartbeat->isRunning()) {
        logStep(QStringLiteral("Wait for stepPreconnectionInfoHeartbeat finish"), kInfo);
        prependSteps({InterruptPreconnectionInfoHeartbeat, SendComponentInfo});
        return 101;
    }
    prependStep(PreconnectionInfoHeartbeatStart);
    TaskRequestComponentInfo::Params params{d->apiVersion(true), d->serverUrl, d->lastAggregator(), d->ticket,
                                            d->foundViewers.first()->versionText};
    auto *request = new TaskRequestComponentInfo(params);
    d->launchSettings.componentInfoRequest = request;
    d->watch(request);
    connect(request, &TaskRequestComponentInfo::ticketReceived, this,
            [this](const QString &t) { d->onTicketReceived(t); });
    QPointer<TaskWorkplaceConnect> self(this);
    connect(request, &Task::finished, this, [self](int r) {
        // A report that fails is not shown and stops nothing.
        if (self && self->d->launchSettings.componentInfoRequest && self->isRunning()
            && self->currentStep() == SendComponentInfo)
            self->finishStep(Task::resultKind(r));
    });
    setStepPending(true);
    request->execute();
    return Success;
}
