// Runs the workplace opening with recognisable secrets in every exchange
// (session token, renewed token, ticket, scrambler, renewed ticket,
// reconnect token, the broker's and the user's passwords) and checks that
// none reaches the log, while the viewer still gets what it needs.
#include "connecttesting_support.h"

using namespace connecttesting;
using signintesting::runTask;
using taskrequesttesting::LogFile;
using Reply = BrokerEmulator::Reply;
using W = TaskWorkplaceConnect;

namespace {

const QString kEnableAsync = QStringLiteral("/api/client/v7.0/enable_async");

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
    TaskWorkplaceConnect::setViewerSearchFolders({viewers.folder()});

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
    TaskWorkplaceConnect::setViewerSearchFolders({});
    AuthUi::setInstance(nullptr);
}

} // namespace
