// Ending the session while the print server does not answer the connect
// itself (it drops connection attempts: a loopback listener whose backlog is
// full): the printers dialog's listing and the guest's discovery give the
// connect up as the session ends, rather than at the connect's time-out.
//
// This program watches the print system's connects: its own httpConnect2
// passes each call on to the library's and notes, as the call returns,
// whether it was given a cancel flag that was set by then.
#include "printerport_support.h"
#include "printprotocoljsonmsg.h"
#include "printworker.h"
#include "session_support.h"
#include "spiceprintmanager.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <cups/cups.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace {

struct Connects {
    std::mutex mutex;
    int running = 0;     // calls under way
    int ended = 0;       // calls returned
    int cancelled = 0;   // calls returned without a connection, their cancel flag set
};
Connects g_connects;

} // namespace

extern "C" http_t *httpConnect2(const char *host, int port, http_addrlist_t *addrlist, int family,
                                http_encryption_t encryption, int blocking, int msec, int *cancel)
{
    using Connect = http_t *(*)(const char *, int, http_addrlist_t *, int, http_encryption_t, int, int, int *);
    static const auto library = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "httpConnect2"));
    {
        std::lock_guard<std::mutex> lock(g_connects.mutex);
        ++g_connects.running;
    }
    http_t *http = library(host, port, addrlist, family, encryption, blocking, msec, cancel);
    std::lock_guard<std::mutex> lock(g_connects.mutex);
    --g_connects.running;
    ++g_connects.ended;
    if (http == nullptr && cancel != nullptr && *cancel != 0)
        ++g_connects.cancelled;
    return http;
}

namespace {

// A print server on loopback that never answers a connection attempt: its
// listener's backlog is full with one connection it never accepts, so the
// kernel drops every further attempt.
class DroppingPrintServer {
public:
    DroppingPrintServer()
    {
        m_listener = session_test::listenOnLoopback(&m_port, 0);
        m_filler = m_listener >= 0 ? testkit::connectLoopback(m_port) : -1;
        setenv("CUPS_SERVER", server().c_str(), 1);
        cupsSetServer(server().c_str());
    }
    ~DroppingPrintServer()
    {
        unsetenv("CUPS_SERVER");
        cupsSetServer(nullptr);
        if (m_filler >= 0)
            ::close(m_filler);
        if (m_listener >= 0)
            ::close(m_listener);
    }
    bool ok() const { return m_listener >= 0 && m_filler >= 0; }
    std::string server() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    int m_listener = -1;
    int m_filler = -1;
    int m_port = 0;
};

QByteArray discoveryRequest()
{
    const QByteArray p = PrintProtocolJsonMsg::toRawData(QJsonObject{{QStringLiteral("method"), QStringLiteral("discovery")},
                                                                     {QStringLiteral("type"), QStringLiteral("request")},
                                                                     {QStringLiteral("context"), QStringLiteral("cups")}});
    QByteArray f("KSTV");
    f.append(char(0)).append(char(4));
    const uint32_t n = uint32_t(p.size());
    f.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
    return f + p + QByteArray("\0\0\n", 3);
}

} // namespace

// A listing of the printers dialog, the guest's discovery, and both at once,
// each waiting in the connect when the session ends: once the manager is
// gone every connect has returned, each given up through the stop, and the
// worker has ended with it.
TEST(PrintServerConnect, EndingTheSessionGivesUpAConnectTheServerDoesNotAnswer)
{
    int argc = 1;
    char name[] = "t";
    char *argv[] = {name};
    QCoreApplication app(argc, argv);
    DroppingPrintServer server;
    ASSERT_TRUE(server.ok());
    const struct {
        const char *what;
        bool dialog;
        bool guest;
    } cases[] = {{"the dialog's listing", true, false}, {"the guest's discovery", false, true}, {"both", true, true}};
    for (const auto &c : cases) {
        {
            std::lock_guard<std::mutex> lock(g_connects.mutex);
            g_connects.running = g_connects.ended = g_connects.cancelled = 0;
        }
        const int expected = (c.dialog ? 1 : 0) + (c.guest ? 1 : 0);
        auto manager = std::make_unique<SpicePrintManager>();   // the default stall of 30 s
        PrinterPort port(*manager);
        std::atomic<bool> workerGone{false};
        QObject::connect(manager->worker(), &QObject::destroyed, [&workerGone] { workerGone = true; });
        if (c.dialog)
            manager->onPrinterListRequested();
        if (c.guest)
            port.deliver(discoveryRequest());
        ASSERT_TRUE(testkit::waitUntil([&] {
            std::lock_guard<std::mutex> lock(g_connects.mutex);
            return g_connects.running == expected;
        }, std::chrono::seconds(30))) << c.what;
        manager.reset();
        std::lock_guard<std::mutex> lock(g_connects.mutex);
        EXPECT_EQ(g_connects.running, 0) << c.what;
        EXPECT_EQ(g_connects.ended, expected) << c.what;
        EXPECT_EQ(g_connects.cancelled, expected) << c.what << ": a connect ended by its time-out, not by the stop";
        EXPECT_TRUE(workerGone) << c.what << ": the worker was left to end on its own";
    }
}
