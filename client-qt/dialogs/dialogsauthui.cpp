#include "dialogs/dialogsauthui.h"

#include "dialogs/messagebox.h"
#include "dialogs/operationdialog.h"
#include "dialogs/otpdialog.h"
#include "dialogs/serverconnectiondialog.h"
#include "dialogs/serverinfodialog.h"
#include "dialogs/smartcarddialog.h"
#include "mainwindow/clientmainwindow.h"

#include <QByteArrayList>
#include <QPointer>

#include <memory>

namespace {

QWidget *dialogParent()
{
    return ClientMainWindow::instance();
}

/** Calls @p done once, on the dialog's first finished(). */
template <class D, class F>
void answerOnce(D *dialog, F handler)
{
    auto answered = std::make_shared<bool>(false);
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, handler, answered](int result) {
        if (*answered)
            return;
        *answered = true;
        handler(dialog, result);
    });
}

QByteArrayList utf8List(const QStringList &names)
{
    QByteArrayList out;
    out.reserve(names.size());
    for (const QString &n : names)
        out << n.toUtf8();
    return out;
}

/** The smart-card dialog behind SmartcardUi; owns the dialog. */
class DialogSmartcardUi : public SmartcardUi
{
public:
    DialogSmartcardUi() : m_dialog(new SmartcardDialog(dialogParent()))
    {
        // Kept across pages until this adapter goes; Cancel only hides it.
        m_dialog->setAttribute(Qt::WA_DeleteOnClose, false);
        connect(m_dialog, &SmartcardDialog::tokenPluggedIn, this, &SmartcardUi::tokenPluggedIn);
        connect(m_dialog, &SmartcardDialog::smartcardChanged, this, &SmartcardUi::smartcardChanged);
        connect(m_dialog, &SmartcardDialog::userPin, this, &SmartcardUi::userPin);
        connect(m_dialog, &QDialog::rejected, this, &SmartcardUi::rejected);
    }
    ~DialogSmartcardUi() override { delete m_dialog.data(); }

    void setServerName(const QString &serverUrl) override
    {
        if (m_dialog)
            m_dialog->setServerName(serverUrl);
    }
    void showInsertTokenPage() override
    {
        if (m_dialog)
            m_dialog->showInsertTokenPage();
    }
    void showPinPage() override
    {
        if (m_dialog)
            m_dialog->showPinPage();
    }
    void setTokens(const QStringList &names) override
    {
        if (m_dialog)
            m_dialog->setTokens(utf8List(names));
    }
    void setUsers(const QStringList &names) override
    {
        if (m_dialog)
            m_dialog->setUsers(utf8List(names));
    }
    void setInputEnabled(bool enabled) override
    {
        if (m_dialog)
            m_dialog->setInputEnabled(enabled);
    }
    void setErrorText(const TranslatableText &text) override
    {
        if (m_dialog)
            m_dialog->setErrorText(text);
    }

private:
    QPointer<SmartcardDialog> m_dialog;
};

} // namespace

QObject *DialogsAuthUi::showMessage(const AuthMessage &message, std::function<void(int)> done)
{
    MessageParams params;
    params.type = message.type;
    params.title = message.title;
    params.text = message.text;
    params.informativeText = message.informativeText;
    params.buttons.clear();
    for (int b : message.buttons)
        params.buttons << MessageButton(b);
    if (params.buttons.isEmpty())
        params.buttons << MessageButton(int(AuthMessage::Ok));
    auto *box = new MessageBox(params, dialogParent());
    answerOnce(box, [done](MessageBox *, int result) {
        if (done)
            done(result);
    });
    box->openOrShow();
    return box;
}

QObject *DialogsAuthUi::askCredentials(const CredentialsRequest &request,
                                       std::function<void(int, const CredentialsAnswer &)> done)
{
    auto *dialog = new ServerConnectionDialog(dialogParent());
    if (!request.title.isEmpty())
        dialog->setTitle(request.title);
    dialog->setErrorInfoVisible(request.errorInfoVisible);
    dialog->setAddress(request.address);
    dialog->setAuths(request.auths, request.currentAuth);
    dialog->setServerVersion(request.serverVersion);
    dialog->setServerId(request.serverId);
    dialog->setLogin(request.login);
    dialog->setPassword(request.password);
    dialog->setPassType(request.passType);
    dialog->setErrorText(request.errorText);
    answerOnce(dialog, [done](ServerConnectionDialog *d, int result) {
        CredentialsAnswer answer;
        if (result == QDialog::Accepted) {
            answer.auth = d->auth();
            answer.login = d->login().trimmed();
            answer.password = d->password();
            answer.passType = d->passType();
            answer.otp = d->otp().trimmed();
        }
        if (done)
            done(result, answer);
    });
    dialog->openOrShow();
    return dialog;
}

QObject *DialogsAuthUi::askOneTimeCode(const TranslatableText &title, const TranslatableText &message,
                                       std::function<void(int, const QString &)> done)
{
    auto *dialog = new OTPDialog(dialogParent());
    if (!title.isEmpty())
        dialog->setTitle(title);
    if (!message.isEmpty())
        dialog->setMessage(message);
    answerOnce(dialog, [done](OTPDialog *d, int result) {
        const QString code = result == QDialog::Accepted ? d->otp().trimmed() : QString();
        if (done)
            done(result, code);
    });
    dialog->openOrShow();
    return dialog;
}

QObject *DialogsAuthUi::askUserPassword(const UserPasswordRequest &request,
                                        std::function<void(int, const QString &, const QString &)> done)
{
    auto *dialog = new UserPasswordDialog(dialogParent());
    if (!request.title.isEmpty())
        dialog->setTitle(request.title);
    dialog->setUserName(request.userName);
    if (!request.prompt.isEmpty())
        dialog->setMessage(request.prompt);
    answerOnce(dialog, [done](UserPasswordDialog *d, int result) {
        const bool ok = result == QDialog::Accepted;
        if (done)
            done(result, ok ? d->userName() : QString(), ok ? d->password() : QString());
    });
    dialog->openOrShow();
    return dialog;
}

QObject *DialogsAuthUi::showProgress(const TranslatableText &title, const TranslatableText &text,
                                     std::function<void()> cancelled)
{
    auto *dialog = new OperationDialog(dialogParent());
    if (!title.isEmpty())
        dialog->setTitle(title);
    dialog->setText(text);
    if (cancelled)
        QObject::connect(dialog, &QDialog::rejected, dialog, [cancelled] { cancelled(); });
    dialog->openOrShow();
    return dialog;
}

void DialogsAuthUi::setProgressText(QObject *progress, const TranslatableText &text)
{
    if (auto *dialog = qobject_cast<OperationDialog *>(progress))
        dialog->setText(text);
}

void DialogsAuthUi::closeProgress(QObject *progress)
{
    if (auto *dialog = qobject_cast<OperationDialog *>(progress))
        dialog->accept();
}

void DialogsAuthUi::showServerInfo(const ServerInfoRecord &info)
{
    auto *dialog = new ServerInfoDialog(dialogParent());
    dialog->setFarmName(info.farmName);
    dialog->setServerAddress(info.serverAddress);
    dialog->setFqdn(info.fqdn);
    dialog->setPortalName(info.portalName);
    dialog->setIpAddress(info.ipAddress);
    dialog->openOrShow();
}

void DialogsAuthUi::switchToServer(Server *server)
{
    if (ClientMainWindow *window = ClientMainWindow::instance())
        window->switchToServer(server);
}

void DialogsAuthUi::showSessionEnded()
{
    ClientMainWindow::showSessionEnded();
}

SmartcardUi *DialogsAuthUi::createSmartcardDialog()
{
    return new DialogSmartcardUi;
}
