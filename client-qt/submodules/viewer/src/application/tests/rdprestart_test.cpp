// The RDP restart inside the running viewer, over parts of the test's: the
// engine stopped and started again with the same parameters, through the
// gateway once it is connected again (with a time-out), the windows off
// until the new connection is up, and a restart that cannot finish ending
// the viewer with a failure code; the end code after FreeRDP's own
// reconnection and the reconnect window's Cancel. One application object per
// process.
#include "viewerapp_testmain.h"
#include "idle_parts.h"
#include "viewertesting_support.h"

#include "application/viewerapplication.h"
#include "application/viewerparts.h"
#include "windows/screenshotsaver.h"
#include "windows/vieweractions.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QTest>

#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdlib>

using viewertesting::TestLog;

namespace {

struct Record
{
    QStringList calls;
    QStringList urls;
    bool rdpAnswer = true;
    RdpEngine::Events events;
    std::function<void()> proxyReconnected;
};
Record record;

class FakeProxy : public InViewerProxy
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
    void setReconnectedHandler(std::function<void()> handler) override { record.proxyReconnected = std::move(handler); }
};

class FakeRdp : public RdpEngine
{
public:
    bool start(const QString &url, const CliSettings &) override
    {
        record.calls << "rdp";
        record.urls << url;
        return record.rdpAnswer;
    }
    void stop() override { record.calls << "rdp-stop"; }
    void setEvents(Events events) override { record.events = std::move(events); }
    void setWindowsEnabled(bool enabled) override { record.calls << (enabled ? "windows-on" : "windows-off"); }
};

ViewerApplication &app() { return *ViewerApplication::instance(); }

/** The "Restart session" window now shown, if any. */
RestartInProgressWidget *restartWindow()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *window = qobject_cast<RestartInProgressWidget *>(widget))
            if (window->isVisible())
                return window;
    return nullptr;
}

class RdpRestart : public ::testing::Test
{
protected:
    void SetUp() override
    {
        record = Record();
        TestLog::instance().mark();
    }
    void startRdp(const QString &url)
    {
        app().setSessionType(SESSION_RDP);
        app().setSettingsSourceRdp(url);
        app().startApp();
        record.calls.clear();
    }
    QStringList log(const QString &needle) const { return TestLog::instance().lines(needle); }
};

} // namespace

TEST_F(RdpRestart, StartsAgainWithTheSameParametersAndFinishesOnTheFirstConnection)
{
    startRdp(QStringLiteral("rdp://h:3389?server_id=s-1&workplaceName=Desk"));
    app().restartRdpSession();
    EXPECT_EQ(record.calls, (QStringList{"windows-off", "rdp-stop", "rdp"}));
    ASSERT_EQ(record.urls.size(), 2);
    EXPECT_EQ(record.urls[1], record.urls[0]);
    // The old session's end during the restart does not end the viewer.
    record.events.ended(false, QString());
    EXPECT_TRUE(log("Force quit").isEmpty());
    record.events.connected();
    record.events.connected();
    EXPECT_EQ(record.calls, (QStringList{"windows-off", "rdp-stop", "rdp", "windows-on"}));
    EXPECT_EQ(log("RDP restart session finished.").size(), 1);
    app().stopRemoteDesktopSession();
}

TEST_F(RdpRestart, RestartWindowStaysUntilTheNewConnectionAndClosingItAsksFirst)
{
    startRdp(QStringLiteral("rdp://h:3389?server_id=s-1&proxyWS=wss://gw.example/ws"));
    app().restartRdpSession();
    QPointer<RestartInProgressWidget> window = restartWindow();
    ASSERT_FALSE(window.isNull()) << "shown while the restart runs";
    EXPECT_EQ(window->windowTitle(), "Restart session");
    EXPECT_TRUE(window->isModal());

    // Escape and a close (the window manager's button, Alt+F4) keep it; the close asks
    // whether to end the session instead.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(window.data(), &escape);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    ASSERT_NE(app().sessionOffQuestion(), nullptr);
    EXPECT_EQ(app().sessionOffQuestion()->text(), "Would you like to disconnect your remote session?");
    for (QAbstractButton *button : app().sessionOffQuestion()->buttons())
        if (button->text() == "No")
            button->click();
    EXPECT_TRUE(log("Force quit").isEmpty()) << "No keeps the session";

    // The gateway is back, the engine starts again and connects: the window goes.
    ASSERT_TRUE(record.proxyReconnected);
    record.proxyReconnected();
    EXPECT_FALSE(window.isNull()) << "still up while the engine connects";
    record.events.connected();
    EXPECT_TRUE(window.isNull() || !window->isVisible());
    QTest::qWait(20);
    EXPECT_TRUE(window.isNull()) << "closed windows delete themselves";
    EXPECT_EQ(restartWindow(), nullptr);
    app().stopRemoteDesktopSession();
}

TEST_F(RdpRestart, ThroughTheGatewayWaitsForItsReconnection)
{
    startRdp(QStringLiteral("rdp://h:3389?server_id=s-1&proxyWS=wss://gw.example/ws"));
    app().restartRdpSession();
    EXPECT_EQ(record.calls, (QStringList{"windows-off", "rdp-stop", "proxy-reconnect"}));
    ASSERT_TRUE(record.proxyReconnected);
    record.proxyReconnected();
    EXPECT_EQ(record.calls, (QStringList{"windows-off", "rdp-stop", "proxy-reconnect", "rdp"}));
    EXPECT_EQ(record.urls.last(), record.urls.first());
    record.events.connected();
    EXPECT_EQ(log("RDP restart session finished.").size(), 1);
}

// An RDP session has no channel for smart cards, the microphone, smooth display or the
// statistics: their actions are neither usable nor shown, and stay so after a restart.
TEST_F(RdpRestart, HidesTheActionsItHasNoChannelFor)
{
    app().stopRemoteDesktopSession();  // the session an earlier case left running
    startRdp(QStringLiteral("rdp://h:3389?server_id=s-1&workplaceName=Desk"));
    using A = ViewerActions::Action;
    auto hidden = [] {
        QList<QAction *> actions;
        for (A which : {A::Smartcards, A::Microphone, A::SmoothDisplayMode, A::SessionStatistics, A::ChannelStatus})
            actions << ViewerActions::instance()->action(which);
        actions << app().deviceActions().smartcards.data() << app().deviceActions().microphone.data();
        for (QAction *action : actions) {
            if (action == nullptr || action->isVisible() || action->isEnabled())
                return false;
        }
        return true;
    };
    EXPECT_TRUE(hidden());
    EXPECT_TRUE(ViewerActions::instance()->action(A::WebCamera)->isVisible());
    app().restartRdpSession();
    ASSERT_TRUE(bool(record.events.connected));
    record.events.connected();
    EXPECT_TRUE(hidden());
    app().stopRemoteDesktopSession();
}

// The reconnect window's Cancel crossing a successful reconnection, in both orders as the
// user's click and the engine's success meet: the session goes on either way, so the
// Cancel is not the user's answer to a later end. A later loss whose reconnection fails
// ends the viewer with the failure code; an end without a loss (the user logged off in
// the guest) with 0, as without the Cancel. The Cancel alone ends it with 0.
TEST_F(RdpRestart, ACancelThatCrossedTheReconnectionLeavesALaterEndAsItIs)
{
    struct Case
    {
        const char *label;
        std::vector<const char *> steps;  ///< "lost", "cancel", "back", "end"
        int code;
    } cases[] = {
        {"Cancel during the attempt, then the success; a later loss not made good",
         {"lost", "cancel", "back", "lost", "end"}, 1},
        {"Cancel as the connection is made; a later loss not made good", {"lost", "back", "cancel", "lost", "end"}, 1},
        {"Cancel during the attempt, then the success; the user logs off", {"lost", "cancel", "back", "end"}, 0},
        {"a loss made good; the user logs off", {"lost", "back", "end"}, 0},
        {"a loss not made good", {"lost", "end"}, 1},
        {"Cancel of the reconnection", {"lost", "cancel", "end"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TestLog::instance().mark();
        startRdp(QStringLiteral("rdp://h:3389?server_id=s-1"));
        record.events.connected();
        for (const QString step : c.steps) {
            if (step == "lost")
                record.events.reconnection(false);
            else if (step == "cancel")
                record.events.reconnectionDeclined();
            else if (step == "back")
                record.events.reconnection(true);
            else
                record.events.ended(false, QString());
        }
        const QStringList ends = log("[session] the viewer ends with code");
        ASSERT_EQ(ends.size(), 1) << ends.join('\n').toStdString();
        EXPECT_TRUE(ends[0].trimmed().endsWith(QStringLiteral("with code %1").arg(c.code))) << ends[0].toStdString();
        app().stopRemoteDesktopSession();
    }
}

// Last: a failed restart ends the application's event loop.
TEST_F(RdpRestart, AGatewayThatDoesNotComeBackEndsTheViewerWithAFailureCode)
{
    startRdp(QStringLiteral("rdp://h:3389?server_id=s-1&proxyWS=wss://gw.example/ws"));
    ViewerApplication::rdpRestartProxyWaitMs = 200;
    QTimer::singleShot(0, &app(), [] { app().restartRdpSession(); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &app(), [] { QCoreApplication::exit(99); });
    guard.start(20000);
    EXPECT_EQ(app().exec(), 1);
    EXPECT_EQ(log("RDP restart failed: the gateway did not connect again in time").size(), 1);
    EXPECT_EQ(log("Show   MessageBox: The session could not be restarted").size(), 1);
    EXPECT_EQ(record.calls.count("rdp"), 0);
    QTest::qWait(20);
    EXPECT_EQ(restartWindow(), nullptr) << "a failed restart closes its window too";
}

int main(int argc, char **argv)
{
    ViewerParts parts;
    parts.proxy = std::make_unique<FakeProxy>();
    parts.spice = std::make_unique<viewertesting::IdleSpice>(false);
    parts.rdp = std::make_unique<FakeRdp>();
    parts.bus = std::make_unique<viewertesting::IdleBus>();
    return runViewerAppTests(argc, argv, CliSettings(), std::move(parts));
}
