#include "auth/taskserverconnect.h"

#include "auth/backgroundcall.h"
#include "auth/passtypewrapper.h"
#include "auth/websigninlistener.h"
#include "broker-api/jsongadget.h"
#include "broker-api/kestravonrestapi.h"
#include "broker-api/kestravonrestapi_records_auth.h"
#include "core/server.h"
#include "core/serverconnection.h"
#include "core/settings.h"
#include "core/versionnumber.h"
#include "core/webviewuni.h"
#include "core/workplace.h"
#include "core/workplaceconnection.h"
#include "tasks/taskownedobjects.h"
#include "tasks/taskrequestapidiscover.h"
#include "tasks/taskrequestlogin.h"
#include "tasks/taskrequestlogin2fa.h"
#include "tasks/taskrequestserverauths.h"
#include "tasks/taskrequestsettings.h"
#include "tasks/taskrequestworkplaces.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QEventLoop>
#include <QNetworkReply>
#include <QVBoxLayout>

#include <memory>

#define TSC(text) TranslatableText("TaskServerConnect", QT_TRANSLATE_NOOP("TaskServerConnect", text))

namespace {

const char kRequiredVersion[] = "5.0";

TranslatableText urlText(const QUrl &url)
{
    return TranslatableText::fromString(url.toString());
}

} // namespace

TaskServerConnect *TaskServerConnect::connectToServer(ServerConnection *connection, bool allowAutorun)
{
    Params params;
    params.server = connection->server();
    params.allowAutorun = allowAutorun;
    auto *task = new TaskServerConnect(params);
    connection->setConnectTask(task);
    task->execute();
    return qobject_cast<TaskServerConnect *>(connection->connectTask());
}

TaskServerConnect::TaskServerConnect(const Params &params) : m_params(params)
{
    Server *server = m_params.server.data();
    setName(QStringLiteral("Server=%1").arg(server ? server->id() : QString()));
    if (server) {
        m_auth = server->auth();
        m_login = server->login();
        m_password = server->password();
        m_passType = server->passType();
        if (ServerConnection *connection = server->connection()) {
            connect(connection, &ServerConnection::sessionExpired, this, [this] {
                if (isRunning())
                    AuthUi::instance()->showSessionEnded();
            });
        }
    }
}

TaskServerConnect::~TaskServerConnect()
{
    // The typed secrets go with the task.
    m_password.fill(QLatin1Char('\0'));
    m_processedPassword.fill(QLatin1Char('\0'));
    m_smartcardPin.fill(QLatin1Char('\0'));
}

QList<int> TaskServerConnect::steps() const
{
    if (!m_params.server)
        return {};
    QList<int> list = Task::steps();
    for (int s : {ShowNetworkRequestError, ShowServerConnectionDialog, ShowOTPDialog, RequestLogin2FA,
                  ConnectWorkplace})
        list.removeAll(s);
    return list;
}

// Shared operations ---------------------------------------------------------

bool TaskServerConnect::ensureServer()
{
    if (m_params.server)
        return true;
    clearSteps();
    finishWithResult(Unknown);
    terminate(Unknown);
    closeOperationDialog();
    return false;
}

void TaskServerConnect::keep(QObject *object)
{
    if (object)
        ownedObjects()->add(object);
}

void TaskServerConnect::showOperationDialog(const TranslatableText &text)
{
    const TranslatableText shown = text.isEmpty() ? TSC("Requesting data.") : text;
    if (!m_operationOpen) {
        TranslatableText title;
        if (m_params.server)
            title = TranslatableText("TaskServerConnect", QT_TRANSLATE_NOOP("TaskServerConnect", "Connecting to %1"),
                                     {urlText(m_params.server->fullUrl())});
        QPointer<TaskServerConnect> self(this);
        QObject *dialog = AuthUi::instance()->showProgress(title, shown, [self] {
            if (self)
                self->terminate(Cancelled);
        });
        m_operationDialog = dialog;
        m_operationOpen = true;
        keep(dialog);
        return;
    }
    AuthUi::instance()->setProgressText(m_operationDialog.data(), shown);
}

void TaskServerConnect::closeOperationDialog()
{
    if (!m_operationOpen)
        return;
    m_operationOpen = false;
    if (m_operationDialog)
        AuthUi::instance()->closeProgress(m_operationDialog.data());
    m_operationDialog.clear();
}

bool TaskServerConnect::prepareErrorMessage(const TranslatableText &text)
{
    if (text.translated().isEmpty())
        return false;
    m_errorMessage = AuthMessage::retryCancel(AuthMessage::Critical, text);
    return true;
}

QList<int> TaskServerConnect::reauthSteps() const
{
    QList<int> list;
    if (KestravonRestApi(m_serverVersion).isSupported(KestravonRestApi::Settings))
        list << RequestSettings;
    list << RequestServerAuths << ShowServerConnectionDialog << RequestLogin;
    return list;
}

ServerAuth TaskServerConnect::findAuth(bool *found) const
{
    for (const ServerAuth &a : m_auths) {
        if (a.auth() == m_auth) {
            if (found)
                *found = true;
            return a;
        }
    }
    if (found)
        *found = false;
    return ServerAuth();
}

QString TaskServerConnect::serverHost() const
{
    if (!m_params.server)
        return QString();
    const QString host = QString::fromLocal8Bit(m_params.server->fullUrl().host(QUrl::FullyDecoded).toLocal8Bit());
    const int nul = host.indexOf(QChar(0));
    return nul < 0 ? host : host.left(nul);
}

void TaskServerConnect::failRequest(const TranslatableText &errorText, int retryStep, int kind)
{
    if (prepareErrorMessage(errorText)) {
        prependSteps({ShowNetworkRequestError, retryStep});
        finishStep(kind);
        return;
    }
    finishWithResult(Failure);
    finishStep(Failure);
}

// Steps up to the credentials ------------------------------------------------

int TaskServerConnect::stepCheckScheme()
{
    if (!ensureServer())
        return 0;
    Server *server = m_params.server.data();
    if (server->fullUrl().scheme().toLower() != QLatin1String("http"))
        return 1;
    if (!Settings::instance()->notSecureWarning()) {
        logStep(QStringLiteral("Not secure connection warning is OFF"), 16);
        return 1;
    }
    closeOperationDialog();
    AuthMessage message = AuthMessage::yesNo(AuthMessage::Critical, TSC("Your connection is not secure (http)."),
                                             TSC("Are you sure you want to continue?"), true);
    message.title = urlText(server->fullUrl());
    return askToGoOn(message, CheckScheme, AuthMessage::Yes);
}

int TaskServerConnect::stepRequestApiDiscover()
{
    if (!ensureServer())
        return 0;
    showOperationDialog(TSC("Requesting server information."));
    m_auths.clear();
    auto *request = new TaskRequestApiDiscover(m_params.server->fullUrl());
    m_apiDiscoverTask = request;
    keep(request);
    connect(request, &Task::finished, this, &TaskServerConnect::onApiDiscoverFinished, Qt::QueuedConnection);
    setStepPending(true);
    request->execute();
    return 1;
}

void TaskServerConnect::onApiDiscoverFinished(int result)
{
    if (!isRunning() || currentStep() != RequestApiDiscover)
        return;
    if (!m_apiDiscoverTask) {
        finishWithResult(Unknown);
        finishStep(Unknown);
        return;
    }
    if (!ensureServer())
        return;
    if (isFailure(result)) {
        failRequest(m_apiDiscoverTask->errorText(), RequestApiDiscover, Failure);
        return;
    }
    m_serverVersion = m_apiDiscoverTask->serverVersion();
    m_modules = m_apiDiscoverTask->apis();
    m_params.server->setVersion(m_serverVersion);
    m_params.server->setModules(m_modules);
    finishStep(1);
}

int TaskServerConnect::stepCheckServerVersion()
{
    const QString required = QString::fromLatin1(kRequiredVersion);
    logStep(QStringLiteral("Server versions: current[%1], required[%2]").arg(m_serverVersion, required), 16);
    const KestravonRestApi api(m_serverVersion);
    if (!api.isSupported(KestravonRestApi::Settings)) {
        removeStep(RequestSettings);
        logStep(QStringLiteral("Allow keep Login and Password"), 16);
        if (m_params.server) {
            m_params.server->setKeepLogin(true);
            m_params.server->setKeepPassword(true);
        }
    }
    TranslatableText text;
    if (VersionNumber::compare(VersionNumber::fromString(m_serverVersion).normalized(),
                               VersionNumber::fromString(required).normalized())
        < 0) {
        text = TranslatableText("TaskServerConnect",
                                QT_TRANSLATE_NOOP("TaskServerConnect",
                                                  "Current server version is %1.<br>Minimum required version is %2."),
                                {TranslatableText::fromString(m_serverVersion), TranslatableText::fromString(required)});
    } else {
        const auto missing = api.missingApis(m_modules);
        for (const auto &endpoint : missing)
            logStep(QStringLiteral("Missed API %1").arg(KestravonRestApi::endpointToString(endpoint)), 1);
        if (!missing.isEmpty())
            text = TranslatableText("TaskServerConnect",
                                    QT_TRANSLATE_NOOP("TaskServerConnect", "Current server version is %1."),
                                    {TranslatableText::fromString(m_serverVersion)});
    }
    if (text.isEmpty())
        return 1;
    closeOperationDialog();
    AuthMessage message = AuthMessage::ok(AuthMessage::Critical, TSC("Unsupported server version."), text);
    if (m_params.server)
        message.title = urlText(m_params.server->fullUrl());
    setStepPending(true);
    QPointer<TaskServerConnect> self(this);
    keep(AuthUi::instance()->showMessage(message, [self](int) {
        if (!self || !self->isRunning())
            return;
        self->finishWithResult(Failure);
        self->finishStep(Failure);
    }));
    return 1;
}

int TaskServerConnect::stepRequestSettings()
{
    if (!KestravonRestApi(m_serverVersion).isSupported(KestravonRestApi::Settings) || !m_params.server)
        return 0;
    showOperationDialog(TSC("Requesting server settings."));
    auto *request = new TaskRequestSettings(TaskRequestSettings::Params{m_serverVersion, m_params.server->fullUrl()});
    m_settingsTask = request;
    keep(request);
    connect(request, &Task::finished, this, &TaskServerConnect::onSettingsFinished, Qt::QueuedConnection);
    setStepPending(true);
    request->execute();
    return 1;
}

void TaskServerConnect::onSettingsFinished(int result)
{
    if (!isRunning() || currentStep() != RequestSettings)
        return;
    if (!m_settingsTask || !m_params.server) {
        finishWithResult(Unknown);
        finishStep(Unknown);
        return;
    }
    if (isFailure(result)) {
        failRequest(m_settingsTask->errorText(), RequestSettings, Failure);
        return;
    }
    Server *server = m_params.server.data();
    m_settingsTask->applyTo(server);
    if (!server->isTemporary() && !m_credentialsEntered) {
        if (!m_settingsTask->keepUserLogin()) {
            m_login.clear();
            m_password.clear();
        } else if (!m_settingsTask->keepUserPassword()) {
            m_password.clear();
        }
    }
    m_sessionLength = m_settingsTask->userSessionLength();
    finishStep(1);
}

int TaskServerConnect::stepRequestServerAuths()
{
    if (!ensureServer())
        return 0;
    showOperationDialog(TSC("Requesting Authenticators."));
    m_auths.clear();
    auto *request =
        new TaskRequestServerAuths(TaskRequestServerAuths::Params{m_params.server->fullUrl(), m_serverVersion});
    m_serverAuthsTask = request;
    keep(request);
    connect(request, &Task::finished, this, &TaskServerConnect::onServerAuthsFinished, Qt::QueuedConnection);
    setStepPending(true);
    request->execute();
    return 1;
}

void TaskServerConnect::onServerAuthsFinished(int result)
{
    if (!isRunning() || currentStep() != RequestServerAuths || !m_serverAuthsTask)
        return;
    if (!ensureServer())
        return;
    if (isFailure(result)) {
        failRequest(m_serverAuthsTask->errorText(), RequestServerAuths, Failure);
        return;
    }
    const QList<ServerAuth> list = m_serverAuthsTask->auths();
    if (list.isEmpty()) {
        prepareErrorMessage(TaskNetworkRequest::resultText(TaskNetworkRequest::ParseError));
        prependSteps({ShowNetworkRequestError, RequestServerAuths});
        finishStep(1);
        return;
    }
    m_auths = list;
    bool found = false;
    const ServerAuth a = findAuth(&found);
    bool complete = false;
    if (found && a.isValid() && !(a.useOtp() && !a.isMultiStep())) {
        if (a.isPkinitSupported() || a.isKerberosSupported())
            complete = true;
        else if (a.isWebAuth())
            complete = !a.authMeta.client_callback.isEmpty();
        else
            complete = !m_login.isEmpty() && (!m_password.isEmpty() || m_passType == PassTypeWrapper::TMOnly);
    }
    if (!complete) {
        removeStep(ShowServerConnectionDialog);
        prependStep(ShowServerConnectionDialog);
    }
    finishStep(1);
}

int TaskServerConnect::stepShowServerConnectionDialog()
{
    if (!ensureServer())
        return 0;
    closeOperationDialog();
    Server *server = m_params.server.data();
    CredentialsRequest request;
    request.title = TranslatableText("TaskServerConnect", QT_TRANSLATE_NOOP("TaskServerConnect", "Connecting to %1"),
                                     {urlText(server->fullUrl())});
    request.errorInfoVisible = m_loginFailed;
    request.address = server->fullUrlText();
    request.auths = m_auths;
    request.currentAuth = m_auth;
    request.serverVersion = m_serverVersion;
    request.serverId = server->id();
    request.login = m_login;
    request.password = m_password;
    request.passType = m_passType;

    const QString d = m_errorDetail.translated();
    const QString r = m_errorReason.translated();
    if (!d.isEmpty() && !r.isEmpty()) {
        request.errorText = d.compare(r, Qt::CaseInsensitive) == 0
                                ? m_errorDetail
                                : TranslatableText::fromString(QStringLiteral("%1\n%2"), {m_errorDetail, m_errorSummary});
    } else if (!d.isEmpty()) {
        request.errorText = m_errorDetail;
    } else if (!r.isEmpty()) {
        request.errorText = m_errorSummary;
    }
    m_errorDetail = TranslatableText();
    m_errorReason = TranslatableText();
    m_errorSummary = TranslatableText();

    setStepPending(true);
    m_credentialsEntered = true;
    QPointer<TaskServerConnect> self(this);
    auto answered = std::make_shared<bool>(false);
    QObject *dialog = AuthUi::instance()->askCredentials(request, [self, answered](int result,
                                                                                  const CredentialsAnswer &answer) {
        if (!self || !self->isRunning() || self->currentStep() != ShowServerConnectionDialog || *answered)
            return;
        *answered = true;
        if (!self->ensureServer())
            return;
        if (result != 1) {
            self->finishWithResult(Cancelled);
            self->finishStep(Cancelled);
            return;
        }
        self->m_auth = answer.auth;
        self->m_login = answer.login;
        self->m_password = answer.password;
        self->m_passType = answer.passType;
        self->m_otp = answer.otp;
        self->finishStep(1);
    });
    m_connectionDialog = dialog;
    keep(dialog);
    if (dialog) {
        // A dialog that goes away without an answer ends the sign-in.
        connect(dialog, &QObject::destroyed, this, [self, answered] {
            if (!self || *answered || !self->isRunning() || self->currentStep() != ShowServerConnectionDialog)
                return;
            *answered = true;
            self->finishWithResult(Unknown);
            self->finishStep(Unknown);
        });
    }
    return 1;
}

int TaskServerConnect::stepShowNetworkRequestError()
{
    closeOperationDialog();
    AuthMessage message = m_errorMessage;
    if (m_params.server)
        message.title = urlText(m_params.server->fullUrl());
    return askToGoOn(message, ShowNetworkRequestError, AuthMessage::Retry);
}

int TaskServerConnect::stepSwitchToServer()
{
    if (!ensureServer())
        return 0;
    AuthUi::instance()->switchToServer(m_params.server.data());
    closeOperationDialog();
    return 1;
}

// Login ------------------------------------------------------------------------

int TaskServerConnect::stepRequestLogin()
{
    if (!ensureServer())
        return 0;
    m_errorDetail = TranslatableText();
    m_errorReason = TranslatableText();
    m_errorSummary = TranslatableText();
    bool found = false;
    const ServerAuth a = findAuth(&found);

    if (found && a.isWebAuth()) {
        if (!a.authMeta.client_callback.isEmpty())
            return startExternalWebSignIn(a);
        startEmbeddedWebSignIn(a);
        return 1;
    }
    AuthHooks &hooks = AuthHooks::instance();
    if (a.isPkinitSupported()) {
        Task *task = hooks.createSmartcardTask
                         ? hooks.createSmartcardTask(m_params.server->fullUrl().toString(), a)
                         : nullptr;
        m_smartcardName.clear();
        m_smartcardPin.clear();
        if (!task) {
            logStep(QStringLiteral("Smart-card sign-in is not available"), 2);
            m_loginFailed = true;
            prependSteps(reauthSteps());
            return Failure;
        }
        m_smartcardTask = task;
        keep(task);
        QPointer<Task> guard(task);
        connect(task, &Task::finished, this, [this, guard](int result) { onSmartcardFinished(guard, result); },
                Qt::QueuedConnection);
        setStepPending(true);
        task->execute();
        return 1;
    }
    if (a.isKerberosSupported()) {
        const bool appendOtp = found && a.useOtp() && !a.isMultiStep();
        if (!hooks.sspiKerberosTicket) {
            logStep(QStringLiteral("Kerberos tickets are not available"), 4);
            sendLogin(m_login, QString(), QByteArray(), appendOtp);
            return 1;
        }
        // The ticket may wait on the KDC: asked away from the window, while
        // the progress dialog (and its Cancel) shows.
        showOperationDialog(TSC("Authentication."));
        setStepPending(true);
        const auto serviceTicket = hooks.sspiKerberosTicket;
        const QString host = serverHost();
        QPointer<TaskServerConnect> self(this);
        BackgroundCall::run<QByteArray>(
            BackgroundCall::kerberosPool(), this, [serviceTicket, host] { return serviceTicket(host); },
            [this, self, appendOtp](QByteArray token) {
                if (!self || !isRunning() || currentStep() != RequestLogin || !ensureServer())
                    return;
                sendLogin(m_login, QString(), token, appendOtp);
            });
        return 1;
    }

    m_loginFailed = false;
    QString passwordToSend = m_password;
    if (m_passType == PassTypeWrapper::TMOnly || m_passType == PassTypeWrapper::TMCombo) {
        logStep(QStringLiteral("Start processing password in WinNET library"), 16);
        QString processed;
        const int code =
            PassTypeWrapper::instance()->processPassword(m_login, a.domainName(), m_password, m_passType, processed);
        logStep(QStringLiteral("End processing password in WinNET library"), 16);
        if (code != 0) {
            m_loginFailed = true;
            m_errorDetail = code == 11 ? TSC("WinNET library is not loaded") : TSC("WinNET authentication failed");
            prependSteps(reauthSteps());
            return Failure;
        }
        passwordToSend = processed;
        m_processedPassword = processed;
    }
    sendLogin(m_login, passwordToSend, QByteArray(), found && a.useOtp() && !a.isMultiStep());
    return 1;
}

void TaskServerConnect::sendLogin(const QString &userName, const QString &password, const QByteArray &negotiateToken,
                                  bool appendOtp)
{
    showOperationDialog(TSC("Authentication."));
    TaskRequestLogin::Params params{m_serverVersion, m_params.server->fullUrl(), m_auth, userName, password,
                                    negotiateToken};
    if (appendOtp) {
        params.password += m_otp;
        m_otp.clear();
        logStep(QStringLiteral("OTP added"), 1024);
    }
    auto *request = new TaskRequestLogin(params);
    params.password.fill(QLatin1Char('\0'));
    m_loginTask = request;
    keep(request);
    QPointer<TaskRequestLoginBase> guard(request);
    connect(request, &Task::finished, this, [this, guard](int result) { onLoginFinished(guard, result, false); },
            Qt::QueuedConnection);
    connect(request, &TaskNetworkRequest::replyFinished, this, &TaskServerConnect::updateAggregator);
    setStepPending(true);
    request->execute();
}

void TaskServerConnect::onSmartcardFinished(Task *task, int result)
{
    if (!isRunning() || currentStep() != RequestLogin || !ensureServer() || !task)
        return;
    AuthHooks &hooks = AuthHooks::instance();
    const SmartcardOutcome outcome = hooks.smartcardOutcome ? hooks.smartcardOutcome(task, result) : SmartcardOutcome();
    if (outcome.authFailed || outcome.incomplete) {
        m_loginFailed = true;
        prependSteps(reauthSteps());
        finishStep(Failure);
        return;
    }
    if (m_params.server->keepLogin())
        m_login = outcome.userName;
    m_smartcardName = outcome.smartcardName;
    m_smartcardPin = outcome.pin;
    m_smartcardInfo = outcome.driverPath;
    TaskRequestLogin::Params params{m_serverVersion, m_params.server->fullUrl(), m_auth, outcome.userName,
                                    outcome.pkinitResponse, QByteArray()};
    auto *request = new TaskRequestLogin(params);
    m_loginTask = request;
    keep(request);
    QPointer<TaskRequestLoginBase> guard(request);
    connect(request, &Task::finished, this, [this, guard](int r) { onLoginFinished(guard, r, false); },
            Qt::QueuedConnection);
    connect(request, &TaskNetworkRequest::replyFinished, this, &TaskServerConnect::updateAggregator);
    request->execute();
}

void TaskServerConnect::onLoginFinished(TaskRequestLoginBase *request, int result, bool secondFactor)
{
    const int step = secondFactor ? RequestLogin2FA : RequestLogin;
    if (!isRunning() || currentStep() != step)
        return;
    if (!request) {
        finishWithResult(Unknown);
        finishStep(Unknown);
        return;
    }
    if (!ensureServer())
        return;
    const int kind = resultKind(result);
    if (isFailure(result)) {
        failRequest(request->TaskNetworkRequest::errorText(), step, kind);
        return;
    }
    if (!request->isFailed() && (!request->token().isEmpty() || request->isTwoFactorRequired())) {
        if (request->isTwoFactorRequired()) {
            m_twoFactorMessage = request->message();
            m_twoFactorState = request->twoFactorState();
            prependStep(ShowOTPDialog);
        } else {
            m_token = request->token();
            m_gusid = request->suid();
            commitSessionAndFinish(step, kind);
            return;
        }
        finishStep(kind);
        return;
    }
    if (request->isFailed())
        logStep(QStringLiteral("Login Error: %1").arg(request->error()), 2);
    m_loginFailed = true;
    m_errorDetail = TranslatableText::fromString(request->detail());
    m_errorReason = TranslatableText::fromString(request->error());
    m_errorSummary = request->errorText();
    prependSteps(reauthSteps());
    finishStep(kind);
}

void TaskServerConnect::commitSessionAndFinish(int step, int kind)
{
    bool found = false;
    const ServerAuth a = findAuth(&found);
    AuthHooks &hooks = AuthHooks::instance();
    if (!a.isKerberosSupported() || !hooks.kerberosTicket) {
        commitSession(QString());
        finishStep(kind);
        return;
    }
    // The user name of a Kerberos sign-in is the ticket's principal; reading
    // it may wait on the KDC, away from the window. The step stays pending.
    const auto kerberosTicket = hooks.kerberosTicket;
    const QString host = serverHost();
    const QString login = m_login;
    QPointer<TaskServerConnect> self(this);
    BackgroundCall::run<QString>(
        BackgroundCall::kerberosPool(), this,
        [kerberosTicket, host, login] {
            QString principal = login;
            kerberosTicket(host, &principal);
            return principal;
        },
        [this, self, step, kind](QString principal) {
            if (!self || !isRunning() || currentStep() != step || !ensureServer())
                return;
            commitSession(principal);
            finishStep(kind);
        });
}

void TaskServerConnect::commitSession(const QString &kerberosPrincipal)
{
    bool found = false;
    const ServerAuth a = findAuth(&found);
    if (!found)
        logStep(QStringLiteral("Can't find '%1' auth!\n").arg(m_auth), 1);
    Server *server = m_params.server.data();
    ServerConnection *connection = server->connection();
    connection->setServerAuth(a);
    connection->setAuthName(m_auth);
    QString userName = m_login;
    if (a.isKerberosSupported() && !kerberosPrincipal.isEmpty())
        userName = kerberosPrincipal;
    connection->setLogin(userName);
    connection->setToken(m_token);
    connection->setGusid(m_gusid);
    connection->setSmartcardName(m_smartcardName);
    connection->setSmartcardInfo(m_smartcardInfo);
    // The password goes on to workplaces only where the server's policy allows it,
    // the one read by the WinNet library included.
    QString workplacePassword;
    if (server->clientUsePasswordWorkplaceAccess())
        workplacePassword = m_processedPassword.isEmpty() ? m_password : m_processedPassword;
    connection->setWorkplacePassword(workplacePassword);
    connection->setWorkplacePin(server->clientUsePinWorkplaceAccess() ? m_smartcardPin : QString());
    if (KestravonRestApi(m_serverVersion).isSupported(KestravonRestApi::SessionExpiration)) {
        if (m_sessionLength > 0) {
            logStep(QStringLiteral("Start user session timer %1 secs").arg(m_sessionLength), 16);
            connection->startSessionExpirationTimer(m_sessionLength);
        } else {
            // A session without a length does not expire on our side.
            logStep(QStringLiteral("No user session length; no session timer"), 16);
        }
    }
}

int TaskServerConnect::stepShowOTPDialog()
{
    if (!ensureServer())
        return 0;
    closeOperationDialog();
    const TranslatableText title("TaskServerConnect", QT_TRANSLATE_NOOP("TaskServerConnect", "Connecting to %1"),
                                 {urlText(m_params.server->fullUrl())});
    const TranslatableText message =
        m_twoFactorMessage.translated().isEmpty() ? TranslatableText() : m_twoFactorMessage;
    setStepPending(true);
    QPointer<TaskServerConnect> self(this);
    keep(AuthUi::instance()->askOneTimeCode(title, message, [self](int result, const QString &code) {
        if (!self || !self->isRunning() || self->currentStep() != ShowOTPDialog)
            return;
        if (!self->ensureServer())
            return;
        if (result != 1) {
            self->finishWithResult(Cancelled);
            self->finishStep(Cancelled);
            return;
        }
        self->m_twoFactorOtp = code;
        self->prependStep(RequestLogin2FA);
        self->finishStep(1);
    }));
    return 1;
}

int TaskServerConnect::stepRequestLogin2FA()
{
    if (!ensureServer())
        return 0;
    Server *server = m_params.server.data();
    TaskRequestLogin2FA::Params params{m_serverVersion, server->fullUrl(), m_auth, m_login, m_twoFactorOtp,
                                       m_twoFactorState, server->connection()->lastAggregator()};
    auto *request = new TaskRequestLogin2FA(params);
    m_twoFactorOtp.clear();
    keep(request);
    connect(request, &TaskNetworkRequest::replyFinished, this, &TaskServerConnect::updateAggregator);
    QPointer<TaskRequestLoginBase> guard(request);
    connect(request, &Task::finished, this, [this, guard](int result) { onLoginFinished(guard, result, true); },
            Qt::QueuedConnection);
    setStepPending(true);
    showOperationDialog(TSC("Authentication."));
    request->execute();
    return 1;
}

void TaskServerConnect::updateAggregator(const QNetworkReply *reply)
{
    if (!reply || !m_params.server)
        return;
    ServerConnection *connection = m_params.server->connection();
    const QString value = KestravonRestApi::lastAggregator(reply);
    if (!value.isEmpty() && value != connection->lastAggregator())
        logStep(QStringLiteral("Aggregator changed from [%1] to [%2]").arg(connection->lastAggregator(), value), 16);
    connection->updateLastAggregator(value);
}

// Web sign-in --------------------------------------------------------------------

int TaskServerConnect::startExternalWebSignIn(const ServerAuth &auth)
{
    showOperationDialog(TSC("Authentication in external browser..."));
    setStepPending(true);
    auto *listener = new WebSignInListener(auth, QCoreApplication::applicationName(), this);
    m_listener = listener;
    auto drop = [this] {
        if (m_listener) {
            m_listener->close();
            m_listener->deleteLater();
            m_listener.clear();
        }
    };
    connect(this, &Task::stepFinished, listener, drop);
    connect(this, &Task::finished, listener, drop);
    connect(listener, &WebSignInListener::logLine, this, [this](const QString &text, int level) { logStep(text, level); });
    listener->setRecordHandler([this, auth](const QString &body) { return handleWebAuthResponse(body, auth); });
    connect(listener, &WebSignInListener::posted, this, [this](int) {
        if (isRunning() && currentStep() == RequestLogin)
            finishStep(0);
    });
    if (!listener->listen()) {
        // Without a listener no answer can ever arrive: say so and offer Retry.
        logStep(QStringLiteral("Cannot listen for the sign-in callback: %1").arg(listener->errorString()), 2);
        prepareErrorMessage(TSC("Cannot receive the answer of the sign-in page."));
        prependSteps({ShowNetworkRequestError, RequestLogin});
        setStepPending(false);
        return Failure;
    }
    const QUrl url = listener->signInUrl();
    logStep(QStringLiteral("Open external URL [%1]").arg(listener->masked(url.toString())), 16);
    QDesktopServices::openUrl(url);
    return 1;
}

void TaskServerConnect::startEmbeddedWebSignIn(const ServerAuth &auth)
{
    closeOperationDialog();
    setStepPending(true);
    m_token.clear();
    m_gusid.clear();
    auto *dialog = new QDialog();
    keep(dialog);
    dialog->setWindowTitle(m_auth);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto *layout = new QVBoxLayout(dialog);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    WebViewUniController *view = WebViewUniInterface::create(dialog);
    keep(view);
    if (QWidget *w = WebViewUniInterface::widget(view))
        layout->addWidget(w);
    QPointer<QDialog> dialogGuard(dialog);
    QPointer<WebViewUniController> viewGuard(view);
    QPointer<TaskServerConnect> self(this);
    QMetaObject::Connection closed;
    if (QWidget *w = WebViewUniInterface::widget(view)) {
        closed = connect(w, &QObject::destroyed, this, [self] {
            if (!self || !self->isRunning() || !self->m_token.isEmpty())
                return;
            self->finishWithResult(Cancelled);
            self->finishStep(Cancelled);
        });
    }
    connect(view, &WebViewUniController::sslErrors, this, [self, viewGuard](bool *ignore, QList<WebViewUniSslError> errors) {
        if (!self)
            return;
        QStringList texts;
        for (const WebViewUniSslError &e : errors)
            texts << e.text();
        AuthMessage message = AuthMessage::yesNo(
            AuthMessage::Critical, TSC("SSL Error."),
            TranslatableText("TaskServerConnect",
                             QT_TRANSLATE_NOOP("TaskServerConnect", "%1\n\nDo you want to ignore these error?"),
                             {TranslatableText::fromString(texts.join(QLatin1Char('\n')))}));
        if (self->m_params.server)
            message.title = urlText(self->m_params.server->fullUrl());
        // The view waits for the answer.
        auto answer = std::make_shared<int>(-1);
        QEventLoop loop;
        QPointer<QEventLoop> loopGuard(&loop);
        self->keep(AuthUi::instance()->showMessage(message, [answer, loopGuard](int b) {
            *answer = b;
            if (loopGuard)
                loopGuard->quit();
        }));
        if (*answer < 0)
            loop.exec();
        const bool yes = *answer == AuthMessage::Yes;
        if (viewGuard && ignore) {
            *ignore = yes;
            if (!yes)
                if (QWidget *w = WebViewUniInterface::widget(viewGuard))
                    w->window()->close();
        }
    });
    connect(view, &WebViewUniController::loadFinished, this, [self, dialogGuard, viewGuard, auth, closed](bool ok) {
        if (!self || !dialogGuard || !viewGuard)
            return;
        self->logStep(QStringLiteral("LOADED [%1] URL [%2]")
                          .arg(ok ? QStringLiteral("OK") : QStringLiteral("FAILED"), viewGuard->url().toString()),
                      16);
        const QString page = viewGuard->url().toString(QUrl::RemoveQuery).toLower();
        if (ok && page == auth.authMeta.redirectUri.toLower()) {
            const int result = self->handleWebAuthResponse(viewGuard->pageText(), auth);
            QObject::disconnect(closed);
            dialogGuard->close();
            if (self->isRunning() && self->currentStep() == RequestLogin)
                self->finishStep(result);
        }
    });
    logStep(QStringLiteral("Open URL [%1]").arg(auth.authMeta.webAuth), 16);
    view->load(QUrl(auth.authMeta.webAuth));
    dialog->resize(640, 480);
    dialog->show();
}

int TaskServerConnect::handleWebAuthResponse(const QString &text, const ServerAuth &auth)
{
    const QStringList tokenKey{QStringLiteral("token")};
    const QString mask = QStringLiteral("*****");
    logStep(QStringLiteral("RESPONSE=%1").arg(JsonGadget::maskJsonValues(text, tokenKey, mask)), 1024);
    KestravonRestApi_4_1_0_WebAuth record;
    if (!record.fromJsonString(text)) {
        logStep(QStringLiteral("NOT PARSED!"), 2);
        prepareErrorMessage(TSC("Data parsing error."));
        prependSteps({ShowNetworkRequestError, RequestLogin});
        return Failure;
    }
    logStep(QStringLiteral("Response to text: %1")
                .arg(JsonGadget::maskJsonValues(QString::fromUtf8(record.toJson(false)), tokenKey, mask)),
            16);
    m_token = record.token;
    if (m_token.isEmpty()) {
        m_loginFailed = true;
        prependSteps(reauthSteps());
        return Failure;
    }
    if (!ensureServer())
        return Failure;
    ServerConnection *connection = m_params.server->connection();
    connection->setServerAuth(auth);
    connection->setAuthName(m_auth);
    connection->setLogin(record.username);
    connection->setWorkplacePassword(QString());
    connection->setToken(m_token);
    connection->setGusid(QString());
    connection->setSmartcardName(QString());
    connection->setWorkplacePin(QString());
    if (KestravonRestApi(m_serverVersion).isSupported(KestravonRestApi::SessionExpiration) && m_sessionLength > 0) {
        logStep(QStringLiteral("Start user session timer %1 secs").arg(m_sessionLength), 16);
        connection->startSessionExpirationTimer(m_sessionLength);
    }
    return 1;
}

// Workplaces -----------------------------------------------------------------------

int TaskServerConnect::stepRequestWorkplaces()
{
    if (!ensureServer())
        return 0;
    showOperationDialog(TSC("Requesting data."));
    Server *server = m_params.server.data();
    auto *request = new TaskRequestWorkplaces(TaskRequestWorkplaces::Params{
        server->version(), server->fullUrl(), m_token, m_gusid, server->connection()->lastAggregator()});
    m_workplacesTask = request;
    keep(request);
    connect(request, &Task::finished, this, &TaskServerConnect::onWorkplacesFinished, Qt::QueuedConnection);
    connect(request, &TaskNetworkRequest::replyFinished, this, &TaskServerConnect::updateAggregator);
    setStepPending(true);
    request->execute();
    return 1;
}

void TaskServerConnect::onWorkplacesFinished(int result)
{
    if (!isRunning() || currentStep() != RequestWorkplaces || !m_workplacesTask)
        return;
    if (!ensureServer())
        return;
    const int l = isSuccess(result) ? 1 : Failure;
    Server *server = m_params.server.data();
    if (isFailure(result)) {
        m_loginFailed = m_workplacesTask->networkError() == QNetworkReply::ContentAccessDenied;
        const bool prepared = prepareErrorMessage(m_workplacesTask->errorText());
        if (m_loginFailed) {
            server->connection()->stopSessionExpirationTimer();
            m_token.clear();
            m_gusid.clear();
            prependSteps(reauthSteps() << RequestWorkplaces);
        } else if (prepared) {
            prependSteps({ShowNetworkRequestError, RequestWorkplaces});
        } else {
            finishWithResult(Failure);
        }
        finishStep(l);
        return;
    }
    m_workplacesToConnect.clear();
    const QList<WorkplaceInfo> infos = m_workplacesTask->workplaces();
    server->setWorkplaces(infos);

    if (!m_params.workplaceName.isEmpty()) {
        AuthMessage message = AuthMessage::ok(AuthMessage::Critical, TranslatableText());
        message.title = TranslatableText::fromString(m_params.workplaceName);
        for (const WorkplaceInfo &info : infos) {
            Workplace *w = server->findWorkplace(info);
            if (!w || w->displayName() != m_params.workplaceName)
                continue;
            if (!w->allowedShowPool()) {
                message.text = TSC("The workplace is not available.");
            } else if (!m_params.protocolToConnect.isEmpty()) {
                bool found = false;
                w->findTransport(m_params.protocolToConnect, &found);
                if (!found)
                    message.text = TranslatableText("TaskServerConnect",
                                                    QT_TRANSLATE_NOOP("TaskServerConnect", "Protocol %1 is not found."),
                                                    {TranslatableText::fromString(m_params.protocolToConnect)});
            }
            if (message.text.isEmpty()) {
                m_workplacesToConnect << QPointer<Workplace>(w);
                appendStep(ConnectWorkplace);
            }
            break;
        }
        if (m_workplacesToConnect.isEmpty()) {
            if (message.text.isEmpty())
                message.text = TSC("The workplace is not found.");
            showWorkplaceMessage(message);
            return;
        }
        finishStep(l);
        return;
    }

    server->connection()->restartRefreshTimer();
    if (m_params.allowAutorun && infos.size() == 1 && infos.first().autorun) {
        Workplace *w = server->findWorkplace(infos.first());
        if (w && w->allowedShowPool()) {
            m_workplacesToConnect << QPointer<Workplace>(w);
            appendStep(ConnectWorkplace);
            finishStep(l);
            return;
        }
    }
    const int roaming = server->sessionRoaming();
    if ((server->sessionReconnect() & 2) && (roaming & (2 | 4))) {
        m_workplacesToConnect.clear();
        for (const WorkplaceInfo &info : infos) {
            if (!info.allowedShowPool || !info.inUse)
                continue;
            if (!((roaming & 2) || ((roaming & 4) && !info.viewerConnected)))
                continue;
            Workplace *w = server->findWorkplace(info);
            if (!w)
                continue;
            m_reconnect = true;
            m_workplacesToConnect << QPointer<Workplace>(w);
            logStep(QStringLiteral("Add reconnect to [%1]").arg(w->name()), 16);
        }
        if (!m_workplacesToConnect.isEmpty())
            appendStep(ConnectWorkplace);
    }
    finishStep(l);
}

void TaskServerConnect::showWorkplaceMessage(const AuthMessage &message)
{
    closeOperationDialog();
    clearSteps();
    QPointer<TaskServerConnect> self(this);
    keep(AuthUi::instance()->showMessage(message, [self](int) {
        if (self && self->isRunning() && self->currentStep() == RequestWorkplaces)
            self->finishStep(Failure);
    }));
}

int TaskServerConnect::stepConnectWorkplace()
{
    Workplace *workplace = nullptr;
    while (!m_workplacesToConnect.isEmpty() && !workplace)
        workplace = m_workplacesToConnect.takeFirst().data();
    if (!workplace)
        return 0;
    if (!ensureServer())
        return 0;
    const QList<WorkplaceTransport> transports = workplace->transports();
    if (transports.isEmpty()) {
        logStep(QStringLiteral("No transport found"), 2);
        return Failure;
    }
    WorkplaceTransport transport = transports.first();
    if (!m_params.protocolToConnect.isEmpty()) {
        bool found = false;
        const WorkplaceTransport match = workplace->findTransport(m_params.protocolToConnect, &found);
        if (found)
            transport = match;
        else
            logStep(QStringLiteral("Protocol [%1] is not found, the first transport [%2] is used")
                        .arg(m_params.protocolToConnect, transport.name()),
                    2);
    } else if (m_reconnect && workplace->selectedTransport() >= 0
               && workplace->selectedTransport() < transports.size()) {
        transport = transports.at(workplace->selectedTransport());
    }
    AuthHooks &hooks = AuthHooks::instance();
    Task *task = hooks.connectWorkplace ? hooks.connectWorkplace(workplace, transport, m_reconnect ? 1 : 0) : nullptr;
    if (!task) {
        logStep(QStringLiteral("Workplace opening is not available for [%1]").arg(workplace->name()), 4);
        if (!m_workplacesToConnect.isEmpty())
            appendStep(ConnectWorkplace);
        return 0;
    }
    if (task->isFinished()) {
        if (!m_workplacesToConnect.isEmpty())
            appendStep(ConnectWorkplace);
        return task->result();
    }
    setStepPending(true);
    QPointer<TaskServerConnect> self(this);
    connect(task, &Task::finished, this, [self](int result) {
        if (!self || !self->isRunning() || self->currentStep() != ConnectWorkplace)
            return;
        if (!self->m_workplacesToConnect.isEmpty())
            self->appendStep(ConnectWorkplace);
        self->finishStep(result);
    });
    return 1;
}

// Shows @p message for @p step: @p goOnButton moves on to the next step,
// any other answer ends the sign-in Cancelled.
int TaskServerConnect::askToGoOn(const AuthMessage &message, int step, int goOnButton)
{
    setStepPending(true);
    QPointer<TaskServerConnect> self(this);
    keep(AuthUi::instance()->showMessage(message, [self, step, goOnButton](int button) {
        if (!self || !self->isRunning() || self->currentStep() != step)
            return;
        if (button == goOnButton) {
            self->finishStep(1);
            return;
        }
        self->finishWithResult(Cancelled);
        self->finishStep(Cancelled);
    }));
    return 1;
}
