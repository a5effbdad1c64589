// The session agent's single sign-on: user name, domain, one sealed secret
// (Kerberos ticket, PIN or password) and the client's time zone.
#ifndef KSTV_TASKS_TASKSSO_H
#define KSTV_TASKS_TASKSSO_H

#include "tasks/taskagentrequest.h"

/**
 * Success only for a 2xx reply; any other status, or no readable reply, is
 * Failure. The password, the PIN, the sealed ticket and every received body
 * are masked in the log.
 */
class TaskSSO : public TaskAgentRequest
{
    Q_OBJECT
public:
    struct Params
    {
        TaskAgentRequest::Params agent;
        bool ssoEnabled = false;
        QString username;
        QString password;
        QString domain;
        QString server_id;
        QString pin;
        bool timezoneRedirection = false;
        QString kerberos_ticket;
    };

    explicit TaskSSO(const Params &params);

    QString maskLogText(const QString &text) const override;
    QByteArray requestBody() const override;
    int parseReply() override;

private:
    Params m_sso;
};

#endif
