#include "tasks/taskrequestloginbase.h"

#include "broker-api/jsongadget.h"
#include "broker-api/kestravonrestapi_records_auth.h"

#include <liblog/log.h>

TaskRequestLoginBase::TaskRequestLoginBase(const Params &params, KestravonRestApi::EndpointId endpoint)
    : m_base(params)
{
    m_requestUrl = KestravonRestApi(params.apiVersion).url(params.serverUrl, endpoint);
    setUrlName(m_requestUrl);
}

QString TaskRequestLoginBase::maskLogText(const QString &text) const
{
    return JsonGadget::maskJsonValues(
        text, {QStringLiteral("password"), QStringLiteral("token"), QStringLiteral("otp")}, QStringLiteral("*****"));
}

bool TaskRequestLoginBase::isStatusAccepted(int status) const
{
    return status == 200 || status == 202;
}

bool TaskRequestLoginBase::parseReply()
{
    if (!request || !request->reply())
        return false;
    const QByteArray body = request->replyBody();

    KestravonRestApi_2_0_0_error_response refusal;
    if (parseRefusedResult(&refusal)) {
        m_failed = true;
        m_error = refusal.error;
        m_detail = refusal.detail;
        return true;
    }

    KestravonRestApi_2_0_0_auth_login_response signIn;
    if (signIn.fromJson(body)) {
        logRecord(signIn);
        m_token = signIn.token;
        m_suid = signIn.suid;
        if (KestravonRestApi(m_base.apiVersion).isSupported(KestravonRestApi::SessionIdentifiers) && m_suid.isEmpty())
            logStep(QStringLiteral("No GUSID received"), LOG_WARNING);
        m_result = signIn.result;
        return true;
    }

    if (httpStatusCode() == 202) {
        KSTVAPI_login_response_need_2fa need2fa;
        if (!need2fa.fromJson(body))
            return false;
        logRecord(need2fa);
        m_twoFactorRequired = true;
        m_message = TranslatableText::fromString(need2fa.detail);
        m_twoFactorState = need2fa.state;
        return true;
    }
    return false;
}

TranslatableText TaskRequestLoginBase::errorText() const
{
    if (!m_error.isEmpty() && m_error.toLower() != QLatin1String("invalid credentials"))
        return TranslatableText::fromString(m_error);
    return TranslatableText("TaskRequestLoginBase",
                            QT_TRANSLATE_NOOP("TaskRequestLoginBase", "Invalid credentials."));
}
