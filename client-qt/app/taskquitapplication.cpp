#include "app/taskquitapplication.h"

#include "app/application.h"
#include "mainwindow/connectioncenterdialog.h"
#include "mainwindow/viewerinfodialog.h"

#include <QApplication>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

TaskQuitApplication::TaskQuitApplication() = default;

QList<int> TaskQuitApplication::steps() const
{
    QList<int> list = Task::steps();
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        list.removeAll(RemoveSystemTrayIcon);
    return list;
}

int TaskQuitApplication::stepAskQuitConfirmation()
{
    // The confirmation dialog belongs to the dialogs of the client; without
    // it the user's quit request stands.
    logStep(QStringLiteral("no confirmation dialog in this build; quitting"), 16);
    return Success;
}

static QWidget *mainWindow()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QLatin1String("ClientMainWindow"))
            return w;
    }
    return nullptr;
}

int TaskQuitApplication::stepCloseMainWindow()
{
    if (QWidget *w = mainWindow())
        w->close();
    return Success;
}

int TaskQuitApplication::stepCloseAllWindows()
{
    ViewerInfoDialog::closeAll();
    if (ConnectionCenterDialog *center = ConnectionCenterDialog::instance())
        center->close();
    QApplication::closeAllWindows();
    return Success;
}

int TaskQuitApplication::stepRemoveSystemTrayIcon()
{
    Application *app = Application::instance();
    if (app && app->systemTrayIcon()) {
        QSystemTrayIcon *icon = app->systemTrayIcon();
        icon->hide();
        delete icon;
    }
    return Success;
}

int TaskQuitApplication::stepQuit()
{
    if (QWidget *w = mainWindow())
        w->deleteLater();
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    return Success;
}
