#include "core/settings.h"

#include "core/qblowfish.h"
#include "core/server.h"
#include "core/servers.h"
#include "core/workplace.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopedPointer>

#include <liblog/log.hpp>
#include <platform/credentials.h>
#include <platform/paths.h>

namespace {

const char kBlowfishPrefix[] = "blowfish:";
// The folder older clients kept their INI file in.
const char kLegacyOrganisation[] = "Kestravon";

QString key(const QString &group, const char *name)
{
    return group + QLatin1Char('/') + QLatin1String(name);
}

} // namespace

Settings::Settings(QObject *parent) : QObject(parent) {}

Settings *Settings::instance()
{
    static Settings settings;
    return &settings;
}

QSettings *Settings::openSettingsStore()
{
    const QString organisation = QCoreApplication::organizationName().isEmpty()
                                     ? QCoreApplication::organizationDomain()
                                     : QCoreApplication::organizationName();
    return new QSettings(QSettings::IniFormat, QSettings::UserScope, organisation,
                         QCoreApplication::applicationName());
}

QString Settings::settingsFilePath()
{
    QScopedPointer<QSettings> s(openSettingsStore());
    return s->fileName();
}

QString Settings::legacySettingsFilePath()
{
    const QFileInfo now(settingsFilePath());
    return QDir::cleanPath(now.absolutePath() + QStringLiteral("/../") + QLatin1String(kLegacyOrganisation)
                           + QLatin1Char('/') + now.fileName());
}

bool Settings::moveLegacySettingsFile()
{
    const QString now = settingsFilePath();
    const QString old = legacySettingsFilePath();
    if (old == now || QFileInfo::exists(now) || !QFileInfo::exists(old))
        return false;
    QDir().mkpath(QFileInfo(now).absolutePath());
    return QFile::rename(old, now);
}

QVariant Settings::value(const QString &k, const QVariant &defaultValue) const
{
    QScopedPointer<QSettings> s(openSettingsStore());
    return s->value(k, defaultValue);
}

void Settings::setValue(const QString &k, const QVariant &v)
{
    QScopedPointer<QSettings> s(openSettingsStore());
    s->setValue(k, v);
    s->sync();
}

QString Settings::language() const { return value(key(groupGlobal(), "Language")).toString(); }
void Settings::setLanguage(const QString &code) { setValue(key(groupGlobal(), "Language"), code); }
QString Settings::style() const { return value(key(groupGlobal(), "Style")).toString(); }
void Settings::setStyle(const QString &id) { setValue(key(groupGlobal(), "Style"), id); }
bool Settings::ignoreSslErrors() const { return value(key(groupGlobal(), "ignoreSslErrors"), false).toBool(); }
void Settings::setIgnoreSslErrors(bool on) { setValue(key(groupGlobal(), "ignoreSslErrors"), on); }
bool Settings::notSecureWarning() const { return value(key(groupGlobal(), "NotSecureWarning"), true).toBool(); }
void Settings::setNotSecureWarning(bool on) { setValue(key(groupGlobal(), "NotSecureWarning"), on); }
bool Settings::secureStorage() const { return value(key(groupGlobal(), "SecureStorage"), false).toBool(); }
void Settings::setSecureStorage(bool on) { setValue(key(groupGlobal(), "SecureStorage"), on); }
bool Settings::hiDPI() const { return value(key(groupGlobal(), "HiDPI"), true).toBool(); }
void Settings::setHiDPI(bool on) { setValue(key(groupGlobal(), "HiDPI"), on); }
bool Settings::oneInstance() const { return value(key(groupGlobal(), "OneInstance"), true).toBool(); }
void Settings::setOneInstance(bool on) { setValue(key(groupGlobal(), "OneInstance"), on); }

int Settings::ticketHeartbeatTimeout() const
{
    bool ok = false;
    const int minutes = value(key(groupGlobal(), "TicketHeartbeatTimeout"), 2).toInt(&ok);
    return ok ? minutes : 2;
}

bool Settings::useKestravonRDP() const { return value(key(groupGlobal(), "UseKestravonRDP"), true).toBool(); }
QString Settings::rdpSignSha256() const { return value(key(groupGlobal(), "RDPSignSHA256")).toString(); }
QString Settings::paneProxyIniHost() const { return value(key(groupGlobal(), "PaneProxyIniHost")).toString(); }
QString Settings::rdpSound() const { return value(groupGlobal() + QLatin1Char('/') + keyRDPSound()).toString(); }
QString Settings::rdpSoundQOVL() const
{
    return value(groupGlobal() + QLatin1Char('/') + keyRDPSoundQOVL()).toString();
}

bool Settings::closeToTray() const { return value(key(groupMainWindow(), "CloseToTray"), false).toBool(); }
void Settings::setCloseToTray(bool on) { setValue(key(groupMainWindow(), "CloseToTray"), on); }

QByteArray Settings::mainWindowGeometry(const QString &group) const
{
    return QByteArray::fromHex(value(key(group, "Geometry")).toString().toUtf8());
}

void Settings::setMainWindowGeometry(const QString &group, const QByteArray &geometry)
{
    setValue(key(group, "Geometry"), QString::fromLatin1(geometry.toHex()));
}

QStringList Settings::serversOrder() const
{
    return value(key(groupMainWindow(), "ServersOrder")).toStringList();
}

void Settings::setServersOrder(const QStringList &ids)
{
    QStringList saved;
    for (const QString &id : ids) {
        const Server *server = Servers::instance()->server(id);
        if (server && !server->isTemporary())
            saved << id;
    }
    setValue(key(groupMainWindow(), "ServersOrder"), saved);
}

int Settings::workplacesViewMode() const
{
    bool ok = false;
    const int mode = value(key(groupMainWindow(), "WorkplacesViewMode")).toInt(&ok);
    return ok ? mode : 0;
}

void Settings::setWorkplacesViewMode(int mode) { setValue(key(groupMainWindow(), "WorkplacesViewMode"), mode); }

QString Settings::commonLogsDirectory()
{
    const char *dir = platform_common_appdata_dir();
    if (!dir || !*dir)
        return QString();
    return QDir::fromNativeSeparators(QString::fromLocal8Bit(dir)) + QStringLiteral("/Zelto/logs/");
}

// ---- passwords

bool Settings::isSecureStorageAvailable()
{
    return platform_credentials_available() != 0;
}

QString Settings::credentialTarget(const QString &serverId)
{
    return QStringLiteral("%1/server/%2").arg(QCoreApplication::applicationName(), serverId);
}

QString Settings::serverGroup(const QString &serverId)
{
    return groupServers() + QLatin1Char('/') + serverId;
}

int Settings::storePassword(const QString &serverId, const QString &password)
{
    const QByteArray target = credentialTarget(serverId).toUtf8();
    const QByteArray label = QStringLiteral("%1 (%2)").arg(QCoreApplication::applicationName(), serverId).toUtf8();
    QByteArray secret = password.toUtf8();
    char error[256] = "";
    const int rc = platform_credentials_store(target.constData(), label.constData(), secret.constData(), error,
                                              sizeof error);
    secret.fill('\0');
    if (rc != PLATFORM_CRED_OK)
        KSTV_LOG(LOG_ERROR, "savePassword %s\n", error);
    return rc;
}

bool Settings::savePassword(const QString &serverId, const QString &password)
{
    const QString group = serverGroup(serverId);
    QScopedPointer<QSettings> s(openSettingsStore());
    if (password.isEmpty()) {
        char error[256] = "";
        const int rc = platform_credentials_delete(credentialTarget(serverId).toUtf8().constData(), error,
                                                   sizeof error);
        s->remove(key(group, "Password"));
        s->remove(key(group, "PasswordNotRemembered"));
        s->sync();
        return rc == PLATFORM_CRED_OK || rc == PLATFORM_CRED_NOT_FOUND || rc == PLATFORM_CRED_UNAVAILABLE;
    }
    if (storePassword(serverId, password) != PLATFORM_CRED_OK) {
        // An older sealed value in the file stays: it is removed only once
        // the store holds the password.
        s->setValue(key(group, "PasswordNotRemembered"), true);
        s->sync();
        return false;
    }
    s->remove(key(group, "Password"));
    s->remove(key(group, "PasswordNotRemembered"));
    s->sync();
    return true;
}

QString Settings::loadPassword(const QString &serverId)
{
    const QByteArray target = credentialTarget(serverId).toUtf8();
    char *secret = nullptr;
    char error[256] = "";
    const int rc = platform_credentials_lookup(target.constData(), &secret, error, sizeof error);
    if (rc == PLATFORM_CRED_OK) {
        const QString password = QString::fromUtf8(secret);
        platform_credentials_free(secret);
        return password;
    }
    if (rc == PLATFORM_CRED_ERROR)
        KSTV_LOG(LOG_ERROR, "loadPassword %s\n", error);

    // A file written by an older client may keep the password sealed in it.
    const QString legacyKey = key(serverGroup(serverId), "Password");
    const QString stored = value(legacyKey).toString();
    if (stored.isEmpty())
        return QString();
    const QString password = decodeStoredPassword(stored, serverKeyText(serverId));
    if (password.isEmpty()) {
        KSTV_LOG(LOG_WARNING, "loadPassword: the stored password of server %s does not open\n",
                 qPrintable(serverId));
        return QString();
    }
    // Move it into the store. The file keeps it until the store has taken
    // it, so a store that refuses loses nothing; the password is still
    // remembered there, so nothing says otherwise.
    if (isSecureStorageAvailable() && storePassword(serverId, password) == PLATFORM_CRED_OK) {
        QScopedPointer<QSettings> s(openSettingsStore());
        s->remove(legacyKey);
        s->remove(key(serverGroup(serverId), "PasswordNotRemembered"));
        s->sync();
        KSTV_LOG(LOG_INFO, "loadPassword: moved the password of server %s into the credential store\n",
                 qPrintable(serverId));
    }
    return password;
}

bool Settings::isPasswordNotRemembered(const QString &serverId) const
{
    return value(key(serverGroup(serverId), "PasswordNotRemembered"), false).toBool();
}

QString Settings::encryptPassword(const QString &value, const QString &keyText)
{
    if (value.isEmpty())
        return QString();
    QBlowfish bf(keyText.toUtf8());
    bf.setPaddingEnabled(true);
    const QByteArray sealed = bf.encrypted(value.toUtf8());
    if (sealed.isEmpty())
        return QString();
    return QLatin1String(kBlowfishPrefix) + QString::fromLatin1(sealed.toHex());
}

QString Settings::decodeStoredPassword(const QString &text, const QString &keyText)
{
    if (!text.startsWith(QLatin1String(kBlowfishPrefix)))
        return QString();
    const QByteArray hex = text.mid(int(strlen(kBlowfishPrefix))).toLatin1();
    QBlowfish bf(keyText.toUtf8());
    bf.setPaddingEnabled(true);
    return QString::fromUtf8(bf.decrypted(QByteArray::fromHex(hex)));
}

QString Settings::serverKeyText(const QString &serverId)
{
    QString k = serverId;
    return k.remove(QLatin1Char('-'));
}

// ---- servers

QStringList Settings::serverIds() const
{
    QScopedPointer<QSettings> s(openSettingsStore());
    s->beginGroup(groupServers());
    return s->childGroups();
}

void Settings::writeServerValue(const QString &serverId, const QString &k, const QVariant &v)
{
    setValue(serverGroup(serverId) + QLatin1Char('/') + k, v);
}

void Settings::writeServerValues(const QString &serverId, const QVariantMap &values)
{
    QScopedPointer<QSettings> s(openSettingsStore());
    s->beginGroup(serverGroup(serverId));
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        s->setValue(it.key(), it.value());
    s->endGroup();
    s->sync();
}

void Settings::removeServer(const QString &serverId)
{
    savePassword(serverId, QString());
    QScopedPointer<QSettings> s(openSettingsStore());
    s->remove(serverGroup(serverId));
    s->sync();
}

// ---- favourites

void Settings::watchWorkplace(Workplace *workplace)
{
    connect(workplace, &Workplace::favoriteChanged, this, [this, workplace]() { onFavoriteChanged(workplace); });
    connect(workplace, &Workplace::favoriteTransportIdChanged, this,
            [this, workplace]() { onFavoriteTransportIdChanged(workplace); });
}

bool Settings::isFavoriteWorkplace(const QString &serverId, const QString &workplaceId) const
{
    return value(key(serverGroup(serverId), "FavoriteWorkplaces")).toStringList().contains(workplaceId);
}

QString Settings::favoriteTransportId(const QString &serverId, const QString &workplaceId) const
{
    return value(serverGroup(serverId) + QStringLiteral("/Workplaces/") + workplaceId
                 + QStringLiteral("/FavoriteTransportId"))
        .toString();
}

void Settings::onFavoriteChanged(Workplace *workplace)
{
    const Server *server = workplace->server();
    if (!server || server->isTemporary())
        return;
    const QString k = key(serverGroup(server->id()), "FavoriteWorkplaces");
    QStringList list = value(k).toStringList();
    list.removeAll(workplace->id());
    if (workplace->favorite())
        list << workplace->id();
    setValue(k, list);
}

void Settings::onFavoriteTransportIdChanged(Workplace *workplace)
{
    const Server *server = workplace->server();
    if (!server || server->isTemporary())
        return;
    setValue(serverGroup(server->id()) + QStringLiteral("/Workplaces/") + workplace->id()
                 + QStringLiteral("/FavoriteTransportId"),
             workplace->favoriteTransportId());
}
