// The workplace list refresh and the opening of several workplaces, against
// the broker emulator with stub viewers.
#include "connecttesting_support.h"

#include "connect/taskworkplacesconnect.h"
#include "connect/taskworkplacesupdate.h"

using namespace connecttesting;
using namespace connecttesting::paths;
using signintesting::runTask;
using Reply = BrokerEmulator::Reply;
using U = TaskWorkplacesUpdate;

namespace {


QJsonObject workplace(const QString &id, const QString &name, bool inUse, bool viewerConnected = false)
{
    return QJsonObject{{"id", id}, {"name", name}, {"published_name", name}, {"img_id", ""}, {"img_url", ""},
                       {"help_url", ""}, {"autorun", false}, {"maintenance", false}, {"in_use", inUse},
                       {"to_be_replaced", false}, {"to_be_replaced_text", ""}, {"comments", ""},
                       {"viewer_connected", viewerConnected}, {"allowed_show_pool", true}, {"text_error", ""},
                       {"workplace_restart_allowed", true}, {"api_version", "7.0"},
                       {"group", QJsonObject{{"id", "grp-1"}, {"name", "Desktops"}, {"priority", 1}, {"comments", ""},
                                             {"img_id", ""}, {"img_url", ""}}},
                       {"transports", QJsonArray{QJsonObject{{"id", "tr-1"}, {"name", "SPICE"},
                                                             {"type", "KSTVSPICETransport"}}}}};
}

class ListRefresh : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(emu().reset());
        ASSERT_TRUE(emu().setApiVersion("7.0"));
        AuthUi::setInstance(&ui);
        viewers.add(QStringLiteral("pane-viewer"), QStringLiteral("9.1.0.100"));
    }
    void TearDown() override
    {
        AuthUi::setInstance(nullptr);
    }
    BrokerEmulator &emu() { return signintesting::broker(); }
    int count(const QString &method, const QString &path) { return emu().requests(method, path).size(); }
    void waitForLogout()
    {
        QDeadlineTimer deadline(10000);
        while (count("POST", kLogout) == 0 && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    ScriptedUi ui;
    StubViewers viewers;
};

TEST_F(ListRefresh, MergesTheBrokersList)
{
    emu().route("GET", kServices).reply(200, QJsonArray{workplace("wp-1", "Renamed desktop", false),
                                                         workplace("wp-9", "New desktop", false)});
    SignedIn s(emu());
    U task({s.server, true, false});
    QSignalSpy finished(&task, &U::updateFinished);
    EXPECT_EQ(runTask(task), int(Task::Success));
    ASSERT_EQ(finished.size(), 1);
    EXPECT_TRUE(finished.at(0).at(0).value<TranslatableText>().isEmpty());
    ASSERT_EQ(s.server->workplaces().size(), 2);
    EXPECT_EQ(s.server->findWorkplace("wp-1")->name(), QStringLiteral("Renamed desktop"));
    EXPECT_NE(s.server->findWorkplace("wp-9"), nullptr);
    EXPECT_EQ(count("POST", kEnableAsync), 0);
}

TEST_F(ListRefresh, ForbiddenSessionsByRenewal)
{
    struct Row {
        const char *name;
        QList<Reply> services;
        Reply login;
        int result;
        int logins;
        bool loggedOut;
    };
    const QList<Row> rows{
        {"renewed", {Reply::json(403, QJsonObject{{"detail", "Forbidden"}}), Reply::json(200, QJsonArray{})},
         Reply::json(200, QJsonObject{{"result", "ok"}, {"token", "renewed"}, {"suid", "g"}}), int(Task::Success), 1,
         false},
        // The renewal proved the credentials: a refusal right after it keeps
        // the session and the list, and says nothing.
        {"refused again after the renewal", {Reply::json(403, QJsonObject{{"detail", "Forbidden"}})},
         Reply::json(200, QJsonObject{{"result", "ok"}, {"token", "renewed"}, {"suid", "g"}}), int(Task::Success), 1,
         false},
        {"renewal refused", {Reply::json(403, QJsonObject{{"detail", "Forbidden"}})},
         Reply::json(200, QJsonObject{{"result", "ok"}, {"token", ""}}), int(Task::Failure), 1, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(emu().reset());
        ASSERT_TRUE(emu().setApiVersion("7.0"));
        auto route = emu().route("GET", kServices);
        for (const Reply &r : row.services)
            route.reply(r);
        emu().route("POST", kLogin).reply(row.login);
        SignedIn s(emu());
        U task({s.server, true, false});
        QSignalSpy logouting(&task, &U::logouting);
        QSignalSpy finished(&task, &U::updateFinished);
        EXPECT_EQ(runTask(task), row.result);
        EXPECT_EQ(count("POST", kLogin), row.logins);
        EXPECT_EQ(logouting.size(), row.loggedOut ? 1 : 0);
        if (row.loggedOut) {
            // Signed out: the broker hears of it while the session still had a token.
            EXPECT_TRUE(s.server->connection()->token().isEmpty());
            EXPECT_TRUE(s.server->workplaces().isEmpty());
            if (row.services.size() == 1 && row.login.body.contains("renewed")) {
                waitForLogout();
                EXPECT_EQ(count("POST", kLogout), 1);
            }
            ASSERT_FALSE(ui.messages.isEmpty());
            EXPECT_EQ(ui.messages.last().type, int(AuthMessage::Critical));
        } else {
            EXPECT_EQ(s.server->connection()->token(), QStringLiteral("renewed"));
            EXPECT_EQ(count("GET", kServices), 2);
            EXPECT_TRUE(ui.messages.isEmpty());
            if (row.services.size() == 1)
                EXPECT_TRUE(finished.isEmpty()) << "no status text for a refusal after the renewal";
        }
        ui.messages.clear();
    }
}

TEST_F(ListRefresh, AnErrorInADialogRunCanBeRetriedOrCancelled)
{
    emu().route("GET", kServices).reply(500, QJsonObject{{"detail", "Broker trouble"}}).reply(200, QJsonArray{});
    ui.messageAnswers << AuthMessage::Retry;
    SignedIn s(emu());
    {
        U task({s.server, false, true});
        QSignalSpy started(&task, &U::updateStarted);
        EXPECT_EQ(runTask(task), int(Task::Success));
        EXPECT_EQ(started.size(), 2);
        ASSERT_EQ(ui.messages.size(), 1);
        EXPECT_TRUE(ui.messages.at(0).buttons.contains(AuthMessage::Retry));
    }
    emu().route("GET", kServices).reply(500, QJsonObject{{"detail", "Broker trouble"}});
    U again({s.server, false, true});
    EXPECT_EQ(runTask(again), int(Task::Failure));  // the scripted UI cancels
}

TEST_F(ListRefresh, ReopensRoamingSessionsOneAfterAnother)
{
    emu().route("GET", kServices)
        .reply(200, QJsonArray{workplace("wp-1", "Office desktop", true), workplace("wp-2", "Lab desktop", false),
                               workplace("wp-3", "Spare desktop", true, true)});
    SignedIn s(emu());
    s.server->setSessionReconnect(4);
    s.server->setSessionRoaming(4);  // disconnected sessions only: wp-3 has its viewer
    U task({s.server, true, false});
    QSignalSpy finished(&task, &U::updateFinished);
    EXPECT_EQ(runTask(task), int(Task::Success));
    EXPECT_EQ(finished.size(), 1);
    const QList<BrokerEmulator::Request> enables = emu().requests("POST", kEnableAsync);
    ASSERT_EQ(enables.size(), 1);
    EXPECT_EQ(enables.at(0).json().object().value("service").toString(), QStringLiteral("wp-1"));
}

TEST_F(ListRefresh, OpensSeveralWorkplacesOnceEachAndReportsAVanishedOne)
{
    SignedIn s(emu());
    auto *second = new Workplace(QStringLiteral("wp-2"), s.server);
    second->setParent(&s.parent);
    second->setName(QStringLiteral("Lab desktop"));
    second->setTransports({WorkplaceTransport("tr-3", "SPICE", "KSTVSPICETransport")});
    QPointer<Workplace> gone = new Workplace(QStringLiteral("wp-gone"), nullptr);
    gone->setName(QStringLiteral("Old desktop"));
    TaskWorkplacesConnect::Params params;
    params.workplaces = {s.spice, gone, second, s.spice};
    TaskWorkplacesConnect task(params);
    delete gone.data();
    EXPECT_EQ(runTask(task, nullptr, 30000), int(Task::Success));
    const QList<BrokerEmulator::Request> enables = emu().requests("POST", kEnableAsync);
    ASSERT_EQ(enables.size(), 2);
    EXPECT_EQ(enables.at(0).json().object().value("service").toString(), QStringLiteral("wp-1"));
    EXPECT_EQ(enables.at(1).json().object().value("service").toString(), QStringLiteral("wp-2"));
    ASSERT_EQ(ui.messages.size(), 1);
    EXPECT_EQ(ui.messages.at(0).text.sourceText(), QByteArray("Unable to launch resource. It is not available."));
    EXPECT_EQ(ui.messages.at(0).title.untranslated(), QStringLiteral("Old desktop"));
}

} // namespace
