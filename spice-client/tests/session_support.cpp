#include "session_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>

extern "C" {
#include "spice-session.h"
#include "spice-util.h"
}

namespace session_test {

bool runLoopUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    // wakes the loop at least every 10 ms so the deadline holds
    GSource *tick = g_timeout_source_new(10);
    g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, nullptr);
    bool ok = true;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            ok = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_destroy(tick);
    g_source_unref(tick);
    return ok;
}

void runLoopFor(std::chrono::milliseconds duration)
{
    auto end = std::chrono::steady_clock::now() + duration;
    runLoopUntil([&] { return std::chrono::steady_clock::now() >= end; }, duration + std::chrono::seconds(1));
}

namespace {
std::mutex logMutex;
std::vector<std::string> logLines;

GLogWriterOutput captureWriter(GLogLevelFlags level, const GLogField *fields, gsize n, gpointer)
{
    std::string domain, message;
    for (gsize i = 0; i < n; i++) {
        if (g_strcmp0(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0)
            message = (const char *)fields[i].value;
        else if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0)
            domain = (const char *)fields[i].value;
    }
    const char *lv = (level & G_LOG_LEVEL_ERROR) ? "ERROR"
                   : (level & G_LOG_LEVEL_CRITICAL) ? "CRITICAL"
                   : (level & G_LOG_LEVEL_WARNING) ? "WARNING"
                   : (level & G_LOG_LEVEL_MESSAGE) ? "MESSAGE"
                   : (level & G_LOG_LEVEL_INFO) ? "INFO" : "DEBUG";
    {
        std::lock_guard<std::mutex> lock(logMutex);
        logLines.push_back(std::string(lv) + " [" + domain + "] " + message);
    }
    if (g_getenv("SESSION_TEST_VERBOSE") || (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)))
        g_printerr("%s [%s] %s\n", lv, domain.c_str(), message.c_str());
    return G_LOG_WRITER_HANDLED;
}

// Unstructured g_log() calls (from code without the structured define).
void legacyHandler(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
{
    GLogField fields[2] = {{"MESSAGE", message, -1}, {"GLIB_DOMAIN", domain ? domain : "", -1}};
    captureWriter(level, fields, 2, nullptr);
}
} // namespace

void LogCapture::install()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    g_log_set_writer_func(captureWriter, nullptr, nullptr);
    g_log_set_default_handler(legacyHandler, nullptr);
    spice_util_set_debug(TRUE);
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(logMutex);
    logLines.clear();
}

std::vector<std::string> LogCapture::lines()
{
    std::lock_guard<std::mutex> lock(logMutex);
    return logLines;
}

bool LogCapture::contains(const std::string &text)
{
    return count(text) > 0;
}

int LogCapture::count(const std::string &text)
{
    std::lock_guard<std::mutex> lock(logMutex);
    return (int)std::count_if(logLines.begin(), logLines.end(),
                              [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

SpiceSession *newCapturedSession()
{
    LogCapture::install();
    LogCapture::clear();
    return spice_session_new();
}

void disconnectAndUnref(SpiceSession *session)
{
    // The session says "disconnected" once its last channel has gone. Until
    // then a channel may still signal (its last event comes from an idle
    // callback), and the handlers a test connected point into the test's
    // frame: the wait is for that state, not for a time. About 100 channels
    // of one list took over 5 s to go on a machine loaded by the whole suite;
    // a minute is the bound. The handler goes before the frame does, whether
    // or not the signal came.
    GList *channels = spice_session_get_channels(session);
    const bool hasChannels = channels != nullptr;
    g_list_free(channels);
    bool disconnected = false;
    const gulong handler = g_signal_connect_swapped(session, "disconnected",
                                                    G_CALLBACK(+[](bool *d) { *d = true; }), &disconnected);
    spice_session_disconnect(session);
    if (hasChannels) {
        EXPECT_TRUE(runLoopUntil([&] { return disconnected; }, std::chrono::seconds(60)))
            << "the session's channels did not go within a minute of its disconnection";
    } else {
        runLoopUntil([&] { return disconnected; }, std::chrono::seconds(5));
    }
    g_signal_handler_disconnect(session, handler);
    g_object_unref(session);
}

QemuSpice::QemuSpice(const Options &o)
{
    std::string qemu = testkit::findProgram("qemu-system-x86_64");
    if (qemu.empty())
        return;
    port_ = o.port != 0 ? o.port : testkit::freeLoopbackPort();
    std::string spice = "port=" + std::to_string(port_) + (o.ipv6 ? ",addr=::1,ipv6=on" : ",addr=127.0.0.1");
    std::vector<std::string> argv = {qemu, "-nodefaults", "-machine", "pc", "-m", "64", "-vga", o.vga,
                                     "-display", "none", "-name", "orva-test-vm",
                                     "-uuid", "0f8fad5b-d9cb-469f-a165-70867728950e"};
    if (!o.kernel.empty())
        argv.insert(argv.end(), {"-kernel", o.kernel, "-serial", "file:" + serialFile(), "-qmp",
                                 "unix:" + qmpSocket() + ",server=on,wait=off"});
    if (!o.running)
        argv.push_back("-S");
    if (!o.password.empty()) {
        testkit::writeFile(dir_.file("secret"), o.password);
        argv.insert(argv.end(), {"-object", "secret,id=spicepw,file=" + dir_.file("secret")});
        spice += ",password-secret=spicepw";
    } else if (!o.sasl) {
        spice += ",disable-ticketing=on";
    }
    if (o.sasl)
        spice += ",sasl=on";
    if (!o.streamingVideo.empty())
        spice += ",streaming-video=" + o.streamingVideo;
    spice += o.imageOptions;
    if (!o.x509Dir.empty()) {
        tlsPort_ = testkit::freeLoopbackPort();
        spice += ",tls-port=" + std::to_string(tlsPort_) + ",x509-dir=" + o.x509Dir;
    }
    for (const std::string &channel : o.tlsChannels)
        spice += ",tls-channel=" + channel;
    argv.insert(argv.end(), {"-spice", spice});
    if (o.vdagent)
        argv.insert(argv.end(), {"-device", "virtio-serial", "-chardev", "spicevmc,id=vdagent,name=vdagent",
                                 "-device", "virtserialport,chardev=vdagent,name=com.redhat.spice.0"});
    argv.insert(argv.end(), o.extraArgs.begin(), o.extraArgs.end());
    testkit::ChildProcess::Options co;
    co.stderrFile = dir_.file("qemu.log");
    co.stdoutFile = dir_.file("qemu.out");
    // QEMU is a peer, not ours: after a migration it may stay deaf to SIGTERM
    // (a source in its post-migration state), and a kill is no fault of ours.
    co.sigkillAllowed = true;
    if (o.sasl)
        co.env["SASL_CONF_PATH"] = o.saslConfDir;
    child_ = std::make_unique<testkit::ChildProcess>(argv, co);
    // QEMU itself must hold the ports: another program that took one of them
    // first would otherwise answer in its place.
    const int pid = child_->pid();
    ok_ = child_->started() &&
          testkit::waitUntil([&] { return listensOn(pid, port_) || !child_->running(); }, std::chrono::seconds(60)) &&
          listensOn(pid, port_) &&
          (tlsPort_ == 0 || testkit::waitUntil([&] { return listensOn(pid, tlsPort_); }, std::chrono::seconds(10)));
}

bool listensOn(int pid, int port)
{
    // The inodes of the TCP sockets listening on `port` (IPv4 and IPv6)...
    std::set<std::string> inodes;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream in(testkit::readFile(table));
        std::string line;
        std::getline(in, line); // heading
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
                continue;
            const size_t colon = local.rfind(':');
            if (state == "0A" && colon != std::string::npos &&
                std::stoi(local.substr(colon + 1), nullptr, 16) == port)
                inodes.insert(inode);
        }
    }
    if (inodes.empty())
        return false;
    // ...one of which is open in the process.
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(fdDir.c_str());
    if (dir == nullptr)
        return false;
    bool found = false;
    while (dirent *e = readdir(dir)) {
        char target[128];
        const ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = 0;
        const std::string t(target);
        if (t.rfind("socket:[", 0) == 0 && inodes.count(t.substr(8, t.size() - 9))) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

std::string QemuSpice::log() const
{
    return testkit::readFile(dir_.file("qemu.log"));
}

std::vector<std::string> traceLines(const QemuSpice &qemu, const std::string &point)
{
    std::vector<std::string> out;
    const std::string log = qemu.log();
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(pos, end - pos);
        if (line.find(point) != std::string::npos)
            out.push_back(line);
        pos = end + 1;
    }
    return out;
}

ScriptedServer::ScriptedServer(const std::string &scenario, const std::vector<std::string> &args)
{
    // the system interpreter starts fastest (version-manager shims cost seconds)
    std::string python = testkit::fileExists("/usr/bin/python3") ? "/usr/bin/python3" : testkit::findProgram("python3");
    if (python.empty()) {
        error_ = "no python3 to run the scripted server";
        return;
    }
    // The server listens on a port the system picks and names it in its ready
    // file: a port picked here could be taken by another test before the
    // server binds it.
    std::vector<std::string> argv = {python, testkit::sourcePath("spice-client/tests/fixtures/spice_script_server.py"),
                                     "--port", "0", "--scenario", scenario,
                                     "--report", dir_.file("report.jsonl"), "--work-dir", dir_.path(),
                                     "--ready-file", dir_.file("ready")};
    argv.insert(argv.end(), args.begin(), args.end());
    testkit::ChildProcess::Options co;
    co.stderrFile = dir_.file("server.log");
    child_ = std::make_unique<testkit::ChildProcess>(argv, co);
    if (!child_->started()) {
        error_ = "the scripted server did not start";
        return;
    }
    // The server is ready once it has written its ready file, or has failed
    // once it has ended: the wait is for either, not for a time. Its start
    // (the interpreter, its modules, two openssl runs for its key pair) takes
    // about a second on an idle machine, and went past 20 s at a load of 57
    // on 8 cores; the bound only keeps a server that hangs from holding the
    // test for ever.
    const auto bound = std::chrono::seconds(120);
    const std::string ready = dir_.file("ready");
    testkit::waitUntil([&] { return testkit::fileExists(ready) || !child_->running(); }, bound);
    if (!testkit::fileExists(ready)) {
        error_ = child_->running() ? "the scripted server was not ready within 120 s"
                                   : "the scripted server ended before it was ready";
        return;
    }
    int pid = 0;
    if (std::sscanf(testkit::readFile(ready).c_str(), "%d %d", &pid, &port_) != 2 || port_ <= 0) {
        error_ = "the scripted server's ready file names no port: " + testkit::readFile(ready);
        return;
    }
    if (!child_->running()) {
        error_ = "the scripted server ended once ready";
        return;
    }
    ok_ = true;
}

::testing::AssertionResult ScriptedServer::ok() const
{
    if (ok_)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << error_ << "; its log:\n" << log();
}

ScriptedServer::~ScriptedServer()
{
    resume();   // a stopped process would not take the stop signal in time
}

bool ScriptedServer::pause()
{
    paused_ = child_ != nullptr && child_->signal(SIGSTOP);
    return paused_;
}

bool ScriptedServer::resume()
{
    if (!paused_)
        return true;
    paused_ = false;
    return child_->signal(SIGCONT);
}

std::string ScriptedServer::report() const
{
    return testkit::readFile(dir_.file("report.jsonl"));
}

std::string ScriptedServer::log() const
{
    return testkit::readFile(dir_.file("server.log"));
}

bool makeTestCerts(const std::string &dir)
{
    std::string out;
    return testkit::runProgram({"sh", testkit::sourcePath("spice-client/tests/fixtures/make-test-certs.sh"), dir},
                               &out) == 0;
}

int listenOnLoopback(int *port, int backlog)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

RelayQemu::RelayQemu(const std::string &portName, std::vector<std::string> extraArgs, int spicePort)
{
    const std::string kernel = testkit::binaryDir() + "/qxl-guest/serial-relay.elf";
    if (!testkit::fileExists(kernel)) {
        error_ = "the relay guest is not built: " + kernel;
        return;
    }
    int port = 0;
    const int listener = listenOnLoopback(&port);
    if (listener < 0) {
        error_ = "no loopback listener for the relay";
        return;
    }
    QemuSpice::Options o;
    o.kernel = kernel;
    o.running = true;
    o.port = spicePort;
    o.extraArgs = {"-chardev", "spiceport,id=port,name=" + portName, "-serial", "chardev:port",
                   "-chardev", "socket,id=relay,host=127.0.0.1,port=" + std::to_string(port),
                   "-serial",  "chardev:relay"};
    o.extraArgs.insert(o.extraArgs.end(), extraArgs.begin(), extraArgs.end());
    qemu_ = std::make_unique<QemuSpice>(o);
    if (!qemu_->ok()) {
        close(listener);
        error_ = "qemu-system-x86_64 with SPICE is not available: " + qemu_->log();
        return;
    }
    // Bytes that reach the relay's port before the guest set it up are lost.
    if (!testkit::waitUntil([&] { return testkit::readFile(qemu_->serialFile()).find("relay") != std::string::npos; },
                            std::chrono::seconds(30))) {
        close(listener);
        error_ = "the relay guest did not start: " + qemu_->log();
        return;
    }
    pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) {
        close(listener);
        error_ = "QEMU did not connect the relay socket: " + qemu_->log();
        return;
    }
    guest_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    close(listener);
    if (guest_ < 0)
        error_ = "accepting the relay socket failed";
}

RelayQemu::~RelayQemu()
{
    if (guest_ >= 0)
        close(guest_);
}

int RelayQemu::takeGuestSocket()
{
    const int fd = guest_;
    guest_ = -1;
    return fd;
}

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

} // namespace session_test
