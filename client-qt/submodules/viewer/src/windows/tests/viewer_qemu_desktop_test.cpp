// pane-viewer under Xvfb and openbox, as a user's desktop has it, started with
// the parameter file the client's SPICE launcher seals, against QEMU's SPICE
// server running the QXL guest: the floating toolbar's controls do what they
// say the first time they are used. The Keyboard menu's key combinations reach
// the guest (and the key that chose the entry does not), "On-screen keyboard"
// is an entry without a tick, Disconnect ends the session only when the user
// says Yes, and full screen keeps the keyboard on the window.
#include "viewer_qemu_support.h"

#include <QCoreApplication>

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

    /** QEMU tracing its input events (qemu), the viewer running with the keyboard on its window
     *  and the guest's inputs channel up (a key typed reached QEMU). */
    void startWithKeyboard()
    {
        startTracingInput();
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

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
