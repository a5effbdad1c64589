// Session, channel link, authentication and main channel against QEMU's
// SPICE server: plain, ticket, TLS with certificate checks, SASL, agent port.
#include <gtest/gtest.h>

#include "session_support.h"

extern "C" {
#include "spice-session-priv.h"
#include "spice-channel-priv.h"
#include "channel-main.h"
}

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

using namespace session_test;

namespace {

struct Outcome {
    std::vector<int> mainEvents;
    SpiceSession *session = nullptr;
    SpiceChannel *main = nullptr;
    std::string errorMessage;
    int errorCode = -1;
};

void onMainEvent(SpiceChannel *channel, SpiceChannelEvent event, Outcome *out)
{
    out->mainEvents.push_back(event);
    const GError *e = spice_channel_get_error(channel);
    if (e != nullptr) {
        out->errorMessage = e->message;
        out->errorCode = e->code;
    }
}

void onChannelNew(SpiceSession *, SpiceChannel *channel, Outcome *out)
{
    if (SPICE_IS_MAIN_CHANNEL(channel)) {
        out->main = channel;
        g_signal_connect(channel, "channel-event", G_CALLBACK(onMainEvent), out);
    }
}

bool hasEvent(const Outcome &o, int event)
{
    for (int e : o.mainEvents)
        if (e == event)
            return true;
    return false;
}

bool finished(const Outcome &o)
{
    for (int e : o.mainEvents)
        if (e == SPICE_CHANNEL_OPENED || e >= SPICE_CHANNEL_ERROR_CONNECT)
            return true;
    return false;
}

// SASL settings for QEMU in `conf`: DIGEST-MD5 only, with user "tester"
// (password "sasl-pass") in a fresh sasldb.
bool writeSaslConf(const testkit::TempDir &conf)
{
    std::string saslpasswd2 = testkit::findProgram("saslpasswd2");
    if (saslpasswd2.empty())
        saslpasswd2 = "/usr/sbin/saslpasswd2";
    std::string db = conf.file("sasldb");
    testkit::ChildProcess::Options po;
    po.stdinFromPipe = true;
    {
        testkit::ChildProcess pw({saslpasswd2, "-p", "-a", "qemu", "-f", db, "-c", "tester"}, po);
        pw.writeStdin("sasl-pass");
        pw.closeStdin();
        if (pw.wait(std::chrono::seconds(10)) != 0)
            return false;
    }
    testkit::writeFile(conf.file("qemu.conf"), "mech_list: digest-md5\nsasldb_path: " + db + "\n");
    return true;
}

class SessionQemu : public ::testing::Test {
protected:
    void SetUp() override
    {
        session = newCapturedSession();
        g_signal_connect(session, "channel-new", G_CALLBACK(onChannelNew), &outcome);
        outcome.session = session;
    }
    void TearDown() override
    {
        if (session)
            disconnectAndUnref(session);
        // every message the library received parsed, and nothing was
        // used after its end
        EXPECT_EQ(LogCapture::count("failed to parse"), 0);
        EXPECT_EQ(LogCapture::count("CRITICAL"), expectedCriticals);
    }
    bool connectAndWait()
    {
        if (!spice_session_connect(session))
            return false;
        return runLoopUntil([&] { return finished(outcome); }, std::chrono::seconds(15));
    }
    SpiceSession *session = nullptr;
    Outcome outcome;
    int expectedCriticals = 0;  // checks a test provokes on purpose
};

TEST_F(SessionQemu, PlainLinkListsChannelsAndMouseMode)
{
    QemuSpice qemu(QemuSpice::Options{});
    ASSERT_TRUE(qemu.ok()) << qemu.log();
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(qemu.port()).c_str(), nullptr);
    ASSERT_TRUE(connectAndWait());
    ASSERT_TRUE(hasEvent(outcome, SPICE_CHANNEL_OPENED)) << outcome.errorMessage;
    EXPECT_TRUE(hasEvent(outcome, SPICE_CHANNEL_ESTABLISHED));

    // init, channel list, name and uuid arrive; display, cursor and inputs channels are made
    ASSERT_TRUE(runLoopUntil([&] { return spice_session_has_channel_type(session, SPICE_CHANNEL_INPUTS); }))
        << "no channel list seen";
    EXPECT_FALSE(LogCapture::contains("unsupported channel kind: display: 2"));
    EXPECT_FALSE(LogCapture::contains("unsupported channel kind: cursor: 4"));
    EXPECT_FALSE(LogCapture::contains("unsupported channel kind: inputs: 3"));  // an inputs channel is made
    ASSERT_TRUE(runLoopUntil([&] {
        gchar *name = nullptr;
        g_object_get(session, "name", &name, nullptr);
        bool ok = g_strcmp0(name, "orva-test-vm") == 0;
        g_free(name);
        return ok;
    }));
    int mouse = 0;
    g_object_get(outcome.main, "mouse-mode", &mouse, nullptr);
    EXPECT_TRUE(mouse == 1 || mouse == 2) << mouse;
    EXPECT_NE(spice_session_get_connection_id(session), 0);
    EXPECT_TRUE(spice_session_has_channel_type(session, 1));
    EXPECT_TRUE(spice_session_has_channel_type(session, 2));  // display
    EXPECT_TRUE(spice_session_has_channel_type(session, 3));  // inputs
    gboolean orva = TRUE;
    g_object_get(session, "orva-extension", &orva, nullptr);
    EXPECT_FALSE(orva);  // QEMU has no Orva extension
    // socket options: the channel reports its ports
    int local = 0, remote = 0;
    g_object_get(outcome.main, "local-tcp-port", &local, "remote-tcp-port", &remote, nullptr);
    EXPECT_GT(local, 0);
    EXPECT_EQ(remote, qemu.port());
}

// A session opened and closed the ordinary way warns of nothing: warnings are
// kept for what needs someone's attention.
TEST_F(SessionQemu, OrdinaryOpenAndCloseWarnsOfNothing)
{
    struct Channels {
        int made = 0;
        int opened = 0;
    } channels;
    g_signal_connect(session, "channel-new", G_CALLBACK(+[](SpiceSession *, SpiceChannel *channel, Channels *c) {
        ++c->made;
        g_signal_connect(channel, "channel-event", G_CALLBACK(+[](SpiceChannel *, SpiceChannelEvent e, Channels *c) {
            if (e == SPICE_CHANNEL_OPENED)
                ++c->opened;
        }), c);
    }), &channels);
    QemuSpice qemu(QemuSpice::Options{});
    ASSERT_TRUE(qemu.ok()) << qemu.log();
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(qemu.port()).c_str(), nullptr);
    ASSERT_TRUE(connectAndWait());
    ASSERT_TRUE(hasEvent(outcome, SPICE_CHANNEL_OPENED)) << outcome.errorMessage;
    // Every channel of the list is open before the session closes.
    ASSERT_TRUE(runLoopUntil([&] {
        return spice_session_has_channel_type(session, SPICE_CHANNEL_INPUTS) && channels.opened == channels.made;
    }, std::chrono::seconds(15))) << channels.opened << "/" << channels.made;
    disconnectAndUnref(session);
    session = nullptr;
    for (const std::string &line : LogCapture::lines())
        EXPECT_EQ(line.find("WARNING"), std::string::npos) << line;
}

// Channels made from the channel list are still opening their connections
// when the session goes away: they end quietly, without a link attempt for a
// session that no longer exists.
TEST_F(SessionQemu, DisconnectWhileChannelsOpenEndsThemQuietly)
{
    QemuSpice qemu(QemuSpice::Options{});
    ASSERT_TRUE(qemu.ok()) << qemu.log();
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(qemu.port()).c_str(), nullptr);
    ASSERT_TRUE(spice_session_connect(session));
    ASSERT_TRUE(runLoopUntil([&] { return spice_session_has_channel_type(session, SPICE_CHANNEL_INPUTS); },
                             std::chrono::seconds(15)));
    spice_session_disconnect(session);
    runLoopFor(std::chrono::milliseconds(300));
}

struct TicketCase {
    const char *serverPassword;
    const char *clientPassword;
    int expectEvent;
};

class SessionQemuTicket : public SessionQemu, public ::testing::WithParamInterface<TicketCase> {};

TEST_P(SessionQemuTicket, TicketOutcome)
{
    QemuSpice::Options o;
    o.password = GetParam().serverPassword;
    QemuSpice qemu(o);
    ASSERT_TRUE(qemu.ok()) << qemu.log();
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(qemu.port()).c_str(),
                 "password", GetParam().clientPassword, nullptr);
    ASSERT_TRUE(connectAndWait());
    EXPECT_TRUE(hasEvent(outcome, GetParam().expectEvent)) << outcome.errorMessage;
    if (GetParam().expectEvent == SPICE_CHANNEL_ERROR_AUTH) {
        EXPECT_EQ(outcome.errorCode, 3);
        EXPECT_NE(outcome.errorMessage.find("Authentication failed"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Passwords, SessionQemuTicket, ::testing::Values(
    TicketCase{"s3cret", "s3cret", SPICE_CHANNEL_OPENED},
    TicketCase{"s3cret", "wrong", SPICE_CHANNEL_ERROR_AUTH},
    TicketCase{"s3cret", "", SPICE_CHANNEL_ERROR_AUTH},
    // 61 characters: refused before anything is encrypted
    TicketCase{"s3cret", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", SPICE_CHANNEL_ERROR_AUTH}));

struct TlsCase {
    const char *name;
    const char *host;
    const char *caFile;     // relative to the PKI folder, or nullptr
    const char *subject;    // nullptr: no subject check
    const char *pubkey;     // DER file to pin, or nullptr
    int verify;             // -1: leave the default (host name)
    int expectEvent;
    const char *serverFqdn = nullptr;  // the server's own name, when the host is a local relay
};

class SessionQemuTls : public SessionQemu, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(SessionQemuTls, CertificateChecks)
{
    const TlsCase &c = GetParam();
    static testkit::TempDir pki("orva-pki");
    static bool made = makeTestCerts(pki.path());
    ASSERT_TRUE(made);
    QemuSpice::Options o;
    o.x509Dir = pki.path();
    QemuSpice qemu(o);
    ASSERT_TRUE(qemu.ok()) << qemu.log();

    g_object_set(session, "host", c.host, "tls-port", std::to_string(qemu.tlsPort()).c_str(), nullptr);
    if (c.caFile)
        g_object_set(session, "ca-file", pki.file(c.caFile).c_str(), nullptr);
    if (c.subject)
        g_object_set(session, "cert-subject", c.subject, nullptr);
    if (c.pubkey) {
        std::string der = testkit::readFile(pki.file(c.pubkey));
        GByteArray *key = g_byte_array_new();
        g_byte_array_append(key, (const guint8 *)der.data(), der.size());
        g_object_set(session, "pubkey", key, nullptr);
        g_byte_array_unref(key);
    }
    if (c.verify >= 0)
        g_object_set(session, "verify", c.verify, nullptr);
    if (c.serverFqdn)
        g_object_set(session, "server-fqdn", c.serverFqdn, nullptr);
    ASSERT_TRUE(connectAndWait());
    EXPECT_TRUE(hasEvent(outcome, c.expectEvent)) << c.name;
    if (c.expectEvent == SPICE_CHANNEL_OPENED) {
        int security = 0;
        g_object_get(outcome.main, "network-security", &security, nullptr);
        EXPECT_TRUE(security & SPICE_CHANNEL_NET_SECURITY_TLS);
        // A certificate that passes is no news worth a warning.
        for (const std::string &line : LogCapture::lines())
            EXPECT_EQ(line.find("WARNING"), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Pki, SessionQemuTls, ::testing::Values(
    TlsCase{"good CA, host name", "localhost", "ca-cert.pem", nullptr, nullptr, -1, SPICE_CHANNEL_OPENED},
    TlsCase{"wrong CA", "localhost", "other-ca-cert.pem", nullptr, nullptr, -1, SPICE_CHANNEL_ERROR_TLS},
    TlsCase{"host name mismatch", "127.0.0.1", "ca-cert.pem", nullptr, nullptr, -1, SPICE_CHANNEL_ERROR_TLS},
    TlsCase{"no flags still checks the chain", "localhost", "other-ca-cert.pem", nullptr, nullptr, 0,
            SPICE_CHANNEL_ERROR_TLS},
    TlsCase{"subject match", "127.0.0.1", "ca-cert.pem", "C=XX,O=Orva Test,CN=localhost", nullptr,
            SPICE_SESSION_VERIFY_SUBJECT, SPICE_CHANNEL_OPENED},
    TlsCase{"subject mismatch", "127.0.0.1", "ca-cert.pem", "C=XX,O=Other,CN=localhost", nullptr,
            SPICE_SESSION_VERIFY_SUBJECT, SPICE_CHANNEL_ERROR_TLS},
    TlsCase{"pinned key", "127.0.0.1", "ca-cert.pem", nullptr, "server-pubkey.der",
            SPICE_SESSION_VERIFY_PUBKEY, SPICE_CHANNEL_OPENED},
    TlsCase{"pinned key mismatch", "127.0.0.1", "ca-cert.pem", nullptr, "selfsigned-pubkey.der",
            SPICE_SESSION_VERIFY_PUBKEY, SPICE_CHANNEL_ERROR_TLS},
    // Connected through a local relay: the certificate is checked under the server's own name.
    TlsCase{"server's own name through a relay", "127.0.0.1", "ca-cert.pem", nullptr, nullptr, -1,
            SPICE_CHANNEL_OPENED, "localhost"},
    TlsCase{"server's own name is not the certificate's", "localhost", "ca-cert.pem", nullptr, nullptr, -1,
            SPICE_CHANNEL_ERROR_TLS, "elsewhere.example"}));

struct SaslCase {
    const char *password;
    int expectEvent;
};

class SessionQemuSasl : public SessionQemu, public ::testing::WithParamInterface<SaslCase> {};

TEST_P(SessionQemuSasl, DigestMd5)
{
    const SaslCase &c = GetParam();
    testkit::TempDir conf("orva-sasl");
    ASSERT_TRUE(writeSaslConf(conf));
    QemuSpice::Options o;
    o.sasl = true;
    o.saslConfDir = conf.path();
    QemuSpice qemu(o);
    ASSERT_TRUE(qemu.ok()) << qemu.log();

    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(qemu.port()).c_str(),
                 "username", "tester", "password", c.password, nullptr);
    ASSERT_TRUE(connectAndWait());
    ASSERT_TRUE(hasEvent(outcome, c.expectEvent)) << outcome.errorMessage << "\n" << qemu.log();
    if (c.expectEvent == SPICE_CHANNEL_ERROR_AUTH) {
        EXPECT_EQ(outcome.errorMessage, "Authentication failed");
        return;
    }
    int security = 0;
    g_object_get(outcome.main, "network-security", &security, nullptr);
    EXPECT_TRUE(security & SPICE_CHANNEL_NET_SECURITY_SASL);
    // The SASL context carries the service name "spice", which the server
    // shares: DIGEST-MD5 above only succeeds when the digest URI names it.
    EXPECT_TRUE(LogCapture::contains("Client SASL service: 'spice'"));
    // messages pass the SASL layer: the channel list arrives
    EXPECT_TRUE(runLoopUntil([&] { return spice_session_has_channel_type(session, SPICE_CHANNEL_INPUTS); }));
}

INSTANTIATE_TEST_SUITE_P(Passwords, SessionQemuSasl, ::testing::Values(
    SaslCase{"sasl-pass", SPICE_CHANNEL_OPENED},
    SaslCase{"wrong", SPICE_CHANNEL_ERROR_AUTH}));

TEST_F(SessionQemu, AgentPortWithoutGuestLeavesAgentDisconnected)
{
    QemuSpice::Options o;
    o.vdagent = true;
    QemuSpice qemu(o);
    ASSERT_TRUE(qemu.ok()) << qemu.log();
    g_object_set(session, "uri", ("spice://127.0.0.1:" + std::to_string(qemu.port())).c_str(), nullptr);
    ASSERT_TRUE(connectAndWait());
    ASSERT_TRUE(hasEvent(outcome, SPICE_CHANNEL_OPENED));
    runLoopFor(std::chrono::milliseconds(300));
    gboolean agent = TRUE;
    g_object_get(outcome.main, "agent-connected", &agent, nullptr);
    EXPECT_FALSE(agent);
    // monitors configuration needs an agent
    EXPECT_FALSE(spice_main_channel_send_monitor_config(SPICE_MAIN_CHANNEL(outcome.main)));
    expectedCriticals = 1;
}

int countEvent(const Outcome &o, int event)
{
    int n = 0;
    for (int e : o.mainEvents)
        n += e == event;
    return n;
}

// A channel that reconnects over TLS starts clean: nothing the previous
// connection left behind fails the new handshake.
TEST_F(SessionQemu, TlsChannelDisconnectedAndConnectedAgainOpens)
{
    static testkit::TempDir pki("orva-pki");
    static bool made = makeTestCerts(pki.path());
    ASSERT_TRUE(made);
    QemuSpice::Options o;
    o.x509Dir = pki.path();
    QemuSpice qemu(o);
    ASSERT_TRUE(qemu.ok()) << qemu.log();
    g_object_set(session, "host", "localhost", "tls-port", std::to_string(qemu.tlsPort()).c_str(), "ca-file",
                 pki.file("ca-cert.pem").c_str(), nullptr);
    ASSERT_TRUE(connectAndWait());
    ASSERT_TRUE(hasEvent(outcome, SPICE_CHANNEL_OPENED));

    SpiceChannel *main = outcome.main;
    spice_channel_disconnect(main, SPICE_CHANNEL_NONE);
    ASSERT_TRUE(runLoopUntil([&] { return hasEvent(outcome, SPICE_CHANNEL_CLOSED); }, std::chrono::seconds(10)));
    ASSERT_TRUE(spice_channel_connect(main));
    ASSERT_TRUE(runLoopUntil([&] {
        return countEvent(outcome, SPICE_CHANNEL_OPENED) == 2 || countEvent(outcome, SPICE_CHANNEL_ERROR_TLS) > 0;
    }, std::chrono::seconds(15)));
    EXPECT_EQ(countEvent(outcome, SPICE_CHANNEL_OPENED), 2);
    EXPECT_EQ(countEvent(outcome, SPICE_CHANNEL_ERROR_TLS), 0);
    int security = 0;
    g_object_get(main, "network-security", &security, nullptr);
    EXPECT_TRUE(security & SPICE_CHANNEL_NET_SECURITY_TLS);
}

// A server that wants the main channel on TLS answers the plain link with
// an error; the channel switches to the TLS port and opens there.
TEST_F(SessionQemu, LinkErrorAskingForTlsIsFollowedByATlsLink)
{
    static testkit::TempDir pki("orva-pki");
    static bool made = makeTestCerts(pki.path());
    ASSERT_TRUE(made);
    QemuSpice::Options o;
    o.x509Dir = pki.path();
    o.tlsChannels = {"main"};
    QemuSpice qemu(o);
    ASSERT_TRUE(qemu.ok()) << qemu.log();
    g_object_set(session, "host", "localhost", "port", std::to_string(qemu.port()).c_str(), "tls-port",
                 std::to_string(qemu.tlsPort()).c_str(), "ca-file", pki.file("ca-cert.pem").c_str(), nullptr);
    ASSERT_TRUE(connectAndWait());
    EXPECT_TRUE(hasEvent(outcome, SPICE_CHANNEL_OPENED)) << qemu.log();
    EXPECT_FALSE(hasEvent(outcome, SPICE_CHANNEL_ERROR_TLS));
    int security = 0;
    g_object_get(outcome.main, "network-security", &security, nullptr);
    EXPECT_TRUE(security & SPICE_CHANNEL_NET_SECURITY_TLS);
}

// An IPv6 address in URI brackets connects (the brackets are the URI's, not
// the address's) and prints back in its URI form.
TEST_F(SessionQemu, BracketedIpv6HostConnects)
{
    QemuSpice::Options o;
    o.ipv6 = true;
    QemuSpice qemu(o);
    ASSERT_TRUE(qemu.ok()) << qemu.log();
    const std::string uri = "spice://[::1]:" + std::to_string(qemu.port());
    g_object_set(session, "uri", uri.c_str(), nullptr);
    gchar *host = nullptr, *printed = nullptr;
    g_object_get(session, "host", &host, "uri", &printed, nullptr);
    EXPECT_STREQ(host, "[::1]");
    EXPECT_STREQ(printed, uri.c_str());
    g_free(host);
    g_free(printed);
    ASSERT_TRUE(connectAndWait());
    EXPECT_TRUE(hasEvent(outcome, SPICE_CHANNEL_OPENED)) << qemu.log();
}

// An HTTP proxy on [::1] whose user name and password hold "@" and ":":
// the proxy sees the CONNECT with the credentials as they were given.
TEST(SessionProxy, CredentialsWithAtSignsAndIpv6ProxyHost)
{
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    const int proxyPort = ntohs(addr.sin6_port);

    std::string request;
    std::thread proxy([&] {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1)
            return;
        const int peer = accept(fd, nullptr, nullptr);
        if (peer < 0)
            return;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd q{peer, POLLIN, 0};
            if (poll(&q, 1, 10000) != 1)
                break;
            const ssize_t n = read(peer, buf, sizeof buf);
            if (n <= 0)
                break;
            request.append(buf, size_t(n));
        }
        const char refused[] = "HTTP/1.0 403 Forbidden\r\n\r\n";
        (void)!write(peer, refused, sizeof refused - 1);
        close(peer);
    });

    SpiceSession *session = newCapturedSession();
    Outcome outcome;
    g_signal_connect(session, "channel-new", G_CALLBACK(onChannelNew), &outcome);
    g_object_set(session, "host", "127.0.0.1", "port", "5999", "proxy",
                 ("http://placeholder:x@[::1]:" + std::to_string(proxyPort)).c_str(), nullptr);
    SpiceURI *uri = spice_session_get_proxy_uri(session);
    ASSERT_NE(uri, nullptr);
    EXPECT_STREQ(spice_uri_get_hostname(uri), "::1");
    spice_uri_set_user(uri, "us@er");
    spice_uri_set_password(uri, "p@ss:w0rd");
    ASSERT_TRUE(spice_session_connect(session));
    EXPECT_TRUE(runLoopUntil([&] { return finished(outcome); }, std::chrono::seconds(20)));
    proxy.join();
    close(fd);
    disconnectAndUnref(session);

    EXPECT_EQ(request.rfind("CONNECT 127.0.0.1:5999 HTTP/1.0\r\n", 0), 0u) << request;
    gchar *basic = g_base64_encode(reinterpret_cast<const guchar *>("us@er:p@ss:w0rd"), 15);
    EXPECT_NE(request.find(std::string("Proxy-Authorization: Basic ") + basic + "\r\n"), std::string::npos)
        << request;
    g_free(basic);
    EXPECT_TRUE(hasEvent(outcome, SPICE_CHANNEL_ERROR_CONNECT));
}

TEST_F(SessionQemu, RefusedPortReportsConnectError)
{
    int port = testkit::freeLoopbackPort();
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(port).c_str(), nullptr);
    ASSERT_TRUE(connectAndWait());
    EXPECT_TRUE(hasEvent(outcome, SPICE_CHANNEL_ERROR_CONNECT));
}

} // namespace
