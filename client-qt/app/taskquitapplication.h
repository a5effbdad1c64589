#ifndef KSTV_APP_TASKQUITAPPLICATION_H
#define KSTV_APP_TASKQUITAPPLICATION_H

#include "tasks/task.h"

/** The quit workflow: confirm, close the windows, drop the tray icon, quit. */
class TaskQuitApplication : public Task
{
    Q_OBJECT
public:
    enum Step { AskQuitConfirmation, CloseMainWindow, CloseAllWindows, RemoveSystemTrayIcon, Quit };
    Q_ENUM(Step)

    TaskQuitApplication();
    QList<int> steps() const override;

    Q_INVOKABLE int stepAskQuitConfirmation();
    Q_INVOKABLE int stepCloseMainWindow();
    Q_INVOKABLE int stepCloseAllWindows();
    Q_INVOKABLE int stepRemoveSystemTrayIcon();
    Q_INVOKABLE int stepQuit();
};

#endif
