// Throughput of one connection through the viewer's own proxy and websockify
// to a TCP sink, against raw loopback TCP and against pane-proxy on the same
// path, in the same run.
//
//   raw:        client -> TCP sink
//   in-viewer:  client -> WSProxy (own thread) -> websockify -> TCP sink
//   pane-proxy: client -> pane-proxy -> websockify -> TCP sink
#include <benchmark/benchmark.h>

#include "wsproxy/wsproxy.h"

#include "bench_ratio.h"
#include <liblog/log.h>
#include "tunnel_peers.h"

#include <QCoreApplication>
#include <QThread>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

using namespace tunnel_peers;
using namespace std::chrono_literals;

namespace {

const size_t kBlock = 16u * 1024 * 1024;

struct Setup {
    TcpTarget rawSink{TcpTarget::Kind::Discard};
    std::unique_ptr<Websockify> websockify;
    testkit::TempDir dir{"kstv-bench-viewer-wsproxy"};
    std::unique_ptr<testkit::ChildProcess> paneProxy;
    QThread thread;
    WSProxy *proxy = nullptr;
    int viewerProxyPort = 0, paneProxyPort = 0;
    bool ok = false;

    Setup()
    {
        websockify.reset(new Websockify({{"sink", rawSink.port()}}));
        if (!websockify->ok()) {
            std::fprintf(stderr, "bench_viewer_wsproxy: websockify did not start\n");
            return;
        }
        proxy = new WSProxy(WSProxy::kHalfCloseTimeoutMs);
        proxy->setProxyWs(QString::fromStdString(websockify->url("sink")));
        // Each benchmark run opens a connection of its own; the WebSocket is
        // kept for the next one (closing it with the first connection would
        // leave no gateway connection until a renewal).
        proxy->setWsBehaviorOnCloseTcpEndpoint(false);
        proxy->setPortRange(quint16(testkit::freeLoopbackPort()), 65535);
        proxy->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, proxy, &QObject::deleteLater);
        thread.start();
        WSProxy::Error error = WSProxy::StartError;
        QMetaObject::invokeMethod(proxy, "startPaneProxy", Qt::BlockingQueuedConnection,
                                  Q_RETURN_ARG(WSProxy::Error, error));
        if (error == WSProxy::NoError)
            viewerProxyPort = proxy->getListeningPort();

        paneProxyPort = testkit::freeLoopbackPort();
        testkit::writeFile(dir.file("bench.ini"), "[sink]\nlisten = 127.0.0.1:" + std::to_string(paneProxyPort) +
                                                      "\nproxy = " + websockify->url("sink") + "\n");
        testkit::ChildProcess::Options options;
        options.env["KSTV_USER_APPDATA"] = dir.path();
        paneProxy.reset(new testkit::ChildProcess({KSTV_PANE_PROXY, "-c", dir.file("bench.ini"), "sleep", "3600"},
                                                  options));
        ok = viewerProxyPort != 0 && testkit::waitForPort(paneProxyPort);
        if (!ok)
            std::fprintf(stderr, "bench_viewer_wsproxy: the proxies did not start\n");
    }
    ~Setup()
    {
        thread.quit();
        thread.wait();
    }
};

Setup &setup()
{
    static Setup s;
    return s;
}

// Sends kBlock bytes per iteration and waits until the sink has counted them.
void throughput(benchmark::State &state, int port)
{
    if (!setup().ok || port == 0) {
        state.SkipWithError("peers not running");
        return;
    }
    int fd = connectLoopback(port);
    if (fd < 0) {
        state.SkipWithError("cannot connect");
        return;
    }
    const std::string block = randomBytes(kBlock, 11);
    TcpTarget &sink = setup().rawSink;
    uint64_t target = sink.received();
    auto sendBlock = [&] {
        target += kBlock;
        if (!sendAll(fd, block.data(), block.size(), 120s))
            return false;
        auto deadline = std::chrono::steady_clock::now() + 120s;
        while (sink.received() < target && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return sink.received() >= target;
    };
    // Untimed: the WebSocket handshake and the growth of the socket buffers.
    for (int i = 0; i < 2; i++)
        sendBlock();
    for (auto _ : state) {
        if (!sendBlock()) {
            state.SkipWithError("send failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlock));
    ::close(fd);
}

void BM_RawTcpThroughput(benchmark::State &state)
{
    throughput(state, setup().rawSink.port());
}
void BM_InViewerProxyWebsockifyThroughput(benchmark::State &state)
{
    throughput(state, setup().viewerProxyPort);
}
void BM_PaneProxyWebsockifyThroughput(benchmark::State &state)
{
    throughput(state, setup().paneProxyPort);
}

BENCHMARK(BM_RawTcpThroughput)->UseRealTime()->MinTime(0.3);
BENCHMARK(BM_InViewerProxyWebsockifyThroughput)->UseRealTime()->MinTime(0.3);
BENCHMARK(BM_PaneProxyWebsockifyThroughput)->UseRealTime()->MinTime(0.3);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (getenv("KSTV_BENCH_LOG")) {
        log_params params;
        get_default_log_params(&params);
        params.path = getenv("KSTV_BENCH_LOG");
        params.level = -1;
        init_logger(&params);
    }
    return kstv_bench::runWithRatios(
        argc, argv,
        {{"BM_InViewerProxyWebsockifyThroughput/min_time:0.300/real_time", "BM_RawTcpThroughput/min_time:0.300/real_time"},
         {"BM_InViewerProxyWebsockifyThroughput/min_time:0.300/real_time",
          "BM_PaneProxyWebsockifyThroughput/min_time:0.300/real_time"}});
}
