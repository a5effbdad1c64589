// The pre-connection information of the ticket, which plans the rest of the
// run; the ticket heartbeat that keeps the ticket valid meanwhile; and the
// renewal of the tunnel's proxy token right before the viewer starts.
#include "connect/taskworkplaceconnect_p.h"

#include "connect/credentialsrule.h"
#include "core/settings.h"
#include "launchers/remoteviewerwsp.h"

#include <QDateTime>

int TaskWorkplaceConnect::stepRequestPreconnectionInfo()
{
    if (!d->checkWorkplace())
        return Unknown;
    if (d->preparingMessage.translated().isEmpty())
        d->preparingMessage = TranslatableText(kContext, "Connection to the workplace.");
    d->showOperationDialog(d->preparingMessage);
    d->clearViewers();
    TaskRequestPreconnectionInfo::Params params = d->preconnectionParams();
    params.fullData = d->isFeatureSupported(kFeatureConnectionInfoAuth, true);
    auto *request = new TaskRequestPreconnectionInfo(params);
    d->preconnection.preconnectionRequest = request;
    d->watch(request);
    connect(request, &TaskRequestPreconnectionInfo::ticketReceived, this,
            [this](const QString &t) { d->onTicketReceived(t); });
    connect(request, &Task::finished, this, [this](int r) { d->preconnectionFinished(r); });
    setStepPending(true);
    request->execute();
    return Success;
}

void TaskWorkplaceConnect::Private::preconnectionFinished(int r)
{
    if (!checkWorkplace() || !preconnection.preconnectionRequest)
        return;
    TaskRequestPreconnectionInfo *request = preconnection.preconnectionRequest;
    if (Task::isFailure(r)) {
        retryOrFail(request, r, {RequestPreconnectionInfo});
        return;
    }
    if (request->hasError()) {
        if (!request->isRetryable()) {
            showFatalMessage(request->errorText());
            return;
        }
        // The workplace is being prepared: the broker's text, then ask again.
        preparingMessage = request->errorText();
        if (preparingMessage.translated().isEmpty())
            preparingMessage = TranslatableText(kContext, "Preparing workplace.");
        showOperationDialog(preparingMessage);
        retryDelay = 10;
        q->prependSteps({WaitForRetry, RequestPreconnectionInfo});
        q->finishStep(Task::isSuccess(r) ? Success : Failure);
        return;
    }
    preconnection.preconnectionInfo.reset(new KestravonRestApi_4_1_0_preconnectionInfo(request->preconnectionInfo()));
    transportType = preconnection.preconnectionInfo->protocol;
    const QString g = request->gusid();
    if (!gusid.isEmpty()) {
        if (!g.isEmpty() && g != gusid)
            q->logStep(QStringLiteral("Another GUSID in reconnectionInfo old [%1] new [%2]").arg(gusid, g), kWarning);
    } else if (!g.isEmpty()) {
        gusid = g;
        if (ServerConnection *c = serverConnection())
            c->setGusid(g);
    }
    const QString u = request->ursi();
    if (!ursi.isEmpty()) {
        if (!u.isEmpty() && u != ursi)
            q->logStep(QStringLiteral("Another URSI in reconnectionInfo old [%1] new [%2]").arg(ursi, u), kWarning);
    } else {
        ursi = u;
    }

    const int kind = KestravonRestApi::transportType(transportType);
    const QString api = apiVersion(true);
    const bool kindSupported = kind != 0 && KestravonRestApi::feature(kind).isSupportedBy(api);
    const bool spice = kind == KestravonRestApi::KSTVSPICETransport || kind == KestravonRestApi::SPICETransport;
    if (kindSupported
        && (!spice
            || (kind == KestravonRestApi::KSTVSPICETransport && KestravonRestApi::feature(16).isSupportedBy(api)))) {
        q->removeStep(RequestTransportData);
        q->removeStep(ParseTransportData);
    } else {
        q->removeStep(RequestConnectionInfo);
        q->removeStep(SSO);
        q->removeStep(SSA);
    }
    q->prependStep(PreconnectionInfoHeartbeatStart);

    if (isFeatureSupported(kFeatureConnectionInfoAuth, true)) {
        userName = preconnection.preconnectionInfo->connection_info.user.name;
        CredentialsFacts f;
        ServerConnection *c = serverConnection();
        const auto &cia = preconnection.preconnectionInfo->connection_info.auth;
        f.launchUrlMode = mode == 1;
        f.webAuth = c ? c->serverAuth().isWebAuth() : KestravonRestApi::isWebAuthenticator(cia.type);
        // Without a sign-in the authenticator is the one the broker names.
        f.kerberos = isKerberosSupported();
        f.pkinit = isPkinitSupported();
        f.qovlProtocol = preconnection.preconnectionInfo->isQovlProtocol();
        f.terminalServerProtocol = preconnection.preconnectionInfo->isTerminalServerProtocol();
        f.rdpProtocol = preconnection.preconnectionInfo->isRdpProtocol();
        f.loudplay = kind == KestravonRestApi::LoudplayDirectTransport;
        f.orva = kind == KestravonRestApi::ORVATransport;
        f.ssoAllowed = isSsoAllowed(transportType);
        f.workplacePinEmpty = workplacePin().isEmpty();
        f.workplacePasswordKnown = !workplacePassword().isEmpty();
        bool ask = false;
        const int rule = askCredentialsRule(f, &ask);
        q->logStep(QStringLiteral("Ask credentials: %1 (rule %2)").arg(ask ? "yes" : "no").arg(rule), kInfo);
        if (ask && !q->hasStep(ShowPasswordDialog))
            q->insertStepBefore(ShowPasswordDialog, RequestConnectionInfo);
    }
    if (mode == 1)
        q->prependStep(RequestSettings);
    else
        addDefaultViewer();
    q->prependStep(CheckTransport);
    q->finishStep(Task::isSuccess(r) ? Success : Failure);
}

int TaskWorkplaceConnect::stepPreconnectionInfoHeartbeatStart()
{
    if (d->heartbeat && d->heartbeat->isRunning()) {
        logStep(QStringLiteral("Already running"), kInfo);
        return Success;
    }
    if (hasStep(SendComponentInfo))
        insertStepBefore(InterruptPreconnectionInfoHeartbeat, SendComponentInfo);
    else
        insertStepBefore(InterruptPreconnectionInfoHeartbeat, RequestConnectionInfo);
    TaskPreconnectionInfoHeartbeat::Params params;
    params.request = d->preconnectionParams();
    params.interval = 15000;
    params.retries = Settings::instance()->ticketHeartbeatTimeout() * 60000 / 15000;
    auto *heartbeat = new TaskPreconnectionInfoHeartbeat(params);
    d->heartbeat = heartbeat;
    ownedObjects()->add(heartbeat);
    connect(heartbeat, &TaskPreconnectionInfoHeartbeat::replyFinished, this,
            [this](const QNetworkReply *reply) { d->onReplyFinished(reply); });
    connect(heartbeat, &TaskPreconnectionInfoHeartbeat::ticketReceived, this,
            [this](const QString &t) { d->onTicketReceived(t); });
    heartbeat->execute();
    return Success;
}

int TaskWorkplaceConnect::stepInterruptPreconnectionInfoHeartbeat()
{
    if (!d->heartbeat || !d->heartbeat->isRunning())
        return Success;
    if (d->heartbeat->interrupt())
        return Success;
    setStepPending(true);
    QPointer<TaskWorkplaceConnect> self(this);
    connect(d->heartbeat, &Task::finished, this, [self] {
        if (self && self->isRunning() && self->currentStep() == InterruptPreconnectionInfoHeartbeat)
            self->finishStep(Success);
    });
    return Success;
}

int TaskWorkplaceConnect::stepRequestReconnect()
{
    if (!d->connectionInfo) {
        logStep(QStringLiteral("No connectionInfo"), kError);
        return 101;
    }
    if (d->connectionInfo->proxy.isEmpty()) {
        logStep(QStringLiteral("No proxy"), kInfo);
        return 101;
    }
    if (d->connectionInfo->reconnectToken.isEmpty()) {
        logStep(QStringLiteral("No token"), kInfo);
        return 101;
    }
    const QDateTime expires = d->connectionInfo->proxyExpiredAtTime();
    if (!expires.isValid()) {
        logStep(QStringLiteral("No need: no proxy_expired_at"), kWarning);
        return 101;
    }
    if (QDateTime::currentDateTimeUtc().addSecs(10) < expires) {
        logStep(QStringLiteral("No need: has time"), kInfo);
        return 101;
    }
    d->showOperationDialog(TranslatableText(kContext, "Connection to the workplace."));
    auto *request = new TaskRequestReconnect(
        TaskRequestReconnect::Params{d->apiVersion(true), d->serverUrl, d->connectionInfo->reconnectToken, d->gusid});
    d->preconnection.reconnectRequest = request;
    ownedObjects()->add(request);
    QPointer<TaskWorkplaceConnect> self(this);
    connect(request, &Task::finished, this, [self](int r) {
        if (!self || !self->isRunning() || !self->d->preconnection.reconnectRequest
            || self->currentStep() != RequestReconnect)
            return;
        Private *d = self->d;
        TaskRequestReconnect *req = d->preconnection.reconnectRequest;
        if (Task::isFailure(r) || req->hasError()) {
            self->logStep(QStringLiteral("Reconnect request failed. Ignore it."), kWarning);
        } else if (d->connectionInfo) {
            if (!req->reconnectToken().isEmpty() && !req->proxy().isEmpty()) {
                self->logStep(QStringLiteral("Update Reconnect token"), 1024);
                d->connectionInfo->reconnectToken = req->reconnectToken();
                d->connectionInfo->proxy = req->proxy();
                if (auto *proxy = dynamic_cast<RemoteViewerWSP *>(d->proxyLauncher))
                    proxy->proxyUrl = req->proxy();
                if (!d->foundViewers.isEmpty()) {
                    if (auto *c = dynamic_cast<RemoteViewerConnectionInfo *>(d->foundViewers.first())) {
                        c->connectionInfo.reconnectToken = req->reconnectToken();
                        c->connectionInfo.proxy = req->proxy();
                    }
                }
            } else {
                self->logStep(QStringLiteral("reconnectToken or/and proxy is empty"), kWarning);
            }
        }
        self->finishStep(Task::resultKind(r));
    });
    setStepPending(true);
    request->execute();
    return Success;
}

void TaskWorkplaceConnect::Private::stopHeartbeat()
{
    if (heartbeat && heartbeat->isRunning())
        heartbeat->terminate(0);
}

TaskRequestPreconnectionInfo::Params TaskWorkplaceConnect::Private::preconnectionParams() const
{
    return TaskRequestPreconnectionInfo::Params{apiVersion(true), serverUrl, lastAggregator(), ticket, scrambler,
                                                false};
}
