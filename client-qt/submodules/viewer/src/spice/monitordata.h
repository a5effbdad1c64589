// One guest monitor as the viewer's windows describe it to the session.
#ifndef VIEWER_SPICE_MONITORDATA_H
#define VIEWER_SPICE_MONITORDATA_H

#include <QMetaType>
#include <QRect>

struct MonitorData {
    bool primary = false;
    QRect geometry;          // guest pixels
    int scale = 100;         // percent: the screen's device pixel ratio times 100
    int physicalHeight = 0;  // millimetres
    int physicalWidth = 0;
    int orientation = 2;     // Qt::ScreenOrientation; 2 is landscape
};

Q_DECLARE_METATYPE(MonitorData)

#endif
