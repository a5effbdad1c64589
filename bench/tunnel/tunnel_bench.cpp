// Throughput and round-trip latency of one connection through pane-proxy,
// against raw loopback TCP in the same run.
//
//   raw:        client -> TCP sink / TCP echo
//   pane-proxy: client -> pane-proxy -> minimal WebSocket sink (header parse,
//               word-wide unmask, count): the tunnel's own cost
//   lws:        client -> pane-proxy -> libwebsockets gateway (counts or echoes);
//               its server unmasks byte by byte, which limits the throughput
//   websockify: client -> pane-proxy -> websockify -> TCP sink (for comparison)
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "bench_ratio.h"
#include "minimal_gateway.h"
#include "native_gateway.h"
#include "tunnel_peers.h"

using namespace tunnel_peers;
using namespace std::chrono_literals;

namespace {

const size_t kBlock = 16u * 1024 * 1024;
const size_t kMessage = 64;

struct Setup {
    TcpTarget rawSink{TcpTarget::Kind::Discard};
    TcpTarget rawEcho{TcpTarget::Kind::Echo};
    NativeGateway gateway;
    MinimalGatewaySink minimal;
    std::unique_ptr<Websockify> websockify;
    testkit::TempDir dir{"kstv-bench-tunnel"};
    std::unique_ptr<testkit::ChildProcess> proxy;
    int sinkPort = 0, echoPort = 0, websockifyPort = 0, minimalPort = 0;
    bool ok = false;

    Setup()
    {
        sinkPort = testkit::freeLoopbackPort();
        echoPort = testkit::freeLoopbackPort();
        minimalPort = testkit::freeLoopbackPort();
        std::string ini = "[minimal]\nlisten = 127.0.0.1:" + std::to_string(minimalPort) + "\nproxy = " +
                          minimal.url() + "\n[sink]\nlisten = 127.0.0.1:" + std::to_string(sinkPort) + "\nproxy = " +
                          gateway.url("/sink") + "\n[echo]\nlisten = 127.0.0.1:" + std::to_string(echoPort) +
                          "\nproxy = " + gateway.url("/echo") + "\n";
        if (!testkit::findProgram("websockify").empty()) {
            websockify.reset(new Websockify({{"sink", rawSink.port()}}));
            if (websockify->ok()) {
                websockifyPort = testkit::freeLoopbackPort();
                ini += "[websockify]\nlisten = 127.0.0.1:" + std::to_string(websockifyPort) + "\nproxy = " +
                       websockify->url("sink") + "\n";
            }
        }
        testkit::writeFile(dir.file("bench.ini"), ini);
        testkit::ChildProcess::Options options;
        options.env["KSTV_USER_APPDATA"] = dir.path();
        proxy.reset(new testkit::ChildProcess({KSTV_PANE_PROXY, "-c", dir.file("bench.ini"), "sleep", "3600"},
                                              options));
        ok = gateway.ok() && testkit::waitForPort(sinkPort) && testkit::waitForPort(echoPort) &&
             testkit::waitForPort(minimalPort) &&
             (websockifyPort == 0 || testkit::waitForPort(websockifyPort));
        if (!ok)
            std::fprintf(stderr, "bench_tunnel: the peers did not start\n");
    }
};

Setup &setup()
{
    static Setup s;
    return s;
}

// Sends kBlock bytes per iteration and waits until the far end has counted
// them, so the figure is end to end.
template <typename Counter>
void throughput(benchmark::State &state, int port, Counter counted)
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
    uint64_t target = counted();
    auto sendBlock = [&] {
        target += kBlock;
        if (!sendAll(fd, block.data(), block.size(), 120s))
            return false;
        auto deadline = std::chrono::steady_clock::now() + 120s;
        while (counted() < target && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return counted() >= target;
    };
    // Untimed: the WebSocket handshake, the first page faults and the
    // growth of the socket buffers.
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

void roundTrip(benchmark::State &state, int port)
{
    if (!setup().ok) {
        state.SkipWithError("peers not running");
        return;
    }
    int fd = connectLoopback(port);
    const std::string message(kMessage, 'm');
    std::string back;
    // Untimed: the WebSocket handshake.
    for (int i = 0; i < 10; i++) {
        if (!sendAll(fd, message.data(), message.size(), 20s) || !recvExact(fd, &back, message.size(), 20s))
            break;
    }
    for (auto _ : state) {
        if (!sendAll(fd, message.data(), message.size(), 20s) || !recvExact(fd, &back, message.size(), 20s)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    ::close(fd);
}

void BM_RawTcpThroughput(benchmark::State &state)
{
    throughput(state, setup().rawSink.port(), [] { return setup().rawSink.received(); });
}
void BM_PaneProxyThroughput(benchmark::State &state)
{
    throughput(state, setup().minimalPort, [] { return setup().minimal.received(); });
}
void BM_PaneProxyLwsGatewayThroughput(benchmark::State &state)
{
    throughput(state, setup().sinkPort, [] { return setup().gateway.received(); });
}
void BM_PaneProxyWebsockifyThroughput(benchmark::State &state)
{
    throughput(state, setup().websockifyPort, [] { return setup().rawSink.received(); });
}
void BM_RawTcpRoundTrip(benchmark::State &state)
{
    roundTrip(state, setup().rawEcho.port());
}
void BM_PaneProxyRoundTrip(benchmark::State &state)
{
    roundTrip(state, setup().echoPort);
}

// At least a few blocks each, whatever --benchmark_min_time says.
BENCHMARK(BM_RawTcpThroughput)->UseRealTime()->MinTime(0.3);
BENCHMARK(BM_PaneProxyThroughput)->UseRealTime()->MinTime(0.3);
BENCHMARK(BM_PaneProxyLwsGatewayThroughput)->UseRealTime()->MinTime(0.3);
BENCHMARK(BM_PaneProxyWebsockifyThroughput)->UseRealTime()->MinTime(0.3);
BENCHMARK(BM_RawTcpRoundTrip)->UseRealTime()->MinTime(0.2);
BENCHMARK(BM_PaneProxyRoundTrip)->UseRealTime()->MinTime(0.2);

} // namespace

int main(int argc, char **argv)
{
    return kstv_bench::runWithRatios(
        argc, argv,
        {{"BM_PaneProxyThroughput/min_time:0.300/real_time", "BM_RawTcpThroughput/min_time:0.300/real_time"},
         {"BM_PaneProxyLwsGatewayThroughput/min_time:0.300/real_time",
          "BM_RawTcpThroughput/min_time:0.300/real_time"},
         {"BM_PaneProxyWebsockifyThroughput/min_time:0.300/real_time",
          "BM_RawTcpThroughput/min_time:0.300/real_time"},
         {"BM_PaneProxyRoundTrip/min_time:0.200/real_time", "BM_RawTcpRoundTrip/min_time:0.200/real_time"}});
}
