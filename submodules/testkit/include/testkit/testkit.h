// Helpers shared by every test: loopback ports, temporary folders, peers
// started as child processes that always end, and waiting for a port.
#ifndef KSTV_TESTKIT_H
#define KSTV_TESTKIT_H

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testkit {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released). Ports handed out by one process never repeat, and no two test
// programs running at the same time get the same port.
int freeLoopbackPort();
// Same for UDP.
int freeLoopbackUdpPort();

// A TCP port on 127.0.0.1 where nobody listens for as long as the object
// lives: a socket holds it bound without listening, so a connection there is
// refused and no server started meanwhile (by this program or another) can be
// given it, as it could be a port freeLoopbackPort() has let go of.
class ClosedLoopbackPort
{
public:
    ClosedLoopbackPort();
    ~ClosedLoopbackPort();
    ClosedLoopbackPort(const ClosedLoopbackPort &) = delete;
    ClosedLoopbackPort &operator=(const ClosedLoopbackPort &) = delete;
    // 0 when no socket could be bound.
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// True once something accepts TCP connections on 127.0.0.1:port.
bool waitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));
// A TCP socket (close-on-exec) connected to 127.0.0.1:port; -1 when nothing
// accepts there. The caller closes it.
int connectLoopback(int port);
// True when a TCP socket can be bound to port on every address (no server
// holds it).
bool tcpPortBindable(int port);

// The source tree (for fixture files) and the build tree.
std::string sourceDir();
std::string binaryDir();
// sourceDir() + "/" + relative
std::string sourcePath(const std::string &relative);

// Reads a whole file; empty when missing.
std::string readFile(const std::string &path);
bool writeFile(const std::string &path, const std::string &data);
bool fileExists(const std::string &path);

// Looks a program up on PATH; empty when absent.
std::string findProgram(const std::string &name);

// A fresh folder under $TMPDIR removed, with its contents, on destruction:
// on a test's failure too (a failure says in its message what it saw).
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "kstv-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A peer program run as a child in its own process group. The destructor
// ends the whole group (SIGTERM, then SIGKILL) and reaps it, so no peer
// outlives its test, even when an assertion fails.
//
// A program is expected to end on SIGTERM by itself, as it does when the
// user's session logs out (and only then does the leak checker look at it):
// one that is still there when the grace period is over is killed and fails
// the running test, naming the program.
class ChildProcess {
public:
    struct Options {
        std::map<std::string, std::string> env;  // added to the environment
        std::vector<std::string> unsetEnv;
        std::string workDir;
        std::string stdoutFile;  // empty: inherit
        std::string stderrFile;  // empty: inherit
        bool stdinFromPipe = false;
        // A third-party peer that may miss a SIGTERM that comes while it is
        // still starting (websockify): killing it then is no failure of the test.
        bool sigkillAllowed = false;
    };
    ChildProcess() = default;
    ChildProcess(const std::vector<std::string> &argv, const Options &options);
    explicit ChildProcess(const std::vector<std::string> &argv) : ChildProcess(argv, Options()) {}
    ~ChildProcess();
    ChildProcess(ChildProcess &&other) noexcept;
    ChildProcess &operator=(ChildProcess &&other) noexcept;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const { return pid_ > 0; }
    int pid() const { return pid_; }
    bool running();
    // Sends a signal to the child alone.
    bool signal(int sig);
    // Waits for the exit; returns the exit code, 128+signal for a signal,
    // -1 on time-out (the child keeps running).
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The grace period stop() gives by default, and the destructor: enough for
    // a program of the sanitizer tree to close its session and be checked for
    // leaks at its exit.
    static constexpr std::chrono::milliseconds kStopGrace = std::chrono::seconds(30);
    // SIGTERM, a grace period, then SIGKILL, for the whole group: the child
    // and whatever it started there (a program under xvfb-run), which must
    // end too within the same grace period, even when the child itself ended
    // at once. Returns the child's exit code as wait() does. Anything of the
    // group that needed SIGKILL is a failure of the running test.
    int stop(std::chrono::milliseconds grace = kStopGrace);
    // Writes to the child's standard input (Options::stdinFromPipe).
    bool writeStdin(const std::string &data);
    void closeStdin();

private:
    std::string name_;  // the program, for the failure message
    bool sigkillAllowed_ = false;
    int pid_ = -1;
    int stdinFd_ = -1;
    int status_ = -1;
    bool reaped_ = false;
};

// True while process `pid` runs: a process that has ended but whose parent
// has not reaped it yet (a zombie) does not.
bool processRunning(pid_t pid);

// The strict stop for a program that is not our child (one a program under
// test started detached, by its process id): SIGTERM, then up to `grace` for
// it, and for its process group when it leads one, to end. What is still
// there then is killed and fails the running test, naming `name` (unless
// `sigkillAllowed`: a third-party program, as ChildProcess::Options has it).
// Returns whether it ended by itself.
bool stopProgram(pid_t pid, const std::string &name,
                 std::chrono::milliseconds grace = ChildProcess::kStopGrace, bool sigkillAllowed = false);

// An X server that picks a free display itself (-displayfd) and says which:
// a display number chosen beforehand could go to another test's server
// first. Xvfb, or Xephyr nested in another display (its DISPLAY in `env`).
// The server ends with the object.
class XServer {
public:
    XServer() = default;
    // Starts `argv` (the program and its options, without -displayfd) and
    // waits for its display. The server's messages go to `logFile`.
    XServer(std::vector<std::string> argv, const std::string &logFile,
            const std::map<std::string, std::string> &env = {});
    // Xvfb with one screen of `geometry` ("1024x768x24"), no TCP, and no
    // reset when its last client leaves.
    static XServer xvfb(const std::string &geometry, const std::string &logFile);

    bool ready() const { return !display_.empty(); }
    // ":N"; empty when the server did not start.
    const std::string &display() const { return display_; }
    int number() const;
    bool running() { return process_.running(); }
    // What the server said (for a failed assertion).
    std::string log() const { return readFile(logFile_); }

private:
    ChildProcess process_;
    std::string display_;
    std::string logFile_;
};

// Two screens of width x height side by side, as Qt 5's X11 platform sees
// them: Qt takes its screens from RandR outputs (Xvfb has a single one, and
// monitors set with xrandr --setmonitor are not read) or, without RandR, from
// Xinerama heads. So they are two screens of an Xephyr joined by Xinerama,
// with RandR off, nested in an Xvfb. `dir` takes the servers' logs.
struct TwoScreenDisplay {
    TwoScreenDisplay(int width, int height, const std::string &dir);
    // The first screen of width x height, the second of width2 x height2 to
    // its right, both at the top.
    TwoScreenDisplay(int width, int height, int width2, int height2, const std::string &dir);
    bool ready() const { return nested.ready(); }
    // The nested server's display, where the test's windows go.
    const std::string &display() const { return nested.display(); }
    std::string log() const { return host.log() + nested.log(); }

    XServer host;
    XServer nested;
};

// openbox on `display`, its configuration and logs in `dir`; ready() once
// its session has started.
class Openbox {
public:
    Openbox(const std::string &display, const std::string &dir);
    bool ready() const { return ready_; }
    std::string log() const { return readFile(dir_ + "/openbox.err"); }

private:
    std::string dir_;
    ChildProcess process_;
    bool ready_ = false;
};

// The path of the running program.
std::string selfPath();

// Runs this test program again with only the tests `filter` names (a
// --gtest_filter pattern), with `options`' environment; what it writes goes
// to `dir`/inner.out and comes back in `output`. Returns its exit code, -1
// when it did not end within `timeout` (it is then stopped).
int runSelf(const std::string &filter, ChildProcess::Options options, const std::string &dir,
            std::chrono::milliseconds timeout, std::string *output);

// Runs a program to its end and collects its output (stdout and stderr
// merged). Returns the exit code, or -1 when it could not run or timed out.
int runProgram(const std::vector<std::string> &argv, std::string *output,
               std::chrono::milliseconds timeout = std::chrono::seconds(60),
               const std::map<std::string, std::string> &env = {});

// A top-level X window's frame as the window manager keeps it, read from the X server
// of DISPLAY (xwininfo, xprop): the window's place on the root window, in the root's
// pixels, widened by the extents the window manager gives its frame
// (_NET_FRAME_EXTENTS). Not `framed` while the window manager has given none.
struct WindowFrame {
    bool framed = false;
    int x = 0, y = 0, width = 0, height = 0;  // the frame (the window alone when not framed)
    std::string text() const;  // "WxH+X+Y", for failure messages
    // The frame lies on the screen at x, y of width x height (root pixels): wholly, or,
    // along a side longer than the screen's, from the screen's edge.
    bool liesOn(int screenX, int screenY, int screenWidth, int screenHeight) const;
};
// False, and `frame` untouched, when the window is gone or the tools failed.
bool readWindowFrame(unsigned long window, WindowFrame *frame);

// The names a shared object or program exports (its defined dynamic symbols,
// as `nm -D --defined-only` lists them); empty when nm cannot read it.
std::set<std::string> exportedSymbols(const std::string &file);

// Polls `condition` every few milliseconds until it holds or the time is up.
bool waitUntil(const std::function<bool()> &condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace testkit

#endif
