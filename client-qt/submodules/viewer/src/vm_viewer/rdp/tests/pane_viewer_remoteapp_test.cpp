// pane-viewer itself, started as the client starts it (sealed rdp URL, the
// password on its standard input), against the scripted RDP server as a
// RemoteApp server: the program named by the URL starts, the desktop
// synchronization turns the viewer into RemoteApp mode (work areas sent, a
// window asked for its application and activated), and the viewer ends by
// itself when the application's last window goes.

#include "rdp_test_server.h"

#include "launchers/paramscipher.h"

#include <testkit/testkit.h>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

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
// its standard input), its home in @p home.
testkit::ChildProcess startViewer(const RdpTestServer &server, const testkit::TempDir &home, const std::string &items)
{
    testkit::ChildProcess::Options o;
    for (const auto &entry : server.clientEnvironment())
        o.env[entry.first] = entry.second;
    o.env["HOME"] = home.path();
    o.env["XDG_CONFIG_HOME"] = home.path();
    o.env["QT_QPA_PLATFORM"] = "offscreen";
    o.stdoutFile = home.file("stdout");
    o.stderrFile = home.file("stderr");
    o.stdinFromPipe = true;
    const std::string url = "rdp://127.0.0.1:" + std::to_string(server.port())
                            + "?server_id=s-1&workplaceName=Notepad&/sec=tls&" + items;
    testkit::ChildProcess viewer({KSTV_PANE_VIEWER, "--credentials_username", "kstv", sealedUrl(url)}, o);
    viewer.writeStdin("Secret-42\n");
    viewer.closeStdin();
    return viewer;
}

TEST(PaneViewerRemoteApp, OpensTheProgramsWindowsAndEndsWithTheLastOne)
{
    if (testkit::findProgram("openssl").empty())
        GTEST_SKIP() << "missing openssl";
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

    rdptest::RailHook::Window window;
    window.id = 0x42;
    window.title = "Notepad";
    window.left = 100;
    window.top = 100;
    window.width = 300;
    window.height = 200;
    ASSERT_TRUE(rail.createWindow(window));
    // The shown window takes the focus while the server has no active window: activated.
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !rail.activations().empty(); }, kViewerWait))
        << testkit::readFile(log) << testkit::readFile(home.file("stderr"));
    EXPECT_EQ(rail.activations().front(), (std::pair<uint32_t, bool>(0x42, true)));
    EXPECT_EQ(rail.appIdRequests(), std::vector<uint32_t>{0x42});

    // The last main window goes: the viewer closes the connection and ends.
    ASSERT_TRUE(rail.deleteWindow(0x42));
    EXPECT_EQ(viewer.wait(kViewerWait), 0) << testkit::readFile(log);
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
        GTEST_SKIP() << "missing openssl";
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
        GTEST_SKIP() << "missing openssl";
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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
