// Pointer motion events per second through the inputs channel (linked to a
// small in-process server that acknowledges every fourth message, as SPICE
// servers do) against the same 16-byte messages written to a raw loopback
// socket. Opus decode of one 20 ms stereo frame at 48 kHz: through the codec
// wrapper of the playback channel against opus_decode alone, on the same
// packets in the same run. Shared-memory ring throughput (client to
// server, on-data delivery on the server's thread) against a plain memcpy
// hand-over between two threads through a mutex-guarded buffer.
#include "../bench_ratio.h"
#include "../bench_socket.h"
#include "../bench_spice_link.h"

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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include "spice-session-priv.h"
#include "spice-channel-priv.h"
#include "channel-inputs.h"
#include "orva-opus.h"
#include "shm-transport.h"
}

namespace {

// Server side: optionally the SPICE link with ticket authentication, then
// mini-header messages; the dx of every motion is added up, and with `ack`
// every fourth motion is acknowledged.
struct MotionSink {
    int listenFd = -1, port = 0, fd = -1;
    bool spice = false;
    std::atomic<long> dx{0};
    std::thread thread;

    void serve()
    {
        fd = accept(listenFd, nullptr, nullptr);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (spice) {
            spiceAcceptLink(fd);
        }
        long motions = 0;
        uint8_t h[6];
        std::vector<uint8_t> body;
        while (recvAll(fd, h, 6)) {
            uint16_t type;
            uint32_t size;
            memcpy(&type, h, 2);
            memcpy(&size, h + 2, 4);
            body.resize(size);
            if (!recvAll(fd, body.data(), size))
                break;
            if (type == 111 && size >= 8) {
                int32_t d;
                memcpy(&d, body.data(), 4);
                dx += d;
                if (spice && ++motions % 4 == 0) {
                    uint8_t ack[6] = {111, 0, 0, 0, 0, 0};
                    sendAll(fd, ack, 6);
                }
            }
        }
    }
    void start(bool withSpice)
    {
        spice = withSpice;
        listenFd = listenLoopback(&port);
        thread = std::thread([this] { serve(); });
    }
    void finish()
    {
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);
        if (thread.joinable())
            thread.join();
        if (fd >= 0)
            close(fd);
        close(listenFd);
    }
};

// One motion per iteration, from the call to its bytes arriving at the
// peer, on both sides: with a burst the channel merges the motions its
// peer has not acknowledged yet into fewer messages, so ours would send
// less than the reference and the ratio would compare different work.
constexpr int kMotions = 1;

void BM_Ours_InputsMotion(benchmark::State &state)
{
    static bool quiet = false;
    if (!quiet && !g_getenv("ORVA_BENCH_VERBOSE") && (quiet = true))
        g_log_set_writer_func([](GLogLevelFlags, const GLogField *, gsize, gpointer) { return G_LOG_WRITER_HANDLED; },
                              nullptr, nullptr);
    MotionSink sink;
    sink.start(true);
    SpiceSession *session = spice_session_new();
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(sink.port).c_str(), nullptr);
    SpiceChannel *channel = spice_channel_new(session, SPICE_CHANNEL_INPUTS, 0);
    spice_channel_connect(channel);
    while (spice_channel_get_state(channel) != SPICE_CHANNEL_STATE_READY)
        g_main_context_iteration(nullptr, TRUE);
    long target = 0;
    for (auto _ : state) {
        target += kMotions;
        for (int i = 0; i < kMotions; i++)
            spice_inputs_channel_motion(SPICE_INPUTS_CHANNEL(channel), 1, 0, 0);
        gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        while (sink.dx < target && g_get_monotonic_time() < deadline)
            g_main_context_iteration(nullptr, FALSE);
        if (sink.dx < target) {
            fprintf(stderr, "stalled: dx %ld of %ld\n", (long)sink.dx, target);
            state.SkipWithError("motion stalled");
            break;
        }
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kMotions);
    spice_session_disconnect(session);
    for (int i = 0; i < 100; i++)
        g_main_context_iteration(nullptr, FALSE);
    sink.finish();
    g_object_unref(session);
}

void BM_Ref_RawSocketMotion(benchmark::State &state)
{
    MotionSink sink;
    sink.start(false);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)sink.port);
    connect(fd, (sockaddr *)&a, sizeof a);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint8_t msg[16] = {111, 0, 10, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    long target = 0;
    for (auto _ : state) {
        target += kMotions;
        for (int i = 0; i < kMotions; i++)
            sendAll(fd, msg, sizeof msg);
        while (sink.dx < target)
            std::this_thread::yield();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kMotions);
    shutdown(fd, SHUT_RDWR);
    close(fd);
    sink.finish();
}

BENCHMARK(BM_Ours_InputsMotion)->UseRealTime();
BENCHMARK(BM_Ref_RawSocketMotion)->UseRealTime();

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
    return kstv_bench::runWithRatios(argc, argv, {{"BM_Ours_InputsMotion/real_time", "BM_Ref_RawSocketMotion/real_time"},
                                                  {"BM_Ours_SndCodecDecode20ms", "BM_Ref_OpusDecode20ms"},
                                                  {"BM_Ours_ShmRing/real_time", "BM_Ref_MemcpyThreads/real_time"}});
}
