// Helpers of the session, channel and main-channel tests: GLib main loop
// stepping, a capture of library log lines, QEMU's SPICE server and the
// scripted SPICE server of tests/fixtures as peers.
#ifndef SESSION_SUPPORT_H
#define SESSION_SUPPORT_H

#include <testkit/testkit.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _SpiceSession SpiceSession;

namespace session_test {

// Iterates the default main context until `done` holds or the time is up.
bool runLoopUntil(const std::function<bool()> &done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Iterates the default main context for a while.
void runLoopFor(std::chrono::milliseconds duration);

// Library log lines (all levels, debug switched on) since the last clear().
struct LogCapture {
    static void install();  // once per process; switches library debug output on
    static void clear();
    static std::vector<std::string> lines();
    static bool contains(const std::string &text);
    static int count(const std::string &text);
};

// A new session, with the library log captured and cleared.
SpiceSession *newCapturedSession();
// Disconnects `session`, waits up to 5 s for its "disconnected" signal and
// drops the reference.
void disconnectAndUnref(SpiceSession *session);

// qemu-system-x86_64 with a SPICE server on 127.0.0.1, stopped (no guest runs
// until QMP continues it).
class QemuSpice {
public:
    struct Options {
        std::string password;        // empty: ticketing off
        bool sasl = false;           // sasl=on, with SASL_CONF_PATH = saslConfDir
        std::string saslConfDir;
        std::string x509Dir;         // TLS port when set
        bool vdagent = false;        // virtio-serial spicevmc agent port
        std::vector<std::string> tlsChannels;  // channels that must use TLS ("main", ...)
        bool ipv6 = false;           // listen on [::1] instead of 127.0.0.1
        std::string streamingVideo;  // the server's streaming-video setting (filter, all, off)
        std::string imageOptions;    // further -spice options, such as ",image-compression=quic"
        std::string kernel;          // boot this kernel (-kernel) once QMP says "cont", with
                                     // the serial port in serialFile() and QMP on qmpSocket()
        bool running = false;        // start the machine (input reaches devices only then)
        std::vector<std::string> extraArgs;  // devices, chardevs, -trace, -audiodev ...
        int port = 0;                // the plain port; 0: a free one (a server back on its port: the same)
        std::string vga = "qxl";     // the display device; "none": no display or cursor channel
    };
    explicit QemuSpice(const Options &options);
    bool ok() const { return ok_; }
    int port() const { return port_; }
    int tlsPort() const { return tlsPort_; }
    std::string log() const;
    // Whether QEMU is still there (it has not ended or died).
    bool running() const { return child_ != nullptr && child_->running(); }
    std::string serialFile() const { return dir_.file("serial.txt"); }
    std::string qmpSocket() const { return dir_.file("qmp.sock"); }
    std::string dir() const { return dir_.path(); }

private:
    testkit::TempDir dir_{"orva-qemu"};
    std::unique_ptr<testkit::ChildProcess> child_;
    int port_ = 0;
    int tlsPort_ = 0;
    bool ok_ = false;
};

// The lines of QEMU's log that contain point (a trace event's name), in order.
std::vector<std::string> traceLines(const QemuSpice &qemu, const std::string &point);

// The scripted SPICE server (tests/fixtures/spice_script_server.py) running
// one scenario; `report()` reads what the server saw (JSON lines).
class ScriptedServer {
public:
    explicit ScriptedServer(const std::string &scenario, const std::vector<std::string> &args = {});
    ~ScriptedServer();
    // Ready to take connections; else why not, with the server's log.
    ::testing::AssertionResult ok() const;
    // Stops the server process (SIGSTOP): it reads nothing, so the client's
    // sockets fill; resume() lets it go on.
    bool pause();
    bool resume();
    int port() const { return port_; }
    std::string report() const;
    std::string log() const;
    std::string certDir() const { return dir_.path(); }

private:
    testkit::TempDir dir_{"orva-script"};
    std::unique_ptr<testkit::ChildProcess> child_;
    int port_ = 0;
    bool ok_ = false;
    std::string error_;
    bool paused_ = false;
};

// True when process `pid` holds a TCP socket listening on `port` (IPv4 or IPv6).
bool listensOn(int pid, int port);

// A TCP listener (close-on-exec) on 127.0.0.1 at a port the system picks
// (stored in *port), for a guest's relay chardev or a test's own server to
// connect to, the kernel completing up to `backlog` connections not yet
// accepted; -1 when it cannot be set up. The caller closes it.
int listenOnLoopback(int *port, int backlog = 1);

// QEMU booting the serial-relay guest (fixtures/qxl-guest): the guest joins
// its first serial port, the SPICE port named `portName`, to its second, a
// socket to this process. What the client writes to the SPICE port comes out
// of guestSocket(), and what is written there reaches the client.
class RelayQemu {
public:
    // spicePort: QEMU's SPICE port (0: a free one); a second relay on the
    // first one's port stands for the server coming back.
    explicit RelayQemu(const std::string &portName, std::vector<std::string> extraArgs = {}, int spicePort = 0);
    ~RelayQemu();
    RelayQemu(const RelayQemu &) = delete;
    RelayQemu &operator=(const RelayQemu &) = delete;
    // False when QEMU with SPICE could not start here (the test skips).
    bool started() const { return qemu_ && qemu_->ok(); }
    // The guest came up and its relay socket is connected.
    bool ok() const { return guest_ >= 0; }
    // What went wrong, with QEMU's log.
    std::string error() const { return error_; }
    QemuSpice &qemu() { return *qemu_; }
    // The relay socket (non-blocking); -1 once taken or before ok().
    int guestSocket() const { return guest_; }
    // Hands the socket over: the caller closes it.
    int takeGuestSocket();

private:
    std::unique_ptr<QemuSpice> qemu_;
    int guest_ = -1;
    std::string error_;
};

// Writes the test PKI (tests/fixtures/make-test-certs.sh) into `dir`.
bool makeTestCerts(const std::string &dir);

// This process's resident memory (VmRSS) in KiB; -1 when it cannot be read.
long residentKiB();

} // namespace session_test

#endif
