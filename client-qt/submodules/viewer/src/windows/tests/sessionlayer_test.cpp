// The SPICE session layer with a recording application side against the
// library's scripted SPICE server: the main channel's guest reports reach
// the host, the monitor window is handed to it, a resized window asks the
// guest agent for the monitor configuration computed from its screen, and
// the host's requests reach the channels.
#include "application/viewerparts.h"
#include "windows/monitorareaviewer.h"
#include "windows/monitorareaviewersmanager.h"
#include "windows/monitorareawidget.h"
#include "windows/spicesessionparts.h"

#include "monitor-manager.h"
#include "qspicesession.h"

#include <glib-object.h>

#include "pretty-toolbar.h"

#include "session_support.h"
#include "logfile_support.h"

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QDeadlineTimer>
#include <QScreen>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <testkit/testkit.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <regex>
#include <string>

using session_test::ScriptedServer;

namespace {

/** The layer's log lines, shown when a case fails. */
class TestLog : public kstvtesting::LogFile
{
public:
    static TestLog &instance()
    {
        static TestLog log;
        return log;
    }

private:
    TestLog()
        : kstvtesting::LogFile("kstv-layer-log", "viewer.log",
                               LOG_CRITICAL | LOG_ERROR | LOG_WARNING | LOG_INFO8 | LOG_INFO | LOG_DEBUG | LOG_INFO2048)
    {
    }
};

std::string viewerLog()
{
    return TestLog::instance().text().toStdString();
}

bool waitFor(const std::function<bool()> &done, int ms = 20000)
{
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

/** Every call the layer makes on its host, as a line of text. */
class RecordingHost : public SpiceSessionHost
{
public:
    QStringList calls;
    QWidget *window = nullptr;

    bool has(const QString &call) const { return calls.contains(call); }
    QString all() const { return calls.join(QLatin1Char('\n')); }

    void mainChannelCreated() override { calls << "main"; }
    void agentConnected(bool on) override { calls << QStringLiteral("agent:%1").arg(on); }
    void mainAgentConnected(bool on, int caps) override
    {
        calls << QStringLiteral("agent-caps:%1:%2").arg(on).arg(caps != 0);
    }
    void mainResponseTime(int t) override { calls << QStringLiteral("time:%1").arg(t); }
    void mainSetupTime(int t) override { calls << QStringLiteral("settime:%1").arg(t); }
    void mainSetupTimeFail(int code) override { calls << QStringLiteral("settimefail:%1").arg(code); }
    void mainResponseTimezone(const QString &name, const QString &abbr, int transition, int offset, int dst) override
    {
        calls << QStringLiteral("tz:%1/%2/%3/%4/%5").arg(name, abbr).arg(transition).arg(offset).arg(dst);
    }
    void mainSetupTimezone(int t, const QString &name, const QString &, int, int, int) override
    {
        calls << QStringLiteral("settz:%1/%2").arg(t).arg(name);
    }
    void mainSetupTimezoneFail(int code) override { calls << QStringLiteral("settzfail:%1").arg(code); }
    void mainLoginSessionNew(const QString &n, bool k, bool u) override { login("new", n, k, u); }
    void mainLoginSessionLock(const QString &n, bool k, bool u) override { login("lock", n, k, u); }
    void mainLoginSessionUnlock(const QString &n, bool k, bool u) override { login("unlock", n, k, u); }
    void mainLoginSessionRemoved(const QString &n, bool k, bool u) override { login("removed", n, k, u); }
    void connectInputsToWidget() override { calls << "inputs"; }
    void disconnectInputsFromWidget(int id) override { calls << QStringLiteral("inputs-gone:%1").arg(id); }
    void bindMonitorWindow(QWidget *w) override
    {
        calls << "window";
        window = w;
    }
    void reconnectionProcessStarted() override { calls << "reconnecting"; }
    void channelTcpConnectionEstablished(int type, int id, int, int, int port) override
    {
        calls << QStringLiteral("tcp:%1:%2:%3").arg(type).arg(id).arg(port > 0);
    }
    void connectionFailed(int event) override { calls << QStringLiteral("failed:%1").arg(event); }
    void sessionMessage(bool error, const QString &text) override
    {
        calls << QStringLiteral("%1:%2").arg(QLatin1String(error ? "error" : "info"), text);
    }
    void sessionEnded(SessionEnd how) override
    {
        calls << QStringLiteral("ended:%1").arg(how == SessionEnd::ByUser ? "user" : "failure");
    }

private:
    void login(const char *what, const QString &name, bool known, bool user)
    {
        calls << QStringLiteral("login-%1:%2/%3/%4").arg(QLatin1String(what), name).arg(known).arg(user);
    }
};

/**
 * The session's monitor model and windows as the application object makes
 * them, and its default placement (no saved layout): the windows are placed
 * on the screens 200 ms after the last one was made.
 */
class SessionDisplays
{
public:
    SessionDisplays()
    {
        connectMonitorWindows(monitors.get(), windows.get());
        m_placement.setSingleShot(true);
        m_placement.setInterval(200);
        QObject::connect(monitors.get(), &MonitorManager::monitorCreated, &m_placement, [this] { m_placement.start(); });
        QObject::connect(&m_placement, &QTimer::timeout, windows.get(), [this] {
            QVector<QRect> screens;
            for (QScreen *screen : QGuiApplication::screens())
                screens << screen->geometry();
            windows->placeMonitorsOnScreens(windows->getMonitorMapping(), screens);
        });
    }

    std::shared_ptr<MonitorManager> monitors = std::make_shared<MonitorManager>();
    std::shared_ptr<MonitorAreaViewersManager> windows = std::make_shared<MonitorAreaViewersManager>();

private:
    QTimer m_placement;
};

SpiceStart startFor(int port, RecordingHost *host, const SessionDisplays &displays)
{
    SpiceStart start;
    start.monitors = displays.monitors;
    start.windows = displays.windows;
    auto &v = start.settings[QStringLiteral("virt-viewer")];
    v[QStringLiteral("type")] = QStringLiteral("spice");
    v[QStringLiteral("host")] = QStringLiteral("127.0.0.1");
    v[QStringLiteral("port")] = QString::number(port);
    start.reconnectAttempts = 0;
    start.host = host;
    return start;
}

/** The monitors of the last agent monitor configuration the server saw: "WxH+X+Y" each. */
struct AgentMonitors
{
    std::vector<std::string> monitors;
    std::vector<std::string> millimetres;  // "WxH" each, when the configuration carries them
    std::vector<int> scales;               // percent each, when the configuration carries them
};

uint32_t le32(const std::string &hex, size_t byte)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--)
        v = (v << 8) | uint32_t(std::stoul(hex.substr(2 * (byte + size_t(i)), 2), nullptr, 16));
    return v;
}

uint32_t le16(const std::string &hex, size_t byte)
{
    return uint32_t(std::stoul(hex.substr(2 * (byte + 1), 2), nullptr, 16) << 8 |
                    std::stoul(hex.substr(2 * byte, 2), nullptr, 16));
}

AgentMonitors monitorsConfigOf(const std::string &payload)
{
    AgentMonitors out;
    if (payload.size() < 16)
        return out;
    const uint32_t count = le32(payload, 0);
    const uint32_t flags = le32(payload, 4);
    size_t at = 8;
    for (uint32_t i = 0; i < count && 2 * (at + 20) <= payload.size(); i++, at += 20) {
        out.monitors.push_back(std::to_string(le32(payload, at + 4)) + "x" + std::to_string(le32(payload, at)) + "+" +
                               std::to_string(int32_t(le32(payload, at + 12))) + "+" +
                               std::to_string(int32_t(le32(payload, at + 16))));
    }
    if (flags & 2) {  // physical sizes follow, height then width
        for (uint32_t i = 0; i < count && 2 * (at + 4) <= payload.size(); i++, at += 4)
            out.millimetres.push_back(std::to_string(le16(payload, at + 2)) + "x" + std::to_string(le16(payload, at)));
    }
    if (flags & 4) {  // then the scales
        for (uint32_t i = 0; i < count && 2 * (at + 4) <= payload.size(); i++, at += 4)
            out.scales.push_back(int(le32(payload, at)));
    }
    return out;
}

/** Every agent monitor configuration the server saw, in order. */
std::vector<AgentMonitors> monitorsConfigs(const std::string &report)
{
    static const std::regex line("\"event\": \"agent\", \"type\": 2, \"size\": (\\d+), \"payload\": \"([0-9a-f]*)\"");
    std::vector<AgentMonitors> out;
    for (auto it = std::sregex_iterator(report.begin(), report.end(), line); it != std::sregex_iterator(); ++it)
        out.push_back(monitorsConfigOf((*it)[2]));
    return out;
}

AgentMonitors lastMonitorsConfig(const std::string &report)
{
    const std::vector<AgentMonitors> all = monitorsConfigs(report);
    return all.empty() ? AgentMonitors() : all.back();
}

MonitorAreaViewer *monitorWindow()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *viewer = qobject_cast<MonitorAreaViewer *>(w))
            return viewer;
    }
    return nullptr;
}

/** The shown monitor window whose monitor area starts at guest column @p x. */
MonitorAreaViewer *monitorWindowAt(int x)
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        auto *viewer = qobject_cast<MonitorAreaViewer *>(w);
        if (viewer != nullptr && viewer->isVisible() && viewer->monitorWidget().mark() != 0 &&
            viewer->monitorWidget().getMonitorArea() == QRect(x, 0, 64, 64))
            return viewer;
    }
    return nullptr;
}

} // namespace

TEST(SpiceSessionLayer, GuestServiceReportsReachTheHostAndItsRequestsTheAgent)
{
    ScriptedServer server("orva-services", {"--orva", "--linger", "10"});
    ASSERT_TRUE(server.ok()) << server.log();
    RecordingHost host;
    SessionDisplays displays;
    std::unique_ptr<SpiceSessionLayer> layer = makeSpiceSessionLayer();
    // The application object answers the windows and ends the viewer: a
    // session does not start without it.
    EXPECT_FALSE(layer->start(startFor(server.port(), nullptr, displays)));
    // Nor without the windows the application object made for it.
    SpiceStart windowless = startFor(server.port(), &host, displays);
    windowless.windows.reset();
    EXPECT_FALSE(layer->start(windowless));
    windowless = startFor(server.port(), &host, displays);
    windowless.monitors.reset();
    EXPECT_FALSE(layer->start(windowless));
    SpiceStart start = startFor(server.port(), &host, displays);
    start.displayBandwidth = 300;
    ASSERT_TRUE(layer->start(start));
    ASSERT_TRUE(waitFor([&] { return host.has("login-removed:alice/1/1") && host.has("inputs"); })) << host.all().toStdString();
    EXPECT_NE(viewerLog().find("ViewerApplication:: 'display-bandwidth' set to: 300"), std::string::npos);
    for (const char *call : {"main", "agent-caps:1:1", "time:1234", "settime:1", "settimefail:7",
                             "tz:Europe/Berlin/CEST/1700000000/3600/1", "settz:100/Europe/Berlin", "settzfail:9"})
        EXPECT_TRUE(host.has(QLatin1String(call))) << call << "\n" << host.all().toStdString();
    EXPECT_TRUE(host.has("tcp:1:0:1")) << "the main channel's TCP connection is reported with its local port";
    EXPECT_TRUE(layer->hasMainChannel());
    EXPECT_TRUE(layer->hasInputs());
    EXPECT_TRUE(layer->hasOrvaExtension());
    EXPECT_EQ(layer->guestKeyModifiers() >= 0, true);

    // The host's requests go to the guest agent and the inputs channel.
    layer->setupSystemTime();
    EXPECT_TRUE(testkit::waitUntil([&] { return server.report().find("\"type\": 22, \"size\": 4") != std::string::npos; },
                                   std::chrono::seconds(10)));
    layer->inputsSetKeyLocks(4);
    EXPECT_TRUE(testkit::waitUntil(
        [&] { return server.report().find("\"channel_type\": 3, \"type\": 103") != std::string::npos; },
        std::chrono::seconds(10)))
        << "key modifiers message on the inputs channel\n" << server.report();
    layer->keyboardHasFocus();
    layer->guestSwitchKeyboardLayout(QStringLiteral("US"), QStringLiteral("us"));
    EXPECT_TRUE(testkit::waitUntil(
        [&] { return server.report().find("\"type\": 30, \"size\": 7, \"payload\": \"00020255537573\"") != std::string::npos; },
        std::chrono::seconds(10)))
        << server.report();
    layer->stop();
}

TEST(SpiceSessionLayer, ResizedWindowAsksTheGuestForTheMonitorConfigurationOfItsScreen)
{
    ScriptedServer server("display-agent", {"--linger", "30"});
    ASSERT_TRUE(server.ok()) << server.log();
    RecordingHost host;
    SessionDisplays displays;
    std::unique_ptr<SpiceSessionLayer> layer = makeSpiceSessionLayer();
    SpiceStart start = startFor(server.port(), &host, displays);
    start.hostName = QStringLiteral("Desk %d");
    ASSERT_TRUE(layer->start(start));

    // The display's mark shows the window, which the host was handed.
    ASSERT_TRUE(waitFor([&] {
        MonitorAreaViewer *w = monitorWindow();
        return w != nullptr && w->isVisible() && w->monitorWidget().mark() != 0 && host.has("main");
    })) << host.all().toStdString() << server.log() << viewerLog();
    MonitorAreaViewer *window = monitorWindow();
    EXPECT_EQ(host.window, window);
    // Its toolbar names the host, monitor 1: the name the server gave the session
    // ("script") wins over the start's.
    EXPECT_TRUE(waitFor([&] { return window->toolbar()->identifierAction()->text() == "VW identifier: script (1)"; }))
        << window->toolbar()->identifierAction()->text().toStdString();
    EXPECT_NE(viewerLog().find("[WARNING] ViewerApplication:: 'display-bandwidth' no limitation"), std::string::npos)
        << viewerLog();
    ASSERT_NE(window->windowHandle(), nullptr);
    EXPECT_TRUE(layer->haveWindow(window->windowHandle()));
    EXPECT_FALSE(layer->haveWindow(nullptr));

    // The guest has drawn. Its 64x64 monitor shows in a window as wide as the
    // toolbar, a width the guest is not asked for.
    ASSERT_TRUE(waitFor([&] { return server.report().find("display-sent") != std::string::npos; }))
        << server.report() << viewerLog();
    QCoreApplication::processEvents();
    // Wider than the floating toolbar, which is the window's minimum width.
    window->resize(722, 541);
    // 500 ms after the last resize the guest is asked for an even width.
    ASSERT_TRUE(waitFor([&] {
        const AgentMonitors m = lastMonitorsConfig(server.report());
        return !m.monitors.empty() && m.monitors[0].rfind("722x541", 0) == 0;
    })) << server.report() << viewerLog();
    // One monitor; the library's other slots go disabled (no size).
    const AgentMonitors sent = lastMonitorsConfig(server.report());
    ASSERT_FALSE(sent.monitors.empty());
    EXPECT_EQ(sent.monitors[0], "722x541+0+0");
    for (size_t i = 1; i < sent.monitors.size(); i++)
        EXPECT_EQ(sent.monitors[i].rfind("0x0+", 0), 0u) << i << ": " << sent.monitors[i];
    // Physical size: the monitor's share of its screen's millimetres, truncated.
    const QScreen *screen = window->screen();
    ASSERT_NE(screen, nullptr);
    const int mmH = int(541 * screen->physicalSize().height() / screen->geometry().height());
    const int mmW = int(722 * screen->physicalSize().width() / screen->geometry().width());
    ASSERT_EQ(sent.millimetres.size(), sent.monitors.size()) << server.report();
    EXPECT_EQ(sent.millimetres[0], std::to_string(mmW) + "x" + std::to_string(mmH));
    ASSERT_EQ(sent.scales.size(), sent.monitors.size());
    EXPECT_EQ(sent.scales[0], int(screen->devicePixelRatio() * 100));
    layer->stop();
}

TEST(SpiceSessionLayer, TwoWindowsResizedTogetherAskTheGuestForBothSizesInOneConfiguration)
{
    ScriptedServer server("display-agent-heads", {"--linger", "30"});
    ASSERT_TRUE(server.ok()) << server.log();
    RecordingHost host;
    SessionDisplays displays;
    std::unique_ptr<SpiceSessionLayer> layer = makeSpiceSessionLayer();
    SpiceStart start = startFor(server.port(), &host, displays);
    start.multimon = true;
    ASSERT_TRUE(layer->start(start));
    // The guest's two heads, one window each.
    ASSERT_TRUE(waitFor([&] {
        return monitorWindowAt(0) != nullptr && monitorWindowAt(64) != nullptr &&
               server.report().find("display-sent") != std::string::npos && host.has("main");
    })) << host.all().toStdString() << server.log() << viewerLog();
    MonitorAreaViewer *left = monitorWindowAt(0);
    MonitorAreaViewer *right = monitorWindowAt(64);
    // The heads are narrower than the toolbar: the windows take its width, which is not asked for.
    EXPECT_EQ(left->width(), left->minimumWidth());
    QTest::qWait(900);
    const size_t before = monitorsConfigs(server.report()).size();
    for (const AgentMonitors &sent : monitorsConfigs(server.report()))
        for (const std::string &m : sent.monitors)
            EXPECT_NE(m.rfind(std::to_string(left->minimumWidth()) + "x", 0), 0u) << m;

    const QSize leftSize(left->minimumWidth() + 40, 300), rightSize(left->minimumWidth() + 80, 320);
    left->resize(leftSize);
    right->resize(rightSize);
    auto sized = [](const std::string &monitor, const QSize &size) {
        return monitor.rfind(std::to_string(size.width()) + "x" + std::to_string(size.height()) + "+", 0) == 0;
    };
    ASSERT_TRUE(waitFor([&] { return monitorsConfigs(server.report()).size() > before; }))
        << server.report() << viewerLog();
    // The first configuration after the resizes has both sizes, and so has every later one.
    QTest::qWait(900);
    const std::vector<AgentMonitors> sent = monitorsConfigs(server.report());
    for (size_t i = before; i < sent.size(); i++) {
        ASSERT_GE(sent[i].monitors.size(), 2u) << server.report();
        EXPECT_TRUE(sized(sent[i].monitors[0], leftSize)) << i << ": " << sent[i].monitors[0];
        EXPECT_TRUE(sized(sent[i].monitors[1], rightSize)) << i << ": " << sent[i].monitors[1];
    }
    layer->stop();
}

// The client's Disconnect or a lost gateway can stop the session while it
// waits for the user's answer after its last reconnection attempt: released
// there, the session is deleted on its thread after the stop, and its
// channels may take their whole time to end there (here the session is held,
// so they take it all). The stop outlasts that, and the thread is never
// destroyed while it runs (Qt aborts the viewer then).
TEST(SpiceSessionLayer, StopWhileTheQuestionWaitsLetsTheChannelsEndBeforeTheThreadGoes)
{
    auto server = std::make_unique<ScriptedServer>("display-agent", std::vector<std::string>{"--linger", "60"});
    ASSERT_TRUE(server->ok()) << server->log();
    RecordingHost host;
    SessionDisplays displays;
    std::unique_ptr<SpiceSessionLayer> layer = makeSpiceSessionLayer();
    SpiceStart start = startFor(server->port(), &host, displays);
    start.reconnectAttempts = 1;
    GObject *held = nullptr;
    start.sessionCreated = [&held](QSpiceSession *session) {
        session->setStartReconnectionDelay(1);
        held = G_OBJECT(g_object_ref(session->session()));
    };
    // The log is the program's: what the earlier cases wrote stays in it.
    auto count = [](const std::string &text) {
        const std::string log = viewerLog();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    const size_t established = count("connection was established first time");
    const size_t drained = count("the session's channels did not end in time");
    const size_t lateThreads = count("the GLib thread did not end in time");
    ASSERT_TRUE(layer->start(start));
    ASSERT_TRUE(waitFor([&] { return host.has("main") && count("connection was established first time") > established; }))
        << host.all().toStdString() << viewerLog();

    // The server goes; the one attempt fails and the question shows (its own
    // event loop). The stop comes while it is shown, then the user closes it.
    bool stopped = false;
    QTimer whileAsked;
    QObject::connect(&whileAsked, &QTimer::timeout, [&] {
        // The reconnect window is modal too: the question is the other one.
        QWidget *question = QApplication::activeModalWidget();
        if (stopped || question == nullptr || question->inherits("ReconnectWindow"))
            return;
        stopped = true;
        layer->stop();
        question->close();
    });
    whileAsked.start(50);
    server.reset();
    ASSERT_TRUE(waitFor([&] { return stopped; }, 60000)) << viewerLog();
    whileAsked.stop();
    EXPECT_NE(viewerLog().find("[spice session] all reconnect attempts (1) failed"), std::string::npos) << viewerLog();
    // The channels' whole time passed on the thread, and the viewer lives on.
    EXPECT_TRUE(waitFor([&] { return count("the session's channels did not end in time") > drained; }, 10000))
        << viewerLog();
    QTest::qWait(500);
    EXPECT_EQ(count("the GLib thread did not end in time"), lateThreads) << viewerLog();
    g_object_unref(held);
}

// The reconnect window's Cancel crossing a successful reconnection, in both orders as the
// user's click and the session's success meet: the Cancel taken while the attempt was
// under way (the session counted it, then made the connection all the same and spent it),
// or pressed as the connection was made, before the window heard of it. The session goes
// on either way, so the Cancel is not the user's answer to a later end: the server then
// ends the session without fallback (the disconnect reason that forbids reconnecting) and
// goes, and the layer reports the failure, not the user's end.
TEST(SpiceSessionLayer, ACancelThatCrossedTheReconnectionLeavesALaterEndAFailure)
{
    enum class Cancel { DuringTheAttempt, AsTheConnectionIsMade };
    for (const Cancel order : {Cancel::DuringTheAttempt, Cancel::AsTheConnectionIsMade}) {
        SCOPED_TRACE(order == Cancel::DuringTheAttempt ? "during the attempt" : "as the connection is made");
        auto server = std::make_unique<ScriptedServer>("display-agent", std::vector<std::string>{"--linger", "300"});
        ASSERT_TRUE(server->ok()) << server->log();
        const int port = server->port();
        RecordingHost host;
        SessionDisplays displays;
        std::unique_ptr<SpiceSessionLayer> layer = makeSpiceSessionLayer();
        SpiceStart start = startFor(port, &host, displays);
        start.reconnectAttempts = 60;
        QSpiceSession *session = nullptr;
        std::atomic<int> opened{0};
        std::atomic<bool> cancelled{false};
        // The user's click on the reconnect window's Cancel, on the GUI thread, while the
        // session's thread waits for it at the chosen point.
        auto clickCancel = [&] {
            QMetaObject::invokeMethod(
                qApp,
                [&] {
                    for (QWidget *w : QApplication::topLevelWidgets())
                        if (w->inherits("ReconnectWindow"))
                            QMetaObject::invokeMethod(w, "clickCancelButton");
                    cancelled = true;
                },
                Qt::BlockingQueuedConnection);
        };
        start.sessionCreated = [&](QSpiceSession *s) {
            session = s;
            s->setStartReconnectionDelay(1);
            // The main channel's opening is announced before the session takes it for the
            // reconnection's success; the success itself after the session spent a Cancel.
            QObject::connect(s, &QSpiceSession::channelStateChanged, s,
                             [&, order](int type, int, bool isOpen) {
                                 if (type == 1 && isOpen && ++opened == 2 && order == Cancel::DuringTheAttempt)
                                     clickCancel();
                             },
                             Qt::DirectConnection);
            QObject::connect(s, &QSpiceSession::reconnectSuccess, s,
                             [&, order] {
                                 if (order == Cancel::AsTheConnectionIsMade)
                                     clickCancel();
                             },
                             Qt::DirectConnection);
        };
        const size_t logStart = viewerLog().size();
        auto logSince = [&] { return viewerLog().substr(std::min(logStart, viewerLog().size())); };
        ASSERT_TRUE(layer->start(start));
        ASSERT_TRUE(waitFor([&] { return host.has("main") && opened.load() == 1; })) << host.all().toStdString();

        // The server goes and comes back on its port: the reconnection succeeds, the Cancel
        // crossing it.
        server.reset();
        ASSERT_TRUE(waitFor([&] { return host.has("reconnecting"); }, 60000)) << logSince();
        server = std::make_unique<ScriptedServer>(
            "display-agent", std::vector<std::string>{"--linger", "300", "--port", std::to_string(port)});
        ASSERT_TRUE(server->ok()) << server->log();
        ASSERT_TRUE(waitFor([&] { return cancelled.load(); }, 90000)) << logSince();
        ASSERT_TRUE(waitFor([&] { return logSince().find("connection was established again") != std::string::npos; },
                            60000))
            << logSince();
        // The session went on: the Cancel was spent, not taken as the end.
        QTest::qWait(0);
        EXPECT_FALSE(host.all().contains("ended:")) << host.all().toStdString();

        // The server ends the session, forbidding a fallback (as its disconnect reason
        // does), and goes.
        session->setFallbackImpossible();
        server.reset();
        ASSERT_TRUE(waitFor([&] { return host.all().contains("ended:"); }, 60000))
            << host.all().toStdString() << logSince();
        EXPECT_TRUE(host.has("ended:failure")) << host.all().toStdString() << logSince();
        EXPECT_FALSE(host.has("ended:user")) << host.all().toStdString();
        EXPECT_TRUE(host.all().contains("reconnection is not allowed")) << host.all().toStdString();
        layer->stop();
    }
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The SPICE library belongs to the session's GLib thread alone, as in the
    // viewer: Qt's GLib event dispatcher would iterate the default GLib context
    // on this thread too, and the channels' callbacks would race with it.
    setenv("QT_NO_GLIB", "1", 1);
    // A runtime folder of its own, so that Qt does not make one in the temporary folder.
    QTemporaryDir runtimeHome;
    if (!getenv("XDG_RUNTIME_DIR"))
        setenv("XDG_RUNTIME_DIR", qPrintable(runtimeHome.path()), 1);
    QApplication app(argc, argv);
    TestLog::instance().mark();
    return RUN_ALL_TESTS();
}
