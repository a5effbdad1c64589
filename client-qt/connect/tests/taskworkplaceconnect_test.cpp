// The workplace-opening workflow against the broker emulator, with stub
// viewer programs that record how they were started.
#include "connecttesting_support.h"

#include "core/workplaceconnection.h"
#include "launchers/paramscipher.h"

#include <QElapsedTimer>
#include <QSettings>
#include <QUrl>
#include <QUrlQuery>

#include <memory>

using namespace connecttesting;
using namespace connecttesting::paths;
using signintesting::runTask;
using taskrequesttesting::LogFile;
using Reply = BrokerEmulator::Reply;
using W = TaskWorkplaceConnect;

namespace {

const QString kEnableAsyncPoll = QStringLiteral("/api/client/v7.0/enable_async/job-1");

class WorkplaceConnect : public OpeningTest {
protected:
};

QJsonObject job(const QString &status, bool withTicket, int delay = 0)
{
    QJsonObject o{{"uuid", "job-1"}, {"service", "wp-1"}, {"transport", "tr-1"}, {"status", status},
                  {"delay", delay}, {"message", "Preparing"}};
    if (withTicket) {
        o.insert("ticket", BrokerEmulator::Ticket);
        o.insert("scrambler", BrokerEmulator::Scrambler);
    }
    return o;
}

// Initial queues: one row per mode and option.
TEST(WorkplaceConnectSteps, InitialQueueByMode)
{
    BrokerEmulator &emu = signintesting::broker();
    SignedIn s(emu);
    struct Row {
        const char *name;
        int mode;  // 0 workplace, 1 launch URL
        bool findViewer;
        QList<int> expected;
    };
    const QList<int> tail{W::RequestPreconnectionInfo, W::RequestConnectionInfo, W::RequestTransportData,
                          W::ParseTransportData, W::FindExecutable, W::SSA, W::SSO, W::RequestReconnect,
                          W::OpenViewer};
    const QList<Row> rows{
        {"workplace", 0, false,
         QList<int>{W::CheckInitialTransport, W::CheckServerVersion, W::RequestClientVersion, W::CheckClientVersion,
                    W::CheckTransport, W::RequestEnable} + tail},
        {"workplace, find viewer", 0, true,
         QList<int>{W::CheckInitialTransport, W::FindViewer, W::CheckServerVersion, W::RequestClientVersion,
                    W::CheckClientVersion, W::CheckTransport, W::RequestEnable} + tail},
        {"launch URL", 1, false,
         QList<int>{W::RequestApiDiscover, W::CheckServerVersion, W::RequestClientVersion, W::CheckClientVersion}
             + tail},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.mode == 0) {
            W::WorkplaceParams p = s.params();
            p.findViewer = row.findViewer;
            W task(p);
            EXPECT_EQ(task.steps(), row.expected);
        } else {
            W task(W::Params{emu.url(), "t", "s", {"7.0"}});
            EXPECT_EQ(task.steps(), row.expected);
        }
    }
    // A workplace gone before the start: nothing to do.
    W::WorkplaceParams gone = s.params();
    gone.workplace = nullptr;
    W task(gone);
    EXPECT_TRUE(task.steps().isEmpty());
}

TEST_F(WorkplaceConnect, OpensTheOwnViewerAfterAnAsynchronousEnable)
{
    SignedIn s(emu());
    W task(s.params());
    QList<int> steps;
    EXPECT_EQ(runTask(task, &steps), int(Task::Success));
    EXPECT_GT(task.viewerPid(), 0);
    EXPECT_EQ(count("POST", kEnableAsync), 1);
    EXPECT_EQ(count("GET", kPreconnection), 1);
    EXPECT_EQ(count("GET", kConnection), 1);
    EXPECT_TRUE(steps.contains(W::FindExecutable));
    EXPECT_EQ(steps.last(), int(W::OpenViewer));
    const QStringList args = viewers.waitArgs(QStringLiteral("pane-viewer"));
    ASSERT_FALSE(args.isEmpty());
    EXPECT_TRUE(ui.messages.isEmpty());
    EXPECT_GE(ui.progressClosed, 1);
    // The enable request carried the session token.
    EXPECT_EQ(emu().requests("POST", kEnableAsync).at(0).header("X-Auth-Token"), BrokerEmulator::Token);
}

TEST_F(WorkplaceConnect, PollsTheBrokersEnableJobNoFasterThanOnceASecond)
{
    emu().route("POST", kEnableAsync).reply(201, job("running", false, 0));
    emu().route("GET", kEnableAsyncPoll).reply(200, job("running", false, 0)).reply(200, job("done", true));
    SignedIn s(emu());
    W task(s.params());
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(runTask(task, nullptr, 30000), int(Task::Success));
    EXPECT_EQ(count("GET", kEnableAsyncPoll), 2);
    // Two waits although the broker asked for none.
    EXPECT_GE(clock.elapsed(), 1900);
    EXPECT_TRUE(ui.progressTexts.contains(QStringLiteral("Preparing")));
}

TEST_F(WorkplaceConnect, ABrokerWithoutAsynchronousEnableIsEnabledSynchronously)
{
    emu().route("POST", kEnableAsync).reply(404, QJsonObject{{"detail", "Not found"}});
    SignedIn s(emu());
    W task(s.params());
    EXPECT_EQ(runTask(task), int(Task::Success));
    EXPECT_EQ(count("GET", kEnable), 1);
    EXPECT_FALSE(LogFile::instance().lines("enable_async not found. Force enable.").isEmpty());
}

TEST_F(WorkplaceConnect, TheFirstRefusalSignsInAgainSilently)
{
    emu().route("POST", kEnableAsync)
        .reply(401, QJsonObject{{"detail", "Token expired"}})
        .reply(Reply::json(201, job("done", true)));
    emu().route("POST", kLogin).reply(200, QJsonObject{{"result", "ok"}, {"token", "renewed-token"}, {"suid", "g"}});
    SignedIn s(emu());
    W task(s.params());
    EXPECT_EQ(runTask(task), int(Task::Success));
    EXPECT_EQ(count("POST", kLogin), 1);
    EXPECT_TRUE(ui.messages.isEmpty());
    EXPECT_EQ(s.server->connection()->token(), QStringLiteral("renewed-token"));
    const QList<BrokerEmulator::Request> enables = emu().requests("POST", kEnableAsync);
    ASSERT_EQ(enables.size(), 2);
    EXPECT_EQ(enables.at(1).header("X-Auth-Token"), QStringLiteral("renewed-token"));
}

TEST_F(WorkplaceConnect, ASecondRefusalAsksWhetherToRetry)
{
    emu().route("POST", kEnableAsync).reply(401, QJsonObject{{"detail", "Token expired"}});
    SignedIn s(emu());
    W task(s.params());
    EXPECT_EQ(runTask(task), int(W::Cancelled));
    EXPECT_EQ(count("POST", kLogin), 1);
    ASSERT_EQ(ui.messages.size(), 1);
    EXPECT_TRUE(ui.messages.at(0).buttons.contains(AuthMessage::Retry));
}

TEST_F(WorkplaceConnect, WaitsWhileTheWorkplaceIsBeingPrepared)
{
    emu().route("GET", kPreconnection)
        .reply(200, QJsonObject{{"protocol", "KSTVSPICETransport"}, {"retryable", true}})
        .reply(200, QJsonObject{{"protocol", "KSTVSPICETransport"}, {"retryable", false}});
    SignedIn s(emu());
    W task(s.params());
    QList<int> steps;
    EXPECT_EQ(runTask(task, &steps, 30000), int(Task::Success));
    EXPECT_EQ(count("GET", kPreconnection), 2);
    EXPECT_TRUE(steps.contains(W::WaitForRetry));
}

struct FatalRow {
    const char *name;
    QString transportId;
    QString transportType;
    QString serverVersion;
    QString text;
    QString workplaceApi = QString();
};

TEST_F(WorkplaceConnect, TransportChecksEndWithAMessage)
{
    const QList<FatalRow> rows{
        {"no transport chosen", "", "KSTVSPICETransport", "7.0", "Procotol is not set."},
        {"unknown transport kind", "tr-9", "FancyTransport", "7.0", "Unknown protocol type."},
        {"workplace API too old for the kind", "tr-9", "ORVATransport", "7.0",
         "To connect, you need a server version at least %1.", "4.3"},
        {"server too old", "tr-1", "KSTVSPICETransport", "4.9.9", "Unsupported server version."},
    };
    for (const FatalRow &row : rows) {
        SCOPED_TRACE(row.name);
        ui.messages.clear();
        SignedIn s(emu(), row.serverVersion);
        s.spice->setApiVersion(row.workplaceApi);
        W::WorkplaceParams p = s.params();
        p.transport = WorkplaceTransport(row.transportId, "X", row.transportType);
        W task(p);
        EXPECT_EQ(runTask(task), int(Task::Failure));
        ASSERT_EQ(ui.messages.size(), 1);
        EXPECT_EQ(QString::fromLatin1(ui.messages.at(0).text.sourceText()), row.text);
        EXPECT_TRUE(emu().requests("POST", kEnableAsync).isEmpty());
    }
}

TEST_F(WorkplaceConnect, AMissingViewerProgramEndsWithAMessage)
{
    QFile::remove(viewers.path(QStringLiteral("pane-viewer")));
    SignedIn s(emu());
    W::WorkplaceParams p = s.params();
    p.viewerFolders = QStringList{QStringLiteral("/nonexistent-kstv")};
    W task(p);
    EXPECT_EQ(runTask(task), int(Task::Failure));
    ASSERT_EQ(ui.messages.size(), 1);
    EXPECT_EQ(ui.messages.at(0).text.sourceText(),
              QByteArray("You need to have installed %1 to connect to this service."));
    EXPECT_EQ(ui.messages.at(0).text.untranslated(),
              QStringLiteral("You need to have installed Kestravon Viewer to connect to this service."));
}

TEST_F(WorkplaceConnect, CancelInTheProgressDialogEndsTheTask)
{
    emu().route("POST", kEnableAsync).reply(201, job("running", false, 5));
    SignedIn s(emu());
    W task(s.params());
    QObject::connect(&task, &Task::stepStarting, &task, [&](int step) {
        if (step == W::WaitForRetry)
            QTimer::singleShot(0, [&] { ui.lastCancel(); });
    });
    EXPECT_EQ(runTask(task), int(W::Cancelled));
}

// Removing a workplace from its server's list cancels the opening that
// openWorkplace keeps in the workplace's connection.
TEST_F(WorkplaceConnect, TheWorkplacesCancelEndsTheOpeningKeptForIt)
{
    emu().route("POST", kEnableAsync).reply(201, job("running", false, 5));
    SignedIn s(emu());
    QPointer<W> task = openWorkplace(s.spice, s.spice->transports().at(0), false);
    ASSERT_FALSE(task.isNull());
    EXPECT_EQ(s.spice->connection()->task(), task.data());
    QSignalSpy finished(task.data(), &Task::finished);
    WorkplaceConnection *connection = s.spice->connection();
    QObject::connect(task.data(), &Task::stepStarting, connection, [connection](int step) {
        if (step == W::WaitForRetry)
            QTimer::singleShot(0, connection, &WorkplaceConnection::cancel);
    });
    ASSERT_TRUE(finished.wait(15000));
    EXPECT_EQ(finished.first().at(0).toInt(), int(W::Cancelled));
}

TEST_F(WorkplaceConnect, TheViewerGetsNoInventedCredentials)
{
    QJsonObject ci{{"host", "127.0.0.1"}, {"port", "5900"}, {"proxy", ""}, {"transport", "KSTVSPICETransport"},
                   {"transportParams", QJsonObject{{"username", ""}, {"password", ""}, {"tlsPort", 0}}}};
    emu().route("GET", kConnection).reply(200, ci);
    SignedIn s(emu());
    s.server->connection()->setWorkplacePassword(QString());
    // A Kerberos user is asked for nothing; nothing is made up either.
    ServerAuth kerberos(1, "Kerberos", "local", "LocalAuthenticator", "");
    kerberos.authMeta.kerberos_support = true;
    s.server->connection()->setServerAuth(kerberos);
    W task(s.params());
    EXPECT_EQ(runTask(task), int(Task::Success));
    EXPECT_TRUE(ui.passwordRequests.isEmpty());
    EXPECT_FALSE(LogFile::instance().lines("Failed to find password").isEmpty());
    EXPECT_TRUE(LogFile::instance().lines("nobody").isEmpty());
}

TEST_F(WorkplaceConnect, AsksForTheSessionPasswordWhenNoneIsKnown)
{
    viewers.add(QStringLiteral("xfreerdp3"), QStringLiteral("This is FreeRDP version 3.5.1 (n/a)"));
    emu().route("GET", kPreconnection).reply(200, QJsonObject{{"protocol", "RDPTransport"}, {"retryable", false}});
    emu().route("GET", kConnection)
        .reply(200, QJsonObject{{"host", "127.0.0.1"}, {"port", "3389"}, {"proxy", ""}, {"transport", "RDPTransport"},
                                {"transportParams", QJsonObject{{"username", ""}, {"password", ""}}}});
    struct Row {
        const char *name;
        bool answer;
        int result;
    };
    for (const Row &row : {Row{"typed", true, int(Task::Success)}, Row{"refused", false, int(W::Cancelled)}}) {
        SCOPED_TRACE(row.name);
        ui.passwordRequests.clear();
        QFile::remove(viewers.path("xfreerdp3") + ".args");
        // No user name is known: the dialog lets the user type one.
        if (row.answer)
            ui.passwordAnswers << ScriptedUi::PasswordTyping{"typed-password", "typed-user"};
        SignedIn s(emu());
        s.server->setUseKestravonViewerForRdp(false);
        s.server->connection()->setWorkplacePassword(QString());
        s.server->connection()->setLogin(QString());
        W task(s.params(1));
        EXPECT_EQ(runTask(task), row.result);
        EXPECT_EQ(ui.passwordRequests.size(), 1);
        if (row.answer) {
            const QStringList args = viewers.waitArgs("xfreerdp3");
            EXPECT_TRUE(args.contains("/u:typed-user")) << args.join(' ').toStdString();
            EXPECT_EQ(viewers.recorded("xfreerdp3", ".stdin"), QByteArray("typed-password\n"));
        }
    }
}

TEST_F(WorkplaceConnect, ATunnelledWorkplaceStartsTheViewerBehindTheProxy)
{
    viewers.add(QStringLiteral("xfreerdp3"), QStringLiteral("This is FreeRDP version 3.5.1 (n/a)"));
    viewers.add(QStringLiteral("pane-proxy"), QStringLiteral("9.1.0.100"));
    scriptRdpOverWebSocket(emu());
    SignedIn s(emu());
    s.server->setUseKestravonViewerForRdp(false);
    W::WorkplaceParams p = s.params();
    p.transport = rdpOverWebSocket();
    W task(p);
    EXPECT_EQ(runTask(task), int(Task::Success));
    const QStringList args = viewers.waitArgs(QStringLiteral("pane-proxy"));
    const int at = args.indexOf(viewers.path("xfreerdp3"));
    ASSERT_GE(at, 0) << args.join(' ').toStdString();
    const QStringList viewerArgs = args.mid(at + 1);
    // The viewer talks to the local end of the tunnel, not to the workplace.
    // (the workplace's name stays only as the server name for its certificate).
    EXPECT_FALSE(viewerArgs.join(' ').contains("/v:10.0.0.5")) << viewerArgs.join(' ').toStdString();
    EXPECT_TRUE(viewerArgs.join(' ').contains("/v:127.0.0.1:")) << viewerArgs.join(' ').toStdString();
    EXPECT_TRUE(args.join(' ').contains("127.0.0.1:9/tunnel") || QFile::exists(viewers.path("pane-proxy.file")));
    // The proxy got the workplace password for the viewer on its input.
    EXPECT_EQ(viewers.recorded("pane-proxy", ".stdin"), QByteArray("workplace-password\n"));
}

// The own RDP viewer (which tunnels by itself): its sealed parameters, which
// carry their own key, travel in an owner-only file, never on a command line
// that every local user can read in /proc; the log holds neither the
// gateway's token nor the sealed text.
TEST_F(WorkplaceConnect, TheOwnRdpViewerGetsItsSealedParametersInAnOwnerOnlyFile)
{
    emu().route("GET", kPreconnection)
        .reply(200, QJsonObject{{"protocol", "WSTRDPTransport"}, {"retryable", false}});
    emu().route("GET", kConnection)
        .reply(200, QJsonObject{{"host", "10.0.0.5"}, {"port", "3389"},
                                {"proxy", "wss://127.0.0.1:9/tunnel?token=CANARYgateway%2B1"},
                                {"transport", "WSTRDPTransport"},
                                {"transportParams", QJsonObject{{"username", "alice"},
                                                                {"password", "CANARYrdp-password"}}}});
    SignedIn s(emu());
    W::WorkplaceParams p = s.params();
    p.transport = rdpOverWebSocket();
    W task(p);
    EXPECT_EQ(runTask(task), int(Task::Success));
    const QStringList args = viewers.waitArgs(QStringLiteral("pane-viewer"));
    ASSERT_FALSE(args.isEmpty());
    const QString file = args.at(0);
    EXPECT_TRUE(file.endsWith(QLatin1String(".kvd"))) << file.toStdString();
    EXPECT_FALSE(args.join(' ').contains(QLatin1String("kstv:")));
    EXPECT_FALSE(args.join(' ').contains(QLatin1String("CANARY")));
    EXPECT_EQ(QFileInfo(file).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // What the viewer reads: one line that opens to the rdp URL, with the
    // gateway's token intact for the viewer's own tunnel.
    const QByteArray data = viewers.recorded(QStringLiteral("pane-viewer"), QStringLiteral(".file"));
    ASSERT_TRUE(data.startsWith("kstv_viewer_data=")) << data.toStdString();
    EXPECT_EQ(data.count('\n'), 1);
    const ParamsCipher::Result opened = ParamsCipher::decrypt(data.mid(17).trimmed());
    ASSERT_EQ(opened.error, QString());
    const QUrl url(QString::fromUtf8(opened.data), QUrl::StrictMode);
    EXPECT_EQ(url.scheme(), QStringLiteral("rdp"));
    EXPECT_EQ(url.host(), QStringLiteral("10.0.0.5"));
    EXPECT_TRUE(QUrlQuery(url).hasQueryItem(QStringLiteral("pwd")));
    EXPECT_EQ(QUrlQuery(url).queryItemValue(QStringLiteral("proxyWS"), QUrl::FullyDecoded),
              QStringLiteral("wss://127.0.0.1:9/tunnel?token=CANARYgateway%2B1"));
    const QString log = LogFile::instance().text();
    EXPECT_FALSE(log.contains(QLatin1String("CANARY"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QString::fromLatin1(data.mid(17, 40))));
    EXPECT_TRUE(log.contains(QLatin1String("proxyWS=wss://127.0.0.1:9/tunnel%3Ftoken%3D*****"))) << log.toStdString();
}

// A viewer that ends right after its start (a refused parameter file, a
// port another program took) has not opened the workplace: the user is told,
// the opening fails and the parameter file goes.
TEST_F(WorkplaceConnect, AViewerThatEndsAtOnceIsReported)
{
    struct Row {
        const char *name;
        const char *exit;
        const char *informative;
    };
    for (const Row &row : {Row{"exit code", "exit 3", "(exit code 3)"}, Row{"signal", "kill -KILL $$", "(signal 9)"}}) {
        SCOPED_TRACE(row.name);
        ui.messages.clear();
        const QString program = viewers.path(QStringLiteral("pane-viewer"));
        QFile f(program);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QStringLiteral("#!/bin/sh\n"
                               "if [ \"$1\" = \"--version\" ]; then echo 9.1.0.100; exit 0; fi\n"
                               "printf '%s\\n' \"$@\" > \"$0.args\"\n"
                               "%1\n")
                    .arg(QString::fromLatin1(row.exit))
                    .toUtf8());
        f.close();
        QFile::remove(program + QStringLiteral(".args"));
        SignedIn s(emu());
        W task(s.params());
        EXPECT_EQ(runTask(task), int(Task::Failure));
        const QStringList args = viewers.waitArgs(QStringLiteral("pane-viewer"));
        ASSERT_FALSE(args.isEmpty());
        EXPECT_FALSE(QFileInfo::exists(args.at(0))) << "the parameter file must go: " << args.at(0).toStdString();
        ASSERT_EQ(ui.messages.size(), 1);
        EXPECT_EQ(ui.messages.at(0).text.untranslated(), QStringLiteral("Can't start %1.").arg(program));
        EXPECT_TRUE(ui.messages.at(0).informativeText.untranslated().contains(QLatin1String(row.informative)))
            << ui.messages.at(0).informativeText.untranslated().toStdString();
        EXPECT_FALSE(LogFile::instance().lines("ENDED AT ONCE").isEmpty());
    }
}

// A proxy told to listen on the IPv6 loopback address: its INI file names it
// in brackets and the viewer connects to that address, not to 127.0.0.1.
TEST_F(WorkplaceConnect, AnIpv6ProxyHostReachesTheViewer)
{
    viewers.add(QStringLiteral("xfreerdp3"), QStringLiteral("This is FreeRDP version 3.5.1 (n/a)"));
    viewers.add(QStringLiteral("pane-proxy"), QStringLiteral("9.1.0.100"));
    scriptRdpOverWebSocket(emu());
    const QString key = QStringLiteral("Global/PaneProxyIniHost");
    auto setHost = [&key](const QVariant &value) {
        std::unique_ptr<QSettings> store(Settings::openSettingsStore());
        if (value.isValid())
            store->setValue(key, value);
        else
            store->remove(key);
        store->sync();
    };
    const QVariant before = std::unique_ptr<QSettings>(Settings::openSettingsStore())->value(key);
    setHost(QStringLiteral("::1"));
    SignedIn s(emu());
    s.server->setUseKestravonViewerForRdp(false);
    W::WorkplaceParams p = s.params();
    p.transport = rdpOverWebSocket();
    W task(p);
    const int result = runTask(task);
    setHost(before);
    EXPECT_EQ(result, int(Task::Success));
    const QStringList args = viewers.waitArgs(QStringLiteral("pane-proxy"));
    EXPECT_TRUE(args.join(' ').contains(QLatin1String("/v:[::1]:"))) << args.join(' ').toStdString();
    EXPECT_FALSE(LogFile::instance().lines(QStringLiteral("listen = [::1]:")).isEmpty());
}

TEST_F(WorkplaceConnect, ALaunchUrlOpensWithItsTicketAndTheBestSharedApi)
{
    struct Row {
        const char *name;
        QStringList apiVersions;
        int result;
    };
    for (const Row &row : {Row{"shared API", {"5.1", "7.0"}, int(Task::Success)},
                           Row{"no shared API", {"4.3"}, int(Task::Failure)}}) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(emu().clearRequests());
        ui.messages.clear();
        ui.passwordAnswers << ScriptedUi::PasswordTyping{"launch-password", "launch-user"};
        W task(W::Params{emu().url(), BrokerEmulator::Ticket, BrokerEmulator::Scrambler, row.apiVersions});
        EXPECT_EQ(runTask(task), row.result);
        EXPECT_TRUE(emu().requests("POST", kEnableAsync).isEmpty());
        if (row.result == int(Task::Success)) {
            EXPECT_EQ(count("GET", kPreconnection), 1);
            EXPECT_EQ(count("GET", kConnection), 1);
            EXPECT_TRUE(ui.messages.isEmpty());
        } else {
            EXPECT_EQ(count("GET", kPreconnection), 0);
            ASSERT_EQ(ui.messages.size(), 1);
            EXPECT_EQ(ui.messages.at(0).text.sourceText(), QByteArray("Unsupported server version."));
        }
        ui.passwordAnswers.clear();
    }
}

} // namespace
