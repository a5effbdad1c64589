// The connection information: the broker's description of the session, the
// viewers that can open it and the tunnel in front of them.
#include "connect/taskworkplaceconnect_p.h"

#include "core/environment.h"
#include "core/settings.h"
#include "launchers/remoteviewerfreerdp.h"
#include "launchers/remoteviewerkestravonrdp.h"
#include "launchers/remoteviewerkestravonspice.h"
#include "launchers/remoteviewerloudplay.h"
#include "launchers/remoteviewermstsc.h"
#include "launchers/remoteviewerwsp.h"

int TaskWorkplaceConnect::stepRequestConnectionInfo()
{
    if (!d->checkWorkplace())
        return Unknown;
    if (d->preparingMessage.translated().isEmpty())
        d->preparingMessage = TranslatableText(kContext, "Connection to the workplace.");
    d->showOperationDialog(d->preparingMessage);
    if (d->heartbeat && d->heartbeat->isRunning()) {
        logStep(QStringLiteral("Wait for stepPreconnectionInfoHeartbeat finish"), kInfo);
        prependSteps({InterruptPreconnectionInfoHeartbeat, RequestConnectionInfo});
        return 101;
    }
    TaskRequestConnectionInfo::Params params{d->apiVersion(true), d->serverUrl, d->lastAggregator(), d->ticket,
                                             d->scrambler};
    auto *request = new TaskRequestConnectionInfo(params);
    d->connectionInfoQuery.connectionInfoRequest = request;
    d->watch(request);
    connect(request, &TaskRequestConnectionInfo::ticketReceived, this,
            [this](const QString &t) { d->onTicketReceived(t); });
    connect(request, &Task::finished, this, [this](int r) { d->connectionInfoFinished(r); });
    setStepPending(true);
    request->execute();
    return Success;
}

void TaskWorkplaceConnect::Private::connectionInfoFinished(int r)
{
    if (!checkWorkplace() || !connectionInfoQuery.connectionInfoRequest)
        return;
    TaskRequestConnectionInfo *request = connectionInfoQuery.connectionInfoRequest;
    if (Task::isFailure(r)) {
        if (setErrorMessage(request->errorText()))
            q->prependSteps({ShowErrorMessage, RequestPreconnectionInfo});
        else
            q->finishWithResult(Failure);
        q->finishStep(Failure);
        return;
    }
    if (request->hasError()) {
        const QString detail = request->errorDetail();
        showFatalMessage(detail.isEmpty() ? request->errorText() : TranslatableText::fromString(detail));
        return;
    }
    const QString newGusid = request->gusid();
    if (!gusid.isEmpty()) {
        if (!newGusid.isEmpty() && newGusid != gusid)
            q->logStep(QStringLiteral("Another GUSID in connectionInfo old [%1] new [%2]").arg(gusid, newGusid),
                       kWarning);
    } else if (!newGusid.isEmpty()) {
        gusid = newGusid;
        if (ServerConnection *c = serverConnection())
            c->setGusid(newGusid);
    }
    const QString newUrsi = request->ursi();
    if (!ursi.isEmpty()) {
        if (!newUrsi.isEmpty() && newUrsi != ursi)
            q->logStep(QStringLiteral("Another URSI in connectionInfo old [%1] new [%2]").arg(ursi, newUrsi),
                       kWarning);
    } else {
        ursi = newUrsi;
    }
    viewers.removeAll(proxyLauncher);  // the tunnel is deleted once, with its own pointer
    qDeleteAll(viewers);
    viewers.clear();
    KestravonRestApi_4_0_0_connectionInfo ci = request->connectionInfo();
    connectionInfo.reset(new KestravonRestApi_4_0_0_connectionInfo(ci));
    if (!ci.hasKnownProvider()) {
        q->prependStep(CheckTransport);
        q->finishStep(Task::isSuccess(r) ? Success : Failure);
        return;
    }

    // Credentials for the viewer's copy. Nothing is invented: what stays
    // empty is asked for by the viewer itself.
    const int kind = KestravonRestApi::transportType(ci.transport);
    auto &tp = ci.transportParams;
    if ((ci.isRdpTransport() || ci.isRdsTransport() || ci.isQovlTransport()
         || kind == KestravonRestApi::ORVATransport)
        && isFeatureSupported(kFeatureDomain)) {
        if (ServerConnection *c = serverConnection()) {
            tp.domain = c->serverAuth().domainName();
        } else if (isFeatureSupported(kFeatureConnectionInfoAuth)) {
            // The session's own record names the domain; an empty one there
            // does not wipe out the connection information's.
            tp.domain = ci.auth.domain_name;
            if (const KestravonRestApi_6_1_0_connectionInfoBase *p = preconnectionRecord())
                if (!p->auth.domain_name.isEmpty())
                    tp.domain = p->auth.domain_name;
        }
    }
    if (kind != KestravonRestApi::LoudplayDirectTransport) {
        if (mode == 0) {
            tp.username = loginName();
            tp.password = workplacePassword();
        }
        if (tp.username.isEmpty())
            tp.username = userName;
        if (tp.username.isEmpty()) {
            tp.username = qEnvironmentVariable("USER");
            if (tp.username.isEmpty())
                tp.username = qEnvironmentVariable("USERNAME");
        }
        if (tp.username.isEmpty())
            q->logStep(QStringLiteral("Failed to find username"), kWarning);
        if (tp.password.isEmpty())
            tp.password = password;
        if (tp.password.isEmpty())
            q->logStep(QStringLiteral("Failed to find password"), kWarning);
    }

    applyAgentRules(ci);

    bool reused = false;
    if (!chooseViewers(ci, &reused) || !q->isRunning())
        return;

    const QString host = connectionInfo->host;
    const QList<RemoteViewer *> launchers = foundViewers + viewers;
    for (RemoteViewer *v : launchers) {
        v->gusid = gusid;
        v->ursi = ursi;
        v->serverUuid = serverId;
        v->serverUrl = serverUrlText();
        v->workplaceName = displayName();
        v->workplaceId = workplaceId();
        v->userName = loginName();
        v->password = workplacePassword();
        v->transportId = transportId();
        v->transportName = transportName();
        v->helpUrl = helpUrl();
        v->kerberos = isKerberosSupported();
        if (ServerConnection *c = serverConnection()) {
            v->smartcardName = c->smartcardName();
            v->pin = workplacePin();
            v->smartcardInfo = c->smartcardInfo();
        }
        v->connectionHost = host;
        v->reconnectionAttempts = reconnectionAttempts();
        if (auto *c = dynamic_cast<RemoteViewerConnectionInfo *>(v))
            c->setConnectionInfo(ci, apiVersion(true));
    }
    // A viewer found before keeps its place; only the tunnel's program may
    // still have to be looked for.
    if (reused) {
        if (proxyLauncher)
            viewers << proxyLauncher;
        else
            q->removeStep(FindExecutable);
    }
    if (connectionInfo->reconnectToken.isEmpty() || connectionInfo->proxy.isEmpty())
        q->removeStep(RequestReconnect);
    q->finishStep(Task::isSuccess(r) ? Success : Failure);
}

void TaskWorkplaceConnect::Private::createTunnel(const KestravonRestApi_4_0_0_connectionInfo &info)
{
    auto *tunnel = new RemoteViewerWSP();
    tunnel->gusid = gusid;
    tunnel->ursi = ursi;
    const QString host = Settings::instance()->paneProxyIniHost().trimmed();
    if (!host.isEmpty()) {
        q->logStep(QStringLiteral("PaneProxyIniHost %1").arg(host), kInfo);
        tunnel->listenHost = host;
    }
    tunnel->proxyUrl = info.proxy;
    viewers.removeAll(proxyLauncher);
    delete proxyLauncher;
    proxyLauncher = tunnel;
}

bool TaskWorkplaceConnect::Private::chooseViewers(const KestravonRestApi_4_0_0_connectionInfo &info, bool *reused)
{
    *reused = false;
    const bool tunnelled = info.isWebSocketTransport() && !info.proxy.isEmpty();
    if (!foundViewers.isEmpty()) {
        // Found while the launch settings were read: it stays the viewer.
        *reused = true;
        RemoteViewer *found = foundViewers.first();
        if (tunnelled && isTunnellingRdpViewer(found))
            q->logStep(QStringLiteral("%1 tunnels by itself").arg(found->executableName), kInfo);
        else if (tunnelled)
            createTunnel(info);
        return true;
    }
    if (tunnelled)
        createTunnel(info);

    const QString version = apiVersion(true);
    const int kind = KestravonRestApi::transportType(transportType);
    const bool ownRdp = useKestravonViewerForRdp();
    if (kind == KestravonRestApi::LoudplayDirectTransport) {
        if (info.transportParams.configFile.isEmpty()) {
            q->logStep(QStringLiteral("No configFile for %1").arg(transportType), kError);
            showFatalMessage(TranslatableText(kContext, "Data parsing error."));
            return false;
        }
        viewers << RemoteViewerLoudplay::create(info, version);
    } else if (kind == KestravonRestApi::ORVATransport || kind == KestravonRestApi::KSTVSPICETransport
               || kind == KestravonRestApi::SPICETransport) {
        // A plain SPICE workplace too: no RDP client can show it.
        viewers << RemoteViewerKestravonSPICE::create(info, version);
    } else if (ownRdp) {
        viewers << RemoteViewerKestravonRDP::create(info, version);
        viewerSearch.searchProxyFirst = false;
    } else {
        // Microsoft's client first, then FreeRDP.
        viewers << RemoteViewerMSTSC::create(info, version);
        for (RemoteViewerFreeRDP *v : RemoteViewerFreeRDP::createCandidates(info, version))
            viewers << v;
    }
    viewers.removeAll(nullptr);
    return true;
}
