// The RDP USB manager against a scripted enumerator: listing, filters and
// auto-connect, the redirection list, remembered devices, the user's choice,
// and the restart stages (devices given back and taken again, a device given
// up after 20 polls, a stage ended after 180); the driver-key probe against a
// fake device tree.
#include "rdpusbdevice.h"
#include "rdpusbdevicemanager.h"
#include "winusbdevicenameshelper.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class ScriptedEnumerator : public UsbEnumerator
{
public:
    bool valid = true;
    long error = 0;
    QVector<UsbEnumeratedDevice> devices;
    int polls = 0;

    bool isValid() const override { return valid; }
    long list(QVector<UsbEnumeratedDevice> &out) override
    {
        ++polls;
        if (error < 0)
            return error;
        out = devices;
        return devices.size();
    }
};

UsbEnumeratedDevice usb(quint16 vid, quint16 pid, quint8 address, QVector<quint8> ports, quint8 cls = 8)
{
    UsbEnumeratedDevice d;
    d.vendorId = vid;
    d.productId = pid;
    d.bus = 1;
    d.address = address;
    d.ports = ports;
    d.interfaceClasses = {cls};
    return d;
}

struct Harness
{
    std::shared_ptr<ScriptedEnumerator> enumerator = std::make_shared<ScriptedEnumerator>();
    QMap<quint16, QString> names{{0x046d, QStringLiteral("Logi  Receiver")}, {0x0781, QStringLiteral("Flash")},
                                 {0x1111, QStringLiteral("Flash")}};
    QSet<QString> driverKeys;  ///< "vid:pid" held by a host driver now
    int confirms = 0;
    bool answer = true;

    RDPUsbDeviceManager::Services services()
    {
        RDPUsbDeviceManager::Services s;
        s.enumerator = enumerator;
        s.nameOf = [this](UsbDeviceIds ids) { return names.value(ids.vid); };
        s.forget = [](UsbDeviceIds) {};
        s.probe = [this](quint16 vid, quint16 pid, const unsigned char *, bool *flag) {
            *flag = driverKeys.contains(QString::asprintf("%04x:%04x", vid, pid));
            return true;
        };
        s.confirmRestart = [this] {
            ++confirms;
            return answer;
        };
        s.expiredTime = [] { return qint64(999); };
        return s;
    }
};

QStringList ids(const QList<DeviceState> &rows)
{
    QStringList out;
    for (const DeviceState &r : rows)
        out << r.description;
    return out;
}

} // namespace

TEST(RdpUsbManager, ListsNamedDevicesWithTheirIdentityAndSkipsHubs)
{
    Harness h;
    UsbEnumeratedDevice hub = usb(0x1d6b, 0x0002, 1, {1}, 9);
    hub.deviceClass = 9;
    UsbEnumeratedDevice deep = usb(0x0781, 0x5567, 9, {1, 2, 3, 4, 5, 6, 7, 1});
    UsbEnumeratedDevice noConfig = usb(0x0781, 0x5567, 10, {2});
    noConfig.configError = -5;
    h.enumerator->devices = {hub, usb(0x046d, 0xc52b, 5, {1, 4}), deep, noConfig, usb(0x9999, 1, 11, {3})};
    h.driverKeys = {QStringLiteral("046d:c52b")};
    RDPUsbDeviceManager m(h.services());
    EXPECT_FALSE(m.isInvalid());
    ASSERT_EQ(ids(m.devices()), QStringList({QStringLiteral("001:005 046d:c52b .1.4/1")}))
        << "hubs, paths over 7 ports, unreadable configurations and unnamed devices are left out";
    EXPECT_EQ(m.devices()[0].name, QStringLiteral("Logi Receiver"));
    EXPECT_EQ(m.devices()[0].ids, QStringLiteral("(VID:046D PID:C52B)"));
    EXPECT_FALSE(m.devices()[0].connected);
    EXPECT_EQ(m.getDeviceList(), QString());
    EXPECT_EQ(m.pollTimer()->interval(), RDPUsbDeviceManager::kIdleInterval);
    EXPECT_TRUE(m.pollTimer()->isActive());
}

TEST(RdpUsbManager, WithoutEnumerationNothingIsListed)
{
    Harness h;
    h.enumerator->valid = false;
    RDPUsbDeviceManager invalid(h.services());
    EXPECT_TRUE(invalid.isInvalid());
    EXPECT_FALSE(invalid.updateDeviceList());
    EXPECT_EQ(invalid.getDeviceList(), QString());

    Harness broken;
    broken.enumerator->error = -1;
    broken.enumerator->devices = {usb(0x046d, 0xc52b, 5, {1})};
    RDPUsbDeviceManager m(broken.services());
    EXPECT_TRUE(m.devices().isEmpty());
    EXPECT_FALSE(m.updateDeviceList());
}

TEST(RdpUsbManager, UrlSettings)
{
    struct Case { const char *url; bool enabled, autoEnabled, activated; };
    const Case cases[] = {
        {"rdp://host?enable-usb=0", false, true, false},
        {"rdp://host?enable-usb=no", true, true, false},
        {"rdp://host?usb-auto-connect=0", true, false, false},
        {"rdp://host?usb-auto-connect=2", true, true, true},
        {"rdp://host?usb-auto-connect=&enable-usb=", true, true, false},
        {"http://host?enable-usb=0", true, true, false},
        {"rdp://host", true, true, false},
    };
    for (const Case &c : cases) {
        Harness h;
        RDPUsbDeviceManager m(h.services());
        m.parseUsbSettings(QString::fromLatin1(c.url));
        EXPECT_EQ(m.getUsbEnabled(), c.enabled) << c.url;
        EXPECT_EQ(m.getIsAutoconnectEnabled(), c.autoEnabled) << c.url;
        EXPECT_EQ(m.getIsAutoconnectActivated(), c.activated) << c.url;
    }
}

TEST(RdpUsbManager, PlugAndUnplugFollowFiltersAndAutoConnect)
{
    Harness h;
    RDPUsbDeviceManager m(h.services());
    QSignalSpy rows(&m, &RDPUsbDeviceManager::devicesStateChanged);
    QSignalSpy restart(&m, &RDPUsbDeviceManager::restartSession);

    // Auto-connect off: listed, not selected, no question.
    h.enumerator->devices = {usb(0x046d, 0xc52b, 5, {1})};
    m.onAutoconnectUpdate();
    EXPECT_EQ(rows.count(), 1);
    EXPECT_FALSE(m.devices()[0].connected);
    EXPECT_EQ(h.confirms, 0);

    // Auto-connect on, empty auto-connect filter: a new device is selected and a reconnect asked for.
    m.setAutoconnectActivated(true);
    m.setFilter(QStringLiteral("-1,-1,-1,-1,1|-1,0x0781,-1,-1,0"));
    h.enumerator->devices.append(usb(0x0781, 0x5567, 6, {2}));
    h.enumerator->devices.append(usb(0x1111, 0x0001, 7, {3}));
    m.onAutoconnectUpdate();
    EXPECT_EQ(h.confirms, 1);
    EXPECT_EQ(restart.count(), 1);
    ASSERT_EQ(m.devices().size(), 3);
    EXPECT_EQ(m.devices()[1].flags, 1) << "the filter rejects the device";
    EXPECT_FALSE(m.devices()[1].connected);
    EXPECT_TRUE(m.devices()[2].connected);
    EXPECT_EQ(m.devices()[2].nameSuffix, QStringLiteral("(1)")) << "two devices named Flash";
    EXPECT_EQ(m.getDeviceList(), QStringLiteral("046D:C52B#1111:0001"));

    // Numbering is not repeated poll after poll.
    m.updateDeviceList();
    EXPECT_EQ(m.devices()[2].nameSuffix, QStringLiteral("(1)"));

    // Unplugging an unselected device needs no reconnect; a selected one does.
    h.enumerator->devices.removeAt(1);
    EXPECT_FALSE(m.updateDeviceList());
    h.enumerator->devices.removeAt(1);
    EXPECT_TRUE(m.updateDeviceList());
}

TEST(RdpUsbManager, RememberedDevicesAndTheUsersChoice)
{
    Harness h;
    h.enumerator->devices = {usb(0x046d, 0xc52b, 5, {1}), usb(0x0781, 0x5567, 6, {2})};
    RDPUsbDeviceManager m(h.services());
    m.setFilter(QStringLiteral("-1,-1,-1,-1,1|-1,0x0781,-1,-1,0"));
    EXPECT_TRUE(m.syncDevicesState({}, false).isEmpty());
    const auto rec = [](const char *id, bool enabled) {
        return UsbRedirectInfo{QString::fromLatin1(id), QStringLiteral("n"), 0, enabled, false};
    };
    const QVector<UsbRedirectInfo> out = m.syncDevicesState(
        {rec("(VID:046D PID:C52B)", true), rec("(VID:0781 PID:5567)", true), rec("(VID:AAAA PID:0001)", true),
         rec("(VID:046D PID:C52B)", false)},
        false);
    ASSERT_EQ(out.size(), 3);
    EXPECT_EQ(out[0].expiredAt, 0);
    EXPECT_EQ(out[1].expiredAt, 999) << "not allowed by the filter";
    EXPECT_EQ(out[2].expiredAt, 999) << "not present";
    EXPECT_TRUE(m.devices()[0].connected);
    EXPECT_EQ(m.restartStage(), RDPUsbDeviceManager::RestartAcquiring);
    EXPECT_EQ(m.pendingDevices().size(), 1);

    const QVector<UsbRedirectInfo> policy = m.syncDevicesState({rec("(VID:046D PID:C52B)", true)}, true);
    EXPECT_EQ(policy.value(0).expiredAt, 999);

    // The dialog's choice: nothing differs closes at once; a declined reconnect changes nothing.
    QSignalSpy closed(&m, &RDPUsbDeviceManager::closeWidget);
    QSignalSpy restart(&m, &RDPUsbDeviceManager::restartSession);
    const QString a = m.devices()[0].description, b = m.devices()[1].description;
    m.onAcceptState({{a, true}, {b, false}});
    EXPECT_EQ(closed.count(), 1);
    EXPECT_EQ(h.confirms, 0);
    h.answer = false;
    m.onAcceptState({{a, false}});
    EXPECT_EQ(closed.count(), 1);
    EXPECT_TRUE(m.devices()[0].connected);
    h.answer = true;
    m.onAcceptState({{a, false}, {QStringLiteral("gone"), true}});
    EXPECT_EQ(closed.count(), 2);
    EXPECT_EQ(restart.count(), 1);
    EXPECT_FALSE(m.devices()[0].connected);
    const QVector<UsbRedirectInfo> chosen = m.getUsbRedirectInfoes({{a, false}, {QStringLiteral("gone"), true}});
    ASSERT_EQ(chosen.size(), 1);
    EXPECT_EQ(chosen[0].id, QStringLiteral("(VID:046D PID:C52B)"));
    EXPECT_EQ(chosen[0].name, QStringLiteral("Logi Receiver"));
}

TEST(RdpUsbManager, RestartFollowsEachDeviceGivenBackAndTakenAgain)
{
    Harness h;
    // The receiver is redirected by the running connection: no host driver holds it.
    h.enumerator->devices = {usb(0x046d, 0xc52b, 5, {1}), usb(0x0781, 0x5567, 6, {2})};
    h.driverKeys = {QStringLiteral("0781:5567")};
    RDPUsbDeviceManager m(h.services());
    m.syncDevicesState({UsbRedirectInfo{QStringLiteral("(VID:046D PID:C52B)"), QString(), 0, true, false}}, false);
    ASSERT_EQ(m.restartStage(), RDPUsbDeviceManager::RestartAcquiring);
    m.setRestartInProgress(RDPUsbDeviceManager::RestartNone);
    // The application's restart: stage 1 waits for the devices of the connection being stopped.
    m.setRestartInProgress(RDPUsbDeviceManager::RestartReleasing);
    m.waitDevicesBeReady();
    EXPECT_TRUE(m.isRestartPolling());
    EXPECT_EQ(m.pollTimer()->interval(), RDPUsbDeviceManager::kRestartInterval);
    ASSERT_EQ(m.pendingDevices().size(), 1);
    QSignalSpy ready(&m, &RDPUsbDeviceManager::readyToConnectToVM);
    QSignalSpy connected(&m, &RDPUsbDeviceManager::allDeviceConnected);
    QSignalSpy rows(&m, &RDPUsbDeviceManager::devicesStateChanged);

    // Given back: it leaves the bus, then returns held by the host driver.
    const UsbEnumeratedDevice receiver = h.enumerator->devices.takeFirst();
    m.updateDeviceList();
    ASSERT_EQ(m.pendingDevices().size(), 1);
    EXPECT_EQ(m.pendingDevices()[0].actions, int(RDPUsbDeviceManager::REMOVED));
    EXPECT_EQ(m.devices().size(), 2) << "a pending device keeps its entry";
    EXPECT_EQ(ready.count(), 0);
    h.enumerator->devices.prepend(receiver);
    h.driverKeys.insert(QStringLiteral("046d:c52b"));
    m.updateDeviceList();
    EXPECT_EQ(ready.count(), 1);
    EXPECT_FALSE(m.pollTimer()->isActive());
    EXPECT_EQ(m.restartStage(), RDPUsbDeviceManager::RestartReleasing);
    EXPECT_EQ(m.devices()[0].description, QStringLiteral("001:005 046d:c52b .1/1"));
    EXPECT_EQ(rows.count(), 0) << "no rows are sent during a restart";

    // The new connection takes it: the host driver lets go, in one poll.
    m.setRestartInProgress(RDPUsbDeviceManager::RestartAcquiring);
    m.waitDevicesBeReady();
    EXPECT_EQ(m.getDeviceList(), QStringLiteral("046D:C52B"));
    EXPECT_EQ(connected.count(), 0);
    h.driverKeys.remove(QStringLiteral("046d:c52b"));
    m.updateDeviceList();
    EXPECT_EQ(connected.count(), 1);
    EXPECT_EQ(m.restartStage(), RDPUsbDeviceManager::RestartNone);
    EXPECT_FALSE(m.isRestartPolling());
    EXPECT_TRUE(m.pollTimer()->isActive());
    EXPECT_EQ(m.pollTimer()->interval(), RDPUsbDeviceManager::kIdleInterval);
    EXPECT_EQ(m.devices()[0].description, QStringLiteral("001:005 046d:c52b .1/0"));
    EXPECT_EQ(m.devices().size(), 2);
}

TEST(RdpUsbManager, RestartGivesUpADeviceAfter20PollsAndAStageAfter180)
{
    Harness h;
    h.enumerator->devices = {usb(0x046d, 0xc52b, 5, {1})};
    RDPUsbDeviceManager m(h.services());
    m.syncDevicesState({UsbRedirectInfo{QStringLiteral("(VID:046D PID:C52B)"), QString(), 0, true, false}}, false);
    m.setRestartInProgress(RDPUsbDeviceManager::RestartReleasing);
    m.waitDevicesBeReady();
    QSignalSpy ready(&m, &RDPUsbDeviceManager::readyToConnectToVM);
    // The device keeps its identity: never removed nor added.
    for (int poll = 1; poll < 20; ++poll)
        m.updateDeviceList();
    EXPECT_EQ(ready.count(), 0);
    EXPECT_EQ(m.pendingDevices().size(), 1);
    m.updateDeviceList();
    EXPECT_EQ(ready.count(), 1) << "given up at its 20th poll";
    EXPECT_TRUE(m.pendingDevices().isEmpty());
    EXPECT_EQ(m.devices().size(), 1) << "its list entry stays";

    // A stage that has waited 179 polls ends at its 180th, whatever is still pending.
    for (RDPUsbDeviceManager::RestartStage stage :
         {RDPUsbDeviceManager::RestartReleasing, RDPUsbDeviceManager::RestartAcquiring}) {
        Harness h2;
        h2.enumerator->devices = {usb(0x046d, 0xc52b, 5, {1})};
        RDPUsbDeviceManager m2(h2.services());
        m2.syncDevicesState({UsbRedirectInfo{QStringLiteral("(VID:046D PID:C52B)"), QString(), 0, true, false}},
                            false);
        m2.setRestartInProgress(RDPUsbDeviceManager::RestartNone);
        m2.setRestartInProgress(stage == RDPUsbDeviceManager::RestartReleasing ? RDPUsbDeviceManager::RestartAcquiring
                                                                               : RDPUsbDeviceManager::RestartReleasing);
        m2.setRestartInProgress(stage);
        m2.waitDevicesBeReady();
        ASSERT_EQ(m2.pendingDevices().size(), 1);
        QSignalSpy ready2(&m2, &RDPUsbDeviceManager::readyToConnectToVM);
        QSignalSpy connected(&m2, &RDPUsbDeviceManager::allDeviceConnected);
        m2.setRestartWaited(178 * RDPUsbDeviceManager::kRestartInterval);
        m2.updateDeviceList();
        EXPECT_EQ(ready2.count() + connected.count(), 0) << "poll 179";
        m2.updateDeviceList();
        EXPECT_TRUE(m2.pendingDevices().isEmpty() || stage == RDPUsbDeviceManager::RestartAcquiring);
        if (stage == RDPUsbDeviceManager::RestartReleasing) {
            EXPECT_EQ(ready2.count(), 1);
            EXPECT_FALSE(m2.pollTimer()->isActive());
        } else {
            EXPECT_EQ(connected.count(), 1);
            EXPECT_EQ(m2.restartStage(), RDPUsbDeviceManager::RestartNone);
            EXPECT_TRUE(m2.pollTimer()->isActive());
            EXPECT_EQ(m2.pollTimer()->interval(), RDPUsbDeviceManager::kIdleInterval);
        }
    }
}

TEST(RdpUsbManager, ADevicePluggedInDuringARestartIsListedAfterIt)
{
    Harness h;
    h.enumerator->devices = {usb(0x046d, 0xc52b, 5, {1})};
    RDPUsbDeviceManager m(h.services());
    m.onReconnectStarted();
    EXPECT_EQ(m.restartStage(), RDPUsbDeviceManager::RestartReleasing);
    EXPECT_FALSE(m.pollTimer()->isActive());
    h.enumerator->devices.append(usb(0x0781, 0x5567, 6, {2}));
    m.updateDeviceList();
    EXPECT_EQ(m.devices().size(), 1);
    m.onReconnectSuccess();
    EXPECT_TRUE(m.pollTimer()->isActive());
    m.updateDeviceList(); // nothing pending: the stage ends
    EXPECT_EQ(m.restartStage(), RDPUsbDeviceManager::RestartNone);
    m.updateDeviceList();
    EXPECT_EQ(m.devices().size(), 2);
}
