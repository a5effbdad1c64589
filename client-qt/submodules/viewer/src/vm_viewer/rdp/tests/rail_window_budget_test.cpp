// The RemoteApp windows' shared memory: ordinary windows near it are shown,
// windows past it are held back and shown once room frees, small windows find
// room after the large ones took theirs, and a hostile server stays bounded.

#include "rail-window-budget.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <testkit/sanitizer_reports.h>

#include <gtest/gtest.h>
#include <testkit/skip.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr qint64 kDesktop1080 = qint64(1920) * 1080;
constexpr qint64 kDialog = qint64(314) * 157;

// The smallest large window.
constexpr qint64 kLargeUnit = RailWindowBudget::kSmallWindowPixels + 1;

// A memory with room for @p count windows of kLargeUnit past the reserve.
RailWindowBudget roomForLargeWindows(int count)
{
    return RailWindowBudget(RailWindowBudget::kReservedBytes + count * kLargeUnit * RailWindowBudget::kBytesPerPixel,
                            RailWindowBudget::kReservedBytes);
}

// Shows @p count windows of kLargeUnit, of ids 0 to count - 1.
void showLargeWindows(RailWindowBudget &budget, int count)
{
    for (int n = 0; n < count; ++n)
        ASSERT_TRUE(budget.admit(n, kLargeUnit)) << n;
}

// Windows on 1920x1080: Notepad, maximized documents and the program's question.
TEST(RailWindowBudget, OrdinaryWindowsAreShown)
{
    RailWindowBudget budget;
    EXPECT_TRUE(budget.admit(1, qint64(314) * 207));
    for (int n = 0; n < 4; ++n)
        EXPECT_TRUE(budget.admit(10 + n, kDesktop1080)) << n;
    EXPECT_TRUE(budget.admit(20, kDialog));
    EXPECT_EQ(budget.heldBackCount(), 0);
    // The memory covers tens of desktops of 1920x1080 (fewer of 4K).
    EXPECT_GE(budget.capacityPixels() / kDesktop1080, 16);
    EXPECT_EQ(budget.capacityPixels() * RailWindowBudget::kBytesPerPixel, RailWindowBudget::kBufferBytes);
}

struct FillCase
{
    const char *name;
    qint64 large; // pixels of each large window
};
const FillCase kFills[] = {
    {"desktops_1024x768", qint64(1024) * 768},
    {"desktops_1920x1080", kDesktop1080},
    {"desktops_3840x2160", qint64(3840) * 2160},
};
class RailWindowBudgetFull : public ::testing::TestWithParam<FillCase>
{
};

// Large windows until the memory is taken: the next is held back, a small dialog is still
// shown, and the held-back window is shown when a shown one goes.
TEST_P(RailWindowBudgetFull, HeldBackWindowsComeWhenRoomFrees)
{
    const qint64 large = GetParam().large;
    RailWindowBudget budget;
    int shown = 0;
    while (budget.admit(100 + shown, large))
        ++shown;
    const int held = 100 + shown;
    EXPECT_TRUE(budget.isHeldBack(held));
    EXPECT_FALSE(budget.isShown(held));
    EXPECT_GE(qint64(shown) * large, budget.capacityPixels() / 2) << "the large windows had most of the memory";
    EXPECT_LE(budget.usedPixels(), budget.capacityPixels());

    // The program's question finds room; so do a few menus of 512x512.
    EXPECT_TRUE(budget.admit(1, kDialog));
    for (int n = 0; n < 8; ++n)
        EXPECT_TRUE(budget.admit(2 + n, qint64(512) * 512)) << n;
    EXPECT_TRUE(budget.releasable().isEmpty());

    // A shown window goes: the one held back is shown in its place.
    budget.remove(100);
    EXPECT_EQ(budget.releasable(), QList<int>{held});
    EXPECT_TRUE(budget.isShown(held));
    EXPECT_EQ(budget.heldBackCount(), 0);
    EXPECT_LE(budget.usedPixels(), budget.capacityPixels());
}

INSTANTIATE_TEST_SUITE_P(Screens, RailWindowBudgetFull, ::testing::ValuesIn(kFills),
                         [](const auto &info) { return std::string(info.param.name); });

// Held-back windows come in the order they were held back; one that still does not fit
// leaves the room to a smaller one behind it; a held-back window that shrinks comes at
// once, and one deleted while held back never comes.
TEST(RailWindowBudget, ReleaseOrderShrinkAndDelete)
{
    const qint64 unit = kLargeUnit;
    RailWindowBudget budget = roomForLargeWindows(10);
    ASSERT_NO_FATAL_FAILURE(showLargeWindows(budget, 10));
    EXPECT_FALSE(budget.admit(20, 3 * unit));
    EXPECT_FALSE(budget.admit(21, unit));
    EXPECT_FALSE(budget.admit(22, unit));
    EXPECT_FALSE(budget.admit(23, unit));
    EXPECT_EQ(budget.heldBackCount(), 4);

    // One goes: the first held back is too large, the next fits.
    budget.remove(0);
    EXPECT_EQ(budget.releasable(), QList<int>{21});
    // Deleted while held back: forgotten.
    budget.remove(22);
    EXPECT_FALSE(budget.isHeldBack(22));
    // The large one held back shrinks to a size that fits once another goes.
    budget.remove(1);
    EXPECT_EQ(budget.resize(20, unit), 0) << "a held-back window takes nothing";
    EXPECT_EQ(budget.releasable(), QList<int>{20});
    EXPECT_EQ(budget.heldBackCount(), 1);
    // A shown window that shrinks leaves room too.
    EXPECT_EQ(budget.resize(2, 1), 1);
    EXPECT_EQ(budget.releasable(), QList<int>{23});
    EXPECT_EQ(budget.heldBackCount(), 0);
}

// A shown window that grows past what is left keeps what is left, never less than it
// had; once room frees it may grow to its full size.
TEST(RailWindowBudget, GrowingPastTheMemoryKeepsABoundedSize)
{
    RailWindowBudget budget;
    const qint64 large = kDesktop1080;
    ASSERT_TRUE(budget.admit(1, kDialog));
    int n = 0;
    while (budget.admit(100 + n, large))
        ++n;
    budget.remove(100 + n); // the one held back
    const qint64 left = budget.capacityPixels() - budget.usedPixels();
    // The dialog grows to the desktop: it keeps at least its own size.
    const qint64 granted = budget.resize(1, large);
    EXPECT_GE(granted, kDialog);
    EXPECT_LT(granted, large);
    EXPECT_LE(budget.usedPixels(), budget.capacityPixels());
    EXPECT_LE(granted, kDialog + left);
    // Two large windows go: it grows to its size.
    budget.remove(100);
    budget.remove(101);
    EXPECT_EQ(budget.resize(1, large), large);
}

// A window cut short as it grew keeps the size it asked for: once room frees it is given
// that size, in order with the windows held back. On 1920x1080 the memory is full of
// maximized windows; a 300x200 window asked to grow to 1200x900 is cut, a large window
// created next is held back, and a smaller one after it too.
TEST(RailWindowBudget, CutWindowsAreGivenTheirSizeWhenRoomFrees)
{
    RailWindowBudget budget;
    budget.setBufferBytes(RailWindowBudget::bufferBytesFor(kDesktop1080, 0));
    const qint64 small = 300 * 200, grown = 1200 * 900, behind = 1000 * 900;
    ASSERT_TRUE(budget.admit(1, small));
    int n = 0;
    while (budget.admit(100 + n, kDesktop1080))
        ++n;
    budget.remove(100 + n); // the one held back
    EXPECT_EQ(n, int(RailWindowBudget::kDesktops - RailWindowBudget::kDesktops / 8)) << "maximized windows";
    const qint64 granted = budget.resize(1, grown);
    ASSERT_LT(granted, grown);
    EXPECT_GE(granted, small);
    EXPECT_TRUE(budget.isCut(1));
    EXPECT_FALSE(budget.isHeldBack(1));
    EXPECT_EQ(budget.heldBackCount(), 0);
    EXPECT_FALSE(budget.admit(200, kDesktop1080)) << "held back after the cut";
    EXPECT_FALSE(budget.admit(201, behind));
    EXPECT_EQ(budget.heldBackCount(), 2);

    // Nothing frees: nothing changes.
    QList<int> grownIds;
    EXPECT_TRUE(budget.releasable(&grownIds).isEmpty());
    EXPECT_TRUE(grownIds.isEmpty());
    EXPECT_TRUE(budget.isCut(1));

    // One large window goes: the cut window, first to wait, is given its size; the large
    // one held back still does not fit and leaves the rest to the smaller one behind it.
    budget.remove(100);
    EXPECT_EQ(budget.releasable(&grownIds), QList<int>{201});
    EXPECT_EQ(grownIds, QList<int>{1});
    EXPECT_FALSE(budget.isCut(1));
    EXPECT_TRUE(budget.isShown(1));
    EXPECT_TRUE(budget.isShown(201));
    EXPECT_TRUE(budget.isHeldBack(200));
    EXPECT_LE(budget.usedPixels(), budget.capacityPixels());
    // Its size counts whole: asked again, it is granted at once.
    EXPECT_EQ(budget.resize(1, grown), grown);

    // Another goes: the large one comes too.
    grownIds.clear();
    budget.remove(101);
    EXPECT_EQ(budget.releasable(&grownIds), QList<int>{200});
    EXPECT_TRUE(grownIds.isEmpty());
    EXPECT_EQ(budget.heldBackCount(), 0);
    EXPECT_LE(budget.usedPixels(), budget.capacityPixels());
}

// A cut window that waits is forgotten when it goes or when it asks for a size that fits,
// and one that asks again for more waits in its place.
TEST(RailWindowBudget, ACutWindowWaitsInItsPlace)
{
    const qint64 unit = kLargeUnit;
    RailWindowBudget budget = roomForLargeWindows(4);
    ASSERT_NO_FATAL_FAILURE(showLargeWindows(budget, 4));
    EXPECT_EQ(budget.resize(0, 2 * unit), unit); // cut first
    EXPECT_FALSE(budget.admit(10, unit));        // held back next
    EXPECT_EQ(budget.resize(1, 4 * unit), unit); // cut last
    EXPECT_EQ(budget.resize(0, 4 * unit), unit) << "asks again: keeps its place";
    budget.remove(2);
    budget.remove(3);
    // Two units free: neither cut window's four fit in place of its one; the held-back one does.
    QList<int> grown;
    EXPECT_EQ(budget.releasable(&grown), QList<int>{10});
    EXPECT_TRUE(grown.isEmpty());
    // Window 0 shrinks to what it has: it waits no more. Window 1 goes.
    EXPECT_EQ(budget.resize(0, unit), unit);
    EXPECT_FALSE(budget.isCut(0));
    budget.remove(1);
    EXPECT_FALSE(budget.isCut(1));
    EXPECT_TRUE(budget.releasable(&grown).isEmpty());
    EXPECT_TRUE(grown.isEmpty());
    EXPECT_EQ(budget.usedPixels(), 2 * unit);
}

// The memory follows the session's largest screen: the same number of desktops at every
// resolution (28 maximized windows shown, the next held back, the program's question and a
// menu still shown), each pixel counted at 8 bytes (the viewer's backing store and the X
// server's copy), within an eighth of the memory the process may use (past it, 4K and 8K
// screens hold 3).
struct ScreenCase
{
    const char *name;
    QSize screen;
    qint64 usable;        // bytes of memory the process may use; 0 not known
    qint64 wantBytes;     // the windows' memory
    int wantShown;        // maximized windows shown
};
constexpr qint64 kGiB = qint64(1) << 30;
const ScreenCase kScreens[] = {
    {"s1024x768_16GiB", QSize(1024, 768), 16 * kGiB, 32 * 1024 * 768 * 8, 28},
    {"s1920x1080_16GiB", QSize(1920, 1080), 16 * kGiB, 32 * kDesktop1080 * 8, 28},
    {"s3840x2160_16GiB", QSize(3840, 2160), 16 * kGiB, qint64(32) * 3840 * 2160 * 8, 28},
    {"s3840x2160_unknown_memory", QSize(3840, 2160), 0, qint64(32) * 3840 * 2160 * 8, 28},
    {"s7680x4320_8GiB_bound", QSize(7680, 4320), 8 * kGiB, kGiB, 3},
    {"s3840x2160_2GiB_bound", QSize(3840, 2160), 2 * kGiB, 256 * (qint64(1) << 20), 3},
};
class RailWindowBudgetScreens : public ::testing::TestWithParam<ScreenCase>
{
};

TEST_P(RailWindowBudgetScreens, TheMemoryFollowsTheScreensWithinTheMachines)
{
    const ScreenCase &c = GetParam();
    const qint64 desktop = qint64(c.screen.width()) * c.screen.height();
    const qint64 bytes = RailWindowBudget::bufferBytesFor(desktop, c.usable);
    EXPECT_EQ(bytes, c.wantBytes);
    if (c.usable > 0) {
        EXPECT_LE(bytes, c.usable / 8) << "an eighth of the memory the process may use at most";
    }

    RailWindowBudget budget;
    budget.setBufferBytes(bytes);
    EXPECT_EQ(budget.capacityPixels() * RailWindowBudget::kBytesPerPixel, bytes);
    int shown = 0;
    while (budget.admit(100 + shown, desktop))
        ++shown;
    EXPECT_TRUE(budget.isHeldBack(100 + shown));
    EXPECT_TRUE(budget.admit(1, kDialog)) << "the program's question";
    // Small windows are a quarter desktop in the ordinary case, less past the bound.
    EXPECT_EQ(budget.smallWindowPixels(), bytes / RailWindowBudget::kBytesPerPixel / 8 / 16);
    EXPECT_TRUE(budget.admit(2, budget.smallWindowPixels())) << "a menu";
    EXPECT_LE(budget.usedPixels(), budget.capacityPixels());
    EXPECT_EQ(shown, c.wantShown);
}

INSTANTIATE_TEST_SUITE_P(Screens, RailWindowBudgetScreens, ::testing::ValuesIn(kScreens),
                         [](const auto &info) { return std::string(info.param.name); });

// The machine's memory is read.
TEST(RailWindowBudget, ThePhysicalMemoryIsKnown)
{
    EXPECT_GT(RailWindowBudget::physicalMemoryBytes(), qint64(64) << 20);
}

// A control group's memory limit, as /proc/self/cgroup names the group, in a tree laid out as
// the kernel mounts it: v2 takes the least limit of the group and those above it, v1 the memory
// controller's group (or the mount's root, inside a container); "max", v1's "no limit" and
// groups without a file are no limit.
TEST(RailWindowBudget, TheControlGroupsLimitIsRead)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    auto put = [&](const QString &folder, const QString &file, const QByteArray &value) {
        ASSERT_TRUE(QDir().mkpath(root.path() + folder));
        QFile f(root.path() + folder + QLatin1Char('/') + file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(value);
    };
    put(QStringLiteral("/user.slice"), QStringLiteral("memory.max"), "6442450944\n");
    put(QStringLiteral("/user.slice/session-4.scope"), QStringLiteral("memory.max"), "max\n");
    put(QStringLiteral("/user.slice/app.scope"), QStringLiteral("memory.max"), "2147483648\n");
    put(QStringLiteral("/memory/docker/abc"), QStringLiteral("memory.limit_in_bytes"), "1073741824\n");
    put(QStringLiteral("/memory/free"), QStringLiteral("memory.limit_in_bytes"), "9223372036854771712\n");
    struct Case
    {
        const char *name;
        QByteArray procCgroup;
        qint64 want;
    } cases[] = {
        {"v2 group without a limit below a limited one", "0::/user.slice/session-4.scope\n", qint64(6) << 30},
        {"v2 group with the least limit", "0::/user.slice/app.scope\n", qint64(2) << 30},
        {"v2 group without files", "0::/system.slice/cron.service\n", 0},
        {"v1 memory controller", "4:memory:/docker/abc\n1:cpu:/\n", qint64(1) << 30},
        {"v1 with the controllers named together", "4:cpuacct,memory:/docker/abc\n", qint64(1) << 30},
        {"v1 without a limit", "4:memory:/free\n", 0},
        {"hybrid: both read, the least kept", "4:memory:/docker/abc\n0::/user.slice/app.scope\n", qint64(1) << 30},
        {"nothing readable", "garbage\n5:memory:relative\n0::/../etc\n", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(RailWindowBudget::cgroupMemoryLimitBytes(c.procCgroup, root.path()), c.want) << c.name;
}

// The memory the process may use is the least of the machine's and its address-space limit:
// a child process given a limit of 3 GiB reads 3 GiB (on a machine of more).
TEST(RailWindowBudget, TheAddressSpaceLimitBoundsTheUsableMemory)
{
    // AddressSanitizer reserves terabytes of address space for its shadow: a limit on it
    // stops the sanitizer's own allocations, not ours.
    if (testkit::kAddressSanitizer)
        TESTKIT_SKIP_ON_PURPOSE() << "an address-space limit cannot be given to a sanitizer build";
    const qint64 limit = qint64(3) << 30;
    const qint64 usable = RailWindowBudget::usableMemoryBytes();
    EXPECT_GT(usable, 0);
    EXPECT_LE(usable, RailWindowBudget::physicalMemoryBytes());
    if (usable <= limit)
        TESTKIT_SKIP_MACHINE_LACKS() << "more memory than the limit given: the process may use " << (usable >> 20) << " MiB already, not more than the limit given";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit space {};
        space.rlim_cur = rlim_t(limit);
        space.rlim_max = rlim_t(limit);
        const bool ok = setrlimit(RLIMIT_AS, &space) == 0 && RailWindowBudget::usableMemoryBytes() == limit;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child read another amount";
}

// 256 windows (the most the RemoteApp client follows) each ordered ever larger, and
// created, grown and shrunk over and over: what is shown never exceeds the memory.
TEST(RailWindowBudget, HostileOrdersStayWithinTheMemory)
{
    RailWindowBudget budget;
    const qint64 huge = qint64(20000) * 20000;
    for (int round = 0; round < 3; ++round) {
        for (int id = 0; id < 256; ++id) {
            budget.admit(id, id % 3 == 0 ? RailWindowBudget::kSmallWindowPixels : huge);
            ASSERT_LE(budget.usedPixels(), budget.capacityPixels()) << id;
        }
        for (int id = 0; id < 256; ++id) {
            budget.resize(id, huge);
            budget.releasable();
            ASSERT_LE(budget.usedPixels(), budget.capacityPixels()) << id;
        }
        for (int id = 0; id < 256; id += 2) {
            budget.resize(id, 1);
            budget.releasable();
            ASSERT_LE(budget.usedPixels(), budget.capacityPixels()) << id;
        }
    }
    for (int id = 0; id < 256; ++id)
        budget.remove(id);
    EXPECT_EQ(budget.usedPixels(), 0);
    EXPECT_EQ(budget.heldBackCount(), 0);
}

// The part of a window shown at a bounded size: its top-left part, of about its proportions.
TEST(RailWindowBudget, CroppedKeepsTheTopLeftPart)
{
    struct Case
    {
        QRect r;
        qint64 pixels;
        QRect want;
    } cases[] = {
        {QRect(10, 20, 400, 300), 400 * 300, QRect(10, 20, 400, 300)},
        {QRect(10, 20, 400, 300), 100 * 75, QRect(10, 20, 100, 75)},
        {QRect(0, 0, 1920, 1080), 0, QRect(0, 0, 1, 1)},
        {QRect(0, 0, 1, 100000), 50, QRect(0, 0, 1, 50)},
    };
    for (const Case &c : cases) {
        const QRect got = RailWindowBudget::cropped(c.r, c.pixels);
        EXPECT_EQ(got, c.want) << c.pixels;
        EXPECT_LE(RailWindowBudget::pixelsOf(got), qMax(qint64(1), c.pixels));
    }
}

} // namespace
