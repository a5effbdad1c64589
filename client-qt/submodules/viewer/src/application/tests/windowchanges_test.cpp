// A monitor window looked at right after each change of its state, with nothing in between that
// would place it again: started as a window or in full screen, full screen and back, dragged by
// its title bar to the other screen, placed by a mapping. After each change the window's frame,
// title bar included, as the X server has it, lies on the screen it belongs on (a window back from
// full screen where its frame was before, as large), and the remote side was last asked for the size the
// window shows (the screen's in full screen). For a SPICE session against the scripted SPICE
// server (its guest agent records the monitor configurations) and an RDP session against the
// scripted RDP server (its display control channel records the layouts), on two 800x600 screens
// (a nested Xephyr joined by Xinerama, under openbox), both at Qt's plain ratio and with the first
// at twice the pixels. One application object per process: each row runs in a process of its own.
#include "viewerapp_testmain.h"
#include "viewertesting_support.h"

#include "application/viewerapplication.h"
#include "application/viewerparts.h"
#include "hidpi-helper.h"
#include "rdp_test_server.h"
#include "session_support.h"
#include "testing/eventwait.h"
#include "testing/xframe_support.h"
#include "windows/monitorareaviewer.h"
#include "windows/monitorareawidget.h"
#include "windows/vieweractions.h"

#include <QAction>
#include <QScreen>
#include <QWindow>

#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using rdptest::RdpTestServer;
using session_test::ScriptedServer;
using viewertesting::TestLog;
using Action = ViewerActions::Action;
using namespace std::chrono_literals;

namespace {

ViewerApplication &app() { return *ViewerApplication::instance(); }

/** The protocol of the inner run ("spice" or "rdp"); empty in the outer run. */
std::string innerProtocol()
{
    return qEnvironmentVariable("KSTV_WINDOWCHANGES_INNER").toStdString();
}

// A window manager answers within moments, a loaded machine (eight such runs, a sanitizer build)
// within seconds; a session's start takes longer there.
constexpr int kChangeMs = 60000;
constexpr int kStartMs = 120000;

// Waits as the viewer's event loop would run, deleting what was deleted later (a finished look
// at a window's placement among them).
bool waitFor(const std::function<bool()> &condition, int ms = kChangeMs)
{
    return kstvtesting::waitFor(condition, ms, kstvtesting::DeferredDeletes::Done);
}

uint32_t le32(const std::string &hex, size_t byte)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--)
        v = (v << 8) | uint32_t(std::stoul(hex.substr(2 * (byte + size_t(i)), 2), nullptr, 16));
    return v;
}

std::string text(const QSize &s)
{
    return s.isValid() ? std::to_string(s.width()) + "x" + std::to_string(s.height()) : "nothing";
}

std::string text(const QRect &r)
{
    return std::to_string(r.width()) + "x" + std::to_string(r.height()) + "+" + std::to_string(r.x()) + "+" +
           std::to_string(r.y());
}

/** One session of either protocol, against its scripted server: what the window's remote side was
 *  asked for. */
class Remote
{
public:
    virtual ~Remote() = default;
    /** Starts the server and the viewer's session on it. */
    virtual bool start(bool fullScreen) = 0;
    /** The size of the first monitor the remote side was last asked for; invalid while none. */
    virtual QSize lastAsked() const = 0;
    /** What the server says, for failure messages. */
    virtual std::string log() const = 0;
};

class SpiceRemote : public Remote
{
public:
    explicit SpiceRemote(const QString &serverId) : m_serverId(serverId) {}
    bool start(bool fullScreen) override
    {
        m_server = std::make_unique<ScriptedServer>(
            "display-agent", std::vector<std::string>{"--linger", "600", "--primary-size", "640x480"});
        if (!m_server->ok())
            return false;
        SettingsMap settings;
        settings["virt-viewer"]["type"] = "spice";
        settings["virt-viewer"]["host"] = "127.0.0.1";
        settings["virt-viewer"]["port"] = QString::number(m_server->port());
        if (fullScreen)
            settings["virt-viewer"]["fullscreen"] = "1";
        settings["kestravon"]["server-id"] = m_serverId;
        settings["kestravon"]["reconnectionAttempts"] = "0";
        app().setSessionType(SESSION_SPICE);
        app().setSettingsSpiceOrva(settings);
        app().startApp();
        return true;
    }
    QSize lastAsked() const override
    {
        // The guest agent's monitor configurations (VDAgentMonitorsConfig): the first monitor's
        // height and width follow the count and the flags.
        static const std::regex line("\"event\": \"agent\", \"type\": 2, \"size\": (\\d+), \"payload\": \"([0-9a-f]*)\"");
        const std::string report = m_server ? m_server->report() : std::string();
        QSize last;
        for (auto it = std::sregex_iterator(report.begin(), report.end(), line); it != std::sregex_iterator(); ++it) {
            const std::string payload = (*it)[2];
            if (payload.size() >= 2 * 28)
                last = QSize(int(le32(payload, 12)), int(le32(payload, 8)));
        }
        return last;
    }
    std::string log() const override { return m_server ? m_server->log() : std::string(); }

private:
    QString m_serverId;
    std::unique_ptr<ScriptedServer> m_server;
};

class RdpRemote : public Remote
{
public:
    explicit RdpRemote(const QString &serverId) : m_serverId(serverId) {}
    bool start(bool fullScreen) override
    {
        if (!m_server.start())
            return false;
        m_server.exportClientEnvironment();
        app().setSessionType(SESSION_RDP);
        app().setSettingsSourceRdp(
            QStringLiteral("rdp://127.0.0.1:%1?server_id=%2&/sec=tls&/dynamic-resolution&workplaceName=Desk%3")
                .arg(m_server.port())
                .arg(m_serverId, fullScreen ? QStringLiteral("&/f") : QString()));
        app().startApp();
        return true;
    }
    QSize lastAsked() const override
    {
        const auto layouts = m_server.disp().layouts();
        if (layouts.empty() || layouts.back().empty())
            return QSize();
        return QSize(int(layouts.back()[0].width), int(layouts.back()[0].height));
    }
    std::string log() const override { return std::string(); }
    ~RdpRemote() override { m_server.stop(); }

private:
    QString m_serverId;
    mutable RdpTestServer m_server;  // its records are read through non-const hooks
};

/** The session's monitor window once it shows the remote monitor. */
MonitorAreaViewer *monitorWindow()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *window = qobject_cast<MonitorAreaViewer *>(widget))
            if (window->isVisible() && window->monitorWidget().mark() != 0)
                return window;
    return nullptr;
}

/** A top-level window as the X server has it: the window itself and its frame, in root pixels. */
struct XWindow
{
    QRect inside;
    QRect frame;         ///< the window alone while the window manager gives it no frame
    bool framed = false; ///< the window manager gives it a frame with a title bar
};

bool readXWindow(const QWidget *window, XWindow *out)
{
    testkit::WindowFrame frame;
    if (window == nullptr || !window->isVisible() || !testkit::readWindowFrame(window->winId(), &frame))
        return false;
    std::string info;
    if (testkit::runProgram({"xwininfo", "-id", std::to_string(window->winId())}, &info, 20s) != 0)
        return false;
    auto field = [&info](const std::string &name) {
        const size_t at = info.find(name + ":");
        return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + name.size() + 1);
    };
    out->inside = QRect(field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"));
    out->frame = QRect(frame.x, frame.y, frame.width, frame.height);
    out->framed = frame.framed && out->frame.top() < out->inside.top();
    return true;
}

/** Screen @p index (0 the left one) in the X server's pixels. */
QRect screenRect(int index)
{
    return kstvtesting::deviceRectOf(QGuiApplication::screens().at(index));
}

/** The frame @p f lies on @p screen: wholly, or, along a side longer than the screen's, from its edge.
 *  On a screen Qt places windows on in steps of @p step pixels, from within a step of the edge. */
bool liesOn(const QRect &f, const QRect &screen, int step = 1)
{
    if (step > 1) {
        auto along = [step](int start, int length, int screenStart, int screenLength) {
            if (length > screenLength - (step - 1))
                return start >= screenStart && start < screenStart + step;
            return start >= screenStart && start + length <= screenStart + screenLength;
        };
        return along(f.x(), f.width(), screen.x(), screen.width()) &&
               along(f.y(), f.height(), screen.y(), screen.height());
    }
    testkit::WindowFrame frame;
    frame.x = f.x(), frame.y = f.y(), frame.width = f.width(), frame.height = f.height();
    return frame.liesOn(screen.x(), screen.y(), screen.width(), screen.height());
}

/** What a change should leave. */
struct Expected
{
    enum class Where
    {
        Corner,      ///< a window, its frame at the corner of the screen
        OnScreen,    ///< a window, its frame on the screen
        At,          ///< a window, its frame where it was before the window went full screen (as large)
        FullScreen,  ///< covering the screen
    } where;
    int screen;  ///< 0: the left one
    enum class Ask
    {
        Unchanged,  ///< nothing new asked of the remote side (or at most what it was asked last)
        Shown,      ///< the size the window shows, in device pixels (an even width)
    } ask;
};

/** The session of a run: its window, what the remote side was asked, the frame before full screen. */
struct WindowRun
{
    std::unique_ptr<Remote> remote;
    MonitorAreaViewer *window = nullptr;
    QRect frameBefore;  ///< the window's frame before it last went full screen
    bool sizedBefore = false;  ///< the frame's size counts too: not a drag's (the window sizes itself there)
    QSize askedBefore;  ///< what the remote side was asked last before the change

    std::string describe() const
    {
        XWindow x;
        std::string seen = window == nullptr ? "no window" : !readXWindow(window, &x) ? "not read"
                                                         : "frame " + text(x.frame) + (x.framed ? "" : " (unframed)") +
                                                               " window " + text(x.inside);
        if (window != nullptr) {
            seen += std::string(window->isFullScreen() ? " full screen" : "") +
                    (window->isMinimized() ? " minimised" : "") + " widget " + text(window->monitorWidget().size()) +
                    " monitor " + text(window->monitorWidget().getMonitorArea().size());
        }
        return seen + "; asked " + text(remote->lastAsked()) + " (before: " + text(askedBefore) + ")";
    }
};

/** The size the window shows, in the device pixels of its screen, as a resize asks for it. */
QSize shownDevice(MonitorAreaViewer *w)
{
    const QSize device = HiDpi::deviceSize(&w->monitorWidget());
    return QSize(device.width() - device.width() % 2, device.height());
}

/** Whether the window is where @p e says, as the X server has it. */
bool placed(WindowRun &run, const Expected &e, XWindow *seen)
{
    MonitorAreaViewer *w = run.window;
    // Settled: the viewer looks at a window it placed until the window manager has it where asked.
    if (w == nullptr || !w->findChildren<QObject *>(QStringLiteral("kstv-placement-check")).isEmpty() ||
        !readXWindow(w, seen))
        return false;
    const QRect screen = screenRect(e.screen);
    if (e.where == Expected::Where::FullScreen)
        return w->isFullScreen() && seen->inside == screen;
    if (w->isFullScreen() || w->isMinimized() || !seen->framed)
        return false;
    // Qt has the window on that screen too (it sizes the window for its screen once it has it there).
    if (w->windowHandle()->screen() != QGuiApplication::screens().at(e.screen))
        return false;
    switch (e.where) {
    case Expected::Where::Corner:
        return kstvtesting::frameAtCornerOf(w, QGuiApplication::screens().at(e.screen));
    case Expected::Where::OnScreen:
        return liesOn(seen->frame, screen);
    case Expected::Where::At: {
        // Where it was (a frame wider than its screen where the user dropped it, partly beside it),
        // back from full screen at the size it had. On a screen of twice the pixels Qt places and
        // sizes a window in steps of two.
        const int step = int(QGuiApplication::screens().at(e.screen)->devicePixelRatio());
        const QPoint off = seen->frame.topLeft() - run.frameBefore.topLeft();
        const QSize grown = seen->frame.size() - run.frameBefore.size();
        const bool sized = !run.sizedBefore || (std::abs(grown.width()) < step && std::abs(grown.height()) < step);
        return (liesOn(run.frameBefore, screen) ? liesOn(seen->frame, screen, step) : true) && off.x() >= 0 &&
               off.x() < step && off.y() >= 0 && off.y() < step && sized;
    }
    case Expected::Where::FullScreen:
        break;
    }
    return false;
}

/** Whether the remote side was last asked for what @p e says. */
bool asked(WindowRun &run, const Expected &e)
{
    const QSize last = run.remote->lastAsked();
    if (e.where == Expected::Where::FullScreen)
        return last == screenRect(e.screen).size() ||
               (!last.isValid() && run.window->monitorWidget().getMonitorArea().size() == screenRect(e.screen).size());
    if (e.ask == Expected::Ask::Unchanged)
        return last == run.askedBefore;
    return last == shownDevice(run.window);
}

/** A change, then the window looked at, once, as it lands. */
struct Change
{
    const char *name;
    std::function<void(WindowRun &)> act;
    Expected expected;
};

/** Drags the window by the middle of its title bar by @p by (root pixels), as a user does: one press,
 *  the pointer moved in two steps (the first past openbox's drag threshold), one release. */
void drag(MonitorAreaViewer *w, const QPoint &by)
{
    XWindow x;
    ASSERT_TRUE(readXWindow(w, &x) && x.framed);
    const QPoint title(x.frame.center().x(), (x.frame.top() + x.inside.top()) / 2);
    const QPoint step = title + QPoint(by.x() > 0 ? 10 : by.x() < 0 ? -10 : 0, by.y() > 0 ? 10 : by.y() < 0 ? -10 : 0);
    const QPoint to = title + by;
    auto run = [](const std::vector<std::string> &argv) { ASSERT_EQ(testkit::runProgram(argv, nullptr, 20s), 0); };
    run({"xdotool", "mousemove", std::to_string(title.x()), std::to_string(title.y())});
    run({"xdotool", "mousedown", "1"});
    run({"xdotool", "mousemove", std::to_string(step.x()), std::to_string(step.y())});
    run({"xdotool", "mousemove", std::to_string(to.x()), std::to_string(to.y())});
    run({"xdotool", "mouseup", "1"});
}

void fullScreen(WindowRun &run)
{
    XWindow x;
    ASSERT_TRUE(readXWindow(run.window, &x) && x.framed) << run.describe();
    run.frameBefore = x.frame;
    run.sizedBefore = true;
    ViewerActions::instance()->action(Action::FullScreen)->trigger();
}

void windowMode(WindowRun &)
{
    ViewerActions::instance()->action(Action::ExitFullScreen)->trigger();
}

/** Starts @p run's session and goes through @p changes, each looked at as it lands. */
void runChanges(WindowRun &run, bool startFullScreen, const Expected &started, const std::vector<Change> &changes)
{
    ASSERT_TRUE(run.remote->start(startFullScreen)) << run.remote->log();
    ASSERT_TRUE(waitFor([&] { return (run.window = monitorWindow()) != nullptr; }, kStartMs))
        << run.remote->log() << TestLog::instance().text().toStdString();
    // The window's first place: the default placement for a window, full screen when asked.
    XWindow seen;
    {
        SCOPED_TRACE(startFullScreen ? "started in full screen" : "started in a window");
        ASSERT_TRUE(waitFor([&] {
            // The viewer's own placement after the connection is over (it would undo a change made before).
            return placed(run, started, &seen) &&
                   TestLog::instance().text().contains(
                       startFullScreen ? QLatin1String("ViewerApplication: switch to full screen mode")
                                       : QLatin1String("apply default monitors placement"));
        }, kStartMs)) << run.describe() << "\n" << TestLog::instance().text().toStdString();
        // Started as a window sized for its monitor: nothing asked, or the monitor's own size.
        ASSERT_TRUE(waitFor([&] {
            const QSize last = run.remote->lastAsked();
            return startFullScreen ? asked(run, started)
                                   : !last.isValid() || last == run.window->monitorWidget().getMonitorArea().size();
        })) << run.describe();
    }
    for (const Change &change : changes) {
        SCOPED_TRACE(change.name);
        run.askedBefore = run.remote->lastAsked();
        change.act(run);
        if (::testing::Test::HasFatalFailure())
            return;
        ASSERT_TRUE(waitFor([&] { return placed(run, change.expected, &seen); }))
            << run.describe() << "\n" << TestLog::instance().text().toStdString();
        ASSERT_TRUE(waitFor([&] { return asked(run, change.expected); }))
            << run.describe() << "\n" << TestLog::instance().text().toStdString();
        // Still where it landed once the remote side was asked (a size asked may move it).
        EXPECT_TRUE(placed(run, change.expected, &seen)) << run.describe();
    }
}

std::unique_ptr<Remote> makeRemote(const QString &serverId)
{
    if (innerProtocol() == "spice")
        return std::make_unique<SpiceRemote>(serverId);
    return std::make_unique<RdpRemote>(serverId);
}

using Where = Expected::Where;
using Ask = Expected::Ask;

/** Ends the session before its server goes, however the test ends. */
struct StopSessionAtEnd
{
    ~StopSessionAtEnd() { app().stopRemoteDesktopSession(); }
};

/** The window, started on the left screen, dragged to the right one. By 850 to the right and 40
 *  down where its frame leaves room for it (the guest's 640x480 monitor), else by 790 to the
 *  right: a frame as wide as a screen (and two pixels more) goes mostly onto the other screen,
 *  short of its right edge, where openbox would hold it back. */
Change dragToTheOtherScreen()
{
    return {"a drag to the other screen",
            [](WindowRun &r) {
                XWindow x;
                ASSERT_TRUE(readXWindow(r.window, &x)) << r.describe();
                const bool room = x.frame.width() <= 700 && x.frame.height() <= 520;
                r.frameBefore = x.frame.translated(room ? QPoint(850, 40) : QPoint(790, 0));
                r.sizedBefore = false;
                drag(r.window, r.frameBefore.topLeft() - x.frame.topLeft());
            },
            {Where::At, 1, Ask::Unchanged}};
}

} // namespace

// The inner runs: sessions started as a window, one started in full screen.
TEST(WindowChangesInner, StartedAsAWindow)
{
    if (innerProtocol().empty())
        TESTKIT_SKIP_INNER_CASE() << "run by WindowChanges.*";
    ASSERT_TRUE(waitFor([] { return QGuiApplication::screens().size() == 2; }));
    ASSERT_EQ(screenRect(0), QRect(0, 0, 800, 600));
    ASSERT_EQ(screenRect(1), QRect(800, 0, 800, 600));
    WindowRun run;
    run.remote = makeRemote(QStringLiteral("wc-window"));
    const StopSessionAtEnd end;
    const std::vector<Change> changes = {
        dragToTheOtherScreen(),
        {"window to full screen (its monitor's screen)", fullScreen, {Where::FullScreen, 0, Ask::Shown}},
        {"full screen to window (where it was)", windowMode, {Where::At, 1, Ask::Shown}},
        {"window to full screen again", fullScreen, {Where::FullScreen, 0, Ask::Shown}},
        {"full screen to window again", windowMode, {Where::At, 1, Ask::Shown}},
        {"a mapping (to its monitor's screen)", [](WindowRun &) { app().applyMonitorMapping({{1, 1}}); },
         {Where::Corner, 0, Ask::Unchanged}},
        {"window to full screen on its screen", fullScreen, {Where::FullScreen, 0, Ask::Shown}},
        {"full screen to window on its screen", windowMode, {Where::At, 0, Ask::Shown}},
        {"a mapping to the other screen", [](WindowRun &) { app().applyMonitorMapping({{1, 2}}); },
         {Where::Corner, 1, Ask::Unchanged}},
    };
    runChanges(run, false, {Where::Corner, 0, Ask::Unchanged}, changes);
}

// Dragged to the other screen, then full screen on its monitor's screen: a window that lies on a
// screen of another ratio than its monitor's goes there before it takes full screen.
TEST(WindowChangesInner, DraggedAwayThenFullScreen)
{
    if (innerProtocol().empty())
        TESTKIT_SKIP_INNER_CASE() << "run by WindowChanges.*";
    ASSERT_TRUE(waitFor([] { return QGuiApplication::screens().size() == 2; }));
    ASSERT_EQ(screenRect(0), QRect(0, 0, 800, 600));
    ASSERT_EQ(screenRect(1), QRect(800, 0, 800, 600));
    WindowRun run;
    run.remote = makeRemote(QStringLiteral("wc-dragged"));
    const StopSessionAtEnd end;
    const std::vector<Change> changes = {
        dragToTheOtherScreen(),
        {"window to full screen (its monitor's screen)", fullScreen, {Where::FullScreen, 0, Ask::Shown}},
    };
    runChanges(run, false, {Where::Corner, 0, Ask::Unchanged}, changes);
}

TEST(WindowChangesInner, StartedInFullScreen)
{
    if (innerProtocol().empty())
        TESTKIT_SKIP_INNER_CASE() << "run by WindowChanges.*";
    ASSERT_TRUE(waitFor([] { return QGuiApplication::screens().size() == 2; }));
    WindowRun run;
    run.remote = makeRemote(QStringLiteral("wc-full"));
    const StopSessionAtEnd end;
    const std::vector<Change> changes = {
        // Never placed by the user: its frame whole on its screen, from the corner.
        {"full screen to window", windowMode, {Where::Corner, 0, Ask::Shown}},
        {"window to full screen", fullScreen, {Where::FullScreen, 0, Ask::Shown}},
        {"full screen to window (where it was)", windowMode, {Where::At, 0, Ask::Shown}},
    };
    runChanges(run, true, {Where::FullScreen, 0, Ask::Shown}, changes);
}

// The outer runs: one process per protocol, screen ratio and start.
struct Row
{
    const char *name;
    const char *protocol;
    const char *scaleFactors;
    const char *inner;  ///< the inner case: started as a window or in full screen
};

class WindowChanges : public ::testing::TestWithParam<Row>
{
};

TEST_P(WindowChanges, EachChangeLandsOnItsScreenAndAsksForTheShownSize)
{
    if (!innerProtocol().empty())
        TESTKIT_SKIP_INNER_CASE() << "not again in the inner run this program makes for another case";
    for (const char *program : {"Xvfb", "Xephyr", "openbox", "openssl", "xdotool", "xwininfo", "xprop"})
        if (testkit::findProgram(program).empty())
            TESTKIT_SKIP_MISSING_TOOL() << program << " is not installed";
    const Row &row = GetParam();
    testkit::TempDir dir("kstv-windowchanges");
    const testkit::TwoScreenDisplay screens(800, 600, dir.path());
    ASSERT_TRUE(screens.ready()) << screens.log();
    const testkit::Openbox wm(screens.display(), dir.path());
    ASSERT_TRUE(wm.ready()) << wm.log();
    testkit::ChildProcess::Options opts;
    opts.env = {{"DISPLAY", screens.display()}, {"KSTV_WINDOWCHANGES_INNER", row.protocol},
                {"QT_QPA_PLATFORM", "xcb"},       {"QT_SCREEN_SCALE_FACTORS", row.scaleFactors},
                {"XDG_RUNTIME_DIR", dir.path()}};
    std::string out;
    EXPECT_EQ(testkit::runSelf(std::string("WindowChangesInner.") + row.inner, opts, dir.path(), 600s, &out), 0)
        << out;
}

const Row kRows[] = {
    {"spice_plain_window", "spice", "1;1", "StartedAsAWindow"},
    {"spice_plain_full_screen", "spice", "1;1", "StartedInFullScreen"},
    {"spice_twice_the_pixels_left_window", "spice", "2;1", "StartedAsAWindow"},
    {"spice_twice_the_pixels_left_full_screen", "spice", "2;1", "StartedInFullScreen"},
    {"rdp_plain_window", "rdp", "1;1", "StartedAsAWindow"},
    {"rdp_plain_full_screen", "rdp", "1;1", "StartedInFullScreen"},
    {"rdp_twice_the_pixels_left_window", "rdp", "2;1", "StartedAsAWindow"},
    {"rdp_twice_the_pixels_left_full_screen", "rdp", "2;1", "StartedInFullScreen"},
    {"spice_twice_the_pixels_left_dragged_away", "spice", "2;1", "DraggedAwayThenFullScreen"},
    {"rdp_twice_the_pixels_left_dragged_away", "rdp", "2;1", "DraggedAwayThenFullScreen"},
};
INSTANTIATE_TEST_SUITE_P(Rows, WindowChanges, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

int main(int argc, char **argv)
{
    CliSettings cli;
    cli.credentials.username = QStringLiteral("kstv");
    cli.credentials.password = QStringLiteral("Secret-42");
    return runViewerAppTests(argc, argv, cli, makeViewerParts());
}
