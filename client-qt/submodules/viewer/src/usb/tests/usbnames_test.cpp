// Device names from a fake device tree and id database, the real hwdata
// database, and the USB access check over a fake /dev tree.
#include "usbdklibrarymanager.h"
#include "winusbdevicenameshelper.h"
#include "winusbdevicenamestorage.h"

#include <gtest/gtest.h>
#include <testkit/skip.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

UsbDeviceIds ids(quint16 vid, quint16 pid)
{
    UsbDeviceIds i;
    i.vid = vid;
    i.pid = pid;
    return i;
}

void writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
}

class UsbNames : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        writeFile(usbIds(), "# comment\n"
                            "0a12  Acme Devices\n"
                            "\t3c4d  Pen Drive 2000\n"
                            "\t\t00  interface line\n"
                            "0b00  Vendor Without Products\n"
                            "C 03  Human Interface Device\n"
                            "\t01  Boot Interface Subclass\n");
        addDevice("1-1", "0a12", "3c4d", "  USB   Flash  ");
        addDevice("1-1:1.0", "", "", ""); // an interface: no ids
        addDevice("1-2", "0b00", "0001", "");
        addDevice("2-1", "0c00", "0002", "");
        addDevice("usb1", "1d6b", "0002", "");
        WinUsbDeviceNamesHelper::setSources(m_dir.path() + QStringLiteral("/sys"), usbIds());
    }
    void TearDown() override { WinUsbDeviceNamesHelper::setSources(QStringLiteral("/sys"), QString()); }

    QString usbIds() const { return m_dir.path() + QStringLiteral("/usb.ids"); }
    void addDevice(const char *name, const char *vid, const char *pid, const char *product)
    {
        const QString dir = m_dir.path() + QStringLiteral("/sys/bus/usb/devices/") + QString::fromLatin1(name);
        QDir().mkpath(dir);
        if (*vid) {
            writeFile(dir + QStringLiteral("/idVendor"), QByteArray(vid) + '\n');
            writeFile(dir + QStringLiteral("/idProduct"), QByteArray(pid) + '\n');
        }
        if (*product)
            writeFile(dir + QStringLiteral("/product"), QByteArray(product) + '\n');
    }

    QTemporaryDir m_dir;
};

TEST_F(UsbNames, ListsDevicesWithBusAndDatabaseNames)
{
    const QMap<UsbDeviceIds, QStringList> all = WinUsbDeviceNamesHelper::listUsbDevices();
    ASSERT_EQ(all.size(), 4);
    EXPECT_EQ(all.value(ids(0x0a12, 0x3c4d)), (QStringList{QStringLiteral("USB Flash"), QStringLiteral("Acme Devices Pen Drive 2000")}));
    EXPECT_EQ(all.value(ids(0x0b00, 1)), (QStringList{QString(), QStringLiteral("Vendor Without Products")}));
    EXPECT_EQ(all.value(ids(0x0c00, 2)), (QStringList{QString(), QString()}));
    EXPECT_TRUE(WinUsbDeviceNamesHelper::findUsbDeviceProperites(ids(0x0a12, 0x3c4e)).isEmpty());
}

TEST_F(UsbNames, StoreNamesByBusDescriptionThenDatabase)
{
    WinUsbDeviceNameStorage *store = WinUsbDeviceNameStorage::getInstance();
    store->init();
    EXPECT_EQ(store->getName(ids(0x0a12, 0x3c4d)), QStringLiteral("USB Flash"));
    EXPECT_EQ(store->getName(ids(0x0b00, 1)), QStringLiteral("Vendor Without Products"));
    EXPECT_EQ(store->getName(ids(0x0c00, 2)), QString()); // callers keep the library's description
    EXPECT_EQ(store->getName(ids(9, 9)), QString());

    // Known ids are not read again, even after the device's name changed.
    EXPECT_FALSE(store->addDevice(ids(0x0a12, 0x3c4d)));
    addDevice("1-1", "0a12", "3c4d", "Renamed");
    EXPECT_EQ(store->getName(ids(0x0a12, 0x3c4d)), QStringLiteral("USB Flash"));
    EXPECT_TRUE(store->removeDevice(ids(0x0a12, 0x3c4d)));
    EXPECT_FALSE(store->removeDevice(ids(0x0a12, 0x3c4d)));
    EXPECT_TRUE(store->addDevice(ids(0x0a12, 0x3c4d)));
    EXPECT_EQ(store->getName(ids(0x0a12, 0x3c4d)), QStringLiteral("Renamed"));

    // A device that is not present is not stored.
    EXPECT_FALSE(store->addDevice(ids(0x0dead & 0xffff, 1)));
    EXPECT_EQ(store->getName(ids(0xdead, 1)), QString());
}

TEST(UsbNamesDatabase, ReadsTheHwdataDatabase)
{
    if (WinUsbDeviceNamesHelper::usbIdsPath().isEmpty())
        TESTKIT_SKIP_MISSING_TOOL() << "no usb.ids on this machine (package hwdata)";
    EXPECT_EQ(WinUsbDeviceNamesHelper::databaseName(ids(0x1d6b, 0x0002)), QStringLiteral("Linux Foundation 2.0 root hub"));
    EXPECT_EQ(WinUsbDeviceNamesHelper::databaseName(ids(0x1d6b, 0xfffe)), QStringLiteral("Linux Foundation"));
}

TEST(UsbAccess, ReportsNodesTheUserCannotOpen)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A node that is a directory cannot be opened read-write, whoever runs the test.
    QDir().mkpath(dir.path() + QStringLiteral("/bus/usb/001"));
    writeFile(dir.path() + QStringLiteral("/bus/usb/001/001"), QByteArray());
    QDir().mkpath(dir.path() + QStringLiteral("/bus/usb/001/002"));
    UsbDkLibraryManager::Report report = UsbDkLibraryManager::check(dir.path());
    ASSERT_TRUE(report.libusbError.isEmpty()) << report.libusbError.toStdString();
    EXPECT_TRUE(report.usable);
    EXPECT_EQ(report.nodes, 1);
    EXPECT_TRUE(report.closedNodes.isEmpty());

    QFile::remove(dir.path() + QStringLiteral("/bus/usb/001/001"));
    writeFile(dir.path() + QStringLiteral("/bus/usb/001/003"), QByteArray());
    QFile::link(dir.path() + QStringLiteral("/missing"), dir.path() + QStringLiteral("/bus/usb/001/004"));
    report = UsbDkLibraryManager::check(dir.path());
    EXPECT_EQ(report.nodes, 2);
    ASSERT_EQ(report.closedNodes.size(), 1);
    EXPECT_TRUE(report.closedNodes[0].contains(QStringLiteral("/bus/usb/001/004: No such file or directory")))
        << report.closedNodes[0].toStdString();
    EXPECT_TRUE(UsbDkLibraryManager::userMessage(report).contains(QStringLiteral("001/004")));

    report = UsbDkLibraryManager::check(dir.path() + QStringLiteral("/none"));
    EXPECT_TRUE(report.usable);
    EXPECT_EQ(report.nodes, 0);
}

} // namespace
