#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <cstddef>
#include <cstring>

#include "testkit/testkit.h"
#include "testkit/logtail.h"
#include <testkit/skip.h>

using namespace std::chrono_literals;

TEST(Testkit, PortsAreDistinctAndFree)
{
    std::set<int> ports;
    for (int i = 0; i < 20; ++i) {
        int port = testkit::freeLoopbackPort();
        ASSERT_GT(port, 0);
        EXPECT_TRUE(ports.insert(port).second);
    }
    EXPECT_FALSE(testkit::waitForPort(*ports.begin(), 50ms));
}

TEST(Testkit, ChildProcessIsEndedWithItsGroup)
{
    testkit::TempDir dir;
    int pid = -1;
    {
        // The shell starts a grandchild; ending the guard ends both.
        testkit::ChildProcess child({"sh", "-c", "sleep 60 & echo $! > " + dir.file("pid") + "; wait"});
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(testkit::waitUntil([&] { return testkit::fileExists(dir.file("pid")); }));
        ASSERT_TRUE(testkit::waitUntil([&] { return !testkit::readFile(dir.file("pid")).empty(); }));
        pid = std::stoi(testkit::readFile(dir.file("pid")));
        EXPECT_EQ(::kill(pid, 0), 0);
    }
    EXPECT_TRUE(testkit::waitUntil([&] { return ::kill(pid, 0) != 0; }, 5s));
}

namespace {

// A child that is told to ignore SIGTERM (or not) and says when it is ready.
int stopChild(bool ignoresTerm, bool sigkillAllowed = false)
{
    testkit::TempDir dir;
    const std::string trap = ignoresTerm ? "trap '' TERM; " : "";
    testkit::ChildProcess::Options options;
    options.sigkillAllowed = sigkillAllowed;
    testkit::ChildProcess child({"sh", "-c", trap + "echo ready > " + dir.file("ready") + "; while :; do :; done"},
                                options);
    EXPECT_TRUE(testkit::waitUntil([&] { return !testkit::readFile(dir.file("ready")).empty(); }));
    return child.stop(300ms);
}

void stopChildThatIgnoresSigterm() { EXPECT_EQ(stopChild(true), 128 + SIGKILL); }

} // namespace

// A program that ends on SIGTERM within its grace period ends quietly; one
// that has to be killed fails the test, naming the program.
TEST(Testkit, StopFailsTheTestWhenTheChildNeedsSigkill)
{
    EXPECT_EQ(stopChild(false), 128 + SIGTERM);
    EXPECT_NONFATAL_FAILURE(stopChildThatIgnoresSigterm(), "sh (pid ");
    EXPECT_NONFATAL_FAILURE(stopChildThatIgnoresSigterm(), "did not end within 300 ms of SIGTERM; killed");
    // A third-party peer marked as one that may miss it is killed quietly.
    EXPECT_EQ(stopChild(true, true), 128 + SIGKILL);
}

namespace {

// A shell that says it is ready in `ready`, then either ignores SIGTERM or
// takes a moment to close on it (as a program of the sanitizer tree does,
// checking its leaks) and writes `closed` as it ends.
std::string closer(bool ignoresTerm, const std::string &ready, const std::string &closed)
{
    const std::string trap = ignoresTerm ? "trap '' TERM; "
                                         : "trap 'sleep 0.5; echo closed > " + closed + "; exit 0' TERM; ";
    return trap + "echo ready > " + ready + "; while :; do sleep 0.05; done";
}

// A child that ends at once on SIGTERM, with a grandchild in its group that
// closes as `closer` does; returns what stop() returned.
int stopWrappedCloser(const testkit::TempDir &dir, bool ignoresTerm, std::chrono::milliseconds grace)
{
    testkit::ChildProcess wrapper(
        {"sh", "-c", "sh -c \"" + closer(ignoresTerm, dir.file("ready"), dir.file("closed")) + "\" & wait"});
    EXPECT_TRUE(testkit::waitUntil([&] { return !testkit::readFile(dir.file("ready")).empty(); }));
    return wrapper.stop(grace);
}

void stopWrappedCloserThatIgnoresSigterm()
{
    testkit::TempDir dir;
    stopWrappedCloser(dir, true, 300ms);
}

// A program started detached by another (its own session and group), known
// by its process id, stopped by stopProgram().
bool stopDetachedCloser(const testkit::TempDir &dir, bool ignoresTerm, std::chrono::milliseconds grace)
{
    const std::string script = closer(ignoresTerm, dir.file("ready"), dir.file("closed"));
    std::string out;
    // The starter ends once the program is ready, and so out of its group.
    EXPECT_EQ(testkit::runProgram({"sh", "-c", "setsid sh -c \"echo \\$\\$ > " + dir.file("pid") + "; " + script +
                                                  "\" > /dev/null 2>&1 & while [ ! -s " + dir.file("ready") +
                                                  " ]; do sleep 0.05; done"},
                                  &out),
              0)
        << out;
    const pid_t pid = pid_t(std::stol(testkit::readFile(dir.file("pid"))));
    const bool ended = testkit::stopProgram(pid, "closer", grace);
    const std::string stat = testkit::readFile("/proc/" + std::to_string(pid) + "/stat");
    EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << "still running: " << stat;
    return ended;
}

void stopDetachedCloserThatIgnoresSigterm()
{
    testkit::TempDir dir;
    EXPECT_FALSE(stopDetachedCloser(dir, true, 300ms));
}

} // namespace

// A wrapper that ends at once on SIGTERM (xvfb-run, a shell) does not cut its
// program short: the program gets the same grace period to close, and one
// that has to be killed fails the test as a direct child would.
TEST(Testkit, StopGivesTheWholeGroupItsGracePeriod)
{
    testkit::TempDir dir;
    EXPECT_EQ(stopWrappedCloser(dir, false, 20s), 128 + SIGTERM);
    EXPECT_EQ(testkit::readFile(dir.file("closed")), "closed\n");
    EXPECT_NONFATAL_FAILURE(stopWrappedCloserThatIgnoresSigterm(), "process group did not end within 300 ms");
}

// A program known only by its process id (started detached by the program
// under test) ends through the same strict stop.
TEST(Testkit, StopProgramEndsADetachedProgramStrictly)
{
    testkit::TempDir dir;
    EXPECT_TRUE(stopDetachedCloser(dir, false, 20s));
    EXPECT_EQ(testkit::readFile(dir.file("closed")), "closed\n");
    EXPECT_NONFATAL_FAILURE(stopDetachedCloserThatIgnoresSigterm(), "closer (pid ");
}

TEST(Testkit, RunProgramCollectsOutputAndExitCode)
{
    std::string out;
    EXPECT_EQ(testkit::runProgram({"sh", "-c", "echo hello; echo err >&2; exit 3"}, &out), 3);
    EXPECT_NE(out.find("hello"), std::string::npos);
    EXPECT_NE(out.find("err"), std::string::npos);
    EXPECT_EQ(testkit::runProgram({"/nonexistent/program"}, &out), 127);
}

TEST(Testkit, WaitForPortSeesAListener)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int port = testkit::freeLoopbackPort();
    addr.sin_port = htons(port);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    EXPECT_TRUE(testkit::waitForPort(port, 2s));
    ::close(fd);
}

// Two test programs running side by side never get the same port, though
// the kernel may hand a released port to either.
TEST(Testkit, ProgramsRunningTogetherGetDistinctPorts)
{
    constexpr int kPorts = 300;
    int pipeFd[2], doneFd[2];
    ASSERT_EQ(::pipe(pipeFd), 0);
    ASSERT_EQ(::pipe(doneFd), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFd[0]);
        ::close(doneFd[1]);
        for (int i = 0; i < kPorts; ++i) {
            int port = testkit::freeLoopbackPort();
            (void)!::write(pipeFd[1], &port, sizeof port);
        }
        ::close(pipeFd[1]);
        // The child runs on (holding its ports) until the parent has its own.
        char c;
        (void)!::read(doneFd[0], &c, 1);
        std::exit(0);  // releases the child's claims
    }
    ::close(pipeFd[1]);
    ::close(doneFd[0]);
    std::set<int> mine;
    for (int i = 0; i < kPorts; ++i)
        mine.insert(testkit::freeLoopbackPort());
    std::set<int> theirs;
    int port;
    while (::read(pipeFd[0], &port, sizeof port) == sizeof port)
        theirs.insert(port);
    ::close(pipeFd[0]);
    ::close(doneFd[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(theirs.size(), size_t(kPorts));
    for (int p : theirs)
        EXPECT_EQ(mine.count(p), 0u) << "port " << p << " went to both programs";
}

TEST(Testkit, TempDirIsRemoved)
{
    std::string path;
    {
        testkit::TempDir dir;
        path = dir.path();
        ASSERT_TRUE(testkit::writeFile(dir.file("a"), "x"));
    }
    EXPECT_FALSE(testkit::fileExists(path));
}

// A program a test started may still be writing into the folder while it is
// removed (a viewer stub recording its arguments); the folder goes all the same.
TEST(Testkit, TempDirIsRemovedWhileSomethingWritesIntoIt)
{
    for (int run = 0; run < 20; ++run) {
        std::string path;
        std::atomic<bool> started{false};
        std::thread writer;
        {
            testkit::TempDir dir;
            path = dir.path();
            for (int i = 0; i < 200; ++i)
                ASSERT_TRUE(testkit::writeFile(dir.file("f" + std::to_string(i)), "x"));
            writer = std::thread([&started, path] {
                started = true;
                // A few files, as a stub writes its records, unless the folder has gone.
                for (int i = 0; i < 3 && testkit::writeFile(path + "/late" + std::to_string(i), "x"); ++i)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            });
            while (!started)
                std::this_thread::yield();
        }
        writer.join();
        ASSERT_FALSE(testkit::fileExists(path)) << "run " << run;
    }
}

// A test program that dies without unwinding (an abort, a sanitizer report)
// must not leave its peers running.
TEST(Testkit, PeersDieWithTheirTestProgram)
{
    testkit::TempDir dir;
    pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        auto *peer = new testkit::ChildProcess({"sh", "-c", "echo $$ > " + dir.file("pid") + "; exec sleep 60"});
        (void)peer;
        testkit::waitUntil([&] { return !testkit::readFile(dir.file("pid")).empty(); });
        ::_exit(0); // no destructors
    }
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    std::string text = testkit::readFile(dir.file("pid"));
    ASSERT_FALSE(text.empty());
    int peer = std::stoi(text);
    EXPECT_TRUE(testkit::waitUntil([&] { return ::kill(peer, 0) != 0; }, 5s));
}

namespace {
// Opens a connection to X display `display` as a client library does (the
// abstract socket first, then the file) and sends the connection set-up:
// the first byte of the server's answer (1: accepted), or -1 when there was
// no connection or no answer.
int xConnectionSetup(int display)
{
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(display);
    int fd = -1;
    for (bool abstract : {true, false}) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + (abstract ? 1 : 0), path.data(), path.size());
        const socklen_t length = offsetof(sockaddr_un, sun_path) + (abstract ? 1 : 0) + path.size();
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), length) == 0)
            break;
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    if (fd < 0)
        return -1;
    // Little-endian, protocol 11.0, no authorisation.
    const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    int status = -1;
    pollfd p{fd, POLLIN, 0};
    unsigned char answer = 0;
    if (::write(fd, setup, sizeof setup) == static_cast<ssize_t>(sizeof setup) && ::poll(&p, 1, 20000) == 1 &&
        ::read(fd, &answer, 1) == 1)
        status = answer;
    ::close(fd);
    return status;
}
} // namespace

// A client that connects again at once after the last one left (as
// freerdp-shadow-cli3 does when it starts) finds the server there: the
// kit's servers do not reset when their last client goes.
TEST(Testkit, XServerTakesAClientRightAfterTheLastOneLeft)
{
    if (testkit::findProgram("Xvfb").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "Xvfb is not installed";
    testkit::TempDir dir("kstv-testkit-x");
    testkit::XServer server = testkit::XServer::xvfb("640x480x24", dir.file("xvfb.log"));
    ASSERT_TRUE(server.ready()) << server.log();
    int refused = 0;
    for (int round = 0; round < 200; ++round)
        if (xConnectionSetup(server.number()) != 1)
            ++refused;
    EXPECT_EQ(refused, 0) << "connections of 200 that the server did not take";
}

TEST(Testkit, XServersTakeDistinctDisplays)
{
    if (testkit::findProgram("Xvfb").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "Xvfb is not installed";
    testkit::TempDir dir("kstv-testkit-x");
    testkit::XServer one = testkit::XServer::xvfb("640x480x24", dir.file("one.log"));
    testkit::XServer two = testkit::XServer::xvfb("640x480x24", dir.file("two.log"));
    ASSERT_TRUE(one.ready()) << one.log();
    ASSERT_TRUE(two.ready()) << two.log();
    EXPECT_NE(one.display(), two.display());
    EXPECT_EQ(one.display(), ":" + std::to_string(one.number()));
    // Each display is a live server's.
    for (const testkit::XServer *server : {&one, &two})
        EXPECT_TRUE(testkit::fileExists("/tmp/.X11-unix/X" + std::to_string(server->number()))) << server->display();

    // A server that cannot start has no display, and says why.
    testkit::XServer broken({"Xvfb", "-no-such-option"}, dir.file("broken.log"));
    EXPECT_FALSE(broken.ready());
    EXPECT_EQ(broken.number(), -1);
}

// A test that fails leaves nothing in the run's temporary folder: its
// folders, and the X server's files in them, go on the failure path too.
TEST(TestkitInner, FailsWithAnXServerInItsFolder)
{
    if (std::getenv("KSTV_TESTKIT_INNER") == nullptr)
        TESTKIT_SKIP_INNER_CASE() << "run by Testkit.AFailedTestLeavesNothingInTheTemporaryFolder";
    testkit::TempDir dir("kstv-testkit-failing");
    testkit::XServer server = testkit::XServer::xvfb("640x480x24", dir.file("xvfb.log"));
    testkit::writeFile(dir.file("shot.png"), "not a picture");
    ASSERT_TRUE(false) << "the failure this test is for";
}

TEST(Testkit, AFailedTestLeavesNothingInTheTemporaryFolder)
{
    if (testkit::findProgram("Xvfb").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "Xvfb is not installed";
    testkit::TempDir dir("kstv-testkit-run");
    const std::string tmp = dir.file("tmp");
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    testkit::ChildProcess::Options o;
    o.env = {{"KSTV_TESTKIT_INNER", "1"}, {"TMPDIR", tmp}};
    std::string out;
    EXPECT_EQ(testkit::runSelf("TestkitInner.FailsWithAnXServerInItsFolder", o, dir.path(), std::chrono::seconds(60),
                               &out),
              1)
        << out;
    EXPECT_NE(out.find("the failure this test is for"), std::string::npos) << out;
    std::string left;
    if (DIR *d = ::opendir(tmp.c_str())) {
        while (dirent *e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                left += std::string(e->d_name) + " ";
        ::closedir(d);
    }
    EXPECT_EQ(left, "");
}

// The logs a failed test carries: what a program and its peer wrote, their
// last lines only, printed once after the test's first failure and never for
// a test that passed or for a later test that did not register them.
TEST(TestkitInner, LogsFailingWithItsProgramsLogs)
{
    if (std::getenv("KSTV_TESTKIT_INNER") == nullptr)
        TESTKIT_SKIP_INNER_CASE() << "run by Testkit.AFailedTestCarriesTheTailsOfItsLogs";
    testkit::TempDir dir("kstv-testkit-logs");
    std::string log;
    for (int i = 1; i <= 300; ++i)
        log += "program line " + std::to_string(i) + "\n";
    testkit::writeFile(dir.file("program.log"), log);
    testkit::attachLogTail(dir.file("program.log"), "the program's log");
    testkit::ChildProcess::Options o;
    o.stdoutFile = dir.file("peer.out");
    o.stderrFile = dir.file("peer.err");
    testkit::ChildProcess peer({"sh", "-c", "echo peer said hello; echo peer complained >&2"}, o);
    ASSERT_EQ(peer.wait(), 0);
    ADD_FAILURE() << "the first failure of this test";
    ADD_FAILURE() << "the second failure of this test";
}

TEST(TestkitInner, LogsPassingWithItsLog)
{
    if (std::getenv("KSTV_TESTKIT_INNER") == nullptr)
        TESTKIT_SKIP_INNER_CASE() << "run by Testkit.AFailedTestCarriesTheTailsOfItsLogs";
    testkit::TempDir dir("kstv-testkit-logs");
    testkit::writeFile(dir.file("passing.log"), "the passing test's log\n");
    testkit::attachLogTail(dir.file("passing.log"), "the passing test's log");
}

TEST(TestkitInner, LogsFailingLaterWithoutThem)
{
    if (std::getenv("KSTV_TESTKIT_INNER") == nullptr)
        TESTKIT_SKIP_INNER_CASE() << "run by Testkit.AFailedTestCarriesTheTailsOfItsLogs";
    ADD_FAILURE() << "the later test's failure";
}

TEST(Testkit, AFailedTestCarriesTheTailsOfItsLogs)
{
    testkit::TempDir dir("kstv-testkit-run");
    testkit::ChildProcess::Options o;
    o.env = {{"KSTV_TESTKIT_INNER", "1"}};
    std::string out;
    ASSERT_EQ(testkit::runSelf("TestkitInner.Logs*", o, dir.path(), std::chrono::seconds(60), &out), 1) << out;
    auto count = [&out](const std::string &text) {
        int n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
            ++n;
        return n;
    };
    // The program's log: its last 200 lines, once, after the first failure.
    EXPECT_EQ(count("--- the program's log ("), 1) << out;
    EXPECT_EQ(count("program line 300\n"), 1) << out;
    EXPECT_EQ(count("program line 101\n"), 1) << out;
    EXPECT_EQ(count("program line 100\n"), 0) << out;
    EXPECT_LT(out.find("the first failure of this test"), out.find("--- the program's log (")) << out;
    EXPECT_LT(out.find("--- the program's log ("), out.find("the second failure of this test")) << out;
    // The peer's output and error output, registered by the peer's start.
    EXPECT_EQ(count("peer said hello\n"), 1) << out;
    EXPECT_EQ(count("peer complained\n"), 1) << out;
    // Nothing of a test that passed, nor of an earlier test's logs with a later failure.
    EXPECT_NE(out.find("the later test's failure"), std::string::npos) << out;
    EXPECT_EQ(count("the passing test's log"), 0) << out;
}

struct TailCase {
    const char *name;
    std::string text;   // the file's text; "(none)": no file
    int lines;
    std::size_t bytes;
    std::string body;   // what follows the heading; empty: nothing printed
};

void PrintTo(const TailCase &c, std::ostream *os) { *os << c.name; }

class LogTail : public ::testing::TestWithParam<TailCase> {};

TEST_P(LogTail, TakesTheLastWholeLines)
{
    const TailCase &c = GetParam();
    testkit::TempDir dir("kstv-testkit-tail");
    const std::string path = dir.file("log");
    if (c.text != "(none)")
        testkit::writeFile(path, c.text);
    const std::string tail = testkit::logTail(path, "L", c.lines, c.bytes);
    if (c.body.empty()) {
        EXPECT_EQ(tail, "");
        return;
    }
    const std::string heading = tail.substr(0, tail.find('\n') + 1);
    EXPECT_EQ(heading.compare(0, 4 + 2 + path.size() + 2, "--- L (" + path + ")"), 0) << tail;
    EXPECT_EQ(tail.substr(heading.size()), c.body + "--- end of L ---\n") << tail;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogTail,
    ::testing::Values(TailCase{"no_file", "(none)", 200, 65536, ""}, TailCase{"empty_file", "", 200, 65536, ""},
                      TailCase{"fewer_lines_than_asked", "a\nb\n", 200, 65536, "a\nb\n"},
                      TailCase{"the_last_lines", "a\nb\nc\nd\n", 2, 65536, "c\nd\n"},
                      TailCase{"a_last_line_without_its_end", "a\nb\nc", 2, 65536, "b\nc\n"},
                      TailCase{"a_byte_bound_starts_at_a_whole_line", "first line\nsecond\nthird\n", 200, 12,
                               "third\n"}),
    [](const auto &info) { return std::string(info.param.name); });
