// The tunnel against websockify in front of real TCP targets.
#include <poll.h>
#include <gtest/gtest.h>
#include <testkit/skip.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <tunnel/tunnel.h>

#include "tunnel_peers.h"

using namespace tunnel_peers;
using namespace std::chrono_literals;

namespace {

struct TunnelDeleter {
    void operator()(tunnel *t) const { tunnel_free(t); }
};
using TunnelPtr = std::unique_ptr<tunnel, TunnelDeleter>;

TunnelPtr startTunnel(const std::string &url, size_t limit = 0, const char *gusid = nullptr,
                      const char *ursi = nullptr, int halfCloseMs = 0)
{
    tunnel_options o{};
    o.name = "test";
    o.listen_host = "127.0.0.1";
    o.listen_port = 0;
    o.url = url.c_str();
    o.ssl_verify = 1;
    o.gusid = gusid;
    o.ursi = ursi;
    o.user_agent = "Kestravon Proxy/test";
    o.buffer_limit = limit;
    o.half_close_timeout_ms = halfCloseMs;
    TunnelPtr t(tunnel_create(&o));
    EXPECT_NE(t, nullptr);
    EXPECT_EQ(t->err, 0) << t->errstr;
    EXPECT_EQ(tunnel_start(t.get()), 0);
    return t;
}

tunnel_stats stats(const TunnelPtr &t)
{
    tunnel_stats s;
    tunnel_get_stats(t.get(), &s);
    return s;
}

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    operator int() const { return fd; }
};

class RelayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (testkit::findProgram("websockify").empty())
            TESTKIT_SKIP_MISSING_TOOL() << "websockify is not installed";
        gateway.reset(new Websockify({{"echo", echo.port()},
                                      {"sink", sink.port()},
                                      {"talk", talker.port()},
                                      {"talk-close", closer.port()},
                                      {"answer", answer.port()}}));
        ASSERT_TRUE(gateway->ok());
    }
    TcpTarget echo{TcpTarget::Kind::Echo};
    TcpTarget sink{TcpTarget::Kind::Sink};
    TcpTarget talker{TcpTarget::Kind::Talker, 16 * 1024 * 1024};
    TcpTarget closer{TcpTarget::Kind::TalkAndClose, 8 * 1024 * 1024};
    TcpTarget answer{TcpTarget::Kind::Answer, 4 * 1024 * 1024};
    std::unique_ptr<Websockify> gateway;
};

} // namespace

// Small and large writes come back unchanged and in order, whatever the
// message boundaries on the way.
TEST_F(RelayTest, EchoesBothDirections)
{
    auto t = startTunnel(gateway->url("echo"));
    Fd c(connectLoopback(tunnel_port(t.get())));
    ASSERT_GE(c, 0);
    const size_t sizes[] = {1, 2, 100, 4096, 65535, 65536, 65537, 1 << 20, 3 * 1000 * 1000};
    uint32_t seed = 1;
    for (size_t size : sizes) {
        std::string data = randomBytes(size, seed++), back;
        ASSERT_TRUE(sendAll(c, data.data(), data.size()));
        ASSERT_TRUE(recvExact(c, &back, size)) << "size " << size;
        ASSERT_TRUE(back == data) << "size " << size;
    }
    EXPECT_EQ(stats(t).gateway_opened, 1u);
    // A half-close ends the target's connection and comes back as an orderly end.
    ASSERT_EQ(::shutdown(c, SHUT_WR), 0);
    EXPECT_EQ(waitEof(c, 30s), 0);
    EXPECT_TRUE(echo.waitFinished(1));
}

// (Closed clients keep their WebSocket for the half-close time, in case
// the gateway still answers: a short one here, where nobody does.)
//
// websockify starts a process of its own for each connection. Asked for 40
// WebSockets at once on a loaded machine, it answered only some ten of them
// within the tunnel's 20 s bound on a gateway's handshake, and the tunnel
// rightly reset the others. The connections therefore open at most four at a
// time, each once the one four before it has had its first piece echoed; then
// all 40 carry their data at the same time.
TEST_F(RelayTest, ManyConcurrentConnections)
{
    auto t = startTunnel(gateway->url("echo"), 0, nullptr, nullptr, 1000);
    const int kConnections = 40;
    const int port = tunnel_port(t.get());
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    std::mutex openedMutex;
    std::condition_variable openedChanged;
    int opened = 0;  // connections that had their first piece echoed, or failed
    constexpr int kOpening = 4;
    const auto markOpened = [&] {
        std::lock_guard<std::mutex> lock(openedMutex);
        ++opened;
        openedChanged.notify_all();
    };
    for (int i = 0; i < kConnections; i++) {
        clients.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(openedMutex);
                openedChanged.wait(lock, [&] { return opened >= i - kOpening + 1; });
            }
            bool first = true;
            const auto openedNow = [&] {
                if (first)
                    markOpened();
                first = false;
            };
            Fd c(connectLoopback(port));
            if (c < 0) {
                openedNow();
                return;
            }
            std::string data = randomBytes(200 * 1000 + i, 100 + i), back;
            // Interleave writes and reads so that neither side's buffers fill.
            for (size_t at = 0; at < data.size(); at += 50000) {
                size_t n = std::min<size_t>(50000, data.size() - at);
                std::string part;
                const bool echoed = sendAll(c, data.data() + at, n) && recvExact(c, &part, n);
                openedNow();
                if (!echoed)
                    return;
                back += part;
            }
            if (back == data)
                good++;
        });
    }
    for (auto &th : clients)
        th.join();
    EXPECT_EQ(good.load(), kConnections);
    EXPECT_TRUE(testkit::waitUntil([&] { return stats(t).open_pairs == 0; }, 30s));
    EXPECT_EQ(stats(t).accepted, static_cast<unsigned long>(kConnections));
}

// 100 MB to a sink through one connection, every byte checked; then a
// half-close ends the WebSocket normally (the sink never answers, so once the
// gateway has been silent for the half-close time), the gateway ends the
// target connection and the client sees an orderly end, not a reset.
TEST_F(RelayTest, HundredMegabytesWithChecksumThenHalfClose)
{
    auto t = startTunnel(gateway->url("sink"), 0, nullptr, nullptr, 500);
    Fd c(connectLoopback(tunnel_port(t.get())));
    ASSERT_GE(c, 0);
    const size_t kTotal = 100u * 1000 * 1000;
    const size_t kBlock = 1000 * 1000;
    Checksum sum;
    for (size_t at = 0; at < kTotal; at += kBlock) {
        std::string block = randomBytes(kBlock, static_cast<uint32_t>(at / kBlock));
        sum.add(block.data(), block.size());
        ASSERT_TRUE(sendAll(c, block.data(), block.size(), 120s)) << "at " << at;
    }
    // websockify drops what it still queues for the target when the
    // WebSocket closes, so the close waits until the sink has it all.
    ASSERT_TRUE(testkit::waitUntil([&] { return sink.received() >= kTotal; }, 120s)) << sink.received();
    ASSERT_EQ(::shutdown(c, SHUT_WR), 0);
    EXPECT_EQ(waitEof(c, 120s), 0);
    ASSERT_TRUE(sink.waitFinished(1, 120s));
    EXPECT_EQ(stats(t).to_gateway, kTotal);
    auto records = sink.finished();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].bytes, kTotal);
    EXPECT_EQ(records[0].checksum, sum.value);
}

// A client that sends its request and half-closes, as direct TCP allows,
// still gets the whole answer that the server sends afterwards, and then an
// orderly end when the server closes.
TEST_F(RelayTest, HalfClosedClientGetsTheAnswer)
{
    // websockify drops what it has not yet passed on to the client when the
    // target closes: the server closes once the client has the answer.
    answer.holdClose();
    auto t = startTunnel(gateway->url("answer"));
    Fd c(connectLoopback(tunnel_port(t.get())));
    ASSERT_GE(c, 0);
    const std::string request = "GET /report\n";
    ASSERT_TRUE(sendAll(c, request.data(), request.size()));
    ASSERT_EQ(::shutdown(c, SHUT_WR), 0);
    const size_t kAnswer = 4u * 1024 * 1024;
    std::string got;
    std::vector<char> buf(65536);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (got.size() < kAnswer && std::chrono::steady_clock::now() < deadline) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = ::recv(c, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0)
            break;
        got.append(buf.data(), static_cast<size_t>(n));
    }
    answer.releaseClose();
    std::string rest;
    ASSERT_EQ(waitEof(c, 60s, &rest), 0) << got.size() << " bytes before the end";
    got += rest;
    EXPECT_EQ(got.size(), kAnswer);
    EXPECT_TRUE(got == randomBytes(kAnswer, 7));
    ASSERT_TRUE(answer.waitFinished(1));
    EXPECT_EQ(answer.finished().at(0).bytes, request.size());
}

// A gateway that answers but never closes: the answer arrives, and once the
// gateway has been silent for the half-close time the tunnel closes the
// WebSocket and the client sees an orderly end.
TEST_F(RelayTest, HalfClosedClientEndsWhenTheGatewayFallsSilent)
{
    auto t = startTunnel(gateway->url("echo"), 0, nullptr, nullptr, 300);
    Fd c(connectLoopback(tunnel_port(t.get())));
    ASSERT_GE(c, 0);
    const std::string ping = "ping after the end";
    ASSERT_TRUE(sendAll(c, ping.data(), ping.size()));
    ASSERT_EQ(::shutdown(c, SHUT_WR), 0);
    std::string got;
    ASSERT_EQ(waitEof(c, 60s, &got), 0);
    EXPECT_EQ(got, ping);
    EXPECT_TRUE(echo.waitFinished(1));
}

// The target sends 8 MB and closes at once. websockify itself drops what it
// has not yet sent when its target closes, so only this is certain here:
// every byte the gateway sent reaches the client, unchanged, before an
// orderly end. (Full delivery on close is checked against a gateway that
// keeps its data, in the native gateway tests.)
TEST_F(RelayTest, GatewaySideCloseDeliversWhatTheGatewaySent)
{
    auto t = startTunnel(gateway->url("talk-close"));
    Fd c(connectLoopback(tunnel_port(t.get())));
    ASSERT_GE(c, 0);
    std::string got;
    ASSERT_EQ(waitEof(c, 60s, &got), 0);
    EXPECT_EQ(got.size(), stats(t).from_gateway);
    EXPECT_TRUE(got == randomBytes(8 * 1024 * 1024, 7).substr(0, got.size()));
}

// A client that reads nothing holds the tunnel: it stops taking bytes from
// the gateway near its limit instead of queueing all 16 MB, and every byte
// still arrives once the client reads.
TEST_F(RelayTest, SlowClientHoldsTheGatewayBack)
{
    const size_t kLimit = 128 * 1024;
    auto t = startTunnel(gateway->url("talk"), kLimit);
    Fd c(connectLoopback(tunnel_port(t.get())));
    ASSERT_GE(c, 0);
    int small = 64 * 1024;
    setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Wait until the flow from the gateway settles (the target waits for
    // the client's end after its 16 MB).
    unsigned long long last = ~0ull;
    ASSERT_TRUE(testkit::waitUntil(
        [&] {
            unsigned long long now = stats(t).from_gateway;
            bool settled = now > 0 && now == last;
            last = now;
            std::this_thread::sleep_for(300ms);
            return settled;
        },
        60s));
    // Our queue plus what the kernel buffers on the local side (the send
    // buffer grows up to tcp_wmem's maximum), well below the 16 MB sent.
    std::istringstream wmem(testkit::readFile("/proc/sys/net/ipv4/tcp_wmem"));
    unsigned long long wmemMin = 0, wmemDefault = 0, wmemMax = 4ull << 20;
    wmem >> wmemMin >> wmemDefault >> wmemMax;
    EXPECT_LT(stats(t).from_gateway, kLimit + wmemMax + (2ull << 20));
    std::string got;
    ASSERT_TRUE(recvExact(c, &got, 16 * 1024 * 1024));
    const std::string want = randomBytes(16 * 1024 * 1024, 7);
    ASSERT_EQ(got.size(), want.size());
    size_t diff = 0;
    while (diff < got.size() && got[diff] == want[diff])
        diff++;
    EXPECT_EQ(diff, got.size()) << "first difference at " << diff;
}

// A gateway that refuses (unknown token) or is gone closes only the local
// connection that needed it; the tunnel keeps serving.
TEST_F(RelayTest, RefusedAndRestartedGatewayClosesOnlyThatConnection)
{
    const int wsPort = gateway->port();
    auto refused = startTunnel(gateway->url("no-such-target"));
    {
        Fd c(connectLoopback(tunnel_port(refused.get())));
        ASSERT_GE(c, 0);
        EXPECT_NE(waitEof(c, 30s), -1);
    }
    auto t = startTunnel(gateway->url("echo"));
    const int port = tunnel_port(t.get());
    Fd first(connectLoopback(port));
    std::string back;
    ASSERT_TRUE(sendAll(first, "hello", 5));
    ASSERT_TRUE(recvExact(first, &back, 5));

    // The gateway goes away: the open connection ends, new ones are refused.
    gateway->stop();
    EXPECT_NE(waitEof(first, 30s), -1);
    {
        Fd c(connectLoopback(port));
        ASSERT_GE(c, 0) << "the listener must stay up";
        EXPECT_NE(waitEof(c, 30s), -1);
    }
    EXPECT_GE(stats(t).gateway_failed, 1u);

    // Back on the same port: the same tunnel serves again.
    ASSERT_TRUE(gateway->restart());
    ASSERT_EQ(gateway->port(), wsPort);
    Fd again(connectLoopback(port));
    ASSERT_TRUE(sendAll(again, "again", 5));
    ASSERT_TRUE(recvExact(again, &back, 5));
    EXPECT_EQ(back, "again");
}

// Connections that come and go leave no descriptor and no pair behind.
TEST_F(RelayTest, ClosedConnectionsLeaveNothingBehind)
{
    auto t = startTunnel(gateway->url("echo"), 0, nullptr, nullptr, 1000);
    const int port = tunnel_port(t.get());
    {
        // Warm up: the context's own descriptors exist from here on.
        Fd c(connectLoopback(port));
        std::string back;
        ASSERT_TRUE(sendAll(c, "x", 1));
        ASSERT_TRUE(recvExact(c, &back, 1));
    }
    ASSERT_TRUE(testkit::waitUntil([&] { return stats(t).open_pairs == 0; }, 30s));
    const int before = openDescriptorCount();
    for (int i = 0; i < 30; i++) {
        Fd c(connectLoopback(port));
        std::string back;
        ASSERT_TRUE(sendAll(c, "ping", 4));
        ASSERT_TRUE(recvExact(c, &back, 4));
        if (i % 2 == 0)
            ::shutdown(c, SHUT_WR); // half the clients end with a half-close first
    }
    ASSERT_TRUE(testkit::waitUntil([&] { return stats(t).open_pairs == 0; }, 30s));
    EXPECT_TRUE(testkit::waitUntil([&] { return openDescriptorCount() <= before; }, 10s))
        << openDescriptorCount() << " descriptors, " << before << " before";
}

// Stopping the tunnel with connections open ends them in order and quickly.
TEST_F(RelayTest, StopClosesOpenConnections)
{
    auto t = startTunnel(gateway->url("echo"));
    Fd c(connectLoopback(tunnel_port(t.get())));
    std::string back;
    ASSERT_TRUE(sendAll(c, "abc", 3));
    ASSERT_TRUE(recvExact(c, &back, 3));
    auto start = std::chrono::steady_clock::now();
    tunnel_stop(t.get(), 3000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_NE(waitEof(c, 10s), -1);
    EXPECT_LT(connectLoopback(tunnel_port(t.get())), 0) << "the listener must be closed";
}

// The handshake carries the session headers; the gateway's refusal (403)
// closes the local connection.
TEST(TunnelHandshake, CarriesSessionHeaders)
{
    HandshakeRecorder recorder;
    auto t = startTunnel("ws://127.0.0.1:" + std::to_string(recorder.port()) + "/gw/path?token=secret", 0,
                         "gusid-123", "ursi-456");
    Fd c(connectLoopback(tunnel_port(t.get())));
    ASSERT_GE(c, 0);
    ASSERT_TRUE(recorder.waitRequests(1));
    EXPECT_NE(waitEof(c, 30s), -1);
    const std::string request = recorder.requests()[0];
    EXPECT_EQ(request.rfind("GET /gw/path?token=secret HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nX-KSTV-GUSID: gusid-123\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nX-KSTV-URSI: ursi-456\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nUser-Agent: Kestravon Proxy/test\r\n"), std::string::npos) << request;
    EXPECT_EQ(request.find("Sec-WebSocket-Protocol"), std::string::npos) << request;
    EXPECT_EQ(stats(t).gateway_failed, 1u);
}

TEST(TunnelHandshake, EmptyHeadersAreOmitted)
{
    HandshakeRecorder recorder;
    auto t = startTunnel("ws://127.0.0.1:" + std::to_string(recorder.port()) + "/");
    Fd c(connectLoopback(tunnel_port(t.get())));
    ASSERT_TRUE(recorder.waitRequests(1));
    const std::string request = recorder.requests()[0];
    EXPECT_EQ(request.find("X-KSTV-"), std::string::npos) << request;
}

// With a range the first free port is taken, as the viewer's own proxy
// looks for one; a range without a free port fails with the last reason.
TEST(TunnelCreate, TakesTheFirstFreePortOfARange)
{
    auto holder = startTunnel("ws://127.0.0.1:1/");
    const int taken = tunnel_port(holder.get());
    tunnel_options o{};
    o.listen_host = "127.0.0.1";
    o.url = "ws://127.0.0.1:1/";
    o.listen_port = taken;
    o.listen_port_last = taken;
    TunnelPtr none(tunnel_create(&o));
    EXPECT_EQ(none->err, -EADDRINUSE) << none->errstr;
    // The ports after the taken one are probably free; the range takes one of them.
    o.listen_port_last = taken + 20 <= 65535 ? taken + 20 : 65535;
    TunnelPtr next(tunnel_create(&o));
    ASSERT_EQ(next->err, 0) << next->errstr;
    EXPECT_GT(tunnel_port(next.get()), taken);
    EXPECT_LE(tunnel_port(next.get()), o.listen_port_last);
}

TEST(TunnelCreate, RefusesWhatCannotWork)
{
    const int taken = testkit::freeLoopbackPort();
    auto holder = startTunnel("ws://127.0.0.1:1/");
    struct Case {
        const char *host;
        int port;
        const char *url;
    } cases[] = {
        {"127.0.0.1", 0, "http://127.0.0.1/"},      // not a WebSocket URL
        {"127.0.0.1", 0, "ws://user:pw@host/"},     // credentials in the URL
        {"127.0.0.1", 0, nullptr},                  // no URL
        {"no such host.invalid", 0, "ws://h/"},     // listen host does not resolve
        {"203.0.113.7", 0, "ws://h/"},              // not an address of this machine
        {"127.0.0.1", 70000, "ws://h/"},            // port out of range
        {"127.0.0.1", tunnel_port(holder.get()), "ws://h/"}, // port taken
    };
    (void)taken;
    for (const auto &c : cases) {
        tunnel_options o{};
        o.listen_host = c.host;
        o.listen_port = c.port;
        o.url = c.url;
        TunnelPtr t(tunnel_create(&o));
        ASSERT_NE(t, nullptr);
        EXPECT_LT(t->err, 0) << c.host << " " << c.port << " " << (c.url ? c.url : "(null)");
        EXPECT_STRNE(t->errstr, "");
        EXPECT_LT(tunnel_start(t.get()), 0);
    }
    tunnel_free(nullptr);
}
