#pragma once

#include "usbdeviceids.h"

#include <QMap>
#include <QMutex>
#include <QString>
#include <QStringList>

/**
 * The process-wide store of device names by ids, filled at first use and kept
 * current by the USB managers as devices come and go. Safe to call from any
 * thread: every call holds the store's lock.
 */
class WinUsbDeviceNameStorage
{
public:
    static WinUsbDeviceNameStorage *getInstance();

    /** Replaces the store by the devices present now. */
    void init();
    /** Stores the names of a present device; false when the ids are known already or no device has them. */
    bool addDevice(UsbDeviceIds ids);
    bool removeDevice(UsbDeviceIds ids);
    /** The bus-reported name, else the database name; empty when the ids are unknown. */
    QString getName(UsbDeviceIds ids) const;

private:
    WinUsbDeviceNameStorage() = default;

    mutable QMutex m_mutex;
    QMap<UsbDeviceIds, QStringList> m_names;
};
