// Video streams decoded by GStreamer: frames encoded at test time with
// GStreamer's own VP8 encoder go through the display channel's stream path
// and must show in the surface close to the encoder's input.
#include <gtest/gtest.h>
#include <testkit/skip.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <cstring>
#include <iostream>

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

// Encodes `count` copies of the frame with the encoder element `encoder`;
// empty when the encoder is not installed.
std::vector<std::vector<uint8_t>> encode(const char *encoder, const std::vector<uint8_t> &frame, int count)
{
    std::vector<std::vector<uint8_t>> out;
    if (!gst_init_check(nullptr, nullptr, nullptr))
        return out;
    GstElementFactory *factory = gst_element_factory_find(encoder);
    if (factory == nullptr)
        return out;
    gst_object_unref(factory);
    std::string desc = "appsrc name=src format=time caps=video/x-raw,format=BGRx,width=" + std::to_string(kWidth) +
                       ",height=" + std::to_string(kHeight) +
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
        GstBuffer *buffer = gst_buffer_new_memdup(frame.data(), frame.size());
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
