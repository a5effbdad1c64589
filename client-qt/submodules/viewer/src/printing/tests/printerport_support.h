// A printer port as the session makes it, for the print tests.
#ifndef KSTV_PRINTING_TESTS_PRINTERPORT_SUPPORT_H
#define KSTV_PRINTING_TESTS_PRINTERPORT_SUPPORT_H

#include "qspiceportchannel.h"
#include "spiceprintmanager.h"

#include <spice-client.h>

#include <QByteArray>

#include <memory>

// A printer port as the session makes it (not connected), joined to
// @p manager as the application joins them: the guest's frames are emitted
// on it as its port callback emits them, on any thread.
class PrinterPort {
public:
    explicit PrinterPort(SpicePrintManager &manager) { manager.init(port.get()); }
    ~PrinterPort()
    {
        port.reset();
        g_object_unref(channel);
        g_object_unref(session);
    }
    PrinterPort(const PrinterPort &) = delete;
    PrinterPort &operator=(const PrinterPort &) = delete;

    void deliver(const QByteArray &bytes)
    {
        Q_EMIT port->newPrintFrame(const_cast<char *>(bytes.constData()), bytes.size());
    }

private:
    SpiceSession *session = spice_session_new();
    SpiceChannel *channel = spice_channel_new(session, SPICE_CHANNEL_PORT, 0);
    std::unique_ptr<QSpicePortChannel> port = std::make_unique<QSpicePortChannel>(channel, nullptr);
};

#endif
