// Input path: a 1 kHz flood of pointer positions handed to the inputs
// wrapper on the GUI thread, as the monitor widget's signal reaches it (a
// direct call under the channel's handle lock; the wrapper wakes the GLib
// loop itself), timed from the hand-over to the message's arrival at a
// loopback SPICE peer, against the same positions given to the library
// directly on the GLib thread (g_main_context_invoke, no Qt slice). The
// reported time is the median latency; p99 is a counter.
//
// Frame hand-over: a full 1920x1080 primary-surface update announced to the
// GUI thread, which reads the whole frame from the library's surface under its
// guard (as a window's paint of the whole area reads it), against memcpy of the
// same 8 MB. The wrapper's image, and the GUI's, must alias the library's
// surface (no copy of the primary). The update starts on the GLib thread from a
// GLib source, as the library's display channel emits its signals there, and
// is timed from there to the frame's reading on the GUI thread: how soon the benchmark's own wake-up of the GLib thread is served
// (a Qt queued call would wait for the next pass of the GLib loop, up to
// 1 ms; under load the scheduler decides) is no part of the hand-over.
#include "../bench_ratio.h"
#include "../bench_spice_link.h"

#include "glibthread.h"
#include "qspicedisplaychannel.h"
#include "qspiceinputschannel.h"
#include "qspicesession.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMutex>
#include <QThread>

#include <netinet/tcp.h>
#include <spice-client.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kEvents = 300;

// The server's inputs channel: every position (x = the event's index) is
// time-stamped on arrival and acknowledged in fours, as a server paces them.
struct PositionSink {
    int listenFd = -1, port = 0, fd = -1;
    std::thread thread;
    std::mutex mutex;
    std::vector<Clock::time_point> arrivals = std::vector<Clock::time_point>(kEvents);
    std::atomic<int> received{0};

    void start()
    {
        listenFd = listenLoopback(&port);
        thread = std::thread([this] {
            fd = accept(listenFd, nullptr, nullptr);
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            spiceAcceptLink(fd);
            uint8_t h[6];
            std::vector<uint8_t> body;
            long count = 0;
            while (recvAll(fd, h, 6)) {
                uint16_t type;
                uint32_t size;
                memcpy(&type, h, 2);
                memcpy(&size, h + 2, 4);
                body.resize(size);
                if (!recvAll(fd, body.data(), size))
                    break;
                if (type == 112 && size >= 8) {
                    uint32_t x;
                    memcpy(&x, body.data(), 4);
                    if (x < (uint32_t)kEvents)
                        arrivals[x] = Clock::now();
                    received++;
                    if (++count % 4 == 0) {
                        uint8_t ack[6] = {111, 0, 0, 0, 0, 0};
                        sendAll(fd, ack, 6);
                    }
                }
            }
        });
    }
    void finish()
    {
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);
        shutdown(listenFd, SHUT_RDWR);
        if (thread.joinable())
            thread.join();
        if (fd >= 0)
            close(fd);
        close(listenFd);
    }
};

struct Latencies {
    double median = 0, p99 = 0;
    int arrived = 0;  // positions that reached the peer (the library may merge a burst)
};

Latencies summarize(const std::vector<Clock::time_point> &sent, const std::vector<Clock::time_point> &arrived)
{
    std::vector<double> us;
    for (size_t i = 0; i < sent.size(); i++)
        if (arrived[i] != Clock::time_point())
            us.push_back(std::chrono::duration<double, std::micro>(arrived[i] - sent[i]).count());
    if (us.empty())
        return {};
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)], int(us.size())};
}

// A session on its GLib thread with the inputs channel linked to the sink.
struct InputsRig {
    PositionSink sink;
    QSpiceSession *session = nullptr;
    GLibThread thread;
    SpiceChannel *channel = nullptr;
    QSpiceInputsChannel *inputs = nullptr;
    QMutex handle;  // as the viewer's channel handle

    bool start()
    {
        sink.start();
        session = new QSpiceSession;
        g_object_set(session->session(), "host", "127.0.0.1", "port", std::to_string(sink.port).c_str(), nullptr);
        session->moveToThread(&thread);
        thread.start();
        QMetaObject::invokeMethod(session, [this] {
            channel = spice_channel_new(session->session(), SPICE_CHANNEL_INPUTS, 0);
            inputs = new QSpiceInputsChannel(channel, session);
            inputs->connectToChannel();
        }, Qt::BlockingQueuedConnection);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        int state = 0;
        while (state != 3 && Clock::now() < deadline) {
            QMetaObject::invokeMethod(session, [&] {
                g_object_get(channel, "channel-type", &state, nullptr);  // keep the object alive-checked
                state = sink.fd >= 0 ? 3 : 0;
            }, Qt::BlockingQueuedConnection);
            QThread::msleep(5);
        }
        QThread::msleep(200);  // the link's last steps
        return state == 3;
    }
    void stop()
    {
        QMetaObject::invokeMethod(session, [this] {
            delete inputs;
            spice_session_disconnect(session->session());
            delete session;
        }, Qt::BlockingQueuedConnection);
        thread.requestInterruption();
        thread.wait();
        sink.finish();
    }
    // One 1 kHz flood; `hand` gives event i to the channel.
    Latencies flood(const std::function<void(int)> &hand)
    {
        sink.received = 0;
        std::fill(sink.arrivals.begin(), sink.arrivals.end(), Clock::time_point());
        std::vector<Clock::time_point> sent(kEvents);
        auto next = Clock::now();
        for (int i = 0; i < kEvents; i++) {
            std::this_thread::sleep_until(next);
            sent[i] = Clock::now();
            hand(i);
            next += std::chrono::milliseconds(1);
        }
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (sink.received < kEvents && Clock::now() < deadline)
            QThread::msleep(1);
        QThread::msleep(50);  // a merged burst ends with its last position
        return summarize(sent, sink.arrivals);
    }
};

// Floods the inputs channel with positions, each handed over by what
// `handFor(rig)` returns, and reports when they reached the server.
template <typename HandFor>
void measurePositions(benchmark::State &state, HandFor handFor)
{
    InputsRig rig;
    if (!rig.start()) {
        state.SkipWithError("inputs channel did not link");
        return;
    }
    Latencies last;
    for (auto _ : state) {
        last = rig.flood(handFor(rig));
        state.SetIterationTime(last.median / 1e6);
    }
    state.counters["median_us"] = last.median;
    state.counters["p99_us"] = last.p99;
    state.counters["arrived"] = last.arrived;
    rig.stop();
}

void BM_Ours_InputsWrapperPosition(benchmark::State &state)
{
    measurePositions(state, [](InputsRig &rig) {
        QSpiceInputsChannel *inputs = rig.inputs;
        QMutex *handle = &rig.handle;
        return [inputs, handle](int i) {
            // as the monitor widget's mouseMoved reaches the wrapper (the
            // viewer holds the channel's handle meanwhile)
            QMutexLocker lock(handle);
            inputs->inputsPosition(i, 0, 0, Qt::NoButton);
        };
    });
}

struct DirectCall {
    SpiceChannel *channel;
    int x;
};

void BM_Ref_LibraryPositionOnGLibThread(benchmark::State &state)
{
    measurePositions(state, [](InputsRig &rig) {
        SpiceChannel *channel = rig.channel;
        return [channel](int i) {
            auto *call = new DirectCall{channel, i};
            g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, [](gpointer p) -> gboolean {
                auto *c = static_cast<DirectCall *>(p);
                spice_inputs_channel_position(SPICE_INPUTS_CHANNEL(c->channel), c->x, 0, 0, 0);
                return G_SOURCE_REMOVE;
            }, call, [](gpointer p) { delete static_cast<DirectCall *>(p); });
        };
    });
}

// ---- frame hand-over --------------------------------------------------------

constexpr int kWidth = 1920, kHeight = 1080;

void BM_Ours_FullFrameToGuiThread(benchmark::State &state)
{
    GLibThread thread;
    auto *session = new QSpiceSession;
    session->moveToThread(&thread);
    thread.start();
    std::vector<uint32_t> surface(size_t(kWidth) * kHeight, 0x00336699);
    SpiceChannel *channel = nullptr;
    QSpiceDisplayChannel *display = nullptr;
    QObject receiver;
    QImage shown;  // as the display model keeps the picture: the library's surface
    PixelGuardPtr guard;
    std::vector<uint32_t> read(surface.size());  // what a paint of the whole area reads
    std::atomic<int> frames{0};
    Clock::time_point arrived;
    QMetaObject::invokeMethod(session, [&] {
        channel = spice_channel_new(session->session(), SPICE_CHANNEL_DISPLAY, 0);
        display = new QSpiceDisplayChannel(channel, session);
        QObject::connect(display, &QSpiceDisplayChannel::primaryImageCreated, &receiver,
                         [&](QImage image, PixelGuardPtr g) {
                             shown = image;
                             guard = g;
                         });
        // the library's own signal, as its display channel emits it
        g_signal_emit_by_name(channel, "display-primary-create", 32, kWidth, kHeight, kWidth * 4, -1,
                              (gpointer)surface.data());
    }, Qt::BlockingQueuedConnection);
    QObject::connect(display, &QSpiceDisplayChannel::displayInvalidate, &receiver, [&](int, int, int w, int) {
        if (w != kWidth)
            return;
        {
            const PixelReadLock pixels(guard);
            if (pixels.readable())
                memcpy(read.data(), shown.constBits(), read.size() * 4);
        }
        arrived = Clock::now();
        frames++;
    });
    while (!guard)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    bool aliases = false;
    QMetaObject::invokeMethod(session, [&] {
        aliases = display->primaryImage() && display->primaryImage()->constBits() ==
                                                 reinterpret_cast<const uchar *>(surface.data());
    }, Qt::BlockingQueuedConnection);
    if (!aliases || shown.constBits() != reinterpret_cast<const uchar *>(surface.data()))
        state.SkipWithError("the primary image is a copy");
    struct Update {
        SpiceChannel *channel;
        QSpiceDisplayChannel *display;
        Clock::time_point started;
    } update{channel, display, {}};
    auto frame = [&] {
        const int before = frames;
        g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer p) -> gboolean {
            auto *u = static_cast<Update *>(p);
            u->started = Clock::now();
            g_signal_emit_by_name(u->channel, "display-invalidate", 0, 0, kWidth, kHeight);
            u->display->refresh();
            return G_SOURCE_REMOVE;
        }, &update, nullptr);
        while (frames == before)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
    };
    // The first frames map their memory, as the reference's buffers were
    // before its loop; the run measures the stream that follows.
    frame();
    frame();
    for (auto _ : state) {
        frame();
        state.SetIterationTime(std::chrono::duration<double>(arrived - update.started).count());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kWidth * kHeight * 4);
    shown = QImage();
    QMetaObject::invokeMethod(session, [&] {
        delete display;
        g_object_unref(channel);
        delete session;
    }, Qt::BlockingQueuedConnection);
    thread.requestInterruption();
    thread.wait();
}

void BM_Ref_MemcpyFullFrame(benchmark::State &state)
{
    std::vector<uint32_t> surface(size_t(kWidth) * kHeight, 0x00336699), copy(surface.size());
    for (auto _ : state) {
        memcpy(copy.data(), surface.data(), surface.size() * 4);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kWidth * kHeight * 4);
}

} // namespace

BENCHMARK(BM_Ours_InputsWrapperPosition)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ref_LibraryPositionOnGLibThread)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ours_FullFrameToGuiThread)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ref_MemcpyFullFrame)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    setenv("QT_NO_GLIB", "1", 1);
    if (!g_getenv("ORVA_BENCH_VERBOSE"))
        g_log_set_writer_func([](GLogLevelFlags, const GLogField *, gsize, gpointer) { return G_LOG_WRITER_HANDLED; },
                              nullptr, nullptr);
    QCoreApplication app(argc, argv);
    return kstv_bench::runWithRatios(
        argc, argv,
        {{"BM_Ours_InputsWrapperPosition/iterations:3/manual_time",
          "BM_Ref_LibraryPositionOnGLibThread/iterations:3/manual_time"},
         {"BM_Ours_FullFrameToGuiThread/manual_time", "BM_Ref_MemcpyFullFrame/real_time"}});
}
