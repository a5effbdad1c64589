// The cursor channel against the scripted SPICE server: the cursors a
// server asks the client to keep stay within the cache's bound, shapes past
// the largest accepted are refused, each said at the 1st, 2nd, 4th...
// refusal, and the channel goes on showing the shapes that follow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_support.h"

extern "C" {
#include "spice-client.h"
#include "channel-cursor-priv.h"
}

using namespace session_test;

namespace {

struct Shape {
    int width, height;
    uint32_t first;  // the first pixel, as the application gets it (bytes R, G, B, A)
};

struct Seen {
    SpiceChannel *cursor = nullptr;
    std::vector<Shape> shapes;  // every shape shown, in order
    int hides = 0;
};

void onCursorShape(GObject *channel, GParamSpec *, Seen *s)
{
    SpiceCursorShape *shape = nullptr;
    g_object_get(channel, "cursor", &shape, nullptr);
    if (shape == nullptr)
        return;
    s->shapes.push_back({int(shape->width), int(shape->height), static_cast<const uint32_t *>(shape->data)[0]});
    g_boxed_free(SPICE_TYPE_CURSOR_SHAPE, shape);
}

// What a server's ALPHA pixel 0xAARRGGBB becomes for the application.
uint32_t shown(uint32_t argb)
{
    return (argb & 0xff00ff00u) | ((argb & 0xffu) << 16) | ((argb >> 16) & 0xffu);
}

// Runs a cursor scenario until the cursor channel has answered the ping sent
// after its shapes (id 90) and the main channel its own.
class CursorSession {
public:
    CursorSession(const std::string &scenario, const std::vector<std::string> &args)
        : server_(scenario, [&] {
              std::vector<std::string> all = {"--linger", "60"};
              all.insert(all.end(), args.begin(), args.end());
              return all;
          }())
    {
    }

    ::testing::AssertionResult run()
    {
        if (!server_.ok())
            return server_.ok();
        session_ = newCapturedSession();
        g_signal_connect(session_, "channel-new", G_CALLBACK(+[](SpiceSession *, SpiceChannel *channel, Seen *s) {
            if (!SPICE_IS_CURSOR_CHANNEL(channel))
                return;
            s->cursor = channel;
            g_signal_connect(channel, "notify::cursor", G_CALLBACK(onCursorShape), s);
            g_signal_connect_swapped(channel, "cursor-hide", G_CALLBACK(+[](Seen *s) { s->hides++; }), s);
        }), &seen);
        g_object_set(session_, "host", "127.0.0.1", "port", std::to_string(server_.port()).c_str(), nullptr);
        if (!spice_session_connect(session_))
            return ::testing::AssertionFailure() << "the session did not start";
        auto answered = [&](int type, const std::string &id) {
            return server_.report().find("\"channel_type\": " + std::to_string(type) +
                                         ", \"type\": 3, \"size\": 12, \"body\": \"" + id) != std::string::npos;
        };
        // the cursor channel answers once it has handled every shape before
        // the ping: 70 MiB of cursors on the wire take a while in the
        // sanitizer tree
        if (!runLoopUntil([&] { return answered(4, "5a000000"); }, std::chrono::seconds(240)))
            return ::testing::AssertionFailure() << "the cursor channel did not answer\n"
                                                 << server_.log() << server_.report();
        if (!runLoopUntil([&] { return answered(1, "4d000000"); }))
            return ::testing::AssertionFailure() << "the main channel did not answer\n" << server_.log();
        return ::testing::AssertionSuccess();
    }

    SpiceCursorChannelPrivate *priv() const { return SPICE_CURSOR_CHANNEL(seen.cursor)->priv; }

    ~CursorSession()
    {
        if (session_ == nullptr)
            return;
        if (seen.cursor != nullptr)
            g_signal_handlers_disconnect_by_data(seen.cursor, &seen);
        g_signal_handlers_disconnect_by_data(session_, &seen);
        disconnectAndUnref(session_);
    }

    Seen seen;

private:
    ScriptedServer server_;
    SpiceSession *session_ = nullptr;
};

long warnings()
{
    long n = 0;
    for (const std::string &line : LogCapture::lines())
        n += line.rfind("WARNING", 0) == 0 || line.rfind("CRITICAL", 0) == 0;
    return n;
}

void dumpWarnings()
{
    for (const std::string &line : LogCapture::lines())
        if (line.rfind("DEBUG", 0) != 0)
            std::cerr << line << "\n";
}

struct CacheCase {
    const char *name;
    const char *scenario;
    int side;                               // the cursors' width and height
    int count;                              // cursors sent, ids 1 to count, each to be cached
    std::vector<int> fromCache;             // ids then asked from the cache
    unsigned kept;                          // cursors the cache holds at the end (ids 1 to kept)
    std::vector<const char *> cacheWarnings;    // the cache's refusals that warn
    std::vector<const char *> missingWarnings;  // the look-ups of refused ids that warn
};

class CursorCacheBound : public ::testing::TestWithParam<CacheCase> {};

// A server that asks the client to keep more cursors than the cache's 64 MiB:
// the cursors past it are shown but not kept, said at the 1st, 2nd, 4th...
// refusal; a later look-up of one of them hides the cursor with its own
// warning at the 1st, 2nd, 4th... miss, never a crash; the cursors kept are
// still shown from the cache, and the next ordinary cursor shows. The
// ordinary server stays under the bound and every look-up shows its cursor.
TEST_P(CursorCacheBound, CursorsPastTheBoundAreNotKeptAndTheChannelGoesOn)
{
    const CacheCase &c = GetParam();
    std::string ids;
    for (int id : c.fromCache)
        ids += (ids.empty() ? "" : ",") + std::to_string(id);
    CursorSession session(c.scenario, {"--count", std::to_string(c.count), "--cursor-side",
                                       std::to_string(c.side), "--from-cache", ids});
    ASSERT_TRUE(session.run());
    ASSERT_NE(session.seen.cursor, nullptr);

    DisplayCache *cache = session.priv()->cursors;
    const guint64 each = sizeof(DisplayCursor) + guint64(c.side) * c.side * 4;
    EXPECT_EQ(cache->limit, guint64(CURSOR_CACHE_BYTES));
    EXPECT_LE(cache->bytes, guint64(CURSOR_CACHE_BYTES));
    EXPECT_EQ(cache->bytes, c.kept * each);
    EXPECT_EQ(g_hash_table_size(cache->table), c.kept);
    for (unsigned id = 1; id <= c.kept; id++)
        EXPECT_NE(display_cache_find(cache, id), nullptr) << id;
    for (int id = int(c.kept) + 1; id <= c.count; id++)
        EXPECT_EQ(display_cache_find(cache, guint64(id)), nullptr) << id;

    EXPECT_EQ(warnings(), long(c.cacheWarnings.size() + c.missingWarnings.size()));
    EXPECT_EQ(LogCapture::count("not cached: the cache would hold"), long(c.cacheWarnings.size()));
    for (const char *n : c.cacheWarnings)
        EXPECT_EQ(LogCapture::count(n), 1) << n;
    EXPECT_EQ(LogCapture::count("is not in the cache"), long(c.missingWarnings.size()));
    for (const char *n : c.missingWarnings)
        EXPECT_EQ(LogCapture::count(n), 1) << n;

    // every cursor sent showed once as it came; of those asked from the
    // cache, the kept ones showed again and the others hid the cursor
    std::vector<Shape> expected;
    for (int k = 1; k <= c.count; k++)
        expected.push_back({c.side, c.side, shown(0xff000000u + uint32_t(k))});
    int misses = 0;
    for (int id : c.fromCache) {
        if (unsigned(id) <= c.kept)
            expected.push_back({c.side, c.side, shown(0xff000000u + uint32_t(id))});
        else
            misses++;
    }
    expected.push_back({32, 32, shown(0xff123456u)});
    ASSERT_EQ(session.seen.shapes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        SCOPED_TRACE("shape " + std::to_string(i));
        EXPECT_EQ(session.seen.shapes[i].width, expected[i].width);
        EXPECT_EQ(session.seen.shapes[i].height, expected[i].height);
        EXPECT_EQ(session.seen.shapes[i].first, expected[i].first);
    }
    // the init without a shape hides the cursor, as does each miss
    EXPECT_EQ(session.seen.hides, 1 + misses);
    if (HasFailure())
        dumpWarnings();
}

INSTANTIATE_TEST_SUITE_P(Servers, CursorCacheBound, ::testing::Values(
    // 8 cursors of 64x64 (16 KiB each): every one is kept and shown from the cache
    CacheCase{"UnderTheBound", "cursor-cache-under", 64, 8, {1, 2, 3, 4, 5, 6, 7, 8}, 8, {}, {}},
    // 70 cursors of 512x512 (1 MiB and a head each): 63 fill the 64 MiB,
    // seven are refused; the first and the last kept show from the cache,
    // the first and last refused do not
    CacheCase{"SeventyCursorsOfAMebibyte", "cursor-cache-flood", 512, 70, {1, 63, 64, 70}, 63,
              {"(1 refused so far)", "(2 refused so far)", "(4 refused so far)"},
              {"(1 so far)", "(2 so far)"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A shape of more than CURSOR_MAX_PIXELS (1 Mi pixels) is refused before
// anything is allocated for it, whatever data comes with it, and said at the
// 1st, 2nd, 4th... refusal; the cursor hides, and the next ordinary cursor
// shows. A shape of exactly 1 Mi pixels is still taken.
TEST(CursorShapeBound, ShapesPastTheLargestAreRefusedAndTheNextShows)
{
    CursorSession session("cursor-huge", {"--cursor-sizes", "1024x1024,1025x1024,1024x1025,2048x2048,"
                                                            "65535x65535,4096x4096,32x32"});
    ASSERT_TRUE(session.run());
    ASSERT_NE(session.seen.cursor, nullptr);

    // the shapes taken: the one at the bound, the ordinary one of the list,
    // and the last one sent
    ASSERT_EQ(session.seen.shapes.size(), 3u);
    EXPECT_EQ(session.seen.shapes[0].width, 1024);
    EXPECT_EQ(session.seen.shapes[0].height, 1024);
    EXPECT_EQ(session.seen.shapes[0].first, shown(0xff654321u));
    EXPECT_EQ(session.seen.shapes[1].width, 32);
    EXPECT_EQ(session.seen.shapes[1].first, shown(0xff654321u));
    EXPECT_EQ(session.seen.shapes[2].width, 32);
    EXPECT_EQ(session.seen.shapes[2].height, 32);
    EXPECT_EQ(session.seen.shapes[2].first, shown(0xff123456u));
    // five refused, each hiding the cursor (and the init without a shape)
    EXPECT_EQ(session.seen.hides, 1 + 5);
    EXPECT_EQ(session.priv()->oversized, 5u);
    EXPECT_EQ(warnings(), 3);
    EXPECT_EQ(LogCapture::count("cursor of 1025x1024 refused: more than 1048576 pixels (1 refused so far)"), 1);
    EXPECT_EQ(LogCapture::count("cursor of 1024x1025 refused: more than 1048576 pixels (2 refused so far)"), 1);
    EXPECT_EQ(LogCapture::count("cursor of 65535x65535 refused: more than 1048576 pixels (4 refused so far)"), 1);
    // nothing of them was kept
    EXPECT_EQ(g_hash_table_size(session.priv()->cursors->table), 0u);
    if (HasFailure())
        dumpWarnings();
}

} // namespace
