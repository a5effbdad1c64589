// Device names from the usb.ids database: a database written for the test in
// a data folder of its own, folders without a usable file, and Debian's own
// database where the machine has it.
#include <gtest/gtest.h>

#include <testkit/testkit.h>
#include <testkit/skip.h>

extern "C" {
#include "usbutil.h"
}

#include <string>
#include <sys/stat.h>

namespace {

struct Names {
    std::string manufacturer, product;
};

Names lookup(int vendor, int product)
{
    gchar *m = nullptr, *p = nullptr;
    spice_usb_util_get_device_strings(1, 2, vendor, product, &m, &p);
    Names n{m != nullptr ? m : "(null)", p != nullptr ? p : "(null)"};
    g_free(m);
    g_free(p);
    return n;
}

std::string dataDir(testkit::TempDir &dir, const std::string &name, const std::string &usbIds)
{
    const std::string d = dir.file(name);
    mkdir(d.c_str(), 0700);
    mkdir((d + "/hwdata").c_str(), 0700);
    testkit::writeFile(d + "/hwdata/usb.ids", usbIds);
    return d;
}

class UsbIds : public ::testing::Test {
protected:
    void TearDown() override
    {
        spice_usb_util_reset_usbids(nullptr);
    }
    testkit::TempDir dir{"orva-usbids"};
};

const char *const kDatabase =
    "# usb.ids written for the test\n"
    "\n"
    "046d  Acme Corp.\n"
    "\tc077  Acme Corp. Mouse\n"
    "# a comment inside the vendor's block\n"
    "\n"
    "\tc31c  Keyboard K120\n"
    "\t\t0001  an interface line\n"
    "\tbeef  \n"
    "1d6b  Linux Foundation\n"
    "\t0002  2.0 root hub\n"
    "abcd  Vendor Without Products\n"
    "C 00  (Defined at Interface level)\n"
    "\t01  Audio\n";

struct NameCase {
    int vendor, product;
    const char *manufacturer, *product_name;
};

TEST_F(UsbIds, NamesComeFromTheFirstDatabaseThatServes)
{
    const std::string empty = dataDir(dir, "a", "# nothing here\n");
    const std::string good = dataDir(dir, "b", kDatabase);
    const gchar *dirs[] = {"/nonexistent-orva-dir", empty.c_str(), good.c_str(), nullptr};
    spice_usb_util_reset_usbids(dirs);

    const NameCase cases[] = {
        {0x046d, 0xc077, "Acme Corp.", "Mouse"},          // the vendor's name is not repeated
        {0x046d, 0xc31c, "Acme Corp.", "Keyboard K120"},  // after a comment and an empty line
        {0x046d, 0xbeef, "Acme Corp.", "Device"},         // an empty product name
        {0x046d, 0x0001, "Acme Corp.", "Device"},         // an interface line is no product
        {0x1d6b, 0x0002, "Linux Foundation", "2.0 root hub"},
        {0xabcd, 0x0001, "Vendor Without Products", "Device"},
        {0x1234, 0x5678, "USB", "Device"},                // unknown vendor
    };
    for (const NameCase &c : cases) {
        const Names n = lookup(c.vendor, c.product);
        EXPECT_EQ(n.manufacturer, c.manufacturer) << std::hex << c.vendor << ":" << c.product;
        EXPECT_EQ(n.product, c.product_name) << std::hex << c.vendor << ":" << c.product;
    }
    // the class section after the vendors is not a vendor
    EXPECT_EQ(lookup(0xc, 0x1).manufacturer, "USB");
}

TEST_F(UsbIds, LongNamesAreCutAndMissingDatabasesGiveDefaults)
{
    const std::string longVendor(200, 'V');
    const std::string longProduct(200, 'P');
    const std::string d = dataDir(dir, "a", "1234  " + longVendor + "\n\t5678  " + longProduct + "\n");
    const gchar *dirs[] = {d.c_str(), nullptr};
    spice_usb_util_reset_usbids(dirs);
    Names n = lookup(0x1234, 0x5678);
    EXPECT_EQ(n.manufacturer, std::string(113, 'V'));
    EXPECT_EQ(n.product, std::string(125, 'P'));

    // no usable file anywhere: defaults, and the failure is kept
    const gchar *none[] = {"/nonexistent-orva-dir", nullptr};
    spice_usb_util_reset_usbids(none);
    n = lookup(0x1234, 0x5678);
    EXPECT_EQ(n.manufacturer, "USB");
    EXPECT_EQ(n.product, "Device");
}

// Debian's database (package usb.ids, through hwdata's folder).
TEST_F(UsbIds, SystemDatabaseNamesTheLinuxRootHub)
{
    if (!testkit::fileExists("/usr/share/hwdata/usb.ids"))
        TESTKIT_SKIP_MISSING_TOOL() << "no /usr/share/hwdata/usb.ids (package hwdata)";
    spice_usb_util_reset_usbids(nullptr);
    const Names n = lookup(0x1d6b, 0x0002);
    EXPECT_EQ(n.manufacturer, "Linux Foundation");
    EXPECT_EQ(n.product, "2.0 root hub");
}

} // namespace
