// The running-viewer check of the workplace opening over the real bus
// service program: a scripted viewer on raw ZeroMQ sockets answers the
// client's "viewer/getInfo" the way a running viewer does.
#include "connecttesting_support.h"

#include "bus/kestravonbus.h"
#include "connect/taskworkplacesconnect.h"

#include "bus_service_support.h"

#include <QJsonDocument>
#include <QUuid>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <zmq.hpp>

using namespace connecttesting;
using namespace connecttesting::paths;
using namespace std::chrono_literals;
using bustest::BusPeer;
using bustest::tcp;
using signintesting::runTask;
using taskrequesttesting::LogFile;
using W = TaskWorkplaceConnect;

namespace {

const char kSession[] = "7";

bool waitEvents(const std::function<bool()> &condition, std::chrono::milliseconds timeout = 10s)
{
    return testkit::waitUntil(
        [&] {
            QCoreApplication::processEvents();
            return condition();
        },
        timeout);
}

std::string envelope(const QString &from, const char *rpc, const QJsonObject &data)
{
    QJsonObject o{{"data", data},
                  {"from_id", from},
                  {"from_name", "viewer"},
                  {"id", QUuid::createUuid().toString()},
                  {"ret_topic", QStringLiteral("to/%1/viewer/%2/").arg(QLatin1String(kSession), from)},
                  {"rpc", rpc}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// The bus service program for the whole test program, and the client's bus
// object joined to it.
class BusEnvironment : public bustest::ServiceEnvironment {
public:
    BusEnvironment() : ServiceEnvironment(KSTV_QBUS_PROGRAM, "kstv-connect-bus") {}
    void SetUp() override
    {
        bustest::ServiceEnvironment::SetUp();
        if (failed())
            return;
        setenv("KSTV_SESSION_ID", kSession, 1);
        KestravonBUS *bus = KestravonBUS::instance();
        bus->setEndpoints(tcp(pubPort), tcp(subPort));
        bus->start();
        ASSERT_TRUE(bus->isRunning());
    }
    void TearDown() override
    {
        KestravonBUS::instance(false);
        unsetenv("KSTV_SESSION_ID");
        bustest::ServiceEnvironment::TearDown();
    }
};

BusEnvironment *busEnv = static_cast<BusEnvironment *>(::testing::AddGlobalTestEnvironment(new BusEnvironment));

// A running viewer as seen on the bus: it answers every "viewer/getInfo" sent
// to all viewers of the session with the scripted records, from a thread of
// its own, at once or when released.
class ScriptedViewers {
public:
    explicit ScriptedViewers(const QList<QJsonObject> &answers, bool hold = false)
        : m_answers(answers),
          m_hold(hold),
          m_peer(m_ctx, tcp(busEnv->pubPort), tcp(busEnv->subPort),
                 {std::string("to/") + kSession + "/viewer/all/"})
        {
        }
    ~ScriptedViewers()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    // Both directions work before the scripted answers start: requests of the
    // client reach the viewer, and what the viewer sends reaches the client.
    ::testing::AssertionResult connect()
    {
        KestravonBUS *bus = KestravonBUS::instance();
        const bool down = waitEvents([&] {
            bus->getInfo();
            return bool(m_peer.recv(20ms));
        });
        if (!down)
            return ::testing::AssertionFailure() << "client to viewer";
        QSignalSpy byes(bus, &KestravonBUS::receivedAllBye);
        const std::string topic = std::string("from/") + kSession + "/viewer/all/";
        const bool up = waitEvents([&] {
            m_peer.send({topic, envelope(QStringLiteral("probe"), "all/bye", {})});
            return !byes.isEmpty();
        });
        if (!up)
            return ::testing::AssertionFailure() << "viewer to client";
        // Probes still on their way either direction are read before the
        // scripted answers start; the client's own are answered by nobody.
        const QString sentinel = QUuid::createUuid().toString();
        m_peer.send({topic, envelope(sentinel, "all/bye", {})});
        const bool settled = waitEvents([&] {
            for (const QList<QVariant> &args : byes)
                if (args.at(0).value<KestravonBUS::AllBye>().from_id == sentinel)
                    return true;
            return false;
        });
        m_peer.drain();
        if (!settled)
            return ::testing::AssertionFailure() << "probes settled";
        m_thread = std::thread([this] { answer(); });
        return ::testing::AssertionSuccess();
    }

    void release() { m_released = true; }
    int requests() const { return m_requests; }

private:
    void answer()
    {
        const std::string reply = std::string("to/") + kSession + "/client/all/";
        while (!m_stop) {
            auto frames = m_peer.recv(20ms);
            if (!frames || frames->size() != 2)
                continue;
            const QJsonObject request = QJsonDocument::fromJson(QByteArray::fromStdString((*frames)[1])).object();
            if (request.value("rpc").toString() != QLatin1String("viewer/getInfo"))
                continue;
            ++m_requests;
            while (m_hold && !m_released && !m_stop)
                std::this_thread::sleep_for(5ms);
            int n = 0;
            for (const QJsonObject &data : m_answers)
                m_peer.send({reply, envelope(QStringLiteral("{viewer-%1}").arg(++n), "viewer/retInfo", data)});
        }
    }

    zmq::context_t m_ctx;
    QList<QJsonObject> m_answers;
    bool m_hold;
    std::atomic<bool> m_released{false};
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    BusPeer m_peer;
    std::thread m_thread;
};

class FindViewer : public OpeningTest {
protected:
    static W::WorkplaceParams params(const SignedIn &s, int checkWindow = W::defaultViewerCheckWindow)
    {
        W::WorkplaceParams p = s.params();
        p.findViewer = true;
        p.viewerCheckWindow = checkWindow;
        return p;
    }
    static QJsonObject info(const QString &serverUrl, const QString &workplace, const QString &user,
                            const QString &transport)
    {
        return QJsonObject{{"serverUrl", serverUrl},
                           {"workplaceID", workplace},
                           {"connectedUser", user},
                           {"transportID", transport}};
    }
};

TEST_F(FindViewer, TheCheckWindowIsATenthOfASecond)
{
    // What the program opens with: a single opening, through the sign-in's
    // hook or the list, and several at once.
    EXPECT_EQ(W::WorkplaceParams().viewerCheckWindow, 100);
    EXPECT_EQ(TaskWorkplacesConnect::Params().viewerCheckWindow, 100);
}

// What the running viewers answer decides whether a second viewer starts.
// The window is widened so that a loaded machine still sees every answer in
// time; the answers themselves come at once.
TEST_F(FindViewer, ARunningViewerOfTheSameWorkplaceAndUserEndsTheOpening)
{
    SignedIn s(emu());
    const QString url = s.server->fullUrl().toString();
    struct Row {
        const char *name;
        QList<QJsonObject> answers;
        bool found;
    };
    const QList<Row> rows{
        {"same workplace, user and transport", {info(url, "wp-1", "user", "tr-1")}, true},
        {"another transport of the same workplace", {info(url, "wp-1", "user", "tr-2")}, true},
        {"the second of two viewers", {info(url, "wp-2", "user", "tr-1"), info(url, "wp-1", "user", "tr-1")}, true},
        {"another workplace", {info(url, "wp-2", "user", "tr-1")}, false},
        {"another user", {info(url, "wp-1", "someone", "tr-1")}, false},
        {"the user in other letter case", {info(url, "wp-1", "User", "tr-1")}, false},
        {"another server", {info("http://127.0.0.2:1", "wp-1", "user", "tr-1")}, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(emu().clearRequests());
        LogFile::instance().mark();
        QFile::remove(viewers.path("pane-viewer") + ".args");
        // A found viewer ends the window at once; the others wait it out.
        ScriptedViewers running(row.answers);
        ASSERT_TRUE(running.connect());

        W task(params(s, row.found ? 30000 : 4000));
        QList<int> steps;
        QList<QPair<int, int>> finished;
        QObject::connect(&task, &Task::stepFinished, &task, [&](int step, int result) { finished << qMakePair(step, result); });
        EXPECT_EQ(runTask(task, &steps, 60000), int(Task::Success));
        EXPECT_EQ(running.requests(), 1);
        const QStringList checks = LogFile::instance().lines("Viewer check:");
        EXPECT_EQ(checks.size(), row.answers.size()) << checks.join('\n').toStdString();
        if (!checks.isEmpty()) {
            const QJsonObject a = row.answers.first();
            EXPECT_TRUE(checks.first().contains(QStringLiteral("Viewer check: Office desktop, %1, %2, %3, %4")
                                                    .arg(a.value("serverUrl").toString(), a.value("workplaceID").toString(),
                                                         a.value("connectedUser").toString(),
                                                         a.value("transportID").toString())))
                << checks.first().toStdString();
        }
        if (row.found) {
            EXPECT_EQ(LogFile::instance().lines("Viewer found for Office desktop").size(), 1);
            EXPECT_EQ(steps.last(), int(W::FindViewer)) << "nothing runs after the check";
            EXPECT_EQ(task.viewerPid(), 0);
            EXPECT_TRUE(emu().requests("POST", kEnableAsync).isEmpty());
            EXPECT_FALSE(QFileInfo::exists(viewers.path("pane-viewer") + ".args"));
        } else {
            EXPECT_TRUE(LogFile::instance().lines("Viewer found").isEmpty());
            EXPECT_TRUE(finished.contains(qMakePair(int(W::FindViewer), int(Task::Failure))));
            EXPECT_EQ(steps.last(), int(W::OpenViewer));
            EXPECT_GT(task.viewerPid(), 0);
            EXPECT_EQ(emu().requests("POST", kEnableAsync).size(), 1);
            EXPECT_FALSE(viewers.waitArgs(QStringLiteral("pane-viewer")).isEmpty());
        }
        EXPECT_TRUE(ui.messages.isEmpty());
    }
}

TEST_F(FindViewer, WithoutAnAnswerTheOpeningGoesOnAfterTheWindow)
{
    SignedIn s(emu());
    ScriptedViewers running({});
    ASSERT_TRUE(running.connect());
    W task(params(s));
    QList<QPair<int, int>> finished;
    QObject::connect(&task, &Task::stepFinished, &task, [&](int step, int result) { finished << qMakePair(step, result); });
    EXPECT_EQ(runTask(task, nullptr, 60000), int(Task::Success));
    // Nobody answers, so the request may still be on its way to the viewer.
    EXPECT_TRUE(testkit::waitUntil([&] { return running.requests() > 0; }, 10s));
    EXPECT_EQ(running.requests(), 1);
    EXPECT_TRUE(finished.contains(qMakePair(int(W::FindViewer), int(Task::Failure))));
    EXPECT_GT(task.viewerPid(), 0);
    EXPECT_FALSE(viewers.waitArgs(QStringLiteral("pane-viewer")).isEmpty());
}

TEST_F(FindViewer, AnAnswerAfterTheWindowIsIgnored)
{
    SignedIn s(emu());
    ScriptedViewers running({info(s.server->fullUrl().toString(), "wp-1", "user", "tr-1")}, true);
    ASSERT_TRUE(running.connect());
    W task(params(s));
    QSignalSpy answers(KestravonBUS::instance(), &KestravonBUS::receivedViewerInfo);
    bool delivered = false;
    // The matching answer is let go only once the check has given up, and
    // the opening goes on only after the client has received it.
    QObject::connect(&task, &Task::stepStarting, &task, [&](int step) {
        if (step != W::CheckServerVersion)
            return;
        running.release();
        delivered = answers.wait(30000) || !answers.isEmpty();
    });
    EXPECT_EQ(runTask(task, nullptr, 60000), int(Task::Success));
    EXPECT_TRUE(delivered);
    EXPECT_TRUE(LogFile::instance().lines("Viewer check:").isEmpty());
    EXPECT_TRUE(LogFile::instance().lines("Viewer found").isEmpty());
    EXPECT_GT(task.viewerPid(), 0);
    EXPECT_FALSE(viewers.waitArgs(QStringLiteral("pane-viewer")).isEmpty());
}

// Reopening several workplaces of a roaming session: the one a viewer
// still shows is not opened twice, the others open one after another.
TEST_F(FindViewer, OpeningSeveralWorkplacesSkipsTheOneAlreadyShown)
{
    SignedIn s(emu());
    auto *second = new Workplace(QStringLiteral("wp-2"), s.server);
    second->setParent(&s.parent);
    second->setName(QStringLiteral("Lab desktop"));
    second->setTransports({WorkplaceTransport("tr-3", "SPICE", "KSTVSPICETransport")});
    // The viewer shows the second workplace; the window must also let the
    // first opening's check run out.
    ScriptedViewers running({info(s.server->fullUrl().toString(), "wp-2", "user", "tr-3")});
    ASSERT_TRUE(running.connect());

    TaskWorkplacesConnect::Params p;
    p.workplaces = {s.spice, second};
    p.findViewer = true;
    p.viewerCheckWindow = 4000;
    TaskWorkplacesConnect task(p);
    EXPECT_EQ(runTask(task, nullptr, 60000), int(Task::Success));
    EXPECT_EQ(running.requests(), 2);
    EXPECT_EQ(LogFile::instance().lines("Viewer found for Lab desktop").size(), 1);
    EXPECT_TRUE(LogFile::instance().lines("Viewer found for Office desktop").isEmpty());
    const QList<BrokerEmulator::Request> enables = emu().requests("POST", kEnableAsync);
    ASSERT_EQ(enables.size(), 1);
    EXPECT_EQ(enables.at(0).json().object().value("service").toString(), QStringLiteral("wp-1"));
    EXPECT_EQ(LogFile::instance().lines("STARTED").size(), 1);
    EXPECT_FALSE(viewers.waitArgs(QStringLiteral("pane-viewer")).isEmpty());
}

TEST_F(FindViewer, WithoutTheBusTheOpeningGoesOn)
{
    SignedIn s(emu());
    KestravonBUS::instance()->stop();
    W task(params(s));
    const int result = runTask(task, nullptr, 60000);
    KestravonBUS::instance()->start();
    EXPECT_EQ(result, int(Task::Success));
    EXPECT_GT(task.viewerPid(), 0);
}

} // namespace
