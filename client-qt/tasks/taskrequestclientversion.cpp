#include "tasks/taskrequestclientversion.h"

#include "broker-api/kestravonrestapi_records_auth.h"

TaskRequestClientVersion::TaskRequestClientVersion(const QUrl &url)
    : m_url(url), m_requestUrl(url)
{
    if (m_requestUrl.path(QUrl::FullyDecoded).isEmpty())
        m_requestUrl.setPath(QStringLiteral("/rest/client"), QUrl::DecodedMode);
    setUrlName(m_requestUrl);
}

void TaskRequestClientVersion::prepareRequest()
{
    sendRequest(requestParams(NetworkRequest::GET, m_requestUrl));
}

bool TaskRequestClientVersion::parseReply()
{
    if (!request)
        return false;
    KestravonRestApi_2_0_0_client record;
    if (!record.fromJson(request->replyBody()))
        return false;
    logRecord(record);
    m_downloadUrl = record.result.downloadUrl;
    m_availableVersion = record.result.availableVersion;
    m_requiredVersion = record.result.requiredVersion;
    return true;
}
