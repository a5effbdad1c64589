#pragma once

#include <QString>
#include <QtGlobal>

/**
 * Whether the host's driver holds a USB device, found by its ids at a port
 * path. The Windows build asks the hub drivers for the port's driver key; on
 * Linux the kernel's device tree (<sys>/bus/usb/devices, below the root set
 * with WinUsbDeviceNamesHelper::setSources) tells the same: the device at
 * "<bus>-<port>.<port>..." has its driver key when one of its interfaces is
 * bound to a driver. A redirection detaches those drivers, so the answer
 * changes when a redirection takes a device or gives it back.
 */
namespace RdpUsbDevice {

/** Most hubs followed: the root hub and six external tiers. */
constexpr unsigned kMaxHubTiers = 7;

/**
 * True when a device with these ids sits at @p portPath (port numbers from the
 * root hub down, ended by 0; at most 7 are used); *driverKeyEnabled then says
 * whether a driver holds it. False when it is not found or an argument is
 * missing (*driverKeyEnabled is false then).
 */
bool GetDeviceDriverKeyEnabled(unsigned short vendorId, unsigned short productId, const unsigned char *portPath,
                               bool *driverKeyEnabled);

} // namespace RdpUsbDevice
