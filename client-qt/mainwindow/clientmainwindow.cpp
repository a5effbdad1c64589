#include "mainwindow/clientmainwindow.h"

#include "ui_clientmainwindow.h"

#include "app/application.h"
#include "mainwindow/accessibility.h"
#include "mainwindow/mainwindowhooks.h"
#include "core/localization.h"
#include "core/server.h"
#include "core/settings.h"
#include "core/styles.h"

#include <liblog/log.h>

#include <QCloseEvent>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QWindow>

namespace {
QPointer<ClientMainWindow> &registered()
{
    static QPointer<ClientMainWindow> window;
    return window;
}
}  // namespace

QSize ClientMainWindow::defaultSize()
{
    // Two server tiles (426 x 362, 20 apart and from the list's edges) side
    // by side with room for a scroll bar, and a whole row of them, between
    // the page's margins (32), the header (90) and the footer (72).
    return QSize(32 + 20 + 426 + 20 + 426 + 20 + 20 + 32, 90 + 32 + 20 + 362 + 20 + 72 + 44);
}

ClientMainWindow::ClientMainWindow(QWidget *parent) : QWidget(parent), ui(new Ui_ClientMainWindow)
{
    MainWindowHooks::initResources();
    registered() = this;
    ui->setupUi(this);
    ui->tabWidget->tabBar()->hide();
    updateStyle();
    updateTitle();
    connect(Localization::instance(), &Localization::translatorsLoaded, this, &ClientMainWindow::retranslate);
    connect(Styles::instance(), &Styles::styleChanged, this, &ClientMainWindow::updateStyle);
    if (Application *app = Application::instance()) {
        connect(ui->connectionCenter, &QToolButton::clicked, app, &Application::showDailogConnectionCenter);
        connect(ui->info, &QToolButton::clicked, app, &Application::showDailogAbout);
        connect(ui->settings, &QToolButton::clicked, app, &Application::showDailogSettings);
    }
    connect(ui->serversWidget, &ServersWidget::connectToServer, this, &ClientMainWindow::switchToServer);
    Accessibility::setName(ui->settings, "ClientMainWindow", QT_TRANSLATE_NOOP("ClientMainWindow", "Settings"));
    Accessibility::setName(ui->info, "ClientMainWindow", QT_TRANSLATE_NOOP("ClientMainWindow", "About"));
    Accessibility::setName(ui->connectionCenter, "ClientMainWindow",
                           QT_TRANSLATE_NOOP("ClientMainWindow", "Connection Center"));
}

ClientMainWindow::~ClientMainWindow()
{
    delete ui;
}

ClientMainWindow *ClientMainWindow::instance()
{
    return registered();
}

void ClientMainWindow::updateTitle()
{
    const QString name = QCoreApplication::applicationName();
    const QString version = QCoreApplication::applicationVersion();
    setWindowTitle(tr("%1 - %2").arg(name, version));
    ui->version->setText(tr("%1\nv%2").arg(name, version));
}

void ClientMainWindow::retranslate()
{
    ui->retranslateUi(this);
    updateTitle();
}

void ClientMainWindow::updateStyle()
{
    if (Style *style = Styles::currentStyle())
        style->applyStyleSheetTemplates(this);
}

void ClientMainWindow::switchToServer(Server *server)
{
    if (server) {
        ui->workplacesWidget->setServer(server);
        ui->tabWidget->setCurrentIndex(1);
    } else {
        ui->tabWidget->setCurrentIndex(0);
        ui->workplacesWidget->setServer(nullptr);
    }
}

void ClientMainWindow::switchToServers()
{
    ui->tabWidget->setCurrentIndex(0);
}

Server *ClientMainWindow::currentServer() const
{
    return ui->tabWidget->currentIndex() == 1 ? ui->workplacesWidget->server() : nullptr;
}

bool ClientMainWindow::restoreWindowGeometry()
{
    const QByteArray bytes = Settings::instance()->mainWindowGeometry(Settings::groupMainWindow());
    return !bytes.isEmpty() && restoreGeometry(bytes);
}

void ClientMainWindow::saveWindowGeometry()
{
    Settings::instance()->setMainWindowGeometry(Settings::groupMainWindow(), saveGeometry());
}

QPoint ClientMainWindow::centredPosition(const QRect &available, const QSize &size)
{
    // The available area need not start at the screen's origin (a panel on
    // the left or top, a second screen): its corner is added.
    return available.topLeft()
           + QPoint((available.width() - size.width()) / 2, (available.height() - size.height()) / 2);
}

void ClientMainWindow::restoreGeometryOrCenter()
{
    if (restoreWindowGeometry())
        return;
    QScreen *screen = QGuiApplication::primaryScreen();
    if (windowHandle() && windowHandle()->screen())
        screen = windowHandle()->screen();
    if (!screen)
        return;
    resize(defaultSize().boundedTo(screen->availableGeometry().size()));
    move(centredPosition(screen->availableGeometry(), size()));
}

ClientMainWindow::CloseHooks &ClientMainWindow::closeHooks()
{
    static CloseHooks hooks{
        [] {
            Application *app = Application::instance();
            return app ? app->quitTaskStatus() : 2;
        },
        [] {
            if (Application *app = Application::instance())
                app->quitApplication();
        },
        [] { return QSystemTrayIcon::isSystemTrayAvailable(); },
    };
    return hooks;
}

void ClientMainWindow::closeEvent(QCloseEvent *event)
{
    saveWindowGeometry();
    CloseHooks &hooks = closeHooks();
    if (hooks.quitTaskStatus() == 2) {
        event->accept();
        return;
    }
    event->ignore();
    if (Settings::instance()->closeToTray() && hooks.isSystemTrayAvailable())
        hide();
    else
        hooks.quitApplication();
}

void ClientMainWindow::showSessionEnded()
{
    const QString text = tr("Your session has ended.");
    Application *app = Application::instance();
    QSystemTrayIcon *tray = app ? app->systemTrayIcon() : nullptr;
    if (!tray || !QSystemTrayIcon::supportsMessages())
        return;
    KSTV_LOG(LOG_INFO, "Show tray icon message: [%s][%s]\n", QCoreApplication::applicationName().toUtf8().constData(),
             text.toUtf8().constData());
    tray->showMessage(QCoreApplication::applicationName(), text, QSystemTrayIcon::Critical, 5000);
}
