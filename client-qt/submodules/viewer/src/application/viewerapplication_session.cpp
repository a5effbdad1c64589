// The SPICE and RDP session starts and the stop paths; the sessions
// themselves run in the session parts (viewerparts.h).
#include "application/viewerapplication.h"

#include "application/settingsourceresolver.h"

#include "cameramanager.h"

#include <liblog/log.hpp>

#include <QUrl>
#include <QUrlQuery>

bool ViewerApplication::startSpiceSession(const SettingsMap &startSettings)
{
    applySettings(startSettings);
    initializeAppSettings();

    const QString protocol = settingValue(settings, QStringLiteral("virt-viewer"), QStringLiteral("type")).toLower();
    KSTV_LOG(LOG_INFO, "protocol type: %s\n", protocol.isEmpty() ? "[EMPTY]" : protocol.toUtf8().constData());
    if (protocol.isEmpty() || spiceRunning)
        return true;
    KSTV_LOG(LOG_INFO, "Starting the %s session\n", getSessionTypeName().toUtf8().constData());

    SpiceStart start;
    start.cli = cliSettings;
    start.multimon = multimonMode;
    bool isNumber = false;
    const int attempts =
        settingValue(settings, QStringLiteral("kestravon"), QStringLiteral("reconnectionAttempts"), QStringLiteral("5"))
            .toInt(&isNumber);
    start.reconnectAttempts = isNumber ? attempts : 5;
    if (unsigned(cliSettings.keepalive) <= 7200u) {
        start.keepAliveSeconds = unsigned(cliSettings.keepalive);
        KSTV_LOG(LOG_INFO, "[orva session] set keep-alive timeout: %usec\n", start.keepAliveSeconds);
    } else {
        start.keepAliveSeconds = 15;
        KSTV_LOG(LOG_INFO, "[orva session] set keep-alive default timeout: %usec\n", start.keepAliveSeconds);
    }

    QUrl hostUrl;
    hostUrl.setHost(settingValue(settings, QStringLiteral("virt-viewer"), QStringLiteral("host")), QUrl::DecodedMode);
    start.serverFqdn = hostUrl.host(QUrl::FullyDecoded);
    KSTV_LOG(LOG_INFO, "[spice session] set server fqdn: %s\n", start.serverFqdn.toUtf8().constData());

    const QString tlsPort = settingValue(settings, QStringLiteral("virt-viewer"), QStringLiteral("tls-port"));
    const QString portKey = !tlsPort.isEmpty() && tlsPort.toInt() >= 1 ? QStringLiteral("tls-port") : QStringLiteral("port");
    if (proxyRunning) {
        settings[QStringLiteral("virt-viewer")][QStringLiteral("host")] = parts.proxy->address();
        settings[QStringLiteral("virt-viewer")][portKey] = QString::number(parts.proxy->port());
    }
    KSTV_LOG(LOG_INFO, "[spice session] orva router is not supported for this platform\n");
    start.settings = settings;
    start.host = this;
    start.hostName = settingValue(settings, QStringLiteral("virt-viewer"), QStringLiteral("title"));
    bool bandwidthIsNumber = false;
    start.displayBandwidth =
        getKstvSetting(settings, QStringLiteral("display-bandwidth"), QStringLiteral("0")).toInt(&bandwidthIsNumber);
    if (!bandwidthIsNumber)
        start.displayBandwidth = 0;
    start.usbStore = makeUsbRedirectStore();
    start.deviceJoints = [this](SpiceAppContext &context) {
        fillSmartcardJoints(context);
        fillFolderJoints(context);
    };
    start.orva = sessionType == SESSION_ORVA;
    start.sessionCreated = [this](QSpiceSession *session) { bindSpiceDevices(session); };
    prepareSpiceDisplays();
    start.monitors = monitorManager;
    start.windows = monitorAreaViewersManager;

    if (!parts.spice->start(start)) {
        releaseSpiceDevices();
        showErrorMessageBox(QStringLiteral("Initialization error."));
        return true;
    }
    spiceRunning = true;
    joinSessionActions();
    return false;
}

int ViewerApplication::startRdpSession(const QString &url)
{
    if (rdpRunning)
        return 1;
    // An empty URL (a restart) takes the last one again.
    if (!url.isEmpty())
        lastRdpSource = url;
    KSTV_LOG(LOG_INFO, "Starting the %s session\n", getSessionTypeName().toUtf8().constData());

    // The identity the client put into the URL.
    const QUrlQuery query(QUrl(lastRdpSource, QUrl::TolerantMode));
    auto item = [&](const char *key) { return query.queryItemValue(QLatin1String(key), QUrl::FullyDecoded); };
    m_busId = item("kstvBusId");
    m_serverId = item("server_id");
    m_serverUrl = item("serverUrl");
    m_workplaceId = item("workplaceID");
    m_workplaceName = item("workplaceName");
    m_connectedUser = item("connectedUser");
    m_transportId = item("transportID");
    m_transportName = item("transportName");
    // The client writes the title as FreeRDP's "/t", with "VDI-Connection" when it has none.
    m_windowTitle = item("t");
    if (m_windowTitle.isEmpty())
        m_windowTitle = item("/t");
    if (m_windowTitle == QLatin1String("VDI-Connection"))
        m_windowTitle.clear();
    sessionOnLockPolicy = item("sessionOnLockPolicy").toInt();
    initialFullscreen = false;
    setSupportUrl(item("supportUrl"));
    initializeAppSettings();
    rdpHideNotImplemented();
    // The USB channel takes its device list when the connection is made.
    createRdpUsbDeviceManager(lastRdpSource);
    // The drive policy, and the remembered folder shared from the connection on.
    prepareRdpDrives(query);
    prepareRdpMonitorSettings(item("monitors_profile"));

    // The statistics window is the SPICE session's; the clipboard follows the connection's channel.
    joinRdpSessionActions();
    wireRdpEngine();
    if (!parts.rdp->start(lastRdpSource, cliSettings)) {
        stopRdpSession();
        return 2;
    }
    rdpRunning = true;
    joinRdpMonitors(item("enable-multimon"));
    return 0;
}

void ViewerApplication::stopRdpSession()
{
    KSTV_LOG(LOG_DEBUG, "stopRdpSession\n");
    // The dialog first: it is joined to the engine's monitor model.
    displayWidget.reset();
    if (rdpRunning) {
        parts.rdp->stop();
        rdpRunning = false;
    }
    if (rdpFullScreenTimer != nullptr) {
        rdpFullScreenTimer->deleteLater();
        rdpFullScreenTimer = nullptr;
    }
    rdpStartedFullScreen = false;
    if (m_cameraManager != nullptr)
        m_cameraManager->init(CameraManager::None);
    releaseDisplayObjects();
    if (rdpRestarting)
        return;
    sessionType = SESSION_UNKNOWN;
    forceQuit();
}

void ViewerApplication::spiceSessionStop()
{
    KSTV_LOG(LOG_INFO, "spice session stop\n");
    if (spiceRunning) {
        parts.spice->stop();
        spiceRunning = false;
    }
    leaveSessionActions();
    releaseSpiceDevices();
    releaseDisplayObjects();
    sessionType = SESSION_UNKNOWN;
    forceQuit();
}

void ViewerApplication::stopRemoteDesktopSession()
{
    mainLoopRestartNeeded = false;
    if (sessionType == SESSION_RDP)
        stopRdpSession();
    else if (sessionType == SESSION_SPICE || sessionType == SESSION_ORVA)
        spiceSessionStop();
}

void ViewerApplication::forceQuit()
{
    ViewerApplication *app = instance();
    if (app != nullptr) {
        if (app->proxyRunning) {
            app->parts.proxy->stop();
            app->proxyRunning = false;
        }
        app->mainLoopRestartNeeded = false;
        if (app->sessionType == SESSION_RDP)
            app->stopRdpSession();
        else if (app->sessionType == SESSION_SPICE || app->sessionType == SESSION_ORVA)
            app->spiceSessionStop();
        if (app->quitting)
            return;
        app->quitting = true;
    }
    KSTV_LOG(LOG_INFO, "Force quit\n");
    QCoreApplication::quit();
}
