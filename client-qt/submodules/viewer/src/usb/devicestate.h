#pragma once

#include <QMetaType>
#include <QString>

/** One row of the USB dialog, built by a USB manager. */
struct DeviceState
{
    QString name;        ///< device name shown, spaces simplified
    QString description; ///< name, ids in brackets, bus and address: the key of the dialog's choice
    bool connected = false;
    QString nameSuffix;  ///< "(1)", "(2)"... for later rows of an equal name
    QString ids;         ///< "(VID:0A12 PID:3C4D)"
    int flags = 0;       ///< 1: not admitted by the filter; 2: class may not be redirected
};

Q_DECLARE_METATYPE(DeviceState)
