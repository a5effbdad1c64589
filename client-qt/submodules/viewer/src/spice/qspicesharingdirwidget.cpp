#include "qspicesharingdirwidget.h"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>

QSpiceSharingDirWidget::QSpiceSharingDirWidget(const QString &folder, bool showReadOnly, QWidget *parent,
                                               const QString &organization, const QString &application)
    : QDialog(parent)
    , m_settings(new QSettings(QSettings::IniFormat, QSettings::UserScope, organization, application, this))
    , m_offersReadOnly(showReadOnly)
{
    setWindowTitle(tr("Folder redirection"));
    setWindowIcon(QIcon(QStringLiteral(":/icons/viewerDefaultTheme/scalable/apps/favicon.svg")));
    m_settings->beginGroup(QStringLiteral("SharingDir"));
    restoreGeometry(m_settings->value(QStringLiteral("Geometry")).toByteArray());

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    setMinimumSize(100, 100);
    auto *row = new QHBoxLayout;
    m_folder = new QLineEdit(m_settings->value(QStringLiteral("Dir"), folder).toString(), this);
    auto *browse = new QPushButton(tr("Browse..."), this);
    row->addWidget(m_folder);
    row->addWidget(browse);
    layout->addLayout(row);
    // The remembered read-only choice belongs to the sessions that offer it:
    // a dialog without the box shares writable and leaves that choice alone.
    m_readOnly = new QCheckBox(tr("Read-only"), this);
    if (m_offersReadOnly)
        m_readOnly->setCheckState((Qt::CheckState)m_settings->value(QStringLiteral("ReadOnly"), 0).toInt());
    m_readOnly->setVisible(showReadOnly);
    layout->addWidget(m_readOnly);
    auto *line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    m_ok = new QPushButton(tr("Ok"), this);
    auto *cancel = new QPushButton(tr("Cancel"), this);
    cancel->setEnabled(false);
    cancel->setVisible(false);
    buttons->addWidget(m_ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);

    connect(m_ok, &QPushButton::clicked, this, &QSpiceSharingDirWidget::onAcceptClicked);
    connect(cancel, &QPushButton::clicked, this, &QSpiceSharingDirWidget::onRejectClicked);
    connect(browse, &QPushButton::clicked, this, &QSpiceSharingDirWidget::onBrowseClicked);
}

QSpiceSharingDirWidget::~QSpiceSharingDirWidget()
{
    m_settings->setValue(QStringLiteral("Geometry"), saveGeometry());
    m_settings->setValue(QStringLiteral("Dir"), m_folder->text());
    if (m_offersReadOnly)
        m_settings->setValue(QStringLiteral("ReadOnly"), (int)m_readOnly->checkState());
    m_settings->sync();
}

void QSpiceSharingDirWidget::onAcceptClicked()
{
    const QString folder = m_folder->text();
    if (QDir(folder).exists()) {
        accept();
        Q_EMIT directoryShared(folder, m_offersReadOnly && m_readOnly->isChecked());
        return;
    }
    Q_EMIT errMsg(tr("Folder to share is not exists."));
}

void QSpiceSharingDirWidget::onRejectClicked()
{
    QDialog::reject();
}

void QSpiceSharingDirWidget::reject()
{
    onRejectClicked();
}

void QSpiceSharingDirWidget::onBrowseClicked()
{
    const QString current = m_folder->text();
    const QString start = QDir(current).exists() && !current.isEmpty() ? current : QDir::homePath();
    const QString chosen = QFileDialog::getExistingDirectory(this, tr("Select a folder to share"), start,
                                                             QFileDialog::ShowDirsOnly);
    if (!chosen.isEmpty())
        m_folder->setText(chosen);
}
