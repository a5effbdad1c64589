// startApp: the in-viewer proxy when the start parameters name a gateway,
// then the SPICE or RDP session, then the bus client.
#include "application/viewerapplication.h"

#include "application/settingsourceresolver.h"

#include <liblog/log.hpp>

#include <QUrl>
#include <QUrlQuery>

namespace {

// The gateway's certificate is checked unless the start settings turn the
// check off with an explicit "0"; turning it off is logged.
bool gatewayTlsCheck(const QString &value, const char *key)
{
    if (value.trimmed() != QLatin1String("0"))
        return true;
    KSTV_LOG(LOG_WARNING, "[wsproxy] %s=0: the gateway's TLS certificate is not checked\n", key);
    return false;
}

} // namespace

void ViewerApplication::startApp()
{
    bool ok = false;
    KSTV_LOG(LOG_INFO, "ViewerApplication::startApp: %s session\n",
             sessionType == SESSION_UNKNOWN ? "no" : getSessionTypeName().toUtf8().constData());
    switch (sessionType) {
    case SESSION_RDP: {
        QUrl url(rdpSource, QUrl::TolerantMode);
        QUrlQuery query(url);
        const QString proxyWs = query.queryItemValue(QStringLiteral("proxyWS"), QUrl::FullyDecoded);
        if (!proxyWs.isEmpty()) {
            ProxySettings p;
            p.url = proxyWs;
            p.sslVerify = gatewayTlsCheck(query.queryItemValue(QStringLiteral("sslVerify")), "sslVerify");
            p.ursi = query.queryItemValue(QStringLiteral("ursi"), QUrl::FullyDecoded);
            p.gusid = query.queryItemValue(QStringLiteral("gusid"), QUrl::FullyDecoded);
            p.reconnectUrl = query.queryItemValue(QStringLiteral("reconnectUrl"), QUrl::FullyDecoded);
            p.serverId = query.queryItemValue(QStringLiteral("server_id"), QUrl::FullyDecoded);
            p.reconnectToken = query.queryItemValue(QStringLiteral("reconnectToken"), QUrl::FullyDecoded);
            if (startProxy(p)) {
                KSTV_LOG(LOG_INFO, "IternalPaneProxy has been started!\n");
                query.removeAllQueryItems(QStringLiteral("proxyWS"));
                query.removeAllQueryItems(QStringLiteral("sslVerify"));
                url.setHost(parts.proxy->address());
                url.setPort(parts.proxy->port());
                url.setQuery(query);
                rdpSource = url.toString();
                ok = startRdpSession(rdpSource) == 0;
            } else {
                KSTV_LOG(LOG_INFO, "IternalPaneProxy has not been started!\n");
            }
        } else {
            KSTV_LOG(LOG_INFO, "proxyWS is missing in the URL\n");
            ok = startRdpSession(rdpSource) == 0;
        }
        break;
    }
    case SESSION_SPICE:
    case SESSION_ORVA: {
        const SettingsMap &s = spiceOrvaSettings;
        QString proxyUrl = settingValue(s, QStringLiteral("kestravon"), QStringLiteral("proxy"));
        if (proxyUrl.isEmpty())
            proxyUrl = settingValue(s, QStringLiteral("virt-viewer"), QStringLiteral("proxy"));
        bool proxyOk = true;
        if (!proxyUrl.isEmpty()) {
            auto kv = [&](const char *key) { return settingValue(s, QStringLiteral("kestravon"), QLatin1String(key)); };
            ProxySettings p;
            p.url = proxyUrl;
            p.sslVerify = gatewayTlsCheck(kv("ssl-verify"), "ssl-verify");
            p.ursi = kv("URSI");
            p.gusid = kv("GUSID");
            p.reconnectToken = kv("reconnectToken");
            p.reconnectUrl = kv("reconnectUrl");
            p.serverId = kv("server-id");
            proxyOk = startProxy(p);
            KSTV_LOG(LOG_INFO, proxyOk ? "IternalPaneProxy has been started!\n" : "IternalPaneProxy has not been started!\n");
        } else {
            KSTV_LOG(LOG_INFO, "proxyWS is missing in the configu\n");
        }
        if (proxyOk)
            ok = !startSpiceSession(spiceOrvaSettings);
        break;
    }
    default:
        break;
    }

    KSTV_LOG(LOG_INFO, "ViewerApplication::startApp: %s\n", ok ? "YES" : "NO");
    if (!ok) {
        sessionEnded(SessionEnd::Failure);
        return;
    }
    startBus();
}

bool ViewerApplication::startProxy(const ProxySettings &proxySettings)
{
    parts.proxy->setLostHandler([this] { gatewayLost(); });
    const InViewerProxy::Error error = parts.proxy->start(proxySettings);
    switch (error) {
    case InViewerProxy::NoError:
        proxyRunning = true;
        return true;
    case InViewerProxy::StartConnectionError:
        KSTV_LOG(LOG_ERROR, "Error starting wsProxy connection!\n");
        showErrorMessageBox(QStringLiteral("Connection error: server unavailable "));
        break;
    case InViewerProxy::StartError:
    default:
        KSTV_LOG(LOG_ERROR, "Initialization error wsProxy!\n");
        showErrorMessageBox(QStringLiteral("Error starting tunnel to gateway!"));
        break;
    }
    parts.proxy->stop();
    return false;
}

void ViewerApplication::gatewayLost()
{
    KSTV_LOG(LOG_ERROR, "[wsproxy] the gateway could not be reached again; the session ends\n");
    showErrorMessageBox(QStringLiteral("The connection to the gateway was lost and could not be restored. "
                                       "The session is closed."));
    sessionEnded(SessionEnd::Failure);
}

// The bus client starts only when the client gave everything it reports.
void ViewerApplication::startBus()
{
    if (m_busId.isEmpty() || m_serverUrl.isEmpty() || m_workplaceId.isEmpty() || m_connectedUser.isEmpty()
        || m_transportId.isEmpty())
        return;
    BusIdentity identity{m_busId, m_serverUrl, m_workplaceId, m_connectedUser, m_transportId};
    usedKestravonBUS = true;
    if (!parts.bus->start(identity)) {
        usedKestravonBUS = false;
        sessionEnded(SessionEnd::Failure);
    }
}

void ViewerApplication::sendBusBye()
{
    if (usedKestravonBUS)
        parts.bus->sendBye();
}
