#ifndef KSTV_TASKS_TASKREQUESTCONNECTIONINFO_H
#define KSTV_TASKS_TASKREQUESTCONNECTIONINFO_H

#include "broker-api/kestravonrestapi_records_connection.h"
#include "tasks/taskrequestconnectionbase.h"

#include <QUrl>

/**
 * Fetches the full connection information of an enabled connection (host,
 * port, proxy, transport and its parameters with credentials, policies,
 * reconnect token, GUSID, URSI). A new ticket in the reply emits
 * ticketReceived().
 */
class TaskRequestConnectionInfo : public TaskRequestConnectionBase
{
    Q_OBJECT
public:
    struct Params {
        QString apiVersion;
        QUrl serverUrl;
        QString lastAggregator;  ///< echoed when not empty
        QString ticket;          ///< replaces "___TICKET___"
        QString scrambler;       ///< replaces "___SCRAMBLER___" where a path holds it
    };

    explicit TaskRequestConnectionInfo(const Params &params);

    /** A connection-information error is never retried. */
    bool isRetryable() const { return false; }
    QString host() const { return m_host; }
    QString port() const { return m_port; }
    QString proxy() const { return m_proxy; }
    QString transport() const { return m_transport; }
    KestravonRestApi_4_0_0_transportParams transportParams() const { return m_transportParams; }
    KestravonRestApi_4_0_0_connectionInfo connectionInfo() const { return m_connectionInfo; }

protected:
    bool isStatusAccepted(int status) const override;
    bool parseReply() override;

private:
    QString m_host;
    QString m_port;
    QString m_proxy;
    QString m_transport;
    KestravonRestApi_4_0_0_transportParams m_transportParams;
    KestravonRestApi_4_0_0_connectionInfo m_connectionInfo;
};

#endif
