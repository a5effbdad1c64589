#pragma once

#include "usbdeviceids.h"

#include <QMap>
#include <QString>
#include <QStringList>

/**
 * Names of the USB devices present, from the kernel's device tree (what udev
 * reads: <sys>/bus/usb/devices/<dev>/{idVendor,idProduct,product}) and the USB
 * id database of the hwdata package (usb.ids).
 *
 * Each device gets two texts, in this order: the product string the device
 * reports on the bus, and the database name ("Vendor Product", or the vendor
 * alone when the product is not listed).
 */
class WinUsbDeviceNamesHelper
{
public:
    enum Property { BusReportedDeviceDesc = 0, DisplayName = 1 };

    /** The texts of every present device with ids; among devices with equal ids the last one read wins. */
    static QMap<UsbDeviceIds, QStringList> listUsbDevices();
    /** The texts of the first present device with @p ids; empty when there is none. */
    static QStringList findUsbDeviceProperites(UsbDeviceIds ids);

    /** Where the device tree and the id database are read (tests point them at files of their own). */
    static void setSources(const QString &sysRoot, const QString &usbIdsPath);
    static QString sysRoot();
    static QString usbIdsPath();

    /** "Vendor Product" from the id database; the vendor alone, or empty, when not listed. */
    static QString databaseName(UsbDeviceIds ids);
};
