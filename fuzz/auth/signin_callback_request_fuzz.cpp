// Feeds arbitrary bytes to the sign-in callback's request reader: it must
// never crash, never hand out more body than the Content-Length, and a
// complete request must stay the same when more bytes follow it.
#include "auth/callbackrequest.h"

#include <cstdint>
#include <cstdlib>

namespace {

constexpr int kLimit = 4096;

void check(bool condition)
{
    if (!condition)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const CallbackRequest whole = CallbackRequest::parse(bytes, kLimit);
    if (size > size_t(kLimit))
        check(whole.status == CallbackRequest::TooLarge);
    if (whole.status != CallbackRequest::Complete)
        return 0;
    const QByteArray length = CallbackRequest::headerValue(whole.head, "Content-Length");
    check(whole.body.toUtf8().size() <= (length.isEmpty() ? 0 : length.toInt()) * 3);
    check(whole.method == whole.method.toUpper());
    const CallbackRequest more = CallbackRequest::parse(bytes + QByteArray("trailing bytes"), kLimit + 64);
    check(more.status == CallbackRequest::Complete);
    check(more.body == whole.body && more.state == whole.state && more.method == whole.method
          && more.origin == whole.origin);
    // Every shorter prefix that still holds the whole head is incomplete or the same request.
    for (int cut = whole.head.size() + 4; cut < bytes.size(); cut += 7) {
        const CallbackRequest part = CallbackRequest::parse(bytes.left(cut), kLimit);
        check(part.status == CallbackRequest::Incomplete || part.body == whole.body);
    }
    return 0;
}
