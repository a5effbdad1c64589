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
    // Three pixels of margin before and after scaling cover the spill of
    // smooth scaling into the neighbouring pixels.
    if (stretch)
        return QRect(truncated((r.x() - 3) * xFactor) - 3, truncated((r.y() - 3) * yFactor) - 3,
                     ceiled((r.width() + 3) * xFactor) + 3, ceiled((r.height() + 3) * yFactor) + 3);
    const double k = uniformFactor;
    return QRect(paddingX + truncated((r.x() - 3) * k) - 3, paddingY + truncated((r.y() - 3) * k) - 3,
                 paddingX + ceiled((r.width() + 3) * k) + 3, paddingY + ceiled((r.height() + 3) * k) + 3);
}
