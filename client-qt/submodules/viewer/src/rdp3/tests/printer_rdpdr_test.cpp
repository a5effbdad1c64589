// The printer back end inside the real RDP engine: the engine connects to
// the scripted RDP server with a printer asked for, FreeRDP's printer channel
// takes our back end through the add-in provider, the server sees the local
// queues announced, and a print job it sends lands in a private cupsd's queue.
#include "cupsd_support.h"
#include "entrypoints.h"
#include "freerdp-thread.h"
#include "localprinters.h"
#include "printer_win.h"
#include "rdp_logs.h"
#include "rdp_test_server.h"
#include "rdpdr_guard.h"

#include <gtest/gtest.h>
#include <testkit/testkit.h>
#include <testkit/skip.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#endif
#endif

#include <QCoreApplication>
#include <QSignalSpy>
#include <QString>

#include <cups/cups.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using rdptest::Bytes;
using rdptest::RdpTestServer;

uint32_t u32(const Bytes &b, size_t at)
{
    return at + 4 <= b.size() ? uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24
                              : 0;
}

std::string utf16(const Bytes &b, size_t at, uint32_t length)
{
    if (at + length > b.size())
        return "<truncated>";
    QString s = QString::fromUtf16(reinterpret_cast<const ushort *>(b.data() + at), int(length / 2));
    while (s.endsWith(QChar(0)))
        s.chop(1);
    return s.toStdString();
}

/** A printer's announce data: flags, code page, then the PnP, driver and printer names. */
struct Announced {
    uint32_t flags = 0;
    std::string driver;
    std::string name;
};

Announced parse(const Bytes &data)
{
    Announced a;
    a.flags = u32(data, 0);
    const uint32_t pnp = u32(data, 8), driver = u32(data, 12), name = u32(data, 16);
    size_t at = 24 + pnp;
    a.driver = utf16(data, at, driver);
    at += driver;
    a.name = utf16(data, at, name);
    return a;
}

// Starts the private print server with @p queues and the scripted RDP
// server, which the engines made next connect to.
::testing::AssertionResult startPeers(PrivateCupsd &cupsd, RdpTestServer &server,
                                      std::initializer_list<const char *> queues = {"Office"})
{
    if (!cupsd.ok())
        return ::testing::AssertionFailure() << "the private print server did not start";
    for (const char *queue : queues)
        if (!cupsd.addQueue(queue))
            return ::testing::AssertionFailure() << "the print server made no queue " << queue;
    if (!server.start())
        return ::testing::AssertionFailure() << "the scripted RDP server did not start";
    server.exportClientEnvironment();
    return ::testing::AssertionSuccess();
}

} // namespace

TEST(PrinterRdpdr, LocalQueuesAnnouncedAndAJobPrinted)
{
    if (testkit::findProgram("openssl").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "openssl";
    PrivateCupsd cupsd;
    RdpTestServer server;
    ASSERT_TRUE(startPeers(cupsd, server, {"Lab", "Office"}));
    ASSERT_TRUE(cupsd.setDefault("Office"));
    unsetenv("KSTV_RDP_PRT_UNIVERSAL");

    auto engine = std::make_unique<EntryPoints>();
    RdpUrl::ArgumentList args;
    for (const char *a : {"/u:kstv", "/p:Secret-42", "/sec:tls", "/size:640x480", "/printer"})
        args.set(QString::fromLatin1(a), RdpUrl::ArgumentList::KeepPosition);
    args.set(QStringLiteral("/v:127.0.0.1:%1").arg(server.port()), RdpUrl::ArgumentList::MoveToEnd);
    ASSERT_TRUE(engine->setArguments(args));
    auto thread = std::make_unique<FreeRDPThread>();
    engine->moveToThread(thread.get());
    QSignalSpy failed(thread.get(), &FreeRDPThread::connectFailed);
    thread->start(engine->instance());

    auto &rdpdr = server.rdpdr();
    auto printers = [&] {
        std::map<std::string, std::pair<uint32_t, Announced>> out;
        for (const auto &d : rdpdr.devices())
            if (d.type == rdptest::RdpdrHook::Printer) {
                const Announced a = parse(d.data);
                out[a.name] = {d.id, a};
            }
        return out;
    };
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return printers().size() >= 2 || !failed.isEmpty(); },
                                         std::chrono::seconds(60)));
    ASSERT_TRUE(failed.isEmpty());
    auto listed = printers();
    ASSERT_EQ(listed.size(), 2u);
    ASSERT_TRUE(listed.count("Office") && listed.count("Lab"));
    const uint32_t kDefault = 0x02;  // RDPDR_PRINTER_ANNOUNCE_FLAG_DEFAULTPRINTER
    EXPECT_TRUE(listed["Office"].second.flags & kDefault);
    EXPECT_FALSE(listed["Lab"].second.flags & kDefault);
    // Our back end announces each queue's own driver (the print system's make
    // and model), which FreeRDP's built-in one does not.
    EXPECT_EQ(freerdp_get_current_addin_provider(), &improved_freerdp_channels_load_static_addin_entry);
    for (const LocalPrinters::Printer &p : LocalPrinters::enumerate()) {
        ASSERT_FALSE(p.driver.isEmpty());
        EXPECT_EQ(listed[p.name.toStdString()].second.driver, p.driver.toStdString());
    }

    // A print job: create, two writes, close.
    const uint32_t office = listed["Office"].first;
    const uint32_t create = rdpdr.create(office, "");
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return rdpdr.completion(create).has_value(); }));
    EXPECT_EQ(rdpdr.completion(create)->ioStatus, 0u);
    const uint32_t fileId = rdptest::RdpdrHook::fileIdOf(*rdpdr.completion(create));
    const std::string first = "%!PS\n% from the RDP server\n" + std::string(70000, 'p');
    const std::string second = "\nshowpage\n";
    for (const std::string *part : {&first, &second}) {
        const uint32_t w = rdpdr.write(office, fileId, 0, Bytes(part->begin(), part->end()));
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return rdpdr.completion(w).has_value(); }));
        EXPECT_EQ(rdpdr.completion(w)->ioStatus, 0u);
        EXPECT_EQ(u32(rdpdr.completion(w)->data, 0), uint32_t(part->size()));
    }
    const uint32_t close = rdpdr.closeFile(office, fileId);
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return rdpdr.completion(close).has_value(); }));
    EXPECT_EQ(cupsd.waitJob(1), first + second);

    thread->stop();
    thread.reset();
    engine.reset();
    server.stop();
}

namespace {

// A print server on a loopback port that takes connections (the kernel
// completes them) and never reads or answers.
class SilentPrintServer {
public:
    SilentPrintServer()
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0 && ::listen(m_fd, 16) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&at), &length) == 0)
            m_port = ntohs(at.sin_port);
    }
    ~SilentPrintServer()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int port() const { return m_port; }

private:
    int m_fd;
    int m_port = 0;
};

void usePrintServer(const std::string &server)
{
    setenv("CUPS_SERVER", server.c_str(), 1);
    cupsSetServer(server.c_str());
}

// A print server that takes a job's data slowly, but never stops taking it:
// a relay on a loopback port in front of the private cupsd. Once slowed, the
// connections open then pass their clients' bytes on at 16 KiB a second:
// each 64 KiB piece of a job's data goes out within a few seconds, well
// inside the 30 s a print server call waits without progress, so the call
// never gives up by itself. Connections made later, and every answer of the
// print server, pass at once. The relay takes little into its own socket
// buffers (64 KiB), so what the client sends waits on the client's side.
class SlowPrintServer {
public:
    explicit SlowPrintServer(int upstreamPort)
        : m_upstream(upstreamPort)
        , m_listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        const int small = 64 * 1024;
        ::setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in at = loopback(0);
        socklen_t length = sizeof at;
        if (m_listener >= 0 && ::bind(m_listener, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0
            && ::listen(m_listener, 16) == 0
            && ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&at), &length) == 0) {
            m_port = ntohs(at.sin_port);
            m_thread = std::thread([this] { run(); });
        }
    }
    ~SlowPrintServer()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (const Pair &p : m_pairs) {
            ::close(p.client);
            ::close(p.server);
        }
        if (m_listener >= 0)
            ::close(m_listener);
    }
    int port() const { return m_port; }
    /** The connections open now pass their clients' bytes on slowly. */
    void slowDown()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Pair &p : m_pairs)
            p.slow = true;
    }
    /** Everything passes at once again. */
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Pair &p : m_pairs)
            p.slow = false;
    }
    /** A slowed connection holds bytes its client sent that were not passed on yet. */
    bool holdingData() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Pair &p : m_pairs) {
            int pending = 0;
            if (p.slow && ::ioctl(p.client, FIONREAD, &pending) == 0 && pending > 0)
                return true;
        }
        return false;
    }
    /** Connections still open. */
    int connections() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return int(m_pairs.size());
    }

private:
    struct Pair {
        int client;
        int server;
        bool slow;
    };

    static sockaddr_in loopback(int port)
    {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(uint16_t(port));
        return at;
    }

    static bool sendAll(int fd, const char *data, ssize_t size)
    {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= n;
        }
        return true;
    }

    // Passes up to @p most bytes from @p from to @p to; false once either side is gone.
    static bool pass(int from, int to, size_t most, size_t *passed)
    {
        char buffer[16 * 1024];
        const ssize_t n = ::recv(from, buffer, std::min(most, sizeof buffer), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return false;
        if (n < 0)
            return true;
        *passed = size_t(n);
        return sendAll(to, buffer, n);
    }

    void run()
    {
        constexpr size_t kRate = 16 * 1024;  // bytes a second from each slowed client
        std::map<int, size_t> budgets;        // by client socket: what it may pass now
        auto refilled = std::chrono::steady_clock::now();
        while (!m_stop) {
            std::vector<pollfd> fds{{m_listener, POLLIN, 0}};
            std::vector<Pair> pairs;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                pairs = m_pairs;
            }
            const auto now = std::chrono::steady_clock::now();
            const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(now - refilled).count() / 100;
            if (tenths > 0) {
                for (const Pair &p : pairs)
                    budgets[p.client] = std::min(kRate, budgets[p.client] + size_t(tenths) * kRate / 10);
                refilled = now;
            }
            for (const Pair &p : pairs) {
                fds.push_back({p.client, short(p.slow && budgets[p.client] == 0 ? 0 : POLLIN), 0});
                fds.push_back({p.server, POLLIN, 0});
            }
            ::poll(fds.data(), nfds_t(fds.size()), 50);
            if (fds[0].revents & POLLIN) {
                const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const sockaddr_in to = loopback(m_upstream);
                if (client >= 0 && server >= 0
                    && ::connect(server, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_pairs.push_back({client, server, false});
                } else {
                    if (client >= 0)
                        ::close(client);
                    if (server >= 0)
                        ::close(server);
                }
            }
            std::vector<int> gone;
            for (size_t i = 0; i < pairs.size(); ++i) {
                const Pair &p = pairs[i];
                bool open = true;
                size_t passed = 0;
                size_t &budget = budgets[p.client];
                const bool held = p.slow && budget == 0;
                if (!held && (fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR))) {
                    open = pass(p.client, p.server, p.slow ? budget : SIZE_MAX, &passed);
                    if (p.slow)
                        budget -= std::min(budget, passed);
                }
                if (open && (fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)))
                    open = pass(p.server, p.client, SIZE_MAX, &passed);
                if (!open)
                    gone.push_back(p.client);
            }
            if (!gone.empty()) {
                std::lock_guard<std::mutex> lock(m_mutex);
                for (auto it = m_pairs.begin(); it != m_pairs.end();) {
                    if (std::find(gone.begin(), gone.end(), it->client) != gone.end()) {
                        budgets.erase(it->client);
                        ::close(it->client);
                        ::close(it->server);
                        it = m_pairs.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
        }
    }

    const int m_upstream;
    const int m_listener;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<Pair> m_pairs;  // under m_mutex; changed on the relay's thread only
    std::thread m_thread;
};

// The RDP engine connected to @p server with a printer asked for, on its
// thread; @p configure sets the thread up before it starts.
struct Engine {
    explicit Engine(const RdpTestServer &server, const std::function<void(FreeRDPThread &)> &configure = {})
    {
        RdpUrl::ArgumentList args;
        for (const char *a : {"/u:kstv", "/p:Secret-42", "/sec:tls", "/size:640x480", "/printer"})
            args.set(QString::fromLatin1(a), RdpUrl::ArgumentList::KeepPosition);
        args.set(QStringLiteral("/v:127.0.0.1:%1").arg(server.port()), RdpUrl::ArgumentList::MoveToEnd);
        ok = entry->setArguments(args);
        entry->moveToThread(thread.get());
        if (configure)
            configure(*thread);
        if (ok)
            ok = thread->start(entry->instance());
    }
    ~Engine()
    {
        thread->stop();
        thread.reset();
        entry.reset();
    }
    std::unique_ptr<EntryPoints> entry = std::make_unique<EntryPoints>();
    std::unique_ptr<FreeRDPThread> thread = std::make_unique<FreeRDPThread>();
    QSignalSpy failed{thread.get(), &FreeRDPThread::connectFailed};
    QSignalSpy disconnected{thread.get(), &FreeRDPThread::disconnected};
    bool ok = false;
};

// The printers the server sees announced, by name (the current connection's
// once its announce came).
std::map<std::string, uint32_t> printersOf(rdptest::RdpdrHook &rdpdr)
{
    std::map<std::string, uint32_t> ids;
    for (const auto &d : rdpdr.devices())
        if (d.type == rdptest::RdpdrHook::Printer)
            ids[parse(d.data).name] = d.id;
    return ids;
}

// The printer the server sees announced last (the current connection's, once
// its announce came), or 0.
uint32_t lastPrinter(rdptest::RdpdrHook &rdpdr)
{
    uint32_t id = 0;
    for (const auto &d : rdpdr.devices())
        if (d.type == rdptest::RdpdrHook::Printer)
            id = d.id;
    return id;
}

// Waits until @p count printers are announced to the server (or the
// engine's connection failed); the one announced last, or 0.
uint32_t waitForPrinters(rdptest::RdpdrHook &rdpdr, const Engine &engine, size_t count = 1)
{
    RdpTestServer::waitUntil([&] { return printersOf(rdpdr).size() >= count || !engine.failed.isEmpty(); },
                             std::chrono::seconds(60));
    return printersOf(rdpdr).size() >= count ? lastPrinter(rdpdr) : 0;
}

// Waits for the completion of request @p completionId and returns it.
rdptest::RdpdrHook::Completion answerOf(rdptest::RdpdrHook &rdpdr, uint32_t completionId)
{
    EXPECT_NE(completionId, 0u);
    EXPECT_TRUE(RdpTestServer::waitUntil([&] { return rdpdr.completion(completionId).has_value(); },
                                         std::chrono::seconds(60)));
    return rdpdr.completion(completionId).value_or(rdptest::RdpdrHook::Completion{});
}

// Opens a job on @p printer; its file id, or 0.
uint32_t openJob(rdptest::RdpdrHook &rdpdr, uint32_t printer)
{
    const auto create = answerOf(rdpdr, rdpdr.create(printer, ""));
    return create.ioStatus == 0 ? rdptest::RdpdrHook::fileIdOf(create) : 0;
}

Bytes bytesOf(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

// Stops the print server's process and sends the job's data from @p offset
// on, far more than the connection to the stopped server holds: true once
// the printer's thread is inside a write the print server does not take.
bool stallJobWrite(PrivateCupsd &cupsd, rdptest::RdpdrHook &rdpdr, uint32_t printer, uint32_t fileId,
                   uint64_t offset)
{
    if (!cupsd.pause())
        return false;
    const Bytes piece(1 << 20, 'p');
    uint32_t last = 0;
    for (int i = 0; i < 16; ++i)
        last = rdpdr.write(printer, fileId, offset + (uint64_t(i) << 20), piece);
    return RdpTestServer::waitUntil([&] {
        return cupsd.connectionsWithUnreadBytes() > 0 && !rdpdr.completion(last).has_value();
    }, std::chrono::seconds(60));
}

} // namespace

// A print server that takes the connection and never answers: the RDP
// connection is made all the same, without printers, as soon as the
// printer listing's bound has passed.
TEST(PrinterRdpdr, ASilentPrintServerDoesNotHoldUpTheConnection)
{
    if (testkit::findProgram("openssl").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "openssl";
    SilentPrintServer silent;
    ASSERT_NE(silent.port(), 0);
    usePrintServer("127.0.0.1:" + std::to_string(silent.port()));
    RdpTestServer server;
    ASSERT_TRUE(server.start());
    server.exportClientEnvironment();
    Engine engine(server);
    ASSERT_TRUE(engine.ok);
    // Well inside the thirty seconds each of the print server's calls would
    // otherwise be waited for.
    EXPECT_TRUE(RdpTestServer::waitUntil([&] { return (server.activated() && server.rdpdr().ready()) || !engine.failed.isEmpty(); },
                                         std::chrono::seconds(20)));
    EXPECT_TRUE(engine.failed.isEmpty());
    for (const auto &d : server.rdpdr().devices())
        EXPECT_NE(d.type, rdptest::RdpdrHook::Printer);
    EXPECT_TRUE(engine.thread->stop(20000));
    unsetenv("CUPS_SERVER");
    cupsSetServer(nullptr);
}

// The print server stops answering (its process is stopped) while a job's
// data is written: the session's end does not wait for it, and the job,
// never finished, leaves nothing in the queue.
TEST(PrinterRdpdr, DisconnectingDuringAStalledJobWriteEnds)
{
    if (testkit::findProgram("openssl").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "openssl";
    PrivateCupsd cupsd;
    RdpTestServer server;
    ASSERT_TRUE(startPeers(cupsd, server));
    Engine engine(server);
    ASSERT_TRUE(engine.ok);
    auto &rdpdr = server.rdpdr();
    const uint32_t office = waitForPrinters(rdpdr, engine);
    ASSERT_NE(office, 0u);
    const uint32_t fileId = openJob(rdpdr, office);
    ASSERT_NE(fileId, 0u);

    const bool stalled = stallJobWrite(cupsd, rdpdr, office, fileId, 0);
    // Well inside the thirty seconds a stalled write would otherwise hold the channel's end.
    const bool ended = engine.thread->stop(20000);
    ASSERT_TRUE(cupsd.resume());
    ASSERT_TRUE(stalled);
    EXPECT_TRUE(ended);
    ASSERT_TRUE(testkit::waitUntil([&] { return cupsd.connectionsPending() == 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(cupsd.jobCount(), 0);
}

namespace {

// How the print server refuses the first job of the session.
struct Refusal {
    const char *name;
    std::string configuration;  // the print server's own settings
    // Applied to the refusing queue before the job's start, or between its start and its data (each may be null).
    bool (PrivateCupsd::*beforeTheJob)(const std::string &queue);
    bool (PrivateCupsd::*beforeTheData)(const std::string &queue);
};

} // namespace

// The print server refuses a job: that job fails alone. Every request of the
// server is answered, the session stays on its connection, nothing of the
// refused job reaches a queue, and the next job, to a queue that takes it,
// prints whole.
TEST(PrinterRdpdr, ARefusedJobFailsAloneAndTheNextJobPrints)
{
    if (testkit::findProgram("openssl").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "openssl";
    const Refusal refusals[] = {
        {"a queue that rejects jobs", "", &PrivateCupsd::rejectJobs, nullptr},
        {"a queue deleted between the job's start and its data", "", nullptr, &PrivateCupsd::removeQueue},
        // The server answers and closes the connection while the data still comes.
        {"a job larger than the server takes", "MaxRequestSize 160k\n", nullptr, nullptr},
    };
    for (const Refusal &refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        PrivateCupsd cupsd(refusal.configuration);
        RdpTestServer server;
        ASSERT_TRUE(startPeers(cupsd, server, {"Office", "Refusing"}));
        Engine engine(server);
        ASSERT_TRUE(engine.ok);
        auto &rdpdr = server.rdpdr();
        ASSERT_NE(waitForPrinters(rdpdr, engine, 2), 0u);
        std::map<std::string, uint32_t> ids = printersOf(rdpdr);
        ASSERT_TRUE(ids.count("Office") && ids.count("Refusing"));
        auto answer = [&](uint32_t completionId) {
            EXPECT_NE(completionId, 0u);
            EXPECT_TRUE(RdpTestServer::waitUntil([&] { return rdpdr.completion(completionId).has_value(); },
                                                 std::chrono::seconds(30)));
            return rdpdr.completion(completionId).value_or(rdptest::RdpdrHook::Completion{});
        };

        if (refusal.beforeTheJob) {
            ASSERT_TRUE((cupsd.*refusal.beforeTheJob)("Refusing"));
        }
        const auto create = answer(rdpdr.create(ids["Refusing"], ""));
        if (create.ioStatus == 0) {
            if (refusal.beforeTheData) {
                ASSERT_TRUE((cupsd.*refusal.beforeTheData)("Refusing"));
            }
            const uint32_t fileId = rdptest::RdpdrHook::fileIdOf(create);
            const std::string refused = "%!PS\n% refused\n" + std::string(200000, 'r') + "\nshowpage\n";
            for (int i = 0; i < 2; ++i)
                answer(rdpdr.write(ids["Refusing"], fileId, uint64_t(i) * refused.size(),
                                   Bytes(refused.begin(), refused.end())));
            answer(rdpdr.closeFile(ids["Refusing"], fileId));
        } else {
            EXPECT_TRUE(refusal.beforeTheJob != nullptr) << "the job was refused at its start";
        }

        // The next job of the session, to the queue that takes jobs.
        const auto good = answer(rdpdr.create(ids["Office"], ""));
        ASSERT_EQ(good.ioStatus, 0u);
        const uint32_t fileId = rdptest::RdpdrHook::fileIdOf(good);
        const std::string document = "%!PS\n% the next job\n" + std::string(70000, 'o') + "\nshowpage\n";
        const auto written = answer(rdpdr.write(ids["Office"], fileId, 0, Bytes(document.begin(), document.end())));
        EXPECT_EQ(written.ioStatus, 0u);
        EXPECT_EQ(u32(written.data, 0), uint32_t(document.size()));
        EXPECT_EQ(answer(rdpdr.closeFile(ids["Office"], fileId)).ioStatus, 0u);
        ASSERT_TRUE(testkit::waitUntil([&] { return !cupsd.jobs().empty(); }, std::chrono::seconds(30)));
        const auto jobs = cupsd.jobs();
        ASSERT_EQ(jobs.size(), 1u) << "only the good job reached the print server";
        EXPECT_EQ(cupsd.waitJob(jobs[0].first), document);
        EXPECT_TRUE(engine.failed.isEmpty());
        EXPECT_TRUE(engine.disconnected.isEmpty());
        EXPECT_EQ(server.connections(), 1) << "the session went on on its first connection";
        EXPECT_TRUE(engine.thread->stop(20000));
    }
}

namespace {

// What the print server does while the connection is lost in the middle of
// a job.
enum class PrintServer {
    Running,
    Stopped,  // its process stopped: it takes nothing
    Slow,     // it takes the job's data, but slowly: the job's write never ends by itself
};

} // namespace

// The connection is lost while the server is sending a job: the job, which
// the server never closed, is not printed (not even the part that came), and
// the connection is made again at once, also while the print server is
// stopped or slow in the middle of taking the job's data: the reconnection
// is made while the print server still holds the job's write, which the
// printer's teardown gives up. The next connection prints as before.
TEST(PrinterRdpdr, AJobCutByALostConnectionIsNotPrinted)
{
    if (testkit::findProgram("openssl").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "openssl";
    const struct {
        const char *name;
        PrintServer printServer;
    } cuts[] = {
        {"the print server running", PrintServer::Running},
        {"the print server stopped while it takes the job", PrintServer::Stopped},
        {"the print server taking the job slowly", PrintServer::Slow},
    };
    for (const auto &cut : cuts) {
        SCOPED_TRACE(cut.name);
        PrivateCupsd cupsd;
        RdpTestServer server;
        ASSERT_TRUE(startPeers(cupsd, server));
        std::unique_ptr<SlowPrintServer> slow;
        if (cut.printServer == PrintServer::Slow) {
            slow = std::make_unique<SlowPrintServer>(cupsd.port());
            ASSERT_NE(slow->port(), 0);
            // For the engine's threads; the private cupsd's own calls go to it directly.
            setenv("CUPS_SERVER", ("127.0.0.1:" + std::to_string(slow->port())).c_str(), 1);
        }
        std::atomic<int> attempts{0}, reconnections{0};
        Engine engine(server, [&](FreeRDPThread &thread) {
            thread.setReconnectAttemptsCount(3);
            thread.setStartReconnectionDelay(0);
            thread.setAttemptSpacing(0);
            QObject::connect(&thread, &FreeRDPThread::reconnectAttemptsStatusChanged, &thread,
                             [&](int, int) { ++attempts; }, Qt::DirectConnection);
            QObject::connect(&thread, &FreeRDPThread::reconnectSuccess, &thread, [&] { ++reconnections; },
                             Qt::DirectConnection);
        });
        ASSERT_TRUE(engine.ok);
        auto &rdpdr = server.rdpdr();
        const uint32_t office = waitForPrinters(rdpdr, engine);
        ASSERT_NE(office, 0u);
        const int announces = rdpdr.announces();

        // The job's first part reaches the print server; the rest never comes.
        const uint32_t fileId = openJob(rdpdr, office);
        ASSERT_NE(fileId, 0u);
        const std::string first = "%!PS\n% first\n";
        EXPECT_EQ(answerOf(rdpdr, rdpdr.write(office, fileId, 0, bytesOf(first))).ioStatus, 0u);
        if (cut.printServer == PrintServer::Stopped) {
            ASSERT_TRUE(stallJobWrite(cupsd, rdpdr, office, fileId, first.size()));
        } else if (cut.printServer == PrintServer::Slow) {
            slow->slowDown();
            // One write far larger than the sockets to the print server hold
            // (a few MiB): the printer's thread stays inside it for as long as
            // the print server goes on taking it slowly (many minutes).
            const Bytes piece(24 << 20, 'p');
            const uint32_t write = rdpdr.write(office, fileId, first.size(), piece);
            ASSERT_TRUE(RdpTestServer::waitUntil([&] {
                return slow->holdingData() && !rdpdr.completion(write).has_value();
            }, std::chrono::seconds(60)));
        }
        const int connections = server.connections();
        ASSERT_TRUE(server.dropClient());
        // The print server is held as it is until the reconnection is seen:
        // only the job's teardown can end its write.
        const bool reconnected = RdpTestServer::waitUntil(
            [&] { return reconnections.load() > 0 || !engine.disconnected.isEmpty(); }, std::chrono::seconds(120));
        const int attemptsMade = attempts.load();
        if (cut.printServer == PrintServer::Stopped) {
            ASSERT_TRUE(cupsd.resume());
        } else if (slow) {
            slow->release();
        }
        ASSERT_TRUE(reconnected) << "the print server held the reconnection";
        ASSERT_EQ(reconnections.load(), 1);
        EXPECT_EQ(attemptsMade, 1) << "the first attempt made the connection";
        EXPECT_GT(server.connections(), connections);

        std::string next;
        if (cut.printServer != PrintServer::Stopped) {
            // The next connection's printer takes a whole job. (The stopped
            // print server listed no printer for it.)
            ASSERT_TRUE(RdpTestServer::waitUntil([&] { return rdpdr.announces() > announces; },
                                                 std::chrono::seconds(60)));
            const uint32_t printer = lastPrinter(rdpdr);
            const uint32_t nextFile = openJob(rdpdr, printer);
            ASSERT_NE(nextFile, 0u);
            next = "%!PS\n% the next connection's job\nshowpage\n";
            EXPECT_EQ(answerOf(rdpdr, rdpdr.write(printer, nextFile, 0, bytesOf(next))).ioStatus, 0u);
            EXPECT_EQ(answerOf(rdpdr, rdpdr.closeFile(printer, nextFile)).ioStatus, 0u);
            ASSERT_TRUE(testkit::waitUntil([&] { return !cupsd.jobs().empty(); }, std::chrono::seconds(30)));
        }
        // Whatever the print server got of the cut job, it has dealt with it
        // (and the relay has passed on all of it, with its end).
        if (slow) {
            ASSERT_TRUE(testkit::waitUntil([&] { return slow->connections() == 0; }, std::chrono::seconds(60)));
        }
        ASSERT_TRUE(testkit::waitUntil([&] { return cupsd.connectionsPending() == 0; }, std::chrono::seconds(60)));
        const auto jobs = cupsd.jobs();
        if (next.empty()) {
            EXPECT_TRUE(jobs.empty()) << "the cut job was printed";
        } else {
            ASSERT_EQ(jobs.size(), 1u) << "the cut job was printed beside the next one";
            EXPECT_EQ(cupsd.waitJob(jobs[0].first), next);
        }
        EXPECT_TRUE(engine.thread->stop(20000));
    }
}

namespace {

// The heap's bytes in use now.
size_t heapInUse()
{
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    return __sanitizer_get_current_allocated_bytes();
#define KSTV_HEAP_COUNTED
#endif
#endif
#ifndef KSTV_HEAP_COUNTED
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

} // namespace

// The server sends a job's data ahead, without waiting for answers, while
// the print server takes none (its process stopped). A job under the bound
// of what a job may hold waits and prints whole once the print server goes
// on; one past it fails alone: its writes are answered, the viewer does not
// keep the data, and the next job prints.
TEST(PrinterRdpdr, AJobSentAheadOfAStalledPrintServerIsBounded)
{
    if (testkit::findProgram("openssl").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "openssl";
    struct Case {
        const char *name;
        int mebibytes;  // written ahead, 1 MiB a write
        bool prints;
    } cases[] = {
        {"a job under the bound", 8, true},
        {"a job past the bound", 160, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PrivateCupsd cupsd;
        RdpTestServer server;
        ASSERT_TRUE(startPeers(cupsd, server));
        Engine engine(server);
        ASSERT_TRUE(engine.ok);
        auto &rdpdr = server.rdpdr();
        const uint32_t office = waitForPrinters(rdpdr, engine);
        ASSERT_NE(office, 0u);
        const uint32_t fileId = openJob(rdpdr, office);
        ASSERT_NE(fileId, 0u);

        ASSERT_TRUE(cupsd.pause());
        const size_t before = heapInUse();
        std::string document;
        std::vector<uint32_t> writes;
        for (int i = 0; i < c.mebibytes; ++i) {
            const Bytes piece(1 << 20, char('a' + i % 26));
            writes.push_back(rdpdr.write(office, fileId, uint64_t(i) << 20, piece));
            if (c.prints)
                document.append(piece.begin(), piece.end());
        }
        if (!c.prints) {
            // Every write is answered while the print server is still stopped:
            // the viewer holds none of the data. (The process also holds the
            // scripted server's queue, empty once every write was answered.)
            const bool answered = RdpTestServer::waitUntil([&] {
                return std::all_of(writes.begin(), writes.end(),
                                   [&](uint32_t w) { return rdpdr.completion(w).has_value(); });
            }, std::chrono::seconds(120));
            const size_t grown = heapInUse() - std::min(heapInUse(), before);
            ASSERT_TRUE(cupsd.resume());
            ASSERT_TRUE(answered) << "writes sent ahead are kept unanswered";
            // The bound, and as much again for the buffers of the engine and the
            // scripted server (what an ordinary job leaves in use).
            EXPECT_LT(grown, size_t(64) << 20) << "the viewer kept the data sent ahead";
        } else {
            ASSERT_TRUE(cupsd.resume());
        }
        for (const uint32_t w : writes) {
            const auto answer = answerOf(rdpdr, w);
            EXPECT_EQ(answer.ioStatus, 0u);
            EXPECT_EQ(u32(answer.data, 0), uint32_t(1 << 20));
        }
        EXPECT_EQ(answerOf(rdpdr, rdpdr.closeFile(office, fileId)).ioStatus, 0u);

        // The session goes on: the next job prints whole.
        const uint32_t nextFile = openJob(rdpdr, office);
        ASSERT_NE(nextFile, 0u);
        const std::string next = "%!PS\n% the next job\nshowpage\n";
        EXPECT_EQ(answerOf(rdpdr, rdpdr.write(office, nextFile, 0, bytesOf(next))).ioStatus, 0u);
        EXPECT_EQ(answerOf(rdpdr, rdpdr.closeFile(office, nextFile)).ioStatus, 0u);
        ASSERT_TRUE(testkit::waitUntil([&] { return int(cupsd.jobs().size()) >= (c.prints ? 2 : 1); },
                                       std::chrono::seconds(60)));
        ASSERT_TRUE(testkit::waitUntil([&] { return cupsd.connectionsPending() == 0; }, std::chrono::seconds(60)));
        const auto jobs = cupsd.jobs();
        ASSERT_EQ(jobs.size(), c.prints ? 2u : 1u);
        if (c.prints) {
            EXPECT_TRUE(cupsd.waitJob(jobs[0].first) == document) << "the job sent ahead did not print whole";
        }
        EXPECT_EQ(cupsd.waitJob(jobs.back().first), next);
        EXPECT_TRUE(engine.failed.isEmpty());
        EXPECT_TRUE(engine.disconnected.isEmpty());
        EXPECT_EQ(server.connections(), 1) << "the session went on on its first connection";
        EXPECT_TRUE(engine.thread->stop(20000));
    }
}

// A job's write is held by a print server that takes its data slowly (it
// never falls silent long enough for the write to give up), and the server
// goes on sending requests that are no write of that job: writes to a file
// id that is no job, or device controls, 1 MiB each, a few at a time without
// waiting for the answers of those the printer keeps. The first ones wait
// for the printer as any request does and are answered once the print server
// goes on; past the bound of what a printer holds of such requests (4 MiB)
// the rest are refused at once (STATUS_INSUFFICIENT_RESOURCES), the viewer
// does not keep them, and the session goes on: the held job and the next
// one print.
TEST(PrinterRdpdr, RequestsParkedBehindAStalledJobAreBounded)
{
    if (testkit::findProgram("openssl").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "openssl";
    constexpr uint32_t kRefused = 0xC000009A;  // STATUS_INSUFFICIENT_RESOURCES
    const Bytes mebibyte(1 << 20, 'x');
    // A device control's fields (output and input lengths, code, padding), then its input.
    Bytes control(32, 0);
    control[4] = 0x00, control[5] = 0x00, control[6] = 0x10, control[7] = 0x00;  // 1 MiB of input
    control[8] = 0x04, control[9] = 0x00, control[10] = 0x09, control[11] = 0x00;  // a made-up code
    control.insert(control.end(), mebibyte.begin(), mebibyte.end());
    // What a printer holds of requests that are no write of its job: 4 MiB,
    // each request counted with its bytes, FreeRDP's record of it and the
    // room of its answer. Three of these fit, a fourth does not.
    constexpr size_t kOtherHeld = size_t(4) << 20;
    constexpr int kParked = 3;
    // Requests sent at once, each group once the viewer answered all it
    // does not keep of the ones before. FreeRDP's channel takes a buffer for
    // each request waiting in its queue and keeps it for reuse once the
    // request is answered, so what the process keeps after a flood sent all
    // at once is as many buffers as waited at once: how many that is depends
    // on how far the channel's thread lags behind the connection's, 5 MiB on
    // an idle machine and up to 38 MiB with eight copies of this test beside
    // busy loops. Groups keep that count to a group (and the last request of
    // the group before, whose answer may reach the server before its buffer
    // goes back), whatever the machine's speed.
    constexpr int kGroup = 4;
    const size_t request = 24 + control.size();  // the larger kind, with its header
    struct Case {
        const char *name;
        bool deviceControl;
        int count;
        bool refusedSome;
    } cases[] = {
        {"a few writes to a file id that is no job", false, 2, false},
        {"96 writes to a file id that is no job", false, 96, true},
        {"96 device controls", true, 96, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PrivateCupsd cupsd;
        RdpTestServer server;
        ASSERT_TRUE(startPeers(cupsd, server));
        SlowPrintServer slow(cupsd.port());
        ASSERT_NE(slow.port(), 0);
        // For the engine's threads; the private cupsd's own calls go to it directly.
        setenv("CUPS_SERVER", ("127.0.0.1:" + std::to_string(slow.port())).c_str(), 1);
        Engine engine(server);
        ASSERT_TRUE(engine.ok);
        auto &rdpdr = server.rdpdr();
        const uint32_t office = waitForPrinters(rdpdr, engine);
        ASSERT_NE(office, 0u);
        const uint32_t fileId = openJob(rdpdr, office);
        ASSERT_NE(fileId, 0u);
        const std::string start = "%!PS\n% held\n";
        EXPECT_EQ(answerOf(rdpdr, rdpdr.write(office, fileId, 0, bytesOf(start))).ioStatus, 0u);
        // One write far larger than the sockets to the print server hold: the
        // printer's thread stays inside it until the print server is released.
        slow.slowDown();
        const uint32_t held = rdpdr.write(office, fileId, start.size(), Bytes(24 << 20, 'p'));
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return slow.holdingData() && !rdpdr.completion(held).has_value(); },
                                             std::chrono::seconds(60)));

        const size_t before = heapInUse();
        const int parked = std::min(c.count, kParked);
        std::vector<uint32_t> requests;
        auto answered = [&] {
            return int(std::count_if(requests.begin(), requests.end(),
                                     [&](uint32_t r) { return rdpdr.completion(r).has_value(); }));
        };
        bool refusedAtOnce = true;
        while (int(requests.size()) < c.count && refusedAtOnce) {
            for (int i = 0; i < kGroup && int(requests.size()) < c.count; ++i) {
                const uint32_t at = uint32_t(requests.size());
                requests.push_back(c.deviceControl
                                       ? rdpdr.sendIrp(office, fileId + 1000, rdptest::RdpdrHook::DeviceControl, 0, control)
                                       : rdpdr.write(office, fileId + 1000, uint64_t(at) << 20, mebibyte));
            }
            // All but the ones the printer keeps are answered while the print
            // server still holds the job's write. (A group takes milliseconds
            // on an idle machine; a minute leaves eight sanitizer copies of
            // this test beside busy loops room.)
            const int due = int(requests.size()) - parked;
            refusedAtOnce = RdpTestServer::waitUntil([&] { return answered() >= due; }, std::chrono::seconds(60));
        }
        // The viewer keeps exactly the first requests, those the printer's
        // bound holds, and nothing of the others: a reading of what it keeps
        // that does not depend on the machine's speed.
        std::vector<bool> kept;
        for (const uint32_t r : requests)
            kept.push_back(!rdpdr.completion(r).has_value());
        const size_t grown = heapInUse() - std::min(heapInUse(), before);
        EXPECT_FALSE(rdpdr.completion(held).has_value()) << "the job's write was not held throughout";
        slow.release();
        ASSERT_TRUE(refusedAtOnce) << "requests parked behind the stalled job are kept";
        ASSERT_EQ(int(requests.size()), c.count);
        for (int i = 0; i < c.count; ++i)
            EXPECT_EQ(kept[size_t(i)], i < parked) << "request " << i << " of " << c.count;
        // What the process keeps: what the printer holds, the buffers of the
        // requests waiting in FreeRDP's channel at once (a group, and the last
        // one of the group before), and 1 MiB for everything else the engine
        // and the scripted server keep of a flood (some KiB measured).
        const size_t bound = kOtherHeld + size_t(kGroup + 1) * request + (size_t(1) << 20);
        EXPECT_LT(grown, bound) << "the viewer kept " << (grown >> 10) << " KiB of the requests sent ahead";
        std::fprintf(stderr, "kept after %d requests sent ahead: %zu KiB (bound %zu KiB)\n", c.count, grown >> 10,
                     bound >> 10);
        int refused = 0;
        for (const uint32_t r : requests)
            refused += answerOf(rdpdr, r).ioStatus == kRefused;
        EXPECT_EQ(refused, c.count - parked);
        EXPECT_EQ(refused > 0, c.refusedSome);

        EXPECT_EQ(answerOf(rdpdr, held).ioStatus, 0u);
        EXPECT_EQ(answerOf(rdpdr, rdpdr.closeFile(office, fileId)).ioStatus, 0u);
        const uint32_t nextFile = openJob(rdpdr, office);
        ASSERT_NE(nextFile, 0u);
        const std::string next = "%!PS\n% the next job\nshowpage\n";
        EXPECT_EQ(answerOf(rdpdr, rdpdr.write(office, nextFile, 0, bytesOf(next))).ioStatus, 0u);
        EXPECT_EQ(answerOf(rdpdr, rdpdr.closeFile(office, nextFile)).ioStatus, 0u);
        ASSERT_TRUE(testkit::waitUntil([&] { return cupsd.jobs().size() >= 2; }, std::chrono::seconds(60)));
        ASSERT_TRUE(testkit::waitUntil([&] { return slow.connections() == 0; }, std::chrono::seconds(60)));
        ASSERT_TRUE(testkit::waitUntil([&] { return cupsd.connectionsPending() == 0; }, std::chrono::seconds(60)));
        const auto jobs = cupsd.jobs();
        ASSERT_EQ(jobs.size(), 2u);
        EXPECT_EQ(cupsd.waitJob(jobs.back().first), next);
        EXPECT_TRUE(engine.failed.isEmpty());
        EXPECT_TRUE(engine.disconnected.isEmpty());
        EXPECT_EQ(server.connections(), 1) << "the session went on on its first connection";
        EXPECT_TRUE(engine.thread->stop(20000));
    }
}

// Five printers, each with a job whose write the print server holds (it takes
// the data slowly and never finishes the write meanwhile): each printer keeps
// its own requests within its bounds, and the session's requests waiting for
// an answer, over all its devices, stay within the device redirection
// guard's bound. Past it, a write is answered at once as out of resources
// and never reaches its printer; once the print server goes on, every write
// the printers took is printed and the next job prints whole.
TEST(PrinterRdpdr, RequestsWaitingOnSeveralStalledPrintersAreBoundedForTheSession)
{
    if (testkit::findProgram("openssl").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "openssl";
    constexpr uint32_t kRefused = 0xC000009A;  // STATUS_INSUFFICIENT_RESOURCES
    constexpr size_t kPrinters = 5;
    PrivateCupsd cupsd;
    RdpTestServer server;
    ASSERT_TRUE(startPeers(cupsd, server, {"Office1", "Office2", "Office3", "Office4", "Office5"}));
    SlowPrintServer slow(cupsd.port());
    ASSERT_NE(slow.port(), 0);
    // For the engine's threads; the private cupsd's own calls go to it directly.
    setenv("CUPS_SERVER", ("127.0.0.1:" + std::to_string(slow.port())).c_str(), 1);
    Engine engine(server);
    ASSERT_TRUE(engine.ok);
    auto &rdpdr = server.rdpdr();
    ASSERT_NE(waitForPrinters(rdpdr, engine, kPrinters), 0u);
    const std::map<std::string, uint32_t> printers = printersOf(rdpdr);
    ASSERT_EQ(printers.size(), kPrinters);
    struct Job {
        uint32_t printer;
        uint32_t file;
        std::string document;
    };
    std::vector<Job> jobs;
    for (const auto &printer : printers) {
        const uint32_t file = openJob(rdpdr, printer.second);
        ASSERT_NE(file, 0u) << printer.first;
        const std::string start = "%!PS\n% " + printer.first + "\n";
        EXPECT_EQ(answerOf(rdpdr, rdpdr.write(printer.second, file, 0, bytesOf(start))).ioStatus, 0u);
        jobs.push_back({printer.second, file, start});
    }
    // Each job's next write, far larger than the sockets to the print server
    // hold, keeps its printer's thread inside it until the print server is
    // released: 24 MiB, under what a printer holds of its job (32 MiB).
    slow.slowDown();
    constexpr size_t kHeld = size_t(24) << 20;
    std::vector<uint32_t> taken;
    for (Job &job : jobs) {
        const Bytes data(kHeld, 'h');
        taken.push_back(rdpdr.write(job.printer, job.file, job.document.size(), data));
        job.document.append(data.begin(), data.end());
    }
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return slow.holdingData(); }, std::chrono::seconds(60)));

    // Writes of 1 MiB to each job in turn: the session's waiting requests
    // reach the bound after a few (each counted with its header, its fixed
    // part and what FreeRDP keeps of a request beside its bytes), and the
    // rest are refused, while each job stays far under its printer's bound.
    const Bytes mebibyte(size_t(1) << 20, 'm');
    constexpr size_t kRequestHead = 24 + 32;
    const size_t heldCost = kPrinters * (kRequestHead + kHeld + RdpdrGuard::kRequestOverhead);
    const size_t pieceCost = kRequestHead + mebibyte.size() + RdpdrGuard::kRequestOverhead;
    ASSERT_LT(heldCost, RdpdrGuard::kWaitingBytes);
    const size_t fit = (RdpdrGuard::kWaitingBytes - heldCost) / pieceCost;
    constexpr size_t kPastTheBound = 4;
    std::vector<uint32_t> refused;
    for (size_t i = 0; i < fit + kPastTheBound; ++i) {
        Job &job = jobs[i % jobs.size()];
        const uint32_t id = rdpdr.write(job.printer, job.file, job.document.size(), mebibyte);
        if (i < fit) {
            taken.push_back(id);
            job.document.append(mebibyte.begin(), mebibyte.end());
        } else {
            refused.push_back(id);
        }
    }
    for (uint32_t id : refused)
        EXPECT_EQ(answerOf(rdpdr, id).ioStatus, kRefused);
    // Meanwhile the printers answered none of what they took.
    for (uint32_t id : taken)
        EXPECT_FALSE(rdpdr.completion(id).has_value());

    // The print server goes on: every write taken is answered and printed,
    // and the room the answers freed takes the next job's.
    slow.release();
    for (uint32_t id : taken)
        EXPECT_EQ(answerOf(rdpdr, id).ioStatus, 0u);
    for (const Job &job : jobs)
        EXPECT_EQ(answerOf(rdpdr, rdpdr.closeFile(job.printer, job.file)).ioStatus, 0u);
    const uint32_t nextFile = openJob(rdpdr, jobs.front().printer);
    ASSERT_NE(nextFile, 0u);
    const std::string next = "%!PS\n% the next job\nshowpage\n";
    EXPECT_EQ(answerOf(rdpdr, rdpdr.write(jobs.front().printer, nextFile, 0, bytesOf(next))).ioStatus, 0u);
    EXPECT_EQ(answerOf(rdpdr, rdpdr.closeFile(jobs.front().printer, nextFile)).ioStatus, 0u);
    ASSERT_TRUE(testkit::waitUntil([&] { return cupsd.jobs().size() >= kPrinters + 1; }, std::chrono::seconds(120)));
    ASSERT_TRUE(testkit::waitUntil([&] { return slow.connections() == 0; }, std::chrono::seconds(60)));
    ASSERT_TRUE(testkit::waitUntil([&] { return cupsd.connectionsPending() == 0; }, std::chrono::seconds(60)));
    const auto printed = cupsd.jobs();
    ASSERT_EQ(printed.size(), kPrinters + 1);
    std::multiset<std::string> documents, expected;
    for (size_t i = 0; i < kPrinters; ++i) {
        documents.insert(cupsd.waitJob(printed[i].first));
        expected.insert(jobs[i].document);
    }
    EXPECT_TRUE(documents == expected) << "a job the printers took did not print whole";
    EXPECT_EQ(cupsd.waitJob(printed.back().first), next);
    EXPECT_TRUE(engine.failed.isEmpty());
    EXPECT_TRUE(engine.disconnected.isEmpty());
    EXPECT_EQ(server.connections(), 1) << "the session went on on its first connection";
    EXPECT_TRUE(engine.thread->stop(20000));
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    init_rdp_log();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
