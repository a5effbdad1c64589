#include "tasks/tasksso.h"

#include "broker-api/kestravonrestapi_records_policies.h"

#include <liblog/log.h>

#include <QTimeZone>

TaskSSO::TaskSSO(const Params &params) : TaskAgentRequest(params.agent), m_sso(params) {}

QString TaskSSO::maskLogText(const QString &text) const
{
    return JsonGadget::maskJsonValues(
        text, {QStringLiteral("password"), QStringLiteral("pin"), QStringLiteral("kerberos_ticket")},
        QStringLiteral("*****"));
}

QByteArray TaskSSO::requestBody() const
{
    KestravonRestApi_4_3_0_agent_SSO body;
    const QString empty = QString::fromLatin1("");
    body.username = body.password = body.domain = body.server_id = body.pin = body.client_timezone =
        body.kerberos_ticket = empty;
    if (m_sso.ssoEnabled || m_sso.timezoneRedirection) {
        body.username = m_sso.username;
        if (m_sso.ssoEnabled) {
            if (!m_sso.kerberos_ticket.isEmpty())
                body.kerberos_ticket = sealSecret(m_sso.kerberos_ticket, m_sso.server_id);
            else if (!m_sso.pin.isEmpty())
                body.pin = sealSecret(m_sso.pin, m_sso.server_id);
            else
                body.password = sealSecret(m_sso.password, m_sso.server_id);
            body.domain = m_sso.domain;
            body.server_id = m_sso.server_id;
        }
        if (m_sso.timezoneRedirection)
            body.client_timezone = QStringLiteral("IANA_ID:") + QString::fromUtf8(QTimeZone::systemTimeZoneId());
    }
    return body.toJson(false);
}

int TaskSSO::parseReply()
{
    const int status = replyStatusCode();
    if (status >= 200 && status < 300)
        return Success;
    logStep(QStringLiteral("Single sign-on refused: status %1").arg(status), LOG_WARNING);
    return Failure;
}
