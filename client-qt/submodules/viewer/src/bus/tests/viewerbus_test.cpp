// The viewer on the bus: a viewer program (the real application object and
// bus part) against the real bus service program, seen through the client's
// real bus object, running-viewer list and connection center, and through a
// raw bus peer for the envelope details.
#include "mainwindow/connectioncenterdialog.h"
#include "mainwindow/viewers.h"
#include "mainwindow/viewersmodel.h"

#include "bus/kestravonbus.h"

#include "bus_service_support.h"
#include "wsproxy/tests/wsproxy_peers.h"
#include "testing/qttestmain.h"

#include <testkit/testkit.h>

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QUuid>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using namespace std::chrono_literals;
using bustest::BusPeer;
using bustest::Frames;
using bustest::tcp;

namespace {

// How long a wait for the viewer program may take: a sanitizer build on a loaded
// machine takes many seconds to start it.
constexpr std::chrono::milliseconds kViewerWait = 90s;

bool pumpUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout = kViewerWait)
{
    return testkit::waitUntil([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return condition();
    }, timeout);
}

class Environment : public bustest::ServiceEnvironment {
public:
    Environment() : ServiceEnvironment(KSTV_QBUS_PROGRAM, "kstv-viewer-bus") {}
    void SetUp() override
    {
        bustest::ServiceEnvironment::SetUp();
        if (failed())
            return;
        setenv("KSTV_SESSION_ID", "2", 1);
        KestravonBUS *bus = KestravonBUS::instance(true);
        bus->setEndpoints(tcp(pubPort), tcp(subPort));
        bus->start();
        ASSERT_TRUE(bus->isRunning());
        ASSERT_EQ(KestravonBUS::busId().toStdString(), "2");
    }
    void TearDown() override
    {
        KestravonBUS::instance(true)->stop();
        bustest::ServiceEnvironment::TearDown();
    }
};

Environment *env = static_cast<Environment *>(::testing::AddGlobalTestEnvironment(new Environment));

// One viewer program on the bus of session 2.
struct ViewerProgram {
    explicit ViewerProgram(const std::string &gateway = std::string())
    {
        testkit::ChildProcess::Options options;
        options.env["QT_QPA_PLATFORM"] = "offscreen";
        options.env["HOME"] = env->dir->path();
        // A file of its own: a new program truncates its output file only once it
        // runs, and the previous program's "SESSION" line must not be read meanwhile.
        static int started = 0;
        out = env->dir->file("viewer-" + std::to_string(++started) + ".out");
        options.stdoutFile = out;
        std::vector<std::string> argv = {KSTV_VIEWER_BUS_HOST, tcp(env->pubPort), tcp(env->subPort), "2"};
        if (!gateway.empty())
            argv.push_back(gateway);
        process = testkit::ChildProcess(argv, options);
    }
    std::string out;
    testkit::ChildProcess process;
};

class ViewerOnBus : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (ConnectionCenterDialog *c = ConnectionCenterDialog::instance())
            delete c;
        Viewers::instance()->unwatch(&watcher);
        pumpUntil([] { return Viewers::instance()->viewers()->isEmpty(); }, 10s);
    }
    // The viewer that the list learned about, once it is there.
    Viewer *listed()
    {
        Viewer *found = nullptr;
        pumpUntil([&] {
            if (Viewers::instance()->viewers()->size() == 1)
                found = Viewers::instance()->viewers()->first();
            return found != nullptr && !found->getWorkplaceName().isEmpty();
        });
        return found;
    }
    QObject watcher;
};

TEST_F(ViewerOnBus, ConnectionCenterListsStirsAndLosesTheViewer)
{
    ConnectionCenterDialog *center = ConnectionCenterDialog::showDialog();
    ASSERT_NE(center, nullptr);
    ViewerProgram viewer;
    Viewer *v = listed();
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(pumpUntil([&] { return center->model()->rowCount() == 1; }));
    EXPECT_EQ(v->getServerUrl().toStdString(), "https://broker.example.test/");
    EXPECT_EQ(v->getWorkplaceID().toStdString(), "wp-42");
    EXPECT_EQ(v->getWorkplaceName().toStdString(), "Accounting desktop");
    EXPECT_EQ(v->getWorkplaceIdentifier().toStdString(), "session-7");
    EXPECT_EQ(v->getConnectedUser().toStdString(), "alice");
    EXPECT_EQ(v->getTransportID().toStdString(), "tr-7");
    EXPECT_EQ(v->getTransportName().toStdString(), "SPICE");
    EXPECT_EQ(v->getViewerVersion().toStdString(), "7.0.2.26257");
    EXPECT_FALSE(v->isFullScreenMode());
    const QString uuid = v->getUuid();

    KestravonBUS *bus = KestravonBUS::instance(true);
    QSignalSpy info(bus, &KestravonBUS::receivedViewerInfo);
    QSignalSpy full(bus, &KestravonBUS::receivedViewerFullInfo);
    ASSERT_TRUE(bus->getInfo(uuid));
    ASSERT_TRUE(pumpUntil([&] { return info.count() == 1; }));
    const auto answer = info.at(0).at(0).value<KestravonBUS::ViewerInfo>();
    EXPECT_EQ(answer.from_id, uuid);
    EXPECT_EQ(answer.workplaceID.toStdString(), "wp-42");
    EXPECT_EQ(answer.transportID.toStdString(), "tr-7");

    // Full screen and back: each switch answers with the mode after it.
    auto lastMode = [&] { return full.last().at(0).value<KestravonBUS::ViewerFullInfo>().isFullScreenMode; };
    full.clear();
    ASSERT_TRUE(bus->switchToFullScreen(uuid));
    ASSERT_TRUE(pumpUntil([&] { return !full.isEmpty() && lastMode(); }));
    EXPECT_TRUE(pumpUntil([&] { return v->isFullScreenMode(); }));
    full.clear();
    ASSERT_TRUE(bus->switchToWindowMode(uuid));
    ASSERT_TRUE(pumpUntil([&] { return !full.isEmpty() && !lastMode(); }));

    // Disconnect ends the program; its goodbye takes it off the list at once.
    QSignalSpy bye(bus, &KestravonBUS::receivedAllBye);
    ASSERT_TRUE(bus->disconnectViewer(uuid));
    EXPECT_EQ(viewer.process.wait(kViewerWait), 0);
    ASSERT_TRUE(pumpUntil([&] { return bye.count() >= 1; }));
    EXPECT_EQ(bye.first().at(0).value<KestravonBUS::AllBye>().from_id, uuid);
    EXPECT_TRUE(pumpUntil([&] { return center->model()->rowCount() == 0; }, 2s));
}

// A raw peer checks the envelope: answers on the request's ret_topic with
// id_req, a switch to the mode already in force answers nothing, and bad
// messages change nothing.
TEST_F(ViewerOnBus, EnvelopeOfAnswersAndIgnoredRequests)
{
    zmq::context_t ctx;
    const QString me = QUuid::createUuid().toString();
    const std::string myTopic = "to/2/client/" + me.toStdString() + "/";
    BusPeer peer(ctx, tcp(env->pubPort), tcp(env->subPort), {myTopic, "from/2/viewer/"});
    ViewerProgram viewer;
    auto request = [&](const std::string &topic, const char *rpc, const QString &id) {
        QJsonObject o{{"data", QJsonObject()}, {"from_id", me}, {"from_name", "client"}, {"id", id},
                      {"ret_topic", QString::fromStdString(myTopic)}, {"rpc", rpc}};
        peer.send({topic, QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString()});
    };
    auto next = [&](std::chrono::milliseconds timeout) -> QJsonObject {
        auto frames = peer.recv(timeout);
        if (!frames || frames->size() != 2)
            return QJsonObject();
        EXPECT_EQ((*frames)[0], myTopic);
        return QJsonDocument::fromJson(QByteArray::fromStdString((*frames)[1])).object();
    };
    // The viewer joins in the background: ask until it answers.
    QJsonObject answer;
    ASSERT_TRUE(testkit::waitUntil([&] {
        request("to/2/viewer/all/", "viewer/getInfo", "{req-1}");
        answer = next(300ms);
        return !answer.isEmpty();
    }, kViewerWait));
    EXPECT_EQ(answer.value("rpc").toString().toStdString(), "viewer/retInfo");
    EXPECT_EQ(answer.value("id_req").toString().toStdString(), "{req-1}");
    EXPECT_EQ(answer.value("from_name").toString().toStdString(), "viewer");
    const QString viewerId = answer.value("from_id").toString();
    EXPECT_EQ(viewerId.size(), 38);
    EXPECT_EQ(answer.value("ret_topic").toString(), "to/2/viewer/" + viewerId + "/");
    EXPECT_EQ(answer.value("data").toObject().value("connectedUser").toString().toStdString(), "alice");

    const std::string own = "to/2/viewer/" + viewerId.toStdString() + "/";
    // Malformed and unknown requests, then a window-mode switch while in window mode:
    // none of them is answered; the full information that follows is.
    peer.send({own});
    peer.send({own, "not json"});
    peer.send({own, "{}", "third"});
    request(own, "viewer/unknown", "{req-2}");
    request(own, "viewer/switchToWindowMode", "{req-3}");
    request(own, "viewer/getFullInfo", "{req-4}");
    // Late answers to the repeated getInfo may still come first.
    ASSERT_TRUE(testkit::waitUntil([&] {
        answer = next(200ms);
        const QString idReq = answer.value("id_req").toString();
        EXPECT_TRUE(idReq != "{req-2}" && idReq != "{req-3}") << idReq.toStdString();
        return idReq == "{req-4}";
    }, kViewerWait));
    EXPECT_EQ(answer.value("rpc").toString().toStdString(), "viewer/retFullInfo");
    EXPECT_EQ(answer.value("id_req").toString().toStdString(), "{req-4}");
    EXPECT_FALSE(answer.value("data").toObject().value("isFullScreenMode").toBool(true));
    EXPECT_TRUE(answer.value("data").toObject().value("isFullScreenMode").isBool());

    // The goodbye goes to everyone on from/2/viewer/all/ with empty data.
    request(own, "viewer/disconnect", "{req-5}");
    std::optional<Frames> bye;
    ASSERT_TRUE(testkit::waitUntil([&] {
        bye = peer.recv(200ms);
        return bye && (*bye)[0] == "from/2/viewer/all/";
    }, kViewerWait));
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString((*bye)[1])).object();
    EXPECT_EQ(o.value("rpc").toString().toStdString(), "all/bye");
    EXPECT_TRUE(o.value("data").toObject().isEmpty());
    EXPECT_FALSE(o.contains("id_req"));
    EXPECT_EQ(viewer.process.wait(kViewerWait), 0);
}

// With a gateway in the start settings the session is pointed at the
// viewer's own proxy, which carries it to the gateway.
TEST_F(ViewerOnBus, SessionIsPointedAtTheInViewerProxy)
{
    wsproxytest::EchoServer echo;
    wsproxytest::Gateway gateway(echo.port);
    ASSERT_TRUE(gateway.up);
    ViewerProgram viewer(gateway.url(false));
    std::string line;
    ASSERT_TRUE(testkit::waitUntil([&] {
        const std::string text = testkit::readFile(viewer.out);
        const size_t at = text.find("SESSION ");
        if (at == std::string::npos || text.find('\n', at) == std::string::npos)
            return false;
        line = text.substr(at, text.find('\n', at) - at);
        return true;
    }, kViewerWait));
    const QStringList parts = QString::fromStdString(line).split(' ');
    ASSERT_EQ(parts.size(), 3);
    EXPECT_EQ(parts[1].toStdString(), "127.0.0.1");
    const int port = parts[2].toInt();
    ASSERT_GT(port, 0);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::send(fd, "through", 7, MSG_NOSIGNAL), 7);
    std::string got;
    testkit::waitUntil([&] {
        char buf[16];
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0)
                got.append(buf, size_t(n));
        }
        return got.size() >= 7;
    }, kViewerWait);
    EXPECT_EQ(got, "through");
    close(fd);
    viewer.process.stop();
}

} // namespace

int main(int argc, char **argv)
{
    return runQtTestMain<QApplication>(argc, argv);
}
