#include "connect/taskpreconnectioninfoheartbeat.h"

#include "broker-api/kestravonrestapi.h"
#include "tasks/taskownedobjects.h"

#include <QTimer>

namespace {
constexpr int kInfo = 16;
}

TaskPreconnectionInfoHeartbeat::TaskPreconnectionInfoHeartbeat(const Params &params) : m_params(params)
{
    // A heartbeat never polls faster than once a second.
    m_params.interval = qMax(1000, m_params.interval);
}

void TaskPreconnectionInfoHeartbeat::setTicket(const QString &ticket)
{
    if (!isRunning() || ticket.isEmpty() || ticket == m_params.request.ticket)
        return;
    log(QStringLiteral("Ticket changed from [*****] to [*****]"), kInfo);
    m_params.request.ticket = ticket;
    Q_EMIT ticketReceived(ticket);
}

void TaskPreconnectionInfoHeartbeat::setLastAggregator(const QString &value)
{
    m_params.request.lastAggregator = value;
}

bool TaskPreconnectionInfoHeartbeat::interrupt()
{
    if (!isRunning())
        return true;
    if (currentStep() == Wait) {
        terminate(Success);
        return true;
    }
    m_interrupt = true;
    logStep(QStringLiteral("Interrupt requested"), kInfo);
    return false;
}

int TaskPreconnectionInfoHeartbeat::stepWait()
{
    // The task's child: a wait the task ended before its time is freed with it.
    auto *timer = new QTimer(this);
    ownedObjects()->add(timer);
    m_timer = timer;
    timer->setSingleShot(true);
    timer->setInterval(m_params.interval);
    connect(timer, &QTimer::timeout, timer, &QObject::deleteLater);
    connect(timer, &QTimer::timeout, this, [this] {
        if (isRunning() && currentStep() == Wait)
            finishStep(Success);
    });
    setStepPending(true);
    timer->start();
    return Success;
}

int TaskPreconnectionInfoHeartbeat::stepHeartbeat()
{
    auto *request = new TaskRequestPreconnectionInfo(m_params.request);
    ownedObjects()->add(request);
    m_request = request;
    connect(request, &TaskNetworkRequest::replyFinished, this, [this](const QNetworkReply *reply) {
        if (!reply)
            return;
        const QString value = KestravonRestApi::lastAggregator(reply);
        if (!value.isEmpty())
            m_params.request.lastAggregator = value;
        Q_EMIT replyFinished(reply);
    });
    connect(request, &TaskRequestPreconnectionInfo::ticketReceived, this, &TaskPreconnectionInfoHeartbeat::setTicket);
    connect(request, &Task::finished, this, [this](int r) {
        if (!isRunning())
            return;
        if (!m_interrupt) {
            if (m_count < m_params.retries)
                prependSteps({Wait, Heartbeat});
            else
                logStep(QStringLiteral("All %1 retrys are done").arg(m_params.retries), kInfo);
        }
        finishStep(Task::resultKind(r));
    });
    setStepPending(true);
    ++m_count;
    logStep(QStringLiteral("Retry %1/%2").arg(m_count).arg(m_params.retries), kInfo);
    request->execute();
    return Success;
}
