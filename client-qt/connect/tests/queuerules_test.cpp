// Every rule by which opening a workplace changes its own step queue while
// it runs: one row per rule. Each row opens a workplace against the broker
// emulator, waits for the step that applies the rule and reads the queue it
// left behind, then stops the opening.
#include "connecttesting_support.h"

#include <QJsonArray>
#include <QMetaEnum>

#include <functional>
#include <memory>

using namespace connecttesting;
using namespace connecttesting::paths;
using signintesting::runTask;
using taskrequesttesting::LogFile;
using Reply = BrokerEmulator::Reply;
using W = TaskWorkplaceConnect;

namespace {


/** The opening with only the given steps queued at the start. */
class QueuedOpening : public TaskWorkplaceConnect
{
public:
    QueuedOpening(const WorkplaceParams &params, const QList<int> &queue) : TaskWorkplaceConnect(params), m_queue(queue) {}
    QList<int> steps() const override { return m_queue; }

private:
    QList<int> m_queue;
};

QStringList names(const QList<int> &steps)
{
    const QMetaEnum e = QMetaEnum::fromType<W::Step>();
    QStringList list;
    for (int s : steps)
        list << QString::fromLatin1(e.valueToKey(s));
    return list;
}

QJsonObject job(const QString &status, bool withTicket)
{
    QJsonObject o{{"uuid", "job-1"}, {"service", "wp-1"}, {"transport", "tr-1"}, {"status", status},
                  {"delay", 1}, {"message", "Preparing"}};
    if (withTicket) {
        o.insert("ticket", BrokerEmulator::Ticket);
        o.insert("scrambler", BrokerEmulator::Scrambler);
    }
    return o;
}

Reply failed() { return Reply::json(500, QJsonObject{{"detail", "Broker failure"}}); }

QJsonObject rdpConnection(bool reconnectToken = true)
{
    QJsonObject o{{"host", "127.0.0.1"}, {"port", "3389"}, {"proxy", ""}, {"transport", "RDPTransport"},
                  {"transportParams", QJsonObject{{"username", ""}, {"password", ""}}}};
    if (reconnectToken)
        o.insert("reconnectToken", "emulator-reconnect-token");
    return o;
}

struct Env {
    BrokerEmulator &emu;
    SignedIn *signedIn;
};

/** One rule: how to get there, where it applies and what the queue holds afterwards. */
struct Rule {
    const char *name;
    std::function<W *(Env &)> open;     // scripts the emulator and makes the opening
    int step;                           // the step (or reply handler's step) that applies the rule
    int occurrence;                     // which run of that step
    QList<int> front;                   // the queue starts with these afterwards
    QList<int> absent = {};             // and holds none of these
    QList<int> present = {};            // but all of these
    // Called after every finished step (before the check): moves the opening
    // into the state a rule needs.
    std::function<void(W &task, int step, int count)> steer = nullptr;
};

W *workplace(Env &env, int transport = 0) { return new W(env.signedIn->params(transport)); }

W *rdpWorkplace(Env &env)
{
    env.emu.route("GET", kPreconnection).reply(200, QJsonObject{{"protocol", "RDPTransport"}, {"retryable", false}});
    env.emu.route("GET", kConnection).reply(200, rdpConnection());
    env.signedIn->server->setUseKestravonViewerForRdp(false);
    return workplace(env, 1);
}

W *launchUrl(Env &env)
{
    return new W(W::Params{env.emu.url(), BrokerEmulator::Ticket, BrokerEmulator::Scrambler, {"7.0"}});
}

QList<Rule> rules()
{
    return {
        // CheckServerVersion -------------------------------------------------
        {"server version: servers from 4.1 on keep the pre-connection and connection steps "
         "(older ones are refused by the minimum version first)",
         [](Env &env) { return workplace(env); }, W::CheckServerVersion, 1, {W::CheckTransport},
         {}, {W::RequestPreconnectionInfo, W::RequestConnectionInfo, W::SSA, W::SSO}},
        {"server version: no client-version steps outside 3.3 to 4.3", [](Env &env) { return workplace(env); },
         W::CheckServerVersion, 1, {W::CheckTransport}, {W::RequestClientVersion, W::CheckClientVersion}},
        // CheckClientVersion --------------------------------------------------------
        {"client version: no CheckTransport without a transport type",
         [](Env &env) {
             env.signedIn->spice->setApiVersion(QStringLiteral("4.2"));
             W::WorkplaceParams p = env.signedIn->params();
             p.transport = WorkplaceTransport(QStringLiteral("tr-1"), QStringLiteral("SPICE"), QString());
             return new QueuedOpening(p, {W::CheckClientVersion, W::CheckTransport, W::OpenViewer});
         },
         W::CheckClientVersion, 1, {W::OpenViewer}, {W::CheckTransport}},
        // Enabling ---------------------------------------------------------------------
        {"enable: the first refusal signs in again, then enables again",
         [](Env &env) {
             env.emu.route("POST", kEnableAsync).reply(401, QJsonObject{{"detail", "Token expired"}});
             return workplace(env);
         },
         W::RequestEnable, 1, {W::Login, W::RequestEnable, W::RequestPreconnectionInfo}},
        {"enable: a failed request asks to retry the enable",
         [](Env &env) {
             env.emu.route("POST", kEnableAsync).reply(404, QJsonObject{{"detail", "Not found"}});
             env.emu.route("GET", kEnable).reply(failed());
             return workplace(env);
         },
         W::RequestEnable, 2, {W::ShowErrorMessage, W::RequestEnable, W::RequestPreconnectionInfo}},
        {"enable: a refusal after the re-login asks to retry the re-login and the enable",
         [](Env &env) {
             env.emu.route("POST", kEnableAsync).reply(401, QJsonObject{{"detail", "Token expired"}});
             return workplace(env);
         },
         W::RequestEnable, 2, {W::ShowErrorMessage, W::Login, W::RequestEnable, W::RequestPreconnectionInfo}},
        {"enable: the broker's job still runs: wait, then ask again",
         [](Env &env) {
             env.emu.route("POST", kEnableAsync).reply(201, job("running", false));
             return workplace(env);
         },
         W::RequestEnable, 1, {W::WaitForRetry, W::RequestEnable, W::RequestPreconnectionInfo}},
        {"enable: a broker without asynchronous enable is enabled synchronously",
         [](Env &env) {
             env.emu.route("POST", kEnableAsync).reply(404, QJsonObject{{"detail", "Not found"}});
             return workplace(env);
         },
         W::RequestEnable, 1, {W::RequestEnable, W::RequestPreconnectionInfo}},
        // Re-login ------------------------------------------------------------------------
        {"re-login: a failed request asks to retry the re-login",
         [](Env &env) {
             env.emu.route("POST", kEnableAsync).reply(401, QJsonObject{{"detail", "Token expired"}});
             env.emu.route("POST", kLogin).reply(failed());
             return workplace(env);
         },
         W::Login, 1, {W::ShowErrorMessage, W::Login, W::RequestEnable}},
        // Failed requests ask to retry the request -----------------------------------
        {"retry: API discovery",
         [](Env &env) {
             env.emu.route("GET", "/api/discover").reply(failed());
             return launchUrl(env);
         },
         W::RequestApiDiscover, 1, {W::ShowErrorMessage, W::RequestApiDiscover, W::CheckServerVersion}},
        {"retry: client version",
         [](Env &env) {
             env.emu.route("GET", "/rest/client").reply(failed());
             env.signedIn->spice->setApiVersion(QStringLiteral("4.2"));
             return new QueuedOpening(env.signedIn->params(), {W::RequestClientVersion, W::CheckClientVersion});
         },
         W::RequestClientVersion, 1, {W::ShowErrorMessage, W::RequestClientVersion, W::CheckClientVersion}},
        {"retry: server settings of a launch URL",
         [](Env &env) {
             env.emu.route("GET", kSettings).reply(failed());
             return launchUrl(env);
         },
         W::RequestSettings, 1, {W::ShowErrorMessage, W::RequestSettings}},
        {"retry: pre-connection information",
         [](Env &env) {
             env.emu.route("GET", kPreconnection).reply(failed());
             return workplace(env);
         },
         W::RequestPreconnectionInfo, 1, {W::ShowErrorMessage, W::RequestPreconnectionInfo, W::RequestConnectionInfo}},
        // Pre-connection information ---------------------------------------------------------
        {"pre-connection: the workplace is being prepared: wait, then ask again",
         [](Env &env) {
             env.emu.route("GET", kPreconnection).reply(200, QJsonObject{{"protocol", "KSTVSPICETransport"},
                                                                          {"retryable", true}});
             return workplace(env);
         },
         W::RequestPreconnectionInfo, 1, {W::WaitForRetry, W::RequestPreconnectionInfo}},
        {"pre-connection: a kind the broker describes by connection information drops the script steps",
         [](Env &env) { return workplace(env); }, W::RequestPreconnectionInfo, 1, {W::CheckTransport},
         {W::RequestTransportData, W::ParseTransportData}, {W::RequestConnectionInfo, W::SSA, W::SSO}},
        {"pre-connection: SPICETransport takes the script path and drops the connection-information steps",
         [](Env &env) {
             env.emu.route("GET", kPreconnection).reply(200, QJsonObject{{"protocol", "SPICETransport"},
                                                                          {"retryable", false}});
             return workplace(env);
         },
         W::RequestPreconnectionInfo, 1, {W::CheckTransport}, {W::RequestConnectionInfo, W::SSA, W::SSO},
         {W::RequestTransportData, W::ParseTransportData}},
        {"pre-connection: the ticket heartbeat starts next", [](Env &env) { return rdpWorkplace(env); },
         W::RequestPreconnectionInfo, 1,
         {W::CheckTransport, W::PreconnectionInfoHeartbeatStart, W::RequestConnectionInfo}},
        {"pre-connection: credentials missing: the password dialog before the connection information",
         [](Env &env) {
             env.signedIn->server->connection()->setWorkplacePassword(QString());
             return rdpWorkplace(env);
         },
         W::RequestPreconnectionInfo, 1,
         {W::CheckTransport, W::PreconnectionInfoHeartbeatStart, W::ShowPasswordDialog, W::RequestConnectionInfo}},
        {"pre-connection: a launch URL reads the server's client settings",
         [](Env &env) { return launchUrl(env); }, W::RequestPreconnectionInfo, 1, {W::CheckTransport, W::RequestSettings}},
        {"pre-connection: the own viewer is looked for and reported first",
         [](Env &env) { return workplace(env); }, W::RequestPreconnectionInfo, 1,
         {W::CheckTransport, W::FindExecutable, W::SendComponentInfo, W::PreconnectionInfoHeartbeatStart}},
        {"pre-connection: the transport is checked again with the broker's protocol",
         [](Env &env) { return rdpWorkplace(env); }, W::RequestPreconnectionInfo, 1, {W::CheckTransport}},
        // Ticket heartbeat ----------------------------------------------------------------------
        {"heartbeat start: stopped again before a queued component report",
         [](Env &env) { return workplace(env); }, W::PreconnectionInfoHeartbeatStart, 1,
         {W::InterruptPreconnectionInfoHeartbeat, W::SendComponentInfo, W::RequestConnectionInfo},
         {},
         {},
         [](W &task, int step, int count) {
             if (step == W::FindExecutable && count == 1)
                 task.setQueuedSteps({W::PreconnectionInfoHeartbeatStart, W::SendComponentInfo, W::RequestConnectionInfo,
                                      W::OpenViewer});
         }},
        {"heartbeat start: else stopped before the connection information",
         [](Env &env) { return rdpWorkplace(env); }, W::PreconnectionInfoHeartbeatStart, 1,
         {W::InterruptPreconnectionInfoHeartbeat, W::RequestConnectionInfo}},
        {"component report while the heartbeat runs: stop it, then report",
         [](Env &env) { return workplace(env); }, W::SendComponentInfo, 2,
         {W::InterruptPreconnectionInfoHeartbeat, W::SendComponentInfo, W::RequestConnectionInfo},
         {},
         {},
         [](W &task, int step, int count) {
             if (step == W::PreconnectionInfoHeartbeatStart && count == 1)
                 task.setQueuedSteps({W::SendComponentInfo, W::RequestConnectionInfo, W::OpenViewer});
         }},
        {"component report: the heartbeat starts again right after it",
         [](Env &env) { return workplace(env); }, W::SendComponentInfo, 1,
         {W::PreconnectionInfoHeartbeatStart, W::PreconnectionInfoHeartbeatStart}},
        {"connection information while the heartbeat runs: stop it, then ask",
         [](Env &env) { return rdpWorkplace(env); }, W::RequestConnectionInfo, 1,
         {W::InterruptPreconnectionInfoHeartbeat, W::RequestConnectionInfo, W::OpenViewer},
         {},
         {},
         [](W &task, int step, int count) {
             if (step == W::PreconnectionInfoHeartbeatStart && count == 1)
                 task.setQueuedSteps({W::RequestConnectionInfo, W::OpenViewer});
         }},
        // Viewer side ---------------------------------------------------------------------------
        {"connection information: a failed request starts again from the pre-connection information",
         [](Env &env) {
             W *task = rdpWorkplace(env);
             env.emu.route("GET", kConnection).reply(failed());
             return task;
         },
         W::RequestConnectionInfo, 1, {W::ShowErrorMessage, W::RequestPreconnectionInfo}},
        {"connection information: a terminal provider this client cannot serve: check the transport again",
         [](Env &env) {
             QJsonObject ci = rdpConnection();
             ci.insert("transport", "TerminalTransport");
             ci.insert("transportParams", QJsonObject{{"provider_type", "citrix"}});
             W *task = rdpWorkplace(env);
             env.emu.route("GET", kConnection).reply(200, ci);
             return task;
         },
         W::RequestConnectionInfo, 1, {W::CheckTransport, W::FindExecutable}},
        {"connection information: no agent and no SSA addresses: no sign-on at the agent",
         [](Env &env) { return rdpWorkplace(env); }, W::RequestConnectionInfo, 1, {W::FindExecutable},
         {W::SSA, W::SSO}},
        {"connection information: without a reconnect token nothing is renewed",
         [](Env &env) {
             W *task = rdpWorkplace(env);
             env.emu.route("GET", kConnection).reply(200, rdpConnection(false));
             return task;
         },
         W::RequestConnectionInfo, 1, {W::FindExecutable, W::OpenViewer}, {W::RequestReconnect}},
        {"transport data: the workplace is being prepared: wait, then ask again",
         [](Env &env) {
             env.emu.applyScenario("legacy-script-not-ready");
             return workplace(env);
         },
         W::RequestTransportData, 1, {W::WaitForRetry, W::RequestTransportData, W::ParseTransportData}},
        {"transport data: a failed request asks to retry it",
         [](Env &env) {
             env.emu.applyScenario("legacy-script");
             env.emu.route("GET", kTransportData).reply(failed());
             return workplace(env);
         },
         W::RequestTransportData, 1, {W::ShowErrorMessage, W::RequestTransportData, W::ParseTransportData}},
        {"session sign-on: the agent refuses: only the message is left",
         [](Env &env) {
             QUrl agent = env.emu.url();
             agent.setPath(QStringLiteral("/agent/v1/ssa"));
             QJsonObject ci = rdpConnection();
             ci.insert("transport", "KSTVSPICETransport");
             ci.insert("ssa", QJsonObject{{"api", agent.toString()}});
             env.emu.route("GET", kConnection).reply(200, ci);
             env.emu.route("POST", "/agent/v1/ssa").reply(403, QJsonObject{{"detail", "No session"}});
             return workplace(env);
         },
         W::SSA, 1, {W::ShowErrorMessage}, {W::OpenViewer, W::RequestReconnect}},
    };
}

TEST(WorkplaceConnectQueue, EveryRuleChangesTheQueueAsItShould)
{
    LogFile::instance().mark();
    BrokerEmulator &emu = signintesting::broker();
    ScriptedUi ui;
    AuthUi::setInstance(&ui);
    StubViewers viewers;
    viewers.add(QStringLiteral("pane-viewer"), QStringLiteral("pane-viewer 9.1.0"));
    viewers.add(QStringLiteral("xfreerdp3"), QStringLiteral("This is FreeRDP version 3.5.1 (n/a)"));
    for (const Rule &rule : rules()) {
        SCOPED_TRACE(rule.name);
        ASSERT_TRUE(emu.reset());
        ASSERT_TRUE(emu.setApiVersion("7.0"));
        ui.passwordAnswers.clear();
        SignedIn signedIn(emu);
        Env env{emu, &signedIn};
        std::unique_ptr<W> task(rule.open(env));
        QMap<int, int> counts;
        bool seen = false;
        QList<int> queue;
        QObject context;
        QObject::connect(task.get(), &Task::stepFinished, &context, [&](int step, int) {
            if (seen)
                return;
            const int count = ++counts[step];
            if (rule.steer)
                rule.steer(*task, step, count);
            if (step == rule.step && count == rule.occurrence) {
                seen = true;
                queue = task->queuedSteps();
                task->terminate(W::Cancelled);
            }
        });
        runTask(*task, nullptr, 30000);
        EXPECT_TRUE(seen) << "the step did not run often enough";
        if (!seen)
            continue;
        EXPECT_EQ(names(queue.mid(0, rule.front.size())), names(rule.front)) << names(queue).join(' ').toStdString();
        for (int step : rule.absent)
            EXPECT_FALSE(queue.contains(step)) << names({step}).join(' ').toStdString();
        for (int step : rule.present)
            EXPECT_TRUE(queue.contains(step)) << names({step}).join(' ').toStdString();
    }
    AuthUi::setInstance(nullptr);
}

} // namespace
