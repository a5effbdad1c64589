#pragma once

#include "devicestate.h"

#include <QString>
#include <QVector>

namespace UsbDeviceNamesEnumenator {

/**
 * Tells apart rows with equal names: the first keeps its suffix, later ones get
 * "(1)", "(2)"... in list order. Names are compared exactly, ids are ignored.
 * Works on a QList<DeviceState> or a QVector<DeviceState>.
 */
template<typename Rows>
void numberSameNames(Rows &rows)
{
    const auto keyOf = [](const DeviceState &row) {
        return row.nameSuffix.isEmpty() ? row.name : row.name + QLatin1Char(' ') + row.nameSuffix;
    };
    QVector<QString> keys;
    keys.reserve(rows.size());
    for (const DeviceState &row : rows)
        keys.append(keyOf(row));
    for (int j = 0; j + 1 < keys.size(); ++j) {
        int counter = 1;
        for (int k = j + 1; k < keys.size(); ++k) {
            if (keys.at(k) != keys.at(j))
                continue;
            rows[k].nameSuffix += QStringLiteral("(%1)").arg(counter++);
            keys[k] = keyOf(rows.at(k));
        }
    }
}

} // namespace UsbDeviceNamesEnumenator
