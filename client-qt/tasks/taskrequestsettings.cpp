#include "tasks/taskrequestsettings.h"

#include "broker-api/kestravonrestapi.h"
#include "broker-api/kestravonrestapi_records_auth.h"
#include "core/server.h"

#include <liblog/log.h>

#include <algorithm>

namespace {

// The broker sends some numbers as texts; anything but a decimal integer is 0.
int textToInt(const QString &text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

} // namespace

TaskRequestSettings::TaskRequestSettings(const Params &params)
    : m_params(params)
{
    m_requestUrl = KestravonRestApi(params.apiVersion).url(params.serverUrl, KestravonRestApi::EndpointId::Settings);
    setUrlName(m_requestUrl);
}

void TaskRequestSettings::prepareRequest()
{
    sendRequest(requestParams(NetworkRequest::GET, m_requestUrl));
}

bool TaskRequestSettings::parseReply()
{
    if (!request)
        return false;
    KestravonRestApi_4_3_1_auth_settings record;
    if (!record.fromJson(request->replyBody()))
        return false;
    logRecord(record);
    m_keepUserLogin = record.clientKeepUserLogin;
    m_keepUserPassword = record.clientKeepUserPassword;
    m_usePasswordWorkplaceAccess = record.clientUsePasswordWorkplaceAccess;
    m_usePinWorkplaceAccess = record.clientUsePinWorkplaceAccess;
    m_userSessionLength = record.userSessionLength;
    m_connectionRoaming = textToInt(record.clientConnectionRoaming);
    m_connectionReconnect = textToInt(record.clientConnectionReconnect);
    m_refreshPeriod = record.clientBackgroundResourceListRefreshPeriod;
    m_refreshAtLaunch = textToInt(record.clientRefreshResourceListEveryTimeAtAResourceLaunch);
    m_reconnectionAttempts = record.clientReconnectionAttempts;
    m_allowServerAddressChange = record.clientAllowServerAddressChange;
    m_viewerForRdp = textToInt(record.clientUseKestravonViewerForRdpConnection);
    m_farmName = record.farmName;
    if (!m_keepUserLogin && m_keepUserPassword)
        logStep(QStringLiteral("WARNING: clientKeepUserLogin=false but clientKeepUserPassword=true"), LOG_WARNING);
    return true;
}

void TaskRequestSettings::applyTo(Server *server) const
{
    if (!server)
        return;
    if (m_keepUserLogin) {
        server->setKeepLogin(true);
        if (m_keepUserPassword) {
            server->setKeepPassword(true);
        } else {
            server->setPassword(QString());
            server->setKeepPassword(false);
        }
    } else {
        server->setLogin(QString());
        server->setKeepLogin(false);
        server->setPassword(QString());
        server->setKeepPassword(false);
    }
    server->setClientUsePasswordWorkplaceAccess(m_usePasswordWorkplaceAccess);
    server->setClientUsePinWorkplaceAccess(m_usePinWorkplaceAccess);

    server->setSessionRoaming(m_connectionRoaming == -1 ? (server->sessionRoaming() | 1) : m_connectionRoaming);
    server->setSessionReconnect(m_connectionReconnect == -1 ? (server->sessionReconnect() | 1) : m_connectionReconnect);

    const int clamped = std::max(int(Server::minRefreshResSec), std::min(int(Server::maxRefreshResSec), m_refreshPeriod));
    if (clamped == m_refreshPeriod) {
        server->setRefreshResSecFromServer(true);
        server->setRefreshResSec(m_refreshPeriod);
    } else {
        server->setRefreshResSecFromServer(false);
    }

    // 2: the broker forces the option off, 4: on; anything else leaves it to the user.
    if (m_refreshAtLaunch == 2 || m_refreshAtLaunch == 4) {
        server->setRefreshResListOnResLaunchFromServer(true);
        server->setRefreshResListOnResLaunch(m_refreshAtLaunch == 4);
    } else {
        server->setRefreshResListOnResLaunchFromServer(false);
    }
    if (m_viewerForRdp == 2 || m_viewerForRdp == 4) {
        server->setUseKestravonViewerForRdpFromServer(true);
        server->setUseKestravonViewerForRdp(m_viewerForRdp == 4);
    } else {
        server->setUseKestravonViewerForRdpFromServer(false);
    }

    if (m_reconnectionAttempts < 0) {
        server->setReconnectionAttemptsFromServer(false);
    } else {
        server->setReconnectionAttemptsFromServer(true);
        server->setReconnectionAttempts(m_reconnectionAttempts);
    }
    server->setAllowServerAddressChange(m_allowServerAddressChange != 0 ? 1 : 0);
    server->setFarmName(m_farmName);
}
