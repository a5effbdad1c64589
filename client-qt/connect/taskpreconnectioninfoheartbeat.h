// Keeps a connection ticket alive while a workplace is being opened: the
// pre-connection question repeated at a fixed interval, a bounded number of
// times, following ticket and aggregator changes.
#ifndef KSTV_CONNECT_TASKPRECONNECTIONINFOHEARTBEAT_H
#define KSTV_CONNECT_TASKPRECONNECTIONINFOHEARTBEAT_H

#include "tasks/task.h"
#include "tasks/taskrequestpreconnectioninfo.h"

#include <QNetworkReply>
#include <QPointer>

class QTimer;

class TaskPreconnectionInfoHeartbeat : public Task
{
    Q_OBJECT
public:
    enum Step { Wait = 0, Heartbeat = 1 };
    Q_ENUM(Step)

    struct Params {
        TaskRequestPreconnectionInfo::Params request;
        int interval = 15000;  ///< ms before each request
        int retries = 10;      ///< requests at most
    };

    explicit TaskPreconnectionInfoHeartbeat(const Params &params);

    /** Takes a ticket learned elsewhere (ignored when empty or unchanged). */
    void setTicket(const QString &ticket);
    void setLastAggregator(const QString &value);
    /** Asks it to stop: true when it ended at once (it was waiting or not running). */
    bool interrupt();

    int requestCount() const { return m_count; }
    QString ticket() const { return m_params.request.ticket; }

    Q_INVOKABLE int stepWait();
    Q_INVOKABLE int stepHeartbeat();

Q_SIGNALS:
    void replyFinished(const QNetworkReply *reply);
    void ticketReceived(const QString &ticket);

private:
    Params m_params;
    int m_count = 0;
    bool m_interrupt = false;
    QPointer<QTimer> m_timer;
    QPointer<TaskRequestPreconnectionInfo> m_request;
};

#endif
