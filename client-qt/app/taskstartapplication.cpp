#include "app/taskstartapplication.h"

#include "app/application.h"
#include "auth/tasksearchservers.h"
#include "auth/taskserverconnect.h"
#include "connect/taskworkplaceconnect.h"
#include "dialogs/dialogsauthui.h"
#include "core/serverconnection.h"
#include "tasks/taskownedobjects.h"
#include "bus/kestravonbus.h"
#include "core/server.h"
#include "core/servers.h"
#include "mainwindow/clientmainwindow.h"
#include "mainwindow/systemtrayicon.h"

#include <QTimer>
#include <QUrlQuery>
#include <QUuid>

#include <liblog/log.hpp>

TaskStartApplication::TaskStartApplication(const Environment::Options &options, const QHostAddress &nameserver)
    : m_options(options), m_nameserver(nameserver)
{
}

TaskStartApplication::LaunchParams TaskStartApplication::launchParamsFrom(const CommandLineUrl &url)
{
    LaunchParams p;
    const QUrl u = url.url();
    const QUrlQuery query(u);
    QUrl server;
    server.setScheme(url.launchHttpScheme());
    server.setHost(u.host());
    if (u.port() > 0)
        server.setPort(u.port());
    server.setPath(query.queryItemValue(QStringLiteral("site_uri"), QUrl::FullyDecoded));
    p.serverUrl = server;
    const QStringList segments = u.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (segments.size() >= 2) {
        p.ticket = segments.at(segments.size() - 2);
        p.scrambler = segments.last();
    }
    const QString versions = query.queryItemValue(QStringLiteral("api_versions"), QUrl::FullyDecoded);
    if (!versions.isEmpty())
        p.apiVersions = versions.split(QLatin1Char(','), Qt::SkipEmptyParts);
    return p;
}

int TaskStartApplication::stepPrepare()
{
    const QString text = m_options.url.trimmed();
    for (const QString &e : m_options.errors)
        logStep(QStringLiteral("command line: %1").arg(e), 4);

    if (!text.isEmpty()) {
        const QString scheme = QUrl(text, QUrl::TolerantMode).scheme().toLower();
        m_launch = CommandLineUrl::launchSchemes().contains(scheme);
        m_startUrl = m_launch ? CommandLineUrl::parseLaunchUrl(text) : CommandLineUrl::parseServerUrl(text);
        if (!m_startUrl.isValid()) {
            m_startError = TranslatableText("TaskStartApplication", QT_TRANSLATE_NOOP("TaskStartApplication", "Invalid address %1: %2"),
                                            {m_startUrl.sourceText(), m_startUrl.errorText()});
            logStep(m_startError.untranslated(), 2);
            m_launch = false;
        }
    }

    if (m_launch) {
        m_launchParams = launchParamsFrom(m_startUrl);
        removeStep(SearchServers);
        removeStep(ConnectServer);
        return Success;
    }
    removeStep(ConnectWorkplace);
    removeStep(CheckInstance);
    if (m_startUrl.isValid()) {
        removeStep(SearchServers);
    } else if (!m_startUrl.isEmpty() || !Servers::instance()->servers().isEmpty()) {
        removeStep(SearchServers);
        removeStep(ConnectServer);
    }
    return Success;
}

namespace {

// The sign-in and the opening show the client's dialogs unless a test
// installed its own. What instance() returns with nothing installed is the
// headless default.
void installDialogs()
{
    AuthUi *installed = AuthUi::instance();
    AuthUi::setInstance(nullptr);
    if (installed == AuthUi::instance()) {
        static DialogsAuthUi dialogsUi;
        installed = &dialogsUi;
    }
    AuthUi::setInstance(installed);
}

} // namespace

int TaskStartApplication::stepConnectWorkplace()
{
    logStep(QStringLiteral("launch URL: server %1, %2 ticket, API versions [%3]")
                .arg(m_launchParams.serverUrl.toString(),
                     m_launchParams.ticket.isEmpty() ? QStringLiteral("no") : QStringLiteral("a"),
                     m_launchParams.apiVersions.join(QLatin1Char(','))),
            16);
    installDialogs();
    TaskWorkplaceConnect::Params params;
    params.serverUrl = m_launchParams.serverUrl;
    params.ticket = m_launchParams.ticket;
    params.scrambler = m_launchParams.scrambler;
    params.apiVersions = m_launchParams.apiVersions;
    auto *opening = new TaskWorkplaceConnect(params);
    m_opening = opening;
    // The opening outlives the start-up task.
    connect(opening, &Task::finished, opening, [](int result) {
        KSTV_LOGT(LOG_INFO, QStringLiteral("Launch URL opening finished with %1").arg(result));
    });
    opening->execute();
    return Success;
}

int TaskStartApplication::stepCheckInstance()
{
    Application *app = Application::instance();
    if (app && !app->isPrimaryInstance()) {
        // The running client shows the user its window; this start only
        // opens the workplace, and ends when that opening has ended.
        logStep(QStringLiteral("another instance is running; no window of our own"), 16);
        finishWithResult(Success);
        if (m_opening && !m_opening->isFinished())
            connect(m_opening.data(), &Task::finished, app, &QCoreApplication::quit, Qt::QueuedConnection);
        else
            QTimer::singleShot(0, app, &QCoreApplication::quit);
    }
    return Success;
}

int TaskStartApplication::stepSearchServers()
{
    // A broker announced in the local DNS becomes the start address.
    auto *search = new TaskSearchServers({QStringLiteral("daas"), QStringLiteral("vdi")}, m_nameserver);
    ownedObjects()->add(search);
    connect(search, &Task::finished, this, [this, search](int) {
        if (!isRunning() || currentStep() != SearchServers)
            return;
        const CommandLineUrl found = search->foundServer();
        if (found.isValid()) {
            m_startUrl = found;
            logStep(QStringLiteral("broker found through DNS: %1").arg(found.source()), 16);
        } else {
            logStep(QStringLiteral("no broker found through DNS"), 16);
            removeStep(ConnectServer);
        }
        finishStep(Success);
    });
    setStepPending(true);
    search->execute();
    return Success;
}

int TaskStartApplication::stepShowGui()
{
    installDialogs();
    if (KestravonBUS *bus = KestravonBUS::instance(true))
        bus->start();
    if (!ClientMainWindow::instance()) {
        auto *window = new ClientMainWindow;
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->restoreGeometryOrCenter();
        window->show();
    }
    Application *app = Application::instance();
    if (app && !app->systemTrayIcon() && QSystemTrayIcon::isSystemTrayAvailable()) {
        auto *tray = new SystemTrayIcon;
        app->setSystemTrayIcon(tray);
        tray->setVisible(true);
    }
    return Success;
}

int TaskStartApplication::stepConnectServer()
{
    if (!m_startUrl.isValid())
        return Success;
    const QUrl url = m_startUrl.url();
    Server *server = Servers::instance()->addServer(QUuid::createUuid().toString(QUuid::WithoutBraces),
                                                    url.toString(), false);
    server->setAuth(m_options.auth);
    server->setLogin(m_options.login);
    server->setPassword(m_options.password);
    m_startServer = server;
    logStep(QStringLiteral("start server %1 [%2] login [%3] workplace [%4] protocol [%5]")
                .arg(server->id(), server->fullUrlText(), m_options.login, m_options.workplace, m_options.protocol),
            16);
    TaskServerConnect::Params params;
    params.server = server;
    params.allowAutorun = m_options.workplace.isEmpty();
    params.workplaceName = m_options.workplace;
    params.protocolToConnect = m_options.protocol;
    auto *signIn = new TaskServerConnect(params);
    m_signIn = signIn;
    if (!m_options.workplace.isEmpty()) {
        const QString workplace = m_options.workplace;
        connect(signIn, &Task::finished, this, [workplace](int result) {
            KSTV_LOGT(LOG_INFO, QStringLiteral("Sign-in for workplace [%1] finished with %2").arg(workplace).arg(result));
        });
    }
    signIn->execute();
    return Success;
}
