// The tray icon with a notification area: a virtual X server, a private
// session bus, and on it a status-notifier host and a notification service
// that record what the client's icon asks of them. The test program runs
// itself again inside that environment (TrayHost.* below).
#include "mainwindow/clientmainwindow.h"
#include "mainwindow/systemtrayicon.h"

#include "core/settings.h"

#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QSystemTrayIcon>
#include <QMutex>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

bool inner()
{
    return qEnvironmentVariableIsSet("KSTV_TRAY_HOST_RUN");
}

TEST(TrayUnderXvfb, RunsWithAStatusNotifierHost)
{
    if (inner())
        TESTKIT_SKIP_INNER_CASE() << "this is the run inside";
    testkit::TempDir dir("kstv-tray");
    const std::string bus = dir.path() + "/bus";
    testkit::ChildProcess::Options quiet;
    quiet.stdoutFile = dir.file("dbus.out");
    quiet.stderrFile = dir.file("dbus.err");
    testkit::ChildProcess dbus({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus},
                               quiet);
    ASSERT_TRUE(testkit::waitUntil([&] { return testkit::fileExists(bus); }, 10s)) << "no dbus-daemon";

    testkit::XServer xvfb = testkit::XServer::xvfb("1024x768x24", dir.file("xvfb.err"));
    ASSERT_TRUE(xvfb.ready()) << xvfb.log();

    testkit::ChildProcess::Options opts;
    opts.env["KSTV_TRAY_HOST_RUN"] = "1";
    opts.env["QT_QPA_PLATFORM"] = "xcb";
    opts.env["DISPLAY"] = xvfb.display();
    opts.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus;
    opts.unsetEnv = {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION"};
    std::string out;
    const int rc = testkit::runSelf("TrayHost.*", opts, dir.path(), 120s, &out);
    EXPECT_EQ(rc, 0) << out;
    if (rc == 0)
        EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// ---- inside -----------------------------------------------------------------

class Watcher : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    explicit Watcher(QObject *parent) : QDBusAbstractAdaptor(parent) {}
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return registered(); }
    QStringList registered() const
    {
        QMutexLocker lock(&mutex);
        return m_registered;
    }
public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString &service)
    {
        QMutexLocker lock(&mutex);
        m_registered << service;
    }
    void RegisterStatusNotifierHost(const QString &) {}
Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString &service);
    void StatusNotifierItemUnregistered(const QString &service);
    void StatusNotifierHostRegistered();

private:
    mutable QMutex mutex;
    QStringList m_registered;
};

class Notifications : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    explicit Notifications(QObject *parent) : QDBusAbstractAdaptor(parent) {}
    QStringList shown() const  // "summary|body|timeout"
    {
        QMutexLocker lock(&mutex);
        return m_shown;
    }
public Q_SLOTS:
    uint Notify(const QString &, uint, const QString &, const QString &summary, const QString &body,
                const QStringList &, const QVariantMap &, int timeout)
    {
        QMutexLocker lock(&mutex);
        m_shown << summary + "|" + body + "|" + QString::number(timeout);
        return uint(m_shown.size());
    }
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }
    void CloseNotification(uint) {}
Q_SIGNALS:
    void NotificationClosed(uint id, uint reason);
    void ActionInvoked(uint id, const QString &action);

private:
    mutable QMutex mutex;
    QStringList m_shown;
};

TEST(TrayHost, IconMenuMessageAndActivation)
{
    if (!inner())
        TESTKIT_SKIP_INNER_CASE() << "runs inside the virtual X server only";
    // The host and the notification service answer from a thread of their own
    // (the client's calls to them block), on a connection of their own.
    QThread thread;
    thread.start();
    QObject hostObject, notifyObject;
    auto *watcher = new Watcher(&hostObject);
    auto *notifications = new Notifications(&notifyObject);
    hostObject.moveToThread(&thread);
    notifyObject.moveToThread(&thread);
    struct Stop {
        QThread &t;
        ~Stop()
        {
            t.quit();
            t.wait();
        }
    } stop{thread};
    QDBusConnection host = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "kstv-tray-host");
    ASSERT_TRUE(host.isConnected());
    ASSERT_TRUE(host.registerObject("/StatusNotifierWatcher", &hostObject, QDBusConnection::ExportAdaptors));
    ASSERT_TRUE(host.registerService("org.kde.StatusNotifierWatcher"));
    ASSERT_TRUE(host.registerObject("/org/freedesktop/Notifications", &notifyObject, QDBusConnection::ExportAdaptors));
    ASSERT_TRUE(host.registerService("org.freedesktop.Notifications"));

    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    Settings::instance()->setCloseToTray(true);
    ClientMainWindow::closeHooks().quitTaskStatus = [] { return 0; };
    int quits = 0;
    ClientMainWindow::closeHooks().quitApplication = [&] { ++quits; };
    ClientMainWindow window;
    window.show();
    SystemTrayIcon tray;
    tray.setVisible(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !watcher->registered().isEmpty(); }, 10000))
        << "the icon registers with the host";

    // Closing with a notification area hides the window instead of quitting.
    window.close();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(quits, 0);
    tray.updateActions();
    EXPECT_TRUE(tray.showEntry()->isVisible());

    // A click on the icon (the host's Activate) brings the window back.
    const QString item = watcher->registered().first();
    const QString service = item.contains('/') ? item.section('/', 0, 0) : item;
    QDBusMessage activate = QDBusMessage::createMethodCall(service, "/StatusNotifierItem",
                                                           "org.kde.StatusNotifierItem", "Activate");
    activate << 10 << 10;
    host.asyncCall(activate);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isVisible(); }, 10000));

    // Balloons go to the notification service: title, text and duration.
    ASSERT_TRUE(QSystemTrayIcon::supportsMessages());
    tray.showMessage(QCoreApplication::applicationName(), "Your session has ended.", QSystemTrayIcon::Critical, 5000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notifications->shown().isEmpty(); }, 10000));
    EXPECT_EQ(notifications->shown().first(), QCoreApplication::applicationName() + "|Your session has ended.|5000");
    Settings::instance()->setCloseToTray(false);
}

}  // namespace

#include "tray_test.moc"
