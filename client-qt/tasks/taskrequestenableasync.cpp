#include "tasks/taskrequestenableasync.h"

#include "broker-api/jsongadget.h"
#include "broker-api/kestravonrestapi.h"
#include "broker-api/kestravonrestapi_records_auth.h"
#include "broker-api/kestravonrestapi_records_enable.h"

TaskRequestEnableAsync::TaskRequestEnableAsync(const Params &params)
    : m_params(params)
{
    const QString taskPath = params.taskId.isEmpty() ? QString() : QStringLiteral("/") + params.taskId;
    m_requestUrl = KestravonRestApi(params.apiVersion)
                       .url(params.serverUrl, KestravonRestApi::EndpointId::EnableAsync,
                            {{QStringLiteral("/___TASK_ID___"), taskPath}});
    setUrlName(m_requestUrl);
}

bool TaskRequestEnableAsync::isAuthorizationError() const
{
    const int status = httpStatusCode();
    return status == 401 || status == 403;
}

bool TaskRequestEnableAsync::isFailed() const
{
    return m_status.toLower() == QLatin1String("failed") || m_error;
}

QString TaskRequestEnableAsync::maskLogText(const QString &text) const
{
    return JsonGadget::maskJsonValues(text, {QStringLiteral("ticket"), QStringLiteral("scrambler")},
                                      QStringLiteral("*****"));
}

void TaskRequestEnableAsync::prepareRequest()
{
    NetworkRequest::Params params;
    if (m_params.taskId.isEmpty()) {
        KSTVAPI_enable_async_request body;
        body.service = m_params.workplaceId;
        body.transport = m_params.transportId;
        params = requestParams(NetworkRequest::POST, m_requestUrl, body.toJson(false));
    } else {
        params = requestParams(NetworkRequest::GET, m_requestUrl);
    }
    setSessionHeaders(params, m_params.token, m_params.gusid, m_params.lastAggregator);
    sendRequest(params);
}

bool TaskRequestEnableAsync::isStatusAccepted(int status) const
{
    return status == 200 || status == 201 || status == 401 || status == 403 || status == 404;
}

bool TaskRequestEnableAsync::parseReply()
{
    if (!request || !request->reply())
        return false;
    const QByteArray body = request->replyBody();
    const int status = httpStatusCode();
    if (status == 200 || status == 201) {
        KSTVAPI_enable_async_response answer;
        if (!answer.fromJson(body))
            return false;
        logRecord(answer);
        m_uuid = answer.uuid;
        m_delay = answer.delay;
        m_ticket = answer.ticket;
        m_scrambler = answer.scrambler;
        m_status = answer.status;
        m_message = answer.message;
        setServerErrorDetail(m_message);
        return true;
    }
    if (status == 401 || status == 403 || status == 404) {
        m_error = parseErrorRecord(&m_message, QStringLiteral("Error parsed. Response to text: %1"));
        return m_error;
    }
    return false;
}
