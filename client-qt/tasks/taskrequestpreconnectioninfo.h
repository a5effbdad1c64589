#ifndef KSTV_TASKS_TASKREQUESTPRECONNECTIONINFO_H
#define KSTV_TASKS_TASKREQUESTPRECONNECTIONINFO_H

#include "broker-api/kestravonrestapi_records_connection.h"
#include "tasks/tasknetworkrequest.h"

#include <QUrl>

/**
 * Asks what a just-enabled connection will look like (protocol, whether to
 * wait and retry, GUSID, URSI); also the ticket heartbeat. A reply that
 * carries a new ticket emits ticketReceived().
 */
class TaskRequestPreconnectionInfo : public TaskNetworkRequest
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

    /** An error record came, or the broker asked to retry later. */
    bool hasError() const { return m_hasError; }
    bool isRetryable() const { return m_isRetryable; }
    QString errorDetail() const { return m_errorDetail; }
    QString protocol() const { return m_protocol; }
    QString gusid() const { return m_gusid; }
    QString ursi() const { return m_ursi; }
    KestravonRestApi_4_1_0_preconnectionInfo preconnectionInfo() const { return m_preconnectionInfo; }

    /** Tickets, scramblers, passwords and reconnect tokens never reach the log. */
    QString maskLogText(const QString &text) const override;

Q_SIGNALS:
    void ticketReceived(const QString &ticket);

protected:
    void prepareRequest() override;
    bool isStatusAccepted(int status) const override;
    bool parseReply() override;

private:
    Params m_params;
    QUrl m_requestUrl;
    bool m_hasError = false;
    bool m_isRetryable = false;
    QString m_errorDetail;
    QString m_protocol;
    QString m_gusid;
    QString m_ursi;
    KestravonRestApi_4_1_0_preconnectionInfo m_preconnectionInfo;
};

#endif
