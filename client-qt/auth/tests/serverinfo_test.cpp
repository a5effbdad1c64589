// The server information query and the connection-details task against the
// broker emulator.
#include "signintesting_support.h"

#include "auth/taskgetserverinfo.h"
#include "auth/taskservershowinfo.h"
#include "core/serverconnection.h"

using namespace signintesting;
using taskrequesttesting::LogFile;
using Reply = BrokerEmulator::Reply;

namespace {

class ServerInfo : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogFile::instance().mark();
        ASSERT_TRUE(emu().reset());
        ASSERT_TRUE(emu().setApiVersion("7.0"));
        NetworkRequest::setDefaultTransferTimeout(8000);
        AuthUi::setInstance(&ui);
    }
    void TearDown() override { AuthUi::setInstance(nullptr); }
    BrokerEmulator &emu() { return broker(); }
    Server *server() { return makeServer(emu().url(), "local", "alice", "secret", &parent); }
    QString log() const { return LogFile::instance().text(); }

    ScriptedUi ui;
    QObject parent;
};

TEST_F(ServerInfo, VersionRuleAndWhatIsLeft)
{
    struct Case {
        const char *version;
        int result;
        bool settings;
    };
    const Case cases[] = {
        {"5", 1, true},      {"5.0.0", 1, true}, {"5.0.1", 1, true}, {"6.1", 1, true}, {"7.0", 1, true},
        {"4.99", 105, true}, {"4.3.1", 105, true}, {"4.3", 105, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        ASSERT_TRUE(emu().reset());
        ASSERT_TRUE(emu().setApiVersion(c.version));
        Server *s = server();
        s->setKeepLogin(false);
        s->setKeepPassword(false);
        TaskGetServerInfo task(emu().url(), s);
        EXPECT_EQ(runTask(task), c.result) << log().toStdString();
        EXPECT_EQ(task.serverVersion(), QString::fromLatin1(c.version)) << "kept also for a refused server";
        EXPECT_FALSE(task.modules().isEmpty());
        EXPECT_EQ(task.auths().isEmpty(), c.result != 1);
        const bool settingsAsked = !emu().requests("GET", "/api/auth/v7.0/settings").isEmpty()
                                   || requestLines(emu()).filter("/settings").size() > 0;
        EXPECT_EQ(settingsAsked, c.result == 1 && c.settings);
        if (!c.settings) {
            EXPECT_TRUE(s->keepLogin() && s->keepPassword()) << "brokers without the settings call keep both";
        } else if (c.result != 1) {
            EXPECT_FALSE(s->keepLogin() || s->keepPassword()) << "a refused server's settings are not read";
        }
        if (c.result == 1) {
            EXPECT_EQ(s->farmName(), "Emulator farm") << "the broker's settings are applied";
        }
    }
}

TEST_F(ServerInfo, FailuresEndWithTheRequestsOwnResult)
{
    struct Case {
        const char *name;
        QString path;
        Reply reply;
        int result;
        const char *errorText;
    };
    const Case cases[] = {
        {"discovery refused", "/api/discover", Reply::json(500, QByteArray(R"({"status_code":500,"detail":"Down for maintenance"})")),
         TaskGetServerInfo::ServerError, "Down for maintenance"},
        {"discovery unreadable", "/api/discover", Reply::json(200, QByteArray("[1,2")), TaskGetServerInfo::ParseError, ""},
        {"settings refused", "/api/auth/v7.0/settings", Reply::json(500, QByteArray(R"({"status_code":500,"detail":"x"})")),
         TaskGetServerInfo::ServerError, ""},
        {"no authenticators", "/api/auth/v7.0/authenticators", Reply::json(200, QByteArray("[]")),
         TaskGetServerInfo::ParseError, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(emu().reset());
        emu().route("GET", c.path).reply(c.reply);
        TaskGetServerInfo task(emu().url(), server());
        EXPECT_EQ(runTask(task), c.result);
        EXPECT_EQ(task.errorText().untranslated(), QString::fromUtf8(c.errorText));
        EXPECT_TRUE(task.auths().isEmpty());
    }
    TaskGetServerInfo missing(emu().url(), nullptr);
    EXPECT_EQ(missing.name(), "URL=" + emu().url().toString());
    EXPECT_EQ(runTask(missing), Task::Unknown) << "a server that is gone ends the task quietly";
}

TEST_F(ServerInfo, TerminateStopsTheRunningRequest)
{
    emu().route("GET", "/api/discover").reply(Reply::json(200, QByteArray("{}")).delay(5000));
    TaskGetServerInfo task(emu().url(), server());
    task.setFlag(Task::DeleteOnFinish, false);
    QSignalSpy finished(&task, &Task::finished);
    task.execute();
    QTimer::singleShot(50, &task, [&task] { task.terminate(77); });
    ASSERT_TRUE(finished.wait(4000));
    EXPECT_EQ(finished.first().at(0).toInt(), 77);
}

TEST_F(ServerInfo, ConnectionDetailsAreShown)
{
    emu().applyScenario("aggregator");
    Server *s = server();
    s->setFarmName("Farm A");
    s->setVersion("7.0");
    s->connection()->setToken("tok");
    s->connection()->updateLastAggregator("node-1");
    TaskServerShowInfo task(s);
    EXPECT_EQ(task.name(), "Workplace=srv-1");
    EXPECT_EQ(runTask(task), Task::Success);
    ASSERT_EQ(ui.infos.size(), 1);
    EXPECT_EQ(ui.infos.first().farmName, "Farm A");
    EXPECT_EQ(ui.infos.first().serverAddress, s->fullUrlText());
    EXPECT_EQ(ui.infos.first().fqdn, "broker.emulator");
    EXPECT_EQ(ui.infos.first().portalName, "Emulator");
    EXPECT_EQ(ui.infos.first().ipAddress, "127.0.0.1");
    EXPECT_EQ(ui.progressTexts, QStringList{"Requesting."});
    EXPECT_EQ(ui.progressClosed, 1);
    const auto sent = emu().requests("GET", "/api/discover/info");
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent.first().header("X-Auth-Token"), "tok");
    EXPECT_EQ(sent.first().header("Last-Aggregator"), "node-1");
    EXPECT_EQ(s->connection()->lastAggregator(), "node-3");
    EXPECT_TRUE(log().contains("Aggregator changed from [node-1] to [node-3]"));
}

TEST_F(ServerInfo, ConnectionDetailsFailureCancelAndLoss)
{
    emu().route("GET", "/api/discover/info")
        .reply(Reply::json(500, QByteArray(R"({"status_code":500,"detail":"Broker failure"})")));
    Server *s = server();
    TaskServerShowInfo failed(s);
    EXPECT_EQ(runTask(failed), Task::Failure);
    ASSERT_EQ(ui.messages.size(), 1);
    EXPECT_EQ(ui.messages.first().type, AuthMessage::Critical);
    EXPECT_EQ(ui.messages.first().text.untranslated(), "Broker failure");
    EXPECT_EQ(ui.messages.first().title.untranslated(), s->fullUrl().toString());
    EXPECT_EQ(ui.messages.first().buttons, QList<int>{AuthMessage::Ok});
    EXPECT_TRUE(ui.infos.isEmpty());

    emu().route("GET", "/api/discover/info").reply(Reply::json(200, QByteArray("{}")).delay(3000));
    TaskServerShowInfo cancelled(s);
    QObject::connect(&cancelled, &Task::stepStarting, &parent, [this](int) {
        QTimer::singleShot(30, [this] { ui.lastCancel(); });
    });
    EXPECT_EQ(runTask(cancelled), TaskServerShowInfo::Cancelled);
    EXPECT_TRUE(ui.infos.isEmpty());
    EXPECT_EQ(ui.messages.size(), 1);

    TaskServerShowInfo lost(s);
    QObject::connect(&lost, &Task::stepStarting, &parent, [s](int) { QTimer::singleShot(30, [s] { delete s; }); });
    EXPECT_EQ(runTask(lost), Task::Unknown);
    EXPECT_EQ(ui.messages.size(), 1) << "nothing is shown for a server that is gone";
}

} // namespace
