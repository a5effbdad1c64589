// The sign-in workflow of one broker server.
#ifndef KSTV_AUTH_TASKSERVERCONNECT_H
#define KSTV_AUTH_TASKSERVERCONNECT_H

#include "auth/authui.h"
#include "core/serverauth.h"
#include "core/translatabletext.h"
#include "tasks/task.h"

#include <QList>
#include <QMap>
#include <QPointer>
#include <QString>

class QNetworkReply;
class Server;
class ServerConnection;
class TaskRequestApiDiscover;
class TaskRequestLogin;
class TaskRequestLoginBase;
class TaskRequestServerAuths;
class TaskRequestSettings;
class TaskRequestWorkplaces;
class WebSignInListener;
class Workplace;

/**
 * Signs the user in to one broker server and brings its workplace list in:
 * checks the address scheme, discovers the API, refuses servers older than
 * 5.0 or lacking a needed API, reads the authentication settings and the
 * authenticators, asks for credentials when they are missing, logs in by the
 * kind the authenticator calls for (web sign-in, smart card, Kerberos,
 * password with WinNet processing and one-time codes), answers a
 * second-factor request, stores the session, fetches the workplace list,
 * switches the main window to the server and opens the named, autorun or
 * still-used workplaces one after the other.
 *
 * Everything it shows goes through AuthUi (auth/authui.h); workplaces open
 * and the Kerberos and smart-card kinds run through AuthHooks.
 */
class TaskServerConnect : public Task
{
    Q_OBJECT
public:
    enum Step {
        CheckScheme = 0,
        RequestApiDiscover = 1,
        CheckServerVersion = 2,
        RequestSettings = 3,
        RequestServerAuths = 4,
        ShowServerConnectionDialog = 5,
        RequestLogin = 6,
        ShowOTPDialog = 7,
        RequestLogin2FA = 8,
        RequestWorkplaces = 9,
        SwitchToServer = 10,
        ConnectWorkplace = 11,
        ShowNetworkRequestError = 12,
    };
    Q_ENUM(Step)
    enum Result { Cancelled = 101 };
    Q_ENUM(Result)

    struct Params {
        QPointer<Server> server;
        bool allowAutorun = true;
        QString workplaceName;     ///< matched against Workplace::displayName
        QString protocolToConnect; ///< empty: the default transport
    };

    explicit TaskServerConnect(const Params &params);
    ~TaskServerConnect() override;

    /**
     * Signs in to @p connection's server (the server tile's Connect): creates
     * the workflow with that server and @p allowAutorun, keeps it as the
     * connection's connect task, executes it and returns it.
     */
    static TaskServerConnect *connectToServer(ServerConnection *connection, bool allowAutorun);

    QList<int> steps() const override;

    Q_INVOKABLE int stepCheckScheme();
    Q_INVOKABLE int stepRequestApiDiscover();
    Q_INVOKABLE int stepCheckServerVersion();
    Q_INVOKABLE int stepRequestSettings();
    Q_INVOKABLE int stepRequestServerAuths();
    Q_INVOKABLE int stepShowServerConnectionDialog();
    Q_INVOKABLE int stepRequestLogin();
    Q_INVOKABLE int stepShowOTPDialog();
    Q_INVOKABLE int stepRequestLogin2FA();
    Q_INVOKABLE int stepRequestWorkplaces();
    Q_INVOKABLE int stepSwitchToServer();
    Q_INVOKABLE int stepConnectWorkplace();
    Q_INVOKABLE int stepShowNetworkRequestError();

    // What the workflow has gathered (for its starters and tests).
    Params params() const { return m_params; }
    QString auth() const { return m_auth; }
    QString login() const { return m_login; }
    QString serverVersion() const { return m_serverVersion; }
    QString token() const { return m_token; }
    QString gusid() const { return m_gusid; }
    int sessionLength() const { return m_sessionLength; }
    bool loginFailed() const { return m_loginFailed; }
    bool credentialsEntered() const { return m_credentialsEntered; }
    bool isReconnect() const { return m_reconnect; }
    QList<ServerAuth> auths() const { return m_auths; }
    /** The workplaces still queued for opening. */
    QList<QPointer<Workplace>> workplacesToConnect() const { return m_workplacesToConnect; }
    AuthMessage errorMessage() const { return m_errorMessage; }

    /**
     * Handles the record of a web sign-in (username, token): stores the
     * session and returns 1, or queues what comes next and returns 100.
     */
    int handleWebAuthResponse(const QString &text, const ServerAuth &auth);

private:
    int askToGoOn(const AuthMessage &message, int step, int goOnButton);
    bool ensureServer();
    void showOperationDialog(const TranslatableText &text);
    void closeOperationDialog();
    bool prepareErrorMessage(const TranslatableText &text);
    QList<int> reauthSteps() const;
    ServerAuth findAuth(bool *found = nullptr) const;
    QString serverHost() const;
    void keep(QObject *object);
    /** The failure pattern of a broker request: message with Retry, or the end. */
    void failRequest(const TranslatableText &errorText, int retryStep, int kind);

    void onApiDiscoverFinished(int result);
    void onSettingsFinished(int result);
    void onServerAuthsFinished(int result);
    void onLoginFinished(TaskRequestLoginBase *request, int result, bool secondFactor);
    void onSmartcardFinished(Task *task, int result);
    void onWorkplacesFinished(int result);
    void updateAggregator(const QNetworkReply *reply);
    void sendLogin(const QString &userName, const QString &password, const QByteArray &negotiateToken, bool appendOtp);
    /** Stores the session (the Kerberos principal read first, off the GUI thread) and finishes @p step. */
    void commitSessionAndFinish(int step, int kind);
    void commitSession(const QString &kerberosPrincipal);
    int startExternalWebSignIn(const ServerAuth &auth);
    void startEmbeddedWebSignIn(const ServerAuth &auth);
    void showWorkplaceMessage(const AuthMessage &message);

    Params m_params;
    QString m_auth;
    QString m_login;
    QString m_password;
    QString m_processedPassword;
    int m_passType = 0;
    QString m_otp;
    QString m_smartcardName;
    QString m_smartcardPin;
    QString m_smartcardInfo;
    QList<ServerAuth> m_auths;
    QString m_token;
    QString m_gusid;
    QPointer<QObject> m_operationDialog;
    bool m_operationOpen = false;
    QPointer<QObject> m_connectionDialog;
    bool m_loginFailed = false;
    bool m_credentialsEntered = false;
    QPointer<TaskRequestApiDiscover> m_apiDiscoverTask;
    QString m_serverVersion;
    QMap<QString, QMap<QString, QString>> m_modules;
    QPointer<TaskRequestSettings> m_settingsTask;
    int m_sessionLength = 0;
    QPointer<TaskRequestServerAuths> m_serverAuthsTask;
    QPointer<TaskRequestLogin> m_loginTask;
    TranslatableText m_twoFactorMessage;
    QString m_twoFactorState;
    QString m_twoFactorOtp;
    QPointer<Task> m_smartcardTask;
    TranslatableText m_errorDetail;
    TranslatableText m_errorReason;
    TranslatableText m_errorSummary;
    QPointer<TaskRequestWorkplaces> m_workplacesTask;
    QList<QPointer<Workplace>> m_workplacesToConnect;
    bool m_reconnect = false;
    AuthMessage m_errorMessage;
    QPointer<WebSignInListener> m_listener;
};

#endif
