// A QEMU with a SPICE server on a loopback port and QMP on a socket of its
// folder, as a peer of the migration tests: a source, or a destination that
// waits for the guest on a TCP port of its own choosing (-incoming defer,
// then port 0: no port picked beforehand that another program could take).
#ifndef QEMU_MIGRATION_H
#define QEMU_MIGRATION_H

#include "session_support.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace session_test {

class QemuPeer {
public:
    struct Options {
        bool incoming = false;      // a destination: receives the guest on incomingPort()
        bool running = false;       // the guest runs (QEMU's input layer takes events only then)
        bool seamless = false;      // the SPICE server's seamless-migration=on
        std::vector<std::string> extraArgs;
    };
    explicit QemuPeer(bool incoming = false) : QemuPeer(withIncoming(incoming)) {}
    explicit QemuPeer(const Options &o)
    {
        std::string qemu = testkit::findProgram("qemu-system-x86_64");
        if (qemu.empty())
            return;
        // The SPICE port must be named beforehand; a program outside the
        // tests may take it before QEMU binds it, and QEMU then ends at once
        // saying so: only that case starts again on another port.
        for (int attempt = 0; attempt < 3 && !ok_; attempt++) {
            start(qemu, o);
            if (!ok_ && log().find("Failed to open SPICE sockets") == std::string::npos)
                break;
        }
        if (ok_ && o.incoming)
            ok_ = listenForTheGuest();
    }
    ~QemuPeer()
    {
        if (qmp_ >= 0)
            close(qmp_);
    }
    bool ok() const { return ok_; }
    int port() const { return port_; }
    int incomingPort() const { return incomingPort_; }
    std::string log() const { return testkit::readFile(dir_.file("qemu.log")); }
    // Sends one command; returns its answer line ("return" or "error").
    std::string command(const std::string &json)
    {
        std::string line = json + "\n";
        if (write(qmp_, line.data(), line.size()) != (ssize_t)line.size())
            return "";
        for (;;) {
            std::string reply = readLine();
            if (reply.empty() || reply.find("\"return\"") != std::string::npos ||
                reply.find("\"error\"") != std::string::npos)
                return reply;
        }
    }
    // Tells this (source) QEMU where its SPICE clients go: the destination's
    // SPICE port, under the name `clientHost`.
    bool tellClients(const QemuPeer &destination, const std::string &clientHost = "127.0.0.1")
    {
        return command("{\"execute\": \"client_migrate_info\", \"arguments\": {\"protocol\": \"spice\", "
                       "\"hostname\": \"" + clientHost + "\", \"port\": " + std::to_string(destination.port()) + "}}")
                   .find("return") != std::string::npos;
    }
    // Moves the guest to the destination listening on `migrationPort`.
    bool migrate(int migrationPort)
    {
        return command("{\"execute\": \"migrate\", \"arguments\": {\"uri\": \"tcp:127.0.0.1:" +
                       std::to_string(migrationPort) + "\"}}").find("return") != std::string::npos;
    }
    // The guest runs (query-status).
    bool guestRunning()
    {
        return command("{\"execute\": \"query-status\"}").find("\"running\": true") != std::string::npos;
    }
    // The migration status of query-migrate ("active", "completed", ...).
    std::string migrationStatus()
    {
        std::string reply = command("{\"execute\": \"query-migrate\"}");
        size_t p = reply.find("\"status\": \"");
        if (p == std::string::npos)
            return "";
        p += 11;
        return reply.substr(p, reply.find('"', p) - p);
    }

private:
    static Options withIncoming(bool incoming)
    {
        Options o;
        o.incoming = incoming;
        return o;
    }
    void start(const std::string &qemu, const Options &o)
    {
        if (qmp_ >= 0)
            close(qmp_);
        qmp_ = -1;
        buf_.clear();
        child_.reset();
        port_ = testkit::freeLoopbackPort();
        std::string spice = "port=" + std::to_string(port_) + ",addr=127.0.0.1,disable-ticketing=on";
        if (o.seamless)
            spice += ",seamless-migration=on";
        std::vector<std::string> argv = {qemu, "-nodefaults", "-machine", "pc", "-m", "64", "-vga", "qxl",
                                         "-display", "none", "-spice", spice,
                                         "-qmp", "unix:" + dir_.file("qmp") + ",server=on,wait=off"};
        if (!o.running)
            argv.push_back("-S");
        if (o.incoming)
            argv.insert(argv.end(), {"-incoming", "defer"});
        argv.insert(argv.end(), o.extraArgs.begin(), o.extraArgs.end());
        testkit::ChildProcess::Options co;
        co.stderrFile = dir_.file("qemu.log");
        co.stdoutFile = dir_.file("qemu.out");
        // QEMU is a peer, not ours: after a migration it may stay deaf to SIGTERM
        // (a source in its post-migration state), and a kill is no fault of ours.
        co.sigkillAllowed = true;
        ::unlink(dir_.file("qmp").c_str());
        child_ = std::make_unique<testkit::ChildProcess>(argv, co);
        const int pid = child_->pid();
        // a loaded machine may take a while to start QEMU; one that ended says why in its log
        ok_ = child_->started() &&
              testkit::waitUntil([&] { return listensOn(pid, port_) || !child_->running(); }, std::chrono::seconds(60)) &&
              listensOn(pid, port_) && connectQmp();
    }
    // The destination listens for the guest on a port the kernel gives it.
    bool listenForTheGuest()
    {
        if (command("{\"execute\": \"migrate-incoming\", \"arguments\": {\"uri\": \"tcp:127.0.0.1:0\"}}")
                .find("return") == std::string::npos)
            return false;
        std::string reply = command("{\"execute\": \"query-migrate\"}");
        size_t p = reply.find("\"port\": \"");
        if (p == std::string::npos)
            return false;
        incomingPort_ = std::atoi(reply.c_str() + p + 9);
        return incomingPort_ > 0;
    }
    bool connectQmp()
    {
        qmp_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", dir_.file("qmp").c_str());
        if (!testkit::waitUntil([&] { return ::connect(qmp_, (sockaddr *)&a, sizeof a) == 0; }, std::chrono::seconds(10)))
            return false;
        return readLine().find("QMP") != std::string::npos &&
               command("{\"execute\": \"qmp_capabilities\"}").find("return") != std::string::npos;
    }
    std::string readLine()
    {
        while (buf_.find('\n') == std::string::npos) {
            pollfd p{qmp_, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0)
                return "";
            char tmp[4096];
            ssize_t n = read(qmp_, tmp, sizeof tmp);
            if (n <= 0)
                return "";
            buf_.append(tmp, (size_t)n);
        }
        size_t nl = buf_.find('\n');
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
    }
    testkit::TempDir dir_{"orva-mig"};
    std::unique_ptr<testkit::ChildProcess> child_;
    std::string buf_;
    int port_ = 0, incomingPort_ = 0, qmp_ = -1;
    bool ok_ = false;
};

} // namespace session_test

#endif
