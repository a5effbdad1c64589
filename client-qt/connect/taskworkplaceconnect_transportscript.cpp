// The legacy transport script: fetched from the broker and turned into the
// viewer's command line.
#include "connect/taskworkplaceconnect_p.h"

#include "connect/legacytransportscript.h"
#include "launchers/remoteviewerfromscript.h"

int TaskWorkplaceConnect::stepRequestTransportData()
{
    removeStep(SSO);
    removeStep(SSA);
    if (!d->checkWorkplace())
        return Unknown;
    if (d->preparingMessage.translated().isEmpty())
        d->preparingMessage = TranslatableText(kContext, "Connection to the workplace.");
    d->showOperationDialog(d->preparingMessage);
    d->legacyScript.transportScript.clear();
    auto *request = new TaskRequestTransportData(TaskRequestTransportData::Params{d->serverUrl, d->ticket, d->scrambler});
    d->legacyScript.transportDataRequest = request;
    ownedObjects()->add(request);
    connect(request, &Task::finished, this, [this](int r) { d->transportDataFinished(r); });
    setStepPending(true);
    request->execute();
    return Success;
}

void TaskWorkplaceConnect::Private::transportDataFinished(int r)
{
    if (!checkWorkplace() || !legacyScript.transportDataRequest || !q->isRunning()
        || q->currentStep() != RequestTransportData)
        return;
    TaskRequestTransportData *request = legacyScript.transportDataRequest;
    if (Task::isFailure(r)) {
        if (setErrorMessage(request->errorText()))
            q->prependSteps({ShowErrorMessage, RequestTransportData});
        else
            q->finishWithResult(Failure);
        q->finishStep(Failure);
        return;
    }
    if (request->hasError()) {
        if (!request->isRetryable()) {
            showFatalMessage(TranslatableText::fromString(request->error()));
            return;
        }
        // The workplace is being prepared: show the broker's text, ask again.
        preparingMessage = TranslatableText::fromString(request->error());
        showOperationDialog(preparingMessage);
        retryDelay = 10;
        q->prependSteps({WaitForRetry, RequestTransportData});
        q->finishStep(Success);
        return;
    }
    legacyScript.transportScript = request->result();
    q->finishStep(Success);
}

int TaskWorkplaceConnect::stepParseTransportData()
{
    const TranslatableText parsingError(kContext, "Data parsing error.");
    if (d->legacyScript.transportScript.isEmpty())
        return d->showFatalMessage(parsingError);
    d->showOperationDialog(TranslatableText(kContext, "Preparing to start."));
    const QByteArray decoded = LegacyTransportScript::decode(d->legacyScript.transportScript);
    logStep(QStringLiteral("--- SCRIPT BEGIN ---\n%1\n---  SCRIPT END  ---")
                .arg(RemoteViewerFromScript::maskedText(QString::fromLocal8Bit(decoded))),
            kDebug);
    const LegacyTransportScript::Parsed script = LegacyTransportScript::parse(decoded);
    logStep(QStringLiteral("re_viewer_match.hasMatch() = %1").arg(script.viewerMatched ? 1 : 0), kInfo);
    if (script.viewerMatched)
        logStep(QStringLiteral("FOUND VIEWER: %1").arg(script.viewer), kInfo);
    logStep(QStringLiteral("re_viewer_ini_match.hasMatch()) = %1").arg(script.parametersMatched ? 1 : 0), kInfo);
    if (script.parametersMatched) {
        logStep(QStringLiteral("FOUND VIEWER_INI"), kInfo);
        logStep(QStringLiteral("--- VIEWER_INI BEGIN ---\n%1\n---  VIEWER_INI END  ---")
                    .arg(RemoteViewerFromScript::maskedText(script.parameters)),
                kDebug);
    }
    if (script.viewer.isEmpty() || script.parameters.isEmpty())
        return d->showFatalMessage(parsingError);
    // The script only names a program: it must be a known viewer, and it is
    // looked for in trusted folders alone (FindExecutable).
    const QString program = LegacyTransportScript::allowedViewer(script.viewer);
    if (program.isEmpty()) {
        logStep(QStringLiteral("Refused to start [%1]: not a known viewer program").arg(script.viewer), kError);
        return d->showFatalMessage(
            TranslatableText(kContext, "The server asked to start a program that is not a known viewer: %1.",
                             {TranslatableText::fromString(script.viewer)}),
            TranslatableText(kContext, "Contact administrator."));
    }
    // The script's viewer replaces every candidate, also a default viewer
    // found earlier: that one knows nothing of this connection.
    d->clearViewers();
    d->viewers << RemoteViewerFromScript::create(program, script.parameters.toLocal8Bit());
    return Success;
}
