#include "tasks/taskrequestlogin2fa.h"

#include "broker-api/kestravonrestapi_records_auth.h"

TaskRequestLogin2FA::TaskRequestLogin2FA(const Params &params)
    : TaskRequestLoginBase({params.apiVersion, params.serverUrl, params.auth, params.username},
                           KestravonRestApi::EndpointId::Login2FA),
      m_params(params)
{
}

void TaskRequestLogin2FA::prepareRequest()
{
    KSTVAPI_login_2fa_request body;
    body.username = m_params.username;
    body.otp = m_params.otp;
    body.auth = m_params.auth;
    body.state = m_params.state;
    NetworkRequest::Params params = requestParams(NetworkRequest::POST, requestUrl(), body.toJson(false));
    KestravonRestApi::setLastAggregator(params.rawHeaders, m_params.lastAggregator);
    sendRequest(params);
}
