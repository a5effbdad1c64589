// Microphone capture for the "wasapi" audio-input plug-in. On Linux the
// source records the default PulseAudio source (PipeWire's Pulse server too)
// as 16-bit PCM in the source's own rate and channel count, hands every block
// to a callback on its capture thread, follows the default source and
// re-opens after a failure every 3 seconds for as long as it lives.
#ifndef KSTV_WASAPI_SOURCE_H
#define KSTV_WASAPI_SOURCE_H

#include <winpr/wlog.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

// The wave format description the rest of the chain reads (the WAVEFORMATEX
// fields, without the extension).
struct WasapiWaveFormat {
    uint16_t wFormatTag = 1;
    uint16_t nChannels = 0;
    uint32_t nSamplesPerSec = 0;
    uint32_t nAvgBytesPerSec = 0;
    uint16_t nBlockAlign = 0;
    uint16_t wBitsPerSample = 16;
    uint16_t cbSize = 0;
};

// Thrown by the set-up steps: a message and the failing code.
struct HRError {
    const char *message;
    int32_t code;
};

namespace WASAPI {

enum SourceType { Capture = 0 };

class Source {
public:
    using Callback = void (*)(void *userData, unsigned char *data, unsigned int size);
    using DeviceList = std::vector<std::pair<std::string, std::string>>; // (description, name)

    Source(bool followDefault, SourceType type, const std::string &deviceId, void *userData, Callback callback,
           wLog *log);
    ~Source();
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;

    void activate();
    void deactivate();
    const WasapiWaveFormat *mixWaveFormat() const { return &mixFormat_; }
    const std::string &deviceName() const { return deviceName_; }

    static DeviceList readAudioDeviceInfo(bool capture, wLog *log);

    static constexpr uint32_t kReconnectDelayMs = 3000;

private:
    enum EventId { Idle, Stop, Receive, Restart, ReconnectExit, Exit, Init, Reconnect, EventCount };

    void initialize();
    bool tryInitialize();
    bool processCaptureData();
    void tearDown();
    void stop();
    void captureThreadFunction();
    void reconnectThreadFunction();
    // Windows-style events: manual or automatic reset, waited for in groups
    // (the lowest position wins); -1 on time-out.
    int waitAny(const std::vector<EventId> &ids, int timeoutMs = -1);
    void setEvent(EventId id);
    void resetEvent(EventId id);

public: // called from PulseAudio's thread
    void onInvalidated();
    void onDefaultSourceChanged(const char *name);
    void onReadable();
    pa_threaded_mainloop *mainloop() const { return mainloop_; }
    uint32_t sourceIndex_ = UINT32_MAX;

private:

    std::string deviceId_;
    bool followDefault_;
    SourceType type_;
    std::string deviceName_;
    std::string openedSource_;
    WasapiWaveFormat mixFormat_;
    std::vector<unsigned char> silence_;
    std::atomic<bool> timestampErrorReported_{false};
    bool lastInitFailed_ = false;
    pa_threaded_mainloop *mainloop_ = nullptr;
    pa_context *context_ = nullptr;
    pa_stream *stream_ = nullptr;
    std::atomic<bool> invalidated_{false};
    std::thread reconnectThread_;
    std::thread captureThread_;
    std::mutex eventMutex_;
    std::condition_variable eventCond_;
    bool signalled_[EventCount] = {};
    bool started_ = false;
    std::atomic<uint32_t> reconnectDelay_{0};
    void *userData_;
    Callback callback_;
    wLog *log_;
};

} // namespace WASAPI

#endif
