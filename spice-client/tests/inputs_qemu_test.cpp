// Inputs channel against QEMU's SPICE server: what the client sends must
// reach the guest's input devices, seen through QEMU's input trace points.
#include <gtest/gtest.h>
#include <testkit/skip.h>

#include "session_support.h"

extern "C" {
#include "spice-session-priv.h"
#include "spice-channel-priv.h"
#include "channel-main.h"
#include "channel-inputs.h"
}

#include <regex>
#include <string>
#include <vector>

using namespace session_test;

namespace {

struct Client {
    SpiceSession *session = nullptr;
    SpiceInputsChannel *inputs = nullptr;
    SpiceMainChannel *main = nullptr;
    bool inputsOpened = false;
    int modifierSignals = 0;
    guint initialLocks = 0;  // given to the channel before it connects
};

void onInputsEvent(SpiceChannel *, SpiceChannelEvent event, Client *c)
{
    if (event == SPICE_CHANNEL_OPENED)
        c->inputsOpened = true;
}

void onChannelNew(SpiceSession *, SpiceChannel *channel, Client *c)
{
    if (SPICE_IS_INPUTS_CHANNEL(channel)) {
        c->inputs = SPICE_INPUTS_CHANNEL(channel);
        g_signal_connect(channel, "channel-event", G_CALLBACK(onInputsEvent), c);
        g_signal_connect_swapped(channel, "inputs-modifiers", G_CALLBACK(+[](Client *cl) { cl->modifierSignals++; }), c);
        if (c->initialLocks != 0)
            spice_inputs_channel_set_key_locks(c->inputs, c->initialLocks);
        spice_channel_connect(channel);
    }
    if (SPICE_IS_MAIN_CHANNEL(channel))
        c->main = SPICE_MAIN_CHANNEL(channel);
}

class InputsQemu : public ::testing::Test {
protected:
    void start(bool tablet)
    {
        QemuSpice::Options o;
        o.running = true;
        o.extraArgs = {"-trace", "input_event_*"};
        if (tablet)
            o.extraArgs.insert(o.extraArgs.end(), {"-machine", "i8042=off", "-device", "qemu-xhci,id=xhci", "-device", "usb-tablet,bus=xhci.0",
                                                   "-device", "usb-kbd,bus=xhci.0"});
        qemu = std::make_unique<QemuSpice>(o);
        if (!qemu->ok())
            TESTKIT_SKIP_MISSING_TOOL() << "qemu-system-x86_64 with SPICE is not available";
        c.session = newCapturedSession();
        g_signal_connect(c.session, "channel-new", G_CALLBACK(onChannelNew), &c);
        g_object_set(c.session, "host", "127.0.0.1", "port", std::to_string(qemu->port()).c_str(), nullptr);
        ASSERT_TRUE(spice_session_connect(c.session));
        ASSERT_TRUE(runLoopUntil([&] { return c.inputsOpened; }, std::chrono::seconds(20))) << qemu->log();
        ASSERT_EQ(spice_channel_get_state(SPICE_CHANNEL(c.inputs)), SPICE_CHANNEL_STATE_READY);
    }

    void TearDown() override
    {
        if (c.session != nullptr)
            disconnectAndUnref(c.session);
    }

    bool waitTrace(const std::string &point, size_t n)
    {
        return runLoopUntil([&] { return traceLines(*qemu, point).size() >= n; }, std::chrono::seconds(15));
    }

    std::unique_ptr<QemuSpice> qemu;
    Client c;
};

TEST_F(InputsQemu, KeysReachTheGuestKeyboardAsScancodes)
{
    start(true);
    // the guest's lock state arrives with the channel's init message
    EXPECT_TRUE(runLoopUntil([&] { return c.modifierSignals > 0; }));

    spice_inputs_channel_key_press(c.inputs, 0x1e);    // A
    spice_inputs_channel_key_release(c.inputs, 0x1e);
    spice_inputs_channel_key_press(c.inputs, 0x11d);   // right Ctrl, extended
    spice_inputs_channel_key_release(c.inputs, 0x11d);
    spice_inputs_channel_key_press_and_release(c.inputs, 0x30);  // B, in one message
    ASSERT_TRUE(waitTrace("input_event_key_qcode", 6)) << qemu->log();
    std::vector<std::string> keys = traceLines(*qemu, "input_event_key_qcode");
    ASSERT_EQ(keys.size(), 6u);
    const char *expect[][2] = {{"qcode a", "down 1"}, {"qcode a", "down 0"}, {"qcode ctrl_r", "down 1"},
                               {"qcode ctrl_r", "down 0"}, {"qcode b", "down 1"}, {"qcode b", "down 0"}};
    for (size_t i = 0; i < 6; i++) {
        EXPECT_NE(keys[i].find(expect[i][0]), std::string::npos) << keys[i];
        EXPECT_NE(keys[i].find(expect[i][1]), std::string::npos) << keys[i];
    }
}

int mouseMode(SpiceMainChannel *main)
{
    int mode = 0;
    g_object_get(main, "mouse-mode", &mode, nullptr);
    return mode;
}

// Sum of the values of trace lines "input_event_<kind> ... axis X, value N".
long axisSum(const std::vector<std::string> &lines, const std::string &axis)
{
    long sum = 0;
    std::regex re("axis " + axis + ", value (-?[0-9]+)");
    for (const std::string &l : lines) {
        std::smatch m;
        if (std::regex_search(l, m, re))
            sum += std::stol(m[1]);
    }
    return sum;
}

TEST_F(InputsQemu, AbsolutePositionAndButtonsReachTheTablet)
{
    start(true);
    // with a tablet the server offers client mouse mode, which the main channel asks for
    ASSERT_TRUE(runLoopUntil([&] { return c.main != nullptr && mouseMode(c.main) == 2; })) << qemu->log();

    spice_inputs_channel_position(c.inputs, 100, 50, 0, 0);
    spice_inputs_channel_button_press(c.inputs, 1, 0);     // left
    spice_inputs_channel_button_release(c.inputs, 1, 1);
    spice_inputs_channel_button_press(c.inputs, 3, 0);     // right
    spice_inputs_channel_button_release(c.inputs, 3, 4);
    ASSERT_TRUE(waitTrace("input_event_btn", 4)) << qemu->log();
    std::vector<std::string> btn = traceLines(*qemu, "input_event_btn");
    ASSERT_EQ(btn.size(), 4u) << qemu->log();
    EXPECT_NE(btn[0].find("button left, down 1"), std::string::npos) << btn[0];
    EXPECT_NE(btn[1].find("button left, down 0"), std::string::npos) << btn[1];
    EXPECT_NE(btn[2].find("button right, down 1"), std::string::npos) << btn[2];
    EXPECT_NE(btn[3].find("button right, down 0"), std::string::npos) << btn[3];
    std::vector<std::string> abs = traceLines(*qemu, "input_event_abs");
    ASSERT_FALSE(abs.empty()) << qemu->log();
    EXPECT_NE(abs[0].find("axis x"), std::string::npos) << abs[0];
}

TEST_F(InputsQemu, RelativeMotionIsPacedAndNothingIsLost)
{
    start(false);
    ASSERT_TRUE(runLoopUntil([&] { return c.main != nullptr && mouseMode(c.main) == 1; })) << qemu->log();

    // many more motions than may be outstanding: the rest is accumulated and
    // goes out with the acknowledgements; the guest sees every unit of it
    for (int i = 0; i < 40; i++)
        spice_inputs_channel_motion(c.inputs, 3, -2, 0);
    ASSERT_TRUE(runLoopUntil([&] {
        std::vector<std::string> rel = traceLines(*qemu, "input_event_rel");
        return axisSum(rel, "x") == 120 && axisSum(rel, "y") == -80;
    })) << qemu->log();
    spice_inputs_channel_motion(c.inputs, 0, 0, 0);  // nothing to send
    spice_inputs_channel_button_press(c.inputs, 2, 0);
    spice_inputs_channel_button_release(c.inputs, 2, 2);
    ASSERT_TRUE(waitTrace("input_event_btn", 2)) << qemu->log();
    std::vector<std::string> btn = traceLines(*qemu, "input_event_btn");
    EXPECT_NE(btn[0].find("button middle, down 1"), std::string::npos) << btn[0];
    std::vector<std::string> rel = traceLines(*qemu, "input_event_rel");
    EXPECT_EQ(axisSum(rel, "x"), 120);
    EXPECT_EQ(axisSum(rel, "y"), -80);
}

TEST_F(InputsQemu, LockKeysSetBeforeTheChannelIsReadyAreSentWhenItComesUp)
{
    c.initialLocks = SPICE_INPUTS_CAPS_LOCK;
    start(true);
    // QEMU toggles its keyboard's locks with synthetic key strokes
    ASSERT_TRUE(waitTrace("input_event_key_qcode", 2)) << qemu->log();
    std::string keys;
    for (const std::string &l : traceLines(*qemu, "input_event_key_qcode"))
        keys += l + "\n";
    EXPECT_NE(keys.find("caps_lock"), std::string::npos) << keys;
}
}  // namespace
