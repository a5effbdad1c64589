#include "mainwindow/systemtrayicon.h"

#include "app/application.h"
#include "mainwindow/mainwindowhooks.h"
#include "core/propertytranslator.h"
#include "mainwindow/clientmainwindow.h"

#include <liblog/log.h>

#include <QAction>
#include <QCoreApplication>
#include <QIcon>
#include <QMenu>
#include <QPointer>

class SystemTrayIconPrivate
{
public:
    ~SystemTrayIconPrivate()
    {
        // The entries go first: Qt frees the platform menu's item of an
        // action removed from the menu, not those of a menu deleted whole.
        if (menu)
            menu->clear();
        delete menu;
    }
    QPointer<QMenu> menu;
    QPointer<QAction> showEntry, hideEntry, connectionCenterEntry, aboutEntry, quitEntry;
};

SystemTrayIcon::SystemTrayIcon(QObject *parent) : QSystemTrayIcon(parent), d(new SystemTrayIconPrivate)
{
    MainWindowHooks::initResources();
    setIcon(QIcon(QStringLiteral("://kestravon.svg")));
    setToolTip(QCoreApplication::applicationName());
    connect(this, &QSystemTrayIcon::activated, this, &SystemTrayIcon::onActivated);

    d->menu = new QMenu;
    QPointer<SystemTrayIcon> self(this);
    connect(d->menu, &QMenu::aboutToShow, d->menu, [self] {
        if (self)
            self->updateActions();
    });
    auto entry = [this](const char *text) {
        auto *action = new QAction(d->menu);
        new PropertyTranslator(action, QStringLiteral("text"), TranslatableText("SystemTrayIcon", text));
        d->menu->addAction(action);
        return action;
    };
    d->showEntry = entry("Show");
    connect(d->showEntry, &QAction::triggered, this, &SystemTrayIcon::showMainWindow);
    d->hideEntry = entry("Hide");
    connect(d->hideEntry, &QAction::triggered, this, &SystemTrayIcon::hideHideMainWindow);
    d->menu->addSeparator();
    d->connectionCenterEntry = entry("Connection Center");
    d->aboutEntry = entry("About");
    d->quitEntry = entry("Quit");
    if (Application *app = Application::instance()) {
        connect(d->connectionCenterEntry, &QAction::triggered, app, &Application::showDailogConnectionCenter);
        connect(d->aboutEntry, &QAction::triggered, app, &Application::showDailogAbout);
        connect(d->quitEntry, &QAction::triggered, app, &Application::quitApplication);
    }
    updateActions();
    setContextMenu(d->menu);
}

SystemTrayIcon::~SystemTrayIcon()
{
    delete d;
}

QMenu *SystemTrayIcon::menu() const { return d->menu; }
QAction *SystemTrayIcon::showEntry() const { return d->showEntry; }
QAction *SystemTrayIcon::hideEntry() const { return d->hideEntry; }
QAction *SystemTrayIcon::connectionCenterEntry() const { return d->connectionCenterEntry; }
QAction *SystemTrayIcon::aboutEntry() const { return d->aboutEntry; }
QAction *SystemTrayIcon::quitEntry() const { return d->quitEntry; }

void SystemTrayIcon::onActivated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::Trigger)
        showMainWindow();
    else if (reason == QSystemTrayIcon::Context)
        updateActions();
}

void SystemTrayIcon::updateActions()
{
    ClientMainWindow *w = ClientMainWindow::instance();
    const bool shown = w && w->isVisible();
    const bool hidden = w && !w->isVisible();
    if (d->showEntry) {
        d->showEntry->setEnabled(hidden);
        d->showEntry->setVisible(hidden);
    }
    if (d->hideEntry) {
        d->hideEntry->setEnabled(shown);
        d->hideEntry->setVisible(shown);
    }
}

bool SystemTrayIcon::showMainWindow()
{
    ClientMainWindow *w = ClientMainWindow::instance();
    if (!w)
        return false;
    KSTV_LOG(LOG_DEBUG, "Show Main Window\n");
    return bringToFront(w);
}

void SystemTrayIcon::hideHideMainWindow()
{
    ClientMainWindow *w = ClientMainWindow::instance();
    if (!w || !w->isVisible())
        return;
    KSTV_LOG(LOG_DEBUG, "Hide Main Window\n");
    w->hide();
}

bool SystemTrayIcon::bringToFront(QWidget *w)
{
    if (!w)
        return false;
    if (!w->isVisible()) {
        if (w->isMinimized())
            w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
        w->show();
    } else if (w->isMinimized()) {
        w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
    }
    w->ensurePolished();
    w->setVisible(true);
    w->raise();
    w->activateWindow();
    return true;
}
