// The peer layer against the forwarder, in-process.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <pthread.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <testkit/testkit.h>
#include <zmq.hpp>

#include "bus_peer.h"
#include "busbounds.h"
#include "zmqclient.h"
#include "zmqproxy.h"

using namespace std::chrono_literals;
using bustest::BusPeer;
using bustest::Frames;
using bustest::tcp;

namespace {

int argc_ = 1;
char arg0_[] = "bus_zmqclient_test";
char *argv_[] = {arg0_, nullptr};
QCoreApplication app(argc_, argv_);

// Records what the receive thread hands over.
class RecordingClient : public ZMQClient {
public:
    using ZMQClient::ZMQClient;
    // The receive thread ends before the members it writes go.
    ~RecordingClient() override { stop(); }
    std::vector<Frames> messages()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

protected:
    void processMsg(const std::vector<std::string> &frames) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(frames);
    }

private:
    std::mutex mutex;
    std::vector<Frames> received;
};

class ForwarderFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        pubPort = testkit::freeLoopbackPort();
        subPort = testkit::freeLoopbackPort();
        proxy.reset(new ZMQProxy(&ctx, tcp(subPort), tcp(pubPort), "inproc://control.client-test"));
        proxy->setWelcomeMsg("welcome/");
        std::string error;
        ASSERT_TRUE(proxy->start(&error)) << error;
    }
    void TearDown() override
    {
        proxy.reset();
        ctx.close();
    }
    zmq::context_t ctx;
    int pubPort = 0;
    int subPort = 0;
    std::unique_ptr<ZMQProxy> proxy;
};

TEST_F(ForwarderFixture, SubscribesWelcomeThenFiltersInOrderWithoutDuplicates)
{
    // A verbose XPUB behind the forwarder sees each subscription the client
    // makes, repeated ones included.
    zmq::socket_t xpub(ctx, zmq::socket_type::xpub);
    xpub.set(zmq::sockopt::linger, 0);
    xpub.set(zmq::sockopt::xpub_verbose, 1);
    xpub.connect(tcp(subPort));
    std::this_thread::sleep_for(100ms);

    ZMQClient client(&ctx, tcp(pubPort), tcp(subPort));
    client.setWecomeMsg("welcome/");
    client.setFilter("to/1/client/all/", true);
    client.setFilter("", true);
    client.setFilter("from/1/viewer/all/", true);
    client.setFilter("to/1/client/all/", true);
    client.setFilter("gone/", true);
    client.setFilter("gone/", false);
    client.setFilter("never-added/", false);
    ASSERT_TRUE(client.start());
    client.setFilter("late/", true);  // takes effect only in a new client

    // Read until the three subscriptions are in (bounded), then a little
    // longer for anything that should not be there.
    std::vector<std::string> seen;
    zmq::pollitem_t item = {xpub.handle(), 0, ZMQ_POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end && zmq::poll(&item, 1, seen.size() < 3 ? 100ms : 300ms) >= 0) {
        if (!(item.revents & ZMQ_POLLIN)) {
            if (seen.size() >= 3)
                break;
            continue;
        }
        zmq::message_t m;
        ASSERT_TRUE(xpub.recv(m));
        seen.push_back(m.to_string());
    }
    // A connecting SUB socket replays its subscriptions in its own order, so
    // only the set (each exactly once) is visible here.
    std::sort(seen.begin(), seen.end());
    const std::vector<std::string> expected = {"\x01" "from/1/viewer/all/", "\x01" "to/1/client/all/",
                                               "\x01" "welcome/"};
    EXPECT_EQ(seen, expected);
}

TEST_F(ForwarderFixture, ReceivesWholeMessagesAndTheOneFrameWelcome)
{
    RecordingClient client(&ctx, tcp(pubPort), tcp(subPort));
    client.setWecomeMsg("welcome/");
    client.setFilter("to/1/", true);
    ASSERT_TRUE(client.start());
    EXPECT_TRUE(client.isRunning());
    ASSERT_TRUE(testkit::waitUntil([&] { return !client.messages().empty(); }, 3s));
    EXPECT_EQ(client.messages().front(), Frames{"welcome/"});

    BusPeer sender(ctx, tcp(pubPort), tcp(subPort), {});
    const Frames three = {"to/1/x/", "", std::string("a\0b", 3)};
    ASSERT_TRUE(testkit::waitUntil([&] {
        sender.send(three);
        return client.messages().size() > 1;
    }, 3s));
    EXPECT_EQ(client.messages().back(), three);
}

TEST_F(ForwarderFixture, SendsTwoFramesThatPeersReceive)
{
    ZMQClient client(&ctx, tcp(pubPort), tcp(subPort));
    EXPECT_FALSE(client.send("to/1/viewer/all/", "{}")) << "not started";
    ASSERT_TRUE(client.start());
    BusPeer viewer(ctx, tcp(pubPort), tcp(subPort), {"to/1/viewer/"});
    std::optional<Frames> got;
    ASSERT_TRUE(testkit::waitUntil([&] {
        EXPECT_TRUE(client.send("to/1/viewer/all/", "{\"a\":1}"));
        got = viewer.recv(20ms);
        return bool(got);
    }, 5s));
    EXPECT_EQ(*got, (Frames{"to/1/viewer/all/", "{\"a\":1}"}));
    EXPECT_TRUE(client.send("", "")) << "empty frames are valid";
}

TEST(ZMQClientLifecycle, StopWithoutStartAndFailedStartReturnAtOnce)
{
    zmq::context_t ctx;
    {
        ZMQClient idle(&ctx, "tcp://127.0.0.1:1", "tcp://127.0.0.1:2");
        idle.stop();
        EXPECT_FALSE(idle.isRunning());
    }
    {
        ZMQClient refused(&ctx, "not-an-endpoint", "tcp://127.0.0.1:2");
        EXPECT_FALSE(refused.start());
        EXPECT_FALSE(refused.isRunning());
        refused.stop();
        EXPECT_FALSE(refused.send("t", "m")) << "no PUB socket after a failed start";
    }
    ctx.close();
}

// Runs body on a thread of its own; true when it ended within the
// time-out. A thread still running is left behind: the process ends with
// the test program anyway.
bool endsWithin(const std::function<void()> &body, std::chrono::milliseconds timeout)
{
    std::atomic<bool> done{false};
    std::thread t([&] {
        body();
        done = true;
    });
    bool ended = testkit::waitUntil([&] { return done.load(); }, timeout);
    if (ended)
        t.join();
    else
        t.detach();
    return ended;
}

// Without a bus service, frames queue for an endpoint nobody listens on;
// leaving the bus must still end promptly.
TEST(ZMQClientLifecycle, LeavesWithoutABusService)
{
    EXPECT_TRUE(endsWithin([&] {
        zmq::context_t ctx;
        {
            ZMQClient client(&ctx, tcp(testkit::freeLoopbackPort()), tcp(testkit::freeLoopbackPort()));
            ASSERT_TRUE(client.start());
            for (int i = 0; i < 10; ++i)
                client.send("to/1/viewer/all/", "{}");
        }
        ctx.close();
    }, 5s));
}

// The bus service goes away while the client runs (it knew the viewers'
// subscriptions, so its frames now queue for the lost service); leaving the
// bus must still end promptly.
TEST(ZMQClientLifecycle, LeavesAfterTheBusServiceWentAway)
{
    EXPECT_TRUE(endsWithin([&] {
        zmq::context_t ctx;
        zmq::context_t serviceCtx;
        int pubPort = testkit::freeLoopbackPort(), subPort = testkit::freeLoopbackPort();
        auto proxy = std::make_unique<ZMQProxy>(&serviceCtx, tcp(subPort), tcp(pubPort), "inproc://c");
        std::string error;
        ASSERT_TRUE(proxy->start(&error)) << error;
        {
            ZMQClient client(&ctx, tcp(pubPort), tcp(subPort));
            ASSERT_TRUE(client.start());
            BusPeer viewer(serviceCtx, tcp(pubPort), tcp(subPort), {"to/1/viewer/"});
            ASSERT_TRUE(testkit::waitUntil([&] {
                client.send("to/1/viewer/all/", "{}");
                return bool(viewer.recv(20ms));
            }, 5s));
            viewer.sub.close();
            viewer.pub.close();
            proxy.reset();
            serviceCtx.close();
            for (int i = 0; i < 10; ++i)
                client.send("to/1/viewer/all/", "{}");
        }
        ctx.close();
    }, 5s));
}

extern "C" void ignoreSignal(int) {}

// Signals that land on the receive thread interrupt its poll; the client
// keeps receiving.
TEST_F(ForwarderFixture, ReceiveThreadSurvivesSignals)
{
    struct sigaction sa = {};
    sa.sa_handler = ignoreSignal;  // no SA_RESTART: calls fail with EINTR
    sigemptyset(&sa.sa_mask);
    struct sigaction old = {};
    sigaction(SIGUSR1, &sa, &old);

    RecordingClient client(&ctx, tcp(pubPort), tcp(subPort));
    client.setFilter("to/1/", true);
    ASSERT_TRUE(client.start());  // the receive thread can take SIGUSR1
    sigset_t usr1, previous;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &previous);  // this thread cannot
    for (int i = 0; i < 20; ++i) {
        kill(getpid(), SIGUSR1);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(client.isRunning());
    BusPeer sender(ctx, tcp(pubPort), tcp(subPort), {});
    EXPECT_TRUE(testkit::waitUntil([&] {
        sender.send({"to/1/x/", "after signals"});
        return !client.messages().empty();
    }, 3s));
    client.stop();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    sigaction(SIGUSR1, &old, nullptr);
}

class Receiver : public QObject {
    Q_OBJECT
public:
    QList<QStringList> received;
    QList<QThread *> threads;
public Q_SLOTS:
    void processMsg(QStringList msg)
    {
        received.append(msg);
        threads.append(QThread::currentThread());
    }
};

TEST_F(ForwarderFixture, QueuesMessagesToTheReceiversThread)
{
    auto receiver = std::make_unique<Receiver>();
    QZMQClient client(&ctx, tcp(pubPort), tcp(subPort));
    client.setReceiver(receiver.get());
    client.setWecomeMsg("welcome/");
    client.setFilter("to/1/", true);
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(testkit::waitUntil([&] {
        QCoreApplication::processEvents();
        return !receiver->received.isEmpty();
    }, 3s));
    EXPECT_EQ(receiver->received.front(), QStringList{QStringLiteral("welcome/")});
    EXPECT_EQ(receiver->threads.front(), QThread::currentThread());

    BusPeer sender(ctx, tcp(pubPort), tcp(subPort), {});
    const std::string body = "{\"text\":\"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\"}";
    ASSERT_TRUE(testkit::waitUntil([&] {
        sender.send({"to/1/x/", body});
        QCoreApplication::processEvents();
        return receiver->received.size() > 1;
    }, 3s));
    EXPECT_EQ(receiver->received.at(1),
              (QStringList{QStringLiteral("to/1/x/"), QString::fromUtf8(body.data(), int(body.size()))}));

    // Once the receiver is gone, messages are dropped quietly.
    receiver.reset();
    for (int i = 0; i < 5; ++i)
        sender.send({"to/1/x/", body});
    std::this_thread::sleep_for(200ms);
    QCoreApplication::processEvents();
    EXPECT_TRUE(client.isRunning());
}

class CountingReceiver : public QObject {
    Q_OBJECT
public:
    int count = 0;
public Q_SLOTS:
    void processMsg(QStringList) { ++count; }
};

// Receivers destroyed on their own thread while large messages keep coming:
// each message the receive thread hands over reaches a receiver that is still
// alive or none at all. The messages are the largest the bus takes, so that
// the receive thread spends most of its time between taking the receiver and
// posting to it.
TEST_F(ForwarderFixture, ReceiversDestroyedWhileMessagesArriveGetNoLateCall)
{
    QZMQClient client(&ctx, tcp(pubPort), tcp(subPort));
    client.setFilter("to/1/", true);
    ASSERT_TRUE(client.start());

    std::atomic<bool> stopSending{false};
    std::thread sending([&] {
        zmq::socket_t pub(ctx, zmq::socket_type::pub);
        pub.set(zmq::sockopt::linger, 0);
        pub.set(zmq::sockopt::sndhwm, 4);
        pub.connect(tcp(subPort));
        const std::string body(size_t(kstv_bus::kMaxFrameBytes), 'x');
        while (!stopSending) {
            pub.send(zmq::str_buffer("to/1/x/"), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
            pub.send(zmq::buffer(body), zmq::send_flags::dontwait);
            std::this_thread::sleep_for(1ms);
        }
    });

    for (int round = 0; round < 30; ++round) {
        auto receiver = std::make_unique<CountingReceiver>();
        client.setReceiver(receiver.get());
        ASSERT_TRUE(testkit::waitUntil([&] {
            QCoreApplication::processEvents();
            return receiver->count > 0;
        }, 5s)) << round;
        receiver.reset();
        // A call posted to the destroyed receiver would be delivered here.
        const auto end = std::chrono::steady_clock::now() + 20ms;
        while (std::chrono::steady_clock::now() < end)
            QCoreApplication::processEvents();
    }
    stopSending = true;
    sending.join();
    EXPECT_TRUE(client.isRunning());
}

// Whatever holds the bus's endpoint, the client takes frames up to the bus's
// bound: one at the bound is handed over whole; a larger one ends the
// connection before it is kept and is never handed over, and the client goes
// on (ZeroMQ does not connect again after such an end; the bus service never
// forwards a frame past the bound).
TEST(ZMQClientBound, AFramePastTheBoundFromTheEndpointIsNotHandedOver)
{
    zmq::context_t ctx;
    const int front = testkit::freeLoopbackPort();
    const int back = testkit::freeLoopbackPort();
    // A program of its own on the bus's endpoints, in place of the service.
    BusPeer stray(ctx, tcp(front), tcp(back), {}, true);
    RecordingClient client(&ctx, tcp(front), tcp(back));
    client.setFilter("to/1/", true);
    ASSERT_TRUE(client.start());
    auto has = [&](const std::string &topic) {
        for (const Frames &m : client.messages()) {
            if (!m.empty() && m.front() == topic)
                return true;
        }
        return false;
    };
    // A PUB socket drops what no subscription asks for: probes go until the
    // client's subscription has reached the program.
    ASSERT_TRUE(testkit::waitUntil([&] {
        stray.send({"to/1/probe/", "probe"});
        return has("to/1/probe/");
    }, 20s));

    const size_t bound = size_t(kstv_bus::kMaxFrameBytes);
    const Frames atBound = {"to/1/at/", std::string(bound, 'a')};
    stray.send(atBound);
    ASSERT_TRUE(testkit::waitUntil([&] { return has("to/1/at/"); }, 20s));
    bustest::DisconnectWatch watch(ctx, stray.pub, "stray");
    ASSERT_TRUE(watch.ok);
    stray.send({"to/1/past/", std::string(bound + 1, 'p')});
    EXPECT_TRUE(watch.wait()) << "the client kept the connection";

    for (const Frames &m : client.messages()) {
        EXPECT_NE(m.front(), "to/1/past/") << "the frame past the bound was handed over";
        if (m.front() == "to/1/at/") {
            EXPECT_TRUE(m == atBound) << "the frame at the bound was not handed over whole";
        }
    }
    EXPECT_TRUE(client.isRunning());
    // Its sending side is apart and goes on.
    stray.sub.set(zmq::sockopt::subscribe, "to/2/");
    ASSERT_TRUE(testkit::waitUntil([&] {
        client.send("to/2/viewer/all/", "{}");
        zmq::message_t m;
        return bool(stray.sub.recv(m, zmq::recv_flags::dontwait));
    }, 20s));
    client.stop();
}

// Whatever holds the bus's endpoint, the client hands over messages up to the
// bus's bound whole and drops larger ones whole, and goes on with the next.
TEST(ZMQClientBound, AMessagePastTheBoundIsNotHandedOver)
{
    zmq::context_t ctx;
    const int front = testkit::freeLoopbackPort();
    const int back = testkit::freeLoopbackPort();
    BusPeer stray(ctx, tcp(front), tcp(back), {}, true);
    RecordingClient client(&ctx, tcp(front), tcp(back));
    client.setFilter("to/1/", true);
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(testkit::waitUntil([&] {
        stray.send({"to/1/probe/", "probe"});
        return !client.messages().empty();
    }, 20s));
    // The probes that were on their way are through once the last one is.
    stray.send({"to/1/probe-last/", "probe"});
    ASSERT_TRUE(testkit::waitUntil([&] { return client.messages().back().front() == "to/1/probe-last/"; }, 20s));
    const size_t already = client.messages().size();

    const size_t frameBound = size_t(kstv_bus::kMaxFrameBytes);
    const size_t messageBound = size_t(kstv_bus::kMaxMessageBytes);
    const size_t frames = size_t(kstv_bus::kMaxMessageFrames);
    struct Case {
        const char *name;
        std::vector<size_t> sizes;  // of the frames after the topic
        bool handedOver;
    };
    const Case cases[] = {
        {"frames-at-the-bound", std::vector<size_t>(frames - 1, 3), true},
        {"bytes-at-the-bound", {frameBound, messageBound - frameBound - 13}, true},
        {"one-frame-past", std::vector<size_t>(frames, 3), false},
        {"one-byte-past", {frameBound, messageBound - frameBound - 12}, false},
        {"sixty-four-frames-at-the-frame-bound", std::vector<size_t>(64, frameBound), false},
    };
    std::vector<Frames> expected;
    for (const Case &c : cases) {
        Frames m = {std::string("to/1/") + c.name};
        m[0].resize(13, '/');
        for (size_t size : c.sizes)
            m.push_back(std::string(size, 'b'));
        stray.send(m);
        if (c.handedOver)
            expected.push_back(m);
    }
    const Frames next = {"to/1/next/", "next"};
    stray.send(next);
    expected.push_back(next);
    ASSERT_TRUE(testkit::waitUntil([&] { return client.messages().back().front() == "to/1/next/"; }, 20s));
    const std::vector<Frames> all = client.messages();
    const std::vector<Frames> got(all.begin() + long(already), all.end());
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(got[i] == expected[i]) << "message " << i << " starts with " << got[i].front();
    EXPECT_TRUE(client.isRunning());
    client.stop();
}

} // namespace

#include "zmqclient_test.moc"
