#include "auth/tasksmartcardauth.h"

#include "auth/authui.h"
#include "auth/backgroundcall.h"
#include "tasks/taskownedobjects.h"
#include "tasks/taskrequestpkinitfinalize.h"
#include "tasks/taskrequestpkinitlogin.h"

#include <tokenlib/tokenlib.h>

#include <QPointer>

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

void wipe(std::string &secret)
{
    volatile char *bytes = secret.empty() ? nullptr : &secret[0];
    for (size_t i = 0; i < secret.size(); ++i)
        bytes[i] = '\0';
    secret.clear();
}

/** The task's token library, made on the token thread by its first call. */
class TokenHolder
{
public:
    TokenUtil::TokenLib &lib()
    {
        if (!m_lib)
            m_lib = std::make_unique<TokenUtil::TokenLib>();
        return *m_lib;
    }

private:
    std::unique_ptr<TokenUtil::TokenLib> m_lib;
};

} // namespace

class TaskSmartcardAuth::Private
{
public:
    explicit Private(TaskSmartcardAuth *q) : q(q) {}

    TaskSmartcardAuth *q;
    // The token library lives on the token thread: made there by the first
    // call, used only there, and released there when the task goes.
    std::shared_ptr<TokenHolder> tokens = std::make_shared<TokenHolder>();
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
    bool checkingPin = false;
    int tokenChanges = 0;  // listings of a token picked in the dialog still running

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

    /** Runs @p work with the token library on the token thread; @p done gets its result here. */
    template <typename R>
    void onTokenThread(std::function<R(TokenUtil::TokenLib &)> work, std::function<void(R)> done)
    {
        std::shared_ptr<TokenHolder> holder = tokens;
        BackgroundCall::run<R>(
            BackgroundCall::tokenPool(), q, [holder, work] { return work(holder->lib()); }, std::move(done));
    }

    /** Lists the tokens; @p done gets true when there is one at least. */
    void enumerateTokens(std::function<void(bool)> done)
    {
        onTokenThread<bool>(
            [](TokenUtil::TokenLib &lib) {
                unsigned count = 0;
                return lib.enumerateTokens(count) == TokenUtil::Success;
            },
            std::move(done));
    }

    void onTokenPluggedIn()
    {
        QPointer<TaskSmartcardAuth> self(q);
        enumerateTokens([this, self](bool found) {
            if (!self || !q->isRunning() || q->currentStep() != CheckSmartcardPluggedIn)
                return;
            if (!found) {
                q->logStep(QStringLiteral("Attempt to find any smartcard in system failed"), 16);
                return;
            }
            disconnectDialog();
            q->finishStep(Success);
        });
    }

    enum class PreCheck { Passed, Unusable, NoCertificates };

    /** The pre-check of the token list (on the token thread). */
    static PreCheck checkTokens(TokenUtil::TokenLib &lib, const std::vector<std::string> &names)
    {
        if (names.size() >= 2) {
            for (const std::string &name : names) {
                if (name != names.front())
                    return PreCheck::Passed;
            }
        }
        std::vector<size_t> usable;
        for (size_t i = 0; i < names.size(); ++i) {
            if (lib.isTokenUsable(i))
                usable.push_back(i);
        }
        if (usable.empty())
            return PreCheck::Unusable;
        for (size_t i : usable) {
            int count = 0;
            lib.setCurrentToken(i);
            if (lib.enumerateCertificates(count) == TokenUtil::Success && count > 0)
                return PreCheck::Passed;
        }
        return PreCheck::NoCertificates;
    }

    struct TokenChoice {
        bool usable = false;
        std::vector<std::string> users;
    };

    void onSmartcardChanged(int num)
    {
        if (!dialog)
            return;
        // Nothing can be typed until the chosen token's certificates are known.
        dialog->setInputEnabled(false);
        ++tokenChanges;
        QPointer<TaskSmartcardAuth> self(q);
        onTokenThread<TokenChoice>(
            [num](TokenUtil::TokenLib &lib) {
                TokenChoice choice;
                if (num < 0 || !lib.isTokenUsable(size_t(num)))
                    return choice;
                choice.usable = true;
                lib.setCurrentToken(size_t(num));
                lib.certificateUserNames(choice.users);
                return choice;
            },
            [this, self](TokenChoice choice) {
                if (!self)
                    return;
                --tokenChanges;
                if (!dialog || tokenChanges > 0)
                    return;  // a later choice is on its way
                if (!choice.usable) {
                    dialog->setInputEnabled(false);
                    dialog->setErrorText(unusableText());
                    return;
                }
                dialog->setInputEnabled(true);
                QStringList list;
                userNames.clear();
                for (const std::string &name : choice.users) {
                    list << QString::fromUtf8(name.data(), int(name.size()));
                    userNames << QByteArray(name.data(), int(name.size()));
                }
                dialog->setUsers(list);
                dialog->setErrorText(list.isEmpty() ? noCertificatesText()
                                                    : TranslatableText::fromString(QStringLiteral("\n")));
            });
    }

    struct PinCheck {
        bool certificateRefused = false;
        int code = TokenUtil::Failed;
        std::string description;
        int derCode = TokenUtil::Failed;
        std::vector<unsigned char> der;
    };

    void onUserPin(const QString &typed, int certNumber)
    {
        if (checkingPin)
            return;  // the card is still checking the previous PIN
        checkingPin = true;
        auto pinBytes = std::make_shared<QByteArray>(typed.toUtf8());
        QString entered = typed;
        QPointer<TaskSmartcardAuth> self(q);
        onTokenThread<PinCheck>(
            [pinBytes, certNumber](TokenUtil::TokenLib &lib) {
                PinCheck check;
                if (certNumber < 0 || lib.setCertNumber(size_t(certNumber)) != TokenUtil::Success) {
                    check.certificateRefused = true;
                    wipe(*pinBytes);
                    return check;
                }
                std::string pin(pinBytes->constData(), size_t(pinBytes->size()));
                wipe(*pinBytes);
                lib.setUserPin(pin);
                wipe(pin);
                check.code = lib.login();
                if (check.code == TokenUtil::Success) {
                    check.description = lib.tokenDescription();
                    check.derCode = lib.certificateDer(check.der);
                }
                return check;
            },
            [this, self, entered, certNumber](PinCheck check) mutable {
                if (self)
                    checkingPin = false;
                if (!self || !q->isRunning() || q->currentStep() != RequestUserPin) {
                    wipe(entered);
                    return;
                }
                onLoginDone(check, entered, certNumber);
                wipe(entered);
            });
    }

    void onLoginDone(const PinCheck &check, const QString &entered, int certNumber)
    {
        if (check.certificateRefused) {
            q->logStep(QStringLiteral("Try to set certificate num %1 failed").arg(certNumber), 16);
            q->terminate(AuthFailed);
            return;
        }
        if (check.code != TokenUtil::Success) {
            q->logStep(QStringLiteral("Attempt to logon in smartcard failed"), 16);
            TranslatableText text = TSA("System error.");
            if (check.code == TokenUtil::WrongPin) {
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
        smartcardName = QString::fromUtf8(check.description.data(), int(check.description.size()));
        q->logStep(QStringLiteral("Used smartcard name = %1").arg(smartcardName), 1024);
        q->logStep(QStringLiteral("Logon to smartcard successed"), 1024);
        disconnectDialog();
        if (check.derCode != TokenUtil::Success) {
            q->logStep(QStringLiteral("Attempt to extract PEM certificate from smartcard failed"), 16);
            q->terminate(AuthFailed);
            return;
        }
        certificate = QString::fromLatin1(
            QByteArray(reinterpret_cast<const char *>(check.der.data()), int(check.der.size())).toBase64());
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
    // The token library goes on the token thread, after any call still running there.
    BackgroundCall::tokenPool()->start([tokens = std::move(d->tokens)]() mutable { tokens.reset(); });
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
    setStepPending(true);
    QPointer<TaskSmartcardAuth> self(this);
    d->enumerateTokens([this, self](bool found) {
        if (!self || !isRunning() || currentStep() != CheckSmartcardPluggedIn)
            return;
        if (found) {
            finishStep(Success);
            return;
        }
        logStep(QStringLiteral("Attempt to find any smartcard in system failed"), 16);
        if (!d->dialog) {
            terminate(Cancelled);
            return;
        }
        d->dialog->showInsertTokenPage();
        connect(d->dialog, &SmartcardUi::tokenPluggedIn, this, [this] { d->onTokenPluggedIn(); });
        connect(d->dialog, &SmartcardUi::rejected, this, [this] { terminate(Cancelled); });
    });
    return Success;
}

namespace {
struct TokenList {
    std::vector<std::string> names;
    int check = 0;  // Private::PreCheck
};
} // namespace

int TaskSmartcardAuth::stepGetCertificates()
{
    setStepPending(true);
    QPointer<TaskSmartcardAuth> self(this);
    d->onTokenThread<TokenList>(
        [](TokenUtil::TokenLib &lib) {
            TokenList list;
            list.names = lib.tokenNames();
            list.check = int(Private::checkTokens(lib, list.names));
            return list;
        },
        [this, self](TokenList list) {
            if (!self || !isRunning() || currentStep() != GetCertificates)
                return;
            KSTV_LOG(LOG_DEBUG, "Found smartcards : ");
            for (const std::string &name : list.names)
                KSTV_LOG(LOG_DEBUG, "%s ", name.c_str());
            switch (Private::PreCheck(list.check)) {
            case Private::PreCheck::Unusable:
                logStep(QStringLiteral("Current smartcard is unsupported"), 16);
                d->showFatalMessage(unusableText());
                return;
            case Private::PreCheck::NoCertificates:
                logStep(QStringLiteral("No certificates on smartcard found"), 16);
                d->showFatalMessage(noCertificatesText());
                return;
            case Private::PreCheck::Passed:
                break;
            }
            if (!d->dialog) {
                terminate(Cancelled);
                return;
            }
            d->dialog->showPinPage();
            // Connected for as long as the dialog lives; not removed with the others.
            QPointer<TaskSmartcardAuth> guard(this);
            connect(d->dialog, &SmartcardUi::smartcardChanged, d->dialog, [guard](int num) {
                if (guard)
                    guard->d->onSmartcardChanged(num);
            });
            QStringList names;
            for (const std::string &name : list.names)
                names << QString::fromUtf8(name.data(), int(name.size()));
            d->dialog->setTokens(names);
            finishStep(Success);
        });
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

namespace {
struct Signing {
    int code = 0;
    std::vector<unsigned char> signature;
    std::string driverPath;
};
} // namespace

int TaskSmartcardAuth::stepSendSignedData()
{
    const QByteArray data = QByteArray::fromBase64(d->dataToSign.toLatin1());
    setStepPending(true);
    QPointer<TaskSmartcardAuth> self(this);
    d->onTokenThread<Signing>(
        [data](TokenUtil::TokenLib &lib) {
            Signing s;
            s.code = lib.signPkinitData(reinterpret_cast<const unsigned char *>(data.constData()),
                                        unsigned(data.size()), s.signature);
            s.driverPath = lib.driverPath();
            return s;
        },
        [this, self](Signing s) {
            if (!self || !isRunning() || currentStep() != SendSignedData)
                return;
            if (s.code != TokenUtil::Success) {
                logStep(QStringLiteral("Attempt to sign data on smartcard failed"), 16);
                terminate(AuthFailed);
                return;
            }
            logStep(QStringLiteral("Signing data on smartcard successed"), 1024);
            const QString signed64 = QString::fromLatin1(
                QByteArray(reinterpret_cast<const char *>(s.signature.data()), int(s.signature.size())).toBase64());
            const QString driverPath = QString::fromUtf8(s.driverPath.data(), int(s.driverPath.size()));
            auto *request = new TaskRequestPkinitFinalize({d->auth.authMeta.pkinit_finalize, signed64, d->kdcReq});
            d->finalizeRequest = request;
            ownedObjects()->add(request);
            QPointer<TaskRequestPkinitFinalize> guard(request);
            connect(request, &Task::finished, this, [this, guard, driverPath](int result) {
                d->onRequestFinished(guard, result, guard && guard->isResponseEmpty(), SendSignedData,
                                     [this, guard, driverPath] {
                                         d->response = guard->response();
                                         d->driverPath = driverPath;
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
