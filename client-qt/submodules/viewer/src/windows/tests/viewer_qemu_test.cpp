// pane-viewer under Xvfb, started with the parameter file the client's SPICE
// launcher seals, against QEMU's SPICE server running the QXL guest of the
// library's tests: the monitor window shows what QEMU's screendump shows,
// pixel for pixel, at 96 and at 100 dpi under a window manager,
// keys and clicks on it reach QEMU's input devices, and the Disconnect button
// of its floating toolbar ends the viewer. Through the broker's gateway
// (websockify) with TLS, the server's certificate is checked under the
// server's own name and the broker's subject. When things go wrong: QEMU going
// away and coming back (the reconnect window, its question and its Cancel),
// and a connection refused (the box that says why).
#include "launchers/remoteviewerkestravonspice.h"
#include "wsproxy/tests/wsproxy_peers.h"

#include "boxanswer_support.h"

#include "qmp_support.h"
#include "screendump_support.h"
#include "session_support.h"

#include <platform/keycodes.h>

#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QPainter>

#include <testkit/testkit.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

using session_test::QemuSpice;
using session_test::traceLines;

namespace {

std::string output(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env)
{
    std::string out;
    if (testkit::runProgram(argv, &out, std::chrono::seconds(30), env) != 0)
        return std::string();
    return out;
}

/** Xvfb on a display of its own; at @p dpi when given (Xvfb's own default is 100). */
class Display
{
public:
    explicit Display(const std::string &dpi = std::string())
        : m_xvfb(dpi.empty() ? testkit::XServer::xvfb("1280x1024x24", m_dir.file("xvfb.log"))
                             : testkit::XServer({"Xvfb", "-screen", "0", "1280x1024x24", "-dpi", dpi, "-nolisten",
                                                 "tcp", "-noreset"},
                                                m_dir.file("xvfb.log")))
    {
    }
    const std::string &name() const { return m_xvfb.display(); }
    const std::string &dir() const { return m_dir.path(); }
    std::map<std::string, std::string> env() const { return {{"DISPLAY", name()}}; }

private:
    testkit::TempDir m_dir{"kstv-xvfb"};
    testkit::XServer m_xvfb;
};

class ViewerQemu : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char *program : {"Xvfb", "xdotool", "import", "qemu-system-x86_64"}) {
            if (testkit::findProgram(program).empty())
                GTEST_SKIP() << program << " is not installed";
        }
        display = std::make_unique<Display>(dpi);
        ASSERT_FALSE(display->name().empty());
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
            GTEST_SKIP() << "qemu-system-x86_64 with SPICE is not available";
        guestQmp = std::make_unique<Qmp>(guest->qmpSocket());
        ASSERT_TRUE(guestQmp->ok());
        ASSERT_TRUE(guestQmp->command("{\"execute\":\"cont\"}"));
        ASSERT_TRUE(testkit::waitUntil(
            [&] { return testkit::readFile(guest->serialFile()).find("done\n") != std::string::npos; },
            std::chrono::seconds(90)));
    }

    struct Launch
    {
        QList<KestravonRestApi_4_3_0_policies> policies;
        int reconnectionAttempts = 5;
        QString password;  ///< the ticket the broker hands over; empty: none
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
        if (HasFatalFailure())
            return;
        testkit::waitUntil([&] {
            window = output({"xdotool", "search", "--onlyvisible", "--name", "^Kestravon Viewer$"}, display->env());
            return !window.empty() || !viewer->running();
        }, std::chrono::seconds(60));
        if (!window.empty())
            window = window.substr(0, window.find('\n'));
        const bool running = viewer->running();
        ASSERT_FALSE(window.empty()) << (running ? std::string("the viewer runs without a window")
                                                 : "the viewer ended with status " + std::to_string(viewer->wait(std::chrono::seconds(1))))
                                     << "\nviewer's standard output:\n" << testkit::readFile(tmp.file("viewer.out"))
                                     << "\nviewer's standard error:\n" << testkit::readFile(tmp.file("viewer.err"))
                                     << "\nviewer's log:\n" << viewerLog();
    }

    /** The launcher's parameter file, opened by pane-viewer, which runs then. */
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
        if (HasFatalFailure())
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

    /** The window shows what QEMU's screendump shows, the floating toolbar left out. */
    void expectWindowShowsTheGuest(QemuSpice &qemu, Qmp &qmp)
    {
        long diff = -1, known = 0;
        QSize shotSize, dumpSize;
        const std::string dump = qemu.dir() + "/shot.ppm";
        testkit::waitUntil([&] {
            QImage shot = windowShot();
            if (shot.isNull() || !qmp.command("{\"execute\":\"screendump\",\"arguments\":{\"filename\":\"" + dump + "\"}}"))
                return false;
            QImage reference = QImage(QString::fromStdString(dump)).convertToFormat(QImage::Format_RGB32);
            // The toolbar floats over the guest's picture: its rectangle is left out of both.
            const QRect toolbar = toolbarRect();
            if (toolbar.isEmpty())
                return false;
            for (QImage *image : {&shot, &reference}) {
                QPainter painter(image);
                painter.fillRect(toolbar, Qt::black);
            }
            shotSize = shot.size();
            dumpSize = reference.size();
            if (shot.size() != reference.size())
                return false;
            const ScreenDifference d = compareWithScreendump(shot, reference);
            diff = d.diff;
            known = d.known;
            return diff == 0;
        }, std::chrono::seconds(60));
        EXPECT_EQ(shotSize, dumpSize) << viewerLog();
        EXPECT_EQ(diff, 0) << "pixels of the window that differ from QEMU's screendump";
        EXPECT_LE(known, 128);
    }

    std::string viewerLogPath() const { return home.path() + "/Zelto/logs/Kestravon Viewer.log"; }
    std::string viewerLog() const { return testkit::readFile(viewerLogPath()); }

    /** Where the window's floating toolbar was last placed, in the window's device pixels, as the viewer logs it. */
    QRect toolbarRect() const
    {
        static const std::regex line(
            R"(\[toolbar\] display \d+: at (-?\d+),(-?\d+) size (\d+)x(\d+), device pixel ratio ([0-9.]+))");
        const std::string log = viewerLog();
        QRect rect;
        for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
            const double ratio = std::stod((*it)[5]);
            const QRectF logical(std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3]), std::stoi((*it)[4]));
            // Scaled edges are rounded either way by the painter: a pixel more all round.
            rect = QRectF(logical.topLeft() * ratio, logical.size() * ratio).toAlignedRect().adjusted(-1, -1, 1, 1);
        }
        return rect;
    }

    QImage windowShot()
    {
        const std::string file = tmp.file("window.png");
        QFile::remove(QString::fromStdString(file));
        if (output({"import", "-window", window, file}, display->env()).empty() && !testkit::fileExists(file))
            return QImage();
        return QImage(QString::fromStdString(file)).convertToFormat(QImage::Format_RGB32);
    }

    std::unique_ptr<QemuSpice> guest;  // before the viewer: the viewer ends first
    std::unique_ptr<Qmp> guestQmp;
    testkit::TempDir home{"kstv-viewer-home"};
    testkit::TempDir tmp{"kstv-viewer-tmp"};
    std::string dpi;  ///< the X server's; empty: Xvfb's default
    std::unique_ptr<Display> display;
    std::unique_ptr<testkit::ChildProcess> viewer;
    std::string window;
};

} // namespace

/** The window mode's picture on an X server of the parameter's DPI, with a window manager. */
class ViewerQemuAtDpi : public ViewerQemu, public ::testing::WithParamInterface<const char *>
{
protected:
    ViewerQemuAtDpi() { dpi = GetParam(); }
};

// At 96 dpi and at 100 dpi (which Qt would scale by 1.042) the window shows the
// guest's 640x480 pixels unchanged, painted 1:1, every time.
TEST_P(ViewerQemuAtDpi, MonitorWindowShowsTheGuestAsQemuDrawsIt)
{
    if (testkit::findProgram("openbox").empty())
        GTEST_SKIP() << "openbox is not installed";
    const testkit::Openbox wm(display->name(), display->dir());
    ASSERT_TRUE(wm.ready()) << wm.log();
    startGuest();
    if (HasFatalFailure() || IsSkipped())
        return;
    QemuSpice &qemu = *guest;
    Qmp &qmp = *guestQmp;

    // Window mode (the broker's default is full screen).
    KestravonRestApi_4_3_0_policies windowMode;
    windowMode.type = QStringLiteral("FullScreenPolicy");
    windowMode.value = QStringLiteral("0");
    startViewer(qemu.port(), {windowMode});
    if (HasFatalFailure())
        return;

    expectWindowShowsTheGuest(qemu, qmp);
    // Sized to the guest's monitor and painted without scaling.
    const std::string log = viewerLog();
    static const std::regex sized(R"(MonitorAreaViewer::resizeViewer (\d+x\d+) )");
    int sizings = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), sized), end; it != end; ++it, ++sizings)
        EXPECT_EQ((*it)[1], "640x480");
    EXPECT_GT(sizings, 0) << log;
    EXPECT_NE(log.find("paintEvent img "), std::string::npos) << log;
    EXPECT_EQ(log.find("paintEvent scaled img "), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(WindowMode, ViewerQemuAtDpi, ::testing::Values("96", "100"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string("Dpi") + info.param;
                         });

// The broker's record as the launcher turns it into the viewer's file:
// "proxy=", "tls-port=", "ca=" and "host-subject=". The in-viewer proxy
// carries the session to websockify in front of QEMU's TLS port; the
// library connects to the proxy at 127.0.0.1, and the server's certificate
// is still checked under the server's own name and against the broker's
// subject: the session opens when both match and is refused otherwise.
TEST_F(ViewerQemu, TlsThroughTheGatewayIsCheckedUnderTheServersNameAndSubject)
{
    if (testkit::findProgram("websockify").empty())
        GTEST_SKIP() << "websockify is not installed";
    testkit::TempDir pki("kstv-viewer-pki");
    ASSERT_TRUE(session_test::makeTestCerts(pki.path()));
    startGuest(pki.path());
    if (HasFatalFailure() || IsSkipped())
        return;
    QemuSpice &qemu = *guest;
    Qmp &qmp = *guestQmp;
    wsproxytest::Gateway gateway(qemu.tlsPort());
    ASSERT_TRUE(gateway.up);
    // The CA on one line, its line breaks written as backslash-n.
    QString ca = QString::fromStdString(testkit::readFile(pki.file("ca-cert.pem"))).trimmed();
    ca.replace(QLatin1Char('\n'), QLatin1String("\\n"));

    struct Case {
        const char *name;
        const char *host;     // the server's name in the broker's record
        const char *subject;  // the broker's "hostSubject"
        const char *refusal;  // what the library logs when it refuses, or nullptr
    };
    const Case cases[] = {
        {"the server's name and subject", "localhost", "C=XX,O=Orva Test,CN=localhost", nullptr},
        {"another server's name", "elsewhere.example", "", "ssl: hostname 'elsewhere.example' verification failed"},
        {"another subject", "localhost", "C=XX,O=Other,CN=localhost",
         "ssl: subject 'C=XX,O=Other,CN=localhost' verification failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testkit::writeFile(viewerLogPath(), std::string());
        testkit::writeFile(tmp.file("viewer.err"), std::string());
        Launch launch;
        launch.adjust = [&](KestravonRestApi_4_0_0_connectionInfo &info) {
            info.host = QString::fromLatin1(c.host);
            info.proxy = QString::fromStdString(gateway.url(false));
            info.transportParams.tlsPort = qemu.tlsPort();
            info.transportParams.hostSubject = QString::fromLatin1(c.subject);
            info.transportParams.serverCertificate = ca;
        };
        if (c.refusal == nullptr)
            startViewer(qemu.port(), launch);
        else
            launchViewer(qemu.port(), launch);
        if (HasFatalFailure())
            return;
        // The library reports its certificate checks on the viewer's standard error.
        auto output = [&] { return viewerLog() + testkit::readFile(tmp.file("viewer.err")); };
        if (c.refusal == nullptr) {
            expectWindowShowsTheGuest(qemu, qmp);
            const std::string text = output();
            EXPECT_NE(text.find("IternalPaneProxy has been started!"), std::string::npos) << text;
            EXPECT_NE(text.find("ssl: verification successful"), std::string::npos) << text;
            EXPECT_EQ(text.find("SPICE_CHANNEL_ERROR_TLS"), std::string::npos) << text;
        } else {
            EXPECT_TRUE(testkit::waitUntil([&] {
                const std::string text = output();
                return text.find(c.refusal) != std::string::npos
                       && text.find("event SPICE_CHANNEL_ERROR_TLS") != std::string::npos;
            }, std::chrono::seconds(60))) << output();
            EXPECT_EQ(output().find("ssl: verification successful"), std::string::npos);
        }
        viewer->stop();
        viewer.reset();
        window.clear();
    }
}

TEST_F(ViewerQemu, KeysAndClicksOnTheWindowReachQemu)
{
    QemuSpice::Options o;
    o.running = true;
    o.extraArgs = {"-trace", "input_event_*", "-machine", "i8042=off", "-device", "qemu-xhci,id=xhci",
                   "-device", "usb-tablet,bus=xhci.0", "-device", "usb-kbd,bus=xhci.0"};
    QemuSpice qemu(o);
    if (!qemu.ok())
        GTEST_SKIP() << "qemu-system-x86_64 with SPICE is not available";
    startViewer(qemu.port());
    if (HasFatalFailure())
        return;
    const auto env = display->env();
    output({"xdotool", "windowactivate", "--sync", window}, env);
    output({"xdotool", "windowfocus", "--sync", window}, env);

    // Each key by its X keycode; QEMU reports the qcode it got, which it
    // derives from the set 1 scan code that the table gave.
    struct Row {
        const char *key;
        int xKeycode;
        const char *qcode;
    } rows[] = {{"a", 38, "a"}, {"Return", 36, "ret"}, {"Left", 113, "left"}, {"Delete", 119, "delete"},
                {"Control_R", 105, "ctrl_r"}, {"KP_Enter", 104, "kp_enter"}};
    for (const Row &row : rows) {
        const uint32_t scan = kstv_x11_keycode_to_scancode(uint32_t(row.xKeycode));
        ASSERT_NE(scan, 0u) << row.key;
        const std::string wanted = std::string("key qcode ") + row.qcode + ", down 1";
        // Until the inputs channel is up, keys may go nowhere: sent again.
        EXPECT_TRUE(testkit::waitUntil([&] {
            output({"xdotool", "windowfocus", window}, env);
            output({"xdotool", "key", row.key}, env);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            for (const std::string &line : traceLines(qemu, "input_event_key_qcode"))
                if (line.find(wanted) != std::string::npos)
                    return true;
            return false;
        }, std::chrono::seconds(30))) << row.key << " (scan code 0x" << std::hex << scan << ")\n" << qemu.log();
    }

    // A click inside the window: the tablet gets an absolute position and the button.
    output({"xdotool", "mousemove", "--window", window, "40", "30"}, env);
    output({"xdotool", "click", "1"}, env);
    EXPECT_TRUE(testkit::waitUntil([&] { return !traceLines(qemu, "input_event_abs").empty(); },
                                   std::chrono::seconds(10))) << qemu.log();
    EXPECT_TRUE(testkit::waitUntil([&] {
        for (const std::string &line : traceLines(qemu, "input_event_btn"))
            if (line.find("button left, down 1") != std::string::npos)
                return true;
        return false;
    }, std::chrono::seconds(10))) << qemu.log();
}

// The toolbar's menus as a user opens them: "Channel status..." and "Session
// statistics..." of the Info menu show the statistics window of the session in
// its two modes, "Monitors" of the Settings menu shows the monitor dialog.
TEST_F(ViewerQemu, ToolbarMenuActionsOpenTheSessionsWindows)
{
    QemuSpice::Options o;
    o.running = true;
    QemuSpice qemu(o);
    if (!qemu.ok())
        GTEST_SKIP() << "qemu-system-x86_64 with SPICE is not available";
    // The broker allows more monitors (else "Monitors" is restricted by policy).
    KestravonRestApi_4_3_0_policies multimon;
    multimon.type = QStringLiteral("MultipleMonitorsPolicy");
    multimon.value = QStringLiteral("1");
    startViewer(qemu.port(), {multimon});
    if (HasFatalFailure())
        return;
    QRect toolbar;
    ASSERT_TRUE(testkit::waitUntil([&] { return !(toolbar = toolbarRect()).isEmpty(); }, std::chrono::seconds(30)))
        << viewerLog();
    const auto env = display->env();
    // Where the viewer placed a menu button, in the window's device pixels (from its log).
    auto buttonCentre = [&](const std::string &name) {
        const std::regex line(R"(\[toolbar\] display \d+: at (-?\d+),-?\d+ size \d+x\d+, device pixel ratio ([0-9.]+))");
        const std::regex button(R"(\[toolbar\] display \d+: button )" + name + R"( centre (\d+))");
        const std::string log = viewerLog();
        double left = 0, ratio = 1;
        int centre = -1;
        for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
            left = std::stod((*it)[1]);
            ratio = std::stod((*it)[2]);
        }
        for (std::sregex_iterator it(log.begin(), log.end(), button), end; it != end; ++it)
            centre = std::stoi((*it)[1]);
        return centre < 0 ? -1 : int((left + centre) * ratio);
    };
    auto shownWindow = [&](const std::string &title) {
        const std::string found = output({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, env);
        return found.substr(0, found.find('\n'));
    };
    // Opens the menu of button @p n and picks its item @p item (counted from 1) with the keys.
    auto pick = [&](const std::string &button, int item, const std::string &title) {
        std::string opened;
        testkit::waitUntil([&] {
            const int x = buttonCentre(button);
            if (x < 0)
                return false;
            output({"xdotool", "mousemove", "--window", window, std::to_string(x),
                    std::to_string(toolbar.center().y())}, env);
            output({"xdotool", "click", "1"}, env);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            for (int i = 0; i < item; ++i)
                output({"xdotool", "key", "Down"}, env);
            output({"xdotool", "key", "Return"}, env);
            return testkit::waitUntil([&] { return !(opened = shownWindow(title)).empty(); },
                                      std::chrono::seconds(3));
        }, std::chrono::seconds(40));
        return opened;
    };

    // Info: the toolbar's host-name line, "Session statistics...", "Channel status...".
    // Without a window manager a new window opens at the screen's corner, over the
    // toolbar: moved aside.
    auto moveAside = [&](const std::string &id) {
        if (!id.empty())
            output({"xdotool", "windowmove", "--sync", id, "600", "500"}, env);
    };
    std::string state = pick("info", 3, "Channel status");
    EXPECT_FALSE(state.empty()) << viewerLog();
    moveAside(state);
    state = pick("info", 2, "Session statistics");
    EXPECT_FALSE(state.empty()) << "the same window, in its other mode\n" << viewerLog();
    EXPECT_TRUE(shownWindow("Channel status").empty());
    moveAside(state);
    // Settings: "Monitors" first.
    EXPECT_FALSE(pick("settings", 1, "Monitors").empty()) << viewerLog();
}

// QEMU goes away for longer than every reconnection attempt: the reconnect
// window counts the attempts, the question after the last one is answered
// "Yes", and QEMU, back on its port meanwhile, is reached in the next round.
// Each attempt makes and drops channel wrappers on the session's thread while
// the windows' thread hears of them: the viewer lives through all of it.
TEST_F(ViewerQemu, ServerAwayLongerThanAllAttemptsThenBack)
{
    QemuSpice::Options o;
    o.running = true;
    auto qemu = std::make_unique<QemuSpice>(o);
    if (!qemu->ok())
        GTEST_SKIP() << "qemu-system-x86_64 with SPICE is not available";
    o.port = qemu->port();
    Launch launch;
    launch.reconnectionAttempts = 2;
    const std::string progress = connectThenLoseServer(qemu, launch);
    if (progress.empty())
        return;
    ASSERT_TRUE(waitLog("[spice session] all reconnect attempts (2) failed")) << viewerOutput();
    EXPECT_TRUE(logHas("[spice session] reconnection attempt 2/2 failed")) << viewerOutput();
    const std::string question = waitWindow("Reconnect", {window, progress});
    ASSERT_FALSE(question.empty()) << "no question after the last attempt" << viewerOutput();

    // QEMU is back on its port; "Yes" (the default button) starts a new round.
    qemu = std::make_unique<QemuSpice>(o);
    ASSERT_TRUE(qemu->ok());
    viewertesting::pressIn(display->env(), question, "Return");
    ASSERT_TRUE(waitLog("[spice session] connection was established again")) << viewerOutput();
    // The progress window goes; the monitor window stays.
    EXPECT_TRUE(testkit::waitUntil([&] {
        const auto shown = viewertesting::shownWindows(display->env());
        return std::find(shown.begin(), shown.end(), progress) == shown.end();
    }, std::chrono::seconds(30)));
    const auto shown = viewertesting::shownWindows(display->env());
    EXPECT_NE(std::find(shown.begin(), shown.end(), window), shown.end());
    ASSERT_TRUE(viewer->running()) << viewerOutput();
    EXPECT_EQ(testkit::readFile(tmp.file("viewer.err")).find("AddressSanitizer"), std::string::npos) << viewerOutput();
}

// Cancel in the reconnect window ends the viewer as the user asked.
TEST_F(ViewerQemu, ReconnectCancelEndsTheViewer)
{
    QemuSpice::Options o;
    o.running = true;
    auto qemu = std::make_unique<QemuSpice>(o);
    if (!qemu->ok())
        GTEST_SKIP() << "qemu-system-x86_64 with SPICE is not available";
    const std::string progress = connectThenLoseServer(qemu, Launch());
    if (progress.empty())
        return;
    // Cancel is the window's default button.
    viewertesting::pressIn(display->env(), progress, "Return");
    EXPECT_EQ(viewer->wait(std::chrono::seconds(60)), 0) << viewerOutput();
    EXPECT_TRUE(logHas("[spice session] the user canceled the reconnection")) << viewerOutput();
    EXPECT_TRUE(logHas("[spice session] reconnect canceled")) << viewerOutput();
}

// A ticket QEMU does not take: the box names the error, and once it is read
// the viewer ends with its failure code.
TEST_F(ViewerQemu, RefusedTicketIsShownInABox)
{
    QemuSpice::Options o;
    o.running = true;
    o.password = "right-ticket";
    QemuSpice qemu(o);
    if (!qemu.ok())
        GTEST_SKIP() << "qemu-system-x86_64 with SPICE is not available";
    Launch launch;
    launch.password = QStringLiteral("wrong-ticket");
    launchViewer(qemu.port(), launch);
    if (HasFatalFailure())
        return;
    const std::string box = waitWindow("Kestravon Viewer");
    ASSERT_FALSE(box.empty()) << "no box" << viewerOutput();
    EXPECT_TRUE(logHas("Show   MessageBox: Connection error: authentication error")) << viewerOutput();
    // The viewer waits for the user.
    EXPECT_TRUE(viewer->running());
    EXPECT_FALSE(logHas("Closed MessageBox: Connection error"));
    std::vector<std::string> answered;
    EXPECT_EQ(viewertesting::waitAnsweringBoxes(*viewer, display->env(), &answered, std::chrono::seconds(60)), 1)
        << viewerOutput();
    EXPECT_TRUE(logHas("Closed MessageBox: Connection error: authentication error")) << viewerOutput();
    EXPECT_EQ(viewerLog().find("wrong-ticket"), std::string::npos);
}

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
