// The display channel over a real socket, from the scripted SPICE server: the
// same small scene sent in one piece per message, one byte at a time with
// pauses inside headers and bodies, and in pieces of random sizes. Every
// message must be read whole and handled once, in order, and the surface
// must come out the same whichever way the bytes arrived.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "session_support.h"

extern "C" {
#include "spice-client.h"
#include "channel-display-priv.h"
}

using namespace session_test;

namespace {

struct Watch {
    SpiceChannel *display = nullptr;
    std::vector<std::pair<int, uint32_t>> handled;  // type, body size
    int marks = 0;
};

void recordMessage(guint16 type, const guint8 *, guint32 size, gpointer data)
{
    static_cast<Watch *>(data)->handled.emplace_back(type, size);
}

void onChannelNew(SpiceSession *, SpiceChannel *channel, Watch *w)
{
    if (!SPICE_IS_DISPLAY_CHANNEL(channel))
        return;
    w->display = channel;
    display_channel_set_recorder(SPICE_DISPLAY_CHANNEL(channel), recordMessage, w);
    g_signal_connect(channel, "display-mark",
                     G_CALLBACK(+[](SpiceChannel *, gint mark, Watch *w) { w->marks += mark != 0; }), w);
}

// The (type, size) pairs of the server's "display-sent" report line.
std::vector<std::pair<int, uint32_t>> sentMessages(const std::string &report)
{
    std::vector<std::pair<int, uint32_t>> out;
    size_t at = report.find("\"display-sent\"");
    if (at == std::string::npos)
        return out;
    at = report.find("\"handled\": [", at);
    if (at == std::string::npos)
        return out;
    at += 12;
    int type = 0;
    unsigned size = 0;
    int used = 0;
    while (sscanf(report.c_str() + at, " [%d, %u]%n", &type, &size, &used) == 2) {
        out.emplace_back(type, size);
        at += size_t(used);
        if (report[at] != ',')
            break;
        at++;
    }
    return out;
}

struct Scene {
    std::vector<uint32_t> pixels;  // 64x64, 0x00RRGGBB
    std::vector<std::pair<int, uint32_t>> handled;
    int acks = 0;
};

const char *const kModes[] = {"display-whole", "display-bytes", "display-random"};

class DisplayOverSocket : public ::testing::Test {
protected:
    // Runs one scenario to its mark and takes the primary surface.
    void receive(const std::string &scenario, const std::vector<std::string> &args, Scene &scene)
    {
        ScriptedServer server(scenario, args);
        ASSERT_TRUE(server.ok()) << server.log();
        SpiceSession *session = newCapturedSession();
        Watch watch;
        g_signal_connect(session, "channel-new", G_CALLBACK(onChannelNew), &watch);
        g_object_set(session, "host", "127.0.0.1", "port", std::to_string(server.port()).c_str(), nullptr);
        ASSERT_TRUE(spice_session_connect(session));

        std::vector<std::pair<int, uint32_t>> sent;
        bool arrived = runLoopUntil([&] {
            if (sent.empty())
                sent = sentMessages(server.report());
            return !sent.empty() && watch.handled.size() >= sent.size() && watch.marks > 0;
        }, std::chrono::seconds(60));
        EXPECT_TRUE(arrived) << "sent " << sent.size() << " messages, " << watch.handled.size()
                             << " handled\n" << server.log();
        EXPECT_EQ(watch.handled, sent);
        EXPECT_EQ(LogCapture::count("failed to parse"), 0);
        EXPECT_EQ(LogCapture::count("refused"), 0);

        SpiceDisplayPrimary primary;
        if (watch.display != nullptr && spice_display_channel_get_primary(watch.display, 0, &primary)) {
            EXPECT_EQ(primary.width, 64);
            EXPECT_EQ(primary.height, 64);
            for (int y = 0; y < primary.height; y++)
                for (int x = 0; x < primary.width; x++)
                    scene.pixels.push_back(
                        reinterpret_cast<const uint32_t *>(primary.data + size_t(y) * primary.stride)[x] & 0xffffff);
        } else {
            ADD_FAILURE() << "no primary surface";
        }
        scene.handled = watch.handled;
        // the acks the display channel sent back, as the server reports them
        auto countAcks = [&] {
            const std::string report = server.report();
            const std::string ack = "\"event\": \"msg\", \"channel_type\": 2, \"type\": 2,";
            int n = 0;
            for (size_t at = report.find(ack); at != std::string::npos; at = report.find(ack, at + 1))
                n++;
            return n;
        };
        runLoopUntil([&] { return countAcks() >= kAcks; }, std::chrono::seconds(20));
        scene.acks = countAcks();
        disconnectAndUnref(session);
    }
    // One ack per five messages received after the set-ack (a list counts
    // once): thirteen messages, two acks.
    static constexpr int kAcks = 2;
};

uint32_t at(const Scene &s, int x, int y)
{
    return s.pixels[size_t(y) * 64 + size_t(x)];
}

uint32_t pattern(int x, int y, int seed)
{
    return uint32_t((x * 37 + y * 11 + seed) * 0x010305) & 0xffffff;
}

TEST_F(DisplayOverSocket, MessagesCutInPiecesDrawTheSameScene)
{
    Scene whole;
    receive("display-whole", {}, whole);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(whole.pixels.size(), 64u * 64u);
    // what the scene draws: background, plain and clipped fills, a bitmap,
    // a copy from an off-screen surface, copy bits, a clipped large copy and
    // a fill that came inside a list
    EXPECT_EQ(at(whole, 1, 1), 0x202020u);
    EXPECT_EQ(at(whole, 5, 5), 0xff0000u);
    EXPECT_EQ(at(whole, 5, 26), 0x00ff00u);     // inside the first clip rectangle
    EXPECT_EQ(at(whole, 15, 26), 0x202020u);    // inside the box, outside the clip
    EXPECT_EQ(at(whole, 36, 4), pattern(2, 2, 1));
    EXPECT_EQ(at(whole, 45, 45), 0x0000ffu);    // surface 1's border
    EXPECT_EQ(at(whole, 50, 50), 0xffff00u);    // surface 1's centre
    EXPECT_EQ(at(whole, 36, 26), pattern(2, 2, 1));  // copy bits of the bitmap
    EXPECT_EQ(at(whole, 3, 50), pattern(3, 8, 7));
    EXPECT_EQ(at(whole, 3, 63), 0x202020u);     // below the large copy's clip
    EXPECT_EQ(at(whole, 55, 5), 0xff00ffu);

    struct Mode {
        const char *scenario;
        std::vector<std::string> args;
    };
    const Mode modes[] = {
        {"display-bytes", {}},
        {"display-random", {"--seed", "1"}},
        {"display-random", {"--seed", "2"}},
        {"display-random", {"--seed", "3"}},
    };
    for (const Mode &m : modes) {
        SCOPED_TRACE(std::string(m.scenario) + (m.args.empty() ? "" : " seed " + m.args[1]));
        Scene cut;
        receive(m.scenario, m.args, cut);
        EXPECT_EQ(cut.handled, whole.handled);
        EXPECT_EQ(cut.acks, whole.acks);
        EXPECT_TRUE(cut.pixels == whole.pixels) << "the surface differs from the one sent whole";
    }
    EXPECT_EQ(whole.acks, kAcks);
    EXPECT_EQ(whole.handled.size(), 15u);
}

// A display channel that waits for what never comes (an image of the cache
// never sent, a message serial of another channel never reached) still ends
// when the session disconnects: the channel closes, the session says it is
// disconnected, and the channel object goes.
struct StuckWait {
    const char *name;
    const char *scenario;
    const char *waitLine;  // the channel's debug line once it waits
};

class DisplayWaitCancelled : public ::testing::TestWithParam<StuckWait> {};

TEST_P(DisplayWaitCancelled, DisconnectEndsTheWaitAndTheChannel)
{
    const StuckWait &w = GetParam();
    ScriptedServer server(w.scenario, {"--linger", "60"});
    ASSERT_TRUE(server.ok()) << server.log();
    SpiceSession *session = newCapturedSession();
    struct Seen {
        SpiceChannel *display = nullptr;
        bool closed = false;
    } seen;
    g_signal_connect(session, "channel-new", G_CALLBACK(+[](SpiceSession *, SpiceChannel *channel, Seen *s) {
        if (!SPICE_IS_DISPLAY_CHANNEL(channel))
            return;
        s->display = channel;
        g_object_add_weak_pointer(G_OBJECT(channel), reinterpret_cast<gpointer *>(&s->display));
        g_signal_connect(channel, "channel-event", G_CALLBACK(+[](SpiceChannel *, SpiceChannelEvent e, Seen *s) {
            s->closed |= e == SPICE_CHANNEL_CLOSED;
        }), s);
    }), &seen);
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(server.port()).c_str(), nullptr);
    ASSERT_TRUE(spice_session_connect(session));
    ASSERT_TRUE(runLoopUntil([&] { return LogCapture::contains(w.waitLine); }, std::chrono::seconds(30)))
        << server.log();
    ASSERT_NE(seen.display, nullptr);

    // the handlers point into this frame: they go before it does
    bool disconnected = false;
    const gulong handler = g_signal_connect_swapped(session, "disconnected",
                                                    G_CALLBACK(+[](bool *d) { *d = true; }), &disconnected);
    spice_session_disconnect(session);
    EXPECT_TRUE(runLoopUntil([&] { return disconnected && seen.closed; }, std::chrono::seconds(10)))
        << "disconnected " << disconnected << ", display closed " << seen.closed;
    g_signal_handler_disconnect(session, handler);
    g_object_unref(session);
    EXPECT_TRUE(runLoopUntil([&] { return seen.display == nullptr; }, std::chrono::seconds(10)))
        << "the display channel was never finalized";
    if (seen.display != nullptr) {
        g_signal_handlers_disconnect_by_data(seen.display, &seen);
        g_object_remove_weak_pointer(G_OBJECT(seen.display), reinterpret_cast<gpointer *>(&seen.display));
    }
}

INSTANTIATE_TEST_SUITE_P(Waits, DisplayWaitCancelled, ::testing::Values(
    StuckWait{"ImageOfTheCache", "display-wait-cache", "waiting for the image 7777 of the cache"},
    StuckWait{"SerialOfAnotherChannel", "display-wait-channels", "waiting for serial 1099511627776 (1/1)"}),
    [](const auto &info) { return std::string(info.param.name); });

struct BudgetCase {
    const char *name;
    const char *scenario;
    int displays;                          // display channels, 0 and up, each with its primary
    unsigned refused;                      // off-screen surfaces refused in the session
    std::vector<const char *> warnings;    // the refusals that warn
    long ignoredDrawWarnings;              // each channel warns at its 1st, 2nd, 4th... ignored draw
};

class DisplaySurfaceBudget : public ::testing::TestWithParam<BudgetCase> {};

// A server that fills the client's memory with surfaces: on each display
// channel a primary, then three off-screen surfaces of 16384x8192 (512 MiB
// each), each filled whole. The session's surfaces stay within their budget
// (one of the three fits beside the primaries, whichever channel holds them:
// two display channels do not get twice the budget), the others are refused
// with a warning at the 1st, 2nd, 4th... refusal, draws on them are ignored,
// and the session goes on: the main channel answers its ping and each
// primary shows the fill sent after the refusals.
TEST_P(DisplaySurfaceBudget, SurfacesPastTheSessionsBudgetAreRefusedAndTheSessionGoesOn)
{
    const BudgetCase &c = GetParam();
    const long before = residentKiB();
    ScriptedServer server(c.scenario, {"--linger", "60"});
    ASSERT_TRUE(server.ok()) << server.log();
    SpiceSession *session = newCapturedSession();
    struct Seen {
        std::map<int, SpiceChannel *> displays;
        std::map<int, int> fills;  // channel id -> invalidations of the late fill's box
    } seen;
    g_signal_connect(session, "channel-new", G_CALLBACK(+[](SpiceSession *, SpiceChannel *channel, Seen *s) {
        if (!SPICE_IS_DISPLAY_CHANNEL(channel))
            return;
        const int id = spice_channel_get_channel_id(channel);
        s->displays[id] = channel;
        g_object_set_data(G_OBJECT(channel), "seen", s);
        g_signal_connect(channel, "display-invalidate",
                         G_CALLBACK(+[](SpiceChannel *ch, gint x, gint y, gint w, gint h, Seen *s) {
            if (x == 8 && y == 8 && w == 16 && h == 16)
                s->fills[spice_channel_get_channel_id(ch)]++;
        }), s);
    }), &seen);
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(server.port()).c_str(), nullptr);
    ASSERT_TRUE(spice_session_connect(session));

    // each display channel answers the ping sent after its surfaces and draws
    // (id 90 and up) once it has handled them; the main channel answers its own
    auto answered = [&](int type, const std::string &id) {
        return server.report().find("\"channel_type\": " + std::to_string(type) +
                                    ", \"type\": 3, \"size\": 12, \"body\": \"" + id) != std::string::npos;
    };
    for (int id = 0; id < c.displays; id++) {
        static const char hex[] = "0123456789abcdef";
        const std::string ping = {hex[(90 + id) >> 4], hex[(90 + id) & 15], '0', '0', '0', '0', '0', '0'};
        EXPECT_TRUE(runLoopUntil([&] { return answered(2, ping); }, std::chrono::seconds(120)))
            << "display " << id << " did not answer\n" << server.log() << server.report();
    }
    EXPECT_TRUE(runLoopUntil([&] { return answered(1, "4d000000"); })) << server.log();

    // one surface of 512 MiB and the primaries of 16 KiB: the rest did not
    // fit in the budget, nor in the memory
    const SpiceSurfaceBudget *budget = spice_session_get_surface_budget(session);
    ASSERT_NE(budget, nullptr);
    EXPECT_EQ(budget->used, 512ull * 1024 * 1024 + c.displays * 64 * 64 * 4);
    EXPECT_LE(budget->used, SESSION_SURFACE_BYTES);
    EXPECT_LT(residentKiB() - before, long(SESSION_SURFACE_BYTES / 1024) + 128 * 1024) << "KiB";
    EXPECT_EQ(budget->refused, c.refused);
    EXPECT_EQ(LogCapture::count("refused so far"), long(c.warnings.size()));
    for (const char *n : c.warnings)
        EXPECT_EQ(LogCapture::count(n), 1) << n;
    EXPECT_EQ(LogCapture::count("which the channel does not have, ignored"), c.ignoredDrawWarnings);

    // each primary shows what was drawn after the refusals
    ASSERT_EQ(seen.displays.size(), size_t(c.displays));
    for (const auto &entry : seen.displays) {
        const auto id = entry.first;  // a plain copy: lambdas cannot capture a structured binding (C++17)
        SpiceChannel *channel = entry.second;
        SCOPED_TRACE("display " + std::to_string(id));
        EXPECT_TRUE(runLoopUntil([&] { return seen.fills[id] > 0; }));
        SpiceDisplayPrimary primary;
        ASSERT_TRUE(spice_display_channel_get_primary(channel, 0, &primary));
        auto px = [&](int x, int y) {
            return reinterpret_cast<const uint32_t *>(primary.data + size_t(y) * primary.stride)[x] & 0xffffff;
        };
        EXPECT_EQ(px(10, 10), 0x123450u + uint32_t(id));
        EXPECT_EQ(px(30, 30), 0x202020u);
    }
    if (HasFailure())
        for (const std::string &line : LogCapture::lines())
            if (line.find("display-2") != std::string::npos && line.find("drawing") == std::string::npos)
                std::cerr << line << "\n";
    disconnectAndUnref(session);
}

INSTANTIATE_TEST_SUITE_P(Displays, DisplaySurfaceBudget, ::testing::Values(
    BudgetCase{"OneDisplayChannel", "display-surfaces", 1, 2, {"(1 refused so far)", "(2 refused so far)"}, 2},
    // three surfaces on each channel: one fits in the session, five are
    // refused (three on one channel, two on the other: two warnings each)
    BudgetCase{"TwoDisplayChannelsShareTheBudget", "display-surfaces-two", 2, 5,
               {"(1 refused so far)", "(2 refused so far)", "(4 refused so far)"}, 4}),
    [](const auto &info) { return std::string(info.param.name); });

struct CacheCase {
    const char *name;
    const char *scenario;
    unsigned side;                      // the images' width and height
    std::vector<int> cached;            // the ids the cache holds at the end
    std::vector<int> fromCache;         // of ids 1 to 8: drawn from the cache (else refused)
    std::vector<const char *> cacheWarnings;   // the cache's refusals that warn
    std::vector<const char *> canvasWarnings;  // the canvas's refusals that warn
};

class DisplayImageCacheBound : public ::testing::TestWithParam<CacheCase> {};

// A server that caches more than the client announced (80 MiB: 20 Mi
// pixels of 4 bytes): its images past the bound are drawn but not kept,
// each said at the 1st, 2nd, 4th... refusal; a copy from one of them is a
// refusal of the canvas, counted for the session, not a wait and not a
// crash; and the session goes on: the main channel answers its ping, the
// primary shows the fill sent after. The ordinary server stays under the
// bound and every copy from the cache draws.
TEST_P(DisplayImageCacheBound, ImagesPastTheAnnouncedSizeAreNotCachedAndTheSessionGoesOn)
{
    const CacheCase &c = GetParam();
    const long before = residentKiB();
    ScriptedServer server(c.scenario, {"--linger", "60"});
    ASSERT_TRUE(server.ok()) << server.log();
    SpiceSession *session = newCapturedSession();
    struct Seen {
        SpiceChannel *display = nullptr;
        int lateFills = 0;
    } seen;
    g_signal_connect(session, "channel-new", G_CALLBACK(+[](SpiceSession *, SpiceChannel *channel, Seen *s) {
        if (!SPICE_IS_DISPLAY_CHANNEL(channel))
            return;
        s->display = channel;
        g_signal_connect(channel, "display-invalidate",
                         G_CALLBACK(+[](SpiceChannel *, gint x, gint y, gint w, gint h, Seen *s) {
            s->lateFills += x == 40 && y == 40 && w == 16 && h == 16;
        }), s);
    }), &seen);
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(server.port()).c_str(), nullptr);
    ASSERT_TRUE(spice_session_connect(session));

    auto answered = [&](int type, const std::string &id) {
        return server.report().find("\"channel_type\": " + std::to_string(type) +
                                    ", \"type\": 3, \"size\": 12, \"body\": \"" + id) != std::string::npos;
    };
    // the display channel answers the ping sent after its draws once it has
    // handled them (eight 256 MiB images take a while in the sanitizer tree)
    EXPECT_TRUE(runLoopUntil([&] { return answered(2, "5a000000"); }, std::chrono::seconds(240)))
        << "the display channel did not answer\n" << server.log() << server.report();
    EXPECT_TRUE(runLoopUntil([&] { return answered(1, "4d000000"); })) << server.log();
    EXPECT_TRUE(runLoopUntil([&] { return seen.lateFills > 0; }));

    SpiceImageCacheRecord *images = nullptr;
    spice_session_get_caches(session, &images, nullptr);
    ASSERT_NE(images, nullptr);
    const guint64 bound = 83886080;  // the session's default "cache-size", as announced
    EXPECT_EQ(images->limit, bound);
    EXPECT_LE(images->bytes, bound);
    EXPECT_EQ(images->bytes, guint64(c.cached.size()) * c.side * c.side * 4);
    EXPECT_EQ(g_hash_table_size(images->table), c.cached.size());
    for (int id : c.cached)
        EXPECT_NE(display_cache_find(images, guint64(id)), nullptr) << id;
    // the images went through the memory one at a time, none of them stayed
    // past the bound
    EXPECT_LT(residentKiB() - before, long(bound / 1024) + 128 * 1024) << "KiB";

    // every warning of the session: the cache's and the canvas's, each at a
    // power of two with its count, and no line of its own for any command
    long warnings = 0;
    for (const std::string &line : LogCapture::lines())
        warnings += line.rfind("WARNING", 0) == 0 || line.rfind("CRITICAL", 0) == 0;
    EXPECT_EQ(warnings, long(c.cacheWarnings.size() + c.canvasWarnings.size()));
    EXPECT_EQ(LogCapture::count("not cached: the cache would hold"), long(c.cacheWarnings.size()));
    for (const char *n : c.cacheWarnings)
        EXPECT_EQ(LogCapture::count(n), 1) << n;
    EXPECT_EQ(LogCapture::count("drawing commands refused so far"), long(c.canvasWarnings.size()));
    for (const char *n : c.canvasWarnings)
        EXPECT_EQ(LogCapture::count(n), 1) << n;
    EXPECT_EQ(LogCapture::count("src_image != NULL"), 0);

    // each image drew where it came; a copy from the cache drew where the
    // cache kept the image
    SpiceDisplayPrimary primary;
    ASSERT_NE(seen.display, nullptr);
    ASSERT_TRUE(spice_display_channel_get_primary(seen.display, 0, &primary));
    auto px = [&](int x, int y) {
        return reinterpret_cast<const uint32_t *>(primary.data + size_t(y) * primary.stride)[x] & 0xffffff;
    };
    auto color = [](int k) { return 0x00102030u + 0x00100000u * uint32_t(k); };
    for (int k = 1; k <= 8; k++) {
        SCOPED_TRACE("image " + std::to_string(k));
        EXPECT_EQ(px(8 * (k - 1) + 1, 1), color(k));
        const bool drawn = std::find(c.fromCache.begin(), c.fromCache.end(), k) != c.fromCache.end();
        EXPECT_EQ(px(8 * (k - 1) + 1, 9), drawn ? color(k) : 0x202020u);
    }
    if (std::string(c.scenario) == "display-cache-fill") {
        EXPECT_EQ(px(1, 17), color(9));
        EXPECT_EQ(px(9, 17), color(9)) << "image 9 cached once id 1 went";
    }
    EXPECT_EQ(px(44, 44), 0x123450u);
    if (HasFailure())
        for (const std::string &line : LogCapture::lines())
            if (line.rfind("DEBUG", 0) != 0)
                std::cerr << line << "\n";
    disconnectAndUnref(session);
}

INSTANTIATE_TEST_SUITE_P(Servers, DisplayImageCacheBound, ::testing::Values(
    // 2 MiB in all: every image stays and draws from the cache
    CacheCase{"UnderTheBound", "display-cache-under", 256, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8},
              {}, {}},
    // 16 MiB each: five fill the bound to the byte, three are refused and
    // so are the copies from them; once id 1 goes, image 9 fits
    CacheCase{"FillsTheBound", "display-cache-fill", 2048, {2, 3, 4, 5, 9}, {1, 2, 3, 4, 5},
              {"(1 refused so far)", "(2 refused so far)"},
              {"(1 drawing commands refused so far)", "(2 drawing commands refused so far)"}},
    // 256 MiB each (1 MB on the wire): none fits, none is kept, every copy
    // from the cache is refused
    CacheCase{"EightFlatImagesOf8192", "display-cache-huge", 8192, {}, {},
              {"(1 refused so far)", "(2 refused so far)", "(4 refused so far)", "(8 refused so far)"},
              {"(1 drawing commands refused so far)", "(2 drawing commands refused so far)",
               "(4 drawing commands refused so far)", "(8 drawing commands refused so far)"}}),
    [](const auto &info) { return std::string(info.param.name); });

struct PaletteCase {
    const char *name;
    const char *scenario;
    int count;                          // palettes sent, ids 1 to count, each to be cached
    int entries;                        // colours of each palette
    std::vector<int> fromCache;         // ids then drawn from the cache, the n-th at (8n, 8)
    unsigned kept;                      // palettes the cache holds at the end (ids 1 to kept)
    std::vector<const char *> cacheWarnings;   // the cache's refusals that warn
    std::vector<const char *> canvasWarnings;  // the canvas's refusals that warn
};

class DisplayPaletteCacheBound : public ::testing::TestWithParam<PaletteCase> {};

// A server that asks the display channel to keep more palettes than its
// 16 MiB: each image draws with its palette where it came, the palettes past
// the bound are not kept (said at the 1st, 2nd, 4th... refusal), an image
// asking for one of them is a counted refusal of the canvas, and the
// palettes kept still draw from the cache; the session goes on and the
// primary shows the fill sent after. The ordinary server stays under the
// bound and every image drawn from the cache has its palette.
TEST_P(DisplayPaletteCacheBound, PalettesPastTheBoundAreNotKeptAndTheSessionGoesOn)
{
    const PaletteCase &c = GetParam();
    std::string ids;
    for (int id : c.fromCache)
        ids += (ids.empty() ? "" : ",") + std::to_string(id);
    ScriptedServer server(c.scenario, {"--linger", "60", "--count", std::to_string(c.count), "--palette-entries",
                                       std::to_string(c.entries), "--from-cache", ids});
    ASSERT_TRUE(server.ok()) << server.log();
    SpiceSession *session = newCapturedSession();
    struct Seen {
        SpiceChannel *display = nullptr;
        int lateFills = 0;
    } seen;
    g_signal_connect(session, "channel-new", G_CALLBACK(+[](SpiceSession *, SpiceChannel *channel, Seen *s) {
        if (!SPICE_IS_DISPLAY_CHANNEL(channel))
            return;
        s->display = channel;
        g_signal_connect(channel, "display-invalidate",
                         G_CALLBACK(+[](SpiceChannel *, gint x, gint y, gint w, gint h, Seen *s) {
            s->lateFills += x == 40 && y == 40 && w == 16 && h == 16;
        }), s);
    }), &seen);
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(server.port()).c_str(), nullptr);
    ASSERT_TRUE(spice_session_connect(session));

    auto answered = [&](int type, const std::string &id) {
        return server.report().find("\"channel_type\": " + std::to_string(type) +
                                    ", \"type\": 3, \"size\": 12, \"body\": \"" + id) != std::string::npos;
    };
    // the display channel answers the ping sent after its draws once it has
    // handled them (18 MB of palettes take a while in the sanitizer tree)
    EXPECT_TRUE(runLoopUntil([&] { return answered(2, "5a000000"); }, std::chrono::seconds(240)))
        << "the display channel did not answer\n" << server.log() << server.report();
    EXPECT_TRUE(runLoopUntil([&] { return answered(1, "4d000000"); })) << server.log();
    EXPECT_TRUE(runLoopUntil([&] { return seen.lateFills > 0; }));
    ASSERT_NE(seen.display, nullptr);

    DisplayCache *palettes = SPICE_DISPLAY_CHANNEL(seen.display)->priv->palettes;
    const guint64 each = sizeof(SpicePalette) + guint64(c.entries) * 4;
    EXPECT_EQ(palettes->limit, guint64(DISPLAY_PALETTE_CACHE_BYTES));
    EXPECT_LE(palettes->bytes, guint64(DISPLAY_PALETTE_CACHE_BYTES));
    EXPECT_EQ(palettes->bytes, c.kept * each);
    EXPECT_EQ(g_hash_table_size(palettes->table), c.kept);
    for (unsigned id = 1; id <= c.kept; id++)
        EXPECT_NE(display_cache_find(palettes, id), nullptr) << id;
    for (int id = int(c.kept) + 1; id <= c.count; id++)
        EXPECT_EQ(display_cache_find(palettes, guint64(id)), nullptr) << id;

    // every warning of the session: the cache's and the canvas's, each at a
    // power of two with its count
    long warnings = 0;
    for (const std::string &line : LogCapture::lines())
        warnings += line.rfind("WARNING", 0) == 0 || line.rfind("CRITICAL", 0) == 0;
    EXPECT_EQ(warnings, long(c.cacheWarnings.size() + c.canvasWarnings.size()));
    EXPECT_EQ(LogCapture::count("not cached: the cache would hold"), long(c.cacheWarnings.size()));
    for (const char *n : c.cacheWarnings)
        EXPECT_EQ(LogCapture::count(n), 1) << n;
    EXPECT_EQ(LogCapture::count("drawing commands refused so far"), long(c.canvasWarnings.size()));
    for (const char *n : c.canvasWarnings)
        EXPECT_EQ(LogCapture::count(n), 1) << n;
    // each with its reason, and no line of the conversion's own
    EXPECT_EQ(LogCapture::count("is not in the cache"), long(c.canvasWarnings.size()));
    EXPECT_EQ(spice_session_get_canvas_refusals(session)->count,
              unsigned(std::count_if(c.fromCache.begin(), c.fromCache.end(),
                                     [&](int id) { return unsigned(id) > c.kept; })));

    SpiceDisplayPrimary primary;
    ASSERT_TRUE(spice_display_channel_get_primary(seen.display, 0, &primary));
    auto px = [&](int x, int y) {
        return reinterpret_cast<const uint32_t *>(primary.data + size_t(y) * primary.stride)[x] & 0xffffff;
    };
    // the last image drew with its own palette, kept or not
    EXPECT_EQ(px(1, 1), 0x400000u + uint32_t(c.count));
    for (size_t n = 0; n < c.fromCache.size(); n++) {
        const int id = c.fromCache[n];
        SCOPED_TRACE("palette " + std::to_string(id));
        EXPECT_EQ(px(int(8 * n) + 1, 9), unsigned(id) <= c.kept ? 0x400000u + uint32_t(id) : 0x202020u);
    }
    EXPECT_EQ(px(44, 44), 0x123450u);
    if (HasFailure())
        for (const std::string &line : LogCapture::lines())
            if (line.rfind("DEBUG", 0) != 0)
                std::cerr << line << "\n";
    disconnectAndUnref(session);
}

INSTANTIATE_TEST_SUITE_P(Servers, DisplayPaletteCacheBound, ::testing::Values(
    // eight palettes of 256 colours (1 KiB each): all kept, every image from
    // the cache draws
    PaletteCase{"UnderTheBound", "display-palettes-under", 8, 256, {1, 2, 3, 4, 5, 6, 7, 8}, 8, {}, {}},
    // 1,100 palettes of 4,096 colours (16,400 bytes each): 1,023 fill the
    // 16 MiB, 77 are refused; the first and last kept draw from the cache,
    // the first and last refused are refusals of the canvas
    PaletteCase{"ElevenHundredPalettes", "display-palettes-flood", 1100, 4096, {1, 1023, 1024, 1100}, 1023,
                {"(1 refused so far)", "(2 refused so far)", "(4 refused so far)", "(8 refused so far)",
                 "(16 refused so far)", "(32 refused so far)", "(64 refused so far)"},
                {"(1 drawing commands refused so far)", "(2 drawing commands refused so far)"}}),
    [](const auto &info) { return std::string(info.param.name); });

// The canvas's refusals are the session's, whatever the surface and the
// reason: seventy images refused on surfaces that come and go (QUIC streams
// of a bad magic, grey ones) are said at the 1st, 2nd, 4th... 64th refusal,
// each line with its reason and the count, and nothing else reaches the log:
// no line of the decoder and none of the draw left without its source. The
// session goes on and draws what follows.
TEST(DisplayRefusals, CanvasRefusalsAreCountedForTheSessionAcrossItsSurfaces)
{
    ScriptedServer server("display-refusals", {"--linger", "60"});
    ASSERT_TRUE(server.ok()) << server.log();
    SpiceSession *session = newCapturedSession();
    SpiceChannel *display = nullptr;
    g_signal_connect(session, "channel-new", G_CALLBACK(+[](SpiceSession *, SpiceChannel *channel, SpiceChannel **d) {
        if (SPICE_IS_DISPLAY_CHANNEL(channel))
            *d = channel;
    }), &display);
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(server.port()).c_str(), nullptr);
    ASSERT_TRUE(spice_session_connect(session));
    auto answered = [&](int type, const std::string &id) {
        return server.report().find("\"channel_type\": " + std::to_string(type) +
                                    ", \"type\": 3, \"size\": 12, \"body\": \"" + id) != std::string::npos;
    };
    EXPECT_TRUE(runLoopUntil([&] { return answered(2, "5a000000"); }, std::chrono::seconds(60))) << server.log();
    EXPECT_TRUE(runLoopUntil([&] { return answered(1, "4d000000"); })) << server.log();

    EXPECT_EQ(spice_session_get_canvas_refusals(session)->count, 70u);
    std::vector<std::string> warnings;
    for (const std::string &line : LogCapture::lines())
        if (line.rfind("WARNING", 0) == 0 || line.rfind("CRITICAL", 0) == 0)
            warnings.push_back(line);
    EXPECT_EQ(warnings.size(), 7u);
    for (const char *n : {"(1 drawing", "(2 drawing", "(4 drawing", "(8 drawing", "(16 drawing", "(32 drawing",
                          "(64 drawing"})
        EXPECT_EQ(LogCapture::count(n), 1) << n;
    // refusals 1, 2, 4, 8 are the bad streams of the first surface (with the
    // decoder's reason), 16 and 32 grey images of the first two, 64 a bad
    // stream on the primary
    ASSERT_EQ(warnings.size(), 7u);
    for (int i : {0, 1, 2, 3, 6})
        EXPECT_NE(warnings[size_t(i)].find("quic decode begin failed: bad magic ("), std::string::npos)
            << warnings[size_t(i)];
    for (int i : {4, 5})
        EXPECT_NE(warnings[size_t(i)].find("QUIC image of kind 1 refused"), std::string::npos) << warnings[size_t(i)];

    SpiceDisplayPrimary primary;
    ASSERT_NE(display, nullptr);
    ASSERT_TRUE(spice_display_channel_get_primary(display, 0, &primary));
    auto px = [&](int x, int y) {
        return reinterpret_cast<const uint32_t *>(primary.data + size_t(y) * primary.stride)[x] & 0xffffff;
    };
    EXPECT_EQ(px(5, 5), 0x405060u);
    EXPECT_EQ(px(44, 44), 0x123450u);
    EXPECT_EQ(px(30, 30), 0x202020u);
    if (HasFailure())
        for (const std::string &line : warnings)
            std::cerr << line << "\n";
    disconnectAndUnref(session);
}

} // namespace
