// The parts of the viewer: the in-viewer proxy, the SPICE session layer with
// its windows, the RDP engine and the bus client.
#include "application/viewerparts.h"

#include "application/viewerapplication.h"
#include "application/storedvalue.h"
#include "bus/viewerbus.h"
#include "application/basesettings.h"
#include "windows/monitorareaviewer.h"
#include "windows/rdpsessionwindows.h"
#include "windows/spicesessionparts.h"
#include "clipboard.h"
#include "rdp3session.h"
#include "rdp_logs.h"
#include "wsproxy/wsproxy.h"
#include "monitor-mapping.h"

#include <kstvbus.h>

#include <liblog/log.hpp>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <QFileDialog>
#include <QMutex>
#include <QPointer>
#include <QSettings>
#include <QThread>

#include <utility>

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
        proxy = new WSProxy(WSProxy::kHalfCloseTimeoutMs);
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
        QObject::connect(proxy, &WSProxy::mainWebSocketConnected, qApp, [this] {
            if (reconnectedHandler)
                reconnectedHandler();
        }, Qt::QueuedConnection);
        // A gateway lost for good ends the viewer, with a word to the user.
        QObject::connect(proxy, &WSProxy::finished, qApp, [this] {
            if (lostHandler)
                lostHandler();
            else
                ViewerApplication::forceQuit();
        }, Qt::QueuedConnection);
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
    void setReconnectedHandler(std::function<void()> handler) override { reconnectedHandler = std::move(handler); }
    void setLostHandler(std::function<void()> handler) override { lostHandler = std::move(handler); }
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
    std::function<void()> reconnectedHandler;
    std::function<void()> lostHandler;
};

class Rdp3Engine : public RdpEngine
{
public:
    bool start(const QString &url, const CliSettings &cli) override
    {
        // FreeRDP's log joins the viewer's once the logging library is up.
        static const bool routed = init_rdp_log();
        Q_UNUSED(routed);
        stop();
        m_clipboardShared = false;
        m_clipboard.clear();
        Rdp3Session::Credentials credentials{cli.credentials.username, cli.credentials.domain,
                                             cli.credentials.password, nullptr};
        credentials.openPassword = [](const QString &value, const QString &serverId) {
            return decrypt(value, serverId, "[FreeRDP] pwd");
        };
        // Only the user's own choice in the client lets the URL switch
        // certificate checks off.
        ClientSettings client;
        credentials.certificateIgnoreAllowed =
            client.settings() && client.settings()->value(QStringLiteral("Global/ignoreSslErrors"), false).toBool();
        const quint64 generation = ++m_generation;
        return m_session.start(url, credentials, [this, generation] { wire(generation); });
    }
    bool redirectUsbDevices(const QString &list) override
    {
        // FreeRDP's USB channel takes its devices when the connection is
        // made: the list joins the next start, once.
        m_usbDevices = list;
        return true;
    }
    bool redirectDirectory(const QString &path, bool readOnly) override
    {
        // FreeRDP 3 has no read-only drives: a folder that must stay
        // read-only is not shared at all rather than shared writable.
        if (readOnly && !path.isEmpty()) {
            KSTV_LOG(LOG_WARNING, "[Drive] \"%s\" is not shared: FreeRDP cannot share it read-only\n",
                     path.toUtf8().constData());
            QMutexLocker lock(&m_driveLock);
            m_drive.clear();
            return false;
        }
        // FreeRDP 3 adds drives only when the connection is made: the folder
        // is shared from the next connection on, one FreeRDP makes again by
        // itself included.
        QMutexLocker lock(&m_driveLock);
        if (m_session.engine() != nullptr && path != m_drive)
            KSTV_LOG(LOG_INFO, "[Drive] \"%s\" is shared from the next connection\n", path.toUtf8().constData());
        m_drive = path;
        return true;
    }
    void wire(quint64 generation)
    {
        const QString usbDevices = std::exchange(m_usbDevices, QString());
        if (!usbDevices.isEmpty() && !m_session.engine()->redirectUsbDevices(usbDevices))
            KSTV_LOG(LOG_ERROR, "[usb] the RDP engine refused the USB devices \"%s\"\n", usbDevices.toUtf8().constData());
        m_connectionDrive.clear();
        shareChosenDrive();
        // FreeRDP connecting again by itself takes the folder chosen meanwhile.
        QObject::connect(m_session.thread(), &FreeRDPThread::reconnectionProcessStarted, &m_receiver,
                         [this] { shareChosenDrive(); }, Qt::DirectConnection);
        auto current = [this, generation] { return generation == m_generation; };
        auto ended = [this, current](bool neverConnected, const QString &error) {
            if (!current())
                return;
            if (m_events.ended) {
                m_events.ended(neverConnected, error);
                return;
            }
            ViewerApplication::forceQuit();
            if (neverConnected)
                QCoreApplication::exit(1);
        };
        QObject::connect(m_session.thread(), &FreeRDPThread::connectFailed, &m_receiver, [this, ended](quint32 error) {
            KSTV_LOG(LOG_ERROR, "[FreeRDP] connection failed: 0x%08x\n", unsigned(error));
            // Given up on a silent server, FreeRDP reads its abort as a cancel: the user is
            // told what happened, in the words a silent SPICE server gets.
            const FreeRDPThread *thread = m_session.thread();
            if (thread && thread->attemptTimedOut()) {
                ended(true, QStringLiteral("server unavailable: the server did not answer within %1 s")
                                .arg(double(thread->connectTimeout()) / 1000.0));
                return;
            }
            ended(true, m_session.engine() ? m_session.engine()->getLastErrorText() : QString());
        });
        QObject::connect(m_session.thread(), &FreeRDPThread::disconnected, &m_receiver, [ended] {
            KSTV_LOG(LOG_INFO, "[FreeRDP] session ended\n");
            ended(false, QString());
        });
        QObject::connect(m_session.engine(), &EntryPoints::postConnected, &m_receiver, [this, current] {
            if (current() && m_events.connected)
                m_events.connected();
            if (current() && m_session.fullScreenRequested() && m_events.fullScreenRequested)
                m_events.fullScreenRequested();
        });
        QObject::connect(m_session.thread(), &FreeRDPThread::reconnectionProcessStarted, &m_receiver, [this, current] {
            if (current() && m_events.reconnection)
                m_events.reconnection(false);
        });
        QObject::connect(m_session.thread(), &FreeRDPThread::connectionLost, &m_receiver, [this, current] {
            if (current() && m_events.connectionLost)
                m_events.connectionLost();
        });
        QObject::connect(m_session.thread(), &FreeRDPThread::reconnectSuccess, &m_receiver, [this, current] {
            if (current() && m_events.reconnection)
                m_events.reconnection(true);
        });
        QObject::connect(m_session.engine(), &EntryPoints::rdpdrConnected, &m_receiver, [this, current] {
            if (current() && m_events.drivesChannel)
                m_events.drivesChannel(true);
        });
        QObject::connect(m_session.engine(), &EntryPoints::rdpdrDisconnected, &m_receiver, [this, current] {
            if (current() && m_events.drivesChannel)
                m_events.drivesChannel(false);
        });
        if (ClipboardBridge *bridge = m_session.clipboardBridge()) {
            QObject::connect(bridge, &ClipboardBridge::filesAvailable, &m_receiver, [this, current](bool available) {
                if (current() && m_events.clipboardFilesAvailable)
                    m_events.clipboardFilesAvailable(available);
            });
            QObject::connect(bridge, &ClipboardBridge::filesOffered, &m_receiver,
                             [this, current](ClipboardFileLoader *loader) {
                if (current() && m_events.clipboardFilesOffered)
                    m_events.clipboardFilesOffered(loader);
            });
            QObject::connect(bridge, &ClipboardBridge::errorOccurred, &m_receiver,
                             [this, current](const QString &message) {
                if (current() && m_events.clipboardError)
                    m_events.clipboardError(message);
            });
        }
        // The layout to restore joins the engine before it looks at the screens.
        if (m_events.aboutToConnect)
            m_events.aboutToConnect();
        m_windows = std::make_unique<RdpSessionWindows>(m_session.engine(), m_session.thread(), [] {
            ViewerApplication::forceQuit();
        });
        m_windows->setMonitorMapping(m_mapping);
        QObject::connect(m_windows.get(), &RdpSessionWindows::reconnectionDeclined, &m_receiver, [this, current] {
            if (current() && m_events.reconnectionDeclined)
                m_events.reconnectionDeclined();
        });
        QObject::connect(m_windows.get(), &RdpSessionWindows::windowShown, &m_receiver,
                         [this, current](int index, MonitorAreaViewer *window) {
            if (current() && m_events.monitorWindowShown)
                m_events.monitorWindowShown(MonitorDataIndex{0, index}, window);
        });
        // A RemoteApp session starts without monitor windows; they come with the desktop fall-back.
        if (rdpSettings *settings = m_session.engine()->settings())
            m_windows->setDesktopMode(!freerdp_settings_get_bool(settings, FreeRDP_RemoteApplicationMode));
        // Dropped text and files become the server's clipboard content.
        m_windows->setDropHandler([this](const QString &text, const QList<QUrl> &urls) {
            ClipboardSynchronizer::MimeData data;
            if (!urls.isEmpty())
                data.insert(ClipboardSynchronizer::Urls, QVariant::fromValue(urls));
            else
                data.insert(ClipboardSynchronizer::Text, text);
            offerToServer(data);
        });
        if (ClipboardChannel *channel = m_session.clipboardChannel()) {
            ClipboardBridge *bridge = m_session.clipboardBridge();
            const bool hostToGuest = bridge != nullptr && bridge->hostToGuest();
            QObject::connect(channel, &ClipboardChannel::clipboardConnected, &m_receiver,
                             [this, current, bridge, hostToGuest](Clipboard *clipboard) {
                if (!current())
                    return;
                // The bridge joins every new clipboard of the connection by
                // itself, unless the user switched sharing off.
                m_clipboard = clipboard;
                m_clipboardShared = m_session.joinsClipboards();
                if (m_events.clipboardChanged)
                    m_events.clipboardChanged(bridge != nullptr, hostToGuest, m_clipboardShared);
            });
            QObject::connect(channel, &ClipboardChannel::clipboardDisconnected, &m_receiver, [this, current] {
                if (!current())
                    return;
                m_clipboard.clear();
                if (m_events.clipboardChanged)
                    m_events.clipboardChanged(false, false, false);
            });
        }
        // A RemoteApp session shows the server's windows instead of the monitors.
        if (ViewerApplication *app = ViewerApplication::instance())
            app->attachRemoteApp(m_session.engine(), m_session.railChannel());
        if (ViewerApplication *app = ViewerApplication::instance()) {
            m_windows->setWindowTitle(app->windowTitle().isEmpty() ? app->workplaceName() : app->windowTitle());
            m_windows->setHostName(app->windowTitle());
            // The windows of a restarted connection come in the mode the viewer is in.
            if (app->isFullScreenMode())
                m_windows->setFullScreen(true);
        }
    }
    void stop() override
    {
        // The files the server offered go with its session.
        if (m_session.clipboardBridge() && m_events.clipboardFilesAvailable)
            m_events.clipboardFilesAvailable(false);
        ++m_generation;
        // The FreeRDP thread posts its paints to the windows until it ends: it
        // ends first. A window destroyed while a paint is being posted to it
        // can leave that post's hold on the connection behind (Qt 5's queued
        // signals), so the windows go once nothing can reach them.
        m_session.stop();
        m_windows.reset();
    }
    void requestClipboardFiles() override
    {
        if (ClipboardBridge *bridge = m_session.clipboardBridge())
            bridge->requestFiles();
    }
    void loadPlugin(const QString &name, const QVector<QString> &args) override
    {
        if (EntryPoints *engine = m_session.engine())
            engine->load_plugin(name, args);
    }
    void unloadPlugin(const QString &name) override
    {
        if (EntryPoints *engine = m_session.engine())
            engine->unload_plugin(name);
    }
    void setEvents(Events events) override { m_events = std::move(events); }
    void setWindowsEnabled(bool enabled) override
    {
        if (m_windows)
            m_windows->setEnabled(enabled);
    }
    bool setWindowsFullScreen(bool fullScreen) override { return m_windows && m_windows->setFullScreen(fullScreen); }
    MonitorManager *monitorModel() const override { return m_windows ? m_windows->monitorManager() : nullptr; }
    void setMonitorMapping(const QMap<int, int> &mapping) override
    {
        m_mapping = mapping.isEmpty() ? defaultMonitorMapping : mapping;
        if (m_windows)
            m_windows->setMonitorMapping(m_mapping);
    }
    QMap<int, int> monitorMapping() const override { return m_mapping; }
    void setSavedLayout(int monitorsCount, const QMap<int, QRect> &remoteGeometries) override
    {
        EntryPoints *engine = m_session.engine();
        if (engine == nullptr)
            return;
        engine->setSavedMonitorsCount(monitorsCount);
        for (auto it = remoteGeometries.cbegin(); it != remoteGeometries.cend(); ++it)
            engine->appendSavedRemoteScreenGeometry(it.key(), it.value());
    }
    bool isMultimonMode() const override
    {
        EntryPoints *engine = m_session.engine();
        if (engine == nullptr)
            return false;
        if (engine->isMultimonDetected())
            return true;
        // Before the engine looks at the screens (and after it found one): more monitors
        // asked for, and more than one screen to show them on.
        rdpSettings *settings = engine->settings();
        const bool asked = settings != nullptr &&
                           (freerdp_settings_get_bool(settings, FreeRDP_UseMultimon) ||
                            freerdp_settings_get_bool(settings, FreeRDP_ForceMultimon) ||
                            freerdp_settings_get_bool(settings, FreeRDP_SpanMonitors));
        return asked && QGuiApplication::screens().size() > 1;
    }
    QMap<MonitorDataIndex, MonitorAreaViewer *> monitorWindows() const override
    {
        QMap<MonitorDataIndex, MonitorAreaViewer *> map;
        if (!m_windows)
            return map;
        const QMap<int, MonitorAreaViewer *> windows = m_windows->windowsByIndex();
        for (auto it = windows.cbegin(); it != windows.cend(); ++it)
            map.insert(MonitorDataIndex{0, it.key()}, it.value());
        return map;
    }

    void setClipboardShared(bool shared) override
    {
        // The choice holds for the connections made after this one too.
        m_session.setJoinClipboards(shared);
        ClipboardBridge *bridge = m_session.clipboardBridge();
        Clipboard *clipboard = m_clipboard.data();
        if (bridge == nullptr || clipboard == nullptr || shared == m_clipboardShared)
            return;
        m_clipboardShared = shared;
        if (shared) {
            bridge->attach(clipboard);
            return;
        }
        // The server learns that the host has nothing for it any more, then the
        // bridge lets go of the clipboard (attach() joins it again).
        const bool told = bridge->hostToGuest();
        bridge->detachClipboard(clipboard);
        if (told)
            offerToServer(ClipboardSynchronizer::MimeData(), true);
    }

    void copyFilesToGuest() override
    {
        if (!m_session.clipboardBridge() || !m_session.clipboardBridge()->hostToGuest())
            return;
        const QList<QUrl> urls = QFileDialog::getOpenFileUrls(
            nullptr, QCoreApplication::translate("ViewerApplication", "Copy files to Guest"),
            QUrl::fromLocalFile(QDir::homePath()));
        if (urls.isEmpty())
            return;
        ClipboardSynchronizer::MimeData data;
        data.insert(ClipboardSynchronizer::Urls, QVariant::fromValue(urls));
        offerToServer(data);
    }

    /** @p data becomes the server's clipboard content, while the clipboard is shared host to server
     *  (@p evenUnshared: also when sharing was just switched off). */
    void offerToServer(const ClipboardSynchronizer::MimeData &data, bool evenUnshared = false)
    {
        ClipboardBridge *bridge = m_session.clipboardBridge();
        QPointer<Clipboard> clipboard = m_clipboard;
        if (bridge == nullptr || clipboard.isNull() || !bridge->hostToGuest() || (!m_clipboardShared && !evenUnshared))
            return;
        QMetaObject::invokeMethod(clipboard, [clipboard, data] {
            if (!clipboard)
                return;
            clipboard->handleHostDataChanging();
            clipboard->changeGuestClipboard(data);
        });
    }

    void setDesktopMode(bool on, bool primaryOnly) override
    {
        if (m_windows)
            m_windows->setDesktopMode(on, primaryOnly);
    }

private:
    /** The drive's name is its DOS name on the server: at most 7 plain characters. */
    static QByteArray driveName(const QString &path)
    {
        QString name;
        for (const QChar c : QFileInfo(path).fileName())
            if (c.unicode() < 0x80 && c.isLetterOrNumber() && name.size() < 7)
                name.append(c);
        if (name.isEmpty())
            name = QStringLiteral("Folder");
        return name.toLatin1();
    }
    /** Puts the folder the user chose into the engine's settings for the connection about to
     *  be made, in place of the one shared so far. Before the engine's thread starts, then on
     *  that thread when FreeRDP connects again. */
    void shareChosenDrive()
    {
        QString chosen;
        {
            QMutexLocker lock(&m_driveLock);
            chosen = m_drive;
        }
        rdpSettings *settings = m_session.engine() ? m_session.engine()->settings() : nullptr;
        if (settings == nullptr || chosen == m_connectionDrive)
            return;
        if (!m_connectionDrive.isEmpty()) {
            const QByteArray name = driveName(m_connectionDrive);
            if (RDPDR_DEVICE *old = freerdp_device_collection_find(settings, name.constData())) {
                freerdp_device_collection_del(settings, old);
                freerdp_device_free(old);
                KSTV_LOG(LOG_INFO, "[Drive] \"%s\" is no longer shared\n", QFile::encodeName(m_connectionDrive).constData());
            }
        }
        m_connectionDrive = chosen;
        if (!chosen.isEmpty())
            addDrive(settings, chosen);
    }
    static void addDrive(rdpSettings *settings, const QString &path)
    {
        if (settings == nullptr)
            return;
        const QByteArray nameBytes = driveName(path);
        const QByteArray pathBytes = QFile::encodeName(path);
        const char *args[] = {nameBytes.constData(), pathBytes.constData()};
        RDPDR_DEVICE *device = freerdp_device_new(RDPDR_DTYP_FILESYSTEM, 2, args);
        if (device == nullptr || !freerdp_device_collection_add(settings, device)) {
            freerdp_device_free(device);
            KSTV_LOG(LOG_ERROR, "[Drive] cannot share \"%s\"\n", pathBytes.constData());
            return;
        }
        freerdp_settings_set_bool(settings, FreeRDP_DeviceRedirection, TRUE);
        KSTV_LOG(LOG_INFO, "[Drive] sharing \"%s\" as %s\n", pathBytes.constData(), nameBytes.constData());
    }

    Rdp3Session m_session;
    std::unique_ptr<RdpSessionWindows> m_windows;
    bool m_clipboardShared = false;  ///< the bridge holds the connection's clipboard
    QPointer<Clipboard> m_clipboard;  ///< the connection's clipboard while its channel is up (FreeRDP thread)
    Events m_events;
    quint64 m_generation = 0;
    QString m_usbDevices;  ///< "VID:PID#VID:PID" for the next start
    QMutex m_driveLock;  ///< m_drive is read on the engine's thread when FreeRDP connects again
    QString m_drive;  ///< the folder shared from the next connection on; empty: none
    QString m_connectionDrive;  ///< the folder the engine's settings share now (its thread once started)
    QMap<int, int> m_mapping = defaultMonitorMapping;  ///< the windows' mapping, kept over restarts
    // The context of every connection to the session's signals: the queued calls
    // still pending when the engine goes are dropped with it, before any other member goes.
    QObject m_receiver;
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

} // namespace

ViewerParts makeViewerParts()
{
    ViewerParts parts;
    parts.proxy = std::make_unique<ProxyPart>();
    parts.spice = makeSpiceSessionLayer();
    parts.rdp = std::make_unique<Rdp3Engine>();
    parts.bus = makeBusClient(kstv_bus::socket::FrontSub, kstv_bus::socket::BackPub);
    parts.monitorDialog = &makeMonitorDialog;
    return parts;
}

std::unique_ptr<RdpEngine> makeRdpEngine()
{
    return std::make_unique<Rdp3Engine>();
}

std::unique_ptr<BusClient> makeBusClient(const std::string &frontSub, const std::string &backPub)
{
    return std::make_unique<BusPart>(frontSub, backPub);
}
