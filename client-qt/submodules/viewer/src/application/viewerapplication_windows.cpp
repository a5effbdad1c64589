// What the viewer's actions ask of the session's windows: the statistics
// window in its two modes, clipboard sharing and copying files in.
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

void ViewerApplication::spiceConnectClipboard()
{
    if (spiceRunning)
        parts.spice->setClipboardShared(true);
}

void ViewerApplication::spiceDisconnectClipboard()
{
    if (spiceRunning)
        parts.spice->setClipboardShared(false);
}

void ViewerApplication::copyFiles()
{
    if (spiceRunning)
        parts.spice->copyFilesToGuest();
}
