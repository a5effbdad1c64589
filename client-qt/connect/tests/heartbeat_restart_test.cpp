// The ticket heartbeat and the workplace restart against the broker emulator.
#include "connecttesting_support.h"

#include "connect/taskpreconnectioninfoheartbeat.h"
#include "connect/taskworkplacechangestate.h"

using namespace connecttesting;
using signintesting::runTask;
using taskrequesttesting::LogFile;

namespace {

const QString kPreconnection = QStringLiteral("/api/client/v7.0/preconnectionInfo/{ticket}");
const QString kMachineState = QStringLiteral("/api/client/v7.0/service/wp-1/machine_state");

TaskPreconnectionInfoHeartbeat::Params heartbeatParams(BrokerEmulator &emu, int retries)
{
    TaskPreconnectionInfoHeartbeat::Params p;
    p.request = TaskRequestPreconnectionInfo::Params{"7.0", emu.url(), "", "hb-ticket-1", "hb-scrambler", false};
    p.interval = 1000;
    p.retries = retries;
    return p;
}

TEST(TicketHeartbeat, RepeatsTheQuestionAndFollowsTheTicket)
{
    LogFile::instance().mark();
    BrokerEmulator &emu = signintesting::broker();
    ASSERT_TRUE(emu.reset());
    ASSERT_TRUE(emu.setApiVersion("7.0"));
    emu.route("GET", kPreconnection)
        .reply(200, QJsonObject{{"protocol", "KSTVSPICETransport"}, {"ticket", "hb-ticket-2"}})
        .reply(200, QJsonObject{{"protocol", "KSTVSPICETransport"}});
    TaskPreconnectionInfoHeartbeat heartbeat(heartbeatParams(emu, 2));
    QSignalSpy tickets(&heartbeat, &TaskPreconnectionInfoHeartbeat::ticketReceived);
    EXPECT_EQ(runTask(heartbeat), int(Task::Success));
    EXPECT_EQ(heartbeat.requestCount(), 2);
    ASSERT_EQ(tickets.size(), 1);
    EXPECT_EQ(tickets.at(0).at(0).toString(), QStringLiteral("hb-ticket-2"));
    const QStringList paths{emu.requests().at(0).path, emu.requests().at(1).path};
    EXPECT_EQ(paths, QStringList({"/api/client/v7.0/preconnectionInfo/hb-ticket-1",
                                  "/api/client/v7.0/preconnectionInfo/hb-ticket-2"}));
    EXPECT_FALSE(LogFile::instance().lines("All 2 retrys are done").isEmpty());
    EXPECT_TRUE(LogFile::instance().lines("hb-ticket-2").isEmpty());
}

TEST(TicketHeartbeat, AnInterruptWhileWaitingEndsItAtOnce)
{
    BrokerEmulator &emu = signintesting::broker();
    ASSERT_TRUE(emu.reset());
    ASSERT_TRUE(emu.setApiVersion("7.0"));
    TaskPreconnectionInfoHeartbeat heartbeat(heartbeatParams(emu, 5));
    heartbeat.setFlag(Task::DeleteOnFinish, false);
    QSignalSpy finished(&heartbeat, &Task::finished);
    heartbeat.execute();
    QTRY_COMPARE_WITH_TIMEOUT(heartbeat.currentStep(), int(TaskPreconnectionInfoHeartbeat::Wait), 5000);
    EXPECT_TRUE(heartbeat.interrupt());
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 5000);
    EXPECT_EQ(finished.at(0).at(0).toInt(), int(Task::Success));
    EXPECT_TRUE(emu.requests().isEmpty());
}

class WorkplaceRestart : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(emu().reset());
        ASSERT_TRUE(emu().setApiVersion("7.0"));
        AuthUi::setInstance(&ui);
    }
    void TearDown() override { AuthUi::setInstance(nullptr); }
    BrokerEmulator &emu() { return signintesting::broker(); }
    ScriptedUi ui;
};

TEST_F(WorkplaceRestart, ByAnswerAndReply)
{
    struct Row {
        const char *name;
        int answer;
        int status;
        QJsonObject reply;
        int result;
        int requests;
        int messageType;  // of the last message; 0: only the question
        bool changing;
    };
    const QList<Row> rows{
        {"declined", AuthMessage::No, 200, {}, int(TaskWorkplaceChangeState::Cancelled), 0, 0, false},
        {"restarted", AuthMessage::Yes, 200, QJsonObject{{"status", "ok"}, {"message", "Restarting"}, {"timeout", 120}},
         int(Task::Success), 1, AuthMessage::Information, true},
        {"refused", AuthMessage::Yes, 400, QJsonObject{{"detail", "Not allowed"}}, int(Task::Failure), 1,
         AuthMessage::Critical, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(emu().reset());
        ASSERT_TRUE(emu().setApiVersion("7.0"));
        if (!row.reply.isEmpty())
            emu().route("PATCH", kMachineState).reply(row.status, row.reply);
        ui.messages.clear();
        ui.messageAnswers.clear();
        ui.messageAnswers << row.answer << AuthMessage::Ok;
        SignedIn s(emu());
        TaskWorkplaceChangeState task({s.spice});
        EXPECT_EQ(runTask(task), row.result);
        EXPECT_EQ(emu().requests("PATCH", kMachineState).size(), row.requests);
        ASSERT_FALSE(ui.messages.isEmpty());
        EXPECT_EQ(ui.messages.first().text.sourceText(),
                  QByteArray("Are you sure you want to unsecurely restart the remote workplace?"));
        if (row.messageType) {
            ASSERT_EQ(ui.messages.size(), 2);
            EXPECT_EQ(ui.messages.last().type, row.messageType);
        } else {
            EXPECT_EQ(ui.messages.size(), 1);
        }
        EXPECT_EQ(s.spice->stateChanging(), row.changing);
    }
}

} // namespace
