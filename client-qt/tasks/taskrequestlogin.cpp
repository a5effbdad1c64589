#include "tasks/taskrequestlogin.h"

#include "broker-api/kestravonrestapi_records_auth.h"

TaskRequestLogin::TaskRequestLogin(const Params &params)
    : TaskRequestLoginBase({params.apiVersion, params.serverUrl, params.auth, params.username},
                           KestravonRestApi::EndpointId::Login),
      m_params(params)
{
}

void TaskRequestLogin::prepareRequest()
{
    KestravonRestApi_2_0_0_auth_login_request body;
    body.auth = m_params.auth;
    body.username = m_params.username;
    body.password = m_params.password;
    NetworkRequest::Params params = requestParams(NetworkRequest::POST, requestUrl(), body.toJson(false));
    if (!m_params.kerberosToken.isEmpty())
        params.rawHeaders.insert(QByteArrayLiteral("Authorization"),
                                 QByteArrayLiteral("Negotiate ") + m_params.kerberosToken.toBase64());
    sendRequest(params);
}
