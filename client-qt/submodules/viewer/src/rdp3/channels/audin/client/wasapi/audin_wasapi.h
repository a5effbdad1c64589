// The "wasapi" audio-input device for FreeRDP's audin channel: records the
// default microphone and hands FreeRDP whole packets in the negotiated format.
#ifndef KSTV_AUDIN_WASAPI_H
#define KSTV_AUDIN_WASAPI_H

#include "wasapi_source.h"

#include <freerdp/client/audin.h>

extern "C" {
#include <libavutil/channel_layout.h>
struct SwrContext;
}

#include <memory>
#include <vector>

class FFmpegPCM16Resampler {
public:
    ~FFmpegPCM16Resampler();
    bool initialize(const WasapiWaveFormat *source, const WasapiWaveFormat *target);
    bool resample(const unsigned char *data, unsigned int size, unsigned char **out, unsigned int *outSize);
    void setLog(wLog *log) { log_ = log; }

private:
    void release();
    SwrContext *context_ = nullptr;
    int inRate_ = 0, inAlign_ = 0, inChannels_ = 0;
    int outRate_ = 0, outAlign_ = 0, outChannels_ = 0;
    AVChannelLayout inLayout_{}, outLayout_{};
    uint8_t *buffer_ = nullptr;
    int capacity_ = 0;
    wLog *log_ = nullptr;
};

struct AudinWasapiDevice {
    // The largest packet a server may ask for (one second of 8-channel
    // 16-bit audio at 192 kHz fits).
    static constexpr uint64_t kMaxPacketBytes = 4u << 20;
    static constexpr uint32_t kMaxSampleRate = 768000;
    // The most channels a server may ask for (7.1). A microphone of fewer
    // channels is spread over them for each block it records: at 32,767
    // channels (what the format's 16-bit block alignment allows) a mono
    // block of 20 ms at kMaxSampleRate would take 960 MiB; at 8, 240 KiB.
    static constexpr uint16_t kMaxChannels = 8;

    IAudinDevice iface; // first: FreeRDP holds a pointer to it
    AudinReceive receive = nullptr;
    void *userData = nullptr;
    wLog *log = nullptr;
    WASAPI::Source *source = nullptr;
    WASAPI::Source::DeviceList devices;
    AUDIO_FORMAT outputFormat{};
    bool busy = false;
    WasapiWaveFormat target{};
    bool hasTarget = false;
    uint32_t framesPerPacket = 0;
    uint32_t packetSize = 0;
    std::vector<unsigned char> pending;
    FFmpegPCM16Resampler resampler;

    AudinWasapiDevice();
    UINT initialize(FREERDP_AUDIN_DEVICE_ENTRY_POINTS *entryPoints);
    UINT open(AudinReceive receive, void *userData);
    bool isFormatSupported(const AUDIO_FORMAT *format);
    UINT setFormat(const AUDIO_FORMAT *format, UINT32 framesPerPacket);
    UINT close();
    void outputAudio(const unsigned char *data, unsigned int size);
    bool resample(const WasapiWaveFormat *source, const unsigned char *data, unsigned int size,
                  const unsigned char **out, unsigned int *outSize);
    void sendAlignedAudioDataToServer(const unsigned char *data, size_t size);
    void sendAudioDataToServer(const unsigned char *data, size_t size);
    void startRecording();
    void stopRecording();
};

// Channel adaptation: equal counts pass, mono is duplicated, a mono target
// keeps the first channel. False (output untouched) for other combinations.
bool mixChannels(const WasapiWaveFormat *source, const WasapiWaveFormat *target, const unsigned char *data,
                 unsigned int size, std::vector<unsigned char> &out);

extern "C" __attribute__((visibility("default"))) UINT VCAPITYPE
freerdp_audin_client_subsystem_entry(PFREERDP_AUDIN_DEVICE_ENTRY_POINTS entryPoints);

#endif
