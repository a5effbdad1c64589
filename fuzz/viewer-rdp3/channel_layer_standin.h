// FreeRDP's channel layer under the guard of a static channel, and the
// channel above the guard, for the harnesses that hand a guard a server's PDUs
// in the chunks FreeRDP's connection thread would. The layer completes every
// write at once; the channel puts together what the guard hands on and stops
// the run where a PDU arrives cut, overlong or begun inside another.
#pragma once

#include <freerdp/addin.h>
#include <freerdp/svc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace channel_standin {

constexpr DWORD kOpenHandle = 7;

using WrapEntry = PVIRTUALCHANNELENTRY (*)(const char *name, const char *subsystem, DWORD flags,
                                           PVIRTUALCHANNELENTRY entry);

struct Layer
{
    const char *name = "";
    CHANNEL_ENTRY_POINTS_FREERDP_EX wrapped{}; // the guard's entry points, as the channel sees them
    PCHANNEL_INIT_EVENT_EX_FN guardInit = nullptr;
    PCHANNEL_OPEN_EVENT_EX_FN guardOpen = nullptr;
    void *initHandle = nullptr;

    // A write of the guard's own (the channel's writes carry no user data).
    std::function<void(const uint8_t *data, ULONG length)> guardWrote;
    // A PDU the channel got whole.
    std::function<void(const std::vector<uint8_t> &pdu)> channelGot;

    std::vector<uint8_t> received; // the PDU reaching the channel
    UINT32 receivedTotal = 0;
    bool receiving = false;
};

inline Layer *g_layer = nullptr;
inline int g_user = 0;

// What lies under the guard: FreeRDP's channel layer.
inline UINT VCAPITYPE layerInit(LPVOID, LPVOID, LPVOID, PCHANNEL_DEF, INT, ULONG, PCHANNEL_INIT_EVENT_EX_FN proc)
{
    g_layer->guardInit = proc;
    return CHANNEL_RC_OK;
}

inline UINT VCAPITYPE layerOpen(LPVOID, LPDWORD openHandle, PCHAR, PCHANNEL_OPEN_EVENT_EX_FN proc)
{
    g_layer->guardOpen = proc;
    *openHandle = kOpenHandle;
    return CHANNEL_RC_OK;
}

inline UINT VCAPITYPE layerClose(LPVOID, DWORD)
{
    return CHANNEL_RC_OK;
}

inline UINT VCAPITYPE layerWrite(LPVOID, DWORD openHandle, LPVOID data, ULONG length, LPVOID userData)
{
    if (openHandle != kOpenHandle)
        abort();
    if (userData && g_layer->guardWrote)
        g_layer->guardWrote(static_cast<const uint8_t *>(data), length);
    // The write is done at once; the guard lets its own go on this event.
    g_layer->guardOpen(&g_user, openHandle, CHANNEL_EVENT_WRITE_COMPLETE, userData, length, length, 0);
    return CHANNEL_RC_OK;
}

// Above the guard: the channel FreeRDP would run.
inline void channelWrite(const std::vector<uint8_t> &pdu)
{
    g_layer->wrapped.pVirtualChannelWriteEx(g_layer->initHandle, kOpenHandle, const_cast<uint8_t *>(pdu.data()),
                                            ULONG(pdu.size()), nullptr);
}

inline VOID VCAPITYPE channelOpenEvent(LPVOID, DWORD, UINT event, LPVOID data, UINT32 length, UINT32 total,
                                       UINT32 flags)
{
    if (event != CHANNEL_EVENT_DATA_RECEIVED)
        return;
    Layer &l = *g_layer;
    if (flags & CHANNEL_FLAG_FIRST) {
        if (l.receiving)
            abort(); // a PDU begun before the last one ended
        l.receiving = true;
        l.received.clear();
        l.receivedTotal = total;
    }
    if (!l.receiving || total != l.receivedTotal)
        abort();
    const auto *bytes = static_cast<const uint8_t *>(data);
    l.received.insert(l.received.end(), bytes, bytes + length);
    if (l.received.size() > l.receivedTotal)
        abort();
    if (!(flags & CHANNEL_FLAG_LAST))
        return;
    l.receiving = false;
    if (l.received.size() != l.receivedTotal)
        abort();
    if (l.channelGot)
        l.channelGot(l.received);
}

inline VOID VCAPITYPE channelInitEvent(LPVOID, LPVOID initHandle, UINT event, LPVOID, UINT)
{
    if (event != CHANNEL_EVENT_CONNECTED)
        return;
    DWORD handle = 0;
    char name[CHANNEL_NAME_LEN + 1] = {};
    std::strncpy(name, g_layer->name, CHANNEL_NAME_LEN);
    if (g_layer->wrapped.pVirtualChannelOpenEx(initHandle, &handle, name, &channelOpenEvent) != CHANNEL_RC_OK)
        abort();
}

inline BOOL VCAPITYPE channelEntry(PCHANNEL_ENTRY_POINTS_EX points, PVOID initHandle)
{
    g_layer->wrapped = *reinterpret_cast<CHANNEL_ENTRY_POINTS_FREERDP_EX *>(points);
    CHANNEL_DEF def{};
    std::strncpy(def.name, g_layer->name, CHANNEL_NAME_LEN);
    return g_layer->wrapped.pVirtualChannelInitEx(&g_user, nullptr, initHandle, &def, 1,
                                                  VIRTUAL_CHANNEL_VERSION_WIN2000, &channelInitEvent)
           == CHANNEL_RC_OK;
}

// Loads the channel through the guard's wrapping of its entry and connects it.
inline void connect(Layer &layer, const char *name, WrapEntry wrapEntry)
{
    g_layer = &layer;
    layer.name = name;
    static char handle;
    layer.initHandle = &handle; // the pointer the guard keeps its channel by

    CHANNEL_ENTRY_POINTS_FREERDP_EX points{};
    points.cbSize = sizeof(points);
    points.protocolVersion = VIRTUAL_CHANNEL_VERSION_WIN2000;
    points.pVirtualChannelInitEx = &layerInit;
    points.pVirtualChannelOpenEx = &layerOpen;
    points.pVirtualChannelCloseEx = &layerClose;
    points.pVirtualChannelWriteEx = &layerWrite;
    const auto entry = reinterpret_cast<PVIRTUALCHANNELENTRYEX>(reinterpret_cast<void *>(
        wrapEntry(name, nullptr, FREERDP_ADDIN_CHANNEL_STATIC | FREERDP_ADDIN_CHANNEL_ENTRYEX,
                  reinterpret_cast<PVIRTUALCHANNELENTRY>(reinterpret_cast<void *>(&channelEntry)))));
    if (!entry(reinterpret_cast<PCHANNEL_ENTRY_POINTS_EX>(&points), layer.initHandle) || !layer.guardInit)
        abort();
    layer.guardInit(&g_user, layer.initHandle, CHANNEL_EVENT_CONNECTED, nullptr, 0);
    if (!layer.guardOpen)
        abort();
}

// Hands the guard one PDU of the server in chunks of the given size.
inline void deliver(const uint8_t *pdu, size_t length, size_t chunk)
{
    for (size_t at = 0; at < length; at += chunk) {
        const size_t n = std::min(chunk, length - at);
        UINT32 flags = 0;
        if (at == 0)
            flags |= CHANNEL_FLAG_FIRST;
        if (at + n == length)
            flags |= CHANNEL_FLAG_LAST;
        g_layer->guardOpen(&g_user, kOpenHandle, CHANNEL_EVENT_DATA_RECEIVED, const_cast<uint8_t *>(pdu + at),
                           UINT32(n), UINT32(length), flags);
    }
    if (g_layer->receiving)
        abort(); // a PDU left half handed on
}

inline void disconnect(Layer &layer)
{
    layer.guardInit(&g_user, layer.initHandle, CHANNEL_EVENT_DISCONNECTED, nullptr, 0);
    layer.guardInit(&g_user, layer.initHandle, CHANNEL_EVENT_TERMINATED, nullptr, 0);
    g_layer = nullptr;
}

} // namespace channel_standin
