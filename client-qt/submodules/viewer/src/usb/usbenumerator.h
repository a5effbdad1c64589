#pragma once

#include <QSet>
#include <QVector>
#include <QtGlobal>

#include <memory>

/** One USB device as the host's enumeration reports it. */
struct UsbEnumeratedDevice
{
    bool descriptorRead = true;  ///< false: the device descriptor could not be read
    quint8 deviceClass = 0;
    quint16 vendorId = 0;
    quint16 productId = 0;
    quint16 bcdDevice = 0;
    quint8 bus = 0;
    quint8 address = 0;
    QVector<quint8> ports;       ///< port numbers from the root hub down; empty when unknown
    int configError = 0;         ///< non-zero: the active configuration could not be read
    QSet<quint8> interfaceClasses;
};

/** The host's USB devices, polled by the RDP USB manager (libusb; scripted in tests). */
class UsbEnumerator
{
public:
    virtual ~UsbEnumerator() = default;
    /** False when there is no usable USB context. */
    virtual bool isValid() const = 0;
    /** The devices in enumeration order; a negative result is the library's error, else the count. */
    virtual long list(QVector<UsbEnumeratedDevice> &out) = 0;
};

/** The libusb enumerator; invalid (with the reason logged) when libusb cannot be set up. */
std::unique_ptr<UsbEnumerator> makeLibusbEnumerator();
