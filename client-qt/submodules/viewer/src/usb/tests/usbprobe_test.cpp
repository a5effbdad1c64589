// The driver-key probe against a fake kernel device tree: two root hubs,
// external hubs down to the deepest tier allowed, devices with and without a
// bound driver.
#include "rdpusbdevice.h"
#include "winusbdevicenameshelper.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

namespace {

class Tree
{
public:
    Tree()
    {
        m_devices = m_dir.path() + QStringLiteral("/bus/usb/devices");
        QDir().mkpath(m_devices);
        QDir().mkpath(m_dir.path() + QStringLiteral("/bus/usb/drivers/usbhid"));
        hub(QStringLiteral("usb1"), 5);
        hub(QStringLiteral("usb2"), 2);
        device(QStringLiteral("1-1"), "046d", "c52b", true);
        hub(QStringLiteral("1-2"), 2);
        device(QStringLiteral("1-2.1"), "0781", "5567", false);
        device(QStringLiteral("2-1"), "0781", "5567", false);
        // Six external tiers below port 3: the deepest device allowed, and one tier too deep.
        QString name = QStringLiteral("1-3");
        hub(name, 1);
        for (int tier = 0; tier < 5; ++tier) {
            name += QStringLiteral(".1");
            hub(name, 2);
        }
        device(name + QStringLiteral(".1"), "1234", "0001", true);
        hub(name + QStringLiteral(".2"), 1);
        device(name + QStringLiteral(".2.1"), "1234", "0002", true);
        WinUsbDeviceNamesHelper::setSources(m_dir.path(), m_dir.path() + QStringLiteral("/usb.ids"));
    }

private:
    void write(const QString &dir, const char *name, const QByteArray &value)
    {
        QFile file(dir + QLatin1Char('/') + QLatin1String(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(value + '\n');
    }
    void hub(const QString &name, int ports)
    {
        const QString dir = m_devices + QLatin1Char('/') + name;
        QDir().mkpath(dir);
        write(dir, "bDeviceClass", "09");
        write(dir, "idVendor", "1d6b");
        write(dir, "idProduct", "0002");
        write(dir, "maxchild", QByteArray::number(ports));
    }
    void device(const QString &name, const char *vid, const char *pid, bool bound)
    {
        const QString dir = m_devices + QLatin1Char('/') + name;
        const QString interface = dir + QLatin1Char('/') + name + QStringLiteral(":1.0");
        QDir().mkpath(interface);
        write(dir, "bDeviceClass", "00");
        write(dir, "idVendor", vid);
        write(dir, "idProduct", pid);
        write(dir, "maxchild", "0");
        if (bound)
            QFile::link(m_dir.path() + QStringLiteral("/bus/usb/drivers/usbhid"), interface + QStringLiteral("/driver"));
    }

    QTemporaryDir m_dir;
    QString m_devices;
};

struct ProbeCase
{
    const char *name;
    unsigned short vid, pid;
    std::vector<unsigned char> path;  ///< without the ending 0
    bool found;
    bool driverKey;
};

const ProbeCase kCases[] = {
    {"bound_device_at_root_port", 0x046d, 0xc52b, {1}, true, true},
    {"unbound_device_behind_a_hub", 0x0781, 0x5567, {2, 1}, true, false},
    {"other_ids_then_the_next_controller", 0x0781, 0x5567, {1}, true, false},
    {"other_ids_everywhere", 0x9999, 0x0001, {1}, false, false},
    {"port_above_the_hub_port_count", 0x046d, 0xc52b, {6}, false, false},
    {"nothing_connected", 0x046d, 0xc52b, {5}, false, false},
    {"path_ends_on_a_hub", 0x1d6b, 0x0002, {2}, false, false},
    {"path_goes_on_below_a_device", 0x046d, 0xc52b, {1, 1}, false, false},
    {"deepest_tier_allowed", 0x1234, 0x0001, {3, 1, 1, 1, 1, 1, 1}, true, true},
    {"one_tier_too_deep", 0x1234, 0x0002, {3, 1, 1, 1, 1, 1, 2, 1}, false, false},
    {"empty_path", 0x046d, 0xc52b, {}, false, false},
};

class DriverKeyProbe : public ::testing::TestWithParam<ProbeCase>
{
protected:
    static void SetUpTestSuite() { s_tree = new Tree; }
    static void TearDownTestSuite()
    {
        delete s_tree;
        s_tree = nullptr;
    }
    static Tree *s_tree;
};
Tree *DriverKeyProbe::s_tree = nullptr;

} // namespace

TEST_P(DriverKeyProbe, FindsTheDeviceAndItsDriver)
{
    const ProbeCase &c = GetParam();
    std::vector<unsigned char> path = c.path;
    path.push_back(0);
    bool flag = true;
    EXPECT_EQ(RdpUsbDevice::GetDeviceDriverKeyEnabled(c.vid, c.pid, path.data(), &flag), c.found);
    EXPECT_EQ(flag, c.driverKey);
}

INSTANTIATE_TEST_SUITE_P(All, DriverKeyProbe, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DriverKeyProbeArguments, MissingArgumentsFindNothing)
{
    const unsigned char path[] = {1, 0};
    bool flag = true;
    EXPECT_FALSE(RdpUsbDevice::GetDeviceDriverKeyEnabled(0x046d, 0xc52b, nullptr, &flag));
    EXPECT_FALSE(RdpUsbDevice::GetDeviceDriverKeyEnabled(0x046d, 0xc52b, path, nullptr));
}
