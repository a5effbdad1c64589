// kestravon-qbus as a child process on free loopback ports.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <cstdio>
#include <map>
#include <unistd.h>

#include <testkit/testkit.h>
#include <zmq.hpp>

#include "bus_peer.h"

using namespace std::chrono_literals;
using bustest::BusPeer;
using bustest::Frames;
using bustest::tcp;

namespace {

const char kUsage[] =
    "Usage:\n"
    "  kestravon-qbus.exe\n"
    "\n"
    "Kestravon BUS\n"
    "\n"
    "Help Options:\n"
    "  -h, --help          Show help options\n"
    "\n"
    "Application Options:\n"
    "  -d, --debug         Debug mode\n"
    "  -v, --version       Display version information\n"
    "  -p, --pub <socket>  Publisher socket (default = tcp://127.0.0.1:24243)\n"
    "  -s, --sub <socket>  Subscriber socket (default = tcp://127.0.0.1:24244)\n"
    "  -e, --executable    Start program as executable\n"
    "\n"
    "Windows service example:\n"
    "  create: sc.exe create \"Kestravon BUS\" binPath=\"<path to kestravon-qbus.exe> <params>\"\n"
    "  start:  sc.exe start \"Kestravon BUS\"\n"
    "  stop:   sc.exe stop \"Kestravon BUS\"\n"
    "  delete: sc.exe delete \"Kestravon BUS\"\n";

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// One running bus service with its own log folder and ports.
class Service {
public:
    explicit Service(std::vector<std::string> extra = {"-e"}, std::map<std::string, std::string> env = {})
        : pubPort(testkit::freeLoopbackPort()), subPort(testkit::freeLoopbackPort())
    {
        std::vector<std::string> argv = {KSTV_QBUS_PROGRAM};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.insert(argv.end(), {"-p", tcp(pubPort), "-s", tcp(subPort)});
        start(argv, env);
    }
    Service(const std::vector<std::string> &argv, std::map<std::string, std::string> env, bool)
    {
        start(argv, env);
    }
    void start(const std::vector<std::string> &argv, std::map<std::string, std::string> env)
    {
        testkit::ChildProcess::Options options;
        options.env = env;
        options.env["KSTV_COMMON_APPDATA"] = dir.path();
        options.unsetEnv = {"NOTIFY_SOCKET"};
        if (!env.count("KSTV_DEBUG"))
            options.unsetEnv.push_back("KSTV_DEBUG");
        options.stdoutFile = dir.file("stdout");
        options.stderrFile = dir.file("stderr");
        child = testkit::ChildProcess(argv, options);
    }
    std::string out() const { return testkit::readFile(dir.file("stdout")); }
    std::string log() const { return testkit::readFile(dir.file("Zelto/logs/Kestravon BUS.log")); }
    bool outHas(const std::string &text, std::chrono::milliseconds timeout = 5s)
    {
        return testkit::waitUntil([&] { return contains(out(), text); }, timeout);
    }

    testkit::TempDir dir{"kstv-qbus"};
    int pubPort = 0;
    int subPort = 0;
    testkit::ChildProcess child;
};

TEST(QbusProgram, PrintsVersionWithoutLogging)
{
    testkit::TempDir dir;
    for (const char *opt : {"-v", "--version"}) {
        std::string out;
        EXPECT_EQ(testkit::runProgram({KSTV_QBUS_PROGRAM, opt}, &out, 10s, {{"KSTV_COMMON_APPDATA", dir.path()}}), 0);
        EXPECT_EQ(out, "7.0.2.26257\n");
    }
    EXPECT_FALSE(testkit::fileExists(dir.file("Zelto")));
}

TEST(QbusProgram, PrintsUsage)
{
    testkit::TempDir dir;
    for (const char *opt : {"-h", "--help"}) {
        std::string out;
        EXPECT_EQ(testkit::runProgram({KSTV_QBUS_PROGRAM, opt}, &out, 10s, {{"KSTV_COMMON_APPDATA", dir.path()}}), 0);
        EXPECT_EQ(out, kUsage);
    }
    EXPECT_FALSE(testkit::fileExists(dir.file("Zelto")));
}

struct StopCase {
    const char *name;
    int sig;
};

class QbusStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(QbusStop, ForwardsWelcomesAndStopsOnSignal)
{
    Service s;
    ASSERT_TRUE(s.outHas("Started")) << s.out();
    zmq::context_t ctx;
    BusPeer welcomed(ctx, tcp(s.pubPort), tcp(s.subPort), {"welcome/", "to/1/viewer/all/"});
    auto hello = welcomed.recv(5s);
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, Frames{"welcome/"});

    BusPeer client(ctx, tcp(s.pubPort), tcp(s.subPort), {"to/1/client/"});
    ASSERT_TRUE(bustest::syncPath(client, welcomed, "to/1/viewer/all/"));
    ASSERT_TRUE(bustest::syncPath(welcomed, client, "to/1/client/x/"));
    const Frames request = {"to/1/viewer/all/", "{\"rpc\":\"viewer/getInfo\"}"};
    client.send(request);
    auto got = welcomed.recv(3s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, request);
    EXPECT_FALSE(client.recv(200ms)) << "a peer without the welcome prefix is not welcomed";

    ASSERT_TRUE(s.child.signal(GetParam().sig));
    EXPECT_EQ(s.child.wait(5s), 0);
    std::string out = s.out();
    EXPECT_TRUE(contains(out, "[INFO] HANDLED SIGNAL: (" + std::to_string(GetParam().sig) + ")")) << out;
    EXPECT_TRUE(contains(out, "Control socket TERMINATE sending")) << out;
    EXPECT_TRUE(contains(out, "Proxy thread finished\n")) << out;
    EXPECT_TRUE(contains(out, "Sockets closed")) << out;
    EXPECT_TRUE(contains(out, "Exiting: Kestravon BUS, version: 7.0.2.26257, with code 0")) << out;
    // The log file holds the same lines as the console.
    std::string log = s.log();
    EXPECT_TRUE(contains(log, "Starting: Kestravon BUS, version: 7.0.2.26257")) << log;
    EXPECT_TRUE(contains(log, "Publisher socket  [" + tcp(s.pubPort) + "]")) << log;
    EXPECT_TRUE(contains(log, "Subscriber socket [" + tcp(s.subPort) + "]")) << log;
    EXPECT_TRUE(contains(log, "Log file path: " + s.dir.file("Zelto/logs/Kestravon BUS.log"))) << log;
    EXPECT_TRUE(contains(log, "ZeroMQ version ")) << log;
    EXPECT_TRUE(contains(log, "Exiting: Kestravon BUS")) << log;
    EXPECT_FALSE(contains(log, "Debug mode enabled")) << log;
}

INSTANTIATE_TEST_SUITE_P(Signals, QbusStop,
                         ::testing::Values(StopCase{"SIGTERM", SIGTERM}, StopCase{"SIGINT", SIGINT}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(QbusProgram, FailsWhenThePublisherEndpointIsTaken)
{
    int taken = testkit::freeLoopbackPort();
    int fd = bustest::listenOnLoopback(taken);
    ASSERT_GE(fd, 0);
    int sub = testkit::freeLoopbackPort();

    struct Case {
        std::string name, pub, sub;
    };
    const Case cases[] = {{"taken port", tcp(taken), tcp(sub)}, {"same endpoint twice", tcp(sub), tcp(sub)}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Service s({KSTV_QBUS_PROGRAM, "-e", "-p", c.pub, "-s", c.sub}, {}, true);
        EXPECT_EQ(s.child.wait(5s), 1) << "a forwarder that cannot start is a failure";
        std::string out = s.out();
        EXPECT_TRUE(contains(out, "[INFO] Start FAILED -  pub bind error: ")) << out;
        EXPECT_TRUE(contains(out, "with code 1")) << out;
    }
    close(fd);
}

TEST(QbusProgram, SecondCopyFailsAndLeavesTheFirstRunning)
{
    Service first;
    ASSERT_TRUE(first.outHas("Started"));
    Service second({KSTV_QBUS_PROGRAM, "-e", "-p", tcp(first.pubPort), "-s", tcp(first.subPort)}, {}, true);
    EXPECT_EQ(second.child.wait(5s), 1);
    EXPECT_TRUE(contains(second.out(), "sub bind error: ")) << second.out();

    zmq::context_t ctx;
    BusPeer a(ctx, tcp(first.pubPort), tcp(first.subPort), {"x/"});
    BusPeer b(ctx, tcp(first.pubPort), tcp(first.subPort), {});
    EXPECT_TRUE(bustest::syncPath(b, a, "x/"));
    EXPECT_TRUE(first.child.running());
}

struct ModeCase {
    const char *name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> expected;
};

class QbusModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(QbusModes, LogsTheMode)
{
    Service s(GetParam().args, GetParam().env);
    ASSERT_TRUE(s.outHas("Started")) << s.out();
    ASSERT_TRUE(s.child.signal(SIGTERM));
    EXPECT_EQ(s.child.wait(5s), 0);
    std::string out = s.out();
    for (const auto &line : GetParam().expected)
        EXPECT_TRUE(contains(out, line)) << line << "\n" << out;
}

const ModeCase kModes[] = {
    {"service_mode_without_manager", {}, {},
     {"[INFO] Service starting", "No service manager on this system: running as a console program"}},
    {"debug_option", {"-e", "-d"}, {}, {"[DEBUG] Debug mode enabled"}},
    {"debug_long_option", {"-e", "--debug"}, {}, {"[DEBUG] Debug mode enabled"}},
    {"empty_debug_variable", {"-e"}, {{"KSTV_DEBUG", ""}}, {"[DEBUG] Debug mode enabled"}},
    {"unknown_option_ignored", {"-x", "-e"}, {}, {"Started"}},
};

INSTANTIATE_TEST_SUITE_P(All, QbusModes, ::testing::ValuesIn(kModes),
                         [](const auto &info) { return std::string(info.param.name); });

// systemd starts the service with a notification socket and learns that it
// runs and that it stops.
TEST(QbusProgram, ReportsToAServiceManager)
{
    testkit::TempDir sockDir("kstv-notify");
    std::string path = sockDir.file("notify");
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::snprintf(un.sun_path, sizeof un.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&un), sizeof un), 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    int pub = testkit::freeLoopbackPort(), sub = testkit::freeLoopbackPort();
    testkit::TempDir dir;
    testkit::ChildProcess::Options options;
    options.env = {{"NOTIFY_SOCKET", path}, {"KSTV_COMMON_APPDATA", dir.path()}};
    options.stdoutFile = dir.file("stdout");
    testkit::ChildProcess child({KSTV_QBUS_PROGRAM, "-p", tcp(pub), "-s", tcp(sub)}, options);
    char buf[64];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "READY=1");
    ASSERT_TRUE(testkit::waitUntil([&] { return contains(testkit::readFile(dir.file("stdout")), "Started"); }));
    child.signal(SIGTERM);
    n = recv(fd, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "STOPPING=1");
    EXPECT_EQ(child.wait(5s), 0);
    std::string out = testkit::readFile(dir.file("stdout"));
    EXPECT_TRUE(contains(out, "Service started")) << out;
    EXPECT_TRUE(contains(out, "Service stopped")) << out;
    close(fd);
}

} // namespace
