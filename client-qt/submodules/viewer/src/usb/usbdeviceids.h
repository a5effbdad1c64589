#pragma once

#include <QString>
#include <QtGlobal>

/** A USB device's vendor and product ids. 0:0 means "no ids". */
struct UsbDeviceIds
{
    /** The text forms in which ids travel; the values are fixed. */
    enum STRING_FORMAT {
        SPICE_FORMAT = 0,   ///< "[0A12:3C4D]", as in the SPICE library's device description
        WIN_FORMAT = 1,     ///< "VID_0A12&PID_3C4D", as in a device instance id beginning with "USB"
        VID_PID_FORMAT = 2, ///< "(VID:0A12 PID:3C4D)", the USB dialog and remembered redirections
    };

    quint16 vid = 0;
    quint16 pid = 0;

    bool isNull() const { return vid == 0 && pid == 0; }

    /** The first ids found in @p text in the given form; 0:0 when there are none. */
    static UsbDeviceIds fromQString(const QString &text, int format);
    /** @p ids in the given form, upper-case hex, four digits each. */
    static QString toQString(UsbDeviceIds ids, int format);
};

inline bool operator==(UsbDeviceIds a, UsbDeviceIds b) { return a.vid == b.vid && a.pid == b.pid; }
inline bool operator!=(UsbDeviceIds a, UsbDeviceIds b) { return !(a == b); }
inline bool operator<(UsbDeviceIds a, UsbDeviceIds b)
{
    return a.vid != b.vid ? a.vid < b.vid : a.pid < b.pid;
}
