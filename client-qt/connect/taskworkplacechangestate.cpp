#include "connect/taskworkplacechangestate.h"

#include "auth/authui.h"
#include "broker-api/kestravonrestapi.h"
#include "core/server.h"
#include "core/serverconnection.h"
#include "core/workplace.h"
#include "tasks/taskownedobjects.h"
#include "tasks/taskrequestmachinestate.h"

#include <QNetworkReply>

namespace {
const char kContext[] = "TaskWorkplaceChangeState";
constexpr int kInfo = 16;
} // namespace

TaskWorkplaceChangeState::TaskWorkplaceChangeState(const Params &params) : m_workplace(params.workplace)
{
    if (m_workplace)
        setName(QStringLiteral("Workplace=%1").arg(m_workplace->id()));
}

bool TaskWorkplaceChangeState::checkWorkplace()
{
    if (m_workplace && m_workplace->server())
        return true;
    clearSteps();
    setResult(Unknown);
    terminate(Unknown);
    return false;
}

QString TaskWorkplaceChangeState::title() const
{
    return m_workplace ? m_workplace->displayName() : QString();
}

int TaskWorkplaceChangeState::stepAskUser()
{
    if (!checkWorkplace())
        return Unknown;
    setStepPending(true);
    AuthMessage message = AuthMessage::yesNo(
        AuthMessage::Question,
        TranslatableText(kContext, "Are you sure you want to unsecurely restart the remote workplace?"), {}, true);
    message.title = TranslatableText::fromString(title());
    QPointer<TaskWorkplaceChangeState> self(this);
    QObject *box = AuthUi::instance()->showMessage(message, [self](int button) {
        if (!self || !self->isRunning() || self->currentStep() != AskUser)
            return;
        if (button == AuthMessage::Yes) {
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

int TaskWorkplaceChangeState::stepRequestMachineState()
{
    if (!checkWorkplace())
        return Unknown;
    setStepPending(true);
    QPointer<TaskWorkplaceChangeState> self(this);
    m_progress = AuthUi::instance()->showProgress(TranslatableText::fromString(title()),
                                                  TranslatableText(kContext, "Requesting."), [self] {
                                                      if (self && self->isRunning())
                                                          self->terminate(Cancelled);
                                                  });
    if (m_progress)
        ownedObjects()->add(m_progress);
    Server *server = m_workplace->server();
    ServerConnection *connection = server->connection();
    auto *request = new TaskRequestMachineState(TaskRequestMachineState::Params{
        m_workplace->effectiveApiVersion(), server->fullUrl(), connection->token(), connection->gusid(),
        connection->lastAggregator(), m_workplace->id(), QStringLiteral("reboot")});
    m_request = request;
    ownedObjects()->add(request);
    connect(request, &TaskNetworkRequest::replyFinished, this, [this](const QNetworkReply *reply) {
        if (!reply || !m_workplace || !m_workplace->server())
            return;
        ServerConnection *c = m_workplace->server()->connection();
        const QString value = KestravonRestApi::lastAggregator(reply);
        if (!value.isEmpty() && value != c->lastAggregator())
            log(QStringLiteral("Aggregator changed from [%1] to [%2]").arg(c->lastAggregator(), value), kInfo);
        c->updateLastAggregator(value);
    });
    connect(request, &Task::finished, this, [this](int r) {
        if (m_progress) {
            AuthUi::instance()->closeProgress(m_progress);
            m_progress = nullptr;
        }
        if (!isRunning() || !m_request)
            return;
        m_requestResult = r;
        m_message = m_request->errorText();
        m_hasError = m_request->hasError();
        m_timeout = m_request->timeout();
        if (m_workplace && Task::isSuccess(r) && !m_hasError) {
            logStep(QStringLiteral("State changing timeout `%1`(%2) %3 sec")
                        .arg(m_workplace->displayName(), m_workplace->id())
                        .arg(m_timeout),
                    kInfo);
            m_workplace->setStateChangingFor(m_timeout);
        }
        finishStep(Task::resultKind(r));
    });
    request->execute();
    return Success;
}

int TaskWorkplaceChangeState::stepShowMessage()
{
    if (!checkWorkplace())
        return Unknown;
    setStepPending(true);
    const bool ok = Task::isSuccess(m_requestResult) && !m_hasError;
    AuthMessage message = AuthMessage::ok(ok ? AuthMessage::Information : AuthMessage::Critical, m_message);
    message.title = TranslatableText::fromString(title());
    QPointer<TaskWorkplaceChangeState> self(this);
    QObject *box = AuthUi::instance()->showMessage(message, [self](int) {
        if (!self || !self->isRunning() || self->currentStep() != ShowMessage)
            return;
        self->finishWithResult(self->m_hasError ? int(Failure) : int(Task::resultKind(self->m_requestResult)));
        self->finishStep(Success);
    });
    if (box)
        ownedObjects()->add(box);
    return Success;
}

TaskWorkplaceChangeState *restartWorkplace(Workplace *workplace)
{
    if (!workplace || !workplace->server())
        return nullptr;
    auto *task = new TaskWorkplaceChangeState(TaskWorkplaceChangeState::Params{workplace});
    task->execute();
    return task;
}
