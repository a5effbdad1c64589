#include "tasks/taskssa.h"

#include "broker-api/kestravonrestapi_records_policies.h"

#include <liblog/log.h>

TaskSSA::TaskSSA(const Params &params) : TaskAgentRequest(params.agent), m_ssa(params) {}

QString TaskSSA::maskLogText(const QString &text) const
{
    return JsonGadget::maskJsonValues(text, {QStringLiteral("password"), QStringLiteral("cookie")},
                                      QStringLiteral("*****"));
}

QByteArray TaskSSA::requestBody() const
{
    KestravonRestApi_5_0_0_agent_SSA body;
    body.username = m_ssa.username;
    if (!m_ssa.password.isEmpty() && m_ssa.transport_token.isEmpty())
        body.password = sealSecret(m_ssa.password, m_ssa.server_id);
    else
        body.password = QString::fromLatin1("");
    body.domain = m_ssa.domain;
    body.server_id = m_ssa.server_id;
    body.data = m_ssa.data;
    return body.toJson(false);
}

int TaskSSA::parseReply()
{
    const int status = replyStatusCode();
    const QByteArray body = replyBody();
    if (status == 200 || status == 201) {
        SSA_cookie record;
        if (record.fromJson(body))
            logStep(maskLogText(QStringLiteral("Cookie found: %1").arg(QString::fromUtf8(record.toJson(false)))),
                    LOG_INFO);
        else
            logStep(maskLogText(QStringLiteral("No cookie found: %1").arg(QString::fromUtf8(body))), LOG_WARNING);
        m_cookie = record.cookie;
        return Success;
    }
    if (status == 202)
        return Accepted;
    SSA_detail detail;
    if (!detail.fromJson(body))
        logStep(maskLogText(QStringLiteral("No detail found: %1").arg(QString::fromUtf8(body))), LOG_WARNING);
    m_errorText = TranslatableText::fromString(detail.detail);
    return Failure;
}
