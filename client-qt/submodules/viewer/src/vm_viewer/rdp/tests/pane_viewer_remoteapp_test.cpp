// pane-viewer itself, started as the client starts it (sealed rdp URL, the
// password on its standard input), against the scripted RDP server as a
// RemoteApp server: the program named by the URL starts, the desktop
// synchronization turns the viewer into RemoteApp mode (work areas sent, a
// window asked for its application and activated), and the viewer ends by
// itself when the application's last window goes. Under Xvfb the windows show
// the server's pixels one for one, at 100 dpi and on a screen of device pixel
// ratio 2, where clicks land on the server's pixel under the pointer.

#include "rail-window-budget.h"
#include "rdp_test_server.h"

#include "launchers/paramscipher.h"

#include <testkit/sanitizer_reports.h>
#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <QCoreApplication>

#include <freerdp/window.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

using namespace std::chrono_literals;

namespace {

using rdptest::RdpTestServer;

// How long the viewer may take to reach a point of its session: a sanitizer build
// on a loaded machine takes well over a minute to start it and connect.
constexpr std::chrono::seconds kViewerWait{180};

std::string sealedUrl(const std::string &url)
{
    return "kstv://viewer?data=" + ParamsCipher::encrypt(QByteArray::fromStdString(url)).toStdString();
}

// pane-viewer started against @p server with the query items @p items (the password on
// its standard input), its home in @p home; on the X display @p display, else offscreen.
// pane-viewer as the client starts it; with @p addressSpace (bytes, 0: none) it runs under that
// address-space limit (RLIMIT_AS), set by prlimit, which then becomes the viewer.
testkit::ChildProcess startViewer(const RdpTestServer &server, const testkit::TempDir &home, const std::string &items,
                                  const std::string &display = std::string(),
                                  const std::map<std::string, std::string> &env = {}, qint64 addressSpace = 0)
{
    testkit::ChildProcess::Options o;
    for (const auto &entry : server.clientEnvironment())
        o.env[entry.first] = entry.second;
    o.env["HOME"] = home.path();
    o.env["XDG_CONFIG_HOME"] = home.path();
    o.env["XDG_RUNTIME_DIR"] = home.path();
    o.env["QT_QPA_PLATFORM"] = display.empty() ? "offscreen" : "xcb";
    if (!display.empty())
        o.env["DISPLAY"] = display;
    for (const auto &entry : env)
        o.env[entry.first] = entry.second;
    o.stdoutFile = home.file("stdout");
    o.stderrFile = home.file("stderr");
    o.stdinFromPipe = true;
    const std::string url = "rdp://127.0.0.1:" + std::to_string(server.port())
                            + "?server_id=s-1&workplaceName=Notepad&/sec=tls&" + items;
    std::vector<std::string> argv{KSTV_PANE_VIEWER, "--credentials_username", "kstv", sealedUrl(url)};
    if (addressSpace > 0)
        argv.insert(argv.begin(), {"prlimit", "--as=" + std::to_string(addressSpace), "--"});
    testkit::ChildProcess viewer(argv, o);
    viewer.writeStdin("Secret-42\n");
    viewer.closeStdin();
    return viewer;
}

rdptest::RailHook::Window appWindow(uint32_t id, const std::string &title, int32_t left, int32_t top, uint32_t width,
                                    uint32_t height)
{
    rdptest::RailHook::Window window;
    window.id = id;
    window.title = title;
    window.left = left;
    window.top = top;
    window.width = width;
    window.height = height;
    return window;
}

// The server's Notepad window 0x42: 300x200 at (@p left, @p top).
rdptest::RailHook::Window notepad(int left, int top) { return appWindow(0x42, "Notepad", left, top, 300, 200); }

// How often @p text occurs in the viewer's log.
size_t logCount(const std::string &log, const std::string &text)
{
    const std::string all = testkit::readFile(log);
    size_t count = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        ++count;
    return count;
}

// The windows whose application the viewer's log @p log says it checked.
std::set<uint32_t> windowsChecked(const std::string &log)
{
    static const std::string check = "check access for application ";
    static const std::string window = "(window ";
    std::set<uint32_t> ids;
    std::istringstream lines(testkit::readFile(log));
    for (std::string line; std::getline(lines, line);) {
        if (line.find(check) == std::string::npos)
            continue;
        const size_t at = line.rfind(window);
        if (at != std::string::npos)
            ids.insert(uint32_t(std::strtoul(line.c_str() + at + window.size(), nullptr, 10)));
    }
    return ids;
}

// Until the viewer has checked the application of each window of @p ids (it shows or
// hides a window only then); on failure, the windows it did not check.
::testing::AssertionResult eachWindowChecked(const std::string &log, const std::vector<uint32_t> &ids)
{
    std::vector<uint32_t> missing;
    const bool all = RdpTestServer::waitUntil([&] {
        const std::set<uint32_t> checked = windowsChecked(log);
        missing.clear();
        for (uint32_t id : ids)
            if (!checked.count(id))
                missing.push_back(id);
        return missing.empty();
    }, kViewerWait);
    if (all)
        return ::testing::AssertionSuccess();
    std::ostringstream text;
    text << missing.size() << " of " << ids.size() << " windows never checked:";
    for (uint32_t id : missing)
        text << " 0x" << std::hex << id;
    return ::testing::AssertionFailure() << text.str() << "\n" << testkit::readFile(log);
}

// The window ids @p first to @p first + @p count - 1.
std::vector<uint32_t> idRange(uint32_t first, uint32_t count)
{
    std::vector<uint32_t> ids;
    for (uint32_t n = 0; n < count; ++n)
        ids.push_back(first + n);
    return ids;
}

rdptest::Bytes le32Pair(uint32_t a, uint32_t b)
{
    rdptest::Bytes bytes;
    for (uint32_t v : {a, b})
        for (int i = 0; i < 4; ++i)
            bytes.push_back(uint8_t(v >> (8 * i)));
    return bytes;
}

// Until the viewer's debug log @p log says it painted the whole of window @p id at @p device
// (its size in the screen's pixels), straight from the session image: the server's picture
// reached the image before the window's create order did (the server paints on activation,
// before RemoteApp starts), so the window shows it from then on; false when it never did
// within kViewerWait.
bool waitWindowPainted(const std::string &log, uint32_t id, QSize device)
{
    const std::string paint = "[rail] window " + std::to_string(id) + " paintEvent img ";
    const std::string whole =
        "-> (0, 0, " + std::to_string(device.width()) + ", " + std::to_string(device.height()) + ")";
    return RdpTestServer::waitUntil([&] {
        std::istringstream lines(testkit::readFile(log));
        for (std::string line; std::getline(lines, line);)
            if (line.find(paint) != std::string::npos && line.find(whole) != std::string::npos)
                return true;
        return false;
    }, kViewerWait);
}

// One capture of the X display @p display's screen into @p shot: how many pixels of its
// @p area differ from @p expected (of @p area's size), -1 when no capture was taken.
long pixelsDiffering(const std::string &display, const std::string &shot, const QRect &area, const QImage &expected)
{
    std::string out;
    if (testkit::runProgram({"import", "-window", "root", shot}, &out, 30s, {{"DISPLAY", display}}) != 0)
        return -1;
    const QImage shown = QImage(QString::fromStdString(shot)).convertToFormat(QImage::Format_RGB32);
    if (shown.isNull())
        return -1;
    const QImage part = shown.copy(area);
    long diff = 0;
    for (int y = 0; y < part.height(); y++)
        for (int x = 0; x < part.width(); x++)
            diff += (part.pixel(x, y) & 0xffffff) != (expected.pixel(x, y) & 0xffffff);
    return diff;
}

TEST(PaneViewerRemoteApp, OpensTheProgramsWindowsAndEndsWithTheLastOne)
{
    if (testkit::findProgram("openssl").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "openssl";
    RdpTestServer server;
    ASSERT_TRUE(server.start());
    testkit::TempDir home("kstv-remoteapp-viewer");
    testkit::ChildProcess viewer = startViewer(server, home, "/app=program:%7C%7Cnotepad");
    const std::string log = home.path() + "/Zelto/logs/Kestravon Viewer.log";
    auto &rail = server.rail();
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !rail.execs().empty(); }, kViewerWait))
        << testkit::readFile(log) << testkit::readFile(home.file("stderr"));
    EXPECT_EQ(rail.execs().front().program, "||notepad");

    ASSERT_TRUE(rail.sendDesktopOrder(0x8 | 0x4));
    // The completed synchronization is answered with the work area of the one offscreen screen.
    ASSERT_TRUE(RdpTestServer::waitUntil([&] {
        for (const auto &p : rail.sysparams())
            if (p.param == 0x002F)
                return true;
        return false;
    }, kViewerWait)) << testkit::readFile(log);
    for (const auto &p : rail.sysparams())
        if (p.param == 0x002F)
            EXPECT_EQ((std::array<int, 4>{p.left, p.top, p.right, p.bottom}), (std::array<int, 4>{0, 0, 800, 600}));

    ASSERT_TRUE(rail.createWindow(notepad(100, 100)));
    // The shown window takes the focus while the server has no active window: activated.
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !rail.activations().empty(); }, kViewerWait))
        << testkit::readFile(log) << testkit::readFile(home.file("stderr"));
    EXPECT_EQ(rail.activations().front(), (std::pair<uint32_t, bool>(0x42, true)));
    EXPECT_EQ(rail.appIdRequests(), std::vector<uint32_t>{0x42});

    // A popup of the program, which the server then moves: the move order carries no
    // style, and the popup stays a popup.
    rdptest::RailHook::Window popup = notepad(100, 100);
    popup.id = 0x43;
    popup.title = "Tip";
    popup.style = 0x84000000; // WS_POPUP | WS_CLIPSIBLINGS
    popup.extendedStyle = 0;
    ASSERT_TRUE(rail.createWindow(popup));
    // Moved once the viewer has taken it in (it asked for its application and checked it).
    ASSERT_TRUE(eachWindowChecked(log, {0x42, 0x43}));
    ASSERT_TRUE(
        rail.sendWindowOrder(WINDOW_ORDER_TYPE_WINDOW | WINDOW_ORDER_FIELD_WND_OFFSET, 0x43, le32Pair(150, 160)));

    // The last main window goes: the viewer closes the connection and ends, the popup with it.
    ASSERT_TRUE(rail.deleteWindow(0x42));
    EXPECT_EQ(viewer.wait(kViewerWait), 0) << testkit::readFile(log) << testkit::readFile(home.file("stderr"));
    const std::string text = testkit::readFile(log);
    EXPECT_NE(text.find("RemoteApp mode"), std::string::npos);
    EXPECT_NE(text.find("last main window has been deleted"), std::string::npos);
    EXPECT_EQ(text.find("Secret-42"), std::string::npos);
    // No monitor window was ever shown.
    EXPECT_EQ(text.find("rdp monitor window 0 shown"), std::string::npos);
}

// The client's bare forms of a program (no slash, no "program:") reach the server as
// the program to start.
TEST(PaneViewerRemoteApp, BareProgramItemStartsTheProgram)
{
    if (testkit::findProgram("openssl").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "openssl";
    RdpTestServer server;
    ASSERT_TRUE(server.start());
    testkit::TempDir home("kstv-remoteapp-bare");
    testkit::ChildProcess viewer = startViewer(server, home, "app=%7C%7Cnotepad");
    const std::string log = home.path() + "/Zelto/logs/Kestravon Viewer.log";
    auto &rail = server.rail();
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !rail.execs().empty(); }, kViewerWait))
        << testkit::readFile(log) << testkit::readFile(home.file("stderr"));
    EXPECT_EQ(rail.execs().front().program, "||notepad");
    viewer.stop();
}

// A server without RemoteApp shows its desktop: the viewer falls back to desktop mode
// and shows the primary monitor's window.
TEST(PaneViewerRemoteApp, ServerWithoutRemoteAppShowsTheDesktop)
{
    if (testkit::findProgram("openssl").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "openssl";
    RdpTestServer::Options options;
    options.rail = false;
    RdpTestServer server(options);
    ASSERT_TRUE(server.start());
    testkit::TempDir home("kstv-remoteapp-desktop");
    testkit::ChildProcess viewer = startViewer(server, home, "/app=program:%7C%7Cnotepad");
    const std::string log = home.path() + "/Zelto/logs/Kestravon Viewer.log";
    ASSERT_TRUE(RdpTestServer::waitUntil([&] {
        return testkit::readFile(log).find("rdp monitor window 0 shown") != std::string::npos;
    }, kViewerWait)) << testkit::readFile(log) << testkit::readFile(home.file("stderr"));
    const std::string text = testkit::readFile(log);
    EXPECT_NE(text.find("no RemoteApp handshake from the server"), std::string::npos);
    EXPECT_NE(text.find("RemoteApp session fell back to the desktop"), std::string::npos);
    EXPECT_TRUE(viewer.running());
    viewer.stop();
}

// A process's memory in kB, from /proc (VmRSS now, VmHWM its peak); -1 when unknown.
long memoryKb(int pid, const char *key)
{
    const std::string status = testkit::readFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find(std::string(key) + ":");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(key) + 1);
}

std::string onDisplay(const std::string &display, const std::vector<std::string> &argv)
{
    std::string out;
    testkit::runProgram(argv, &out, std::chrono::seconds(30), {{"DISPLAY", display}});
    return out;
}

// The windows `xdotool search` finds with @p criteria. A window that goes while xdotool
// reads it ends xdotool with an X error and no answer: it is asked again then.
std::vector<std::string> windowsFound(const std::string &display, const std::vector<std::string> &criteria)
{
    std::vector<std::string> argv{"xdotool", "search"};
    argv.insert(argv.end(), criteria.begin(), criteria.end());
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::string out = onDisplay(display, argv);
        if (out.find("X Error") != std::string::npos)
            continue;
        static const std::regex line("^([0-9]+)$", std::regex::multiline);
        std::vector<std::string> ids;
        for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
            ids.push_back((*it)[1].str());
        return ids;
    }
    return {};
}

// The X window titled @p title (the first found), by its _NET_WM_NAME as `xwininfo` shows
// it: Qt writes WM_NAME, which `xdotool search --name` reads, through Xlib, whose buffer an
// idle viewer may not send for minutes (the window is there and named all the while).
std::string windowNamed(const std::string &display, const std::string &title)
{
    const std::string tree = onDisplay(display, {"xwininfo", "-root", "-tree"});
    static const std::regex line("^\\s*(0x[0-9a-f]+) \"(.*)\": ", std::regex::multiline);
    for (std::sregex_iterator it(tree.begin(), tree.end(), line), end; it != end; ++it)
        if ((*it)[2].str() == title)
            return std::to_string(std::stoul((*it)[1].str(), nullptr, 16));
    return std::string();
}

// Where the X window @p id is on the screen, in the screen's pixels (empty when unknown).
QRect windowGeometry(const std::string &display, const std::string &id)
{
    const std::string geometry = onDisplay(display, {"xdotool", "getwindowgeometry", id});
    std::smatch m;
    static const std::regex placement("Position: ([0-9]+),([0-9]+).*\\n.*Geometry: ([0-9]+)x([0-9]+)");
    if (!std::regex_search(geometry, m, placement))
        return QRect();
    return QRect(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]));
}

// On an X server of 100 dpi (Qt's raw scale factor 1.042) the window shows the
// server's pixels where the server has its window, one for one.
TEST(PaneViewerRemoteApp, WindowOnA100DpiScreenShowsTheServersPixelsUnscaled)
{
    for (const char *program : {"openssl", "Xvfb", "import"})
        if (testkit::findProgram(program).empty())
            TESTKIT_SKIP_MISSING_TOOL() << program;
    testkit::TempDir home("kstv-remoteapp-dpi");
    testkit::XServer xvfb({"Xvfb", "-screen", "0", "1024x768x24", "-dpi", "100", "-nolisten", "tcp", "-noreset"},
                          home.file("xvfb.log"));
    ASSERT_TRUE(xvfb.ready()) << xvfb.log();
    RdpTestServer server;
    ASSERT_TRUE(server.start());
    // With the debug log, which says what each window painted.
    testkit::ChildProcess viewer =
        startViewer(server, home, "/app=program:%7C%7Cnotepad", xvfb.display(), {{"KSTV_DEBUG", "1"}});
    const std::string log = home.path() + "/Zelto/logs/Kestravon Viewer.log";
    auto &rail = server.rail();
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !rail.execs().empty(); }, kViewerWait))
        << testkit::readFile(log) << testkit::readFile(home.file("stderr"));
    ASSERT_TRUE(rail.sendDesktopOrder(0x8 | 0x4));
    // Across the quadrants' edges and into the gradient band of the server's picture.
    ASSERT_TRUE(rail.createWindow(notepad(250, 200)));
    // The window with its resize margins (7 pixels left, right and below), where the
    // server has it, painted whole.
    const QRect frame(243, 200, 314, 207);
    std::string id;
    ASSERT_TRUE(RdpTestServer::waitUntil([&] {
        return !(id = windowNamed(xvfb.display(), "Notepad")).empty() && windowGeometry(xvfb.display(), id) == frame;
    }, kViewerWait)) << windowGeometry(xvfb.display(), id).x() << "," << windowGeometry(xvfb.display(), id).y() << "\n"
                     << testkit::readFile(log);
    ASSERT_TRUE(waitWindowPainted(log, 0x42, frame.size())) << testkit::readFile(log);
    const QImage expected = server.image().copy(250, 200, 300, 200);
    const long diff = pixelsDiffering(xvfb.display(), home.file("root.png"), QRect(250, 200, 300, 200), expected);
    EXPECT_EQ(diff, 0) << "pixels of the window that differ from the server's\n" << testkit::readFile(log);
    viewer.stop();
}

// On a screen of device pixel ratio 2 (as Qt's QT_SCREEN_SCALE_FACTORS sets it)
// each window shows the server's pixels one for one in the screen's pixels,
// not a quarter of them doubled, and a click lands on the server's pixel shown
// under the pointer. A window is placed on whole device-independent pixels, so
// one whose frame starts on an odd server pixel sits one screen pixel beside
// it; it still shows its own pixels from its top-left corner.
TEST(PaneViewerRemoteApp, WindowsOnAScreenOfRatioTwoShowTheServersPixelsAndTakeClicksWhereShown)
{
    for (const char *program : {"openssl", "Xvfb", "import", "xdotool"})
        if (testkit::findProgram(program).empty())
            TESTKIT_SKIP_MISSING_TOOL() << program;
    testkit::TempDir home("kstv-remoteapp-twice");
    testkit::XServer xvfb({"Xvfb", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
                          home.file("xvfb.log"));
    ASSERT_TRUE(xvfb.ready()) << xvfb.log();
    RdpTestServer::Options options;
    options.size = QSize(1024, 768);
    RdpTestServer server(options);
    ASSERT_TRUE(server.start());
    testkit::ChildProcess viewer = startViewer(server, home, "/app=program:%7C%7Cnotepad", xvfb.display(),
                                               {{"QT_SCREEN_SCALE_FACTORS", "2"}, {"KSTV_DEBUG", "1"}});
    const std::string log = home.path() + "/Zelto/logs/Kestravon Viewer.log";
    auto &rail = server.rail();
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !rail.execs().empty(); }, kViewerWait))
        << testkit::readFile(log) << testkit::readFile(home.file("stderr"));
    ASSERT_TRUE(rail.sendDesktopOrder(0x8 | 0x4));

    // Each window with the standard resize margins of a sizable window (7 pixels left,
    // right and below) around it: the local window covers the frame of the server's.
    struct Row
    {
        const char *title;
        rdptest::RailHook::Window window;
        QRect frame; // the window with its margins, in the server's pixels
    } rows[] = {
        {"Even", appWindow(0x42, "Even", 151, 100, 300, 201), QRect(144, 100, 314, 208)},
        {"Odd", appWindow(0x43, "Odd", 550, 400, 301, 201), QRect(543, 400, 315, 208)},
    };
    for (const Row &row : rows)
        ASSERT_TRUE(rail.createWindow(row.window)) << row.title;

    const QImage serverImage = server.image();
    const std::string shot = home.file("root.png");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.title);
        std::string id;
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !(id = windowNamed(xvfb.display(), row.title)).empty(); },
                                             kViewerWait))
            << testkit::readFile(log) << testkit::readFile(home.file("stderr"));
        // Where the window is on the screen, in the screen's pixels.
        QRect placed;
        ASSERT_TRUE(RdpTestServer::waitUntil([&] {
            placed = windowGeometry(xvfb.display(), id);
            return !placed.isEmpty() && std::abs(placed.left() - row.frame.left()) <= 1 && placed.top() == row.frame.top()
                   && std::abs(placed.width() - row.frame.width()) <= 1 && placed.height() == row.frame.height();
        }, kViewerWait)) << onDisplay(xvfb.display(), {"xdotool", "getwindowgeometry", id});

        // What the window shows once painted whole: the frame's pixels from its top-left corner.
        ASSERT_TRUE(waitWindowPainted(log, row.window.id, placed.size())) << testkit::readFile(log);
        const QSize common = placed.size().boundedTo(row.frame.size());
        const QImage expected = serverImage.copy(QRect(row.frame.topLeft(), common));
        const long diff = pixelsDiffering(xvfb.display(), shot, QRect(placed.topLeft(), common), expected);
        EXPECT_EQ(diff, 0) << "pixels of the window that differ from the server's\n" << testkit::readFile(log);

        // A click inside the window, below its caption, on an even screen pixel (Qt reports the
        // pointer in whole device-independent pixels).
        const QPoint at = placed.topLeft() + QPoint(200, 100);
        const size_t before = server.mouseEvents().size();
        onDisplay(xvfb.display(),
                  {"xdotool", "mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
        const QPoint wanted = row.frame.topLeft() + QPoint(200, 100);
        QPoint pressed(-1, -1);
        ASSERT_TRUE(RdpTestServer::waitUntil([&] {
            const auto events = server.mouseEvents();
            for (size_t n = before; n < events.size(); ++n)
                if (!events[n].extended && (events[n].flags & 0x8000) && (events[n].flags & 0x1000)) {
                    pressed = QPoint(events[n].x, events[n].y);
                    return true;
                }
            return false;
        }, kViewerWait)) << testkit::readFile(log);
        EXPECT_EQ(pressed, wanted) << "where the server took the click";
    }
    viewer.stop();
}

// The server's Notepad, started as a RemoteApp program and shown on an Xvfb screen of
// @p screen's size: the viewer's home, the X server, the scripted server, the viewer
// (under an address-space limit of @p addressSpace bytes when it is given) and its
// memory (VmRSS) once the window shows. start() asserts each step, so the caller
// returns on a fatal failure or a skip.
struct NotepadOnScreen
{
    NotepadOnScreen(const char *prefix, QSize screen, qint64 addressSpace = 0)
        : home(prefix), screen(screen), addressSpace(addressSpace), server(optionsFor(screen))
    {
    }

    void start()
    {
        for (const char *program : {"openssl", "xdotool"})
            if (testkit::findProgram(program).empty())
                TESTKIT_SKIP_MISSING_TOOL() << program;
        x = testkit::XServer::xvfb(std::to_string(screen.width()) + "x" + std::to_string(screen.height()) + "x24",
                                   home.file("xvfb.log"));
        ASSERT_TRUE(x.ready()) << x.log();
        ASSERT_TRUE(server.start());
        viewer = startViewer(server, home, "/app=program:%7C%7Cnotepad", x.display(), {}, addressSpace);
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !rail().execs().empty(); }, kViewerWait))
            << said();
        ASSERT_TRUE(rail().sendDesktopOrder(0x8 | 0x4));
        ASSERT_TRUE(rail().createWindow(notepad(100, 100)));
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !windowNamed(x.display(), "Notepad").empty(); }, kViewerWait))
            << said() << "--- the X server's windows ---\n" << onDisplay(x.display(), {"xwininfo", "-root", "-tree"})
            << "--- xdotool's search ---\n" << onDisplay(x.display(), {"xdotool", "search", "--name", "^Notepad$"});
        before = memoryKb(viewer.pid(), "VmRSS");
        ASSERT_GT(before, 0);
    }

    rdptest::RailHook &rail() { return server.rail(); }
    // The viewer's log and its standard error, for a failed assertion.
    std::string said() const { return testkit::readFile(log) + testkit::readFile(home.file("stderr")); }

    static RdpTestServer::Options optionsFor(QSize screen)
    {
        RdpTestServer::Options options;
        options.size = screen;
        return options;
    }

    testkit::TempDir home;
    const QSize screen;
    const qint64 addressSpace;
    const std::string log = home.path() + "/Zelto/logs/Kestravon Viewer.log";
    testkit::XServer x;
    RdpTestServer server;
    testkit::ChildProcess viewer;
    long before = 0;
};

// Window orders no real server sends: sizes and offsets far beyond any screen and the
// 16-bit range, resize margins of gigapixels, hundreds of windows. The viewer's memory
// stays within a desktop's worth of windows, and the session goes on.
TEST(PaneViewerRemoteApp, AbsurdWindowOrdersCostBoundedMemoryAndTheSessionGoesOn)
{
    NotepadOnScreen session("kstv-remoteapp-hostile", QSize(1024, 768));
    session.start();
    if (IsSkipped() || HasFatalFailure())
        return;

    struct Row
    {
        const char *title;
        int32_t left, top;
        uint32_t width, height;
    } rows[] = {
        {"Huge", 0, 0, 20000, 20000},
        {"Widest", -2147483647 - 1, 2147483647, 4294967295u, 4294967295u},
        {"Far", 30000, -30000, 32767, 32767},
        {"Beside", 5000, 100, 40000, 300},
    };
    uint32_t id = 0x100;
    for (const Row &row : rows)
        ASSERT_TRUE(session.rail().createWindow(appWindow(id++, row.title, row.left, row.top, row.width, row.height)))
            << row.title;
    // Resize margins of four billion pixels on a shown window: an update (a window
    // order, WINDOW_ORDER_TYPE_WINDOW) with RESIZE_MARGIN_X and then RESIZE_MARGIN_Y.
    const rdptest::Bytes margins(8, 0xFF);
    for (const uint32_t axis : {0x80u, 0x08000000u})
        ASSERT_TRUE(session.rail().sendWindowOrder(0x01000000 | axis, 0x100, margins));
    // Far more windows than an application shows.
    for (uint32_t n = 0; n < 300; ++n)
        ASSERT_TRUE(
            session.rail().createWindow(appWindow(0x1000 + n, "Many", int32_t(n % 900), int32_t(n % 700), 64, 48)))
            << n;

    // The session goes on: a title sent after all of it reaches the first window.
    ASSERT_TRUE(session.rail().updateWindowTitle(0x42, "Notepad still here"));
    ASSERT_TRUE(RdpTestServer::waitUntil(
        [&] { return !windowNamed(session.x.display(), "Notepad still here").empty(); }, 120s))
        << session.said();
    ASSERT_TRUE(session.viewer.running());
    // Every huge window is shown within the screen's size (a window on no screen is
    // placed without the screen's scale, 0.96 on this Xvfb: a few pixels more).
    for (const char *title : {"Huge", "Widest", "Far", "Beside"}) {
        const std::string id = windowNamed(session.x.display(), title);
        if (id.empty())
            continue; // an off-screen window may be shown nowhere
        const std::string geometry = onDisplay(session.x.display(), {"xdotool", "getwindowgeometry", id});
        std::smatch m;
        ASSERT_TRUE(std::regex_search(geometry, m, std::regex("Geometry: ([0-9]+)x([0-9]+)"))) << geometry;
        EXPECT_LE(std::stoi(m[1]), 1024 * 11 / 10) << title << ": " << geometry;
        EXPECT_LE(std::stoi(m[2]), 768 * 11 / 10) << title << ": " << geometry;
    }
    // The windows beyond the bound were never asked about.
    EXPECT_LT(session.rail().appIdRequests().size(), 300u);
    EXPECT_NE(testkit::readFile(session.log).find("too many RemoteApp windows"), std::string::npos);
    // One window the size of the desktop is 3 MB, with its paint copy 6; the orders
    // without bounds took gigabytes.
    const long peak = memoryKb(session.viewer.pid(), "VmHWM");
    RecordProperty("memory_before_kb", int(session.before));
    RecordProperty("memory_peak_kb", int(peak));
    EXPECT_LT(peak - session.before, 512L * 1024) << "before " << session.before << " kB, peak " << peak << " kB";

    // The first window goes; the others stay until the server ends.
    ASSERT_TRUE(session.rail().deleteWindow(0x42));
    EXPECT_TRUE(session.viewer.running());
    session.viewer.stop();
}

// The viewer's visible windows on @p session's screen titled @p title.
size_t shownNamed(NotepadOnScreen &session, const std::string &title)
{
    const std::vector<std::string> found =
        windowsFound(session.x.display(), {"--all", "--onlyvisible", "--pid", std::to_string(session.viewer.pid()),
                                           "--name", "^" + title + "$"});
    return std::set<std::string>(found.begin(), found.end()).size();
}

// The server's windows taken in once a title sent after them shows on Notepad. Read from
// _NET_WM_NAME: Qt writes WM_NAME through Xlib, whose buffer an idle viewer may not send
// for a while.
bool notepadTitled(NotepadOnScreen &session, const std::string &notepadWindow, const std::string &title)
{
    return session.rail().updateWindowTitle(0x42, title) && RdpTestServer::waitUntil([&] {
               return onDisplay(session.x.display(), {"xprop", "-id", notepadWindow, "_NET_WM_NAME"})
                          .find("\"" + title + "\"")
                      != std::string::npos;
           }, kViewerWait);
}

// The program's question: a modal dialog of 314x157 (WS_POPUP | WS_VISIBLE | WS_CAPTION |
// WS_SYSMENU | DS_MODALFRAME, WS_EX_DLGMODALFRAME), owned by @p owner.
rdptest::RailHook::Window saveChangesDialog(uint32_t id, uint32_t owner)
{
    rdptest::RailHook::Window dialog = appWindow(id, "Save changes", 800, 460, 314, 157);
    dialog.ownerId = owner;
    dialog.style = 0x94C80080;
    dialog.extendedStyle = 0x00000001;
    return dialog;
}

// On 1920x1080, Notepad with four maximized documents (each covering the screen and its
// frame beyond it) and then the program's question: every window is shown, and nobody is
// told of windows held back.
TEST(PaneViewerRemoteApp, MaximizedDocumentsAndTheProgramsQuestionAreAllShown)
{
    NotepadOnScreen session("kstv-remoteapp-documents", QSize(1920, 1080));
    session.start();
    if (IsSkipped() || HasFatalFailure())
        return;
    const std::string notepadWindow = windowNamed(session.x.display(), "Notepad");
    constexpr uint32_t kDocument = 0x500;
    for (uint32_t n = 0; n < 4; ++n) {
        rdptest::RailHook::Window document = appWindow(kDocument + n, "Document", -8, -8, 1936, 1096);
        document.showState = 3; // SW_SHOWMAXIMIZED
        ASSERT_TRUE(session.rail().createWindow(document)) << n;
    }
    ASSERT_TRUE(session.rail().createWindow(saveChangesDialog(0x600, kDocument + 3)));
    std::vector<uint32_t> windows = idRange(kDocument, 4);
    windows.push_back(0x600);
    ASSERT_TRUE(eachWindowChecked(session.log, windows)) << session.said();
    ASSERT_TRUE(notepadTitled(session, notepadWindow, "Notepad with documents")) << session.said();
    // The windows are mapped as their orders are taken in: by now, or never.
    EXPECT_TRUE(RdpTestServer::waitUntil([&] { return shownNamed(session, "Document") == 4; }, kViewerWait))
        << shownNamed(session, "Document") << " documents shown\n"
        << session.said();
    EXPECT_TRUE(RdpTestServer::waitUntil([&] { return shownNamed(session, "Save changes") == 1; }, kViewerWait))
        << session.said();
    EXPECT_EQ(logCount(session.log, "held back"), 0u) << session.said();
    EXPECT_EQ(logCount(session.log, "Show   MessageBox"), 0u) << session.said();
    session.viewer.stop();
}

// Windows each within the desktop's size, but many of them. Small windows the server then
// grows to the screen's size are all still shown, those past the windows' memory at a
// bounded size; once a window goes, the first of those cut short is given the screen's
// size. Windows created past the memory are held back: the user is told once, the
// program's question is still shown, and a held-back window is shown as soon as a shown
// one goes. The windows' memory is the same number of desktops at every resolution, each
// pixel at its cost in the viewer and in the X server, within an eighth of the memory the
// viewer may use: on 3840x2160 the viewer runs under an address-space limit of 4 GiB, which
// leaves its windows 512 MiB, 7 desktops past the small windows' reserve, on any machine of
// more. The viewer's memory stays bounded and the session goes on.
TEST(PaneViewerRemoteApp, WindowsPastTheMemoryAreHeldBackAndShownWhenRoomFrees)
{
    constexpr qint64 kGiB = qint64(1) << 30;
    const struct
    {
        QSize screen;
        qint64 addressSpace;  // the viewer's address-space limit; 0: none
        uint32_t fit;         // maximized windows shown
    } rows[] = {{QSize(1024, 768), 0, 28}, {QSize(1920, 1080), 0, 28}, {QSize(3840, 2160), 4 * kGiB, 7}};
    for (const auto &row : rows) {
        const QSize screen = row.screen;
        const std::string size = std::to_string(screen.width()) + "x" + std::to_string(screen.height());
        SCOPED_TRACE(size);
        if (row.addressSpace > 0 && testkit::kAddressSanitizer) {
            // AddressSanitizer reserves terabytes of address space for its shadow.
            std::cout << size << ": an address-space limit cannot be given to a sanitizer build\n";
            continue;
        }
        // The rows without a limit hold their 28 desktops on a machine that lets the viewer
        // use 8 times their memory; the limited row needs a machine of more than its limit.
        const qint64 desktop = qint64(screen.width()) * screen.height();
        const qint64 usable = RailWindowBudget::usableMemoryBytes();
        const qint64 needed = row.addressSpace > 0 ? row.addressSpace
                                                   : RailWindowBudget::bufferBytesFor(desktop, 0) * 8;
        if (usable > 0 && usable < needed) {
            std::cout << size << ": the tests may use " << (usable >> 20) << " MiB, the row needs "
                      << (needed >> 20) << " MiB\n";
            continue;
        }
        NotepadOnScreen session("kstv-remoteapp-many", screen, row.addressSpace);
        session.start();
        if (IsSkipped() || HasFatalFailure())
            return;
        const std::string notepadWindow = windowNamed(session.x.display(), "Notepad");

        // The windows' memory as the viewer sets it for this screen, and of it the large
        // windows' part; the first window past it is the "Cut" one below and "Early" further on.
        const qint64 buffer = RailWindowBudget::bufferBytesFor(desktop, row.addressSpace);
        const qint64 forLarge = (buffer - buffer / 8) / RailWindowBudget::kBytesPerPixel;
        const uint32_t fit = uint32_t(forLarge / desktop);
        ASSERT_EQ(fit, row.fit) << "the windows' memory at 8 bytes a pixel, within the viewer's limit";

        // Small windows, taken in, then each grown to the size of the screen.
        constexpr uint32_t kSmall = 0x1000, kBig = 0x2000, kCount = 254;
        for (uint32_t n = 0; n < kCount; ++n)
            ASSERT_TRUE(session.rail().createWindow(appWindow(kSmall + n, n == fit ? "Cut" : "Small", 0, 0, 64, 48)))
                << n;
        ASSERT_TRUE(eachWindowChecked(session.log, idRange(kSmall, kCount)));
        for (uint32_t n = 0; n < kCount; ++n)
            ASSERT_TRUE(session.rail().sendWindowOrder(WINDOW_ORDER_TYPE_WINDOW | WINDOW_ORDER_FIELD_WND_SIZE,
                                                       kSmall + n,
                                                       le32Pair(uint32_t(screen.width()), uint32_t(screen.height()))))
                << n;
        ASSERT_TRUE(notepadTitled(session, notepadWindow, "Notepad grown")) << session.said();
        // Every one is still shown; none is told as held back.
        EXPECT_EQ(shownNamed(session, "Small") + shownNamed(session, "Cut"), kCount);
        EXPECT_EQ(logCount(session.log, "held back"), 0u);

        // The first past the memory is shown cut short; once a window of the screen's size
        // goes it is given the size the server gave it.
        const std::string cut = windowNamed(session.x.display(), "Cut");
        ASSERT_FALSE(cut.empty()) << session.said();
        const QSize cutSize = windowGeometry(session.x.display(), cut).size();
        EXPECT_LT(cutSize.width(), screen.width()) << session.said();
        EXPECT_LT(cutSize.height(), screen.height()) << session.said();
        ASSERT_TRUE(session.rail().deleteWindow(kSmall));
        EXPECT_TRUE(RdpTestServer::waitUntil([&] { return windowGeometry(session.x.display(), cut).size() == screen; },
                                             kViewerWait))
            << "Cut is " << windowGeometry(session.x.display(), cut).width() << "x"
            << windowGeometry(session.x.display(), cut).height() << "\n"
            << session.said();

        // They go, and as many are created far larger than the screen: each is shown at the
        // screen's size while the windows' memory, less the part kept for small windows, holds
        // it. The first window past it is "Early"; it and the others after it are held back.
        for (uint32_t n = 1; n < kCount; ++n)
            ASSERT_TRUE(session.rail().deleteWindow(kSmall + n)) << n;
        for (uint32_t n = 0; n < kCount; ++n)
            ASSERT_TRUE(session.rail().createWindow(appWindow(kBig + n, n == fit ? "Early" : "Big", 0, 0, 20000, 20000)))
                << n;
        // The program's question comes after them all.
        ASSERT_TRUE(session.rail().createWindow(saveChangesDialog(0x3000, kBig)));
        std::vector<uint32_t> windows = idRange(kBig, kCount);
        windows.push_back(0x3000);
        ASSERT_TRUE(eachWindowChecked(session.log, windows));
        ASSERT_TRUE(notepadTitled(session, notepadWindow, "Notepad big")) << session.said();
        ASSERT_TRUE(session.viewer.running());
        EXPECT_TRUE(RdpTestServer::waitUntil([&] { return shownNamed(session, "Save changes") == 1; }, kViewerWait))
            << session.said();
        EXPECT_EQ(shownNamed(session, "Big"), size_t(fit));
        EXPECT_EQ(shownNamed(session, "Early"), 0u);

        // The user is told once, in words, without a question that stops the windows.
        const std::string told = "Show   MessageBox: Some windows of the application are not shown";
        EXPECT_EQ(logCount(session.log, told), 1u) << session.said();
        EXPECT_EQ(logCount(session.log, "RemoteApp windows hold"), 1u) << session.said();

        // A shown window goes: the first held back is shown in its place.
        ASSERT_TRUE(session.rail().deleteWindow(kBig));
        EXPECT_TRUE(RdpTestServer::waitUntil([&] { return shownNamed(session, "Early") == 1; }, kViewerWait))
            << session.said();
        ASSERT_TRUE(notepadTitled(session, notepadWindow, "Notepad still here")) << session.said();
        EXPECT_EQ(shownNamed(session, "Big"), size_t(fit - 1));
        EXPECT_EQ(logCount(session.log, told), 1u);

        // The viewer's part of the windows' memory (its backing stores; the X server keeps
        // the other) within it, twice over: the windows that went and those that took their
        // room overlap while the freed buffers reach the allocator (a plain build peaks at
        // 480 MB above its start on 1024x768, 240 MB on 1920x1080), with what a sanitizer
        // build keeps of freed windows for a while. Unbounded, the orders above took a
        // desktop's buffer for every window (1.6 GB on 1024x768, 4 GB on 1920x1080).
        const long viewerPart = long(buffer / RailWindowBudget::kBytesPerPixel * RailWindowBudget::kViewerBytesPerPixel);
        const long peak = memoryKb(session.viewer.pid(), "VmHWM");
        RecordProperty("memory_before_kb_" + size, int(session.before));
        RecordProperty("memory_peak_kb_" + size, int(peak));
        EXPECT_LT(peak - session.before, 2 * (viewerPart / 1024) + 128L * 1024)
            << "before " << session.before << " kB, peak " << peak << " kB";
        session.viewer.stop();
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
