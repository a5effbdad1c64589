// The first two bytes choose the chunk sizes; the rest is port data fed to the
// receiver. Every packet it hands on must have a length in bounds, unwrap
// without reading past it, and wrap back to the same bytes when its check is right.
// Each packet then waits in a slot's bounded queue, which a slow slot empties
// only now and then: the queue never holds more than its bound.
#include "pcsc_proto.h"
#include "pcsc_util.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

pcsc_queue queue{};
unsigned packets = 0;

void waitForSlot(const uint8_t *packet, uint32_t length)
{
    const bool full = queue.count == PCSC_QUEUE_MAX;
    const int rc = pcsc_queue_push(&queue, packet, length);
    if ((rc == PCSC_QUEUE_FULL) != full || queue.count > PCSC_QUEUE_MAX)
        std::abort();
    if (++packets % 3 == 0) { // the slot takes one packet for every three that arrive
        pcsc_queued *item = pcsc_queue_pop(&queue);
        if (item == nullptr || item->length < PCSC_PACK_OVERHEAD || item->length > PCSC_PACK_MAX)
            std::abort();
        std::free(item);
    }
}

void onPacket(void *, const uint8_t *packet, uint32_t length)
{
    if (length < PCSC_PACK_OVERHEAD || length > PCSC_PACK_MAX)
        std::abort();
    waitForSlot(packet, length);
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
    pcsc_queue_clear(&queue);
    packets = 0;
    return 0;
}
