#include "dialogs/serverinfodialog.h"

#include "core/propertytranslator.h"
#include "core/server.h"
#include "ui_newserverdialog.h"
#include "ui_serverinfodialog.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPushButton>

ServerInfoDialog::ServerInfoDialog(QWidget *parent) : Dialog(parent), m_ui(new Ui::ServerInfoDialog)
{
    setAttribute(Qt::WA_DeleteOnClose);
    m_ui->setupUi(this);
    setTitle(TranslatableText("ServerInfoDialog", "Connection details"));
    m_pattern = TranslatableText("ServerInfoDialog",
                                 "Farm Name: %1\nServer Address: %2\nFQDN: %3\nPortal Name: %4\nIP-address: %5");
    m_infoTr = new PropertyTranslator(m_ui->serverInfo, QStringLiteral("text"), TranslatableText::fromString(QString()));
    rebuild();
    m_close = new QPushButton;
    new PropertyTranslator(m_close, QStringLiteral("text"),
                           StandardButtonsRetranslator::buttonText(QDialogButtonBox::Close));
    m_ui->buttonBox->addButton(m_close, QDialogButtonBox::AcceptRole);
    connect(m_close, &QPushButton::clicked, this, &QDialog::accept);
    m_copy = new QPushButton;
    new PropertyTranslator(m_copy, QStringLiteral("text"), TranslatableText("ServerInfoDialog", "Copy"));
    m_ui->buttonBox->addButton(m_copy, QDialogButtonBox::ActionRole);
    connect(m_copy, &QPushButton::clicked, this, &ServerInfoDialog::copy);
    StyleInterface::updateStyle();
    Dialog::refit(this);
}

ServerInfoDialog::~ServerInfoDialog()
{
    delete m_ui;
}

void ServerInfoDialog::setFarmName(const QString &value) { setValue(0, value); }
void ServerInfoDialog::setServerAddress(const QString &value) { setValue(1, value); }
void ServerInfoDialog::setFqdn(const QString &value) { setValue(2, value); }
void ServerInfoDialog::setPortalName(const QString &value) { setValue(3, value); }
void ServerInfoDialog::setIpAddress(const QString &value) { setValue(4, value); }

void ServerInfoDialog::setValue(int index, const QString &value)
{
    if (m_values[index] == value)
        return;
    m_values[index] = value;
    rebuild();
}

void ServerInfoDialog::rebuild()
{
    QList<TranslatableText> args;
    for (const QString &v : m_values)
        args << TranslatableText::fromString(v);
    TranslatableText text(m_pattern.context(), m_pattern.sourceText(), args);
    if (m_infoTr)
        m_infoTr->setText(text);
}

QString ServerInfoDialog::text() const
{
    return m_ui->serverInfo->text();
}

void ServerInfoDialog::copy()
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return;
    clipboard->setText(text(), QClipboard::Clipboard);
    if (clipboard->supportsSelection())
        clipboard->setText(text(), QClipboard::Selection);
}

NewServerDialog::NewServerDialog(QWidget *parent) : Dialog(parent), m_ui(new Ui::NewServerDialog)
{
    m_ui->setupUi(this);
    setTitle(TranslatableText("NewServerDialog", "Adding a new server"));
    m_ok = new QPushButton;
    new PropertyTranslator(m_ok, QStringLiteral("text"), StandardButtonsRetranslator::buttonText(QDialogButtonBox::Ok));
    m_ui->buttonBox->addButton(m_ok, QDialogButtonBox::AcceptRole);
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
    m_cancel = new QPushButton;
    new PropertyTranslator(m_cancel, QStringLiteral("text"),
                           StandardButtonsRetranslator::buttonText(QDialogButtonBox::Cancel));
    m_ui->buttonBox->addButton(m_cancel, QDialogButtonBox::RejectRole);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_ui->serverUrl, &QLineEdit::textChanged, this, &NewServerDialog::validateServerHost);
    validateServerHost();
    StyleInterface::updateStyle();
    Dialog::refit(this);
}

NewServerDialog::~NewServerDialog()
{
    delete m_ui;
}

QString NewServerDialog::serverUrl() const
{
    return Server::normalizeUrl(m_ui->serverUrl->text().trimmed());
}

void NewServerDialog::validateServerHost()
{
    if (m_ok)
        m_ok->setEnabled(Server::isValidServerUrl(serverUrl(), false));
}

void NewServerDialog::retranslate()
{
    m_ui->serverUrlLabel->setText(
        QCoreApplication::translate("NewServerDialog", "Enter the connection server address"));
}
