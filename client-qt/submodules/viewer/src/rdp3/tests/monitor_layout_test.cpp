// Repair of requested monitor layouts against the session's system layout.

#include "monitor_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Layout = MonitorLayout::Layout;

RdpMonitorLayoutItem M(int left, int top, int width, int height, bool primary = false)
{
    return {0, primary ? 1u : 0u, left, top, width, height};
}

Layout indexed(Layout layout)
{
    for (int i = 0; i < layout.size(); ++i)
        layout[i].index = i;
    return layout;
}

struct Placed
{
    int index, left, top;
    bool operator==(const Placed &o) const { return index == o.index && left == o.left && top == o.top; }
};

std::ostream &operator<<(std::ostream &os, const Placed &p)
{
    return os << "#" << p.index << "@(" << p.left << "," << p.top << ")";
}

struct RepairCase
{
    const char *name;
    Layout system;
    Layout user;
    bool repaired;
    std::vector<Placed> result; // in join order, primary first
};

const RepairCase kRepairs[] = {
    {"two_side_by_side_shrunk_primary",
     {M(0, 0, 1920, 1080, true), M(1920, 0, 1280, 1024)},
     {M(0, 0, 1600, 900, true), M(1920, 0, 1280, 1024)},
     true, {{0, 0, 0}, {1, 1600, 0}}},
    {"overlapping_request_comes_apart",
     {M(0, 0, 1920, 1080, true), M(1920, 0, 1920, 1080)},
     {M(0, 0, 1920, 1080, true), M(500, 0, 1920, 1080)},
     true, {{0, 0, 0}, {1, 1920, 0}}},
    {"gap_closed_below",
     {M(0, 0, 1920, 1080, true), M(0, 1080, 1920, 1080)},
     {M(0, 0, 1280, 720, true), M(0, 2000, 1920, 1080)},
     true, {{0, 0, 0}, {1, -320, 720}}},
    {"diagonal_neighbour_stays_diagonal",
     {M(0, 0, 100, 100, true), M(100, 100, 100, 100)},
     {M(0, 0, 100, 100, true), M(500, 500, 50, 50)},
     true, {{0, 0, 0}, {1, 100, 100}}},
    {"primary_second_is_rebased_first",
     {M(0, 0, 1920, 1080), M(1920, 0, 1920, 1080, true)},
     {M(0, 0, 1920, 1080), M(3000, 0, 1920, 1080, true)},
     true, {{1, 0, 0}, {0, -1920, 0}}},
    {"middle_primary_of_three",
     {M(0, 0, 100, 100), M(100, 0, 100, 100, true), M(200, 0, 100, 100)},
     {M(0, 0, 50, 100), M(300, 0, 100, 100, true), M(0, 0, 100, 100)},
     true, {{1, 0, 0}, {0, -50, 0}, {2, 100, 0}}},
    {"monitor_at_origin_becomes_primary",
     {M(0, 0, 100, 100), M(100, 0, 100, 100)},
     {M(40, 40, 100, 100), M(0, 0, 80, 80)},
     true, {{1, 0, 0}, {0, -100, -10}}},
    {"single_primary_moves_to_origin",
     {M(0, 0, 100, 100, true)}, {M(30, 40, 80, 60, true)}, true, {{0, 0, 0}}},
    {"single_without_primary_keeps_place",
     {M(0, 0, 100, 100)}, {M(30, 40, 80, 60)}, true, {{0, 30, 40}}},
    {"isolated_system_monitor_cannot_join",
     {M(0, 0, 100, 100, true), M(500, 500, 100, 100)},
     {M(0, 0, 100, 100, true), M(500, 500, 100, 100)}, false, {}},
    {"more_user_than_system_monitors",
     {M(0, 0, 100, 100, true)}, {M(0, 0, 100, 100, true), M(100, 0, 100, 100)}, false, {}},
    {"empty_user_layout", {M(0, 0, 100, 100, true)}, {}, false, {}},
};

class LayoutRepair : public ::testing::TestWithParam<RepairCase> {};

TEST_P(LayoutRepair, ItemLists)
{
    const RepairCase &c = GetParam();
    Layout user = indexed(c.user);
    const Layout before = user;
    ASSERT_EQ(MonitorLayout::makeUserMonitorLayoutValid(indexed(c.system), user), c.repaired);
    if (!c.repaired) {
        EXPECT_TRUE(MonitorLayout::isMonitorLayoutsJointlyOrdered(user, before));
        return;
    }
    std::vector<Placed> got;
    for (const auto &m : user)
        got.push_back({m.index, m.left, m.top});
    EXPECT_EQ(got, c.result);
    EXPECT_TRUE(MonitorLayout::isMonitorLayoutValid(user));
    for (const auto &m : user) {
        EXPECT_EQ(m.width, c.user.at(m.index).width);
        EXPECT_EQ(m.height, c.user.at(m.index).height);
    }
}

void PrintTo(const RepairCase &c, std::ostream *os)
{
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(All, LayoutRepair, ::testing::ValuesIn(kRepairs),
                         [](const auto &info) { return std::string(info.param.name); });

DISPLAY_CONTROL_MONITOR_LAYOUT dc(int left, int top, int width, int height, bool primary, unsigned physical)
{
    DISPLAY_CONTROL_MONITOR_LAYOUT e{};
    e.Flags = primary ? 1 : 0;
    e.Left = left;
    e.Top = top;
    e.Width = width;
    e.Height = height;
    e.PhysicalWidth = physical;
    e.DesktopScaleFactor = 100 + physical;
    return e;
}

TEST(LayoutRepair, DisplayControlListsKeepWholeEntries)
{
    const QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> system{dc(0, 0, 1920, 1080, false, 1),
                                                         dc(1920, 0, 1920, 1080, true, 2)};
    QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> user{dc(0, 0, 1600, 900, false, 11), dc(3000, 0, 1920, 1080, true, 22)};
    ASSERT_TRUE(MonitorLayout::makeUserMonitorLayoutValid(system, user));
    ASSERT_EQ(user.size(), 2);
    EXPECT_EQ(user[0].PhysicalWidth, 22u);
    EXPECT_EQ(user[0].Left, 0);
    EXPECT_EQ(user[0].Flags, 1u);
    EXPECT_EQ(user[1].PhysicalWidth, 11u);
    EXPECT_EQ(user[1].DesktopScaleFactor, 111u);
    EXPECT_EQ(user[1].Width, 1600u);
    EXPECT_EQ(user[1].Left, -1600);
    EXPECT_EQ(user[1].Top, 90); // centred on its neighbour's edge

    QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> isolated{dc(0, 0, 100, 100, true, 1), dc(900, 900, 100, 100, false, 2)};
    const auto before = isolated;
    EXPECT_FALSE(MonitorLayout::makeUserMonitorLayoutValid(isolated, isolated));
    EXPECT_EQ(isolated[1].Left, before[1].Left);
}

TEST(LayoutRepair, WriteBackRefusesBadIndices)
{
    QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> list{dc(0, 0, 10, 10, true, 1)};
    Layout items{M(5, 5, 10, 10)};
    items[0].index = 3;
    EXPECT_FALSE(MonitorLayout::updateDisplayControlMonitorLayout(list, items));
    EXPECT_FALSE(MonitorLayout::updateDisplayControlMonitorLayout(list, Layout{}));
}

TEST(LayoutRepair, AdjoinmentOfTheWorkedExample)
{
    const Adjoinment a = Adjoinment::getMonitorAdjoinment(M(1920, 0, 1280, 1024), M(0, 0, 1920, 1080));
    EXPECT_EQ(a.type, Adjoinment::Left);
    EXPECT_EQ(a.start, 0);
    EXPECT_EQ(a.end, 1023);
    EXPECT_EQ(a.startOffset, 0);
    EXPECT_EQ(a.endOffset, 56);
    EXPECT_TRUE(a.c1Anchor);
    EXPECT_FALSE(a.c2Anchor);
    EXPECT_TRUE(a.c1Covered);
    EXPECT_TRUE(a.c2Covered);

    const std::pair<RdpMonitorLayoutItem, Adjoinment::Type> rows[] = {
        {M(0, -10, 10, 10), Adjoinment::Top},         {M(0, 10, 10, 10), Adjoinment::Bottom},
        {M(-10, 0, 10, 10), Adjoinment::Left},        {M(10, 0, 10, 10), Adjoinment::Right},
        {M(-10, -10, 10, 10), Adjoinment::TopLeft},   {M(10, -10, 10, 10), Adjoinment::TopRight},
        {M(-10, 10, 10, 10), Adjoinment::BottomLeft}, {M(10, 10, 10, 10), Adjoinment::BottomRight},
        {M(11, 0, 10, 10), Adjoinment::None},
    };
    for (const auto &row : rows)
        EXPECT_EQ(Adjoinment::getMonitorAdjoinment(M(0, 0, 10, 10), row.first).type, row.second);
}

TEST(LayoutRepair, IntersectionsAndSegments)
{
    EXPECT_FALSE(MonitorLayout::isMonitorLayoutItemHasIntersects(M(0, 0, 10, 10), M(10, 0, 10, 10)));
    EXPECT_TRUE(MonitorLayout::isMonitorLayoutItemHasIntersects(M(0, 0, 10, 10), M(9, 0, 10, 10)));
    EXPECT_FALSE(MonitorLayout::isMonitorLayoutSegmented({M(0, 0, 10, 10)}));
    EXPECT_FALSE(MonitorLayout::isMonitorLayoutSegmented({M(0, 0, 10, 10), M(10, 10, 10, 10)}));
    EXPECT_TRUE(MonitorLayout::isMonitorLayoutSegmented({M(0, 0, 10, 10), M(11, 0, 10, 10)}));
    EXPECT_FALSE(MonitorLayout::isMonitorLayoutSegmented({}));
    // The third monitor only joins through the second, listed after it.
    EXPECT_FALSE(MonitorLayout::isMonitorLayoutSegmented({M(0, 0, 10, 10), M(20, 0, 10, 10), M(10, 0, 10, 10)}));
}

TEST(LayoutRepair, PrioritiesCentreOrAlign)
{
    // Equal anchors on both ends with no perpendicular clue: centred.
    const Layout centred{M(0, 0, 100, 100), M(0, 100, 100, 100)};
    const auto adj = MonitorLayout::getMonitorAdjoinments(centred);
    EXPECT_EQ(MonitorLayout::getC1Priority(adj, 1, Adjoinment::Top), 4096);
    EXPECT_EQ(MonitorLayout::getC2Priority(adj, 1, Adjoinment::Top), 4096);
    // A left neighbour flush with the top edge is a side anchor at C1 of Top.
    const Layout withLeft{M(100, 0, 100, 100), M(100, 100, 100, 100), M(0, 100, 100, 100)};
    const auto adj2 = MonitorLayout::getMonitorAdjoinments(withLeft);
    EXPECT_EQ(MonitorLayout::getC1Priority(adj2, 1, Adjoinment::Top), 4096 + 256 + 1);
}

TEST(LayoutRepair, ReorderAsInSystem)
{
    const Layout system{M(0, 0, 10, 10), M(10, 0, 10, 10), M(20, 0, 10, 10)};
    Layout user{M(20, 0, 10, 10), M(0, 0, 10, 10), M(10, 0, 10, 10)};
    ASSERT_TRUE(MonitorLayout::reorderUserMonitorLayoutAsInSystem(system, user));
    EXPECT_TRUE(MonitorLayout::isMonitorLayoutsJointlyOrdered(system, user));
    Layout missing{M(20, 0, 10, 10), M(0, 0, 10, 10), M(99, 0, 10, 10)};
    EXPECT_FALSE(MonitorLayout::reorderUserMonitorLayoutAsInSystem(system, missing));
}

TEST(LayoutRepair, HopelessSearchEndsWithinItsBudget)
{
    // A 4x4 grid and one isolated monitor: no order can join them all, and
    // the many orders in which the grid can grow are not all tried.
    Layout system, user;
    for (int i = 0; i < 16; ++i) {
        system.append(M((i % 4) * 100, (i / 4) * 100, 100, 100, i == 0));
        user.append(M((i % 4) * 100, (i / 4) * 100, 100, 100, i == 0));
    }
    system.append(M(5000, 5000, 100, 100));
    user.append(M(5000, 5000, 100, 100));
    EXPECT_FALSE(MonitorLayout::makeUserMonitorLayoutValid(indexed(system), user));
}

} // namespace
