#include "dialogs/otpdialog.h"

#include "core/propertytranslator.h"
#include "dialogs/editcontrollers.h"
#include "ui_otpdialog.h"
#include "ui_userpassworddialog.h"

#include <QPushButton>

namespace {

QPushButton *addButton(QDialogButtonBox *box, int standard, QDialogButtonBox::ButtonRole role)
{
    auto *b = new QPushButton;
    new PropertyTranslator(b, QStringLiteral("text"), StandardButtonsRetranslator::buttonText(standard));
    box->addButton(b, role);
    return b;
}

} // namespace

OTPDialog::OTPDialog(QWidget *parent) : Dialog(parent), m_ui(new Ui::OTPDialog)
{
    setAttribute(Qt::WA_DeleteOnClose);
    m_ui->setupUi(this);
    new PasswordEditController(m_ui->passwordLineEdit);
    setTitle(TranslatableText::fromString(QString()));
    m_prompt = new PropertyTranslator(m_ui->passwordLabel, QStringLiteral("text"), TranslatableText());
    m_ok = addButton(m_ui->buttonBox, QDialogButtonBox::Ok, QDialogButtonBox::AcceptRole);
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
    QPushButton *cancel = addButton(m_ui->buttonBox, QDialogButtonBox::Cancel, QDialogButtonBox::RejectRole);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_ui->passwordLineEdit, &QLineEdit::textChanged, this, &OTPDialog::updateOkButton);
    updateOkButton();
    StyleInterface::updateStyle();
    setMessage(TranslatableText("OTPDialog", "Please enter the OTP"));
}

OTPDialog::~OTPDialog()
{
    delete m_ui;
}

void OTPDialog::setMessage(const TranslatableText &message)
{
    if (m_prompt)
        m_prompt->setText(message);
    Dialog::refit(this);
}

QString OTPDialog::otp() const
{
    return m_ui->passwordLineEdit->text();
}

void OTPDialog::setOtp(const QString &otp)
{
    m_ui->passwordLineEdit->setText(otp.trimmed());
}

void OTPDialog::updateOkButton()
{
    if (m_ok)
        m_ok->setEnabled(!m_ui->passwordLineEdit->text().isEmpty());
}

void OTPDialog::retranslate()
{
    m_ui->retranslateUi(this);
    setTitle(title());
}

UserPasswordDialog::UserPasswordDialog(QWidget *parent) : Dialog(parent), m_ui(new Ui::UserPasswordDialog)
{
    setAttribute(Qt::WA_DeleteOnClose);
    m_ui->setupUi(this);
    new PasswordEditController(m_ui->passwordLineEdit);
    setTitle(TranslatableText::fromString(QString()));
    m_prompt = new PropertyTranslator(m_ui->passwordLabel, QStringLiteral("text"), TranslatableText());
    m_prompt->setText(TranslatableText("UserPasswordDialog", "Password"));
    m_ok = addButton(m_ui->buttonBox, QDialogButtonBox::Ok, QDialogButtonBox::AcceptRole);
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
    QPushButton *cancel = addButton(m_ui->buttonBox, QDialogButtonBox::Cancel, QDialogButtonBox::RejectRole);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_ui->userLineEdit, &QLineEdit::textChanged, this, &UserPasswordDialog::updateOkButton);
    connect(m_ui->passwordLineEdit, &QLineEdit::textChanged, this, &UserPasswordDialog::updateOkButton);
    m_ui->userLineEdit->setEnabled(false);
    m_ui->passwordLineEdit->setFocus(Qt::OtherFocusReason);
    updateOkButton();
    StyleInterface::updateStyle();
    Dialog::refit(this);
}

UserPasswordDialog::~UserPasswordDialog()
{
    delete m_ui;
}

void UserPasswordDialog::setUserName(const QString &name)
{
    m_ui->userLineEdit->setText(name.trimmed());
    // A known name is shown, not edited. Without one the user types it:
    // a fixed empty field would keep OK disabled for good.
    const bool known = !m_ui->userLineEdit->text().isEmpty();
    m_ui->userLineEdit->setEnabled(!known);
    if (known)
        m_ui->passwordLineEdit->setFocus(Qt::OtherFocusReason);
    else
        m_ui->userLineEdit->setFocus(Qt::OtherFocusReason);
}

void UserPasswordDialog::setMessage(const TranslatableText &message)
{
    m_prompt->setText(message);
}

QString UserPasswordDialog::userName() const
{
    return m_ui->userLineEdit->text().trimmed();
}

QString UserPasswordDialog::password() const
{
    return m_ui->passwordLineEdit->text();
}

void UserPasswordDialog::setPassword(const QString &password)
{
    m_ui->passwordLineEdit->setText(password);
}

void UserPasswordDialog::updateOkButton()
{
    if (m_ok)
        m_ok->setEnabled(!userName().isEmpty() && !password().isEmpty());
}

void UserPasswordDialog::retranslate()
{
    m_ui->retranslateUi(this);
    setTitle(title());
}
