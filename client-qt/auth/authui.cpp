#include "auth/authui.h"

#include <QTimer>

#include <liblog/log.hpp>

namespace {
AuthUi *g_installed = nullptr;
}

AuthMessage AuthMessage::ok(int type, const TranslatableText &text, const TranslatableText &informative)
{
    AuthMessage m;
    m.type = type;
    m.text = text;
    m.informativeText = informative;
    m.buttons = {Ok};
    return m;
}

AuthMessage AuthMessage::yesNo(int type, const TranslatableText &text, const TranslatableText &informative,
                               bool yesFirst)
{
    AuthMessage m;
    m.type = type;
    m.text = text;
    m.informativeText = informative;
    m.buttons = yesFirst ? QList<int>{Yes, No} : QList<int>{No, Yes};
    return m;
}

AuthMessage AuthMessage::retryCancel(int type, const TranslatableText &text)
{
    AuthMessage m;
    m.type = type;
    m.text = text;
    m.buttons = {Retry, Cancel};
    return m;
}

AuthUi::~AuthUi() = default;

AuthUi *AuthUi::instance()
{
    static HeadlessAuthUi headless;
    return g_installed ? g_installed : &headless;
}

void AuthUi::setInstance(AuthUi *ui)
{
    g_installed = ui;
}

AuthHooks &AuthHooks::instance()
{
    static AuthHooks hooks;
    return hooks;
}

// Headless ----
// Answers arrive from the event loop, as a dialog's would.------------------------------------------------------------

QObject *HeadlessAuthUi::showMessage(const AuthMessage &message, std::function<void(int)> done)
{
    int answer = AuthMessage::Ok;
    for (int b : {int(AuthMessage::Cancel), int(AuthMessage::No), int(AuthMessage::Ok)}) {
        if (message.buttons.contains(b)) {
            answer = b;
            break;
        }
    }
    KSTV_LOGT(LOG_WARNING, QStringLiteral("No window to show the message [%1] [%2]; answered 0x%3")
                               .arg(message.text.untranslated(), message.informativeText.untranslated())
                               .arg(answer, 0, 16));
    if (done)
        QTimer::singleShot(0, [done, answer] { done(answer); });
    return nullptr;
}

QObject *HeadlessAuthUi::askCredentials(const CredentialsRequest &request,
                                        std::function<void(int, const CredentialsAnswer &)> done)
{
    KSTV_LOGT(LOG_WARNING, QStringLiteral("No window to ask for the credentials of %1; cancelled").arg(request.address));
    if (done)
        QTimer::singleShot(0, [done] { done(0, CredentialsAnswer()); });
    return nullptr;
}

QObject *HeadlessAuthUi::askOneTimeCode(const TranslatableText &, const TranslatableText &,
                                        std::function<void(int, const QString &)> done)
{
    KSTV_LOGT(LOG_WARNING, QStringLiteral("No window to ask for a one-time code; cancelled"));
    if (done)
        QTimer::singleShot(0, [done] { done(0, QString()); });
    return nullptr;
}

QObject *HeadlessAuthUi::askUserPassword(const UserPasswordRequest &request,
                                         std::function<void(int, const QString &, const QString &)> done)
{
    KSTV_LOGT(LOG_WARNING, QStringLiteral("No window to ask for the password of %1; cancelled").arg(request.userName));
    if (done)
        QTimer::singleShot(0, [done] { done(0, QString(), QString()); });
    return nullptr;
}

QObject *HeadlessAuthUi::showProgress(const TranslatableText &, const TranslatableText &, std::function<void()>)
{
    return nullptr;
}

void HeadlessAuthUi::setProgressText(QObject *, const TranslatableText &) {}

void HeadlessAuthUi::closeProgress(QObject *) {}

void HeadlessAuthUi::showServerInfo(const ServerInfoRecord &info)
{
    KSTV_LOGT(LOG_INFO, QStringLiteral("Connection details: farm [%1] address [%2] FQDN [%3] portal [%4] IP [%5]")
                            .arg(info.farmName, info.serverAddress, info.fqdn, info.portalName, info.ipAddress));
}

void HeadlessAuthUi::switchToServer(Server *) {}

void HeadlessAuthUi::showSessionEnded()
{
    KSTV_LOGT(LOG_INFO, QStringLiteral("Your session has ended."));
}

namespace {
/** No window: every page is answered with Cancel, so a sign-in never hangs. */
class HeadlessSmartcardUi : public SmartcardUi
{
public:
    void setServerName(const QString &) override {}
    void showInsertTokenPage() override { refuse(); }
    void showPinPage() override { refuse(); }
    void setTokens(const QStringList &names) override
    {
        if (!names.isEmpty())
            emit smartcardChanged(0);
    }
    void setUsers(const QStringList &) override {}
    void setInputEnabled(bool) override {}
    void setErrorText(const TranslatableText &) override {}

private:
    void refuse()
    {
        KSTV_LOGT(LOG_WARNING, QStringLiteral("No window to show the smart-card dialog; answered Cancel"));
        QTimer::singleShot(0, this, [this] { emit rejected(); });
    }
};
} // namespace

SmartcardUi *AuthUi::createSmartcardDialog()
{
    return new HeadlessSmartcardUi();
}
