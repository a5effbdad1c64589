#include "rail-window-budget.h"

#include <QtMath>

#include <algorithm>

RailWindowBudget::RailWindowBudget(qint64 bufferBytes, qint64 reservedBytes)
    : m_capacity(qMax(qint64(1), bufferBytes / kBytesPerPixel)),
      m_reserve(qBound(qint64(0), reservedBytes / kBytesPerPixel, m_capacity))
{
}

qint64 RailWindowBudget::room(bool small, qint64 used, qint64 usedSmall) const
{
    // Small windows take the reserve first, then what the large ones leave; large windows
    // take what the small ones leave of everything but the reserve.
    if (small)
        return m_capacity - used;
    return m_capacity - m_reserve - (used - qMin(usedSmall, m_reserve));
}

bool RailWindowBudget::isHeldBack(int windowId) const
{
    return std::any_of(m_heldBack.cbegin(), m_heldBack.cend(),
                       [windowId](const HeldBack &h) { return h.windowId == windowId; });
}

void RailWindowBudget::count(int windowId, qint64 pixels)
{
    m_shown.insert(windowId, pixels);
    m_used += pixels;
    if (isSmall(pixels))
        m_usedSmall += pixels;
}

qint64 RailWindowBudget::uncount(int windowId)
{
    const qint64 pixels = m_shown.take(windowId);
    m_used -= pixels;
    if (isSmall(pixels))
        m_usedSmall -= pixels;
    return pixels;
}

bool RailWindowBudget::admit(int windowId, qint64 pixels)
{
    remove(windowId);
    pixels = qMax(qint64(0), pixels);
    if (pixels > room(isSmall(pixels), m_used, m_usedSmall)) {
        m_heldBack.append({windowId, pixels});
        return false;
    }
    count(windowId, pixels);
    return true;
}

qint64 RailWindowBudget::resize(int windowId, qint64 pixels)
{
    pixels = qMax(qint64(0), pixels);
    if (!m_shown.contains(windowId)) {
        for (HeldBack &h : m_heldBack)
            if (h.windowId == windowId)
                h.pixels = pixels;
        return 0;
    }
    const qint64 had = uncount(windowId);
    const qint64 left = room(isSmall(pixels), m_used, m_usedSmall);
    const qint64 granted = pixels <= left ? pixels : qMin(pixels, qMax(had, left));
    count(windowId, granted);
    return granted;
}

void RailWindowBudget::remove(int windowId)
{
    uncount(windowId);
    m_heldBack.erase(std::remove_if(m_heldBack.begin(), m_heldBack.end(),
                                    [windowId](const HeldBack &h) { return h.windowId == windowId; }),
                     m_heldBack.end());
}

QList<int> RailWindowBudget::releasable()
{
    // In order, but a window that still does not fit leaves the room to smaller ones behind it.
    QList<int> released;
    for (auto it = m_heldBack.begin(); it != m_heldBack.end();) {
        if (it->pixels <= room(isSmall(it->pixels), m_used, m_usedSmall)) {
            count(it->windowId, it->pixels);
            released << it->windowId;
            it = m_heldBack.erase(it);
        } else {
            ++it;
        }
    }
    return released;
}

QRect RailWindowBudget::cropped(const QRect &r, qint64 pixels)
{
    if (pixelsOf(r) <= pixels)
        return r;
    pixels = qMax(qint64(1), pixels);
    // Both sides shrink by the same factor, so that a window cut short still shows
    // its caption and its left part rather than a strip.
    const qreal factor = qSqrt(qreal(pixels) / qreal(pixelsOf(r)));
    const int w = int(qBound(qint64(1), qint64(r.width() * factor), qint64(r.width())));
    const int h = int(qBound(qint64(1), pixels / w, qint64(r.height())));
    return QRect(r.topLeft(), QSize(w, h));
}
