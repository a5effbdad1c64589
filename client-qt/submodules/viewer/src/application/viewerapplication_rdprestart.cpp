// The RDP engine's events and the restart of an RDP session inside the
// running viewer: the engine is stopped and started again with the same
// parameters, through the gateway once it is connected again.
#include "application/viewerapplication.h"

#include "windows/screenshotsaver.h"

#include <liblog/log.hpp>

#include <QCursor>
#include <QTimer>

#include <exception>
#include <utility>

int ViewerApplication::rdpRestartProxyWaitMs = 60000;

void ViewerApplication::wireRdpEngine()
{
    RdpEngine::Events events;
    events.connected = [this] {
        KSTV_LOG(LOG_DEBUG, "rdpConnected\n");
        onRdpLayoutConnected();
        // A connection made by a restart does not switch to full screen again.
        if (rdpRestarting)
            onRestartRDPFinished();
        else
            armRdpFullScreen();
    };
    events.aboutToConnect = [this] { prepareRdpEngineLayout(); };
    events.monitorWindowShown = [this](const MonitorDataIndex &index, MonitorAreaViewer *window) {
        onRdpMonitorWindowShown(index, window);
    };
    events.fullScreenRequested = [this] { requestRdpFullScreen(); };
    events.clipboardChanged = [this](bool available, bool hostToGuest, bool shared) {
        onRdpClipboardChanged(available, hostToGuest, shared);
    };
    events.ended = [this](bool neverConnected, const QString &error) { onRdpSessionEnded(neverConnected, error); };
    events.reconnection = [this](bool succeeded) {
        rdpReconnecting = !succeeded;
        onRdpReconnection(succeeded);
    };
    events.reconnectionDeclined = [this] { rdpReconnecting = false; };
    events.connectionLost = [this] { rdpConnectionLost = true; };
    events.drivesChannel = [this](bool up) {
        if (up)
            onRdpDrConnected();
        else
            onRdpDrDisconnected();
    };
    wireRdpClipboardFiles(events);
    wireRdpPlugins();
    parts.rdp->setEvents(events);
}

void ViewerApplication::onRdpSessionEnded(bool neverConnected, const QString &error)
{
    KSTV_LOG(LOG_DEBUG, "EntryPoints::postDisconnected\n");
    if (rdpRestarting) {
        // The engine started again did not connect: the restart failed.
        if (neverConnected)
            restartFailed(error);
        return;
    }
    if (neverConnected && !error.isEmpty())
        showErrorMessageBox(QStringLiteral("RDP connection: ") + error);
    // A connection lost with reconnection off is not the user's end: they
    // are told, and the viewer ends with the failure code.
    const bool lost = std::exchange(rdpConnectionLost, false);
    if (lost) {
        KSTV_LOG(LOG_ERROR, "[rdp] the connection was lost and reconnection is off; the session ends\n");
        showErrorMessageBox(QStringLiteral("The connection to the session was lost and reconnection is not "
                                           "allowed. The session is closed."));
    }
    // A connection lost whose reconnection the user did not decline (it
    // failed, or its question went unanswered) is a failure too.
    const bool failed = neverConnected || rdpReconnecting || lost;
    rdpReconnecting = false;
    sessionEnded(failed ? SessionEnd::Failure : SessionEnd::ByUser);
}

void ViewerApplication::restartRdpSession()
{
    KSTV_LOG(LOG_INFO, "RDP restart session started.\n");
    rdpRestarting = true;
    parts.rdp->setWindowsEnabled(false);
    // "Restart session" stays up until the new connection is made; closing it
    // asks whether to end the session instead.
    if (restartInProgressWidget)
        restartInProgressWidget->deleteLater();
    auto *window = new RestartInProgressWidget();
    restartInProgressWidget = window;
    window->setRestartInProgress(true);
    connect(window, &RestartInProgressWidget::unplannedClosing, this, [this] { processSessionOff(nullptr); });
    window->move(QCursor::pos());
    window->show();
    // With the restart flag set the stop keeps the viewer running.
    stopRdpSession();
    rdpRestartPendingEvents = 1;
    restartRDPConnection();
}

void ViewerApplication::restartRDPConnection()
{
    if (!proxyRunning) {
        restartRDPConnectionEnd();
        return;
    }
    // The engine starts again once the gateway is connected again, but not
    // later than the time-out: a gateway that cannot renew its URL would
    // otherwise leave the viewer waiting for ever.
    if (rdpRestartProxyTimer == nullptr) {
        rdpRestartProxyTimer = new QTimer(this);
        rdpRestartProxyTimer->setSingleShot(true);
        connect(rdpRestartProxyTimer, &QTimer::timeout, this, [this] {
            rdpRestartWaitsForProxy = false;
            restartFailed(QStringLiteral("the gateway did not connect again in time"));
        });
    }
    // The handler stays installed; only a reconnection the restart waits for counts.
    rdpRestartWaitsForProxy = true;
    parts.proxy->setReconnectedHandler([this] {
        if (!rdpRestartWaitsForProxy)
            return;
        rdpRestartWaitsForProxy = false;
        rdpRestartProxyTimer->stop();
        restartRDPConnectionEnd();
    });
    rdpRestartProxyTimer->start(rdpRestartProxyWaitMs);
    parts.proxy->startReconnection();
}

void ViewerApplication::restartRDPConnectionEnd()
{
    int result = 2;
    try {
        result = startRdpSession(QString());
    } catch (const std::exception &e) {
        KSTV_LOG(LOG_ERROR, "ViewerApplication::restartRdpSession crash. Reason: %s\n", e.what());
        restartFailed(QString::fromLocal8Bit(e.what()));
        return;
    }
    if (result == 0)
        KSTV_LOG(LOG_DEBUG, "ViewerApplication::restartRdpSession success.\n");
    else if (result == 2)
        restartFailed(QStringLiteral("the session could not be started again"));
}

void ViewerApplication::onRestartRDPFinished()
{
    if (--rdpRestartPendingEvents != 0)
        return;
    KSTV_LOG(LOG_INFO, "RDP restart session finished.\n");
    closeRestartWindow();
    rdpRestarting = false;
    parts.rdp->setWindowsEnabled(true);
}

void ViewerApplication::restartFailed(const QString &reason)
{
    // A restart that cannot finish ends the viewer with a failure code and
    // says why, rather than leaving it running without a session.
    KSTV_LOG(LOG_ERROR, "RDP restart failed: %s\n", reason.toUtf8().constData());
    closeRestartWindow();
    rdpRestarting = false;
    showErrorMessageBox(tr("The session could not be restarted: %1").arg(reason));
    sessionEnded(SessionEnd::Failure);
}

void ViewerApplication::closeRestartWindow()
{
    RestartInProgressWidget *window = restartInProgressWidget.data();
    restartInProgressWidget.clear();
    if (window == nullptr)
        return;
    // Closing is allowed again; the window deletes itself once closed.
    window->setRestartInProgress(false);
    window->close();
}
