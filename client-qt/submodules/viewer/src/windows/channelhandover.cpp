#include "windows/channelhandover.h"

#include "windows/monitorareawidget.h"

#include "qspiceinputschannel.h"

#include <functional>

void joinInputs(const SharedChannel<QSpiceInputsChannel> &handle, QSpiceInputsChannel *inputs,
                MonitorAreaWidget *w, int display)
{
    if (!handle || inputs == nullptr || w == nullptr)
        return;
    // Weak: the joins must not keep an emptied handle alive.
    const std::weak_ptr<kstv::Handover<QSpiceInputsChannel>> weak = handle;
    auto send = [weak](const std::function<void(QSpiceInputsChannel *)> &work) {
        if (const SharedChannel<QSpiceInputsChannel> held = weak.lock())
            held->with(work);
    };
    QObject::connect(w, &MonitorAreaWidget::mouseMoved, inputs, [send, display](QPoint pos, Qt::MouseButtons state) {
        send([&](QSpiceInputsChannel *c) { c->inputsPosition(pos.x(), pos.y(), display, state); });
    }, Qt::DirectConnection);
    QObject::connect(w, &MonitorAreaWidget::mousePressed, inputs, [send](Qt::MouseButton button, Qt::MouseButtons state) {
        send([&](QSpiceInputsChannel *c) { c->inputsQButtonPress(button, state); });
    }, Qt::DirectConnection);
    QObject::connect(w, &MonitorAreaWidget::mouseReleased, inputs, [send](Qt::MouseButton button, Qt::MouseButtons state) {
        send([&](QSpiceInputsChannel *c) { c->inputsQButtonRelease(button, state); });
    }, Qt::DirectConnection);
    QObject::connect(w, &MonitorAreaWidget::mouseDoubleClicked, inputs, [send] {
        send([](QSpiceInputsChannel *c) { c->inputsQButtonPressRelease(); });
    }, Qt::DirectConnection);
    QObject::connect(w, &MonitorAreaWidget::mouseWheelScrolled, inputs, [send](int angle, bool vertical, Qt::MouseButtons state) {
        send([&](QSpiceInputsChannel *c) { c->inputsQWheel(angle, vertical, state); });
    }, Qt::DirectConnection);
    // Pause and Num Lock go by their virtual keys.
    auto code = [](uint scanCode, uint virtualKey) -> uint {
        if (virtualKey == 19)
            return 0x146;
        if (virtualKey == 144)
            return 0x45;
        return scanCode;
    };
    QObject::connect(w, &MonitorAreaWidget::keyPressed, inputs, [send, code](uint scanCode, uint virtualKey) {
        if (const uint c = code(scanCode, virtualKey))
            send([c](QSpiceInputsChannel *inputs) { inputs->keyPress(c); });
    }, Qt::DirectConnection);
    QObject::connect(w, &MonitorAreaWidget::keyReleased, inputs, [send, code](uint scanCode, uint virtualKey) {
        if (const uint c = code(scanCode, virtualKey))
            send([c](QSpiceInputsChannel *inputs) { inputs->keyRelease(c); });
    }, Qt::DirectConnection);
}
