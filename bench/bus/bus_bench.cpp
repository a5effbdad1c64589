// The bus's cost over direct ZeroMQ: a request and its answer, and one
// request fanned out to 50 viewers with every answer collected, each through
// the forwarder and directly between the same peers.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <bench_ratio.h>
#include <testkit/testkit.h>
#include <zmq.hpp>

#include "bus_peer.h"
#include "kstvbus.h"
#include "zmqproxy.h"

using namespace std::chrono_literals;
using bustest::BusPeer;
using bustest::Frames;
using bustest::tcp;

namespace {

const QString kClientId = QStringLiteral("{00000000-0000-0000-0000-00000000c11e}");

// Scripted viewers on one thread: each answers "viewer/getInfo" on the
// request's return topic, echoing its id.
class Viewers {
public:
    Viewers(zmq::context_t &ctx, const std::string &front, const std::string &back, int count)
    {
        for (int i = 0; i < count; ++i) {
            QString id = QStringLiteral("{00000000-0000-0000-0000-%1}").arg(i, 12, 10, QLatin1Char('0'));
            ids.push_back(id);
            peers.emplace_back(new BusPeer(ctx, front, back,
                                           {"to/1/viewer/all/", ("to/1/viewer/" + id + "/").toStdString()}));
        }
        thread = std::thread([this] { run(); });
    }
    ~Viewers()
    {
        stop = true;
        thread.join();
    }

private:
    void run()
    {
        std::vector<zmq::pollitem_t> items;
        for (auto &p : peers)
            items.push_back({p->sub.handle(), 0, ZMQ_POLLIN, 0});
        QVariantMap data{{"serverUrl", "https://broker.example"}, {"workplaceID", "w-1"},
                         {"connectedUser", "user"}, {"transportID", "t-1"}};
        while (!stop) {
            if (zmq::poll(items, 10ms) <= 0)
                continue;
            for (size_t i = 0; i < items.size(); ++i) {
                if (!(items[i].revents & ZMQ_POLLIN))
                    continue;
                auto frames = peers[i]->recv(0ms);
                kstv_bus::Message m;
                QStringList list;
                for (const auto &f : frames ? *frames : Frames{})
                    list << QString::fromStdString(f);
                if (!kstv_bus::decode(list, &m) || m.rpc != QLatin1String("viewer/getInfo"))
                    continue;
                QString answer = kstv_bus::envelope(ids[i], QStringLiteral("viewer/retInfo"), data,
                                                    m.field(kstv_bus::json::id));
                peers[i]->send({m.field(kstv_bus::json::ret_topic).toStdString(), answer.toStdString()});
            }
        }
    }

    std::vector<QString> ids;
    std::vector<std::unique_ptr<BusPeer>> peers;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// The asking client: sends one request to all viewers and waits until
// `expected` answers have arrived.
bool ask(BusPeer &client, int expected)
{
    QString request = kstv_bus::envelope(kClientId, QStringLiteral("viewer/getInfo"), QVariantMap());
    client.send({"to/1/viewer/all/", request.toStdString()});
    int answers = 0;
    while (answers < expected) {
        auto frames = client.recv(2s);
        if (!frames)
            return false;
        QStringList list;
        for (const auto &f : *frames)
            list << QString::fromStdString(f);
        kstv_bus::Message m;
        if (kstv_bus::decode(list, &m) && m.rpc == QLatin1String("viewer/retInfo"))
            ++answers;
    }
    return true;
}

void runBus(benchmark::State &state, bool viaForwarder, int viewers)
{
    kstv_bus::id = QStringLiteral("1");
    kstv_bus::name::ME = QStringLiteral("client");
    zmq::context_t serviceCtx;
    zmq::context_t ctx;
    std::string front = tcp(testkit::freeLoopbackPort());
    std::string back = tcp(testkit::freeLoopbackPort());
    std::unique_ptr<ZMQProxy> proxy;
    std::unique_ptr<BusPeer> client;
    if (viaForwarder) {
        proxy.reset(new ZMQProxy(&serviceCtx, back, front, "inproc://control.bench"));
        std::string error;
        if (!proxy->start(&error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        client.reset(new BusPeer(ctx, front, back, {"to/1/client/"}));
    } else {
        // Direct: the client binds both sockets and the viewers connect to it.
        client.reset(new BusPeer(ctx, front, back, {"to/1/client/"}, true));
    }
    {
        Viewers v(ctx, front, back, viewers);
        // Warm up until every viewer's subscriptions have arrived.
        bool ready = testkit::waitUntil([&] {
            bool ok = ask(*client, viewers);
            client->drain();
            return ok;
        }, 20s);
        if (!ready) {
            state.SkipWithError("viewers did not answer");
            return;
        }
        for (auto _ : state) {
            if (!ask(*client, viewers)) {
                state.SkipWithError("answer lost");
                break;
            }
        }
        state.SetItemsProcessed(state.iterations() * viewers);
    }
    client.reset();
    proxy.reset();
    ctx.close();
    serviceCtx.close();
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::RegisterBenchmark("BM_Ours/RoundTrip", [](benchmark::State &s) { runBus(s, true, 1); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_Ref/RoundTrip", [](benchmark::State &s) { runBus(s, false, 1); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_Ours/FanOut50", [](benchmark::State &s) { runBus(s, true, 50); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_Ref/FanOut50", [](benchmark::State &s) { runBus(s, false, 50); })
        ->Unit(benchmark::kMicrosecond);
    return kstv_bench::runWithRatios(argc, argv,
                                     {{"BM_Ours/RoundTrip", "BM_Ref/RoundTrip"},
                                      {"BM_Ours/FanOut50", "BM_Ref/FanOut50"}});
}
