#include "audin_wasapi.h"

#include <freerdp/codec/audio.h>
#include <winpr/wtsapi.h>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <cstdio>
#include <cstring>

#define TAG "com.freerdp.channels.audin.client"

namespace {

const char *formatText(const char *tagText, const WasapiWaveFormat &f)
{
    static thread_local char text[1024];
    std::snprintf(text, sizeof text,
                  "%s: wFormatTag: 0x%04X nChannels: %u nSamplesPerSec: %u nAvgBytesPerSec: %u nBlockAlign: %u "
                  "wBitsPerSample: %u cbSize: %u",
                  tagText, f.wFormatTag, f.nChannels, f.nSamplesPerSec, f.nAvgBytesPerSec, f.nBlockAlign,
                  f.wBitsPerSample, f.cbSize);
    return text;
}

WasapiWaveFormat fromAudioFormat(const AUDIO_FORMAT *format)
{
    WasapiWaveFormat f;
    f.wFormatTag = format->wFormatTag;
    f.nChannels = format->nChannels;
    f.nSamplesPerSec = format->nSamplesPerSec;
    f.nAvgBytesPerSec = format->nAvgBytesPerSec;
    f.nBlockAlign = format->nBlockAlign;
    f.wBitsPerSample = format->wBitsPerSample;
    f.cbSize = format->cbSize;
    return f;
}

AudinWasapiDevice *deviceOf(IAudinDevice *device)
{
    return reinterpret_cast<AudinWasapiDevice *>(device);
}

UINT deviceOpen(IAudinDevice *device, AudinReceive receive, void *userData)
{
    if (!device || !receive || !userData)
        return ERROR_INVALID_PARAMETER;
    return deviceOf(device)->open(receive, userData);
}

BOOL deviceFormatSupported(IAudinDevice *device, const AUDIO_FORMAT *format)
{
    if (!device || !format)
        return FALSE;
    return deviceOf(device)->isFormatSupported(format) ? TRUE : FALSE;
}

UINT deviceSetFormat(IAudinDevice *device, const AUDIO_FORMAT *format, UINT32 framesPerPacket)
{
    if (!device || !format)
        return ERROR_INVALID_PARAMETER;
    return deviceOf(device)->setFormat(format, framesPerPacket);
}

UINT deviceClose(IAudinDevice *device)
{
    if (!device)
        return ERROR_INVALID_PARAMETER;
    return deviceOf(device)->close();
}

UINT deviceFree(IAudinDevice *device)
{
    if (!device)
        return ERROR_INVALID_PARAMETER;
    AudinWasapiDevice *d = deviceOf(device);
    d->stopRecording();
    delete d;
    return CHANNEL_RC_OK;
}

extern "C" void audin_wasapi_output_audio(void *device, unsigned char *data, unsigned int size)
{
    static_cast<AudinWasapiDevice *>(device)->outputAudio(data, size);
}

} // namespace

// ---- resampler ----

FFmpegPCM16Resampler::~FFmpegPCM16Resampler()
{
    release();
}

void FFmpegPCM16Resampler::release()
{
    if (context_)
        swr_free(&context_);
    context_ = nullptr;
    if (buffer_)
        av_freep(&buffer_);
    buffer_ = nullptr;
    capacity_ = 0;
    av_channel_layout_uninit(&inLayout_);
    av_channel_layout_uninit(&outLayout_);
}

bool FFmpegPCM16Resampler::initialize(const WasapiWaveFormat *source, const WasapiWaveFormat *target)
{
    if (context_ && inChannels_ == source->nChannels && inRate_ == (int)source->nSamplesPerSec
        && inAlign_ == source->nBlockAlign && outChannels_ == target->nChannels
        && outRate_ == (int)target->nSamplesPerSec && outAlign_ == target->nBlockAlign)
        return true;
    release();
    if (source->nChannels == 0 || target->nChannels == 0 || source->nSamplesPerSec == 0
        || target->nSamplesPerSec == 0)
        return false;
    inChannels_ = source->nChannels;
    inRate_ = (int)source->nSamplesPerSec;
    inAlign_ = source->nBlockAlign;
    outChannels_ = target->nChannels;
    outRate_ = (int)target->nSamplesPerSec;
    outAlign_ = target->nBlockAlign;
    av_channel_layout_default(&inLayout_, inChannels_);
    av_channel_layout_default(&outLayout_, outChannels_);
    if (swr_alloc_set_opts2(&context_, &outLayout_, AV_SAMPLE_FMT_S16, outRate_, &inLayout_, AV_SAMPLE_FMT_S16,
                            inRate_, 0, nullptr) < 0
        || !context_) {
        WLog_Print(log_, WLOG_ERROR, "swr_alloc_set_opts failed");
        release();
        return false;
    }
    int rc = swr_init(context_);
    if (rc < 0) {
        WLog_Print(log_, WLOG_ERROR, "avresample_open failed: error code %d", rc);
        release();
        return false;
    }
    return true;
}

bool FFmpegPCM16Resampler::resample(const unsigned char *data, unsigned int size, unsigned char **out,
                                    unsigned int *outSize)
{
    if (!context_)
        return false;
    int align = inAlign_ ? inAlign_ : 2 * inChannels_;
    int inFrames = (int)(size / (unsigned)align);
    int outFrames = (int)av_rescale_rnd(swr_get_delay(context_, inRate_) + inFrames, outRate_, inRate_, AV_ROUND_UP);
    if (outFrames > capacity_) {
        if (buffer_)
            av_freep(&buffer_);
        if (av_samples_alloc(&buffer_, nullptr, outChannels_, outFrames, AV_SAMPLE_FMT_S16, 0) < 0) {
            buffer_ = nullptr;
            capacity_ = 0;
            return false;
        }
        capacity_ = outFrames;
    }
    const uint8_t *in[1] = {data};
    uint8_t *outPlanes[1] = {buffer_};
    int converted = swr_convert(context_, outPlanes, capacity_, in, inFrames);
    if (converted < 0) {
        WLog_Print(log_, WLOG_ERROR, "swr_convert failed: %d", converted);
        return false;
    }
    *out = buffer_;
    *outSize = (unsigned)converted * (unsigned)(outAlign_ ? outAlign_ : 2 * outChannels_);
    return true;
}

// ---- channel adaptation ----

bool mixChannels(const WasapiWaveFormat *source, const WasapiWaveFormat *target, const unsigned char *data,
                 unsigned int size, std::vector<unsigned char> &out)
{
    out.clear();
    unsigned bytes = source->wBitsPerSample / 8;
    unsigned cs = source->nChannels, ct = target->nChannels;
    if (bytes == 0 || cs == 0 || ct == 0)
        return false;
    size_t frames = size / (cs * bytes);
    if (cs == ct) {
        out.assign(data, data + frames * cs * bytes);
        return true;
    }
    if (cs == 1) {
        out.resize(frames * bytes * ct);
        unsigned char *o = out.data();
        for (size_t f = 0; f < frames; f++)
            for (unsigned c = 0; c < ct; c++, o += bytes)
                std::memcpy(o, data + f * bytes, bytes);
        return true;
    }
    if (ct == 1) {
        out.resize(frames * bytes);
        for (size_t f = 0; f < frames; f++)
            std::memcpy(out.data() + f * bytes, data + f * cs * bytes, bytes);
        return true;
    }
    return false;
}

// ---- device ----

AudinWasapiDevice::AudinWasapiDevice()
{
    iface.Open = deviceOpen;
    iface.FormatSupported = deviceFormatSupported;
    iface.SetFormat = deviceSetFormat;
    iface.Close = deviceClose;
    iface.Free = deviceFree;
    outputFormat.wFormatTag = WAVE_FORMAT_PCM;
    outputFormat.nChannels = 2;
    outputFormat.nSamplesPerSec = 44100;
    outputFormat.nAvgBytesPerSec = 176400;
    outputFormat.nBlockAlign = 4;
    outputFormat.wBitsPerSample = 16;
    outputFormat.cbSize = 0;
    outputFormat.data = nullptr;
}

UINT AudinWasapiDevice::initialize(FREERDP_AUDIN_DEVICE_ENTRY_POINTS *entryPoints)
{
    resampler.setLog(log);
    devices = WASAPI::Source::readAudioDeviceInfo(true, log);
    if (devices.empty()) {
        WLog_Print(log, WLOG_ERROR, "No microphone available!");
        return ERROR_DEVICE_NOT_AVAILABLE;
    }
    if (!entryPoints || !entryPoints->pRegisterAudinDevice)
        return ERROR_INVALID_PARAMETER;
    UINT rc = entryPoints->pRegisterAudinDevice(entryPoints->plugin, &iface);
    if (rc != CHANNEL_RC_OK) {
        WLog_Print(log, WLOG_ERROR, "RegisterAudinDevice failed with error %u!", rc);
        return rc;
    }
    return CHANNEL_RC_OK;
}

bool AudinWasapiDevice::isFormatSupported(const AUDIO_FORMAT *format)
{
    bool supported = format->wFormatTag == WAVE_FORMAT_PCM && format->wBitsPerSample == 16 && format->nChannels >= 1
                     && format->nChannels <= kMaxChannels;
    if (!busy) {
        WasapiWaveFormat f = fromAudioFormat(format);
        WLog_Print(log, WLOG_INFO, supported ? "%s | supported" : "%s | NOT supported",
                   formatText(audio_format_get_tag_string(format->wFormatTag), f));
    }
    return supported;
}

UINT AudinWasapiDevice::setFormat(const AUDIO_FORMAT *format, UINT32 frames)
{
    // The server chooses the rate and the packet: a rate the resampler can
    // serve, at most kMaxChannels, at least one frame, at most one second of
    // audio and never more than kMaxPacketBytes. Anything else would wrap the
    // packet size (a silent microphone) or reserve gigabytes.
    WasapiWaveFormat wanted = fromAudioFormat(format);
    const uint64_t blockAlign = uint64_t(wanted.wBitsPerSample / 8) * wanted.nChannels;
    const uint64_t bytes = blockAlign * frames;
    if (blockAlign == 0 || blockAlign > 0xFFFF || wanted.nChannels > kMaxChannels || wanted.nSamplesPerSec == 0 ||
        wanted.nSamplesPerSec > kMaxSampleRate || frames == 0 || frames > wanted.nSamplesPerSec ||
        bytes > kMaxPacketBytes) {
        WLog_Print(log, WLOG_ERROR, "refused format %s with %u frames per packet",
                   formatText(audio_format_get_tag_string(wanted.wFormatTag), wanted), unsigned(frames));
        return ERROR_INVALID_DATA;
    }
    framesPerPacket = frames;
    target = wanted;
    target.nBlockAlign = uint16_t(blockAlign);
    target.nAvgBytesPerSec = target.nBlockAlign * target.nSamplesPerSec;
    hasTarget = true;
    WLog_Print(log, WLOG_INFO, "target format set to %s, frames per packet %d",
               formatText(audio_format_get_tag_string(target.wFormatTag), target), (int)frames);
    outputFormat.wFormatTag = WAVE_FORMAT_PCM;
    outputFormat.nChannels = target.nChannels;
    outputFormat.nSamplesPerSec = target.nSamplesPerSec;
    outputFormat.nAvgBytesPerSec = target.nAvgBytesPerSec;
    outputFormat.nBlockAlign = target.nBlockAlign;
    outputFormat.wBitsPerSample = target.wBitsPerSample;
    outputFormat.cbSize = 0;
    outputFormat.data = nullptr;
    packetSize = uint32_t(bytes);
    pending.clear();
    pending.reserve(packetSize);
    return CHANNEL_RC_OK;
}

UINT AudinWasapiDevice::open(AudinReceive r, void *u)
{
    receive = r;
    userData = u;
    if (source)
        return CHANNEL_RC_OK;
    startRecording();
    return CHANNEL_RC_OK;
}

UINT AudinWasapiDevice::close()
{
    stopRecording();
    return CHANNEL_RC_OK;
}

void AudinWasapiDevice::startRecording()
{
    WLog_Print(log, WLOG_INFO, "start recording");
    source = new WASAPI::Source(true, WASAPI::Capture, std::string(), this, audin_wasapi_output_audio, log);
    source->activate();
}

void AudinWasapiDevice::stopRecording()
{
    if (!source)
        return;
    WLog_Print(log, WLOG_INFO, "stop recording");
    source->deactivate();
    delete source;
    source = nullptr;
}

bool AudinWasapiDevice::resample(const WasapiWaveFormat *src, const unsigned char *data, unsigned int size,
                                 const unsigned char **out, unsigned int *outSize)
{
    // Rate first, in the capture's channel count.
    WasapiWaveFormat t = target;
    t.nChannels = src->nChannels;
    t.nBlockAlign = uint16_t((t.wBitsPerSample / 8) * t.nChannels);
    t.nAvgBytesPerSec = t.nBlockAlign * t.nSamplesPerSec;
    unsigned char *converted = nullptr;
    if (!resampler.initialize(src, &t) || !resampler.resample(data, size, &converted, outSize))
        return false;
    *out = converted;
    return true;
}

void AudinWasapiDevice::outputAudio(const unsigned char *data, unsigned int size)
{
    static thread_local std::vector<unsigned char> mixBuffer;
    if (!source || !hasTarget)
        return;
    const WasapiWaveFormat *src = source->mixWaveFormat();
    const unsigned char *block = data;
    unsigned int length = size;
    if (src->nSamplesPerSec != target.nSamplesPerSec) {
        const unsigned char *out = nullptr;
        unsigned int outSize = 0;
        if (resample(src, data, size, &out, &outSize)) {
            block = out;
            length = outSize;
        }
    }
    if (src->nChannels == target.nChannels) {
        // Whole frames straight from the block.
        sendAlignedAudioDataToServer(block, length - length % (src->nBlockAlign ? src->nBlockAlign : 1));
        return;
    }
    WasapiWaveFormat rateAdjusted = *src;
    if (block != data)
        rateAdjusted.nSamplesPerSec = target.nSamplesPerSec;
    if (mixChannels(&rateAdjusted, &target, block, length, mixBuffer))
        sendAlignedAudioDataToServer(mixBuffer.data(), mixBuffer.size());
    else
        sendAlignedAudioDataToServer(block, length); // combinations left as they come
}

void AudinWasapiDevice::sendAlignedAudioDataToServer(const unsigned char *data, size_t size)
{
    const size_t P = packetSize;
    if (P == 0)
        return; // no whole packet can be cut
    if (!pending.empty()) {
        size_t take = std::min(P - pending.size(), size);
        pending.insert(pending.end(), data, data + take);
        data += take;
        size -= take;
        if (pending.size() == P) {
            sendAudioDataToServer(pending.data(), P);
            pending.clear();
        }
    }
    while (size >= P) {
        sendAudioDataToServer(data, P);
        data += P;
        size -= P;
    }
    pending.insert(pending.end(), data, data + size);
}

void AudinWasapiDevice::sendAudioDataToServer(const unsigned char *data, size_t size)
{
    bool was = busy;
    busy = true;
    if (receive)
        receive(&outputFormat, data, size, userData);
    busy = was;
}

extern "C" FREERDP_ENTRY_POINT(UINT VCAPITYPE freerdp_audin_client_subsystem_entry(
    PFREERDP_AUDIN_DEVICE_ENTRY_POINTS entryPoints))
{
    auto *device = new (std::nothrow) AudinWasapiDevice();
    if (!device)
        return CHANNEL_RC_NO_MEMORY;
    device->log = WLog_Get(TAG);
    UINT rc = device->initialize(entryPoints);
    if (rc != CHANNEL_RC_OK) {
        delete device;
        return rc;
    }
    return CHANNEL_RC_OK;
}
