// The session's windows against the SPICE library's scripted server, joined
// to a real session as the viewer joins them: the clipboard both ways under
// each policy (the server plays a guest agent that holds "guest text" and
// asks for whatever text the viewer offers), drops, and the statistics window.
#include "viewer_support.h"

#include "windows/filecopyprogress.h"
#include "windows/viewerclipboard.h"
#include "windows/vm_state_widget.h"

#include "qspicemainchannel.h"
#include "session_support.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>

#include <testkit/testkit.h>

#include <gtest/gtest.h>

#include <atomic>

using namespace viewer_test;
using session_test::ScriptedServer;

namespace {

int countIn(const std::string &haystack, const std::string &needle)
{
    int n = 0;
    for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1))
        n++;
    return n;
}

// What the viewer's agent messages look like in the server's report.
const char kClientRequest[] = "\"event\": \"agent\", \"type\": 8,";
const char kClientGrab[] = "\"event\": \"agent\", \"type\": 7,";
const char kHostTextHex[] = "686f73742074657874";  // "host text"

struct PolicyCase {
    const char *name;
    const char *direction;  // "enable-clipboard"; null: not given
    const char *restrict;   // "clipboard-filter-restrict"
    const char *filter;     // "clipboard-filter"
    bool toHost;
    bool toGuest;
};

const PolicyCase kPolicies[] = {
    {"no_policy", nullptr, nullptr, nullptr, true, true},
    {"both_ways", "1", nullptr, nullptr, true, true},
    {"guest_to_host", "2", nullptr, nullptr, true, false},
    {"host_to_guest", "3", nullptr, nullptr, false, true},
    {"none", "0", nullptr, nullptr, false, false},
    {"malformed_direction", "both", nullptr, nullptr, false, false},
    {"direction_out_of_range", "4", nullptr, nullptr, false, false},
    {"text_allowed", "1", "1", "1", true, true},
    {"images_only", "1", "1", "2", false, false},
    {"filter_lifted", "1", "1", "0", true, true},
    {"unknown_types_only", "1", "1", "7, x", false, false},
    {"restricted_without_filter", "1", "1", nullptr, false, false},
    {"restriction_off", "1", "0", "2", true, true},
};

class ClipboardPolicy : public ::testing::TestWithParam<PolicyCase> {};

} // namespace

TEST_P(ClipboardPolicy, CrossesBothWaysAsThePolicyAllows)
{
    const PolicyCase &c = GetParam();
    QClipboard *host = QGuiApplication::clipboard();
    host->clear();

    ScriptedServer server("clipboard", {"--linger", "30"});
    ASSERT_TRUE(server.ok()) << server.log();
    SettingsMap settings = connectSettings(server.port());
    if (c.direction)
        settings["kestravon"]["enable-clipboard"] = QLatin1String(c.direction);
    if (c.restrict)
        settings["kestravon"]["clipboard-filter-restrict"] = QLatin1String(c.restrict);
    if (c.filter)
        settings["kestravon"]["clipboard-filter"] = QLatin1String(c.filter);

    SessionRunner runner;
    QPointer<QSpiceMainChannel> main;
    std::atomic<bool> guestGrabbed{false};
    // As the viewer does it: on the GLib thread, before the channel reports anything.
    QObject::connect(
        runner.session(), &QSpiceSession::mainChannelCreated, runner.session(),
        [&](QSpiceMainChannel *channel) {
            ViewerClipboard::prepareChannel(channel, settings);
            QObject::connect(channel, &QSpiceMainChannel::mainClipboardSelectionGrabbed, channel,
                             [&](guint selection, gpointer, guint) {
                                 if (selection == 0)
                                     guestGrabbed = true;
                             });
            main = channel;
        },
        Qt::DirectConnection);
    runner.start();
    runner.open(settings);
    ASSERT_TRUE(waitFor([&] { return guestGrabbed.load(); })) << server.log() << logText();

    ViewerClipboard clipboard([](QWindow *) { return true; });
    clipboard.connectSpice(shareChannel(main.data()),
                           ViewerClipboard::directionOf(settings["kestravon"]["enable-clipboard"]));

    // Guest to host: the viewer loses the focus and fetches the guest's text.
    Q_EMIT clipboard.vmFocusedOut();
    if (c.toHost) {
        EXPECT_TRUE(waitFor([&] { return host->text() == QStringLiteral("guest text"); }))
            << server.report() << logText();
    }

    // Host to guest: the host clipboard changes and the viewer gets the focus.
    host->setText(QStringLiteral("host text"));
    Q_EMIT clipboard.vmFocusedIn();
    if (c.toGuest) {
        EXPECT_TRUE(waitFor([&] { return server.report().find(kHostTextHex) != std::string::npos; }))
            << server.report();
    }

    // What must not cross had its chance: both threads have run what was
    // queued and the messages had time to reach the server.
    runner.onGlib([] {});
    waitFor([] { return false; }, std::chrono::milliseconds(400));
    const std::string report = server.report();
    if (!c.toHost) {
        EXPECT_EQ(countIn(report, kClientRequest), 0) << report;
        EXPECT_EQ(host->text(), QStringLiteral("host text"));
    }
    if (!c.toGuest) {
        EXPECT_EQ(countIn(report, kClientGrab), 0) << report;
        EXPECT_EQ(report.find(kHostTextHex), std::string::npos) << report;
    }

    // Disconnecting tells the guest the host clipboard is gone.
    const int grabs = countIn(report, kClientGrab);
    clipboard.disconnectSpice();
    EXPECT_FALSE(clipboard.isConnected());
    runner.onGlib([] {});
    Q_EMIT clipboard.vmFocusedIn();
    runner.onGlib([] {});
    EXPECT_EQ(countIn(server.report(), kClientGrab), grabs) << "nothing offered once disconnected";
}

INSTANTIATE_TEST_SUITE_P(All, ClipboardPolicy, ::testing::ValuesIn(kPolicies),
                         [](const ::testing::TestParamInfo<PolicyCase> &info) { return std::string(info.param.name); });

TEST(ClipboardDrop, DroppedTextAndFilesReachTheGuest)
{
    testkit::TempDir dir("viewer-drop");
    const std::string file = dir.file("dropped.txt");
    testkit::writeFile(file, "dropped file");
    ScriptedServer server("xfer", {"--linger", "30"});
    ASSERT_TRUE(server.ok()) << server.log();
    const SettingsMap settings = connectSettings(server.port());
    SessionRunner runner;
    QPointer<QSpiceMainChannel> main;
    std::atomic<bool> agent{false};
    QObject::connect(
        runner.session(), &QSpiceSession::mainChannelCreated, runner.session(),
        [&](QSpiceMainChannel *channel) {
            ViewerClipboard::prepareChannel(channel, settings);
            QObject::connect(channel, &QSpiceMainChannel::mainAgentConnected, channel,
                             [&](bool connected, int caps) { agent = connected && caps != 0; });
            main = channel;
        },
        Qt::DirectConnection);
    runner.start();
    runner.open(settings);
    ASSERT_TRUE(waitFor([&] { return agent.load(); })) << server.log() << logText();

    ViewerClipboard clipboard([](QWindow *) { return false; });
    const auto handle = shareChannel(main.data());
    clipboard.connectSpice(handle, ViewerClipboard::BothWays);
    QPointer<FileCopyProgress> dialog;
    QObject::connect(&clipboard, &ViewerClipboard::fileCopyStarted, [&](FileCopyProgress *p) { dialog = p; });
    clipboard.dragUrls({QUrl::fromLocalFile(QString::fromStdString(file))});
    ASSERT_FALSE(dialog.isNull());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(waitFor([&] { return countIn(server.report(), "\"event\": \"xfer-done\"") == 1; }))
        << server.report() << logText();
    EXPECT_TRUE(waitFor([&] { return dialog.isNull(); })) << "the dialog goes when the copy is done";

    // Dropped text: offered to the guest as its clipboard.
    clipboard.dragText(QStringLiteral("host text"));
    EXPECT_TRUE(waitFor([&] { return countIn(server.report(), kClientGrab) >= 1; })) << server.report();

    // Once the GLib thread has let go of the wrapper (as it does before
    // deleting it), a drop no longer reaches it: no copy, no dialog.
    handle->close();
    dialog.clear();
    clipboard.dragUrls({QUrl::fromLocalFile(QString::fromStdString(file))});
    EXPECT_TRUE(dialog.isNull());
    runner.onGlib([] {});
    EXPECT_EQ(countIn(server.report(), "\"event\": \"xfer-done\""), 1) << server.report();
}

TEST(StatisticsWindowSession, ShowsTheChannelsOfARealSession)
{
    ScriptedServer server("agent", {"--linger", "30"});
    ASSERT_TRUE(server.ok()) << server.log();
    SessionRunner runner;
    VM_State_Widget window(false);
    QSpiceSession *session = runner.session();
    // As the viewer wires it: requests go to the GLib thread, answers come back.
    QObject::connect(&window, &VM_State_Widget::statisticRequested, session, [session] { session->requestStatistic(); });
    QObject::connect(session, &QSpiceSession::responseStatistic, &window, &VM_State_Widget::setStatistic);
    QObject::connect(session, &QSpiceSession::channelStateChanged, &window, &VM_State_Widget::channelStateChanged);
    runner.start();
    runner.open(connectSettings(server.port()));
    ASSERT_TRUE(waitFor([&] { return window.isRowActive(1, 0); })) << server.log() << logText();
    EXPECT_EQ(window.cellText(1, 0, VM_State_Widget::StatusColumn), QStringLiteral("ON"));

    window.startRefresh(VM_State_Mode::Statistics);
    // The main channel has read the server's messages: its traffic shows,
    // and the timer keeps asking.
    EXPECT_TRUE(waitFor([&] { return !window.cellText(1, 0, VM_State_Widget::TrafficColumn).isEmpty(); }))
        << logText();
    bool ok = false;
    window.cellText(1, 0, VM_State_Widget::TrafficColumn).split(QLatin1Char(' ')).value(0).toDouble(&ok);
    EXPECT_TRUE(ok) << window.cellText(1, 0, VM_State_Widget::TrafficColumn).toStdString();
    EXPECT_TRUE(window.isDataSeen()) << "the client wrote to the server";

    window.close();
    EXPECT_FALSE(window.isRefreshing());
}
