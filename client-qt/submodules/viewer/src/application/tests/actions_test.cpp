// The viewer's shared actions joined to the application object's session:
// "Channel status..." and "Session statistics..." open the statistics window
// in its two modes, "Clipboard" shares the clipboard or stops sharing it,
// "Transfer file to VW..." copies files in (SPICE and RDP); once per session,
// and not while the broker's policy forbids them. Over recording SPICE and
// RDP parts; one application object per process.
#include "viewerapp_testmain.h"
#include "idle_parts.h"
#include "viewertesting_support.h"

#include "application/viewerapplication.h"
#include "application/viewerparts.h"
#include "windows/vieweractions.h"

#include <QAction>

#include <memory>

using viewertesting::TestLog;
using Action = ViewerActions::Action;

namespace {

struct Record
{
    QStringList calls;
    SpiceSessionHost *host = nullptr;
};
Record record;

class RecordingSpice : public SpiceSessionLayer
{
public:
    bool start(const SpiceStart &s) override
    {
        record.host = s.host;
        return true;
    }
    void stop() override { record.calls << "stop"; }
    bool hasMainChannel() const override { return true; }
    void showStateWindow(int mode) override { record.calls << QStringLiteral("state:%1").arg(mode); }
    void setClipboardShared(bool shared) override { record.calls << (shared ? "clipboard:on" : "clipboard:off"); }
    void copyFilesToGuest() override { record.calls << "copy-files"; }
};

RdpEngine::Events rdpEvents;

class RecordingRdp : public RdpEngine
{
public:
    bool start(const QString &, const CliSettings &) override { return true; }
    void stop() override {}
    void setEvents(Events events) override { rdpEvents = std::move(events); }
    void setClipboardShared(bool shared) override { record.calls << (shared ? "rdp-clipboard:on" : "rdp-clipboard:off"); }
    void copyFilesToGuest() override { record.calls << "rdp-copy-files"; }
};



ViewerApplication &app() { return *ViewerApplication::instance(); }
QAction *action(Action which) { return ViewerActions::instance()->action(which); }

class SessionActions : public ::testing::Test
{
protected:
    void SetUp() override
    {
        record = Record();
        TestLog::instance().mark();
    }
    void TearDown() override { app().stopRemoteDesktopSession(); }

    /** A SPICE session whose main channel is up; @p policy adds "kestravon" keys. */
    void startSpice(const QMap<QString, QString> &policy = {})
    {
        SettingsMap s;
        s["virt-viewer"]["type"] = "spice";
        s["virt-viewer"]["host"] = "spice.example";
        s["virt-viewer"]["port"] = "5900";
        for (auto it = policy.cbegin(); it != policy.cend(); ++it)
            s["kestravon"][it.key()] = it.value();
        app().setSessionType(SESSION_SPICE);
        app().setSettingsSpiceOrva(s);
        app().startApp();
        ASSERT_NE(record.host, nullptr);
        record.host->mainChannelCreated();
    }
    QStringList log(const QString &needle) const { return TestLog::instance().lines(needle); }
};

} // namespace

TEST_F(SessionActions, ReachTheSessionsWindowsOncePerSession)
{
    startSpice();
    // The clipboard is shared as the (checked) action says when the main channel comes.
    EXPECT_EQ(record.calls, QStringList{"clipboard:on"});
    // A reconnection's main channel does not join the actions a second time.
    record.host->mainChannelCreated();
    record.calls.clear();

    ASSERT_TRUE(action(Action::ChannelStatus)->isEnabled());
    ASSERT_TRUE(action(Action::SessionStatistics)->isEnabled());
    action(Action::ChannelStatus)->trigger();
    action(Action::SessionStatistics)->trigger();
    action(Action::TransferFileTo)->trigger();
    ASSERT_TRUE(action(Action::Clipboard)->isChecked());
    action(Action::Clipboard)->trigger();  // unchecked by the user
    action(Action::Clipboard)->trigger();  // and checked again
    EXPECT_EQ(record.calls, (QStringList{"state:0", "state:1", "copy-files", "clipboard:off", "clipboard:on"}));

    // After the session the actions are let go, the statistics ones switched off.
    app().stopRemoteDesktopSession();
    record.calls.clear();
    EXPECT_FALSE(action(Action::ChannelStatus)->isEnabled());
    EXPECT_FALSE(action(Action::SessionStatistics)->isEnabled());
    action(Action::TransferFileTo)->trigger();
    action(Action::Clipboard)->trigger();
    EXPECT_TRUE(record.calls.isEmpty()) << record.calls.join(',').toStdString();
    action(Action::Clipboard)->setChecked(true);
}

TEST_F(SessionActions, PolicyThatForbidsThemKeepsThemOff)
{
    startSpice({{"enable-clipboard", "0"}, {"enable-filecopy", "0"}});
    EXPECT_EQ(record.calls, QStringList{"clipboard:off"});
    EXPECT_FALSE(action(Action::Clipboard)->isEnabled());
    EXPECT_FALSE(action(Action::TransferFileTo)->isEnabled());
    record.calls.clear();
    // Asked for directly (not through the disabled actions): still refused.
    app().copyFiles();
    app().spiceConnectClipboard();
    EXPECT_TRUE(record.calls.isEmpty()) << record.calls.join(',').toStdString();
    EXPECT_EQ(log("file transfer to the guest: not allowed").size(), 1);
    EXPECT_EQ(log("clipboard sharing: not allowed").size(), 1);
    // The statistics have no policy.
    action(Action::ChannelStatus)->trigger();
    EXPECT_EQ(record.calls, QStringList{"state:0"});
}

TEST_F(SessionActions, NextSessionWithoutThePolicyHasThemBack)
{
    startSpice({{"enable-clipboard", "1"}});
    EXPECT_EQ(record.calls, QStringList{"clipboard:on"});
    EXPECT_TRUE(action(Action::TransferFileTo)->isEnabled());
    action(Action::TransferFileTo)->trigger();
    EXPECT_EQ(record.calls, (QStringList{"clipboard:on", "copy-files"}));
}

TEST_F(SessionActions, AnRdpSessionHasNoStatisticsWindow)
{
    startSpice();
    app().stopRemoteDesktopSession();
    app().setSessionType(SESSION_RDP);
    app().setSettingsSourceRdp(QStringLiteral("rdp://h:3389"));
    app().startApp();
    EXPECT_FALSE(action(Action::ChannelStatus)->isEnabled());
    EXPECT_FALSE(action(Action::SessionStatistics)->isEnabled());
    record.calls.clear();
    app().stateWidgetShowStatus();
    EXPECT_TRUE(record.calls.isEmpty());
}

TEST_F(SessionActions, RdpClipboardActionsFollowTheConnectionsChannel)
{
    app().setSessionType(SESSION_RDP);
    app().setSettingsSourceRdp(QStringLiteral("rdp://h:3389"));
    app().startApp();
    ASSERT_TRUE(rdpEvents.clipboardChanged);
    // No channel yet: nothing to share.
    EXPECT_FALSE(action(Action::Clipboard)->isEnabled());
    EXPECT_FALSE(action(Action::Clipboard)->isChecked());
    EXPECT_EQ(action(Action::Clipboard)->toolTip(), "Restricted by policy");
    EXPECT_FALSE(action(Action::TransferFileTo)->isEnabled());

    rdpEvents.clipboardChanged(true, true, true);
    EXPECT_TRUE(action(Action::Clipboard)->isEnabled());
    EXPECT_TRUE(action(Action::Clipboard)->isChecked());
    EXPECT_NE(action(Action::Clipboard)->toolTip(), "Restricted by policy");
    EXPECT_TRUE(action(Action::TransferFileTo)->isEnabled());
    action(Action::Clipboard)->trigger();
    action(Action::Clipboard)->trigger();
    action(Action::TransferFileTo)->trigger();
    EXPECT_EQ(record.calls, (QStringList{"rdp-clipboard:off", "rdp-clipboard:on", "rdp-copy-files"}));

    // Server to host only: nothing may be sent in.
    record.calls.clear();
    rdpEvents.clipboardChanged(true, false, true);
    EXPECT_TRUE(action(Action::Clipboard)->isEnabled());
    EXPECT_FALSE(action(Action::TransferFileTo)->isEnabled());
    app().copyFiles();
    EXPECT_TRUE(record.calls.isEmpty());

    // A connection made again while the user has sharing off: usable, not ticked.
    rdpEvents.clipboardChanged(true, true, false);
    EXPECT_TRUE(action(Action::Clipboard)->isEnabled());
    EXPECT_FALSE(action(Action::Clipboard)->isChecked());

    rdpEvents.clipboardChanged(false, false, false);
    EXPECT_FALSE(action(Action::Clipboard)->isEnabled());
    EXPECT_FALSE(action(Action::Clipboard)->isChecked());
    EXPECT_EQ(action(Action::Clipboard)->toolTip(), "Restricted by policy");
    app().stopRemoteDesktopSession();
    action(Action::Clipboard)->trigger();
    EXPECT_TRUE(record.calls.isEmpty()) << record.calls.join(',').toStdString();
}

int main(int argc, char **argv)
{
    ViewerParts parts;
    parts.proxy = std::make_unique<viewertesting::IdleProxy>();
    parts.spice = std::make_unique<RecordingSpice>();
    parts.rdp = std::make_unique<RecordingRdp>();
    parts.bus = std::make_unique<viewertesting::IdleBus>();
    return runViewerAppTests(argc, argv, CliSettings(), std::move(parts));
}
