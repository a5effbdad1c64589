// kestravon-qbus: hosts the bus forwarder on the two loopback endpoints of the
// bus, watches it every 10 ms and stops it on SIGINT/SIGTERM, on a stop from
// the service manager, or when the forwarder ends by itself.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <getopt.h>
#include <memory>
#include <string>

#include <liblog/log.h>
#include <platform/paths.h>
#include <platform/service.h>
#include <zmq.hpp>

#include "zmqproxy.h"

namespace {

const char kServiceName[] = "Kestravon BUS";
const char kVersion[] = "7.0.2.26257";
const char kControlEndpoint[] = "inproc://control.PROXY";
const char kWelcome[] = "welcome/";

struct Program {
    std::string executableName = "kestravon-qbus.exe";
    std::string defaultPublisher = "tcp://127.0.0.1:24243";
    std::string defaultSubscriber = "tcp://127.0.0.1:24244";
    std::string publisher = defaultPublisher;
    std::string subscriber = defaultSubscriber;
    bool serviceMode = true;
    int logMask = LOG_CRITICAL | LOG_ERROR | LOG_WARNING | LOG_INFO | LOG_INFO2048;
    std::atomic<bool> started{false};
    std::atomic<bool> statusRegistered{false};
    int exitCode = 0;
    std::string logPath;
    std::unique_ptr<zmq::context_t> context;
    std::unique_ptr<ZMQProxy> forwarder;
};

// Written by the signal handler, which does nothing else: the logger takes a
// lock, so the line about the signal is written by the watch loop.
volatile std::sig_atomic_t g_signal = 0;
std::atomic<bool> g_stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void onSignal(int sig)
{
    g_signal = sig;
    g_stopRequested = true;
}

void printUsage(const Program &p)
{
    const char *exe = p.executableName.c_str();
    std::printf("Usage:\n"
                "  %s\n"
                "\n"
                "%s\n"
                "\n"
                "Help Options:\n"
                "  -h, --help          Show help options\n"
                "\n"
                "Application Options:\n"
                "  -d, --debug         Debug mode\n"
                "  -v, --version       Display version information\n"
                "  -p, --pub <socket>  Publisher socket (default = %s)\n"
                "  -s, --sub <socket>  Subscriber socket (default = %s)\n"
                "  -e, --executable    Start program as executable\n"
                "\n"
                "Windows service example:\n"
                "  create: sc.exe create \"%s\" binPath=\"<path to %s> <params>\"\n"
                "  start:  sc.exe start \"%s\"\n"
                "  stop:   sc.exe stop \"%s\"\n"
                "  delete: sc.exe delete \"%s\"\n",
                exe, kServiceName, p.defaultPublisher.c_str(), p.defaultSubscriber.c_str(), kServiceName,
                exe, kServiceName, kServiceName, kServiceName);
    std::fflush(stdout);
}

// Returns -1 to go on, or the exit code for -h / -v.
int parseCommandLine(Program &p, int argc, char **argv)
{
    static const option longOptions[] = {
        {"executable", no_argument, nullptr, 'e'},
        {"help", no_argument, nullptr, 'h'},
        {"debug", no_argument, nullptr, 'd'},
        {"version", no_argument, nullptr, 'v'},
        {"pub", required_argument, nullptr, 'p'},
        {"sub", required_argument, nullptr, 's'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "+ehdvp:s:", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'h':
            printUsage(p);
            return 0;
        case 'v':
            std::printf("%s\n", kVersion);
            std::fflush(stdout);
            return 0;
        case 'd':
            p.logMask |= LOG_DEBUG;
            break;
        case 'p':
            p.publisher = optarg;
            break;
        case 's':
            p.subscriber = optarg;
            break;
        case 'e':
            p.serviceMode = false;
            break;
        default:  // reported by getopt_long in its own words
            break;
        }
    }
    return -1;
}

void setUp(Program &p)
{
    if (std::getenv("KSTV_DEBUG"))
        p.logMask |= LOG_DEBUG;

    const char *appdata = platform_common_appdata_dir();
    if (appdata && *appdata)
        p.logPath = std::string(appdata) + "/Zelto/logs/" + kServiceName + ".log";

    log_params params;
    get_default_log_params(&params);
    params.path = p.logPath.empty() ? nullptr : p.logPath.c_str();
    params.level = p.logMask;
    params.max_size = 10485760;
    params.close_delay = 10000;
    params.rotate_count = 3;
    params.newline_first = 0;
    params.zone_once = 0;
    params.cli_mode = 1;
    params.echo = 1;
    init_logger(&params);

    KSTV_LOG(LOG_INFO, "Starting: %s, version: %s\n", kServiceName, kVersion);
    int major = 0, minor = 0, patch = 0;
    zmq_version(&major, &minor, &patch);
    if (major == ZMQ_VERSION_MAJOR && minor == ZMQ_VERSION_MINOR && patch == ZMQ_VERSION_PATCH)
        KSTV_LOG(LOG_INFO, "ZeroMQ version %d.%d.%d\n", major, minor, patch);
    else
        KSTV_LOG(LOG_INFO, "ZeroMQ version %d.%d.%d, built with version %d.%d.%d\n", major, minor, patch,
                 ZMQ_VERSION_MAJOR, ZMQ_VERSION_MINOR, ZMQ_VERSION_PATCH);
    KSTV_LOG(LOG_INFO, "Log file path: %s\n", p.logPath.empty() ? "NO LOG" : p.logPath.c_str());
    KSTV_LOG(LOG_DEBUG, "Debug mode enabled\n");
    KSTV_LOG(LOG_INFO, "Publisher socket  [%s]\n", p.publisher.c_str());
    KSTV_LOG(LOG_INFO, "Subscriber socket [%s]\n", p.subscriber.c_str());

    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void startBus(Program &p)
{
    KSTV_LOG(LOG_INFO, "Starting\n");
    std::string error;
    try {
        p.context.reset(new zmq::context_t());
        p.forwarder.reset(new ZMQProxy(p.context.get(), p.subscriber, p.publisher, kControlEndpoint));
        p.forwarder->setWelcomeMsg(kWelcome);
        p.started = p.forwarder->start(&error);
    } catch (const zmq::error_t &e) {
        error = std::string("context error: ") + e.what();
        p.started = false;
    }
    if (p.started)
        KSTV_LOG(LOG_INFO, "%s %s\n", "Started", error.c_str());
    else
        KSTV_LOG(LOG_INFO, "%s %s\n", "Start FAILED - ", error.c_str());
}

void sleep10ms()
{
    timespec left = {0, 10 * 1000 * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        if (g_stopRequested)
            return;
    }
}

void watchBus(Program &p)
{
    for (;;) {
        sleep10ms();
        if (g_stopRequested || !p.started || !p.forwarder || !p.forwarder->isRunning())
            break;
    }
    if (g_signal)
        KSTV_LOG(LOG_INFO, "HANDLED SIGNAL: (%d)\n", int(g_signal));
    // A forwarder that could not start, or ended without being asked to,
    // has failed: the program must not report success.
    if (!p.started || (!g_stopRequested && !(p.forwarder && p.forwarder->isRunning()))) {
        if (p.started)
            KSTV_LOG(LOG_ERROR, "Forwarder ended unexpectedly\n");
        p.exitCode = 1;
    }
}

void stopBus(Program &p)
{
    if (p.forwarder) {
        KSTV_LOG(LOG_INFO, "Stopping\n");
        p.forwarder->stop();
        p.forwarder.reset();
        p.started = false;
    }
    if (p.context) {
        // zmq::context_t::close() repeats the termination while it is
        // interrupted (EINTR).
        p.context->close();
        p.context.reset();
        KSTV_LOG(LOG_INFO, "Stopped\n");
    }
}

void serviceMain(Program &p)
{
    if (p.serviceMode) {
        // No service control manager here. systemd, when it started us,
        // learns our state through its notification socket.
        if (platform_service_notify(PLATFORM_SERVICE_RUNNING) == 0) {
            p.statusRegistered = true;
            KSTV_LOG(LOG_INFO, "Service started\n");
        } else {
            KSTV_LOG(LOG_INFO, "No service manager on this system: running as a console program\n");
        }
    }
    startBus(p);
    watchBus(p);
    stopBus(p);
}

void exitRoutine(Program &p)
{
    if (p.serviceMode && p.statusRegistered) {
        KSTV_LOG(LOG_INFO, "Service stopping\n");
        platform_service_notify(PLATFORM_SERVICE_STOPPING);
        p.statusRegistered = false;
        KSTV_LOG(LOG_INFO, "Service stopped\n");
    }
    KSTV_LOG(LOG_INFO, "Exiting: %s, version: %s, with code %d\n", kServiceName, kVersion, p.exitCode);
    deinit_logger();
}

} // namespace

int main(int argc, char **argv)
{
    Program p;
    int rc = parseCommandLine(p, argc, argv);
    if (rc >= 0)
        return rc;
    setUp(p);
    if (p.serviceMode)
        KSTV_LOG(LOG_INFO, "Service starting\n");
    serviceMain(p);
    exitRoutine(p);
    return p.exitCode;
}
