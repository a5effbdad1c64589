// Printer storage, discovery and job submission against a private cupsd.
#include "cupsd_support.h"
#include "gsconverter.h"
#include "localprinters.h"
#include "printerstorage.h"
#include "printprotocolactionshelper.h"

#include <QFileInfo>
#include <QJsonArray>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

QJsonObject deviceNamed(const QJsonObject &discovery, const QString &name)
{
    for (const QJsonValue &v : discovery.value(QStringLiteral("devices")).toArray())
        if (v.toObject().value(QStringLiteral("name")).toString() == name)
            return v.toObject();
    return QJsonObject();
}

int deviceCount(const QJsonObject &discovery) { return discovery.value(QStringLiteral("devices")).toArray().size(); }

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when missing.
long long statusKb(const std::string &field)
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stoll(line.substr(field.size() + 1));
    return -1;
}

// Starts the process's peak resident size (VmHWM) anew from its current one.
bool resetPeakResidentSize()
{
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return bool(out);
}

// The first offset where two files differ (their common length when one is
// the other's start); the files are read in pieces.
long long firstDifference(const std::string &a, const std::string &b)
{
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 20), q(1 << 20);
    long long at = 0;
    for (;;) {
        x.read(p.data(), std::streamsize(p.size()));
        y.read(q.data(), std::streamsize(q.size()));
        const std::streamsize n = std::min(x.gcount(), y.gcount());
        for (std::streamsize i = 0; i < n; ++i)
            if (p[std::size_t(i)] != q[std::size_t(i)])
                return at + i;
        at += n;
        if (n < std::streamsize(p.size()) || x.gcount() != y.gcount())
            return at;
    }
}

} // namespace

TEST(PrinterStorage, PolicyAndSimplifiedNames)
{
    PrinterStorage perPrinter(PrinterStorage::PerPrinter);
    EXPECT_TRUE(perPrinter.getIsEnabled(QStringLiteral("anything")));
    perPrinter.updateFrom({QStringLiteral("  Office   Laser "), QStringLiteral("Lab")});
    perPrinter.update({{QStringLiteral("Office Laser"), false}});
    EXPECT_FALSE(perPrinter.getIsEnabled(QStringLiteral("Office Laser")));
    EXPECT_FALSE(perPrinter.getIsEnabled(QStringLiteral(" Office  Laser")));
    // A refresh keeps the flag; a printer that disappeared drops out; a new one is offered.
    perPrinter.updateFrom({QStringLiteral("Office Laser"), QStringLiteral("New")});
    const QVector<QPair<QString, bool>> expected{{QStringLiteral("New"), true}, {QStringLiteral("Office Laser"), false}};
    EXPECT_EQ(perPrinter.toVector(), expected);
    // Merging an unknown name adds it; merging it again changes nothing.
    perPrinter.update({{QStringLiteral("Zed"), false}});
    const auto once = perPrinter.toVector();
    perPrinter.update({{QStringLiteral("Zed"), false}});
    EXPECT_EQ(perPrinter.toVector(), once);
    EXPECT_EQ(once.size(), 3);

    PrinterStorage none(PrinterStorage::AllDisabled);
    none.update({{QStringLiteral("Lab"), true}});
    EXPECT_FALSE(none.getIsEnabled(QStringLiteral("Lab")));
    PrinterStorage all(PrinterStorage::AllEnabled);
    all.update({{QStringLiteral("Lab"), false}});
    EXPECT_TRUE(all.getIsEnabled(QStringLiteral("Lab")));
}

// A policy value that is not one of the three restricts everything.
TEST(PrinterStorage, UnknownPolicyIsTheMostRestrictive)
{
    const struct {
        const char *setting;
        PrinterStorage::EnablePolicy want;
    } settings[] = {
        {"", PrinterStorage::PerPrinter},   {"0", PrinterStorage::AllDisabled}, {"1", PrinterStorage::AllEnabled},
        {"2", PrinterStorage::PerPrinter},  {" 2 ", PrinterStorage::PerPrinter}, {"3", PrinterStorage::AllDisabled},
        {"7", PrinterStorage::AllDisabled}, {"-1", PrinterStorage::AllDisabled}, {"yes", PrinterStorage::AllDisabled},
        {"2x", PrinterStorage::AllDisabled}, {"99999999999", PrinterStorage::AllDisabled},
    };
    for (const auto &c : settings)
        EXPECT_EQ(PrinterStorage::policyFromSetting(QString::fromLatin1(c.setting)), c.want) << c.setting;

    for (int value : {3, 7, -1, 255, INT_MIN, INT_MAX}) {
        EXPECT_EQ(PrinterStorage::policyFromValue(value), PrinterStorage::AllDisabled) << value;
        PrinterStorage odd(static_cast<PrinterStorage::EnablePolicy>(value));
        EXPECT_EQ(odd.getEnablePolicy(), PrinterStorage::AllDisabled) << value;
        odd.update({{QStringLiteral("Lab"), true}});
        EXPECT_FALSE(odd.getIsEnabled(QStringLiteral("Lab"))) << value;
        EXPECT_FALSE(odd.getIsEnabled(QStringLiteral("Other"))) << value;
    }
}

TEST(PrinterStorage, DeviceIdIsMd5OfUtf8Name)
{
    EXPECT_EQ(PrintProtocolActionsHelper::deviceId(QStringLiteral("abc")),
              QStringLiteral("900150983cd24fb0d6963f7d28e17f72"));
    EXPECT_EQ(PrintProtocolActionsHelper::deviceId(QStringLiteral("Büro")).size(), 32);
}

TEST(CupsPrinters, DiscoveryUnderPolicies)
{
    PrivateCupsd cupsd;
    ASSERT_TRUE(cupsd.ok());
    ASSERT_TRUE(cupsd.addQueue("Office", "Room 5"));
    ASSERT_TRUE(cupsd.addQueue("Büro_Drucker"));
    ASSERT_TRUE(cupsd.setDefault("Office"));

    const QJsonObject all = PrintProtocolActionsHelper::discovery(nullptr);
    EXPECT_EQ(all.value(QStringLiteral("meta")).toObject().value(QStringLiteral("print-file-format")).toString(),
              QStringLiteral("native"));
    ASSERT_EQ(deviceCount(all), 2);
    const QJsonObject office = deviceNamed(all, QStringLiteral("Office"));
    EXPECT_TRUE(office.value(QStringLiteral("isDefault")).toBool());
    EXPECT_EQ(office.value(QStringLiteral("printer-location")).toString(), QStringLiteral("Room 5"));
    EXPECT_EQ(office.value(QStringLiteral("device-id")).toString(),
              PrintProtocolActionsHelper::deviceId(QStringLiteral("Office")));
    EXPECT_EQ(office.value(QStringLiteral("printer-info")).toString(), QStringLiteral("Local Raw Printer"));
    EXPECT_FALSE(office.value(QStringLiteral("printer-driver-xps")).toBool(true));
    // The non-ASCII name arrives intact and is not the default.
    const QJsonObject buero = deviceNamed(all, QStringLiteral("Büro_Drucker"));
    ASSERT_FALSE(buero.isEmpty());
    EXPECT_FALSE(buero.value(QStringLiteral("isDefault")).toBool());

    PrinterStorage disabled(PrinterStorage::AllDisabled);
    EXPECT_EQ(deviceCount(PrintProtocolActionsHelper::discovery(&disabled)), 0);

    PrinterStorage storage(PrinterStorage::PerPrinter);
    storage.update();
    EXPECT_EQ(storage.toVector().size(), 2);
    storage.update({{QStringLiteral("Büro_Drucker"), false}});
    const QJsonObject some = PrintProtocolActionsHelper::discovery(&storage);
    ASSERT_EQ(deviceCount(some), 1);
    EXPECT_FALSE(deviceNamed(some, QStringLiteral("Office")).isEmpty());

    // A withdrawn printer keeps its flag across a refresh; a removed queue drops out.
    ASSERT_TRUE(cupsd.removeQueue("Office"));
    storage.update();
    const QVector<QPair<QString, bool>> expected{{QStringLiteral("Büro_Drucker"), false}};
    EXPECT_EQ(storage.toVector(), expected);
}

TEST(CupsPrinters, JobBytesAndCopiesReachTheQueue)
{
    PrivateCupsd cupsd;
    ASSERT_TRUE(cupsd.ok());
    ASSERT_TRUE(cupsd.addQueue("Office"));
    // Larger than one write piece, so the write loop runs several times.
    QByteArray doc;
    for (int i = 0; doc.size() < 300 * 1024; ++i)
        doc.append(QByteArray::number(i)).append('\n');
    PrintProtocolActionsHelper::PrintFileInfo info;
    info.printer = QStringLiteral("Office");
    info.title = QStringLiteral("Отчёт");
    info.copies = 3;
    QString error;
    ASSERT_TRUE(PrintProtocolActionsHelper::rawDataToPrinter(
        info, reinterpret_cast<unsigned char *>(doc.data()), (unsigned long)doc.size(), &error))
        << error.toStdString();
    std::string copies;
    const std::string spooled = cupsd.waitJob(1, &copies);
    EXPECT_EQ(spooled.size(), std::size_t(doc.size()));
    EXPECT_TRUE(spooled == doc.toStdString());
    EXPECT_EQ(copies, "3\n");

    info.printer = QStringLiteral("Gone");
    EXPECT_FALSE(PrintProtocolActionsHelper::rawDataToPrinter(info, reinterpret_cast<unsigned char *>(doc.data()),
                                                              (unsigned long)doc.size(), &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("OpenPrinter error - "))) << error.toStdString();
}

// A job written as its data comes and dropped before its end (the RDP
// server's print job when the session goes): the print server makes no job
// of it, not even a cancelled one, and the next job prints.
TEST(CupsPrinters, AJobDroppedBeforeItsEndLeavesNothing)
{
    PrivateCupsd cupsd;
    ASSERT_TRUE(cupsd.ok());
    ASSERT_TRUE(cupsd.addQueue("Office"));
    QString error;
    auto job = LocalPrinters::Job::start(QStringLiteral("Office"), QStringLiteral("dropped"), true, &error);
    ASSERT_TRUE(job) << error.toStdString();
    const std::string part(100000, 'd');
    ASSERT_TRUE(job->write(reinterpret_cast<const unsigned char *>(part.data()), part.size(), &error))
        << error.toStdString();
    job.reset();
    // The server has read what reached it and ended the connection.
    ASSERT_TRUE(testkit::waitUntil([&] { return cupsd.connectionsPending() == 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(cupsd.jobCount(), 0);

    job = LocalPrinters::Job::start(QStringLiteral("Office"), QStringLiteral("whole"), true, &error);
    ASSERT_TRUE(job) << error.toStdString();
    ASSERT_TRUE(job->write(reinterpret_cast<const unsigned char *>("whole"), 5, &error)) << error.toStdString();
    ASSERT_TRUE(job->finish(&error)) << error.toStdString();
    EXPECT_EQ(job->id(), 1);
    EXPECT_EQ(cupsd.waitJob(1), "whole");
}

// A document whose conversion is large (four pages of noise, about 70 MB of
// PDF) is printed whole, and the viewer does not hold it while it goes out:
// the job's data goes from the converted file to the print server in pieces.
TEST(CupsPrinters, ALargeConvertedDocumentGoesOutFromItsFile)
{
    PrivateCupsd cupsd;
    ASSERT_TRUE(cupsd.ok());
    ASSERT_TRUE(cupsd.addQueue("Office"));
    testkit::TempDir tmp("kstv-large-print");
    const std::string input = tmp.file("kstv_prt_large");
    {
        // Noise does not compress: a page's 8192 x 8192 one-bit image comes
        // out of the conversion about twice its 8 MiB.
        std::ofstream out(input, std::ios::binary);
        std::mt19937 random(64);
        std::vector<char> row(8192 / 8);
        out << "%!PS\n";
        for (int page = 1; page <= 4; ++page) {
            out << "gsave 36 100 translate 540 540 scale\n8192 8192 1 [8192 0 0 -8192 0 8192] currentfile image\n";
            for (int y = 0; y < 8192; ++y) {
                for (char &byte : row)
                    byte = char(random());
                out.write(row.data(), std::streamsize(row.size()));
            }
            out << "\ngrestore /Helvetica findfont 24 scalefont setfont 72 750 moveto (Large page " << page
                << ") show showpage\n";
        }
        ASSERT_TRUE(bool(out));
    }
    PrintProtocolActionsHelper::PrintFileInfo info;
    info.printer = QStringLiteral("Office");
    info.title = QStringLiteral("Large");
    info.copies = 1;
    info.filePath = QString::fromStdString(input);
    const long long before = statusKb("VmRSS");
    ASSERT_GT(before, 0);
    ASSERT_TRUE(resetPeakResidentSize());
    QString error;
    ASSERT_TRUE(PrintProtocolActionsHelper::printFile(info, &error)) << error.toStdString();
    const long long growth = statusKb("VmHWM") - before;

    // What the print server holds is the converted document: a second
    // conversion of the same input differs from it only in the trailer's
    // dates and file identifier (the last few kilobytes).
    const std::string spooled = cupsd.outDir() + "/job-1.prn";
    ASSERT_TRUE(testkit::waitUntil([&] { return testkit::fileExists(spooled); }, std::chrono::seconds(60)));
    const QString reference = GSConverter::convert2PdfWrite(info.filePath);
    ASSERT_FALSE(reference.isEmpty());
    const long long size = QFileInfo(reference).size();
    ASSERT_GE(size, 64ll << 20);
    EXPECT_EQ(QFileInfo(QString::fromStdString(spooled)).size(), size);
    EXPECT_GE(firstDifference(spooled, reference.toStdString()), size - 8192);
    std::string text;
    ASSERT_EQ(testkit::runProgram({"pdftotext", "-f", "4", "-l", "4", spooled, "-"}, &text), 0);
    EXPECT_NE(text.find("Large page 4"), std::string::npos) << text;

    // The job holds one 64 KiB piece of the document at a time, and the
    // print system's library its own buffers: 32 MiB leave room for the
    // allocator's and the sanitizers' slack (AddressSanitizer keeps what the
    // conversion's watcher frees while it reads the child's files every
    // 100 ms: 27 MB seen) and are half of the smallest document this case
    // makes. Read whole, it would be all of it.
    EXPECT_LT(growth, 32ll << 10) << "the process grew by " << growth << " kB while a document of " << size
                                  << " bytes was printed";
}
