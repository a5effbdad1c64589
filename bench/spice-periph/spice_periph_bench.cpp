// Opus decode of one 20 ms stereo frame at 48 kHz: through the codec
// wrapper of the playback channel against opus_decode alone, on the same
// packets in the same run. Shared-memory ring throughput (client to
// server, on-data delivery on the server's thread) against a plain memcpy
// hand-over between two threads through a mutex-guarded buffer.
#include "../bench_ratio.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opus/opus.h>

extern "C" {
#include "orva-opus.h"
#include "shm-transport.h"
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

constexpr size_t kRing = 64 * 1024;      // bytes per direction
constexpr size_t kBlock = 16 * 1024;     // bytes per send
constexpr size_t kBatch = 8 * 1024 * 1024;  // bytes per iteration

struct ShmSink {
    std::atomic<size_t> received{0};
    std::atomic<int> connected{0};
};

void BM_Ours_ShmRing(benchmark::State &state)
{
    ShmSink sink;
    char *name = shm_make_private_name("/orva_bench_");
    ShmEndpoint sep = {};
    sep.name = name;
    sep.size = (uint32_t)(SHM_HEADER_SIZE + 2 * kRing);
    sep.read_chunk = 65535;
    sep.user = &sink;
    sep.on_data = +[](void *u, ShmThread *, const uint8_t *, size_t n) { ((ShmSink *)u)->received += n; };
    ShmEndpoint cep = sep;
    cep.retry_interval = 1000;
    cep.on_data = nullptr;
    cep.on_data_available = +[](void *, ShmThread *, uint32_t) { return 0; };
    cep.on_connected = +[](void *u, ShmThread *) { ((ShmSink *)u)->connected = 1; return 0; };
    ShmThread *srv = shm_srv_start(&sep);
    ShmThread *cli = srv != nullptr ? shm_cli_connect(&cep) : nullptr;
    while (cli != nullptr && !sink.connected)
        std::this_thread::yield();
    std::vector<uint8_t> block(kBlock, 0x5a);
    for (auto _ : state) {
        size_t target = sink.received + kBatch, sent = 0;
        while (sent < kBatch) {
            int n = shm_send(cli, block.data(), std::min(kBlock, kBatch - sent));
            if (n > 0)
                sent += (size_t)n;
            else
                std::this_thread::yield();
        }
        while (sink.received < target)
            std::this_thread::yield();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBatch);
    shm_close(cli);
    shm_srv_stop(srv);
    free(name);
}

// Reference: the same bytes copied into a buffer of the ring's size by one
// thread and out of it by another, under a mutex with a condition variable.
void BM_Ref_MemcpyThreads(benchmark::State &state)
{
    std::vector<uint8_t> ring(kRing), out(kBlock);
    std::mutex m;
    std::condition_variable cv;
    size_t fill = 0;
    std::atomic<bool> stop{false};
    std::atomic<size_t> received{0};
    std::thread reader([&] {
        std::unique_lock<std::mutex> l(m);
        while (!stop) {
            cv.wait(l, [&] { return fill > 0 || stop; });
            if (fill > 0) {
                size_t n = std::min(fill, out.size());
                memcpy(out.data(), ring.data(), n);
                memmove(ring.data(), ring.data() + n, fill - n);
                fill -= n;
                received += n;
                cv.notify_all();
            }
        }
    });
    std::vector<uint8_t> block(kBlock, 0x5a);
    for (auto _ : state) {
        size_t target = received + kBatch, sent = 0;
        while (sent < kBatch) {
            std::unique_lock<std::mutex> l(m);
            cv.wait(l, [&] { return fill < ring.size(); });
            size_t n = std::min({kBlock, kBatch - sent, ring.size() - fill});
            memcpy(ring.data() + fill, block.data(), n);
            fill += n;
            sent += n;
            cv.notify_all();
        }
        while (received < target)
            std::this_thread::yield();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBatch);
    {
        std::lock_guard<std::mutex> l(m);
        stop = true;
    }
    cv.notify_all();
    reader.join();
}

BENCHMARK(BM_Ours_ShmRing)->UseRealTime();
BENCHMARK(BM_Ref_MemcpyThreads)->UseRealTime();
BENCHMARK(BM_Ours_SndCodecDecode20ms);
BENCHMARK(BM_Ref_OpusDecode20ms);

} // namespace

int main(int argc, char **argv)
{
    return kstv_bench::runWithRatios(argc, argv, {{"BM_Ours_SndCodecDecode20ms", "BM_Ref_OpusDecode20ms"},
                                                  {"BM_Ours_ShmRing/real_time", "BM_Ref_MemcpyThreads/real_time"}});
}
