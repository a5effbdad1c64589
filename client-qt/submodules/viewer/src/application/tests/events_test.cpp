// The application object's handling of a SPICE session's events over a
// recording session layer: the guest agent's time and time-zone set-up, the
// time-zone texts, the login-session rules that end the viewer, keyboard
// focus with the host's lock keys and layout (read from an Xvfb server
// through XKB), the disconnect question of a closed monitor window, and the
// connection events the in-viewer proxy follows. One application object per
// process: the test's main makes it.
#include "viewerapp_testmain.h"
#include "idle_parts.h"
#include "viewertesting_support.h"

#include "application/viewerapplication.h"
#include "application/viewerparts.h"
#include "keyboard.h"
#include "windows/monitorareaviewer.h"
#include "windows/monitorareawidget.h"
#include "windows/vieweractions.h"

#include <QDateTime>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWindow>

#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <set>

using viewertesting::TestLog;

namespace {

/** What the session layer and the proxy were asked, in order. */
struct Record
{
    QStringList calls;
    std::set<QWindow *> windows;       // the layer's monitor windows
    int guestModifiers = -1;
    QPair<QString, QString> guestLayout;
    SpiceSessionHost *host = nullptr;

    int count(const QString &call) const { return calls.count(call); }
};
Record record;

class RecordingProxy : public InViewerProxy
{
public:
    Error start(const ProxySettings &) override
    {
        record.calls << "proxy";
        return NoError;
    }
    QString address() const override { return QStringLiteral("127.0.0.1"); }
    int port() const override { return 5123; }
    void stop() override { record.calls << "proxy-stop"; }
    void startReconnection() override { record.calls << "proxy-reconnect"; }
    void applyDscp(int type, int id, int dscp, int priority, int port) override
    {
        record.calls << QStringLiteral("dscp:%1:%2:%3:%4:%5").arg(type).arg(id).arg(dscp).arg(priority).arg(port);
    }
};

class RecordingSpice : public SpiceSessionLayer
{
public:
    bool start(const SpiceStart &s) override
    {
        record.calls << "spice";
        record.host = s.host;
        return true;
    }
    void stop() override { record.calls << "spice-stop"; }
    bool haveWindow(QWindow *window) const override { return record.windows.count(window) != 0; }
    bool hasInputs() const override { return true; }
    bool hasMainChannel() const override { return true; }
    bool hasOrvaExtension() const override { return true; }
    void keyboardHasFocus() override { record.calls << "has-focus"; }
    void keyboardLostFocus() override { record.calls << "lost-focus"; }
    int guestKeyModifiers() const override { return record.guestModifiers; }
    QPair<QString, QString> guestKeyboardLayout() const override { return record.guestLayout; }
    void inputsSetKeyLocks(uint locks) override { record.calls << QStringLiteral("locks:%1").arg(locks); }
    void guestSwitchKeyboardLayout(const QString &country, const QString &name) override
    {
        record.calls << QStringLiteral("layout:%1/%2").arg(country, name);
    }
    void forcedKeysRelease() override { record.calls << "release-keys"; }
    void keysPressAndRelease(const QVector<uint> &codes) override
    {
        QStringList hex;
        for (uint code : codes)
            hex << QString::number(code, 16);
        record.calls << QStringLiteral("keys:") + hex.join(QLatin1Char(','));
    }
    void setupTimezone() override { record.calls << "setup-timezone"; }
    void setupSystemTime() override { record.calls << "setup-time"; }
    void setFilecopyBandwidth(int value) override { record.calls << QStringLiteral("filecopy:%1").arg(value); }
    void setSessionBandwidth(int value) override { record.calls << QStringLiteral("session:%1").arg(value); }
};

class NoRdp : public RdpEngine
{
public:
    bool start(const QString &, const CliSettings &) override { return false; }
    void stop() override {}
};

ViewerApplication &app() { return *ViewerApplication::instance(); }

/** Xvfb with the layouts us,ru, for the keyboard's XKB connection ($DISPLAY).
 *  It stops with the environment, after the keyboard has closed its
 *  connection at exit (Xlib ends a process whose server goes away). */
class XServer : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (testkit::findProgram("Xvfb").empty() || testkit::findProgram("setxkbmap").empty())
            return;
        m_xvfb = testkit::XServer::xvfb("1024x768x24", m_dir.file("xvfb.log"));
        if (!m_xvfb.ready())
            return;
        const std::string name = m_xvfb.display();
        setenv("DISPLAY", name.c_str(), 1);
        m_ready = testkit::runProgram({"setxkbmap", "-display", name, "-layout", "us,ru"}, nullptr) == 0;
    }
    bool ready() const { return m_ready; }

private:
    testkit::TempDir m_dir{"kstv-events-x"};
    testkit::XServer m_xvfb;
    bool m_ready = false;
};
XServer *xserver = nullptr;

SettingsMap spiceSettings()
{
    SettingsMap s;
    s["virt-viewer"]["type"] = "orva";
    s["virt-viewer"]["host"] = "spice.example";
    s["virt-viewer"]["port"] = "5900";
    s["kestravon"]["workplaceName"] = "Desk 1";
    return s;
}

class Events : public ::testing::Test
{
protected:
    void SetUp() override
    {
        record = Record();
        TestLog::instance().mark();
    }
    void TearDown() override
    {
        app().checkWindowFocus(nullptr);
        app().stopRemoteDesktopSession();
        app().storeLoginSessionData(QString(), false);
    }

    void start(SettingsMap settings = spiceSettings(), SESSION_TYPE type = SESSION_ORVA)
    {
        app().setSessionType(type);
        app().setSettingsSpiceOrva(settings);
        app().startApp();
        ASSERT_EQ(record.host, static_cast<SpiceSessionHost *>(&app()));
        record.calls.clear();
    }
    bool stopped() const { return record.calls.contains("spice-stop"); }
    QStringList log(const QString &needle) const { return TestLog::instance().lines(needle); }
};

} // namespace

TEST(EventTexts, TimestampsAndTimeZones)
{
    EXPECT_EQ(timestampToString(0), "1970-01-01 00:00:00 UTC");
    EXPECT_EQ(timestampToString(1700000000), "2023-11-14 22:13:20 UTC");
    EXPECT_EQ(timestampToString(std::numeric_limits<qint64>::max()), "invalid time");

    struct Case
    {
        bool withTimestamp;
        int transition, offset;
        const char *text;
    } cases[] = {
        {false, -1, -1, "Timezone: Europe/Berlin\nAbbreviation: CEST"},
        {true, -1, 19800,
         "Timestamp: 100\nTimezone: Europe/Berlin\nAbbreviation: CEST\nGMT Offset: 19800 seconds (UTC+05:30)\n"
         "Daylight Saving Time: 1"},
        {false, 1700000000, 3600,
         "Timezone: Europe/Berlin\nAbbreviation: CEST\nTransition time: 1700000000 2023-11-14 22:13:20 UTC\n"
         "GMT Offset: 3600 seconds (UTC+01:00)\nDaylight Saving Time: 1"},
        // West of Greenwich the hours keep their sign after "UTC+".
        {false, -1, -12600,
         "Timezone: Europe/Berlin\nAbbreviation: CEST\nGMT Offset: -12600 seconds (UTC+-3:30)\nDaylight Saving Time: 1"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ViewerApplication::timezoneDescription(c.withTimestamp, 100, "Europe/Berlin", "CEST", c.transition,
                                                         c.offset, 1),
                  QString::fromUtf8(c.text));
    }
}

// First: nothing has quit yet in this process (every stop quits, and answering Yes does).
TEST_F(Events, ClosedMonitorWindowAsksOnceAndYesDisconnects)
{
    start();
    QImage image(64, 64, QImage::Format_RGB32);
    auto *widget = new MonitorAreaWidget(image);
    MonitorAreaViewer viewer(*widget);
    QWidget other;
    app().bindMonitorWindow(&viewer);
    viewer.show();
    QSignalSpy geometry(&app(), &ViewerApplication::monitorWindowGeometryChanged);
    viewer.resize(300, 200);
    QCoreApplication::processEvents();
    EXPECT_GE(geometry.count(), 1);

    // Closing is refused and asks; closing again brings the same question up.
    EXPECT_FALSE(viewer.close());
    EXPECT_TRUE(viewer.isVisible());
    QPointer<QMessageBox> box = app().sessionOffQuestion();
    ASSERT_FALSE(box.isNull());
    EXPECT_EQ(box->parentWidget(), &viewer);
    EXPECT_EQ(box->text(), "Would you like to disconnect your remote session?");
    EXPECT_TRUE(box->isVisible());
    EXPECT_FALSE(viewer.close());
    EXPECT_EQ(app().sessionOffQuestion(), box.data());

    // A question for another window replaces it.
    app().processSessionOff(&other);
    QCoreApplication::processEvents();
    ASSERT_NE(app().sessionOffQuestion(), nullptr);
    EXPECT_NE(app().sessionOffQuestion(), box.data());
    EXPECT_EQ(app().sessionOffQuestion()->parentWidget(), &other);

    auto answer = [](const QString &text) {
        QMessageBox *question = app().sessionOffQuestion();
        for (QAbstractButton *button : question->buttons()) {
            if (button->text() == text)
                button->click();
        }
        QCoreApplication::processEvents();
    };
    answer("No");
    EXPECT_EQ(app().sessionOffQuestion(), nullptr);
    EXPECT_FALSE(stopped());

    app().processSessionOff(&viewer);
    answer("Yes");
    EXPECT_TRUE(stopped());

    // While the application quits, a close neither closes nor asks.
    record.calls.clear();
    start();
    app().bindMonitorWindow(&viewer);
    EXPECT_FALSE(viewer.close());
    EXPECT_EQ(app().sessionOffQuestion(), nullptr);
}

// Runs before any other test gives a monitor window the focus (and after the
// close question, which a session ended before would not ask): the collected
// device warnings are shown once, a while after the first such focus.
TEST_F(Events, DeviceWarningsAreShownAfterTheFirstFocusOfAMonitorWindow)
{
    QWindow window;
    window.show();
    record.windows = {&window};
    start(spiceSettings(), SESSION_SPICE);
    Q_EMIT app().redirectionWarnings({QStringLiteral("The folder is gone")});
    app().checkWindowFocus(&window);
    EXPECT_TRUE(log("Show   MessageBox: The folder is gone").isEmpty());
    EXPECT_TRUE(testkit::waitUntil([&] {
        QCoreApplication::processEvents();
        return !log("Show   MessageBox: The folder is gone").isEmpty();
    }, std::chrono::seconds(20)));
    EXPECT_TRUE(app().warnRedirectDeviceMessages().isEmpty());
}

TEST_F(Events, AgentAsksForTimeZoneByPolicyAndForTimeByOption)
{
    // The options of this program: time-zone mode not given, time mode "enable".
    struct Case
    {
        const char *policy;
        bool connected;
        int caps;
        QStringList wanted;
        const char *zoneWord;
    } cases[] = {
        {"1", true, 5, {"setup-timezone", "setup-time"}, "enabled"},
        {"0", true, 5, {"setup-time"}, "ignored"},
        {"1", true, 0, {}, nullptr},
        {"1", false, 5, {}, nullptr},
    };
    for (const Case &c : cases) {
        SettingsMap settings = spiceSettings();
        settings["kestravon"]["timeZoneRedirection"] = c.policy;
        start(settings);
        TestLog::instance().mark();
        app().mainChannelCreated();
        // A reconnection's main channel replaces the requests of the first.
        app().mainChannelCreated();
        record.calls.clear();
        app().mainAgentConnected(c.connected, c.caps);
        EXPECT_EQ(record.calls, c.wanted) << c.policy << " " << c.caps;
        if (c.zoneWord != nullptr) {
            EXPECT_EQ(log(QStringLiteral("timezone redirection %1").arg(c.zoneWord)).size(), 1);
            EXPECT_EQ(log("systemtime redirection enabled").size(), 1);
        }
        app().stopRemoteDesktopSession();
    }
}

TEST_F(Events, OrvaBandwidthsGoToTheChannelWhenTheMainChannelComes)
{
    SettingsMap settings = spiceSettings();
    settings["kestravon"]["filecopy-bandwidth"] = "300";
    settings["kestravon"]["session-bandwidth"] = "fast";
    start(settings);
    app().mainChannelCreated();
    EXPECT_EQ(record.calls, QStringList({"filecopy:300", "session:0"}));

    app().stopRemoteDesktopSession();
    start(settings, SESSION_SPICE);
    app().mainChannelCreated();
    EXPECT_TRUE(record.calls.isEmpty()) << "plain SPICE has no bandwidth limits";
}

TEST_F(Events, GuestClockAndTimeZoneFailuresAreShown)
{
    start();
    app().mainSetupTimeFail(7);
    app().mainSetupTimezoneFail(9);
    EXPECT_EQ(log("Show   MessageBox: Error #7 occurred when setting up the system time").size(), 1);
    EXPECT_EQ(log("Show   MessageBox: Error #9 occurred when setting up the time zone").size(), 1);
    app().mainResponseTimezone("Asia/Kolkata", "IST", -1, 19800, 0);
    EXPECT_EQ(log("Show   MessageBox: Timezone: Asia/Kolkata").size(), 1);
    app().mainSetupTimezone(100, "Asia/Kolkata", "IST", -1, 19800, 0);
    EXPECT_EQ(log("Show   MessageBox: Timestamp").size(), 0) << "the set-up time zone is only logged";

    // A guest clock a day and a second away raises the question; a day does not.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    app().mainResponseTime(int(now - 86400 + 2));
    EXPECT_EQ(log("The time differs greatly").size(), 0);
    app().mainResponseTime(int(now - 86401 - 2));
    EXPECT_EQ(log("Show   MessageBox: The time differs greatly, should we fix it?").size(), 1);
}

TEST_F(Events, LoginSessionChangesEndTheViewerByTheRules)
{
    // Login control not given on the command line: only a Kerberos sign-in
    // with lock policy 1 ends the viewer when the guest's login changes.
    struct Step
    {
        const char *event;
        const char *name;
        bool known, user;
    };
    struct Case
    {
        const char *label;
        bool kerberosLock;
        std::vector<Step> steps;
        bool exits;
    } cases[] = {
        {"first event", true, {{"new", "s1", true, true}}, false},
        {"same session again", true, {{"new", "s1", true, true}, {"new", "s1", true, true}}, false},
        {"user session changes", false, {{"new", "s1", true, true}, {"new", "s2", true, true}}, false},
        {"user session changes, Kerberos", true, {{"new", "s1", true, true}, {"new", "s2", true, true}}, true},
        {"greeter to user", true, {{"new", "g", true, false}, {"new", "s2", true, true}}, false},
        {"greeter to greeter", true, {{"new", "g", false, false}, {"new", "g2", true, false}}, false},
        {"user locks, Kerberos", true, {{"lock", "s1", true, true}}, true},
        {"user locks", false, {{"lock", "s1", true, true}}, false},
        {"greeter locks", true, {{"lock", "g", true, false}, {"lock", "g", false, true}}, false},
        {"unlock", true, {{"unlock", "s1", true, true}, {"unlock", "s2", true, true}}, false},
        {"removed", false, {{"removed", "s1", false, false}}, true},
    };
    for (const Case &c : cases) {
        SettingsMap settings = spiceSettings();
        if (c.kerberosLock) {
            settings["kestravon"]["kerberosAuth"] = "1";
            settings["kestravon"]["sessionOnLockPolicy"] = "1";
        }
        start(settings);
        app().storeLoginSessionData(QString(), false);
        for (const Step &s : c.steps) {
            const QString event = QLatin1String(s.event);
            if (event == "new")
                app().mainLoginSessionNew(s.name, s.known, s.user);
            else if (event == "lock")
                app().mainLoginSessionLock(s.name, s.known, s.user);
            else if (event == "unlock")
                app().mainLoginSessionUnlock(s.name, s.known, s.user);
            else
                app().mainLoginSessionRemoved(s.name, s.known, s.user);
        }
        EXPECT_EQ(stopped(), c.exits) << c.label;
        app().stopRemoteDesktopSession();
    }
    EXPECT_FALSE(log("Login session id changed s1->s2, state user->user (exiting standard)").isEmpty());
    EXPECT_FALSE(log("Login session id suddenly changed g->g2, state greeter->greeter (exiting standard)").isEmpty());
    EXPECT_FALSE(log("Login session id s1 locked ?->user (exiting standard)").isEmpty());
}

TEST_F(Events, KeyboardFollowsTheMonitorWindows)
{
    QWindow first, second, dialog;
    record.windows = {&first, &second};
    start(spiceSettings(), SESSION_SPICE);
    app().connectInputsToWidget();
    QSignalSpy in(&app(), &ViewerApplication::vmFocusedIn);
    QSignalSpy out(&app(), &ViewerApplication::vmFocusedOut);
    const uint host = uint(keyboard::getKeyboardLocks());

    app().checkWindowFocus(&first);
    EXPECT_EQ(in.count(), 1);
    // A SPICE guest always gets the host's lock keys, never a layout.
    EXPECT_EQ(record.calls, QStringList({"has-focus", QStringLiteral("locks:%1").arg(host)}));
    EXPECT_EQ(app().lastFocusedWindow(), &first);

    record.calls.clear();
    app().checkWindowFocus(&second);
    EXPECT_EQ(in.count(), 1);
    EXPECT_EQ(out.count(), 0);
    EXPECT_EQ(record.calls, QStringList({"has-focus"})) << "between two monitor windows nothing is synchronised";

    record.calls.clear();
    app().checkWindowFocus(&dialog);
    EXPECT_EQ(out.count(), 1);
    EXPECT_EQ(record.calls, QStringList({"lost-focus", "release-keys"}));
    EXPECT_EQ(app().lastFocusedWindow(), nullptr);

    record.calls.clear();
    app().checkWindowFocus(nullptr);
    EXPECT_EQ(out.count(), 1) << "already outside";

    // The toolbar's key combinations go to the inputs channel, once.
    QAction *cad = ViewerActions::instance()->findAction(QStringLiteral("Ctrl + Alt + Delete"));
    ASSERT_NE(cad, nullptr);
    record.calls.clear();
    cad->trigger();
    EXPECT_EQ(record.calls, QStringList({"keys:1d,38,e0,53"}));

    // Without the inputs wiring (the channel went) no lock request and no key combination goes out.
    app().disconnectInputsFromWidget(0);
    record.calls.clear();
    cad->trigger();
    app().checkWindowFocus(&first);
    EXPECT_EQ(record.calls, QStringList({"has-focus"}));
}

TEST_F(Events, OrvaGuestGetsTheHostsLockKeysAndLayoutOnlyWhenTheyDiffer)
{
    if (xserver == nullptr || !xserver->ready())
        TESTKIT_SKIP_MISSING_TOOL() << "no Xvfb with setxkbmap";
    QWindow window, dialog;
    record.windows = {&window};
    start();
    app().connectInputsToWidget();

    // The host: Caps Lock on, first layout (us).
    keyboard::setKeyboardLocks(keyboard::CapsLock);
    ASSERT_TRUE(testkit::waitUntil([] { return keyboard::getKeyboardLocks() == keyboard::CapsLock; },
                                   std::chrono::seconds(5)));
    const QSharedPointer<keyboard::KeyboardLayout> layout = keyboard::getKeyboardLayout();
    ASSERT_EQ(layout->country, "us");

    struct Case
    {
        int guestModifiers;
        QPair<QString, QString> guestLayout;
        QStringList wanted;
    } cases[] = {
        {0, {}, {"has-focus", "locks:4", QStringLiteral("layout:us/%1").arg(layout->name)}},
        {4, {"us", layout->name}, {"has-focus"}},
        {-1, {"ru", "Russian"}, {"has-focus", "locks:4", QStringLiteral("layout:us/%1").arg(layout->name)}},
    };
    for (const Case &c : cases) {
        record.guestModifiers = c.guestModifiers;
        record.guestLayout = c.guestLayout;
        record.calls.clear();
        app().checkWindowFocus(&window);
        EXPECT_EQ(record.calls, c.wanted) << c.guestModifiers;
        app().checkWindowFocus(&dialog);
    }
    keyboard::setKeyboardLocks(keyboard::KeyboardLocks());
}

TEST_F(Events, ProxyFollowsTheSessionsReconnectionAndChannelConnections)
{
    start();
    app().reconnectionProcessStarted();
    app().channelTcpConnectionEstablished(1, 0, 46, 3, 40000);
    EXPECT_TRUE(record.calls.isEmpty()) << "no proxy runs";
    app().stopRemoteDesktopSession();

    SettingsMap settings = spiceSettings();
    settings["kestravon"]["proxy"] = "wss://gateway.example/ws";
    app().setSessionType(SESSION_ORVA);
    app().setSettingsSpiceOrva(settings);
    app().startApp();
    ASSERT_TRUE(record.calls.contains("proxy"));
    record.calls.clear();
    app().reconnectionProcessStarted();
    app().channelTcpConnectionEstablished(1, 0, 46, 3, 40000);
    EXPECT_EQ(record.calls, QStringList({"proxy-reconnect", "dscp:1:0:46:3:40000"}));
}

int main(int argc, char **argv)
{
    CliSettings cli;
    cli.syncTimezone = 0;
    cli.syncTime = 1;
    cli.loginCtrl = 0;
    ViewerParts parts;
    parts.proxy = std::make_unique<RecordingProxy>();
    parts.spice = std::make_unique<RecordingSpice>();
    parts.rdp = std::make_unique<NoRdp>();
    parts.bus = std::make_unique<viewertesting::IdleBus>();
    return runViewerAppTests(argc, argv, cli, std::move(parts), [](ViewerApplication &) {
        xserver = new XServer;
        ::testing::AddGlobalTestEnvironment(xserver);
    });
}
