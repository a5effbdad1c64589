#pragma once

#include "devicestate.h"

#include <QPair>
#include <QString>
#include <QVector>

/**
 * What the USB dialog and the viewer core use of a session's USB manager (the
 * SPICE manager or the RDP manager). An implementation derives first from a
 * QObject-based class and second from this interface; devicesStateChanged()
 * and closeWidget() are Qt signals of the implementation, and
 * requestDevicesState(), onAcceptState() and the auto-connect calls its slots.
 *
 * The two auto-connect flags follow one rule everywhere: disabling also
 * switches auto-connect off; it can be switched off at any time but on only
 * while it is enabled.
 */
class IUsbDeviceManager
{
public:
    virtual ~IUsbDeviceManager() = default;

    /** Computes the current rows and emits devicesStateChanged() with them. */
    virtual void requestDevicesState() = 0;
    /** The dialog's accepted choice: (row description, redirect) per row. */
    virtual void onAcceptState(const QVector<QPair<QString, bool>> &states) = 0;
    virtual void setFilter(const QString &filter) = 0;
    virtual void setAutoconnectFilter(const QString &filter) = 0;
    virtual void setAutoconnectActivated(bool activated) = 0;
    virtual void setAutoconnectEnabled(bool enabled) = 0;
    virtual bool getIsAutoconnectEnabled() const = 0;
    virtual bool getIsAutoconnectActivated() const = 0;

    // Signals of the implementation.
    virtual void devicesStateChanged(const QVector<DeviceState> &states) = 0;
    virtual void closeWidget() = 0;
};

/** The flag rule shared by the managers: returns the new activated flag. */
inline bool usbAutoconnectActivatedAfter(bool enabled, bool activated, bool wanted)
{
    if (wanted != activated && (enabled || !wanted))
        return wanted;
    return activated;
}
