// The keyboard grab on a real X server: keys typed by xdotool while a window is
// grabbed and the pointer is over it reach it as Qt key events, system
// combinations included; the grab goes with the pointer, so that another client
// (a window manager moving a window) can take the pointer and the keyboard.
#include "keyboard-grabber.h"
#include "testing/eventwait.h"

#include <testkit/testkit.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <unistd.h>

// Xlib's event type macros collide with QEvent's enumerators.
#undef KeyPress
#undef KeyRelease

using namespace std::chrono_literals;

namespace {

bool inner()
{
    return qEnvironmentVariableIsSet("KSTV_GRAB_INNER_RUN");
}

using kstvtesting::waitFor;

class KeyWindow : public QWindow
{
public:
    struct Key {
        QEvent::Type type;
        int key;
        Qt::KeyboardModifiers modifiers;
        QString text;
    };
    QList<Key> keys;

protected:
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease) {
            auto *k = static_cast<QKeyEvent *>(e);
            keys.append({e->type(), k->key(), k->modifiers(), k->text()});
            return true;
        }
        return QWindow::event(e);
    }
};

bool xdotool(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::runProgram(argv, nullptr) == 0;
}

/** Runs this program's cases @p filter on an Xvfb of their own, as their inner run. */
void runOnXvfb(const char *filter)
{
    testkit::TempDir dir("kstv-grab");
    testkit::XServer xvfb = testkit::XServer::xvfb("1024x768x24", dir.file("xvfb.err"));
    ASSERT_TRUE(xvfb.ready()) << xvfb.log();

    testkit::ChildProcess::Options opts;
    opts.env = {{"KSTV_GRAB_INNER_RUN", "1"}, {"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", xvfb.display()}};
    std::string out;
    EXPECT_EQ(testkit::runSelf(filter, opts, dir.path(), 120s, &out), 0) << out;
}

/** The cases on the X server: in the inner run, a 200x100 window at the top-left corner of the
 *  screen (no window manager), shown and focused, the pointer over it, and the grabber. */
class KeyboardGrabberUnderXvfb : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!inner())
            return;
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        window.setGeometry(0, 0, 200, 100);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        ASSERT_TRUE(xdotool({"mousemove", "100", "50"}));
        grabber = KeyboardGrabber::instance();
        ASSERT_NE(grabber, nullptr);
    }

    KeyWindow window;
    KeyboardGrabber *grabber = nullptr;
};

} // namespace

TEST(KeyboardGrabberTable, VirtualKeysAndKeysyms)
{
    struct Case {
        unsigned long keysym;
        unsigned int vk;
        int qtKey;
    };
    const Case cases[] = {
        {XK_Super_L, 0x5B, Qt::Key_Meta}, {XK_Super_R, 0x5C, Qt::Key_Meta}, {XK_Tab, 0x09, Qt::Key_Tab},
        {XK_F5, 0x74, Qt::Key_F5},        {XK_F24, 0x87, Qt::Key_F24},      {XK_KP_7, 0x67, Qt::Key_7},
        {XK_Alt_L, 0xA4, Qt::Key_Alt},    {XK_Escape, 0x1B, Qt::Key_Escape}, {XK_Num_Lock, 0x90, Qt::Key_NumLock},
        {XK_a, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(KeyboardGrabber::virtualKeyForKeysym(c.keysym), c.vk) << c.keysym;
        EXPECT_EQ(KeyboardGrabber::qtKeyForVirtualKey(c.vk), c.qtKey) << c.keysym;
    }
    // Letters, digits and OEM keys take their key from the character.
    EXPECT_EQ(KeyboardGrabber::qtKeyForVirtualKey(0x41), 0);
    EXPECT_EQ(KeyboardGrabber::qtKeyForVirtualKey(0xBA), 0);
    EXPECT_EQ(KeyboardGrabber::qtKeyForVirtualKey(0xFF), 0);
}

TEST_F(KeyboardGrabberUnderXvfb, SystemKeysReachTheGrabbedWindow)
{
    if (inner()) {
        EXPECT_FALSE(grabber->grab(nullptr));
        ASSERT_TRUE(grabber->grab(&window));
        EXPECT_EQ(grabber->grabbedWindow(), &window);
        EXPECT_TRUE(grabber->holdsKeyboard()) << "the pointer is over the window";

        ASSERT_TRUE(xdotool({"key", "super"}));
        ASSERT_TRUE(xdotool({"key", "alt+Tab"}));
        ASSERT_TRUE(xdotool({"key", "F5"}));
        ASSERT_TRUE(xdotool({"key", "shift+a"}));
        ASSERT_TRUE(waitFor([&] { return window.keys.size() >= 10; })) << window.keys.size();
        const auto &k = window.keys;
        EXPECT_EQ(k[0].type, QEvent::KeyPress);
        EXPECT_EQ(k[0].key, int(Qt::Key_Meta));
        EXPECT_EQ(k[1].type, QEvent::KeyRelease);
        EXPECT_EQ(k[1].key, int(Qt::Key_Meta));
        EXPECT_EQ(k[2].key, int(Qt::Key_Alt));
        EXPECT_EQ(k[3].key, int(Qt::Key_Tab));
        EXPECT_TRUE(k[3].modifiers.testFlag(Qt::AltModifier));
        EXPECT_EQ(k[6].key, int(Qt::Key_F5));
        EXPECT_TRUE(k[6].text.isEmpty());
        EXPECT_EQ(k[9].key, int(Qt::Key_A));
        EXPECT_EQ(k[9].text, QStringLiteral("A"));
        EXPECT_TRUE(k[9].modifiers.testFlag(Qt::ShiftModifier));

        // Another window's ungrab changes nothing; the window's own ends the grab.
        KeyWindow other;
        grabber->ungrab(&other);
        EXPECT_EQ(grabber->grabbedWindow(), &window);
        grabber->ungrab(&window);
        EXPECT_EQ(grabber->grabbedWindow(), nullptr);
        EXPECT_FALSE(grabber->holdsKeyboard());
        return;
    }

    runOnXvfb("KeyboardGrabberUnderXvfb.SystemKeysReachTheGrabbedWindow");
}

// The grab goes with the pointer. When the pointer leaves the window, or another client takes the
// pointer as a window manager does when the user starts to move or resize a window with the mouse,
// that client can take the keyboard as well (the window manager gives up the move without it); when
// the pointer is back over the window and the keyboard is free, whichever the other client let go
// of first, the window captures the keys again: the desktop's own combinations reach it.
TEST_F(KeyboardGrabberUnderXvfb, TheGrabGoesWithThePointer)
{
    if (inner()) {
        ASSERT_TRUE(grabber->grab(&window));
        ASSERT_TRUE(waitFor([&] { return grabber->holdsKeyboard(); }));

        // The other client: a connection of its own, as a window manager has.
        Display *other = XOpenDisplay(nullptr);
        ASSERT_NE(other, nullptr);
        const Window root = DefaultRootWindow(other);
        auto otherTakesTheKeyboard = [&] {
            const int result = XGrabKeyboard(other, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
            XSync(other, False);
            return result;
        };
        struct Case {
            const char *name;
            bool pointerLeaves;       ///< the pointer goes elsewhere; otherwise the other client grabs it
            bool keyboardFreedFirst;  ///< the other client lets go of the keyboard before the pointer
        };
        const Case cases[] = {
            {"the pointer leaves the window", true, true},
            {"another client takes the pointer; keyboard, then pointer let go", false, true},
            {"another client takes the pointer; pointer, then keyboard let go", false, false},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            if (c.pointerLeaves) {
                ASSERT_TRUE(xdotool({"mousemove", "600", "500"}));
            } else {
                ASSERT_EQ(XGrabPointer(other, root, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                                       GrabModeAsync, GrabModeAsync, None, None, CurrentTime),
                          GrabSuccess);
                XSync(other, False);
            }
            ASSERT_TRUE(waitFor([&] { return !grabber->holdsKeyboard(); })) << "the grab is still held";
            EXPECT_EQ(grabber->grabbedWindow(), &window) << "the window still captures the keys";
            ASSERT_EQ(otherTakesTheKeyboard(), GrabSuccess);
            // Given back.
            if (c.keyboardFreedFirst) {
                XUngrabKeyboard(other, CurrentTime);
                XSync(other, False);
            }
            if (c.pointerLeaves)
                ASSERT_TRUE(xdotool({"mousemove", "100", "50"}));
            else
                XUngrabPointer(other, CurrentTime);
            XSync(other, False);
            if (!c.keyboardFreedFirst) {
                XUngrabKeyboard(other, CurrentTime);
                XSync(other, False);
            }
            ASSERT_TRUE(waitFor([&] { return grabber->holdsKeyboard(); })) << "the grab was not taken again";
            window.keys.clear();
            ASSERT_TRUE(xdotool({"key", "super"}));
            ASSERT_TRUE(waitFor([&] { return window.keys.size() >= 2; })) << window.keys.size();
            EXPECT_EQ(window.keys[0].key, int(Qt::Key_Meta));
        }
        grabber->ungrab(&window);
        EXPECT_FALSE(grabber->holdsKeyboard());
        XCloseDisplay(other);
        return;
    }

    runOnXvfb("KeyboardGrabberUnderXvfb.TheGrabGoesWithThePointer");
}
