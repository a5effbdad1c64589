// The workflows a server's session starts by itself from the data model
// (core/sessionworkflows.h): the background refresh of the workplace list and
// the broker's logout request. They are installed while the client library
// is loaded, so that the program and every test run with them.
#include "connect/taskworkplacesupdate.h"
#include "core/server.h"
#include "core/serverconnection.h"
#include "core/sessionworkflows.h"
#include "tasks/taskrequestlogout.h"

namespace {

class ClientSessionWorkflows final : public SessionWorkflows
{
public:
    ClientSessionWorkflows() { install(this); }
    ~ClientSessionWorkflows() override
    {
        if (installed() == this)
            install(nullptr);
    }

    void refreshWorkplaces(ServerConnection *connection) override
    {
        TaskWorkplacesUpdate::refresh(connection, false);
    }

    QObject *logout(ServerConnection *connection) override
    {
        // A refresh still waiting for the broker would bring the list back
        // after the logout; the update's own Logout step is already ending.
        TaskWorkplacesUpdate *update = TaskWorkplacesUpdate::running(connection);
        if (update && update->isRunning() && update->currentStep() != TaskWorkplacesUpdate::Logout)
            update->terminate(TaskWorkplacesUpdate::Cancelled);
        Server *server = connection->server();
        if (!server || connection->token().isEmpty())
            return nullptr;
        // The parameters copy the token and GUSID before the connection clears them.
        auto *request = new TaskRequestLogout(TaskRequestLogout::Params(server));
        request->execute();
        return request;
    }
};

ClientSessionWorkflows workflows;

} // namespace
