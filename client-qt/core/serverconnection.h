#ifndef KSTV_CORE_SERVERCONNECTION_H
#define KSTV_CORE_SERVERCONNECTION_H

#include "core/serverauth.h"
#include "core/translatabletext.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class Server;

/**
 * The session of one server: what the sign-in stored (token, GUSID, user,
 * authenticator, workplace credentials), the broker's last aggregator, the
 * session expiration timer and the workplace-list refresh timer.
 * A non-empty token means signed in.
 */
class ServerConnection : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString token READ token WRITE setToken NOTIFY tokenChanged)
    Q_PROPERTY(QString gusid READ gusid WRITE setGusid)
    Q_PROPERTY(QString lastAggregator READ lastAggregator NOTIFY lastAggregatorChanged)
    Q_PROPERTY(bool updatingWorkplaces READ updatingWorkplaces NOTIFY updatingWorkplacesChanged)
public:
    explicit ServerConnection(Server *server);
    ~ServerConnection() override;

    Server *server() const;

    QString token() const { return m_token; }
    QString gusid() const { return m_gusid; }
    QString login() const { return m_login; }
    QString authName() const { return m_authName; }
    ServerAuth serverAuth() const { return m_serverAuth; }
    QString workplacePassword() const { return m_workplacePassword; }
    QString workplacePin() const { return m_workplacePin; }
    QString smartcardName() const { return m_smartcardName; }
    QString smartcardInfo() const { return m_smartcardInfo; }
    QString lastAggregator() const { return m_lastAggregator; }
    bool isConnected() const { return !m_token.isEmpty(); }

    void setToken(const QString &token);
    /** Stores the GUSID; logs "GUSID changed [Server=%1] from [%2] to [%3]". */
    void setGusid(const QString &gusid);
    void setLogin(const QString &login);
    void setAuthName(const QString &name);
    void setServerAuth(const ServerAuth &auth);
    void setWorkplacePassword(const QString &password);
    void setWorkplacePin(const QString &pin);
    void setSmartcardName(const QString &name);
    void setSmartcardInfo(const QString &info);
    /** Stores a non-empty value that differs and emits lastAggregatorChanged. */
    void updateLastAggregator(const QString &value);

    void startSessionExpirationTimer(int seconds);
    void stopSessionExpirationTimer();
    bool isSessionExpirationTimerActive() const { return m_sessionTimer.isActive(); }

    /** The running refresh of the workplace list (TaskWorkplacesUpdate::refresh
     *  keeps it here, so that one runs at a time), or null. */
    QObject *updateTask() const;
    /** Keeps @p task as the running refresh (guarded). */
    void setUpdateTask(QObject *task);

    /** Restarts the workplace-list refresh timer with the server's period. */
    void restartRefreshTimer();
    void stopRefreshTimer();
    bool isRefreshTimerActive() const { return m_refreshTimer.isActive(); }
    int refreshInterval() const { return m_refreshTimer.interval(); }

    bool updatingWorkplaces() const { return m_updatingWorkplaces; }
    void setUpdatingWorkplaces(bool updating);
    bool hasStatusMessage() const { return !m_statusMessage.translated().isEmpty(); }
    TranslatableText statusMessage() const { return m_statusMessage; }
    void setStatusMessage(const TranslatableText &text) { m_statusMessage = text; }

    /** Whether a silent sign-in again is possible with the stored data:
     *  Kerberos yes; web sign-in, PKINIT, multi-step no; otherwise unless
     *  the authenticator uses one-time codes. */
    bool canRelogin() const;

    /** The running sign-in started from the server tile (TaskServerConnect::connectToServer), or null. */
    QObject *connectTask() const;
    /** Keeps @p task as the running sign-in (guarded). */
    void setConnectTask(QObject *task);

public Q_SLOTS:
    /** Ends a running refresh and sends the broker's logout request (when
     *  signed in) through the installed SessionWorkflows, emits logouting,
     *  clears the server's workplaces and the session data. Returns the
     *  request task (TaskRequestLogout; it deletes itself when finished), or null. */
    QObject *logout();
    /** Emits sessionExpired, then logs out. */
    void expireSession();

Q_SIGNALS:
    void tokenChanged(const QString &token);
    void lastAggregatorChanged(const QString &value);
    void updatingWorkplacesChanged(bool updating);
    void logouting();
    void sessionExpired();
    /** The refresh timer ran out; the background refresh (SessionWorkflows) starts right after. */
    void refreshDue();

private:
    QString serverName() const;

    QPointer<Server> m_server;
    QString m_token;
    QString m_gusid;
    QString m_login;
    QString m_authName;
    ServerAuth m_serverAuth;
    QString m_workplacePassword;
    QString m_workplacePin;
    QString m_smartcardName;
    QString m_smartcardInfo;
    QString m_lastAggregator;
    bool m_updatingWorkplaces = false;
    TranslatableText m_statusMessage;
    QTimer m_sessionTimer;
    QPointer<QObject> m_connectTask;
    QPointer<QObject> m_updateTask;
    QTimer m_refreshTimer{this};  ///< child "refreshTimer", single-shot
};

#endif
