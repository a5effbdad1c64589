// Wrapper of one display channel: the primary surface as an image over the
// library's memory (no copy), changed areas handed to the Qt thread as
// copies at most every 16 ms, and the guest's monitor layout, settled for
// 100 ms before it is reported.
#ifndef VIEWER_SPICE_QSPICEDISPLAYCHANNEL_H
#define VIEWER_SPICE_QSPICEDISPLAYCHANNEL_H

#include "qspicechannel.h"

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
    void primaryImageCreated(QImage primaryImage);
    void primaryImageInvalidated(int x, int y, QImage image);
    void displayInvalidate(int x, int y, int w, int h);
    void displayPrimaryDestroy();
    void displayMark(int mark);
    void monitorsMaxChanged(int monitorsMax);
    void monitorsChanged(int id, int marked, QSize primaryDisplaySize, int monitorsMax,
                         QVector<SpiceDisplayMonitorConfig> monitorsConfig);

private:
    friend class QSpiceDisplayHelper;
    QImage *m_primaryImage = nullptr;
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
