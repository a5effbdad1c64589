// The SPICE USB redirection manager over a fake of the library's device
// manager: rows and names, filters and auto-connect flags, the queues and
// their one-at-a-time work, the limit of redirections, remembered devices
// and ending every redirection.
#include "viewer_support.h"

#include "qspiceusbdevicemanager.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>

using namespace viewer_test;

namespace {

struct FakeDevice
{
    QString maker;
    QString product;
    quint16 vid = 0;
    quint16 pid = 0;
    int bus = 1;
    int address = 1;
    int deviceClass = 8;
    bool connected = false;
    bool allowed = true;
};

// Reads usbredir rules as the library does: the first rule whose fields
// match decides; a device no rule matches is not admitted.
bool admitted(const FakeDevice &d, const QByteArray &filter, bool *parsed)
{
    *parsed = true;
    for (const QByteArray &rule : filter.split('|')) {
        const QList<QByteArray> f = rule.split(',');
        if (f.size() != 5) {
            *parsed = false;
            return true;
        }
        long v[5];
        for (int i = 0; i < 5; ++i)
            v[i] = strtol(f[i].constData(), nullptr, 0);
        if ((v[0] == -1 || v[0] == d.deviceClass) && (v[1] == -1 || v[1] == d.vid) && (v[2] == -1 || v[2] == d.pid))
            return v[4] != 0;
    }
    return false;
}

class FakeUsb : public SpiceUsbLibrary
{
public:
    std::deque<FakeDevice> list;
    std::deque<std::pair<bool, Completion>> pending;  ///< (connect, completion) in start order
    std::vector<QString> started;                    ///< "+desc" / "-desc" in start order
    bool refuse = false;
    Error refusal;
    int iterations = 0;

    Device handle(size_t i) { return &list[i]; }
    FakeDevice &of(Device d) { return *static_cast<FakeDevice *>(d); }

    bool devices(QVector<Device> &out) override
    {
        out.clear();
        for (auto &d : list)
            out.append(&d);
        return true;
    }
    QVector<Device> devicesWithFilter(const QByteArray &filter) override
    {
        QVector<Device> out;
        for (auto &d : list) {
            bool parsed = true;
            if (admitted(d, filter, &parsed) || !parsed)
                out.append(&d);
        }
        return out;
    }
    bool isConnected(Device d) override { return of(d).connected; }
    bool canRedirect(Device d, Error *error) override
    {
        if (of(d).connected || !refuse)
            return true;
        *error = refusal;
        return false;
    }
    void connectAsync(Device d, Completion done) override
    {
        started.push_back(QStringLiteral("+") + description(d, "%s %s %s at %d-%d"));
        FakeDevice *device = &of(d);
        pending.emplace_back(true, [device, done](bool ok, const Error &e) {
            if (ok)
                device->connected = true;
            done(ok, e);
        });
    }
    void disconnectAsync(Device d, Completion done) override
    {
        started.push_back(QStringLiteral("-") + description(d, "%s %s %s at %d-%d"));
        FakeDevice *device = &of(d);
        pending.emplace_back(false, [device, done](bool ok, const Error &e) {
            if (ok)
                device->connected = false;
            done(ok, e);
        });
    }
    QString description(Device d, const char *format) override
    {
        const FakeDevice &f = of(d);
        char ids[32] = "";
        if (f.vid != 0 && f.pid != 0)
            snprintf(ids, sizeof ids, "[%04x:%04x]", f.vid, f.pid);
        char out[512];
        snprintf(out, sizeof out, format, f.maker.toUtf8().constData(), f.product.toUtf8().constData(), ids, f.bus,
                 f.address);
        return QString::fromUtf8(out);
    }
    bool isAllowed(Device d) override { return of(d).allowed; }
    void iterate() override
    {
        ++iterations;
        completeNext(true);
    }
    bool completeNext(bool ok, Error e = Error())
    {
        if (pending.empty())
            return false;
        auto next = std::move(pending.front());
        pending.pop_front();
        next.second(ok, e);
        return true;
    }
    void plug(const FakeDevice &d)
    {
        list.push_back(d);
        onDeviceAdded(&list.back());
    }
};

FakeDevice device(const char *product, quint16 vid, quint16 pid, int address, int cls = 8)
{
    FakeDevice d;
    d.maker = QStringLiteral("Maker");
    d.product = QString::fromLatin1(product);
    d.vid = vid;
    d.pid = pid;
    d.address = address;
    d.deviceClass = cls;
    return d;
}

QString desc(const char *product, quint16 vid, quint16 pid, int address)
{
    return QString::asprintf("Maker %s [%04x:%04x] at 1-%d", product, vid, pid, address);
}

class UsbManager : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto fake = std::make_unique<FakeUsb>();
        usb = fake.get();
        manager = std::make_unique<QSpiceUsbDeviceManager>(nullptr, std::move(fake));
        manager->setExpiredTimeSource([] { return qint64(5000); });
    }
    void TearDown() override
    {
        // Nothing left connected: the destructor's wait has nothing to do.
        for (auto &d : usb->list)
            d.connected = false;
        manager.reset();
    }
    void channels(int count, int open)
    {
        for (int i = 0; i < count; ++i)
            manager->countChannel();
        for (int i = 0; i < open; ++i)
            manager->channelStateChanged(9, i, true);
    }

    FakeUsb *usb = nullptr;
    std::unique_ptr<QSpiceUsbDeviceManager> manager;
};

} // namespace

TEST(UsbManagerFlags, InitAutoconnectAndTheFlagRule)
{
    struct Case { const char *value; bool enabled, activated, error; };
    const Case cases[] = {{"", true, false, false}, {"1", true, true, false}, {"0", false, false, false},
                          {"yes", false, false, true}};
    for (const Case &c : cases) {
        QSpiceUsbDeviceManager m(nullptr, std::make_unique<FakeUsb>());
        QSignalSpy errors(&m, &QSpiceUsbDeviceManager::deviceErr);
        m.initAutoconnect(QString::fromLatin1(c.value));
        EXPECT_EQ(m.getIsAutoconnectEnabled(), c.enabled) << c.value;
        EXPECT_EQ(m.getIsAutoconnectActivated(), c.activated) << c.value;
        ASSERT_EQ(errors.count(), c.error ? 1 : 0) << c.value;
        if (c.error) {
            EXPECT_EQ(errors.at(0).at(0).toString(),
                      QStringLiteral("Error while Usb autoconnect enable parsing: yes. Autoconnect disabled."));
        }
    }
    QSpiceUsbDeviceManager m(nullptr, std::make_unique<FakeUsb>());
    m.initAutoconnect(QStringLiteral("0"));
    m.setAutoconnectActivated(true);
    EXPECT_FALSE(m.getIsAutoconnectActivated()) << "cannot be switched on while not enabled";
    m.setAutoconnectEnabled(true);
    m.setAutoconnectActivated(true);
    EXPECT_TRUE(m.getIsAutoconnectActivated());
    m.setAutoconnectEnabled(false);
    EXPECT_FALSE(m.getIsAutoconnectActivated());
    m.setAutoconnectEnabled(true);
    EXPECT_FALSE(m.getIsAutoconnectActivated()) << "enabling again leaves it off";
}

TEST_F(UsbManager, FiltersKeepTheLastValidTextAndTheAutoconnectDefault)
{
    QSignalSpy errors(manager.get(), &QSpiceUsbDeviceManager::deviceErr);
    manager->setFilter(QStringLiteral("8,-1,-1,2.1,1|-1,-1,-1,-1,0"));
    EXPECT_EQ(manager->redirectFilter(), QStringLiteral("8,-1,-1,0x210,1|-1,-1,-1,-1,0"));
    manager->setFilter(QString());
    EXPECT_EQ(manager->redirectFilter(), QStringLiteral("8,-1,-1,0x210,1|-1,-1,-1,-1,0"));
    manager->setFilter(QStringLiteral("8,x"));
    EXPECT_EQ(manager->redirectFilter(), QStringLiteral("8,-1,-1,0x210,1|-1,-1,-1,-1,0"));
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors.at(0).at(0).toString(), QStringLiteral("Usb device filter is invalid: 8,x"));

    manager->setAutoconnectFilter(QStringLiteral("bad"));
    EXPECT_TRUE(manager->autoconnectFilter().isEmpty());
    EXPECT_EQ(errors.last().at(0).toString(), QStringLiteral("Usb autoconnect filter is invalid: bad"));
    manager->setAutoconnectFilter(QString());
    EXPECT_EQ(manager->autoconnectFilter(), QString::fromLatin1(QSpiceUsbDeviceManager::kDefaultAutoconnectFilter));
}

TEST_F(UsbManager, RowsNameNumberAndFlagDevices)
{
    usb->list = {device("Disk", 0xf0a1, 0x0001, 3), device("Pad", 0xf0a2, 0x0002, 4),
                 device("Disk", 0xf0a1, 0x0001, 5), device("Disk", 0xf0a3, 0x0003, 6)};
    usb->list[1].allowed = false;
    usb->list[1].connected = true;
    QVector<DeviceState> rows = manager->getDevicesState();
    ASSERT_EQ(rows.size(), 4);
    EXPECT_EQ(rows[0].name, QStringLiteral("Maker Disk"));
    EXPECT_EQ(rows[0].description, desc("Disk", 0xf0a1, 1, 3));
    EXPECT_EQ(rows[0].ids, QStringLiteral("(VID:F0A1 PID:0001)"));
    EXPECT_TRUE(rows[1].connected);
    EXPECT_EQ(rows[1].flags, 0) << "the class rule counts only with the Orva extension";
    EXPECT_EQ(QStringList({rows[0].nameSuffix, rows[1].nameSuffix, rows[2].nameSuffix, rows[3].nameSuffix}),
              QStringList({QString(), QString(), QStringLiteral("(1)"), QStringLiteral("(2)")}));

    manager->setOrvaExtensionProbe([] { return true; });
    manager->setFilter(QStringLiteral("-1,0xf0a1,-1,-1,1|-1,-1,-1,-1,0"));
    rows = manager->getDevicesState();
    EXPECT_EQ(rows[0].flags, 0);
    EXPECT_EQ(rows[1].flags, 3);
    EXPECT_EQ(rows[3].flags, 1);

    QSignalSpy rowsOut(manager.get(), &QSpiceUsbDeviceManager::devicesStateChanged);
    manager->requestDevicesState();
    ASSERT_EQ(rowsOut.count(), 1);
    EXPECT_EQ(rowsOut.at(0).at(0).value<QVector<DeviceState>>().size(), 4);
}

TEST_F(UsbManager, AcceptedChoiceAboveTheLimitIsRefusedWhole)
{
    usb->list = {device("A", 0xf0a1, 1, 3), device("B", 0xf0a2, 2, 4), device("C", 0xf0a3, 3, 5)};
    channels(2, 1);
    EXPECT_EQ(manager->limit(), 1);
    QSignalSpy closed(manager.get(), &QSpiceUsbDeviceManager::closeWidget);
    QSignalSpy rows(manager.get(), &QSpiceUsbDeviceManager::devicesStateChanged);
    QSignalSpy errors(manager.get(), &QSpiceUsbDeviceManager::deviceErr);
    const QString a = desc("A", 0xf0a1, 1, 3), b = desc("B", 0xf0a2, 2, 4), c = desc("C", 0xf0a3, 3, 5);
    manager->onAcceptState({{a, true}, {b, true}, {c, true}});
    EXPECT_EQ(closed.count(), 0);
    EXPECT_EQ(rows.count(), 1) << "the dialog stays open with fresh rows";
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors.at(0).at(0).toString(),
              QStringLiteral("The allowed number of redirected devices has been exceeded.\n"
                             "The maximum number of redirected devices is 1."));
    EXPECT_TRUE(usb->started.empty());

    manager->onAcceptState({{a, false}, {b, true}, {c, false}});
    EXPECT_EQ(closed.count(), 1);
    EXPECT_EQ(usb->started, std::vector<QString>({QStringLiteral("+") + b}));
}

TEST_F(UsbManager, ChoiceAlreadyMetOnlyClosesTheDialog)
{
    usb->list = {device("A", 0xf0a1, 1, 3), device("B", 0xf0a2, 2, 4)};
    usb->list[0].connected = true;
    channels(2, 2);
    QSignalSpy closed(manager.get(), &QSpiceUsbDeviceManager::closeWidget);
    manager->onAcceptState({{desc("A", 0xf0a1, 1, 3), true}, {desc("B", 0xf0a2, 2, 4), false}});
    EXPECT_EQ(closed.count(), 1);
    EXPECT_TRUE(usb->started.empty());
    EXPECT_TRUE(manager->connectQueue().isEmpty());
}

TEST_F(UsbManager, QueueWorksOneItemPerCompletion)
{
    usb->list = {device("A", 0xf0a1, 1, 3), device("B", 0xf0a2, 2, 4), device("C", 0xf0a3, 3, 5)};
    usb->list[2].connected = true;
    channels(3, 1);
    const QString a = desc("A", 0xf0a1, 1, 3), b = desc("B", 0xf0a2, 2, 4), c = desc("C", 0xf0a3, 3, 5);
    manager->onAcceptState({{a, true}, {b, false}, {c, false}});
    // The disconnect queue goes first; one operation at a time.
    EXPECT_EQ(usb->started, std::vector<QString>({QStringLiteral("-") + c}));
    ASSERT_TRUE(usb->completeNext(true));
    EXPECT_EQ(usb->started, std::vector<QString>({QStringLiteral("-") + c, QStringLiteral("+") + a}));
    ASSERT_TRUE(usb->completeNext(true));
    EXPECT_TRUE(usb->list[0].connected);
    EXPECT_FALSE(usb->list[2].connected);
    EXPECT_TRUE(manager->connectQueue().isEmpty());
}

TEST_F(UsbManager, NothingIsWorkedOffBeforeAChannelIsReady)
{
    usb->list = {device("A", 0xf0a1, 1, 3)};
    channels(1, 0);
    const QVector<UsbRedirectInfo> records = manager->addUsbDeviceToConnect(
        {UsbRedirectInfo{QStringLiteral("(VID:F0A1 PID:0001)"), QStringLiteral("Maker A"), 0, true, false}}, false);
    EXPECT_EQ(manager->connectQueue(), QStringList({desc("A", 0xf0a1, 1, 3)}));
    EXPECT_TRUE(usb->started.empty());
    manager->channelStateChanged(9, 0, true);
    EXPECT_EQ(usb->started, std::vector<QString>({QStringLiteral("+") + desc("A", 0xf0a1, 1, 3)}));
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].expiredAt, 0);
}

TEST_F(UsbManager, DeviceNamesMatchExactlyNeverByContainment)
{
    // "… at 1-1" is contained in "… at 1-12": only the named device moves.
    usb->list = {device("A", 0xf0a1, 1, 12), device("A", 0xf0a1, 1, 1)};
    channels(2, 2);
    manager->connectDevice(desc("A", 0xf0a1, 1, 1));
    EXPECT_EQ(usb->started, std::vector<QString>({QStringLiteral("+") + desc("A", 0xf0a1, 1, 1)}));
    manager->onAcceptState({{desc("A", 0xf0a1, 1, 1).left(20), true}});
    EXPECT_TRUE(manager->connectQueue().isEmpty()) << "a part of a description names no device";
    EXPECT_FALSE(manager->isDeviceConnected(QString()));
}

TEST_F(UsbManager, RefusalAndFailureTexts)
{
    usb->list = {device("A", 0xf0a1, 1, 3)};
    channels(1, 1);
    QSignalSpy errors(manager.get(), &QSpiceUsbDeviceManager::deviceErr);
    usb->refuse = true;
    usb->refusal = SpiceUsbLibrary::Error{true, 0, QStringLiteral("There are no free USB channels")};
    manager->connectDevice(desc("A", 0xf0a1, 1, 3));
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors.at(0).at(0).toString(), desc("A", 0xf0a1, 1, 3) + QStringLiteral("\n0: There are no free USB channels"));

    usb->refusal = SpiceUsbLibrary::Error();
    manager->connectDevice(desc("A", 0xf0a1, 1, 3));
    EXPECT_EQ(errors.last().at(0).toString(), desc("A", 0xf0a1, 1, 3) + QStringLiteral(" Usb connection impossible."));

    usb->refuse = false;
    manager->connectDevice(desc("A", 0xf0a1, 1, 3));
    ASSERT_TRUE(usb->completeNext(false, SpiceUsbLibrary::Error{true, 5, QStringLiteral("Error channel is busy")}));
    EXPECT_EQ(errors.last().at(0).toString(), QStringLiteral("<unknown>\n5: Error channel is busy"));
}

TEST_F(UsbManager, PluggedDeviceIsAutoConnectedByTheFiltersAndTheLimit)
{
    channels(2, 2);
    manager->setAutoconnectFilter(QString()); // classes 6 and 10 only
    usb->plug(device("Stick", 0xf0b1, 1, 7, 8));
    EXPECT_TRUE(manager->connectQueue().isEmpty() && usb->started.empty()) << "auto-connect is off";

    manager->initAutoconnect(QStringLiteral("1"));
    QSignalSpy added(manager.get(), &QSpiceUsbDeviceManager::deviceAdded);
    usb->plug(device("Stick", 0xf0b1, 1, 8, 8));
    EXPECT_TRUE(usb->started.empty()) << "class 8 is not in the default auto-connect filter";
    usb->plug(device("Camera", 0xf0b2, 2, 9, 6));
    EXPECT_EQ(usb->started, std::vector<QString>({QStringLiteral("+") + desc("Camera", 0xf0b2, 2, 9)}));
    ASSERT_EQ(added.count(), 2);
    EXPECT_EQ(added.at(1).at(0).toString(), desc("Camera", 0xf0b2, 2, 9));

    // Two channels: one connecting plus one more fills them.
    ASSERT_TRUE(usb->completeNext(true));
    usb->plug(device("Camera", 0xf0b2, 2, 10, 6));
    ASSERT_TRUE(usb->completeNext(true));
    usb->plug(device("Camera", 0xf0b2, 2, 11, 6));
    EXPECT_EQ(usb->started.size(), 2u) << "the limit of two redirections is reached";

    // A redirection filter that differs must admit the device too.
    usb->list[3].connected = false;
    manager->setFilter(QStringLiteral("-1,0xf0b3,-1,-1,1|-1,-1,-1,-1,0"));
    usb->plug(device("Camera", 0xf0b2, 2, 12, 6));
    EXPECT_EQ(usb->started.size(), 2u);
}

TEST_F(UsbManager, PresentDevicesAreAutoConnectedOnceWhenAChannelOpens)
{
    usb->list = {device("Camera", 0xf0b2, 2, 9, 6), device("Stick", 0xf0b1, 1, 8, 8),
                 device("Camera", 0xf0b2, 2, 10, 6)};
    manager->setAutoconnectFilter(QString());
    manager->initAutoconnect(QStringLiteral("1"));
    channels(3, 0);
    manager->channelStateChanged(9, 0, true);
    EXPECT_EQ(manager->connectQueue(), QStringList()) << "the only ready channel took the first";
    EXPECT_EQ(usb->started, std::vector<QString>({QStringLiteral("+") + desc("Camera", 0xf0b2, 2, 9)}));
    ASSERT_TRUE(usb->completeNext(true));
    usb->list[0].connected = false; // the user disconnected it
    manager->channelStateChanged(9, 1, true);
    ASSERT_TRUE(usb->completeNext(true));
    EXPECT_EQ(usb->started, std::vector<QString>({QStringLiteral("+") + desc("Camera", 0xf0b2, 2, 9),
                                                  QStringLiteral("+") + desc("Camera", 0xf0b2, 2, 10)}))
        << "a device is auto-connected at most once by this path";
}

TEST_F(UsbManager, RememberedRecordsAreMetOrKeptWithAnExpiry)
{
    usb->list = {device("A", 0xf0a1, 1, 3), device("B", 0xf0a2, 2, 4)};
    usb->list[1].connected = true;
    manager->setFilter(QStringLiteral("-1,0xf0a1,-1,-1,1|-1,0xf0a2,-1,-1,1|-1,-1,-1,-1,0"));
    const auto rec = [](const char *id, bool enabled, qint64 expiry = 0) {
        return UsbRedirectInfo{QString::fromLatin1(id), QStringLiteral("n"), expiry, enabled, false};
    };
    const QVector<UsbRedirectInfo> out = manager->addUsbDeviceToConnect(
        {rec("(VID:F0A1 PID:0001)", true, 77), rec("(VID:F0A2 PID:0002)", true), rec("(VID:F0FF PID:0009)", true),
         rec("(VID:F0A1 PID:0001)", false)},
        false);
    ASSERT_EQ(out.size(), 3) << "disabled records are dropped";
    EXPECT_EQ(out[0].expiredAt, 0) << "a present device is being met";
    EXPECT_EQ(out[1].expiredAt, 0);
    EXPECT_EQ(out[2].expiredAt, 5000) << "an absent device gets the expiry time";
    EXPECT_EQ(manager->connectQueue(), QStringList({desc("A", 0xf0a1, 1, 3)})) << "B is connected already";

    manager->setFilter(QStringLiteral("-1,0xf0a2,-1,-1,1|-1,-1,-1,-1,0"));
    const QVector<UsbRedirectInfo> refused = manager->addUsbDeviceToConnect({rec("(VID:F0A1 PID:0001)", true)}, false);
    EXPECT_EQ(refused.value(0).expiredAt, 5000) << "a device the filter refuses stays waiting";
    const QVector<UsbRedirectInfo> policy = manager->addUsbDeviceToConnect({rec("(VID:F0A1 PID:0001)", true)}, true);
    EXPECT_EQ(policy.value(0).expiredAt, 5000);

    const QVector<UsbRedirectInfo> chosen =
        manager->getUsbRedirectInfoes({{desc("B", 0xf0a2, 2, 4), false}, {QStringLiteral("nothing"), true}});
    ASSERT_EQ(chosen.size(), 1);
    EXPECT_EQ(chosen[0].id, QStringLiteral("(VID:F0A2 PID:0002)"));
    EXPECT_EQ(chosen[0].name, QStringLiteral("Maker B"));
    EXPECT_FALSE(chosen[0].enabled);
}

TEST_F(UsbManager, DisconnectAllWaitsForTheLibraryOnlyWhenSomethingIsConnected)
{
    usb->list = {device("A", 0xf0a1, 1, 3), device("B", 0xf0a2, 2, 4)};
    channels(2, 2);
    clearLog();
    manager->disconnectAllDevices();
    EXPECT_EQ(usb->iterations, 0) << "nothing connected: no wait";

    usb->list[0].connected = usb->list[1].connected = true;
    QSignalSpy all(manager.get(), &QSpiceUsbDeviceManager::allDeviceDisconnected);
    manager->disconnectAllDevices();
    EXPECT_FALSE(usb->list[0].connected || usb->list[1].connected);
    EXPECT_EQ(all.count(), 1);
    EXPECT_EQ(logCount("All usb devices disconnected!"), 1) << logText();
}
