#include "auth/tasksmartcardauth.h"

#include "auth/authui.h"
#include "tasks/taskownedobjects.h"
#include "tasks/taskrequestpkinitfinalize.h"
#include "tasks/taskrequestpkinitlogin.h"

#include <tokenlib/tokenlib.h>

#include <QPointer>
#include <QThread>

#include <liblog/log.hpp>

#include <functional>

#define TSA(text) TranslatableText("TaskSmartcardAuth", QT_TRANSLATE_NOOP("TaskSmartcardAuth", text))

namespace {

TranslatableText unusableText()
{
    return TSA("This smart card can not be used for remote access. \nPlease try another one.");
}

TranslatableText noCertificatesText() { return TSA("Failed to load certificates.\n"); }

void wipe(QString &secret)
{
    secret.fill(QLatin1Char('\0'));
    secret.clear();
}

void wipe(QByteArray &secret)
{
    secret.fill('\0');
    secret.clear();
}

} // namespace

class TaskSmartcardAuth::Private
{
public:
    explicit Private(TaskSmartcardAuth *q) : q(q) {}

    TaskSmartcardAuth *q;
    TokenUtil::TokenLib tokenLib;
    QPointer<SmartcardUi> dialog;
    QPointer<TaskRequestPkinitLogin> loginRequest;
    QPointer<TaskRequestPkinitFinalize> finalizeRequest;
    QString serverUrl;
    ServerAuth auth;
    QList<QByteArray> userNames;
    QString certificate;
    QString userName;
    QString dataToSign;
    QString kdcReq;
    QString response;
    QString smartcardName;
    QString pin;
    QString driverPath;
    AuthMessage errorMessage;
    QThread *worker = nullptr;
    int workerResult = 0;

    bool setErrorMessage(const TranslatableText &text, const QList<int> &buttons = {})
    {
        AuthMessage message;
        message.type = AuthMessage::Critical;
        message.title = TranslatableText("TaskSmartcardAuth", QT_TRANSLATE_NOOP("TaskSmartcardAuth", "Connecting to %1"),
                                         {TranslatableText::fromString(serverUrl)});
        message.text = text;
        message.buttons = buttons.isEmpty() ? QList<int>{AuthMessage::Retry, AuthMessage::Cancel} : buttons;
        if (text.translated().isEmpty())
            return false;
        errorMessage = message;
        return true;
    }

    void showFatalMessage(const TranslatableText &text)
    {
        setErrorMessage(text, {AuthMessage::Close});
        QPointer<TaskSmartcardAuth> self(q);
        q->ownedObjects()->add(AuthUi::instance()->showMessage(errorMessage, [self](int) {
            if (self && self->isRunning())
                self->terminate(Failure);
        }));
        q->setStepPending(true);
    }

    void disconnectDialog()
    {
        if (dialog)
            QObject::disconnect(dialog, nullptr, q, nullptr);
    }

    /** Runs @p work on a worker thread; @p done gets its result back on the task's thread. */
    void runOffThread(std::function<int()> work, std::function<void(int)> done)
    {
        QThread *thread = QThread::create([this, work] { workerResult = work(); });
        worker = thread;
        QObject::connect(thread, &QThread::finished, q, [this, thread, done] {
            worker = nullptr;
            thread->deleteLater();
            done(workerResult);
        });
        thread->start();
    }

    void onTokenPluggedIn()
    {
        unsigned count = 0;
        if (tokenLib.enumerateTokens(count) != TokenUtil::Success) {
            q->logStep(QStringLiteral("Attempt to find any smartcard in system failed"), 16);
            return;
        }
        disconnectDialog();
        q->finishStep(Success);
    }

    bool checkTokens(const std::vector<std::string> &names)
    {
        if (names.size() >= 2) {
            for (const std::string &name : names) {
                if (name != names.front())
                    return true;
            }
        }
        QList<size_t> usable;
        for (size_t i = 0; i < names.size(); ++i) {
            if (tokenLib.isTokenUsable(i))
                usable << i;
        }
        if (usable.isEmpty()) {
            q->logStep(QStringLiteral("Current smartcard is unsupported"), 16);
            showFatalMessage(unusableText());
            return false;
        }
        for (size_t i : usable) {
            int count = 0;
            tokenLib.setCurrentToken(i);
            if (tokenLib.enumerateCertificates(count) == TokenUtil::Success && count > 0)
                return true;
        }
        q->logStep(QStringLiteral("No certificates on smartcard found"), 16);
        showFatalMessage(noCertificatesText());
        return false;
    }

    void onSmartcardChanged(int num)
    {
        if (!dialog)
            return;
        if (num < 0 || !tokenLib.isTokenUsable(size_t(num))) {
            dialog->setInputEnabled(false);
            dialog->setErrorText(unusableText());
            return;
        }
        dialog->setInputEnabled(true);
        tokenLib.setCurrentToken(size_t(num));
        std::vector<std::string> names;
        tokenLib.certificateUserNames(names);
        QStringList list;
        userNames.clear();
        for (const std::string &name : names) {
            list << QString::fromUtf8(name.data(), int(name.size()));
            userNames << QByteArray(name.data(), int(name.size()));
        }
        dialog->setUsers(list);
        dialog->setErrorText(list.isEmpty() ? noCertificatesText()
                                            : TranslatableText::fromString(QStringLiteral("\n")));
    }

    void onUserPin(const QString &typed, int certNumber)
    {
        if (worker)
            return;  // the card is still checking the previous PIN
        if (certNumber < 0 || tokenLib.setCertNumber(size_t(certNumber)) != TokenUtil::Success) {
            q->logStep(QStringLiteral("Try to set certificate num %1 failed").arg(certNumber), 16);
            q->terminate(AuthFailed);
            return;
        }
        QByteArray bytes = typed.toUtf8();
        tokenLib.setUserPin(std::string(bytes.constData(), size_t(bytes.size())));
        wipe(bytes);
        QString entered = typed;
        QPointer<TaskSmartcardAuth> self(q);
        runOffThread([this] { return tokenLib.login(); },
                     [this, self, entered, certNumber](int code) mutable {
                         if (!self || !q->isRunning() || q->currentStep() != RequestUserPin) {
                             wipe(entered);
                             return;
                         }
                         onLoginDone(code, entered, certNumber);
                         wipe(entered);
                     });
    }

    void onLoginDone(int code, const QString &entered, int certNumber)
    {
        if (code != TokenUtil::Success) {
            q->logStep(QStringLiteral("Attempt to logon in smartcard failed"), 16);
            TranslatableText text = TSA("System error.");
            if (code == TokenUtil::WrongPin) {
                q->logStep(QStringLiteral("Wrong PIN"), 16);
                text = TSA("Wrong PIN.");
            }
            setErrorMessage(text);
            QPointer<TaskSmartcardAuth> self(q);
            q->ownedObjects()->add(AuthUi::instance()->showMessage(errorMessage, [self](int button) {
                if (self)
                    self->onWrongPinMessageBoxFinished(button);
            }));
            return;
        }
        pin = entered;
        const std::string description = tokenLib.tokenDescription();
        smartcardName = QString::fromUtf8(description.data(), int(description.size()));
        q->logStep(QStringLiteral("Used smartcard name = %1").arg(smartcardName), 1024);
        q->logStep(QStringLiteral("Logon to smartcard successed"), 1024);
        disconnectDialog();
        std::vector<unsigned char> der;
        if (tokenLib.certificateDer(der) != TokenUtil::Success) {
            q->logStep(QStringLiteral("Attempt to extract PEM certificate from smartcard failed"), 16);
            q->terminate(AuthFailed);
            return;
        }
        certificate = QString::fromLatin1(
            QByteArray(reinterpret_cast<const char *>(der.data()), int(der.size())).toBase64());
        userName = certNumber < userNames.size() ? QString::fromUtf8(userNames.at(certNumber)) : QString();
        q->logStep(QStringLiteral("Read PEM certificate \"%1\" from smartcard successed").arg(userName), 1024);
        q->finishStep(Success);
    }

    /** Shared by both broker requests; @p incomplete: the reply lacks what the step needs. */
    void onRequestFinished(TaskNetworkRequest *request, int result, bool incomplete, int step,
                           const std::function<void()> &store)
    {
        if (!q->isRunning() || q->currentStep() != step)
            return;
        if (result == 0 || Task::isFailure(result) || !request) {
            const TranslatableText text = request ? request->errorText() : TranslatableText();
            if (setErrorMessage(text))
                q->prependSteps({ShowNetworkRequestError, step});
            else
                q->finishWithResult(Failure);
            q->finishStep(Failure);
            return;
        }
        if (incomplete) {
            setErrorMessage(TaskNetworkRequest::resultText(TaskNetworkRequest::ParseError));
            q->prependSteps({ShowNetworkRequestError, step});
            q->finishStep(Failure);
            return;
        }
        store();
        q->finishStep(Success);
    }
};

TaskSmartcardAuth::TaskSmartcardAuth(const Params &params) : d(new Private(this))
{
    d->dialog = AuthUi::instance()->createSmartcardDialog();
    if (d->dialog)
        ownedObjects()->add(d->dialog);
    d->setErrorMessage(TSA("System error."));
    d->serverUrl = params.serverUrl;
    d->auth = params.auth;
    if (d->dialog)
        d->dialog->setServerName(d->serverUrl);
}

TaskSmartcardAuth::~TaskSmartcardAuth()
{
    if (d->worker) {
        d->worker->wait();
        delete d->worker;
    }
    delete d->dialog.data();
    wipe(d->pin);
}

QList<int> TaskSmartcardAuth::steps() const
{
    return {CheckSmartcardPluggedIn, GetCertificates, RequestUserPin, SendCertificate, SendSignedData};
}

QString TaskSmartcardAuth::pkinitResponse() const { return d->response; }
QString TaskSmartcardAuth::userName() const { return d->userName; }
QString TaskSmartcardAuth::smartcardName() const { return d->smartcardName; }
QString TaskSmartcardAuth::pin() const { return d->pin; }
QString TaskSmartcardAuth::driverPath() const { return d->driverPath; }
bool TaskSmartcardAuth::isResultIncomplete() const { return d->response.isEmpty() || d->userName.isEmpty(); }

bool TaskSmartcardAuth::terminate(int result)
{
    d->disconnectDialog();
    return Task::terminate(result);
}

void TaskSmartcardAuth::onWrongPinMessageBoxFinished(int result)
{
    if (result != AuthMessage::Retry && isRunning())
        terminate(Cancelled);
}

int TaskSmartcardAuth::stepCheckSmartcardPluggedIn()
{
    unsigned count = 0;
    if (d->tokenLib.enumerateTokens(count) == TokenUtil::Success)
        return Success;
    logStep(QStringLiteral("Attempt to find any smartcard in system failed"), 16);
    if (!d->dialog) {
        terminate(Cancelled);
        return Cancelled;
    }
    d->dialog->showInsertTokenPage();
    connect(d->dialog, &SmartcardUi::tokenPluggedIn, this, [this] { d->onTokenPluggedIn(); });
    connect(d->dialog, &SmartcardUi::rejected, this, [this] { terminate(Cancelled); });
    setStepPending(true);
    return Success;
}

int TaskSmartcardAuth::stepGetCertificates()
{
    const std::vector<std::string> names = d->tokenLib.tokenNames();
    KSTV_LOG(LOG_DEBUG, "Found smartcards : ");
    for (const std::string &name : names)
        KSTV_LOG(LOG_DEBUG, "%s ", name.c_str());
    if (!d->checkTokens(names))
        return Failure;
    if (!d->dialog) {
        terminate(Cancelled);
        return Cancelled;
    }
    d->dialog->showPinPage();
    // Connected for as long as the dialog lives; not removed with the others.
    QPointer<TaskSmartcardAuth> self(this);
    connect(d->dialog, &SmartcardUi::smartcardChanged, d->dialog, [self](int num) {
        if (self)
            self->d->onSmartcardChanged(num);
    });
    QStringList list;
    for (const std::string &name : names)
        list << QString::fromUtf8(name.data(), int(name.size()));
    d->dialog->setTokens(list);
    return Success;
}

int TaskSmartcardAuth::stepRequestUserPin()
{
    if (!d->dialog) {
        terminate(Cancelled);
        return Cancelled;
    }
    connect(d->dialog, &SmartcardUi::userPin, this,
            [this](const QString &pin, int certNumber) { d->onUserPin(pin, certNumber); });
    connect(d->dialog, &SmartcardUi::rejected, this, [this] { terminate(Cancelled); });
    setStepPending(true);
    return Success;
}

int TaskSmartcardAuth::stepSendCertificate()
{
    auto *request = new TaskRequestPkinitLogin({d->auth.authMeta.pkinit_login, d->certificate, d->userName});
    d->loginRequest = request;
    ownedObjects()->add(request);
    QPointer<TaskRequestPkinitLogin> guard(request);
    connect(request, &Task::finished, this, [this, guard](int result) {
        d->onRequestFinished(guard, result, guard && guard->isResponseIncomplete(), SendCertificate, [this, guard] {
            d->dataToSign = guard->dataToSign();
            d->kdcReq = guard->kdcReq();
        });
    });
    setStepPending(true);
    request->execute();
    return Success;
}

int TaskSmartcardAuth::stepSendSignedData()
{
    const QByteArray data = QByteArray::fromBase64(d->dataToSign.toLatin1());
    setStepPending(true);
    auto signature = std::make_shared<std::vector<unsigned char>>();
    QPointer<TaskSmartcardAuth> self(this);
    d->runOffThread(
        [this, data, signature] {
            return d->tokenLib.signPkinitData(reinterpret_cast<const unsigned char *>(data.constData()),
                                              unsigned(data.size()), *signature);
        },
        [this, self, signature](int code) {
            if (!self || !isRunning() || currentStep() != SendSignedData)
                return;
            if (code != TokenUtil::Success) {
                logStep(QStringLiteral("Attempt to sign data on smartcard failed"), 16);
                terminate(AuthFailed);
                return;
            }
            logStep(QStringLiteral("Signing data on smartcard successed"), 1024);
            const QString signed64 = QString::fromLatin1(
                QByteArray(reinterpret_cast<const char *>(signature->data()), int(signature->size())).toBase64());
            auto *request = new TaskRequestPkinitFinalize({d->auth.authMeta.pkinit_finalize, signed64, d->kdcReq});
            d->finalizeRequest = request;
            ownedObjects()->add(request);
            QPointer<TaskRequestPkinitFinalize> guard(request);
            connect(request, &Task::finished, this, [this, guard](int result) {
                d->onRequestFinished(guard, result, guard && guard->isResponseEmpty(), SendSignedData, [this, guard] {
                    d->response = guard->response();
                    const std::string path = d->tokenLib.driverPath();
                    d->driverPath = QString::fromUtf8(path.data(), int(path.size()));
                });
            });
            request->execute();
        });
    return Success;
}

int TaskSmartcardAuth::stepShowNetworkRequestError()
{
    setStepPending(true);
    QPointer<TaskSmartcardAuth> self(this);
    ownedObjects()->add(AuthUi::instance()->showMessage(d->errorMessage, [self](int result) {
        if (!self || !self->isRunning() || self->currentStep() != ShowNetworkRequestError)
            return;
        if (result == AuthMessage::Retry) {
            self->finishStep(Success);
            return;
        }
        self->finishWithResult(Cancelled);
        self->finishStep(Cancelled);
    }));
    return Success;
}

void TaskSmartcardAuth::installHooks()
{
    AuthHooks &hooks = AuthHooks::instance();
    hooks.createSmartcardTask = [](const QString &serverUrl, const ServerAuth &auth) -> Task * {
        return new TaskSmartcardAuth({serverUrl, auth});
    };
    hooks.smartcardOutcome = [](Task *task, int result) {
        SmartcardOutcome outcome;
        auto *card = qobject_cast<TaskSmartcardAuth *>(task);
        outcome.authFailed = result == AuthFailed;
        if (!card)
            return outcome;
        outcome.incomplete = card->isResultIncomplete();
        outcome.userName = card->userName();
        outcome.smartcardName = card->smartcardName();
        outcome.pin = card->pin();
        outcome.driverPath = card->driverPath();
        outcome.pkinitResponse = card->pkinitResponse();
        return outcome;
    };
}
