#include "rdpdr_guard.h"

#include "static_channel_guard.h"

#include <freerdp/channels/rdpdr.h>
#include <freerdp/log.h>
#include <freerdp/svc.h>

#include <cinttypes>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#define TAG "rdpdr_guard"

namespace RdpdrGuard {

namespace {

constexpr size_t kHeader = RDPDR_DEVICE_IO_REQUEST_LENGTH; // component, packet id, device, file, completion, major, minor
constexpr size_t kFixedPart = 32;                          // every major function's parameters before its data
constexpr uint32_t kInvalidParameter = 0xC000000D;         // STATUS_INVALID_PARAMETER
constexpr uint32_t kNoSuchDevice = 0xC000000E;             // STATUS_NO_SUCH_DEVICE
constexpr uint32_t kInsufficientResources = 0xC000009A;    // STATUS_INSUFFICIENT_RESOURCES

uint16_t get16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

uint32_t get32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put32(std::vector<uint8_t> &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

// A request handed to a device and not answered yet.
struct Waiting
{
    uint64_t serial = 0; // the order the channel took requests in
    size_t bytes = 0;
};

struct Channel
{
    void *initHandle = nullptr;
    void *userParam = nullptr;
    PCHANNEL_INIT_EVENT_EX_FN initProc = nullptr;
    PCHANNEL_OPEN_EVENT_EX_FN openProc = nullptr;

    std::mutex mutex;
    DWORD openHandle = 0;
    bool open = false;
    std::set<uint32_t> devices; // announced by the client and not removed
    // By device and completion id (a server may reuse one still waiting).
    std::map<std::pair<uint32_t, uint32_t>, std::deque<Waiting>> waiting;
    // Changes of a folder asked to be told: FreeRDP's drive drops them
    // unanswered. Its thread takes requests in their order, so one is gone
    // once the drive answered a request taken after it.
    std::map<uint32_t, std::deque<Waiting>> notifications;
    size_t waitingBytes = 0;
    uint64_t serial = 0;
    uint64_t cutShort = 0, unknownDevice = 0, overBound = 0, largeRead = 0;
    // Answers the guard wrote, until the channel layer is done with them.
    std::set<std::vector<uint8_t> *> answers;

    // The PDU arriving, as FreeRDP's connection thread delivers it in chunks
    // (only that thread touches these).
    enum class Incoming { Idle, Gathering, Passing, Dropping } incoming = Incoming::Idle;
    std::vector<uint8_t> head;
    UINT32 total = 0;
};

UINT VCAPITYPE initEx(LPVOID userParam, LPVOID clientContext, LPVOID initHandle, PCHANNEL_DEF channels, INT count,
                      ULONG version, PCHANNEL_INIT_EVENT_EX_FN proc);
UINT VCAPITYPE openEx(LPVOID initHandle, LPDWORD openHandle, PCHAR name, PCHANNEL_OPEN_EVENT_EX_FN proc);
UINT VCAPITYPE closeEx(LPVOID initHandle, DWORD openHandle);
UINT VCAPITYPE writeEx(LPVOID initHandle, DWORD openHandle, LPVOID data, ULONG length, LPVOID userData);

StaticChannelGuard::Entry g_entry(RDPDR_SVC_CHANNEL_NAME, {&initEx, &openEx, &closeEx, &writeEx});
StaticChannelGuard::Channels<Channel> g_channels;

std::shared_ptr<Channel> channelOf(void *initHandle)
{
    return g_channels.byInit(initHandle);
}

bool doubling(uint64_t n)
{
    return (n & (n - 1)) == 0;
}

uint64_t countOne(uint64_t &count)
{
    return count == UINT64_MAX ? count : ++count;
}

// The request's own fields a request of its kind is answered with, zeroed.
size_t answerFields(uint32_t major)
{
    switch (major) {
    case IRP_MJ_CREATE:          // FileId, Information
    case IRP_MJ_WRITE:           // Length, padding
    case IRP_MJ_SET_INFORMATION: // Length, padding
    case IRP_MJ_LOCK_CONTROL:    // padding
        return 5;
    default: // Length (read, queries, directory), OutputBufferLength (device control), padding (close)
        return 4;
    }
}

// Writes a Device I/O Completion for a request the guard answers itself.
void answer(const std::shared_ptr<Channel> &channel, uint32_t device, uint32_t completion, uint32_t major,
            uint32_t status)
{
    auto *pdu = new std::vector<uint8_t>;
    pdu->reserve(RDPDR_DEVICE_IO_RESPONSE_LENGTH + 5);
    pdu->push_back(uint8_t(RDPDR_CTYP_CORE & 0xff));
    pdu->push_back(uint8_t(RDPDR_CTYP_CORE >> 8));
    pdu->push_back(uint8_t(PAKID_CORE_DEVICE_IOCOMPLETION & 0xff));
    pdu->push_back(uint8_t(PAKID_CORE_DEVICE_IOCOMPLETION >> 8));
    put32(*pdu, device);
    put32(*pdu, completion);
    put32(*pdu, status);
    pdu->insert(pdu->end(), answerFields(major), 0);
    DWORD openHandle = 0;
    {
        std::lock_guard<std::mutex> lock(channel->mutex);
        if (!channel->open) {
            delete pdu;
            return;
        }
        openHandle = channel->openHandle;
        channel->answers.insert(pdu);
    }
    const UINT rc = g_entry.real().write(channel->initHandle, openHandle, pdu->data(), ULONG(pdu->size()), pdu);
    if (rc != CHANNEL_RC_OK) {
        WLog_ERR(TAG, "the answer to request %" PRIu32 " of device %" PRIu32 " could not be sent (%" PRIu32 ")",
                 completion, device, rc);
        std::lock_guard<std::mutex> lock(channel->mutex);
        if (channel->answers.erase(pdu))
            delete pdu;
    }
}

// The verdict on a request whose first bytes are @p p (@p have of them, at
// least the header and the fixed part where the request has them) and whose
// length is @p total: handed on (0) or answered by the guard with a status.
uint32_t judge(Channel &channel, const uint8_t *p, size_t have, size_t total)
{
    if (have < 4 || get16(p) != RDPDR_CTYP_CORE || get16(p + 2) != PAKID_CORE_DEVICE_IOREQUEST || total < kHeader
        || have < kHeader)
        return 0; // not a device request, or one FreeRDP's channel checks itself
    const uint32_t device = get32(p + 4);
    const uint32_t completion = get32(p + 12);
    const uint32_t major = get32(p + 16);
    const uint32_t minor = get32(p + 20);
    const uint64_t parameters = total - kHeader;
    const uint8_t *fixed = p + kHeader;
    const size_t given = have - kHeader;

    std::lock_guard<std::mutex> lock(channel.mutex);
    if (channel.devices.count(device) == 0) {
        // FreeRDP's channel stops taking any request after one to a device it
        // does not have.
        const uint64_t n = countOne(channel.unknownDevice);
        if (doubling(n))
            WLog_WARN(TAG, "A device request 0x%" PRIx32 " to device %" PRIu32 ", which the client did not announce, "
                           "answered as no such device; %" PRIu64 " such so far",
                      major, device, n);
        return kNoSuchDevice;
    }
    uint64_t needs = leastParameters(major, minor);
    // The data that follows the fixed part, as long as the fixed part says.
    if (parameters >= kFixedPart && given >= kFixedPart) {
        if (major == IRP_MJ_CREATE)
            needs = kFixedPart + uint64_t(get32(fixed + 28)); // PathLength
        else if (major == IRP_MJ_WRITE)
            needs = kFixedPart + uint64_t(get32(fixed)); // Length
        else if (major == IRP_MJ_DIRECTORY_CONTROL && minor == IRP_MN_QUERY_DIRECTORY)
            needs = kFixedPart + uint64_t(get32(fixed + 5)); // PathLength after FsInformationClass, InitialQuery
    }
    if (parameters < needs) {
        const uint64_t n = countOne(channel.cutShort);
        if (doubling(n))
            WLog_WARN(TAG, "A device request 0x%" PRIx32 "/0x%" PRIx32 " to device %" PRIu32 " has %" PRIu64
                           " bytes of parameters where it needs %" PRIu64 ": answered as an invalid parameter, "
                           "not handed to the device; %" PRIu64 " such so far",
                      major, minor, device, parameters, needs, n);
        return kInvalidParameter;
    }
    size_t cost = total + kRequestOverhead;
    if (major == IRP_MJ_READ) {
        const uint32_t length = get32(fixed); // given: checked above
        if (length > kMaxReadLength) {
            const uint64_t n = countOne(channel.largeRead);
            if (doubling(n))
                WLog_WARN(TAG, "A read of %" PRIu32 " bytes from device %" PRIu32 " answered as out of resources "
                               "(a read asks for at most %" PRIu32 " MiB); %" PRIu64 " such so far",
                          length, device, kMaxReadLength >> 20, n);
            return kInsufficientResources;
        }
        cost += length; // the room of its answer
    }
    if (channel.waitingBytes + cost > kWaitingBytes) {
        const uint64_t n = countOne(channel.overBound);
        if (doubling(n))
            WLog_WARN(TAG, "The session's devices have %zu bytes of requests not answered yet: request 0x%" PRIx32
                           " of %zu bytes to device %" PRIu32 " answered as out of resources (at most %zu MiB "
                           "wait); %" PRIu64 " such so far",
                      channel.waitingBytes, major, total, device, kWaitingBytes >> 20, n);
        return kInsufficientResources;
    }
    channel.waitingBytes += cost;
    const Waiting w{++channel.serial, cost};
    if (major == IRP_MJ_DIRECTORY_CONTROL && minor == IRP_MN_NOTIFY_CHANGE_DIRECTORY)
        channel.notifications[device].push_back(w);
    else
        channel.waiting[{device, completion}].push_back(w);
    return 0;
}

// The channel wrote a completion (under the channel's mutex).
void answered(Channel &channel, uint32_t device, uint32_t completion)
{
    auto it = channel.waiting.find({device, completion});
    if (it == channel.waiting.end())
        return;
    const Waiting w = it->second.front();
    it->second.pop_front();
    if (it->second.empty())
        channel.waiting.erase(it);
    channel.waitingBytes -= w.bytes;
    auto notes = channel.notifications.find(device);
    if (notes == channel.notifications.end())
        return;
    while (!notes->second.empty() && notes->second.front().serial < w.serial) {
        channel.waitingBytes -= notes->second.front().bytes;
        notes->second.pop_front();
    }
    if (notes->second.empty())
        channel.notifications.erase(notes);
}

// A device is gone: what it had not answered goes with it (under the mutex).
void forgetDevice(Channel &channel, uint32_t device)
{
    channel.devices.erase(device);
    for (auto it = channel.waiting.begin(); it != channel.waiting.end();) {
        if (it->first.first == device) {
            for (const Waiting &w : it->second)
                channel.waitingBytes -= w.bytes;
            it = channel.waiting.erase(it);
        } else {
            ++it;
        }
    }
    auto notes = channel.notifications.find(device);
    if (notes != channel.notifications.end()) {
        for (const Waiting &w : notes->second)
            channel.waitingBytes -= w.bytes;
        channel.notifications.erase(notes);
    }
}

void forgetAll(Channel &channel)
{
    std::lock_guard<std::mutex> lock(channel.mutex);
    channel.devices.clear();
    channel.waiting.clear();
    channel.notifications.clear();
    channel.waitingBytes = 0;
}

// What the client writes to the server: its devices and its answers.
void seeWrite(Channel &channel, const uint8_t *p, size_t length)
{
    if (!p || length < 8 || get16(p) != RDPDR_CTYP_CORE)
        return;
    const uint16_t packet = get16(p + 2);
    std::lock_guard<std::mutex> lock(channel.mutex);
    if (packet == PAKID_CORE_DEVICE_IOCOMPLETION && length >= RDPDR_DEVICE_IO_RESPONSE_LENGTH) {
        answered(channel, get32(p + 4), get32(p + 8));
    } else if (packet == PAKID_CORE_DEVICELIST_ANNOUNCE) {
        const uint32_t count = get32(p + 4);
        size_t at = 8;
        for (uint32_t i = 0; i < count && at + 20 <= length; ++i) {
            channel.devices.insert(get32(p + at + 4));
            const uint32_t data = get32(p + at + 16);
            if (data > length - at - 20)
                break;
            at += 20 + size_t(data);
        }
    } else if (packet == PAKID_CORE_DEVICELIST_REMOVE) {
        const uint32_t count = get32(p + 4);
        for (uint32_t i = 0; i < count && 8 + 4 * size_t(i) + 4 <= length; ++i)
            forgetDevice(channel, get32(p + 8 + 4 * size_t(i)));
    }
}

// The bytes a verdict needs: the header and the fixed part.
constexpr size_t kJudged = kHeader + kFixedPart;

void forward(Channel &channel, DWORD openHandle, const void *data, UINT32 length, UINT32 total, UINT32 flags)
{
    channel.openProc(channel.userParam, openHandle, CHANNEL_EVENT_DATA_RECEIVED, const_cast<void *>(data), length,
                     total, flags);
}

// Judges the PDU whose first bytes are @p p and hands it on or answers it.
// Returns whether the rest of the PDU is to be handed on.
bool settle(const std::shared_ptr<Channel> &channel, const uint8_t *p, size_t have)
{
    const uint32_t status = judge(*channel, p, have, channel->total);
    if (status == 0)
        return true;
    answer(channel, get32(p + 4), get32(p + 12), get32(p + 16), status);
    return false;
}

VOID VCAPITYPE openEvent(LPVOID userParam, DWORD openHandle, UINT event, LPVOID data, UINT32 length, UINT32 total,
                         UINT32 flags)
{
    const std::shared_ptr<Channel> channel = g_channels.byUser(userParam);
    if (!channel || !channel->openProc)
        return;
    if (event == CHANNEL_EVENT_WRITE_COMPLETE || event == CHANNEL_EVENT_WRITE_CANCELLED) {
        auto *mine = static_cast<std::vector<uint8_t> *>(data);
        {
            std::lock_guard<std::mutex> lock(channel->mutex);
            if (channel->answers.erase(mine) == 0)
                mine = nullptr;
        }
        if (mine) {
            delete mine;
            return;
        }
    }
    if (event != CHANNEL_EVENT_DATA_RECEIVED || !data) {
        channel->openProc(userParam, openHandle, event, data, length, total, flags);
        return;
    }
    Channel &c = *channel;
    const auto *bytes = static_cast<const uint8_t *>(data);
    const bool last = (flags & CHANNEL_FLAG_LAST) != 0;
    if (flags & CHANNEL_FLAG_FIRST) {
        c.total = total;
        c.head.clear();
        c.incoming = Channel::Incoming::Gathering;
        // The usual case: the first chunk holds what the verdict needs.
        if (length >= kJudged || last) {
            const bool pass = settle(channel, bytes, length);
            c.incoming = last ? Channel::Incoming::Idle
                              : (pass ? Channel::Incoming::Passing : Channel::Incoming::Dropping);
            if (pass)
                forward(c, openHandle, data, length, total, flags);
            return;
        }
    }
    switch (c.incoming) {
    case Channel::Incoming::Gathering:
        c.head.insert(c.head.end(), bytes, bytes + length);
        if (c.head.size() >= kJudged || last) {
            const bool pass = settle(channel, c.head.data(), c.head.size());
            if (pass)
                forward(c, openHandle, c.head.data(), UINT32(c.head.size()), c.total,
                        CHANNEL_FLAG_FIRST | (last ? CHANNEL_FLAG_LAST : 0));
            c.head.clear();
            c.head.shrink_to_fit();
            c.incoming = last ? Channel::Incoming::Idle
                              : (pass ? Channel::Incoming::Passing : Channel::Incoming::Dropping);
        }
        return;
    case Channel::Incoming::Passing:
        forward(c, openHandle, data, length, total, flags);
        break;
    case Channel::Incoming::Dropping:
        break;
    case Channel::Incoming::Idle:
        // A chunk without its first one: FreeRDP's channel says what it makes of it.
        forward(c, openHandle, data, length, total, flags);
        break;
    }
    if (last)
        c.incoming = Channel::Incoming::Idle;
}

VOID VCAPITYPE initEvent(LPVOID userParam, LPVOID initHandle, UINT event, LPVOID data, UINT length)
{
    const std::shared_ptr<Channel> channel = channelOf(initHandle);
    if (!channel || !channel->initProc)
        return;
    if (event == CHANNEL_EVENT_CONNECTED || event == CHANNEL_EVENT_DISCONNECTED)
        // A connection's devices and requests start afresh.
        forgetAll(*channel);
    channel->initProc(userParam, initHandle, event, data, length);
    if (event == CHANNEL_EVENT_TERMINATED) {
        std::set<std::vector<uint8_t> *> answers;
        {
            std::lock_guard<std::mutex> lock(channel->mutex);
            answers.swap(channel->answers);
        }
        for (std::vector<uint8_t> *pdu : answers)
            delete pdu;
        g_channels.remove(initHandle);
    }
}

UINT VCAPITYPE initEx(LPVOID userParam, LPVOID clientContext, LPVOID initHandle, PCHANNEL_DEF channels, INT count,
                      ULONG version, PCHANNEL_INIT_EVENT_EX_FN proc)
{
    auto channel = std::make_shared<Channel>();
    channel->initHandle = initHandle;
    channel->userParam = userParam;
    channel->initProc = proc;
    g_channels.add(initHandle, channel);
    const UINT status = g_entry.real().init(userParam, clientContext, initHandle, channels, count, version, &initEvent);
    if (status != CHANNEL_RC_OK)
        g_channels.remove(initHandle);
    return status;
}

UINT VCAPITYPE openEx(LPVOID initHandle, LPDWORD openHandle, PCHAR name, PCHANNEL_OPEN_EVENT_EX_FN proc)
{
    const std::shared_ptr<Channel> channel = channelOf(initHandle);
    if (!channel)
        return g_entry.real().open(initHandle, openHandle, name, proc);
    channel->openProc = proc;
    const UINT status = g_entry.real().open(initHandle, openHandle, name, &openEvent);
    if (status == CHANNEL_RC_OK && openHandle) {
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
    if (const std::shared_ptr<Channel> channel = channelOf(initHandle))
        seeWrite(*channel, static_cast<const uint8_t *>(data), length);
    return g_entry.real().write(initHandle, openHandle, data, length, userData);
}

BOOL VCAPITYPE guardedEntry(PCHANNEL_ENTRY_POINTS_EX points, PVOID initHandle)
{
    return g_entry.enter(points, initHandle);
}

} // namespace

size_t leastParameters(uint32_t major, uint32_t minor)
{
    switch (major) {
    case IRP_MJ_READ:                     // Length, Offset
    case IRP_MJ_LOCK_CONTROL:             // Operation, F, NumLocks
        return 12;
    case IRP_MJ_QUERY_INFORMATION:        // FsInformationClass, Length
    case IRP_MJ_QUERY_VOLUME_INFORMATION: // FsInformationClass, Length
        return 8;
    case IRP_MJ_CREATE:          // its fields up to PathLength, then the path
    case IRP_MJ_WRITE:           // Length, Offset, the padding, then the data
    case IRP_MJ_SET_INFORMATION: // FsInformationClass, Length, the padding, then the data
        return kFixedPart;
    case IRP_MJ_DIRECTORY_CONTROL: // a query: its fields up to the padding, then the path
        return minor == IRP_MN_QUERY_DIRECTORY ? kFixedPart : 0;
    default: // close, device control, volume settings, flush: checked by the devices
        return 0;
    }
}

PVIRTUALCHANNELENTRY wrapEntry(const char *name, const char *subsystem, DWORD flags, PVIRTUALCHANNELENTRY entry)
{
    return g_entry.wrap(name, subsystem, flags, entry, &guardedEntry);
}

} // namespace RdpdrGuard
