#include "h264_guard.h"

#include <freerdp/log.h>

#include <dlfcn.h>

#include <atomic>
#include <cerrno>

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

// The decoder asked last on this thread, and how many "send more input"
// answers it gave in a row since it last got input.
thread_local const AVCodecContext *t_decoder = nullptr;
thread_local unsigned t_unanswered = 0;

std::atomic<unsigned long> g_stallsEnded{0};
} // namespace

unsigned long H264Guard::stallsEnded()
{
    return g_stallsEnded.load();
}

extern "C" int avcodec_send_packet(AVCodecContext *context, const AVPacket *packet)
{
    static const SendPacket send = nextDefinition<SendPacket>("avcodec_send_packet");
    if (context == t_decoder)
        t_unanswered = 0;
    return send ? send(context, packet) : -ENOSYS;
}

extern "C" int avcodec_receive_frame(AVCodecContext *context, AVFrame *frame)
{
    static const ReceiveFrame receive = nextDefinition<ReceiveFrame>("avcodec_receive_frame");
    if (!receive)
        return -ENOSYS;
    const int status = receive(context, frame);
    if (context != t_decoder) {
        t_decoder = context;
        t_unanswered = 0;
    }
    if (status != kAgain) {
        t_unanswered = 0;
        return status;
    }
    if (++t_unanswered < kUnansweredLimit)
        return status;
    t_unanswered = 0;
    // Told at the 1st, 2nd, 4th, 8th... time: a server may do this on every frame.
    const unsigned long count = ++g_stallsEnded;
    if ((count & (count - 1)) == 0)
        WLog_WARN(TAG, "the H.264 decoder waits for input that never comes: update dropped (%lu so far)", count);
    return kInvalidData;
}
