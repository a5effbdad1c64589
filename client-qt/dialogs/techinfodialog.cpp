#include "dialogs/techinfodialog.h"

#include "ui_techinfodialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>

QString TechInfoDialog::startFolder()
{
    // Without a documents folder the save dialog would open in the process's
    // working folder; the home folder is the better guess then.
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return QDir(documents).exists() ? documents : QDir::homePath();
}

TechInfoDialog::TechInfoDialog(const QString &folderPath, QWidget *parent)
    : Dialog(parent), m_ui(new Ui::TechInfoDialog), m_folderPath(folderPath)
{
    m_ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    setTitle(TranslatableText("TechInfoDialog", "Technical Information"));
    updateStyle();
    connect(m_ui->btnSave, &QPushButton::clicked, this, &TechInfoDialog::onSaveClicked);
}

TechInfoDialog::~TechInfoDialog()
{
    delete m_ui;
}

QString TechInfoDialog::comment() const
{
    return m_ui->editComment->toPlainText();
}

void TechInfoDialog::onSaveClicked()
{
    auto *dialog = new QFileDialog(this, QString(), QString(), QString());
    m_fileDialog = dialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setDirectory(startFolder());
    dialog->selectFile(QFileInfo(m_folderPath).fileName() + QStringLiteral(".zip"));
    connect(dialog, &QFileDialog::finished, this, [this](int result) {
        if (!m_fileDialog || result != QDialog::Accepted)
            return;
        const QStringList files = m_fileDialog->selectedFiles();
        if (files.isEmpty())
            return;
        m_savePath = files.first();
        accept();
    });
    dialog->open();
}

void TechInfoDialog::retranslate()
{
    m_ui->lblHeader->setText(
        QCoreApplication::translate("TechInfoDialog", "Technical information prepared. You can add comments."));
    m_ui->btnSave->setText(QCoreApplication::translate("TechInfoDialog", "Save"));
}

void TechInfoDialog::updateStyle()
{
    StyleInterface::updateStyle();
}
