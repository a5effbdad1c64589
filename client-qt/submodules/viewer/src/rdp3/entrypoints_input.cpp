// Keyboard and mouse input of the RDP engine: runs on the FreeRDP thread,
// where the monitor windows' signals arrive queued.
#include "entrypoints.h"

#include "keyboard.h"

#include <freerdp/input.h>
#include <freerdp/log.h>

#include <algorithm>

#define TAG "EntryPoints"

namespace {
constexpr unsigned kPause = 0x146;
constexpr unsigned kRightAlt = 0x138;
constexpr unsigned kLeftCtrl = 0x1D;

struct ButtonFlag
{
    UINT16 flag = 0;
    bool extended = false;
};

bool rdpButton(Qt::MouseButton button, ButtonFlag *out)
{
    switch (button) {
    case Qt::LeftButton: *out = {PTR_FLAGS_BUTTON1, false}; return true;
    case Qt::RightButton: *out = {PTR_FLAGS_BUTTON2, false}; return true;
    case Qt::MiddleButton: *out = {PTR_FLAGS_BUTTON3, false}; return true;
    case Qt::BackButton: *out = {PTR_XFLAGS_BUTTON1, true}; return true;
    case Qt::ForwardButton: *out = {PTR_XFLAGS_BUTTON2, true}; return true;
    default: return false;
    }
}
} // namespace

void EntryPoints::sendKey(bool down, unsigned scancode)
{
    if (rdpInput *in = input())
        freerdp_input_send_keyboard_event_ex(in, down ? TRUE : FALSE, FALSE, scancode);
}

void EntryPoints::keyPress(unsigned scancode)
{
    if (scancode == kPause && isRemoteWindowsPlatform()) {
        if (rdpInput *in = input())
            freerdp_input_send_keyboard_pause_event(in);
        return;
    }
    if (scancode == kRightAlt)
        rightAltPressed = true;
    sendKey(true, scancode);
    pressedKeys.insert(scancode);
}

void EntryPoints::keyRelease(unsigned scancode)
{
    if (scancode == kPause && isRemoteWindowsPlatform())
        return;
    sendKey(false, scancode);
    pressedKeys.remove(scancode);
    if (scancode == kRightAlt && rightAltPressed) {
        // Windows hosts send AltGr as left Ctrl plus right Alt: the Ctrl half
        // must not stay down on the server.
        sendKey(false, kLeftCtrl);
        pressedKeys.remove(kLeftCtrl);
        rightAltPressed = false;
    }
}

void EntryPoints::keysPressAndRelease(const QVector<unsigned> &scancodes)
{
    // RDP has no prefix byte: a 0xE0 element marks the next key as an extended one.
    const QVector<unsigned> keys = keyboard::sequenceKeys(scancodes);
    for (unsigned code : keys)
        keyPress(code);
    for (unsigned code : keys)
        keyRelease(code);
}

void EntryPoints::forcedKeysRelease()
{
    for (unsigned code : pressedKeys)
        sendKey(false, code);
    pressedKeys.clear();
    rightAltPressed = false;
}

void EntryPoints::sendLockStates(unsigned flags)
{
    if (rdpInput *in = input())
        freerdp_input_send_synchronize_event(in, flags);
}

void EntryPoints::sendMouseMove(const QPoint &position)
{
    lastMousePosition = position;
    if (rdpInput *in = input())
        freerdp_input_send_mouse_event(in, PTR_FLAGS_MOVE, UINT16(std::clamp(position.x(), 0, 0xFFFF)),
                                       UINT16(std::clamp(position.y(), 0, 0xFFFF)));
}

void EntryPoints::sendMousePress(Qt::MouseButton button)
{
    ButtonFlag b;
    if (!rdpButton(button, &b)) {
        WLog_ERR(TAG, "rdpButton is NULL");
        return;
    }
    rdpInput *in = input();
    if (!in)
        return;
    const UINT16 x = UINT16(std::clamp(lastMousePosition.x(), 0, 0xFFFF));
    const UINT16 y = UINT16(std::clamp(lastMousePosition.y(), 0, 0xFFFF));
    if (b.extended)
        freerdp_input_send_extended_mouse_event(in, UINT16(b.flag | PTR_XFLAGS_DOWN), x, y);
    else
        freerdp_input_send_mouse_event(in, UINT16(b.flag | PTR_FLAGS_DOWN), x, y);
}

void EntryPoints::sendMouseRelease(Qt::MouseButton button)
{
    ButtonFlag b;
    if (!rdpButton(button, &b)) {
        WLog_ERR(TAG, "rdpButton is NULL");
        return;
    }
    rdpInput *in = input();
    if (!in)
        return;
    const UINT16 x = UINT16(std::clamp(lastMousePosition.x(), 0, 0xFFFF));
    const UINT16 y = UINT16(std::clamp(lastMousePosition.y(), 0, 0xFFFF));
    if (b.extended)
        freerdp_input_send_extended_mouse_event(in, b.flag, x, y);
    else
        freerdp_input_send_mouse_event(in, b.flag, x, y);
}

void EntryPoints::sendMousePressRelease()
{
    rdpInput *in = input();
    if (!in)
        return;
    const UINT16 x = UINT16(std::clamp(lastMousePosition.x(), 0, 0xFFFF));
    const UINT16 y = UINT16(std::clamp(lastMousePosition.y(), 0, 0xFFFF));
    freerdp_input_send_mouse_event(in, PTR_FLAGS_BUTTON1 | PTR_FLAGS_DOWN, x, y);
    freerdp_input_send_mouse_event(in, PTR_FLAGS_BUTTON1, x, y);
}

QVector<quint16> EntryPoints::wheelFlags(int delta, bool vertical)
{
    const quint16 wheel = vertical ? PTR_FLAGS_WHEEL : PTR_FLAGS_HWHEEL;
    QVector<quint16> flags;
    // One event carries at most 255; the sign goes as a nine-bit two's complement.
    for (int d = delta; d > 0;) {
        const int step = std::min(d, 255);
        flags.append(quint16(wheel | step));
        d -= step;
    }
    for (int d = -delta; d > 0;) {
        const int step = std::min(d, 255);
        flags.append(quint16(wheel | PTR_FLAGS_WHEEL_NEGATIVE | ((0x100 - step) & 0xFF)));
        d -= step;
    }
    return flags;
}

void EntryPoints::sendMouseWheel(int delta, bool vertical, Qt::MouseButtons)
{
    rdpInput *in = input();
    if (!in)
        return;
    for (quint16 flags : wheelFlags(delta, vertical))
        freerdp_input_send_mouse_event(in, flags, 0, 0);
}
