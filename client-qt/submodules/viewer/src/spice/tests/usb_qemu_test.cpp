// The SPICE USB manager with the real library against QEMU's usb-redir
// devices (two spicevmc chardevs on an xHCI bus): channel counts and
// readiness, the limit of redirections, a device reaching the guest bus and
// leaving it when the session ends, and the remembered device redirected
// again by itself in a second session.
#include "viewer_support.h"

#include "qmp_support.h"
#include "qspiceusbdevicemanager.h"
#include "session_support.h"

#include "usbredirectstore.h"

#include <QSignalSpy>

#include <spice-client.h>

#include <gtest/gtest.h>
#include <testkit/skip.h>

#include <mutex>

using namespace viewer_test;
using session_test::QemuSpice;

namespace {

class MemoryStore : public UsbRedirectStore
{
public:
    QVector<UsbRedirectInfo> readRedirectedInfoList() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return list;
    }
    void syncRedirectedInfoList(const QVector<UsbRedirectInfo> &l) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        list = l;
        writes++;
    }
    bool containsAutoConnect() override { return false; }
    bool isAutoConnect() override { return false; }
    void saveAutoConnect(bool) override {}
    QString messageUnableToRedirect(const QString &name) override { return QStringLiteral("lost ") + name; }
    qint64 expiredTime() override { return 4242; }

    std::mutex mutex;
    QVector<UsbRedirectInfo> list;
    int writes = 0;
};

struct Qemu
{
    testkit::TempDir dir{"kstv-usb-qemu"};
    std::unique_ptr<QemuSpice> qemu;
    std::unique_ptr<Qmp> qmp;

    /** On SPICE port @p port (0: a free one): a second machine on the first one's port is the
     *  server coming back. */
    explicit Qemu(int port = 0)
    {
        QemuSpice::Options o;
        o.port = port;
        o.running = true;
        o.extraArgs = {"-device", "qemu-xhci,id=xhci",
                       "-chardev", "spicevmc,id=ur0,name=usbredir", "-device", "usb-redir,chardev=ur0,id=redir0",
                       "-chardev", "spicevmc,id=ur1,name=usbredir", "-device", "usb-redir,chardev=ur1,id=redir1",
                       "-qmp", "unix:" + dir.file("qmp.sock") + ",server=on,wait=off"};
        qemu = std::make_unique<QemuSpice>(o);
        if (qemu->ok())
            qmp = std::make_unique<Qmp>(dir.file("qmp.sock"));
    }
    bool ok() const { return qemu->ok() && qmp && qmp->ok(); }
    /** Devices on the guest's bus: a redirection port shows its placeholder at 1.5 Mb/s until a
     *  device is attached through it. */
    int attached()
    {
        const std::string usb = qmp->hmp("info usb");
        int count = 0;
        for (size_t at = usb.find("480 Mb/s"); at != std::string::npos; at = usb.find("480 Mb/s", at + 1))
            count++;
        return count;
    }
    std::string info() { return qmp->hmp("info usb"); }
};

std::string medium(const testkit::TempDir &dir, int i)
{
    const std::string path = dir.file("medium" + std::to_string(i) + ".iso");
    testkit::writeFile(path, std::string(2048 * 64, char('a' + i)));
    return path;
}

bool addCd(SessionRunner &runner, const std::string &path)
{
    bool ok = false;
    runner.onGlib([&] {
        GObject *manager = runner.session()->getUsbDevManager()->gobject();
        GError *error = nullptr;
        ok = spice_usb_device_manager_create_shared_cd_device(SPICE_USB_DEVICE_MANAGER(manager),
                                                              const_cast<gchar *>(path.c_str()), &error);
        g_clear_error(&error);
    });
    return ok;
}

QVector<DeviceState> rows(SessionRunner &runner)
{
    QVector<DeviceState> out;
    runner.onGlib([&] { out = runner.session()->getUsbDevManager()->getDevicesState(); });
    return out;
}

QVector<DeviceState> cdRows(SessionRunner &runner, const QStringList &before)
{
    QVector<DeviceState> out;
    for (const DeviceState &row : rows(runner))
        if (!before.contains(row.description))
            out.append(row);
    return out;
}

QStringList descriptions(SessionRunner &runner)
{
    QStringList out;
    for (const DeviceState &row : rows(runner))
        out.append(row.description);
    return out;
}

bool channelsReady(SessionRunner &runner, int count)
{
    return waitFor([&] {
        int created = 0, ready = 0;
        runner.onGlib([&] {
            created = runner.session()->getUsbDevManager()->channelCount();
            ready = runner.session()->getUsbDevManager()->readyChannelCount();
        });
        return created == count && ready == count;
    }, std::chrono::seconds(60));
}

} // namespace

TEST(UsbQemu, RedirectsWithinTheChannelLimitAndRestoresTheRememberedDevice)
{
    Qemu q;
    if (!q.qemu->ok())
        TESTKIT_SKIP_MISSING_TOOL() << "qemu-system-x86_64 with SPICE is not available";
    ASSERT_TRUE(q.ok()) << q.qemu->log();
    testkit::TempDir media("kstv-usb-media");
    auto store = std::make_shared<MemoryStore>();
    SpiceAppContext context;
    context.usbStore = store;

    QString chosen;
    {
        SessionRunner runner(context);
        ASSERT_NE(runner.session()->getUsbDevManager(), nullptr);
        runner.start();
        const QStringList hostDevices = descriptions(runner);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(addCd(runner, medium(media, i)));
        runner.open(connectSettings(q.qemu->port()));
        ASSERT_TRUE(channelsReady(runner, 2)) << logText();

        QVector<DeviceState> cds = cdRows(runner, hostDevices);
        ASSERT_EQ(cds.size(), 3) << logText();
        const auto shown = [&cds] {
            std::string out;
            for (const DeviceState &row : cds)
                out += (row.name + QLatin1Char('|') + row.nameSuffix + QLatin1Char('|') + row.description +
                        QLatin1Char('\n')).toStdString();
            return out;
        };
        EXPECT_FALSE(cds[0].ids.isEmpty());
        EXPECT_EQ(cds[0].name, QStringLiteral("SPICE CD (medium0.iso)")) << shown();
        EXPECT_TRUE(cds[0].description.endsWith(QStringLiteral(" [2b23:cdcd] at 65535-2"))) << shown();

        QSpiceUsbDeviceManager *usb = runner.session()->getUsbDevManager();
        QSignalSpy errors(usb, &QSpiceUsbDeviceManager::deviceErr);
        QSignalSpy closed(usb, &QSpiceUsbDeviceManager::closeWidget);
        QVector<QPair<QString, bool>> all;
        for (const DeviceState &row : cds)
            all.append({row.description, true});
        runner.onGlib([&] { runner.session()->onUsbAcceptState(all); });
        ASSERT_TRUE(waitFor([&] { return errors.count() == 1; }));
        EXPECT_TRUE(errors.at(0).at(0).toString().endsWith(QStringLiteral("is 2."))) << errors.at(0).at(0).toString().toStdString();
        EXPECT_EQ(closed.count(), 0);

        chosen = cds[0].description;
        const QVector<QPair<QString, bool>> one{{cds[0].description, true}, {cds[1].description, false},
                                                {cds[2].description, false}};
        runner.onGlib([&] { runner.session()->onUsbAcceptState(one); });
        ASSERT_TRUE(waitFor([&] { return closed.count() == 1; }));
        ASSERT_TRUE(waitFor([&] { return cdRows(runner, hostDevices).value(0).connected; }, std::chrono::seconds(60)))
            << logText();
        EXPECT_TRUE(waitFor([&] { return q.attached() == 1; }, std::chrono::seconds(60))) << q.info();
        {
            std::lock_guard<std::mutex> lock(store->mutex);
            ASSERT_EQ(store->list.size(), 3);
            EXPECT_TRUE(store->list[0].enabled);
            EXPECT_EQ(store->list[0].id, cds[0].ids);
            EXPECT_FALSE(store->list[1].enabled);
        }
        clearLog();
        runner.stop();
        EXPECT_EQ(logCount("All usb devices disconnected!"), 1) << logText();
    }
    EXPECT_TRUE(waitFor([&] { return q.attached() == 0; }, std::chrono::seconds(60))) << q.info();

    // The next session redirects the remembered drive by itself. It gets a
    // machine of its own: QEMU's SPICE server now and then dies in its display
    // worker when a client leaves on a loaded machine.
    Qemu next;
    ASSERT_TRUE(next.ok()) << next.qemu->log();
    {
        SessionRunner runner(context);
        runner.start();
        const QStringList hostDevices = descriptions(runner);
        ASSERT_TRUE(addCd(runner, medium(media, 0)));
        runner.open(connectSettings(next.qemu->port()));
        ASSERT_TRUE(waitFor([&] { return cdRows(runner, hostDevices).value(0).connected; }, std::chrono::seconds(60)))
            << logText() << next.qemu->log();
        EXPECT_TRUE(waitFor([&] { return next.attached() == 1; }, std::chrono::seconds(60))) << next.info();
        std::lock_guard<std::mutex> lock(store->mutex);
        ASSERT_EQ(store->list.size(), 1) << "the records not wanted are dropped";
        EXPECT_EQ(store->list[0].expiredAt, 0);
        runner.stop();
    }
}

// A drive the user redirects in a session is redirected again by the same
// session after a reconnection: QEMU goes away and another one takes its
// port; the viewer's reconnection brings the drive back to the guest's bus.
TEST(UsbQemu, TheChosenDeviceIsRedirectedAgainAfterAReconnection)
{
    auto q = std::make_unique<Qemu>();
    if (!q->qemu->ok())
        TESTKIT_SKIP_MISSING_TOOL() << "qemu-system-x86_64 with SPICE is not available";
    ASSERT_TRUE(q->ok()) << q->qemu->log();
    const int port = q->qemu->port();
    testkit::TempDir media("kstv-usb-media");
    auto store = std::make_shared<MemoryStore>();
    SpiceAppContext context;
    context.usbStore = store;
    SessionRunner runner(context);
    ASSERT_NE(runner.session()->getUsbDevManager(), nullptr);
    runner.session()->setReconnectAttemptsCount(60);
    runner.session()->setStartReconnectionDelay(1);
    int opened = 0;
    QObject::connect(runner.session(), &QSpiceSession::channelStateChanged, &runner.receiver,
                     [&opened](int type, int, bool open) { opened += type == 1 && open ? 1 : 0; });
    QStringList warnings;
    QObject::connect(runner.session(), &QSpiceSession::warnRedirectDevicesMessages, &runner.receiver,
                     [&warnings](const QStringList &w) { warnings += w; });
    runner.start();
    const QStringList hostDevices = descriptions(runner);
    ASSERT_TRUE(addCd(runner, medium(media, 0)));
    runner.open(connectSettings(port));
    ASSERT_TRUE(channelsReady(runner, 2)) << logText();
    const QVector<DeviceState> cds = cdRows(runner, hostDevices);
    ASSERT_EQ(cds.size(), 1) << logText();
    const QVector<QPair<QString, bool>> chosen{{cds[0].description, true}};
    runner.onGlib([&] { runner.session()->onUsbAcceptState(chosen); });
    ASSERT_TRUE(waitFor([&] { return q->attached() == 1; }, std::chrono::seconds(60))) << q->info();

    q.reset();
    ASSERT_TRUE(waitFor([&] { return !cdRows(runner, hostDevices).value(0).connected; }, std::chrono::seconds(30)))
        << logText();
    q = std::make_unique<Qemu>(port);
    ASSERT_TRUE(q->ok()) << q->qemu->log();
    ASSERT_TRUE(waitFor([&] { return opened == 2; }, std::chrono::seconds(90))) << logText();
    EXPECT_TRUE(waitFor([&] { return cdRows(runner, hostDevices).value(0).connected; }, std::chrono::seconds(60)))
        << logText() << q->qemu->log();
    EXPECT_TRUE(waitFor([&] { return q->attached() == 1; }, std::chrono::seconds(60))) << q->info();
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char('\n')).toStdString();
    {
        std::lock_guard<std::mutex> lock(store->mutex);
        ASSERT_EQ(store->list.size(), 1);
        EXPECT_TRUE(store->list[0].enabled);
    }
    runner.stop();
}
