#include "tasks/taskrequestlogout.h"

#include "broker-api/kestravonrestapi.h"
#include "core/server.h"
#include "core/serverconnection.h"

#include <liblog/log.h>

TaskRequestLogout::Params::Params(Server *server)
    : server(server)
{
    if (!server)
        return;
    apiVersion = server->version();
    serverUrl = server->fullUrl();
    if (ServerConnection *connection = server->connection()) {
        lastAggregator = connection->lastAggregator();
        token = connection->token();
        gusid = connection->gusid();
    }
}

TaskRequestLogout::TaskRequestLogout(const Params &params)
    : m_params(params)
{
    m_requestUrl = KestravonRestApi(params.apiVersion).url(params.serverUrl, KestravonRestApi::EndpointId::Logout);
    setUrlName(m_requestUrl);
}

void TaskRequestLogout::prepareRequest()
{
    NetworkRequest::Params params = requestParams(NetworkRequest::POST, m_requestUrl, QByteArrayLiteral("{}"));
    setSessionHeaders(params, m_params.token, m_params.gusid, m_params.lastAggregator);
    sendRequest(params);
}

bool TaskRequestLogout::parseReply()
{
    if (!request || !request->reply())
        return false;
    logStep(logText(QStringLiteral("Response text: %1").arg(QString::fromUtf8(request->replyBody()))), LOG_INFO);
    return true;
}
