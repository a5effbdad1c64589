#pragma once

#include "usbredirectinfo.h"

#include <QMetaType>
#include <QPair>
#include <QString>
#include <QVector>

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

/** The redirection wishes for the dialog's choice @p states (row description, wanted), in the choice's
 *  order; a choice naming no row of @p rows is left out. */
template <typename Rows>
QVector<UsbRedirectInfo> redirectInfosForChoice(const Rows &rows, const QVector<QPair<QString, bool>> &states)
{
    QVector<UsbRedirectInfo> out;
    for (const auto &state : states) {
        for (const DeviceState &row : rows) {
            if (row.description != state.first)
                continue;
            UsbRedirectInfo info;
            info.id = row.ids;
            info.name = row.name;
            info.enabled = state.second;
            out.append(info);
            break;
        }
    }
    return out;
}
