#include "h264_guard.h"

#include <freerdp/log.h>
#include <freerdp/settings.h>
#include <freerdp/update.h>

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#define TAG "H264Guard"

// libavcodec's types stay opaque here: only the pointers pass through.
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace {
// libavcodec's error codes: a negated errno, or a negated four-letter tag.
constexpr int kAgain = -EAGAIN;
constexpr int kInvalidData = -int('I' | ('N' << 8) | ('D' << 16) | (unsigned('A') << 24));
// No caller asks this often with nothing new: FreeRDP's loop asks millions of times a second.
constexpr unsigned kUnansweredLimit = 100;

using ReceiveFrame = int (*)(AVCodecContext *, AVFrame *);
using SendPacket = int (*)(AVCodecContext *, const AVPacket *);

template <class Function>
Function nextDefinition(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The executable segments of FreeRDP's library (the one that holds the
// H.264 decoder), found once: it is loaded with the program and stays.
struct CodeRange
{
    uintptr_t begin;
    uintptr_t end;
};

int noteFreeRdpCode(dl_phdr_info *info, size_t, void *data)
{
    const char *path = info->dlpi_name ? info->dlpi_name : "";
    const char *slash = std::strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    if (std::strncmp(name, "libfreerdp3.so", std::strlen("libfreerdp3.so")) != 0)
        return 0;
    auto *ranges = static_cast<std::vector<CodeRange> *>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X))
            ranges->push_back({uintptr_t(info->dlpi_addr + segment.p_vaddr),
                               uintptr_t(info->dlpi_addr + segment.p_vaddr + segment.p_memsz)});
    }
    return 1;
}

const std::vector<CodeRange> &freerdpCode()
{
    static const std::vector<CodeRange> ranges = [] {
        std::vector<CodeRange> found;
        dl_iterate_phdr(&noteFreeRdpCode, &found);
        if (found.empty())
            WLog_WARN(TAG, "FreeRDP's library is not among the loaded ones: its H.264 waits are not bounded");
        return found;
    }();
    return ranges;
}

bool calledByFreeRdp(const void *returnAddress)
{
    const auto address = reinterpret_cast<uintptr_t>(returnAddress);
    const auto &ranges = freerdpCode();
    return std::any_of(ranges.begin(), ranges.end(),
                       [address](const CodeRange &r) { return address >= r.begin && address < r.end; });
}

// Per decoder: how many "send more input" answers it gave FreeRDP in a row
// since FreeRDP last sent it input. A decoder has an entry only while such a
// run lasts, so the table holds at most the decoders waiting right now.
std::mutex g_mutex;
std::unordered_map<const AVCodecContext *, unsigned> &unanswered()
{
    static auto *table = new std::unordered_map<const AVCodecContext *, unsigned>;  // outlives static ends
    return *table;
}

std::atomic<unsigned long> g_stallsEnded{0};
} // namespace

unsigned long H264Guard::stallsEnded()
{
    return g_stallsEnded.load();
}

bool H264Guard::refreshAfterDrops(rdpContext *context, unsigned long &seen)
{
    const unsigned long now = stallsEnded();
    if (now == seen)
        return false;
    seen = now;
    if (!context || !context->update || !context->update->RefreshRect || !context->settings)
        return false;
    const UINT32 width = freerdp_settings_get_uint32(context->settings, FreeRDP_DesktopWidth);
    const UINT32 height = freerdp_settings_get_uint32(context->settings, FreeRDP_DesktopHeight);
    if (width == 0 || height == 0)
        return false;
    // The rectangle's right and bottom edges are inclusive.
    const RECTANGLE_16 desktop = {0, 0, UINT16(std::min<UINT32>(width, 0x10000) - 1),
                                  UINT16(std::min<UINT32>(height, 0x10000) - 1)};
    const bool sent = context->update->RefreshRect(context, 1, &desktop);
    WLog_INFO(TAG, "an H.264 update was dropped: %s the server to paint the desktop again",
              sent ? "asked" : "could not ask");
    return sent;
}

extern "C" int avcodec_send_packet(AVCodecContext *context, const AVPacket *packet)
{
    static const SendPacket send = nextDefinition<SendPacket>("avcodec_send_packet");
    if (calledByFreeRdp(__builtin_return_address(0))) {
        std::lock_guard<std::mutex> lock(g_mutex);
        unanswered().erase(context);
    }
    return send ? send(context, packet) : -ENOSYS;
}

extern "C" int avcodec_receive_frame(AVCodecContext *context, AVFrame *frame)
{
    static const ReceiveFrame receive = nextDefinition<ReceiveFrame>("avcodec_receive_frame");
    if (!receive)
        return -ENOSYS;
    const int status = receive(context, frame);
    if (!calledByFreeRdp(__builtin_return_address(0)))
        return status;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto &table = unanswered();
        if (status != kAgain) {
            table.erase(context);
            return status;
        }
        unsigned &count = table[context];
        if (++count < kUnansweredLimit)
            return status;
        table.erase(context);
    }
    // Told at the 1st, 2nd, 4th, 8th... time: a server may do this on every frame.
    const unsigned long count = ++g_stallsEnded;
    if ((count & (count - 1)) == 0)
        WLog_WARN(TAG, "the H.264 decoder waits for input that never comes: update dropped (%lu so far)", count);
    return kInvalidData;
}
