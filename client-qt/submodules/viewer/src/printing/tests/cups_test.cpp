// Printer storage, discovery and job submission against a private cupsd.
#include "cupsd_support.h"
#include "localprinters.h"
#include "printerstorage.h"
#include "printprotocolactionshelper.h"

#include <QJsonArray>
#include <gtest/gtest.h>

#include <climits>

namespace {

QJsonObject deviceNamed(const QJsonObject &discovery, const QString &name)
{
    for (const QJsonValue &v : discovery.value(QStringLiteral("devices")).toArray())
        if (v.toObject().value(QStringLiteral("name")).toString() == name)
            return v.toObject();
    return QJsonObject();
}

int deviceCount(const QJsonObject &discovery) { return discovery.value(QStringLiteral("devices")).toArray().size(); }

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
