// Throughput of large server messages through a SPICE main channel (link,
// mini header, coroutine reads, parse, handler answering each ping) against a
// plain loopback TCP read of the same byte stream, in one run.
#include "../bench_ratio.h"
#include "../bench_socket.h"
#include "../bench_spice_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>


extern "C" {
#include "spice-session-priv.h"
#include "spice-channel-priv.h"
#include "channel-main.h"
}

namespace {

constexpr size_t kMessages = 32;

std::vector<uint8_t> pingMessages(size_t body)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < kMessages; i++) {
        uint16_t type = 4;
        uint32_t size = (uint32_t)body;
        out.insert(out.end(), (uint8_t *)&type, (uint8_t *)&type + 2);
        out.insert(out.end(), (uint8_t *)&size, (uint8_t *)&size + 4);
        std::vector<uint8_t> b(body, 0x5a);
        uint32_t id = (uint32_t)i;
        memcpy(b.data(), &id, 4);
        memset(b.data() + 4, 0, 8);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// A server that sends `batch` on demand, once per request.
struct Pump {
    int listenFd = -1, port = 0, fd = -1;
    std::thread thread, drain;
    std::mutex m;
    std::condition_variable cv;
    int requests = 0;
    bool stop = false;
    std::vector<uint8_t> batch;

    void request()
    {
        std::lock_guard<std::mutex> l(m);
        requests++;
        cv.notify_all();
    }
    void loop()
    {
        for (;;) {
            std::unique_lock<std::mutex> l(m);
            cv.wait(l, [&] { return requests > 0 || stop; });
            if (stop)
                return;
            requests--;
            l.unlock();
            if (!sendAll(fd, batch.data(), batch.size()))
                return;
        }
    }
    void finish()
    {
        {
            std::lock_guard<std::mutex> l(m);
            stop = true;
            cv.notify_all();
        }
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);
        if (thread.joinable())
            thread.join();
        if (drain.joinable())
            drain.join();
        if (fd >= 0)
            close(fd);
        if (listenFd >= 0)
            close(listenFd);
    }
};

// SPICE side of the pump: link with ticket authentication, then pings.
void spiceServe(Pump *p)
{
    p->fd = accept(p->listenFd, nullptr, nullptr);
    int one = 1;
    setsockopt(p->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    spiceAcceptLink(p->fd);
    // pongs come back; keep reading them
    p->drain = std::thread([p] {
        char buf[65536];
        while (recv(p->fd, buf, sizeof buf, 0) > 0) {
        }
    });
    p->loop();
}

void BM_Ours_ChannelPing(benchmark::State &state)
{
    static bool quiet = false;
    if (!quiet && !g_getenv("ORVA_BENCH_VERBOSE") && (quiet = true))
        g_log_set_writer_func([](GLogLevelFlags, const GLogField *, gsize, gpointer) { return G_LOG_WRITER_HANDLED; },
                              nullptr, nullptr);
    size_t body = (size_t)state.range(0);
    Pump pump;
    pump.batch = pingMessages(body);
    pump.listenFd = listenLoopback(&pump.port);
    pump.thread = std::thread(spiceServe, &pump);

    SpiceSession *session = spice_session_new();
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(pump.port).c_str(), nullptr);
    SpiceChannel *main = nullptr;
    g_signal_connect(session, "channel-new", G_CALLBACK(+[](SpiceSession *, SpiceChannel *c, SpiceChannel **m) {
        *m = c;
    }), &main);
    spice_session_connect(session);
    while (main == nullptr || spice_channel_get_state(main) != SPICE_CHANNEL_STATE_READY)
        g_main_context_iteration(nullptr, TRUE);

    for (auto _ : state) {
        gulong start = 0, now = 0;
        g_object_get(main, "total-read-bytes", &start, nullptr);
        pump.request();
        do {
            g_main_context_iteration(nullptr, TRUE);
            g_object_get(main, "total-read-bytes", &now, nullptr);
        } while (now - start < pump.batch.size());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)pump.batch.size());

    pump.finish();
    bool disconnected = false;
    g_signal_connect_swapped(session, "disconnected", G_CALLBACK(+[](bool *d) { *d = true; }), &disconnected);
    spice_session_disconnect(session);
    for (int i = 0; i < 1000 && !disconnected; i++)
        g_main_context_iteration(nullptr, FALSE);
    g_object_unref(session);
}

void rawServe(Pump *p)
{
    p->fd = accept(p->listenFd, nullptr, nullptr);
    p->loop();
}

void BM_Ref_RawTcp(benchmark::State &state)
{
    size_t body = (size_t)state.range(0);
    Pump pump;
    pump.batch = pingMessages(body);
    pump.listenFd = listenLoopback(&pump.port);
    pump.thread = std::thread(rawServe, &pump);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)pump.port);
    connect(fd, (sockaddr *)&a, sizeof a);
    std::vector<char> buf(256 * 1024);
    for (auto _ : state) {
        pump.request();
        size_t got = 0;
        while (got < pump.batch.size()) {
            ssize_t r = recv(fd, buf.data(), std::min(buf.size(), pump.batch.size() - got), 0);
            if (r <= 0)
                break;
            got += (size_t)r;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)pump.batch.size());
    close(fd);
    pump.finish();
}

// Each size's pair runs back to back, so that the load of a shared machine
// weighs alike on both sides of a ratio.
BENCHMARK(BM_Ours_ChannelPing)->Arg(64 * 1024)->UseRealTime();
BENCHMARK(BM_Ref_RawTcp)->Arg(64 * 1024)->UseRealTime();
BENCHMARK(BM_Ours_ChannelPing)->Arg(1024 * 1024)->UseRealTime();
BENCHMARK(BM_Ref_RawTcp)->Arg(1024 * 1024)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    return kstv_bench::runWithRatios(argc, argv, {{"BM_Ours_ChannelPing/65536/real_time", "BM_Ref_RawTcp/65536/real_time"},
                                                  {"BM_Ours_ChannelPing/1048576/real_time", "BM_Ref_RawTcp/1048576/real_time"}});
}
