// Port wrappers against QEMU's spiceport chardevs (a QMP monitor behind
// each, so that the guest side opens and answers): names and aliases,
// printer and smart-card data routing, writes from other threads and their
// outcome, and the written-byte count in the statistics.
#include "viewer_support.h"

#include "qspiceportchannel.h"
#include "session_support.h"

#include <QThread>

#include <gtest/gtest.h>
#include <testkit/skip.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

using namespace viewer_test;
using session_test::QemuSpice;

namespace {
void *block(const std::string &text)
{
    void *data = malloc(text.size());
    memcpy(data, text.data(), text.size());
    return data;
}
} // namespace

TEST(PortsQemu, NamedPortsRouteTheirDataAndTakeWritesFromAnyThread)
{
    QemuSpice::Options o;
    o.extraArgs = {"-chardev", "spiceport,id=pr,name=KSTV_PRINTER", "-mon", "chardev=pr,mode=control",
                   "-chardev", "spiceport,id=sc,name=kstv_pcsc",    "-mon", "chardev=sc,mode=control",
                   "-chardev", "spiceport,id=ot,name=other_port",   "-mon", "chardev=ot,mode=control"};
    QemuSpice qemu(o);
    if (!qemu.ok())
        TESTKIT_SKIP_MISSING_TOOL() << "qemu-system-x86_64 with SPICE is not available";
    std::mutex mutex;
    std::string smartcardData;
    SpiceAppContext context;
    context.writeToSmartcard = [&](const void *data, int size) {
        std::lock_guard<std::mutex> lock(mutex);
        smartcardData.append(static_cast<const char *>(data), size);
    };
    SessionRunner runner(context);
    std::map<QString, int> aliases;
    std::vector<std::pair<int, bool>> printerOpened;
    QObject::connect(runner.session(), &QSpiceSession::portChannelAlias, &runner.receiver,
                     [&](int id, QString alias) { aliases[alias] = id; });
    QObject::connect(runner.session(), &QSpiceSession::printerOpened, &runner.receiver,
                     [&](int id, bool opened) { printerOpened.push_back({id, opened}); });
    runner.start();
    runner.open(connectSettings(qemu.port()));
    ASSERT_TRUE(waitFor([&] { return aliases.size() == 2 && !printerOpened.empty(); })) << logText();
    EXPECT_TRUE(aliases.count(QStringLiteral("Printer")));
    EXPECT_TRUE(aliases.count(QStringLiteral("Smartcard")));
    EXPECT_TRUE(printerOpened.back().second);

    QSpicePortChannel *printer = nullptr, *smartcard = nullptr;
    runner.onGlib([&] {
        printer = runner.session()->getKstvPrinterAlias();
        smartcard = runner.session()->getKstvPcscAlias();
    });
    ASSERT_NE(printer, nullptr);
    ASSERT_NE(smartcard, nullptr);

    // Printer data goes out while the library's block is valid; the print
    // manager connects directly and copies.
    std::string printed;
    QObject::connect(printer, &QSpicePortChannel::newPrintFrame, printer,
                     [&](gpointer data, gint size) {
                         std::lock_guard<std::mutex> lock(mutex);
                         printed.append(static_cast<const char *>(data), size);
                     },
                     Qt::DirectConnection);
    std::vector<qint64> writes;
    QObject::connect(printer, &QSpicePortChannel::writeFinished, &runner.receiver,
                     [&](qint64 written, QString) { writes.push_back(written); });
    const std::string command = "{\"execute\":\"qmp_capabilities\"}\n";
    // From another thread, as the print worker writes.
    QThread *worker = QThread::create([&] { printer->sendPrintFrame(block(command), command.size()); });
    worker->start();
    worker->wait();
    delete worker;
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return printed.find("\"return\"") != std::string::npos;
    })) << printed << logText();
    ASSERT_TRUE(waitFor([&] { return !writes.empty(); }));
    EXPECT_EQ(writes.front(), (qint64)command.size());
    EXPECT_EQ(printer->getTotalBytesWritten(aliases[QStringLiteral("Printer")]), (qint64)command.size());
    EXPECT_EQ(printer->getTotalBytesWritten(aliases[QStringLiteral("Printer")] + 1), 0);

    // Smart-card data reaches the bridge only while forwarding is on.
    QSpicePortChannel::writePcsc(smartcard, block(command), command.size());
    waitFor([] { return false; }, std::chrono::milliseconds(500));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(smartcardData.empty()) << smartcardData;
    }
    smartcard->smartcardForwarding = true;
    const std::string query = "{\"execute\":\"query-status\"}\n";
    QSpicePortChannel::writePcsc(smartcard, block(query), query.size());
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return smartcardData.find("\"status\"") != std::string::npos;
    })) << smartcardData;

    // The statistics carry the written count for port channels.
    QSpiceSessionStatistics stats;
    ASSERT_TRUE(runner.statistics(stats));
    const auto entry = stats.channels.value(qMakePair(10, aliases[QStringLiteral("Printer")]));
    EXPECT_EQ(entry.totalReadBytes, (quint32)command.size());
    EXPECT_EQ(entry.totalWriteBytes, 0u);
}
