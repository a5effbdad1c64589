#include "rail-window-budget.h"

#include <QFile>
#include <QtMath>

#include <sys/resource.h>

#include <unistd.h>

#include <algorithm>

RailWindowBudget::RailWindowBudget(qint64 bufferBytes, qint64 reservedBytes)
    : m_capacity(qMax(qint64(1), bufferBytes / kBytesPerPixel)),
      m_reserve(qBound(qint64(0), reservedBytes / kBytesPerPixel, m_capacity)),
      m_small(m_reserve / 16)
{
}

qint64 RailWindowBudget::bufferBytesFor(qint64 largestScreenPixels, qint64 usableBytes)
{
    qint64 bytes = kDesktops * qMax(qint64(1), largestScreenPixels) * kBytesPerPixel;
    if (usableBytes > 0)
        bytes = qMin(bytes, usableBytes / kMemoryShareDivisor);
    return bytes;
}

qint64 RailWindowBudget::physicalMemoryBytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return qint64(pages) * qint64(pageSize);
}

namespace {
// A limit file's number; 0 for "max", a value no machine has, or what cannot be read.
qint64 limitIn(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = file.read(64).trimmed();
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    // cgroup v1 says "no limit" with the largest page-aligned value.
    return ok && value > 0 && value < (qint64(1) << 60) ? value : 0;
}

qint64 least(qint64 a, qint64 b)
{
    return a <= 0 ? b : b <= 0 ? a : qMin(a, b);
}
} // namespace

qint64 RailWindowBudget::cgroupMemoryLimitBytes(const QByteArray &procCgroup, const QString &cgroupRoot)
{
    qint64 limit = 0;
    for (const QByteArray &line : procCgroup.split('\n')) {
        // "hierarchy-ID:controller-list:path"; the path may itself hold colons.
        const int first = line.indexOf(':');
        const int second = first < 0 ? -1 : line.indexOf(':', first + 1);
        if (second < 0)
            continue;
        const QByteArray controllers = line.mid(first + 1, second - first - 1);
        QString path = QString::fromUtf8(line.mid(second + 1));
        if (path.isEmpty() || !path.startsWith(QLatin1Char('/')) || path.contains(QLatin1String("/..")))
            continue;
        if (controllers.isEmpty() && line.startsWith("0:")) {
            // v2: the group's memory.max and every one above it, the root's included.
            for (;;) {
                limit = least(limit, limitIn(cgroupRoot + path + QLatin1String("/memory.max")));
                if (path == QLatin1String("/") || path.isEmpty())
                    break;
                path = path.left(qMax(0, path.lastIndexOf(QLatin1Char('/'))));
                if (path.isEmpty())
                    path = QStringLiteral("/");
            }
        } else if (controllers.split(',').contains("memory")) {
            limit = least(limit, limitIn(cgroupRoot + QLatin1String("/memory") + path +
                                         QLatin1String("/memory.limit_in_bytes")));
            // Inside a container the group's own folder is the mount's root.
            limit = least(limit, limitIn(cgroupRoot + QLatin1String("/memory/memory.limit_in_bytes")));
        }
    }
    return limit;
}

qint64 RailWindowBudget::usableMemoryBytes()
{
    QFile file(QStringLiteral("/proc/self/cgroup"));
    const QByteArray groups = file.open(QIODevice::ReadOnly) ? file.read(64 * 1024) : QByteArray();
    qint64 usable = least(physicalMemoryBytes(), cgroupMemoryLimitBytes(groups, QStringLiteral("/sys/fs/cgroup")));
    struct rlimit space {};
    if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY &&
        space.rlim_cur < rlim_t(qint64(1) << 60))
        usable = least(usable, qint64(space.rlim_cur));
    return usable;
}

void RailWindowBudget::setBufferBytes(qint64 bufferBytes)
{
    m_capacity = qMax(qint64(1), bufferBytes / kBytesPerPixel);
    m_reserve = m_capacity / 8;
    m_small = m_reserve / 16;
    m_usedSmall = 0;
    for (qint64 pixels : qAsConst(m_shown))
        if (isSmall(pixels))
            m_usedSmall += pixels;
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
    return std::any_of(m_waiting.cbegin(), m_waiting.cend(),
                       [windowId](const Waiting &w) { return w.windowId == windowId && !w.cut; });
}

bool RailWindowBudget::isCut(int windowId) const
{
    return std::any_of(m_waiting.cbegin(), m_waiting.cend(),
                       [windowId](const Waiting &w) { return w.windowId == windowId && w.cut; });
}

int RailWindowBudget::heldBackCount() const
{
    return int(std::count_if(m_waiting.cbegin(), m_waiting.cend(), [](const Waiting &w) { return !w.cut; }));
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
        m_waiting.append({windowId, pixels, false});
        return false;
    }
    count(windowId, pixels);
    return true;
}

qint64 RailWindowBudget::resize(int windowId, qint64 pixels)
{
    pixels = qMax(qint64(0), pixels);
    if (!m_shown.contains(windowId)) {
        for (Waiting &w : m_waiting)
            if (w.windowId == windowId)
                w.pixels = pixels;
        return 0;
    }
    const qint64 had = uncount(windowId);
    const qint64 left = room(isSmall(pixels), m_used, m_usedSmall);
    const qint64 granted = pixels <= left ? pixels : qMin(pixels, qMax(had, left));
    count(windowId, granted);
    // A window cut short waits for the rest of its size, in its place if it waited already.
    auto waiting = std::find_if(m_waiting.begin(), m_waiting.end(),
                                [windowId](const Waiting &w) { return w.windowId == windowId; });
    if (granted >= pixels) {
        if (waiting != m_waiting.end())
            m_waiting.erase(waiting);
    } else if (waiting != m_waiting.end()) {
        waiting->pixels = pixels;
    } else {
        m_waiting.append({windowId, pixels, true});
    }
    return granted;
}

void RailWindowBudget::remove(int windowId)
{
    uncount(windowId);
    m_waiting.erase(std::remove_if(m_waiting.begin(), m_waiting.end(),
                                   [windowId](const Waiting &w) { return w.windowId == windowId; }),
                    m_waiting.end());
}

QList<int> RailWindowBudget::releasable(QList<int> *grown)
{
    // In order, but a window that still does not fit leaves the room to smaller ones behind it.
    // A window cut short fits when its whole size fits in place of what it has now.
    QList<int> released;
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        const qint64 had = it->cut ? uncount(it->windowId) : 0;
        if (it->pixels <= room(isSmall(it->pixels), m_used, m_usedSmall)) {
            count(it->windowId, it->pixels);
            if (!it->cut)
                released << it->windowId;
            else if (grown)
                *grown << it->windowId;
            it = m_waiting.erase(it);
        } else {
            if (it->cut)
                count(it->windowId, had);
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
