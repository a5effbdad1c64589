// HttpMessageParser on a 1 MB chunked response, fed in network-sized pieces,
// against http_parser_execute alone with callbacks that do nothing.
#include "broker-api/httpmessageparser.h"

#include "bench_ratio.h"

#include <http_parser.h>

#include <cstdio>

namespace {

constexpr int kBodySize = 1024 * 1024;
constexpr int kChunkSize = 8 * 1024;
constexpr int kPieceSize = 16 * 1024;  // what one socket read typically gives

const QByteArray &response()
{
    static const QByteArray bytes = [] {
        QByteArray r = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                       "Server: agent\r\n\r\n";
        QByteArray chunk(kChunkSize, 'j');
        for (int sent = 0; sent < kBodySize; sent += kChunkSize)
            r += QByteArray::number(kChunkSize, 16) + "\r\n" + chunk + "\r\n";
        r += "0\r\n\r\n";
        return r;
    }();
    return bytes;
}

void BM_Ours(benchmark::State &state)
{
    const QByteArray &bytes = response();
    for (auto _ : state) {
        HttpMessageParser p;
        for (int at = 0; at < bytes.size(); at += kPieceSize)
            p.parse(bytes.constData() + at, quint32(qMin(kPieceSize, bytes.size() - at)));
        if (!p.isComplete() || p.body().size() != kBodySize)
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(p.body().constData());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes.size());
}

int noData(http_parser *, const char *, size_t) { return 0; }
int noEvent(http_parser *) { return 0; }

void BM_Ref(benchmark::State &state)
{
    const QByteArray &bytes = response();
    http_parser_settings settings;
    settings.on_message_begin = noEvent;
    settings.on_url = noData;
    settings.on_status = noData;
    settings.on_header_field = noData;
    settings.on_header_value = noData;
    settings.on_headers_complete = noEvent;
    settings.on_body = noData;
    settings.on_message_complete = noEvent;
    settings.on_chunk_header = noEvent;
    settings.on_chunk_complete = noEvent;
    for (auto _ : state) {
        http_parser parser;
        http_parser_init(&parser, HTTP_RESPONSE);
        size_t used = 0;
        for (int at = 0; at < bytes.size(); at += kPieceSize)
            used += http_parser_execute(&parser, &settings, bytes.constData() + at, size_t(qMin(kPieceSize, bytes.size() - at)));
        if (used != size_t(bytes.size()))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(used);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes.size());
}

BENCHMARK(BM_Ours);
BENCHMARK(BM_Ref);

} // namespace

int main(int argc, char **argv)
{
    return kstv_bench::runWithRatios(argc, argv, {{"BM_Ours", "BM_Ref"}});
}
