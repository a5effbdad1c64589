// The microphone device takes its format and packet size from the server:
// whatever the server asks, SetFormat either refuses or leaves a packet size
// of at least one frame and at most the device's limit, and the packetiser
// then hands FreeRDP only whole packets of exactly that size.
#include "audin_wasapi.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Reader {
    const uint8_t *data;
    size_t size;
    template <typename T> T take()
    {
        T v{};
        const size_t n = size < sizeof v ? size : sizeof v;
        std::memcpy(&v, data, n);
        data += n, size -= n;
        return v;
    }
};

size_t packets = 0;
size_t expected = 0;

UINT receive(const AUDIO_FORMAT *, const BYTE *, size_t size, void *)
{
    if (size != expected || size == 0)
        abort();
    ++packets;
    return CHANNEL_RC_OK;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static wLog *log = [] {
        wLog *l = WLog_Get("com.freerdp.channels.audin.client");
        WLog_SetLogLevel(l, WLOG_OFF);
        return l;
    }();
    Reader in{data, size};
    AudinWasapiDevice device;
    device.log = log;
    device.receive = receive;
    device.userData = &device;
    for (int round = 0; round < 4 && in.size > 0; ++round) {
        AUDIO_FORMAT format{};
        format.wFormatTag = in.take<uint16_t>();
        format.nChannels = in.take<uint16_t>();
        format.nSamplesPerSec = in.take<uint32_t>();
        format.wBitsPerSample = in.take<uint16_t>();
        format.nBlockAlign = in.take<uint16_t>();
        const uint32_t frames = in.take<uint32_t>();
        const uint32_t before = device.packetSize;
        const UINT rc = device.iface.SetFormat(&device.iface, &format, frames);
        if (rc != CHANNEL_RC_OK) {
            if (device.packetSize != before)
                abort();
        } else if (device.packetSize == 0 || device.packetSize > AudinWasapiDevice::kMaxPacketBytes ||
                   device.packetSize % device.target.nBlockAlign != 0 || !device.pending.empty()) {
            abort();
        }
        expected = device.packetSize;
        // Blocks of the remaining input, cut at sizes the input chooses.
        for (int block = 0; block < 8 && in.size > 0; ++block) {
            const size_t length = std::min<size_t>(in.take<uint16_t>(), in.size);
            device.sendAlignedAudioDataToServer(in.data, length);
            in.data += length, in.size -= length;
            if (expected != 0 && device.pending.size() >= expected)
                abort();
        }
    }
    return 0;
}
