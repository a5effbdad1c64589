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
#include "rdpdr_guard.h"

#include <freerdp/addin.h>
#include <freerdp/channels/rdpdr.h>
#include <freerdp/svc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

constexpr DWORD kOpenHandle = 7;

struct State
{
    CHANNEL_ENTRY_POINTS_FREERDP_EX wrapped{}; // the guard's entry points, as the channel sees them
    PCHANNEL_INIT_EVENT_EX_FN guardInit = nullptr;
    PCHANNEL_OPEN_EVENT_EX_FN guardOpen = nullptr;
    void *initHandle = nullptr;

    // The PDU being delivered and what became of it.
    const uint8_t *pdu = nullptr;
    size_t pduLength = 0;
    std::vector<uint8_t> received; // what reached the channel
    UINT32 receivedTotal = 0;
    bool receiving = false;
    int whole = 0;   // PDUs the channel got whole
    int answers = 0; // completions the guard wrote
    std::vector<uint8_t> lastAnswer;
};

State *g_state = nullptr;
int g_user = 0;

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

// What lies under the guard: FreeRDP's channel layer.
UINT VCAPITYPE layerInit(LPVOID, LPVOID, LPVOID, PCHANNEL_DEF, INT, ULONG, PCHANNEL_INIT_EVENT_EX_FN proc)
{
    g_state->guardInit = proc;
    return CHANNEL_RC_OK;
}

UINT VCAPITYPE layerOpen(LPVOID, LPDWORD openHandle, PCHAR, PCHANNEL_OPEN_EVENT_EX_FN proc)
{
    g_state->guardOpen = proc;
    *openHandle = kOpenHandle;
    return CHANNEL_RC_OK;
}

UINT VCAPITYPE layerClose(LPVOID, DWORD)
{
    return CHANNEL_RC_OK;
}

UINT VCAPITYPE layerWrite(LPVOID, DWORD openHandle, LPVOID data, ULONG length, LPVOID userData)
{
    if (openHandle != kOpenHandle)
        abort();
    if (userData) { // one of the guard's answers: the channel's own writes carry none
        ++g_state->answers;
        g_state->lastAnswer.assign(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + length);
    }
    // The write is done at once; the guard lets its answer go on this event.
    g_state->guardOpen(&g_user, openHandle, CHANNEL_EVENT_WRITE_COMPLETE, userData, length, length, 0);
    return CHANNEL_RC_OK;
}

// Above the guard: FreeRDP's device redirection channel.
void channelWrite(const std::vector<uint8_t> &pdu)
{
    g_state->wrapped.pVirtualChannelWriteEx(g_state->initHandle, kOpenHandle, const_cast<uint8_t *>(pdu.data()),
                                            ULONG(pdu.size()), nullptr);
}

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

VOID VCAPITYPE channelOpenEvent(LPVOID, DWORD, UINT event, LPVOID data, UINT32 length, UINT32 total, UINT32 flags)
{
    if (event != CHANNEL_EVENT_DATA_RECEIVED)
        return;
    State &s = *g_state;
    if (flags & CHANNEL_FLAG_FIRST) {
        if (s.receiving)
            abort(); // a PDU begun before the last one ended
        s.receiving = true;
        s.received.clear();
        s.receivedTotal = total;
    }
    if (!s.receiving || total != s.receivedTotal)
        abort();
    const auto *bytes = static_cast<const uint8_t *>(data);
    s.received.insert(s.received.end(), bytes, bytes + length);
    if (s.received.size() > s.receivedTotal)
        abort();
    if (flags & CHANNEL_FLAG_LAST) {
        s.receiving = false;
        if (s.received.size() != s.pduLength || std::memcmp(s.received.data(), s.pdu, s.pduLength) != 0)
            abort(); // handed on changed or cut
        ++s.whole;
    }
}

VOID VCAPITYPE channelInitEvent(LPVOID, LPVOID initHandle, UINT event, LPVOID, UINT)
{
    if (event != CHANNEL_EVENT_CONNECTED)
        return;
    DWORD handle = 0;
    char name[] = "rdpdr";
    if (g_state->wrapped.pVirtualChannelOpenEx(initHandle, &handle, name, &channelOpenEvent) != CHANNEL_RC_OK)
        abort();
}

BOOL VCAPITYPE channelEntry(PCHANNEL_ENTRY_POINTS_EX points, PVOID initHandle)
{
    g_state->wrapped = *reinterpret_cast<CHANNEL_ENTRY_POINTS_FREERDP_EX *>(points);
    CHANNEL_DEF def{};
    std::strcpy(def.name, "rdpdr");
    return g_state->wrapped.pVirtualChannelInitEx(&g_user, nullptr, initHandle, &def, 1,
                                                  VIRTUAL_CHANNEL_VERSION_WIN2000, &channelInitEvent)
           == CHANNEL_RC_OK;
}

void deliver(State &s, const uint8_t *pdu, size_t length, size_t chunk)
{
    s.pdu = pdu;
    s.pduLength = length;
    const int wholeBefore = s.whole;
    const int answersBefore = s.answers;
    for (size_t at = 0; at < length; at += chunk) {
        const size_t n = std::min(chunk, length - at);
        UINT32 flags = 0;
        if (at == 0)
            flags |= CHANNEL_FLAG_FIRST;
        if (at + n == length)
            flags |= CHANNEL_FLAG_LAST;
        s.guardOpen(&g_user, kOpenHandle, CHANNEL_EVENT_DATA_RECEIVED, const_cast<uint8_t *>(pdu + at), UINT32(n),
                    UINT32(length), flags);
    }
    const int whole = s.whole - wholeBefore;
    const int answered = s.answers - answersBefore;
    if (whole + answered != 1 || s.receiving)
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
    g_state = &s;
    static char handle;
    s.initHandle = &handle; // the pointer the guard keeps its channel by

    CHANNEL_ENTRY_POINTS_FREERDP_EX points{};
    points.cbSize = sizeof(points);
    points.protocolVersion = VIRTUAL_CHANNEL_VERSION_WIN2000;
    points.pVirtualChannelInitEx = &layerInit;
    points.pVirtualChannelOpenEx = &layerOpen;
    points.pVirtualChannelCloseEx = &layerClose;
    points.pVirtualChannelWriteEx = &layerWrite;
    const auto entry = reinterpret_cast<PVIRTUALCHANNELENTRYEX>(reinterpret_cast<void *>(RdpdrGuard::wrapEntry(
        "rdpdr", nullptr, FREERDP_ADDIN_CHANNEL_STATIC | FREERDP_ADDIN_CHANNEL_ENTRYEX,
        reinterpret_cast<PVIRTUALCHANNELENTRY>(reinterpret_cast<void *>(&channelEntry)))));
    if (!entry(reinterpret_cast<PCHANNEL_ENTRY_POINTS_EX>(&points), s.initHandle) || !s.guardInit)
        abort();
    s.guardInit(&g_user, s.initHandle, CHANNEL_EVENT_CONNECTED, nullptr, 0);
    if (!s.guardOpen)
        abort();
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
        deliver(s, pdu, length, kChunks[flags & 3]);
        if ((flags & 4) && s.whole > wholeBefore && length >= RDPDR_DEVICE_IO_REQUEST_LENGTH)
            complete(get32(pdu + 4), get32(pdu + 12));
        if (flags & 8)
            removeDevice(2);
        if (flags & 16)
            announce({2});
    }

    s.guardInit(&g_user, s.initHandle, CHANNEL_EVENT_DISCONNECTED, nullptr, 0);
    s.guardInit(&g_user, s.initHandle, CHANNEL_EVENT_TERMINATED, nullptr, 0);
    g_state = nullptr;
    return 0;
}
