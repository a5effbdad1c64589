#include "windows/vmdisplaywidget.h"

#include "monitor-mapping.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegExpValidator>
#include <QVBoxLayout>

namespace {

const char kWindowIcon[] = ":/icons/viewerDefaultTheme/scalable/apps/favicon.svg";

MonitorData makeDefaultMonitorData()
{
    MonitorData data;
    data.isPrimary = false;
    data.geometry = QRect(0, 0, 1024, 768);
    data.scale = 100;
    data.physicalHeight = 0;
    data.physicalWidth = 0;
    data.orientation = Qt::LandscapeOrientation;
    return data;
}

/** A monitor the guest has just announced: its geometry comes later. */
MonitorData makeNewMonitorData()
{
    MonitorData data = makeDefaultMonitorData();
    data.geometry = QRect();
    return data;
}

/** The typed number; a text that is not one (a lone "-") counts as 0. */
int typedValue(const QLineEdit *edit)
{
    bool ok = false;
    const int value = edit->text().toInt(&ok, 10);
    return ok ? value : 0;
}

} // namespace

const MonitorData MonitorItemWidget::defaultMonitorData = makeDefaultMonitorData();

// ---- one monitor row --------------------------------------------------------

MonitorItemWidget::MonitorItemWidget(const QString &name, QWidget *parent)
    : QWidget(parent), m_name(new QCheckBox(name, this)), m_x(new QLineEdit(this)), m_y(new QLineEdit(this)),
      m_width(new QLineEdit(this)), m_height(new QLineEdit(this)), m_primary(new QCheckBox(tr("Primary"), this))
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *validator = new QIntValidator(this);
    layout->addWidget(m_name);
    for (QLineEdit *edit : {m_x, m_y, m_width, m_height}) {
        edit->setValidator(validator);
        layout->addWidget(edit);
    }
    layout->addWidget(m_primary);
    m_primary->hide();
    showPlaceholders();
}

void MonitorItemWidget::showPlaceholders()
{
    m_x->setPlaceholderText(tr("x: %1").arg(m_data.geometry.left()));
    m_y->setPlaceholderText(tr("y: %1").arg(m_data.geometry.top()));
    m_width->setPlaceholderText(tr("width: %1").arg(m_data.geometry.width()));
    m_height->setPlaceholderText(tr("height: %1").arg(m_data.geometry.height()));
}

void MonitorItemWidget::setConfig(const MonitorData &data)
{
    m_data = data;
    showPlaceholders();
    m_primary->setChecked(data.isPrimary);
}

void MonitorItemWidget::updateGeometry(const MonitorData &data)
{
    m_data = data;
    showPlaceholders();
}

void MonitorItemWidget::updateIsPrimary(bool primary)
{
    m_data.isPrimary = primary;
    m_primary->setChecked(primary);
}

MonitorData MonitorItemWidget::getNewConfig() const
{
    MonitorData data = m_data;
    QRect &rect = data.geometry;
    if (!m_x->text().isEmpty())
        rect.moveLeft(typedValue(m_x));
    if (!m_y->text().isEmpty())
        rect.moveTop(typedValue(m_y));
    if (!m_width->text().isEmpty())
        rect.setRight(rect.left() + typedValue(m_width) - 1);
    if (!m_height->text().isEmpty())
        rect.setBottom(rect.top() + typedValue(m_height) - 1);
    data.isPrimary = m_primary->isChecked();
    return data;
}

bool MonitorItemWidget::isEnabled() const
{
    return m_name->isChecked();
}

// ---- one display --------------------------------------------------------------

DisplayItemWidget::DisplayItemWidget(const QString &name, bool flag, QWidget *parent)
    : QWidget(parent), m_rowsLayout(new QVBoxLayout(this)), m_nameLabel(new QLabel(name, this)),
      m_widthLabel(new QLabel(tr("width"), this)), m_heightLabel(new QLabel(tr("height"), this))
{
    Q_UNUSED(flag);
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    auto *header = new QHBoxLayout;
    header->addWidget(m_nameLabel);
    header->addWidget(m_widthLabel);
    header->addWidget(m_heightLabel);
    m_rowsLayout->addLayout(header);
    m_primaryGroup.setExclusive(true);
}

QString DisplayItemWidget::widthText() const
{
    return m_widthLabel->text();
}

QString DisplayItemWidget::heightText() const
{
    return m_heightLabel->text();
}

void DisplayItemWidget::updatePrimarySize(int w, int h)
{
    m_widthLabel->setText(tr("width: %1").arg(w));
    m_heightLabel->setText(tr("height: %1").arg(h));
}

void DisplayItemWidget::updateMonitorsMax(int n)
{
    m_monitorsMax = n;
    while (m_rows.size() > qMax(n, 0)) {
        MonitorItemWidget *row = m_rows.takeLast();
        m_primaryGroup.removeButton(row->getIsPrimaryCheckBox());
        m_rowsLayout->removeWidget(row);
        row->hide();
        row->deleteLater();
    }
    while (m_rows.size() < n) {
        const int index = m_rows.size();
        auto *row = new MonitorItemWidget(tr("Monitor %1").arg(index), this);
        m_rowsLayout->addWidget(row);
        row->getIsPrimaryCheckBox()->setVisible(m_primarySelection);
        m_primaryGroup.addButton(row->getIsPrimaryCheckBox());
        m_rows.append(row);
    }
    resetMonitorConfig();
}

MonitorItemWidget *DisplayItemWidget::createMonitor(int index, const QImage &primaryImage)
{
    updatePrimarySize(primaryImage.width(), primaryImage.height());
    m_records[index] = makeNewMonitorData();
    MonitorItemWidget *row = m_rows.value(index);
    if (row != nullptr)
        row->getNameCheckBox()->setChecked(true);
    return row;
}

void DisplayItemWidget::destroyMonitor(int index)
{
    m_records.remove(index);
    if (MonitorItemWidget *row = m_rows.value(index)) {
        row->getNameCheckBox()->setChecked(false);
        row->setConfig(MonitorItemWidget::defaultMonitorData);
    }
}

void DisplayItemWidget::updateMonitorGeometry(int index, const MonitorData &data)
{
    if (m_records.contains(index))
        m_records[index] = data;
    if (MonitorItemWidget *row = m_rows.value(index))
        row->updateGeometry(data);
}

void DisplayItemWidget::updateMonitorIsPrimary(int index, bool primary)
{
    auto record = m_records.find(index);
    if (record != m_records.end())
        record->isPrimary = primary;
    if (MonitorItemWidget *row = m_rows.value(index))
        row->updateIsPrimary(primary);
}

void DisplayItemWidget::resetMonitorConfig()
{
    for (int i = 0; i < m_rows.size(); i++) {
        MonitorItemWidget *row = m_rows.at(i);
        const auto record = m_records.constFind(i);
        if (record != m_records.constEnd()) {
            row->setConfig(*record);
            row->getNameCheckBox()->setChecked(true);
        } else {
            row->setConfig(MonitorItemWidget::defaultMonitorData);
            row->getNameCheckBox()->setChecked(false);
        }
    }
}

QMap<int, MonitorData> DisplayItemWidget::getMonitorsNewConfig() const
{
    QMap<int, MonitorData> config;
    for (int i = 0; i < m_rows.size(); i++) {
        if (m_rows.at(i)->isEnabled())
            config[i] = m_rows.at(i)->getNewConfig();
    }
    return config;
}

// ---- the dialog ---------------------------------------------------------------

VmDisplayWidget::VmDisplayWidget(bool flag, QWidget *parent)
    : QWidget(parent), m_displayLayout(new QVBoxLayout), m_disableAlign(new QCheckBox(tr("Disable align"), this)),
      m_disablePosition(new QCheckBox(tr("Disable position"), this)), m_currentMapping(new QLineEdit(this)),
      m_newMapping(new QLineEdit(this))
{
    Q_UNUSED(flag);
    showMappingError = [] {
        QMessageBox box(QMessageBox::Critical, tr("Error"), tr("Enter correct value"), QMessageBox::Ok);
        box.setWindowIcon(QIcon(QLatin1String(kWindowIcon)));
        box.exec();
    };

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(m_displayLayout);
    layout->addStretch(10);
    auto *update = new QPushButton(tr("Update"), this);
    connect(update, &QPushButton::clicked, this, &VmDisplayWidget::onUpdateClicked);
    layout->addWidget(update);
    layout->addWidget(m_disableAlign);
    layout->addWidget(m_disablePosition);
    m_disableAlign->hide();
    m_disablePosition->hide();
    connect(m_disableAlign, &QCheckBox::toggled, this, &VmDisplayWidget::disableAlignToggled);
    connect(m_disablePosition, &QCheckBox::toggled, this, &VmDisplayWidget::disablePositionToggled);

    auto *grid = new QGridLayout;
    grid->addWidget(new QLabel(tr("Current monitors mapping"), this), 0, 0);
    grid->addWidget(m_currentMapping, 0, 1);
    grid->addWidget(new QLabel(tr("New monitors mapping"), this), 1, 0);
    grid->addWidget(m_newMapping, 1, 1);
    layout->addLayout(grid);
    m_currentMapping->setReadOnly(true);
    m_newMapping->setValidator(new QRegExpValidator(
        QRegExp(QStringLiteral("[1-9]?:[1-9]?([;,][1-9]?:[1-9]?)*"), Qt::CaseSensitive), m_newMapping));
    m_newMapping->setPlaceholderText(QStringLiteral("ex.: 1:1;2:2,3:3"));
    auto *apply = new QPushButton(tr("Apply mapping"), this);
    connect(apply, &QPushButton::clicked, this, &VmDisplayWidget::onApplyMappingClicked);
    layout->addWidget(apply);

    setWindowIcon(QIcon(QLatin1String(kWindowIcon)));
    setWindowTitle(tr("Monitors"));
    setWindowFlags(windowFlags() | Qt::Dialog);
    setWindowModality(Qt::ApplicationModal);
    setMinimumWidth(500);
}

DisplayItemWidget *VmDisplayWidget::createDisplay(int id)
{
    DisplayItemWidget *item = m_displays.value(id);
    if (item == nullptr) {
        item = new DisplayItemWidget(tr("Display %1").arg(id), m_primarySelection, this);
        m_displays.insert(id, item);
        m_displayLayout->addWidget(item);
    }
    return item;
}

void VmDisplayWidget::destroyDisplay(int id)
{
    DisplayItemWidget *item = m_displays.take(id);
    if (item == nullptr)
        return;
    m_displayLayout->removeWidget(item);
    item->hide();
    item->deleteLater();
}

void VmDisplayWidget::updateDisplayMonitorsMax(int id, int max)
{
    if (DisplayItemWidget *item = m_displays.value(id))
        item->updateMonitorsMax(max);
}

void VmDisplayWidget::updateDisplayPrimarySize(int id, int w, int h)
{
    if (DisplayItemWidget *item = m_displays.value(id))
        item->updatePrimarySize(w, h);
}

void VmDisplayWidget::resetDisplayMonitors(int id)
{
    if (DisplayItemWidget *item = m_displays.value(id))
        item->resetMonitorConfig();
}

void VmDisplayWidget::createMonitor(const MonitorDataIndex &index, const QImage &primaryImage)
{
    if (DisplayItemWidget *item = m_displays.value(index.displayIndex))
        item->createMonitor(index.monitorIndex, primaryImage);
}

void VmDisplayWidget::updateMonitorGeometry(const MonitorDataIndex &index, const MonitorData &data)
{
    if (DisplayItemWidget *item = m_displays.value(index.displayIndex))
        item->updateMonitorGeometry(index.monitorIndex, data);
}

void VmDisplayWidget::updateMonitorIsPrimary(const MonitorDataIndex &index, bool primary)
{
    if (DisplayItemWidget *item = m_displays.value(index.displayIndex))
        item->updateMonitorIsPrimary(index.monitorIndex, primary);
}

void VmDisplayWidget::destroyMonitor(const MonitorDataIndex &index)
{
    if (DisplayItemWidget *item = m_displays.value(index.displayIndex))
        item->destroyMonitor(index.monitorIndex);
}

void VmDisplayWidget::setDisableAlignCheckBox(bool checked)
{
    m_disableAlign->setChecked(checked);
}

void VmDisplayWidget::setDisablePositionCheckBox(bool checked)
{
    m_disablePosition->setChecked(checked);
}

void VmDisplayWidget::setCurrentMonitorMapping(const QMap<int, int> &mapping)
{
    m_currentMapping->setText(monitorMappingToString(mapping));
    m_newMapping->clear();
}

QString VmDisplayWidget::currentMappingText() const
{
    return m_currentMapping->text();
}

void VmDisplayWidget::onUpdateClicked()
{
    QMap<int, QMap<int, MonitorData>> settings;
    for (auto it = m_displays.constBegin(); it != m_displays.constEnd(); ++it)
        settings[it.key()] = it.value()->getMonitorsNewConfig();
    Q_EMIT monitorsSettingsUpdated(settings);
}

void VmDisplayWidget::onApplyMappingClicked()
{
    const QMap<int, int> mapping = monitorMappingFromString(m_newMapping->text());
    if (mapping.isEmpty()) {
        if (showMappingError)
            showMappingError();
        return;
    }
    Q_EMIT monitorMappingApplied(mapping);
    setCurrentMonitorMapping(mapping);
}

// Compiled with this file rather than with the library's other moc files,
// which see the session layer's headers.
#include "moc_vmdisplaywidget.cpp"
