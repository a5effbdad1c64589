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

// A message as a failure shows it: its frames' sizes and the topic's start,
// where the frames themselves may be megabytes.
std::string describe(const Frames &frames)
{
    std::string out = std::to_string(frames.size()) + " frames:";
    for (const auto &f : frames)
        out += " " + std::to_string(f.size());
    if (!frames.empty())
        out += ", topic " + frames.front().substr(0, 24);
    return out;
}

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

// The bounds of the bus, from a peer's PUB socket: a frame larger than the bus
// takes ends the sender's connection before the frame is kept; a message of
// more frames or bytes than the bus takes is dropped whole while the sender's
// connection stays; a message at the bounds goes through whole. Either way
// the message is not forwarded, and the others' messages and the sender's
// next one still are.
TEST_F(ForwarderTest, AMessagePastTheBoundIsNotForwarded)
{
    const size_t frameBound = size_t(kstv_bus::kMaxFrameBytes);
    const size_t messageBound = size_t(kstv_bus::kMaxMessageBytes);
    const size_t frames = size_t(kstv_bus::kMaxMessageFrames);
    const std::string prefix = "big/";
    enum Outcome { Delivered, Dropped, ConnectionEnded };
    struct Case {
        const char *name;
        std::vector<size_t> sizes;  // bytes of each frame, the topic's first
        Outcome outcome;
    };
    const Case cases[] = {
        {"body-at-the-frame-bound", {16, frameBound}, Delivered},
        {"topic-at-the-frame-bound", {frameBound, 2}, Delivered},
        {"frames-at-the-bound", std::vector<size_t>(frames, 16), Delivered},
        {"bytes-at-the-bound", {frameBound, messageBound - frameBound}, Delivered},
        {"empty-frames-at-the-bound", {16, 0, 0, 0}, Delivered},
        {"one-frame-past", std::vector<size_t>(frames + 1, 16), Dropped},
        {"one-byte-past", {16, frameBound, messageBound - frameBound - 15}, Dropped},
        {"a-thousand-frames-at-the-frame-bound", std::vector<size_t>(1000, frameBound), Dropped},
        {"body-one-byte-past-the-frame-bound", {16, frameBound + 1}, ConnectionEnded},
        {"topic-one-byte-past-the-frame-bound", {frameBound + 1, 2}, ConnectionEnded},
        {"body-of-16-MiB", {16, size_t(16) << 20}, ConnectionEnded},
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
        Frames sent;
        for (size_t size : c.sizes)
            sent.push_back(sent.empty() ? prefix + std::string(size - prefix.size(), 't') : std::string(size, 'b'));
        sender->send(sent);
        ++round;
        if (c.outcome == Delivered) {
            auto got = receiver->recv(20s);
            ASSERT_TRUE(got);
            EXPECT_TRUE(*got == sent) << describe(*got) << " came instead";
        } else if (c.outcome == Dropped) {
            // Sent after the large one on the same connection: it comes next.
            const Frames next = {prefix + "sender/", "next " + std::to_string(round)};
            sender->send(next);
            auto got = receiver->recv(20s);
            ASSERT_TRUE(got);
            EXPECT_TRUE(*got == next) << describe(*got) << " came: the dropped message went on";
        } else {
            // The service ends the sender's connection on the frame's length.
            ASSERT_TRUE(watch.wait());
        }
        // Sent after the large one was dealt with: it comes next, alone.
        const Frames after = {prefix + "other/", "after " + std::to_string(round)};
        other->send(after);
        auto got = receiver->recv(20s);
        ASSERT_TRUE(got);
        EXPECT_TRUE(*got == after) << describe(*got) << " came: the refused message went on";
    }
    EXPECT_TRUE(proxy->isRunning());
}

// What the subscribers send goes to the publishers under the same bounds: a
// message of a thousand frames, sent as it is made by a program of its own,
// is dropped whole, and the subscription sent after it arrives.
TEST_F(ForwarderTest, ASubscribersMessagePastTheBoundIsNotPassedOn)
{
    zmq::socket_t xpub(ctx, zmq::socket_type::xpub);
    xpub.set(zmq::sockopt::linger, 0);
    xpub.set(zmq::sockopt::xpub_verbose, 1);
    xpub.connect(tcp(subPort));
    auto attached = bustest::attachXpub(ctx, xpub, tcp(pubPort), tcp(subPort));
    ASSERT_TRUE(attached) << "the XPUB never got a subscription";

    bustest::RawZmtpPeer raw(pubPort, "SUB");
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE(raw.sendLong("\x01" "big/", 1000, size_t(kstv_bus::kMaxFrameBytes)));
    ASSERT_TRUE(raw.send({"\x01" "after/"}));
    zmq::message_t m;
    zmq::pollitem_t item = {xpub.handle(), 0, ZMQ_POLLIN, 0};
    // The bound only ends a test whose subscription never comes.
    ASSERT_GT(zmq::poll(&item, 1, 20s), 0);
    ASSERT_TRUE(xpub.recv(m));
    EXPECT_EQ(m.to_string(), "\x01" "after/") << "the subscription in the dropped message went on";
    EXPECT_FALSE(m.more());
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
