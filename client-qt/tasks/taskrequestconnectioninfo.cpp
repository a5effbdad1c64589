#include "tasks/taskrequestconnectioninfo.h"

TaskRequestConnectionInfo::TaskRequestConnectionInfo(const Params &params)
    : TaskRequestConnectionBase({params.apiVersion, params.serverUrl, KestravonRestApi::EndpointId::ConnectionInfo,
                                 params.lastAggregator, params.ticket, params.scrambler, {}})
{
}

bool TaskRequestConnectionInfo::isStatusAccepted(int status) const
{
    return status == 200 || status == 400 || status == 404 || status == 500;
}

bool TaskRequestConnectionInfo::parseReply()
{
    if (!request || !request->reply())
        return false;
    const int status = httpStatusCode();
    if (status == 400 || status == 404 || status == 500) {
        if (status == 500 && !request->isJsonReply()) {
            m_errorDetail = resultText(ServerError).translated();
            return false;
        }
        return parseRefusal();
    }
    if (status != 200)
        return false;
    KestravonRestApi_4_0_0_connectionInfo info;
    if (!info.fromJson(request->replyBody()))
        return false;
    logRecord(info);
    m_host = info.host;
    m_port = info.port;
    m_proxy = info.proxy;
    m_transport = info.transport;
    m_transportParams = info.transportParams;
    m_connectionInfo = info;
    takeSessionIdentifiers(info.suid, info.uizr);
    takeTicket(info.ticket);
    return true;
}
