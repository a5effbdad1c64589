// Sign-on through the session agent: SSA hands the credentials over for a
// session cookie, SSO the single sign-on data and the time zone.
#include "connect/taskworkplaceconnect_p.h"

#include "auth/backgroundcall.h"

void TaskWorkplaceConnect::Private::applyAgentRules(const KestravonRestApi_4_0_0_connectionInfo &ci)
{
    if (!ci.agent.api.isEmpty() || !ci.agent.proxy.isEmpty()) {
        sessionAgent.ssoEnabled = isSsoAllowed(ci.policies, ci.transport);
        sessionAgent.timezoneRedirection = false;
        const QString api = apiVersion(false);
        if (Policies::isSupported(Policies::TimeZoneRedirectionPolicy, api)) {
            bool found = false;
            const QString value =
                Policies::findValue(ci.policies, Policies::TimeZoneRedirectionPolicy, api, &found).toLower().trimmed();
            sessionAgent.timezoneRedirection = value == QLatin1String("1");
            q->logStep(QStringLiteral("%1 %2 [%3] %4")
                           .arg(Policies::typeToString(Policies::TimeZoneRedirectionPolicy),
                                found ? QStringLiteral("found") : QStringLiteral("not found, use default"), value,
                                QStringLiteral("%1 Timezone redirection")
                                    .arg(sessionAgent.timezoneRedirection ? QStringLiteral("enable")
                                                                          : QStringLiteral("disable"))),
                       kInfo);
        }
        if (!sessionAgent.ssoEnabled && !sessionAgent.timezoneRedirection)
            q->removeStep(SSO);
    } else {
        sessionAgent.ssoEnabled = false;
        sessionAgent.timezoneRedirection = false;
        q->removeStep(SSO);
    }
    if (ci.ssa.api.isEmpty() && ci.ssa.proxy.isEmpty())
        q->removeStep(SSA);
    else if (mode == 1 && !isFeatureSupported(kFeatureConnectionInfoAuth))
        q->removeStep(SSA);
}

bool TaskWorkplaceConnect::Private::checkAgentUrls(const TaskAgentRequest::Params &agent) const
{
    const QUrl api(agent.api);
    if (agent.api.isEmpty() || !api.isValid()) {
        q->logStep(QStringLiteral("Wrong agent URL [%1]").arg(agent.api), kWarning);
        return false;
    }
    if (!agent.proxy.isEmpty() && !QUrl(agent.proxy).isValid()) {
        q->logStep(QStringLiteral("Wrong agent WS proxy [%1]").arg(agent.proxy), kWarning);
        return false;
    }
    return true;
}

bool TaskWorkplaceConnect::Private::forwardTicket(const QString &host, int step,
                                                  std::function<void(const QByteArray &, const QString &)> then)
{
    const auto hook = AuthHooks::instance().kerberosTicket;
    if (!hook) {
        q->logStep(QStringLiteral("Kerberos is not available"), kWarning);
        return false;
    }
    // The KDC may be slow or silent: the window stays live meanwhile.
    struct Forwarded {
        QByteArray ticket;
        QString principal;
    };
    q->setStepPending(true);
    QPointer<TaskWorkplaceConnect> self(q);
    BackgroundCall::run<Forwarded>(
        BackgroundCall::kerberosPool(), q,
        [hook, host] {
            Forwarded f;
            f.ticket = hook(host, &f.principal);
            return f;
        },
        [self, step, then](Forwarded f) {
            if (!self || !self->isRunning() || self->currentStep() != step)
                return;
            then(f.ticket, f.principal);
        });
    return true;
}

int TaskWorkplaceConnect::stepSSA()
{
    if (!d->connectionInfo) {
        logStep(QStringLiteral("No connection info"), kWarning);
        return Unknown;
    }
    const KestravonRestApi_4_0_0_connectionInfo &ci = *d->connectionInfo;
    TaskSSA::Params params;
    params.agent = TaskAgentRequest::Params{ci.ssa.api, ci.ssa.proxy, d->gusid, d->ursi, ci.ssa.timeout};
    params.data = ci.ssa.data;
    params.transport_token = ci.ssa.transport_token;
    params.domain = ci.transportParams.domain;
    if (d->isFeatureSupported(kFeatureDomain))
        params.domain = d->domainName();
    if (!d->checkAgentUrls(params.agent))
        return Failure;
    params.server_id = d->serverId;
    params.username = d->loginName();
    if (!d->isPkinitSupported())
        params.password = d->workplacePassword();
    if (d->isKerberosSupported()) {
        // The agent takes the Kerberos user; only the name is used here.
        params.password.clear();
        if (params.username.isEmpty()) {
            QPointer<TaskWorkplaceConnect> self(this);
            const bool asked =
                d->forwardTicket(ci.host, SSA, [self, params](const QByteArray &, const QString &principal) mutable {
                    params.username = principal;
                    bool started = false;
                    const int r = self->d->sendSSA(params, &started);
                    if (!started)
                        self->finishStep(r);
                });
            if (asked)
                return Success;
        }
    }
    return d->sendSSA(params, nullptr);
}

int TaskWorkplaceConnect::Private::sendSSA(TaskSSA::Params params, bool *started)
{
    if (params.username.isEmpty()) {
        q->logStep(QStringLiteral("Username is empty"), kWarning);
        return Failure;
    }
    if (params.domain.isEmpty() && isWebAuth()) {
        const int at = params.username.indexOf(QLatin1Char('@'));
        if (at >= 0 && at + 1 < params.username.size()) {
            params.domain = params.username.mid(at + 1);
            q->logStep(QStringLiteral("Use domain [%1] from username [%2]").arg(params.domain, params.username), kInfo);
        }
    }
    showOperationDialog(TranslatableText(kContext, "Connecting to agent."));
    auto *request = new TaskSSA(params);
    sessionAgent.ssaRequest = request;
    q->ownedObjects()->add(request);
    QObject::connect(request, &Task::finished, q, [this](int r) { ssaFinished(r); });
    q->setStepPending(true);
    if (started)
        *started = true;
    request->execute();
    return Success;
}

void TaskWorkplaceConnect::Private::ssaFinished(int r)
{
    if (!q->isRunning() || q->currentStep() != SSA)
        return;
    if (r == Success) {
        if (sessionAgent.ssaRequest)
            sessionAgent.sessionCookie = sessionAgent.ssaRequest->cookie();
        q->finishStep(Success);
        return;
    }
    if (r == TaskSSA::Accepted) {
        q->logStep(QStringLiteral("New session will be opened in the existing viewer window"), kInfo);
        q->finishWithResult(Success);
        q->finishStep(Success);
        return;
    }
    TranslatableText text;
    if (r == TaskAgentRequest::Timeout)
        text = TranslatableText(kContext, "The time limit for the session agent response has been exceeded.");
    else if (r == TaskAgentRequest::WSError)
        text = TranslatableText(kContext, "Session agent connection error.");
    else
        text = TranslatableText(kContext, "QOVL session not created.");
    errorMessage = AuthMessage::ok(AuthMessage::Critical, text,
                                   sessionAgent.ssaRequest ? sessionAgent.ssaRequest->errorText()
                                                           : TranslatableText::fromString(QString()));
    errorMessage.title = TranslatableText::fromString(displayName());
    q->clearSteps();
    q->prependStep(ShowErrorMessage);
    q->finishStep(Failure);
}

int TaskWorkplaceConnect::stepSSO()
{
    if (!d->connectionInfo) {
        logStep(QStringLiteral("No connection info"), kWarning);
        return Unknown;
    }
    const QString nothingToSend = QStringLiteral("No needed SSO and Timezone");
    if (!d->sessionAgent.ssoEnabled && !d->sessionAgent.timezoneRedirection) {
        logStep(nothingToSend, kWarning);
        return Unknown;
    }
    const KestravonRestApi_4_0_0_connectionInfo &ci = *d->connectionInfo;
    TaskSSO::Params params;
    params.agent = TaskAgentRequest::Params{ci.agent.api, ci.agent.proxy, d->gusid, d->ursi, ci.agent.timeout};
    params.server_id = d->serverId;
    if (!d->checkAgentUrls(params.agent))
        return Failure;
    params.timezoneRedirection = d->sessionAgent.timezoneRedirection;
    params.ssoEnabled = d->sessionAgent.ssoEnabled;
    if (d->isKerberosSupported()) {
        QPointer<TaskWorkplaceConnect> self(this);
        const bool asked =
            d->forwardTicket(ci.host, SSO, [self, params](const QByteArray &ticket, const QString &principal) mutable {
                params.kerberos_ticket = QString::fromUtf8(ticket.toBase64());
                if (params.username.isEmpty())
                    params.username = principal;
                bool started = false;
                const int r = self->d->sendSSO(params, &started);
                if (!started)
                    self->finishStep(r);
            });
        if (asked)
            return Success;
    }
    return d->sendSSO(params, nullptr);
}

int TaskWorkplaceConnect::Private::sendSSO(TaskSSO::Params params, bool *started)
{
    const QString nothingToSend = QStringLiteral("No needed SSO and Timezone");
    const KestravonRestApi_4_0_0_connectionInfo &ci = *connectionInfo;
    const bool kerberos = isKerberosSupported();
    ServerConnection *connection = serverConnection();
    if (params.username.isEmpty()) {
        if (connection)
            params.username = connection->login();
        if (params.username.isEmpty())
            params.username = userName;
        if (params.username.isEmpty())
            params.username = ci.transportParams.username;
        if (params.username.isEmpty()) {
            q->logStep(QStringLiteral("Username is empty"), kWarning);
            params.ssoEnabled = params.timezoneRedirection = false;
            sessionAgent.ssoEnabled = sessionAgent.timezoneRedirection = false;
            q->logStep(nothingToSend, kWarning);
            return Failure;
        }
    }
    if (params.ssoEnabled) {
        params.domain = ci.transportParams.domain;
        if (isFeatureSupported(kFeatureDomain))
            params.domain = domainName();
        if (!kerberos) {
            if (connection) {
                if (!connection->smartcardName().isEmpty())
                    params.pin = workplacePin();
                else
                    params.password = workplacePassword();
            } else {
                params.password = password;
                if (params.password.isEmpty()) {
                    q->logStep(QStringLiteral("Can't get SSO info"), kWarning);
                    params.ssoEnabled = false;
                    sessionAgent.ssoEnabled = false;
                }
            }
        }
    }
    if (!params.ssoEnabled && !params.timezoneRedirection) {
        q->logStep(nothingToSend, kWarning);
        return Failure;
    }
    QStringList modes;
    if (params.ssoEnabled)
        modes << QStringLiteral("SSO");
    if (params.timezoneRedirection)
        modes << QStringLiteral("Timezone redirection");
    q->logStep(QStringLiteral("SSO mode: %1").arg(modes.join(QStringLiteral(", "))), kInfo);
    showOperationDialog(TranslatableText(kContext, "Connecting to agent."));
    auto *request = new TaskSSO(params);
    sessionAgent.ssoRequest = request;
    q->ownedObjects()->add(request);
    QPointer<TaskWorkplaceConnect> self(q);
    QObject::connect(request, &Task::finished, q, [self](int r) {
        // The opening goes on whatever the agent answered.
        if (self && self->isRunning() && self->currentStep() == SSO)
            self->finishStep(Task::resultKind(r));
    });
    q->setStepPending(true);
    if (started)
        *started = true;
    request->execute();
    return Success;
}

bool TaskWorkplaceConnect::Private::isSsoAllowed(const QString &transportName) const
{
    const KestravonRestApi_6_1_0_connectionInfoBase *p = preconnectionRecord();
    return isSsoAllowed(p ? p->policies : QList<Policies>(), transportName);
}

bool TaskWorkplaceConnect::Private::isSsoAllowed(const QList<Policies> &policies, const QString &transportName) const
{
    if (mode == 1 && !isFeatureSupported(kFeatureConnectionInfoAuth))
        return false;
    if (KestravonRestApi::isRdpFamilyTransport(KestravonRestApi::transportType(transportName))) {
        q->logStep(QStringLiteral("SSO is prohibited for %1").arg(transportName), kInfo);
        return false;
    }
    const QString api = apiVersion(false);
    if (!Policies::isSupported(Policies::SSOEnabledPolicy, api))
        return true;
    bool found = false;
    const QString value = Policies::findValue(policies, Policies::SSOEnabledPolicy, api, &found).toLower().trimmed();
    const bool enabled = value == QLatin1String("1");
    q->logStep(QStringLiteral("%1 %2 [%3] %4")
                   .arg(Policies::typeToString(Policies::SSOEnabledPolicy),
                        found ? QStringLiteral("found") : QStringLiteral("not found, use default"), value,
                        QStringLiteral("%1 SSO").arg(enabled ? QStringLiteral("enable") : QStringLiteral("disable"))),
               kInfo);
    return enabled;
}
