// pane-viewer under Xvfb and openbox, as a user's desktop has it, started with
// the parameter file the client's SPICE launcher seals, against QEMU's SPICE
// server running the QXL guest: the floating toolbar's controls do what they
// say the first time they are used. The Keyboard menu's key combinations reach
// the guest (and the key that chose the entry does not), "On-screen keyboard"
// is an entry without a tick, Disconnect ends the session only when the user
// says Yes, full screen keeps the keyboard on the window, and the window moves
// and resizes with the mouse while the keys typed over its picture still reach
// the guest.
#include "viewer_qemu_support.h"

#include <QCoreApplication>
#include <QPoint>
#include <QRect>

#include <testkit/testkit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using session_test::QemuSpice;
using session_test::traceLines;
using viewerqemu::ViewerQemu;

// Under openbox, as on a user's desktop.
class ViewerQemuDesktop : public ViewerQemu
{
protected:
    bool withWindowManager() const override { return true; }

    /** QEMU tracing its input events (qemu), the viewer running (with the broker's @p policies)
     *  with the keyboard on its window and the guest's inputs channel up (a key typed reached QEMU). */
    void startWithKeyboard(const QList<KestravonRestApi_4_3_0_policies> &policies = {})
    {
        startTracingInput(policies);
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(typedUntilSeen(*qemu, "b", "b", true)) << "no key reached the guest\n" << qemu->log() << viewerLog();
    }

    /** How many key events QEMU has traced so far: where keysSince() starts. */
    size_t keyEventCount() { return traceLines(*qemu, "input_event_key_qcode").size(); }

    /** The key events QEMU traced after the first @p before. */
    std::vector<std::string> keysSince(size_t before)
    {
        const std::vector<std::string> all = traceLines(*qemu, "input_event_key_qcode");
        return std::vector<std::string>(all.begin() + std::ptrdiff_t(std::min(before, all.size())), all.end());
    }

    /** Checks that @p got are the key events @p wanted (each a part of its trace line), in order;
     *  a different number of events is a fatal failure. */
    void expectKeys(const std::vector<std::string> &got, const std::vector<std::string> &wanted)
    {
        std::string trace;
        for (const std::string &line : got)
            trace += line + "\n";
        ASSERT_EQ(got.size(), wanted.size()) << trace;
        for (size_t i = 0; i < wanted.size(); ++i)
            EXPECT_NE(got[i].find(wanted[i]), std::string::npos) << "event " << i << " of\n" << trace;
    }

    /** What window @p id shows once two captures half a second apart are the same; null when
     *  they never were within ten seconds. */
    QImage settledPicture(const std::string &id)
    {
        QImage last, settled;
        testkit::waitUntil([&] {
            const QImage now = display->picture(id);
            if (!now.isNull() && now == last)
                settled = now;
            last = now;
            if (settled.isNull())
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return !settled.isNull();
        }, std::chrono::seconds(10));
        return settled;
    }
};

// "Ctrl + Alt + Delete" of the toolbar's Keyboard menu, chosen with the keys:
// the guest gets Ctrl, Alt and Delete pressed, then released, and nothing of
// the Return that chose the entry.
TEST_F(ViewerQemuDesktop, KeyboardMenuSendsTheKeyCombination)
{
    startWithKeyboard();
    if (IsSkipped() || HasFatalFailure())
        return;
    const size_t before = keyEventCount();
    const std::vector<std::string> wanted = {"qcode ctrl, down 1", "qcode alt, down 1", "qcode delete, down 1",
                                             "qcode ctrl, down 0", "qcode alt, down 0", "qcode delete, down 0"};
    // "On-screen keyboard", "Keyboard shortcuts", then "Ctrl + Alt + Delete".
    ASSERT_TRUE(pickMenuEntry("keyboard", 3, [&] { return keysSince(before).size() >= wanted.size(); }))
        << qemu->log() << viewerLog();
    expectKeys(keysSince(before), wanted);
    if (HasFatalFailure())
        return;
    // The Return that chose the entry is released over the window a moment later: it does not
    // reach the guest (the b typed after it shows it would have come by now).
    ASSERT_TRUE(typedUntilSeen(*qemu, "b", "b", false));
    for (const std::string &line : keysSince(before))
        EXPECT_EQ(line.find("qcode ret"), std::string::npos) << line;
}

// "On-screen keyboard" of the Keyboard menu sends the guest's own shortcut for
// its on-screen keyboard (Win + Ctrl + O) each time it is chosen, and carries no
// tick: whether the guest shows a keyboard is not the viewer's to know. The
// menu looks the same when it opens the second time as the first.
TEST_F(ViewerQemuDesktop, OnScreenKeyboardSendsItsShortcutEachTimeWithoutATick)
{
    startWithKeyboard();
    if (IsSkipped() || HasFatalFailure())
        return;
    const std::vector<std::string> wanted = {"qcode meta_l, down 1", "qcode ctrl, down 1", "qcode o, down 1",
                                             "qcode meta_l, down 0", "qcode ctrl, down 0", "qcode o, down 0"};
    QImage shown[2];
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first time" : "second time");
        const size_t before = keyEventCount();
        const std::string menu = viewerdesktop::openToolbarMenu(*display, window, viewer->pid(),
                                                                [this] { return viewerLog(); }, "keyboard");
        ASSERT_FALSE(menu.empty()) << "no menu" << viewerLog();
        shown[round] = settledPicture(menu);
        ASSERT_FALSE(shown[round].isNull());
        viewerdesktop::chooseMenuEntry(*display, 1);
        ASSERT_TRUE(testkit::waitUntil([&] { return keysSince(before).size() >= wanted.size(); },
                                       std::chrono::seconds(30)))
            << qemu->log() << viewerLog();
        expectKeys(keysSince(before), wanted);
        if (HasFatalFailure())
            return;
        // The menu is gone before it is opened again.
        ASSERT_TRUE(testkit::waitUntil([&] {
            const std::vector<std::string> open = display->windowsOf(viewer->pid());
            return std::find(open.begin(), open.end(), menu) == open.end();
        }, std::chrono::seconds(10)));
    }
    EXPECT_EQ(shown[0].size(), shown[1].size());
    EXPECT_TRUE(shown[0] == shown[1]) << "the menu changed after the entry was chosen";
}

// Disconnect on the toolbar asks first: No keeps the session, Yes ends it.
TEST_F(ViewerQemuDesktop, ToolbarDisconnectEndsTheViewerOnlyOnYes)
{
    startQemu();
    if (IsSkipped())
        return;
    startViewer(qemu->port());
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

// A user drags the window by its title bar, then widens it by its right border, as openbox lets
// them only when it can take the keyboard as well as the pointer: the viewer lets go of the keyboard
// as the pointer leaves the picture for the frame, the frame follows the drag, the window grows and
// the guest is asked for the new size as the user's. Back over the picture, the window takes the
// keyboard again: Alt+Tab and Super, the desktop's own keys, reach the guest.
TEST_F(ViewerQemuDesktop, TheMouseMovesAndResizesTheWindowAndKeysOverThePictureReachTheGuest)
{
    startWithKeyboard({windowMode()});
    if (IsSkipped() || HasFatalFailure())
        return;
    auto logsSince = [this](size_t from, const std::string &text) {
        return [this, from, text] { return viewerLog().find(text, from) != std::string::npos; };
    };
    auto pointerTo = [this](const QPoint &at) {
        display->run({"xdotool", "mousemove", std::to_string(at.x()), std::to_string(at.y())});
    };
    auto describe = [this] {
        const QRect f = display->frame(window), g = display->geometry(window);
        return "frame " + std::to_string(f.x()) + "," + std::to_string(f.y()) + " " + std::to_string(f.width()) + "x" +
               std::to_string(f.height()) + ", inside " + std::to_string(g.x()) + "," + std::to_string(g.y()) + " " +
               std::to_string(g.width()) + "x" + std::to_string(g.height()) + "\n" + viewerLog();
    };
    // One press, the pointer moved in two steps (the first past openbox's drag threshold), one release.
    auto drag = [this](const QPoint &from, const QPoint &to) {
        display->run({"xdotool", "mousedown", "1"});
        const QPoint step = from + QPoint(to.x() > from.x() ? 10 : to.x() < from.x() ? -10 : 0,
                                          to.y() > from.y() ? 10 : to.y() < from.y() ? -10 : 0);
        display->run({"xdotool", "mousemove", std::to_string(step.x()), std::to_string(step.y())});
        display->run({"xdotool", "mousemove", std::to_string(to.x()), std::to_string(to.y())});
        display->run({"xdotool", "mouseup", "1"});
    };
    QRect frame, inside;
    ASSERT_TRUE(testkit::waitUntil([&] {
        frame = display->frame(window);
        inside = display->geometry(window);
        return !frame.isEmpty() && frame != inside;
    }, std::chrono::seconds(30))) << describe();

    // Over the picture, the keyboard is the window's.
    size_t mark = viewerLog().size();
    pointerTo(inside.center());
    ASSERT_TRUE(testkit::waitUntil(logsSince(mark, "keyboard grabber: keyboard grabbed"), std::chrono::seconds(30)))
        << describe();

    // The title bar, dragged 150 to the right and 112 down: the frame follows.
    mark = viewerLog().size();
    const QPoint title(inside.left() + 100, (frame.top() + inside.top()) / 2);
    pointerTo(title);
    ASSERT_TRUE(testkit::waitUntil(logsSince(mark, "keyboard grabber: keyboard let go"), std::chrono::seconds(30)))
        << "the pointer left the picture for the title bar, the keyboard is still held\n" << describe();
    const QPoint moved(150, 112);
    drag(title, title + moved);
    ASSERT_TRUE(testkit::waitUntil([&] { return display->frame(window).topLeft() == frame.topLeft() + moved; },
                                   std::chrono::seconds(30)))
        << "was at " << frame.x() << "," << frame.y() << "; " << describe();
    frame = display->frame(window);
    inside = display->geometry(window);

    // The right border, dragged 100 to the right: the window is 100 wider, and the guest is asked
    // for that size as the user's.
    mark = viewerLog().size();
    const QPoint border(frame.right(), frame.center().y());
    pointerTo(border);
    // The pointer was over the frame already: nothing to let go of.
    drag(border, border + QPoint(100, 0));
    const int wider = inside.width() + 100;
    ASSERT_TRUE(testkit::waitUntil([&] { return display->size(window).width() == wider; }, std::chrono::seconds(30)))
        << "was " << inside.width() << " wide; " << describe();
    EXPECT_EQ(display->size(window).height(), inside.height());
    const std::string asked = "asks for " + std::to_string(wider - wider % 2) + "x" + std::to_string(inside.height());
    ASSERT_TRUE(testkit::waitUntil(logsSince(mark, asked), std::chrono::seconds(30))) << asked << "\n" << describe();
    const std::string log = viewerLog();
    EXPECT_NE(log.find("resized by the user", mark), std::string::npos) << log;
    EXPECT_TRUE(testkit::waitUntil(logsSince(log.find(asked, mark), "spice_main_channel_send_monitor_config"),
                                   std::chrono::seconds(30)))
        << viewerLog();

    // Back over the picture: the keyboard is the window's again, the desktop's keys the guest's.
    mark = viewerLog().size();
    pointerTo(display->geometry(window).center());
    ASSERT_TRUE(testkit::waitUntil(logsSince(mark, "keyboard grabber: keyboard grabbed"), std::chrono::seconds(30)))
        << describe();
    const size_t before = keyEventCount();
    display->run({"xdotool", "key", "alt+Tab"});
    display->run({"xdotool", "key", "super"});
    // xdotool lets go of the keys in the order it pressed them.
    const std::vector<std::string> wanted = {"qcode alt, down 1", "qcode tab, down 1", "qcode alt, down 0",
                                             "qcode tab, down 0", "qcode meta_l, down 1", "qcode meta_l, down 0"};
    ASSERT_TRUE(testkit::waitUntil([&] { return keysSince(before).size() >= wanted.size(); }, std::chrono::seconds(30)))
        << keysSince(before).size() << " keys\n" << qemu->log() << viewerLog();
    expectKeys(keysSince(before), wanted);
}

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
