// pane-proxy end to end: websockify in front of an echo server as the
// gateway, small shell scripts as the viewer.
#include <gtest/gtest.h>
#include <testkit/skip.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "tunnel_peers.h"

using namespace tunnel_peers;
using namespace std::chrono_literals;

namespace {

const char kProxy[] = KSTV_PANE_PROXY;

// The INI text exactly as the client's proxy launcher writes it: one
// section, "key = value" lines, LF line ends, GUSID and URSI only when set.
std::string launcherIni(const std::string &host, int port, const std::string &url, bool sslVerify,
                        const std::string &gusid = std::string(), const std::string &ursi = std::string())
{
    std::string ini = "[section_1]\nlisten = " + host + ":" + std::to_string(port) + "\nproxy = " + url +
                      "\nssl-verify = " + (sslVerify ? "1" : "0") + "\n";
    if (!gusid.empty())
        ini += "GUSID = " + gusid + "\n";
    if (!ursi.empty())
        ini += "URSI = " + ursi + "\n";
    return ini;
}

// A viewer: connects to each port given after the exit status, sends
// "hello", expects it back, then exits with the status.
const char kViewerScript[] = R"(#!/bin/bash
status=$1; shift
for port in "$@"; do
    exec 3<>/dev/tcp/127.0.0.1/$port || exit 90
    printf 'hello' >&3
    IFS= read -r -t 20 -n 5 reply <&3 || exit 91
    [ "$reply" = hello ] || exit 92
    exec 3>&-
done
exit $status
)";

// A viewer that leaves a mark and then does what its arguments say.
const char kMarkScript[] = R"(#!/bin/bash
# "close": ends on a stop signal as the viewer does, as on the user's close, with 0.
[ "$2" = close ] && trap 'exit 0' TERM INT HUP
touch "$1"
case "$2" in
    sleep) exec sleep 60 ;;
    close) while :; do sleep 1 & wait $!; done ;;
    kill) kill -TERM $$ ;;
    connect)
        # Open a connection to each port and wait until the proxy ends it.
        shift 2
        for port in "$@"; do
            exec 3<>/dev/tcp/127.0.0.1/$port || exit 90
            IFS= read -r -t 30 -n 1 reply <&3
            exec 3>&-
        done ;;
esac
exit 0
)";

class ProxyProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        viewer = dir.file("viewer.sh");
        marker = dir.file("viewer-ran");
        mark = dir.file("mark.sh");
        testkit::writeFile(viewer, kViewerScript);
        testkit::writeFile(mark, kMarkScript);
        chmod(viewer.c_str(), 0755);
        chmod(mark.c_str(), 0755);
        env["KSTV_USER_APPDATA"] = dir.path();
    }

    void startGateway()
    {
        if (testkit::findProgram("websockify").empty())
            TESTKIT_SKIP_MISSING_TOOL() << "websockify is not installed";
        gateway.reset(new Websockify({{"echo", echo.port()}}));
        ASSERT_TRUE(gateway->ok());
    }

    std::string writeIni(const std::string &text, const std::string &name = "pane-proxy.exe-abc123.ini")
    {
        const std::string path = dir.file(name);
        testkit::writeFile(path, text);
        return path;
    }

    int runProxy(const std::vector<std::string> &args, std::string *output = nullptr)
    {
        std::vector<std::string> argv{kProxy};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        int rc = testkit::runProgram(argv, &out, 120s, env);
        if (output != nullptr)
            *output = out;
        return rc;
    }

    std::string log() const { return testkit::readFile(dir.file("Zelto/logs/Kestravon Proxy.log")); }

    testkit::TempDir dir{"kstv-pane-proxy"};
    std::map<std::string, std::string> env;
    std::string viewer, marker, mark;
    TcpTarget echo{TcpTarget::Kind::Echo};
    std::unique_ptr<Websockify> gateway;
};

bool canConnect(int port)
{
    int fd = connectLoopback(port);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

} // namespace

TEST_F(ProxyProgram, PrintsItsVersion)
{
    std::string out;
    EXPECT_EQ(runProxy({"--version"}, &out), 0);
    EXPECT_EQ(out, "7.0.2.26257\n");
}

// The viewer talks through the tunnel; the proxy exits with the viewer's
// status and its listener is gone afterwards.
TEST_F(ProxyProgram, ReturnsTheViewersExitStatus)
{
    startGateway();
    for (int status : {0, 3, 42}) {
        const int port = testkit::freeLoopbackPort();
        const std::string ini =
            writeIni(launcherIni("127.0.0.1", port, gateway->url("echo"), true, "gusid-1", "ursi-2"));
        std::string out;
        EXPECT_EQ(runProxy({"-c", ini, viewer, std::to_string(status), std::to_string(port)}, &out), status)
            << out;
        EXPECT_FALSE(canConnect(port)) << "the tunnel must be closed after the viewer ended";
    }
    EXPECT_GE(echo.accepted(), 3);
}

TEST_F(ProxyProgram, OpensOneTunnelPerSection)
{
    startGateway();
    const int a = testkit::freeLoopbackPort(), b = testkit::freeLoopbackPort();
    const std::string ini = writeIni("[section_1]\nlisten = 127.0.0.1:" + std::to_string(a) + "\nproxy = " +
                                     gateway->url("echo") + "\n[section_2]\nlisten = 127.0.0.1:" +
                                     std::to_string(b) + "\nproxy = " + gateway->url("echo") + "\n");
    std::string out;
    EXPECT_EQ(runProxy({"--debug", "-c", ini, viewer, "7", std::to_string(a), std::to_string(b)}, &out), 7) << out;
    EXPECT_GE(echo.accepted(), 2);
    EXPECT_NE(log().find("[DEBUG]"), std::string::npos) << "--debug adds the debug level";
}

TEST_F(ProxyProgram, ViewerEndedBySignal)
{
    const int port = testkit::freeLoopbackPort();
    const std::string ini = writeIni(launcherIni("127.0.0.1", port, "ws://127.0.0.1:1/", true));
    EXPECT_EQ(runProxy({"-c", ini, mark, marker, "kill"}), 128 + SIGTERM);
    EXPECT_TRUE(testkit::fileExists(marker));
}

// A stop signal to the proxy (the session manager's SIGTERM at logout,
// SIGINT or SIGHUP from its terminal) reaches the viewer; the proxy ends with
// the viewer's status: 0 for a viewer that ends on it as on its user's close,
// 128 + the signal for one the signal ends.
struct StopCase {
    const char *name;
    int sig;
    const char *viewerMode;
    int code;
};

class ProxyStop : public ProxyProgram, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ProxyStop, PassesStopSignalsToTheViewer)
{
    const StopCase &c = GetParam();
    const int port = testkit::freeLoopbackPort();
    const std::string ini = writeIni(launcherIni("127.0.0.1", port, "ws://127.0.0.1:1/", true));
    testkit::ChildProcess::Options options;
    options.env = env;
    testkit::ChildProcess proxy({kProxy, "-c", ini, mark, marker, c.viewerMode}, options);
    ASSERT_TRUE(testkit::waitUntil([&] { return testkit::fileExists(marker); }, 20s));
    ASSERT_TRUE(testkit::waitUntil([&] { return log().find("Viewer started") != std::string::npos; }, 20s)) << log();
    ASSERT_TRUE(proxy.signal(c.sig));
    EXPECT_EQ(proxy.wait(20s), c.code) << log();
    EXPECT_FALSE(canConnect(port));
    EXPECT_NE(log().find("Signal " + std::to_string(c.sig) + " received; passing it to the viewer"), std::string::npos)
        << log();
}

const StopCase kStops[] = {
    {"SIGTERM_viewer_killed", SIGTERM, "sleep", 128 + SIGTERM},
    {"SIGTERM_viewer_closes", SIGTERM, "close", 0},
    {"SIGINT_viewer_closes", SIGINT, "close", 0},
    {"SIGHUP_viewer_closes", SIGHUP, "close", 0},
};

INSTANTIATE_TEST_SUITE_P(Signals, ProxyStop, ::testing::ValuesIn(kStops),
                         [](const auto &info) { return std::string(info.param.name); });

// Nothing starts from a configuration that cannot work: a clear message on
// stderr and in the log, a non-zero exit, and the viewer never runs.
TEST_F(ProxyProgram, RefusesBadConfigurationsBeforeTheViewerStarts)
{
    const int taken = testkit::freeLoopbackPort();
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(taken));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    const std::string url = "ws://127.0.0.1:1/";
    struct Case {
        std::string ini;  // empty: the file does not exist
        int exitCode;
        const char *message;
    } cases[] = {
        {"", 2, "cannot read the configuration file"},
        {"; nothing\n", 2, "no tunnel section"},
        {"[section_1]\nlisten = 127.0.0.1:5000\nproxy = " + url + "\ncolour = blue\n", 2, "unknown key \"colour\""},
        {"[section_1]\nlisten = 127.0.0.1:70000\nproxy = " + url + "\n", 2, "no valid port"},
        {"[section_1]\nlisten = 127.0.0.1\nproxy = " + url + "\n", 2, "has no port"},
        {"[section_1]\nlisten = 127.0.0.1:5000\nproxy = https://gw/\n", 2, "ws:// or wss://"},
        {launcherIni("127.0.0.1", taken, url, true), 3, "cannot listen"},
        {launcherIni("no-such-host.invalid", 5000, url, true), 3, "cannot resolve"},
        {launcherIni("::1", 5000, url, true), 2, "listen"},  // an IPv6 address needs its brackets
        {launcherIni("127.0.0.1", 5000, url, true, "G\rX-Injected: 1"), 2, "control character"},
        {launcherIni("127.0.0.1", 5000, url + "\x1b[31m", true), 2, "control character"},
        {launcherIni("127.0.0.1", 5000, url, true, "G\tH"), 2, "control character"},
    };
    for (const auto &c : cases) {
        const std::string ini = c.ini.empty() ? dir.file("missing.ini") : writeIni(c.ini, "case.ini");
        std::string out;
        EXPECT_EQ(runProxy({"-c", ini, mark, marker}, &out), c.exitCode) << c.ini;
        EXPECT_NE(out.find("pane-proxy: "), std::string::npos) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << "want \"" << c.message << "\" in: " << out;
        EXPECT_NE(log().find(c.message), std::string::npos) << "the log must say it too";
        EXPECT_FALSE(testkit::fileExists(marker)) << "the viewer must not start: " << c.ini;
        EXPECT_FALSE(testkit::fileExists(ini)) << "a refused file goes too: " << c.ini;
    }
    ::close(holder);
}

// The INI file carries the gateway's token: the proxy removes it once read,
// before the viewer runs.
TEST_F(ProxyProgram, RemovesItsConfigurationOnceRead)
{
    const int port = testkit::freeLoopbackPort();
    const std::string ini = writeIni(launcherIni("127.0.0.1", port, "ws://127.0.0.1:1/?token=t", true));
    testkit::ChildProcess::Options options;
    options.env = env;
    testkit::ChildProcess proxy({kProxy, "-c", ini, mark, marker, "sleep"}, options);
    ASSERT_TRUE(testkit::waitUntil([&] { return testkit::fileExists(marker); }, 20s));
    EXPECT_FALSE(testkit::fileExists(ini));
    EXPECT_NE(log().find("Configuration file removed"), std::string::npos) << log();
    ASSERT_TRUE(proxy.signal(SIGTERM));
    EXPECT_EQ(proxy.wait(20s), 128 + SIGTERM);
}

// "[::1]:port" listens on the IPv6 loopback address, as the client writes it.
TEST_F(ProxyProgram, ListensOnAnIpv6Address)
{
    startGateway();
    const int port = testkit::freeLoopbackPort();
    const std::string ini = writeIni(launcherIni("[::1]", port, gateway->url("echo"), true));
    testkit::ChildProcess::Options options;
    options.env = env;
    testkit::ChildProcess proxy({kProxy, "-c", ini, mark, marker, "sleep"}, options);
    ASSERT_TRUE(testkit::waitUntil([&] { return testkit::fileExists(marker); }, 20s));
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << strerror(errno);
    ASSERT_TRUE(sendAll(fd, "hello", 5));
    std::string back;
    EXPECT_TRUE(recvExact(fd, &back, 5));
    EXPECT_EQ(back, "hello");
    ::close(fd);
    ASSERT_TRUE(proxy.signal(SIGTERM));
    EXPECT_EQ(proxy.wait(20s), 128 + SIGTERM);
}

TEST_F(ProxyProgram, RefusesBadCommandLines)
{
    const std::string text = launcherIni("127.0.0.1", testkit::freeLoopbackPort(), "ws://h/", true);
    const std::string ini = writeIni(text);
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    } cases[] = {
        {{mark, marker}, 2},                             // no -c
        {{"-c", ini}, 2},                                // no viewer
        {{"-c"}, 2},                                     // -c without a path
        {{"--colour", "-c", ini, mark, marker}, 2},      // unknown option
        {{"-c", ini, dir.file("no-such-viewer")}, 127},  // viewer missing
    };
    for (const auto &c : cases) {
        writeIni(text);  // the proxy removes what it has read
        std::string out;
        EXPECT_EQ(runProxy(c.args, &out), c.exitCode) << out;
        EXPECT_FALSE(testkit::fileExists(marker));
    }
    // Options end at the viewer: its own options pass through untouched.
    writeIni(text);
    std::string out;
    EXPECT_EQ(runProxy({"-c", ini, viewer, "5", "--debug"}, &out), 90) << out;
}

// Tokens in the URL and the session identifiers never reach the log or the
// terminal; switching verification off is logged as a warning, once per tunnel.
TEST_F(ProxyProgram, MasksSecretsAndWarnsWithoutVerification)
{
    // The viewer connects through both tunnels: websockify refuses the
    // unknown token of the first, the second's host does not resolve; every
    // failure is logged (with libwebsockets' own lines, --debug) and masked.
    startGateway();
    const int a = testkit::freeLoopbackPort(), b = testkit::freeLoopbackPort();
    const std::string ini = writeIni(
        launcherIni("127.0.0.1", a, gateway->url("SECRETTOKEN"), false, "SECRETGUSID", "SECRETURSI") +
        "[section_2]\nlisten = 127.0.0.1:" + std::to_string(b) +
        "\nproxy = wss://gw.example.invalid/ws?token=SECRETTOKEN\nssl-verify = 0\n");
    std::string out;
    ASSERT_EQ(runProxy({"--debug", "-c", ini, mark, marker, "connect", std::to_string(a), std::to_string(b)}, &out),
              0)
        << out;
    const std::string text = log();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
    EXPECT_NE(text.find("token=***"), std::string::npos) << text;
    size_t warnings = 0;
    for (size_t at = text.find("NOT verified"); at != std::string::npos; at = text.find("NOT verified", at + 1))
        warnings++;
    EXPECT_EQ(warnings, 1u) << text << "one per wss:// tunnel";
    EXPECT_NE(text.find("could not be reached"), std::string::npos) << text;
    EXPECT_NE(text.find("cannot resolve gw.example.invalid"), std::string::npos) << text;
    EXPECT_NE(text.find("[WARNING]"), std::string::npos);
}

// wss:// through the program: it trusts the CAs that OpenSSL is pointed at
// ($SSL_CERT_FILE here), checks the gateway's certificate, and connects
// anyway with ssl-verify = 0.
TEST_F(ProxyProgram, VerifiesTheGatewaysCertificate)
{
    if (testkit::findProgram("websockify").empty() || testkit::findProgram("openssl").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "websockify or openssl is not installed";
    Pki good(dir, "good", "DNS:localhost,IP:127.0.0.1"), other(dir, "other", "DNS:localhost,IP:127.0.0.1");
    ASSERT_TRUE(good.ok) << good.error;
    ASSERT_TRUE(other.ok) << other.error;
    Websockify tls({{"echo", echo.port()}}, 0, good.cert, good.key);
    ASSERT_TRUE(tls.ok());
    struct Case {
        std::string trusted;
        bool verify;
        int exitCode; // 91: the viewer's connection was closed unanswered
    } cases[] = {
        {good.ca, true, 0},
        {other.ca, true, 91},
        {other.ca, false, 0},
    };
    for (const auto &c : cases) {
        const int port = testkit::freeLoopbackPort();
        const std::string ini = writeIni(launcherIni("127.0.0.1", port, tls.url("echo", "localhost"), c.verify));
        env["SSL_CERT_FILE"] = c.trusted;
        std::string out;
        EXPECT_EQ(runProxy({"-c", ini, viewer, "0", std::to_string(port)}, &out), c.exitCode)
            << (c.trusted == good.ca ? "trusted CA" : "other CA") << ", ssl-verify " << c.verify << "\n" << out;
    }
    // The refused certificate is named as the cause, with OpenSSL's reason.
    const std::string text = log();
    EXPECT_NE(text.find("could not be reached: certificate verify failed: unable to get local issuer certificate"),
              std::string::npos)
        << text;
}
