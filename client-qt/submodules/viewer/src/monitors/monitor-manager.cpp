#include "monitor-manager.h"

#include <liblog/log.hpp>

#include <QSet>
#include <QTimer>

MonitorManager::MonitorManager(QObject *parent)
    : QObject(parent)
    , m_releaseTimer(new QTimer(this))
{
    m_releaseTimer->setSingleShot(true);
    connect(m_releaseTimer, &QTimer::timeout, this, &MonitorManager::releaseLock);
}

MonitorManager::~MonitorManager()
{
    for (DisplayData *display : qAsConst(m_displays))
        if (display)
            display->deleteLater();
}

DisplayData *MonitorManager::createDisplay(int displayIndex)
{
    if (DisplayData *existing = m_displays.value(displayIndex))
        return existing;
    auto *display = new DisplayData(nullptr);
    const int d = displayIndex;
    connect(display, &DisplayData::displayMonitorsMaxUpdated, this,
            [this, d](int max) { Q_EMIT displayMonitorsMaxUpdated(d, max); });
    connect(display, &DisplayData::displayPrimaryImageUpdated, this,
            [this, d](const QImage &image) { Q_EMIT displayPrimaryImageUpdated(d, image); });
    connect(display, &DisplayData::monitorsUpdated, this, [this, d]() {
        // The remote side's word on the display: edits start from it again.
        m_publishedDisplays.remove(d);
        Q_EMIT monitorsUpdated(d);
    });
    connect(display, &DisplayData::monitorCreated, this,
            [this, d](int m, const QImage &image) { Q_EMIT monitorCreated({d, m}, image); });
    connect(display, &DisplayData::monitorOffsetUpdated, this,
            [this, d](int m, const QPoint &offset) { Q_EMIT monitorOffsetUpdated({d, m}, offset); });
    connect(display, &DisplayData::monitorGeometryUpdated, this,
            [this, d](int m, const MonitorData &data) { Q_EMIT monitorGeometryUpdated({d, m}, data); });
    connect(display, &DisplayData::monitorIsPrimaryUpdated, this,
            [this, d](int m, bool flag) { Q_EMIT monitorIsPrimaryUpdated({d, m}, flag); });
    connect(display, &DisplayData::monitorMarkUpdated, this,
            [this, d](int m, int mark) { Q_EMIT monitorMarkUpdated({d, m}, mark); });
    connect(display, &DisplayData::monitorDestroyed, this,
            [this, d](int m) { Q_EMIT monitorDestroyed({d, m}); });
    m_displays.insert(displayIndex, display);
    Q_EMIT displayCreated(displayIndex);
    return display;
}

void MonitorManager::destroyDisplay(int displayIndex)
{
    auto it = m_displays.find(displayIndex);
    if (it == m_displays.end())
        return;
    DisplayData *display = it.value();
    m_displays.erase(it);
    m_publishedDisplays.remove(displayIndex);
    if (display) {
        Q_EMIT displayDestroyed(displayIndex);
        display->deleteLater();
    }
}

DisplayData *MonitorManager::getDisplay(int displayIndex) const
{
    return m_displays.value(displayIndex);
}

const MonitorData *MonitorManager::getMonitorData(const MonitorDataIndex &index) const
{
    DisplayData *display = m_displays.value(index.displayIndex);
    return display ? display->getMonitorData(index.monitorIndex) : nullptr;
}

QImage *MonitorManager::getPrimaryImage(int displayIndex) const
{
    DisplayData *display = m_displays.value(displayIndex);
    return display ? &display->getPrimaryImage() : nullptr;
}

void MonitorManager::setPrimaryImage(int displayIndex, const QImage &image)
{
    if (DisplayData *display = m_displays.value(displayIndex))
        display->setPrimaryImage(image);
}

void MonitorManager::updateMark(int displayIndex, int mark)
{
    if (DisplayData *display = m_displays.value(displayIndex))
        display->updateMonitorsMark(mark);
}

void MonitorManager::updateMonitors(int displayIndex, int monitorsMax, const QMap<int, MonitorData> &monitors)
{
    if (DisplayData *display = m_displays.value(displayIndex))
        display->updateMonitors(monitorsMax, monitors);
}

bool MonitorManager::beginEditing(const void *editor)
{
    if (!editor)
        return false;
    if (m_currentEditor) {
        // Window sizes asked for give way to any other editor (the user's own edit in
        // the dialog, a restored profile); their layout is published already.
        if (!m_yielding || m_currentEditor == editor)
            return false;
        KSTV_LOG(LOG_INFO, "monitor model: the window sizes' edit gives way to another editor\n");
        m_releaseTimer->stop();
    }
    m_currentEditor = editor;
    m_yielding = false;
    m_editedDisplays.clear();
    for (auto it = m_displays.cbegin(); it != m_displays.cend(); ++it) {
        const auto published = m_publishedDisplays.constFind(it.key());
        if (published != m_publishedDisplays.cend())
            m_editedDisplays.insert(it.key(), published.value());
        else
            m_editedDisplays.insert(it.key(), it.value() ? it.value()->getMonitorsData() : QMap<int, MonitorData>());
    }
    return true;
}

bool MonitorManager::checkCurrentEditor(const void *editor) const
{
    return editor && editor == m_currentEditor;
}

void MonitorManager::updateMonitors(const void *editor, int displayIndex, const QMap<int, MonitorData> &monitors)
{
    if (!checkCurrentEditor(editor))
        return;
    auto it = m_editedDisplays.find(displayIndex);
    if (it != m_editedDisplays.end())
        it.value() = monitors;
}

void MonitorManager::updateDisplays(const void *editor, const QMap<int, QMap<int, MonitorData>> &displays)
{
    for (auto it = displays.cbegin(); it != displays.cend(); ++it)
        updateMonitors(editor, it.key(), it.value());
}

MonitorData *MonitorManager::editedMonitor(const void *editor, const MonitorDataIndex &index)
{
    if (!checkCurrentEditor(editor))
        return nullptr;
    auto display = m_editedDisplays.find(index.displayIndex);
    if (display == m_editedDisplays.end())
        return nullptr;
    auto monitor = display.value().find(index.monitorIndex);
    return monitor == display.value().end() ? nullptr : &monitor.value();
}

void MonitorManager::updateMonitorSize(const void *editor, const MonitorDataIndex &index, const QSize &size)
{
    if (MonitorData *monitor = editedMonitor(editor, index))
        monitor->geometry.setSize(size);
}

void MonitorManager::updateMonitorGeometry(const void *editor, const MonitorDataIndex &index, const QRect &rect)
{
    if (MonitorData *monitor = editedMonitor(editor, index))
        monitor->geometry = rect.normalized();
}

void MonitorManager::updateMonitorIsPrimary(const void *editor, const MonitorDataIndex &index, bool isPrimary)
{
    if (MonitorData *monitor = editedMonitor(editor, index))
        monitor->isPrimary = isPrimary;
}

void MonitorManager::destroyMonitor(const void *editor, const MonitorDataIndex &index)
{
    if (!checkCurrentEditor(editor))
        return;
    auto display = m_editedDisplays.find(index.displayIndex);
    if (display != m_editedDisplays.end())
        display.value().remove(index.monitorIndex);
}

void MonitorManager::endEditing(const void *editor, int delayMs)
{
    if (!checkCurrentEditor(editor))
        return;
    for (auto it = m_editedDisplays.cbegin(); it != m_editedDisplays.cend(); ++it)
        if (m_displays.contains(it.key()))
            m_publishedDisplays.insert(it.key(), it.value());
    Q_EMIT displaysMonitorsSet(m_editedDisplays);
    Q_EMIT editPublished(editor);
    if (!checkCurrentEditor(editor))
        return;
    if (delayMs <= 0) {
        releaseLock();
        return;
    }
    m_releaseTimer->start(delayMs);
}

void MonitorManager::cancelEditing()
{
    m_publishedDisplays.clear();
    releaseLock();
}

bool MonitorManager::editMonitorSizes(const void *editor, const QMap<MonitorDataIndex, QSize> &sizes, int delayMs)
{
    return editMonitorSizes(editor, sizes, delayMs, Arrangement());
}

bool MonitorManager::editMonitorSizes(const void *editor, const QMap<MonitorDataIndex, QSize> &sizes, int delayMs,
                                      const Arrangement &arrange)
{
    // Sizes that come while the editor's last edit still holds the lock go into
    // that edit: the guest is asked for every size changed so far, not only the
    // latest ones.
    if (!checkCurrentEditor(editor)) {
        if (m_currentEditor || !beginEditing(editor))
            return false;
        m_yielding = true;
    }
    const QMap<int, QMap<int, MonitorData>> before = m_editedDisplays;
    for (auto it = sizes.cbegin(); it != sizes.cend(); ++it)
        updateMonitorSize(editor, it.key(), it.value());
    if (arrange) {
        QSet<int> resized;
        for (auto it = sizes.cbegin(); it != sizes.cend(); ++it)
            resized.insert(it.key().displayIndex);
        for (int display : qAsConst(resized))
            if (m_editedDisplays.contains(display))
                arrange(before.value(display), m_editedDisplays[display]);
    }
    endEditing(editor, delayMs);
    return true;
}

void MonitorManager::releaseLock()
{
    // A release timer still running would otherwise free a later editor's lock.
    m_releaseTimer->stop();
    const bool held = m_currentEditor != nullptr;
    m_currentEditor = nullptr;
    m_yielding = false;
    m_editedDisplays.clear();
    if (held)
        Q_EMIT editingReleased();
}
