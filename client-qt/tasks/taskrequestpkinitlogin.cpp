#include "tasks/taskrequestpkinitlogin.h"

#include "broker-api/kestravonrestapi_records_auth.h"

TaskRequestPkinitLogin::TaskRequestPkinitLogin(const Params &params)
    : m_params(params)
{
    setName(logText(QStringLiteral("URL=%1").arg(params.url)));
}

void TaskRequestPkinitLogin::prepareRequest()
{
    KestravonRestApi_5_1_0_pkinit_login body;
    body.certificate = m_params.certificate;
    body.username = m_params.username;
    sendRequest(requestParams(NetworkRequest::PATCH, QUrl(m_params.url), body.toJson(false)));
}

bool TaskRequestPkinitLogin::parseReply()
{
    if (!request || !request->reply())
        return false;
    if (parseRefusedResult())
        return true;
    KestravonRestApi_5_1_0_pkinit_login_response answer;
    if (!answer.fromJson(request->replyBody()))
        return false;
    logRecord(answer);
    m_dataToSign = answer.data_to_sign;
    m_kdcReq = answer.kdc_req;
    return true;
}
