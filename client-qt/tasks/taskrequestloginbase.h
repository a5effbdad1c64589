#ifndef KSTV_TASKS_TASKREQUESTLOGINBASE_H
#define KSTV_TASKS_TASKREQUESTLOGINBASE_H

#include "broker-api/kestravonrestapi.h"
#include "core/translatabletext.h"
#include "tasks/tasknetworkrequest.h"

#include <QUrl>

/**
 * What a sign-in and its second-factor step share: the request URL, the
 * masking of passwords, tokens and one-time codes in the log, the accepted
 * statuses (200, 202) and the reading of the reply, which is a sign-in
 * (token, suid), a refusal (error record) or a request for a second factor
 * (202 with a state).
 */
class TaskRequestLoginBase : public TaskNetworkRequest
{
    Q_OBJECT
public:
    struct Params {
        QString apiVersion;
        QUrl serverUrl;
        QString auth;      ///< the chosen authenticator, sent as "auth"
        QString username;
    };

    bool isFailed() const { return m_failed; }
    QString token() const { return m_token; }
    QString suid() const { return m_suid; }
    QString result() const { return m_result; }
    QString error() const { return m_error; }
    QString detail() const { return m_detail; }
    bool isTwoFactorRequired() const { return m_twoFactorRequired; }
    QString twoFactorState() const { return m_twoFactorState; }
    TranslatableText message() const { return m_message; }
    /** The text to show for a refused sign-in. */
    TranslatableText errorText() const;
    QUrl requestUrl() const { return m_requestUrl; }

    QString maskLogText(const QString &text) const override;

protected:
    TaskRequestLoginBase(const Params &params, KestravonRestApi::EndpointId endpoint);

    bool isStatusAccepted(int status) const override;
    bool parseReply() override;

private:
    Params m_base;
    QUrl m_requestUrl;
    QString m_token;
    QString m_suid;
    QString m_result;
    bool m_failed = false;
    QString m_error;
    QString m_detail;
    bool m_twoFactorRequired = false;
    TranslatableText m_message;
    QString m_twoFactorState;
};

#endif
