#include "tasks/taskrequestpkinitfinalize.h"

#include "broker-api/kestravonrestapi_records_auth.h"

TaskRequestPkinitFinalize::TaskRequestPkinitFinalize(const Params &params)
    : m_params(params)
{
    setName(logText(QStringLiteral("URL=%1").arg(params.url)));
}

void TaskRequestPkinitFinalize::prepareRequest()
{
    KestravonRestApi_5_1_0_pkinit_finalize body;
    body.signed_authpack = m_params.signedAuthpack;
    body.kdc_req_body = m_params.kdcReqBody;
    sendRequest(requestParams(NetworkRequest::PATCH, QUrl(m_params.url), body.toJson(false)));
}

bool TaskRequestPkinitFinalize::parseReply()
{
    if (!request || !request->reply())
        return false;
    if (parseRefusedResult())
        return true;
    KestravonRestApi_5_1_0_pkinit_finalize_response answer;
    if (!answer.fromJson(request->replyBody()))
        return false;
    logRecord(answer, QStringLiteral(" Response to text: %1"));
    m_response = answer.response;
    return true;
}
