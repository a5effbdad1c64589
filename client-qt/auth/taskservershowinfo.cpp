#include "auth/taskservershowinfo.h"

#include "broker-api/kestravonrestapi.h"
#include "core/server.h"
#include "core/serverconnection.h"
#include "tasks/taskownedobjects.h"
#include "tasks/taskrequestdiscoverinfo.h"

#include <QNetworkReply>

TaskServerShowInfo::TaskServerShowInfo(Server *server) : m_server(server)
{
    setName(QStringLiteral("Workplace=%1").arg(server ? server->id() : QString()));
}

QList<int> TaskServerShowInfo::steps() const
{
    QList<int> list = Task::steps();
    list.removeAll(ShowError);
    return list;
}

bool TaskServerShowInfo::serverTest()
{
    if (m_server)
        return true;
    clearSteps();
    finishWithResult(Unknown);
    terminate(Unknown);
    return false;
}

int TaskServerShowInfo::stepRequestDiscoverInfo()
{
    if (!serverTest())
        return 0;
    setStepPending(true);
    QPointer<TaskServerShowInfo> self(this);
    m_progress = AuthUi::instance()->showProgress(
        TranslatableText::fromString(m_server->fullUrl().toString()),
        TranslatableText("TaskServerShowInfo", QT_TRANSLATE_NOOP("TaskServerShowInfo", "Requesting.")), [self] {
            if (self)
                self->terminate(Cancelled);
        });
    m_progressOpen = true;
    if (m_progress)
        ownedObjects()->add(m_progress);
    ServerConnection *connection = m_server->connection();
    auto *request = new TaskRequestDiscoverInfo(TaskRequestDiscoverInfo::Params{
        m_server->version(), m_server->fullUrl(), connection->token(), connection->gusid(),
        connection->lastAggregator()});
    ownedObjects()->add(request);
    connect(request, &TaskNetworkRequest::replyFinished, this, &TaskServerShowInfo::onReply);
    QPointer<TaskRequestDiscoverInfo> guard(request);
    connect(request, &Task::finished, this, [this, guard](int r) { onRequestFinished(guard, r); },
            Qt::QueuedConnection);
    request->execute();
    return 1;
}

void TaskServerShowInfo::onReply(const QNetworkReply *reply)
{
    if (!reply || !serverTest())
        return;
    ServerConnection *connection = m_server->connection();
    const QString value = KestravonRestApi::lastAggregator(reply);
    const QString old = connection->lastAggregator();
    if (!value.isEmpty() && value != old)
        logStep(QStringLiteral("Aggregator changed from [%1] to [%2]").arg(old, value), 16);
    connection->updateLastAggregator(value);
}

void TaskServerShowInfo::onRequestFinished(TaskRequestDiscoverInfo *request, int result)
{
    if (m_progressOpen) {
        m_progressOpen = false;
        if (m_progress)
            AuthUi::instance()->closeProgress(m_progress);
        m_progress.clear();
    }
    if (!isRunning() || !serverTest())
        return;
    if (!request) {
        finishWithResult(Unknown);
        finishStep(Unknown);
        return;
    }
    if (isFailure(result)) {
        m_message = AuthMessage::ok(AuthMessage::Critical, request->errorText());
        m_message.title = TranslatableText::fromString(m_server->fullUrl().toString());
        prependStep(ShowError);
        finishStep(resultKind(result));
        return;
    }
    m_fqdn = request->fqdn();
    m_portalName = request->portalName();
    m_ipAddress = request->ipAddress();
    finishStep(Success);
}

int TaskServerShowInfo::stepShowError()
{
    if (!serverTest())
        return 0;
    setStepPending(true);
    if (m_message.title.untranslated().isEmpty())
        m_message.title = TranslatableText::fromString(m_server->fullUrl().toString());
    QPointer<TaskServerShowInfo> self(this);
    QObject *box = AuthUi::instance()->showMessage(m_message, [self](int) {
        if (!self || !self->isRunning())
            return;
        self->finishWithResult(Failure);
        self->finishStep(Success);
    });
    if (box)
        ownedObjects()->add(box);
    return 1;
}

int TaskServerShowInfo::stepShowInfo()
{
    if (!serverTest())
        return 0;
    ServerInfoRecord info;
    info.farmName = m_server->farmName();
    info.serverAddress = m_server->fullUrlText();
    info.fqdn = m_fqdn;
    info.portalName = m_portalName;
    info.ipAddress = m_ipAddress;
    AuthUi::instance()->showServerInfo(info);
    return 1;
}
