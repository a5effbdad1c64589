#include "core/server.h"

#include "core/serverconnection.h"
#include "core/settings.h"
#include "core/workplace.h"
#include "core/workplaceconnection.h"

#include <QScopedPointer>
#include <QSettings>

#include <algorithm>

#include <liblog/log.hpp>

Server::Server(const QString &id, const QString &url, bool persistent, QObject *parent)
    : QObject(parent), m_id(id), m_temporary(!persistent), m_url(url)
{
    m_connection = new ServerConnection(this);
    m_lastFullUrl = fullUrl();
}

Server::~Server()
{
    qDeleteAll(m_workplaces);
    m_workplaces.clear();
}

QUrl Server::fullUrl() const
{
    QUrl u;
    u.setScheme(m_scheme);
    u.setHost(m_url);
    if (m_port > 0)
        u.setPort(m_port);
    u.setPath(m_path);
    return u;
}

QString Server::urlText(const QUrl &url)
{
    if (url.scheme().toLower() == QLatin1String("https")) {
        QString text = url.toString(QUrl::RemoveScheme);
        if (text.startsWith(QLatin1String("//")))
            text = text.mid(2);
        return text;
    }
    return url.toString();
}

QString Server::normalizeUrl(const QString &text)
{
    const QUrl url(text, QUrl::TolerantMode);
    if (!url.scheme().isEmpty() && text.startsWith(url.scheme() + QLatin1String("://")))
        return text;
    return QStringLiteral("https://") + text;
}

bool Server::isValidServerUrl(const QString &text, bool refuseScheme)
{
    if (text.isEmpty())
        return false;
    QString t = text;
    const bool hasScheme = t.contains(QLatin1String("://"));
    if (hasScheme && refuseScheme)
        return false;
    if (!hasScheme)
        t.prepend(QLatin1String("https://"));
    const QUrl url(t, QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("https") || scheme == QLatin1String("http"))
           && url.userName().isEmpty() && url.password().isEmpty() && !url.host().isEmpty() && !url.hasQuery()
           && !url.hasFragment();
}

ServerConnection *Server::connection() const
{
    return m_connection.data();
}

void Server::persist(const QString &key, const QVariant &value)
{
    if (m_temporary)
        return;
    if (m_batch) {
        m_batch->insert(key, value);
        return;
    }
    Settings::instance()->writeServerValue(m_id, key, value);
}

void Server::persistPassword()
{
    if (m_temporary)
        return;
    Settings::instance()->savePassword(m_id, m_keepPassword ? m_password : QString());
}

void Server::updateFullUrl()
{
    const QUrl now = fullUrl();
    if (now == m_lastFullUrl)
        return;
    m_lastFullUrl = now;
    Q_EMIT fullUrlChanged(now);
}

void Server::setUrl(const QString &value)
{
    if (m_url == value)
        return;
    m_url = value;
    persist(QStringLiteral("Url"), QVariant::fromValue(m_url));
    Q_EMIT urlChanged(m_url);
    updateFullUrl();
}

void Server::setScheme(const QString &value)
{
    if (m_scheme == value)
        return;
    m_scheme = value;
    persist(QStringLiteral("Scheme"), QVariant::fromValue(m_scheme));
    Q_EMIT schemeChanged(m_scheme);
    updateFullUrl();
}

void Server::setPort(int value)
{
    if (m_port == value)
        return;
    m_port = value;
    persist(QStringLiteral("Port"), QVariant::fromValue(m_port));
    Q_EMIT portChanged(m_port);
    updateFullUrl();
}

void Server::setPath(const QString &value)
{
    if (m_path == value)
        return;
    m_path = value;
    persist(QStringLiteral("Path"), QVariant::fromValue(m_path));
    Q_EMIT pathChanged(m_path);
    updateFullUrl();
}

void Server::setComment(const QString &value)
{
    if (m_comment == value)
        return;
    m_comment = value;
    persist(QStringLiteral("Comment"), QVariant::fromValue(m_comment));
    Q_EMIT commentChanged(m_comment);
}

void Server::setAuth(const QString &value)
{
    if (m_auth == value)
        return;
    m_auth = value;
    persist(QStringLiteral("Auth"), QVariant::fromValue(m_auth));
    Q_EMIT authChanged(m_auth);
}

void Server::setLogin(const QString &value)
{
    if (m_login == value)
        return;
    m_login = value;
    persist(QStringLiteral("Login"), QVariant::fromValue(m_login));
    Q_EMIT loginChanged(m_login);
}

void Server::setKeepLogin(bool value)
{
    if (m_keepLogin == value)
        return;
    m_keepLogin = value;
    persist(QStringLiteral("KeepLogin"), QVariant::fromValue(m_keepLogin));
    Q_EMIT keepLoginChanged(m_keepLogin);
}

void Server::setPassword(const QString &value)
{
    if (m_password == value)
        return;
    m_password = value;
    persistPassword();
    Q_EMIT passwordChanged(m_password);
}

void Server::setKeepPassword(bool value)
{
    if (m_keepPassword == value)
        return;
    m_keepPassword = value;
    persist(QStringLiteral("KeepPassword"), QVariant::fromValue(m_keepPassword));
    persistPassword();
    Q_EMIT keepPasswordChanged(m_keepPassword);
}

void Server::setClientUsePasswordWorkplaceAccess(bool value)
{
    if (m_clientUsePasswordWorkplaceAccess == value)
        return;
    m_clientUsePasswordWorkplaceAccess = value;
    persist(QStringLiteral("ClientUsePasswordWorkplaceAccess"), QVariant::fromValue(m_clientUsePasswordWorkplaceAccess));
    Q_EMIT clientUsePasswordWorkplaceAccessChanged(m_clientUsePasswordWorkplaceAccess);
}

void Server::setClientUsePinWorkplaceAccess(bool value)
{
    if (m_clientUsePinWorkplaceAccess == value)
        return;
    m_clientUsePinWorkplaceAccess = value;
    persist(QStringLiteral("ClientUsePinWorkplaceAccess"), QVariant::fromValue(m_clientUsePinWorkplaceAccess));
    Q_EMIT clientUsePinWorkplaceAccessChanged(m_clientUsePinWorkplaceAccess);
}

void Server::setPassType(int value)
{
    if (m_passType == value)
        return;
    m_passType = value;
    persist(QStringLiteral("PassType"), QVariant::fromValue(m_passType));
    Q_EMIT passTypeChanged(m_passType);
}

void Server::setVersion(const QString &value)
{
    if (m_version == value)
        return;
    m_version = value;
    persist(QStringLiteral("Version"), QVariant::fromValue(m_version));
    Q_EMIT versionChanged(m_version);
}

void Server::setSessionRoaming(int value)
{
    if (m_sessionRoaming == value)
        return;
    m_sessionRoaming = value;
    persist(QStringLiteral("SessionRoaming"), QVariant::fromValue(m_sessionRoaming));
    Q_EMIT sessionRoamingChanged(m_sessionRoaming);
}

void Server::setSessionReconnect(int value)
{
    if (m_sessionReconnect == value)
        return;
    m_sessionReconnect = value;
    persist(QStringLiteral("SessionReconnect"), QVariant::fromValue(m_sessionReconnect));
    Q_EMIT sessionReconnectChanged(m_sessionReconnect);
}

void Server::setRefreshResSec(int value)
{
    if (m_refreshResSec == value)
        return;
    m_refreshResSec = value;
    persist(QStringLiteral("RefreshResSec"), QVariant::fromValue(m_refreshResSec));
    Q_EMIT refreshResSecChanged(m_refreshResSec);
}

void Server::setRefreshResSecFromServer(bool value)
{
    if (m_refreshResSecFromServer == value)
        return;
    m_refreshResSecFromServer = value;
    persist(QStringLiteral("RefreshResSecFromServer"), QVariant::fromValue(m_refreshResSecFromServer));
    Q_EMIT refreshResSecFromServerChanged(m_refreshResSecFromServer);
}

void Server::setRefreshResListOnResLaunch(bool value)
{
    if (m_refreshResListOnResLaunch == value)
        return;
    m_refreshResListOnResLaunch = value;
    persist(QStringLiteral("RefreshResListOnResLaunch"), QVariant::fromValue(m_refreshResListOnResLaunch));
    Q_EMIT refreshResListOnResLaunchChanged(m_refreshResListOnResLaunch);
}

void Server::setRefreshResListOnResLaunchFromServer(bool value)
{
    if (m_refreshResListOnResLaunchFromServer == value)
        return;
    m_refreshResListOnResLaunchFromServer = value;
    persist(QStringLiteral("RefreshResListOnResLaunchFromServer"), QVariant::fromValue(m_refreshResListOnResLaunchFromServer));
    Q_EMIT refreshResListOnResLaunchFromServerChanged(m_refreshResListOnResLaunchFromServer);
}

void Server::setUseKestravonViewerForRdp(bool value)
{
    if (m_useKestravonViewerForRdp == value)
        return;
    m_useKestravonViewerForRdp = value;
    persist(QStringLiteral("UseKestravonViewerForRdp"), QVariant::fromValue(m_useKestravonViewerForRdp));
    Q_EMIT useKestravonViewerForRdpChanged(m_useKestravonViewerForRdp);
}

void Server::setUseKestravonViewerForRdpFromServer(bool value)
{
    if (m_useKestravonViewerForRdpFromServer == value)
        return;
    m_useKestravonViewerForRdpFromServer = value;
    persist(QStringLiteral("UseKestravonViewerForRdpFromServer"), QVariant::fromValue(m_useKestravonViewerForRdpFromServer));
    Q_EMIT useKestravonViewerForRdpFromServerChanged(m_useKestravonViewerForRdpFromServer);
}

void Server::setReconnectionAttemptsFromServer(bool value)
{
    if (m_reconnectionAttemptsFromServer == value)
        return;
    m_reconnectionAttemptsFromServer = value;
    persist(QStringLiteral("ReconnectionAttemptsFromServer"), QVariant::fromValue(m_reconnectionAttemptsFromServer));
    Q_EMIT reconnectionAttemptsFromServerChanged(m_reconnectionAttemptsFromServer);
}

void Server::setReconnectionAttempts(int value)
{
    if (m_reconnectionAttempts == value)
        return;
    m_reconnectionAttempts = value;
    persist(QStringLiteral("ReconnectionAttempts"), QVariant::fromValue(m_reconnectionAttempts));
    Q_EMIT reconnectionAttemptsChanged(m_reconnectionAttempts);
}

void Server::setAllowServerAddressChange(int value)
{
    if (m_allowServerAddressChange == value)
        return;
    m_allowServerAddressChange = value;
    persist(QStringLiteral("AllowServerAddressChange"), QVariant::fromValue(m_allowServerAddressChange));
    Q_EMIT allowServerAddressChangeChanged(m_allowServerAddressChange);
}

void Server::setFarmName(const QString &value)
{
    if (m_farmName == value)
        return;
    m_farmName = value;
    persist(QStringLiteral("FarmName"), QVariant::fromValue(m_farmName));
    Q_EMIT farmNameChanged(m_farmName);
}

void Server::setModules(const Modules &modules)
{
    if (m_modules == modules)
        return;
    m_modules = modules;
    Q_EMIT modulesChanged();
}

void Server::setAuths(const QList<ServerAuth> &auths)
{
    if (m_auths == auths)
        return;
    m_auths = auths;
    Q_EMIT authsChanged();
}

void Server::copyFrom(const Server *other)
{
    if (!other)
        return;
    setUrl(other->url());
    setScheme(other->scheme());
    setPort(other->port());
    setPath(other->path());
    setComment(other->comment());
    setAuth(other->auth());
    setLogin(other->login());
    setKeepLogin(other->keepLogin());
    setPassword(other->password());
    setKeepPassword(other->keepPassword());
    setClientUsePasswordWorkplaceAccess(other->clientUsePasswordWorkplaceAccess());
    setClientUsePinWorkplaceAccess(other->clientUsePinWorkplaceAccess());
    setPassType(other->passType());
    setVersion(other->version());
    setSessionRoaming(other->sessionRoaming());
    setSessionReconnect(other->sessionReconnect());
    setRefreshResSec(other->refreshResSec());
    setRefreshResSecFromServer(other->refreshResSecFromServer());
    setRefreshResListOnResLaunch(other->refreshResListOnResLaunch());
    setRefreshResListOnResLaunchFromServer(other->refreshResListOnResLaunchFromServer());
    setUseKestravonViewerForRdp(other->useKestravonViewerForRdp());
    setUseKestravonViewerForRdpFromServer(other->useKestravonViewerForRdpFromServer());
    setReconnectionAttemptsFromServer(other->reconnectionAttemptsFromServer());
    setReconnectionAttempts(other->reconnectionAttempts());
    setAllowServerAddressChange(other->allowServerAddressChange());
    setFarmName(other->farmName());
    setModules(other->modules());
    setAuths(other->auths());
}

void Server::loadFromSettings()
{
    QScopedPointer<QSettings> store(Settings::openSettingsStore());
    QSettings &s = *store;
    s.beginGroup(Settings::serverGroup(m_id));
    if (s.contains(QStringLiteral("Url")))
        m_url = s.value(QStringLiteral("Url")).toString();
    if (s.contains(QStringLiteral("Scheme")))
        m_scheme = s.value(QStringLiteral("Scheme")).toString();
    if (s.contains(QStringLiteral("Port")))
        m_port = s.value(QStringLiteral("Port")).toInt();
    if (s.contains(QStringLiteral("Path")))
        m_path = s.value(QStringLiteral("Path")).toString();
    if (s.contains(QStringLiteral("Comment")))
        m_comment = s.value(QStringLiteral("Comment")).toString();
    if (s.contains(QStringLiteral("Auth")))
        m_auth = s.value(QStringLiteral("Auth")).toString();
    if (s.contains(QStringLiteral("Login")))
        m_login = s.value(QStringLiteral("Login")).toString();
    if (s.contains(QStringLiteral("KeepLogin")))
        m_keepLogin = s.value(QStringLiteral("KeepLogin")).toBool();
    if (s.contains(QStringLiteral("KeepPassword")))
        m_keepPassword = s.value(QStringLiteral("KeepPassword")).toBool();
    if (s.contains(QStringLiteral("ClientUsePasswordWorkplaceAccess")))
        m_clientUsePasswordWorkplaceAccess = s.value(QStringLiteral("ClientUsePasswordWorkplaceAccess")).toBool();
    if (s.contains(QStringLiteral("ClientUsePinWorkplaceAccess")))
        m_clientUsePinWorkplaceAccess = s.value(QStringLiteral("ClientUsePinWorkplaceAccess")).toBool();
    if (s.contains(QStringLiteral("PassType")))
        m_passType = s.value(QStringLiteral("PassType")).toInt();
    if (s.contains(QStringLiteral("Version")))
        m_version = s.value(QStringLiteral("Version")).toString();
    if (s.contains(QStringLiteral("SessionRoaming")))
        m_sessionRoaming = s.value(QStringLiteral("SessionRoaming")).toInt();
    if (s.contains(QStringLiteral("SessionReconnect")))
        m_sessionReconnect = s.value(QStringLiteral("SessionReconnect")).toInt();
    if (s.contains(QStringLiteral("RefreshResSec")))
        m_refreshResSec = s.value(QStringLiteral("RefreshResSec")).toInt();
    if (s.contains(QStringLiteral("RefreshResSecFromServer")))
        m_refreshResSecFromServer = s.value(QStringLiteral("RefreshResSecFromServer")).toBool();
    if (s.contains(QStringLiteral("RefreshResListOnResLaunch")))
        m_refreshResListOnResLaunch = s.value(QStringLiteral("RefreshResListOnResLaunch")).toBool();
    if (s.contains(QStringLiteral("RefreshResListOnResLaunchFromServer")))
        m_refreshResListOnResLaunchFromServer = s.value(QStringLiteral("RefreshResListOnResLaunchFromServer")).toBool();
    if (s.contains(QStringLiteral("UseKestravonViewerForRdp")))
        m_useKestravonViewerForRdp = s.value(QStringLiteral("UseKestravonViewerForRdp")).toBool();
    if (s.contains(QStringLiteral("UseKestravonViewerForRdpFromServer")))
        m_useKestravonViewerForRdpFromServer = s.value(QStringLiteral("UseKestravonViewerForRdpFromServer")).toBool();
    if (s.contains(QStringLiteral("ReconnectionAttemptsFromServer")))
        m_reconnectionAttemptsFromServer = s.value(QStringLiteral("ReconnectionAttemptsFromServer")).toBool();
    if (s.contains(QStringLiteral("ReconnectionAttempts")))
        m_reconnectionAttempts = s.value(QStringLiteral("ReconnectionAttempts")).toInt();
    if (s.contains(QStringLiteral("AllowServerAddressChange")))
        m_allowServerAddressChange = s.value(QStringLiteral("AllowServerAddressChange")).toInt();
    if (s.contains(QStringLiteral("FarmName")))
        m_farmName = s.value(QStringLiteral("FarmName")).toString();
    s.endGroup();
    if (m_keepPassword && !m_temporary)
        m_password = Settings::instance()->loadPassword(m_id);
    m_lastFullUrl = fullUrl();
}

void Server::saveToSettings()
{
    if (m_temporary)
        return;
    QVariantMap batch;
    m_batch = &batch;
    persist(QStringLiteral("Url"), QVariant::fromValue(m_url));
    persist(QStringLiteral("Scheme"), QVariant::fromValue(m_scheme));
    persist(QStringLiteral("Port"), QVariant::fromValue(m_port));
    persist(QStringLiteral("Path"), QVariant::fromValue(m_path));
    persist(QStringLiteral("Comment"), QVariant::fromValue(m_comment));
    persist(QStringLiteral("Auth"), QVariant::fromValue(m_auth));
    persist(QStringLiteral("Login"), QVariant::fromValue(m_login));
    persist(QStringLiteral("KeepLogin"), QVariant::fromValue(m_keepLogin));
    persist(QStringLiteral("KeepPassword"), QVariant::fromValue(m_keepPassword));
    persist(QStringLiteral("ClientUsePasswordWorkplaceAccess"), QVariant::fromValue(m_clientUsePasswordWorkplaceAccess));
    persist(QStringLiteral("ClientUsePinWorkplaceAccess"), QVariant::fromValue(m_clientUsePinWorkplaceAccess));
    persist(QStringLiteral("PassType"), QVariant::fromValue(m_passType));
    persist(QStringLiteral("Version"), QVariant::fromValue(m_version));
    persist(QStringLiteral("SessionRoaming"), QVariant::fromValue(m_sessionRoaming));
    persist(QStringLiteral("SessionReconnect"), QVariant::fromValue(m_sessionReconnect));
    persist(QStringLiteral("RefreshResSec"), QVariant::fromValue(m_refreshResSec));
    persist(QStringLiteral("RefreshResSecFromServer"), QVariant::fromValue(m_refreshResSecFromServer));
    persist(QStringLiteral("RefreshResListOnResLaunch"), QVariant::fromValue(m_refreshResListOnResLaunch));
    persist(QStringLiteral("RefreshResListOnResLaunchFromServer"), QVariant::fromValue(m_refreshResListOnResLaunchFromServer));
    persist(QStringLiteral("UseKestravonViewerForRdp"), QVariant::fromValue(m_useKestravonViewerForRdp));
    persist(QStringLiteral("UseKestravonViewerForRdpFromServer"), QVariant::fromValue(m_useKestravonViewerForRdpFromServer));
    persist(QStringLiteral("ReconnectionAttemptsFromServer"), QVariant::fromValue(m_reconnectionAttemptsFromServer));
    persist(QStringLiteral("ReconnectionAttempts"), QVariant::fromValue(m_reconnectionAttempts));
    persist(QStringLiteral("AllowServerAddressChange"), QVariant::fromValue(m_allowServerAddressChange));
    persist(QStringLiteral("FarmName"), QVariant::fromValue(m_farmName));
    m_batch = nullptr;
    Settings::instance()->writeServerValues(m_id, batch);
    persistPassword();
}

Workplace *Server::findWorkplace(const QString &id) const
{
    for (Workplace *w : m_workplaces) {
        if (w->id() == id)
            return w;
    }
    return nullptr;
}

void Server::removeWorkplace(Workplace *workplace)
{
    if (workplace->connection())
        workplace->connection()->cancel();
    Q_EMIT workplaceWillRemoved(workplace);
    m_workplaces.removeAll(workplace);
    Q_EMIT workplaceDidRemoved(workplace);
    delete workplace;
}

void Server::clearWorkplaces()
{
    while (!m_workplaces.isEmpty())
        removeWorkplace(m_workplaces.last());
}

QList<WorkplaceGroup> Server::workplaceGroups() const
{
    QList<WorkplaceGroup> groups;
    for (const Workplace *w : m_workplaces) {
        if (!groups.contains(w->group()))
            groups << w->group();
    }
    std::stable_sort(groups.begin(), groups.end(),
                     [](const WorkplaceGroup &a, const WorkplaceGroup &b) { return a.priority() < b.priority(); });
    return groups;
}

QList<QPointer<Workplace>> Server::workplacesForSessionRoaming() const
{
    QList<QPointer<Workplace>> list;
    for (Workplace *w : m_workplaces) {
        if (!w->allowedShowPool() || !w->inUse())
            continue;
        if ((m_sessionRoaming & 2) || ((m_sessionRoaming & 4) && !w->viewerConnected()))
            list << w;
    }
    return list;
}
