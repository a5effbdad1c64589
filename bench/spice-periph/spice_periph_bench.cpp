// Opus decode of one 20 ms stereo frame at 48 kHz: through the codec
// wrapper of the playback channel against opus_decode alone, on the same
// packets in the same run.
#include "../bench_ratio.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include <opus/opus.h>

extern "C" {
#include "orva-opus.h"
}

namespace {

constexpr int kRate = 48000, kChannels = 2, kFrame = 960;

const std::vector<std::vector<uint8_t>> &packets()
{
    static std::vector<std::vector<uint8_t>> out;
    if (!out.empty())
        return out;
    int err = 0;
    OpusEncoder *enc = opus_encoder_create(kRate, kChannels, OPUS_APPLICATION_AUDIO, &err);
    std::vector<int16_t> pcm(kFrame * kChannels);
    for (int f = 0; f < 50; f++) {
        for (int i = 0; i < kFrame; i++) {
            double t = (double)(f * kFrame + i) / kRate;
            int16_t v = (int16_t)(8000 * std::sin(2 * M_PI * 440 * t) + 3000 * std::sin(2 * M_PI * 3100 * t));
            pcm[i * 2] = v;
            pcm[i * 2 + 1] = (int16_t)-v;
        }
        uint8_t buf[1500];
        int n = opus_encode(enc, pcm.data(), kFrame, buf, sizeof(buf));
        out.emplace_back(buf, buf + n);
    }
    opus_encoder_destroy(enc);
    return out;
}

void BM_Ours_SndCodecDecode20ms(benchmark::State &state)
{
    const auto &p = packets();
    SndCodec codec = nullptr;
    SndCodecParams params = {3, kChannels, kRate, 0, 0, kFrame};
    snd_codec_create(&codec, &params, SND_CODEC_DECODE);
    std::vector<uint8_t> out(kFrame * kChannels * 2);
    size_t i = 0;
    for (auto _ : state) {
        int len = (int)out.size();
        if (snd_codec_decode(codec, p[i].data(), (int)p[i].size(), out.data(), &len) != SND_CODEC_OK) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        i = (i + 1) % p.size();
    }
    snd_codec_destroy(&codec);
}

void BM_Ref_OpusDecode20ms(benchmark::State &state)
{
    const auto &p = packets();
    int err = 0;
    OpusDecoder *dec = opus_decoder_create(kRate, kChannels, &err);
    std::vector<int16_t> out(kFrame * kChannels);
    size_t i = 0;
    for (auto _ : state) {
        int n = opus_decode(dec, p[i].data(), (opus_int32)p[i].size(), out.data(), kFrame, 0);
        if (n != kFrame) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        i = (i + 1) % p.size();
    }
    opus_decoder_destroy(dec);
}

BENCHMARK(BM_Ours_SndCodecDecode20ms);
BENCHMARK(BM_Ref_OpusDecode20ms);

} // namespace

int main(int argc, char **argv)
{
    return kstv_bench::runWithRatios(argc, argv, {{"BM_Ours_SndCodecDecode20ms", "BM_Ref_OpusDecode20ms"}});
}
