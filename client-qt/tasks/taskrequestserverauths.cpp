#include "tasks/taskrequestserverauths.h"

#include "broker-api/kestravonrestapi.h"
#include "broker-api/kestravonrestapi_records_auth.h"

#include <liblog/log.h>

TaskRequestServerAuths::TaskRequestServerAuths(const Params &params)
    : m_params(params)
{
    m_requestUrl = KestravonRestApi(params.apiVersion).url(params.serverUrl, KestravonRestApi::EndpointId::Authenticators);
    setUrlName(m_requestUrl);
}

void TaskRequestServerAuths::prepareRequest()
{
    sendRequest(requestParams(NetworkRequest::GET, m_requestUrl));
}

bool TaskRequestServerAuths::parseReply()
{
    if (!request)
        return false;
    KestravonRestApi_3_3_kestravon_auth_list_response record;
    if (!record.fromJson(request->replyBody()))
        return false;
    logRecord(record);
    for (const KestravonRestApi_3_3_auth &a : qAsConst(record.result)) {
        ServerAuth auth(a.authId, a.authSmallName, a.auth, a.type, a.domain_name);
        auth.authMeta.type = a.authMeta.type;
        auth.authMeta.webAuth = a.authMeta.webAuth;
        auth.authMeta.redirectUri = a.authMeta.redirectUri;
        auth.authMeta.pkinit_support = a.authMeta.pkinit_support;
        auth.authMeta.pkinit_login = a.authMeta.pkinit_login;
        auth.authMeta.pkinit_finalize = a.authMeta.pkinit_finalize;
        auth.authMeta.pkinit_raw = a.authMeta.pkinit_raw;
        auth.authMeta.client_callback = a.authMeta.client_callback;
        auth.authMeta.kerberos_support = a.authMeta.kerberos_support;
        auth.authMeta.use_otp = a.authMeta.use_otp;
        auth.authMeta.multi_step = a.authMeta.multi_step;
        m_auths.append(auth);
        QString error;
        if (!auth.isValid(&error)) {
            logStep(QStringLiteral("INVALID AUTH [%1][%2][%3] - %4")
                        .arg(QString::number(a.authId), a.authSmallName, a.auth, error),
                    LOG_ERROR);
        }
    }
    return true;
}
