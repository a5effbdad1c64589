#include "rdpsnd_guard.h"

#include "static_channel_guard.h"

#include <freerdp/client/channels.h>
#include <freerdp/client/cmdline.h>
#include <freerdp/log.h>
#include <freerdp/svc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <set>
#include <memory>
#include <mutex>
#include <vector>

#define TAG "rdpsnd_guard"

namespace RdpsndGuard {

namespace {

// The marker is a Training PDU: the channel answers it with a Training
// Confirm through its write entry, which the guard keeps from the server.
constexpr uint8_t kTraining = 0x06;
// The sound PDUs the bound reads (each starts with a type, a pad byte and the
// body's length). A Wave Info (type 2, 16 bytes: its time stamp at 4, its
// block number at 8 and the wave's first 4 bytes at 12) is followed by a PDU
// of its own that holds the rest of the wave behind 4 bytes of padding; a
// Wave2 (type 13) holds its wave whole after the same head. The client answers
// each with a Wave Confirm (type 5: the time stamp at 4, the block at 6).
constexpr uint8_t kWaveInfo = 0x02;
constexpr uint8_t kWaveConfirm = 0x05;
constexpr uint8_t kFormats = 0x07;
constexpr uint8_t kWave2 = 0x0d;
constexpr uint32_t kWaveHead = 16;
// A confirm frees the oldest wave of its block among this many of the
// oldest: the channel's thread confirms in order, so it is the first one
// unless FreeRDP skipped some; never far enough to reach a wave of the same
// block number 256 waves later (FreeRDP's silent device confirms each wave
// twice).
constexpr size_t kConfirmWindow = 128;
constexpr uint16_t kMarkerStamp = 0x4b53;
// How long the end of a connection waits before it says that it is waiting
// for the channel's thread (a sound device stuck in a call keeps it there;
// FreeRDP's own end of the channel waits for that thread all the same).
constexpr auto kDrainNotice = std::chrono::seconds(10);
// A thread never heard from, whose connection was already ending when its
// first marker was queued, may have ended before it could take that marker
// (FreeRDP ends it when a disconnection is asked for and its queue looks
// empty), and nothing of ours ran on it to tell: how long the end of the
// connection waits for it to show itself. Past it the thread counts as gone.
constexpr auto kUnheardThreadLimit = std::chrono::seconds(1);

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
    // A marker was queued while the connection was not ending: the thread
    // takes it (FreeRDP's thread leaves its loop on an ending connection
    // only with an empty queue) and is known from then on, so its end is seen.
    bool threadBound = false;
    rdpContext *context = nullptr; // the session's, for whether it is ending

    // Waves handed on and not confirmed yet, oldest first (under mutex: the
    // connection's thread adds, the channel's thread confirms).
    struct Wave
    {
        uint8_t block = 0;
        uint64_t bytes = 0;  // its PDUs' bytes (a Wave Info's with its wave's)
        uint64_t serial = 0; // the guard's own count of the waves
    };
    std::deque<Wave> waves;
    uint64_t serial = 0;
    uint64_t held = 0;           // bytes of waves
    uint64_t bound = kWaveFloor; // from the formats the client announced

    // The PDU being received, on the connection's thread only.
    enum class Rx { Idle, Deciding, Passing, Dropping };
    Rx rx = Rx::Idle;
    uint32_t rxTotal = 0;
    std::vector<uint8_t> rxHead;  // the first chunks, while too short to decide
    bool expectingWave = false;   // a Wave Info came: the next PDU is its wave
    bool infoRefused = false;     // ... and it was not handed on
    uint16_t infoStamp = 0;
    uint8_t infoBlock = 0;
    uint64_t infoDeclared = 0;    // the bytes of its wave the Wave Info announced
    uint64_t infoSerial = 0;
};

std::mutex g_mutex; // g_channelProc, g_ownConfirms
StaticChannelGuard::Channels<Channel> g_channels;
std::atomic<int> g_markersHandled{0};
std::atomic<unsigned long> g_wavesRefused{0};
// FreeRDP's sound channel's event function: the same for every session.
PCHANNEL_OPEN_EVENT_EX_FN g_channelProc = nullptr;
// Wave Confirms the guard wrote, until FreeRDP reports them written.
struct OwnConfirm
{
    uint8_t bytes[8];
};
std::set<void *> g_ownConfirms;

UINT VCAPITYPE initEx(LPVOID userParam, LPVOID clientContext, LPVOID initHandle, PCHANNEL_DEF channels, INT count,
                      ULONG version, PCHANNEL_INIT_EVENT_EX_FN proc);
UINT VCAPITYPE openEx(LPVOID initHandle, LPDWORD openHandle, PCHAR name, PCHANNEL_OPEN_EVENT_EX_FN proc);
UINT VCAPITYPE closeEx(LPVOID initHandle, DWORD openHandle);
UINT VCAPITYPE writeEx(LPVOID initHandle, DWORD openHandle, LPVOID data, ULONG length, LPVOID userData);

StaticChannelGuard::Entry g_entry("rdpsnd", {&initEx, &openEx, &closeEx, &writeEx});

std::shared_ptr<Channel> channelOf(void *initHandle)
{
    return g_channels.byInit(initHandle);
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
    // Asked after the marker is in the queue: a connection not ending now
    // was not ending before either, so the thread was still in its loop.
    const bool ending = !channel.context || freerdp_shall_disconnect_context(channel.context);
    std::lock_guard<std::mutex> lock(channel.mutex);
    if (!ending)
        channel.threadBound = true;
    return true;
}

// Waits until the channel's thread took every PDU queued before the end of
// the connection, or ended: FreeRDP frees the channel's device and formats
// once this returns, which that thread uses while it works.
void drain(Channel &channel)
{
    if (!queueMarker(channel))
        return;
    std::unique_lock<std::mutex> lock(channel.mutex);
    const auto drained = [&] { return channel.threadGone || channel.markersReached == channel.markersSent; };
    if (!channel.threadBound && !channel.threadKnown) {
        const bool heard = channel.changed.wait_for(lock, kUnheardThreadLimit,
                                                    [&] { return drained() || channel.threadKnown; });
        if (!heard) {
            // Its queue holds our marker since the connection began to end:
            // a live thread would have taken it, and none of ours is
            // expected from it again.
            channel.threadGone = true;
            WLog_WARN(TAG, "the sound channel's thread was never heard from; taken as ended");
            return;
        }
    }
    if (channel.changed.wait_for(lock, kDrainNotice, drained))
        return;
    WLog_WARN(TAG, "the sound channel's thread is still busy (a sound device stuck in a call?): the end of the "
                   "connection waits for it");
    channel.changed.wait(lock, drained);
    WLog_INFO(TAG, "the sound channel's thread finished its queue; the connection ends");
}

uint16_t le16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A Wave Confirm for a wave the guard did not hand on, as a client that could
// not play it answers: the server's flow goes on (a server waits for the
// confirms of what it sent before it sends more), and the time stamp is the
// wave's own, nothing having waited on the client.
void confirmUnplayed(Channel &channel, uint16_t stamp, uint8_t block)
{
    auto *pdu = new OwnConfirm{{kWaveConfirm, 0, 4, 0, uint8_t(stamp & 0xff), uint8_t(stamp >> 8), block, 0}};
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_ownConfirms.insert(pdu);
    }
    DWORD openHandle = 0;
    {
        std::lock_guard<std::mutex> lock(channel.mutex);
        openHandle = channel.openHandle;
    }
    if (g_entry.real().write(channel.initHandle, openHandle, pdu->bytes, sizeof(pdu->bytes), pdu) != CHANNEL_RC_OK) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_ownConfirms.erase(pdu);
        delete pdu;
    }
}

void sayRefused(uint8_t block, uint64_t bytes, uint64_t held, uint64_t bound)
{
    // Told at the 1st, 2nd, 4th... refusal: a server may send ahead again and again.
    const unsigned long n = ++g_wavesRefused;
    if ((n & (n - 1)) == 0)
        WLog_WARN(TAG,
                  "wave %u of %llu bytes not played: the sound device has not taken %llu bytes of waves yet, the "
                  "bound is %llu; answered as unplayed (%lu so far)",
                  unsigned(block), static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(held),
                  static_cast<unsigned long long>(bound), n);
}

enum class Decision { Forward, Drop, SilentWave };

// What becomes of the PDU of @p total bytes whose first @p n bytes are @p head.
Decision decide(Channel &channel, const uint8_t *head, uint32_t n, uint32_t total)
{
    std::unique_lock<std::mutex> lock(channel.mutex);
    if (channel.expectingWave) {
        channel.expectingWave = false;
        if (channel.infoRefused) {
            lock.unlock();
            confirmUnplayed(channel, channel.infoStamp, channel.infoBlock);
            return Decision::Drop;
        }
        // The room its Wave Info announced is taken already; a wave larger
        // than announced that does not fit beside the others becomes the
        // silent wave of the announced size, the one the channel expects
        // (its Wave Info is on its way already).
        const uint64_t declared = channel.infoDeclared;
        const uint64_t others = channel.held - std::min(channel.held, declared);
        const bool fits = total <= declared || total <= channel.bound - std::min(others, channel.bound);
        const uint64_t bytes = fits ? total : declared;
        for (auto it = channel.waves.rbegin(); it != channel.waves.rend(); ++it)
            if (it->serial == channel.infoSerial) {
                it->bytes = it->bytes - declared + bytes;
                channel.held = others + bytes;
                break;
            }
        if (fits)
            return Decision::Forward;
        const uint64_t held = channel.held, bound = channel.bound;
        lock.unlock();
        sayRefused(channel.infoBlock, total, held, bound);
        return Decision::SilentWave;
    }
    if (n < kWaveHead || (head[0] != kWaveInfo && head[0] != kWave2))
        return Decision::Forward;
    const uint16_t stamp = le16(head + 4);
    const uint8_t block = head[8];
    // A Wave Info's body length counts its wave too: the wave's bytes are
    // its body's length less the 12 bytes of its own fields, more the 4 of
    // padding the Wave PDU carries. Room is taken for both at once.
    const uint64_t declared = head[0] == kWaveInfo ? std::max<uint64_t>(le16(head + 2), 12) - 8 : 0;
    const uint64_t bytes = uint64_t(total) + declared;
    const bool fits = bytes <= channel.bound - std::min(channel.held, channel.bound);
    const uint64_t serial = ++channel.serial;
    if (head[0] == kWaveInfo) {
        channel.expectingWave = true;
        channel.infoRefused = !fits;
        channel.infoStamp = stamp;
        channel.infoBlock = block;
        channel.infoDeclared = declared;
        channel.infoSerial = serial;
    }
    if (fits) {
        channel.waves.push_back({block, bytes, serial});
        channel.held += bytes;
        return Decision::Forward;
    }
    const uint64_t held = channel.held, bound = channel.bound;
    lock.unlock();
    sayRefused(block, bytes, held, bound);
    // A Wave2 is answered at once; a Wave Info once its wave has come.
    if (head[0] == kWave2)
        confirmUnplayed(channel, stamp, block);
    return Decision::Drop;
}

void deliver(Channel &channel, void *userParam, DWORD openHandle, const void *data, UINT32 length, UINT32 total,
             UINT32 flags)
{
    if (channel.openProc)
        channel.openProc(userParam, openHandle, CHANNEL_EVENT_DATA_RECEIVED, const_cast<void *>(data), length, total,
                         flags);
}

// What FreeRDP receives for the channel, chunk by chunk, on its connection
// thread: each PDU is handed on whole, dropped whole or (a wave past the
// bound whose Wave Info went on) replaced, once its head is known.
void receive(Channel &channel, void *userParam, DWORD openHandle, const uint8_t *data, UINT32 length, UINT32 total,
             UINT32 flags)
{
    if (flags & CHANNEL_FLAG_FIRST) {
        channel.rx = Channel::Rx::Deciding;
        channel.rxTotal = total;
        channel.rxHead.clear();
    }
    switch (channel.rx) {
    case Channel::Rx::Idle: // a chunk out of place: FreeRDP's to judge
    case Channel::Rx::Passing:
        deliver(channel, userParam, openHandle, data, length, total, flags);
        break;
    case Channel::Rx::Dropping:
        break;
    case Channel::Rx::Deciding: {
        const uint32_t need = std::min(channel.rxTotal, kWaveHead);
        const uint8_t *head = data;
        uint32_t have = length;
        if (!channel.rxHead.empty() || length < need) {
            // A head cut into chunks shorter than itself: kept until it is
            // whole (never more than one chunk and 15 bytes), then handed on
            // as one chunk.
            if (data && length)
                channel.rxHead.insert(channel.rxHead.end(), data, data + length);
            head = channel.rxHead.data();
            have = uint32_t(channel.rxHead.size());
            if (have < need && !(flags & CHANNEL_FLAG_LAST))
                break;
        }
        switch (decide(channel, head, have, channel.rxTotal)) {
        case Decision::Forward:
            channel.rx = Channel::Rx::Passing;
            deliver(channel, userParam, openHandle, head, have, channel.rxTotal, flags | CHANNEL_FLAG_FIRST);
            break;
        case Decision::Drop:
            channel.rx = Channel::Rx::Dropping;
            break;
        case Decision::SilentWave: {
            channel.rx = Channel::Rx::Dropping;
            const std::vector<uint8_t> silence(std::max<uint64_t>(channel.infoDeclared, 4), 0);
            deliver(channel, userParam, openHandle, silence.data(), uint32_t(silence.size()), uint32_t(silence.size()),
                    flags | CHANNEL_FLAG_ONLY);
            break;
        }
        }
        channel.rxHead.clear();
        break;
    }
    }
    if (flags & CHANNEL_FLAG_LAST)
        channel.rx = Channel::Rx::Idle;
}

// The channel confirmed wave @p block: it and every wave before it have left the queue.
void confirmed(Channel &channel, uint8_t block)
{
    std::lock_guard<std::mutex> lock(channel.mutex);
    const size_t window = std::min(channel.waves.size(), kConfirmWindow);
    for (size_t i = 0; i < window; ++i)
        if (channel.waves[i].block == block) {
            for (size_t j = 0; j <= i; ++j) {
                channel.held -= std::min(channel.held, channel.waves.front().bytes);
                channel.waves.pop_front();
            }
            return;
        }
}

// The client's formats: two seconds of the fastest one bound the waves.
void announced(Channel &channel, const uint8_t *pdu, ULONG length)
{
    // Type, pad, length, then flags, volume, pitch (4 each), the datagram
    // port and the count (2 each), the last block confirmed, the version (2)
    // and a pad: 24 bytes before the formats.
    if (length < 24)
        return;
    const unsigned count = le16(pdu + 18);
    uint64_t fastest = 0;
    size_t at = 24;
    for (unsigned i = 0; i < count && at + 18 <= length; ++i) {
        // Tag, channels (2 each), samples a second, bytes a second (4 each),
        // block align, bits a sample, extra bytes (2 each), the extra bytes.
        const uint64_t channels = le16(pdu + at + 2), rate = le32(pdu + at + 4), average = le32(pdu + at + 8);
        const uint64_t bits = le16(pdu + at + 14);
        // The rate the format says, or its samples' own if that is more: a
        // server names each format's figures itself.
        fastest = std::max({fastest, average, rate * channels * bits / 8});
        at += 18 + le16(pdu + at + 16);
    }
    std::lock_guard<std::mutex> lock(channel.mutex);
    channel.bound = waveBound(fastest);
}

void resetWaves(Channel &channel)
{
    std::lock_guard<std::mutex> lock(channel.mutex);
    channel.waves.clear();
    channel.held = 0;
    channel.bound = kWaveFloor;
    channel.expectingWave = false;
    channel.infoRefused = false;
}

VOID VCAPITYPE openEvent(LPVOID userParam, DWORD openHandle, UINT event, LPVOID data, UINT32 length, UINT32 total,
                         UINT32 flags)
{
    if (event == CHANNEL_EVENT_WRITE_COMPLETE || event == CHANNEL_EVENT_WRITE_CANCELLED) {
        std::unique_lock<std::mutex> lock(g_mutex);
        if (g_ownConfirms.erase(data)) {
            lock.unlock();
            delete static_cast<OwnConfirm *>(data);
            return;
        }
    }
    const std::shared_ptr<Channel> channel = g_channels.byUser(userParam);
    if (!channel) {
        PCHANNEL_OPEN_EVENT_EX_FN proc = nullptr;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            proc = g_channelProc;
        }
        if (proc)
            proc(userParam, openHandle, event, data, length, total, flags);
        return;
    }
    if (event == CHANNEL_EVENT_DATA_RECEIVED) {
        receive(*channel, userParam, openHandle, static_cast<const uint8_t *>(data), length, total, flags);
        return;
    }
    if (channel->openProc)
        channel->openProc(userParam, openHandle, event, data, length, total, flags);
}

VOID VCAPITYPE initEvent(LPVOID userParam, LPVOID initHandle, UINT event, LPVOID data, UINT length)
{
    const std::shared_ptr<Channel> channel = channelOf(initHandle);
    if (!channel || !channel->initProc)
        return;
    if (event == CHANNEL_EVENT_DISCONNECTED)
        drain(*channel);
    if (event == CHANNEL_EVENT_CONNECTED)
        resetWaves(*channel);
    channel->initProc(userParam, initHandle, event, data, length);
    if (event == CHANNEL_EVENT_CONNECTED)
        // The channel's thread makes itself known, so that its end is seen.
        queueMarker(*channel);
    if (event == CHANNEL_EVENT_TERMINATED)
        g_channels.remove(initHandle);
}

UINT VCAPITYPE initEx(LPVOID userParam, LPVOID clientContext, LPVOID initHandle, PCHANNEL_DEF channels, INT count,
                      ULONG version, PCHANNEL_INIT_EVENT_EX_FN proc)
{
    auto channel = std::make_shared<Channel>();
    channel->initHandle = initHandle;
    channel->userParam = userParam;
    channel->initProc = proc;
    channel->context = StaticChannelGuard::Entry::entering();
    g_channels.add(initHandle, channel);
    const UINT status = g_entry.real().init(userParam, clientContext, initHandle, channels, count, version, &initEvent);
    if (status != CHANNEL_RC_OK)
        g_channels.remove(initHandle);
    return status;
}

UINT VCAPITYPE openEx(LPVOID initHandle, LPDWORD openHandle, PCHAR name, PCHANNEL_OPEN_EVENT_EX_FN proc)
{
    const std::shared_ptr<Channel> channel = channelOf(initHandle);
    if (channel) {
        std::lock_guard<std::mutex> lock(channel->mutex);
        channel->openProc = proc;
    }
    if (proc) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_channelProc = proc;
    }
    // What the server sends comes through the guard, which counts the waves.
    const UINT status = g_entry.real().open(initHandle, openHandle, name, channel && proc ? &openEvent : proc);
    if (status == CHANNEL_RC_OK && openHandle && channel) {
        std::lock_guard<std::mutex> lock(channel->mutex);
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
    return g_entry.real().close(initHandle, openHandle);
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
            // Reached only now: until the channel freed its answer, the
            // end of the connection must not close the channel under it.
            std::lock_guard<std::mutex> lock(channel->mutex);
            channel->markersReached = serial;
            channel->changed.notify_all();
            return CHANNEL_RC_OK;
        }
    }
    if (bytes && length >= 8 && bytes[0] == kWaveConfirm)
        if (const std::shared_ptr<Channel> channel = channelOf(initHandle))
            confirmed(*channel, bytes[6]);
    if (bytes && length >= 4 && bytes[0] == kFormats)
        if (const std::shared_ptr<Channel> channel = channelOf(initHandle))
            announced(*channel, bytes, length);
    return g_entry.real().write(initHandle, openHandle, data, length, userData);
}

BOOL VCAPITYPE guardedEntry(PCHANNEL_ENTRY_POINTS_EX points, PVOID initHandle)
{
    return g_entry.enter(points, initHandle);
}

} // namespace

PVIRTUALCHANNELENTRY wrapEntry(const char *name, const char *subsystem, DWORD flags, PVIRTUALCHANNELENTRY entry)
{
    return g_entry.wrap(name, subsystem, flags, entry, &guardedEntry);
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

uint64_t waveBound(uint64_t bytesPerSecond)
{
    return std::clamp(std::min(bytesPerSecond, kWaveCeiling) * 2, kWaveFloor, kWaveCeiling);
}

unsigned long wavesRefused()
{
    return g_wavesRefused.load();
}

} // namespace RdpsndGuard
