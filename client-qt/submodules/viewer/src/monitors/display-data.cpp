#include "display-data.h"

#include <QScreen>
#include <QVector>
#include <limits>

#include <liblog/log.h>

void describeOnScreen(MonitorData &data, const QScreen &screen)
{
    data.scale = int(screen.devicePixelRatio() * 100);
    const QRect area = screen.geometry();
    const QSizeF millimetres = screen.physicalSize();
    if (area.height() > 0)
        data.physicalHeight = int(data.geometry.height() * millimetres.height() / area.height());
    if (area.width() > 0)
        data.physicalWidth = int(data.geometry.width() * millimetres.width() / area.width());
    data.orientation = screen.orientation();
}

void registerMonitorMetaTypes()
{
    qRegisterMetaType<MonitorDataIndex>("MonitorDataIndex");
    qRegisterMetaType<MonitorData>("MonitorData");
    qRegisterMetaType<QMap<int, MonitorData>>("QMap<int, MonitorData>");
    qRegisterMetaType<QMap<int, QMap<int, MonitorData>>>("QMap<int, QMap<int, MonitorData>>");
}

DisplayData::DisplayData(QObject *parent)
    : QObject(parent)
{
}

DisplayData::~DisplayData()
{
    // Listeners learn that every remaining monitor is gone.
    updateMonitors(0, {});
}

void DisplayData::setPrimaryImage(const QImage &image, const PixelGuardPtr &guard)
{
    m_primaryImage = image;
    m_pixelGuard = guard;
    Q_EMIT displayPrimaryImageUpdated(m_primaryImage);
}

void DisplayData::setOffset(QPoint offset)
{
    if (offset == m_offset)
        return;
    m_offset = offset;
    Q_EMIT displayOffsetUpdated(m_offset);
}

void DisplayData::setMonitorsDataMax(int monitorsMax)
{
    if (monitorsMax == m_monitorsMax)
        return;
    m_monitorsMax = monitorsMax;
    Q_EMIT displayMonitorsMaxUpdated(m_monitorsMax);
}

const MonitorData *DisplayData::getMonitorData(int monitorIndex) const
{
    auto it = m_monitors.constFind(monitorIndex);
    return it == m_monitors.cend() ? nullptr : &it.value();
}

void DisplayData::updateMonitors(int monitorsMax, QMap<int, MonitorData> monitors)
{
    KSTV_LOG(LOG_INFO, "display update monitors: monitors max: %d\n", monitorsMax);

    if (monitorsMax != m_monitorsMax) {
        m_monitorsMax = monitorsMax;
        Q_EMIT displayMonitorsMaxUpdated(monitorsMax);
    }

    Q_EMIT monitorsUpdated();

    // QMap keys come out ascending, so both lists are sorted already.
    QVector<int> removed;
    QVector<int> added;
    for (auto it = m_monitors.cbegin(); it != m_monitors.cend(); ++it)
        if (!monitors.contains(it.key()))
            removed.append(it.key());
    for (auto it = monitors.cbegin(); it != monitors.cend(); ++it)
        if (!m_monitors.contains(it.key()))
            added.append(it.key());

    for (int index : removed) {
        m_monitors.remove(index);
        Q_EMIT monitorDestroyed(index);
    }
    const QPoint previousOffset = m_offset;
    for (int index : added) {
        Q_EMIT monitorCreated(index, m_primaryImage);
        Q_EMIT monitorOffsetUpdated(index, previousOffset);
    }

    int minLeft = std::numeric_limits<int>::max();
    int minTop = std::numeric_limits<int>::max();
    for (auto it = monitors.cbegin(); it != monitors.cend(); ++it) {
        const int index = it.key();
        const MonitorData &incoming = it.value();
        MonitorData &stored = m_monitors[index];
        const QRect &a = stored.geometry;
        const QRect &b = incoming.geometry;
        if (a.left() != b.left() || a.right() != b.right() || a.top() != b.top() || a.bottom() != b.bottom()) {
            stored.geometry = incoming.geometry;
            stored.scale = incoming.scale;
            const MonitorData copy = stored;
            Q_EMIT monitorGeometryUpdated(index, copy);
        }
        // A listener may have replaced the map entry; look it up again.
        MonitorData &current = m_monitors[index];
        if (current.isPrimary != incoming.isPrimary) {
            current.isPrimary = incoming.isPrimary;
            Q_EMIT monitorIsPrimaryUpdated(index, incoming.isPrimary);
        }
        minLeft = qMin(minLeft, current.geometry.left());
        minTop = qMin(minTop, current.geometry.top());
    }

    const QPoint newOffset(minLeft, minTop);
    if (newOffset != m_offset) {
        m_offset = newOffset;
        if (!m_monitors.isEmpty()) {
            const QList<int> indexes = m_monitors.keys();
            for (int index : indexes)
                Q_EMIT monitorOffsetUpdated(index, m_offset);
        }
    }
}

void DisplayData::updateMonitorsMark(int mark)
{
    const QList<int> indexes = m_monitors.keys();
    for (int index : indexes)
        Q_EMIT monitorMarkUpdated(index, mark);
}
