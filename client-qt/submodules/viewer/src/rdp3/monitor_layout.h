#pragma once

// Repair of a requested RDP monitor layout: each monitor keeps its size and
// gets a position so that the monitors touch one another as the monitors of
// the session's system layout do, never overlap, and the primary one sits at
// the origin. Pure integer geometry; no state.

#include <QRect>
#include <QVector>

#include <freerdp/channels/disp.h>

struct RdpMonitorLayoutItem
{
    int index = 0;        ///< position in the display-control list it came from
    quint32 flags = 0;    ///< display-control flags; bit 0 marks the primary monitor
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

/** How monitor B touches monitor A, seen from A. */
struct Adjoinment
{
    enum Type { None = 0, Top, Bottom, Left, Right, TopLeft, TopRight, BottomLeft, BottomRight };

    Adjoinment() = default;
    Adjoinment(Type t, int s, int e) : type(t), start(s), end(e) {}
    Adjoinment(Type t, int s, int e, int so, int eo) : type(t), start(s), end(e), startOffset(so), endOffset(eo) {}

    Type type = None;
    int start = 0;        ///< first shared pixel along the edge (inclusive)
    int end = 0;          ///< last shared pixel along the edge (inclusive)
    int startOffset = 0;  ///< A's edge start minus B's edge start
    int endOffset = 0;    ///< B's edge end minus A's edge end
    bool c1Anchor = false;
    bool c2Anchor = false;
    bool c1Covered = false;
    bool c2Covered = false;

    static Adjoinment getMonitorAdjoinment(const RdpMonitorLayoutItem &a, const RdpMonitorLayoutItem &b);
    static bool isSegmentsOverlaped(int a1, int a2, int b1, int b2, int *from, int *to, int *startOffset,
                                    int *endOffset);
};

class MonitorLayout
{
public:
    using Layout = QVector<RdpMonitorLayoutItem>;
    using Matrix = QVector<QVector<Adjoinment>>;
    using Priority = int;

    static bool makeUserMonitorLayoutValid(const QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> &system,
                                           QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> &user);
    static bool makeUserMonitorLayoutValid(const Layout &system, Layout &user);
    static Layout convertDisplayControlToRdpMonitorLayout(const QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> &dc);
    static bool updateDisplayControlMonitorLayout(QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> &dc, const Layout &items);

    static Matrix getMonitorAdjoinments(const Layout &layout);
    static bool getValidMonitorLayout(const Matrix &adj, const Layout &layout, QVector<int> &remaining,
                                      Layout &joined, QVector<int> &joinedIdx);
    static bool jointMonitorToLayout(const Matrix &adj, const Layout &layout, Layout &joined,
                                     QVector<int> &joinedIdx, RdpMonitorLayoutItem &item, int index);
    static bool rebaseToPrimaryMonitor(Layout &layout);
    static bool reorderUserMonitorLayoutAsInSystem(const Layout &system, Layout &user);

    static QRect monitorLayoutItemToRect(const RdpMonitorLayoutItem &item);
    static bool isMonitorLayoutItemHasIntersects(const RdpMonitorLayoutItem &a, const RdpMonitorLayoutItem &b);
    static bool isMonitorHasIntersectsWithLayout(const RdpMonitorLayoutItem &item, const Layout &layout);
    static bool isMonitorLayoutHasIntersects(const Layout &layout);
    static bool isMonitorLayoutSegmented(const Layout &layout);
    static bool isMonitorLayoutValid(const Layout &layout);
    static bool isMonitorLayoutsJointlyOrdered(const Layout &a, const Layout &b);

    static bool isTypePresent(const Matrix &adj, int i, Adjoinment::Type type);
    static bool isC1AnchorPresent(const Matrix &adj, int i, Adjoinment::Type side);
    static bool isC2AnchorPresent(const Matrix &adj, int i, Adjoinment::Type side);
    static int getC1AnchorMonitorIndex(const Matrix &adj, int i, Adjoinment::Type side);
    static int getC2AnchorMonitorIndex(const Matrix &adj, int i, Adjoinment::Type side);
    static bool isC1AngleAnchorPresent(const Matrix &adj, int i, Adjoinment::Type side);
    static bool isC2AngleAnchorPresent(const Matrix &adj, int i, Adjoinment::Type side);
    static bool isC1SideAnchorPresent(const Matrix &adj, int i, Adjoinment::Type side);
    static bool isC2SideAnchorPresent(const Matrix &adj, int i, Adjoinment::Type side);
    static bool isC1SidePresent(const Matrix &adj, int i, Adjoinment::Type side);
    static bool isC2SidePresent(const Matrix &adj, int i, Adjoinment::Type side);
    static Priority getC1Priority(const Matrix &adj, int i, Adjoinment::Type side);
    static Priority getC2Priority(const Matrix &adj, int i, Adjoinment::Type side);
    static Priority GetTotalPriority(Priority p1, Priority p2) { return p1 + p2; }
    static int getAdjoinmentSize(const Matrix &adj, int i, Adjoinment::Type side);
    static int getC1LeftMonitorIndex(const Matrix &adj, int i, Adjoinment::Type side);
    static int getC2RightMonitorIndex(const Matrix &adj, int i, Adjoinment::Type side);
    static const RdpMonitorLayoutItem &getStartBlockMonitor(const Layout &layout, int k, Adjoinment::Type side);
    static const RdpMonitorLayoutItem &getEndBlockMonitor(const Layout &layout, int k, Adjoinment::Type side);
    static bool isAdjoinmentsToAdjacentSides(Adjoinment::Type a, Adjoinment::Type b);

    /** Join attempts one repair may make before it gives up: the search is
     *  exponential in the worst case and runs on the GUI thread. */
    static constexpr int kMaxJoinAttempts = 200000;

private:
    struct Search;
    static bool search(Search &s, QVector<int> &remaining);
    static bool join(Search &s, RdpMonitorLayoutItem &item, int index);
    static bool place1Angle(Search &s, RdpMonitorLayoutItem &item, int index, Adjoinment::Type corner,
                            const QVector<int> &n);
    static bool place1Int(Search &s, RdpMonitorLayoutItem &item, int index, Adjoinment::Type side,
                          const QVector<int> &n);
    static bool place1(Search &s, RdpMonitorLayoutItem &item, int index, Adjoinment::Type side,
                       const QVector<int> &n);
    static bool place2(Search &s, RdpMonitorLayoutItem &item, int index, Adjoinment::Type s1,
                       const QVector<int> &n1, Adjoinment::Type s2, const QVector<int> &n2);
    static bool place3(Search &s, RdpMonitorLayoutItem &item, int index, Adjoinment::Type s1,
                       const QVector<int> &n1, Adjoinment::Type s2, const QVector<int> &n2,
                       Adjoinment::Type s3, const QVector<int> &n3);
    static bool place4(Search &s, RdpMonitorLayoutItem &item, int index, const QVector<int> *lists);
};
