// pane-viewer end to end against QEMU's SPICE server: an X display of its own
// (Xvfb, openbox on it when asked), QEMU running the QXL guest, the client's
// SPICE launcher sealing the parameter file that pane-viewer opens, waiting
// for the viewer's windows and log lines, the window captured and compared
// with QEMU's screendump once the picture has settled, and keys typed once
// the window is ready and watched for in QEMU's input trace. Shared by
// the SPICE end-to-end tests of the viewer's windows.
#ifndef KSTV_VIEWER_QEMU_SUPPORT_H
#define KSTV_VIEWER_QEMU_SUPPORT_H

#include "launchers/remoteviewerkestravonspice.h"

#include "boxanswer_support.h"
#include "qmp_support.h"
#include "screendump_support.h"
#include "session_support.h"
#include "viewer_desktop_support.h"

#include <QFile>
#include <QImage>
#include <QPainter>

#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace viewerqemu {

using session_test::QemuSpice;
using session_test::traceLines;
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
                TESTKIT_SKIP_MISSING_TOOL() << program << " is not installed";
        }
        if (withWindowManager() && testkit::findProgram("openbox").empty())
            TESTKIT_SKIP_MISSING_TOOL() << "openbox is not installed";
        display = std::make_unique<Desktop>(withWindowManager(), screenSize + "x24", dpi);
        ASSERT_TRUE(display->ready()) << display->log();
    }

    /** QEMU's SPICE server running (without a guest kernel) in qemu, with @p o's other choices;
     *  the test is skipped when QEMU cannot run. */
    void startQemu(QemuSpice::Options o = QemuSpice::Options())
    {
        o.running = true;
        qemu = std::make_unique<QemuSpice>(o);
        if (!qemu->ok())
            TESTKIT_SKIP_MISSING_TOOL() << "qemu-system-x86_64 with SPICE is not available";
    }

    /** QEMU runs the QXL guest until it has drawn its picture; with @p x509Dir it has a TLS port too. */
    void startGuest(const std::string &x509Dir = std::string())
    {
        QemuSpice::Options o;
        o.kernel = testkit::binaryDir() + "/qxl-guest/qxl-guest.elf";
        o.x509Dir = x509Dir;
        ASSERT_TRUE(testkit::fileExists(o.kernel)) << o.kernel;
        guest = std::make_unique<QemuSpice>(o);
        if (!guest->ok())
            TESTKIT_SKIP_MISSING_TOOL() << "qemu-system-x86_64 with SPICE is not available";
        guestQmp = std::make_unique<Qmp>(guest->qmpSocket());
        ASSERT_TRUE(guestQmp->ok());
        ASSERT_TRUE(guestQmp->command("{\"execute\":\"cont\"}"));
        ASSERT_TRUE(testkit::waitUntil(
            [&] { return testkit::readFile(guest->serialFile()).find("done\n") != std::string::npos; },
            std::chrono::seconds(90)));
    }

    /** The QXL guest in QEMU (startGuest()), and the viewer on it with @p policies (startViewer()). */
    void startGuestAndViewer(const QList<KestravonRestApi_4_3_0_policies> &policies = {})
    {
        startGuest();
        if (HasFatalFailure() || IsSkipped())
            return;
        startViewer(guest->port(), policies);
    }

    /** The broker's policy for window mode (its default is full screen). */
    static KestravonRestApi_4_3_0_policies windowMode()
    {
        KestravonRestApi_4_3_0_policies policy;
        policy.type = QStringLiteral("FullScreenPolicy");
        policy.value = QStringLiteral("0");
        return policy;
    }

    struct Launch
    {
        QList<KestravonRestApi_4_3_0_policies> policies;
        int reconnectionAttempts = 5;
        QString password;  ///< the ticket the broker hands over; empty: none
        QString serverUrl;  ///< the broker's address (the gateway's reconnect URL is made from it); empty: none
        /** Changes the broker's connection record before the launcher writes it. */
        std::function<void(KestravonRestApi_4_0_0_connectionInfo &)> adjust;
    };

    /** The client's launcher writes the sealed parameter file; pane-viewer opens it
     *  and shows its monitor window. */
    void startViewer(int port, const QList<KestravonRestApi_4_3_0_policies> &policies = {})
    {
        Launch launch;
        launch.policies = policies;
        startViewer(port, launch);
    }

    void startViewer(int port, const Launch &launch)
    {
        launchViewer(port, launch);
        if (::testing::Test::HasFatalFailure())
            return;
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

    /** The launcher's parameter file, opened by pane-viewer, which runs then. */
    /** What every viewer the tests start runs with: its settings in home, its runtime and
     *  temporary files in tmp, Qt on X (xcb), the C locale and the debug log. */
    void addViewerEnvironment(std::map<std::string, std::string> &env) const
    {
        env["XDG_CONFIG_HOME"] = home.path();
        env["XDG_RUNTIME_DIR"] = tmp.path();
        env["TMPDIR"] = tmp.path();
        env["QT_QPA_PLATFORM"] = "xcb";
        env["LC_ALL"] = "C.UTF-8";
        env["KSTV_DEBUG"] = "1";
    }

    void launchViewer(int port, const Launch &launch)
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
        info.policies = launch.policies;
        info.transportParams.connectionPassword = launch.password;
        if (launch.adjust)
            launch.adjust(info);
        std::unique_ptr<RemoteViewerKestravonSPICE> launcher(
            RemoteViewerKestravonSPICE::create(info, QStringLiteral("7.0.1")));
        launcher->versionText = QStringLiteral("7.0");
        launcher->serverUuid = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
        launcher->userName = QStringLiteral("alice");
        launcher->reconnectionAttempts = launch.reconnectionAttempts;
        if (!launch.serverUrl.isEmpty())
            launcher->serverUrl = launch.serverUrl;
        ASSERT_TRUE(launcher->prepare());
        ASSERT_TRUE(launcher->parameterFile.endsWith(QLatin1String(".kvd"))) << launcher->parameterFile.toStdString();
        ASSERT_TRUE(testkit::readFile(launcher->parameterFile.toStdString()).rfind("kstv_viewer_data=", 0) == 0);

        testkit::ChildProcess::Options o;
        o.env = display->env();
        addViewerEnvironment(o.env);
        // Qt's messages before the viewer's log opens (a display it cannot reach) go to stderr, not the journal.
        o.env["QT_FORCE_STDERR_LOGGING"] = "1";
        for (const auto &entry : viewerEnv)
            o.env[entry.first] = entry.second;
        o.stdoutFile = tmp.file("viewer.out");
        o.stderrFile = tmp.file("viewer.err");
        viewer = std::make_unique<testkit::ChildProcess>(
            std::vector<std::string>{KSTV_PANE_VIEWER, launcher->parameterFile.toStdString()}, o);
    }

    std::string viewerOutput() const
    {
        return "\nviewer's standard error:\n" + testkit::readFile(tmp.file("viewer.err")) + "\nviewer's log:\n" +
               viewerLog();
    }

    /** A visible window of the viewer named @p title other than those of @p besides, once there is one. */
    std::string waitWindow(const std::string &title, const std::vector<std::string> &besides = {},
                           std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        std::string found;
        testkit::waitUntil([&] {
            for (const std::string &id : viewertesting::shownWindows(display->env())) {
                if (std::find(besides.begin(), besides.end(), id) == besides.end() &&
                    viewertesting::windowName(display->env(), id) == title) {
                    found = id;
                    return true;
                }
            }
            return !viewer->running();
        }, timeout);
        return found;
    }

    bool logHas(const std::string &text) const { return viewerLog().find(text) != std::string::npos; }

    /** The viewer connected to @p qemu with @p launch; then QEMU goes away. Returns the
     *  reconnect window that shows (empty, with a failure, when none does). */
    std::string connectThenLoseServer(std::unique_ptr<QemuSpice> &qemu, const Launch &launch)
    {
        startViewer(qemu->port(), launch);
        if (::testing::Test::HasFatalFailure())
            return std::string();
        EXPECT_TRUE(waitLog("connection was established first time")) << viewerOutput();
        qemu.reset();
        const std::string progress = waitWindow("Reconnect", {window});
        EXPECT_FALSE(progress.empty()) << "no reconnect window" << viewerOutput();
        return progress;
    }

    /** Until @p text is in the viewer's log; false at once when the viewer ended. */
    bool waitLog(const std::string &text, std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        testkit::waitUntil([&] { return logHas(text) || !viewer->running(); }, timeout);
        return logHas(text);
    }

    /** Until the viewer has painted its monitor window and then painted nothing for two seconds
     *  (the guest's picture has arrived and the window has its size); false when it never did. */
    bool waitPictureSettled(std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        return viewerdesktop::waitPaintsSettled([this] { return viewerLog(); }, timeout);
    }

    /** QEMU's screendump of @p qemu's picture, in RGB32; a null image when QEMU wrote none. */
    static QImage screendump(QemuSpice &qemu, Qmp &qmp)
    {
        const std::string dump = qemu.dir() + "/shot.ppm";
        if (!qmp.command("{\"execute\":\"screendump\",\"arguments\":{\"filename\":\"" + dump + "\"}}"))
            return QImage();
        return QImage(QString::fromStdString(dump)).convertToFormat(QImage::Format_RGB32);
    }

    /** The window shows what QEMU's screendump shows, the floating toolbar left out: once the
     *  picture has settled, one capture compared with one screendump. */
    void expectWindowShowsTheGuest(QemuSpice &qemu, Qmp &qmp)
    {
        ASSERT_TRUE(waitPictureSettled()) << viewerLog();
        QImage shot = windowShot();
        ASSERT_FALSE(shot.isNull());
        QImage reference = screendump(qemu, qmp);
        ASSERT_FALSE(reference.isNull());
        ASSERT_EQ(shot.size(), reference.size()) << viewerLog();
        // The toolbar floats over the guest's picture: its rectangle is left out of both.
        leaveOut(shot, reference, toolbarRect());
        const ScreenDifference d = compareWithScreendump(shot, reference);
        EXPECT_EQ(d.diff, 0) << "pixels of the window that differ from QEMU's screendump";
        EXPECT_LE(d.known, 128);
    }

    std::string viewerLogPath() const { return home.path() + "/Zelto/logs/Kestravon Viewer.log"; }
    std::string viewerLog() const { return testkit::readFile(viewerLogPath()); }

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

    /** QEMU tracing its input events (inputTraceArgs), the viewer on it (with the broker's
     *  @p policies) with its inputs channel up, its window activated. */
    void startTracingInput(const QList<KestravonRestApi_4_3_0_policies> &policies = {})
    {
        QemuSpice::Options o;
        o.extraArgs = inputTraceArgs();
        startQemu(o);
        if (IsSkipped())
            return;
        startViewer(qemu->port(), policies);
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(waitLog("channel-event: channel SpiceInputsChannel:0, event SPICE_CHANNEL_ESTABLISHED"))
            << viewerOutput();
        display->run({"xdotool", "windowactivate", "--sync", window});
    }

    /** QEMU's input events traced, on USB keyboard and tablet. */
    static std::vector<std::string> inputTraceArgs()
    {
        return {"-trace", "input_event_*", "-machine", "i8042=off", "-device", "qemu-xhci,id=xhci",
                "-device", "usb-tablet,bus=xhci.0", "-device", "usb-kbd,bus=xhci.0"};
    }

    /** Types @p key once and waits until QEMU reports its press and its release as @p qcode; with
     *  @p focus the window is given the keyboard first, as a click would. */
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
        if (focus)
            display->run({"xdotool", "windowfocus", "--sync", window});
        display->run({"xdotool", "key", key});
        return testkit::waitUntil(seen, std::chrono::seconds(10));
    }

    /** Picks entry @p item of the toolbar menu of @p button with the keys, once; whether @p done follows. */
    bool pickMenuEntry(const std::string &button, int item, const std::function<bool()> &done)
    {
        return viewerdesktop::pickMenuEntry(*display, window, viewer->pid(), [this] { return viewerLog(); }, button,
                                            item, done);
    }

    std::unique_ptr<QemuSpice> guest;  // before the viewer: the viewer ends first
    std::unique_ptr<QemuSpice> qemu;   // likewise
    std::unique_ptr<Qmp> guestQmp;
    testkit::TempDir home{"kstv-viewer-home"};
    testkit::TempDir tmp{"kstv-viewer-tmp"};
    std::string dpi;  ///< the X server's; empty: Xvfb's default
    std::string screenSize = "1280x1024";  ///< the X server's screen, in its pixels
    std::map<std::string, std::string> viewerEnv;  ///< set in the viewer's environment besides the test's own
    std::unique_ptr<Desktop> display;
    std::unique_ptr<testkit::ChildProcess> viewer;
    std::string window;
};

} // namespace viewerqemu

#endif
