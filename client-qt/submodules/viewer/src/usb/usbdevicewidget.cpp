#include "usbdevicewidget.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace {
const char kGeometryGroup[] = "USB Redirection";

QString itemText(const DeviceState &row)
{
    QString text = row.name;
    if (!row.nameSuffix.isEmpty())
        text += QLatin1Char(' ') + row.nameSuffix;
    if (!row.ids.isEmpty())
        text += QLatin1Char(' ') + row.ids;
    return text;
}
} // namespace

UsbDeviceWidget::UsbDeviceWidget(QWidget *parent)
    : QDialog(parent)
    , m_settings(std::make_shared<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zelto"),
                                             QStringLiteral("Kestravon Viewer")))
{
    qRegisterMetaType<DeviceState>("DeviceState");
    qRegisterMetaType<QVector<DeviceState>>("QVector<DeviceState>");
    qRegisterMetaType<QVector<QPair<QString, bool>>>("QVector<QPair<QString,bool> >");
    setWindowTitle(tr("USB Redirection"));
    setWindowIcon(QIcon(QStringLiteral(":/icons/viewerDefaultTheme/scalable/apps/favicon.svg")));

    m_settings->beginGroup(QLatin1String(kGeometryGroup));
    restoreGeometry(m_settings->value(QStringLiteral("Geometry")).toByteArray());
    m_settings->endGroup();

    m_layout = new QVBoxLayout(this);
    m_list = new QListWidget(this);
    m_layout->addWidget(m_list);
    setMinimumSize(400, 300);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_autoconnect = new QCheckBox(tr("Autoconnect"), this);
    m_layout->addWidget(m_autoconnect);
    auto *buttons = new QHBoxLayout;
    buttons->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    auto *select = new QPushButton(tr("Select"), this);
    auto *cancel = new QPushButton(tr("Cancel"), this);
    select->setObjectName(QStringLiteral("select"));
    cancel->setObjectName(QStringLiteral("cancel"));
    buttons->addWidget(select);
    buttons->addWidget(cancel);
    m_layout->addLayout(buttons);

    connect(select, &QPushButton::clicked, this, &UsbDeviceWidget::acceptClicked);
    connect(cancel, &QPushButton::clicked, this, &UsbDeviceWidget::rejectClicked);
    connect(m_list, &QListWidget::itemPressed, this, &UsbDeviceWidget::onItemPressed);
}

UsbDeviceWidget::~UsbDeviceWidget()
{
    m_settings->beginGroup(QLatin1String(kGeometryGroup));
    m_settings->setValue(QStringLiteral("Geometry"), saveGeometry());
    m_settings->endGroup();
}

void UsbDeviceWidget::setAutoconnectChecked(bool checked)
{
    m_autoconnect->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

void UsbDeviceWidget::setAutoconnectEnabled(bool enabled)
{
    m_autoconnect->setEnabled(enabled);
}

void UsbDeviceWidget::changeDevicesState(const QVector<DeviceState> &states)
{
    setEnabled(false);
    m_list->clear();
    QList<QListWidgetItem *> unusable;
    for (const DeviceState &row : states) {
        auto *item = new QListWidgetItem(itemText(row));
        item->setData(Qt::UserRole, QVariant::fromValue(row));
        item->setCheckState(row.connected ? Qt::Checked : Qt::Unchecked);
        if (row.flags == 0) {
            m_list->addItem(item);
            continue;
        }
        item->setFlags(item->flags() & ~(Qt::ItemIsSelectable | Qt::ItemIsEnabled));
        if (row.flags & 0x1)
            item->setData(Qt::ToolTipRole, tr("Restricted by policy"));
        else if (row.flags & 0x2)
            item->setData(Qt::ToolTipRole, tr("Not supported"));
        unusable.append(item);
    }
    for (QListWidgetItem *item : unusable)
        m_list->addItem(item);
    setEnabled(true);
}

void UsbDeviceWidget::onItemPressed(QListWidgetItem *item)
{
    if (item == nullptr || !item->isSelected())
        return;
    if (item->checkState() == Qt::Checked)
        item->setCheckState(Qt::Unchecked);
    else if (item->checkState() == Qt::Unchecked)
        item->setCheckState(Qt::Checked);
}

void UsbDeviceWidget::acceptClicked()
{
    QVector<QPair<QString, bool>> states;
    for (int i = 0; i < m_list->count(); ++i) {
        QListWidgetItem *item = m_list->item(i);
        QVariant value = item->data(Qt::UserRole);
        DeviceState row;
        if (value.canConvert<DeviceState>())
            row = value.value<DeviceState>();
        states.append(qMakePair(row.description, item->checkState() == Qt::Checked));
    }
    Q_EMIT acceptState(states);
    Q_EMIT autoconnectActivated(m_autoconnect->checkState() == Qt::Checked);
    setResult(QDialog::Accepted);
}

void UsbDeviceWidget::rejectClicked()
{
    done(QDialog::Rejected);
}
