// The tunnel against a gateway of our own that keeps its data on close and
// can stop reading: delivery on close and back-pressure in both directions.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include <tunnel/tunnel.h>

#include "native_gateway.h"
#include "tunnel_peers.h"

using namespace tunnel_peers;
using namespace std::chrono_literals;

namespace {

struct TunnelDeleter {
    void operator()(tunnel *t) const { tunnel_free(t); }
};
using TunnelPtr = std::unique_ptr<tunnel, TunnelDeleter>;

TunnelPtr startTunnel(const std::string &url, size_t limit = 0, int halfCloseMs = 0)
{
    tunnel_options o{};
    o.listen_host = "127.0.0.1";
    o.url = url.c_str();
    o.buffer_limit = limit;
    o.half_close_timeout_ms = halfCloseMs;
    TunnelPtr t(tunnel_create(&o));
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

// The third field of /proc/sys/net/ipv4/<name>: the most the kernel lets a
// socket buffer grow to.
unsigned long long sysctlMax(const char *name)
{
    std::istringstream in(testkit::readFile(std::string("/proc/sys/net/ipv4/") + name));
    unsigned long long low = 0, normal = 0, high = 4ull << 20;
    in >> low >> normal >> high;
    return high;
}

} // namespace

// The gateway sends 8 MB and closes at once: the client gets every byte,
// then an orderly end.
TEST(NativeGateway, GatewayCloseDeliversEverything)
{
    NativeGateway gateway(8 * 1024 * 1024);
    ASSERT_TRUE(gateway.ok());
    auto t = startTunnel(gateway.url("/talk"));
    int c = connectLoopback(tunnel_port(t.get()));
    ASSERT_GE(c, 0);
    std::string got;
    EXPECT_EQ(waitEof(c, 60s, &got), 0);
    ::close(c);
    ASSERT_EQ(got.size(), 8u * 1024 * 1024);
    EXPECT_TRUE(got == randomBytes(8 * 1024 * 1024, 7));
}

// The client sends 20 MB and half-closes at once: the gateway gets every
// byte before the normal closure (which follows once the gateway has been
// silent for the half-close time), and the client an orderly end.
TEST(NativeGateway, ClientHalfCloseDeliversEverything)
{
    NativeGateway gateway;
    ASSERT_TRUE(gateway.ok());
    auto t = startTunnel(gateway.url("/sink"), 0, 500);
    int c = connectLoopback(tunnel_port(t.get()));
    ASSERT_GE(c, 0);
    const std::string data = randomBytes(20 * 1000 * 1000, 3);
    ASSERT_TRUE(sendAll(c, data.data(), data.size()));
    ASSERT_EQ(::shutdown(c, SHUT_WR), 0);
    EXPECT_EQ(waitEof(c, 60s), 0);
    ::close(c);
    EXPECT_TRUE(testkit::waitUntil([&] { return gateway.closed() == 1; }, 30s));
    EXPECT_EQ(gateway.received(), data.size());
}

// A gateway that stops reading stops the tunnel from reading the client:
// the client's writes block after our queue and the kernel buffers fill.
TEST(NativeGateway, StalledGatewayHoldsTheClientBack)
{
    NativeGateway gateway;
    ASSERT_TRUE(gateway.ok());
    const size_t kLimit = 256 * 1024;
    auto t = startTunnel(gateway.url("/stall"), kLimit);
    int c = connectLoopback(tunnel_port(t.get()));
    ASSERT_GE(c, 0);
    ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) | O_NONBLOCK);
    const std::string block(64 * 1024, 'z');
    size_t written = 0;
    const size_t kGiveUp = 512u * 1024 * 1024;
    // Write until nothing moves for a second (bounded by kGiveUp).
    auto lastProgress = std::chrono::steady_clock::now();
    while (written < kGiveUp && std::chrono::steady_clock::now() - lastProgress < 1s) {
        ssize_t n = ::send(c, block.data(), block.size(), MSG_NOSIGNAL);
        if (n > 0) {
            written += static_cast<size_t>(n);
            lastProgress = std::chrono::steady_clock::now();
            continue;
        }
        pollfd pfd{c, POLLOUT, 0};
        ::poll(&pfd, 1, 100);
    }
    RecordProperty("written", std::to_string(written));
    RecordProperty("to_gateway", std::to_string(stats(t).to_gateway));
    // Our queue plus at most the socket buffers on both loopback hops (the
    // kernel may grow them up to tcp_rmem / tcp_wmem maximum); without
    // back-pressure the writes would run on to kGiveUp.
    const unsigned long long kernel = 2 * (sysctlMax("tcp_rmem") + sysctlMax("tcp_wmem"));
    EXPECT_LT(written, kLimit + kernel + (4ull << 20));
    EXPECT_LT(stats(t).to_gateway, kernel + (4ull << 20));
    EXPECT_LT(written, kGiveUp);
    ::close(c);
}

// Many small round trips keep their order and content.
TEST(NativeGateway, SmallMessagesRoundTrip)
{
    NativeGateway gateway;
    ASSERT_TRUE(gateway.ok());
    auto t = startTunnel(gateway.url("/echo"));
    int c = connectLoopback(tunnel_port(t.get()));
    ASSERT_GE(c, 0);
    for (int i = 0; i < 500; i++) {
        const std::string m = "message " + std::to_string(i);
        std::string back;
        ASSERT_TRUE(sendAll(c, m.data(), m.size()));
        ASSERT_TRUE(recvExact(c, &back, m.size()));
        ASSERT_EQ(back, m);
    }
    ::close(c);
}
