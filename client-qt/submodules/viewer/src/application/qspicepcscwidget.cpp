#include "application/qspicepcscwidget.h"

#include "application/redirectionsettings.h"

#include "vdi_pcsc.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QSpacerItem>
#include <QTimer>
#include <QVBoxLayout>

QSpicePcscWidget::QSpicePcscWidget(QWidget *parent)
    : QDialog(parent)
    , m_settings(std::make_shared<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zelto"),
                                             QStringLiteral("Kestravon Viewer")))
{
    setWindowTitle(tr("Smartcards"));
    // Kept per shown title, so each display language has its own.
    m_settings->beginGroup(windowTitle());
    restoreGeometry(m_settings->value(QStringLiteral("Geometry")).toByteArray());
    m_settings->endGroup();

    m_layout = new QVBoxLayout(this);
    m_list = new QListWidget(this);
    m_layout->addWidget(m_list);
    auto *buttons = new QHBoxLayout;
    buttons->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    auto *select = new QPushButton(tr("Select"), this);
    auto *cancel = new QPushButton(tr("Cancel"), this);
    select->setObjectName(QStringLiteral("select"));
    cancel->setObjectName(QStringLiteral("cancel"));
    buttons->addWidget(select);
    buttons->addWidget(cancel);
    m_layout->addLayout(buttons);
    setMinimumSize(300, 100);
    m_layout->setContentsMargins(0, 0, 0, 0);

    m_refreshTimer = new QTimer(this);
    m_refreshTimer->setInterval(500);
    m_refreshTimer->setSingleShot(true);

    connect(select, &QPushButton::clicked, this, &QSpicePcscWidget::acceptClicked);
    connect(cancel, &QPushButton::clicked, this, &QSpicePcscWidget::rejectClicked);
    connect(m_list, &QListWidget::itemChanged, this, &QSpicePcscWidget::readerItemChanged);
    connect(m_list, &QListWidget::itemPressed, this, &QSpicePcscWidget::readerItemPressed);
    connect(this, &QSpicePcscWidget::pcscChangeState, this, &QSpicePcscWidget::update);
    connect(m_refreshTimer, &QTimer::timeout, this, &QSpicePcscWidget::fillReaderList);
    fillReaderList();
}

QSpicePcscWidget::~QSpicePcscWidget()
{
    freeReaderList();
    m_settings->beginGroup(windowTitle());
    m_settings->setValue(QStringLiteral("Geometry"), saveGeometry());
    m_settings->endGroup();
}

void QSpicePcscWidget::pcscChangeStateCb(void *widget)
{
    if (widget != nullptr)
        Q_EMIT static_cast<QSpicePcscWidget *>(widget)->pcscChangeState();
}

void QSpicePcscWidget::freeReaderList()
{
    free_info_readers(m_readers);
    m_readers = nullptr;
}

int QSpicePcscWidget::countSelected() const
{
    int count = 0;
    for (int i = 0; i < m_list->count(); ++i)
        count += m_list->item(i)->checkState() == Qt::Checked ? 1 : 0;
    return count;
}

pcsc_reader_info *QSpicePcscWidget::recordOf(QListWidgetItem *item) const
{
    if (item == nullptr || m_readers == nullptr)
        return nullptr;
    const int index = item->data(Qt::UserRole).toInt();
    for (int i = 0; m_readers[i] != nullptr; ++i)
        if (i == index)
            return m_readers[i];
    return nullptr;
}

void QSpicePcscWidget::fillReaderList()
{
    const bool blocked = m_list->blockSignals(true);
    m_freeSlots = {0, 1, 2};
    freeReaderList();
    m_readers = get_inf_readers();
    if (m_readers == nullptr) {
        m_list->blockSignals(blocked);
        return;
    }
    setEnabled(false);
    m_list->clear();
    for (int i = 0; m_readers[i] != nullptr; ++i) {
        const pcsc_reader_info *reader = m_readers[i];
        auto *item = new QListWidgetItem(QString::fromLatin1(reader->name ? reader->name : ""), m_list);
        item->setData(Qt::UserRole, i);
        if (reader->forwarded && reader->slot >= 0) {
            item->setCheckState(Qt::Checked);
            m_freeSlots.erase(reader->slot);
        } else {
            item->setCheckState(Qt::Unchecked);
        }
    }
    setEnabled(true);
    m_list->blockSignals(blocked);
    applyChoices();
}

void QSpicePcscWidget::applyChoices()
{
    if (m_choices.isEmpty() || m_list->signalsBlocked())
        return;
    // Cleared boxes first, so that their slots are free for the checked ones.
    for (const bool checked : {false, true}) {
        for (int i = 0; i < m_list->count(); ++i) {
            QListWidgetItem *item = m_list->item(i);
            const auto choice = m_choices.constFind(item->text());
            if (choice == m_choices.constEnd() || *choice != checked)
                continue;
            if ((item->checkState() == Qt::Checked) != checked)
                item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
        }
    }
}

void QSpicePcscWidget::readerItemChanged(QListWidgetItem *item)
{
    pcsc_reader_info *reader = recordOf(item);
    if (reader == nullptr)
        return;
    const bool checked = item->checkState() == Qt::Checked;
    reader->forwarded = checked;
    m_choices.insert(item->text(), checked);
    if (checked && reader->slot < 0) {
        if (m_freeSlots.empty()) {
            const bool blocked = m_list->blockSignals(true);
            item->setCheckState(Qt::Unchecked);
            m_list->blockSignals(blocked);
            reader->forwarded = 0;
            m_choices.remove(item->text());
            return;
        }
        reader->slot = *m_freeSlots.begin();
        m_freeSlots.erase(m_freeSlots.begin());
    } else if (!checked && reader->slot >= 0) {
        m_freeSlots.insert(reader->slot);
        reader->slot = -1;
    }
}

void QSpicePcscWidget::readerItemPressed(QListWidgetItem *item)
{
    if (item == nullptr || !item->isSelected())
        return;
    if (item->checkState() == Qt::Checked)
        item->setCheckState(Qt::Unchecked);
    else if (item->checkState() == Qt::Unchecked)
        item->setCheckState(Qt::Checked);
}

void QSpicePcscWidget::update()
{
    if (!m_refreshTimer->isActive())
        m_refreshTimer->start();
}

void QSpicePcscWidget::acceptClicked()
{
    done(QDialog::Accepted);
    if (m_readers == nullptr)
        return;
    select_forward_readers(m_readers);
    QVector<SmartcardRedirectInfo> chosen;
    for (int i = 0; m_readers[i] != nullptr; ++i) {
        pcsc_reader_info *reader = m_readers[i];
        if (reader->name != nullptr)
            truncate_name(reader->name);
        SmartcardRedirectInfo info;
        info.atr = QByteArray(reinterpret_cast<const char *>(reader->atr), int(quint32(reader->atr_length)));
        info.name = QString::fromLatin1(reader->name ? reader->name : "");
        info.selected = reader->forwarded != 0;
        chosen.append(info);
    }
    SmartcardSettings().syncRedirectedInfoList(std::move(chosen));
    freeReaderList();
}

void QSpicePcscWidget::rejectClicked()
{
    done(QDialog::Rejected);
    freeReaderList();
}
