// The session agent's sign-on: the user's credentials, sealed, for a session
// cookie that the viewer launcher passes on.
#ifndef KSTV_TASKS_TASKSSA_H
#define KSTV_TASKS_TASKSSA_H

#include "core/translatabletext.h"
#include "tasks/taskagentrequest.h"

/**
 * Results: Success (a 200 or 201 reply; cookie() may still be empty),
 * Accepted (202: an open viewer takes the session), Failure (errorText()
 * holds the agent's detail), Timeout, WSError. The password, the cookie and
 * every received body are masked in the log.
 */
class TaskSSA : public TaskAgentRequest
{
    Q_OBJECT
public:
    enum Result { Accepted = 2 };
    Q_ENUM(Result)

    struct Params
    {
        TaskAgentRequest::Params agent;
        QString username;
        QString password;
        QString domain;
        QString server_id;
        QString data;
        QString transport_token;
    };

    explicit TaskSSA(const Params &params);

    QString cookie() const { return m_cookie; }
    TranslatableText errorText() const { return m_errorText; }

    QString maskLogText(const QString &text) const override;
    QByteArray requestBody() const override;
    int parseReply() override;

private:
    Params m_ssa;
    QString m_cookie;
    TranslatableText m_errorText = TranslatableText::fromString(QString());
};

#endif
