// Re-login after the broker refused the token, and the password dialog for
// the workplace's credentials.
#include "connect/taskworkplaceconnect_p.h"

#include "auth/backgroundcall.h"

int TaskWorkplaceConnect::stepLogin()
{
    if (!d->checkWorkplace())
        return Unknown;
    // The next enable starts afresh.
    d->enabling.enableTaskId.clear();
    d->ticket.clear();
    d->scrambler.clear();
    ++d->relogin.loginAttempts;
    d->showOperationDialog(TranslatableText(kContext, "Authentication."));
    Server *server = d->server();
    const ServerAuth auth = server->connection()->serverAuth();
    setStepPending(true);
    QPointer<TaskWorkplaceConnect> self(this);
    if (auth.isKerberosSupported()) {
        // A fresh service ticket for the broker's host; the KDC may be slow,
        // so it is asked away from the window.
        const auto serviceTicket = AuthHooks::instance().sspiKerberosTicket;
        if (!serviceTicket) {
            logStep(QStringLiteral("No Kerberos ticket for the re-login"), kWarning);
            d->sendLogin(d->workplacePassword(), QByteArray());
            return Success;
        }
        const QString host = server->fullUrl().host(QUrl::FullyDecoded);
        BackgroundCall::run<QByteArray>(
            BackgroundCall::kerberosPool(), this, [serviceTicket, host] { return serviceTicket(host); },
            [self](QByteArray ticket) {
                if (!self || !self->isRunning() || self->currentStep() != Login || !self->d->checkWorkplace())
                    return;
                self->logStep(ticket.isEmpty() ? QStringLiteral("No Kerberos ticket for the re-login")
                                               : QStringLiteral("Re-login with a Kerberos ticket"),
                              ticket.isEmpty() ? kWarning : kInfo);
                self->d->sendLogin(self->d->workplacePassword(), ticket);
            });
        return Success;
    }
    QString password = d->workplacePassword();
    if (password.isEmpty())
        password = server->password();
    if (!password.isEmpty() || auth.isWebAuth() || auth.isPkinitSupported()) {
        d->sendLogin(password, QByteArray());
        return Success;
    }
    // A password user whose password is neither kept nor passed on: asked
    // once, for this re-login only.
    d->closeOperationDialog();
    UserPasswordRequest request;
    request.title = TranslatableText("TaskServerConnect", "Connecting to %1",
                                     {TranslatableText::fromString(server->fullUrlText())});
    request.userName = d->reloginUser();
    auto answered = std::make_shared<bool>(false);
    QObject *dialog = AuthUi::instance()->askUserPassword(
        request, [self, answered](int result, const QString &, const QString &secret) {
            *answered = true;
            if (!self || !self->isRunning() || self->currentStep() != Login)
                return;
            if (result != 1) {
                self->finishWithResult(Cancelled);
                self->finishStep(Cancelled);
                return;
            }
            if (!self->d->checkWorkplace())
                return;
            self->d->showOperationDialog(TranslatableText(kContext, "Authentication."));
            self->d->sendLogin(secret, QByteArray());
        });
    d->watchDialog(dialog, Login, answered);
    return Success;
}

QString TaskWorkplaceConnect::Private::reloginUser() const
{
    Server *s = server();
    if (!s)
        return QString();
    const QString login = s->connection()->login();
    return login.isEmpty() ? s->login() : login;
}

void TaskWorkplaceConnect::Private::sendLogin(const QString &secret, const QByteArray &kerberosToken)
{
    Server *s = server();
    ServerConnection *connection = s->connection();
    const QString auth = connection->authName().isEmpty() ? s->auth() : connection->authName();
    // Always the server's own API version, never the workplace's.
    auto *request = new TaskRequestLogin(
        TaskRequestLogin::Params{s->version(), s->fullUrl(), auth, reloginUser(), secret, kerberosToken});
    relogin.loginRequest = request;
    watch(request);
    QObject::connect(request, &Task::finished, q, [this](int r) { loginFinished(r); });
    request->execute();
}

void TaskWorkplaceConnect::Private::watchDialog(QObject *dialog, int step, std::shared_ptr<bool> answered)
{
    if (!dialog)
        return;
    q->ownedObjects()->add(dialog);
    // A dialog that goes away without an answer ends the opening.
    QPointer<TaskWorkplaceConnect> self(q);
    QObject::connect(dialog, &QObject::destroyed, q, [self, step, answered] {
        if (!*answered && self && self->isRunning() && self->currentStep() == step) {
            self->finishWithResult(Cancelled);
            self->finishStep(Cancelled);
        }
    });
}

void TaskWorkplaceConnect::Private::loginFinished(int r)
{
    if (!q->isRunning() || !relogin.loginRequest || q->currentStep() != Login)
        return;
    if (!checkWorkplace())
        return;
    TaskRequestLogin *request = relogin.loginRequest;
    if (Task::isFailure(r)) {
        retryOrFail(request, r, {Login});
        return;
    }
    if (request->isFailed() || request->token().isEmpty()) {
        refuseRelogin(request);
        return;
    }
    ServerConnection *connection = serverConnection();
    connection->setToken(request->token());
    gusid = request->suid();
    connection->setGusid(gusid);
    q->logStep(QStringLiteral("Re-login done"), kInfo);
    q->finishStep(Task::isSuccess(r) ? Success : Failure);
}

void TaskWorkplaceConnect::Private::refuseRelogin(TaskRequestLogin *request)
{
    q->logStep(QStringLiteral("Relogin failed."), kInfo);
    QPointer<ServerConnection> connection = serverConnection();
    gusid.clear();
    if (connection) {
        connection->setToken(QString());
        connection->setGusid(QString());
    }
    if (request->isFailed())
        q->logStep(QStringLiteral("Login Error: %1").arg(request->error()), kError);
    AuthMessage message =
        AuthMessage::ok(AuthMessage::Critical, request->errorText(), TranslatableText::fromString(request->detail()));
    message.title = TranslatableText::fromString(displayName());
    closeOperationDialog();
    // Not kept by the task: the user reads it after the logout.
    AuthUi::instance()->showMessage(message, [](int) {});
    Q_EMIT q->logouting();
    q->finishWithResult(Failure);
    q->finishStep(Failure);
    if (connection)
        connection->logout();
}

int TaskWorkplaceConnect::stepShowPasswordDialog()
{
    if (!d->checkWorkplace())
        return Unknown;
    d->closeOperationDialog();
    UserPasswordRequest request;
    request.title = TranslatableText::fromString(d->displayName());
    // The broker's name for the session's user; the signed-in name when it sends none.
    request.userName = d->userName.isEmpty() ? d->loginName() : d->userName;
    const bool pin = d->isPkinitSupported();
    if (pin)
        request.prompt = TranslatableText(kContext, "PIN");
    setStepPending(true);
    QPointer<TaskWorkplaceConnect> self(this);
    auto answered = std::make_shared<bool>(false);
    QObject *dialog = AuthUi::instance()->askUserPassword(
        request, [self, pin, answered](int result, const QString &userName, const QString &secret) {
            *answered = true;
            if (!self || !self->isRunning() || self->currentStep() != ShowPasswordDialog)
                return;
            if (result != 1) {
                self->finishWithResult(Cancelled);
                self->finishStep(Cancelled);
                return;
            }
            // A smart-card authenticator asks for the card's PIN, not a password.
            self->d->password.clear();
            self->d->pin.clear();
            if (pin)
                self->d->pin = secret;
            else
                self->d->password = secret;
            self->d->userName = userName;
            self->finishStep(Success);
        });
    d->watchDialog(dialog, ShowPasswordDialog, answered);
    return Success;
}
