// The monitor configuration dialog joined to the monitor model: the model's
// displays and monitors appear in the dialog, and the layout the user sends
// with "Update" becomes the model's edit (held 1500 ms against other editors).
#ifndef KSTV_VIEWER_MONITORDIALOGWIRING_H
#define KSTV_VIEWER_MONITORDIALOGWIRING_H

#include <QList>
#include <QMap>
#include <QMetaObject>

class MonitorManager;
class VmDisplayWidget;

/** How long the dialog stays the model's editor after an update (ms). */
constexpr int kMonitorDialogEditHoldMs = 1500;

/** Connects @p model to @p dialog both ways; the connections made (none when either is null). */
QList<QMetaObject::Connection> connectMonitorDialog(MonitorManager *model, VmDisplayWidget *dialog);

/**
 * What the "Monitors" action does: hands the dialog the mapping in force and
 * shows it from the event loop. Nothing without a dialog.
 */
void showMonitorDialog(VmDisplayWidget *dialog, const QMap<int, int> &currentMapping);

#endif
