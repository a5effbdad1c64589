// RemoteApp mode of an RDP session: while the server sends application
// windows (its desktop synchronization began), each remote window is a local
// top-level window of the RemoteApp window manager, and there are no monitor
// windows. When the session turns out to be a desktop (the server refused the
// program, answered with a logon error, sent no RemoteApp handshake or stopped
// monitoring the desktop) it falls back to desktop mode: the primary monitor's
// window shows the server's desktop.

#include "application/viewerapplication.h"

#include "entrypoints.h"
#include "rail.h"
#include "rail-windows-manager.h"
#include "rail_channel.h"
#include "windows/vieweractions.h"

#include <liblog/log.h>

#include <QAction>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPainter>
#include <QWindow>

void ViewerApplication::attachRemoteApp(EntryPoints *engine, RailChannel *channel)
{
    detachRemoteApp();
    railEngine = engine;
    railChannel = channel;
    if (!engine || !channel)
        return;
    // Display 0's image, kept here while no monitor model keeps it.
    railConnections << connect(engine, &EntryPoints::primaryImageCreated, this,
                               [this](const QImage &image) { railImage = image.copy(); });
    railConnections << connect(engine, &EntryPoints::primaryImageInvalidated, this,
                               [this](int x, int y, const QImage &part) {
                                   if (railImage.isNull())
                                       return;
                                   {
                                       QPainter painter(&railImage);
                                       painter.setCompositionMode(QPainter::CompositionMode_Source);
                                       painter.drawImage(x, y, part);
                                   }
                                   if (railWindowsManager)
                                       railWindowsManager->invalidate(x, y, part.width(), part.height());
                               });
    railConnections << connect(engine, &QObject::destroyed, this, [this] {
        if (railWindowsManager)
            railWindowsManager->deleteLater();
        railWindowsManager = nullptr;
    });
    // Joined on the FreeRDP thread as the channel connects, before the server's first
    // desktop order can arrive; a queued join could miss it.
    railConnections << connect(channel, &RailChannel::railConnected, this, &ViewerApplication::onRailConnect,
                               Qt::DirectConnection);
    railConnections << connect(channel, &RailChannel::railDisconnected, this, &ViewerApplication::onRailDisconnect);
    // Emitted on the FreeRDP thread: queued here.
    railConnections << connect(channel, &RailChannel::turnOnDesktopMode, this, &ViewerApplication::turnOnDesktopMode);
}

void ViewerApplication::detachRemoteApp()
{
    for (const QMetaObject::Connection &c : qAsConst(railConnections))
        disconnect(c);
    railConnections.clear();
    if (railWindowsManager)
        railWindowsManager->deleteLater();
    railWindowsManager = nullptr;
    rail = nullptr;
    railEngine = nullptr;
    railChannel = nullptr;
}

bool ViewerApplication::rdpIsInRemoteApplicationMode() const
{
    return railEngine && railEngine->settings()
        && freerdp_settings_get_bool(railEngine->settings(), FreeRDP_RemoteApplicationMode);
}

void ViewerApplication::onRailConnect(Rail *connected)
{
    if (!connected)
        return;
    rail = connected;
    // The RemoteApp client waits on its thread until the windows can take its orders.
    railConnections << connect(connected, &Rail::arcBegan, this, [this] {
        KSTV_LOG(LOG_INFO, "[rail] desktop synchronization began: RemoteApp mode\n");
        // The monitor windows of a desktop fall-back go; the application's windows come.
        if (parts.rdp)
            parts.rdp->setDesktopMode(false, false);
        turnOnRailMode();
    }, Qt::BlockingQueuedConnection);
    railConnections << connect(connected, &Rail::desktopNonMonitored, this, [this] {
        KSTV_LOG(LOG_INFO, "[rail] the server stopped monitoring the desktop: desktop mode\n");
        turnOnDesktopMode();
    });
}

void ViewerApplication::onRailDisconnect(const Rail *)
{
    if (railWindowsManager)
        railWindowsManager->deleteLater();
    railWindowsManager = nullptr;
    rail = nullptr;
}

void ViewerApplication::turnOnRailMode()
{
    if (railWindowsManager || !railEngine || railImage.isNull())
        return;
    railWindowsManager = new RailWindowsManager(railImage);
    connect(qApp, &QGuiApplication::focusWindowChanged, railWindowsManager, &RailWindowsManager::checkWindowFocus);
    connect(railWindowsManager, &RailWindowsManager::windowsHeldBack, this, &ViewerApplication::tellRailWindowsHeldBack);
    setConnection(railWindowsManager, rail);
    connectRailInput(railWindowsManager, railEngine);
    // The engine shows the session at the desktop's origin: no display or image shift.
    railWindowsManager->setDisplayOffset(QPoint(0, 0));
    railWindowsManager->setImageOffset(QPoint(0, 0));
    QList<QPair<QRect, QRect>> areas = RailWindowsManager::localScreenWorkAreas(QPoint(0, 0));
    if (railChannel) {
        QList<QRect> workAreas;
        for (const auto &pair : areas)
            workAreas << pair.second;
        railChannel->setScreenWorkAreas(workAreas);
    }
    railWindowsManager->setScreenWorkAreas(std::move(areas));
}

void ViewerApplication::turnOnDesktopMode()
{
    // The session shows the remote desktop: the RemoteApp windows go, the monitor
    // windows come. A RemoteApp session that fell back shows only the primary monitor.
    const bool fallBack = rdpIsInRemoteApplicationMode();
    KSTV_LOG(LOG_INFO, "[rail] desktop mode%s\n", fallBack ? " (RemoteApp session fell back to the desktop)" : "");
    if (railWindowsManager)
        railWindowsManager->deleteLater();
    railWindowsManager = nullptr;
    if (parts.rdp)
        parts.rdp->setDesktopMode(true, fallBack);
}

void ViewerApplication::tellRailWindowsHeldBack()
{
    // Not modal: the application's windows that are shown stay usable, and closing one
    // of them is what brings the others.
    QMessageBox *box = createMessageBox(
        QMessageBox::Information,
        QString::fromUtf8(QT_TRANSLATE_NOOP("ViewerApplication",
                                            "Some windows of the application are not shown: the windows already "
                                            "open take all the memory set aside for them. Close some of them and "
                                            "the others appear.")));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setStandardButtons(QMessageBox::Ok);
    const QByteArray text = box->text().toUtf8();
    KSTV_LOG(LOG_INFO, "Show   MessageBox: %s\n", text.constData());
    connect(box, &QMessageBox::finished, this,
            [text] { KSTV_LOG(LOG_INFO, "Closed MessageBox: %s\n", text.constData()); });
    box->show();
}

void ViewerApplication::rdpHideNotImplemented()
{
    QList<QAction *> hidden;
    if (ViewerActions *actions = ViewerActions::instance()) {
        using A = ViewerActions::Action;
        for (A which : {A::Smartcards, A::Microphone, A::SmoothDisplayMode, A::SessionStatistics, A::ChannelStatus})
            hidden << actions->action(which);
    }
    hidden << m_deviceActions.smartcards.data() << m_deviceActions.microphone.data();
    for (QAction *action : qAsConst(hidden)) {
        if (!action)
            continue;
        action->setEnabled(false);
        action->setVisible(false);
    }
}

void ViewerApplication::setConnection(RailWindowsManager *manager, Rail *connected)
{
    connectRailWindows(manager, connected);
}
