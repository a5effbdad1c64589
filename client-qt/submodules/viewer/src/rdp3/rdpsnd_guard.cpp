#include "rdpsnd_guard.h"

#include <freerdp/addin.h>
#include <freerdp/client/channels.h>
#include <freerdp/client/cmdline.h>
#include <freerdp/log.h>
#include <freerdp/svc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#define TAG "rdpsnd_guard"

namespace RdpsndGuard {

namespace {

// The marker is a Training PDU: the channel answers it with a Training
// Confirm through its write entry, which the guard keeps from the server.
constexpr uint8_t kTraining = 0x06;
constexpr uint16_t kMarkerStamp = 0x4b53;
// How long the end of a connection waits for the channel's thread. Only a
// device stuck in a call gets near it; the wait then gives up and says so.
constexpr auto kDrainLimit = std::chrono::seconds(10);
// A thread that has not handled the marker queued when the channel opened
// may have ended already (FreeRDP ends it when a disconnection is asked for
// and its queue looks empty) without being seen to: a shorter wait then.
constexpr auto kUnknownThreadLimit = std::chrono::seconds(1);

struct Channel
{
    void *initHandle = nullptr;
    void *userParam = nullptr;
    PCHANNEL_INIT_EVENT_EX_FN initProc = nullptr;
    PCHANNEL_OPEN_EVENT_EX_FN openProc = nullptr;

    std::mutex mutex;
    std::condition_variable changed;
    DWORD openHandle = 0;
    bool open = false;
    uint16_t markersSent = 0;    // serial of the last marker queued
    uint16_t markersReached = 0; // serial of the last marker the thread handled
    bool threadGone = false;     // the channel's thread ended
    bool threadKnown = false;    // the channel's thread handled a marker
};

// FreeRDP's own entry points, the same for every session.
struct Real
{
    PVIRTUALCHANNELENTRYEX entry = nullptr;
    PVIRTUALCHANNELINITEX init = nullptr;
    PVIRTUALCHANNELOPENEX open = nullptr;
    PVIRTUALCHANNELCLOSEEX close = nullptr;
    PVIRTUALCHANNELWRITEEX write = nullptr;
};

std::mutex g_mutex;
Real g_real;
std::map<void *, std::shared_ptr<Channel>> g_channels; // by init handle
std::atomic<int> g_markersHandled{0};

std::shared_ptr<Channel> channelOf(void *initHandle)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_channels.find(initHandle);
    return it == g_channels.end() ? nullptr : it->second;
}

Real real()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_real;
}

// Lives on the channel's thread from its first marker on: when the thread
// ends, whoever waits for it stops waiting.
struct ThreadWatch
{
    std::vector<std::weak_ptr<Channel>> channels;
    ~ThreadWatch()
    {
        for (const auto &weak : channels)
            if (auto channel = weak.lock()) {
                std::lock_guard<std::mutex> lock(channel->mutex);
                channel->threadGone = true;
                channel->changed.notify_all();
            }
    }
    void add(const std::shared_ptr<Channel> &channel)
    {
        for (const auto &weak : channels)
            if (weak.lock() == channel)
                return;
        channels.push_back(channel);
    }
};
thread_local ThreadWatch t_watch;

// Queues a marker behind what the server sent; false when the channel is not open.
bool queueMarker(Channel &channel)
{
    uint8_t pdu[8] = {kTraining, 0, 4, 0, uint8_t(kMarkerStamp & 0xff), uint8_t(kMarkerStamp >> 8), 0, 0};
    DWORD openHandle = 0;
    {
        std::lock_guard<std::mutex> lock(channel.mutex);
        if (!channel.open || !channel.openProc || channel.threadGone)
            return false;
        const uint16_t serial = ++channel.markersSent;
        pdu[6] = uint8_t(serial & 0xff);
        pdu[7] = uint8_t(serial >> 8);
        openHandle = channel.openHandle;
    }
    // Called where FreeRDP delivers the server's data too (its connection
    // thread), so the marker cannot land inside one of the server's PDUs.
    channel.openProc(channel.userParam, openHandle, CHANNEL_EVENT_DATA_RECEIVED, pdu, sizeof(pdu), sizeof(pdu),
                     CHANNEL_FLAG_FIRST | CHANNEL_FLAG_LAST);
    return true;
}

void drain(Channel &channel)
{
    if (!queueMarker(channel))
        return;
    std::unique_lock<std::mutex> lock(channel.mutex);
    const auto limit = channel.threadKnown ? std::chrono::milliseconds(kDrainLimit)
                                           : std::chrono::milliseconds(kUnknownThreadLimit);
    const bool done = channel.changed.wait_for(lock, limit, [&] {
        return channel.threadGone || channel.markersReached == channel.markersSent;
    });
    if (!done)
        WLog_WARN(TAG, "the sound channel's thread did not finish its queue in time");
}

VOID VCAPITYPE initEvent(LPVOID userParam, LPVOID initHandle, UINT event, LPVOID data, UINT length)
{
    const std::shared_ptr<Channel> channel = channelOf(initHandle);
    if (!channel || !channel->initProc)
        return;
    if (event == CHANNEL_EVENT_DISCONNECTED)
        drain(*channel);
    channel->initProc(userParam, initHandle, event, data, length);
    if (event == CHANNEL_EVENT_CONNECTED)
        // The channel's thread makes itself known, so that its end is seen.
        queueMarker(*channel);
    if (event == CHANNEL_EVENT_TERMINATED) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_channels.erase(initHandle);
    }
}

UINT VCAPITYPE initEx(LPVOID userParam, LPVOID clientContext, LPVOID initHandle, PCHANNEL_DEF channels, INT count,
                      ULONG version, PCHANNEL_INIT_EVENT_EX_FN proc)
{
    auto channel = std::make_shared<Channel>();
    channel->initHandle = initHandle;
    channel->userParam = userParam;
    channel->initProc = proc;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_channels[initHandle] = channel;
    }
    const UINT status = real().init(userParam, clientContext, initHandle, channels, count, version, &initEvent);
    if (status != CHANNEL_RC_OK) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_channels.erase(initHandle);
    }
    return status;
}

UINT VCAPITYPE openEx(LPVOID initHandle, LPDWORD openHandle, PCHAR name, PCHANNEL_OPEN_EVENT_EX_FN proc)
{
    const UINT status = real().open(initHandle, openHandle, name, proc);
    if (status == CHANNEL_RC_OK && openHandle)
        if (const std::shared_ptr<Channel> channel = channelOf(initHandle)) {
            std::lock_guard<std::mutex> lock(channel->mutex);
            channel->openProc = proc;
            channel->openHandle = *openHandle;
            channel->open = true;
        }
    return status;
}

UINT VCAPITYPE closeEx(LPVOID initHandle, DWORD openHandle)
{
    if (const std::shared_ptr<Channel> channel = channelOf(initHandle)) {
        std::lock_guard<std::mutex> lock(channel->mutex);
        if (channel->openHandle == openHandle)
            channel->open = false;
    }
    return real().close(initHandle, openHandle);
}

UINT VCAPITYPE writeEx(LPVOID initHandle, DWORD openHandle, LPVOID data, ULONG length, LPVOID userData)
{
    const auto *bytes = static_cast<const uint8_t *>(data);
    if (bytes && length == 8 && bytes[0] == kTraining && bytes[2] == 4 && bytes[3] == 0
        && bytes[4] == (kMarkerStamp & 0xff) && bytes[5] == (kMarkerStamp >> 8)) {
        const std::shared_ptr<Channel> channel = channelOf(initHandle);
        const uint16_t serial = uint16_t(bytes[6] | bytes[7] << 8);
        bool marker = false;
        PCHANNEL_OPEN_EVENT_EX_FN proc = nullptr;
        if (channel) {
            std::lock_guard<std::mutex> lock(channel->mutex);
            // Only a serial the guard queued and the thread has not passed yet.
            const uint16_t ahead = uint16_t(serial - channel->markersReached);
            marker = ahead != 0 && ahead <= uint16_t(channel->markersSent - channel->markersReached);
            if (marker) {
                channel->markersReached = serial;
                channel->threadKnown = true;
                proc = channel->openProc;
                t_watch.add(channel);
                channel->changed.notify_all();
            }
        }
        if (marker) {
            ++g_markersHandled;
            // The answer is not for the server: the write is reported
            // cancelled, which is where the channel frees what it wrote.
            if (proc)
                proc(channel->userParam, openHandle, CHANNEL_EVENT_WRITE_CANCELLED, userData, 0, 0, 0);
            return CHANNEL_RC_OK;
        }
    }
    return real().write(initHandle, openHandle, data, length, userData);
}

BOOL VCAPITYPE guardedEntry(PCHANNEL_ENTRY_POINTS_EX points, PVOID initHandle)
{
    const Real r = real();
    auto *given = reinterpret_cast<CHANNEL_ENTRY_POINTS_FREERDP_EX *>(points);
    if (!given || given->cbSize < sizeof(CHANNEL_ENTRY_POINTS_FREERDP_EX) || !given->pVirtualChannelInitEx
        || !given->pVirtualChannelOpenEx || !given->pVirtualChannelCloseEx || !given->pVirtualChannelWriteEx)
        return r.entry(points, initHandle);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_real.init = given->pVirtualChannelInitEx;
        g_real.open = given->pVirtualChannelOpenEx;
        g_real.close = given->pVirtualChannelCloseEx;
        g_real.write = given->pVirtualChannelWriteEx;
    }
    CHANNEL_ENTRY_POINTS_FREERDP_EX wrapped = *given;
    wrapped.pVirtualChannelInitEx = &initEx;
    wrapped.pVirtualChannelOpenEx = &openEx;
    wrapped.pVirtualChannelCloseEx = &closeEx;
    wrapped.pVirtualChannelWriteEx = &writeEx;
    const BOOL ok = r.entry(reinterpret_cast<PCHANNEL_ENTRY_POINTS_EX>(&wrapped), initHandle);
    given->pInterface = wrapped.pInterface;
    return ok;
}

} // namespace

PVIRTUALCHANNELENTRY wrapEntry(const char *name, const char *subsystem, DWORD flags, PVIRTUALCHANNELENTRY entry)
{
    if (!entry || !name || subsystem || std::strcmp(name, "rdpsnd") != 0 || !(flags & FREERDP_ADDIN_CHANNEL_STATIC)
        || !(flags & FREERDP_ADDIN_CHANNEL_ENTRYEX))
        return entry;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_real.entry = reinterpret_cast<PVIRTUALCHANNELENTRYEX>(reinterpret_cast<void *>(entry));
    }
    return reinterpret_cast<PVIRTUALCHANNELENTRY>(reinterpret_cast<void *>(&guardedEntry));
}

bool prepareSettings(rdpSettings *settings)
{
    if (!settings)
        return false;
    while (freerdp_dynamic_channel_collection_find(settings, "rdpsnd"))
        if (!freerdp_dynamic_channel_collection_del(settings, "rdpsnd"))
            return false;
    if (freerdp_static_channel_collection_find(settings, "rdpsnd"))
        return true;
    const char *params[] = {"rdpsnd", "sys:fake"};
    return freerdp_client_add_static_channel(settings, 2, params) == TRUE;
}

int markersHandled()
{
    return g_markersHandled.load();
}

} // namespace RdpsndGuard
