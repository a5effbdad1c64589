// Opening one workplace: the task's frame. Both constructors, the step list
// and its on-demand steps, the error question, the operation dialog and the
// fatal message, the bookkeeping of the broker's aggregator and of ticket
// changes, and the hook the sign-in workflow calls. The steps themselves are
// in the taskworkplaceconnect_<concern>.cpp files next to this one.
#include "connect/taskworkplaceconnect_p.h"

#include "core/workplaceconnection.h"

#include <QCoreApplication>
#include <QUuid>

namespace {

/** The openings that exist, oldest first (GUI thread only). */
QList<TaskWorkplaceConnect *> &liveOpenings()
{
    static QList<TaskWorkplaceConnect *> list;
    return list;
}

/** A secret as it may appear in the log. */
QString masked(const QString &secret)
{
    return secret.isEmpty() ? QString() : QStringLiteral("*****");
}

} // namespace

TaskWorkplaceConnect::TaskWorkplaceConnect(const WorkplaceParams &params) : d(new Private(this))
{
    liveOpenings().append(this);
    d->mode = 0;
    d->workplace = params.workplace;
    d->transport = params.transport;
    d->findViewer = params.findViewer;
    d->viewerSearch.viewerCheckWindow =
        params.viewerCheckWindow > 0 ? params.viewerCheckWindow : defaultViewerCheckWindow;
    d->viewerFolders = params.viewerFolders;
    d->transportType = params.transport.type();
    if (params.workplace) {
        setName(QStringLiteral("Workplace=%1").arg(params.workplace->id()));
        if (Server *s = params.workplace->server()) {
            d->serverUrl = s->fullUrl();
            d->serverId = s->id();
            d->serverVersion = s->version();
            d->versions.apis = s->modules();
            if (ServerConnection *c = s->connection()) {
                d->gusid = c->gusid();
                d->aggregator = c->lastAggregator();
                QObject::connect(c, &ServerConnection::lastAggregatorChanged, this, [this](const QString &value) {
                    if (value != d->aggregator) {
                        log(QStringLiteral("Aggregator changed from [%1] to [%2]").arg(d->aggregator, value), kInfo);
                        d->aggregator = value;
                    }
                });
            }
        }
    }
}

TaskWorkplaceConnect::TaskWorkplaceConnect(const Params &params) : d(new Private(this))
{
    liveOpenings().append(this);
    d->mode = 1;
    d->launch = params;
    d->viewerFolders = params.viewerFolders;
    d->serverUrl = params.serverUrl;
    d->ticket = params.ticket;
    d->scrambler = params.scrambler;
    d->serverId = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    QUrl shown = params.serverUrl;
    shown.setPath(QString());
    setName(QStringLiteral("URL=%1").arg(shown.toString()));
}

TaskWorkplaceConnect::~TaskWorkplaceConnect()
{
    liveOpenings().removeAll(this);
    delete d;
}

QList<TaskWorkplaceConnect *> TaskWorkplaceConnect::openings()
{
    return liveOpenings();
}

int TaskWorkplaceConnect::abandonAll()
{
    // Guarded copies: a finished handler may delete an opening or start another.
    QList<QPointer<TaskWorkplaceConnect>> running;
    for (TaskWorkplaceConnect *task : liveOpenings())
        if (task->isRunning())
            running << task;
    int abandoned = 0;
    for (const QPointer<TaskWorkplaceConnect> &task : qAsConst(running)) {
        if (!task || !task->isRunning())
            continue;
        task->log(QStringLiteral("Abandoned: the client is quitting"), kInfo);
        task->terminate(Cancelled);
        ++abandoned;
    }
    return abandoned;
}

QStringList TaskWorkplaceConnect::defaultViewerFolders()
{
    QStringList folders;
#ifdef KSTV_INSTALL_BINDIR
    folders << QStringLiteral(KSTV_INSTALL_BINDIR);
#endif
    folders << QCoreApplication::applicationDirPath();
    return folders;
}

qint64 TaskWorkplaceConnect::viewerPid() const
{
    return d->viewerPid;
}

QList<int> TaskWorkplaceConnect::steps() const
{
    QList<int> list = Task::steps();
    for (int s : {ShowErrorMessage, WaitForRetry, Login, ShowPasswordDialog, PreconnectionInfoHeartbeatStart,
                  InterruptPreconnectionInfoHeartbeat, SendComponentInfo, RequestSettings})
        list.removeAll(s);
    if (d->mode == 0) {
        if (!d->findViewer)
            list.removeAll(FindViewer);
        list.removeAll(RequestApiDiscover);
        if (!d->workplace)
            return {};
    } else {
        for (int s : {CheckInitialTransport, CheckTransport, RequestEnable, FindViewer})
            list.removeAll(s);
    }
    return list;
}

// Frame steps ---------------------------------------------------------------

int TaskWorkplaceConnect::stepShowErrorMessage()
{
    d->closeOperationDialog();
    setStepPending(true);
    QPointer<TaskWorkplaceConnect> self(this);
    QObject *box = AuthUi::instance()->showMessage(d->errorMessage, [self](int button) {
        if (!self || !self->isRunning() || self->currentStep() != ShowErrorMessage)
            return;
        if (button == AuthMessage::Retry) {
            self->finishStep(Success);
        } else {
            self->finishWithResult(Cancelled);
            self->finishStep(Cancelled);
        }
    });
    if (box)
        ownedObjects()->add(box);
    return Success;
}

// Frame ---------------------------------------------------------------------

bool TaskWorkplaceConnect::Private::checkWorkplace()
{
    if (mode == 1 || (workplace && workplace->server()))
        return true;
    q->clearSteps();
    q->finishWithResult(0);
    q->terminate(0);
    closeOperationDialog();
    return false;
}

void TaskWorkplaceConnect::Private::showOperationDialog(const TranslatableText &text)
{
    const TranslatableText shown =
        text.isEmpty() ? TranslatableText(kContext, "Requesting data.") : text;
    if (!operationDialog) {
        QPointer<TaskWorkplaceConnect> self(q);
        QObject *dialog = AuthUi::instance()->showProgress(TranslatableText::fromString(displayName()), shown,
                                                           [self] {
                                                               if (self && self->isRunning())
                                                                   self->terminate(Cancelled);
                                                           });
        operationDialog = dialog;
        if (dialog)
            q->ownedObjects()->add(dialog);
        return;
    }
    AuthUi::instance()->setProgressText(operationDialog, shown);
}

void TaskWorkplaceConnect::Private::closeOperationDialog()
{
    if (operationDialog) {
        AuthUi::instance()->closeProgress(operationDialog);
        operationDialog = nullptr;
    }
}

bool TaskWorkplaceConnect::Private::setErrorMessage(const TranslatableText &text)
{
    if (text.translated().isEmpty())
        return false;
    errorMessage = AuthMessage::retryCancel(AuthMessage::Critical, text);
    errorMessage.title = TranslatableText::fromString(displayName());
    return true;
}

int TaskWorkplaceConnect::Private::showFatalMessage(const TranslatableText &text, const TranslatableText &informative)
{
    stopHeartbeat();
    closeOperationDialog();
    AuthMessage message = AuthMessage::ok(AuthMessage::Critical, text, informative);
    message.title = TranslatableText::fromString(displayName());
    q->logStep(QStringLiteral("Fatal: %1").arg(text.untranslated()), kCritical);
    q->setStepPending(true);
    QPointer<TaskWorkplaceConnect> self(q);
    QObject *box = AuthUi::instance()->showMessage(message, [self](int) {
        if (!self || !self->isRunning())
            return;
        self->finishWithResult(Failure);
        self->finishStep(Failure);
    });
    if (box)
        q->ownedObjects()->add(box);
    return Failure;
}

void TaskWorkplaceConnect::Private::retryOrFail(TaskNetworkRequest *request, int result, const QList<int> &again)
{
    if (setErrorMessage(request->errorText())) {
        QList<int> steps{ShowErrorMessage};
        steps << again;
        q->prependSteps(steps);
    } else {
        q->finishWithResult(Failure);
    }
    q->finishStep(Task::isSuccess(result) ? Success : Failure);
}

void TaskWorkplaceConnect::Private::clearViewers()
{
    // The tunnel may stand in the search list too: it is deleted once.
    viewers.removeAll(proxyLauncher);
    delete proxyLauncher;
    proxyLauncher = nullptr;
    qDeleteAll(viewers);
    viewers.clear();
    qDeleteAll(foundViewers);
    foundViewers.clear();
    qDeleteAll(viewerSearch.missingViewers);
    viewerSearch.missingViewers.clear();
}

void TaskWorkplaceConnect::Private::onReplyFinished(const QNetworkReply *reply)
{
    if (!reply)
        return;
    const QString value = KestravonRestApi::lastAggregator(reply);
    if (value.isEmpty())
        return;
    if (ServerConnection *c = serverConnection()) {
        if (value != c->lastAggregator())
            q->log(QStringLiteral("Aggregator changed from [%1] to [%2]").arg(c->lastAggregator(), value), kInfo);
        c->updateLastAggregator(value);
    }
    if (value != aggregator) {
        q->log(QStringLiteral("Aggregator changed from [%1] to [%2]").arg(aggregator, value), kInfo);
        aggregator = value;
    }
    if (heartbeat)
        heartbeat->setLastAggregator(value);
}

void TaskWorkplaceConnect::Private::onTicketReceived(const QString &newTicket)
{
    if (!q->isRunning() || newTicket.isEmpty() || newTicket == ticket)
        return;
    q->log(QStringLiteral("Ticket changed from [%1] to [%2]").arg(masked(ticket), masked(newTicket)), kInfo);
    ticket = newTicket;
    if (heartbeat && heartbeat->isRunning())
        heartbeat->setTicket(newTicket);
}

// Hook --------------------------------------------------------------------------

TaskWorkplaceConnect *openWorkplace(Workplace *workplace, const WorkplaceTransport &transport, bool findViewer)
{
    TaskWorkplaceConnect::WorkplaceParams params;
    params.workplace = workplace;
    params.transport = transport;
    params.findViewer = findViewer;
    return openWorkplace(params);
}

TaskWorkplaceConnect *openWorkplace(const TaskWorkplaceConnect::WorkplaceParams &params)
{
    Workplace *workplace = params.workplace;
    if (!workplace || !workplace->server())
        return nullptr;
    auto *task = new TaskWorkplaceConnect(params);
    WorkplaceConnection *connection = workplace->connection();
    connection->setTask(task);
    // The workplace is removed from its server's list: the opening ends.
    QObject::connect(connection, &WorkplaceConnection::cancelRequested, task, [connection, task] {
        if (connection->task() == task && task->isRunning())
            task->terminate(TaskWorkplaceConnect::Cancelled);
    });
    task->execute();
    return task;
}

void installWorkplaceConnectHook()
{
    AuthHooks::instance().connectWorkplace = [](Workplace *workplace, const WorkplaceTransport &transport,
                                                int findViewer) -> Task * {
        return openWorkplace(workplace, transport, findViewer != 0);
    };
}
