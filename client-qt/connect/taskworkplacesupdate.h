// Refreshes one server's workplace list from the broker: merge, one silent
// renewal of the session on 403, errors in a box or a tray balloon, logout
// when access is refused, and reopening of roaming sessions.
#ifndef KSTV_CONNECT_TASKWORKPLACESUPDATE_H
#define KSTV_CONNECT_TASKWORKPLACESUPDATE_H

#include "core/translatabletext.h"
#include "tasks/task.h"

#include <QList>
#include <QPointer>

class Server;
class ServerConnection;
class Workplace;
class TaskRequestLogin;
class TaskRequestWorkplaces;
class QNetworkReply;

class TaskWorkplacesUpdate : public Task
{
    Q_OBJECT
public:
    enum Step { RequestWorkplaces = 0, Login = 1, ShowError = 2, Logout = 3, ConnectWorkplace = 4 };
    Q_ENUM(Step)
    enum Result { Cancelled = 101 };
    Q_ENUM(Result)

    struct Params {
        QPointer<Server> server;
        bool reconnectSessions = false;
        bool showDialogs = false;
    };

    explicit TaskWorkplacesUpdate(const Params &params);

    /**
     * Refreshes the workplace list of @p connection's server (merge, one
     * silent renewal on 403, roaming sessions reopened), kept as the
     * connection's update task. While a refresh runs, that one is returned,
     * made interactive when @p interactive. The refresh timer starts it with
     * false (through SessionWorkflows), the workplaces page's Refresh with
     * true. Null without a server, and for the server "test".
     */
    static TaskWorkplacesUpdate *refresh(ServerConnection *connection, bool interactive);
    /** The running refresh of @p connection, or null. */
    static TaskWorkplacesUpdate *running(const ServerConnection *connection);

    QList<int> steps() const override;
    void setInteractive(bool interactive) { m_interactive = interactive; }

    Q_INVOKABLE int stepRequestWorkplaces();
    Q_INVOKABLE int stepLogin();
    Q_INVOKABLE int stepShowError();
    Q_INVOKABLE int stepLogout();
    Q_INVOKABLE int stepConnectWorkplace();

Q_SIGNALS:
    void updateStarted();
    void updateFinished(const TranslatableText &errorText);
    void logouting();

public Q_SLOTS:
    bool terminate(int result) override;
    bool terminate() { return terminate(0); }

private:
    void showProgress();
    void closeProgress();
    void onReply(const QNetworkReply *reply);
    void requestFinished(int result);
    void loginFinished(int result);

    QPointer<Server> m_server;
    bool m_reconnectSessions;
    bool m_showDialogs;
    bool m_interactive = false;
    QPointer<QObject> m_progress;
    QPointer<TaskRequestWorkplaces> m_request;
    QPointer<TaskRequestLogin> m_login;
    int m_reloginCount = 0;
    TranslatableText m_errorText;
    TranslatableText m_errorDetail;
    QList<QPointer<Workplace>> m_reconnectWorkplaces;
    bool m_reconnectRequested = false;
};

#endif
