// Full-screen and window mode of the monitor windows (menu actions, the bus,
// the start settings and the RDP engine ask for them) and the monitor
// configuration dialog.
#include "application/viewerapplication.h"

#include "windows/monitorareaviewersmanager.h"
#include "windows/vieweractions.h"

#include <liblog/log.hpp>

#include <QMessageBox>
#include <QTimer>

void ViewerApplication::connectWindowModeActions()
{
    ViewerActions *actions = ViewerActions::instance();
    connect(actions->action(ViewerActions::Action::FullScreen), &QAction::triggered, this,
            &ViewerApplication::switchToFullScreenMode, Qt::UniqueConnection);
    connect(actions->action(ViewerActions::Action::ExitFullScreen), &QAction::triggered, this,
            &ViewerApplication::switchToWindowMode, Qt::UniqueConnection);
    connect(actions->action(ViewerActions::Action::Monitors), &QAction::triggered, this,
            &ViewerApplication::showDisplayWidget, Qt::UniqueConnection);
}

bool ViewerApplication::isFullScreenMode() const
{
    return ViewerActions::instance()->isfullscreenMode();
}

void ViewerApplication::switchToFullScreenMode()
{
    // An RDP session's windows are the engine part's own.
    const bool rdpWindows = !monitorAreaViewersManager && rdpRunning;
    if (!monitorAreaViewersManager && !rdpWindows)
        return;
    KSTV_LOG(LOG_INFO, "ViewerApplication: switch to full screen mode\n");
    const bool switched = rdpWindows ? parts.rdp->setWindowsFullScreen(true)
                                     : monitorAreaViewersManager->switchMonitorsToFullScreenMode(
                                           monitorAreaViewersManager->getMonitorMapping(), screensGeometry());
    if (switched) {
        ViewerActions::instance()->switchToFullscreenMode();
        return;
    }
    KSTV_LOG(LOG_WARNING, "ViewerApplication: no monitor window went to full screen\n");
    QMessageBox box(QMessageBox::Question, tr("Fullscreen mode"),
                    tr("No one window doesn`t switch to fullscreen mode.\nPerhaps this is due to the incorrect setting "
                       "of monitors mapping.\nOpen \"Monitors\" window to check it?"),
                    QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::No);
    if (box.exec() == QMessageBox::Yes)
        showDisplayWidget();
}

void ViewerApplication::switchToWindowMode()
{
    if (!monitorAreaViewersManager && !rdpRunning)
        return;
    KSTV_LOG(LOG_INFO, "ViewerApplication: switch to window mode\n");
    if (monitorAreaViewersManager)
        monitorAreaViewersManager->switchMonitorsToWindowMode();
    else
        parts.rdp->setWindowsFullScreen(false);
    ViewerActions::instance()->switchToWindowMode();
}

void ViewerApplication::applyInitialFullscreen()
{
    KSTV_LOG(LOG_INFO, "apply initial fullscreen\n");
    switchToFullScreenMode();
    enableMonitorSettingsSaving();
    if (monitorSettingsSaveTimer != nullptr)
        monitorSettingsSaveTimer->start();
}

void ViewerApplication::armRdpFullScreen()
{
    if (rdpFullScreenTimer != nullptr)
        rdpFullScreenTimer->deleteLater();
    // Owned by the application as well: a connection that ends before the
    // timer fired (or before its deleteLater ran) does not leave it behind.
    rdpFullScreenTimer = new QTimer(this);
    rdpFullScreenTimer->setSingleShot(true);
    rdpFullScreenTimer->setInterval(700);
    QTimer *timer = rdpFullScreenTimer;
    connect(timer, &QTimer::timeout, this, [this, timer] {
        // Each window asks again where the window manager answers with another state.
        switchToFullScreenMode();
        if (rdpFullScreenTimer == timer)
            rdpFullScreenTimer = nullptr;
        timer->deleteLater();
    });
}

void ViewerApplication::requestRdpFullScreen()
{
    // Without a timer (a restart, or the one switch of this connection done) the request is ignored.
    if (rdpFullScreenTimer == nullptr)
        return;
    // The switch places the windows: the connection's placement step, which may come after it
    // on a loaded machine, leaves them in full screen.
    rdpStartedFullScreen = true;
    rdpFullScreenTimer->start();
}

void ViewerApplication::showDisplayWidget()
{
    if (!displayWidget)
        return;
    // A policy that forbids more monitors ("enable-multimon" 0) forbids the dialog too.
    if (ViewerActions::instance()->isRestricted(ViewerActions::instance()->action(ViewerActions::Action::Monitors))) {
        KSTV_LOG(LOG_INFO, "monitor dialog: restricted by policy\n");
        return;
    }
    QMap<int, int> mapping;
    if (monitorAreaViewersManager)
        mapping = monitorAreaViewersManager->getMonitorMapping();
    else if (rdpRunning)
        mapping = parts.rdp->monitorMapping();
    displayWidget->setCurrentMonitorMapping(mapping);
    std::weak_ptr<MonitorDialog> dialog = displayWidget;
    QTimer::singleShot(0, this, [dialog] {
        if (auto shown = dialog.lock())
            shown->show();
    });
}
