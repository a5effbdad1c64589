#include "tasks/taskrequestapidiscover.h"

#include "broker-api/kestravonrestapi.h"
#include "broker-api/kestravonrestapi_records_auth.h"

TaskRequestApiDiscover::TaskRequestApiDiscover(const QUrl &serverUrl)
    : m_serverUrl(serverUrl)
{
    m_requestUrl = KestravonRestApi(QString()).url(serverUrl, KestravonRestApi::EndpointId::Discover);
    setUrlName(m_requestUrl);
}

void TaskRequestApiDiscover::prepareRequest()
{
    sendRequest(requestParams(NetworkRequest::GET, m_requestUrl));
}

bool TaskRequestApiDiscover::parseReply()
{
    if (!request)
        return false;
    KestravonRestApi_2_0_0_discover_api record;
    if (!record.fromJson(request->replyBody()))
        return false;
    QMap<QString, QMap<QString, QString>> apis;
    for (const auto &module : qAsConst(record.modules)) {
        for (const auto &version : module.versions)
            apis[module.id][version.version] = version.url;
    }
    m_apis = apis;
    logRecord(record);
    m_serverVersion = record.server.version;
    return true;
}
