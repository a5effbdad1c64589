// Video streams decoded by GStreamer: frames encoded at test time with
// GStreamer's own VP8 encoder go through the display channel's stream path
// and must show in the surface close to the encoder's input; a server that
// stamps its frames far ahead finds them held within the channel's bound.
#include <gtest/gtest.h>
#include <testkit/sanitizer_reports.h>
#include <testkit/skip.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>

#include "session_support.h"

extern "C" {
#include "spice-client.h"
#include "channel-display-priv.h"
#include "spice-channel-replay.h"
#include "spice-session-priv.h"
}

using namespace session_test;

namespace {

constexpr int kWidth = 64, kHeight = 48;

std::vector<uint8_t> testFrame()
{
    std::vector<uint8_t> bgrx(size_t(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++) {
            uint8_t *p = &bgrx[(size_t(y) * kWidth + x) * 4];
            p[0] = uint8_t(x * 3), p[1] = uint8_t(y * 4), p[2] = uint8_t(200 - x - y), p[3] = 0;
        }
    return bgrx;
}

// Encodes `count` copies of the BGRx frame of width x height with the
// encoder element `encoder`; empty when the encoder is not installed.
std::vector<std::vector<uint8_t>> encodeFrames(const char *encoder, const std::vector<std::vector<uint8_t>> &frames,
                                               int width, int height);

std::vector<std::vector<uint8_t>> encode(const char *encoder, const std::vector<uint8_t> &frame, int count,
                                         int width = kWidth, int height = kHeight)
{
    return encodeFrames(encoder, std::vector<std::vector<uint8_t>>(size_t(count), frame), width, height);
}

// Encodes the BGRx frames of width x height in their order.
std::vector<std::vector<uint8_t>> encodeFrames(const char *encoder, const std::vector<std::vector<uint8_t>> &frames,
                                               int width, int height)
{
    const int count = int(frames.size());
    std::vector<std::vector<uint8_t>> out;
    if (!gst_init_check(nullptr, nullptr, nullptr))
        return out;
    GstElementFactory *factory = gst_element_factory_find(encoder);
    if (factory == nullptr)
        return out;
    gst_object_unref(factory);
    std::string desc = "appsrc name=src format=time caps=video/x-raw,format=BGRx,width=" + std::to_string(width) +
                       ",height=" + std::to_string(height) +
                       ",framerate=30/1 ! videoconvert ! " + encoder +
                       " deadline=1 end-usage=cq cq-level=4 min-quantizer=0 max-quantizer=8 ! appsink name=sink sync=false";
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(desc.c_str(), &error);
    if (pipeline == nullptr) {
        g_clear_error(&error);
        return out;
    }
    GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    for (int i = 0; i < count; i++) {
        GstBuffer *buffer = gst_buffer_new_memdup(frames[size_t(i)].data(), frames[size_t(i)].size());
        GST_BUFFER_PTS(buffer) = GST_SECOND * i / 30;
        GST_BUFFER_DURATION(buffer) = GST_SECOND / 30;
        gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    for (;;) {
        GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
        if (sample == nullptr)
            break;
        GstMapInfo map;
        GstBuffer *buffer = gst_sample_get_buffer(sample);
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            out.emplace_back(map.data, map.data + map.size);
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return out;
}

struct Body {
    std::vector<uint8_t> b;
    Body &u8(uint32_t v) { b.push_back(uint8_t(v)); return *this; }
    Body &u16(uint32_t v) { return u8(v).u8(v >> 8); }
    Body &u32(uint32_t v) { return u16(v).u16(v >> 16); }
    Body &u64(uint64_t v) { return u32(uint32_t(v)).u32(uint32_t(v >> 32)); }
    Body &bytes(const std::vector<uint8_t> &d) { b.insert(b.end(), d.begin(), d.end()); return *this; }
};

TEST(DisplayGst, Vp8StreamShowsTheEncodedFrames)
{
    std::vector<uint8_t> frame = testFrame();
    std::vector<std::vector<uint8_t>> encoded = encode("vp8enc", frame, 6);
    if (encoded.empty())
        TESTKIT_SKIP_MISSING_TOOL() << "GStreamer's vp8enc is not installed";
    ASSERT_TRUE(gstvideo_has_codec(SPICE_VIDEO_CODEC_TYPE_VP8));

    SpiceSession *session = newCapturedSession();
    SpiceChannel *channel = spice_channel_new(session, SPICE_CHANNEL_DISPLAY, 0);
    ASSERT_NE(channel, nullptr);
    guint32 caps = 1u << SPICE_DISPLAY_CAP_STREAM_REPORT;
    spice_channel_replay_prepare(channel, FALSE, &caps, 1);
    int shown = 0;
    g_signal_connect(channel, "display-invalidate",
                     G_CALLBACK(+[](SpiceChannel *, int x, int y, int w, int h, int *n) {
                         if (x == 16 && y == 8 && w == kWidth && h == kHeight)
                             (*n)++;
                     }), &shown);
    auto send = [&](uint16_t type, const Body &body) {
        return spice_channel_replay_msg(channel, type, body.b.data(), guint32(body.b.size()));
    };
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_SURFACE_CREATE, Body().u32(0).u32(128).u32(96).u32(32).u32(1)));
    // stream of codec VP8, top-down rows, at (16, 8)
    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_CREATE, Body().u32(0).u32(0).u8(SPICE_STREAM_FLAGS_TOP_DOWN)
                                                          .u8(SPICE_VIDEO_CODEC_TYPE_VP8).u64(0)
                                                          .u32(kWidth).u32(kHeight).u32(kWidth).u32(kHeight)
                                                          .u32(8).u32(16).u32(8 + kHeight).u32(16 + kWidth).u8(0)));
    ASSERT_NE(SPICE_DISPLAY_CHANNEL(channel)->priv->streams[0], nullptr);
    spice_session_set_mm_time(session, 5000, g_get_monotonic_time());
    guint32 now = spice_session_get_mm_time(session, g_get_monotonic_time());
    for (size_t i = 0; i < encoded.size(); i++)
        ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_DATA,
                         Body().u32(0).u32(now + 50 + 33 * guint32(i)).u32(guint32(encoded[i].size())).bytes(encoded[i])));
    // every frame is shown, or dropped as too late on a loaded machine
    DisplayStream *st = SPICE_DISPLAY_CHANNEL(channel)->priv->streams[0];
    bool allShown = runLoopUntil([&] {
        return shown >= 1 && shown + g_atomic_int_get(&st->num_drops_on_playback) >= int(encoded.size());
    }, std::chrono::seconds(20));
    if (!allShown)
        for (const std::string &line : LogCapture::lines())
            if (line.find("test cap") == std::string::npos)
                std::cerr << line << "\n";
    ASSERT_TRUE(allShown) << shown << " of " << encoded.size() << " frames shown";

    SpiceDisplayPrimary p;
    ASSERT_TRUE(spice_display_channel_get_primary(channel, 0, &p));
    long total = 0;
    int worst = 0;
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++) {
            const uint8_t *got = p.data + size_t(8 + y) * p.stride + size_t(16 + x) * 4;
            const uint8_t *want = &frame[(size_t(y) * kWidth + x) * 4];
            for (int c = 0; c < 3; c++) {
                int d = std::abs(int(got[c]) - int(want[c]));
                total += d;
                worst = std::max(worst, d);
            }
        }
    double mean = double(total) / (kWidth * kHeight * 3);
    EXPECT_LT(mean, 4.0);
    EXPECT_LT(worst, 48);
    // outside the stream nothing changed
    EXPECT_EQ(*reinterpret_cast<const uint32_t *>(p.data + size_t(7) * p.stride + 16 * 4), 0u);

    ASSERT_TRUE(send(SPICE_MSG_DISPLAY_STREAM_DESTROY, Body().u32(0)));
    spice_channel_destroy(channel);
    g_object_unref(session);
}

} // namespace

namespace {

// A frame of BGRx noise: each frame of a stream of it is large.
std::vector<uint8_t> noiseFrame(int width, int height)
{
    std::mt19937 random(7);
    std::vector<uint8_t> bgrx(size_t(width) * height * 4);
    for (uint8_t &b : bgrx)
        b = uint8_t(random());
    return bgrx;
}

// Smooth colours a VP8 stream keeps close.
std::vector<uint8_t> gradientFrame(int width, int height)
{
    std::vector<uint8_t> bgrx(size_t(width) * height * 4);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            uint8_t *p = &bgrx[(size_t(y) * width + x) * 4];
            p[0] = uint8_t(x * 255 / width), p[1] = uint8_t(y * 255 / height), p[2] = uint8_t(160), p[3] = 0;
        }
    return bgrx;
}

struct AheadCase {
    const char *name;
    const char *scenario;
    bool ahead;  // frames stamped an hour ahead, then the stream's time goes back
};

class GstFramesAhead : public ::testing::TestWithParam<AheadCase> {};

// The scripted server streams VP8 over its primary. Stamped an hour ahead,
// four times the channel's bound of frames would fill the memory: the
// frames waiting for the pipeline and those inside it stay within
// DISPLAY_STREAM_QUEUE_BYTES, the oldest waiting go, said at the 1st, 2nd,
// 4th... drop; a frame stamped on time after them (the stream's time went
// back) lets go of them all and shows, and the session goes on. The
// ordinary server's frames come on time: each shows, nothing is dropped for
// room and nothing is left held.
TEST_P(GstFramesAhead, FramesWaitingForTheirTimeStayWithinTheChannelsBound)
{
    const AheadCase &c = GetParam();
    constexpr int kSide[2] = {640, 480};
    const std::vector<uint8_t> gradient = gradientFrame(kSide[0], kSide[1]);
    std::vector<std::vector<uint8_t>> noise = encode("vp8enc", noiseFrame(kSide[0], kSide[1]), 1, kSide[0], kSide[1]);
    std::vector<std::vector<uint8_t>> ordinary = encode("vp8enc", gradient, 6, kSide[0], kSide[1]);
    if (noise.empty() || ordinary.empty())
        TESTKIT_SKIP_MISSING_TOOL() << "GStreamer's vp8enc is not installed";
    ASSERT_TRUE(gstvideo_has_codec(SPICE_VIDEO_CODEC_TYPE_VP8));
    ASSERT_EQ(ordinary.size(), 6u);

    testkit::TempDir dir("orva-gst-frames");
    {
        std::ofstream out(dir.file("frames.bin"), std::ios::binary);
        for (const auto *f : {&noise[0], &ordinary[0], &ordinary[1], &ordinary[2], &ordinary[3], &ordinary[4],
                              &ordinary[5]}) {
            const uint32_t n = uint32_t(f->size());
            out.write(reinterpret_cast<const char *>(&n), 4);
            out.write(reinterpret_cast<const char *>(f->data()), std::streamsize(f->size()));
        }
        ASSERT_TRUE(out.good());
    }
    // each frame ahead costs its data and its record: four bounds of them
    const guint64 each = noise[0].size() + DISPLAY_FRAME_RECORD_BYTES;
    const unsigned count = unsigned(4 * guint64(DISPLAY_STREAM_QUEUE_BYTES) / each);
    const long before = residentKiB();
    ScriptedServer server(c.scenario, {"--linger", "60", "--video-frames", dir.file("frames.bin"), "--primary-size",
                                       std::to_string(kSide[0]) + "x" + std::to_string(kSide[1]), "--count",
                                       std::to_string(count)});
    ASSERT_TRUE(server.ok()) << server.log();
    SpiceSession *session = newCapturedSession();
    struct Seen {
        SpiceChannel *display = nullptr;
        int shown = 0;
        bool flooded = false;  // the ping after the frames ahead came
        guint64 held = 0;      // the channel's bytes then
        unsigned drops = 0;    // and its drops for room
        long dropLines = 0;
    } seen;
    g_signal_connect(session, "channel-new", G_CALLBACK(+[](SpiceSession *, SpiceChannel *channel, Seen *s) {
        if (!SPICE_IS_DISPLAY_CHANNEL(channel))
            return;
        s->display = channel;
        display_channel_set_recorder(SPICE_DISPLAY_CHANNEL(channel), [](guint16 type, const guint8 *body,
                                                                         guint32 size, gpointer data) {
            auto *s = static_cast<Seen *>(data);
            if (type != SPICE_MSG_PING || size < 4 || body[0] != 89 || s->flooded)
                return;
            // every frame before the ping has been handled
            SpiceDisplayChannelPrivate *c = SPICE_DISPLAY_CHANNEL(s->display)->priv;
            s->flooded = true;
            s->held = c->queued_frame_bytes;
            s->drops = c->queue_drops;
            s->dropLines = LogCapture::count("dropped so far");
        }, s);
        g_signal_connect(channel, "display-invalidate",
                         G_CALLBACK(+[](SpiceChannel *, gint x, gint y, gint w, gint h, Seen *s) {
            s->shown += x == 0 && y == 0 && w == 640 && h == 480;
        }), s);
    }), &seen);
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(server.port()).c_str(), nullptr);
    ASSERT_TRUE(spice_session_connect(session));

    auto answered = [&](int type, const std::string &id) {
        return server.report().find("\"channel_type\": " + std::to_string(type) +
                                    ", \"type\": 3, \"size\": 12, \"body\": \"" + id) != std::string::npos;
    };
    // 256 MiB of frames take a while in the sanitizer tree
    EXPECT_TRUE(runLoopUntil([&] { return answered(2, "5a000000"); }, std::chrono::seconds(240)))
        << "the display channel did not answer\n" << server.log() << server.report();
    EXPECT_TRUE(runLoopUntil([&] { return answered(1, "4d000000"); })) << server.log();
    ASSERT_NE(seen.display, nullptr);
    SpiceDisplayChannelPrivate *priv = SPICE_DISPLAY_CHANNEL(seen.display)->priv;

    if (c.ahead) {
        ASSERT_TRUE(seen.flooded);
        std::cerr << count << " frames of " << each << " bytes sent ahead: " << seen.held << " bytes held, "
                  << seen.drops << " dropped\n";
        // full to within one frame, and no further
        EXPECT_LE(seen.held, guint64(DISPLAY_STREAM_QUEUE_BYTES));
        EXPECT_GT(seen.held + each, guint64(DISPLAY_STREAM_QUEUE_BYTES));
        EXPECT_EQ(seen.held % each, 0u);
        EXPECT_EQ(seen.drops, count - unsigned(seen.held / each));
        long lines = 0;
        for (unsigned n = 1; n <= seen.drops; n *= 2)
            lines++;
        EXPECT_EQ(seen.dropLines, lines);
        EXPECT_EQ(LogCapture::count("the oldest is dropped"), lines);
        // the frames went through the memory a bound at a time (before the
        // bound, the 256 MiB sent stayed: 534 MiB more); in the sanitizer
        // tree the freed frames also stay in AddressSanitizer's quarantine,
        // 256 MiB by default
        const long quarantineKiB = testkit::kAddressSanitizer ? 256 * 1024 : 0;
        EXPECT_LT(residentKiB() - before, long(DISPLAY_STREAM_QUEUE_BYTES / 1024) + 128 * 1024 + quarantineKiB)
            << "KiB";
    }
    // the frames on time show (or, on a loaded machine, are dropped as
    // late), two seconds after they were sent: within a minute; then the
    // stream holds nothing
    const int onTime = c.ahead ? 1 : 6;
    DisplayStream *st = priv->nstreams > 0 ? priv->streams[0] : nullptr;
    ASSERT_NE(st, nullptr);
    EXPECT_TRUE(runLoopUntil([&] {
        return seen.shown >= 1 && seen.shown + g_atomic_int_get(&st->num_drops_on_playback) -
                                      int(priv->queue_drops) >= onTime &&
               priv->queued_frame_bytes == 0;
    }, std::chrono::seconds(60))) << seen.shown << " shown, " << priv->queued_frame_bytes << " bytes held";
    EXPECT_EQ(priv->queue_drops, seen.drops);

    SpiceDisplayPrimary p;
    ASSERT_TRUE(spice_display_channel_get_primary(seen.display, 0, &p));
    long total = 0;
    for (int y = 0; y < kSide[1]; y++)
        for (int x = 0; x < kSide[0]; x++) {
            const uint8_t *got = p.data + size_t(y) * p.stride + size_t(x) * 4;
            const uint8_t *want = &gradient[(size_t(y) * kSide[0] + x) * 4];
            for (int k = 0; k < 3; k++)
                total += std::abs(int(got[k]) - int(want[k]));
        }
    EXPECT_LT(double(total) / (kSide[0] * kSide[1] * 3), 4.0) << "the frame on time is not what was shown";

    // no other warning: the drops' lines only
    long warnings = 0;
    for (const std::string &line : LogCapture::lines())
        warnings += line.rfind("WARNING", 0) == 0 || line.rfind("CRITICAL", 0) == 0;
    EXPECT_EQ(warnings, seen.dropLines);
    if (HasFailure())
        for (const std::string &line : LogCapture::lines())
            if (line.rfind("DEBUG", 0) != 0)
                std::cerr << line << "\n";
    disconnectAndUnref(session);
}

INSTANTIATE_TEST_SUITE_P(Servers, GstFramesAhead, ::testing::Values(
    AheadCase{"OnTime", "display-gst-ordinary", false},
    AheadCase{"AnHourAhead", "display-gst-ahead", true}),
    [](const auto &info) { return std::string(info.param.name); });

// Small frames, each sent alone and read by the channel before the next comes,
// all waiting for their time (an hour ahead), then lists of four such frames,
// each list alone: each frame or list lies in a read-ahead chunk of its own,
// and a frame kept there (or in its list) would cost the whole chunk (256 KiB)
// where the stream's queue counts its own bytes. They cost their own size: the chunks
// alive stay those the channels read into. Then the frames on time, also
// sent one by one, let go of those waiting and show, whole and in order.
TEST(GstFramesOneByOne, SmallFramesWaitingForTheirTimeCostTheirOwnSize)
{
    constexpr int kSide[2] = {320, 240};
    // six pictures told apart by their red, 40 + 30 k
    std::vector<std::vector<uint8_t>> pictures;
    for (int k = 0; k < 6; k++) {
        pictures.push_back(gradientFrame(kSide[0], kSide[1]));
        for (size_t at = 2; at < pictures.back().size(); at += 4)
            pictures.back()[at] = uint8_t(40 + 30 * k);
    }
    std::vector<std::vector<uint8_t>> ordinary = encodeFrames("vp8enc", pictures, kSide[0], kSide[1]);
    if (ordinary.empty())
        TESTKIT_SKIP_MISSING_TOOL() << "GStreamer's vp8enc is not installed";
    ASSERT_TRUE(gstvideo_has_codec(SPICE_VIDEO_CODEC_TYPE_VP8));
    ASSERT_EQ(ordinary.size(), 6u);
    // the key frame is what waits: far smaller than a chunk
    ASSERT_LT(ordinary[0].size() * 4, size_t(READ_AHEAD_CAPACITY));

    testkit::TempDir dir("orva-gst-one-by-one");
    {
        std::ofstream out(dir.file("frames.bin"), std::ios::binary);
        for (const std::vector<uint8_t> &f : ordinary) {
            const uint32_t n = uint32_t(f.size());
            out.write(reinterpret_cast<const char *>(&n), 4);
            out.write(reinterpret_cast<const char *>(f.data()), std::streamsize(f.size()));
        }
        ASSERT_TRUE(out.good());
    }
    // 200 frames and 20 lists of 4: 55 MiB of chunks if each kept its own,
    // far within the stream queue's bound by their own size
    constexpr unsigned kCount = 200, kInLists = 20 * 4;
    const guint64 each = ordinary[0].size() + DISPLAY_FRAME_RECORD_BYTES;
    ASSERT_LT((kCount + kInLists) * each, guint64(DISPLAY_STREAM_QUEUE_BYTES));
    ScriptedServer server("display-gst-one-by-one",
                          {"--linger", "60", "--video-frames", dir.file("frames.bin"), "--primary-size",
                           std::to_string(kSide[0]) + "x" + std::to_string(kSide[1]), "--count",
                           std::to_string(kCount)});
    ASSERT_TRUE(server.ok()) << server.log();
    SpiceSession *session = newCapturedSession();
    struct Seen {
        SpiceChannel *display = nullptr;
        const std::vector<std::vector<uint8_t>> *pictures = nullptr;
        std::vector<std::pair<int, double>> shown;  // each picture shown: its index and mean difference
        bool waited = false;         // the ping after the frames ahead came
        guint64 held = 0;            // the channel's frame bytes then
        guint chunks = 0;            // and the read-ahead chunks alive
        unsigned drops = 0;
    } seen;
    seen.pictures = &pictures;
    g_signal_connect(session, "channel-new", G_CALLBACK(+[](SpiceSession *, SpiceChannel *channel, Seen *s) {
        if (!SPICE_IS_DISPLAY_CHANNEL(channel))
            return;
        s->display = channel;
        display_channel_set_recorder(SPICE_DISPLAY_CHANNEL(channel), [](guint16 type, const guint8 *body,
                                                                         guint32 size, gpointer data) {
            auto *s = static_cast<Seen *>(data);
            const guint8 id89[4] = {89, 0, 0, 0};
            if (type != SPICE_MSG_PING || size < 4 || memcmp(body, id89, 4) != 0 || s->waited)
                return;
            // every frame ahead has been handled and waits
            SpiceDisplayChannelPrivate *c = SPICE_DISPLAY_CHANNEL(s->display)->priv;
            s->waited = true;
            s->held = c->queued_frame_bytes;
            s->drops = c->queue_drops;
            s->chunks = spice_read_chunks_alive();
        }, s);
        g_signal_connect(channel, "display-invalidate",
                         G_CALLBACK(+[](SpiceChannel *channel, gint x, gint y, gint w, gint h, Seen *s) {
            // (the fill of the primary before the stream is no frame)
            if (x != 0 || y != 0 || w != 320 || h != 240 || !s->waited)
                return;
            SpiceDisplayPrimary p;
            if (!spice_display_channel_get_primary(channel, 0, &p))
                return;
            const int red = p.data[size_t(120) * p.stride + 160 * 4 + 2];
            const int k = std::clamp((red - 40 + 15) / 30, 0, 5);
            const std::vector<uint8_t> &want = (*s->pictures)[size_t(k)];
            long total = 0;
            for (int y = 0; y < 240; y++)
                for (int x = 0; x < 320; x++)
                    for (int c = 0; c < 3; c++)
                        total += std::abs(int(p.data[size_t(y) * p.stride + size_t(x) * 4 + size_t(c)]) -
                                          int(want[(size_t(y) * 320 + size_t(x)) * 4 + size_t(c)]));
            s->shown.emplace_back(k, double(total) / (320 * 240 * 3));
        }), s);
    }), &seen);
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(server.port()).c_str(), nullptr);
    ASSERT_TRUE(spice_session_connect(session));

    auto answered = [&](const std::string &id) {
        return server.report().find("\"channel_type\": 2, \"type\": 3, \"size\": 12, \"body\": \"" + id) !=
               std::string::npos;
    };
    // one round trip a frame, some hundred in the sanitizer tree on a busy machine
    EXPECT_TRUE(runLoopUntil([&] { return answered("5a000000"); }, std::chrono::seconds(240)))
        << "the display channel did not answer\n" << server.log() << server.report();
    ASSERT_TRUE(seen.waited) << server.log();
    std::cerr << kCount + kInLists << " frames of " << each << " bytes waiting: " << seen.held << " bytes held, "
              << seen.chunks << " read-ahead chunks alive\n";
    EXPECT_EQ(seen.held, (kCount + kInLists) * each);
    EXPECT_EQ(seen.drops, 0u);
    // the chunks the session's channels (main, display) read into, and one
    // each they may have just left while a message parsed there is handled:
    // no chunk a frame
    EXPECT_LE(seen.chunks, 4u) << "KiB held in chunks: " << seen.chunks * (READ_AHEAD_CAPACITY / 1024);

    // the frames on time show (or, on a loaded machine, are dropped as late)
    // two seconds after they were sent: within a minute; then nothing is held
    SpiceDisplayChannelPrivate *priv = SPICE_DISPLAY_CHANNEL(seen.display)->priv;
    DisplayStream *st = priv->nstreams > 0 ? priv->streams[0] : nullptr;
    ASSERT_NE(st, nullptr);
    EXPECT_TRUE(runLoopUntil([&] {
        return !seen.shown.empty() &&
               int(seen.shown.size()) + g_atomic_int_get(&st->num_drops_on_playback) >= 6 &&
               priv->queued_frame_bytes == 0;
    }, std::chrono::seconds(60))) << seen.shown.size() << " shown, " << priv->queued_frame_bytes << " bytes held";

    std::cerr << "pictures shown:";
    for (const auto &shown : seen.shown)
        std::cerr << " " << shown.first;
    std::cerr << "\n";
    // each picture shown whole (close to the encoder's input) and in order
    // (the first may show twice: a copy ahead let go of inside the pipeline)
    for (size_t i = 0; i < seen.shown.size(); i++) {
        EXPECT_LT(seen.shown[i].second, 4.0) << "picture " << seen.shown[i].first << " shown " << i << "th";
        EXPECT_TRUE(i == 0 || seen.shown[i].first > seen.shown[i - 1].first ||
                    (seen.shown[i].first == 0 && seen.shown[i - 1].first == 0))
            << "picture " << seen.shown[i].first << " after " << seen.shown[i - 1].first;
    }
    long warnings = 0;
    for (const std::string &line : LogCapture::lines())
        warnings += line.rfind("WARNING", 0) == 0 || line.rfind("CRITICAL", 0) == 0;
    EXPECT_EQ(warnings, 0);
    if (HasFailure())
        for (const std::string &line : LogCapture::lines())
            if (line.rfind("DEBUG", 0) != 0)
                std::cerr << line << "\n";
    disconnectAndUnref(session);
}

} // namespace
