// pane-viewer under Xvfb, started with the parameter file the client's SPICE
// launcher seals, against QEMU's SPICE server running the QXL guest of the
// library's tests: the monitor window shows what QEMU's screendump shows,
// pixel for pixel, at 96 and at 100 dpi under a window manager, and on a
// screen of device pixel ratio 2 pixel for pixel in a window and scaled from
// the guest's own pixels in full screen, where the window covers a screen
// narrower than its toolbar exactly, and full screen at ratios 1 and 1.5 covers
// the screen's device pixels exactly and shows the guest pixel for pixel,
// keys and clicks on it reach QEMU's input devices, and the Disconnect button
// of its floating toolbar ends the viewer. Through the broker's gateway
// (websockify) with TLS, the server's certificate is checked under the
// server's own name and the broker's subject. When things go wrong: QEMU going
// away and coming back (the reconnect window, its question and its Cancel),
// and a connection refused (the box that says why).
#include "viewer_qemu_support.h"
#include "wsproxy/tests/wsproxy_peers.h"

#include <platform/keycodes.h>

#include <QCoreApplication>

#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>

using session_test::QemuSpice;
using session_test::traceLines;
using viewerqemu::ViewerQemu;

/** The window mode's picture on an X server of the parameter's DPI, with a window manager. */
class ViewerQemuAtDpi : public ViewerQemu, public ::testing::WithParamInterface<const char *>
{
protected:
    ViewerQemuAtDpi() { dpi = GetParam(); }
    bool withWindowManager() const override { return true; }
};

// At 96 dpi and at 100 dpi (which Qt would scale by 1.042) the window shows the
// guest's 640x480 pixels unchanged, painted 1:1, every time.
TEST_P(ViewerQemuAtDpi, MonitorWindowShowsTheGuestAsQemuDrawsIt)
{
    startGuestAndViewer({windowMode()});
    if (HasFatalFailure() || IsSkipped())
        return;

    expectWindowShowsTheGuest(*guest, *guestQmp);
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

/** The viewer on a screen of device pixel ratio 2 (as Qt's QT_SCREEN_SCALE_FACTORS sets it), under a
 *  window manager. */
class ViewerQemuAtTwice : public ViewerQemu
{
protected:
    ViewerQemuAtTwice() { viewerEnv["QT_SCREEN_SCALE_FACTORS"] = "2"; }
    bool withWindowManager() const override { return true; }
};

// In window mode the window takes the guest's 640x480 pixels, and the toolbar's
// width makes it wider: the guest's pixels are shown one to one between grey
// bars, not a quarter of them doubled. The pointer over a pixel of the picture
// is over the same pixel of the guest.
TEST_F(ViewerQemuAtTwice, WindowShowsTheGuestPixelForPixelAndTheMouseWhereItIsShown)
{
    startGuestAndViewer({windowMode()});
    if (HasFatalFailure() || IsSkipped())
        return;
    ASSERT_TRUE(waitPictureSettled()) << viewerLog();

    QImage shot = windowShot();
    QImage reference = screendump(*guest, *guestQmp);
    ASSERT_FALSE(reference.isNull());
    ASSERT_EQ(reference.size(), QSize(640, 480));
    ASSERT_EQ(shot.height(), reference.height()) << viewerLog();
    ASSERT_GE(shot.width(), reference.width()) << viewerLog();
    // In the middle, the left bar taking the odd pixel.
    const QRect target(QPoint((shot.width() - reference.width() + 1) / 2, 0), reference.size());
    QImage picture = shot.copy(target);
    leaveOut(picture, reference, toolbarRect().translated(-target.topLeft()));
    const ScreenDifference d = compareWithScreendump(picture, reference);
    EXPECT_EQ(d.diff, 0) << "pixels of the window that differ from QEMU's screendump";
    EXPECT_LE(d.known, 128);
    if (target.left() > 0) {
        EXPECT_EQ(shot.pixel(target.left() - 1, shot.height() - 1) & 0xffffff, 0xccccccu);
        EXPECT_EQ(shot.pixel(target.right() + 1, shot.height() - 1) & 0xffffff, 0xccccccu);
    }

    // Below the toolbar. Qt reports the pointer in whole device-independent pixels: a pair of
    // device pixels here, of which the even one is the pointer's.
    display->run({"xdotool", "mousemove", "--window", window, std::to_string(target.left() + 100), "300"});
    EXPECT_TRUE(testkit::waitUntil([&] { return logHas(")->(100,300)"); }, std::chrono::seconds(10)))
        << "where the viewer says the pointer is in the guest\n" << viewerLog();
}

// Full screen (the broker's default) on a 1280x600 screen: the guest's picture
// is scaled from its own pixels straight to the screen's, by 1.25, not to 0.625
// first and then doubled. Scaled back to the guest's size it is QEMU's picture
// within the tolerance below: scaling smoothly by 1.25 and back blurs the
// guest's one-pixel stripes and dots to a mean of 0.5 to 0.65 per channel with
// 0.11% of the pixels beyond 96; the picture scaled to 0.625 and doubled comes
// out at 0.8 to 0.96 with 0.43% beyond 96.
class ViewerQemuFullScreenAtTwice : public ViewerQemuAtTwice
{
protected:
    ViewerQemuFullScreenAtTwice() { screenSize = "1280x600"; }

    /** The window's capture @p shot shows QEMU's picture @p reference in @p target, scaled from the
     *  guest's own pixels: scaled back, it is within the tolerance above. */
    void expectScaledFromTheGuestsPixels(const QImage &shot, const QRect &target, const QImage &reference)
    {
        constexpr double kMeanAbsPerChannel = 0.75; // mean absolute difference of each of red, green, blue (0-255)
        constexpr int kFarThreshold = 96;           // a pixel differs much when a channel differs by more than this
        constexpr double kFarShare = 0.002;         // at most this share of the pixels compared differ much
        const ScaledDifference d = compareScaledBack(shot, target, toolbarRect(), reference, kFarThreshold);
        EXPECT_EQ(d.size, reference.size());
        // All but the toolbar's rows.
        EXPECT_GT(d.compared, long(reference.width()) * reference.height() * 8 / 10);
        const char *channel[] = {"red", "green", "blue"};
        for (int c = 0; c < 3; c++)
            EXPECT_LE(d.meanAbs[c], kMeanAbsPerChannel) << channel[c];
        EXPECT_LE(d.farShare, kFarShare) << "share of the pixels that differ by more than " << kFarThreshold;
    }
};

TEST_F(ViewerQemuFullScreenAtTwice, FullScreenShowsTheGuestScaledFromItsOwnPixels)
{
    startGuestAndViewer();
    if (HasFatalFailure() || IsSkipped())
        return;
    const QSize screen(1280, 600);
    ASSERT_TRUE(testkit::waitUntil([&] { return display->size(window) == screen; }, std::chrono::seconds(30)))
        << display->run({"xdotool", "getwindowgeometry", window}) << viewerLog();
    ASSERT_TRUE(waitPictureSettled()) << viewerLog();

    const QImage shot = windowShot();
    const QImage reference = screendump(*guest, *guestQmp);
    ASSERT_FALSE(reference.isNull());
    ASSERT_EQ(shot.size(), screen);
    QRect target(QPoint(0, 0), reference.size().scaled(screen, Qt::KeepAspectRatio));
    target.moveCenter(QRect(QPoint(0, 0), screen).center());
    ASSERT_EQ(target, QRect(240, 0, 800, 600));
    EXPECT_TRUE(logHas("->(240,0,800,600)")) << "where the viewer says it painted the guest's picture\n" << viewerLog();
    expectScaledFromTheGuestsPixels(shot, target, reference);
}

// Full screen on an 800x600 screen, narrower at ratio 2 (400 device-independent
// pixels) than the toolbar in its normal form: the window covers the screen
// exactly, not the toolbar's width, the toolbar takes a smaller form within it,
// and the guest's picture fills the screen, scaled from its own pixels by 1.25
// as above.
class ViewerQemuNarrowFullScreenAtTwice : public ViewerQemuFullScreenAtTwice
{
protected:
    ViewerQemuNarrowFullScreenAtTwice() { screenSize = "800x600"; }
};

TEST_F(ViewerQemuNarrowFullScreenAtTwice, FullScreenCoversTheScreenAndTheToolbarFitsWithin)
{
    startGuestAndViewer();
    if (HasFatalFailure() || IsSkipped())
        return;
    const QSize screen(800, 600);
    ASSERT_TRUE(waitPictureSettled()) << viewerLog();
    EXPECT_EQ(display->size(window), screen) << display->run({"xdotool", "getwindowgeometry", window}) << viewerLog();
    const std::string where = display->run({"xdotool", "getwindowgeometry", window});
    EXPECT_NE(where.find("Position: 0,0 "), std::string::npos) << where;
    // Within the window, the pixel of margin the log's rounding adds left out.
    const QRect toolbar = toolbarRect().adjusted(1, 1, -1, -1);
    EXPECT_TRUE(QRect(QPoint(0, 0), screen).contains(toolbar)) << toolbar.x() << "," << toolbar.y() << " "
                                                                << toolbar.width() << "x" << toolbar.height();

    const QImage shot = windowShot();
    const QImage reference = screendump(*guest, *guestQmp);
    ASSERT_FALSE(reference.isNull());
    ASSERT_EQ(shot.size(), screen);
    EXPECT_TRUE(logHas("->(0,0,800,600)")) << "where the viewer says it painted the guest's picture\n" << viewerLog();
    expectScaledFromTheGuestsPixels(shot, QRect(QPoint(0, 0), screen), reference);
}

/** Full screen on a screen of the guest's 640x480 at the parameter's device pixel ratio, under a
 *  window manager. */
class ViewerQemuFullScreenAtRatio : public ViewerQemu, public ::testing::WithParamInterface<const char *>
{
protected:
    ViewerQemuFullScreenAtRatio()
    {
        viewerEnv["QT_SCREEN_SCALE_FACTORS"] = GetParam();
        screenSize = "640x480";
    }
    bool withWindowManager() const override { return true; }
};

// The window covers the screen's 640x480 device pixels exactly and shows the guest's picture pixel
// for pixel, at ratio 1 and at 1.5, where Qt makes the screen 427 device-independent pixels wide,
// 640.5 device pixels: the window is not made 641 wide for its toolbar, and the picture is painted
// for the 640 columns the screen shows, not for 641 (a grey first column, the last one lost).
TEST_P(ViewerQemuFullScreenAtRatio, WindowCoversTheScreenAndShowsTheGuestPixelForPixel)
{
    startGuestAndViewer();
    if (HasFatalFailure() || IsSkipped())
        return;
    ASSERT_TRUE(waitPictureSettled()) << viewerLog();
    EXPECT_EQ(display->size(window), QSize(640, 480)) << display->run({"xdotool", "getwindowgeometry", window})
                                                      << viewerLog();
    expectWindowShowsTheGuest(*guest, *guestQmp);
    const std::string log = viewerLog();
    static const std::regex painted(R"(paintEvent setScaled \d+x\d+ (\d+x\d+))");
    std::string last;
    for (std::sregex_iterator it(log.begin(), log.end(), painted), end; it != end; ++it)
        last = (*it)[1];
    EXPECT_EQ(last, "640x480") << "the device pixels the viewer last painted the picture for\n" << log;
}

INSTANTIATE_TEST_SUITE_P(Ratios, ViewerQemuFullScreenAtRatio, ::testing::Values("1", "1.5"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return info.param == std::string("1") ? std::string("One") : std::string("OneAndAHalf");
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
        TESTKIT_SKIP_MISSING_TOOL() << "websockify is not installed";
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
            // A passed check is logged below warning level: what shows is that none failed.
            EXPECT_EQ(text.find("verification failed"), std::string::npos) << text;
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
    startTracingInput();
    if (IsSkipped() || HasFatalFailure())
        return;
    display->run({"xdotool", "windowfocus", "--sync", window});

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
        EXPECT_TRUE(typedUntilSeen(*qemu, row.key, row.qcode, true))
            << row.key << " (scan code 0x" << std::hex << scan << ")\n" << qemu->log();
    }

    // A click inside the window: the tablet gets an absolute position and the button.
    display->run({"xdotool", "mousemove", "--window", window, "40", "30"});
    display->run({"xdotool", "click", "1"});
    EXPECT_TRUE(testkit::waitUntil([&] { return !traceLines(*qemu, "input_event_abs").empty(); },
                                   std::chrono::seconds(10))) << qemu->log();
    EXPECT_TRUE(testkit::waitUntil([&] {
        for (const std::string &line : traceLines(*qemu, "input_event_btn"))
            if (line.find("button left, down 1") != std::string::npos)
                return true;
        return false;
    }, std::chrono::seconds(10))) << qemu->log();
}

// The toolbar's menus as a user opens them: "Channel status..." and "Session
// statistics..." of the Info menu show the statistics window of the session in
// its two modes, "Monitors" of the Settings menu shows the monitor dialog.
TEST_F(ViewerQemu, ToolbarMenuActionsOpenTheSessionsWindows)
{
    startQemu();
    if (IsSkipped())
        return;
    // The broker allows more monitors (else "Monitors" is restricted by policy).
    KestravonRestApi_4_3_0_policies multimon;
    multimon.type = QStringLiteral("MultipleMonitorsPolicy");
    multimon.value = QStringLiteral("1");
    startViewer(qemu->port(), {multimon});
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(testkit::waitUntil([&] { return !toolbarRect().isEmpty(); }, std::chrono::seconds(30))) << viewerLog();
    auto shownWindow = [&](const std::string &title) {
        const std::vector<std::string> found = display->windows(title);
        return found.empty() ? std::string() : found.front();
    };
    // Picks entry @p item (counted from 1) of the menu of @p button; the window titled @p title
    // that it opened.
    auto pick = [&](const std::string &button, int item, const std::string &title) {
        std::string opened;
        pickMenuEntry(button, item, [&] { return !(opened = shownWindow(title)).empty(); });
        return opened;
    };

    // Info: the toolbar's host-name line, "Session statistics...", "Channel status...".
    // Without a window manager a new window opens at the screen's corner, over the
    // toolbar: moved aside.
    auto moveAside = [&](const std::string &id) {
        if (!id.empty())
            display->run({"xdotool", "windowmove", "--sync", id, "600", "500"});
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
    startQemu();
    if (IsSkipped())
        return;
    QemuSpice::Options o;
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
    startQemu(o);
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
    startQemu();
    if (IsSkipped())
        return;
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
    o.password = "right-ticket";
    startQemu(o);
    if (IsSkipped())
        return;
    Launch launch;
    launch.password = QStringLiteral("wrong-ticket");
    launchViewer(qemu->port(), launch);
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
