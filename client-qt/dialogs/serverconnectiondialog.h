#ifndef KSTV_DIALOGS_SERVERCONNECTIONDIALOG_H
#define KSTV_DIALOGS_SERVERCONNECTIONDIALOG_H

#include "core/serverauth.h"
#include "dialogs/dialog.h"

#include <QList>
#include <QLabel>
#include <QPointer>

#include <QPushButton>
namespace Ui { class ServerConnectionDialog; }

/**
 * Signing in to one broker: address (read only), authenticator, and for it
 * either login, password type, password (and the one-time code where the
 * authenticator wants it in the same step), or a picture when nothing has
 * to be typed (Kerberos, smart card). OK is enabled only when the input is
 * complete for the chosen authenticator.
 *
 * Fill with setErrorInfoVisible, setAddress, setAuths, setServerVersion,
 * setServerId, setLogin, setPassword, setPassType, setErrorText; open with
 * openOrShow; on finished(QDialog::Accepted) read auth(), login(),
 * password(), passType() and otp().
 */
class ServerConnectionDialog : public Dialog
{
    Q_OBJECT
public:
    explicit ServerConnectionDialog(QWidget *parent = nullptr);
    ~ServerConnectionDialog() override;

    void setAddress(const QString &address);
    void setAuths(const QList<ServerAuth> &auths, const QString &current);
    void setServerVersion(const QString &version);
    void setServerId(const QString &id);
    void setLogin(const QString &login);
    /** Kept exactly as given. */
    void setPassword(const QString &password);
    void setPassType(int type);
    void setErrorInfoVisible(bool visible);
    void setErrorText(const TranslatableText &text);

    QString auth() const;
    /** Trimmed; a warning is logged when trimming changed it. */
    QString login() const;
    /** Exactly as typed. */
    QString password() const;
    int passType() const;
    /** The trimmed one-time code where the authenticator asks for it here, else empty. */
    QString otp() const;

    QPushButton *okButton() const { return m_ok; }
    /** Says what is missing while OK is disabled; hidden otherwise. */
    QLabel *okHint() const { return m_okHint; }

public Q_SLOTS:
    void retranslate() override;
    void updateStyle() override;
    void updateOkButton();
    void onPassTypeUpdated(int type);

private:
    ServerAuth currentAuth(bool *present = nullptr) const;
    bool otpHere() const;
    void onAuthChanged();
    void applyEnablingRule();
    void applyFocusRule();
    void drawCredentialPicture();
    void refit();
    TranslatableText missingInput(bool *enabled) const;

    Ui::ServerConnectionDialog *m_ui;
    QPointer<QPushButton> m_ok;
    QPointer<QPushButton> m_cancel;
    QPointer<PropertyTranslator> m_errorInfoTr;
    QPointer<PropertyTranslator> m_authLabelTr;
    QPointer<PropertyTranslator> m_loginLabelTr;
    QPointer<PropertyTranslator> m_passwordLabelTr;
    QPointer<QLabel> m_okHint;
    QString m_serverVersion;
    QString m_serverId;
    QString m_pictureName;
    bool m_noTypedCredentials = false;
};

#endif
