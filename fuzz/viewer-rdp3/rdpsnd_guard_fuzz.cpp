// A server's sound PDUs pass the sound guard in the chunks FreeRDP's
// connection thread hands over. Whatever the bytes and the chunking, the
// channel gets well-formed PDUs: each one the server sent arrives whole and
// unchanged, except a wave the guard keeps back (a Wave2, a Wave Info or the
// wave after a Wave Info), which it answers with a Wave Confirm of its own, or
// replaces with silence of the size its Wave Info announced; nothing is read
// past a chunk. The channel answers the guard's markers and confirms the waves
// it gets, as the input says, so the count of waves held goes up and down.
//
// The input is a list of records: a flags byte, a 16-bit length, that many
// bytes. Flags: bits 0-1 the chunk size (1600, 1, 7, 15); bit 2 the channel
// confirms the wave it got; bit 3 the record is the client's formats PDU,
// written by the channel, not a PDU of the server.
#include "rdpsnd_guard.h"

#include <freerdp/addin.h>
#include <freerdp/svc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr DWORD kOpenHandle = 7;
constexpr uint8_t kWaveInfo = 0x02;
constexpr uint8_t kWaveConfirm = 0x05;
constexpr uint8_t kTraining = 0x06;
constexpr uint8_t kFormats = 0x07;
constexpr uint8_t kWave2 = 0x0d;

struct State
{
    CHANNEL_ENTRY_POINTS_FREERDP_EX wrapped{}; // the guard's entry points, as the channel sees them
    PCHANNEL_INIT_EVENT_EX_FN guardInit = nullptr;
    PCHANNEL_OPEN_EVENT_EX_FN guardOpen = nullptr;
    void *initHandle = nullptr;

    std::vector<uint8_t> received; // the PDU reaching the channel
    UINT32 receivedTotal = 0;
    bool receiving = false;
    std::vector<std::vector<uint8_t>> pdus; // whole PDUs the channel got
    int ownConfirms = 0;                    // Wave Confirms the guard wrote
};

State *g_state = nullptr;
int g_user = 0;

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
    if (userData) { // one of the guard's confirms: the channel's own writes carry none
        const auto *bytes = static_cast<const uint8_t *>(data);
        if (length != 8 || bytes[0] != kWaveConfirm)
            abort();
        ++g_state->ownConfirms;
    }
    g_state->guardOpen(&g_user, openHandle, CHANNEL_EVENT_WRITE_COMPLETE, userData, length, length, 0);
    return CHANNEL_RC_OK;
}

// Above the guard: FreeRDP's sound channel.
void channelWrite(std::vector<uint8_t> pdu)
{
    g_state->wrapped.pVirtualChannelWriteEx(g_state->initHandle, kOpenHandle, pdu.data(), ULONG(pdu.size()), nullptr);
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
    if (!(flags & CHANNEL_FLAG_LAST))
        return;
    s.receiving = false;
    if (s.received.size() != s.receivedTotal)
        abort();
    s.pdus.push_back(s.received);
    // A Training PDU is answered as the channel's thread answers it: the
    // guard's markers are Training PDUs, and it waits for their answers.
    if (s.received.size() == 8 && s.received[0] == kTraining)
        channelWrite(s.received);
}

VOID VCAPITYPE channelInitEvent(LPVOID, LPVOID initHandle, UINT event, LPVOID, UINT)
{
    if (event != CHANNEL_EVENT_CONNECTED)
        return;
    DWORD handle = 0;
    char name[] = "rdpsnd";
    if (g_state->wrapped.pVirtualChannelOpenEx(initHandle, &handle, name, &channelOpenEvent) != CHANNEL_RC_OK)
        abort();
}

BOOL VCAPITYPE channelEntry(PCHANNEL_ENTRY_POINTS_EX points, PVOID initHandle)
{
    g_state->wrapped = *reinterpret_cast<CHANNEL_ENTRY_POINTS_FREERDP_EX *>(points);
    CHANNEL_DEF def{};
    std::strcpy(def.name, "rdpsnd");
    return g_state->wrapped.pVirtualChannelInitEx(&g_user, nullptr, initHandle, &def, 1,
                                                  VIRTUAL_CHANNEL_VERSION_WIN2000, &channelInitEvent)
           == CHANNEL_RC_OK;
}

void deliver(State &s, const uint8_t *pdu, size_t length, size_t chunk)
{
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
    if (s.receiving)
        abort(); // a PDU left half handed on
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
    const auto entry = reinterpret_cast<PVIRTUALCHANNELENTRYEX>(reinterpret_cast<void *>(RdpsndGuard::wrapEntry(
        "rdpsnd", nullptr, FREERDP_ADDIN_CHANNEL_STATIC | FREERDP_ADDIN_CHANNEL_ENTRYEX,
        reinterpret_cast<PVIRTUALCHANNELENTRY>(reinterpret_cast<void *>(&channelEntry)))));
    if (!entry(reinterpret_cast<PCHANNEL_ENTRY_POINTS_EX>(&points), s.initHandle) || !s.guardInit)
        abort();
    s.guardInit(&g_user, s.initHandle, CHANNEL_EVENT_CONNECTED, nullptr, 0);
    if (!s.guardOpen)
        abort();

    static const size_t kChunks[] = {1600, 1, 7, 15};
    bool expectingWave = false; // the PDU after a Wave Info is its wave, whatever its bytes
    uint8_t infoBlock = 0;
    size_t infoDeclared = 0;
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
        if (flags & 8) {
            std::vector<uint8_t> formats(pdu, pdu + length);
            formats[0] = kFormats;
            channelWrite(formats);
            continue;
        }
        const size_t got = s.pdus.size();
        const int confirms = s.ownConfirms;
        deliver(s, pdu, length, kChunks[flags & 3]);
        const bool whole = s.pdus.size() == got + 1 && s.pdus.back() == std::vector<uint8_t>(pdu, pdu + length);
        const bool silent = s.pdus.size() == got + 1 && !whole && expectingWave
                            && s.pdus.back().size() == std::max<size_t>(infoDeclared, 4)
                            && std::all_of(s.pdus.back().begin(), s.pdus.back().end(), [](uint8_t b) { return b == 0; });
        const bool kept = s.pdus.size() == got;
        const bool wave = expectingWave || (length >= 16 && (pdu[0] == kWaveInfo || pdu[0] == kWave2));
        if (!(whole || (wave && (silent || kept))))
            abort(); // lost, changed or cut where it was no wave
        if (kept && !expectingWave && pdu[0] == kWave2 && s.ownConfirms != confirms + 1)
            abort(); // a Wave2 kept back and not answered
        uint8_t block = 0;
        bool playable = false;
        if (expectingWave) {
            expectingWave = false;
            block = infoBlock;
            playable = whole || silent;
        } else if (length >= 16 && pdu[0] == kWaveInfo) {
            expectingWave = true;
            infoBlock = pdu[8];
            infoDeclared = std::max<size_t>(size_t(pdu[2] | pdu[3] << 8), 12) - 8;
        } else if (length >= 16 && pdu[0] == kWave2) {
            block = pdu[8];
            playable = whole;
        }
        if ((flags & 4) && playable)
            channelWrite({kWaveConfirm, 0, 4, 0, 0, 0, block, 0});
    }

    s.guardInit(&g_user, s.initHandle, CHANNEL_EVENT_DISCONNECTED, nullptr, 0);
    s.guardInit(&g_user, s.initHandle, CHANNEL_EVENT_TERMINATED, nullptr, 0);
    g_state = nullptr;
    return 0;
}
