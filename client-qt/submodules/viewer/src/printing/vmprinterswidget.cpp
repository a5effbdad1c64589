#include "vmprinterswidget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace {
const char kGroup[] = "Printers redirection";
const char kGeometry[] = "Geometry";
}

VmPrintersWidget::VmPrintersWidget(bool editable, QWidget *parent)
    : QDialog(parent)
    , m_settings(QSharedPointer<QSettings>::create(QSettings::IniFormat, QSettings::UserScope,
                                                   QStringLiteral("Zelto"), QStringLiteral("Kestravon Viewer")))
    , m_editable(editable)
{
    setWindowTitle(tr("Printers redirection"));
    setWindowIcon(QIcon(QStringLiteral(":/icons/viewerDefaultTheme/scalable/apps/favicon.svg")));
    m_settings->beginGroup(QLatin1String(kGroup));
    if (m_settings->contains(QLatin1String(kGeometry)))
        restoreGeometry(m_settings->value(QLatin1String(kGeometry)).toByteArray());
    m_settings->endGroup();

    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_list = new QListWidget(this);
    m_list->setMouseTracking(true);
    m_layout->addWidget(m_list);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("statusLabel"));
    m_status->setWordWrap(true);
    m_status->setContentsMargins(6, 4, 6, 4);
    m_status->hide();
    m_layout->addWidget(m_status);
    setMinimumSize(100, 100);
    auto *row = new QHBoxLayout;
    row->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_ok = new QPushButton(tr("Ok"), this);
    auto *cancel = new QPushButton(tr("Cancel"), this);
    m_ok->setObjectName(QStringLiteral("okButton"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    row->addWidget(m_ok);
    row->addWidget(cancel);
    m_layout->addLayout(row);
    connect(m_ok, &QPushButton::clicked, this, &VmPrintersWidget::acceptClicked);
    connect(cancel, &QPushButton::clicked, this, &VmPrintersWidget::rejectClicked);
    // Connected before anyone who answers the request: the busy state comes
    // first, whether the list arrives at once or later.
    connect(this, &VmPrintersWidget::printerListRequest, this, &VmPrintersWidget::onListRequested);
}

VmPrintersWidget::~VmPrintersWidget()
{
    m_settings->beginGroup(QLatin1String(kGroup));
    m_settings->setValue(QLatin1String(kGeometry), saveGeometry());
    m_settings->endGroup();
    m_settings->sync();
}

void VmPrintersWidget::setBusy(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    m_ok->setEnabled(!busy);
    m_list->setEnabled(!busy);
    if (busy)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();
}

void VmPrintersWidget::onListRequested()
{
    m_status->setText(tr("Looking for printers…"));
    m_status->show();
    setBusy(true);
}

void VmPrintersWidget::onPrinterListFailed(const QString &reason)
{
    setBusy(false);
    m_status->setText(tr("The printers could not be listed: %1.").arg(reason));
    m_status->show();
}

void VmPrintersWidget::onUpdatePrinterList(const QVector<QPair<QString, bool>> &list)
{
    setEnabled(false);
    m_list->clear();
    QList<QListWidgetItem *> held;
    for (const auto &pair : list) {
        auto *item = new QListWidgetItem(pair.first);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(pair.second ? Qt::Checked : Qt::Unchecked);
        if (!m_editable) {
            item->setFlags(item->flags() & ~(Qt::ItemIsSelectable | Qt::ItemIsEnabled));
            item->setToolTip(tr("Restricted by policy"));
        }
        if (pair.second)
            m_list->addItem(item);
        else
            held.append(item);
    }
    for (QListWidgetItem *item : held)
        m_list->addItem(item);
    setEnabled(true);
    if (m_busy) {
        setBusy(false);
        m_status->hide();
    }
}

QVector<QPair<QString, bool>> VmPrintersWidget::items(bool forceOff) const
{
    QVector<QPair<QString, bool>> out;
    for (int i = 0; i < m_list->count(); ++i) {
        const QListWidgetItem *item = m_list->item(i);
        out.append({item->text(), forceOff ? false : item->checkState() == Qt::Checked});
    }
    return out;
}

void VmPrintersWidget::acceptClicked()
{
    const bool blocked = blockSignals(true);
    close();
    blockSignals(blocked);
    setResult(QDialog::Accepted);
    Q_EMIT acceptState(items(false));
}

void VmPrintersWidget::rejectClicked()
{
    close();
    setResult(QDialog::Rejected);
    Q_EMIT acceptState(items(m_editable));
}

void VmPrintersWidget::reject()
{
    // Closing a visible dialog runs reject() again: report once.
    if (m_rejecting)
        return;
    m_rejecting = true;
    close();
    setResult(QDialog::Rejected);
    QDialog::reject();
    m_rejecting = false;
    Q_EMIT acceptState({});
}
