#include "connect/taskworkplacesconnect.h"

#include "auth/authui.h"
#include "connect/taskworkplaceconnect.h"
#include "connect/taskworkplacesupdate.h"
#include "core/server.h"
#include "core/serverconnection.h"
#include "core/workplace.h"
#include "core/workplaceconnection.h"
#include "tasks/taskownedobjects.h"

namespace {
const char kContext[] = "TaskWorkplacesConnect";
constexpr int kInfo = 16;
} // namespace

TaskWorkplacesConnect::TaskWorkplacesConnect(const Params &params)
    : m_findViewer(params.findViewer), m_updateFirst(params.updateFirst), m_viewerCheckWindow(params.viewerCheckWindow)
{
    for (const QPointer<Workplace> &w : params.workplaces) {
        WorkplaceItem item;
        item.workplace = w;
        if (w) {
            item.server = w->server();
            item.displayName = w->displayName();
            item.id = w->id();
        }
        m_items.enqueue(item);
    }
}

QList<int> TaskWorkplacesConnect::steps() const
{
    if (m_updateFirst)
        return {WorkplacesUpdate, WorkplaceConnect};
    return {WorkplaceConnect};
}

void TaskWorkplacesConnect::watchLogout(Server *server)
{
    if (server)
        connect(server->connection(), &ServerConnection::logouting, this, &TaskWorkplacesConnect::onLogouting,
                Qt::UniqueConnection);
}

void TaskWorkplacesConnect::onLogouting()
{
    if (!isRunning())
        return;
    m_items.clear();
    clearSteps();
}

int TaskWorkplacesConnect::stepWorkplacesUpdate()
{
    Server *server = nullptr;
    for (const WorkplaceItem &item : qAsConst(m_items)) {
        if (item.workplace && item.workplace->server()) {
            server = item.workplace->server();
            break;
        }
    }
    if (!server) {
        finishWithResult(Unknown);
        return 0;
    }
    watchLogout(server);
    auto *update = new TaskWorkplacesUpdate(TaskWorkplacesUpdate::Params{server, false, true});
    ownedObjects()->add(update);
    connect(update, &TaskWorkplacesUpdate::logouting, this, &TaskWorkplacesConnect::onLogouting, Qt::UniqueConnection);
    connect(update, &Task::finished, this, [this](int result) {
        if (!isRunning())
            return;
        if (!Task::isSuccess(result))
            finishWithResult(Task::resultKind(result));
        finishStep(Task::resultKind(result));
    });
    setStepPending(true);
    update->execute();
    return Success;
}

int TaskWorkplacesConnect::stepWorkplaceConnect()
{
    if (m_items.isEmpty())
        return 0;
    WorkplaceItem item = m_items.dequeue();
    if (!item.workplace && item.server) {
        for (Workplace *w : item.server->workplaces()) {
            if (w->displayName() == item.displayName) {
                item.workplace = w;
                break;
            }
        }
    }
    if (item.workplace) {
        if (item.workplace->id() != item.id) {
            log(QStringLiteral("Workplace ") + item.displayName + QStringLiteral(" id changed from ") + item.id
                    + QStringLiteral(" to ") + item.workplace->id(),
                kInfo);
            item.id = item.workplace->id();
        }
        if (item.workplace->displayName() != item.displayName) {
            log(QStringLiteral("Workplace ") + item.id + QStringLiteral(" name changed from ") + item.displayName
                    + QStringLiteral(" to ") + item.workplace->displayName(),
                kInfo);
            item.displayName = item.workplace->displayName();
        }
    }
    if (m_processedIds.contains(item.id)) {
        log(QStringLiteral("Workplace ") + item.id + QLatin1Char(' ') + item.displayName
                + QStringLiteral(" already procecced"),
            kInfo);
        if (!m_items.isEmpty())
            prependStep(WorkplaceConnect);
        return Success;
    }
    m_processedIds << item.id;
    m_unavailableName.clear();
    if (item.workplace && item.workplace->server()) {
        Workplace *w = item.workplace;
        watchLogout(w->server());
        const QList<WorkplaceTransport> transports = w->transports();
        WorkplaceTransport transport;
        if (!transports.isEmpty())
            transport = transports.first();
        if (w->selectedTransport() >= 0 && w->selectedTransport() < transports.size())
            transport = transports.at(w->selectedTransport());
        setStepPending(true);
        w->connection()->setReconnectInfo(transport);
        TaskWorkplaceConnect::WorkplaceParams opening;
        opening.workplace = w;
        opening.transport = transport;
        opening.findViewer = m_findViewer;
        opening.viewerCheckWindow = m_viewerCheckWindow;
        TaskWorkplaceConnect *task = openWorkplace(opening);
        auto done = [this](int result) {
            if (!isRunning() || currentStep() != WorkplaceConnect)
                return;
            if (!m_items.isEmpty())
                appendStep(WorkplaceConnect);
            finishStep(Task::resultKind(result));
        };
        if (!task || task->isFinished()) {
            done(task ? task->result() : 0);
            return Success;
        }
        ownedObjects()->add(task);
        connect(task, &TaskWorkplaceConnect::logouting, this, &TaskWorkplacesConnect::onLogouting,
                Qt::UniqueConnection);
        connect(task, &Task::finished, this, done);
        return Success;
    }
    if (!m_items.isEmpty())
        prependStep(WorkplaceConnect);
    m_unavailableName = item.displayName;
    prependStep(ShowNoResourceError);
    return 0;
}

int TaskWorkplacesConnect::stepShowNoResourceError()
{
    AuthMessage message =
        AuthMessage::ok(AuthMessage::Critical, TranslatableText(kContext, "Unable to launch resource. It is not available."));
    if (!m_unavailableName.isEmpty())
        message.title = TranslatableText::fromString(m_unavailableName);
    setStepPending(true);
    QPointer<TaskWorkplacesConnect> self(this);
    QObject *box = AuthUi::instance()->showMessage(message, [self](int) {
        if (self && self->isRunning() && self->currentStep() == ShowNoResourceError)
            self->finishStep(Success);
    });
    if (box)
        ownedObjects()->add(box);
    return Success;
}
