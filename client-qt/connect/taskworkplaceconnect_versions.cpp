// Server and client versions: the API discovery of launch-URL mode, the
// server's version check, and the client version the broker requires.
#include "connect/taskworkplaceconnect_p.h"

#include "client_version.h"
#include "core/versionnumber.h"

#include <QCoreApplication>

int TaskWorkplaceConnect::stepRequestApiDiscover()
{
    d->showOperationDialog(TranslatableText(kContext, "Requesting server information."));
    auto *request = new TaskRequestApiDiscover(d->serverUrl);
    d->versions.apiDiscoverRequest = request;
    ownedObjects()->add(request);
    connect(request, &Task::finished, this, [this](int r) {
        if (!d->versions.apiDiscoverRequest || !isRunning() || currentStep() != RequestApiDiscover)
            return;
        TaskRequestApiDiscover *request = d->versions.apiDiscoverRequest;
        if (Task::isFailure(r)) {
            d->retryOrFail(request, r, {RequestApiDiscover});
            return;
        }
        d->serverVersion = request->serverVersion();
        d->versions.apis = request->apis();
        if (Server *s = d->server()) {
            s->setVersion(d->serverVersion);
            s->setModules(d->versions.apis);
        }
        finishStep(Task::isSuccess(r) ? Success : Failure);
    });
    setStepPending(true);
    request->execute();
    return Success;
}

int TaskWorkplaceConnect::stepCheckServerVersion()
{
    if (!d->checkWorkplace())
        return Unknown;
    const QString minimum = QStringLiteral("5.0");
    if (d->mode == 0)
        if (Server *s = d->server()) {
            d->serverVersion = s->version();
            d->versions.apis = s->modules();
        }
    logStep(QStringLiteral("Server versions: current[%1], required[%2]").arg(d->serverVersion, minimum), kInfo);
    auto versionMessage = [this](const TranslatableText &second) {
        d->closeOperationDialog();
        return d->showFatalMessage(TranslatableText(kContext, "Unsupported server version."), second);
    };
    if (VersionNumber::compare(VersionNumber::fromString(d->serverVersion).normalized(), VersionNumber::fromString(minimum).normalized()) < 0)
        return versionMessage(TranslatableText(kContext, "Current server version is %1.<br>Minimum required version is %2.",
                                               {TranslatableText::fromString(d->serverVersion),
                                                TranslatableText::fromString(minimum)}));
    if (d->mode == 1 && !d->launch.apiVersions.isEmpty()) {
        logStep(QStringLiteral("daass API: %1").arg(d->launch.apiVersions.join(QStringLiteral(", "))), kInfo);
        d->versions.launchApiVersion.clear();
        for (const QString &v : KestravonRestApi::clientApiVersions()) {
            if (d->launch.apiVersions.contains(v)) {
                d->versions.launchApiVersion = v;
                break;
            }
        }
        if (d->versions.launchApiVersion.isEmpty()) {
            logStep(QStringLiteral("daass API: no supported API found (supported API: %1)")
                        .arg(KestravonRestApi::clientApiVersions().join(QStringLiteral(", "))),
                    kError);
            return versionMessage(TranslatableText());
        }
        logStep(QStringLiteral("daass use API: %1").arg(d->versions.launchApiVersion), kInfo);
    }
    const QList<KestravonRestApi::Endpoint> missing = KestravonRestApi(d->serverVersion).missingApis(d->versions.apis);
    if (!missing.isEmpty()) {
        for (const KestravonRestApi::Endpoint &e : missing)
            logStep(QStringLiteral("Missed API %1").arg(KestravonRestApi::endpointToString(e)), kCritical);
        return versionMessage(TranslatableText(kContext, "Current server version is %1.",
                                               {TranslatableText::fromString(d->serverVersion)}));
    }
    if (!KestravonRestApi::feature(8).isSupportedBy(d->serverVersion))
        logStep(QStringLiteral("Connection policy is only available from server version %1 and higher")
                    .arg(KestravonRestApi::feature(8).minVersion),
                kWarning);
    if (!KestravonRestApi::feature(kFeaturePreconnection).isSupportedBy(d->serverVersion)) {
        for (int s : {RequestPreconnectionInfo, RequestConnectionInfo, SSO, SSA})
            removeStep(s);
    }
    if (!KestravonRestApi::feature(kFeatureClientVersion).isSupportedBy(d->serverVersion)) {
        removeStep(RequestClientVersion);
        removeStep(CheckClientVersion);
    }
    return Success;
}

int TaskWorkplaceConnect::stepRequestClientVersion()
{
    if (!d->checkWorkplace())
        return Unknown;
    if (!d->isFeatureSupported(kFeatureClientVersion, true))
        return Unknown;
    d->showOperationDialog(TranslatableText(kContext, "Requesting required Client version."));
    d->versions.requiredClientVersion.clear();
    d->versions.clientDownloadUrl.clear();
    auto *request = new TaskRequestClientVersion(d->serverUrl);
    d->versions.clientVersionRequest = request;
    ownedObjects()->add(request);
    connect(request, &Task::finished, this, [this](int r) { d->clientVersionFinished(r); });
    setStepPending(true);
    request->execute();
    return Success;
}

void TaskWorkplaceConnect::Private::clientVersionFinished(int r)
{
    if (!checkWorkplace() || !versions.clientVersionRequest || !q->isRunning()
        || q->currentStep() != RequestClientVersion)
        return;
    TaskRequestClientVersion *request = versions.clientVersionRequest;
    if (Task::isFailure(r)) {
        retryOrFail(request, r, {RequestClientVersion});
        return;
    }
    versions.requiredClientVersion = request->requiredVersion();
    versions.clientDownloadUrl = request->downloadUrl();
    q->finishStep(Task::isSuccess(r) ? Success : Failure);
}

int TaskWorkplaceConnect::stepCheckClientVersion()
{
    if (!d->isFeatureSupported(kFeatureClientVersion, true))
        return Unknown;
    QString current = QCoreApplication::applicationVersion();
    if (current.isEmpty())
        current = QString::fromLatin1(kstvClientVersion());
    logStep(QStringLiteral("Client versions: current[%1], required[%2]")
                .arg(current, d->versions.requiredClientVersion),
            kInfo);
    if (!d->versions.requiredClientVersion.isEmpty()
        && VersionNumber::compare(VersionNumber::fromString(current).normalized(),
                                  VersionNumber::fromString(d->versions.requiredClientVersion).normalized())
               < 0)
        return d->showFatalMessage(TranslatableText(kContext, "Upgrade required."),
                                   TranslatableText(kContext, "Current client version is %1.<br>Minimum required version is %2.",
                                                    {TranslatableText::fromString(current),
                                                     TranslatableText::fromString(d->versions.requiredClientVersion)}));
    if (d->transportType.isEmpty())
        removeStep(CheckTransport);
    return Success;
}
