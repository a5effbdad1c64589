#ifndef KSTV_CORE_SETTINGS_H
#define KSTV_CORE_SETTINGS_H

#include <QByteArray>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>

class Server;
class Workplace;

/**
 * The client's settings: one INI file in the user's profile
 * (<config>/<organisation>/<application>.ini). Setters write at once;
 * getters read the file each time.
 *
 * Passwords never go into the file: they live in the user's credential
 * store (Secret Service). Older files may still hold a "blowfish:" value
 * under Servers/<id>/Password; it is read once, moved into the store and
 * removed from the file once the store has taken it (a store that refuses
 * leaves it where it is). Without a reachable store a new password is not
 * kept and Servers/<id>/PasswordNotRemembered says so.
 */
class Settings : public QObject
{
    Q_OBJECT
public:
    static Settings *instance();

    /** A new QSettings on the client's INI file; the caller deletes it. */
    static QSettings *openSettingsStore();
    static QString settingsFilePath();
    /** Where clients before the organisation "Zelto" kept the same file
     *  (<config>/Kestravon/<application>.ini). */
    static QString legacySettingsFilePath();
    /** Moves the file from the legacy folder once, so that no saved server
     *  is lost; nothing happens when the current file exists. True when
     *  the file was moved. Call before the first settings access. */
    static bool moveLegacySettingsFile();

    static QString groupGlobal() { return QStringLiteral("Global"); }
    static QString groupMainWindow() { return QStringLiteral("MainWindow"); }
    static QString groupServers() { return QStringLiteral("Servers"); }
    static QString keyRDPSound() { return QStringLiteral("RDPSound"); }
    static QString keyRDPSoundQOVL() { return QStringLiteral("RDPSoundQOVL"); }

    // Global
    QString language() const;
    void setLanguage(const QString &code);
    QString style() const;
    void setStyle(const QString &id);
    bool ignoreSslErrors() const;
    void setIgnoreSslErrors(bool on);
    bool notSecureWarning() const;
    void setNotSecureWarning(bool on);
    bool secureStorage() const;
    void setSecureStorage(bool on);
    bool hiDPI() const;
    void setHiDPI(bool on);
    bool oneInstance() const;
    void setOneInstance(bool on);
    int ticketHeartbeatTimeout() const;
    bool useKestravonRDP() const;
    QString rdpSignSha256() const;
    QString paneProxyIniHost() const;
    QString rdpSound() const;
    QString rdpSoundQOVL() const;

    // Main window
    bool closeToTray() const;
    void setCloseToTray(bool on);
    QByteArray mainWindowGeometry(const QString &group) const;
    void setMainWindowGeometry(const QString &group, const QByteArray &geometry);
    QStringList serversOrder() const;
    void setServersOrder(const QStringList &ids);
    int workplacesViewMode() const;
    void setWorkplacesViewMode(int mode);

    static QString commonLogsDirectory();

    // Passwords
    /** True when the user's credential store answers on this session. */
    static bool isSecureStorageAvailable();
    /** Keeps @p password for the server in the credential store (an empty
     *  one removes it); false, logged, when it cannot be kept. */
    bool savePassword(const QString &serverId, const QString &password);
    /** The server's kept password, empty when none; moves a legacy
     *  "blowfish:" value of the INI file into the store. */
    QString loadPassword(const QString &serverId);
    /** True when the last save for the server could not be kept. */
    bool isPasswordNotRemembered(const QString &serverId) const;

    /** "blowfish:" + lower-case hex of the Blowfish-ECB (padded) encryption of
     *  the UTF-8 value, keyed with the UTF-8 key text; empty for an empty value. */
    static QString encryptPassword(const QString &value, const QString &keyText);
    /** Reverses encryptPassword; empty when the text is not in that form or
     *  does not open with the key. */
    static QString decodeStoredPassword(const QString &text, const QString &keyText);
    /** The server id with every "-" removed. */
    static QString serverKeyText(const QString &serverId);

    // Servers
    static QString serverGroup(const QString &serverId);
    QStringList serverIds() const;
    /** Writes one property of a saved server (Servers/<id>/<key>). */
    void writeServerValue(const QString &serverId, const QString &key, const QVariant &value);
    /** Writes several properties of a saved server in one go. */
    void writeServerValues(const QString &serverId, const QVariantMap &values);
    void removeServer(const QString &serverId);

    // Favourites of saved servers' workplaces
    void watchWorkplace(Workplace *workplace);
    bool isFavoriteWorkplace(const QString &serverId, const QString &workplaceId) const;
    QString favoriteTransportId(const QString &serverId, const QString &workplaceId) const;

private:
    explicit Settings(QObject *parent = nullptr);
    QVariant value(const QString &key, const QVariant &defaultValue = QVariant()) const;
    void setValue(const QString &key, const QVariant &value);
    static QString credentialTarget(const QString &serverId);
    /** Hands @p password to the credential store; a PLATFORM_CRED_* code. */
    static int storePassword(const QString &serverId, const QString &password);
    void onFavoriteChanged(Workplace *workplace);
    void onFavoriteTransportIdChanged(Workplace *workplace);
};

#endif
