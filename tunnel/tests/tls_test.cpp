// The tunnel to a wss:// gateway: websockify with certificates made for the
// test by a CA of its own.
#include <gtest/gtest.h>
#include <testkit/skip.h>

#include <unistd.h>

#include <memory>

#include <tunnel/tunnel.h>

#include "tunnel_peers.h"

using namespace tunnel_peers;
using namespace std::chrono_literals;

namespace {

struct TunnelDeleter {
    void operator()(tunnel *t) const { tunnel_free(t); }
};
using TunnelPtr = std::unique_ptr<tunnel, TunnelDeleter>;

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (testkit::findProgram("websockify").empty() || testkit::findProgram("openssl").empty())
            TESTKIT_SKIP_MISSING_TOOL() << "websockify or openssl is not installed";
        good.reset(new Pki(dir, "good", "DNS:localhost,IP:127.0.0.1"));
        other.reset(new Pki(dir, "other", "DNS:localhost,IP:127.0.0.1"));
        ASSERT_TRUE(good->ok && other->ok);
        gateway.reset(new Websockify({{"echo", echo.port()}}, 0, good->cert, good->key));
        ASSERT_TRUE(gateway->ok());
    }

    // Opens one connection through a tunnel and tells whether "ping" came back.
    bool echoes(const std::string &url, int verify, const std::string &ca, tunnel_stats *out)
    {
        tunnel_options o{};
        o.listen_host = "127.0.0.1";
        o.url = url.c_str();
        o.ssl_verify = verify;
        o.ca_file = ca.c_str();
        TunnelPtr t(tunnel_create(&o));
        EXPECT_EQ(t->err, 0) << t->errstr;
        EXPECT_EQ(tunnel_start(t.get()), 0);
        int fd = connectLoopback(tunnel_port(t.get()));
        std::string back;
        bool ok = sendAll(fd, "ping", 4, 10s) && recvExact(fd, &back, 4, 20s) && back == "ping";
        if (!ok) {
            EXPECT_NE(waitEof(fd, 30s), -1) << "a failed gateway must close the local connection";
        }
        ::close(fd);
        tunnel_get_stats(t.get(), out);
        return ok;
    }

    testkit::TempDir dir{"kstv-tunnel-tls"};
    std::unique_ptr<Pki> good, other;
    TcpTarget echo{TcpTarget::Kind::Echo};
    std::unique_ptr<Websockify> gateway;
};

} // namespace

TEST_F(TlsTest, VerifiesChainAndName)
{
    struct Case {
        const char *what;
        std::string host;
        int verify;
        bool wrongCa;
        bool works;
    } cases[] = {
        {"trusted CA, matching name", "localhost", 1, false, true},
        {"trusted CA, matching address", "127.0.0.1", 1, false, true},
        {"untrusted CA", "localhost", 1, true, false},
        {"untrusted CA, ssl-verify = 0", "localhost", 0, true, true},
    };
    for (const auto &c : cases) {
        tunnel_stats s;
        bool works = echoes(gateway->url("echo", c.host), c.verify, c.wrongCa ? other->ca : good->ca, &s);
        EXPECT_EQ(works, c.works) << c.what;
        EXPECT_EQ(s.gateway_failed, c.works ? 0u : 1u) << c.what;
    }
}

// A certificate for another name is refused unless verification is off.
TEST_F(TlsTest, RefusesAnotherName)
{
    Pki elsewhere(dir, "elsewhere", "DNS:gateway.example.invalid");
    ASSERT_TRUE(elsewhere.ok);
    Websockify wrongName({{"echo", echo.port()}}, 0, elsewhere.cert, elsewhere.key);
    ASSERT_TRUE(wrongName.ok());
    tunnel_stats s;
    EXPECT_FALSE(echoes(wrongName.url("echo", "localhost"), 1, elsewhere.ca, &s));
    EXPECT_TRUE(echoes(wrongName.url("echo", "localhost"), 0, elsewhere.ca, &s));
}
