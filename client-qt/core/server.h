#ifndef KSTV_CORE_SERVER_H
#define KSTV_CORE_SERVER_H

#include "core/serverauth.h"
#include "core/workplacegroup.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>

class ServerConnection;
class Workplace;
struct WorkplaceInfo;

/**
 * One broker server of the data model. Every property has a getter named
 * like it, a setter set<Name> that stores the value and emits <name>Changed
 * only when the value differs. A persistent server writes each change to the
 * settings (group Servers/<id>; the password to the credential store, only
 * while keepPassword is set); a temporary one writes nothing.
 */
class Server : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString id READ id CONSTANT)
    Q_PROPERTY(QUrl fullUrl READ fullUrl NOTIFY fullUrlChanged)
    Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY urlChanged)
    Q_PROPERTY(QString scheme READ scheme WRITE setScheme NOTIFY schemeChanged)
    Q_PROPERTY(int port READ port WRITE setPort NOTIFY portChanged)
    Q_PROPERTY(QString path READ path WRITE setPath NOTIFY pathChanged)
    Q_PROPERTY(QString comment READ comment WRITE setComment NOTIFY commentChanged)
    Q_PROPERTY(QString auth READ auth WRITE setAuth NOTIFY authChanged)
    Q_PROPERTY(QString login READ login WRITE setLogin NOTIFY loginChanged)
    Q_PROPERTY(bool keepLogin READ keepLogin WRITE setKeepLogin NOTIFY keepLoginChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    Q_PROPERTY(bool keepPassword READ keepPassword WRITE setKeepPassword NOTIFY keepPasswordChanged)
    Q_PROPERTY(bool clientUsePasswordWorkplaceAccess READ clientUsePasswordWorkplaceAccess WRITE setClientUsePasswordWorkplaceAccess NOTIFY clientUsePasswordWorkplaceAccessChanged)
    Q_PROPERTY(bool clientUsePinWorkplaceAccess READ clientUsePinWorkplaceAccess WRITE setClientUsePinWorkplaceAccess NOTIFY clientUsePinWorkplaceAccessChanged)
    Q_PROPERTY(int passType READ passType WRITE setPassType NOTIFY passTypeChanged)
    Q_PROPERTY(QString version READ version WRITE setVersion NOTIFY versionChanged)
    Q_PROPERTY(int sessionRoaming READ sessionRoaming WRITE setSessionRoaming NOTIFY sessionRoamingChanged)
    Q_PROPERTY(int sessionReconnect READ sessionReconnect WRITE setSessionReconnect NOTIFY sessionReconnectChanged)
    Q_PROPERTY(int refreshResSec READ refreshResSec WRITE setRefreshResSec NOTIFY refreshResSecChanged)
    Q_PROPERTY(bool refreshResSecFromServer READ refreshResSecFromServer WRITE setRefreshResSecFromServer NOTIFY refreshResSecFromServerChanged)
    Q_PROPERTY(bool refreshResListOnResLaunch READ refreshResListOnResLaunch WRITE setRefreshResListOnResLaunch NOTIFY refreshResListOnResLaunchChanged)
    Q_PROPERTY(bool refreshResListOnResLaunchFromServer READ refreshResListOnResLaunchFromServer WRITE setRefreshResListOnResLaunchFromServer NOTIFY refreshResListOnResLaunchFromServerChanged)
    Q_PROPERTY(bool useKestravonViewerForRdp READ useKestravonViewerForRdp WRITE setUseKestravonViewerForRdp NOTIFY useKestravonViewerForRdpChanged)
    Q_PROPERTY(bool useKestravonViewerForRdpFromServer READ useKestravonViewerForRdpFromServer WRITE setUseKestravonViewerForRdpFromServer NOTIFY useKestravonViewerForRdpFromServerChanged)
    Q_PROPERTY(bool reconnectionAttemptsFromServer READ reconnectionAttemptsFromServer WRITE setReconnectionAttemptsFromServer NOTIFY reconnectionAttemptsFromServerChanged)
    Q_PROPERTY(int reconnectionAttempts READ reconnectionAttempts WRITE setReconnectionAttempts NOTIFY reconnectionAttemptsChanged)
    Q_PROPERTY(int allowServerAddressChange READ allowServerAddressChange WRITE setAllowServerAddressChange NOTIFY allowServerAddressChangeChanged)
    Q_PROPERTY(QString farmName READ farmName WRITE setFarmName NOTIFY farmNameChanged)
public:
    typedef QMap<QString, QMap<QString, QString>> Modules; ///< module -> API version -> URL

    static constexpr int maxCommentLength = 1024;
    static constexpr int minRefreshResSec = 60;
    static constexpr int maxRefreshResSec = 28800;
    static constexpr int defaultRefreshResSec = 300;
    static constexpr int defaultReconnectionAttempts = 5;
    static QList<int> reconnectionAttemptsVariants() { return {5, 10, 30}; }

    /** @p url is the host. A server created with @p persistent false is temporary. */
    Server(const QString &id, const QString &url, bool persistent, QObject *parent = nullptr);
    ~Server() override;

    QString id() const { return m_id; }
    bool isTemporary() const { return m_temporary; }

    QUrl fullUrl() const;
    QString fullUrlText() const { return urlText(fullUrl()); }
    /** The URL without its scheme when that is https, else in full. */
    static QString urlText(const QUrl &url);
    /** The text when it starts with its own scheme and "://", else "https://" + text. */
    static QString normalizeUrl(const QString &text);
    static bool isValidServerUrl(const QString &text, bool refuseScheme = false);

    QString url() const { return m_url; }
    QString scheme() const { return m_scheme; }
    int port() const { return m_port; }
    QString path() const { return m_path; }
    QString comment() const { return m_comment; }
    QString auth() const { return m_auth; }
    QString login() const { return m_login; }
    bool keepLogin() const { return m_keepLogin; }
    QString password() const { return m_password; }
    bool keepPassword() const { return m_keepPassword; }
    bool clientUsePasswordWorkplaceAccess() const { return m_clientUsePasswordWorkplaceAccess; }
    bool clientUsePinWorkplaceAccess() const { return m_clientUsePinWorkplaceAccess; }
    int passType() const { return m_passType; }
    QString version() const { return m_version; }
    int sessionRoaming() const { return m_sessionRoaming; }
    int sessionReconnect() const { return m_sessionReconnect; }
    int refreshResSec() const { return m_refreshResSec; }
    bool refreshResSecFromServer() const { return m_refreshResSecFromServer; }
    bool refreshResListOnResLaunch() const { return m_refreshResListOnResLaunch; }
    bool refreshResListOnResLaunchFromServer() const { return m_refreshResListOnResLaunchFromServer; }
    bool useKestravonViewerForRdp() const { return m_useKestravonViewerForRdp; }
    bool useKestravonViewerForRdpFromServer() const { return m_useKestravonViewerForRdpFromServer; }
    bool reconnectionAttemptsFromServer() const { return m_reconnectionAttemptsFromServer; }
    int reconnectionAttempts() const { return m_reconnectionAttempts; }
    int allowServerAddressChange() const { return m_allowServerAddressChange; }
    QString farmName() const { return m_farmName; }

    void setUrl(const QString &value);
    void setScheme(const QString &value);
    void setPort(int value);
    void setPath(const QString &value);
    void setComment(const QString &value);
    void setAuth(const QString &value);
    void setLogin(const QString &value);
    void setKeepLogin(bool value);
    void setPassword(const QString &value);
    void setKeepPassword(bool value);
    void setClientUsePasswordWorkplaceAccess(bool value);
    void setClientUsePinWorkplaceAccess(bool value);
    void setPassType(int value);
    void setVersion(const QString &value);
    void setSessionRoaming(int value);
    void setSessionReconnect(int value);
    void setRefreshResSec(int value);
    void setRefreshResSecFromServer(bool value);
    void setRefreshResListOnResLaunch(bool value);
    void setRefreshResListOnResLaunchFromServer(bool value);
    void setUseKestravonViewerForRdp(bool value);
    void setUseKestravonViewerForRdpFromServer(bool value);
    void setReconnectionAttemptsFromServer(bool value);
    void setReconnectionAttempts(int value);
    void setAllowServerAddressChange(int value);
    void setFarmName(const QString &value);

    Modules modules() const { return m_modules; }
    void setModules(const Modules &modules);
    QList<ServerAuth> auths() const { return m_auths; }
    void setAuths(const QList<ServerAuth> &auths);

    /** The server's session; created with the server. */
    ServerConnection *connection() const;

    /** Takes every property, the modules and the authenticators of @p other. */
    void copyFrom(const Server *other);
    /** Reads the persisted properties of this server from the settings. */
    void loadFromSettings();
    /** Writes every property of a persistent server to the settings. */
    void saveToSettings();

    // Workplaces
    const QList<Workplace *> &workplaces() const { return m_workplaces; }
    Workplace *findWorkplace(const QString &id) const;
    Workplace *findWorkplace(const WorkplaceInfo &info) const;
    /** Merges the broker's list by id: updates, adds at the end, then removes. */
    void setWorkplaces(const QList<WorkplaceInfo> &infos);
    /** Removes every workplace (with the will/did-remove signals). */
    void clearWorkplaces();
    QList<WorkplaceGroup> workplaceGroups() const;
    QList<QPointer<Workplace>> workplacesForSessionRoaming() const;

Q_SIGNALS:
    void fullUrlChanged(const QUrl &url);
    void urlChanged(QString value);
    void schemeChanged(QString value);
    void portChanged(int value);
    void pathChanged(QString value);
    void commentChanged(QString value);
    void authChanged(QString value);
    void loginChanged(QString value);
    void keepLoginChanged(bool value);
    void passwordChanged(QString value);
    void keepPasswordChanged(bool value);
    void clientUsePasswordWorkplaceAccessChanged(bool value);
    void clientUsePinWorkplaceAccessChanged(bool value);
    void passTypeChanged(int value);
    void versionChanged(QString value);
    void sessionRoamingChanged(int value);
    void sessionReconnectChanged(int value);
    void refreshResSecChanged(int value);
    void refreshResSecFromServerChanged(bool value);
    void refreshResListOnResLaunchChanged(bool value);
    void refreshResListOnResLaunchFromServerChanged(bool value);
    void useKestravonViewerForRdpChanged(bool value);
    void useKestravonViewerForRdpFromServerChanged(bool value);
    void reconnectionAttemptsFromServerChanged(bool value);
    void reconnectionAttemptsChanged(int value);
    void allowServerAddressChangeChanged(int value);
    void farmNameChanged(QString value);
    void modulesChanged();
    void authsChanged();
    void workplaceWillAdded(Workplace *workplace);
    void workplaceDidAdded(Workplace *workplace);
    void workplaceWillRemoved(Workplace *workplace);
    void workplaceDidRemoved(Workplace *workplace);

private:
    void persist(const QString &key, const QVariant &value);
    QVariantMap *m_batch = nullptr; ///< collects writes while saveToSettings runs
    void persistPassword();
    void updateFullUrl();
    void removeWorkplace(Workplace *workplace);

    QString m_id;
    bool m_temporary;
    QUrl m_lastFullUrl;
    QString m_url;
    QString m_scheme = QStringLiteral("https");
    int m_port = -1;
    QString m_path;
    QString m_comment;
    QString m_auth;
    QString m_login;
    bool m_keepLogin = true;
    QString m_password;
    bool m_keepPassword = false;
    bool m_clientUsePasswordWorkplaceAccess = false;
    bool m_clientUsePinWorkplaceAccess = false;
    int m_passType = 0;
    QString m_version;
    int m_sessionRoaming = 0;
    int m_sessionReconnect = 0;
    int m_refreshResSec = defaultRefreshResSec;
    bool m_refreshResSecFromServer = false;
    bool m_refreshResListOnResLaunch = false;
    bool m_refreshResListOnResLaunchFromServer = false;
    bool m_useKestravonViewerForRdp = true;
    bool m_useKestravonViewerForRdpFromServer = false;
    bool m_reconnectionAttemptsFromServer = false;
    int m_reconnectionAttempts = defaultReconnectionAttempts;
    int m_allowServerAddressChange = 0;
    QString m_farmName;
    Modules m_modules;
    QList<ServerAuth> m_auths;
    QPointer<ServerConnection> m_connection;
    QList<Workplace *> m_workplaces;
};

#endif
