#pragma once

#include <QString>
#include <QStringList>

/**
 * Checks that USB redirection can reach the local devices. On Linux that means
 * libusb starts and the user may open the USB device nodes
 * (<dev>/bus/usb/BBB/DDD) read-write; the nodes that cannot be opened are
 * logged with the reason, so a missing udev rule or group is easy to spot.
 */
class UsbDkLibraryManager
{
public:
    struct Report
    {
        bool usable = false;      ///< libusb works (closed nodes are only logged)
        QString libusbError;      ///< why libusb did not start; empty when it did
        int nodes = 0;            ///< device nodes found
        QStringList closedNodes;  ///< "path: reason" for each node the user cannot open
    };

    /** True when libusb works; logs the device nodes the user cannot open, and why. */
    static bool checkUsbDkLoading();
    /** The full finding, for tests and for the message shown to the user. */
    static Report check(const QString &devRoot = QStringLiteral("/dev"));
    /** The sentence the viewer shows when the check fails. */
    static QString userMessage(const Report &report);
};
