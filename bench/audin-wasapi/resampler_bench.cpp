// The microphone resampler (48 kHz stereo to 44.1 kHz stereo, 10 ms blocks)
// against libswresample called directly with the same set-up.
#include "../bench_ratio.h"

#include "audin_wasapi.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <vector>

namespace {

constexpr int kInRate = 48000, kOutRate = 44100, kBlockFrames = 480, kBlocks = 100;

const std::vector<int16_t> &input()
{
    static std::vector<int16_t> samples = [] {
        std::vector<int16_t> s(size_t(kBlockFrames) * kBlocks * 2);
        for (size_t i = 0; i < s.size() / 2; i++)
            s[2 * i] = s[2 * i + 1] = int16_t(9000 * std::sin(2 * M_PI * 440 * double(i) / kInRate));
        return s;
    }();
    return samples;
}

void BM_AudinResampler(benchmark::State &state)
{
    FFmpegPCM16Resampler resampler;
    WasapiWaveFormat in{1, 2, kInRate, kInRate * 4, 4, 16, 0}, out{1, 2, kOutRate, kOutRate * 4, 4, 16, 0};
    auto &samples = input();
    for (auto _ : state) {
        for (int b = 0; b < kBlocks; b++) {
            resampler.initialize(&in, &out);
            unsigned char *o = nullptr;
            unsigned int size = 0;
            resampler.resample(reinterpret_cast<const unsigned char *>(samples.data()) + size_t(b) * kBlockFrames * 4,
                               kBlockFrames * 4, &o, &size);
            benchmark::DoNotOptimize(o);
        }
    }
}

void BM_SwresampleDirect(benchmark::State &state)
{
    AVChannelLayout layout;
    av_channel_layout_default(&layout, 2);
    SwrContext *swr = nullptr;
    swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_S16, kOutRate, &layout, AV_SAMPLE_FMT_S16, kInRate, 0, nullptr);
    swr_init(swr);
    uint8_t *buffer = nullptr;
    av_samples_alloc(&buffer, nullptr, 2, 1024, AV_SAMPLE_FMT_S16, 0);
    auto &samples = input();
    for (auto _ : state) {
        for (int b = 0; b < kBlocks; b++) {
            const uint8_t *in[1] = {reinterpret_cast<const uint8_t *>(samples.data()) + size_t(b) * kBlockFrames * 4};
            uint8_t *out[1] = {buffer};
            benchmark::DoNotOptimize(swr_convert(swr, out, 1024, in, kBlockFrames));
        }
    }
    av_freep(&buffer);
    swr_free(&swr);
    av_channel_layout_uninit(&layout);
}

BENCHMARK(BM_AudinResampler)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SwresampleDirect)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    return kstv_bench::runWithRatios(argc, argv, {{"BM_AudinResampler", "BM_SwresampleDirect"}});
}
