// The sign-in workflows' windows: the client's own dialogs and the main
// window behind the AuthUi seam.
#ifndef KSTV_DIALOGS_DIALOGSAUTHUI_H
#define KSTV_DIALOGS_DIALOGSAUTHUI_H

#include "auth/authui.h"

/**
 * Opens the real dialogs for the sign-in: each one is parented to the main
 * window, opened without blocking (window-modal) and answers once, from
 * QDialog::finished, through the workflow's `done` callback.
 */
class DialogsAuthUi : public AuthUi
{
public:
    QObject *showMessage(const AuthMessage &message, std::function<void(int)> done) override;
    QObject *askCredentials(const CredentialsRequest &request,
                            std::function<void(int, const CredentialsAnswer &)> done) override;
    QObject *askOneTimeCode(const TranslatableText &title, const TranslatableText &message,
                            std::function<void(int, const QString &)> done) override;
    QObject *askUserPassword(const UserPasswordRequest &request,
                             std::function<void(int, const QString &, const QString &)> done) override;
    QObject *showProgress(const TranslatableText &title, const TranslatableText &text,
                          std::function<void()> cancelled) override;
    void setProgressText(QObject *progress, const TranslatableText &text) override;
    void closeProgress(QObject *progress) override;
    void showServerInfo(const ServerInfoRecord &info) override;
    void switchToServer(Server *server) override;
    void showSessionEnded() override;
    SmartcardUi *createSmartcardDialog() override;
};

#endif
