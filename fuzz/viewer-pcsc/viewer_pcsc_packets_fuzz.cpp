// The first two bytes choose the chunk sizes; the rest is port data fed to the
// receiver. Every packet it hands on must have a length in bounds, unwrap
// without reading past it, and wrap back to the same bytes when its check is right.
#include "pcsc_proto.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void onPacket(void *, const uint8_t *packet, uint32_t length)
{
    if (length < PCSC_PACK_OVERHEAD || length > PCSC_PACK_MAX)
        std::abort();
    // A copy of exactly the packet's size, so any read beyond it is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[length]);
    std::memcpy(exact.get(), packet, length);
    proto_pack pack{};
    const int rc = unwrap_pack(exact.get(), length, &pack);
    if (rc != PCSC_UNWRAP_OK) {
        if (pack.payload != nullptr)
            std::abort();
        return;
    }
    uint8_t *again = nullptr;
    if (wrap_pack(&pack, &again) != 0 || std::memcmp(again, exact.get(), length) != 0)
        std::abort();
    std::free(again);
    std::free(pack.payload);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    static pcsc_receiver *receiver = new pcsc_receiver;
    pcsc_receiver_init(receiver, &onPacket, nullptr);
    unsigned seed = (data[0] << 8) | data[1];
    data += 2;
    size -= 2;
    while (size > 0) {
        seed = seed * 1103515245u + 12345u;
        size_t chunk = 1 + (seed >> 16) % 97;
        if (chunk > size)
            chunk = size;
        push_data_for_scard(receiver, data, chunk);
        data += chunk;
        size -= chunk;
    }
    return 0;
}
