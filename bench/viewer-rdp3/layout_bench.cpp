// Repair of a 16-monitor layout (the most the session allows) in the worst
// case for the join search: the user scattered monitors of many sizes far
// apart, the primary last, so every monitor must be joined again and most
// tried places fail. The reference is the same 16 monitors already valid.
#include "../bench_ratio.h"

#include "monitor_layout.h"

#include <chrono>
#include <cstdio>

namespace {

constexpr int kMonitors = 16;

QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> grid()
{
    static const int widths[] = {1920, 1280, 1024, 800};
    static const int heights[] = {1080, 1024, 768, 600};
    QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> layout;
    int top = 0;
    for (int row = 0; row < 4; ++row) {
        int left = 0, rowHeight = 0;
        for (int col = 0; col < 4; ++col) {
            DISPLAY_CONTROL_MONITOR_LAYOUT m = {};
            m.Width = UINT32(widths[(row + col) % 4]);
            m.Height = UINT32(heights[(row * 3 + col) % 4]);
            m.Left = left;
            m.Top = top;
            m.Flags = layout.isEmpty() ? DISPLAY_CONTROL_MONITOR_PRIMARY : 0;
            m.DesktopScaleFactor = 100;
            m.DeviceScaleFactor = 100;
            left += int(m.Width);
            rowHeight = std::max(rowHeight, int(m.Height));
            layout.append(m);
        }
        top += rowHeight;
    }
    return layout;
}

QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> scattered(const QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> &system)
{
    QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> user = system;
    for (int i = 0; i < user.size(); ++i) {
        user[i].Flags = 0;
        user[i].Left = (i * 7919) % 20000 + 3000 * (i % 3);
        user[i].Top = (i * 4801) % 15000 + 2500 * (i % 2);
    }
    user.last().Flags = DISPLAY_CONTROL_MONITOR_PRIMARY;
    return user;
}

void BM_RepairScattered16(benchmark::State &state)
{
    const auto system = grid();
    const auto start = scattered(system);
    bool ok = true;
    for (auto _ : state) {
        auto user = start;
        ok = MonitorLayout::makeUserMonitorLayoutValid(system, user) && ok;
        benchmark::DoNotOptimize(user.data());
    }
    state.counters["repaired"] = ok ? 1 : 0;
}
BENCHMARK(BM_RepairScattered16)->Unit(benchmark::kMicrosecond);

void BM_RepairAlreadyValid16(benchmark::State &state)
{
    const auto system = grid();
    for (auto _ : state) {
        auto user = system;
        benchmark::DoNotOptimize(MonitorLayout::makeUserMonitorLayoutValid(system, user));
        benchmark::DoNotOptimize(user.data());
    }
}
BENCHMARK(BM_RepairAlreadyValid16)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    // One repair timed on its own, printed for the record.
    const auto system = grid();
    auto user = scattered(system);
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = MonitorLayout::makeUserMonitorLayoutValid(system, user);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    std::printf("layout repair of %d monitors (worst case): %s in %lld us\n", kMonitors, ok ? "repaired" : "refused",
                static_cast<long long>(us));
    return kstv_bench::runWithRatios(argc, argv, {{"BM_RepairScattered16", "BM_RepairAlreadyValid16"}});
}
