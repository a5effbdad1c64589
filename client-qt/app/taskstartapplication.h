#ifndef KSTV_APP_TASKSTARTAPPLICATION_H
#define KSTV_APP_TASKSTARTAPPLICATION_H

#include "core/commandlineurl.h"
#include "core/environment.h"
#include "core/server.h"
#include "core/translatabletext.h"
#include "tasks/task.h"

#include <QHostAddress>
#include <QPointer>
#include <QStringList>
#include <QUrl>



/**
 * The start-up workflow. Prepare reads the start data (command line and
 * KSTV_ variables) and drops the steps that do not apply:
 * - a launch URL (daas://, daass://): ConnectWorkplace opens its workplace
 *   (TaskWorkplaceConnect, which goes on after the start-up has finished)
 *   and CheckInstance runs, SearchServers and ConnectServer do not; ShowGui
 *   runs only in the primary instance, and a second instance quits once
 *   the opening has ended;
 * - a server URL: ConnectServer runs after ShowGui, SearchServers does not;
 * - nothing given: SearchServers (then ConnectServer) runs only while no
 *   server is registered; it asks the DNS for a broker ("daas", "vdi");
 * - ConnectServer signs in to the start server (TaskServerConnect), which
 *   goes on after the start-up has finished;
 * - an address that does not parse is logged and connects nothing.
 */
class TaskStartApplication : public Task
{
    Q_OBJECT
public:
    enum Step { Prepare, ConnectWorkplace, CheckInstance, SearchServers, ShowGui, ConnectServer };
    Q_ENUM(Step)

    /** What a launch URL says about the workplace to open. */
    struct LaunchParams {
        QUrl serverUrl;        ///< http(s)://host:port/<site_uri>
        QString ticket;        ///< last-but-one path segment
        QString scrambler;     ///< last path segment
        QStringList apiVersions;
    };

    /** @p nameserver: the name server the broker search asks (null: the system's resolver). */
    explicit TaskStartApplication(const Environment::Options &options = Environment::options(),
                                  const QHostAddress &nameserver = QHostAddress());

    Q_INVOKABLE int stepPrepare();
    Q_INVOKABLE int stepConnectWorkplace();
    Q_INVOKABLE int stepCheckInstance();
    Q_INVOKABLE int stepSearchServers();
    Q_INVOKABLE int stepShowGui();
    Q_INVOKABLE int stepConnectServer();

    CommandLineUrl startUrl() const { return m_startUrl; }
    bool isLaunchUrl() const { return m_launch; }
    LaunchParams launchParams() const { return m_launchParams; }
    /** The temporary server ConnectServer built, while it exists. */
    Server *startServer() const { return m_startServer.data(); }
    /** The sign-in ConnectServer started, while it runs. */
    Task *signInTask() const { return m_signIn.data(); }
    /** The opening of the launch URL's workplace, while it runs. */
    Task *launchOpening() const { return m_opening.data(); }
    /** Why the start address was refused; empty when it was not. */
    TranslatableText startError() const { return m_startError; }

    static LaunchParams launchParamsFrom(const CommandLineUrl &url);

private:
    Environment::Options m_options;
    QHostAddress m_nameserver;
    CommandLineUrl m_startUrl;
    bool m_launch = false;
    LaunchParams m_launchParams;
    QPointer<Server> m_startServer;
    QPointer<Task> m_signIn;
    QPointer<Task> m_opening;
    TranslatableText m_startError;
};

#endif
