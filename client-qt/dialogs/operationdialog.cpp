#include "dialogs/operationdialog.h"

#include "core/propertytranslator.h"
#include "mainwindow/waitingspinnerwidget.h"
#include "ui_operationdialog.h"

#include <QCloseEvent>
#include <QPushButton>
#include <QVBoxLayout>

OperationDialog::OperationDialog(QWidget *parent, Qt::WindowFlags flags)
    : Dialog(parent, flags), m_ui(new Ui::OperationDialog)
{
    m_ui->setupUi(this);
    m_textTranslator = new PropertyTranslator(m_ui->text, QStringLiteral("text"), TranslatableText());

    auto *cancel = new QPushButton;
    new PropertyTranslator(cancel, QStringLiteral("text"),
                           StandardButtonsRetranslator::buttonText(QDialogButtonBox::Cancel));
    m_ui->buttonBox->addButton(cancel, QDialogButtonBox::RejectRole);

    m_ui->spinnerPlaceholder->setFixedSize(60, 60);
    m_spinner = new WaitingSpinnerWidget(m_ui->spinnerPlaceholder, true, false);
    m_spinner->setFixedSize(60, 60);
    m_spinner->setRoundness(64.0);
    m_spinner->setMinimumTrailOpacity(16.0);
    m_spinner->setTrailFadePercentage(64.0);
    m_spinner->setNumberOfLines(12);
    m_spinner->setLineLength(18);
    m_spinner->setLineWidth(6);
    m_spinner->setInnerRadius(12);
    m_spinner->setRevolutionsPerSecond(1.0);
    auto *box = new QVBoxLayout(m_ui->spinnerPlaceholder);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(m_spinner);

    updateStyle();
    retranslate();
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

OperationDialog::~OperationDialog()
{
    delete m_spinner.data();
    delete m_ui;
}

void OperationDialog::setText(const TranslatableText &text)
{
    m_textTranslator->setText(text);
}

void OperationDialog::setText(const QString &text)
{
    setText(TranslatableText::fromString(text));
}

void OperationDialog::updateStyle()
{
    StyleInterface::updateStyle();
    if (m_spinner)
        m_spinner->setColor(Styles::currentStyle()->color(Style::Foreground));
}

void OperationDialog::syncSpinner()
{
    if (!m_spinner)
        return;
    if (isVisible())
        m_spinner->start();
    else
        m_spinner->stop();
}

void OperationDialog::showEvent(QShowEvent *event)
{
    Dialog::showEvent(event);
    syncSpinner();
}

void OperationDialog::hideEvent(QHideEvent *event)
{
    syncSpinner();
    Dialog::hideEvent(event);
}

void OperationDialog::closeEvent(QCloseEvent *event)
{
    QPointer<OperationDialog> self(this);
    Dialog::closeEvent(event);
    if (self && event->isAccepted())
        syncSpinner();
}
