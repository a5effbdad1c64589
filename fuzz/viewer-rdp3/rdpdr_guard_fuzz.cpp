// A server's device redirection PDUs pass the device guard in the chunks
// FreeRDP's connection thread hands over. Whatever the bytes and the chunking,
// each PDU has one outcome: it reaches the channel whole and unchanged, or the
// guard answers it, once, with a completion naming the request's device and
// completion id; nothing is read past a chunk. The channel answers, announces
// and removes devices as the input says, so the guard's count of requests
// waiting for an answer goes up and down.
//
// The input is a list of records: a flags byte, a 16-bit length, that many
// bytes of one PDU. Flags: bits 0-1 the chunk size (1600, 1, 7, 57); bit 2 the
// channel answers the request once it has it; bit 3 it removes device 2;
// bit 4 it announces device 2 again.
#include "channel_layer_standin.h"
#include "rdpdr_guard.h"

#include <freerdp/channels/rdpdr.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

using namespace channel_standin;

struct State
{
    // The PDU being delivered and what became of it.
    const uint8_t *pdu = nullptr;
    size_t pduLength = 0;
    int whole = 0;   // PDUs the channel got whole
    int answers = 0; // completions the guard wrote
    std::vector<uint8_t> lastAnswer;
};

uint32_t get32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put16(std::vector<uint8_t> &b, uint16_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

void put32(std::vector<uint8_t> &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

// The device redirection channel above the guard announces, removes and
// completes as FreeRDP's would.
void announce(std::initializer_list<uint32_t> devices)
{
    std::vector<uint8_t> pdu;
    put16(pdu, RDPDR_CTYP_CORE);
    put16(pdu, PAKID_CORE_DEVICELIST_ANNOUNCE);
    put32(pdu, uint32_t(devices.size()));
    for (uint32_t device : devices) {
        put32(pdu, RDPDR_DTYP_FILESYSTEM);
        put32(pdu, device);
        pdu.insert(pdu.end(), 8, 'd');
        put32(pdu, 0);
    }
    channelWrite(pdu);
}

void removeDevice(uint32_t device)
{
    std::vector<uint8_t> pdu;
    put16(pdu, RDPDR_CTYP_CORE);
    put16(pdu, PAKID_CORE_DEVICELIST_REMOVE);
    put32(pdu, 1);
    put32(pdu, device);
    channelWrite(pdu);
}

void complete(uint32_t device, uint32_t completion)
{
    std::vector<uint8_t> pdu;
    put16(pdu, RDPDR_CTYP_CORE);
    put16(pdu, PAKID_CORE_DEVICE_IOCOMPLETION);
    put32(pdu, device);
    put32(pdu, completion);
    put32(pdu, 0);
    put32(pdu, 0);
    channelWrite(pdu);
}

void deliverOne(State &s, const uint8_t *pdu, size_t length, size_t chunk)
{
    s.pdu = pdu;
    s.pduLength = length;
    const int wholeBefore = s.whole;
    const int answersBefore = s.answers;
    deliver(pdu, length, chunk);
    const int whole = s.whole - wholeBefore;
    const int answered = s.answers - answersBefore;
    if (whole + answered != 1)
        abort(); // lost, or both handed on and answered
    if (answered) {
        // An answer names the request it answers.
        if (length < RDPDR_DEVICE_IO_REQUEST_LENGTH || s.lastAnswer.size() < 16
            || get32(s.lastAnswer.data() + 4) != get32(pdu + 4) || get32(s.lastAnswer.data() + 8) != get32(pdu + 12))
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    State s;
    Layer layer;
    layer.guardWrote = [&s](const uint8_t *bytes, ULONG length) {
        ++s.answers;
        s.lastAnswer.assign(bytes, bytes + length);
    };
    layer.channelGot = [&s](const std::vector<uint8_t> &pdu) {
        if (pdu.size() != s.pduLength || std::memcmp(pdu.data(), s.pdu, s.pduLength) != 0)
            abort(); // handed on changed or cut
        ++s.whole;
    };
    connect(layer, "rdpdr", &RdpdrGuard::wrapEntry);
    announce({1, 2, 3});

    static const size_t kChunks[] = {1600, 1, 7, 57};
    size_t at = 0;
    while (size - at >= 3) {
        const uint8_t flags = data[at];
        size_t length = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
        at += 3;
        length = std::min(length, size - at);
        if (length == 0)
            continue; // the channel layer hands over no empty PDU
        const uint8_t *pdu = data + at;
        at += length;
        const int wholeBefore = s.whole;
        deliverOne(s, pdu, length, kChunks[flags & 3]);
        if ((flags & 4) && s.whole > wholeBefore && length >= RDPDR_DEVICE_IO_REQUEST_LENGTH)
            complete(get32(pdu + 4), get32(pdu + 12));
        if (flags & 8)
            removeDevice(2);
        if (flags & 16)
            announce({2});
    }

    disconnect(layer);
    return 0;
}
