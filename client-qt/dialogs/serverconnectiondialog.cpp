#include "dialogs/serverconnectiondialog.h"

#include "core/propertytranslator.h"
#include "dialogs/editcontrollers.h"
#include "dialogs/passtypes.h"
#include "ui_serverconnectiondialog.h"

#include <QAbstractItemView>
#include <QPushButton>
#include <QStandardItemModel>

#include <liblog/log.hpp>

namespace {

constexpr int KeyRole = Qt::UserRole + 1;
constexpr int RecordRole = Qt::UserRole + 2;
const char kContext[] = "ServerConnectionDialog";

TranslatableText tt(const char *source)
{
    return TranslatableText(kContext, source);
}

} // namespace

ServerConnectionDialog::ServerConnectionDialog(QWidget *parent)
    : Dialog(parent), m_ui(new Ui::ServerConnectionDialog)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setTitle(tt("Server Authentication"));
    m_ui->setupUi(this);
    m_errorInfoTr = new PropertyTranslator(m_ui->errorInfo, QStringLiteral("text"), TranslatableText());
    m_authLabelTr = new PropertyTranslator(m_ui->authLabel, QStringLiteral("text"), TranslatableText());
    m_loginLabelTr = new PropertyTranslator(m_ui->loginLabel, QStringLiteral("text"), TranslatableText());
    m_passwordLabelTr = new PropertyTranslator(m_ui->passwordLabel, QStringLiteral("text"), TranslatableText());

    m_ok = new QPushButton;
    new PropertyTranslator(m_ok, QStringLiteral("text"), StandardButtonsRetranslator::buttonText(QDialogButtonBox::Ok));
    m_ui->buttonBox->addButton(m_ok, QDialogButtonBox::AcceptRole);
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
    m_cancel = new QPushButton;
    new PropertyTranslator(m_cancel, QStringLiteral("text"),
                           StandardButtonsRetranslator::buttonText(QDialogButtonBox::Cancel));
    m_ui->buttonBox->addButton(m_cancel, QDialogButtonBox::RejectRole);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);

    // Labels name their fields for assistive technology; the one-time code's
    // label sits in a widget of its own, so the field is named directly.
    m_ui->addressLabel->setBuddy(m_ui->addressEdit);
    m_ui->authLabel->setBuddy(m_ui->authCombobox);
    m_ui->loginLabel->setBuddy(m_ui->loginEdit);
    m_ui->passTypeLabel->setBuddy(m_ui->passTypeCombobox);
    m_ui->passwordLabel->setBuddy(m_ui->passwordEdit);
    m_ui->OTPLabel->setBuddy(m_ui->OTPEdit);
    // A combo box would be named by its current entry.
    new PropertyTranslator(m_ui->OTPEdit, QStringLiteral("accessibleName"), tt("OTP"));
    new PropertyTranslator(m_ui->authCombobox, QStringLiteral("accessibleName"), tt("Authentication"));
    new PropertyTranslator(m_ui->passTypeCombobox, QStringLiteral("accessibleName"), tt("Password Type"));
    m_okHint = new QLabel(m_ui->content);
    m_okHint->setObjectName(QStringLiteral("okHint"));
    m_okHint->setWordWrap(true);
    m_okHint->setAlignment(Qt::AlignCenter);
    m_okHint->hide();
    m_ui->gridLayout_6->addWidget(m_okHint, 7, 0);

    new PasswordEditController(m_ui->passwordEdit);
    new PasswordEditController(m_ui->OTPEdit);
    Styles::setComboBoxItemDelegate(m_ui->authCombobox);
    Styles::setComboBoxItemDelegate(m_ui->passTypeCombobox);

    updateStyle();
    m_ui->errorLabel->hide();
    refit();
    setErrorText(TranslatableText());
    onAuthChanged();
    refit();

    connect(m_ui->authCombobox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &ServerConnectionDialog::onAuthChanged);
    connect(m_ui->loginEdit, &QLineEdit::textChanged, this, &ServerConnectionDialog::updateOkButton);
    connect(m_ui->passwordEdit, &QLineEdit::textChanged, this, &ServerConnectionDialog::updateOkButton);
    connect(m_ui->OTPEdit, &QLineEdit::textChanged, this, &ServerConnectionDialog::updateOkButton);
    connect(m_ui->authCombobox, &QComboBox::currentTextChanged, this, &ServerConnectionDialog::updateOkButton);
    connect(m_ui->passTypeCombobox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &ServerConnectionDialog::onPassTypeUpdated);
}

ServerConnectionDialog::~ServerConnectionDialog()
{
    delete m_ui;
}

ServerAuth ServerConnectionDialog::currentAuth(bool *present) const
{
    const QVariant v = m_ui->authCombobox->currentData(RecordRole);
    if (present)
        *present = v.canConvert<ServerAuth>() && m_ui->authCombobox->currentIndex() >= 0;
    return v.value<ServerAuth>();
}

bool ServerConnectionDialog::otpHere() const
{
    bool present = false;
    const ServerAuth a = currentAuth(&present);
    return present && a.useOtp() && !a.isMultiStep();
}

void ServerConnectionDialog::setAddress(const QString &address)
{
    m_ui->addressEdit->setText(address);
}

void ServerConnectionDialog::setAuths(const QList<ServerAuth> &auths, const QString &current)
{
    // The combo box deletes a model it owns itself when it gets a new one.
    QPointer<QAbstractItemModel> old = m_ui->authCombobox->model();
    m_ui->authCombobox->clear();
    auto *model = new QStandardItemModel(this);
    for (const ServerAuth &a : auths) {
        auto *item = new QStandardItem(a.auth());
        item->setData(a.auth(), KeyRole);
        item->setData(QVariant::fromValue(a), RecordRole);
        model->appendRow(item);
    }
    m_ui->authCombobox->setModel(model);
    if (old && old != model && old->parent() == this)
        old->deleteLater();
    const int width = m_ui->authCombobox->view()->sizeHintForColumn(0);
    m_ui->authCombobox->view()->setMinimumWidth(width < 0 ? 1 : width);
    int row = -1;
    for (int i = 0; i < model->rowCount(); ++i) {
        if (model->item(i)->data(KeyRole).toString() == current) {
            row = i;
            break;
        }
    }
    // Without a remembered choice (the first sign-in) the first authenticator
    // this client can use is offered, rather than an empty choice.
    for (int i = 0; row < 0 && i < model->rowCount(); ++i) {
        const ServerAuth a = model->item(i)->data(RecordRole).value<ServerAuth>();
        if (a.isValid() && !(a.isWebAuth() && a.authMeta.client_callback.isEmpty()))
            row = i;
    }
    m_ui->authCombobox->setCurrentIndex(row);
    onAuthChanged();
    applyFocusRule();
}

void ServerConnectionDialog::setServerVersion(const QString &version)
{
    m_serverVersion = version;
    m_ui->passTypeCombobox->clear();
    m_ui->passTypeCombobox->addItems(PassTypes::names(version));
}

void ServerConnectionDialog::setServerId(const QString &id)
{
    m_serverId = id;
}

void ServerConnectionDialog::setLogin(const QString &login)
{
    m_ui->loginEdit->setText(login);
    applyFocusRule();
}

void ServerConnectionDialog::setPassword(const QString &password)
{
    m_ui->passwordEdit->setText(password);
    applyFocusRule();
}

void ServerConnectionDialog::setPassType(int type)
{
    if (!PassTypes::isValid(type)) {
        KSTV_LOG(LOG_ERROR, "ServerConnectionDialog::setPassType : password type is invalid\n");
        m_ui->passTypeCombobox->setCurrentIndex(PassTypes::defaultType());
        return;
    }
    m_ui->passTypeCombobox->setCurrentIndex(type < m_ui->passTypeCombobox->count() ? type
                                                                                  : PassTypes::defaultType());
}

void ServerConnectionDialog::setErrorInfoVisible(bool visible)
{
    m_ui->errorLabel->setVisible(visible);
    refit();
}

void ServerConnectionDialog::setErrorText(const TranslatableText &text)
{
    m_ui->errorInfo->setVisible(!text.translated().isEmpty());
    if (m_errorInfoTr)
        m_errorInfoTr->setText(text);
    refit();
}

QString ServerConnectionDialog::auth() const
{
    if (m_ui->authCombobox->currentIndex() < 0)
        return QString();
    return m_ui->authCombobox->currentData(KeyRole).toString();
}

QString ServerConnectionDialog::login() const
{
    const QString typed = m_ui->loginEdit->text();
    const QString trimmed = typed.trimmed();
    if (trimmed != typed)
        KSTV_LOG(LOG_WARNING, "Server %s : User login was trimmed\n", m_serverId.toUtf8().constData());
    return trimmed;
}

QString ServerConnectionDialog::password() const
{
    return m_ui->passwordEdit->text();
}

int ServerConnectionDialog::passType() const
{
    return m_ui->passTypeCombobox->currentIndex();
}

QString ServerConnectionDialog::otp() const
{
    return otpHere() ? m_ui->OTPEdit->text().trimmed() : QString();
}

void ServerConnectionDialog::onAuthChanged()
{
    TranslatableText authText = tt("Authentication");
    TranslatableText loginText = tt("Login");
    TranslatableText passwordText = tt("Password");
    bool warning = false;
    bool present = false;
    const ServerAuth a = currentAuth(&present);
    if (present && !a.isValid()) {
        authText = tt("Wrong authenticator received");
        warning = true;
    }
    if (present && a.isWebAuth()) {
        if (a.isValid() && a.authMeta.client_callback.isEmpty()) {
            authText = tt("This authentication is not supported by client");
            warning = true;
        }
        loginText = TranslatableText::fromString(QStringLiteral("%1 (%2)"),
                                                 {tt("Login"), tt("not used for this authentication")});
        passwordText = TranslatableText::fromString(QStringLiteral("%1 (%2)"),
                                                    {tt("Password"), tt("not used for this authentication")});
    }
    const bool otp = otpHere();
    m_ui->OTPEdit->setVisible(otp);
    m_ui->OTPLabelPlaceholder->setVisible(otp);
    m_ui->authLabel->setProperty("warning", warning);
    Styles::repolish(m_ui->authLabel);
    if (m_authLabelTr)
        m_authLabelTr->setText(authText);
    applyEnablingRule();
    if (m_loginLabelTr)
        m_loginLabelTr->setText(loginText);
    if (m_passwordLabelTr)
        m_passwordLabelTr->setText(passwordText);
    updateOkButton();
}

void ServerConnectionDialog::applyEnablingRule()
{
    bool present = false;
    const ServerAuth a = currentAuth(&present);
    const bool web = present && a.isWebAuth();
    for (QWidget *w : {static_cast<QWidget *>(m_ui->loginLabel), static_cast<QWidget *>(m_ui->loginEdit),
                       static_cast<QWidget *>(m_ui->passTypeLabel), static_cast<QWidget *>(m_ui->passTypeCombobox),
                       static_cast<QWidget *>(m_ui->passwordLabel)})
        w->setEnabled(!web);
    m_ui->passwordEdit->setEnabled(!web && m_ui->passTypeCombobox->currentIndex() != PassTypes::TMOnly);

    m_ui->credStackedWidget->setCurrentWidget(m_ui->regularLoginPage);
    m_pictureName.clear();
    m_noTypedCredentials = false;
    if (present && a.isKerberosSupported()) {
        m_pictureName = QStringLiteral("kerberos.svg");
        m_noTypedCredentials = true;
    }
    if (present && a.isPkinitSupported()) {
        m_pictureName = QStringLiteral("smartcard.svg");
        m_noTypedCredentials = true;
    }
    if (m_noTypedCredentials) {
        m_ui->credStackedWidget->setCurrentWidget(m_ui->imagePage);
        drawCredentialPicture();
    }
    refit();
}

void ServerConnectionDialog::onPassTypeUpdated(int)
{
    applyEnablingRule();
    updateOkButton();
}

TranslatableText ServerConnectionDialog::missingInput(bool *enabled) const
{
    bool present = false;
    const ServerAuth a = currentAuth(&present);
    *enabled = false;
    if (auth().isEmpty() || !present)
        return tt(QT_TRANSLATE_NOOP("ServerConnectionDialog", "Choose an authentication method."));
    if (!a.isValid())
        return tt(QT_TRANSLATE_NOOP("ServerConnectionDialog", "Choose another authentication method."));
    if (m_noTypedCredentials) {
        *enabled = true;
        return TranslatableText();
    }
    if (a.isWebAuth()) {
        *enabled = !a.authMeta.client_callback.isEmpty();
        if (!*enabled)
            return tt(QT_TRANSLATE_NOOP("ServerConnectionDialog", "Choose another authentication method."));
        return TranslatableText();
    }
    if (m_ui->loginEdit->text().trimmed().isEmpty())
        return tt(QT_TRANSLATE_NOOP("ServerConnectionDialog", "Enter the login."));
    if (m_ui->passwordEdit->text().isEmpty() && m_ui->passTypeCombobox->currentIndex() != PassTypes::TMOnly)
        return tt(QT_TRANSLATE_NOOP("ServerConnectionDialog", "Enter the password."));
    if (otpHere() && otp().trimmed().isEmpty())
        return tt(QT_TRANSLATE_NOOP("ServerConnectionDialog", "Enter the one-time code."));
    *enabled = true;
    return TranslatableText();
}

void ServerConnectionDialog::updateOkButton()
{
    if (!m_ok)
        return;
    bool enabled = false;
    const QString missing = missingInput(&enabled).translated();
    m_ok->setEnabled(enabled);
    m_ok->setToolTip(missing);
    m_ok->setAccessibleDescription(missing);
    if (!m_okHint)
        return;
    m_okHint->setText(missing);
    if (m_okHint->isHidden() != missing.isEmpty()) {
        m_okHint->setHidden(missing.isEmpty());
        refit();
    }
}

void ServerConnectionDialog::applyFocusRule()
{
    QWidget *target;
    if (auth().isEmpty())
        target = m_ui->authCombobox;
    else if (m_ui->loginEdit->text().trimmed().isEmpty())
        target = m_ui->loginEdit;
    else if (otpHere())
        target = m_ui->passwordEdit->text().isEmpty() ? m_ui->passwordEdit : m_ui->OTPEdit;
    else
        target = m_ui->passwordEdit;
    target->setFocus(Qt::OtherFocusReason);
}

void ServerConnectionDialog::refit()
{
    Dialog::refit(this);
}

void ServerConnectionDialog::retranslate()
{
    m_ui->retranslateUi(this);
    setTitle(title()); // the form's retranslation clears the window title
    const QStringList names = PassTypes::names(m_serverVersion);
    const int n = qMin(names.size(), m_ui->passTypeCombobox->count());
    for (int i = 0; i < n; ++i)
        m_ui->passTypeCombobox->setItemText(i, names[i]);
    updateOkButton();
}

void ServerConnectionDialog::drawCredentialPicture()
{
    if (m_pictureName.isEmpty())
        return;
    const QString path =
        Styles::currentStyle()->fillTemplate(QStringLiteral(":/theme/{Id}/images/%1").arg(m_pictureName));
    const QIcon icon(path);
    const QSize size = m_ui->noNeedCredImage->size().scaled(QSize(128, 128), Qt::KeepAspectRatioByExpanding);
    m_ui->noNeedCredImage->setPixmap(icon.pixmap(size, QIcon::Normal, QIcon::Off));
}

void ServerConnectionDialog::updateStyle()
{
    drawCredentialPicture();
    StyleInterface::updateStyle();
    const Style *style = Styles::currentStyle();
    QString sheet = m_ui->addressEdit->styleSheet();
    sheet += style->fillTemplate(QStringLiteral("QLineEdit { background-color: {C_Background}; }"));
    sheet += style->fillTemplate(QStringLiteral("QLineEdit { border-color: {C_Foreground_Disabled}; }"));
    sheet += style->fillTemplate(
        QStringLiteral("QLineEdit[NoHover=true]:hover { border-color: {C_Foreground_Disabled}; }"));
    m_ui->addressEdit->setStyleSheet(sheet);
    Styles::repolish(m_ui->addressEdit);
}
