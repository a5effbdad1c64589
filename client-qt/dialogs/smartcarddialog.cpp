#include "dialogs/smartcarddialog.h"

#include "core/propertytranslator.h"
#include "dialogs/editcontrollers.h"
#include "ui_smartcarddialog.h"

#include <QDialogButtonBox>
#include <QPushButton>

SmartcardDialog::SmartcardDialog(QWidget *parent) : Dialog(parent), m_ui(new Ui::SmartcardDialog)
{
    m_ui->setupUi(this);
    m_errorTr = new PropertyTranslator(m_ui->errorLabel, QStringLiteral("text"), TranslatableText());
    setAttribute(Qt::WA_DeleteOnClose);
    m_ok = new QPushButton;
    new PropertyTranslator(m_ok, QStringLiteral("text"), StandardButtonsRetranslator::buttonText(QDialogButtonBox::Ok));
    m_ui->buttonsLayout->addWidget(m_ok);
    m_cancel = new QPushButton;
    new PropertyTranslator(m_cancel, QStringLiteral("text"),
                           StandardButtonsRetranslator::buttonText(QDialogButtonBox::Cancel));
    m_ui->buttonsLayout->addWidget(m_cancel);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_ui->tokensComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &SmartcardDialog::smartcardChanged);
    new PasswordEditController(m_ui->pinLineEdit);
    Styles::setComboBoxItemDelegate(m_ui->tokensComboBox);
    Styles::setComboBoxItemDelegate(m_ui->usersComboBox);
    updateStyle();
    m_ui->stackedWidget->setCurrentWidget(m_ui->insertTokenPage);
    m_ui->tokenLabel->hide();
    m_ui->tokensComboBox->hide();
}

SmartcardDialog::~SmartcardDialog()
{
    delete m_ui;
}

void SmartcardDialog::setServerName(const QString &name)
{
    m_serverName = name;
    setTitle(TranslatableText("SmartcardPinDialog", "Connecting to %1", {TranslatableText::fromString(name)}));
}

void SmartcardDialog::showInsertTokenPage()
{
    m_ui->stackedWidget->setCurrentWidget(m_ui->insertTokenPage);
    if (m_ok) {
        m_ok->disconnect();
        connect(m_ok, &QPushButton::clicked, this, &SmartcardDialog::tokenPluggedIn);
    }
    openOrShow();
}

void SmartcardDialog::showPinPage()
{
    m_ui->stackedWidget->setCurrentWidget(m_ui->typePinPage);
    if (m_ok) {
        m_ok->disconnect();
        connect(m_ok, &QPushButton::clicked, this,
                [this] { Q_EMIT userPin(m_ui->pinLineEdit->text(), m_ui->usersComboBox->currentIndex()); });
    }
    openOrShow();
}

void SmartcardDialog::setTokens(const QByteArrayList &names)
{
    m_ui->tokensComboBox->clear();
    for (const QByteArray &n : names)
        m_ui->tokensComboBox->addItem(QString::fromUtf8(n));
    if (!names.isEmpty())
        m_ui->tokensComboBox->setCurrentIndex(0);
    const bool several = names.size() > 1;
    m_ui->tokenLabel->setVisible(several);
    m_ui->tokensComboBox->setVisible(several);
}

void SmartcardDialog::setUsers(const QByteArrayList &names)
{
    m_ui->usersComboBox->clear();
    setInputEnabled(!names.isEmpty());
    for (const QByteArray &n : names)
        m_ui->usersComboBox->addItem(QString::fromUtf8(n));
}

void SmartcardDialog::setInputEnabled(bool enabled)
{
    m_ui->usersComboBox->setEnabled(enabled);
    m_ui->pinLineEdit->setEnabled(enabled);
    if (m_ok)
        m_ok->setEnabled(enabled);
    if (!enabled)
        m_ui->usersComboBox->clear();
}

void SmartcardDialog::setErrorText(const TranslatableText &text)
{
    m_errorTr->setText(text);
}

void SmartcardDialog::retranslate()
{
    const QPixmap picture = m_ui->smartcardReaderImage->pixmap(Qt::ReturnByValue);
    m_ui->retranslateUi(this);
    m_ui->smartcardReaderImage->setPixmap(picture);
    setTitle(title());
    m_errorTr->retranslate();
}

void SmartcardDialog::updateStyle()
{
    const QIcon icon(Styles::currentStyle()->fillTemplate(QStringLiteral(":/theme/{Id}/images/smartcard_reader.svg")));
    // A square picture: sized from the label, the picture would resize the
    // label, and every style change would make the dialog a little taller.
    m_ui->smartcardReaderImage->setPixmap(icon.pixmap(QSize(128, 128), QIcon::Normal, QIcon::Off));
    // The height is measured with the new style's sheets in place, so a
    // style change never leaves the dialog at the old style's height.
    StyleInterface::updateStyle();
    ensurePolished();
    if (layout())
        layout()->activate();
    setFixedSize(480, fittingHeight(this, 480));
}
