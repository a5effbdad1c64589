// RemoteApp mode of an RDP session: while the server sends application
// windows (its desktop synchronization began), each remote window is a local
// top-level window of the RemoteApp window manager; when the server stops
// monitoring the desktop the session falls back to desktop mode.

#include "application/viewerapplication.h"

#include "entrypoints.h"
#include "rail.h"
#include "rail-windows-manager.h"
#include "rail_channel.h"

#include <liblog/log.h>

#include <QGuiApplication>
#include <QPainter>
#include <QWindow>

#include <freerdp/input.h>
#include <freerdp/scancode.h>

namespace {

// Runs @p fn on the engine's thread (the FreeRDP thread once it runs).
template <typename Fn>
void onEngineThread(EntryPoints *engine, Fn fn)
{
    if (engine)
        QMetaObject::invokeMethod(engine, fn, Qt::QueuedConnection);
}

UINT16 buttonFlag(Qt::MouseButton button)
{
    switch (button) {
    case Qt::LeftButton: return PTR_FLAGS_BUTTON1;
    case Qt::RightButton: return PTR_FLAGS_BUTTON2;
    case Qt::MiddleButton: return PTR_FLAGS_BUTTON3;
    default: return 0;
    }
}

// The RemoteApp windows' input for the engine. The pointer position of the
// last move is where buttons and wheels act.
void connectInput(RailWindowsManager *manager, EntryPoints *engine)
{
    auto last = std::make_shared<QPoint>();
    auto send = [engine](UINT16 flags, QPoint p) {
        onEngineThread(engine, [engine, flags, p] {
            if (rdpContext *ctx = engine->context())
                freerdp_input_send_mouse_event(ctx->input, flags, UINT16(qMax(0, p.x())), UINT16(qMax(0, p.y())));
        });
    };
    QObject::connect(manager, &RailWindowsManager::mouseMoved, engine, [send, last](QPoint p) {
        *last = p;
        send(PTR_FLAGS_MOVE, p);
    }, Qt::DirectConnection);
    QObject::connect(manager, &RailWindowsManager::mousePressed, engine, [send, last](Qt::MouseButton b) {
        if (const UINT16 f = buttonFlag(b))
            send(PTR_FLAGS_DOWN | f, *last);
    }, Qt::DirectConnection);
    QObject::connect(manager, &RailWindowsManager::mouseReleased, engine, [send, last](Qt::MouseButton b) {
        if (const UINT16 f = buttonFlag(b))
            send(f, *last);
    }, Qt::DirectConnection);
    QObject::connect(manager, &RailWindowsManager::mouseWheelScrolled, engine,
                     [send, last](int angle, bool vertical, Qt::MouseButtons) {
                         const int step = qBound(-255, angle, 255);
                         UINT16 flags = vertical ? PTR_FLAGS_WHEEL : PTR_FLAGS_HWHEEL;
                         flags |= step < 0 ? UINT16(PTR_FLAGS_WHEEL_NEGATIVE | ((-step) & 0xFF)) : UINT16(step & 0xFF);
                         send(flags, *last);
                     }, Qt::DirectConnection);
    auto key = [engine](bool down, uint code) {
        onEngineThread(engine, [engine, down, code] {
            if (rdpContext *ctx = engine->context())
                freerdp_input_send_keyboard_event_ex(ctx->input, down ? TRUE : FALSE, FALSE,
                                                     MAKE_RDP_SCANCODE(code & 0xFF, (code & 0x100) != 0));
        });
    };
    QObject::connect(manager, &RailWindowsManager::keyPressed, engine, [key](uint c) { key(true, c); },
                     Qt::DirectConnection);
    QObject::connect(manager, &RailWindowsManager::keyReleased, engine, [key](uint c) { key(false, c); },
                     Qt::DirectConnection);
}

} // namespace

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
        turnOnRailMode();
    }, Qt::BlockingQueuedConnection);
    railConnections << connect(connected, &Rail::desktopNonMonitored, this, [this] {
        KSTV_LOG(LOG_INFO, "[rail] the server stopped monitoring the desktop: desktop mode\n");
        if (railWindowsManager)
            railWindowsManager->deleteLater();
        railWindowsManager = nullptr;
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
    setConnection(railWindowsManager, rail);
    connectInput(railWindowsManager, railEngine);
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
    // The RDP desktop's monitor windows are made by the session's display part; this
    // mode only lets the RemoteApp windows go.
    KSTV_LOG(LOG_INFO, "[rail] desktop mode\n");
}

void ViewerApplication::setConnection(RailWindowsManager *manager, Rail *connected)
{
    connectRailWindows(manager, connected);
}
