#ifndef KSTV_TASKS_TASKREQUESTCONNECTIONBASE_H
#define KSTV_TASKS_TASKREQUESTCONNECTIONBASE_H

#include "broker-api/kestravonrestapi.h"
#include "tasks/tasknetworkrequest.h"

#include <QList>
#include <QPair>
#include <QUrl>

/**
 * What the two questions about an enabled connection (preconnection and
 * connection information) share: the URL with ticket and scrambler and the
 * query "hostname" and "version", the echoed aggregator, the broker's error
 * record, the GUSID and URSI, and a new ticket in the reply, announced by
 * ticketReceived().
 */
class TaskRequestConnectionBase : public TaskNetworkRequest
{
    Q_OBJECT
public:
    bool hasError() const { return m_hasError; }
    QString errorDetail() const { return m_errorDetail; }
    QString gusid() const { return m_gusid; }
    QString ursi() const { return m_ursi; }

    /** Passwords, reconnect tokens, tickets and scramblers never reach the log. */
    QString maskLogText(const QString &text) const override;

Q_SIGNALS:
    void ticketReceived(const QString &ticket);

protected:
    struct Target {
        QString apiVersion;
        QUrl serverUrl;
        KestravonRestApi::EndpointId endpoint;
        QString lastAggregator;  ///< echoed when not empty
        QString ticket;          ///< replaces "___TICKET___"
        QString scrambler;       ///< replaces "___SCRAMBLER___" where a path holds it
        QList<QPair<QString, QString>> extraQuery;  ///< added after "hostname" and "version"
    };

    explicit TaskRequestConnectionBase(const Target &target);

    void prepareRequest() override;

    /** A 400/404/500 reply: true with hasError() set when it held the broker's error record. */
    bool parseRefusal();
    /** Keeps the GUSID and URSI; their absence is worth a warning where the API knows them. */
    void takeSessionIdentifiers(const QString &gusid, const QString &ursi);
    /** A non-empty @p ticket is hidden in the log and announced by ticketReceived(). */
    void takeTicket(const QString &ticket);

    bool m_hasError = false;
    QString m_errorDetail;

private:
    QString m_apiVersion;
    QString m_lastAggregator;
    QUrl m_requestUrl;
    QString m_gusid;
    QString m_ursi;
};

#endif
