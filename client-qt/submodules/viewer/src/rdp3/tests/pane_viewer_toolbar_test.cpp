// pane-viewer in an RDP session against the scripted server, under Xvfb with
// openbox as on a user's desktop, driven with xdotool: "Ctrl + Alt + Delete"
// of the toolbar's Keyboard menu reaches the server as its scan codes (and
// the Return that chose it does not), and the toolbar's Disconnect ends the
// session only when the user says Yes.

#include "rdp_test_server.h"
#include "viewer_desktop_support.h"

#include "launchers/paramscipher.h"

#include <gtest/gtest.h>
#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <QCoreApplication>

#include <algorithm>
#include <memory>
#include <tuple>
#include <vector>

namespace {

using rdptest::RdpTestServer;
using viewerdesktop::Desktop;

constexpr const char *kWorkplace = "Desk";

std::string sealedUrl(const std::string &url)
{
    return "kstv://viewer?data=" + ParamsCipher::encrypt(QByteArray::fromStdString(url)).toStdString();
}

/** A key event as the server got it: scan code, extended, released. */
using Key = std::tuple<uint16_t, bool, bool>;

class PaneViewerToolbar : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char *program : {"Xvfb", "openbox", "xdotool", "openssl"})
            if (testkit::findProgram(program).empty())
                TESTKIT_SKIP_MISSING_TOOL() << program << " is not installed";
        m_desktop = std::make_unique<Desktop>(true, "1024x768x24");
        ASSERT_TRUE(m_desktop->ready()) << m_desktop->log();
        ASSERT_TRUE(m_server.start());
    }

    /** pane-viewer as the client starts it (sealed URL, the password on its standard input), its
     *  monitor window shown with the keyboard on it. */
    void startViewer()
    {
        testkit::ChildProcess::Options o;
        o.env = m_server.clientEnvironment();
        o.env["DISPLAY"] = m_desktop->name();
        o.env["HOME"] = m_home.path();
        o.env["XDG_CONFIG_HOME"] = m_home.path();
        o.env["XDG_RUNTIME_DIR"] = m_home.path();
        o.env["QT_QPA_PLATFORM"] = "xcb";
        o.env["KSTV_DEBUG"] = "1";
        o.stdoutFile = m_home.file("stdout");
        o.stderrFile = m_home.file("stderr");
        o.stdinFromPipe = true;
        const std::string url = "rdp://127.0.0.1:" + std::to_string(m_server.port()) +
                                "?server_id=s-1&/sec=tls&workplaceName=" + kWorkplace;
        m_viewer = testkit::ChildProcess({KSTV_PANE_VIEWER, "--credentials_username", "kstv", sealedUrl(url)}, o);
        m_viewer.writeStdin("Secret-42\n");
        m_viewer.closeStdin();
        ASSERT_TRUE(testkit::waitUntil([&] {
            if (log().find("rdp monitor window 0 shown") == std::string::npos || !placedAtTheServersSize())
                return false;
            const std::vector<std::string> shown = m_desktop->windowsOf(m_viewer.pid());
            m_window = shown.empty() ? std::string() : shown.front();
            return !m_window.empty();
        }, std::chrono::seconds(60))) << log() << testkit::readFile(m_home.file("stderr"));
        m_desktop->run({"xdotool", "windowactivate", "--sync", m_window});
    }

    std::string log() const { return testkit::readFile(m_home.path() + "/Zelto/logs/Kestravon Viewer.log"); }

    /** The window took the server's desktop size (it opens at the screen's and follows the
     *  server's first picture) and the toolbar was placed in it after that. */
    bool placedAtTheServersSize() const
    {
        const std::string text = log();
        const size_t resized = text.rfind("MonitorAreaWidget::resizeEvent");
        if (resized == std::string::npos)
            return false;
        const std::string line = text.substr(resized, text.find('\n', resized) - resized);
        const QSize server = RdpTestServer::Options().size;
        const std::string size = "-> " + std::to_string(server.width()) + "x" + std::to_string(server.height());
        return line.size() >= size.size() && line.compare(line.size() - size.size(), size.size(), size) == 0 &&
               text.find("[toolbar] display 0: at", resized) != std::string::npos;
    }

    std::vector<Key> keysSince(size_t from) const
    {
        std::vector<Key> keys;
        const std::vector<RdpTestServer::KeyEvent> all = m_server.keyEvents();
        for (size_t i = from; i < all.size(); ++i)
            if (!all[i].unicode)
                keys.emplace_back(all[i].code, (all[i].flags & 0x0100) != 0, (all[i].flags & 0x8000) != 0);
        return keys;
    }

    RdpTestServer m_server;
    std::unique_ptr<Desktop> m_desktop;
    testkit::TempDir m_home{"kstv-rdp3-toolbar"};
    testkit::ChildProcess m_viewer;
    std::string m_window;
};

TEST_F(PaneViewerToolbar, KeyboardMenuSendsTheKeyCombination)
{
    startViewer();
    if (HasFatalFailure())
        return;
    const size_t before = m_server.keyEvents().size();
    const std::vector<Key> wanted = {{0x1d, false, false}, {0x38, false, false}, {0x53, true, false},
                                     {0x1d, false, true},  {0x38, false, true},  {0x53, true, true}};
    // "On-screen keyboard", "Keyboard shortcuts", then "Ctrl + Alt + Delete".
    ASSERT_TRUE(viewerdesktop::pickMenuEntry(*m_desktop, m_window, m_viewer.pid(), [this] { return log(); },
                                             "keyboard", 3,
                                             [&] { return keysSince(before).size() >= wanted.size(); }))
        << log();
    EXPECT_EQ(keysSince(before), wanted);

    // The Return that chose the entry is released over the window a moment later: it does not
    // reach the server (a B typed after it shows it would have come by now).
    const size_t typed = m_server.keyEvents().size();
    m_desktop->run({"xdotool", "key", "b"});
    ASSERT_TRUE(RdpTestServer::waitUntil([&] {
        const std::vector<Key> keys = keysSince(typed);
        return std::find(keys.begin(), keys.end(), Key{0x30, false, true}) != keys.end();
    })) << log();
    for (const Key &key : keysSince(before))
        EXPECT_NE(std::get<0>(key), 0x1c) << "Return " << (std::get<2>(key) ? "released" : "pressed");
}

TEST_F(PaneViewerToolbar, DisconnectEndsTheSessionOnlyOnYes)
{
    startViewer();
    if (HasFatalFailure())
        return;
    const QRect toolbar = viewerdesktop::toolbarRect(log());
    // Disconnect is the last button, left of the toolbar's 22-pixel end cap.
    auto clickDisconnect = [&] {
        m_desktop->run({"xdotool", "mousemove", "--window", m_window, std::to_string(toolbar.right() - 50),
                        std::to_string(toolbar.center().y())});
        m_desktop->run({"xdotool", "click", "1"});
    };
    auto answered = [this](const std::string &answer) {
        return [this, answer] {
            return log().find("Closed MessageBox: Would you like to disconnect your remote session? (" + answer +
                              ")") != std::string::npos;
        };
    };

    clickDisconnect();
    ASSERT_TRUE(viewerdesktop::answerQuestion(*m_desktop, kWorkplace, m_window, false, answered("No"))) << log();
    EXPECT_EQ(m_viewer.wait(std::chrono::seconds(3)), -1) << "No keeps the session\n" << log();
    EXPECT_EQ(m_server.connections(), 1);
    EXPECT_TRUE(m_server.activated());

    clickDisconnect();
    EXPECT_TRUE(viewerdesktop::answerQuestion(*m_desktop, kWorkplace, m_window, true, answered("Yes"))) << log();
    EXPECT_EQ(m_viewer.wait(std::chrono::seconds(30)), 0) << log();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
