// Helpers of the session, channel and main-channel tests: GLib main loop
// stepping, a capture of library log lines, QEMU's SPICE server and the
// scripted SPICE server of tests/fixtures as peers.
#ifndef SESSION_SUPPORT_H
#define SESSION_SUPPORT_H

#include <testkit/testkit.h>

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

// qemu-system-x86_64 with a SPICE server on 127.0.0.1 (no guest runs).
class QemuSpice {
public:
    struct Options {
        std::string password;        // empty: ticketing off
        bool sasl = false;           // sasl=on, with SASL_CONF_PATH = saslConfDir
        std::string saslConfDir;
        std::string x509Dir;         // TLS port when set
        bool vdagent = false;        // virtio-serial spicevmc agent port
        std::vector<std::string> extraArgs;  // appended to the command line
    };
    explicit QemuSpice(const Options &options);
    bool ok() const { return ok_; }
    int port() const { return port_; }
    int tlsPort() const { return tlsPort_; }
    std::string log() const;

private:
    testkit::TempDir dir_{"orva-qemu"};
    std::unique_ptr<testkit::ChildProcess> child_;
    int port_ = 0;
    int tlsPort_ = 0;
    bool ok_ = false;
};

// The scripted SPICE server (tests/fixtures/spice_script_server.py) running
// one scenario; `report()` reads what the server saw (JSON lines).
class ScriptedServer {
public:
    explicit ScriptedServer(const std::string &scenario, const std::vector<std::string> &args = {});
    bool ok() const { return ok_; }
    int port() const { return port_; }
    std::string report() const;
    std::string log() const;
    std::string certDir() const { return dir_.path(); }

private:
    testkit::TempDir dir_{"orva-script"};
    std::unique_ptr<testkit::ChildProcess> child_;
    int port_ = 0;
    bool ok_ = false;
};

// Writes the test PKI (tests/fixtures/make-test-certs.sh) into `dir`.
bool makeTestCerts(const std::string &dir);

} // namespace session_test

#endif
