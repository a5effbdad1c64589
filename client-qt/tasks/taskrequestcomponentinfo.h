#ifndef KSTV_TASKS_TASKREQUESTCOMPONENTINFO_H
#define KSTV_TASKS_TASKREQUESTCOMPONENTINFO_H

#include "tasks/tasknetworkrequest.h"

#include <QUrl>

/**
 * Tells the broker which components take part in a connection (host name,
 * operating system, client and viewer versions). Brokers of API 7.0 and
 * later may answer with a new ticket, announced by ticketReceived().
 */
class TaskRequestComponentInfo : public TaskNetworkRequest
{
    Q_OBJECT
public:
    struct Params {
        QString apiVersion;
        QUrl serverUrl;
        QString lastAggregator;  ///< echoed when not empty
        QString ticket;          ///< replaces "___TICKET___"
        QString viewerVersion;   ///< sent as "viewer_version"
    };

    explicit TaskRequestComponentInfo(const Params &params);

    /** Tickets never reach the log. */
    QString maskLogText(const QString &text) const override;

Q_SIGNALS:
    void ticketReceived(const QString &ticket);

protected:
    void prepareRequest() override;
    bool parseReply() override;

private:
    Params m_params;
    QUrl m_requestUrl;
};

#endif
