// Wrapper of one display channel: the primary surface as an image over the
// library's memory, handed to the GUI as it is (no copy) with the guard under
// which it may be read, changed areas announced at most every 16 ms, and the
// guest's monitor layout, settled for 100 ms before it is reported.
#ifndef VIEWER_SPICE_QSPICEDISPLAYCHANNEL_H
#define VIEWER_SPICE_QSPICEDISPLAYCHANNEL_H

#include "qspicechannel.h"

#include "pixelguard.h"

#include <QImage>
#include <QRect>
#include <QSize>
#include <QTimer>
#include <QVector>

#include <spice-client.h>

Q_DECLARE_METATYPE(SpiceDisplayMonitorConfig)

class QSpiceDisplayChannel : public QSpiceChannel
{
    Q_OBJECT
public:
    QSpiceDisplayChannel(void *channel, QSpiceSession *session);
    ~QSpiceDisplayChannel() override;

    void setBandwidth(int bandwidth) { m_bandwidth = bandwidth; }
    void setMultimonModeEnabled(bool enabled) { m_multimonEnabled = enabled; }
    void refresh();
    void onMonitorsConfigChanged();

    /** The image over the library's surface; only for the GLib thread. */
    const QImage *primaryImage() const { return m_primaryImage; }
    QRect dirtyArea() const { return m_dirty; }

Q_SIGNALS:
    /** @p primaryImage is the library's surface itself, read-only: it may be read only holding
     *  @p guard's lock and while the guard is alive (the surface goes with the next primary, its
     *  destruction or the channel). */
    void primaryImageCreated(QImage primaryImage, PixelGuardPtr guard);
    /** The area changed in the surface since the last one, on the surface. */
    void displayInvalidate(int x, int y, int w, int h);
    void displayPrimaryDestroy();
    void displayMark(int mark);
    void monitorsMaxChanged(int monitorsMax);
    void monitorsChanged(int id, int marked, QSize primaryDisplaySize, int monitorsMax,
                         QVector<SpiceDisplayMonitorConfig> monitorsConfig);

private:
    friend class QSpiceDisplayHelper;
    /** Ends the present surface's guard (the GLib thread's lock held): readers leave its pixels. */
    void retirePrimary();

    QImage *m_primaryImage = nullptr;
    PixelGuardPtr m_guard;
    QTimer m_refreshTimer;
    int m_bandwidth = -1;
    QRect m_dirty;
    QTimer *m_monitorsTimer = nullptr;
    bool m_multimonEnabled = false;
    int m_monitorsMax = 0;
    SpiceDisplayPrimary m_primary{};
    QVector<SpiceDisplayMonitorConfig> m_monitors;
};

class QSpiceCursorChannel;

#endif
