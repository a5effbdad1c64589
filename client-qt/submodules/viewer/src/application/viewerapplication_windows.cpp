// The session's windows the viewer's actions open: the statistics window in
// its two modes.
#include "application/viewerapplication.h"

void ViewerApplication::stateWidgetShowStatus()
{
    if (spiceRunning)
        parts.spice->showStateWindow(0);
}

void ViewerApplication::stateWidgetShowStatistic()
{
    if (spiceRunning)
        parts.spice->showStateWindow(1);
}
