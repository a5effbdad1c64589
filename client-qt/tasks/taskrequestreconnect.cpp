#include "tasks/taskrequestreconnect.h"

#include "broker-api/jsongadget.h"
#include "broker-api/kestravonrestapi.h"
#include "broker-api/kestravonrestapi_records_auth.h"
#include "broker-api/kestravonrestapi_records_enable.h"

TaskRequestReconnect::TaskRequestReconnect(const Params &params)
    : m_params(params)
{
    m_requestUrl = KestravonRestApi(params.apiVersion).url(params.serverUrl, KestravonRestApi::EndpointId::Reconnect);
    setUrlName(m_requestUrl);
}

QString TaskRequestReconnect::maskLogText(const QString &text) const
{
    const QString masked = JsonGadget::maskJsonValues(
        text, {QStringLiteral("token"), QStringLiteral("reconnectToken")}, QStringLiteral("*****"));
    return JsonGadget::maskJsonUrlSecrets(masked, {QStringLiteral("proxy")}, QStringLiteral("*****"));
}

void TaskRequestReconnect::prepareRequest()
{
    KSTVAPI_reconnect_request body;
    body.token = m_params.reconnectToken;
    NetworkRequest::Params params = requestParams(NetworkRequest::POST, m_requestUrl, body.toJson(false));
    if (!m_params.gusid.isEmpty())
        params.rawHeaders.insert(QByteArrayLiteral("X-KSTV-GUSID"), m_params.gusid.toLatin1());
    sendRequest(params);
}

bool TaskRequestReconnect::isStatusAccepted(int status) const
{
    return status == 200 || status == 201 || status == 400 || status == 403 || status == 404 || status == 500;
}

bool TaskRequestReconnect::parseReply()
{
    if (!request || !request->reply())
        return false;
    const QByteArray body = request->replyBody();
    const int status = httpStatusCode();
    if (status == 200 || status == 201) {
        KSTVAPI_reconnect_response answer;
        if (!answer.fromJson(body))
            return false;
        logRecord(answer);
        m_reconnectToken = answer.reconnectToken;
        m_proxy = answer.proxy;
        return true;
    }
    if (status == 400 || status == 403 || status == 404 || status == 500) {
        m_hasError = parseErrorRecord();
        return m_hasError;
    }
    return false;
}
