// Feeds arbitrary bytes to HttpMessageParser whole and in pieces: it must
// never crash, never hold more body than its limit, and give the same message
// however the bytes are split.
#include "broker-api/httpmessageparser.h"

#include <cstdint>
#include <cstdlib>

namespace {

constexpr qint64 kLimit = 4096;

struct Outcome {
    bool error;
    bool complete;
    int status;
    QList<HttpMessageParser::Header> headers;
    QByteArray body;
};

void check(bool condition)
{
    if (!condition)
        abort();
}

Outcome feed(const uint8_t *data, size_t size, size_t piece, bool endInput)
{
    HttpMessageParser p;
    p.setMaxBodySize(kLimit);
    const char *bytes = reinterpret_cast<const char *>(data);
    for (size_t at = 0; at < size && !p.hasError(); at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        const size_t used = p.parse(bytes + at, quint32(n));
        check(used <= n);
        if (!p.hasError())
            check(used == n);
    }
    if (endInput)
        p.parse(QByteArray());
    check(p.body().size() <= kLimit);
    check(p.headers().size() <= HttpMessageParser::MaxHeaderCount);
    check(!p.hasError() || p.isComplete());
    check(p.hasError() == !p.errorString().isEmpty());
    return {p.hasError(), p.isComplete(), p.statusCode(), p.headers(), p.body()};
}

bool sameHeaders(const QList<HttpMessageParser::Header> &a, const QList<HttpMessageParser::Header> &b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i) {
        if (a.at(i).name != b.at(i).name || a.at(i).value != b.at(i).value)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        feed(data, 0, 1, true);
        return 0;
    }
    // The first byte picks the piece size of the split run and whether the input ends.
    const size_t piece = 1 + data[0] % 7;
    const bool endInput = data[0] & 0x80;
    ++data;
    --size;
    const Outcome whole = feed(data, size, size ? size : 1, endInput);
    const Outcome split = feed(data, size, piece, endInput);
    if (!whole.error && !split.error) {
        check(whole.complete == split.complete);
        check(whole.status == split.status);
        check(sameHeaders(whole.headers, split.headers));
        check(whole.body == split.body);
    }
    return 0;
}
