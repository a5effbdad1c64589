#include "smartcard_guard.h"

#include <freerdp/channels/rdpdr.h>
#include <freerdp/channels/scard.h>
#include <freerdp/log.h>
#include <freerdp/utils/smartcard_pack.h>
#include <winpr/smartcard.h>
#include <winpr/stream.h>

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <map>
#include <mutex>

#define TAG "smartcard_guard"

namespace SmartcardGuard {

namespace {

// The answer's fixed part: the completion's header (RDPDR header, DeviceId,
// CompletionId, IoStatus), then OutputBufferLength and the call's two type
// headers; the return code follows.
constexpr size_t kCompletionHeader = 16;
constexpr size_t kReturnCodeAt = kCompletionHeader + 4 + 16;

struct Device
{
    size_t contexts = 0;     // established and not released
    size_t establishing = 0; // asked for, not answered yet
};

struct Request
{
    DEVICE *device = nullptr;
    uint32_t code = 0;
    pcIRPResponse complete = nullptr;
    pcIRPResponse discard = nullptr;
};

std::mutex g_mutex;
std::map<DEVICE *, Device> g_devices;
std::map<IRP *, Request> g_requests; // establish and release calls on their way
std::atomic<unsigned long> g_refused{0};

// FreeRDP's own, the same for every session.
std::atomic<PDEVICE_SERVICE_ENTRY> g_service{nullptr};
std::atomic<pcRegisterDevice> g_registerDevice{nullptr};
std::atomic<pcIRPRequest> g_deviceRequest{nullptr};
std::atomic<pcInitDevice> g_deviceInit{nullptr};
std::atomic<pcFreeDevice> g_deviceFree{nullptr};
// The channel's own answer and drop of a request (the same for every request).
std::atomic<pcIRPResponse> g_irpComplete{nullptr};
std::atomic<pcIRPResponse> g_irpDiscard{nullptr};

// The call's IoControlCode, read where FreeRDP will read it; 0 when the
// request is no device control or too short to carry one (FreeRDP refuses it).
uint32_t controlCodeOf(IRP *irp)
{
    if (irp->MajorFunction != IRP_MJ_DEVICE_CONTROL || irp->input == nullptr
        || Stream_GetRemainingLength(irp->input) < 12)
        return 0;
    const BYTE *p = static_cast<const BYTE *>(Stream_ConstPointer(irp->input)) + 8; // OutputBufferLength, InputBufferLength
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// True when the answer FreeRDP wrote says the call succeeded.
bool succeeded(IRP *irp)
{
    if (irp->IoStatus != 0 || irp->output == nullptr || Stream_GetPosition(irp->output) < kReturnCodeAt + 4)
        return false;
    const BYTE *p = Stream_Buffer(irp->output) + kReturnCodeAt;
    return (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24) == 0;
}

// Counts an answered establish or release call; hands back FreeRDP's own
// completion (or discard) of the request.
pcIRPResponse settle(IRP *irp, bool answered)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_requests.find(irp);
    if (it == g_requests.end())
        return nullptr;
    const Request request = it->second;
    g_requests.erase(it);
    auto device = g_devices.find(request.device);
    if (device != g_devices.end()) {
        Device &d = device->second;
        const bool ok = answered && succeeded(irp);
        if (request.code == SCARD_IOCTL_ESTABLISHCONTEXT) {
            if (d.establishing > 0)
                --d.establishing;
            if (ok)
                ++d.contexts;
        } else if (ok && d.contexts > 0) {
            --d.contexts;
        }
    }
    return answered ? request.complete : request.discard;
}

UINT settledComplete(IRP *irp)
{
    const pcIRPResponse real = settle(irp, true);
    return (real ? real : g_irpComplete.load())(irp);
}

UINT settledDiscard(IRP *irp)
{
    const pcIRPResponse real = settle(irp, false);
    return (real ? real : g_irpDiscard.load())(irp);
}

// A context refused as PC/SC refuses one: the call's return in its type
// headers, SCARD_E_NO_MEMORY and an empty context (no bytes, a null pointer).
UINT refuseContext(IRP *irp)
{
    constexpr uint32_t kReturnLength = 16; // ReturnCode, cbContext, pbContext, padding to 8
    if (!Stream_EnsureRemainingCapacity(irp->output, 4 + 16 + kReturnLength))
        return irp->Discard(irp);
    Stream_Write_UINT32(irp->output, 16 + kReturnLength); // OutputBufferLength
    smartcard_pack_common_type_header(irp->output);
    smartcard_pack_private_type_header(irp->output, kReturnLength);
    Stream_Write_UINT32(irp->output, uint32_t(SCARD_E_NO_MEMORY));
    Stream_Zero(irp->output, kReturnLength - 4);
    irp->IoStatus = 0;
    return irp->Complete(irp);
}

UINT guardedRequest(DEVICE *device, IRP *irp)
{
    const pcIRPRequest real = g_deviceRequest.load();
    if (irp == nullptr || irp->Complete == nullptr || irp->Discard == nullptr)
        return real(device, irp);
    const uint32_t code = controlCodeOf(irp);
    if (code != SCARD_IOCTL_ESTABLISHCONTEXT && code != SCARD_IOCTL_RELEASECONTEXT)
        return real(device, irp);
    bool refuse = false;
    unsigned long refusals = 0;
    size_t held = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Device &d = g_devices[device];
        if (code == SCARD_IOCTL_ESTABLISHCONTEXT) {
            held = d.contexts + d.establishing;
            refuse = held >= kMaxContexts;
            if (refuse)
                refusals = ++g_refused;
            else
                ++d.establishing;
        }
        if (!refuse) {
            g_irpComplete = irp->Complete;
            g_irpDiscard = irp->Discard;
            g_requests[irp] = Request{device, code, irp->Complete, irp->Discard};
            irp->Complete = settledComplete;
            irp->Discard = settledDiscard;
        }
    }
    if (!refuse)
        return real(device, irp);
    if ((refusals & (refusals - 1)) == 0)
        WLog_WARN(TAG,
                  "The server holds %zu smart-card contexts of this session and asked for another: refused; %lu "
                  "such so far",
                  held, refusals);
    return refuseContext(irp);
}

// The server announced itself again: FreeRDP releases the session's
// contexts before the device starts afresh.
UINT guardedInit(DEVICE *device)
{
    const UINT rc = g_deviceInit.load()(device);
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_devices.find(device);
    if (it != g_devices.end())
        it->second.contexts = 0;
    return rc;
}

// The device's end: FreeRDP releases its contexts and answers (or drops)
// what still waits, through the requests' own completions counted above.
UINT guardedFree(DEVICE *device)
{
    const UINT rc = g_deviceFree.load()(device);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_devices.erase(device);
    for (auto it = g_requests.begin(); it != g_requests.end();)
        it = it->second.device == device ? g_requests.erase(it) : std::next(it);
    return rc;
}

UINT guardedRegisterDevice(DEVMAN *devman, DEVICE *device)
{
    if (device != nullptr && device->IRPRequest != nullptr && device->Free != nullptr) {
        g_deviceRequest = device->IRPRequest;
        g_deviceFree = device->Free;
        device->IRPRequest = guardedRequest;
        device->Free = guardedFree;
        if (device->Init != nullptr) {
            g_deviceInit = device->Init;
            device->Init = guardedInit;
        }
        std::lock_guard<std::mutex> lock(g_mutex);
        g_devices[device] = Device{};
    }
    return g_registerDevice.load()(devman, device);
}

UINT VCAPITYPE guardedService(PDEVICE_SERVICE_ENTRY_POINTS points)
{
    if (points == nullptr || points->RegisterDevice == nullptr)
        return g_service.load()(points);
    g_registerDevice = points->RegisterDevice;
    DEVICE_SERVICE_ENTRY_POINTS guarded = *points;
    guarded.RegisterDevice = guardedRegisterDevice;
    return g_service.load()(&guarded);
}

} // namespace

PVIRTUALCHANNELENTRY wrapEntry(const char *name, const char *subsystem, const char *type,
                               PVIRTUALCHANNELENTRY entry)
{
    if (entry == nullptr || name == nullptr || std::strcmp(name, "smartcard") != 0 || subsystem != nullptr
        || type == nullptr || std::strcmp(type, "DeviceServiceEntry") != 0)
        return entry;
    g_service = reinterpret_cast<PDEVICE_SERVICE_ENTRY>(reinterpret_cast<void *>(entry));
    return reinterpret_cast<PVIRTUALCHANNELENTRY>(reinterpret_cast<void *>(&guardedService));
}

unsigned long refused()
{
    return g_refused.load();
}

size_t contextsHeld()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    size_t n = 0;
    for (const auto &[device, d] : g_devices)
        n += d.contexts;
    return n;
}

} // namespace SmartcardGuard
