#ifndef KSTV_TASKS_TASKREQUESTAPIDISCOVER_H
#define KSTV_TASKS_TASKREQUESTAPIDISCOVER_H

#include "tasks/tasknetworkrequest.h"

#include <QMap>
#include <QUrl>

/**
 * Reads the broker's discovery document: its server version and, per API
 * module ("auth", "client"), the API versions it offers with their URLs.
 * Runs before any other call; sends no sign-in headers.
 */
class TaskRequestApiDiscover : public TaskNetworkRequest
{
    Q_OBJECT
public:
    explicit TaskRequestApiDiscover(const QUrl &serverUrl);

    QString serverVersion() const { return m_serverVersion; }
    /** module id -> API version -> URL */
    QMap<QString, QMap<QString, QString>> apis() const { return m_apis; }

protected:
    void prepareRequest() override;
    bool parseReply() override;

private:
    QUrl m_requestUrl;
    QUrl m_serverUrl;
    QString m_serverVersion;
    QMap<QString, QMap<QString, QString>> m_apis;
};

#endif
