#ifndef KSTV_DIALOGS_OTPDIALOG_H
#define KSTV_DIALOGS_OTPDIALOG_H

#include "dialogs/dialog.h"

#include <QPointer>

#include <QPushButton>
namespace Ui { class OTPDialog; }
namespace Ui { class UserPasswordDialog; }

/**
 * Asks for a one-time code. setTitle, setMessage (optional), openOrShow;
 * on finished(QDialog::Accepted) read otp(), exactly as typed.
 */
class OTPDialog : public Dialog
{
    Q_OBJECT
public:
    explicit OTPDialog(QWidget *parent = nullptr);
    ~OTPDialog() override;

    void setMessage(const TranslatableText &message);
    QString otp() const;
    void setOtp(const QString &otp);
    QPushButton *okButton() const { return m_ok; }

public Q_SLOTS:
    void retranslate() override;

private:
    void updateOkButton();

    Ui::OTPDialog *m_ui;
    QPointer<QPushButton> m_ok;
    QPointer<PropertyTranslator> m_prompt;
};

/**
 * Asks for the password (or smart-card PIN) a workplace needs; the user
 * name is shown, not edited (typed only when none is known). setTitle, setUserName, setMessage (optional),
 * openOrShow; on accepted() read password() and userName(). The password
 * is handed over exactly as typed.
 */
class UserPasswordDialog : public Dialog
{
    Q_OBJECT
public:
    explicit UserPasswordDialog(QWidget *parent = nullptr);
    ~UserPasswordDialog() override;

    void setUserName(const QString &name);
    void setMessage(const TranslatableText &message);
    /** Trimmed. */
    QString userName() const;
    /** Exactly as typed: blanks can belong to a password or PIN. */
    QString password() const;
    void setPassword(const QString &password);
    QPushButton *okButton() const { return m_ok; }

public Q_SLOTS:
    void retranslate() override;

private:
    void updateOkButton();

    Ui::UserPasswordDialog *m_ui;
    QPointer<QPushButton> m_ok;
    PropertyTranslator *m_prompt;
};

#endif
