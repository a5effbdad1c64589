#include "connect/taskworkplacesupdate.h"

#include "app/application.h"
#include "auth/authui.h"
#include "auth/backgroundcall.h"
#include "broker-api/kestravonrestapi.h"
#include "connect/taskworkplaceconnect.h"
#include "core/server.h"
#include "core/serverconnection.h"
#include "core/workplace.h"
#include "tasks/taskownedobjects.h"
#include "tasks/taskrequestlogin.h"
#include "tasks/taskrequestworkplaces.h"

#include <QCoreApplication>
#include <QNetworkReply>
#include <QPointer>
#include <QSystemTrayIcon>

namespace {
const char kContext[] = "TaskWorkplacesUpdate";
constexpr int kError = 2;
constexpr int kWarning = 4;
constexpr int kInfo = 16;
} // namespace

TaskWorkplacesUpdate::TaskWorkplacesUpdate(const Params &params)
    : m_server(params.server), m_reconnectSessions(params.reconnectSessions), m_showDialogs(params.showDialogs)
{
    if (m_server)
        setName(QStringLiteral("Server=%1").arg(m_server->id()));
}

TaskWorkplacesUpdate *TaskWorkplacesUpdate::refresh(ServerConnection *connection, bool interactive)
{
    Server *server = connection ? connection->server() : nullptr;
    if (!server || server->id() == QLatin1String("test"))
        return nullptr;
    if (TaskWorkplacesUpdate *current = running(connection)) {
        if (interactive)
            current->setInteractive(true);
        return current;
    }
    connection->stopRefreshTimer();
    Params params;
    params.server = server;
    params.reconnectSessions = true;
    params.showDialogs = false;
    auto *task = new TaskWorkplacesUpdate(params);
    task->setInteractive(interactive);
    connection->setUpdateTask(task);
    connect(task, &TaskWorkplacesUpdate::updateStarted, connection, [connection] {
        connection->setUpdatingWorkplaces(true);
    });
    connect(task, &TaskWorkplacesUpdate::updateFinished, connection, [connection](const TranslatableText &errorText) {
        connection->setStatusMessage(errorText);
        connection->setUpdatingWorkplaces(false);
    });
    connect(task, &Task::finished, connection, [connection, task] {
        if (connection->updateTask() == task)
            connection->setUpdateTask(nullptr);
        connection->setUpdatingWorkplaces(false);
        if (!connection->token().isEmpty())
            connection->restartRefreshTimer();
    });
    connection->setUpdatingWorkplaces(true);
    task->execute();
    return running(connection);
}

TaskWorkplacesUpdate *TaskWorkplacesUpdate::running(const ServerConnection *connection)
{
    return connection ? qobject_cast<TaskWorkplacesUpdate *>(connection->updateTask()) : nullptr;
}

QList<int> TaskWorkplacesUpdate::steps() const
{
    return {RequestWorkplaces};
}

void TaskWorkplacesUpdate::showProgress()
{
    if (!m_showDialogs)
        return;
    const TranslatableText text(kContext, "Refresh resource list...");
    if (!m_progress) {
        QPointer<TaskWorkplacesUpdate> self(this);
        m_progress = AuthUi::instance()->showProgress({}, text, [self] {
            if (self && self->isRunning())
                self->terminate(Cancelled);
        });
        if (m_progress)
            ownedObjects()->add(m_progress);
        return;
    }
    AuthUi::instance()->setProgressText(m_progress, text);
}

void TaskWorkplacesUpdate::closeProgress()
{
    if (m_progress) {
        AuthUi::instance()->closeProgress(m_progress);
        m_progress = nullptr;
    }
}

void TaskWorkplacesUpdate::onReply(const QNetworkReply *reply)
{
    if (!reply || !m_server)
        return;
    ServerConnection *c = m_server->connection();
    const QString value = KestravonRestApi::lastAggregator(reply);
    if (!value.isEmpty() && value != c->lastAggregator())
        log(QStringLiteral("Aggregator changed from [%1] to [%2]").arg(c->lastAggregator(), value), kInfo);
    c->updateLastAggregator(value);
}

int TaskWorkplacesUpdate::stepRequestWorkplaces()
{
    if (!m_server)
        return 0;
    Q_EMIT updateStarted();
    showProgress();
    ServerConnection *c = m_server->connection();
    auto *request = new TaskRequestWorkplaces(TaskRequestWorkplaces::Params{
        m_server->version(), m_server->fullUrl(), c->token(), c->gusid(), c->lastAggregator()});
    m_request = request;
    ownedObjects()->add(request);
    connect(request, &Task::finished, this, &TaskWorkplacesUpdate::requestFinished);
    connect(request, &TaskNetworkRequest::replyFinished, this, &TaskWorkplacesUpdate::onReply);
    setStepPending(true);
    request->execute();
    return Success;
}

void TaskWorkplacesUpdate::requestFinished(int result)
{
    if (!isRunning())
        return;
    if (!m_server || !m_request) {
        closeProgress();
        finishWithResult(Unknown);
        terminate(0);
        return;
    }
    ServerConnection *c = m_server->connection();
    if (Task::isSuccess(result)) {
        closeProgress();
        const QList<WorkplaceInfo> infos = m_request->workplaces();
        m_server->setWorkplaces(infos);
        if (m_reconnectSessions && (m_server->sessionReconnect() & 4) && (m_server->sessionRoaming() & (2 | 4))) {
            m_reconnectWorkplaces.clear();
            const bool all = m_server->sessionRoaming() & 2;
            const bool disconnected = m_server->sessionRoaming() & 4;
            for (const WorkplaceInfo &info : infos) {
                if (!(info.allowedShowPool && info.inUse && (all || (disconnected && !info.viewerConnected))))
                    continue;
                if (Workplace *w = m_server->findWorkplace(info.id)) {
                    m_reconnectRequested = true;
                    m_reconnectWorkplaces << w;
                    logStep(QStringLiteral("Add reconnect to [%1]").arg(w->name()), kInfo);
                }
            }
            if (!m_reconnectWorkplaces.isEmpty())
                appendStep(ConnectWorkplace);
        }
        if (m_reconnectWorkplaces.isEmpty())
            Q_EMIT updateFinished(TranslatableText());
        finishStep(Success);
        return;
    }
    if (m_request->isForbidden()) {
        if (m_reloginCount != 0 && !c->serverAuth().isWebAuth()) {
            // The renewal itself was accepted, so the credentials hold: a
            // refusal right after it (a new session not yet known to every
            // aggregator) does not end the session. The list stays as it
            // was and the next refresh asks again.
            logStep(QStringLiteral("Refused after a renewed session; the list is left for the next refresh"), kWarning);
            closeProgress();
            finishStep(Failure);
            return;
        }
        if (c->serverAuth().isWebAuth()) {
            // A web sign-in cannot be renewed here: access is gone, which the
            // user is told before the logout.
            closeProgress();
            m_errorText = TranslatableText(kContext, "Server error.");
            m_errorDetail = TranslatableText(kContext, "Access denied.");
            Q_EMIT updateFinished(m_errorDetail);
            prependStep(Logout);
            finishStep(Failure);
            return;
        }
        prependSteps({Login, RequestWorkplaces});
        finishStep(Failure);
        return;
    }
    closeProgress();
    m_errorText = m_request->errorText();
    m_errorDetail = TranslatableText();
    if (m_interactive) {
        c->stopRefreshTimer();
        prependStep(ShowError);
    } else if (m_showDialogs) {
        prependStep(ShowError);
    } else {
        auto *app = Application::instance();
        QSystemTrayIcon *tray = app ? app->systemTrayIcon() : nullptr;
        if (tray && !c->hasStatusMessage() && QSystemTrayIcon::supportsMessages()) {
            const QString name = QCoreApplication::applicationName();
            logStep(QStringLiteral("Show tray icon message: [%1][%2]").arg(name, m_errorText.translated()), kInfo);
            tray->showMessage(name, m_errorText.translated(), QSystemTrayIcon::Critical, 5000);
        }
    }
    Q_EMIT updateFinished(m_errorText);
    finishStep(Failure);
}

int TaskWorkplacesUpdate::stepLogin()
{
    if (!m_server)
        return 0;
    ++m_reloginCount;
    Q_EMIT updateStarted();
    showProgress();
    ServerConnection *c = m_server->connection();
    QString password = c->workplacePassword();
    if (password.isEmpty())
        password = m_server->password();
    auto sendLogin = [this, password](const QByteArray &kerberos) {
        ServerConnection *connection = m_server->connection();
        auto *request = new TaskRequestLogin(TaskRequestLogin::Params{
            m_server->version(), m_server->fullUrl(), connection->authName(), connection->login(), password, kerberos});
        m_login = request;
        ownedObjects()->add(request);
        connect(request, &Task::finished, this, &TaskWorkplacesUpdate::loginFinished);
        connect(request, &TaskNetworkRequest::replyFinished, this, &TaskWorkplacesUpdate::onReply);
        request->execute();
    };
    setStepPending(true);
    const auto serviceTicket = AuthHooks::instance().sspiKerberosTicket;
    if (!c->serverAuth().isKerberosSupported() || !serviceTicket) {
        sendLogin(QByteArray());
        return Success;
    }
    // The Kerberos ticket may wait on the KDC: asked away from the window.
    const QString host = m_server->fullUrl().host(QUrl::FullyDecoded);
    QPointer<TaskWorkplacesUpdate> self(this);
    BackgroundCall::run<QByteArray>(
        BackgroundCall::kerberosPool(), this, [serviceTicket, host] { return serviceTicket(host); },
        [this, self, sendLogin](QByteArray kerberos) {
            if (!self || !isRunning() || currentStep() != Login)
                return;
            if (!m_server) {
                finishWithResult(Unknown);
                terminate(0);
                return;
            }
            sendLogin(kerberos);
        });
    return Success;
}

void TaskWorkplacesUpdate::loginFinished(int result)
{
    if (!isRunning())
        return;
    closeProgress();
    if (!m_server || !m_login) {
        finishWithResult(Unknown);
        terminate(0);
        return;
    }
    if (Task::isFailure(result) || Task::isUnknown(result)) {
        finishStep(Failure);
        return;
    }
    ServerConnection *c = m_server->connection();
    if (!m_login->isFailed() && !m_login->token().isEmpty()) {
        c->setToken(m_login->token());
        c->setGusid(m_login->suid());
        finishStep(Success);
        return;
    }
    logStep(QStringLiteral("Relogin failed."), kInfo);
    c->setToken(QString());
    c->setGusid(QString());
    if (m_login->isFailed())
        logStep(QStringLiteral("Login Error: %1").arg(m_login->error()), kError);
    m_errorText = m_login->errorText();
    m_errorDetail = TranslatableText::fromString(m_login->detail());
    prependStep(Logout);
    Q_EMIT updateFinished(m_errorText);
    finishStep(Failure);
}

int TaskWorkplacesUpdate::stepShowError()
{
    closeProgress();
    setStepPending(true);
    AuthMessage message = AuthMessage::retryCancel(AuthMessage::Critical, m_errorText);
    QPointer<TaskWorkplacesUpdate> self(this);
    QObject *box = AuthUi::instance()->showMessage(message, [self](int button) {
        if (!self || !self->isRunning() || self->currentStep() != ShowError)
            return;
        if (button == AuthMessage::Retry) {
            self->prependStep(RequestWorkplaces);
            self->finishStep(Success);
        } else {
            self->finishWithResult(Failure);
            self->finishStep(Failure);
        }
    });
    if (box)
        ownedObjects()->add(box);
    return Success;
}

int TaskWorkplacesUpdate::stepLogout()
{
    closeProgress();
    if (!m_server) {
        finishWithResult(Unknown);
        return Failure;
    }
    // The box outlives the task: the user reads it after the logout.
    AuthUi::instance()->showMessage(AuthMessage::ok(AuthMessage::Critical, m_errorText, m_errorDetail), [](int) {});
    Q_EMIT logouting();
    finishWithResult(Failure);
    QPointer<Server> server = m_server;
    if (server)
        server->connection()->logout();
    return Success;
}

int TaskWorkplacesUpdate::stepConnectWorkplace()
{
    closeProgress();
    Workplace *workplace = nullptr;
    while (!m_reconnectWorkplaces.isEmpty() && !workplace)
        workplace = m_reconnectWorkplaces.takeFirst();
    if (!m_server || !workplace) {
        Q_EMIT updateFinished(TranslatableText());
        return 0;
    }
    const QList<WorkplaceTransport> transports = workplace->transports();
    if (transports.isEmpty()) {
        logStep(QStringLiteral("No transport found"), kError);
        Q_EMIT updateFinished(TranslatableText());
        return Failure;
    }
    setStepPending(true);
    WorkplaceTransport transport = transports.first();
    const int selected = workplace->selectedTransport();
    if (m_reconnectRequested && selected >= 0 && selected < transports.size())
        transport = transports.at(selected);
    TaskWorkplaceConnect *task = openWorkplace(workplace, transport, m_reconnectRequested);
    auto done = [this](int result) {
        if (!isRunning() || currentStep() != ConnectWorkplace)
            return;
        if (m_reconnectWorkplaces.isEmpty())
            Q_EMIT updateFinished(TranslatableText());
        else
            appendStep(ConnectWorkplace);
        finishStep(Task::resultKind(result));
    };
    if (!task || task->isFinished()) {
        done(task ? task->result() : 0);
        return Success;
    }
    connect(task, &Task::finished, this, done);
    return Success;
}

bool TaskWorkplacesUpdate::terminate(int result)
{
    if ((currentStep() == RequestWorkplaces && m_request && m_request->isStarted())
        || (currentStep() == Login && m_login && m_login->isStarted()))
        Q_EMIT updateFinished(TranslatableText(kContext, "Canceled."));
    return Task::terminate(result);
}
