#include "tasks/taskrequestdiscoverinfo.h"

#include "broker-api/kestravonrestapi.h"
#include "broker-api/kestravonrestapi_records_auth.h"

TaskRequestDiscoverInfo::TaskRequestDiscoverInfo(const Params &params)
    : m_params(params)
{
    m_requestUrl = KestravonRestApi(params.apiVersion).url(params.serverUrl, KestravonRestApi::EndpointId::DiscoverInfo);
    setUrlName(m_requestUrl);
}

void TaskRequestDiscoverInfo::prepareRequest()
{
    NetworkRequest::Params params = requestParams(NetworkRequest::GET, m_requestUrl);
    setSessionHeaders(params, m_params.token, m_params.gusid, m_params.lastAggregator);
    sendRequest(params);
}

bool TaskRequestDiscoverInfo::parseReply()
{
    if (!request)
        return false;
    KSTVAPI_discover_info_response record;
    if (!record.fromJson(request->replyBody()))
        return false;
    m_fqdn = record.fqdn;
    m_portalName = record.portal_name;
    m_ipAddress = record.ip_address;
    logRecord(record);
    return true;
}
