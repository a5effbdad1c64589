#ifndef KSTV_TASKS_TASKREQUESTPRECONNECTIONINFO_H
#define KSTV_TASKS_TASKREQUESTPRECONNECTIONINFO_H

#include "broker-api/kestravonrestapi_records_connection.h"
#include "tasks/taskrequestconnectionbase.h"

#include <QUrl>

/**
 * Asks what a just-enabled connection will look like (protocol, whether to
 * wait and retry, GUSID, URSI); also the ticket heartbeat. A reply that
 * carries a new ticket emits ticketReceived(). hasError() is also true when
 * the broker asked to retry later.
 */
class TaskRequestPreconnectionInfo : public TaskRequestConnectionBase
{
    Q_OBJECT
public:
    struct Params {
        QString apiVersion;
        QUrl serverUrl;
        QString lastAggregator;  ///< echoed when not empty
        QString ticket;          ///< replaces "___TICKET___"
        QString scrambler;       ///< replaces "___SCRAMBLER___" where a path holds it
        bool fullData = false;   ///< adds the query item "full_data"
    };

    explicit TaskRequestPreconnectionInfo(const Params &params);

    bool isRetryable() const { return m_isRetryable; }
    QString protocol() const { return m_protocol; }
    KestravonRestApi_4_1_0_preconnectionInfo preconnectionInfo() const { return m_preconnectionInfo; }

protected:
    bool isStatusAccepted(int status) const override;
    bool parseReply() override;

private:
    bool m_isRetryable = false;
    QString m_protocol;
    KestravonRestApi_4_1_0_preconnectionInfo m_preconnectionInfo;
};

#endif
