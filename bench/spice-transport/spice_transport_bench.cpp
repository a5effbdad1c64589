// File copy to the guest (task, agent framing, token flow, main channel
// writes) against reading the same file and writing it to a raw loopback
// TCP socket; and the file-copy shaper's achieved rate, on a simulated link
// with a fake clock, against the ideal time at the rate it was set to.
#include "../bench_ratio.h"
#include "../bench_socket.h"
#include "../bench_spice_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <glib/gstdio.h>

extern "C" {
#include "shaper.h"
#include "spice-session-priv.h"
#include "spice-channel-priv.h"
#include "channel-main.h"
}

namespace {

constexpr size_t kFileSize = 8 * 1024 * 1024;

std::string tempFile()
{
    gchar *path = nullptr;
    int fd = g_file_open_tmp("orva-xfer-bench-XXXXXX", &path, nullptr);
    std::vector<char> data(kFileSize);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 2654435761u >> 13);
    write(fd, data.data(), data.size());
    close(fd);
    std::string p = path;
    g_free(path);
    return p;
}

void sendMsg(int fd, uint16_t type, const void *body, uint32_t size)
{
    uint8_t h[6];
    memcpy(h, &type, 2);
    memcpy(h + 2, &size, 4);
    sendAll(fd, h, 6);
    sendAll(fd, body, size);
}

void sendAgent(int fd, uint32_t type, const void *payload, uint32_t size)
{
    std::vector<uint8_t> m(20 + size);
    uint32_t proto = 1;
    memcpy(m.data(), &proto, 4);
    memcpy(m.data() + 4, &type, 4);
    memset(m.data() + 8, 0, 8);
    memcpy(m.data() + 16, &size, 4);
    memcpy(m.data() + 20, payload, size);
    sendMsg(fd, 109, m.data(), (uint32_t)m.size());
}

// A SPICE server whose agent takes every file copied to it.
void agentServe(int listenFd, std::atomic<bool> *stop)
{
    int fd = accept(listenFd, nullptr, nullptr);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    spiceAcceptLink(fd);

    uint32_t init[8] = {1, 1, 3, 1, 1, 64, 0, 64u << 20};  // agent connected, 64 tokens
    sendMsg(fd, 103, init, sizeof init);
    uint32_t announce[2] = {1, (1u << 1) | (1u << 5)};
    sendAgent(fd, 6, announce, sizeof announce);

    std::vector<uint8_t> stream;
    std::vector<uint8_t> msg;
    // The server reads what the socket holds at once, as a real server
    // does, so that its own reads weigh little in the measure.
    std::vector<uint8_t> in(256 * 1024);
    size_t inStart = 0, inEnd = 0;
    auto take = [&](void *out, size_t n) {
        while (inEnd - inStart < n) {
            if (inStart > 0) {
                memmove(in.data(), in.data() + inStart, inEnd - inStart);
                inEnd -= inStart;
                inStart = 0;
            }
            if (in.size() - inEnd < n)
                in.resize(inEnd + n);
            ssize_t r = recv(fd, in.data() + inEnd, in.size() - inEnd, 0);
            if (r <= 0)
                return false;
            inEnd += (size_t)r;
        }
        memcpy(out, in.data() + inStart, n);
        inStart += n;
        return true;
    };
    uint64_t expected = 0, got = 0;
    while (!stop->load()) {
        uint8_t h[6];
        if (!take(h, 6))
            break;
        uint16_t type;
        uint32_t n;
        memcpy(&type, h, 2);
        memcpy(&n, h + 2, 4);
        msg.resize(n);
        if (!take(msg.data(), n))
            break;
        if (type != 107)
            continue;
        uint32_t token = 1;
        sendMsg(fd, 110, &token, 4);
        stream.insert(stream.end(), msg.begin(), msg.end());
        size_t pos = 0;
        while (stream.size() - pos >= 20) {
            uint32_t atype, asize;
            memcpy(&atype, stream.data() + pos + 4, 4);
            memcpy(&asize, stream.data() + pos + 16, 4);
            if (stream.size() - pos < 20 + (size_t)asize)
                break;
            const uint8_t *p = stream.data() + pos + 20;
            uint32_t id;
            memcpy(&id, p, 4);
            if (atype == 10) {
                const char *text = (const char *)p + 4;
                const char *s = strstr(text, "size=");
                expected = s ? g_ascii_strtoull(s + 5, nullptr, 10) : 0;
                got = 0;
                uint32_t status[2] = {id, 0};
                sendAgent(fd, 11, status, sizeof status);
            } else if (atype == 12) {
                uint64_t len;
                memcpy(&len, p + 4, 8);
                got += len;
                if (got >= expected) {
                    uint32_t status[2] = {id, 3};
                    sendAgent(fd, 11, status, sizeof status);
                }
            }
            pos += 20 + asize;
        }
        stream.erase(stream.begin(), stream.begin() + (long)pos);
    }
    close(fd);
}

void BM_Ours_FileCopy(benchmark::State &state)
{
    static bool quiet = false;
    if (!quiet && !g_getenv("ORVA_BENCH_VERBOSE") && (quiet = true))
        g_log_set_writer_func([](GLogLevelFlags, const GLogField *, gsize, gpointer) { return G_LOG_WRITER_HANDLED; },
                              nullptr, nullptr);
    std::string path = tempFile();
    int port = 0;
    int listenFd = listenLoopback(&port);
    std::atomic<bool> stop{false};
    std::thread server(agentServe, listenFd, &stop);

    SpiceSession *session = spice_session_new();
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(port).c_str(), nullptr);
    SpiceChannel *main = nullptr;
    g_signal_connect(session, "channel-new", G_CALLBACK(+[](SpiceSession *, SpiceChannel *c, SpiceChannel **m) {
        if (SPICE_IS_MAIN_CHANNEL(c))
            *m = c;
    }), &main);
    spice_session_connect(session);
    while (main == nullptr || !spice_main_channel_agent_test_capability(SPICE_MAIN_CHANNEL(main), 1))
        g_main_context_iteration(nullptr, TRUE);

    GFile *file = g_file_new_for_path(path.c_str());
    GFile *files[] = {file, nullptr};
    bool failed = false;
    for (auto _ : state) {
        struct Done {
            bool done = false, ok = false;
        } d;
        spice_main_channel_file_copy_async(SPICE_MAIN_CHANNEL(main), files, G_FILE_COPY_NONE, nullptr, nullptr,
                                           nullptr, +[](GObject *s, GAsyncResult *r, gpointer p) {
            auto *d = static_cast<Done *>(p);
            d->ok = spice_main_channel_file_copy_finish(SPICE_MAIN_CHANNEL(s), r, nullptr);
            d->done = true;
        }, &d);
        while (!d.done)
            g_main_context_iteration(nullptr, TRUE);
        failed |= !d.ok;
    }
    if (failed)
        state.SkipWithError("a file copy failed");
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kFileSize);

    g_object_unref(file);
    stop = true;
    bool disconnected = false;
    g_signal_connect_swapped(session, "disconnected", G_CALLBACK(+[](bool *d) { *d = true; }), &disconnected);
    spice_session_disconnect(session);
    for (int i = 0; i < 1000 && !disconnected; i++)
        g_main_context_iteration(nullptr, FALSE);
    g_object_unref(session);
    server.join();
    close(listenFd);
    g_unlink(path.c_str());
}

// The same file read in 64 KiB blocks and written to loopback TCP, the
// receiver acknowledging the whole file with one byte.
void BM_Ref_RawTcpFile(benchmark::State &state)
{
    std::string path = tempFile();
    int port = 0;
    int listenFd = listenLoopback(&port);
    std::thread server([listenFd] {
        int fd = accept(listenFd, nullptr, nullptr);
        std::vector<char> buf(256 * 1024);
        size_t got = 0;
        for (;;) {
            ssize_t r = recv(fd, buf.data(), buf.size(), 0);
            if (r <= 0)
                break;
            got += (size_t)r;
            while (got >= kFileSize) {
                got -= kFileSize;
                char ack = 1;
                sendAll(fd, &ack, 1);
            }
        }
        close(fd);
    });
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    connect(fd, (sockaddr *)&a, sizeof a);
    std::vector<char> block(64 * 1024);
    for (auto _ : state) {
        FILE *f = fopen(path.c_str(), "rb");
        size_t n;
        while ((n = fread(block.data(), 1, block.size(), f)) > 0)
            sendAll(fd, block.data(), n);
        fclose(f);
        char ack;
        recvAll(fd, &ack, 1);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kFileSize);
    close(fd);
    server.join();
    close(listenFd);
    g_unlink(path.c_str());
}

int64_t simulatedNow = 0;
int64_t simulatedClock() { return simulatedNow; }

// Sends 64 MiB of 64 KiB chunks through the shaper on a simulated 100 MB/s
// link and reports the simulated time; the reference reports the time the
// bytes take at exactly the set rate.
constexpr uint64_t kShapedBytes = 64ull << 20;

void BM_Ours_ShaperRate(benchmark::State &state)
{
    const int target = (int)state.range(0);
    shaper_set_clock(simulatedClock);
    for (auto _ : state) {
        ShaperData data;
        init_shaper_data(&data);
        data.target_speed = target;
        double clock = 1e6;
        const double start = clock;
        for (uint64_t sent = 0; sent < kShapedBytes; sent += 65536) {
            clock += 65536 / 100000.0;  // ms on the link
            simulatedNow = (int64_t)clock;
            shaper(&data, shaper_regulator, shaper_method, 65536);
            clock += shaper_take_delay(&data) / 1000.0;
        }
        state.SetIterationTime((clock - start) / 1000.0);
    }
    shaper_set_clock(nullptr);
}

void BM_Ref_SetRate(benchmark::State &state)
{
    const double target = (double)state.range(0);
    for (auto _ : state)
        state.SetIterationTime(kShapedBytes / target);
}

BENCHMARK(BM_Ours_FileCopy)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ref_RawTcpFile)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_ShaperRate)->Arg(1 << 20)->Arg(4 << 20)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ref_SetRate)->Arg(1 << 20)->Arg(4 << 20)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return kstv_bench::runWithRatios(argc, argv,
                                     {{"BM_Ours_FileCopy/real_time", "BM_Ref_RawTcpFile/real_time"},
                                      {"BM_Ours_ShaperRate/1048576/iterations:1/manual_time",
                                       "BM_Ref_SetRate/1048576/iterations:1/manual_time"},
                                      {"BM_Ours_ShaperRate/4194304/iterations:1/manual_time",
                                       "BM_Ref_SetRate/4194304/iterations:1/manual_time"}});
}
