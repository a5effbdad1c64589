// Reads a broker's version, API modules, client settings and authenticators
// for the server settings dialog, without showing anything.
#ifndef KSTV_AUTH_TASKGETSERVERINFO_H
#define KSTV_AUTH_TASKGETSERVERINFO_H

#include "core/serverauth.h"
#include "core/translatabletext.h"
#include "tasks/task.h"

#include <QList>
#include <QMap>
#include <QPointer>
#include <QUrl>

#include <memory>

class Server;
class TaskRequestApiDiscover;
class TaskRequestServerAuths;
class TaskRequestSettings;

/**
 * Four steps, each one broker request: discovery, the version rule of the
 * sign-in (at least 5.0 and every needed API), the client settings (written
 * into the server) and the authenticators. A failed request ends the task
 * with the request's own result; an unsupported server with 105, an empty
 * authenticator list with 103.
 */
class TaskGetServerInfo : public Task
{
    Q_OBJECT
public:
    enum Step { RequestApiDiscover = 0, CheckServerVersion = 1, RequestSettings = 2, RequestServerAuths = 3 };
    Q_ENUM(Step)
    enum Result {
        NetworkError = 101,
        ServerError = 102,
        ParseError = 103,
        TransferTimeoutError = 104,
        UnsupportedServerError = 105,
    };
    Q_ENUM(Result)

    TaskGetServerInfo(const QUrl &url, Server *server);
    ~TaskGetServerInfo() override;

    QString serverVersion() const { return m_serverVersion; }
    QMap<QString, QMap<QString, QString>> modules() const { return m_modules; }
    TranslatableText errorText() const { return m_errorText; }
    QList<ServerAuth> auths() const { return m_auths; }

    Q_INVOKABLE int stepRequestApiDiscover();
    Q_INVOKABLE int stepCheckServerVersion();
    Q_INVOKABLE int stepRequestSettings();
    Q_INVOKABLE int stepRequestServerAuths();

public Q_SLOTS:
    bool terminate(int result) override;
    bool terminate() { return Task::terminate(); }

private:
    void endWith(int result);

    QUrl m_url;
    QPointer<Server> m_server;
    QList<ServerAuth> m_auths;
    TranslatableText m_errorText;
    std::shared_ptr<TaskRequestApiDiscover> m_discoverRequest;
    QString m_serverVersion;
    QMap<QString, QMap<QString, QString>> m_modules;
    std::shared_ptr<TaskRequestSettings> m_settingsRequest;
    std::shared_ptr<TaskRequestServerAuths> m_authsRequest;
};

#endif
