#pragma once

#include "pixelguard.h"

#include <QImage>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QPoint>
#include <QRect>

/** Key of one remote monitor; ordered by display, then by monitor. */
struct MonitorDataIndex {
    int displayIndex = 0;
    int monitorIndex = 0;

    bool operator<(const MonitorDataIndex &other) const
    {
        return displayIndex != other.displayIndex ? displayIndex < other.displayIndex
                                                  : monitorIndex < other.monitorIndex;
    }
    bool operator==(const MonitorDataIndex &other) const
    {
        return displayIndex == other.displayIndex && monitorIndex == other.monitorIndex;
    }
    bool operator!=(const MonitorDataIndex &other) const { return !(*this == other); }
};

/** One remote monitor: rectangle in remote-desktop pixels and a few physical properties. */
struct MonitorData {
    bool isPrimary = false;
    QRect geometry;
    int scale = 100;
    int physicalHeight = 0;
    int physicalWidth = 0;
    Qt::ScreenOrientation orientation = Qt::LandscapeOrientation;
};

class QScreen;
/** What the guest or server is told of a monitor shown on @p screen: the screen's scale (percent), the
 *  monitor's share of the screen's millimetres (truncated) and the screen's orientation. */
void describeOnScreen(MonitorData &data, const QScreen &screen);

Q_DECLARE_METATYPE(MonitorDataIndex)
Q_DECLARE_METATYPE(MonitorData)

/** Registers the monitor record and its maps for queued signals; safe to call repeatedly. */
void registerMonitorMetaTypes();

/**
 * One remote display: its frame buffer, the monitors the remote side reports for it and
 * their offset. updateMonitors() announces every difference to the stored list in a fixed
 * order (see the signal list).
 */
class DisplayData : public QObject
{
    Q_OBJECT
public:
    explicit DisplayData(QObject *parent = nullptr);
    ~DisplayData() override;

    QImage &getPrimaryImage() { return m_primaryImage; }
    /** @p guard: the lock of the thread that draws into the image's pixels (see PixelGuard); none
     *  for an image the GUI thread owns. */
    void setPrimaryImage(const QImage &image, const PixelGuardPtr &guard = PixelGuardPtr());
    const PixelGuardPtr &pixelGuard() const { return m_pixelGuard; }

    QPoint getOffset() const { return m_offset; }
    void setOffset(QPoint offset);

    int getMonitorsDataMax() const { return m_monitorsMax; }
    void setMonitorsDataMax(int monitorsMax);

    const QMap<int, MonitorData> &getMonitorsData() const { return m_monitors; }
    /** Null when there is no such monitor; valid until the monitors change. */
    const MonitorData *getMonitorData(int monitorIndex) const;

    /** Replaces the monitors with the complete list the remote side now reports. */
    void updateMonitors(int monitorsMax, QMap<int, MonitorData> monitors);
    /** Passes the display's mark on to every monitor; nothing is stored. */
    void updateMonitorsMark(int mark);

Q_SIGNALS:
    void displayMonitorsMaxUpdated(int monitorsMax);
    void displayPrimaryImageUpdated(const QImage &newPrimaryImage);
    void displayOffsetUpdated(QPoint newOffset);
    void monitorsUpdated();
    void monitorCreated(int monitorIndex, const QImage &primaryImage);
    void monitorOffsetUpdated(int monitorIndex, const QPoint &offset);
    void monitorGeometryUpdated(int monitorIndex, const MonitorData &geometry);
    void monitorIsPrimaryUpdated(int monitorIndex, bool isPrimary);
    void monitorMarkUpdated(int monitorIndex, int mark);
    void monitorDestroyed(int monitorIndex);

private:
    QImage m_primaryImage;
    PixelGuardPtr m_pixelGuard;
    int m_monitorsMax = 0;
    QMap<int, MonitorData> m_monitors;
    QPoint m_offset;
};
