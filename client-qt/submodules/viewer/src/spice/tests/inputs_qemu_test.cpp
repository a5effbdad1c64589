// Input through the inputs wrapper reaches QEMU's USB keyboard and tablet,
// read back from QEMU's input trace points; and the guest's lock keys are
// mirrored on the host through the application's hook.
#include "viewer_support.h"

#include "qspicedisplaychannel.h"
#include "qspiceinputschannel.h"
#include "qspicemainchannel.h"
#include "session_support.h"

#include <QImage>
#include <QSize>
#include <QVector>

#include <glib-object.h>

#include <gtest/gtest.h>
#include <testkit/skip.h>

#include <mutex>
#include <regex>

using namespace viewer_test;
using session_test::QemuSpice;
using session_test::traceLines;

namespace {

class InputsQemu : public ::testing::Test {
protected:
    void SetUp() override
    {
        QemuSpice::Options o;
        o.running = true;
        o.extraArgs = {"-trace", "input_event_*", "-machine", "i8042=off", "-device", "qemu-xhci,id=xhci",
                       "-device", "usb-tablet,bus=xhci.0", "-device", "usb-kbd,bus=xhci.0"};
        qemu = std::make_unique<QemuSpice>(o);
        if (!qemu->ok())
            TESTKIT_SKIP_MISSING_TOOL() << "qemu-system-x86_64 with SPICE is not available";
        context.setHostKeyboardLocks = [this](uint locks) {
            std::lock_guard<std::mutex> lock(mutex);
            hostLocks.push_back(locks);
            return QVector<uint>{58};
        };
        runner = std::make_unique<SessionRunner>(context);
        QObject::connect(runner->session(), &QSpiceSession::inputsChannelCreated, &runner->receiver,
                         [this](QSpiceInputsChannel *channel) { inputs = channel; });
        QObject::connect(runner->session(), &QSpiceSession::displayChannelCreated, &runner->receiver,
                         [this](QSpiceDisplayChannel *display) {
                             QObject::connect(display, &QSpiceDisplayChannel::primaryImageCreated, &runner->receiver,
                                              [this](QImage image) { primarySize = image.size(); });
                         });
        QObject::connect(runner->session(), &QSpiceSession::channelStateChanged, &runner->receiver,
                         [this](int type, int, bool opened) {
                             if (type == 3 && opened)
                                 inputsOpen = true;
                         });
        runner->start();
        runner->open(connectSettings(qemu->port()));
        ASSERT_TRUE(waitFor([&] { return inputsOpen && inputs != nullptr; })) << logText();
    }

    void TearDown() override { runner.reset(); }

    // As the monitor widget's queued signals reach the wrapper.
    void queued(const std::function<void(QSpiceInputsChannel *)> &call)
    {
        QSpiceInputsChannel *channel = inputs;
        QMetaObject::invokeMethod(channel, [channel, call] { call(channel); }, Qt::QueuedConnection);
    }

    bool waitTrace(const std::string &point, size_t n)
    {
        return waitFor([&] { return traceLines(*qemu, point).size() >= n; }, std::chrono::seconds(15));
    }

    // The tablet takes absolute positions once the main channel is in client mouse mode.
    bool waitClientMouseMode()
    {
        return waitFor([&] {
            int mode = 0;
            runner->onGlib([&] {
                QSpiceMainChannel *main = runner->session()->getMainChannel();
                if (main && main->gobject())
                    g_object_get(main->gobject(), "mouse-mode", &mode, nullptr);
            });
            return mode == 2;
        });
    }

    // QEMU's input events in the order it had them: keys, buttons and positions.
    std::vector<std::string> inputEvents() const
    {
        std::vector<std::string> out;
        for (const std::string &line : traceLines(*qemu, "input_event_"))
            if (line.find("input_event_key_qcode") != std::string::npos ||
                line.find("input_event_btn") != std::string::npos || line.find("input_event_abs") != std::string::npos)
                out.push_back(line);
        return out;
    }

    std::unique_ptr<QemuSpice> qemu;
    SpiceAppContext context;
    std::unique_ptr<SessionRunner> runner;
    QSpiceInputsChannel *inputs = nullptr;
    bool inputsOpen = false;
    QSize primarySize;  // the last primary surface the display channel showed
    std::mutex mutex;
    std::vector<uint> hostLocks;
};

} // namespace

TEST_F(InputsQemu, KeysAndKeyCombinationsReachTheGuestKeyboard)
{
    queued([](QSpiceInputsChannel *c) {
        c->keyPress(0x1e);  // A
        c->keyRelease(0x1e);
        // Ctrl+Alt+Del as the viewer action sends it: pressed in order, released in order.
        c->keysPressAndRelease({0x1d, 0x38, 0x153});
    });
    ASSERT_TRUE(waitTrace("input_event_key_qcode", 8)) << qemu->log();
    const std::vector<std::string> keys = traceLines(*qemu, "input_event_key_qcode");
    const char *expect[][2] = {{"qcode a", "down 1"},      {"qcode a", "down 0"},     {"qcode ctrl", "down 1"},
                               {"qcode alt", "down 1"},    {"qcode delete", "down 1"}, {"qcode ctrl", "down 0"},
                               {"qcode alt", "down 0"},    {"qcode delete", "down 0"}};
    ASSERT_GE(keys.size(), 8u);
    for (size_t i = 0; i < 8; i++) {
        EXPECT_NE(keys[i].find(expect[i][0]), std::string::npos) << keys[i];
        EXPECT_NE(keys[i].find(expect[i][1]), std::string::npos) << keys[i];
    }
    int keyboardBytes = 0;
    bool pressedEmpty = false;
    runner->onGlib([&] {
        keyboardBytes = inputs->getTotalWriteBytesKeyboard();
        pressedEmpty = inputs->pressedKeys().empty();
    });
    EXPECT_EQ(keyboardBytes, 8 * 4);
    EXPECT_TRUE(pressedEmpty);
}

TEST_F(InputsQemu, PointerButtonsAndWheelReachTheTablet)
{
    ASSERT_TRUE(waitClientMouseMode()) << "client mouse mode with a tablet";
    queued([](QSpiceInputsChannel *c) {
        c->inputsPosition(100, 50, 0, Qt::NoButton);
        c->inputsQButtonPress(Qt::LeftButton, Qt::NoButton);
        c->inputsQButtonRelease(Qt::LeftButton, Qt::LeftButton);
        c->inputsQButtonPress(Qt::RightButton, Qt::NoButton);
        c->inputsQButtonRelease(Qt::RightButton, Qt::RightButton);
        c->inputsQWheel(240, true, Qt::NoButton);   // one step up
        c->inputsQWheel(0, true, Qt::NoButton);     // nothing
        c->inputsQWheel(120, false, Qt::NoButton);  // horizontal: nothing
    });
    ASSERT_TRUE(waitTrace("input_event_btn", 6)) << qemu->log();
    const std::vector<std::string> btn = traceLines(*qemu, "input_event_btn");
    ASSERT_EQ(btn.size(), 6u);
    EXPECT_NE(btn[0].find("button left, down 1"), std::string::npos) << btn[0];
    EXPECT_NE(btn[1].find("button left, down 0"), std::string::npos) << btn[1];
    EXPECT_NE(btn[2].find("button right, down 1"), std::string::npos) << btn[2];
    EXPECT_NE(btn[3].find("button right, down 0"), std::string::npos) << btn[3];
    EXPECT_NE(btn[4].find("button wheel-up, down 1"), std::string::npos) << btn[4];
    EXPECT_NE(btn[5].find("button wheel-up, down 0"), std::string::npos) << btn[5];
    const std::vector<std::string> abs = traceLines(*qemu, "input_event_abs");
    ASSERT_FALSE(abs.empty());
    int mouseBytes = 0;
    runner->onGlib([&] { mouseBytes = inputs->getTotalWriteBytesMouse(); });
    EXPECT_EQ(mouseBytes, 16 + 4 * 8 + 2 * 8);
}

TEST_F(InputsQemu, GuestLockKeysAreMirroredOnTheHostOnlyWithFocus)
{
    // Without focus the guest's locks are only remembered.
    queued([](QSpiceInputsChannel *c) { c->inputsSetKeyLocks(4); });  // caps on in the guest
    ASSERT_TRUE(waitTrace("caps_lock", 1)) << qemu->log();
    waitFor([] { return false; }, std::chrono::milliseconds(300));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(hostLocks.empty());
    }
    // With focus the host follows, and the host's own Caps key event (58)
    // that comes back within the window is swallowed.
    inputs->keyboardHasFocus();
    queued([](QSpiceInputsChannel *c) { c->inputsSetKeyLocks(0); });
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !hostLocks.empty();
    })) << logText();
    bool swallowed = false;
    runner->onGlib([&] { swallowed = inputs->isKeyboardModifiersShouldBeIgnored(58); });
    EXPECT_TRUE(swallowed);
}

// The monitor widget hands its events to the wrapper on the GUI thread: a
// burst of positions with keys and clicks among them reaches QEMU with every
// key and button in the order given and the click at the burst's last position.
TEST_F(InputsQemu, BurstFromTheGuiThreadKeepsOrderAndClicksAtTheLastPosition)
{
    // QEMU scales a position to the tablet by the size of the guest's screen,
    // which changes once while the machine starts: from QEMU's own 640x480
    // screen to the BIOS's text screen (80x25 cells of 9x16). Measured before
    // that, the same position gives other values than in the burst.
    ASSERT_TRUE(waitFor([&] { return primarySize == QSize(720, 400); }, std::chrono::seconds(30)))
        << "the BIOS text screen; last " << primarySize.width() << "x" << primarySize.height();
    ASSERT_TRUE(waitClientMouseMode()) << "client mouse mode with a tablet";
    // What QEMU makes of the position (300, 200), alone.
    auto tail = [](const std::string &line, const char *from) {
        const size_t at = line.find(from);
        return at == std::string::npos ? std::string() : line.substr(at);
    };
    inputs->inputsPosition(300, 200, 0, Qt::NoButton);
    ASSERT_TRUE(waitTrace("input_event_abs", 2)) << qemu->log();
    std::string lastX, lastY;
    for (const std::string &line : traceLines(*qemu, "input_event_abs")) {
        if (!tail(line, "axis x").empty())
            lastX = tail(line, "axis x");
        if (!tail(line, "axis y").empty())
            lastY = tail(line, "axis y");
    }
    ASSERT_FALSE(lastX.empty() || lastY.empty()) << qemu->log();
    // Counted before the move: QEMU may trace it before this thread reads on.
    const size_t abs = traceLines(*qemu, "input_event_abs").size();
    inputs->inputsPosition(20, 10, 0, Qt::NoButton);
    ASSERT_TRUE(waitTrace("input_event_abs", abs + 1)) << qemu->log();
    const size_t before = inputEvents().size();

    // The burst, as fast as this thread gives it, ending on (300, 200).
    const int steps = 200;
    for (int i = 0; i < steps; i++) {
        const int back = steps - 1 - i;
        inputs->inputsPosition(300 - back, 200 - back / 2, 0, Qt::NoButton);
        if (i == steps / 2)
            inputs->keyPress(0x1e);  // A, in the middle of the motion
    }
    inputs->inputsQButtonPress(Qt::LeftButton, Qt::NoButton);
    inputs->inputsQButtonRelease(Qt::LeftButton, Qt::LeftButton);
    inputs->keyRelease(0x1e);
    inputs->keysPressAndRelease({0x30, 0x2e});  // B and C

    const std::vector<std::pair<const char *, const char *>> expected = {
        {"input_event_key_qcode", "qcode a, down 1"}, {"input_event_btn", "button left, down 1"},
        {"input_event_btn", "button left, down 0"},   {"input_event_key_qcode", "qcode a, down 0"},
        {"input_event_key_qcode", "qcode b, down 1"}, {"input_event_key_qcode", "qcode c, down 1"},
        {"input_event_key_qcode", "qcode b, down 0"}, {"input_event_key_qcode", "qcode c, down 0"}};
    auto keysAndButtons = [&] {
        std::vector<std::string> out;
        const std::vector<std::string> events = inputEvents();
        for (size_t i = before; i < events.size(); i++)
            if (events[i].find("input_event_abs") == std::string::npos)
                out.push_back(events[i]);
        return out;
    };
    ASSERT_TRUE(waitFor([&] { return keysAndButtons().size() >= expected.size(); }, std::chrono::seconds(15)))
        << qemu->log();
    const std::vector<std::string> got = keysAndButtons();
    ASSERT_EQ(got.size(), expected.size()) << qemu->log();
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_NE(got[i].find(expected[i].first), std::string::npos) << i << ": " << got[i];
        EXPECT_NE(got[i].find(expected[i].second), std::string::npos) << i << ": " << got[i];
    }
    // The button went down where the burst ended; the pointer had moved on the way.
    const std::vector<std::string> events = inputEvents();
    std::string x, y;
    size_t moves = 0;
    for (size_t i = before; i < events.size(); i++) {
        if (events[i].find("button left, down 1") != std::string::npos)
            break;
        if (!tail(events[i], "axis x").empty()) {
            x = tail(events[i], "axis x");
            moves++;
        }
        if (!tail(events[i], "axis y").empty())
            y = tail(events[i], "axis y");
    }
    EXPECT_GE(moves, 1u);
    EXPECT_EQ(x, lastX) << qemu->log();
    EXPECT_EQ(y, lastY) << qemu->log();
}
