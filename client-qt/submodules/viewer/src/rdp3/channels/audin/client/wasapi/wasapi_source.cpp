#include "wasapi_source.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>

namespace WASAPI {

namespace {

constexpr bool kManualReset[] = {true, true, false, true, true, true, false, false};

// Waits on the threaded main loop (its lock held) until done() or a limit.
template <typename Done> bool waitLoop(pa_threaded_mainloop *loop, Done done, int limitMs = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        pa_threaded_mainloop_unlock(loop);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        pa_threaded_mainloop_lock(loop);
    }
    return true;
}

struct Connection {
    pa_threaded_mainloop *loop = nullptr;
    pa_context *context = nullptr;
};

void contextStateChanged(pa_context *context, void *user)
{
    auto *source = static_cast<Source *>(user);
    pa_context_state_t state = pa_context_get_state(context);
    if (source && (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED))
        source->onInvalidated();
}

// Connects to the default server; throws HRError on failure. The caller
// holds nothing; returns with the loop running and unlocked.
Connection connectServer(Source *source, const char *name)
{
    Connection c;
    c.loop = pa_threaded_mainloop_new();
    if (!c.loop)
        throw HRError{"Failed to create enumerator", -1};
    c.context = pa_context_new(pa_threaded_mainloop_get_api(c.loop), name);
    if (!c.context) {
        pa_threaded_mainloop_free(c.loop);
        throw HRError{"Failed to create enumerator", -1};
    }
    pa_context_set_state_callback(c.context, contextStateChanged, source);
    pa_threaded_mainloop_start(c.loop);
    pa_threaded_mainloop_lock(c.loop);
    bool ok = pa_context_connect(c.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0
              && waitLoop(c.loop, [&] {
                     auto s = pa_context_get_state(c.context);
                     return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
                 })
              && pa_context_get_state(c.context) == PA_CONTEXT_READY;
    int code = pa_context_errno(c.context);
    pa_threaded_mainloop_unlock(c.loop);
    if (!ok) {
        pa_threaded_mainloop_stop(c.loop);
        pa_context_set_state_callback(c.context, nullptr, nullptr);
        pa_context_disconnect(c.context);
        pa_context_unref(c.context);
        pa_threaded_mainloop_free(c.loop);
        throw HRError{"Failed to connect to the sound server", code};
    }
    return c;
}

void disconnectServer(pa_threaded_mainloop *loop, pa_context *context)
{
    if (!loop)
        return;
    pa_threaded_mainloop_stop(loop);
    if (context) {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    pa_threaded_mainloop_free(loop);
}

struct ServerInfoQuery {
    std::string defaultSource;
    bool done = false;
};

void serverInfoReceived(pa_context *, const pa_server_info *info, void *user)
{
    auto *q = static_cast<ServerInfoQuery *>(user);
    if (info && info->default_source_name)
        q->defaultSource = info->default_source_name;
    q->done = true;
}

struct SourceInfoQuery {
    bool found = false;
    bool done = false;
    pa_sample_spec format{};
    uint32_t index = UINT32_MAX;
    std::string description;
    Source::DeviceList list;
};

void sourceInfoReceived(pa_context *, const pa_source_info *info, int eol, void *user)
{
    auto *q = static_cast<SourceInfoQuery *>(user);
    if (eol) {
        q->done = true;
        return;
    }
    if (!info)
        return;
    q->found = true;
    q->format = info->sample_spec;
    q->index = info->index;
    q->description = info->description ? info->description : "";
    // Monitors of outputs are not microphones.
    if (info->monitor_of_sink == PA_INVALID_INDEX && info->name && info->name[0])
        q->list.emplace_back(info->description ? info->description : "", info->name);
}

void defaultSourceChecked(pa_context *, const pa_server_info *info, void *user)
{
    if (info)
        static_cast<Source *>(user)->onDefaultSourceChanged(info->default_source_name);
}

void subscriptionEvent(pa_context *context, pa_subscription_event_type_t type, uint32_t index, void *user)
{
    auto *source = static_cast<Source *>(user);
    unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER && kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
        pa_operation *op = pa_context_get_server_info(context, defaultSourceChecked, source);
        if (op)
            pa_operation_unref(op);
    } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind == PA_SUBSCRIPTION_EVENT_REMOVE
               && index == source->sourceIndex_) {
        source->onInvalidated();
    }
}

void streamStateChanged(pa_stream *stream, void *user)
{
    auto state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
        static_cast<Source *>(user)->onInvalidated();
}

} // namespace

void streamReadable(pa_stream *, size_t, void *user);

Source::Source(bool followDefault, SourceType type, const std::string &deviceId, void *userData, Callback callback,
               wLog *log)
    : deviceId_(deviceId), followDefault_(followDefault), type_(type), userData_(userData), callback_(callback),
      log_(log)
{
    try {
        captureThread_ = std::thread([this] { captureThreadFunction(); });
        started_ = true;
        setEvent(Init);
    } catch (const HRError &e) {
        WLog_Print(log_, WLOG_ERROR, "[wasapi::source] constructor failed with error: %s, failed: 0x%08X", e.message,
                   (unsigned)e.code);
    } catch (const char *text) {
        WLog_Print(log_, WLOG_ERROR, "[wasapi::source] constructor failed with error: %s!", text);
    } catch (...) {
        WLog_Print(log_, WLOG_ERROR, "[wasapi::source] constructor failed with error: %s!",
                   "Failed to create capture thread");
    }
}

Source::~Source()
{
    stop();
}

void Source::setEvent(EventId id)
{
    std::lock_guard<std::mutex> lock(eventMutex_);
    signalled_[id] = true;
    eventCond_.notify_all();
}

void Source::resetEvent(EventId id)
{
    std::lock_guard<std::mutex> lock(eventMutex_);
    signalled_[id] = false;
}

int Source::waitAny(const std::vector<EventId> &ids, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(eventMutex_);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        for (EventId id : ids) {
            if (signalled_[id]) {
                if (!kManualReset[id])
                    signalled_[id] = false;
                return id;
            }
        }
        if (timeoutMs < 0)
            eventCond_.wait(lock);
        else if (eventCond_.wait_until(lock, end) == std::cv_status::timeout) {
            for (EventId id : ids)
                if (signalled_[id]) {
                    if (!kManualReset[id])
                        signalled_[id] = false;
                    return id;
                }
            return -1;
        }
    }
}

void Source::activate()
{
    if (reconnectThread_.joinable())
        return;
    resetEvent(ReconnectExit);
    reconnectThread_ = std::thread([this] { reconnectThreadFunction(); });
}

void Source::deactivate()
{
    if (!reconnectThread_.joinable())
        return;
    setEvent(ReconnectExit);
    reconnectThread_.join();
}

void Source::stop()
{
    setEvent(Stop);
    if (started_) {
        if (reconnectThread_.joinable())
            waitAny({Idle});
        else
            waitAny({Reconnect, Idle});
    }
    setEvent(Exit);
    if (reconnectThread_.joinable()) {
        setEvent(ReconnectExit);
        reconnectThread_.join();
    }
    if (captureThread_.joinable())
        captureThread_.join();
}

void Source::onInvalidated()
{
    invalidated_ = true;
    setEvent(Receive);
}

void Source::onDefaultSourceChanged(const char *name)
{
    // Runs on PulseAudio's thread, with the main loop's lock held.
    if (followDefault_ && name && openedSource_ != name)
        setEvent(Restart);
}

void streamReadable(pa_stream *, size_t, void *user)
{
    static_cast<Source *>(user)->onReadable();
}

void Source::initialize()
{
    Connection c = connectServer(this, "kestravon microphone");
    mainloop_ = c.loop;
    context_ = c.context;
    invalidated_ = false;
    pa_threaded_mainloop_lock(mainloop_);
    struct Unlock {
        pa_threaded_mainloop *loop;
        ~Unlock() { pa_threaded_mainloop_unlock(loop); }
    } unlock{mainloop_};

    std::string name = deviceId_;
    if (followDefault_) {
        ServerInfoQuery server;
        pa_operation *op = pa_context_get_server_info(context_, serverInfoReceived, &server);
        if (op)
            pa_operation_unref(op);
        if (!op || !waitLoop(mainloop_, [&] { return server.done; }) || server.defaultSource.empty())
            throw HRError{"Failed GetDefaultAudioEndpoint", pa_context_errno(context_)};
        name = server.defaultSource;
    }
    SourceInfoQuery info;
    pa_operation *op = pa_context_get_source_info_by_name(context_, name.c_str(), sourceInfoReceived, &info);
    if (op)
        pa_operation_unref(op);
    if (!op || !waitLoop(mainloop_, [&] { return info.done; }) || !info.found)
        throw HRError{"Failed to activate client context", pa_context_errno(context_)};
    deviceName_ = info.description;
    sourceIndex_ = info.index;

    resetEvent(Receive);
    mixFormat_ = WasapiWaveFormat();
    mixFormat_.wFormatTag = 1;
    mixFormat_.nChannels = info.format.channels;
    mixFormat_.nSamplesPerSec = info.format.rate;
    mixFormat_.wBitsPerSample = 16;
    mixFormat_.nBlockAlign = uint16_t(2 * mixFormat_.nChannels);
    mixFormat_.nAvgBytesPerSec = mixFormat_.nBlockAlign * mixFormat_.nSamplesPerSec;

    pa_sample_spec captureFormat{PA_SAMPLE_S16LE, info.format.rate, info.format.channels};
    stream_ = pa_stream_new(context_, "microphone", &captureFormat, nullptr);
    if (!stream_)
        throw HRError{"Failed to initialize audio client", pa_context_errno(context_)};
    pa_stream_set_state_callback(stream_, streamStateChanged, this);
    pa_stream_set_read_callback(stream_, streamReadable, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = (uint32_t)pa_usec_to_bytes(20000, &captureFormat);
    if (pa_stream_connect_record(stream_, name.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0
        || !waitLoop(mainloop_, [&] {
               auto s = pa_stream_get_state(stream_);
               return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
           })
        || pa_stream_get_state(stream_) != PA_STREAM_READY)
        throw HRError{"Failed to start capture client", pa_context_errno(context_)};
    openedSource_ = name;

    pa_context_set_subscribe_callback(context_, subscriptionEvent, this);
    op = pa_context_subscribe(
        context_, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE), nullptr, nullptr);
    if (!op)
        throw HRError{"Failed to register notificator", pa_context_errno(context_)};
    pa_operation_unref(op);

    WLog_Print(log_, WLOG_INFO, "[wasapi::source] device [%llu Hz, %u bits, %d channel(s)] initialized",
               (unsigned long long)mixFormat_.nSamplesPerSec, (unsigned)mixFormat_.wBitsPerSample,
               (int)mixFormat_.nChannels);
}

void Source::onReadable()
{
    setEvent(Receive);
}

bool Source::tryInitialize()
{
    bool ok = false;
    try {
        initialize();
        ok = true;
    } catch (const HRError &e) {
        if (!lastInitFailed_)
            WLog_Print(log_, WLOG_WARN, "[wasapi::source] try initialize ->  %s: 0x%08X", e.message, (unsigned)e.code);
    } catch (const char *text) {
        if (!lastInitFailed_)
            WLog_Print(log_, WLOG_WARN, "[wasapi::source] try initialize ->  %s", text);
    }
    lastInitFailed_ = !ok;
    return ok;
}

bool Source::processCaptureData()
{
    if (!mainloop_ || !stream_)
        return false;
    pa_threaded_mainloop_lock(mainloop_);
    bool ok = true;
    for (;;) {
        if (invalidated_) {
            ok = false;
            break;
        }
        size_t readable = pa_stream_readable_size(stream_);
        if (readable == (size_t)-1) {
            WLog_Print(log_, WLOG_WARN, "[wasapi::source] capture->GetNextPacketSize failed: 0x%08X",
                       (unsigned)pa_context_errno(context_));
            ok = false;
            break;
        }
        if (readable == 0)
            break;
        const void *data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream_, &data, &bytes) < 0) {
            WLog_Print(log_, WLOG_WARN, "[wasapi::source] capture->GetBuffer failed: 0x%08X",
                       (unsigned)pa_context_errno(context_));
            ok = false;
            break;
        }
        if (bytes == 0)
            break;
        if (!data) {
            // A hole in the stream: silence of the same length.
            if (silence_.size() < bytes)
                silence_.resize(bytes, 0);
            data = silence_.data();
        }
        if (callback_)
            callback_(userData_, (unsigned char *)data, (unsigned int)bytes);
        pa_stream_drop(stream_);
    }
    pa_threaded_mainloop_unlock(mainloop_);
    return ok;
}

void Source::tearDown()
{
    if (!mainloop_)
        return;
    pa_threaded_mainloop_lock(mainloop_);
    if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    pa_threaded_mainloop_unlock(mainloop_);
    disconnectServer(mainloop_, context_);
    mainloop_ = nullptr;
    context_ = nullptr;
    openedSource_.clear();
    sourceIndex_ = UINT32_MAX;
}

void Source::captureThreadFunction()
{
    const std::vector<EventId> idleSet{Exit, Stop, Init};
    const std::vector<EventId> capturingSet{Exit, Stop, Receive, Restart};
    bool capturing = false;
    auto failurePath = [&](bool startFailure) {
        if (startFailure && reconnectDelay_ == 0)
            WLog_Print(log_, WLOG_ERROR, "[wasapi::source] device failed to start!");
        reconnectDelay_ = kReconnectDelayMs;
        tearDown();
        WLog_Print(log_, WLOG_INFO, "[wasapi::source] device invalidated. retrying");
        setEvent(Reconnect);
        capturing = false;
    };
    for (;;) {
        int event = waitAny(capturing ? capturingSet : idleSet);
        if (event == Exit) {
            tearDown();
            setEvent(Idle);
            break;
        }
        if (event == Stop) {
            tearDown();
            setEvent(Idle);
            capturing = false;
            // Stop stays set until exit: wait for it rather than spin.
            waitAny({Exit});
            tearDown();
            setEvent(Idle);
            break;
        }
        if (!capturing && event == Init) {
            if (tryInitialize())
                capturing = true;
            else
                failurePath(true);
        } else if (capturing && event == Receive) {
            if (!processCaptureData()) {
                WLog_Print(log_, WLOG_WARN, "[wasapi::source] device invalidated. retrying");
                failurePath(false);
            }
        } else {
            reconnectDelay_ = 0;
            resetEvent(Restart);
            tearDown();
            WLog_Print(log_, WLOG_INFO, "[wasapi::source] device invalidated. retrying");
            setEvent(Reconnect);
            capturing = false;
        }
    }
}

void Source::reconnectThreadFunction()
{
    for (;;) {
        int event = waitAny({ReconnectExit, Reconnect});
        if (event == ReconnectExit)
            return;
        uint32_t delay = reconnectDelay_;
        if (delay != 0)
            waitAny({ReconnectExit, Stop}, (int)delay);
        setEvent(Init);
    }
}

Source::DeviceList Source::readAudioDeviceInfo(bool capture, wLog *log)
{
    DeviceList result;
    try {
        Connection c = connectServer(nullptr, "kestravon device list");
        pa_threaded_mainloop_lock(c.loop);
        SourceInfoQuery query;
        pa_operation *op = capture ? pa_context_get_source_info_list(c.context, sourceInfoReceived, &query) : nullptr;
        if (op)
            pa_operation_unref(op);
        bool ok = op && waitLoop(c.loop, [&] { return query.done; });
        pa_threaded_mainloop_unlock(c.loop);
        disconnectServer(c.loop, c.context);
        result = query.list;
        if (!ok)
            throw HRError{"failed to enumerate devices", -1};
    } catch (const HRError &e) {
        WLog_Print(log, WLOG_ERROR, "[wasapi::source] readAudioDeviceInfoes %s: 0x%08X", e.message, (unsigned)e.code);
    }
    return result;
}

} // namespace WASAPI
