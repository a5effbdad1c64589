// Transport checks and enabling: a transport must be chosen and served, then
// the broker enables the workplace for it, at once or through a broker task
// that is polled; WaitForRetry paces every poll and retry of the task.
#include "connect/taskworkplaceconnect_p.h"

#include <QCoreApplication>
#include <QTimer>

int TaskWorkplaceConnect::stepCheckInitialTransport()
{
    if (!d->transport.id().isEmpty())
        return Success;
    return d->showFatalMessage(TranslatableText(kContext, "Procotol is not set."),
                               TranslatableText(kContext, "Contact administrator."));
}

int TaskWorkplaceConnect::stepCheckTransport()
{
    const QString provider = d->connectionInfo ? d->connectionInfo->transportParams.provider_type : QString();
    logStep(QStringLiteral("Transport [%1]%2, Server [%3]")
                .arg(d->transportType, d->connectionInfo ? QStringLiteral("[%1]").arg(provider) : QString(),
                     d->apiVersion(true)),
            kInfo);
    if (d->transportType.isEmpty())
        return 101;
    const int kind = KestravonRestApi::transportType(d->transportType);
    const KestravonRestApi::Feature feature = KestravonRestApi::feature(kind);
    const bool known = feature.flag != 0 && (!d->connectionInfo || d->connectionInfo->hasKnownProvider());
    if (known) {
        const QString version = d->apiVersion(true);
        if (version.isEmpty())
            return 101;
        if (feature.isSupportedBy(version))
            return Success;
        return d->showFatalMessage(TranslatableText(kContext, "To connect, you need a server version at least %1.",
                                                    {TranslatableText::fromString(feature.minVersion)}));
    }
    return d->showFatalMessage(TranslatableText(kContext, "Unknown protocol type."),
                               TranslatableText(kContext, "Try to update %1.",
                                                {TranslatableText::fromString(QCoreApplication::applicationName())}));
}

int TaskWorkplaceConnect::stepRequestEnable()
{
    if (!d->checkWorkplace())
        return Unknown;
    d->showOperationDialog(d->enabling.enableMessage.translated().isEmpty()
                               ? TranslatableText(kContext, "Connection to the workplace.")
                               : d->enabling.enableMessage);
    d->enabling.enableMessage = TranslatableText();
    d->ticket.clear();
    d->scrambler.clear();
    if (d->isFeatureSupported(kFeatureEnableAsync, true)) {
        if (!d->enabling.forceSyncEnable)
            return d->requestEnableAsync();
        logStep(QStringLiteral("enable_async supported but force enable"), kWarning);
    }
    if (ServerConnection *c = d->serverConnection())
        d->gusid = c->gusid();
    TaskRequestEnable::Params params{d->apiVersion(true), d->serverUrl, d->workplace->id(), d->transport.id(),
                                     d->token(), d->gusid, d->lastAggregator()};
    auto *request = new TaskRequestEnable(params);
    d->enabling.enableRequest = request;
    d->watch(request);
    connect(request, &Task::finished, this, [this](int r) { d->enableFinished(r); });
    setStepPending(true);
    request->execute();
    return Success;
}

int TaskWorkplaceConnect::Private::requestEnableAsync()
{
    if (!checkWorkplace()) {
        q->setResult(Unknown);
        return Unknown;
    }
    if (ServerConnection *c = serverConnection())
        gusid = c->gusid();
    TaskRequestEnableAsync::Params params{apiVersion(true), serverUrl, enabling.enableTaskId, workplace->id(),
                                          transport.id(), token(), gusid, lastAggregator()};
    auto *request = new TaskRequestEnableAsync(params);
    enabling.enableAsyncRequest = request;
    watch(request);
    QObject::connect(request, &Task::finished, q, [this](int r) { enableAsyncFinished(r); });
    q->setStepPending(true);
    request->execute();
    return Success;
}

void TaskWorkplaceConnect::Private::enableFinished(int r)
{
    if (!checkWorkplace() || !enabling.enableRequest)
        return;
    TaskRequestEnable *request = enabling.enableRequest;
    if (request->isAuthorizationError() && relogin.loginAttempts == 0) {
        q->prependSteps({Login, RequestEnable});
    } else if (Task::isFailure(r)) {
        QList<int> again;
        if (request->isAuthorizationError())
            again << Login;
        again << RequestEnable;
        retryOrFail(request, r, again);
        return;
    } else if (request->hasError()) {
        showFatalMessage(TranslatableText::fromString(request->error()));
        return;
    } else {
        ticket = request->ticket();
        scrambler = request->scrambler();
    }
    q->finishStep(Task::isSuccess(r) ? Success : Failure);
}

void TaskWorkplaceConnect::Private::enableAsyncFinished(int r)
{
    if (!q->isRunning() || !enabling.enableAsyncRequest || q->currentStep() != RequestEnable)
        return;
    TaskRequestEnableAsync *request = enabling.enableAsyncRequest;
    if (!checkWorkplace()) {
        q->setResult(Unknown);
        q->finishStep(Unknown);
        return;
    }
    ServerConnection *connection = serverConnection();
    if (enabling.enableTaskId.isEmpty() && request->httpStatusCode() == 404) {
        enabling.forceSyncEnable = true;
        q->prependStep(RequestEnable);
        q->logStep(QStringLiteral("enable_async not found. Force enable."), kWarning);
    } else if (request->isAuthorizationError() && connection && connection->canRelogin()) {
        if (relogin.loginAttempts != 0) {
            retryOrFail(request, r, {Login, RequestEnable});
            return;
        }
        q->prependSteps({Login, RequestEnable});
    } else if (Task::isFailure(r) || request->isFailed()) {
        showFatalMessage(request->errorText());
        return;
    } else {
        enabling.enableTaskId = request->uuid();
        ticket = request->ticket();
        scrambler = request->scrambler();
        if (!ticket.isEmpty() && !scrambler.isEmpty()) {
            enabling.enableTaskId.clear();
        } else {
            enabling.enableMessage = TranslatableText::fromString(request->message());
            if (!enabling.enableMessage.translated().isEmpty())
                showOperationDialog(enabling.enableMessage);
            retryDelay = request->delay();
            q->prependSteps({WaitForRetry, RequestEnable});
        }
    }
    q->finishStep(Task::resultKind(r));
}

int TaskWorkplaceConnect::stepWaitForRetry()
{
    // The task's child: a wait the task ended before its time is freed with it.
    auto *timer = new QTimer(this);
    ownedObjects()->add(timer);
    timer->setSingleShot(true);
    // Never faster than once a second, whatever the broker asked for.
    timer->setInterval(qMax(1, d->retryDelay) * 1000);
    QPointer<TaskWorkplaceConnect> self(this);
    connect(timer, &QTimer::timeout, this, [self] {
        if (self && self->isRunning() && self->currentStep() == WaitForRetry)
            self->finishStep(Success);
    });
    connect(timer, &QTimer::timeout, timer, &QObject::deleteLater);
    setStepPending(true);
    logStep(QStringLiteral("Wait %1 s").arg(qMax(1, d->retryDelay)), kInfo);
    timer->start();
    return Success;
}
