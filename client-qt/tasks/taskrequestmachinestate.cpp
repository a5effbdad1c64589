#include "tasks/taskrequestmachinestate.h"

#include "broker-api/kestravonrestapi.h"
#include "broker-api/kestravonrestapi_records_auth.h"
#include "broker-api/kestravonrestapi_records_enable.h"

TaskRequestMachineState::TaskRequestMachineState(const Params &params)
    : m_params(params)
{
    m_requestUrl = KestravonRestApi(params.apiVersion)
                       .url(params.serverUrl, KestravonRestApi::EndpointId::MachineState,
                            {{QStringLiteral("{uuid}"), params.uuid}});
    setUrlName(m_requestUrl);
}

void TaskRequestMachineState::prepareRequest()
{
    KSTVAPI_machine_state_request body;
    body.action = m_params.action;
    NetworkRequest::Params params = requestParams(NetworkRequest::PATCH, m_requestUrl, body.toJson(false));
    setSessionHeaders(params, m_params.token, m_params.gusid, m_params.lastAggregator);
    sendRequest(params);
}

bool TaskRequestMachineState::isStatusAccepted(int status) const
{
    return status == 200 || status == 400 || status == 403 || status == 404 || status == 500;
}

bool TaskRequestMachineState::parseReply()
{
    if (!request || !request->reply())
        return false;
    const QByteArray body = request->replyBody();
    const int status = httpStatusCode();
    if (status == 200) {
        KSTVAPI_machine_state_response answer;
        if (!answer.fromJson(body))
            return false;
        logRecord(answer);
        serverErrorText = TranslatableText::fromString(answer.message);
        m_timeout = answer.timeout;
        return true;
    }
    if (status == 400 || status == 403 || status == 404 || status == 500) {
        m_hasError = parseErrorRecord();
        return m_hasError;
    }
    return false;
}
