// Runs the workplace opening with recognisable secrets in every exchange
// (session token, renewed token, ticket, scrambler, renewed ticket,
// reconnect token, the broker's and the user's passwords) and checks that
// none reaches the log, while the viewer still gets what it needs.
#include "connecttesting_support.h"

#include "core/compressor.h"

#include <QJsonArray>

using namespace connecttesting;
using namespace connecttesting::paths;
using signintesting::runTask;
using taskrequesttesting::LogFile;
using Reply = BrokerEmulator::Reply;
using W = TaskWorkplaceConnect;

namespace {


TEST(WorkplaceConnectCanary, NoSecretOfTheOpeningReachesTheLog)
{
    LogFile::instance().mark();
    BrokerEmulator &emu = signintesting::broker();
    ASSERT_TRUE(emu.reset());
    ASSERT_TRUE(emu.setApiVersion("7.0"));
    ScriptedUi ui;
    AuthUi::setInstance(&ui);
    StubViewers viewers;
    viewers.add(QStringLiteral("xfreerdp3"), QStringLiteral("This is FreeRDP version 3.5.1 (n/a)"));
    viewers.add(QStringLiteral("pane-viewer"), QStringLiteral("9.1.0.100"));

    const QJsonObject ticket{{"uuid", "job-1"}, {"service", "wp-1"}, {"transport", "tr-2"}, {"status", "done"},
                             {"delay", 1}, {"ticket", "CANARYticket-1"}, {"scrambler", "CANARYscrambler-1"},
                             {"message", ""}};
    emu.route("POST", kEnableAsync)
        .reply(401, QJsonObject{{"detail", "Token expired"}})
        .reply(Reply::json(201, ticket));
    emu.route("POST", "/api/auth/v7.0/login")
        .reply(200, QJsonObject{{"result", "ok"}, {"token", "CANARYtoken-2"}, {"suid", "g"}});
    emu.route("GET", "/api/client/v7.0/preconnectionInfo/{ticket}")
        .reply(200, QJsonObject{{"protocol", "RDPTransport"}, {"retryable", false}, {"ticket", "CANARYticket-2"}});
    emu.route("GET", "/api/client/v7.0/connectionInfo/{ticket}")
        .reply(200, QJsonObject{{"host", "127.0.0.1"}, {"port", "3389"}, {"proxy", ""}, {"transport", "RDPTransport"},
                                {"reconnectToken", "CANARYreconnect-1"}, {"ticket", "CANARYticket-3"},
                                {"transportParams", QJsonObject{{"username", "broker-user"},
                                                                {"password", "CANARYbroker-password"}}}});

    SignedIn s(emu, QStringLiteral("7.0"), QStringLiteral("CANARYsaved-password"));
    s.server->connection()->setToken(QStringLiteral("CANARYtoken-1"));
    s.server->setUseKestravonViewerForRdp(false);  // FreeRDP, which reads the password from its input
    s.server->connection()->setWorkplacePassword(QStringLiteral("CANARYworkplace-password"));
    {
        W task(s.params(1));
        EXPECT_EQ(runTask(task), int(Task::Success));
    }
    const QStringList args = viewers.waitArgs(QStringLiteral("xfreerdp3"));
    ASSERT_FALSE(args.isEmpty());
    // The password went to FreeRDP's standard input, not on its command line.
    EXPECT_FALSE(args.join(' ').contains("CANARY"));
    EXPECT_TRUE(viewers.recorded(QStringLiteral("xfreerdp3"), ".stdin").contains("CANARYworkplace-password"));
    EXPECT_TRUE(args.contains(QStringLiteral("/v:127.0.0.1:3389")) || args.join(' ').contains("127.0.0.1"));
    // The renewed ticket was used for the connection information.
    EXPECT_EQ(emu.requests("GET", "/api/client/v7.0/connectionInfo/CANARYticket-2").size(), 1);

    const QString log = LogFile::instance().text();
    EXPECT_FALSE(log.isEmpty());
    for (const char *secret : {"CANARYtoken-1", "CANARYtoken-2", "CANARYticket-1", "CANARYticket-2", "CANARYticket-3",
                               "CANARYscrambler-1", "CANARYreconnect-1", "CANARYbroker-password",
                               "CANARYsaved-password", "CANARYworkplace-password"}) {
        SCOPED_TRACE(secret);
        EXPECT_FALSE(log.contains(QString::fromLatin1(secret)));
        EXPECT_FALSE(log.contains(QString::fromLatin1(QByteArray(secret).toBase64())));
    }
    AuthUi::setInstance(nullptr);
}

} // namespace

namespace {

// The later steps: the legacy script and its viewer file, the component
// report, the Kerberos re-login and forwarded ticket, and the session agent's
// sign-on with its cookie.
TEST(WorkplaceConnectCanary, NoSecretOfTheScriptOrTheAgentReachesTheLog)
{
    LogFile::instance().mark();
    BrokerEmulator &emu = signintesting::broker();
    ScriptedUi ui;
    AuthUi::setInstance(&ui);
    StubViewers viewers;
    viewers.add(QStringLiteral("pane-viewer"), QStringLiteral("pane-viewer 9.1.0"));
    AuthHooks::instance().sspiKerberosTicket = [](const QString &) { return QByteArray("CANARYnegotiate-token"); };
    AuthHooks::instance().kerberosTicket = [](const QString &, QString *principal) {
        *principal = QStringLiteral("alice@KSTV.TEST");
        return QByteArray("CANARYforwarded-cache");
    };
    const QJsonObject ticket{{"uuid", "job-1"}, {"service", "wp-1"}, {"transport", "tr-1"}, {"status", "done"},
                             {"delay", 1}, {"ticket", "CANARYticket-9"}, {"scrambler", "CANARYscrambler-9"},
                             {"message", ""}};
    const QString viewerFile = QStringLiteral("[virt-viewer]\ntype=spice\nhost=127.0.0.1\nport=5900\n"
                                              "password=CANARYspice-password\nproxy-token=CANARYproxy-token\n");
    const QString script = QStringLiteral("import tools\nexecutable = tools.findApp('pane-viewer.exe')\n"
                                          "theFile = '''%1'''\n")
                               .arg(viewerFile);
    QUrl agent = emu.url();
    agent.setPath(QStringLiteral("/agent/v1/ssa"));
    QUrl sso = emu.url();
    sso.setPath(QStringLiteral("/agent/v1/sso"));

    struct Run {
        const char *name;
        QString protocol;
    };
    for (const Run &run : {Run{"legacy script", "SPICETransport"}, Run{"session agent", "KSTVSPICETransport"}}) {
        SCOPED_TRACE(run.name);
        ASSERT_TRUE(emu.reset());
        ASSERT_TRUE(emu.setApiVersion("7.0"));
        QFile::remove(viewers.path("pane-viewer") + ".args");
        emu.route("POST", kEnableAsync)
            .reply(401, QJsonObject{{"detail", "Token expired"}})
            .reply(Reply::json(201, ticket));
        emu.route("POST", "/api/auth/v7.0/login")
            .reply(200, QJsonObject{{"result", "ok"}, {"token", "CANARYtoken-8"}, {"suid", "g"}});
        emu.route("GET", "/api/client/v7.0/preconnectionInfo/{ticket}")
            .reply(200, QJsonObject{{"protocol", run.protocol}, {"retryable", false}});
        emu.route("GET", "/rest/client/{ticket}/{scrambler}")
            .reply(200, QJsonObject{{"result", QString::fromLatin1(Compressor::compress(script.toLatin1()).toBase64())}});
        emu.route("GET", "/api/client/v7.0/connectionInfo/{ticket}")
            .reply(200, QJsonObject{{"host", "127.0.0.1"}, {"port", "5900"}, {"proxy", ""},
                                    {"transport", "KSTVSPICETransport"},
                                    {"policies", QJsonArray{QJsonObject{{"type", "SSOEnabledPolicy"}, {"value", "1"}}}},
                                    {"ssa", QJsonObject{{"api", agent.toString()}, {"data", "CANARYssa-data"}}},
                                    {"agent", QJsonObject{{"api", sso.toString()}}},
                                    {"transportParams", QJsonObject{{"username", ""}, {"password", ""}}}});
        emu.route("POST", "/agent/v1/ssa").reply(200, QJsonObject{{"cookie", "CANARYsession-cookie"}});
        emu.route("POST", "/agent/v1/sso").reply(200, QJsonObject{});

        SignedIn s(emu, QStringLiteral("7.0"), QString());
        s.server->connection()->setToken(QStringLiteral("CANARYtoken-7"));
        s.server->connection()->setWorkplacePassword(QStringLiteral("CANARYworkplace-password"));
        ServerAuth kerberos(1, "Local", "local", "LocalAuthenticator", "");
        kerberos.authMeta.kerberos_support = true;
        s.server->connection()->setServerAuth(kerberos);
        {
            // The script's viewer is looked for in the given folders only.
            W::WorkplaceParams p = s.params();
            p.viewerFolders = QStringList{viewers.folder()};
            W task(p);
            EXPECT_EQ(runTask(task), int(Task::Success));
        }
        EXPECT_FALSE(viewers.waitArgs(QStringLiteral("pane-viewer")).isEmpty());
    }
    // The agent was really asked, and the script's file really written.
    EXPECT_EQ(emu.requests("POST", "/agent/v1/sso").size(), 1);
    const QString log = LogFile::instance().text();
    EXPECT_TRUE(log.contains(QStringLiteral("FOUND VIEWER_INI")));
    for (const char *secret : {"CANARYnegotiate-token", "CANARYforwarded-cache", "CANARYticket-9", "CANARYscrambler-9",
                               "CANARYspice-password", "CANARYproxy-token", "CANARYtoken-7", "CANARYtoken-8",
                               "CANARYworkplace-password", "CANARYsession-cookie"}) {
        SCOPED_TRACE(secret);
        EXPECT_FALSE(log.contains(QString::fromLatin1(secret)));
        EXPECT_FALSE(log.contains(QString::fromLatin1(QByteArray(secret).toBase64())));
    }
    AuthHooks::instance().sspiKerberosTicket = nullptr;
    AuthHooks::instance().kerberosTicket = nullptr;
    AuthUi::setInstance(nullptr);
}

} // namespace
