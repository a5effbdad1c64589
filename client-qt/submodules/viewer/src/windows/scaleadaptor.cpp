#include "windows/scaleadaptor.h"

#include <cmath>
#include <cstdlib>

namespace {

int roundHalfUp(double v) { return int(std::floor(v + 0.5)); }
int truncated(double v) { return roundHalfUp(std::trunc(v)); }
int ceiled(double v) { return roundHalfUp(std::ceil(v)); }

} // namespace

void ScaleAdaptor::setScaled(const QSize &imageSize, const QSize &widgetSize, bool stretchWanted)
{
    const int wi = imageSize.width(), hi = imageSize.height();
    const int ww = widgetSize.width(), hw = widgetSize.height();
    if ((wi == ww && hi == hw) || wi <= 0 || hi <= 0) {
        reset();
        return;
    }
    xFactor = double(ww) / wi;
    yFactor = double(hw) / hi;
    uniformFactor = yFactor < xFactor ? yFactor : xFactor;
    paddingX = std::abs(roundHalfUp((xFactor * wi - wi * uniformFactor) * 0.5));
    paddingY = std::abs(roundHalfUp((yFactor * hi - hi * uniformFactor) * 0.5));
    scaled = true;
    stretch = stretchWanted;
}

QSize ScaleAdaptor::scale(const QSize &size) const
{
    if (!scaled)
        return size;
    if (stretch)
        return QSize(roundHalfUp(size.width() * xFactor), roundHalfUp(size.height() * yFactor));
    return QSize(roundHalfUp(size.width() * uniformFactor), roundHalfUp(size.height() * uniformFactor));
}

QPoint ScaleAdaptor::toWidget(const QPoint &p) const
{
    if (!scaled)
        return p;
    if (stretch)
        return QPoint(roundHalfUp(p.x() * xFactor), roundHalfUp(p.y() * yFactor));
    return QPoint(roundHalfUp(p.x() * uniformFactor) + paddingX, roundHalfUp(p.y() * uniformFactor) + paddingY);
}

QPoint ScaleAdaptor::toAgent(const QPoint &p) const
{
    if (!scaled)
        return p;
    if (stretch)
        return QPoint(roundHalfUp(p.x() / xFactor), roundHalfUp(p.y() / yFactor));
    return QPoint(roundHalfUp((p.x() - paddingX) / uniformFactor), roundHalfUp((p.y() - paddingY) / uniformFactor));
}

QRect ScaleAdaptor::toWidgetRect(const QRect &r) const
{
    if (!scaled)
        return r;
    // Three pixels of margin before and after scaling, on every side, cover
    // the spill of smooth scaling into the neighbouring pixels.
    const double kx = stretch ? xFactor : uniformFactor;
    const double ky = stretch ? yFactor : uniformFactor;
    const QPoint pad = padding();
    const QPoint topLeft(pad.x() + truncated((r.x() - 3) * kx) - 3, pad.y() + truncated((r.y() - 3) * ky) - 3);
    const QPoint end(pad.x() + ceiled((r.x() + r.width() + 3) * kx) + 3,
                     pad.y() + ceiled((r.y() + r.height() + 3) * ky) + 3);
    return QRect(topLeft, end - QPoint(1, 1));
}
