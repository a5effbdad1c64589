#ifndef KSTV_TASKS_TASKREQUESTCLIENTVERSION_H
#define KSTV_TASKS_TASKREQUESTCLIENTVERSION_H

#include "tasks/tasknetworkrequest.h"

#include <QUrl>

/**
 * Reads the client-version resource of older brokers: the required and the
 * available client version and a download URL. A URL without a path asks
 * "/rest/client".
 */
class TaskRequestClientVersion : public TaskNetworkRequest
{
    Q_OBJECT
public:
    explicit TaskRequestClientVersion(const QUrl &url);

    QString requiredVersion() const { return m_requiredVersion; }
    QString downloadUrl() const { return m_downloadUrl; }

protected:
    void prepareRequest() override;
    bool parseReply() override;

private:
    QUrl m_url;
    QUrl m_requestUrl;
    QString m_downloadUrl;
    QString m_availableVersion;
    QString m_requiredVersion;
};

#endif
