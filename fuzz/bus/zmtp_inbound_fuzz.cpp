// A peer's bytes on their way into the bus service: the first byte chooses
// the size of the pieces the rest is fed in (as the connection delivers it),
// under small bounds so that every bound is reached. The pieces must give the
// same result as the whole: what goes on, what is dropped and whether the
// stream is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zmtpinbound.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t piece = size_t(data[0] % 17) + 1;
    const char *p = reinterpret_cast<const char *>(data + 1);
    const size_t n = size - 1;
    const ZmtpBound bound = {40, 3, 64};

    ZmtpInbound whole(bound);
    std::string wholeOut;
    const bool wholeOk = whole.feed(p, n, &wholeOut);

    ZmtpInbound pieces(bound);
    std::string piecesOut;
    bool piecesOk = true;
    for (size_t at = 0; at < n; at += piece) {
        const size_t len = n - at < piece ? n - at : piece;
        piecesOk = pieces.feed(p + at, len, &piecesOut) && piecesOk;
    }
    if (wholeOk != piecesOk || wholeOut != piecesOut || whole.dropped() != pieces.dropped() ||
        whole.failed() != pieces.failed() || wholeOut.size() > n)
        std::abort();
    return 0;
}
