// Theora encoding of 1280x720 frames: the video library's encoder against
// GStreamer's theoraenc with the same settings (4:2:2 input, quality 53,
// speed level 0, a key frame at least every 64 frames), one core each.
#include "../bench_ratio.h"

#include "theora_encoder.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kWidth = 1280, kHeight = 720, kFrames = 30;

// Moving gradients with some texture, packed YUY2.
const std::vector<std::vector<uint8_t>> &yuy2Frames()
{
    static std::vector<std::vector<uint8_t>> frames = [] {
        std::vector<std::vector<uint8_t>> out(kFrames, std::vector<uint8_t>(size_t(kWidth) * kHeight * 2));
        for (int f = 0; f < kFrames; f++)
            for (int y = 0; y < kHeight; y++)
                for (int x = 0; x < kWidth; x += 2) {
                    uint8_t *p = &out[f][(size_t(y) * kWidth + x) * 2];
                    p[0] = uint8_t((x + y + 3 * f) ^ (y * 7));
                    p[1] = uint8_t(128 + ((x / 8 + f) % 40));
                    p[2] = uint8_t((x + 1 + y + 3 * f) ^ (y * 7));
                    p[3] = uint8_t(128 - ((y / 8 + f) % 40));
                }
        return out;
    }();
    return frames;
}

// The same pictures as planar 4:2:2 (Y42B) for theoraenc.
const std::vector<std::vector<uint8_t>> &planarFrames()
{
    static std::vector<std::vector<uint8_t>> frames = [] {
        std::vector<std::vector<uint8_t>> out;
        for (auto &src : yuy2Frames()) {
            std::vector<uint8_t> p(size_t(kWidth) * kHeight * 2);
            uint8_t *Y = p.data(), *U = Y + kWidth * kHeight, *V = U + kWidth * kHeight / 2;
            for (size_t i = 0; i < size_t(kWidth) * kHeight / 2; i++) {
                Y[2 * i] = src[4 * i];
                U[i] = src[4 * i + 1];
                Y[2 * i + 1] = src[4 * i + 2];
                V[i] = src[4 * i + 3];
            }
            out.push_back(std::move(p));
        }
        return out;
    }();
    return frames;
}

int discard(void *, void *block, size_t size)
{
    std::free(block);
    return (int)size;
}

void BM_VdiTheoraEncode720p(benchmark::State &state)
{
    auto &frames = yuy2Frames();
    for (auto _ : state) {
        vdi_encode_params params{};
        int dummy = 0;
        init_encode_params(&params, kWidth, kHeight, 30, VDI_FORMAT_YUY2, &dummy, discard);
        encode_headers(&params);
        for (auto &f : frames)
            encode_frame(&params, f.data(), f.size(), nullptr);
        clear_encode_params(&params);
    }
    state.counters["fps"] = benchmark::Counter(double(kFrames) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_GstTheoraenc720p(benchmark::State &state)
{
    gst_init(nullptr, nullptr);
    auto &frames = planarFrames();
    for (auto _ : state) {
        GstElement *pipeline = gst_parse_launch(
            "appsrc name=src format=time caps=video/x-raw,format=Y42B,width=1280,height=720,framerate=30/1 "
            "! theoraenc quality=53 speed-level=0 keyframe-force=64 drop-frames=false ! oggmux ! fakesink sync=false",
            nullptr);
        GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        for (int i = 0; i < kFrames; i++) {
            GstBuffer *b = gst_buffer_new_memdup(frames[i].data(), frames[i].size());
            GST_BUFFER_PTS(b) = gst_util_uint64_scale(i, GST_SECOND, 30);
            GST_BUFFER_DURATION(b) = gst_util_uint64_scale(1, GST_SECOND, 30);
            gst_app_src_push_buffer(GST_APP_SRC(src), b);
        }
        gst_app_src_end_of_stream(GST_APP_SRC(src));
        GstBus *bus = gst_element_get_bus(pipeline);
        GstMessage *m = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                                   GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        if (m)
            gst_message_unref(m);
        gst_object_unref(bus);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(src);
        gst_object_unref(pipeline);
    }
    state.counters["fps"] = benchmark::Counter(double(kFrames) * state.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_VdiTheoraEncode720p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_GstTheoraenc720p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

} // namespace

int main(int argc, char **argv)
{
    return kstv_bench::runWithRatios(argc, argv, {{"BM_VdiTheoraEncode720p/min_time:3.000/real_time",
                                                   "BM_GstTheoraenc720p/min_time:3.000/real_time"}});
}
