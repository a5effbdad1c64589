// Every request task against the emulated broker of each API generation,
// in the order a sign-in and a workplace connection use them, then the
// scripted special cases.
#include "taskrequesttesting.h"

#include "broker-api/kestravonrestapi.h"
#include "tasks/taskrequestapidiscover.h"
#include "tasks/taskrequestcomponentinfo.h"
#include "tasks/taskrequestconnectioninfo.h"
#include "tasks/taskrequestdiscoverinfo.h"
#include "tasks/taskrequestenable.h"
#include "tasks/taskrequestenableasync.h"
#include "tasks/taskrequestlogin.h"
#include "tasks/taskrequestlogin2fa.h"
#include "tasks/taskrequestlogout.h"
#include "tasks/taskrequestmachinestate.h"
#include "tasks/taskrequestpreconnectioninfo.h"
#include "tasks/taskrequestreconnect.h"
#include "tasks/taskrequestserverauths.h"
#include "tasks/taskrequestsettings.h"
#include "tasks/taskrequesttransportdata.h"
#include "tasks/taskrequestworkplaces.h"

using namespace taskrequesttesting;
using Endpoint = KestravonRestApi::EndpointId;

namespace {

const QString kToken = QString::fromLatin1(BrokerEmulator::Token);
const QString kTicket = QString::fromLatin1(BrokerEmulator::Ticket);
const QString kScrambler = QString::fromLatin1(BrokerEmulator::Scrambler);

class BrokerFlow : public RequestTest, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override
    {
        RequestTest::SetUp();
        ASSERT_TRUE(emu().setApiVersion(version()));
    }
    void TearDown() override { emu().setApiVersion(QString()); }
    QString version() const { return QString::fromLatin1(GetParam()); }
    bool has(Endpoint id) const { return !KestravonRestApi(version()).endpointPath(id).isEmpty(); }
};

TEST_P(BrokerFlow, SignInAndConnect)
{
    const QUrl base = emu().url();
    const QString v = version();

    TaskRequestApiDiscover discover(base);
    ASSERT_EQ(run(discover), 1);
    EXPECT_EQ(discover.serverVersion(), v);
    const auto missing = KestravonRestApi(v).missingApis(discover.apis());
    for (const auto &endpoint : missing)
        ADD_FAILURE() << "missed " << KestravonRestApi::endpointToString(endpoint).toStdString();

    TaskRequestServerAuths auths({base, v});
    ASSERT_EQ(run(auths), 1);
    EXPECT_EQ(auths.auths().size(), 2);

    if (has(Endpoint::Settings)) {
        TaskRequestSettings settings({v, base});
        ASSERT_EQ(run(settings), 1);
        EXPECT_EQ(settings.farmName(), "Emulator farm");
        EXPECT_EQ(settings.reconnectionAttempts(), 3);
    }

    TaskRequestLogin login({v, base, QStringLiteral("local"), QStringLiteral("alice"), QStringLiteral("pw"), {}});
    ASSERT_EQ(run(login), 1);
    ASSERT_EQ(login.token(), kToken);
    const QString gusid = login.suid();

    TaskRequestWorkplaces workplaces({v, base, login.token(), gusid, QString()});
    ASSERT_EQ(run(workplaces), 1);
    ASSERT_EQ(workplaces.workplaces().size(), 2);
    const WorkplaceInfo wp = workplaces.workplaces().first();
    EXPECT_EQ(wp.id, "wp-1");
    ASSERT_EQ(wp.transports.size(), 2);

    QString ticket;
    QString scrambler;
    if (has(Endpoint::EnableAsync)) {
        TaskRequestEnableAsync start({v, base, QString(), wp.id, wp.transports[0].id(), login.token(), gusid, QString()});
        ASSERT_EQ(run(start), 1);
        EXPECT_FALSE(start.isFailed());
        ticket = start.ticket();
        scrambler = start.scrambler();
    } else {
        TaskRequestEnable enable({v, base, wp.id, wp.transports[0].id(), login.token(), gusid, QString()});
        ASSERT_EQ(run(enable), 1);
        EXPECT_FALSE(enable.hasError());
        ticket = enable.ticket();
        scrambler = enable.scrambler();
    }
    EXPECT_EQ(ticket, kTicket);
    EXPECT_EQ(scrambler, kScrambler);

    TaskRequestPreconnectionInfo pre({v, base, QString(), ticket, scrambler, false});
    ASSERT_EQ(run(pre), 1);
    EXPECT_FALSE(pre.hasError());
    EXPECT_EQ(pre.protocol(), "KSTVSPICETransport");

    TaskRequestConnectionInfo info({v, base, QString(), ticket, scrambler});
    ASSERT_EQ(run(info), 1);
    EXPECT_EQ(info.host(), "127.0.0.1");
    EXPECT_EQ(info.connectionInfo().reconnectToken, BrokerEmulator::ReconnectToken);

    if (has(Endpoint::ComponentInfo)) {
        TaskRequestComponentInfo component({v, base, QString(), ticket, QStringLiteral("1.0")});
        EXPECT_EQ(run(component), 1);
        TaskRequestReconnect reconnect({v, base, info.connectionInfo().reconnectToken, info.gusid()});
        ASSERT_EQ(run(reconnect), 1);
        EXPECT_FALSE(reconnect.hasError());
        EXPECT_FALSE(reconnect.proxy().isEmpty());
    } else {
        TaskRequestTransportData legacy({base, ticket, scrambler});
        ASSERT_EQ(run(legacy), 1);
        EXPECT_EQ(legacy.result(), "transport-data");
    }
    if (has(Endpoint::MachineState)) {
        TaskRequestMachineState state({v, base, login.token(), gusid, QString(), wp.id, QStringLiteral("reboot")});
        ASSERT_EQ(run(state), 1);
        EXPECT_EQ(state.timeout(), 120);
    }
    TaskRequestDiscoverInfo identity({v, base, login.token(), gusid, QString()});
    ASSERT_EQ(run(identity), 1);
    EXPECT_EQ(identity.fqdn(), "broker.emulator");

    TaskRequestLogout::Params out;
    out.apiVersion = v;
    out.serverUrl = base;
    out.token = login.token();
    out.gusid = gusid;
    TaskRequestLogout logout(out);
    EXPECT_EQ(run(logout), 1);

    // Every call found its route on this broker.
    for (const auto &request : emu().requests())
        EXPECT_FALSE(request.route.isEmpty()) << request.method.toStdString() << " " << request.path.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Versions, BrokerFlow,
                         ::testing::Values("", "4.1.1", "4.1.2", "4.3", "4.3.1", "5.0", "5.1", "6.1", "7.0", "7.0.3"),
                         [](const auto &info) {
                             std::string name = *info.param ? info.param : "none";
                             for (char &c : name)
                                 c = c == '.' ? '_' : c;
                             return "v" + name;
                         });

// Special cases -----------------------------------------------------------------------

class BrokerScenario : public RequestTest {
protected:
    void SetUp() override
    {
        RequestTest::SetUp();
        ASSERT_TRUE(emu().setApiVersion(QStringLiteral("7.0")));
    }
    void TearDown() override { emu().setApiVersion(QString()); }
};

TEST_F(BrokerScenario, SecondFactor)
{
    ASSERT_TRUE(emu().applyScenario(QStringLiteral("second-factor")));
    TaskRequestLogin login({"7.0", emu().url(), "local", "alice", "pw", {}});
    ASSERT_EQ(run(login), 1);
    EXPECT_TRUE(login.isTwoFactorRequired());
    EXPECT_EQ(login.message().translated(), "Enter the code");
    TaskRequestLogin2FA otp({"7.0", emu().url(), "local", "alice", "123456", login.twoFactorState(), QString()});
    ASSERT_EQ(run(otp), 1);
    EXPECT_EQ(otp.token(), kToken);
    EXPECT_EQ(emu().requests().last().json().object().value("state").toString(), "emulator-state");
}

TEST_F(BrokerScenario, AsyncEnableEndsDoneOrFailed)
{
    struct Case { const char *scenario; bool failed; };
    for (const Case &c : {Case{"async-enable-done", false}, Case{"async-enable-failed", true}}) {
        SCOPED_TRACE(c.scenario);
        ASSERT_TRUE(emu().reset());
        ASSERT_TRUE(emu().applyScenario(QString::fromLatin1(c.scenario)));
        TaskRequestEnableAsync start({"7.0", emu().url(), QString(), "wp-1", "tr-1", kToken, QString(), QString()});
        ASSERT_EQ(run(start), 1);
        EXPECT_FALSE(start.isFailed());
        EXPECT_TRUE(start.ticket().isEmpty());
        EXPECT_EQ(start.message(), "Preparing");
        int polls = 0;
        bool done = false;
        bool failed = false;
        while (!done && !failed && polls < 5) {
            TaskRequestEnableAsync poll({"7.0", emu().url(), start.uuid(), "wp-1", "tr-1", kToken, QString(), QString()});
            ASSERT_EQ(run(poll), 1);
            EXPECT_GE(poll.delay(), 1);
            ++polls;
            failed = poll.isFailed();
            done = !poll.ticket().isEmpty() && !poll.scrambler().isEmpty();
        }
        EXPECT_EQ(polls, 2);
        EXPECT_EQ(failed, c.failed);
        EXPECT_EQ(done, !c.failed);
    }
}

TEST_F(BrokerScenario, AsyncEnableMissingFallsBackToTheSyncCall)
{
    ASSERT_TRUE(emu().applyScenario(QStringLiteral("async-enable-missing")));
    TaskRequestEnableAsync start({"7.0", emu().url(), QString(), "wp-1", "tr-1", kToken, QString(), QString()});
    ASSERT_EQ(run(start), 1);
    EXPECT_EQ(start.httpStatusCode(), 404);
    TaskRequestEnable enable({"7.0", emu().url(), "wp-1", "tr-1", kToken, QString(), QString()});
    ASSERT_EQ(run(enable), 1);
    EXPECT_EQ(enable.ticket(), kTicket);
}

TEST_F(BrokerScenario, ExpiredSessionThenForbidden)
{
    ASSERT_TRUE(emu().applyScenario(QStringLiteral("expired-session")));
    TaskRequestWorkplaces first({"7.0", emu().url(), kToken, QString(), QString()});
    EXPECT_EQ(run(first), 102);
    EXPECT_FALSE(first.isForbidden());
    EXPECT_EQ(first.errorText().translated(), "Session expired");
    TaskRequestWorkplaces second({"7.0", emu().url(), kToken, QString(), QString()});
    EXPECT_EQ(run(second), 1);
    EXPECT_EQ(second.workplaces().size(), 2);

    ASSERT_TRUE(emu().applyScenario(QStringLiteral("forbidden")));
    TaskRequestWorkplaces third({"7.0", emu().url(), kToken, QString(), QString()});
    EXPECT_EQ(run(third), 102);
    EXPECT_TRUE(third.isForbidden());
}

TEST_F(BrokerScenario, WrongPasswordAndBrokenConnectionInfo)
{
    ASSERT_TRUE(emu().applyScenario(QStringLiteral("wrong-password")));
    TaskRequestLogin login({"7.0", emu().url(), "local", "alice", "bad", {}});
    ASSERT_EQ(run(login), 1);
    EXPECT_TRUE(login.isFailed());
    EXPECT_EQ(login.errorText().untranslated(), "Invalid credentials.");

    ASSERT_TRUE(emu().applyScenario(QStringLiteral("connection-html-500")));
    TaskRequestConnectionInfo html({"7.0", emu().url(), QString(), kTicket, kScrambler});
    EXPECT_EQ(run(html), 103);
    EXPECT_EQ(html.errorDetail(), "Server error.");

    ASSERT_TRUE(emu().applyScenario(QStringLiteral("connection-json-500")));
    TaskRequestConnectionInfo json({"7.0", emu().url(), QString(), kTicket, kScrambler});
    EXPECT_EQ(run(json), 1);
    EXPECT_TRUE(json.hasError());
    EXPECT_EQ(json.errorDetail(), "Broker failure");
}

TEST_F(BrokerScenario, NotReadyThenReady)
{
    ASSERT_TRUE(emu().applyScenario(QStringLiteral("not-ready")));
    TaskRequestPreconnectionInfo first({"7.0", emu().url(), QString(), kTicket, kScrambler, false});
    ASSERT_EQ(run(first), 1);
    EXPECT_TRUE(first.hasError() && first.isRetryable());
    TaskRequestPreconnectionInfo second({"7.0", emu().url(), QString(), kTicket, kScrambler, false});
    ASSERT_EQ(run(second), 1);
    EXPECT_FALSE(second.hasError());
}

TEST_F(BrokerScenario, SlowBrokerAndUnknownScenarios)
{
    ASSERT_TRUE(emu().setLatency(600));
    NetworkRequest::setDefaultTransferTimeout(200);
    TaskRequestApiDiscover slow(emu().url());
    EXPECT_EQ(run(slow), 104);
    NetworkRequest::setDefaultTransferTimeout(5000);
    TaskRequestApiDiscover patient(emu().url());
    EXPECT_EQ(run(patient), 1);

    EXPECT_FALSE(emu().applyScenario(QStringLiteral("no-such-case")));
    ASSERT_TRUE(emu().setApiVersion(QStringLiteral("4.3")));
    EXPECT_FALSE(emu().applyScenario(QStringLiteral("second-factor"))) << "4.3 has no second-factor call";
}

} // namespace
