#pragma once

#include "display-data.h"

#include <QMap>
#include <QObject>
#include <QSize>

#include <functional>

class QTimer;

/**
 * The set of remote displays of one connection. Re-emits each display's signals with the
 * display index added, and runs the edit lock through which local editors propose a new
 * layout: an editor takes the lock, changes a copy of every display's monitors and publishes
 * it with displaysMonitorsSet(). The stored model changes only through updateMonitors().
 *
 * An edit starts from the layout last published for a display until the remote side reports
 * that display's monitors again: an edit made before the answer builds on the one asked for,
 * instead of asking for the old layout back.
 *
 * Editors pass their own address as token; tokens are only compared for identity.
 */
class MonitorManager : public QObject
{
    Q_OBJECT
public:
    explicit MonitorManager(QObject *parent = nullptr);
    ~MonitorManager() override;

    DisplayData *createDisplay(int displayIndex);
    void destroyDisplay(int displayIndex);
    DisplayData *getDisplay(int displayIndex) const;
    const MonitorData *getMonitorData(const MonitorDataIndex &index) const;
    QImage *getPrimaryImage(int displayIndex) const;
    void setPrimaryImage(int displayIndex, const QImage &image);
    void updateMark(int displayIndex, int mark);
    void updateMonitors(int displayIndex, int monitorsMax, const QMap<int, MonitorData> &monitors);

    /**
     * Takes the edit lock; false while any editor (the same one included) holds it, except
     * that an edit of window sizes (editMonitorSizes()) gives way to another editor: what
     * the user edits is never refused for a resize being asked for.
     */
    bool beginEditing(const void *editor);
    bool checkCurrentEditor(const void *editor) const;
    void updateMonitors(const void *editor, int displayIndex, const QMap<int, MonitorData> &monitors);
    void updateDisplays(const void *editor, const QMap<int, QMap<int, MonitorData>> &displays);
    void updateMonitorSize(const void *editor, const MonitorDataIndex &index, const QSize &size);
    void updateMonitorGeometry(const void *editor, const MonitorDataIndex &index, const QRect &rect);
    void updateMonitorIsPrimary(const void *editor, const MonitorDataIndex &index, bool isPrimary);
    void destroyMonitor(const void *editor, const MonitorDataIndex &index);
    /** Publishes the copy; the lock is freed now (delay 0) or after @p delayMs. */
    void endEditing(const void *editor, int delayMs);
    /** Frees the lock whoever holds it, drops the copy unpublished and forgets the layouts
     *  published so far: the next edit starts from the remote side's monitors. */
    void cancelEditing();
    /**
     * New sizes of monitors, published as one edit of @p editor and held for @p delayMs: taken
     * when the lock is free, added to the editor's own published edit while it still holds
     * the lock, given up (false) while another editor holds it. The lock taken so gives way
     * to any other editor's beginEditing().
     */
    bool editMonitorSizes(const void *editor, const QMap<MonitorDataIndex, QSize> &sizes, int delayMs);
    /** Places a display's monitors anew after their sizes changed: @p before as they were,
     *  @p after with the new sizes, to be given their positions. */
    using Arrangement = std::function<void(const QMap<int, MonitorData> &before, QMap<int, MonitorData> &after)>;
    /** editMonitorSizes(), the monitors of every display with a new size placed by @p arrange. */
    bool editMonitorSizes(const void *editor, const QMap<MonitorDataIndex, QSize> &sizes, int delayMs,
                          const Arrangement &arrange);

Q_SIGNALS:
    void displayCreated(int displayIndex);
    void displayMonitorsMaxUpdated(int displayIndex, int monitorsMax);
    void displayPrimaryImageUpdated(int displayIndex, const QImage &newPrimaryImage);
    void displayDestroyed(int displayIndex);
    void monitorsUpdated(int displayIndex);
    void monitorCreated(const MonitorDataIndex &monitorDataIndex, const QImage &primaryImage);
    void monitorOffsetUpdated(const MonitorDataIndex &monitorDataIndex, const QPoint &offset);
    void monitorGeometryUpdated(const MonitorDataIndex &monitorDataIndex, const MonitorData &geometry);
    void monitorIsPrimaryUpdated(const MonitorDataIndex &monitorDataIndex, bool isPrimary);
    void monitorMarkUpdated(const MonitorDataIndex &monitorDataIndex, int mark);
    void monitorDestroyed(const MonitorDataIndex &monitorDataIndex);
    void monitorSet(const MonitorDataIndex &monitorDataIndex, const MonitorData &monitorData);
    void monitorsSet(int displayIndex, const QMap<int, MonitorData> &monitorsData);
    void displaysMonitorsSet(QMap<int, QMap<int, MonitorData>> displaysMonitorsData);
    /** Right after displaysMonitorsSet(): the edit of @p editor was published. */
    void editPublished(const void *editor);
    /** The edit lock is free again. */
    void editingReleased();

private:
    MonitorData *editedMonitor(const void *editor, const MonitorDataIndex &index);
    void releaseLock();

    QMap<int, DisplayData *> m_displays;
    QMap<int, QMap<int, MonitorData>> m_editedDisplays;
    /** The monitors last published per display, until the remote side reports that display again. */
    QMap<int, QMap<int, MonitorData>> m_publishedDisplays;
    const void *m_currentEditor = nullptr;
    /** The lock is held for window sizes, and gives way to another editor. */
    bool m_yielding = false;
    QTimer *m_releaseTimer;
};
