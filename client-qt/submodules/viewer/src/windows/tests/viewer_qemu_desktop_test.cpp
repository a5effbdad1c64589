// pane-viewer under Xvfb and openbox, as a user's desktop has it, started with
// the parameter file the client's SPICE launcher seals, against QEMU's SPICE
// server running the QXL guest: the floating toolbar's controls do what they
// say. The Keyboard menu's key combinations reach the guest (and the key that
// chose the entry does not), Disconnect ends the session only when the user
// says Yes, and full screen keeps the keyboard on the window.
#include "launchers/remoteviewerkestravonspice.h"

#include "qmp_support.h"
#include "screendump_support.h"
#include "session_support.h"
#include "viewer_desktop_support.h"

#include <platform/keycodes.h>

#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QPainter>

#include <testkit/testkit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using session_test::QemuSpice;
using session_test::traceLines;

namespace {

using viewerdesktop::Desktop;

class ViewerQemu : public ::testing::Test
{
protected:
    /** Whether openbox manages the display, as on a user's desktop. */
    virtual bool withWindowManager() const { return false; }

    void SetUp() override
    {
        for (const char *program : {"Xvfb", "xdotool", "import", "qemu-system-x86_64"}) {
            if (testkit::findProgram(program).empty())
                GTEST_SKIP() << program << " is not installed";
        }
        if (withWindowManager() && testkit::findProgram("openbox").empty())
            GTEST_SKIP() << "openbox is not installed";
        display = std::make_unique<Desktop>(withWindowManager());
        ASSERT_TRUE(display->ready()) << display->log();
    }

    /** The client's launcher writes the sealed parameter file; pane-viewer opens it. */
    void startViewer(int port, const QList<KestravonRestApi_4_3_0_policies> &policies = {})
    {
        // The launcher writes the parameter file in the temporary folder. This
        // test's folder is that folder only while the launcher runs: the
        // fixture's folders of the next test must not be made inside it.
        const QByteArray savedTmp = qgetenv("TMPDIR");
        const bool hadTmp = qEnvironmentVariableIsSet("TMPDIR");
        qputenv("TMPDIR", QByteArray::fromStdString(tmp.path()));
        struct RestoreTmp {
            QByteArray value;
            bool had;
            ~RestoreTmp() { had ? void(qputenv("TMPDIR", value)) : void(qunsetenv("TMPDIR")); }
        } restoreTmp{savedTmp, hadTmp};
        KestravonRestApi_4_0_0_connectionInfo info;
        info.host = QStringLiteral("127.0.0.1");
        info.port = QString::number(port);
        info.transport = QStringLiteral("KSTVSPICETransport");
        info.policies = policies;
        std::unique_ptr<RemoteViewerKestravonSPICE> launcher(
            RemoteViewerKestravonSPICE::create(info, QStringLiteral("7.0.1")));
        launcher->versionText = QStringLiteral("7.0");
        launcher->serverUuid = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
        launcher->userName = QStringLiteral("alice");
        ASSERT_TRUE(launcher->prepare());
        ASSERT_TRUE(launcher->parameterFile.endsWith(QLatin1String(".kvd"))) << launcher->parameterFile.toStdString();
        ASSERT_TRUE(testkit::readFile(launcher->parameterFile.toStdString()).rfind("kstv_viewer_data=", 0) == 0);

        testkit::ChildProcess::Options o;
        o.env = display->env();
        o.env["XDG_CONFIG_HOME"] = home.path();
        o.env["XDG_RUNTIME_DIR"] = tmp.path();
        o.env["TMPDIR"] = tmp.path();
        o.env["QT_QPA_PLATFORM"] = "xcb";
        o.env["LC_ALL"] = "C.UTF-8";
        o.env["KSTV_DEBUG"] = "1";
        // Qt's messages before the viewer's log opens (a display it cannot reach) go to stderr, not the journal.
        o.env["QT_FORCE_STDERR_LOGGING"] = "1";
        o.stdoutFile = tmp.file("viewer.out");
        o.stderrFile = tmp.file("viewer.err");
        viewer = std::make_unique<testkit::ChildProcess>(
            std::vector<std::string>{KSTV_PANE_VIEWER, launcher->parameterFile.toStdString()}, o);
        testkit::waitUntil([&] {
            const std::vector<std::string> shown = display->windows("Kestravon Viewer");
            window = shown.empty() ? std::string() : shown.front();
            return !window.empty() || !viewer->running();
        }, std::chrono::seconds(60));
        const bool running = viewer->running();
        ASSERT_FALSE(window.empty()) << (running ? std::string("the viewer runs without a window")
                                                 : "the viewer ended with status " + std::to_string(viewer->wait(std::chrono::seconds(1))))
                                     << "\nviewer's standard output:\n" << testkit::readFile(tmp.file("viewer.out"))
                                     << "\nviewer's standard error:\n" << testkit::readFile(tmp.file("viewer.err"))
                                     << "\nviewer's log:\n" << viewerLog();
    }

    std::string viewerLog() const { return testkit::readFile(home.path() + "/Zelto/logs/Kestravon Viewer.log"); }

    /** Where the window's floating toolbar was last placed, in the window's device pixels. */
    QRect toolbarRect() const { return viewerdesktop::toolbarRect(viewerLog()); }

    QImage windowShot()
    {
        const std::string file = tmp.file("window.png");
        QFile::remove(QString::fromStdString(file));
        if (display->run({"import", "-window", window, file}).empty() && !testkit::fileExists(file))
            return QImage();
        return QImage(QString::fromStdString(file)).convertToFormat(QImage::Format_RGB32);
    }

    /** QEMU's input events traced, on USB keyboard and tablet. */
    static std::vector<std::string> inputTraceArgs()
    {
        return {"-trace", "input_event_*", "-machine", "i8042=off", "-device", "qemu-xhci,id=xhci",
                "-device", "usb-tablet,bus=xhci.0", "-device", "usb-kbd,bus=xhci.0"};
    }

    /** Types @p key until QEMU reports its press and its release as @p qcode (until the inputs
     *  channel is up, keys may go nowhere); with @p focus the window is given the keyboard first
     *  each time, as a click would. */
    bool typedUntilSeen(const QemuSpice &qemu, const std::string &key, const std::string &qcode, bool focus)
    {
        const std::string down = "key qcode " + qcode + ", down 1", up = "key qcode " + qcode + ", down 0";
        const size_t before = traceLines(qemu, "input_event_key_qcode").size();
        auto seen = [&] {
            const std::vector<std::string> lines = traceLines(qemu, "input_event_key_qcode");
            bool pressed = false;
            for (size_t i = before; i < lines.size(); ++i) {
                if (lines[i].find(down) != std::string::npos)
                    pressed = true;
                else if (pressed && lines[i].find(up) != std::string::npos)
                    return true;
            }
            return false;
        };
        return testkit::waitUntil([&] {
            if (focus)
                display->run({"xdotool", "windowfocus", window});
            display->run({"xdotool", "key", key});
            return testkit::waitUntil(seen, std::chrono::seconds(1));
        }, std::chrono::seconds(30));
    }

    /** Picks entry @p item of the toolbar menu of @p button with the keys, until @p done. */
    bool pickMenuEntry(const std::string &button, int item, const std::function<bool()> &done)
    {
        return viewerdesktop::pickMenuEntry(*display, window, viewer->pid(), [this] { return viewerLog(); }, button,
                                            item, done);
    }

    testkit::TempDir home{"kstv-viewer-home"};
    testkit::TempDir tmp{"kstv-viewer-tmp"};
    std::unique_ptr<Desktop> display;
    std::unique_ptr<testkit::ChildProcess> viewer;
    std::string window;
};

} // namespace

// Under openbox, as on a user's desktop.
class ViewerQemuDesktop : public ViewerQemu
{
protected:
    bool withWindowManager() const override { return true; }

    /** QEMU tracing its input events (qemu), the viewer running with the keyboard on its window
     *  and the guest's inputs channel up (a key typed reached QEMU). */
    void startWithKeyboard()
    {
        QemuSpice::Options o;
        o.running = true;
        o.extraArgs = inputTraceArgs();
        qemu = std::make_unique<QemuSpice>(o);
        if (!qemu->ok())
            GTEST_SKIP() << "qemu-system-x86_64 with SPICE is not available";
        startViewer(qemu->port());
        if (HasFatalFailure())
            return;
        display->run({"xdotool", "windowactivate", "--sync", window});
        ASSERT_TRUE(typedUntilSeen(*qemu, "b", "b", true)) << "no key reached the guest\n" << qemu->log() << viewerLog();
    }

    std::unique_ptr<QemuSpice> qemu;
};

// "Ctrl + Alt + Delete" of the toolbar's Keyboard menu, chosen with the keys:
// the guest gets Ctrl, Alt and Delete pressed, then released, and nothing of
// the Return that chose the entry.
TEST_F(ViewerQemuDesktop, KeyboardMenuSendsTheKeyCombination)
{
    startWithKeyboard();
    if (IsSkipped() || HasFatalFailure())
        return;
    const size_t before = traceLines(*qemu, "input_event_key_qcode").size();
    const std::vector<std::string> wanted = {"qcode ctrl, down 1", "qcode alt, down 1", "qcode delete, down 1",
                                             "qcode ctrl, down 0", "qcode alt, down 0", "qcode delete, down 0"};
    auto keysSince = [&] {
        const std::vector<std::string> all = traceLines(*qemu, "input_event_key_qcode");
        return std::vector<std::string>(all.begin() + std::ptrdiff_t(std::min(before, all.size())), all.end());
    };
    // "On-screen keyboard", "Keyboard shortcuts", then "Ctrl + Alt + Delete".
    ASSERT_TRUE(pickMenuEntry("keyboard", 3, [&] { return keysSince().size() >= wanted.size(); }))
        << qemu->log() << viewerLog();
    const std::vector<std::string> got = keysSince();
    std::string trace;
    for (const std::string &line : got)
        trace += line + "\n";
    ASSERT_EQ(got.size(), wanted.size()) << trace;
    for (size_t i = 0; i < wanted.size(); ++i)
        EXPECT_NE(got[i].find(wanted[i]), std::string::npos) << "event " << i << " of\n" << trace;
    // The Return that chose the entry is released over the window a moment later: it does not
    // reach the guest (the b typed after it shows it would have come by now).
    ASSERT_TRUE(typedUntilSeen(*qemu, "b", "b", false));
    for (const std::string &line : keysSince())
        EXPECT_EQ(line.find("qcode ret"), std::string::npos) << line;
}

// Disconnect on the toolbar asks first: No keeps the session, Yes ends it.
TEST_F(ViewerQemuDesktop, ToolbarDisconnectEndsTheViewerOnlyOnYes)
{
    QemuSpice::Options o;
    o.running = true;
    QemuSpice qemu(o);
    if (!qemu.ok())
        GTEST_SKIP() << "qemu-system-x86_64 with SPICE is not available";
    startViewer(qemu.port());
    if (HasFatalFailure())
        return;
    QRect toolbar;
    ASSERT_TRUE(testkit::waitUntil([&] { return !(toolbar = toolbarRect()).isEmpty(); }, std::chrono::seconds(30)))
        << viewerLog();
    // Disconnect is the last button, left of the toolbar's 22-pixel end cap.
    auto clickDisconnect = [&] {
        display->run({"xdotool", "mousemove", "--window", window, std::to_string(toolbar.right() - 50),
                      std::to_string(toolbar.center().y())});
        display->run({"xdotool", "click", "1"});
    };
    const std::string question = "Would you like to disconnect your remote session?";
    auto answered = [&](const std::string &answer) {
        return [this, question, answer] {
            return viewerLog().find("Closed MessageBox: " + question + " (" + answer + ")") != std::string::npos;
        };
    };

    clickDisconnect();
    ASSERT_TRUE(viewerdesktop::answerQuestion(*display, "Kestravon Viewer", window, false, answered("No")))
        << viewerLog();
    EXPECT_EQ(viewer->wait(std::chrono::seconds(3)), -1) << "No keeps the session\n" << viewerLog();

    clickDisconnect();
    EXPECT_TRUE(viewerdesktop::answerQuestion(*display, "Kestravon Viewer", window, true, answered("Yes")))
        << viewerLog();
    EXPECT_EQ(viewer->wait(std::chrono::seconds(30)), 0) << viewerLog();
}

// F11 switches to full screen; the window keeps the keyboard: keys typed next
// reach the guest without a click.
TEST_F(ViewerQemuDesktop, FullScreenKeepsTheKeyboard)
{
    startWithKeyboard();
    if (IsSkipped() || HasFatalFailure())
        return;
    display->run({"xdotool", "key", "F11"});
    const std::string screen = "1280x1024";
    ASSERT_TRUE(testkit::waitUntil([&] {
        return display->run({"xdotool", "getwindowgeometry", window}).find("Geometry: " + screen) != std::string::npos;
    }, std::chrono::seconds(30))) << display->run({"xdotool", "getwindowgeometry", window}) << viewerLog();
    EXPECT_TRUE(typedUntilSeen(*qemu, "a", "a", false)) << qemu->log() << viewerLog();
}

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
