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

#include <gtest/gtest.h>
#include <testkit/testkit.h>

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
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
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

} // namespace

TEST(PrinterRdpdr, LocalQueuesAnnouncedAndAJobPrinted)
{
    if (testkit::findProgram("openssl").empty())
        GTEST_SKIP() << "missing openssl";
    PrivateCupsd cupsd;
    ASSERT_TRUE(cupsd.ok());
    ASSERT_TRUE(cupsd.addQueue("Lab"));
    ASSERT_TRUE(cupsd.addQueue("Office"));
    ASSERT_TRUE(cupsd.setDefault("Office"));
    unsetenv("KSTV_RDP_PRT_UNIVERSAL");

    RdpTestServer server;
    ASSERT_TRUE(server.start());
    server.exportClientEnvironment();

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

} // namespace

// A print server that takes the connection and never answers: the RDP
// connection is made all the same, without printers, as soon as the
// printer listing's bound has passed.
TEST(PrinterRdpdr, ASilentPrintServerDoesNotHoldUpTheConnection)
{
    if (testkit::findProgram("openssl").empty())
        GTEST_SKIP() << "missing openssl";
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
        GTEST_SKIP() << "missing openssl";
    PrivateCupsd cupsd;
    ASSERT_TRUE(cupsd.ok());
    ASSERT_TRUE(cupsd.addQueue("Office"));
    RdpTestServer server;
    ASSERT_TRUE(server.start());
    server.exportClientEnvironment();
    Engine engine(server);
    ASSERT_TRUE(engine.ok);
    auto &rdpdr = server.rdpdr();
    uint32_t office = 0;
    ASSERT_TRUE(RdpTestServer::waitUntil([&] {
        for (const auto &d : rdpdr.devices())
            if (d.type == rdptest::RdpdrHook::Printer)
                office = d.id;
        return office != 0 || !engine.failed.isEmpty();
    }, std::chrono::seconds(60)));
    ASSERT_NE(office, 0u);
    const uint32_t create = rdpdr.create(office, "");
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return rdpdr.completion(create).has_value(); }));
    ASSERT_EQ(rdpdr.completion(create)->ioStatus, 0u);
    const uint32_t fileId = rdptest::RdpdrHook::fileIdOf(*rdpdr.completion(create));

    ASSERT_TRUE(cupsd.pause());
    // Far more than the connection to the stopped server can hold.
    const Bytes piece(1 << 20, 'p');
    std::vector<uint32_t> writes;
    for (int i = 0; i < 16; ++i)
        writes.push_back(rdpdr.write(office, fileId, uint64_t(i) << 20, piece));
    // The printer's thread is inside a write that the server does not take.
    const bool stalled = RdpTestServer::waitUntil([&] {
        return cupsd.connectionsWithUnreadBytes() > 0 && !rdpdr.completion(writes.back()).has_value();
    }, std::chrono::seconds(60));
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
        GTEST_SKIP() << "missing openssl";
    const Refusal refusals[] = {
        {"a queue that rejects jobs", "", &PrivateCupsd::rejectJobs, nullptr},
        {"a queue deleted between the job's start and its data", "", nullptr, &PrivateCupsd::removeQueue},
        // The server answers and closes the connection while the data still comes.
        {"a job larger than the server takes", "MaxRequestSize 160k\n", nullptr, nullptr},
    };
    for (const Refusal &refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        PrivateCupsd cupsd(refusal.configuration);
        ASSERT_TRUE(cupsd.ok());
        ASSERT_TRUE(cupsd.addQueue("Office"));
        ASSERT_TRUE(cupsd.addQueue("Refusing"));
        RdpTestServer server;
        ASSERT_TRUE(server.start());
        server.exportClientEnvironment();
        Engine engine(server);
        ASSERT_TRUE(engine.ok);
        auto &rdpdr = server.rdpdr();
        std::map<std::string, uint32_t> ids;
        ASSERT_TRUE(RdpTestServer::waitUntil([&] {
            for (const auto &d : rdpdr.devices())
                if (d.type == rdptest::RdpdrHook::Printer)
                    ids[parse(d.data).name] = d.id;
            return ids.size() >= 2 || !engine.failed.isEmpty();
        }, std::chrono::seconds(60)));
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

} // namespace

// The connection is lost while the server is sending a job: the job, which
// the server never closed, is not printed (not even the part that came), and
// the connection is made again at once, also while the print server is
// stopped in the middle of taking the job's data. The next connection prints
// as before.
TEST(PrinterRdpdr, AJobCutByALostConnectionIsNotPrinted)
{
    if (testkit::findProgram("openssl").empty())
        GTEST_SKIP() << "missing openssl";
    for (const bool printServerStopped : {false, true}) {
        SCOPED_TRACE(printServerStopped ? "the print server stopped while it takes the job" : "the print server running");
        PrivateCupsd cupsd;
        ASSERT_TRUE(cupsd.ok());
        ASSERT_TRUE(cupsd.addQueue("Office"));
        RdpTestServer server;
        ASSERT_TRUE(server.start());
        server.exportClientEnvironment();
        std::atomic<int> attempts{0}, reconnections{0};
        // The session gives up a connection attempt not made within 20 s: well
        // inside the 30 s a stalled print server call would otherwise hold it.
        Engine engine(server, [&](FreeRDPThread &thread) {
            thread.setReconnectAttemptsCount(3);
            thread.setStartReconnectionDelay(0);
            thread.setAttemptSpacing(0);
            thread.setConnectTimeout(20000);
            QObject::connect(&thread, &FreeRDPThread::reconnectAttemptsStatusChanged, &thread,
                             [&](int, int) { ++attempts; }, Qt::DirectConnection);
            QObject::connect(&thread, &FreeRDPThread::reconnectSuccess, &thread, [&] { ++reconnections; },
                             Qt::DirectConnection);
        });
        ASSERT_TRUE(engine.ok);
        auto &rdpdr = server.rdpdr();
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return lastPrinter(rdpdr) != 0 || !engine.failed.isEmpty(); },
                                             std::chrono::seconds(60)));
        const uint32_t office = lastPrinter(rdpdr);
        ASSERT_NE(office, 0u);
        const int announces = rdpdr.announces();

        // The job's first part reaches the print server; the rest never comes.
        const uint32_t fileId = openJob(rdpdr, office);
        ASSERT_NE(fileId, 0u);
        const std::string first = "%!PS\n% first\n";
        EXPECT_EQ(answerOf(rdpdr, rdpdr.write(office, fileId, 0, bytesOf(first))).ioStatus, 0u);
        if (printServerStopped) {
            ASSERT_TRUE(cupsd.pause());
            // Far more than the connection to the stopped server holds: the
            // printer's thread stays inside a write the server does not take.
            const Bytes piece(1 << 20, 'p');
            uint32_t last = 0;
            for (int i = 0; i < 16; ++i)
                last = rdpdr.write(office, fileId, first.size() + (uint64_t(i) << 20), piece);
            ASSERT_TRUE(RdpTestServer::waitUntil([&] {
                return cupsd.connectionsWithUnreadBytes() > 0 && !rdpdr.completion(last).has_value();
            }, std::chrono::seconds(60)));
        }
        const int connections = server.connections();
        ASSERT_TRUE(server.dropClient());
        const bool reconnected = RdpTestServer::waitUntil(
            [&] { return reconnections.load() > 0 || !engine.disconnected.isEmpty(); }, std::chrono::seconds(120));
        const int attemptsMade = attempts.load();
        if (printServerStopped) {
            ASSERT_TRUE(cupsd.resume());
        }
        ASSERT_TRUE(reconnected);
        ASSERT_EQ(reconnections.load(), 1);
        EXPECT_EQ(attemptsMade, 1) << "the first attempt, within the session's bound, made the connection";
        EXPECT_GT(server.connections(), connections);

        std::string next;
        if (!printServerStopped) {
            // The next connection's printer takes a whole job.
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
        // Whatever the print server got of the cut job, it has dealt with it.
        ASSERT_TRUE(testkit::waitUntil([&] { return cupsd.connectionsPending() == 0; }, std::chrono::seconds(60)));
        const auto jobs = cupsd.jobs();
        if (printServerStopped) {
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
        GTEST_SKIP() << "missing openssl";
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
        ASSERT_TRUE(cupsd.ok());
        ASSERT_TRUE(cupsd.addQueue("Office"));
        RdpTestServer server;
        ASSERT_TRUE(server.start());
        server.exportClientEnvironment();
        Engine engine(server);
        ASSERT_TRUE(engine.ok);
        auto &rdpdr = server.rdpdr();
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return lastPrinter(rdpdr) != 0 || !engine.failed.isEmpty(); },
                                             std::chrono::seconds(60)));
        const uint32_t office = lastPrinter(rdpdr);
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

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    init_rdp_log();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
