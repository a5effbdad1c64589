// The client's bus object against the real bus service program, with
// scripted viewer peers on raw ZeroMQ sockets.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>

#include <chrono>
#include <cstdlib>
#include <memory>

#include <liblog/log.h>
#include <testkit/testkit.h>
#include <zmq.hpp>

#include "bus_service_support.h"
#include "bus/kestravonbus.h"

using namespace std::chrono_literals;
using bustest::BusPeer;
using bustest::Frames;
using bustest::tcp;

namespace {

int argc_ = 1;
char arg0_[] = "bus_kestravonbus_test";
char *argv_[] = {arg0_, nullptr};
QCoreApplication app(argc_, argv_);

bool waitEvents(const std::function<bool()> &condition, std::chrono::milliseconds timeout = 5s)
{
    return testkit::waitUntil([&] {
        QCoreApplication::processEvents();
        return condition();
    }, timeout);
}

std::string str(const QString &s)
{
    return s.toStdString();
}

// The bus service program and the log of this test program, shared by all
// tests of the suite.
class Environment : public bustest::ServiceEnvironment {
public:
    Environment() : ServiceEnvironment(KSTV_QBUS_PROGRAM, "kstv-client-bus") {}
    void SetUp() override
    {
        bustest::ServiceEnvironment::SetUp();
        if (failed())
            return;

        logPath = dir->file("client.log");
        log_params params;
        get_default_log_params(&params);
        params.path = logPath.c_str();
        params.level = LOG_CRITICAL | LOG_ERROR | LOG_WARNING | LOG_INFO | LOG_DEBUG;
        init_logger(&params);
    }
    void TearDown() override
    {
        deinit_logger();
        bustest::ServiceEnvironment::TearDown();
    }
    std::string logPath;
};

Environment *env = static_cast<Environment *>(::testing::AddGlobalTestEnvironment(new Environment));

// Log lines written since the mark.
class LogMark {
public:
    LogMark() : start(testkit::readFile(env->logPath).size()) {}
    std::string text() const { return testkit::readFile(env->logPath).substr(start); }
    bool has(const std::string &part) const { return text().find(part) != std::string::npos; }

private:
    size_t start;
};

// A scripted viewer, subscribed as a viewer of `session` would be.
struct Viewer {
    Viewer(zmq::context_t &ctx, const QString &session, const QString &peer)
        : id(peer),
          peer(ctx, tcp(env->pubPort), tcp(env->subPort),
               {"welcome/", str("to/" + session + "/viewer/all/"), str("to/" + session + "/viewer/" + id + "/"),
                str("from/" + session + "/client/all/")})
    {
    }
    QString id;
    BusPeer peer;
};

std::string envelope(const QString &from, const char *rpc, const QJsonObject &data, const QString &idReq = QString())
{
    QJsonObject o;
    o.insert("data", data);
    o.insert("from_id", from);
    o.insert("from_name", "viewer");
    o.insert("id", QUuid::createUuid().toString());
    if (!idReq.isEmpty())
        o.insert("id_req", idReq);
    o.insert("ret_topic", "to/2/viewer/" + from + "/");
    o.insert("rpc", rpc);
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

class ClientBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("KSTV_SESSION_ID", "2", 1);
        bus.reset(new KestravonBUS);
        bus->setEndpoints(tcp(env->pubPort), tcp(env->subPort));
        EXPECT_FALSE(bus->getInfo()) << "requests before start send nothing";
        bus->start();
        ASSERT_TRUE(bus->isRunning());
        ASSERT_EQ(KestravonBUS::busId(), "2");
        viewer.reset(new Viewer(ctx, "2", "{11111111-2222-3333-4444-555555555555}"));
        // Subscriptions travel asynchronously: wait until both directions work.
        ASSERT_TRUE(waitEvents([&] {
            bus->getInfo();
            return bool(viewer->peer.recv(20ms));
        })) << "client to viewer";
        viewer->peer.drain();
        QSignalSpy byes(bus.get(), &KestravonBUS::receivedAllBye);
        ASSERT_TRUE(waitEvents([&] {
            viewer->peer.send({"from/2/viewer/all/", envelope("probe", "all/bye", {})});
            return byes.count() > 0;
        })) << "viewer to client";
        // Probes still on their way are handled before this one comes back.
        ASSERT_TRUE(flush(byes)) << "viewer to client, settled";
    }
    void TearDown() override
    {
        viewer.reset();
        bus.reset();
        unsetenv("KSTV_SESSION_ID");
    }
    // Sends a goodbye of its own behind whatever the viewer sent before and
    // waits for that very one (not just any goodbye: the case may send one
    // itself): everything earlier on the same path has been handled by then.
    bool flush(QSignalSpy &byes)
    {
        const QString sentinel = QStringLiteral("sentinel-") + QUuid::createUuid().toString();
        viewer->peer.send({"from/2/viewer/all/", envelope(sentinel, "all/bye", {})});
        return waitEvents([&] {
            for (const QList<QVariant> &args : byes) {
                if (args.at(0).value<KestravonBUS::AllBye>().from_id == sentinel)
                    return true;
            }
            return false;
        });
    }

    zmq::context_t ctx;
    std::unique_ptr<KestravonBUS> bus;
    std::unique_ptr<Viewer> viewer;
};

enum class Kind { None, Bye, Info, FullInfo };

struct IncomingCase {
    const char *name;
    Frames frames;  // "%ME%" in a topic stands for the client's peer id
    Kind kind;
    std::vector<std::string> fields;  // the record's fields in declaration order
    bool fullScreen;
    const char *logLine;  // expected in the log, or null
};

const std::string kFullData =
    "{\"connectedUser\":\"ivan\",\"isFullScreenMode\":true,\"serverUrl\":\"https://broker\","
    "\"transportID\":\"t1\",\"transportName\":\"SPICE\",\"viewerVersion\":\"7.0.2.26257\","
    "\"workplaceID\":\"w1\",\"workplaceIdentifier\":\"wid\",\"workplaceName\":\"Desk\"}";

std::string body(const std::string &rpc, const std::string &data, const std::string &from = "{v1}")
{
    return "{\"data\":" + data + ",\"from_id\":\"" + from + "\",\"from_name\":\"viewer\",\"id\":\"{m}\","
           "\"id_req\":\"{r}\",\"ret_topic\":\"to/2/viewer/" + from + "/\",\"rpc\":\"" + rpc + "\"}";
}

const IncomingCase kIncoming[] = {
    {"info_to_all_clients", {"to/2/client/all/", body("viewer/retInfo",
        "{\"connectedUser\":\"ivan\",\"serverUrl\":\"https://broker\",\"transportID\":\"t1\",\"workplaceID\":\"w1\"}")},
     Kind::Info, {"{v1}", "https://broker", "w1", "ivan", "t1"}, false, nullptr},
    {"full_info_to_own_peer_id", {"to/2/client/%ME%/", body("viewer/retFullInfo", kFullData)},
     Kind::FullInfo, {"{v1}", "https://broker", "w1", "ivan", "t1", "7.0.2.26257", "Desk", "wid", "SPICE"}, true, nullptr},
    {"full_info_without_full_screen_flag", {"to/2/client/%ME%/", body("viewer/retFullInfo", "{\"serverUrl\":\"u\"}")},
     Kind::FullInfo, {"{v1}", "u", "", "", "", "", "", "", ""}, false, nullptr},
    {"bye_from_viewer", {"from/2/viewer/all/", body("all/bye", "{}", "{v9}")},
     Kind::Bye, {"{v9}", "viewer"}, false, nullptr},
    {"non_text_values_read_as_text", {"to/2/client/all/", body("viewer/retInfo", "{\"serverUrl\":5,\"workplaceID\":true}")},
     Kind::Info, {"{v1}", "5", "true", "", ""}, false, nullptr},
    {"data_not_an_object", {"to/2/client/all/", body("viewer/retInfo", "\"x\"")},
     Kind::Info, {"{v1}", "", "", "", ""}, false, nullptr},
    {"one_frame", {"to/2/client/all/"}, Kind::None, {}, false, nullptr},
    {"three_frames", {"to/2/client/all/", body("viewer/retInfo", "{}"), "extra"}, Kind::None, {}, false, nullptr},
    {"body_not_json", {"to/2/client/all/", "{\"rpc\":\"viewer/retInfo\""}, Kind::None, {}, false, nullptr},
    {"rpc_in_other_case", {"to/2/client/all/", body("viewer/retinfo", "{}")}, Kind::None, {}, false,
     "[WARNING] UNKNOWN RPC [viewer/retinfo]\n"},
    {"repeated_members", {"to/2/client/all/", "{\"data\":{\"serverUrl\":\"a\"},\"data\":{},\"rpc\":\"viewer/retInfo\"}"},
     Kind::None, {}, false, "[WARNING] Bus message dropped: repeated member names in its body\n"},
    {"json_array_body", {"to/2/client/all/", "[1,2]"}, Kind::None, {}, false, "[WARNING] UNKNOWN RPC []\n"},
    {"request_meant_for_viewers", {"from/2/viewer/all/", body("viewer/getInfo", "{}")}, Kind::None, {}, false,
     "[WARNING] UNKNOWN RPC [viewer/getInfo]\n"},
    {"session_23", {"to/23/client/all/", body("viewer/retInfo", "{}")}, Kind::None, {}, false, nullptr},
    {"session_23_bye", {"from/23/viewer/all/", body("all/bye", "{}")}, Kind::None, {}, false, nullptr},
    {"another_clients_id", {"to/2/client/{00000000-0000-0000-0000-000000000000}/", body("viewer/retInfo", "{}")},
     Kind::None, {}, false, nullptr},
};

class ClientBusIncoming : public ClientBus, public ::testing::WithParamInterface<IncomingCase> {};

TEST_P(ClientBusIncoming, DispatchesByRpc)
{
    const IncomingCase &c = GetParam();
    QSignalSpy byes(bus.get(), &KestravonBUS::receivedAllBye);
    QSignalSpy infos(bus.get(), &KestravonBUS::receivedViewerInfo);
    QSignalSpy fulls(bus.get(), &KestravonBUS::receivedViewerFullInfo);
    LogMark mark;
    Frames frames = c.frames;
    QString topic = QString::fromStdString(frames[0]);
    frames[0] = str(topic.replace("%ME%", bus->peerId()));
    viewer->peer.send(frames);
    ASSERT_TRUE(flush(byes));

    int sentinel = 1;
    EXPECT_EQ(byes.count(), (c.kind == Kind::Bye ? 1 : 0) + sentinel);
    EXPECT_EQ(infos.count(), c.kind == Kind::Info ? 1 : 0);
    EXPECT_EQ(fulls.count(), c.kind == Kind::FullInfo ? 1 : 0);
    std::vector<std::string> got;
    if (c.kind == Kind::Bye) {
        auto r = byes.at(0).at(0).value<KestravonBUS::AllBye>();
        got = {str(r.from_id), str(r.from_name)};
    } else if (c.kind == Kind::Info && infos.count() == 1) {
        auto r = infos.at(0).at(0).value<KestravonBUS::ViewerInfo>();
        got = {str(r.from_id), str(r.serverUrl), str(r.workplaceID), str(r.connectedUser), str(r.transportID)};
    } else if (c.kind == Kind::FullInfo && fulls.count() == 1) {
        auto r = fulls.at(0).at(0).value<KestravonBUS::ViewerFullInfo>();
        got = {str(r.from_id), str(r.serverUrl), str(r.workplaceID), str(r.connectedUser), str(r.transportID),
               str(r.viewerVersion), str(r.workplaceName), str(r.workplaceIdentifier), str(r.transportName)};
        EXPECT_EQ(r.isFullScreenMode, c.fullScreen);
    }
    EXPECT_EQ(got, c.fields);
    if (c.logLine)
        EXPECT_TRUE(mark.has(c.logLine)) << mark.text();
    else
        EXPECT_FALSE(mark.has("UNKNOWN RPC")) << mark.text();
}

INSTANTIATE_TEST_SUITE_P(All, ClientBusIncoming, ::testing::ValuesIn(kIncoming),
                         [](const auto &info) { return std::string(info.param.name); });

struct RequestCase {
    const char *name;
    bool (KestravonBUS::*call)(const QString &);
    const char *rpc;
};

const RequestCase kRequests[] = {
    {"getInfo", &KestravonBUS::getInfo, "viewer/getInfo"},
    {"getFullInfo", &KestravonBUS::getFullInfo, "viewer/getFullInfo"},
    {"disconnect", &KestravonBUS::disconnectViewer, "viewer/disconnect"},
    {"switchToFullScreen", &KestravonBUS::switchToFullScreen, "viewer/switchToFullScreen"},
    {"switchToWindowMode", &KestravonBUS::switchToWindowMode, "viewer/switchToWindowMode"},
};

class ClientBusRequests : public ClientBus, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(ClientBusRequests, PublishesTheEnvelopeToOneOrAllViewers)
{
    const RequestCase &c = GetParam();
    Viewer other(ctx, "2", "{99999999-2222-3333-4444-555555555555}");
    ASSERT_TRUE(waitEvents([&] {
        bus->getInfo(other.id);
        return bool(other.peer.recv(20ms));
    }));
    other.peer.drain();
    viewer->peer.drain();

    const QRegularExpression uuidForm("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$");
    ASSERT_TRUE(uuidForm.match(bus->peerId()).hasMatch()) << str(bus->peerId());
    for (const QString &target : {QString(), viewer->id}) {
        SCOPED_TRACE(str(target));
        LogMark mark;
        ASSERT_TRUE((bus.get()->*c.call)(target));
        auto got = viewer->peer.recv(3s);
        ASSERT_TRUE(got);
        ASSERT_EQ(got->size(), 2u);
        EXPECT_EQ((*got)[0], target.isEmpty() ? "to/2/viewer/all/" : str("to/2/viewer/" + target + "/"));
        QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString((*got)[1])).object();
        const QString id = o.value("id").toString();
        EXPECT_TRUE(uuidForm.match(id).hasMatch()) << str(id);
        EXPECT_NE(id, bus->peerId());
        // Compact, keys in ascending order, no "id_req" in a request.
        const std::string expected = str("{\"data\":{},\"from_id\":\"" + bus->peerId() +
                                         "\",\"from_name\":\"client\",\"id\":\"" + id +
                                         "\",\"ret_topic\":\"to/2/client/" + bus->peerId() + "/\",\"rpc\":\"" +
                                         c.rpc + "\"}");
        EXPECT_EQ((*got)[1], expected);
        EXPECT_TRUE(mark.has("[DEBUG] ZMQ MSG send\nTOPIC: " + (*got)[0] + "\nMSG: " + expected + "\n"))
            << mark.text();

        // A request to one viewer reaches only that viewer: the other's next
        // message is a request to all, sent after it as a marker (the last
        // round's, so that the viewer's next request is not taken for it).
        // Late copies of the request that found the other above are skipped.
        if (!target.isEmpty()) {
            ASSERT_TRUE(bus->getInfo(QString()));
        }
        const std::string late = str("to/2/viewer/" + other.id + "/");
        auto atOther = other.peer.recv(3s);
        while (atOther && !atOther->empty() && atOther->front() == late)
            atOther = other.peer.recv(3s);
        ASSERT_TRUE(atOther);
        EXPECT_EQ(atOther->front(), "to/2/viewer/all/");
        if (target.isEmpty()) {
            EXPECT_EQ(atOther->back(), expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, ClientBusRequests, ::testing::ValuesIn(kRequests),
                         [](const auto &info) { return std::string(info.param.name); });

// The viewer answers on the request's "ret_topic", echoing its "id" as
// "id_req"; the answer reaches the asking client only.
TEST_F(ClientBus, AnswerOnReturnTopicReachesOnlyTheAskingClient)
{
    BusPeer client23(ctx, tcp(env->pubPort), tcp(env->subPort),
                     {"welcome/", "to/23/client/", "from/23/viewer/all/"});
    BusPeer otherClient(ctx, tcp(env->pubPort), tcp(env->subPort),
                        {"to/2/client/{00000000-0000-0000-0000-000000000000}/"});
    ASSERT_TRUE(client23.recv(3s)) << "welcome";
    QSignalSpy infos(bus.get(), &KestravonBUS::receivedViewerInfo);
    QSignalSpy byes(bus.get(), &KestravonBUS::receivedAllBye);
    ASSERT_TRUE(bus->getInfo());
    auto request = viewer->peer.recv(3s);
    ASSERT_TRUE(request);
    QJsonObject r = QJsonDocument::fromJson(QByteArray::fromStdString((*request)[1])).object();
    QJsonObject data{{"serverUrl", "https://broker"}, {"workplaceID", "w"}, {"connectedUser", "u"}, {"transportID", "t"}};
    viewer->peer.send({str(r.value("ret_topic").toString()),
                       envelope(viewer->id, "viewer/retInfo", data, r.value("id").toString())});
    ASSERT_TRUE(waitEvents([&] { return infos.count() == 1; }));
    auto info = infos.at(0).at(0).value<KestravonBUS::ViewerInfo>();
    EXPECT_EQ(info.from_id, viewer->id);
    EXPECT_EQ(info.serverUrl, "https://broker");
    ASSERT_TRUE(flush(byes));
    EXPECT_FALSE(client23.recv(100ms)) << "session 23 sees nothing of session 2";
    EXPECT_FALSE(otherClient.recv(100ms)) << "a second client of the session sees no answer meant for us";
}

TEST_F(ClientBus, WelcomeReachesTheClientAndChangesNothing)
{
    QSignalSpy byes(bus.get(), &KestravonBUS::receivedAllBye);
    QSignalSpy infos(bus.get(), &KestravonBUS::receivedViewerInfo);
    LogMark mark;
    // A fresh client gets the one-frame welcome right after it connects.
    bus->stop();
    bus->start();
    ASSERT_TRUE(bus->isRunning());
    ASSERT_TRUE(waitEvents([&] { return mark.has("ZMQ MSG received:\nMSG 0 welcome/\n"); })) << mark.text();
    EXPECT_EQ(byes.count(), 0);
    EXPECT_EQ(infos.count(), 0);
    EXPECT_FALSE(mark.has("UNKNOWN RPC"));
}

TEST_F(ClientBus, StartTwiceKeepsTheClientAndStopLeaves)
{
    LogMark mark;
    bus->start();
    EXPECT_TRUE(mark.has("[INFO] ZMQ [2] start begin\n")) << mark.text();
    EXPECT_TRUE(mark.has("[INFO] ZMQ is running [YES]\n")) << mark.text();
    EXPECT_TRUE(mark.has("[INFO] ZMQ start end\n"));
    EXPECT_TRUE(bus->getFullInfo());
    bus->stop();
    EXPECT_TRUE(mark.has("[INFO] ZMQ stop begin\n"));
    EXPECT_TRUE(mark.has("[INFO] ZMQ stop end\n"));
    EXPECT_FALSE(bus->isRunning());
    EXPECT_FALSE(bus->getFullInfo()) << "requests after stop send nothing";
    EXPECT_FALSE(bus->sendMsg("to/2/viewer/all/", "{}"));
    EXPECT_EQ(KestravonBUS::busId(), "2") << "the bus id stays";
}

TEST(ClientBusStart, LogsItsFiltersInOrder)
{
    setenv("KSTV_SESSION_ID", "7", 1);
    LogMark mark;
    KestravonBUS bus;
    bus.setEndpoints(tcp(env->pubPort), tcp(env->subPort));
    bus.start();
    const std::string me = str(bus.peerId());
    const std::string expected = "[INFO] ZMQ [7] start begin\n";
    std::string text = mark.text();
    size_t a = text.find("ZMQ filter WELCOME [welcome/]\n");
    size_t b = text.find("ZMQ filter [to/7/client/all/]\n");
    size_t c = text.find("ZMQ filter [to/7/client/" + me + "/]\n");
    size_t d = text.find("ZMQ filter [from/7/viewer/all/]\n");
    size_t e = text.find("ZMQ is started [YES]\n");
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_TRUE(a < b && b < c && c < d && d < e && e != std::string::npos) << text;
    EXPECT_EQ(text.find("ZMQ filter [welcome/]"), std::string::npos) << "the welcome prefix is not a second filter";
    unsetenv("KSTV_SESSION_ID");
}

TEST(ClientBusStart, RefusedEndpointLeavesTheBusNotRunning)
{
    setenv("KSTV_SESSION_ID", "2", 1);
    LogMark mark;
    KestravonBUS bus;
    bus.setEndpoints("not-an-endpoint", tcp(env->subPort));
    bus.start();
    EXPECT_TRUE(mark.has("[INFO] ZMQ is started [NO]\n")) << mark.text();
    EXPECT_FALSE(bus.isRunning());
    EXPECT_FALSE(bus.getInfo());
    bus.start();
    EXPECT_TRUE(mark.has("[INFO] ZMQ is running [NO]\n")) << mark.text();
    unsetenv("KSTV_SESSION_ID");
}

struct SessionFailure {
    const char *name;
    const char *value;
};

class ClientBusWithoutSession : public ::testing::TestWithParam<SessionFailure> {};

TEST_P(ClientBusWithoutSession, DoesNotJoin)
{
    setenv("KSTV_SESSION_ID", GetParam().value, 1);
    LogMark mark;
    KestravonBUS bus;
    bus.setEndpoints(tcp(env->pubPort), tcp(env->subPort));
    bus.start();
    EXPECT_TRUE(mark.has("[ERROR] ZMQ Session ID detection failed\n")) << mark.text();
    EXPECT_TRUE(mark.has("[ERROR] ZMQ can't detect ID\n")) << mark.text();
    EXPECT_FALSE(mark.has("start begin"));
    EXPECT_EQ(KestravonBUS::busId(), "");
    EXPECT_FALSE(bus.isRunning());
    EXPECT_FALSE(bus.getInfo());
    EXPECT_FALSE(bus.disconnectViewer("{x}"));
    unsetenv("KSTV_SESSION_ID");
}

INSTANTIATE_TEST_SUITE_P(All, ClientBusWithoutSession,
                         ::testing::Values(SessionFailure{"session_zero", "0"},
                                           SessionFailure{"kernel_unset", "4294967295"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ClientBusInstance, DeletingAndRecreatingGivesANewPeer)
{
    KestravonBUS *first = KestravonBUS::instance(true);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(KestravonBUS::instance(true), first);
    const QString firstId = first->peerId();
    EXPECT_EQ(KestravonBUS::instance(false), nullptr);
    KestravonBUS *second = KestravonBUS::instance(true);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second->peerId(), firstId);
    EXPECT_FALSE(second->isRunning()) << "a new object must be started again";
    KestravonBUS::instance(false);
}

} // namespace
