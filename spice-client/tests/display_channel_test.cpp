// Display and cursor channels fed with server messages directly (no
// connection): surfaces, the drawing header and its latency answer,
// monitors, streams with their reports and the MJPEG decoder, cursor shapes.
#include <gtest/gtest.h>

#include <turbojpeg.h>
#include <unistd.h>

#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "session_support.h"

extern "C" {
#include "spice-client.h"
#include "channel-display-priv.h"
#include "spice-channel-replay.h"
#include "spice-session-priv.h"
}

using namespace session_test;

namespace {

struct Body {
    std::vector<uint8_t> b;
    Body &u8(uint32_t v) { b.push_back(uint8_t(v)); return *this; }
    Body &u16(uint32_t v) { return u8(v).u8(v >> 8); }
    Body &u32(uint32_t v) { return u16(v).u16(v >> 16); }
    Body &u64(uint64_t v) { return u32(uint32_t(v)).u32(uint32_t(v >> 32)); }
    Body &rect(int l, int t, int r, int bo) { return u32(t).u32(l).u32(bo).u32(r); }
    Body &bytes(const std::vector<uint8_t> &d) { b.insert(b.end(), d.begin(), d.end()); return *this; }
};

struct Sent {
    uint16_t type;
    std::vector<uint8_t> body;
    uint32_t le32(size_t off) const
    {
        return uint32_t(body[off]) | uint32_t(body[off + 1]) << 8 | uint32_t(body[off + 2]) << 16 |
               uint32_t(body[off + 3]) << 24;
    }
};

std::vector<Sent> takeSent(SpiceChannel *channel)
{
    std::vector<Sent> out;
    GPtrArray *sent = spice_channel_replay_take_sent(channel);
    for (guint i = 0; i < sent->len; i++) {
        gsize size = 0;
        auto *p = static_cast<const uint8_t *>(g_bytes_get_data(static_cast<GBytes *>(sent->pdata[i]), &size));
        Sent s;
        memcpy(&s.type, p, 2);
        s.body.assign(p + 2, p + size);
        out.push_back(s);
    }
    g_ptr_array_unref(sent);
    return out;
}

int countType(const std::vector<Sent> &sent, uint16_t type)
{
    int n = 0;
    for (const Sent &s : sent)
        n += s.type == type;
    return n;
}

struct Invalidate {
    int x, y, w, h;
};

class DisplayChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        session = newCapturedSession();
        channel = spice_channel_new(session, SPICE_CHANNEL_DISPLAY, 0);
        ASSERT_NE(channel, nullptr);
        g_signal_connect(channel, "display-invalidate",
                         G_CALLBACK(+[](SpiceChannel *, int x, int y, int w, int h, DisplayChannel *t) {
                             t->invalidates.push_back({x, y, w, h});
                         }), this);
        g_signal_connect(channel, "display-primary-create",
                         G_CALLBACK(+[](SpiceChannel *, int, int, int, int, int, gpointer, DisplayChannel *t) {
                             t->events.push_back("create");
                         }), this);
        g_signal_connect(channel, "display-primary-destroy",
                         G_CALLBACK(+[](SpiceChannel *, DisplayChannel *t) { t->events.push_back("destroy"); }), this);
    }
    void TearDown() override
    {
        takeSent(channel);
        spice_channel_destroy(channel);
        g_object_unref(session);
    }
    void prepare(bool orva, std::vector<uint32_t> caps)
    {
        std::vector<guint32> words(1);
        for (uint32_t c : caps) {
            if (words.size() <= c / 32)
                words.resize(c / 32 + 1);
            words[c / 32] |= 1u << (c % 32);
        }
        spice_channel_replay_prepare(channel, orva, words.data(), guint(words.size()));
    }
    bool send(uint16_t type, const Body &body)
    {
        return spice_channel_replay_msg(channel, type, body.b.data(), guint32(body.b.size()));
    }
    void surface(uint32_t id, uint32_t w, uint32_t h, uint32_t format, uint32_t flags)
    {
        EXPECT_TRUE(send(SPICE_MSG_DISPLAY_SURFACE_CREATE, Body().u32(id).u32(w).u32(h).u32(format).u32(flags)));
    }
    uint32_t pixel(int x, int y)
    {
        SpiceDisplayPrimary p;
        EXPECT_TRUE(spice_display_channel_get_primary(channel, 0, &p));
        return reinterpret_cast<const uint32_t *>(p.data + size_t(y) * p.stride)[x];
    }
    SpiceDisplayChannelPrivate *priv() { return SPICE_DISPLAY_CHANNEL(channel)->priv; }

    SpiceSession *session = nullptr;
    SpiceChannel *channel = nullptr;
    std::vector<Invalidate> invalidates;
    std::vector<std::string> events;
};

TEST_F(DisplayChannel, PrimarySurfaceLifecycle)
{
    prepare(false, {});
    EXPECT_TRUE(send(SPICE_MSG_DISPLAY_MODE, Body().u32(640).u32(480).u32(32)));
    EXPECT_EQ(events, (std::vector<std::string>{"create"}));
    guint width = 0;
    g_object_get(channel, "width", &width, nullptr);
    EXPECT_EQ(width, 640u);
    // without the monitors capability the primary surface is the one monitor
    GArray *monitors = nullptr;
    g_object_get(channel, "monitors", &monitors, nullptr);
    ASSERT_NE(monitors, nullptr);
    ASSERT_EQ(monitors->len, 1u);
    auto &m = g_array_index(monitors, SpiceDisplayMonitorConfig, 0);
    EXPECT_EQ(m.width, 640u);
    EXPECT_EQ(m.height, 480u);
    g_array_unref(monitors);

    // the same size again keeps the surface and says nothing, whatever the format
    EXPECT_TRUE(send(SPICE_MSG_DISPLAY_MODE, Body().u32(640).u32(480).u32(16)));
    EXPECT_EQ(events.size(), 1u);
    // another size: destroy first, then create; a 16-bit surface still has 4 bytes per pixel
    surface(0, 100, 50, 16, SPICE_SURFACE_FLAGS_PRIMARY);
    EXPECT_EQ(events, (std::vector<std::string>{"create", "destroy", "create"}));
    SpiceDisplayPrimary p;
    ASSERT_TRUE(spice_display_channel_get_primary(channel, 0, &p));
    EXPECT_EQ(p.stride, 400);
    EXPECT_EQ(p.format, 16);
    EXPECT_EQ(p.shmid, -1);

    // surfaces the server may not have: zero or absurd sizes are refused, nothing else changes
    surface(3, 0, 10, 32, 0);
    surface(4, 100000, 100000, 32, 0);
    surface(5, 16384, 16384, 32, 0);
    EXPECT_EQ(g_hash_table_size(priv()->surfaces), 1u);
    EXPECT_GE(LogCapture::count("refused"), 3);

    EXPECT_TRUE(send(SPICE_MSG_DISPLAY_SURFACE_DESTROY, Body().u32(0)));
    EXPECT_EQ(events.back(), "destroy");
    EXPECT_FALSE(spice_display_channel_get_primary(channel, 0, &p));
    // destroying what does not exist is silent
    EXPECT_TRUE(send(SPICE_MSG_DISPLAY_SURFACE_DESTROY, Body().u32(9)));
}

Body fillBody(uint32_t surface, uint8_t flags, uint32_t trace, uint16_t l, uint16_t t, uint16_t r, uint16_t b,
              uint32_t color)
{
    Body body;
    body.u16(surface).u8(0).u8(flags);
    if (flags & ORVA_DISPLAY_BASE_FLAG_COMPACT)
        body.u32(trace).u16(t).u16(l).u16(b).u16(r);
    else
        body.rect(l, t, r, b);
    body.u8(0);                                         // no clip
    body.u8(SPICE_BRUSH_TYPE_SOLID).u32(color).u16(0x08);  // put
    body.u8(0).u32(0).u32(0).u32(0);                    // no mask
    return body;
}

TEST_F(DisplayChannel, CompactHeaderDrawsAndAnswersTheTrace)
{
    prepare(true, {});
    surface(0, 64, 32, 32, SPICE_SURFACE_FLAGS_PRIMARY);
    takeSent(channel);

    // compact box: left and top read as signed, right and bottom as unsigned
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_DRAW_FILL, fillBody(0, 3, 0xabcdef, 0xfffe, 2, 40000, 10, 0x00ff0000)));
    ASSERT_EQ(invalidates.size(), 1u);
    EXPECT_EQ(invalidates[0].x, -2);
    EXPECT_EQ(invalidates[0].y, 2);
    EXPECT_EQ(invalidates[0].w, 40002);
    EXPECT_EQ(invalidates[0].h, 8);
    // the canvas drew the fill clipped to the surface
    EXPECT_EQ(pixel(0, 2) & 0xffffff, 0xff0000u);
    EXPECT_EQ(pixel(63, 9) & 0xffffff, 0xff0000u);
    EXPECT_EQ(pixel(0, 10) & 0xffffff, 0u);
    std::vector<Sent> sent = takeSent(channel);
    ASSERT_EQ(countType(sent, ORVA_MSGC_DISPLAY_DRAW_REPORT_MUTABLE), 1);
    const Sent &answer = sent[0];
    EXPECT_EQ(answer.body[0] | answer.body[1] << 8, 0);   // surface id
    EXPECT_EQ(answer.body[2] | answer.body[3] << 8, 1);   // flags
    EXPECT_EQ(answer.le32(6), 0xabcdefu);                 // trace value

    // the trace bit alone, or a plain header, answers nothing
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_DRAW_FILL, fillBody(0, 2, 0, 0, 0, 4, 4, 0x0000ff00)));
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_DRAW_FILL, fillBody(0, 0, 0, 0, 0, 4, 4, 0x0000ff00)));
    EXPECT_EQ(countType(takeSent(channel), ORVA_MSGC_DISPLAY_DRAW_REPORT_MUTABLE), 0);
    EXPECT_EQ(invalidates.size(), 3u);

    // a surface that does not exist: nothing drawn, no invalidate, no answer
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_DRAW_FILL, fillBody(7, 3, 1, 0, 0, 4, 4, 0x000000ff)));
    EXPECT_EQ(invalidates.size(), 3u);
    EXPECT_TRUE(takeSent(channel).empty());
}

// Surface memory comes back from a pool that clears only the rows drawn
// on: whatever was drawn (boxes past the edges, after a reset, off-screen),
// a surface made again of the same size starts all zero.
TEST_F(DisplayChannel, SurfacesMadeAgainStartCleared)
{
    prepare(false, {});
    auto allZero = [](const uint8_t *data, size_t bytes) {
        return size_t(std::count(data, data + bytes, 0)) == bytes;
    };
    struct Case {
        const char *name;
        std::vector<std::array<int, 4>> fills;  // l, t, r, b
        bool resetFirst;
    };
    const std::vector<Case> cases = {
        {"one band", {{0, 100, 640, 120}}, false},
        {"past every edge", {{-5, -5, 700, 3}, {600, 470, 900, 900}}, false},
        {"whole surface", {{0, 0, 640, 480}}, false},
        {"after a reset", {{0, 0, 640, 480}, {10, 300, 20, 310}}, true},
    };
    for (const Case &c : cases) {
        surface(0, 640, 480, 32, SPICE_SURFACE_FLAGS_PRIMARY);
        surface(2, 256, 256, 32, 0);
        for (size_t i = 0; i < c.fills.size(); i++) {
            const auto &f = c.fills[i];
            Body body = fillBody(0, 0, 0, 0, 0, 0, 0, 0x00ffffff);
            Body rect;
            rect.rect(f[0], f[1], f[2], f[3]);
            std::copy(rect.b.begin(), rect.b.end(), body.b.begin() + 4);
            ASSERT_TRUE(send(SPICE_MSG_DISPLAY_DRAW_FILL, body)) << c.name;
            body.b[0] = 2;  // the off-screen surface too
            ASSERT_TRUE(send(SPICE_MSG_DISPLAY_DRAW_FILL, body)) << c.name;
            if (c.resetFirst && i == 0) {
                ASSERT_TRUE(send(SPICE_MSG_DISPLAY_RESET, Body()));
            }
        }
        EXPECT_TRUE(send(SPICE_MSG_DISPLAY_SURFACE_DESTROY, Body().u32(2)));
        EXPECT_TRUE(send(SPICE_MSG_DISPLAY_SURFACE_DESTROY, Body().u32(0)));
        surface(0, 640, 480, 32, SPICE_SURFACE_FLAGS_PRIMARY);
        surface(2, 256, 256, 32, 0);
        SpiceDisplayPrimary p;
        ASSERT_TRUE(spice_display_channel_get_primary(channel, 0, &p));
        EXPECT_TRUE(allZero(p.data, size_t(p.stride) * 480)) << c.name;
        auto *off = static_cast<DisplaySurface *>(g_hash_table_lookup(priv()->surfaces, GUINT_TO_POINTER(2)));
        ASSERT_NE(off, nullptr);
        EXPECT_TRUE(allZero(off->data, off->size)) << c.name;
        EXPECT_TRUE(send(SPICE_MSG_DISPLAY_SURFACE_DESTROY, Body().u32(2)));
        EXPECT_TRUE(send(SPICE_MSG_DISPLAY_SURFACE_DESTROY, Body().u32(0)));
    }
}

// Messages as QEMU sent them (tests/fixtures/display): an off-screen surface
// is made and filled, and a copy names it as its source; a guest that does not
// declare the surface its copy reads gets a copy with no source image at all
// (a zero pointer), which is refused without drawing, and the channel goes on.
TEST_F(DisplayChannel, CopiesFromAnOffscreenSurfaceAsQemuSendsThem)
{
    auto fixture = [](const char *name) {
        std::string data = testkit::readFile(testkit::sourcePath(std::string("spice-client/tests/fixtures/display/") + name));
        EXPECT_FALSE(data.empty()) << name;
        return Body().bytes(std::vector<uint8_t>(data.begin(), data.end()));
    };
    prepare(false, {});
    surface(0, 640, 480, 32, SPICE_SURFACE_FLAGS_PRIMARY);
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_SURFACE_CREATE, fixture("qemu-surface1-create.bin")));
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_DRAW_FILL, fixture("qemu-surface1-fill.bin")));
    EXPECT_TRUE(invalidates.empty());  // an off-screen surface is not shown
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_DRAW_COPY, fixture("qemu-copy-from-surface1.bin")));
    ASSERT_EQ(invalidates.size(), 1u);
    EXPECT_EQ(invalidates[0].x, 400);
    EXPECT_EQ(invalidates[0].y, 350);
    EXPECT_EQ(invalidates[0].w, 64);
    EXPECT_EQ(invalidates[0].h, 64);
    const std::vector<std::pair<int, int>> inside = {{400, 350}, {463, 413}, {430, 380}};
    for (const auto &p : inside)
        EXPECT_EQ(pixel(p.first, p.second) & 0xffffff, 0xff00ffu) << p.first << "," << p.second;
    EXPECT_EQ(pixel(399, 350) & 0xffffff, 0u);
    EXPECT_EQ(pixel(464, 413) & 0xffffff, 0u);

    // the same copy with no source image: refused, nothing drawn
    invalidates.clear();
    EXPECT_FALSE(send(SPICE_MSG_DISPLAY_DRAW_COPY, fixture("qemu-copy-null-source.bin")));
    EXPECT_TRUE(invalidates.empty());
    EXPECT_EQ(pixel(430, 380) & 0xffffff, 0xff00ffu);
    // and the next message draws
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_DRAW_FILL, fixture("qemu-surface1-fill.bin")));
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_DRAW_COPY, fixture("qemu-copy-from-surface1.bin")));
    EXPECT_EQ(invalidates.size(), 1u);
}

TEST_F(DisplayChannel, MonitorsConfigIsClamped)
{
    prepare(false, {SPICE_DISPLAY_CAP_MONITORS_CONFIG});
    struct Case {
        uint16_t count, max;
        guint expectMax, expectLen;
    } cases[] = {
        {1, 0, 1, 1},     // max 0 becomes 1
        {1, 300, 256, 1}, // above 256 becomes 256
        {5, 2, 2, 2},     // more heads than allowed: the first ones
        {0, 9, 2, 2},     // an empty config changes nothing
    };
    for (const Case &c : cases) {
        Body body;
        body.u16(c.count).u16(c.max);
        for (uint32_t i = 0; i < c.count; i++)
            body.u32(i).u32(0).u32(800 + i).u32(600).u32(10 * i).u32(0).u32(0);
        ASSERT_TRUE(send(SPICE_MSG_DISPLAY_MONITORS_CONFIG, body));
        guint max = 0;
        GArray *monitors = nullptr;
        g_object_get(channel, "monitors-max", &max, "monitors", &monitors, nullptr);
        EXPECT_EQ(max, c.expectMax) << c.count << "/" << c.max;
        ASSERT_NE(monitors, nullptr);
        EXPECT_EQ(monitors->len, c.expectLen) << c.count << "/" << c.max;
        if (monitors->len > 1) {
            EXPECT_EQ(g_array_index(monitors, SpiceDisplayMonitorConfig, 1).x, 10u);
        }
        g_array_unref(monitors);
    }
}

TEST_F(DisplayChannel, CacheInvalidationsAndReset)
{
    prepare(false, {});
    surface(0, 8, 8, 32, SPICE_SURFACE_FLAGS_PRIMARY);
    DisplayCache *images = priv()->images;
    pixman_image_t *img = pixman_image_create_bits(PIXMAN_x8r8g8b8, 1, 1, nullptr, 0);
    display_cache_add(images, 5, pixman_image_ref(img), FALSE);
    display_cache_add(images, 5, pixman_image_ref(img), FALSE);  // counted twice (shared cache)
    display_cache_add(images, 6, pixman_image_ref(img), FALSE);
    // invalidate list: pixmap 5 once (still there), 6 (gone), then an unknown
    // resource type stops the list
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_INVAL_LIST,
                     Body().u16(3).u8(SPICE_RES_TYPE_PIXMAP).u64(5).u8(SPICE_RES_TYPE_PIXMAP).u64(6).u8(7).u64(5)));
    EXPECT_NE(display_cache_lookup(images, 5, nullptr), nullptr);
    EXPECT_EQ(display_cache_lookup(images, 6, nullptr), nullptr);
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_INVAL_LIST, Body().u16(1).u8(SPICE_RES_TYPE_PIXMAP).u64(5)));
    EXPECT_EQ(display_cache_lookup(images, 5, nullptr), nullptr);
    pixman_image_unref(img);

    // mark and reset
    std::vector<int> marks;
    g_signal_connect(channel, "display-mark",
                     G_CALLBACK(+[](SpiceChannel *, int mark, std::vector<int> *m) { m->push_back(mark); }), &marks);
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_MARK, Body()));
    SpiceDisplayPrimary p;
    ASSERT_TRUE(spice_display_channel_get_primary(channel, 0, &p));
    EXPECT_TRUE(p.marked);
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_RESET, Body()));
    EXPECT_EQ(marks, (std::vector<int>{1, 0}));
}

std::vector<uint8_t> encodeJpeg(int w, int h, uint32_t seed)
{
    std::vector<uint8_t> bgrx(size_t(w) * h * 4);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t *p = &bgrx[(size_t(y) * w + x) * 4];
            p[0] = uint8_t(x * 4 + seed), p[1] = uint8_t(y * 4), p[2] = uint8_t(128 + seed), p[3] = 0;
        }
    tjhandle tj = tjInitCompress();
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, bgrx.data(), w, 0, h, TJPF_BGRX, &buf, &size, TJSAMP_444, 95, 0);
    std::vector<uint8_t> out(buf, buf + size);
    tjFree(buf);
    tjDestroy(tj);
    return out;
}

Body streamCreate(uint32_t surface, uint32_t id, uint8_t codec, int l, int t, int r, int b, uint8_t flags = 0)
{
    return Body().u32(surface).u32(id).u8(flags).u8(codec).u64(0).u32(r - l).u32(b - t).u32(r - l).u32(b - t)
        .rect(l, t, r, b).u8(0);
}

// One grey JPEG of any size, encoded a row at a time: an 8192 x 8192 frame
// costs the encoder one row and weighs a few hundred KB.
std::vector<uint8_t> encodeFlatJpeg(int w, int h, uint8_t grey)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buf, &size);
    cinfo.image_width = JDIMENSION(w);
    cinfo.image_height = JDIMENSION(h);
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 50, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(size_t(w), grey);
    JSAMPROW rows[1] = {row.data()};
    while (cinfo.next_scanline < cinfo.image_height)
        jpeg_write_scanlines(&cinfo, rows, 1);
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<uint8_t> out(buf, buf + size);
    free(buf);
    return out;
}

// The resident memory of this process.
size_t residentBytes()
{
    size_t pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f == nullptr)
        return 0;
    if (fscanf(f, "%zu %zu", &pages, &resident) != 2)
        resident = 0;
    fclose(f);
    return resident * size_t(sysconf(_SC_PAGESIZE));
}

// Stream data sized: id, time, the frame's width and height, destination.
Body sizedFrame(uint32_t id, uint32_t time, uint32_t w, uint32_t h, int l, int t, const std::vector<uint8_t> &jpeg)
{
    return Body().u32(id).u32(time).u32(w).u32(h).rect(l, t, l + int(w), t + int(h)).u32(uint32_t(jpeg.size())).bytes(jpeg);
}

TEST_F(DisplayChannel, StreamTableIsBoundedAndUnknownStreamsAreReported)
{
    prepare(false, {SPICE_DISPLAY_CAP_STREAM_REPORT});
    surface(0, 64, 64, 32, SPICE_SURFACE_FLAGS_PRIMARY);
    takeSent(channel);
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_CREATE, streamCreate(0, 5, SPICE_VIDEO_CODEC_TYPE_MJPEG, 0, 0, 16, 16)));
    EXPECT_EQ(priv()->nstreams, 8u);
    ASSERT_NE(priv()->streams[5], nullptr);
    // ids beyond what a frame can address are refused and reported
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_CREATE,
                     streamCreate(0, 0x40000000, SPICE_VIDEO_CODEC_TYPE_MJPEG, 0, 0, 16, 16)));
    EXPECT_EQ(priv()->nstreams, 8u);
    // a stream on a surface that does not exist is refused
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_CREATE, streamCreate(9, 1, SPICE_VIDEO_CODEC_TYPE_MJPEG, 0, 0, 16, 16)));
    EXPECT_EQ(priv()->streams[1], nullptr);
    // a frame and a clip for streams that do not exist
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_DATA, Body().u32(3).u32(1000).u32(1).u8(0)));
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_CLIP, Body().u32(200).u8(0)));
    std::vector<Sent> sent = takeSent(channel);
    ASSERT_EQ(countType(sent, SPICE_MSGC_DISPLAY_STREAM_REPORT), 4);
    for (const Sent &s : sent)
        EXPECT_EQ(s.le32(20), 0xffffffffu);  // drop count: all bits
    // destroy of an id beyond the table only warns
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_DESTROY, Body().u32(77)));
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_DESTROY_ALL, Body()));
    EXPECT_EQ(priv()->nstreams, 0u);

    // a stream ends with its surface, also when the server reuses the surface id
    surface(1, 32, 32, 32, 0);
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_CREATE, streamCreate(1, 2, SPICE_VIDEO_CODEC_TYPE_MJPEG, 0, 0, 16, 16)));
    ASSERT_NE(priv()->streams[2], nullptr);
    surface(1, 16, 16, 32, 0);
    EXPECT_EQ(priv()->streams[2], nullptr);
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_CREATE, streamCreate(1, 2, SPICE_VIDEO_CODEC_TYPE_MJPEG, 0, 0, 16, 16)));
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_SURFACE_DESTROY, Body().u32(1)));
    EXPECT_EQ(priv()->streams[2], nullptr);
    takeSent(channel);

        // with the mutable reports the short form is used
    prepare(true, {SPICE_DISPLAY_CAP_STREAM_REPORT});
    priv()->report_mutable = TRUE;
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_CLIP, Body().u32(2).u8(0)));
    sent = takeSent(channel);
    ASSERT_EQ(countType(sent, ORVA_MSGC_DISPLAY_STREAM_NOT_SUPPORTED), 1);
    EXPECT_EQ(sent[0].body, std::vector<uint8_t>{2});
    // an id the short form cannot carry is never reported as its low byte,
    // which here names a live stream: the full report carries it
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_CREATE, streamCreate(0, 2, SPICE_VIDEO_CODEC_TYPE_MJPEG, 0, 0, 16, 16)));
    ASSERT_NE(priv()->streams[2], nullptr);
    takeSent(channel);
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_CREATE,
                     streamCreate(0, 0x102, SPICE_VIDEO_CODEC_TYPE_MJPEG, 0, 0, 16, 16)));
    sent = takeSent(channel);
    EXPECT_EQ(countType(sent, ORVA_MSGC_DISPLAY_STREAM_NOT_SUPPORTED), 0);
    ASSERT_EQ(countType(sent, SPICE_MSGC_DISPLAY_STREAM_REPORT), 1);
    EXPECT_EQ(sent[0].le32(0), 0x102u);
    EXPECT_EQ(sent[0].le32(20), 0xffffffffu);
    EXPECT_NE(priv()->streams[2], nullptr);
}

// How far ahead of the session's time the tests stamp the frames they want
// shown: a frame handled after its stamp is dropped as late. A machine loaded
// by the sanitizer suite took over 200 ms from stamping a frame to handling
// it; each such frame is shown (or refused) only at its time, so a test waits
// that long per frame.
constexpr guint32 kFrameLeadMs = 3000;

TEST_F(DisplayChannel, MjpegStreamFramesReachTheSurfaceAndReports)
{
    prepare(false, {SPICE_DISPLAY_CAP_STREAM_REPORT});
    surface(0, 64, 64, 32, SPICE_SURFACE_FLAGS_PRIMARY);
    // multimedia time now = 10000
    spice_session_set_mm_time(session, 10000, g_get_monotonic_time());
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_CREATE,
                     streamCreate(0, 0, SPICE_VIDEO_CODEC_TYPE_MJPEG, 8, 8, 40, 24, SPICE_STREAM_FLAGS_TOP_DOWN)));
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_ACTIVATE_REPORT, Body().u32(0).u32(77).u32(3).u32(100000)));
    takeSent(channel);
    invalidates.clear();

    std::vector<uint8_t> jpeg = encodeJpeg(32, 16, 0);
    guint32 now = spice_session_get_mm_time(session, g_get_monotonic_time());
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_DATA,
                         Body().u32(0).u32(now + kFrameLeadMs + 10 * i).u32(uint32_t(jpeg.size())).bytes(jpeg)));
    // the third frame fills the report window
    std::vector<Sent> sent = takeSent(channel);
    ASSERT_EQ(countType(sent, SPICE_MSGC_DISPLAY_STREAM_REPORT), 1);
    EXPECT_EQ(sent[0].le32(4), 77u);  // report id
    EXPECT_EQ(sent[0].le32(16), 3u);  // frames
    EXPECT_EQ(sent[0].le32(20), 0u);  // drops

    // frames show at their time: the stream's area changes, and is invalidated
    ASSERT_TRUE(runLoopUntil([&] { return invalidates.size() >= 1; },
                             std::chrono::milliseconds(kFrameLeadMs) + std::chrono::seconds(5)));
    EXPECT_EQ(invalidates[0].x, 8);
    EXPECT_EQ(invalidates[0].w, 32);
    uint32_t p = pixel(8 + 10, 8 + 5);
    EXPECT_NEAR(int(p & 0xff), 40, 6);          // blue = x * 4
    EXPECT_NEAR(int((p >> 8) & 0xff), 20, 6);   // green = y * 4
    EXPECT_NEAR(int((p >> 16) & 0xff), 128, 6); // red
    EXPECT_EQ(pixel(7, 8) & 0xffffff, 0u);      // outside the stream

    // a late frame is counted as a drop on receive, with how late it was when
    // handled (30 ms and however long the machine took to handle it), and a
    // broken one never ends anything
    const gint64 stamped = g_get_monotonic_time();
    now = spice_session_get_mm_time(session, stamped);
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_DATA, Body().u32(0).u32(now - 30).u32(uint32_t(jpeg.size())).bytes(jpeg)));
    const gint64 handledMs = (g_get_monotonic_time() - stamped) / 1000;
    std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + jpeg.size() / 2);
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_DATA,
                     Body().u32(0).u32(now + kFrameLeadMs).u32(uint32_t(cut.size())).bytes(cut)));
    EXPECT_EQ(priv()->streams[0]->num_drops_on_receive, 1u);
    EXPECT_GE(priv()->streams[0]->delay_sum, 30);
    EXPECT_LE(priv()->streams[0]->delay_sum, 30 + handledMs + 1);
    ASSERT_TRUE(runLoopUntil([] { return LogCapture::contains("mjpeg: frame refused"); }, std::chrono::seconds(5)));
}

// A server announces the size of a stream's frames; the decoder sizes its
// pixels from the frame's own header. A header larger than announced is
// refused before anything is allocated for it, said once per stream, and
// the stream goes on with its ordinary frames.
TEST_F(DisplayChannel, MjpegFrameLargerThanItsStreamIsRefusedBeforeItsBuffer)
{
    prepare(false, {SPICE_DISPLAY_CAP_STREAM_REPORT});
    surface(0, 64, 64, 32, SPICE_SURFACE_FLAGS_PRIMARY);
    spice_session_set_mm_time(session, 10000, g_get_monotonic_time());
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_CREATE,
                     streamCreate(0, 0, SPICE_VIDEO_CODEC_TYPE_MJPEG, 8, 8, 40, 24, SPICE_STREAM_FLAGS_TOP_DOWN)));
    takeSent(channel);
    invalidates.clear();
    // 256 MB of pixels in 8192 x 8192, from a frame of a few hundred KB
    const std::vector<uint8_t> huge = encodeFlatJpeg(8192, 8192, 200), wide = encodeFlatJpeg(33, 16, 200),
                               ordinary = encodeJpeg(32, 16, 0), grown = encodeJpeg(48, 24, 0);
    ASSERT_LT(huge.size(), 2u << 20);
    // each frame alone in its stream's queue, due well after it is sent, so
    // that none is dropped as late
    auto due = [&] { return spice_session_get_mm_time(session, g_get_monotonic_time()) + kFrameLeadMs; };
    auto frame = [&](uint32_t id, const std::vector<uint8_t> &jpeg) {
        return send(SPICE_MSG_DISPLAY_STREAM_DATA, Body().u32(id).u32(due()).u32(uint32_t(jpeg.size())).bytes(jpeg));
    };
    auto drops = [&](uint32_t id) { return g_atomic_int_get(&priv()->streams[id]->num_drops_on_playback); };
    const size_t before = residentBytes();

    int dropped = 0;
    for (const std::vector<uint8_t> *refused : {&huge, &huge, &wide}) {
        ASSERT_TRUE(frame(0, *refused));
        dropped++;
        // handled: dropped, or (wrongly) shown
        ASSERT_TRUE(runLoopUntil([&] { return drops(0) == dropped || !invalidates.empty(); },
                                 std::chrono::seconds(20)));
        EXPECT_TRUE(invalidates.empty()) << "frame " << dropped << " was shown";
        EXPECT_LT(residentBytes(), before + (64u << 20)) << "frame " << dropped << " was given its pixels";
        invalidates.clear();
    }
    EXPECT_EQ(drops(0), 3);
    EXPECT_EQ(priv()->stream_pixels_size, 0u);
    EXPECT_EQ(LogCapture::count("stream 0: a frame of 8192x8192 is larger than the stream's 32x16, dropped"), 1);
    EXPECT_EQ(LogCapture::count("is larger than the stream's"), 1) << "said once per stream";
    // the stream goes on: its ordinary frame shows
    ASSERT_TRUE(frame(0, ordinary));
    ASSERT_TRUE(runLoopUntil([&] { return !invalidates.empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(invalidates[0].x, 8);
    EXPECT_EQ(invalidates[0].w, 32);
    EXPECT_NEAR(int((pixel(8 + 10, 8 + 5) >> 16) & 0xff), 128, 6);
    EXPECT_EQ(priv()->stream_pixels_size, 32u * 16 * 4);
    EXPECT_EQ(drops(0), 3);
    EXPECT_TRUE(takeSent(channel).empty()) << "nothing reported the stream as gone";

    // a sized frame is held to its own size: larger than the stream when the
    // server says so, never larger than the message says
    invalidates.clear();
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_DATA_SIZED, sizedFrame(0, due(), 16, 8, 0, 0, grown)));
    ASSERT_TRUE(runLoopUntil([&] { return drops(0) == 4; }, std::chrono::seconds(20)));
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_DATA_SIZED, sizedFrame(0, due(), 48, 24, 4, 30, grown)));
    ASSERT_TRUE(runLoopUntil([&] { return !invalidates.empty(); }, std::chrono::seconds(20)));
    ASSERT_EQ(invalidates.size(), 1u);
    EXPECT_EQ(invalidates[0].x, 4);
    EXPECT_EQ(invalidates[0].y, 30);
    EXPECT_EQ(invalidates[0].w, 48);
    EXPECT_EQ(drops(0), 4);
    EXPECT_EQ(LogCapture::count("is larger than the stream's"), 1);

    // another stream says it for itself
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_CREATE, streamCreate(0, 1, SPICE_VIDEO_CODEC_TYPE_MJPEG, 0, 0, 16, 16)));
    ASSERT_TRUE(frame(1, wide));
    ASSERT_TRUE(runLoopUntil([&] { return drops(1) == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(LogCapture::count("stream 1: a frame of 33x16 is larger than the stream's 16x16, dropped"), 1);
    EXPECT_EQ(LogCapture::count("is larger than the stream's"), 2);
}

// Frames are decoded and drawn one at a time, so the streams of a channel
// need the pixels of one frame between them, however many streams there are.
TEST_F(DisplayChannel, MjpegStreamsShareOneFrameOfPixels)
{
    constexpr int kSide = 2048, kStreams = 8;
    constexpr size_t kFrameBytes = size_t(kSide) * kSide * 4;
    prepare(false, {});
    surface(0, kSide, kSide, 32, SPICE_SURFACE_FLAGS_PRIMARY);
    spice_session_set_mm_time(session, 10000, g_get_monotonic_time());
    for (int i = 0; i < kStreams; i++)
        ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_CREATE,
                         streamCreate(0, uint32_t(i), SPICE_VIDEO_CODEC_TYPE_MJPEG, 0, 0, kSide, kSide)));
    const std::vector<uint8_t> frame = encodeFlatJpeg(kSide, kSide, 90);
    invalidates.clear();
    const size_t before = residentBytes();
    guint32 now = spice_session_get_mm_time(session, g_get_monotonic_time());
    // one frame in each stream's queue: shown even when its timer fires late
    for (int i = 0; i < kStreams; i++)
        ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_DATA,
                         Body().u32(uint32_t(i)).u32(now + kFrameLeadMs).u32(uint32_t(frame.size())).bytes(frame)));
    ASSERT_TRUE(runLoopUntil([&] { return invalidates.size() == size_t(kStreams); }, std::chrono::seconds(30)));
    EXPECT_NEAR(int(pixel(kSide - 1, kSide - 1) & 0xff), 90, 4);
    EXPECT_EQ(priv()->stream_pixels_size, kFrameBytes);
    EXPECT_LT(residentBytes(), before + 3 * kFrameBytes) << "each stream kept a frame of its own";
    // the pixels end with the streams
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_DESTROY_ALL, Body()));
    EXPECT_EQ(priv()->stream_pixels, nullptr);
}

// Video follows the session's sound: while the playback channel plays, a
// stream report carries its latency; without sound it says "none".
TEST_F(DisplayChannel, StreamReportCarriesThePlaybackLatencyWhileSoundPlays)
{
    SpiceChannel *playback = spice_channel_new(session, SPICE_CHANNEL_PLAYBACK, 0);
    ASSERT_NE(playback, nullptr);
    guint32 noCaps = 0;
    spice_channel_replay_prepare(playback, FALSE, &noCaps, 1);
    prepare(false, {SPICE_DISPLAY_CAP_STREAM_REPORT});
    surface(0, 64, 64, 32, SPICE_SURFACE_FLAGS_PRIMARY);
    spice_session_set_mm_time(session, 10000, g_get_monotonic_time());
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_CREATE, streamCreate(0, 0, SPICE_VIDEO_CODEC_TYPE_MJPEG, 0, 0, 8, 8)));
    // a report after every frame
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_ACTIVATE_REPORT, Body().u32(0).u32(7).u32(1).u32(100000)));
    takeSent(channel);
    const std::vector<uint8_t> jpeg = encodeJpeg(8, 8, 0);
    auto audioDelay = [&]() -> uint32_t {
        guint32 now = spice_session_get_mm_time(session, g_get_monotonic_time());
        EXPECT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_DATA, Body().u32(0).u32(now + 20).u32(uint32_t(jpeg.size())).bytes(jpeg)));
        std::vector<Sent> sent = takeSent(channel);
        for (const Sent &r : sent)
            if (r.type == SPICE_MSGC_DISPLAY_STREAM_REPORT)
                return r.le32(28);
        ADD_FAILURE() << "no stream report";
        return 0;
    };
    EXPECT_EQ(audioDelay(), 0xFFFFFFFFu) << "no sound yet";
    // channels, format, frequency, time
    ASSERT_TRUE(spice_channel_replay_msg(playback, SPICE_MSG_PLAYBACK_START,
                                         Body().u32(2).u16(1).u32(48000).u32(20000).b.data(), 14));
    spice_playback_channel_set_delay(SPICE_PLAYBACK_CHANNEL(playback), 120);
    EXPECT_EQ(audioDelay(), 120u) << "sound playing";
    ASSERT_TRUE(spice_channel_replay_msg(playback, SPICE_MSG_PLAYBACK_STOP, nullptr, 0));
    EXPECT_EQ(audioDelay(), 0xFFFFFFFFu) << "sound stopped";
    takeSent(playback);
    spice_channel_destroy(playback);
}

TEST_F(DisplayChannel, ClientRequestsFollowServerCapabilities)
{
    // without the capabilities nothing is sent
    prepare(false, {});
    spice_display_channel_change_preferred_compression(channel, SPICE_IMAGE_COMPRESSION_LZ4);
    spice_display_channel_change_preferred_video_codec_type(channel, SPICE_VIDEO_CODEC_TYPE_VP8);
    GError *error = nullptr;
    gint codecs[] = {SPICE_VIDEO_CODEC_TYPE_H264, SPICE_VIDEO_CODEC_TYPE_VP8};
    EXPECT_FALSE(spice_display_channel_change_preferred_video_codec_types(channel, codecs, 2, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error->message, "Channel does not have capability to change the preferred video codec type");
    g_clear_error(&error);
    spice_display_set_target_bitrate(SPICE_DISPLAY_CHANNEL(channel), 1000);  // not an Orva server
    EXPECT_TRUE(takeSent(channel).empty());

    prepare(true, {SPICE_DISPLAY_CAP_PREF_COMPRESSION, SPICE_DISPLAY_CAP_PREF_VIDEO_CODEC_TYPE});
    spice_display_channel_change_preferred_compression(channel, SPICE_IMAGE_COMPRESSION_LZ4);
    spice_display_channel_change_preferred_compression(channel, 0);  // out of range: refused
    EXPECT_TRUE(spice_display_channel_change_preferred_video_codec_types(channel, codecs, 2, &error));
    gint bad[] = {SPICE_VIDEO_CODEC_TYPE_H264, 7};
    EXPECT_FALSE(spice_display_channel_change_preferred_video_codec_types(channel, bad, 2, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error->message, "Invalid codec-type found (7) ... ");
    g_clear_error(&error);
    spice_display_set_target_bitrate(SPICE_DISPLAY_CHANNEL(channel), 1000);
    std::vector<Sent> sent = takeSent(channel);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].type, SPICE_MSGC_DISPLAY_PREFERRED_COMPRESSION);
    EXPECT_EQ(sent[0].body, std::vector<uint8_t>{SPICE_IMAGE_COMPRESSION_LZ4});
    EXPECT_EQ(sent[1].type, SPICE_MSGC_DISPLAY_PREFERRED_VIDEO_CODEC_TYPE);
    EXPECT_EQ(sent[1].body, (std::vector<uint8_t>{2, SPICE_VIDEO_CODEC_TYPE_H264, SPICE_VIDEO_CODEC_TYPE_VP8}));
    EXPECT_EQ(sent[2].type, ORVA_MSGC_DISPLAY_SET_TARGET_BITRATE);
    EXPECT_EQ(sent[2].le32(0), 1024000u);

    // a non-display channel is refused by every function
    EXPECT_FALSE(spice_display_channel_get_primary(nullptr, 0, nullptr));
    EXPECT_EQ(spice_display_channel_get_gl_scanout(SPICE_DISPLAY_CHANNEL(channel)), nullptr);
}

TEST(DisplayCapabilities, EnvironmentWithholdsCapabilities)
{
    struct Case {
        const char *variable;
        std::vector<uint32_t> absent, present;
    } cases[] = {
        {"SPICE_DISPLAY_CAP_LZ4_COMPRESSION", {SPICE_DISPLAY_CAP_LZ4_COMPRESSION},
         {SPICE_DISPLAY_CAP_COMPOSITE, SPICE_DISPLAY_CAP_STREAM_REPORT}},
        {"SPICE_DISABLE_ADAPTIVE_STREAMING", {SPICE_DISPLAY_CAP_STREAM_REPORT, ORVA_DISPLAY_CAP_STREAM_REPORT_MUTABLE},
         {SPICE_DISPLAY_CAP_LZ4_COMPRESSION, SPICE_DISPLAY_CAP_CODEC_MJPEG}},
    };
    for (const Case &c : cases) {
        g_setenv(c.variable, "0", TRUE);
        SpiceSession *session = spice_session_new();
        SpiceChannel *channel = spice_channel_new(session, SPICE_CHANNEL_DISPLAY, 0);
        g_unsetenv(c.variable);
        GArray *caps = channel->priv->caps;
        auto has = [&](uint32_t cap) {
            return caps->len > cap / 32 && (g_array_index(caps, guint32, cap / 32) & (1u << (cap % 32)));
        };
        for (uint32_t cap : c.absent)
            EXPECT_FALSE(has(cap)) << c.variable << " " << cap;
        for (uint32_t cap : c.present)
            EXPECT_TRUE(has(cap)) << c.variable << " " << cap;
        spice_channel_destroy(channel);
        g_object_unref(session);
    }
}

TEST_F(DisplayChannel, StreamOffsetMovesMultimediaTime)
{
    prepare(true, {});
    surface(0, 32, 32, 32, SPICE_SURFACE_FLAGS_PRIMARY);
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_CREATE, streamCreate(0, 1, SPICE_VIDEO_CODEC_TYPE_MJPEG, 0, 0, 8, 8)));
    std::vector<uint8_t> jpeg = encodeJpeg(8, 8, 0);
    // offset 40: the session's time becomes the frame's time minus 40
    uint32_t idFlags = 1 | uint32_t(ORVA_STREAM_DATA_FLAG_MM_OFFSET) << 24;
    const gint64 sentAt = g_get_monotonic_time();
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_DATA,
                     Body().u32(idFlags).u32(900000).u16(40).u32(uint32_t(jpeg.size())).bytes(jpeg)));
    // set to 899960 as the frame was handled, somewhere between the two looks
    // at the clock, however slow the machine
    gint64 at = g_get_monotonic_time();
    guint32 now = spice_session_get_mm_time(session, at);
    EXPECT_GE(now, 900000u - 40);
    EXPECT_LE(now, 900000u - 40 + guint32((at - sentAt) / 1000));
    EXPECT_TRUE(priv()->stream_mm_time);
    // the same offset again does not move it
    const gint64 set = g_get_monotonic_time();
    spice_session_set_mm_time(session, 5000, set);
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_DATA,
                     Body().u32(idFlags).u32(900100).u16(40).u32(uint32_t(jpeg.size())).bytes(jpeg)));
    at = g_get_monotonic_time();
    EXPECT_LE(spice_session_get_mm_time(session, at), 5000u + guint32((at - set) / 1000));
    // a latency trace on a stream frame answers with the stream's id
    takeSent(channel);
    uint32_t traced = 1 | uint32_t(ORVA_STREAM_DATA_FLAG_LATENCY_TRACE) << 24;
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_DATA, Body().u32(traced).u32(5100).u32(uint32_t(jpeg.size())).bytes(jpeg)));
    std::vector<Sent> sent = takeSent(channel);
    ASSERT_EQ(countType(sent, ORVA_MSGC_DISPLAY_STREAM_REPORT_MUTABLE), 1);
    EXPECT_EQ(sent.back().body[0], 1);
}

TEST_F(DisplayChannel, GlDrawAndOverlayOffer)
{
    prepare(false, {});
    std::vector<guint> draw;
    using GlDraw = void (*)(SpiceChannel *, guint, guint, guint, guint, std::vector<guint> *);
    GlDraw onDraw = [](SpiceChannel *, guint x, guint y, guint w, guint h, std::vector<guint> *d) { *d = {x, y, w, h}; };
    g_signal_connect(channel, "gl-draw", G_CALLBACK(onDraw), &draw);
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_GL_DRAW, Body().u32(1).u32(2).u32(3).u32(4)));
    EXPECT_EQ(draw, (std::vector<guint>{1, 2, 3, 4}));

    // a stream on a streaming-mode surface is offered to the application
    int offers = 0;
    g_signal_connect(channel, "gst-video-overlay",
                     G_CALLBACK(+[](SpiceChannel *, GObject *, int *n) -> gboolean { (*n)++; return FALSE; }), &offers);
    surface(2, 32, 32, 32, SPICE_SURFACE_FLAGS_STREAMING_MODE);
    surface(3, 32, 32, 32, 0);
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_CREATE, streamCreate(3, 0, SPICE_VIDEO_CODEC_TYPE_MJPEG, 0, 0, 8, 8)));
    EXPECT_EQ(offers, 0);
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_CREATE, streamCreate(2, 1, SPICE_VIDEO_CODEC_TYPE_MJPEG, 0, 0, 8, 8)));
    EXPECT_EQ(offers, 1);
}

TEST_F(DisplayChannel, MutableReportCarriesDropsAndAverages)
{
    prepare(true, {SPICE_DISPLAY_CAP_STREAM_REPORT});
    priv()->report_mutable = TRUE;
    surface(0, 32, 32, 32, SPICE_SURFACE_FLAGS_PRIMARY);
    spice_session_set_mm_time(session, 10000, g_get_monotonic_time());
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_CREATE, streamCreate(0, 4, SPICE_VIDEO_CODEC_TYPE_MJPEG, 0, 0, 8, 8)));
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_ACTIVATE_REPORT, Body().u32(4).u32(55).u32(2).u32(100000)));
    takeSent(channel);
    std::vector<uint8_t> jpeg = encodeJpeg(8, 8, 0);
    guint32 now = spice_session_get_mm_time(session, g_get_monotonic_time());
    // one late frame, one on time: the window of two is full
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_DATA, Body().u32(4).u32(now - 50).u32(uint32_t(jpeg.size())).bytes(jpeg)));
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_DATA,
                     Body().u32(4).u32(now + kFrameLeadMs).u32(uint32_t(jpeg.size())).bytes(jpeg)));
    std::vector<Sent> sent = takeSent(channel);
    ASSERT_EQ(countType(sent, ORVA_MSGC_DISPLAY_STREAM_REPORT_MUTABLE), 1);
    const Sent &r = sent[0];
    EXPECT_EQ(r.body[0], 4);                // stream id
    EXPECT_EQ(r.le32(1), 55u);              // report id
    EXPECT_EQ(r.le32(5), uint32_t(ORVA_STREAM_REPORT_FLAG_FRAMES | ORVA_STREAM_REPORT_FLAG_DROPS));
    EXPECT_EQ(r.body[21] | r.body[22] << 8, 2);  // frames
    EXPECT_EQ(r.body[23], 1);                    // drops
}

TEST_F(DisplayChannel, MjpegFramesGoingBackInTimeResetTheQueue)
{
    prepare(false, {});
    surface(0, 32, 32, 32, SPICE_SURFACE_FLAGS_PRIMARY);
    spice_session_set_mm_time(session, 10000, g_get_monotonic_time());
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_CREATE,
                     streamCreate(0, 0, SPICE_VIDEO_CODEC_TYPE_MJPEG, 0, 0, 8, 8, SPICE_STREAM_FLAGS_TOP_DOWN)));
    guint32 now = spice_session_get_mm_time(session, g_get_monotonic_time());
    // three frames with distinct colours at +100, +140 and +120 ms past the
    // lead: the third empties the queue, so only its colour ever shows
    uint32_t seeds[3] = {0, 60, 120}, offsets[3] = {100, 140, 120};
    for (int i = 0; i < 3; i++) {
        std::vector<uint8_t> jpeg = encodeJpeg(8, 8, seeds[i]);
        ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_DATA,
                         Body().u32(0).u32(now + kFrameLeadMs + offsets[i]).u32(uint32_t(jpeg.size())).bytes(jpeg)));
    }
    EXPECT_EQ(LogCapture::count("resetting stream"), 1);
    ASSERT_TRUE(runLoopUntil([&] { return !invalidates.empty(); },
                             std::chrono::milliseconds(kFrameLeadMs) + std::chrono::seconds(5)));
    // the first frame shown is the third one: red = 128 + its seed
    EXPECT_NEAR(int((pixel(0, 0) >> 16) & 0xff), 128 + 120, 8);
}

// A server stamping its frames far ahead cannot fill the memory with them:
// a stream keeps DISPLAY_STREAM_QUEUE_BYTES of frames waiting for their
// time, drops the oldest past it (said at the 1st, 2nd, 4th... drop), and
// a frame sent after, on time, still shows.
TEST_F(DisplayChannel, MjpegFramesWaitingForTheirTimeStayWithinTheQueuesBound)
{
    prepare(false, {});
    surface(0, 32, 32, 32, SPICE_SURFACE_FLAGS_PRIMARY);
    spice_session_set_mm_time(session, 10000, g_get_monotonic_time());
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_CREATE,
                     streamCreate(0, 0, SPICE_VIDEO_CODEC_TYPE_MJPEG, 0, 0, 8, 8, SPICE_STREAM_FLAGS_TOP_DOWN)));
    ASSERT_EQ(priv()->nstreams > 0 ? priv()->streams[0] != nullptr : false, true);
    VideoDecoder *decoder = priv()->streams[0]->video_decoder;
    ASSERT_NE(decoder, nullptr);
    guint32 now = spice_session_get_mm_time(session, g_get_monotonic_time());
    // 100 frames of 1 MiB each, an hour ahead
    std::vector<uint8_t> big = encodeJpeg(8, 8, 0);
    big.resize(1 << 20, 0);
    for (uint32_t i = 0; i < 100; i++)
        ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_DATA,
                         Body().u32(0).u32(now + 3600000 + i).u32(uint32_t(big.size())).bytes(big)));
    const guint64 each = big.size() + DISPLAY_FRAME_RECORD_BYTES;
    EXPECT_LE(decoder->queued_bytes, guint64(DISPLAY_STREAM_QUEUE_BYTES));
    EXPECT_EQ(decoder->queued_bytes, (DISPLAY_STREAM_QUEUE_BYTES / each) * each);
    // the first frame waits on its timer beside the queue
    const unsigned dropped = unsigned(100 - 1 - DISPLAY_STREAM_QUEUE_BYTES / each);
    EXPECT_EQ(priv()->queue_drops, dropped);
    long expected = 0;
    for (unsigned n = 1; n <= dropped; n *= 2)
        expected++;
    EXPECT_EQ(LogCapture::count("the oldest is dropped"), expected);

    // the bound is the channel's: another stream's frames find no room and
    // go, the newest each time, since that stream has none waiting
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_CREATE,
                     streamCreate(0, 1, SPICE_VIDEO_CODEC_TYPE_MJPEG, 0, 0, 8, 8, SPICE_STREAM_FLAGS_TOP_DOWN)));
    ASSERT_NE(priv()->streams[1], nullptr);
    for (uint32_t i = 0; i < 10; i++)
        ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_DATA,
                         Body().u32(1).u32(now + 3600000 + i).u32(uint32_t(big.size())).bytes(big)));
    EXPECT_EQ(priv()->streams[1]->video_decoder->queued_bytes, 0u);
    EXPECT_EQ(priv()->queued_frame_bytes, decoder->queued_bytes);
    EXPECT_LE(priv()->queued_frame_bytes, guint64(DISPLAY_STREAM_QUEUE_BYTES));
    EXPECT_EQ(priv()->queue_drops, dropped + 10);
    long lines = 0;
    for (unsigned n = 1; n <= dropped + 10; n *= 2)
        lines++;
    EXPECT_EQ(LogCapture::count("dropped so far"), lines);
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_DESTROY, Body().u32(1)));

    // on time again: the queue starts over and the frame shows at its time,
    // two seconds ahead (a loaded machine must not make it late before it is
    // handled), so within a minute
    std::vector<uint8_t> jpeg = encodeJpeg(8, 8, 120);
    now = spice_session_get_mm_time(session, g_get_monotonic_time());
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_DATA, Body().u32(0).u32(now + 2000).u32(uint32_t(jpeg.size())).bytes(jpeg)));
    ASSERT_TRUE(runLoopUntil([&] { return !invalidates.empty(); }, std::chrono::seconds(60)));
    EXPECT_NEAR(int((pixel(0, 0) >> 16) & 0xff), 128 + 120, 8);
    EXPECT_EQ(decoder->queued_bytes, 0u);
    EXPECT_EQ(priv()->queued_frame_bytes, 0u);
}

TEST(MjpegCodec, RefusesBrokenFramesAndReusesItsBuffer)
{
    constexpr guint32 kMax = G_MAXUINT32;
    LogCapture::install();
    MJpegCodec *codec = mjpeg_codec_new();
    guint8 *out = nullptr;
    guint32 size = 0, w = 0, h = 0;
    std::vector<uint8_t> big = encodeJpeg(192, 108, 1), small = encodeJpeg(64, 48, 2), bigger = encodeJpeg(256, 128, 3);

    ASSERT_EQ(MJPEG_FRAME_DECODED, mjpeg_codec_decode(codec, big.data(), big.size(), kMax, kMax, &out, &size, &w, &h));
    EXPECT_EQ(w, 192u);
    EXPECT_EQ(size, 192u * 108 * 4);
    guint8 *first = out;
    ASSERT_EQ(MJPEG_FRAME_DECODED, mjpeg_codec_decode(codec, small.data(), small.size(), kMax, kMax, &out, &size, &w, &h));
    EXPECT_EQ(out, first);  // a smaller frame reuses the buffer
    EXPECT_EQ(size, 192u * 108 * 4);
    ASSERT_EQ(MJPEG_FRAME_DECODED, mjpeg_codec_decode(codec, bigger.data(), bigger.size(), kMax, kMax, &out, &size, &w, &h));
    EXPECT_EQ(size, 256u * 128 * 4);

    // cut short, garbage, empty, and a header claiming 65000 x 65000 pixels
    std::vector<uint8_t> cut(big.begin(), big.begin() + big.size() / 3);
    std::vector<uint8_t> garbage(500, 0x5a);
    std::vector<uint8_t> huge = big;
    for (size_t i = 0; i + 8 < huge.size(); i++)
        if (huge[i] == 0xff && huge[i + 1] == 0xc0) {  // start of frame: height and width
            huge[i + 5] = 0xfd, huge[i + 6] = 0xe8, huge[i + 7] = 0xfd, huge[i + 8] = 0xe8;
            break;
        }
    for (const auto *bad : {&cut, &garbage, &huge})
        EXPECT_EQ(MJPEG_FRAME_BROKEN, mjpeg_codec_decode(codec, bad->data(), bad->size(), kMax, kMax, &out, &size, &w, &h));
    EXPECT_EQ(MJPEG_FRAME_BROKEN, mjpeg_codec_decode(codec, nullptr, 0, kMax, kMax, &out, &size, &w, &h));
    // a frame one pixel wider or taller than the caller takes is refused
    // quietly, with its size, and the buffer is left as it was
    guint8 *kept = out;
    const guint32 keptSize = size;
    const guint32 limits[][2] = {{255, 128}, {256, 127}, {0, 0}};
    for (const auto &limit : limits) {
        w = h = 0;
        const int warnings = LogCapture::count("mjpeg");
        EXPECT_EQ(MJPEG_FRAME_TOO_LARGE,
                  mjpeg_codec_decode(codec, bigger.data(), bigger.size(), limit[0], limit[1], &out, &size, &w, &h));
        EXPECT_EQ(w, 256u);
        EXPECT_EQ(h, 128u);
        EXPECT_EQ(out, kept);
        EXPECT_EQ(size, keptSize);
        EXPECT_EQ(LogCapture::count("mjpeg"), warnings);
    }
    EXPECT_EQ(MJPEG_FRAME_DECODED, mjpeg_codec_decode(codec, bigger.data(), bigger.size(), 256, 128, &out, &size, &w, &h));
    // and the codec still decodes afterwards
    EXPECT_EQ(MJPEG_FRAME_DECODED, mjpeg_codec_decode(codec, small.data(), small.size(), kMax, kMax, &out, &size, &w, &h));
    g_free(out);
    mjpeg_codec_free(codec);
}

TEST(DisplayCacheTable, CountsInsertionsOnlyWhenShared)
{
    DisplayCache *shared = display_cache_new(TRUE, g_free);
    display_cache_add(shared, 1, g_strdup("a"), FALSE);
    display_cache_add(shared, 1, g_strdup("b"), TRUE);
    EXPECT_EQ(display_cache_find(shared, 1)->ref_count, 2u);
    gboolean lossy = FALSE;
    EXPECT_STREQ(static_cast<char *>(display_cache_lookup(shared, 1, &lossy)), "b");
    EXPECT_TRUE(lossy);
    display_cache_replace_lossy(shared, 1, g_strdup("c"));
    EXPECT_EQ(display_cache_find(shared, 1)->ref_count, 2u);  // unchanged
    EXPECT_FALSE(display_cache_find(shared, 1)->lossy);
    EXPECT_TRUE(display_cache_unref(shared, 1));
    EXPECT_NE(display_cache_find(shared, 1), nullptr);
    EXPECT_TRUE(display_cache_unref(shared, 1));
    EXPECT_EQ(display_cache_find(shared, 1), nullptr);
    EXPECT_FALSE(display_cache_unref(shared, 1));
    display_cache_free(shared);

    DisplayCache *own = display_cache_new(FALSE, g_free);
    display_cache_add(own, 2, g_strdup("a"), FALSE);
    display_cache_add(own, 2, g_strdup("b"), FALSE);
    EXPECT_TRUE(display_cache_unref(own, 2));
    EXPECT_EQ(display_cache_find(own, 2), nullptr);
    display_cache_free(own);
}

// A bounded cache keeps its values' bytes within the bound: an insertion
// past it is refused (the value freed, an entry of the same id gone), the
// refused id stays known as refused until the peer lets it go (the counted
// invalidations of a shared cache) or the cache is cleared, so a look-up of
// it ends at once; and room freed takes new values again.
TEST(DisplayCacheTable, KeepsItsBoundAndKnowsTheIdsItRefused)
{
    LogCapture::install();
    LogCapture::clear();
    auto cost = [](gconstpointer value) -> guint64 { return strlen(static_cast<const char *>(value)); };
    DisplayCache *cache = display_cache_new(TRUE, g_free);
    display_cache_set_bound(cache, "text", cost, 10);
    EXPECT_TRUE(display_cache_add(cache, 1, g_strdup("aaaa"), FALSE));
    EXPECT_TRUE(display_cache_add(cache, 2, g_strdup("bbbbbb"), FALSE));  // 10 bytes: the bound exactly
    EXPECT_EQ(cache->bytes, 10u);
    EXPECT_FALSE(display_cache_add(cache, 3, g_strdup("c"), FALSE));
    EXPECT_FALSE(display_cache_add(cache, 3, g_strdup("c"), FALSE));      // the peer counts two insertions
    EXPECT_FALSE(display_cache_add(cache, 4, g_strdup("ddddddddddd"), FALSE));  // larger than the bound
    EXPECT_EQ(cache->bytes, 10u);
    EXPECT_EQ(cache->refusals, 3u);
    EXPECT_EQ(LogCapture::count("not cached: the cache would hold"), 2) << "the 1st and 2nd refusal";
    EXPECT_EQ(LogCapture::count("(2 refused so far)"), 1);
    EXPECT_TRUE(display_cache_is_refused(cache, 3));
    EXPECT_TRUE(display_cache_is_refused(cache, 4));
    EXPECT_FALSE(display_cache_is_refused(cache, 1));
    EXPECT_FALSE(display_cache_is_refused(cache, 5)) << "never sent: may still come";

    // a refused id goes with as many invalidations as it had insertions
    EXPECT_TRUE(display_cache_unref(cache, 3));
    EXPECT_TRUE(display_cache_is_refused(cache, 3));
    EXPECT_TRUE(display_cache_unref(cache, 3));
    EXPECT_FALSE(display_cache_is_refused(cache, 3));
    EXPECT_FALSE(display_cache_unref(cache, 3));

    // a replacement is counted without the value it replaces; one that does
    // not fit takes the old value with it
    EXPECT_TRUE(display_cache_replace_lossy(cache, 2, g_strdup("bb")));
    EXPECT_EQ(cache->bytes, 6u);
    EXPECT_FALSE(display_cache_add(cache, 1, g_strdup("aaaaaaaaa"), FALSE));
    EXPECT_EQ(display_cache_find(cache, 1), nullptr);
    EXPECT_TRUE(display_cache_is_refused(cache, 1));
    EXPECT_EQ(cache->bytes, 2u);

    // room freed takes new values; a cleared cache forgets what it refused
    EXPECT_TRUE(display_cache_add(cache, 6, g_strdup("ffffffff"), FALSE));
    EXPECT_EQ(cache->bytes, 10u);
    display_cache_clear(cache);
    EXPECT_EQ(cache->bytes, 0u);
    EXPECT_FALSE(display_cache_is_refused(cache, 1));
    EXPECT_FALSE(display_cache_is_refused(cache, 4));
    EXPECT_TRUE(display_cache_add(cache, 4, g_strdup("dddd"), FALSE));
    display_cache_free(cache);
}

// Entries have a bound of their own, whatever their bytes, and so has the
// memory of refused ids: past it, every id the cache does not hold counts
// as refused until the cache is cleared.
TEST(DisplayCacheTable, BoundsItsEntriesAndItsRefusedIds)
{
    LogCapture::install();
    auto cost = [](gconstpointer) -> guint64 { return 0; };
    DisplayCache *cache = display_cache_new(FALSE, nullptr);
    display_cache_set_bound(cache, "empty", cost, 1);
    for (guint64 id = 0; id < DISPLAY_CACHE_MAX_ENTRIES; id++)
        ASSERT_TRUE(display_cache_add(cache, id, GUINT_TO_POINTER(1), FALSE)) << id;
    const guint64 first = DISPLAY_CACHE_MAX_ENTRIES;
    for (guint64 id = first; id < first + DISPLAY_CACHE_MAX_REFUSED; id++)
        ASSERT_FALSE(display_cache_add(cache, id, GUINT_TO_POINTER(1), FALSE)) << id;
    EXPECT_EQ(g_hash_table_size(cache->refused), DISPLAY_CACHE_MAX_REFUSED);
    EXPECT_FALSE(display_cache_is_refused(cache, first + DISPLAY_CACHE_MAX_REFUSED));
    EXPECT_FALSE(display_cache_add(cache, first + DISPLAY_CACHE_MAX_REFUSED, GUINT_TO_POINTER(1), FALSE));
    EXPECT_EQ(g_hash_table_size(cache->refused), DISPLAY_CACHE_MAX_REFUSED) << "no more ids kept";
    EXPECT_TRUE(display_cache_is_refused(cache, first + DISPLAY_CACHE_MAX_REFUSED + 12345));
    EXPECT_FALSE(display_cache_is_refused(cache, 7)) << "held";
    display_cache_clear(cache);
    EXPECT_FALSE(display_cache_is_refused(cache, first + DISPLAY_CACHE_MAX_REFUSED + 12345));
    display_cache_free(cache);
}

// ---- cursor -------------------------------------------------------------

struct CursorSet {
    int w, h, hx, hy;
    std::vector<uint32_t> px;  // empty: the default cursor
};

class CursorChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        session = newCapturedSession();
        channel = spice_channel_new(session, SPICE_CHANNEL_CURSOR, 0);
        ASSERT_NE(channel, nullptr);
        spice_channel_replay_prepare(channel, FALSE, nullptr, 0);
        g_signal_connect(channel, "cursor-set", G_CALLBACK(onSet), this);
        g_signal_connect(channel, "cursor-hide", G_CALLBACK(+[](SpiceChannel *, CursorChannel *t) { t->hides++; }),
                         this);
        g_signal_connect(channel, "cursor-move",
                         G_CALLBACK(+[](SpiceChannel *, int x, int y, CursorChannel *t) { t->moves.emplace_back(x, y); }),
                         this);
    }
    void TearDown() override
    {
        spice_channel_destroy(channel);
        g_object_unref(session);
    }
    static void onSet(SpiceChannel *, int w, int h, int hx, int hy, gpointer rgba, CursorChannel *t)
    {
        CursorSet s{w, h, hx, hy, {}};
        if (rgba)
            s.px.assign(static_cast<uint32_t *>(rgba), static_cast<uint32_t *>(rgba) + w * h);
        t->sets.push_back(s);
    }
    bool send(uint16_t type, const Body &body)
    {
        return spice_channel_replay_msg(channel, type, body.b.data(), guint32(body.b.size()));
    }
    static Body shape(uint16_t flags, uint64_t id, uint8_t type, uint16_t w, uint16_t h, uint16_t hx, uint16_t hy,
                      const std::vector<uint8_t> &data)
    {
        Body b;
        b.u16(flags);
        if (!(flags & SPICE_CURSOR_FLAGS_NONE))
            b.u64(id).u8(type).u16(w).u16(h).u16(hx).u16(hy).bytes(data);
        return b;
    }
    bool init(const Body &cursor, bool visible = true)
    {
        Body b;
        b.u16(5).u16(6).u16(0).u16(0).u8(visible).bytes(cursor.b);
        return send(SPICE_MSG_CURSOR_INIT, b);
    }
    bool set(const Body &cursor)
    {
        Body b;
        b.u16(1).u16(2).u8(1).bytes(cursor.b);
        return send(SPICE_MSG_CURSOR_SET, b);
    }

    SpiceSession *session = nullptr;
    SpiceChannel *channel = nullptr;
    std::vector<CursorSet> sets;
    int hides = 0;
    std::vector<std::pair<int, int>> moves;
};

TEST_F(CursorChannel, ShapesDecodeByType)
{
    ASSERT_TRUE(init(shape(SPICE_CURSOR_FLAGS_NONE, 0, 0, 0, 0, 0, 0, {})));
    EXPECT_EQ(hides, 1);

    // 32-bit colour 2x1, AND mask 0x40: the white second pixel inverts
    ASSERT_TRUE(set(shape(0, 1, SPICE_CURSOR_TYPE_COLOR32, 2, 1, 0, 0,
                          {0x00, 0x00, 0xff, 0x00, 0xff, 0xff, 0xff, 0x00, 0x40})));
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].px, (std::vector<uint32_t>{0xff0000ff, 0xc0303030}));

    // alpha 1x1: red and blue change places
    ASSERT_TRUE(set(shape(0, 2, SPICE_CURSOR_TYPE_ALPHA, 1, 1, 0, 0, {0x11, 0x22, 0x33, 0x80})));
    EXPECT_EQ(sets.back().px, (std::vector<uint32_t>{0x80112233}));

    // 16-bit 1x1 (pure red 0x7c00), mask clear: opaque red
    ASSERT_TRUE(set(shape(0, 3, SPICE_CURSOR_TYPE_COLOR16, 1, 1, 0, 0, {0x00, 0x7c, 0x00})));
    EXPECT_EQ(sets.back().px, (std::vector<uint32_t>{0xff0000f8}));

    // 4-bit 2x1 with palette index 1 and 2
    std::vector<uint8_t> c4 = {0x12};
    for (uint32_t i = 0; i < 16; i++)
        for (int k = 0; k < 4; k++)
            c4.push_back(uint8_t((0x00010203u * i) >> (8 * k)));
    c4.push_back(0x00);
    ASSERT_TRUE(set(shape(0, 4, SPICE_CURSOR_TYPE_COLOR4, 2, 1, 0, 0, c4)));
    EXPECT_EQ(sets.back().px, (std::vector<uint32_t>{0xff030201, 0xff060402}));

    // 8-bit colour is not decoded: the default cursor, no pixels
    ASSERT_TRUE(set(shape(0, 5, SPICE_CURSOR_TYPE_COLOR8, 2, 2, 0, 0, std::vector<uint8_t>(40, 1))));
    EXPECT_TRUE(sets.back().px.empty());
    EXPECT_EQ(sets.back().w, 2);

    // hot spot outside the cursor is capped
    ASSERT_TRUE(set(shape(0, 6, SPICE_CURSOR_TYPE_ALPHA, 2, 2, 40, 1, std::vector<uint8_t>(16, 0))));
    EXPECT_EQ(sets.back().hx, 2);
    EXPECT_EQ(sets.back().hy, 1);
    SpiceCursorShape *last = nullptr;
    g_object_get(channel, "cursor", &last, nullptr);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->hot_spot_x, 2);
    g_boxed_free(SPICE_TYPE_CURSOR_SHAPE, last);
}

TEST_F(CursorChannel, ShortOrMissingDataHidesTheCursor)
{
    ASSERT_TRUE(init(shape(SPICE_CURSOR_FLAGS_NONE, 0, 0, 0, 0, 0, 0, {})));
    hides = 0;
    // 32-bit colour 4x4 needs 64 + 2 bytes
    ASSERT_TRUE(set(shape(0, 1, SPICE_CURSOR_TYPE_COLOR32, 4, 4, 0, 0, std::vector<uint8_t>(65, 0))));
    // 4-bit 8x8 needs 32 + 64 + 8 bytes
    ASSERT_TRUE(set(shape(0, 2, SPICE_CURSOR_TYPE_COLOR4, 8, 8, 0, 0, std::vector<uint8_t>(100, 0))));
    // 16-bit 3x3 with no mask at all
    ASSERT_TRUE(set(shape(0, 3, SPICE_CURSOR_TYPE_COLOR16, 3, 3, 0, 0, std::vector<uint8_t>(18, 0))));
    // a cached id that was never cached
    ASSERT_TRUE(set(shape(SPICE_CURSOR_FLAGS_FROM_CACHE, 99, 0, 0, 0, 0, 0, {})));
    // a huge cursor
    ASSERT_TRUE(set(shape(0, 4, SPICE_CURSOR_TYPE_COLOR8, 4000, 4000, 0, 0, {1})));
    EXPECT_EQ(hides, 5);
    EXPECT_TRUE(sets.empty());
}

TEST_F(CursorChannel, CacheStateAndOrder)
{
    // before init, set and move are ignored
    ASSERT_TRUE(send(SPICE_MSG_CURSOR_MOVE, Body().u16(1).u16(2)));
    EXPECT_TRUE(moves.empty());
    ASSERT_TRUE(init(shape(SPICE_CURSOR_FLAGS_CACHE_ME, 7, SPICE_CURSOR_TYPE_ALPHA, 1, 1, 0, 0, {1, 2, 3, 4}), false));
    EXPECT_EQ(sets.size(), 1u);
    EXPECT_EQ(hides, 1);  // not visible
    // a second init is ignored
    ASSERT_TRUE(init(shape(0, 8, SPICE_CURSOR_TYPE_ALPHA, 1, 1, 0, 0, {1, 2, 3, 4})));
    EXPECT_EQ(sets.size(), 1u);
    ASSERT_TRUE(set(shape(SPICE_CURSOR_FLAGS_FROM_CACHE, 7, 0, 0, 0, 0, 0, {})));
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[1].px, sets[0].px);
    ASSERT_TRUE(send(SPICE_MSG_CURSOR_MOVE, Body().u16(uint16_t(-3)).u16(4)));
    EXPECT_EQ(moves.back(), std::make_pair(-3, 4));
    // invalidate one: the cached cursor is gone
    ASSERT_TRUE(send(SPICE_MSG_CURSOR_INVAL_ONE, Body().u64(7)));
    ASSERT_TRUE(set(shape(SPICE_CURSOR_FLAGS_FROM_CACHE, 7, 0, 0, 0, 0, 0, {})));
    EXPECT_EQ(sets.size(), 2u);
    EXPECT_EQ(hides, 2);
    // reset, then init works again
    ASSERT_TRUE(send(SPICE_MSG_CURSOR_RESET, Body()));
    ASSERT_TRUE(init(shape(0, 9, SPICE_CURSOR_TYPE_ALPHA, 1, 1, 0, 0, {1, 2, 3, 4})));
    EXPECT_EQ(sets.size(), 3u);
}

} // namespace
