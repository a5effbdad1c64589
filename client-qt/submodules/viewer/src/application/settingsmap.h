// The viewer's start parameters: group name -> key -> value.
#ifndef KSTV_VIEWER_SETTINGSMAP_H
#define KSTV_VIEWER_SETTINGSMAP_H

#include <QMap>
#include <QString>

/**
 * Groups "virt-viewer" (connection), "kestravon" (the suite's own values) and
 * the group with the empty name (keys before the first header, such as the
 * sealed "kstv_viewer_data"). Names and keys are case-sensitive.
 */
using SettingsMap = QMap<QString, QMap<QString, QString>>;

/** The protocol of a session. */
enum SESSION_TYPE {
    SESSION_SPICE = 0,
    SESSION_RDP = 1,
    SESSION_ORVA = 2,
    SESSION_UNKNOWN = 3,
};

/** "SPICE", "RDP", "ORVA", or empty for any other value. */
QString sessionTypeName(int type);

#endif
