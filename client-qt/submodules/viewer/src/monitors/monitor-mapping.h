#pragma once

#include <QMap>
#include <QRegExp>
#include <QString>

/*
 * Monitor mapping: remote monitor number (display + monitor + 1) → local screen number
 * (1-based position in the screen list). Text form "1:2;2:1".
 */

/** 1→1 … 9→9. */
extern const QMap<int, int> defaultMonitorMapping;
/** What the monitor dialog's mapping field accepts while the user types. */
extern const QRegExp monitorMappingRegExp;

QString monitorMappingToString(const QMap<int, int> &mapping);
/** Pieces other than a digit 1-9, a colon and a digit 1-9 are dropped. */
QMap<int, int> monitorMappingFromString(const QString &text);
