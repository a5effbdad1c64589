// Parsing a workplace list of 1,000 and 10,000 entries into records, against
// QJsonDocument::fromJson of the same bytes: the floor, since the mapping
// parses with it and then walks the records' meta-objects.
#include "broker-api/kestravonrestapi_records_workplaces.h"

#include <QJsonDocument>

#include <bench_ratio.h>

namespace {

QByteArray workplaceList(int count)
{
    QByteArray json = "[";
    for (int i = 0; i < count; ++i) {
        if (i)
            json += ',';
        const QByteArray n = QByteArray::number(i);
        json += R"({"id":"wp-)" + n + R"(","name":"Workplace )" + n
            + R"(","published_name":"Desk )" + n + R"(","comments":"","img_url":"https://broker/img/)" + n
            + R"(","img_id":"img-)" + n + R"(","maintenance":false,"in_use":)" + (i % 3 ? "false" : "true")
            + R"(,"viewer_connected":false,"to_be_replaced":false,"to_be_replaced_text":"","help_url":"",)"
            + R"("autorun":false,"allowed_show_pool":true,"text_error":"","workplace_restart_allowed":true,)"
            + R"("api_version":"7.0","group":{"priority":)" + QByteArray::number(i % 7)
            + R"(,"id":"g-1","name":"Office","comments":"","img_url":"","img_id":""},)"
            + R"("transports":[{"id":"t-)" + n + R"(-1","name":"RDP","type":"RDPTransport"},)"
            + R"({"id":"t-)" + n + R"(-2","name":"SPICE","type":"KSTVSPICETransport"}]})";
    }
    json += ']';
    return json;
}

const QByteArray &input(int count)
{
    static const QByteArray small = workplaceList(1000);
    static const QByteArray large = workplaceList(10000);
    return count == 1000 ? small : large;
}

void BM_Ours(benchmark::State &state)
{
    const QByteArray &json = input(int(state.range(0)));
    for (auto _ : state) {
        KestravonRestApi_4_3_serviceList_response list;
        const bool ok = list.fromJson(json);
        if (!ok || list.result.size() != state.range(0))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(list.result.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * json.size());
}

void BM_Ref(benchmark::State &state)
{
    const QByteArray &json = input(int(state.range(0)));
    for (auto _ : state) {
        const QJsonDocument doc = QJsonDocument::fromJson(json);
        if (doc.array().size() != state.range(0))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(doc.array().size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * json.size());
}

// A single iteration of the large list mostly measures first-touch page
// faults of the fresh heap; a minimum run time gives the steady state.
BENCHMARK(BM_Ours)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Ref)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char **argv)
{
    return kstv_bench::runWithRatios(argc, argv, {{"BM_Ours/1000/min_time:2.000", "BM_Ref/1000/min_time:2.000"},
                                              {"BM_Ours/10000/min_time:2.000", "BM_Ref/10000/min_time:2.000"}});
}
