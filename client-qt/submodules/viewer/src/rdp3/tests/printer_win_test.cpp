// The viewer's printer back end for FreeRDP's printer channel, driven
// through FreeRDP's back-end interface as the channel drives it, over a
// private cupsd whose queues keep every job's bytes.
#include "cupsd_support.h"
#include "printer_win.h"

#include <freerdp/client/channels.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

rdpPrinterDriver *entry()
{
    rdpPrinterDriver *driver = nullptr;
    EXPECT_EQ(win_freerdp_printer_client_subsystem_entry(&driver), 0u);
    return driver;
}

struct Listed {
    std::string name;
    std::string driver;
    bool isDefault;
    size_t id;
};

std::vector<Listed> listOf(rdpPrinter **printers)
{
    std::vector<Listed> out;
    for (rdpPrinter **p = printers; p != nullptr && *p != nullptr; ++p)
        out.push_back({(*p)->name, (*p)->driver, (*p)->is_default != FALSE, (*p)->id});
    return out;
}

} // namespace

TEST(PrinterWin, AddInProviderAnswersOnlyThePrinterBackEnd)
{
    const auto ours = reinterpret_cast<PVIRTUALCHANNELENTRY>(
        reinterpret_cast<void *>(&win_freerdp_printer_client_subsystem_entry));
    struct Case {
        const char *name, *subsystem, *type;
        DWORD flags;
        bool ours;
    } cases[] = {
        {"printer", "win", nullptr, 0, true},
        {"printer", "cups", nullptr, 0, true},
        {"printer", "win", "x", 0, false},
        {"printer", "win", nullptr, FREERDP_ADDIN_CHANNEL_DEVICE, false},
        {"printer", "Win", nullptr, 0, false},
        {"printer", nullptr, nullptr, 0, false},
        {"printer", nullptr, nullptr, FREERDP_ADDIN_CHANNEL_DEVICE, false},
        {"rdpsnd", "win", nullptr, 0, false},
        {"audin", "pulse", nullptr, 0, false},
    };
    for (const Case &c : cases) {
        PVIRTUALCHANNELENTRY got = improved_freerdp_channels_load_static_addin_entry(c.name, c.subsystem, c.type, c.flags);
        if (c.ours) {
            EXPECT_EQ(got, ours) << c.name << "/" << (c.subsystem ? c.subsystem : "-");
        } else {
            EXPECT_EQ(got, freerdp_channels_load_static_addin_entry(c.name, c.subsystem, c.type, c.flags))
                << c.name << "/" << (c.subsystem ? c.subsystem : "-");
            EXPECT_NE(got, ours);
        }
    }
    printer_win_register_addin_provider();
    EXPECT_EQ(freerdp_get_current_addin_provider(), &improved_freerdp_channels_load_static_addin_entry);
}

TEST(PrinterWin, DocumentNames)
{
    setenv("TZ", "UTC", 1);
    tzset();
    struct tm t = {};
    t.tm_year = 124, t.tm_mon = 4, t.tm_mday = 1, t.tm_hour = 14, t.tm_min = 3, t.tm_sec = 22;
    char name[1024];
    printer_win_document_name(name, sizeof name, (long long)timegm(&t), 3);
    EXPECT_STREQ(name, "FreeRDP Print 2024-05-01 14-03-22 - Job 3");
    t.tm_hour = 9;
    printer_win_document_name(name, sizeof name, (long long)timegm(&t), 3);
    EXPECT_STREQ(name, "FreeRDP Print 2024-05-01 9-03-22 - Job 3");
}

TEST(PrinterWin, EntryArguments)
{
    EXPECT_EQ(win_freerdp_printer_client_subsystem_entry(nullptr), 87u);
    rdpPrinterDriver *a = entry();
    rdpPrinterDriver *b = entry();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    // A null argument is ignored; asked while the driver is still held.
    a->AddRef(nullptr);
    a->ReleaseRef(nullptr);
    b->ReleaseRef(b);
    a->ReleaseRef(a);
}

TEST(PrinterWin, ListsPrintersAndPrintsJobsIntoTheirQueues)
{
    PrivateCupsd cupsd;
    ASSERT_TRUE(cupsd.ok());
    ASSERT_TRUE(cupsd.addQueue("Lab"));
    ASSERT_TRUE(cupsd.addQueue("Office"));
    unsetenv("KSTV_RDP_PRT_UNIVERSAL");

    rdpPrinterDriver *driver = entry();
    ASSERT_NE(driver, nullptr);
    // No default destination: the first printer is the default.
    rdpPrinter **printers = driver->EnumPrinters(driver);
    ASSERT_NE(printers, nullptr);
    std::vector<Listed> listed = listOf(printers);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, "Lab");
    EXPECT_TRUE(listed[0].isDefault);
    EXPECT_EQ(listed[1].name, "Office");
    EXPECT_FALSE(listed[1].isDefault);
    EXPECT_EQ(listed[0].id, 1u);
    EXPECT_EQ(listed[1].id, 2u);
    EXPECT_FALSE(listed[0].driver.empty());
    EXPECT_NE(listed[0].driver, PRINTER_WIN_UNIVERSAL_DRIVER);
    driver->ReleaseEnumPrinters(printers);

    // The default destination, ids going on, and the universal driver for
    // any value of the variable.
    ASSERT_TRUE(cupsd.setDefault("Office"));
    setenv("KSTV_RDP_PRT_UNIVERSAL", "no", 1);
    printers = driver->EnumPrinters(driver);
    listed = listOf(printers);
    unsetenv("KSTV_RDP_PRT_UNIVERSAL");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_FALSE(listed[0].isDefault);
    EXPECT_TRUE(listed[1].isDefault);
    EXPECT_EQ(listed[0].id, 3u);
    EXPECT_EQ(listed[1].driver, PRINTER_WIN_UNIVERSAL_DRIVER);
    driver->ReleaseEnumPrinters(printers);

    // One printer by name, as a /printer:<name>,<driver> argument asks.
    EXPECT_EQ(driver->GetPrinter(driver, "Nowhere", nullptr, FALSE), nullptr);
    EXPECT_EQ(driver->GetPrinter(driver, nullptr, nullptr, FALSE), nullptr);
    rdpPrinter *office = driver->GetPrinter(driver, "Office", "HP LaserJet", TRUE);
    ASSERT_NE(office, nullptr);
    EXPECT_STREQ(office->driver, "HP LaserJet");
    EXPECT_TRUE(office->is_default);

    // A job: its bytes reach the queue as written, in several writes.
    rdpPrintJob *job = office->CreatePrintJob(office, 7);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(office->CreatePrintJob(office, 8), nullptr);
    EXPECT_EQ(office->FindPrintJob(office, 7), job);
    EXPECT_EQ(office->FindPrintJob(office, 8), nullptr);
    std::string data = "%!PS\n% RDP print job\n";
    data += std::string(200000, 'x');
    data += "\nshowpage\n";
    const size_t half = data.size() / 2;
    EXPECT_EQ(job->Write(job, reinterpret_cast<const BYTE *>(data.data()), half), 0u);
    EXPECT_EQ(job->Write(job, reinterpret_cast<const BYTE *>(data.data()) + half, data.size() - half), 0u);
    EXPECT_EQ(job->Write(job, nullptr, 1), 160u);
    job->Close(job);
    EXPECT_EQ(office->FindPrintJob(office, 7), nullptr);
    EXPECT_EQ(cupsd.waitJob(1), data);

    // After Close a new job is accepted; one left open when its printer goes
    // (the connection ended before the server closed it) is not printed.
    job = office->CreatePrintJob(office, 9);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->Write(job, reinterpret_cast<const BYTE *>("second"), 6), 0u);
    office->ReleaseRef(office);
    ASSERT_TRUE(testkit::waitUntil([&] { return cupsd.connectionsPending() == 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(cupsd.jobCount(), 1) << "the job left open was printed";

    // A queue gone between listing and printing: the job is refused.
    rdpPrinter *lab = driver->GetPrinter(driver, "Lab", nullptr, FALSE);
    ASSERT_NE(lab, nullptr);
    ASSERT_TRUE(cupsd.removeQueue("Lab"));
    EXPECT_EQ(lab->CreatePrintJob(lab, 1), nullptr);
    lab->ReleaseRef(lab);

    // The last release frees the back end; the next one counts from 1 again.
    driver->ReleaseRef(driver);
    driver = entry();
    rdpPrinter *again = driver->GetPrinter(driver, "Office", nullptr, FALSE);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->id, 1u);
    EXPECT_STREQ(again->driver, PRINTER_WIN_UNIVERSAL_DRIVER);
    again->ReleaseRef(again);
    driver->ReleaseRef(driver);
}
