#ifndef KSTV_TASKS_TASKREQUESTENABLE_H
#define KSTV_TASKS_TASKREQUESTENABLE_H

#include "tasks/tasknetworkrequest.h"

#include <QUrl>

/**
 * Enables a workplace for one transport in one call: the broker answers with
 * the connection's ticket and scrambler, or with an error. Brokers from API 5
 * answer errors with 400/403/404/500 and an error record.
 */
class TaskRequestEnable : public TaskNetworkRequest
{
    Q_OBJECT
public:
    struct Params {
        QString apiVersion;
        QUrl serverUrl;
        QString workplaceId;
        QString transportId;
        QString token;           ///< sent as "X-Auth-Token", also when empty
        QString gusid;           ///< sent as "X-KSTV-GUSID" when not empty
        QString lastAggregator;  ///< echoed when not empty
    };

    explicit TaskRequestEnable(const Params &params);

    /** The reply was a 401 or 403: sign in again before repeating. */
    bool isAuthorizationError() const;
    bool hasError() const { return m_hasError; }
    QString error() const { return m_error; }
    QString ticket() const { return m_ticket; }
    QString scrambler() const { return m_scrambler; }

    /** Tickets and scramblers never reach the log. */
    QString maskLogText(const QString &text) const override;

protected:
    void prepareRequest() override;
    bool isStatusAccepted(int status) const override;
    bool parseReply() override;

private:
    bool isVersion5() const;

    Params m_params;
    QUrl m_requestUrl;
    bool m_hasError = false;
    QString m_ticket;
    QString m_scrambler;
    QString m_error;
};

#endif
