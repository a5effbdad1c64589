#ifndef KSTV_DIALOGS_SERVERINFOREQUEST_H
#define KSTV_DIALOGS_SERVERINFOREQUEST_H

#include "core/server.h"
#include "core/serverauth.h"
#include "tasks/task.h"
#include "tasks/translatabletext.h"

#include <QList>
#include <QPointer>
#include <QUrl>

#include <functional>

/**
 * Asks a broker for its version, API modules, policies and authenticators
 * and applies the policies to a server. What the server settings dialog
 * runs while it is open. The sign-in code may install its own request
 * through setFactory(); the built-in one (ServerInfoQuery) chains the
 * broker request tasks.
 */
class ServerInfoRequest : public Task
{
    Q_OBJECT
public:
    enum Result {
        NetworkError = 101,
        ServerError = 102,
        ParseError = 103,
        TransferTimeoutError = 104,
        UnsupportedServerError = 105
    };
    Q_ENUM(Result)

    /** The version found (also after UnsupportedServerError). */
    virtual QString serverVersion() const = 0;
    virtual Server::Modules modules() const = 0;
    virtual QList<ServerAuth> auths() const = 0;
    /** Why it failed; empty on success. */
    virtual TranslatableText errorText() const = 0;

    using Factory = std::function<ServerInfoRequest *(const QUrl &url, Server *server)>;
    static void setFactory(const Factory &factory);
    /** A new request (no parent, deletes itself when finished). */
    static ServerInfoRequest *create(const QUrl &url, Server *server);
};

/** The built-in request: discovery, version check, settings, authenticators. */
class ServerInfoQuery : public ServerInfoRequest
{
    Q_OBJECT
public:
    enum Step { RequestApiDiscover = 0, CheckServerVersion = 1, RequestSettings = 2, RequestServerAuths = 3 };
    Q_ENUM(Step)

    ServerInfoQuery(const QUrl &url, Server *server);

    QString serverVersion() const override { return m_version; }
    Server::Modules modules() const override { return m_modules; }
    QList<ServerAuth> auths() const override { return m_auths; }
    TranslatableText errorText() const override { return m_errorText; }

    Q_INVOKABLE int stepRequestApiDiscover();
    Q_INVOKABLE int stepCheckServerVersion();
    Q_INVOKABLE int stepRequestSettings();
    Q_INVOKABLE int stepRequestServerAuths();

private:
    /** Runs @p child; @p onSuccess reads it; a failure ends this request with its result. */
    void runChild(Task *child, const std::function<void(Task *)> &onSuccess);

    QUrl m_url;
    QPointer<Server> m_server;
    QString m_version;
    Server::Modules m_modules;
    QList<ServerAuth> m_auths;
    TranslatableText m_errorText;
};

#endif
