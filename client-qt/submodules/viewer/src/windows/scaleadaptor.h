// How a guest image area maps onto the widget that shows it: one factor for
// both axes (aspect kept, image centred between padding bars) or one per
// axis. Held by value; every mapping is the identity while not scaled.
#ifndef KSTV_VIEWER_SCALEADAPTOR_H
#define KSTV_VIEWER_SCALEADAPTOR_H

#include <QPoint>
#include <QRect>
#include <QSize>

class ScaleAdaptor
{
public:
    ScaleAdaptor() = default;

    void reset() { *this = ScaleAdaptor(); }
    /** An empty image area counts as not scaled (no infinite factors). */
    void setScaled(const QSize &imageSize, const QSize &widgetSize, bool stretch);
    bool isScaled() const { return scaled; }
    bool needsBackground() const { return !stretch && !(xFactor == yFactor); }
    QPoint padding() const { return stretch ? QPoint(0, 0) : QPoint(paddingX, paddingY); }

    QSize scale(const QSize &size) const;
    QPoint toWidget(const QPoint &point) const;
    QPoint toAgent(const QPoint &point) const;
    QRect toWidgetRect(const QRect &rect) const;

private:
    bool scaled = false;
    bool stretch = false;
    double xFactor = 1.0;
    double yFactor = 1.0;
    double uniformFactor = 1.0;
    int paddingX = 0;
    int paddingY = 0;
};

#endif
