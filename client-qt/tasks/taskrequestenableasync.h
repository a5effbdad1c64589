#ifndef KSTV_TASKS_TASKREQUESTENABLEASYNC_H
#define KSTV_TASKS_TASKREQUESTENABLEASYNC_H

#include "tasks/tasknetworkrequest.h"

#include <QUrl>

/**
 * One exchange of an asynchronous enabling: without a taskId it starts a
 * broker job (POST), with one it polls that job (GET). The caller repeats
 * polls, delay() seconds apart, until ticket and scrambler are there,
 * isFailed() is true or a task fails. A 404 to the first request means the
 * broker lacks the call.
 */
class TaskRequestEnableAsync : public TaskNetworkRequest
{
    Q_OBJECT
public:
    struct Params {
        QString apiVersion;
        QUrl serverUrl;
        QString taskId;          ///< the job to poll; empty to start one
        QString workplaceId;     ///< sent as "service"
        QString transportId;     ///< sent as "transport"
        QString token;           ///< sent as "X-Auth-Token", also when empty
        QString gusid;           ///< sent as "X-KSTV-GUSID" when not empty
        QString lastAggregator;  ///< echoed when not empty
    };

    /** The shortest pause between two polls, whatever the broker asks for. */
    static constexpr int MinPollDelay = 1;

    explicit TaskRequestEnableAsync(const Params &params);

    bool isAuthorizationError() const;
    /** The job failed (status "failed" in any case) or the reply was an error record. */
    bool isFailed() const;
    QString message() const { return m_message; }
    QString uuid() const { return m_uuid; }
    /**
     * Seconds to wait before the next poll: the broker's "delay" (10 when it
     * said nothing), but never below MinPollDelay, so that a broker asking
     * for 0 cannot make the client poll in a tight loop.
     */
    int delay() const { return qMax(m_delay, int(MinPollDelay)); }
    /** The broker's "delay" as received. */
    int brokerDelay() const { return m_delay; }
    QString ticket() const { return m_ticket; }
    QString scrambler() const { return m_scrambler; }
    QString status() const { return m_status; }

    /** Tickets and scramblers never reach the log. */
    QString maskLogText(const QString &text) const override;

protected:
    void prepareRequest() override;
    bool isStatusAccepted(int status) const override;
    bool parseReply() override;

private:
    Params m_params;
    QUrl m_requestUrl;
    bool m_error = false;
    QString m_uuid;
    int m_delay = 10;
    QString m_ticket;
    QString m_scrambler;
    QString m_status;
    QString m_message;
};

#endif
