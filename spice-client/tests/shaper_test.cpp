// The bandwidth shaper (with a fake clock), its controller, and the main
// channel's bandwidth setters against the scripted SPICE server.
#include <gtest/gtest.h>

#include "session_support.h"

extern "C" {
#include "shaper.h"
#include "spice-session-priv.h"
#include "spice-channel-priv.h"
#include "channel-main.h"
}

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace session_test;

namespace {

int64_t fakeNow = 0;
int64_t fakeClock() { return fakeNow; }

class Shaper : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakeNow = 1000000;
        shaper_set_clock(fakeClock);
        init_shaper_data(&data);
        g_strlcpy(data.meta, "main", sizeof(data.meta));
    }
    void TearDown() override { shaper_set_clock(nullptr); }
    ShaperData data;
};

int failingRegulator(ShaperData *, ShaperError *) { return -1; }
int failingMethod(ShaperData *, ShaperError *e)
{
    e->code = 5;
    g_strlcpy(e->text, "broken", sizeof(e->text));
    return -1;
}
int countingMethodCalls = 0;
int countingMethod(ShaperData *, ShaperError *)
{
    countingMethodCalls++;
    return 0;
}

TEST_F(Shaper, InitialRecordAndNames)
{
    EXPECT_EQ(data.id, -1);
    EXPECT_EQ(data.target_speed, 0);
    EXPECT_EQ(data.cycle_start, 0);
    EXPECT_STREQ(shaper_channel_type_str(1), "main");
    EXPECT_STREQ(shaper_channel_type_str(11), "webdav");
    EXPECT_STREQ(shaper_channel_type_str(0), "undefined");
    EXPECT_STREQ(shaper_channel_type_str(12), "undefined");
    EXPECT_STREQ(shaper_channel_type_str(-3), "undefined");
    EXPECT_DOUBLE_EQ(to_kB(2048), 2.0);
}

TEST_F(Shaper, ZeroTargetDoesNothing)
{
    EXPECT_EQ(shaper(&data, shaper_regulator, shaper_method, 65536), -1);
    EXPECT_EQ(data.cycle_bytes, 0u);
    EXPECT_EQ(data.cycle_start, 0);
    EXPECT_EQ(shaper_take_delay(&data), 0);
}

TEST_F(Shaper, RateCountsOverheadAndWholeSeconds)
{
    data.target_speed = 1 << 30;
    ASSERT_EQ(shaper(&data, shaper_regulator, shaper_method, 920), 0);
    EXPECT_EQ(data.cycle_start, fakeNow);
    EXPECT_EQ(data.cycle_bytes, 1000u);
    // first chunk at the same millisecond: a finite rate from one millisecond
    EXPECT_EQ(data.current_speed, 1000 * 1000);
    fakeNow += 2500;  // 2.5 s: two whole seconds
    ASSERT_EQ(shaper(&data, shaper_regulator, shaper_method, 920), 0);
    EXPECT_EQ(data.current_speed, 1000);
    fakeNow += 400;   // within the first second of the cycle: milliseconds
    init_shaper_data(&data);
    data.target_speed = 1 << 30;
    data.cycle_start = fakeNow - 500;
    ASSERT_EQ(shaper(&data, shaper_regulator, shaper_method, 920), 0);
    EXPECT_EQ(data.current_speed, 2000);
}

TEST_F(Shaper, ClockGoingBackIsRefused)
{
    data.target_speed = 1000;
    data.cycle_start = fakeNow + 5000;
    EXPECT_EQ(shaper(&data, shaper_regulator, shaper_method, 10), -2);
}

TEST_F(Shaper, RegulatorStepsTheDelayAroundTheTarget)
{
    struct Case {
        int current;
        int64_t before, after;
    } cases[] = {
        {200000, 0, 25000},        // above target: +25 ms
        {200000, 50000, 75000},
        {50000, 75000, 50000},     // below target: -25 ms
        {50000, 25000, 0},         // down to no delay
        {50000, 10000, 10000},     // less than one step: kept
        {50000, 0, 0},
        {102400, 50000, 50000},    // equal: unchanged
        {200000, SHAPER_MAX_DELAY_US, SHAPER_MAX_DELAY_US},  // capped
    };
    for (const Case &c : cases) {
        ShaperError e{};
        data.target_speed = 102400;
        data.cycle_start = fakeNow;
        data.current_speed = c.current;
        data.regulator_value = c.before;
        EXPECT_EQ(shaper_regulator(&data, &e), 0);
        EXPECT_EQ(data.regulator_value, c.after) << c.current << " " << c.before;
    }
}

TEST_F(Shaper, CycleRestartsAfterTenSeconds)
{
    ShaperError e{};
    data.target_speed = 102400;
    data.cycle_start = fakeNow;
    data.cycle_bytes = 5000;
    fakeNow += 10000;
    shaper_regulator(&data, &e);
    EXPECT_EQ(data.cycle_bytes, 5000u);  // exactly ten seconds: same cycle
    fakeNow += 1;
    shaper_regulator(&data, &e);
    EXPECT_EQ(data.cycle_bytes, 0u);
    EXPECT_EQ(data.cycle_start, fakeNow);
}

TEST_F(Shaper, MethodOwesTheDelayAndNeverSleeps)
{
    data.target_speed = 1000;
    data.cycle_start = fakeNow - 2000;
    data.cycle_bytes = 100000;  // far above the target
    auto before = std::chrono::steady_clock::now();
    for (int i = 0; i < 400; i++)
        ASSERT_EQ(shaper(&data, shaper_regulator, shaper_method, 65536), 0);
    // 400 chunks owing up to 5 s each were accounted without waiting
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    EXPECT_EQ(shaper_take_delay(&data), SHAPER_MAX_DELAY_US);
    EXPECT_EQ(shaper_take_delay(&data), 0);
}

TEST_F(Shaper, MeasureOnlyTargetRunsNoMethod)
{
    data.target_speed = -1;
    data.regulator_value = 50000;
    countingMethodCalls = 0;
    EXPECT_EQ(shaper(&data, nullptr, countingMethod, 100), 0);
    EXPECT_EQ(countingMethodCalls, 0);
    data.target_speed = 100;
    EXPECT_EQ(shaper(&data, nullptr, countingMethod, 100), 0);
    EXPECT_EQ(countingMethodCalls, 1);
}

TEST_F(Shaper, FailuresOfRegulatorAndMethod)
{
    LogCapture::install();
    LogCapture::clear();
    data.target_speed = 100;
    EXPECT_EQ(shaper(&data, failingRegulator, shaper_method, 100), -3);
    data.regulator_value = 25000;
    EXPECT_EQ(shaper(&data, nullptr, failingMethod, 100), -4);
    EXPECT_TRUE(LogCapture::contains("shaper::method error: (5): broken"));
}

// The regulator against a simulated link: the achieved rate settles near
// the target whatever the link's own speed.
TEST_F(Shaper, AchievedRateFollowsTheTarget)
{
    struct Case {
        int target;
        double linkBytesPerMs;
        uint32_t chunk;
    } cases[] = {{102400, 100000.0, 65536}, {1024000, 50000.0, 65536}, {512000, 10000.0, 16384}, {4194304, 100000.0, 65536}, {512000, 1000.0, 16384}};
    for (const Case &c : cases) {
        init_shaper_data(&data);
        data.target_speed = c.target;
        double clock = (double)fakeNow;
        const double start = clock;
        uint64_t sent = 0;
        while (clock - start < 120000) {
            clock += c.chunk / c.linkBytesPerMs;
            fakeNow = (int64_t)clock;
            shaper(&data, shaper_regulator, shaper_method, c.chunk);
            sent += c.chunk;
            clock += shaper_take_delay(&data) / 1000.0;
        }
        double achieved = sent * 1000.0 / (clock - start);
        EXPECT_NEAR(achieved / c.target, 1.0, 0.1) << c.target;
    }
}

// ---- controller ----------------------------------------------------------

ShaperData record(int id, int type, int active = 0, int current = 0)
{
    ShaperData d;
    init_shaper_data(&d);
    d.id = id;
    d.type = type;
    d.active = active;
    d.current_speed = current;
    g_strlcpy(d.meta, shaper_channel_type_str(type), sizeof(d.meta));
    return d;
}

struct Reports {
    std::vector<std::pair<int, int>> seen;
};

void collect(gpointer user_data, int session, int local)
{
    static_cast<Reports *>(user_data)->seen.emplace_back(session, local);
}

TEST(ShaperController, NullHandleAndDuplicates)
{
    ShaperData a = record(0, 1), b = record(0, 1), c = record(0, 2);
    EXPECT_EQ(shaper_controller_start(nullptr), -4);
    EXPECT_EQ(shaper_controller_add_channel(nullptr, &a), -4);
    EXPECT_EQ(shaper_controller_remove_channel(nullptr, 0, 1), -4);
    EXPECT_EQ(shaper_controller_set_session_speed(nullptr, 1, 1), -4);

    ShaperController *ctl = shaper_controller_new(nullptr);
    EXPECT_EQ(shaper_controller_add_channel(ctl, nullptr), -4);
    EXPECT_EQ(shaper_controller_add_channel(ctl, &a), 0);
    EXPECT_EQ(shaper_controller_add_channel(ctl, &b), -3);
    EXPECT_EQ(shaper_controller_add_channel(ctl, &a), -3);
    EXPECT_EQ(shaper_controller_add_channel(ctl, &c), 0);
    EXPECT_EQ(shaper_controller_remove_channel(ctl, 0, 1), 0);
    EXPECT_EQ(shaper_controller_remove_channel(ctl, 0, 1), -4);
    EXPECT_EQ(shaper_controller_add_channel(ctl, &b), 0);
    shaper_controller_unref(ctl);
}

TEST(ShaperController, SplitAmongActiveRecords)
{
    LogCapture::install();
    ShaperData a = record(0, 1, 1), b = record(0, 2, 1), idle = record(0, 3, 0);
    idle.target_speed = 777;
    ShaperController *ctl = shaper_controller_new(nullptr);
    LogCapture::clear();
    shaper_controller_add_channel(ctl, &idle);
    EXPECT_EQ(LogCapture::count("active_channels_count is 0"), 1);
    shaper_controller_add_channel(ctl, &a);
    shaper_controller_add_channel(ctl, &b);
    EXPECT_EQ(shaper_controller_set_session_speed(ctl, 1024000, 512000), 0);
    EXPECT_EQ(a.target_speed, 256000);
    EXPECT_EQ(b.target_speed, 256000);
    EXPECT_EQ(idle.target_speed, 777);
    shaper_controller_remove_channel(ctl, 0, 2);
    EXPECT_EQ(a.target_speed, 512000);
    int session = 0, remote = 0;
    shaper_controller_get_speeds(ctl, &session, &remote, nullptr);
    EXPECT_EQ(session, 1024000);
    EXPECT_EQ(remote, 512000);
    shaper_controller_unref(ctl);
}

TEST(ShaperController, FullSlotsReplaceTheFirst)
{
    std::vector<ShaperData> records;
    for (int i = 0; i < SHAPER_CONTROLLER_SLOTS + 1; i++)
        records.push_back(record(i, 2));
    ShaperController *ctl = shaper_controller_new(nullptr);
    for (auto &r : records)
        EXPECT_EQ(shaper_controller_add_channel(ctl, &r), 0);
    EXPECT_EQ(shaper_controller_remove_channel(ctl, 0, 2), -4);  // gave its slot away
    EXPECT_EQ(shaper_controller_remove_channel(ctl, SHAPER_CONTROLLER_SLOTS, 2), 0);
    shaper_controller_unref(ctl);
}

TEST(ShaperController, CheckSumsLocalSpeedAndReportsOnTheMainContext)
{
    ShaperData a = record(0, 1, 1, 3000), b = record(1, 2, 0, 4000);
    ShaperController *ctl = shaper_controller_new(g_main_context_default());
    Reports reports;
    shaper_controller_add_channel(ctl, &a);
    shaper_controller_add_channel(ctl, &b);
    shaper_controller_set_session_speed(ctl, 10000, 5000);
    a.target_speed = 1;
    shaper_controller_set_sender(ctl, collect, &reports);

    // the report is not delivered on the checking thread
    std::thread([ctl] { shaper_controller_check(ctl); }).join();
    EXPECT_TRUE(reports.seen.empty());
    ASSERT_TRUE(runLoopUntil([&] { return !reports.seen.empty(); }));
    EXPECT_EQ(reports.seen[0], std::make_pair(10000, 7000));
    int local = 0;
    shaper_controller_get_speeds(ctl, nullptr, nullptr, &local);
    EXPECT_EQ(local, 7000);
    // over budget: the split ran again
    EXPECT_EQ(a.target_speed, 5000);

    // a report queued after the sender went away reaches no one
    shaper_controller_check(ctl);
    shaper_controller_set_sender(ctl, nullptr, nullptr);
    shaper_controller_unref(ctl);
    runLoopFor(std::chrono::milliseconds(50));
    EXPECT_EQ(reports.seen.size(), 1u);
}

TEST(ShaperController, WorkerStartsOnceAndStopsAtOnce)
{
    ShaperController *ctl = shaper_controller_new(g_main_context_default());
    Reports reports;
    shaper_controller_set_sender(ctl, collect, &reports);
    EXPECT_EQ(shaper_controller_start(ctl), 0);
    EXPECT_EQ(shaper_controller_start(ctl), 0);
    EXPECT_TRUE(shaper_controller_is_running(ctl));
    ASSERT_TRUE(runLoopUntil([&] { return reports.seen.size() >= 2; }, std::chrono::seconds(10)));
    auto before = std::chrono::steady_clock::now();
    shaper_controller_stop(ctl);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(900));
    EXPECT_FALSE(shaper_controller_is_running(ctl));
    // a stopped worker can be started again; the last reference stops it
    EXPECT_EQ(shaper_controller_start(ctl), 0);
    shaper_controller_ref(ctl);
    shaper_controller_unref(ctl);
    EXPECT_TRUE(shaper_controller_is_running(ctl));
    shaper_controller_set_sender(ctl, nullptr, nullptr);
    shaper_controller_unref(ctl);
    runLoopFor(std::chrono::milliseconds(20));
}

// ---- main channel and session --------------------------------------------

class BandwidthScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        session = newCapturedSession();
        g_signal_connect(session, "channel-new", G_CALLBACK(+[](SpiceSession *, SpiceChannel *c, gpointer p) {
            if (SPICE_IS_MAIN_CHANNEL(c))
                *static_cast<SpiceChannel **>(p) = c;
        }), &main);
    }
    void TearDown() override { disconnectAndUnref(session); }
    bool start(ScriptedServer &server)
    {
        if (!server.ok())
            return false;
        g_object_set(session, "host", "127.0.0.1", "port", std::to_string(server.port()).c_str(), nullptr);
        if (!spice_session_connect(session))
            return false;
        return runLoopUntil([&] {
            return main != nullptr && spice_channel_get_state(main) == SPICE_CHANNEL_STATE_READY;
        });
    }
    static int count(const std::string &text, const std::string &needle)
    {
        int n = 0;
        for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
            n++;
        return n;
    }
    SpiceSession *session = nullptr;
    SpiceChannel *main = nullptr;
};

TEST_F(BandwidthScript, SessionBandwidthIsReportedEverySecond)
{
    ScriptedServer server("plain", {"--orva", "--linger", "10"});
    ASSERT_TRUE(start(server)) << server.log();
    ShaperController *ctl = spice_session_get_shaper_controller(session);
    // every channel's record is registered with the session's controller
    EXPECT_EQ(shaper_controller_add_channel(ctl, &main->priv->shaper), -3);

    spice_set_session_bandwidth(SPICE_MAIN_CHANNEL(main), 1000);
    int session_speed = 0, remote = 0;
    shaper_controller_get_speeds(ctl, &session_speed, &remote, nullptr);
    EXPECT_EQ(session_speed, 1024000);
    EXPECT_EQ(remote, 512000);
    EXPECT_TRUE(shaper_controller_is_running(ctl));
    // common message 7: session speed 1024000, then the local speed
    ASSERT_TRUE(runLoopUntil([&] { return count(server.report(), "\"type\": 7, \"size\": 8, \"body\": \"00a00f00") >= 2; }))
        << server.report();

    // a later zero only changes the speeds
    spice_set_session_bandwidth(SPICE_MAIN_CHANNEL(main), 0);
    shaper_controller_get_speeds(ctl, &session_speed, &remote, nullptr);
    EXPECT_EQ(session_speed, 0);
    EXPECT_EQ(remote, 0);
}

TEST_F(BandwidthScript, ZeroStartsNoWorkerAndNonOrvaServersAreIgnored)
{
    ScriptedServer server("plain", {"--linger", "10"});
    ASSERT_TRUE(start(server)) << server.log();
    ShaperController *ctl = spice_session_get_shaper_controller(session);
    spice_set_session_bandwidth(SPICE_MAIN_CHANNEL(main), 1000);
    EXPECT_FALSE(shaper_controller_is_running(ctl));
    EXPECT_TRUE(LogCapture::contains("set_session_bandwidth ignored, because it's not a ORVA server"));
    int session_speed = -1;
    shaper_controller_get_speeds(ctl, &session_speed, nullptr, nullptr);
    EXPECT_EQ(session_speed, 0);
    // the file-copy rate needs no Orva server
    spice_set_file_copy_bandwidth(SPICE_MAIN_CHANNEL(main), 100);
    EXPECT_EQ(main->priv->shaper.target_speed, 102400);
    EXPECT_TRUE(LogCapture::contains("set speed: 102400 bytes (100 kB)"));
}

TEST_F(BandwidthScript, ServerSetsTheSessionSpeed)
{
    ScriptedServer server("common", {"--orva", "--linger", "10"});
    ASSERT_TRUE(start(server)) << server.log();
    ShaperController *ctl = spice_session_get_shaper_controller(session);
    int session_speed = 0, remote = 0;
    ASSERT_TRUE(runLoopUntil([&] {
        shaper_controller_get_speeds(ctl, &session_speed, &remote, nullptr);
        return session_speed != 0;
    }));
    EXPECT_EQ(session_speed, 2048);
    EXPECT_EQ(remote, 4096);
}

TEST(BandwidthSession, ChannelsShareOneControllerAndLeaveIt)
{
    SpiceSession *session = spice_session_new();
    ShaperController *ctl = spice_session_get_shaper_controller(session);
    SpiceChannel *display = spice_channel_new(session, 1, 3);
    ASSERT_NE(display, nullptr);
    EXPECT_EQ(display->priv->shaper.type, 1);
    EXPECT_EQ(display->priv->shaper.id, 3);
    EXPECT_STREQ(display->priv->shaper.meta, "main");
    EXPECT_EQ(shaper_controller_add_channel(ctl, &display->priv->shaper), -3);
    spice_channel_destroy(display);
    g_object_unref(display);
    ShaperData again = record(3, 1);
    EXPECT_EQ(shaper_controller_add_channel(ctl, &again), 0);
    shaper_controller_remove_channel(ctl, 3, 1);
    g_object_unref(session);
}

} // namespace
