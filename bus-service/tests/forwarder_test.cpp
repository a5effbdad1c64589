// The forwarder in-process, between real PUB/SUB peers on loopback ports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <testkit/testkit.h>
#include <zmq.hpp>

#include "bus_peer.h"
#include "busbounds.h"
#include "zmqproxy.h"

using namespace std::chrono_literals;
using bustest::BusPeer;
using bustest::Frames;
using bustest::tcp;

namespace {

class ForwarderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pubPort = testkit::freeLoopbackPort();
        subPort = testkit::freeLoopbackPort();
        proxy.reset(new ZMQProxy(&ctx, tcp(subPort), tcp(pubPort), "inproc://control.test"));
        proxy->setWelcomeMsg("welcome/");
        std::string error = "stale";
        ASSERT_TRUE(proxy->start(&error)) << error;
        EXPECT_EQ(error, "");
    }
    void TearDown() override
    {
        proxy.reset();
        ctx.close();
    }
    std::unique_ptr<BusPeer> peer(const std::vector<std::string> &subs)
    {
        return std::make_unique<BusPeer>(ctx, tcp(pubPort), tcp(subPort), subs);
    }

    zmq::context_t ctx;
    int pubPort = 0;
    int subPort = 0;
    std::unique_ptr<ZMQProxy> proxy;
};

TEST_F(ForwarderTest, ForwardsWholeMessagesToMatchingSubscribersOnly)
{
    auto sender = peer({});
    auto to2 = peer({"to/2/"});
    auto to23 = peer({"to/23/"});
    ASSERT_TRUE(bustest::syncPath(*sender, *to2, "to/2/sync/"));
    ASSERT_TRUE(bustest::syncPath(*sender, *to23, "to/23/sync/"));

    const Frames two = {"to/2/viewer/all/", "{\"rpc\":\"x\"}"};
    const Frames three = {"to/2/viewer/all/", "a", "b"};
    sender->send(two);
    sender->send(three);
    auto got = to2->recv(2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, two);
    got = to2->recv(2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, three);
    EXPECT_FALSE(to23->recv(200ms)) << "the slash keeps session 2 apart from 23";
}

TEST_F(ForwarderTest, WelcomesOnlyItsSubscribers)
{
    auto welcomed = peer({"welcome/"});
    auto other = peer({"to/1/"});
    auto got = welcomed->recv(3s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Frames{"welcome/"});
    EXPECT_FALSE(other->recv(300ms));
}

// Every subscription, repeated ones included, reaches the publishers, so
// that they can filter at the source.
TEST_F(ForwarderTest, PassesEverySubscriptionToPublishers)
{
    zmq::socket_t xpub(ctx, zmq::socket_type::xpub);
    xpub.set(zmq::sockopt::linger, 0);
    xpub.set(zmq::sockopt::xpub_verbose, 1);
    xpub.connect(tcp(subPort));
    auto attached = bustest::attachXpub(ctx, xpub, tcp(pubPort), tcp(subPort));
    ASSERT_TRUE(attached) << "the XPUB never got a subscription";
    auto a = peer({"dup/"});
    auto b = peer({"dup/"});
    int seen = 0;
    auto end = std::chrono::steady_clock::now() + 3s;
    zmq::pollitem_t item = {xpub.handle(), 0, ZMQ_POLLIN, 0};
    while (seen < 2 && std::chrono::steady_clock::now() < end) {
        if (zmq::poll(&item, 1, 100ms) <= 0)
            continue;
        zmq::message_t m;
        ASSERT_TRUE(xpub.recv(m));
        if (m.to_string() == std::string("\x01" "dup/"))
            ++seen;
    }
    EXPECT_EQ(seen, 2);
}

TEST_F(ForwarderTest, StopEndsTheProxyAtOnce)
{
    EXPECT_TRUE(proxy->isRunning()) << "counts as running as soon as start returns";
    auto t0 = std::chrono::steady_clock::now();
    proxy->stop();
    EXPECT_FALSE(proxy->isRunning());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    proxy->stop();  // a second stop does nothing
}

// A subscriber that stopped reading must not keep the service from ending.
TEST_F(ForwarderTest, StopsWhileASubscriberIsNotReading)
{
    auto sender = peer({});
    // The stuck peer lives in a context of its own, as in another process.
    zmq::context_t stuckCtx;
    zmq::socket_t stuck(stuckCtx, zmq::socket_type::sub);
    stuck.set(zmq::sockopt::linger, 0);
    stuck.set(zmq::sockopt::rcvhwm, 1);
    stuck.set(zmq::sockopt::rcvbuf, 4096);
    stuck.set(zmq::sockopt::subscribe, "");
    stuck.connect(tcp(pubPort));
    auto reader = peer({""});
    ASSERT_TRUE(bustest::syncPath(*sender, *reader, "sync/"));
    // 20 MiB in frames of the largest size the bus takes.
    std::string big(size_t(kstv_bus::kMaxFrameBytes), 'x');
    for (int i = 0; i < 20 * (1 << 20) / kstv_bus::kMaxFrameBytes; ++i)
        sender->send({"big/", big});
    std::this_thread::sleep_for(300ms);
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        proxy.reset();
        sender.reset();
        reader.reset();
        ctx.close();
        closed = true;
    });
    bool ended = testkit::waitUntil([&] { return closed.load(); }, 5s);
    // Only now does the stuck peer go away (which would free a hung close).
    stuck.close();
    closer.join();
    stuckCtx.close();
    EXPECT_TRUE(ended) << "the forwarder's context did not close while a peer was stuck";
}

// A peer that sends a frame larger than the bus takes loses its connection
// before the frame is kept: the message is not forwarded, while the others'
// messages still are. A frame at the bound goes through.
TEST_F(ForwarderTest, AFramePastTheBoundEndsOnlyItsSendersConnection)
{
    const size_t bound = size_t(kstv_bus::kMaxFrameBytes);
    const std::string prefix = "big/";
    struct Case {
        const char *name;
        size_t topic;  // bytes of the topic frame
        size_t body;   // bytes of the second frame
        bool delivered;
    };
    const Case cases[] = {
        {"body-at-the-bound", 16, bound, true},
        {"topic-at-the-bound", bound, 2, true},
        {"body-one-byte-past", 16, bound + 1, false},
        {"topic-one-byte-past", bound + 1, 2, false},
        {"body-of-16-MiB", 16, size_t(16) << 20, false},
    };
    auto receiver = peer({prefix});
    auto other = peer({});
    ASSERT_TRUE(bustest::syncPath(*other, *receiver, prefix + "other/"));
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto sender = peer({});
        bustest::DisconnectWatch watch(ctx, sender->pub, c.name);
        ASSERT_TRUE(watch.ok);
        ASSERT_TRUE(bustest::syncPath(*sender, *receiver, prefix + "sync/"));
        const Frames sent = {prefix + std::string(c.topic - prefix.size(), 't'), std::string(c.body, 'b')};
        sender->send(sent);
        if (c.delivered) {
            auto got = receiver->recv(20s);
            ASSERT_TRUE(got);
            EXPECT_TRUE(*got == sent) << "a message of " << (*got).size() << " frames came instead";
        } else {
            // The service ends the sender's connection on the frame's length.
            ASSERT_TRUE(watch.wait());
        }
        // Sent after the large one was dealt with: it comes next, alone.
        const Frames after = {prefix + "other/", "after " + std::to_string(++round)};
        other->send(after);
        auto got = receiver->recv(20s);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, after) << "the refused message went on";
    }
    EXPECT_TRUE(proxy->isRunning());
}

TEST(ForwarderStart, ReportsTakenEndpoints)
{
    zmq::context_t ctx;
    int taken = testkit::freeLoopbackPort();
    int fd = bustest::listenOnLoopback(taken);
    ASSERT_GE(fd, 0);

    struct Case {
        std::string sub, pub, prefix;
    };
    int free1 = testkit::freeLoopbackPort();
    int free2 = testkit::freeLoopbackPort();
    const Case cases[] = {
        {tcp(taken), tcp(free1), "sub bind error: "},
        {tcp(free1), tcp(taken), "pub bind error: "},
        {tcp(free2), tcp(free2), "pub bind error: "},
        {"nonsense", tcp(free1), "sub bind error: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sub + " " + c.pub);
        ZMQProxy proxy(&ctx, c.sub, c.pub, "inproc://control.fail");
        std::string error;
        EXPECT_FALSE(proxy.start(&error));
        EXPECT_EQ(error.rfind(c.prefix, 0), 0u) << error;
        EXPECT_GT(error.size(), c.prefix.size());
        EXPECT_FALSE(proxy.isRunning());
        proxy.stop();  // nothing to end; the destructor closes what was opened
    }
    close(fd);
    ctx.close();
}

} // namespace
