#ifndef KSTV_TASKS_TASKREQUESTDISCOVERINFO_H
#define KSTV_TASKS_TASKREQUESTDISCOVERINFO_H

#include "tasks/tasknetworkrequest.h"

#include <QUrl>

/** Reads the broker's identity (host name, portal name, address) for a signed-in user. */
class TaskRequestDiscoverInfo : public TaskNetworkRequest
{
    Q_OBJECT
public:
    struct Params {
        QString apiVersion;
        QUrl serverUrl;
        QString token;           ///< sent as "X-Auth-Token", also when empty
        QString gusid;           ///< sent as "X-KSTV-GUSID" when not empty
        QString lastAggregator;  ///< echoed when not empty
    };

    explicit TaskRequestDiscoverInfo(const Params &params);

    QString fqdn() const { return m_fqdn; }
    QString portalName() const { return m_portalName; }
    QString ipAddress() const { return m_ipAddress; }

protected:
    void prepareRequest() override;
    bool parseReply() override;

private:
    Params m_params;
    QUrl m_requestUrl;
    QString m_fqdn;
    QString m_portalName;
    QString m_ipAddress;
};

#endif
