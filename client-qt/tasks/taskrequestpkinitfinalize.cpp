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
    const QByteArray reply = request->replyBody();
    KestravonRestApi_2_0_0_error_response refusal;
    if (refusal.fromJson(reply) && refusal.result != QLatin1String("ok")) {
        logRecord(refusal);
        return true;
    }
    KestravonRestApi_5_1_0_pkinit_finalize_response answer;
    if (!answer.fromJson(reply))
        return false;
    logRecord(answer, QStringLiteral(" Response to text: %1"));
    m_response = answer.response;
    return true;
}
