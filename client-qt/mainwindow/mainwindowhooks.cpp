#include "mainwindow/mainwindowhooks.h"

#include "auth/taskserverconnect.h"
#include "auth/taskservershowinfo.h"
#include "connect/taskworkplacechangestate.h"
#include "connect/taskworkplacesconnect.h"
#include "core/server.h"
#include "core/serverconnection.h"
#include "dialogs/serverinfodialog.h"
#include "dialogs/serversettingsdialog.h"

MainWindowHooks &MainWindowHooks::instance()
{
    static MainWindowHooks hooks;
    return hooks;
}

static void initMainWindowResources()
{
    Q_INIT_RESOURCE(kstv_theme);
}

void MainWindowHooks::initResources()
{
    static const bool done = (initMainWindowResources(), true);
    Q_UNUSED(done);
}

void MainWindowHooks::signInToServer(Server *server)
{
    if (server && server->connection())
        TaskServerConnect::connectToServer(server->connection(), true);
}

void MainWindowHooks::openWorkplacesOf(const QList<QPointer<Workplace>> &workplaces, bool findViewer,
                                       bool updateFirst)
{
    TaskWorkplacesConnect::Params params;
    params.workplaces = workplaces;
    params.findViewer = findViewer;
    params.updateFirst = updateFirst;
    (new TaskWorkplacesConnect(params))->execute();
}

void MainWindowHooks::restartWorkplaceOf(Workplace *workplace)
{
    restartWorkplace(workplace);
}

void MainWindowHooks::showServerInfoOf(Server *server)
{
    if (server)
        (new TaskServerShowInfo(server))->execute();
}

void MainWindowHooks::openServerSettings(Server *server, QWidget *parent)
{
    if (!server)
        return;
    auto *dialog = new ServerSettingsDialog(server, parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->openOrShow();
}

void MainWindowHooks::openNewServerDialog(QWidget *parent, std::function<void(const QString &address)> accepted)
{
    auto *dialog = new NewServerDialog(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<NewServerDialog> guard(dialog);
    QObject::connect(dialog, &QDialog::finished, dialog, [guard, accepted](int result) {
        if (result == QDialog::Accepted && guard && accepted)
            accepted(guard->serverUrl());
    });
    dialog->openOrShow();
}
