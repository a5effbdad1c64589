// One remembered monitor of a display, as the monitor-layout store keeps it.
#ifndef KSTV_VIEWER_MONITORRECORD_H
#define KSTV_VIEWER_MONITORRECORD_H

#include <QByteArray>
#include <QMap>
#include <QRect>
#include <Qt>

struct MonitorRecord
{
    bool isPrimary = false;
    QRect localGeometry;   ///< host screen area, edges inclusive
    QRect remoteGeometry;  ///< guest monitor area, edges inclusive
    Qt::WindowStates windowState;
    QByteArray windowGeometry;
};

/** Display index -> monitor index -> monitor. */
using MonitorLayout = QMap<int, QMap<int, MonitorRecord>>;

#endif
