// The display channel against QEMU's SPICE server running the QXL guest of
// spice-client/tests/fixtures/qxl-guest:
// - connect to the first "display-invalidate" covering the whole primary
//   surface, against the 300 ms that a viewer may take to show the screen;
// - a recorded display session (every message of the guest's scenes)
//   replayed through the display channel and its canvas, against copying
//   the area the session touched with memcpy.
// KSTV_DISPLAY_SESSION_OUT=file saves the recorded session, and
// KSTV_DISPLAY_SESSION_IN=file replays a saved one instead of starting QEMU
// (recorded-session.bin beside this file is one of 81 messages), so that a
// profile of the replay runs on the same messages each time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_ratio.h"
#include "session_support.h"

extern "C" {
#include "spice-client.h"
#include "channel-display-priv.h"
#include "spice-channel-replay.h"
}

using namespace session_test;

namespace {

struct Recorded {
    uint16_t type;
    std::vector<uint8_t> body;
};

// One QEMU with the guest's scenes drawn, shared by the benchmarks.
struct Peer {
    std::unique_ptr<QemuSpice> qemu;
    std::vector<Recorded> session;  // the display messages of one connection
    long touched = 0;               // pixels invalidated by them
    bool ok = false;
};

struct Conn {
    SpiceSession *session = nullptr;
    SpiceChannel *display = nullptr;
    bool fullScreen = false;
    int invalidates = 0;
    long touched = 0;
    std::vector<Recorded> *record = nullptr;
};

void onInvalidate(SpiceChannel *, int x, int y, int w, int h, Conn *c)
{
    c->invalidates++;
    c->touched += long(w) * h;
    if (x <= 0 && y <= 0 && x + w >= 640 && y + h >= 480)
        c->fullScreen = true;
}

void record(guint16 type, const guint8 *body, guint32 size, gpointer data)
{
    static_cast<std::vector<Recorded> *>(data)->push_back({type, std::vector<uint8_t>(body, body + size)});
}

void onChannelNew(SpiceSession *, SpiceChannel *channel, Conn *c)
{
    if (!SPICE_IS_DISPLAY_CHANNEL(channel))
        return;
    c->display = channel;
    g_signal_connect(channel, "display-invalidate", G_CALLBACK(onInvalidate), c);
    if (c->record)
        display_channel_set_recorder(SPICE_DISPLAY_CHANNEL(channel), record, c->record);
}

bool connect(Conn &c, int port)
{
    c.session = spice_session_new();
    g_signal_connect(c.session, "channel-new", G_CALLBACK(onChannelNew), &c);
    g_object_set(c.session, "host", "127.0.0.1", "port", std::to_string(port).c_str(), nullptr);
    return spice_session_connect(c.session);
}

// Sends one QMP command on a fresh connection (the bench needs only "cont").
bool qmpCont(const std::string &socketPath)
{
    std::string out;
    std::string script = "import socket,sys,json\n"
                         "s=socket.socket(socket.AF_UNIX)\n"
                         "s.connect(sys.argv[1]); f=s.makefile('rw')\n"
                         "f.readline()\n"
                         "for c in ('qmp_capabilities','cont'):\n"
                         "  f.write(json.dumps({'execute':c})+'\\n'); f.flush()\n"
                         "  while 'return' not in f.readline(): pass\n";
    return testkit::runProgram({"python3", "-c", script, socketPath}, &out, std::chrono::seconds(30)) == 0;
}

// A recorded session in a file, so that a profile of the replay can be run
// again on the same messages: the touched pixels, then each message as its
// type, its size and its body (little-endian on this machine).
void saveSession(const Peer &p, const char *path)
{
    FILE *f = std::fopen(path, "wb");
    if (f == nullptr)
        return;
    int64_t touched = p.touched;
    std::fwrite(&touched, sizeof touched, 1, f);
    for (const Recorded &m : p.session) {
        uint32_t size = uint32_t(m.body.size());
        std::fwrite(&m.type, sizeof m.type, 1, f);
        std::fwrite(&size, sizeof size, 1, f);
        std::fwrite(m.body.data(), 1, size, f);
    }
    std::fclose(f);
}

bool loadSession(Peer &p, const char *path)
{
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr)
        return false;
    int64_t touched = 0;
    bool ok = std::fread(&touched, sizeof touched, 1, f) == 1;
    p.touched = long(touched);
    Recorded m;
    uint32_t size = 0;
    while (ok && std::fread(&m.type, sizeof m.type, 1, f) == 1) {
        ok = std::fread(&size, sizeof size, 1, f) == 1 && size <= (64u << 20);
        m.body.resize(ok ? size : 0);
        ok = ok && std::fread(m.body.data(), 1, size, f) == size;
        if (ok)
            p.session.push_back(m);
    }
    std::fclose(f);
    return ok && !p.session.empty();
}

Peer &peer()
{
    static Peer p;
    static bool started = false;
    if (started)
        return p;
    started = true;
    // KSTV_DISPLAY_SESSION_IN replays a saved session instead of QEMU's
    if (const char *in = std::getenv("KSTV_DISPLAY_SESSION_IN")) {
        p.ok = loadSession(p, in);
        return p;
    }
    QemuSpice::Options o;
    o.kernel = testkit::binaryDir() + "/qxl-guest/qxl-guest.elf";
    p.qemu = std::make_unique<QemuSpice>(o);
    if (!p.qemu->ok())
        return p;
    // the first connection watches the guest draw its scenes and records them
    Conn c;
    c.record = &p.session;
    if (!connect(c, p.qemu->port()) || !runLoopUntil([&] { return c.display != nullptr; }, std::chrono::seconds(30)))
        return p;
    runLoopUntil([&] { return spice_session_has_channel_type(c.session, SPICE_CHANNEL_CURSOR); },
                 std::chrono::seconds(30));
    runLoopFor(std::chrono::milliseconds(500));
    if (!qmpCont(p.qemu->qmpSocket()))
        return p;
    p.ok = runLoopUntil([&] { return testkit::readFile(p.qemu->serialFile()).find("done\n") != std::string::npos; },
                        std::chrono::seconds(90));
    runLoopFor(std::chrono::milliseconds(500));
    p.touched = c.touched;
    disconnectAndUnref(c.session);
    if (const char *out = std::getenv("KSTV_DISPLAY_SESSION_OUT"); out != nullptr && p.ok)
        saveSession(p, out);
    return p;
}

void BM_ConnectToFullScreen(benchmark::State &state)
{
    Peer &p = peer();
    if (!p.ok || !p.qemu) {
        state.SkipWithError("QEMU with the QXL guest did not start");
        return;
    }
    for (auto _ : state) {
        Conn c;
        auto t0 = std::chrono::steady_clock::now();
        if (!connect(c, p.qemu->port()) ||
            !runLoopUntil([&] { return c.fullScreen; }, std::chrono::seconds(20))) {
            state.SkipWithError("no full-screen invalidate");
            disconnectAndUnref(c.session);
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        disconnectAndUnref(c.session);
    }
}

// The budget: a viewer shows the screen within 300 ms of connecting.
void BM_Budget300ms(benchmark::State &state)
{
    for (auto _ : state)
        state.SetIterationTime(0.300);
}

void BM_ReplaySession(benchmark::State &state)
{
    Peer &p = peer();
    // The session's text in 8-bit glyphs draws with a warning each time: the
    // library still emits it, but it goes to no terminal, as the other
    // benchmarks of the library do with their logs (ORVA_BENCH_VERBOSE keeps
    // them), so the replay is not timed writing lines to standard error.
    static bool quiet = false;
    if (!quiet && !g_getenv("ORVA_BENCH_VERBOSE") && (quiet = true))
        g_log_set_writer_func([](GLogLevelFlags, const GLogField *, gsize, gpointer) { return G_LOG_WRITER_HANDLED; },
                              nullptr, nullptr);
    if (!p.ok || p.session.empty()) {
        state.SkipWithError("no recorded session");
        return;
    }
    SpiceSession *session = spice_session_new();
    SpiceChannel *display = spice_channel_new(session, SPICE_CHANNEL_DISPLAY, 0);
    spice_channel_replay_prepare(display, FALSE, nullptr, 0);
    for (auto _ : state) {
        for (const Recorded &m : p.session)
            spice_channel_replay_msg(display, m.type, m.body.data(), guint32(m.body.size()));
        state.PauseTiming();
        g_ptr_array_unref(spice_channel_replay_take_sent(display));
        state.ResumeTiming();
    }
    state.counters["messages"] = double(p.session.size());
    state.counters["sessions/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    spice_channel_destroy(display);
    g_object_unref(session);
}

// KSTV_DISPLAY_REPLAY_BY_MESSAGE=N: after the benchmarks, replays the
// session N more times and prints each message's mean time, to see where
// the replay spends it.
void replayByMessage(const Peer &p, int rounds)
{
    SpiceSession *session = spice_session_new();
    SpiceChannel *display = spice_channel_new(session, SPICE_CHANNEL_DISPLAY, 0);
    spice_channel_replay_prepare(display, FALSE, nullptr, 0);
    std::vector<double> ns(p.session.size());
    for (int r = 0; r < rounds; r++) {
        for (size_t i = 0; i < p.session.size(); i++) {
            const Recorded &m = p.session[i];
            auto t0 = std::chrono::steady_clock::now();
            spice_channel_replay_msg(display, m.type, m.body.data(), guint32(m.body.size()));
            ns[i] += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        }
        g_ptr_array_unref(spice_channel_replay_take_sent(display));
    }
    double total = 0;
    for (double v : ns)
        total += v;
    for (size_t i = 0; i < ns.size(); i++)
        std::printf("message %3zu type %3u %6zu bytes %9.2f us %5.1f%%\n", i, p.session[i].type,
                    p.session[i].body.size(), ns[i] / rounds / 1000, 100 * ns[i] / total);
    std::printf("session %.1f us\n", total / rounds / 1000);
    spice_channel_destroy(display);
    g_object_unref(session);
}

void BM_MemcpyTouchedArea(benchmark::State &state)
{
    Peer &p = peer();
    size_t bytes = size_t(std::max(p.touched, 1L)) * 4;
    std::vector<uint8_t> a(bytes, 1), b(bytes);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

BENCHMARK(BM_ConnectToFullScreen)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Budget300ms)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaySession)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyTouchedArea)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    int ret = kstv_bench::runWithRatios(argc, argv,
                                        {{"BM_ConnectToFullScreen/iterations:5/manual_time",
                                          "BM_Budget300ms/iterations:1/manual_time"},
                                         {"BM_ReplaySession", "BM_MemcpyTouchedArea"}});
    if (const char *rounds = std::getenv("KSTV_DISPLAY_REPLAY_BY_MESSAGE"); rounds != nullptr && peer().ok)
        replayByMessage(peer(), std::max(1, std::atoi(rounds)));
    peer().qemu.reset();
    return ret;
}
