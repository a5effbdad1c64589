#include "tasks/taskrequestenable.h"

#include "broker-api/jsongadget.h"
#include "broker-api/kestravonrestapi.h"
#include "broker-api/kestravonrestapi_records_auth.h"
#include "broker-api/kestravonrestapi_records_enable.h"

TaskRequestEnable::TaskRequestEnable(const Params &params)
    : m_params(params)
{
    const QMap<QString, QString> placeholders{{QStringLiteral("___WORKPLACE_ID___"), params.workplaceId},
                                              {QStringLiteral("___TRANSPORT_ID___"), params.transportId}};
    m_requestUrl = KestravonRestApi(params.apiVersion)
                       .url(params.serverUrl, KestravonRestApi::EndpointId::Enable, placeholders);
    setUrlName(m_requestUrl);
}

bool TaskRequestEnable::isAuthorizationError() const
{
    const int status = httpStatusCode();
    return status == 401 || status == 403;
}

QString TaskRequestEnable::maskLogText(const QString &text) const
{
    return JsonGadget::maskJsonValues(text, {QStringLiteral("ticket"), QStringLiteral("scrambler")},
                                      QStringLiteral("*****"));
}

bool TaskRequestEnable::isVersion5() const
{
    return isApiAtLeast(m_params.apiVersion, QStringLiteral("5"));
}

void TaskRequestEnable::prepareRequest()
{
    NetworkRequest::Params params = requestParams(NetworkRequest::GET, m_requestUrl);
    setSessionHeaders(params, m_params.token, m_params.gusid, m_params.lastAggregator);
    sendRequest(params);
}

bool TaskRequestEnable::isStatusAccepted(int status) const
{
    if (!isVersion5())
        return status == 200;
    return status == 200 || status == 400 || status == 403 || status == 404 || status == 500;
}

bool TaskRequestEnable::parseReply()
{
    if (!request || !request->reply())
        return false;
    const QByteArray body = request->replyBody();
    if (!isVersion5()) {
        KestravonRestApi_2_0_0_kestravon_enable_response answer;
        if (answer.fromJson(body)) {
            logRecord(answer);
            m_ticket = answer.result.ticket;
            m_scrambler = answer.result.scrambler;
            return true;
        }
        KestravonRestApi_2_0_0_error_response refusal;
        if (refusal.fromJson(body) && refusal.result != QLatin1String("ok") && !refusal.error.isEmpty()) {
            logRecord(refusal);
            m_error = refusal.error;
            m_hasError = true;
            return true;
        }
        return false;
    }

    const int status = httpStatusCode();
    if (status == 200) {
        KestravonRestApi_2_0_0_ticket_scrambler answer;
        if (!answer.fromJson(body))
            return false;
        logRecord(answer);
        m_ticket = answer.ticket;
        m_scrambler = answer.scrambler;
        return true;
    }
    if (status == 500 && !request->isJsonReply()) {
        m_error = resultText(ServerError).translated();
        return false;
    }
    m_hasError = parseErrorRecord(&m_error);
    return m_hasError;
}
