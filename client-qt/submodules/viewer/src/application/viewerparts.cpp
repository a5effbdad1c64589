// The parts of the viewer: the in-viewer proxy, the SPICE session layer with
// its windows, the RDP engine and the bus client.
#include "application/viewerparts.h"

#include "application/viewerapplication.h"
#include "application/storedvalue.h"
#include "bus/viewerbus.h"
#include "windows/spicesessionparts.h"
#include "clipboard.h"
#include "rdp3session.h"
#include "rdp_logs.h"
#include "wsproxy/wsproxy.h"

#include <kstvbus.h>

#include <liblog/log.hpp>

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

namespace {

using kstv_viewer::KestravonBUS;
using kstv_viewer::ViewerBusHost;

// The in-viewer proxy on a thread of its own; the session connects to its
// local port.
class ProxyPart : public InViewerProxy
{
public:
    ~ProxyPart() override { stop(); }

    Error start(const ProxySettings &settings) override
    {
        stop();
        proxy = new WSProxy(nullptr);
        proxy->setProxyWs(settings.url);
        proxy->setSslVerify(settings.sslVerify);
        proxy->setUrsi(settings.ursi);
        proxy->setGusid(settings.gusid);
        proxy->setReconnectUrl(settings.reconnectUrl);
        proxy->decryptAndSetReconnectToken(settings.reconnectToken, settings.serverId,
                                           [](const QString &token, const QString &serverId) {
                                               return decrypt(token, serverId, "[wsproxy] Decrypt token");
                                           });
        proxy->setWsBehaviorOnCloseTcpEndpoint(true);
        // A gateway lost for good ends the viewer.
        QObject::connect(proxy, &WSProxy::finished, qApp, [] { ViewerApplication::forceQuit(); },
                         Qt::QueuedConnection);
        thread = new QThread();
        proxy->moveToThread(thread);
        QObject::connect(thread, &QThread::finished, proxy, &QObject::deleteLater);
        thread->start(QThread::InheritPriority);
        WSProxy::Error result = WSProxy::StartError;
        if (!QMetaObject::invokeMethod(proxy, "startPaneProxy", Qt::BlockingQueuedConnection,
                                       Q_RETURN_ARG(WSProxy::Error, result)))
            result = WSProxy::StartError;
        if (result == WSProxy::NoError) {
            listenAddress = proxy->getPaneProxyAddress();
            listenPort = proxy->getListeningPort();
        }
        return Error(result);
    }
    QString address() const override { return listenAddress; }
    int port() const override { return listenPort; }
    void stop() override
    {
        if (!thread)
            return;
        thread->quit();
        if (!thread->wait(5000))
            KSTV_LOG(LOG_ERROR, "[wsproxy] the proxy thread did not end in time\n");
        else
            delete thread;
        thread = nullptr;
        proxy = nullptr;
        listenPort = 0;
    }
    void startReconnection() override
    {
        if (proxy)
            QMetaObject::invokeMethod(proxy, "startReconnectionProcess", Qt::QueuedConnection);
    }
    void applyDscp(int channelType, int channelId, int dscp, int priority, int port) override
    {
        if (proxy)
            QMetaObject::invokeMethod(proxy, "applyDscpToWebSocket", Qt::QueuedConnection, Q_ARG(int, channelType),
                                      Q_ARG(int, channelId), Q_ARG(int, dscp), Q_ARG(int, priority), Q_ARG(int, port));
    }

private:
    QPointer<WSProxy> proxy;
    QThread *thread = nullptr;
    QString listenAddress;
    int listenPort = 0;
};

class Rdp3Engine : public RdpEngine
{
public:
    bool start(const QString &url, const CliSettings &cli) override
    {
        // FreeRDP's log joins the viewer's once the logging library is up.
        static const bool routed = init_rdp_log();
        Q_UNUSED(routed);
        Rdp3Session::Credentials credentials{cli.credentials.username, cli.credentials.domain,
                                             cli.credentials.password, nullptr};
        credentials.openPassword = [](const QString &value, const QString &serverId) {
            return decrypt(value, serverId, "[FreeRDP] pwd");
        };
        if (!m_session.start(url, credentials))
            return false;
        if (ViewerApplication *app = ViewerApplication::instance())
            app->attachRemoteApp(m_session.engine(), m_session.railChannel());
        // Until reconnection joins, the end of the session ends the viewer:
        // with the failure code when it never connected.
        QObject::connect(m_session.thread(), &FreeRDPThread::connectFailed, qApp, [](quint32 error) {
            KSTV_LOG(LOG_ERROR, "[FreeRDP] connection failed: 0x%08x\n", unsigned(error));
            ViewerApplication::forceQuit();
            QCoreApplication::exit(1);
        });
        QObject::connect(m_session.thread(), &FreeRDPThread::disconnected, qApp, [] {
            KSTV_LOG(LOG_INFO, "[FreeRDP] session ended\n");
            ViewerApplication::forceQuit();
        });
        return true;
    }
    void stop() override { m_session.stop(); }

private:
    Rdp3Session m_session;
};

// The viewer on the local message bus: the client lists it, asks for its
// details, switches its window mode and disconnects it.
class BusPart : public BusClient, public ViewerBusHost
{
public:
    BusPart(const std::string &frontSub, const std::string &backPub) : frontSub(frontSub), backPub(backPub) {}

    bool start(const BusIdentity &identity) override
    {
        KestravonBUS *bus = KestravonBUS::getInstance(true);
        bus->setServerUrl(identity.serverUrl);
        bus->setWorkplaceID(identity.workplaceId);
        bus->setConnectedUser(identity.connectedUser);
        bus->setTransportID(identity.transportId);
        bus->setHost(ViewerApplication::instance() ? this : nullptr);
        bus->setEndpoints(frontSub, backPub);
        bus->start(identity.busId);
        started = true;
        // A bus that could not start is logged; the session goes on without it.
        return true;
    }
    void sendBye() override
    {
        if (!started)
            return;
        KestravonBUS::getInstance(true)->sendBye(QString());
        KestravonBUS::getInstance(false);
        started = false;
    }

    QString workplaceName() const override { return app() ? app()->workplaceName() : QString(); }
    QString sessionName() const override { return app() ? app()->sessionName() : QString(); }
    QString transportName() const override { return app() ? app()->transportName() : QString(); }
    bool isFullScreenMode() const override
    {
        WindowModes *windows = app() ? app()->windowModes() : nullptr;
        return windows && windows->isFullScreenMode();
    }
    void switchToFullScreen() override
    {
        if (WindowModes *windows = app() ? app()->windowModes() : nullptr)
            windows->switchToFullScreen();
    }
    void switchToWindowMode() override
    {
        if (WindowModes *windows = app() ? app()->windowModes() : nullptr)
            windows->switchToWindowMode();
    }
    void disconnect() override
    {
        if (app())
            ViewerApplication::forceQuit();
    }

private:
    static ViewerApplication *app() { return ViewerApplication::instance(); }
    std::string frontSub;
    std::string backPub;
    bool started = false;
};

class WindowModesStandIn : public WindowModes
{
public:
    bool isFullScreenMode() const override { return fullScreen; }
    void switchToFullScreen() override
    {
        KSTV_LOG(LOG_INFO, "ViewerApplication: switch to full screen mode\n");
        fullScreen = true;
    }
    void switchToWindowMode() override
    {
        KSTV_LOG(LOG_INFO, "ViewerApplication: switch to window mode\n");
        fullScreen = false;
    }

private:
    bool fullScreen = false;
};

} // namespace

ViewerParts makeViewerParts()
{
    ViewerParts parts;
    parts.proxy = std::make_unique<ProxyPart>();
    parts.spice = makeSpiceSessionLayer();
    parts.rdp = std::make_unique<Rdp3Engine>();
    parts.bus = makeBusClient(kstv_bus::socket::FrontSub, kstv_bus::socket::BackPub);
    parts.windows = std::make_unique<WindowModesStandIn>();
    return parts;
}

std::unique_ptr<BusClient> makeBusClient(const std::string &frontSub, const std::string &backPub)
{
    return std::make_unique<BusPart>(frontSub, backPub);
}
