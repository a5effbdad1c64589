#include "core/serverconnection.h"

#include "core/server.h"
#include "core/sessionworkflows.h"

#include <liblog/log.hpp>

ServerConnection::ServerConnection(Server *server) : QObject(server), m_server(server)
{
    m_sessionTimer.setSingleShot(true);
    connect(&m_sessionTimer, &QTimer::timeout, this, &ServerConnection::expireSession);
    m_refreshTimer.setObjectName(QStringLiteral("refreshTimer"));
    m_refreshTimer.setSingleShot(true);
    connect(&m_refreshTimer, &QTimer::timeout, this, [this]() {
        KSTV_LOGT(LOG_INFO, QStringLiteral("Workplace list refresh is due [Server=%1]").arg(serverName()));
        Q_EMIT refreshDue();
        if (SessionWorkflows *workflows = SessionWorkflows::installed())
            workflows->refreshWorkplaces(this);
    });
}

ServerConnection::~ServerConnection()
{
    m_workplacePassword.fill(QChar(0));
    m_workplacePin.fill(QChar(0));
}

Server *ServerConnection::server() const
{
    return m_server.data();
}

QString ServerConnection::serverName() const
{
    return m_server ? m_server->id() : QString();
}

void ServerConnection::setToken(const QString &token)
{
    if (m_token == token)
        return;
    m_token = token;
    Q_EMIT tokenChanged(m_token);
}

void ServerConnection::setGusid(const QString &gusid)
{
    KSTV_LOGT(LOG_INFO, QStringLiteral("GUSID changed [Server=%1] from [%2] to [%3]").arg(serverName(), m_gusid, gusid));
    m_gusid = gusid;
}

void ServerConnection::setLogin(const QString &login) { m_login = login; }
void ServerConnection::setAuthName(const QString &name) { m_authName = name; }
void ServerConnection::setServerAuth(const ServerAuth &auth) { m_serverAuth = auth; }
void ServerConnection::setWorkplacePassword(const QString &password) { m_workplacePassword = password; }
void ServerConnection::setWorkplacePin(const QString &pin) { m_workplacePin = pin; }
void ServerConnection::setSmartcardName(const QString &name) { m_smartcardName = name; }
void ServerConnection::setSmartcardInfo(const QString &info) { m_smartcardInfo = info; }

void ServerConnection::updateLastAggregator(const QString &value)
{
    if (value.isEmpty() || value == m_lastAggregator)
        return;
    m_lastAggregator = value;
    Q_EMIT lastAggregatorChanged(m_lastAggregator);
}

void ServerConnection::startSessionExpirationTimer(int seconds)
{
    KSTV_LOGT(LOG_INFO, QStringLiteral("Start session expiration timer [Server=%1] %2 secs").arg(serverName()).arg(seconds));
    m_sessionTimer.start(qMax(0, seconds) * 1000);
}

void ServerConnection::stopSessionExpirationTimer()
{
    m_sessionTimer.stop();
}

void ServerConnection::restartRefreshTimer()
{
    // A period outside the allowed range would hammer the broker or never refresh.
    const int seconds = m_server ? qBound(Server::minRefreshResSec, m_server->refreshResSec(), Server::maxRefreshResSec)
                                 : Server::defaultRefreshResSec;
    m_refreshTimer.start(seconds * 1000);
}

QObject *ServerConnection::updateTask() const
{
    return m_updateTask.data();
}

void ServerConnection::setUpdateTask(QObject *task)
{
    m_updateTask = task;
}

void ServerConnection::stopRefreshTimer()
{
    m_refreshTimer.stop();
}

void ServerConnection::setUpdatingWorkplaces(bool updating)
{
    if (m_updatingWorkplaces == updating)
        return;
    m_updatingWorkplaces = updating;
    Q_EMIT updatingWorkplacesChanged(updating);
}

bool ServerConnection::canRelogin() const
{
    if (m_serverAuth.isKerberosSupported())
        return true;
    if (m_serverAuth.isWebAuth() || m_serverAuth.isPkinitSupported() || m_serverAuth.isMultiStep())
        return false;
    return !m_serverAuth.useOtp();
}

QObject *ServerConnection::logout()
{
    KSTV_LOGT(LOG_INFO, QStringLiteral("Logout [Server=%1]").arg(serverName()));
    // The request copies the token and GUSID before they are cleared below.
    QObject *request = nullptr;
    if (SessionWorkflows *workflows = SessionWorkflows::installed())
        request = workflows->logout(this);
    Q_EMIT logouting();
    stopRefreshTimer();
    stopSessionExpirationTimer();
    if (m_server)
        m_server->clearWorkplaces();
    setUpdatingWorkplaces(false);
    setGusid(QString());
    m_workplacePassword.fill(QChar(0));
    m_workplacePassword.clear();
    m_workplacePin.fill(QChar(0));
    m_workplacePin.clear();
    m_smartcardName.clear();
    m_smartcardInfo.clear();
    m_lastAggregator.clear();
    m_statusMessage = TranslatableText();
    setToken(QString());
    return request;
}

void ServerConnection::expireSession()
{
    KSTV_LOGT(LOG_INFO, QStringLiteral("Session expired [Server=%1]").arg(serverName()));
    Q_EMIT sessionExpired();
    logout();
}

QObject *ServerConnection::connectTask() const
{
    return m_connectTask.data();
}

void ServerConnection::setConnectTask(QObject *task)
{
    m_connectTask = task;
}
