// Shows where the client is connected: the connection-details dialog.
#ifndef KSTV_AUTH_TASKSERVERSHOWINFO_H
#define KSTV_AUTH_TASKSERVERSHOWINFO_H

#include "auth/authui.h"
#include "tasks/task.h"

#include <QPointer>
#include <QString>

class QNetworkReply;
class Server;
class TaskRequestDiscoverInfo;

/**
 * Asks the broker for the FQDN, portal name and IP address of the node
 * serving the client (the discover-info call) behind a "Requesting."
 * progress dialog, then shows them with the farm name and the server
 * address. A failed request is shown once; nothing is retried.
 */
class TaskServerShowInfo : public Task
{
    Q_OBJECT
public:
    enum Step { ShowError = 0, RequestDiscoverInfo = 1, ShowInfo = 2 };
    Q_ENUM(Step)
    enum Result { Cancelled = 101 };
    Q_ENUM(Result)

    explicit TaskServerShowInfo(Server *server);

    QList<int> steps() const override;

    Q_INVOKABLE int stepShowError();
    Q_INVOKABLE int stepRequestDiscoverInfo();
    Q_INVOKABLE int stepShowInfo();

    QString fqdn() const { return m_fqdn; }
    QString portalName() const { return m_portalName; }
    QString ipAddress() const { return m_ipAddress; }
    AuthMessage message() const { return m_message; }

private:
    bool serverTest();
    void onReply(const QNetworkReply *reply);
    void onRequestFinished(TaskRequestDiscoverInfo *request, int result);

    QPointer<Server> m_server;
    AuthMessage m_message;
    QString m_fqdn;
    QString m_portalName;
    QString m_ipAddress;
    QPointer<QObject> m_progress;
    bool m_progressOpen = false;
};

#endif
