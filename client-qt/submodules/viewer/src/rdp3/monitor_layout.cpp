#include "monitor_layout.h"

#include <algorithm>

using Type = Adjoinment::Type;
using Item = RdpMonitorLayoutItem;

namespace {

// Side axes: T across the edge, L along it, W the extent along, H across.
bool horizontal(Type side)
{
    return side == Adjoinment::Top || side == Adjoinment::Bottom;
}
int &axT(Item &m, Type s) { return horizontal(s) ? m.top : m.left; }
int &axL(Item &m, Type s) { return horizontal(s) ? m.left : m.top; }
int cT(const Item &m, Type s) { return horizontal(s) ? m.top : m.left; }
int cL(const Item &m, Type s) { return horizontal(s) ? m.left : m.top; }
int cW(const Item &m, Type s) { return horizontal(s) ? m.width : m.height; }
int cH(const Item &m, Type s) { return horizontal(s) ? m.height : m.width; }

Type c1Corner(Type side)
{
    switch (side) {
    case Adjoinment::Top: return Adjoinment::TopLeft;
    case Adjoinment::Bottom: return Adjoinment::BottomLeft;
    case Adjoinment::Left: return Adjoinment::TopLeft;
    case Adjoinment::Right: return Adjoinment::TopRight;
    default: return Adjoinment::None;
    }
}

Type c2Corner(Type side)
{
    switch (side) {
    case Adjoinment::Top: return Adjoinment::TopRight;
    case Adjoinment::Bottom: return Adjoinment::BottomRight;
    case Adjoinment::Left: return Adjoinment::BottomLeft;
    case Adjoinment::Right: return Adjoinment::BottomRight;
    default: return Adjoinment::None;
    }
}

bool isSide(Type t)
{
    return t == Adjoinment::Top || t == Adjoinment::Bottom || t == Adjoinment::Left || t == Adjoinment::Right;
}

bool isPrimary(const Item &m)
{
    return (m.flags & 1u) != 0;
}

Adjoinment edge(Type type, int aStart, int aEnd, int bStart, int bEnd)
{
    Adjoinment a(type, std::max(aStart, bStart), std::min(aEnd, bEnd) - 1, aStart - bStart, bEnd - aEnd);
    a.c1Anchor = aStart == bStart;
    a.c2Anchor = aEnd == bEnd;
    a.c1Covered = bStart <= aStart;
    a.c2Covered = bEnd >= aEnd;
    return a;
}

Adjoinment corner(Type type)
{
    Adjoinment a(type, 0, 0);
    a.c1Anchor = a.c2Anchor = true;
    return a;
}

// A neighbour on `side` of row i that satisfies `pred`; the first in index order, or -1.
template <typename Pred>
int firstOnSide(const MonitorLayout::Matrix &adj, int i, Type side, Pred pred)
{
    if (i < 0 || i >= adj.size())
        return -1;
    const auto &row = adj.at(i);
    for (int j = 0; j < row.size(); ++j) {
        if (row.at(j).type == side && pred(row.at(j)))
            return j;
    }
    return -1;
}

// Whether row i has a neighbour anchored at c1 (side left or top) or at c2
// (side right or bottom), looked for on `leftRight` when side is left or
// right and on `topBottom` when it is top or bottom. The c1 and c2 side
// anchor checks differ only in those two sides.
bool sideAnchorOn(const MonitorLayout::Matrix &adj, int i, Type side, Type leftRight, Type topBottom)
{
    auto c1 = [](const Adjoinment &a) { return a.c1Anchor; };
    auto c2 = [](const Adjoinment &a) { return a.c2Anchor; };
    switch (side) {
    case Adjoinment::Left: return firstOnSide(adj, i, leftRight, c1) >= 0;
    case Adjoinment::Right: return firstOnSide(adj, i, leftRight, c2) >= 0;
    case Adjoinment::Top: return firstOnSide(adj, i, topBottom, c1) >= 0;
    case Adjoinment::Bottom: return firstOnSide(adj, i, topBottom, c2) >= 0;
    default: return false;
    }
}

} // namespace

// --- adjoinments -----------------------------------------------------------

Adjoinment Adjoinment::getMonitorAdjoinment(const Item &a, const Item &b)
{
    const int aRight = a.left + a.width, aBottom = a.top + a.height;
    const int bRight = b.left + b.width, bBottom = b.top + b.height;
    const bool xShared = a.left <= bRight - 1 && b.left <= aRight - 1;
    const bool yShared = a.top <= bBottom - 1 && b.top <= aBottom - 1;
    if (bBottom == a.top && xShared)
        return edge(Top, a.left, aRight, b.left, bRight);
    if (b.top == aBottom && xShared)
        return edge(Bottom, a.left, aRight, b.left, bRight);
    if (bRight == a.left && yShared)
        return edge(Left, a.top, aBottom, b.top, bBottom);
    if (b.left == aRight && yShared)
        return edge(Right, a.top, aBottom, b.top, bBottom);
    if (bBottom == a.top) {
        if (bRight == a.left)
            return corner(TopLeft);
        if (b.left == aRight)
            return corner(TopRight);
    }
    if (b.top == aBottom) {
        if (bRight == a.left)
            return corner(BottomLeft);
        if (b.left == aRight)
            return corner(BottomRight);
    }
    return Adjoinment();
}

bool Adjoinment::isSegmentsOverlaped(int a1, int a2, int b1, int b2, int *from, int *to, int *startOffset,
                                     int *endOffset)
{
    if (!(a1 <= b2 && b1 <= a2))
        return false;
    if (from)
        *from = std::max(a1, b1);
    if (to)
        *to = std::min(a2, b2);
    if (startOffset)
        *startOffset = a1 - b1;
    if (endOffset)
        *endOffset = b2 - a2;
    return true;
}

MonitorLayout::Matrix MonitorLayout::getMonitorAdjoinments(const Layout &layout)
{
    Matrix adj(layout.size(), QVector<Adjoinment>(layout.size()));
    for (int i = 0; i < layout.size(); ++i) {
        for (int j = 0; j < layout.size(); ++j) {
            if (i != j)
                adj[i][j] = Adjoinment::getMonitorAdjoinment(layout.at(i), layout.at(j));
        }
    }
    return adj;
}

// --- adjacency queries -----------------------------------------------------

bool MonitorLayout::isTypePresent(const Matrix &adj, int i, Type type)
{
    return firstOnSide(adj, i, type, [](const Adjoinment &) { return true; }) >= 0;
}

bool MonitorLayout::isC1AnchorPresent(const Matrix &adj, int i, Type side)
{
    return getC1AnchorMonitorIndex(adj, i, side) >= 0;
}

bool MonitorLayout::isC2AnchorPresent(const Matrix &adj, int i, Type side)
{
    return getC2AnchorMonitorIndex(adj, i, side) >= 0;
}

int MonitorLayout::getC1AnchorMonitorIndex(const Matrix &adj, int i, Type side)
{
    return firstOnSide(adj, i, side, [](const Adjoinment &a) { return a.c1Anchor; });
}

int MonitorLayout::getC2AnchorMonitorIndex(const Matrix &adj, int i, Type side)
{
    return firstOnSide(adj, i, side, [](const Adjoinment &a) { return a.c2Anchor; });
}

bool MonitorLayout::isC1AngleAnchorPresent(const Matrix &adj, int i, Type side)
{
    return isSide(side) && isTypePresent(adj, i, c1Corner(side));
}

bool MonitorLayout::isC2AngleAnchorPresent(const Matrix &adj, int i, Type side)
{
    return isSide(side) && isTypePresent(adj, i, c2Corner(side));
}

bool MonitorLayout::isC1SideAnchorPresent(const Matrix &adj, int i, Type side)
{
    return sideAnchorOn(adj, i, side, Adjoinment::Top, Adjoinment::Left);
}

bool MonitorLayout::isC2SideAnchorPresent(const Matrix &adj, int i, Type side)
{
    return sideAnchorOn(adj, i, side, Adjoinment::Bottom, Adjoinment::Right);
}

bool MonitorLayout::isC1SidePresent(const Matrix &adj, int i, Type side)
{
    if (side == Adjoinment::Left || side == Adjoinment::Right)
        return isTypePresent(adj, i, Adjoinment::Top);
    if (side == Adjoinment::Top || side == Adjoinment::Bottom)
        return isTypePresent(adj, i, Adjoinment::Left);
    return false;
}

bool MonitorLayout::isC2SidePresent(const Matrix &adj, int i, Type side)
{
    if (side == Adjoinment::Left || side == Adjoinment::Right)
        return isTypePresent(adj, i, Adjoinment::Bottom);
    if (side == Adjoinment::Top || side == Adjoinment::Bottom)
        return isTypePresent(adj, i, Adjoinment::Right);
    return false;
}

MonitorLayout::Priority MonitorLayout::getC1Priority(const Matrix &adj, int i, Type side)
{
    return (isC1AnchorPresent(adj, i, side) ? 4096 : 0) + (isC1SideAnchorPresent(adj, i, side) ? 256 : 0)
        + (isC1AngleAnchorPresent(adj, i, side) ? 16 : 0) + (isC1SidePresent(adj, i, side) ? 1 : 0);
}

MonitorLayout::Priority MonitorLayout::getC2Priority(const Matrix &adj, int i, Type side)
{
    return (isC2AnchorPresent(adj, i, side) ? 4096 : 0) + (isC2SideAnchorPresent(adj, i, side) ? 256 : 0)
        + (isC2AngleAnchorPresent(adj, i, side) ? 16 : 0) + (isC2SidePresent(adj, i, side) ? 1 : 0);
}

int MonitorLayout::getAdjoinmentSize(const Matrix &adj, int i, Type side)
{
    int size = 0;
    if (i < 0 || i >= adj.size())
        return 0;
    for (const Adjoinment &a : adj.at(i)) {
        if (a.type == side)
            size += a.end - a.start;
    }
    return size;
}

int MonitorLayout::getC1LeftMonitorIndex(const Matrix &adj, int i, Type side)
{
    int best = -1;
    if (i < 0 || i >= adj.size())
        return -1;
    const auto &row = adj.at(i);
    for (int j = 0; j < row.size(); ++j) {
        if (row.at(j).type == side && (best < 0 || row.at(j).start < row.at(best).start))
            best = j;
    }
    return best;
}

int MonitorLayout::getC2RightMonitorIndex(const Matrix &adj, int i, Type side)
{
    int best = -1;
    if (i < 0 || i >= adj.size())
        return -1;
    const auto &row = adj.at(i);
    for (int j = 0; j < row.size(); ++j) {
        if (row.at(j).type == side && (best < 0 || row.at(j).end > row.at(best).end))
            best = j;
    }
    return best;
}

namespace {

bool flush(const Item &m, const Item &cur, Type side)
{
    switch (side) {
    case Adjoinment::Top: return m.top == cur.top;
    case Adjoinment::Bottom: return m.top + m.height == cur.top + cur.height;
    case Adjoinment::Left: return m.left == cur.left;
    case Adjoinment::Right: return m.left + m.width == cur.left + cur.width;
    default: return false;
    }
}

} // namespace

const Item &MonitorLayout::getStartBlockMonitor(const Layout &layout, int k, Type side)
{
    const Item *cur = &layout.at(k);
    for (int moves = 0; moves < layout.size(); ++moves) {
        const Item *next = nullptr;
        for (const Item &m : layout) {
            if (flush(m, *cur, side) && cL(m, side) + cW(m, side) == cL(*cur, side)) {
                next = &m;
                break;
            }
        }
        if (!next)
            break;
        cur = next;
    }
    return *cur;
}

const Item &MonitorLayout::getEndBlockMonitor(const Layout &layout, int k, Type side)
{
    const Item *cur = &layout.at(k);
    for (int moves = 0; moves < layout.size(); ++moves) {
        const Item *next = nullptr;
        for (const Item &m : layout) {
            if (flush(m, *cur, side) && cL(m, side) == cL(*cur, side) + cW(*cur, side)) {
                next = &m;
                break;
            }
        }
        if (!next)
            break;
        cur = next;
    }
    return *cur;
}

bool MonitorLayout::isAdjoinmentsToAdjacentSides(Type a, Type b)
{
    return (a == Adjoinment::Left && b == Adjoinment::Top) || (a == Adjoinment::Top && b == Adjoinment::Right)
        || (a == Adjoinment::Right && b == Adjoinment::Bottom) || (a == Adjoinment::Bottom && b == Adjoinment::Left);
}

// --- geometry checks -------------------------------------------------------

QRect MonitorLayout::monitorLayoutItemToRect(const Item &item)
{
    return QRect(item.left, item.top, item.width, item.height);
}

bool MonitorLayout::isMonitorLayoutItemHasIntersects(const Item &a, const Item &b)
{
    return monitorLayoutItemToRect(a).intersects(monitorLayoutItemToRect(b));
}

bool MonitorLayout::isMonitorHasIntersectsWithLayout(const Item &item, const Layout &layout)
{
    for (const Item &m : layout) {
        if (isMonitorLayoutItemHasIntersects(item, m))
            return true;
    }
    return false;
}

bool MonitorLayout::isMonitorLayoutHasIntersects(const Layout &layout)
{
    for (int i = 0; i < layout.size(); ++i) {
        for (int j = i + 1; j < layout.size(); ++j) {
            if (isMonitorLayoutItemHasIntersects(layout.at(i), layout.at(j)))
                return true;
        }
    }
    return false;
}

bool MonitorLayout::isMonitorLayoutSegmented(const Layout &layout)
{
    if (layout.isEmpty())
        return false;
    QVector<bool> inGroup(layout.size(), false);
    inGroup[0] = true;
    bool added = true;
    while (added) {
        added = false;
        for (int j = 0; j < layout.size() && !added; ++j) {
            if (inGroup.at(j))
                continue;
            for (int g = 0; g < layout.size(); ++g) {
                if (inGroup.at(g)
                    && Adjoinment::getMonitorAdjoinment(layout.at(g), layout.at(j)).type != Adjoinment::None) {
                    inGroup[j] = true;
                    added = true;
                    break;
                }
            }
        }
    }
    return inGroup.contains(false);
}

bool MonitorLayout::isMonitorLayoutValid(const Layout &layout)
{
    return !isMonitorLayoutHasIntersects(layout) && !isMonitorLayoutSegmented(layout);
}

bool MonitorLayout::isMonitorLayoutsJointlyOrdered(const Layout &a, const Layout &b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i) {
        if (a.at(i).left != b.at(i).left || a.at(i).top != b.at(i).top)
            return false;
    }
    return true;
}

bool MonitorLayout::reorderUserMonitorLayoutAsInSystem(const Layout &system, Layout &user)
{
    if (system.size() != user.size())
        return false;
    for (int i = 0; i < system.size(); ++i) {
        if (user.at(i).left == system.at(i).left && user.at(i).top == system.at(i).top)
            continue;
        int found = -1;
        for (int j = i + 1; j < user.size(); ++j) {
            if (user.at(j).left == system.at(i).left && user.at(j).top == system.at(i).top) {
                found = j;
                break;
            }
        }
        if (found < 0)
            return false;
        user.move(found, i);
    }
    return true;
}

bool MonitorLayout::rebaseToPrimaryMonitor(Layout &layout)
{
    int primary = -1;
    for (int i = 0; i < layout.size(); ++i) {
        if (isPrimary(layout.at(i))) {
            primary = i;
            break;
        }
    }
    if (primary < 0)
        return false;
    const int dx = layout.at(primary).left, dy = layout.at(primary).top;
    for (Item &m : layout) {
        m.left -= dx;
        m.top -= dy;
    }
    layout.move(primary, 0);
    return true;
}

// --- the search ------------------------------------------------------------

struct MonitorLayout::Search
{
    const Matrix &adj;
    const Layout &user;
    Layout &joined;
    QVector<int> &joinedIdx;
    int attempts = 0;
};

bool MonitorLayout::place1Angle(Search &s, Item &item, int, Type cornerType, const QVector<int> &n)
{
    if (n.isEmpty())
        return false;
    const Item &j = s.joined.at(n.first());
    switch (cornerType) {
    case Adjoinment::TopLeft:
        item.left = j.left + j.width;
        item.top = j.top + j.height;
        return true;
    case Adjoinment::TopRight:
        item.left = j.left - item.width;
        item.top = j.top + j.height;
        return true;
    case Adjoinment::BottomLeft:
        item.left = j.left + j.width;
        item.top = j.top - item.height;
        return true;
    case Adjoinment::BottomRight:
        item.left = j.left - item.width;
        item.top = j.top - item.height;
        return true;
    default:
        return false;
    }
}

bool MonitorLayout::place1Int(Search &s, Item &item, int index, Type side, const QVector<int> &n)
{
    if (n.isEmpty())
        return false;
    auto snap = [&](const Item &j) {
        if (side == Adjoinment::Top || side == Adjoinment::Left)
            axT(item, side) = cT(j, side) + cH(j, side);
        else
            axT(item, side) = cT(j, side) - cH(item, side);
    };
    const int iW = cW(item, side);

    if (n.size() == 1) {
        const int k = n.first();
        const Item &j = s.joined.at(k);
        const Adjoinment &a = s.adj.at(index).at(s.joinedIdx.at(k));
        snap(j);
        const int jl = cL(j, side), jw = cW(j, side), jend = jl + jw;
        int &l = axL(item, side);
        if (!a.c1Anchor && !a.c2Anchor) {
            const int ov = std::min({a.end - a.start, jw, iW});
            if (a.c1Covered && !a.c2Covered) {
                l = jend - ov;
            } else if (a.c2Covered && !a.c1Covered) {
                l = jl + ov - iW;
            } else {
                l = jl + a.startOffset;
                if (l + iW < jl || l > jend)
                    l = jend - iW;
            }
        } else {
            const Priority p1 = (a.c1Anchor ? 4096 : 0) + getC1Priority(s.adj, index, side);
            const Priority p2 = (a.c2Anchor ? 4096 : 0) + getC2Priority(s.adj, index, side);
            if (p1 > p2)
                l = jl;
            else if (p1 < p2)
                l = jend - iW;
            else if (p1 % 4096 == 0)
                l = jl + jw / 2 - iW / 2;
            else
                l = jl;
        }
        return true;
    }

    const int c1 = getC1AnchorMonitorIndex(s.adj, index, side);
    const int c2 = getC2AnchorMonitorIndex(s.adj, index, side);
    if (c1 >= 0 || c2 >= 0) {
        const Priority p1 = getC1Priority(s.adj, index, side);
        const Priority p2 = getC2Priority(s.adj, index, side);
        const int k1 = c1 >= 0 ? s.joinedIdx.indexOf(c1) : -1;
        const int k2 = c2 >= 0 ? s.joinedIdx.indexOf(c2) : -1;
        int len1 = -1, len2 = -1;
        if (k1 >= 0) {
            const Item &e = getEndBlockMonitor(s.joined, k1, side);
            len1 = cL(e, side) + cW(e, side) - cL(s.joined.at(k1), side);
        }
        if (k2 >= 0) {
            const Item &b = getStartBlockMonitor(s.joined, k2, side);
            len2 = cL(s.joined.at(k2), side) - cL(b, side) + cW(b, side);
        }
        bool useStart = p1 > p2 ? true : p1 < p2 ? false : len2 < len1;
        // The chosen anchor may not be joined yet: align to the other one, or
        // let the search try another order.
        if (useStart && k1 < 0) {
            if (k2 < 0)
                return false;
            useStart = false;
        } else if (!useStart && k2 < 0) {
            if (k1 < 0)
                return false;
            useStart = true;
        }
        const Item &j = s.joined.at(useStart ? k1 : k2);
        snap(j);
        axL(item, side) = useStart ? cL(j, side) : cL(j, side) + cW(j, side) - iW;
        return true;
    }

    const int lj = getC1LeftMonitorIndex(s.adj, index, side);
    const int rj = getC2RightMonitorIndex(s.adj, index, side);
    const int kL = lj >= 0 ? s.joinedIdx.indexOf(lj) : -1;
    const int kR = rj >= 0 ? s.joinedIdx.indexOf(rj) : -1;
    if (kL < 0 && kR < 0)
        return false;
    if (kL < 0 || kR < 0)
        return place1Int(s, item, index, side, {kL >= 0 ? kL : kR});
    const Item &jL = s.joined.at(kL);
    const Item &jR = s.joined.at(kR);
    const Adjoinment &aL = s.adj.at(index).at(lj);
    const Adjoinment &aR = s.adj.at(index).at(rj);
    snap(jL);
    const int l = ((cL(jL, side) + aL.startOffset) + (cL(jR, side) + cW(jR, side) - aR.endOffset)) / 2 - iW / 2;
    axL(item, side) = l;
    if (l <= cL(jL, side) + cW(jL, side) || l + iW >= cL(jR, side))
        return true;
    if (cW(jL, side) - aL.startOffset <= cW(jR, side) - aR.endOffset)
        return place1Int(s, item, index, side, {kR});
    return place1Int(s, item, index, side, {kL});
}

bool MonitorLayout::place1(Search &s, Item &item, int index, Type side, const QVector<int> &n)
{
    if (!place1Int(s, item, index, side, n))
        return false;
    if (!isMonitorHasIntersectsWithLayout(item, s.joined))
        return true;
    const Item &u = s.user.at(index);
    for (int k = 0; k < s.joined.size(); ++k) {
        const Item &j = s.joined.at(k);
        if (!isMonitorLayoutItemHasIntersects(item, j))
            continue;
        const Item &o = s.user.at(s.joinedIdx.at(k));
        if (cL(u, side) > cL(o, side) + cW(o, side))
            axL(item, side) = cL(j, side) + cW(j, side);
        else if (cL(o, side) > cL(u, side) + cW(u, side))
            axL(item, side) = cL(j, side) - cW(item, side);
    }
    return true;
}

bool MonitorLayout::place2(Search &s, Item &item, int index, Type s1, const QVector<int> &n1, Type s2,
                           const QVector<int> &n2)
{
    if (s1 == s2)
        return false;
    const bool opposite = (s1 == Adjoinment::Top && s2 == Adjoinment::Bottom)
        || (s1 == Adjoinment::Bottom && s2 == Adjoinment::Top) || (s1 == Adjoinment::Left && s2 == Adjoinment::Right)
        || (s1 == Adjoinment::Right && s2 == Adjoinment::Left);
    if (opposite) {
        const Priority t1 = GetTotalPriority(getC1Priority(s.adj, index, s1), getC2Priority(s.adj, index, s1));
        const Priority t2 = GetTotalPriority(getC1Priority(s.adj, index, s2), getC2Priority(s.adj, index, s2));
        if (t1 > t2 || (t1 == t2 && getAdjoinmentSize(s.adj, index, s1) >= getAdjoinmentSize(s.adj, index, s2)))
            return place1(s, item, index, s1, n1);
        return place1(s, item, index, s2, n2);
    }
    if (!isAdjoinmentsToAdjacentSides(s1, s2))
        return false;
    const int f = getC2RightMonitorIndex(s.adj, index, s1);
    const int e = getC1LeftMonitorIndex(s.adj, index, s2);
    const int kF = f >= 0 ? s.joinedIdx.indexOf(f) : -1;
    const int kE = e >= 0 ? s.joinedIdx.indexOf(e) : -1;
    if (kF < 0 && kE < 0)
        return false;
    if (kE < 0)
        return place1(s, item, index, s1, n1);
    if (kF < 0)
        return place1(s, item, index, s2, n2);
    const Item &jf = s.joined.at(kF);
    const Item &je = s.joined.at(kE);
    int start = 0, extent = 0, fStart = 0, fExtent = 0;
    if (s1 == Adjoinment::Top) { // Top, Right
        extent = item.height; start = je.top - item.height; fStart = jf.top; fExtent = jf.height;
    } else if (s1 == Adjoinment::Right) { // Right, Bottom
        extent = item.width; start = je.left - item.width; fStart = jf.left; fExtent = jf.width;
    } else if (s1 == Adjoinment::Bottom) { // Bottom, Left
        extent = item.height; start = je.top + je.height; fStart = jf.top; fExtent = jf.height;
    } else { // Left, Top
        extent = item.width; start = je.left + je.width; fStart = jf.left; fExtent = jf.width;
    }
    const bool shared = start < fStart + fExtent && fStart < start + extent;
    if (shared || getAdjoinmentSize(s.adj, index, s1) > getAdjoinmentSize(s.adj, index, s2))
        return place1(s, item, index, s1, n1);
    return place1(s, item, index, s2, n2);
}

bool MonitorLayout::place3(Search &s, Item &item, int index, Type s1, const QVector<int> &n1, Type s2,
                           const QVector<int> &n2, Type s3, const QVector<int> &n3)
{
    if (getAdjoinmentSize(s.adj, index, s1) > getAdjoinmentSize(s.adj, index, s3))
        return place2(s, item, index, s1, n1, s2, n2) || place2(s, item, index, s2, n2, s3, n3);
    return place2(s, item, index, s2, n2, s3, n3) || place2(s, item, index, s1, n1, s2, n2);
}

bool MonitorLayout::place4(Search &s, Item &item, int index, const QVector<int> *lists)
{
    const Type sides[4] = {Adjoinment::Top, Adjoinment::Right, Adjoinment::Bottom, Adjoinment::Left};
    QVector<QPair<int, int>> order;
    for (int k = 0; k < 4; ++k)
        order.append({getAdjoinmentSize(s.adj, index, sides[k]), k});
    std::stable_sort(order.begin(), order.end(),
                     [](const QPair<int, int> &a, const QPair<int, int> &b) { return a.first < b.first; });
    for (const auto &entry : order) {
        const int out = entry.second;
        const Type a = sides[(out + 1) % 4], b = sides[(out + 2) % 4], c = sides[(out + 3) % 4];
        if (place3(s, item, index, a, lists[a], b, lists[b], c, lists[c]))
            return true;
    }
    return false;
}

bool MonitorLayout::join(Search &s, Item &item, int index)
{
    QVector<int> lists[9];
    for (int k = 0; k < s.joined.size(); ++k) {
        const Type t = s.adj.at(index).at(s.joinedIdx.at(k)).type;
        if (t != Adjoinment::None)
            lists[t].append(k);
    }
    const bool top = !lists[Adjoinment::Top].isEmpty(), right = !lists[Adjoinment::Right].isEmpty();
    const bool bottom = !lists[Adjoinment::Bottom].isEmpty(), left = !lists[Adjoinment::Left].isEmpty();
    const auto &T = lists[Adjoinment::Top];
    const auto &R = lists[Adjoinment::Right];
    const auto &B = lists[Adjoinment::Bottom];
    const auto &L = lists[Adjoinment::Left];
    const Type tT = Adjoinment::Top, tR = Adjoinment::Right, tB = Adjoinment::Bottom, tL = Adjoinment::Left;
    const int count = int(top) + int(right) + int(bottom) + int(left);

    bool placed = false;
    if (count == 4) {
        placed = place4(s, item, index, lists);
    } else if (count == 3) {
        if (!right)
            placed = place3(s, item, index, tB, B, tL, L, tT, T);
        else if (!bottom)
            placed = place3(s, item, index, tL, L, tT, T, tR, R);
        else if (!left)
            placed = place3(s, item, index, tT, T, tR, R, tB, B);
        else
            placed = place3(s, item, index, tR, R, tB, B, tL, L);
    } else if (count == 2) {
        if (top && left)
            placed = place2(s, item, index, tL, L, tT, T);
        else if (top && right)
            placed = place2(s, item, index, tT, T, tR, R);
        else if (right && bottom)
            placed = place2(s, item, index, tR, R, tB, B);
        else if (bottom && left)
            placed = place2(s, item, index, tB, B, tL, L);
        else if (top && bottom)
            placed = place2(s, item, index, tT, T, tB, B);
        else
            placed = place2(s, item, index, tL, L, tR, R);
    } else if (count == 1) {
        const Type side = top ? tT : right ? tR : bottom ? tB : tL;
        placed = place1(s, item, index, side, lists[side]);
    } else {
        for (Type corner : {Adjoinment::TopLeft, Adjoinment::TopRight, Adjoinment::BottomLeft, Adjoinment::BottomRight}) {
            if (!lists[corner].isEmpty()) {
                placed = place1Angle(s, item, index, corner, lists[corner]);
                break;
            }
        }
    }
    return placed && !isMonitorHasIntersectsWithLayout(item, s.joined);
}

bool MonitorLayout::search(Search &s, QVector<int> &remaining)
{
    if (remaining.isEmpty())
        return true;
    const int count = remaining.size();
    for (int c = 0; c < count; ++c) {
        if (++s.attempts > kMaxJoinAttempts)
            return false;
        const int r = remaining.takeFirst();
        Item trial = s.user.at(r);
        if (join(s, trial, r)) {
            s.joined.append(trial);
            s.joinedIdx.append(r);
            if (search(s, remaining))
                return true;
            s.joined.removeLast();
            s.joinedIdx.removeLast();
        }
        remaining.append(r);
    }
    return false;
}

bool MonitorLayout::getValidMonitorLayout(const Matrix &adj, const Layout &layout, QVector<int> &remaining,
                                          Layout &joined, QVector<int> &joinedIdx)
{
    Search s{adj, layout, joined, joinedIdx};
    return search(s, remaining);
}

bool MonitorLayout::jointMonitorToLayout(const Matrix &adj, const Layout &layout, Layout &joined,
                                         QVector<int> &joinedIdx, Item &item, int index)
{
    Search s{adj, layout, joined, joinedIdx};
    return join(s, item, index);
}

// --- entry points ----------------------------------------------------------

bool MonitorLayout::makeUserMonitorLayoutValid(const Layout &system, Layout &user)
{
    if (user.isEmpty() || user.size() > system.size())
        return false;
    const Matrix adj = getMonitorAdjoinments(system);
    int start = -1;
    for (int i = 0; i < user.size() && start < 0; ++i) {
        if (isPrimary(user.at(i)))
            start = i;
    }
    for (int i = 0; i < user.size() && start < 0; ++i) {
        if (user.at(i).left == 0 && user.at(i).top == 0) {
            start = i;
            user[i].flags |= 1u;
        }
    }
    if (start < 0)
        start = 0;
    QVector<int> remaining;
    for (int i = 0; i < user.size(); ++i) {
        if (i != start)
            remaining.append(i);
    }
    Layout joined{user.at(start)};
    QVector<int> joinedIdx{start};
    Search s{adj, user, joined, joinedIdx};
    if (!search(s, remaining))
        return false;
    rebaseToPrimaryMonitor(joined);
    user = joined;
    return true;
}

MonitorLayout::Layout
MonitorLayout::convertDisplayControlToRdpMonitorLayout(const QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> &dc)
{
    Layout items;
    items.reserve(dc.size());
    for (int k = 0; k < dc.size(); ++k) {
        const auto &e = dc.at(k);
        items.append({k, e.Flags, e.Left, e.Top, int(e.Width), int(e.Height)});
    }
    return items;
}

bool MonitorLayout::updateDisplayControlMonitorLayout(QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> &dc, const Layout &items)
{
    if (dc.size() != items.size())
        return false;
    for (const Item &item : items) {
        if (item.index < 0 || item.index >= dc.size())
            return false;
        auto &e = dc[item.index];
        e.Flags = item.flags;
        e.Left = item.left;
        e.Top = item.top;
    }
    QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> ordered;
    ordered.reserve(items.size());
    for (const Item &item : items)
        ordered.append(dc.at(item.index));
    dc = ordered;
    return true;
}

bool MonitorLayout::makeUserMonitorLayoutValid(const QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> &system,
                                               QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> &user)
{
    const Layout systemItems = convertDisplayControlToRdpMonitorLayout(system);
    Layout userItems = convertDisplayControlToRdpMonitorLayout(user);
    if (!makeUserMonitorLayoutValid(systemItems, userItems))
        return false;
    return updateDisplayControlMonitorLayout(user, userItems);
}
