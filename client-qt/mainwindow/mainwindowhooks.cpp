#include "mainwindow/mainwindowhooks.h"

#include "core/server.h"
#include "core/serverconnection.h"
#include "tasks/taskrequestworkplaces.h"

#include <liblog/log.h>

MainWindowHooks &MainWindowHooks::instance()
{
    static MainWindowHooks hooks;
    return hooks;
}

static void initMainWindowResources()
{
    Q_INIT_RESOURCE(kstv_theme);
}

void MainWindowHooks::initResources()
{
    static const bool done = (initMainWindowResources(), true);
    Q_UNUSED(done);
}

void MainWindowHooks::updateWorkplacesOf(Server *server, bool userRequest)
{
    if (!server)
        return;
    if (auto &hook = instance().updateWorkplaces)
        hook(server, userRequest);
    else
        fetchWorkplaces(server);
}

void MainWindowHooks::fetchWorkplaces(Server *server)
{
    ServerConnection *connection = server ? server->connection() : nullptr;
    if (!connection || !connection->isConnected() || connection->updatingWorkplaces())
        return;
    TaskRequestWorkplaces::Params params;
    params.apiVersion = server->version();
    params.serverUrl = server->fullUrl();
    params.token = connection->token();
    params.gusid = connection->gusid();
    params.lastAggregator = connection->lastAggregator();
    auto *task = new TaskRequestWorkplaces(params);
    QPointer<Server> guard(server);
    QPointer<ServerConnection> conn(connection);
    connection->setUpdatingWorkplaces(true);
    QObject::connect(task, &Task::finished, connection, [task, guard, conn](int result) {
        if (!guard || !conn)
            return;
        if (Task::isSuccess(result)) {
            conn->setStatusMessage(TranslatableText());
            guard->setWorkplaces(task->workplaces());
        } else {
            conn->setStatusMessage(task->errorText());
        }
        conn->setUpdatingWorkplaces(false);
    });
    task->execute();
}
