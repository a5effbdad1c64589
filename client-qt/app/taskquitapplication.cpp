#include "app/taskquitapplication.h"

#include "app/application.h"
#include "connect/taskworkplaceconnect.h"
#include "mainwindow/connectioncenterdialog.h"
#include "mainwindow/viewerinfodialog.h"

#include <QApplication>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QPointer>
#include <QWidget>

#include <memory>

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
    // The openings under way end first, as on their Cancel: their dialogs
    // then close with the other windows without answering for them.
    if (const int abandoned = TaskWorkplaceConnect::abandonAll())
        logStep(QStringLiteral("%1 workplace opening(s) abandoned").arg(abandoned), 16);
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
    TaskWorkplaceConnect::abandonAll();
    // An ended opening deletes itself (its requests, dialogs and viewer
    // search with it) from the event loop: the loop ends after the last one.
    QList<QPointer<TaskWorkplaceConnect>> ending;
    for (TaskWorkplaceConnect *opening : TaskWorkplaceConnect::openings())
        if (opening->isFinished() && (opening->flags() & DeleteOnFinish))
            ending << opening;
    if (ending.isEmpty()) {
        QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
        return Success;
    }
    logStep(QStringLiteral("waiting for %1 workplace opening(s) to end").arg(ending.size()), 16);
    setStepPending(true);
    auto left = std::make_shared<int>(ending.size());
    for (const QPointer<TaskWorkplaceConnect> &opening : qAsConst(ending)) {
        connect(opening.data(), &QObject::destroyed, this, [this, left] {
            if (--*left > 0 || !isRunning() || currentStep() != Quit)
                return;
            QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
            finishStep(Success);
        });
    }
    return Success;
}
