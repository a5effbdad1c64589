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

#include <QCoreApplication>
#include <QSignalSpy>
#include <QString>

#include <cstdlib>
#include <map>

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

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    init_rdp_log();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
