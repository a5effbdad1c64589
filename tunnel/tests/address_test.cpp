#include <gtest/gtest.h>

#include <string>

#include <tunnel/address.h>

TEST(TunnelEndpoint, ParsesHostAndPort)
{
    struct Case {
        const char *text;
        int allowZero;
        const char *host; // nullptr: refused
        int port;
    } cases[] = {
        {"0.0.0.0:5000", 0, "0.0.0.0", 5000},
        {"127.0.0.1:1", 0, "127.0.0.1", 1},
        {"localhost:65535", 0, "localhost", 65535},
        {"[::1]:5001", 0, "::1", 5001},
        {"[fe80::1%eth0]:5001", 0, "fe80::1%eth0", 5001},
        {"127.0.0.1:0", 1, "127.0.0.1", 0},
        {"127.0.0.1:0", 0, nullptr, 0},
        {"127.0.0.1:65536", 0, nullptr, 0},
        {"127.0.0.1:", 0, nullptr, 0},
        {"127.0.0.1", 0, nullptr, 0},
        {":5000", 0, nullptr, 0},
        {"127.0.0.1:50a0", 0, nullptr, 0},
        {"127.0.0.1:+500", 0, nullptr, 0},
        {"127.0.0.1: 500", 0, nullptr, 0},
        {"127.0.0.1:0005000", 0, nullptr, 0},
        {"::1:5000", 0, nullptr, 0},
        {"[::1]5000", 0, nullptr, 0},
        {"[::1", 0, nullptr, 0},
        {"host name:5000", 0, nullptr, 0},
        {"", 0, nullptr, 0},
    };
    for (const auto &c : cases) {
        tunnel_endpoint e;
        char err[128] = "";
        int rc = tunnel_endpoint_parse(c.text, c.allowZero, &e, err, sizeof err);
        if (c.host == nullptr) {
            EXPECT_LT(rc, 0) << c.text;
            EXPECT_NE(std::string(err), "") << c.text;
        } else {
            ASSERT_EQ(rc, 0) << c.text << ": " << err;
            EXPECT_STREQ(e.host, c.host);
            EXPECT_EQ(e.port, c.port);
        }
    }
    EXPECT_LT(tunnel_endpoint_parse(nullptr, 0, nullptr, nullptr, 0), 0);
}

TEST(TunnelUrl, ParsesWebSocketUrls)
{
    struct Case {
        const char *text;
        int secure;
        const char *host; // nullptr: refused
        int port;
        const char *path;
    } cases[] = {
        {"ws://gw.example", 0, "gw.example", 80, "/"},
        {"wss://gw.example", 1, "gw.example", 443, "/"},
        {"WSS://gw.example:8443/a/b?token=x&y=z", 1, "gw.example", 8443, "/a/b?token=x&y=z"},
        {"ws://127.0.0.1:6080?token=abc", 0, "127.0.0.1", 6080, "/?token=abc"},
        {"ws://[::1]:6080/p#frag", 0, "::1", 6080, "/p"},
        {"http://gw.example/", 0, nullptr, 0, nullptr},
        {"ws://", 0, nullptr, 0, nullptr},
        {"ws://:80/", 0, nullptr, 0, nullptr},
        {"ws://gw.example:0/", 0, nullptr, 0, nullptr},
        {"ws://gw.example:99999/", 0, nullptr, 0, nullptr},
        {"ws://user:secret@gw.example/", 0, nullptr, 0, nullptr},
        {"ws://gw.example/a b", 0, nullptr, 0, nullptr},
        {"ws://gw.example/\r\nX-Injected: 1", 0, nullptr, 0, nullptr},
    };
    for (const auto &c : cases) {
        tunnel_url u;
        char err[128] = "";
        int rc = tunnel_url_parse(c.text, &u, err, sizeof err);
        if (c.host == nullptr) {
            EXPECT_LT(rc, 0) << c.text;
            EXPECT_NE(std::string(err), "") << c.text;
            // The reason never repeats the URL, which may hold a token.
            EXPECT_EQ(std::string(err).find("secret"), std::string::npos);
        } else {
            ASSERT_EQ(rc, 0) << c.text << ": " << err;
            EXPECT_EQ(u.secure, c.secure) << c.text;
            EXPECT_STREQ(u.host, c.host);
            EXPECT_EQ(u.port, c.port) << c.text;
            EXPECT_STREQ(u.path, c.path);
        }
    }
    std::string longPath = "ws://h/" + std::string(TUNNEL_PATH_MAX, 'a');
    tunnel_url u;
    EXPECT_LT(tunnel_url_parse(longPath.c_str(), &u, nullptr, 0), 0);
}

TEST(TunnelUrl, MaskHidesTokens)
{
    struct Case {
        const char *text;
        const char *masked;
    } cases[] = {
        {"wss://gw.example:443/ws?token=abcdef&session=42", "wss://gw.example:443/ws?token=***&session=***"},
        {"ws://gw.example/ws", "ws://gw.example/ws"},
        {"ws://user:pw@gw.example/x?t", "ws://***@gw.example/x?t=***"},
        {"ws://gw.example/x?a=1#frag-token", "ws://gw.example/x?a=***"},
        {"ws://gw.example/?=bare", "ws://gw.example/?=***"},
    };
    for (const auto &c : cases) {
        char out[256];
        tunnel_url_mask(c.text, out, sizeof out);
        EXPECT_STREQ(out, c.masked) << c.text;
    }
    char tiny[8];
    tunnel_url_mask("wss://gw.example/?token=abc", tiny, sizeof tiny);
    EXPECT_EQ(std::string(tiny).size(), 7u);

    char secret[64];
    tunnel_secret_mask("0123456789", secret, sizeof secret);
    EXPECT_STREQ(secret, "*** (10 bytes)");
    tunnel_secret_mask("", secret, sizeof secret);
    EXPECT_STREQ(secret, "");
}
