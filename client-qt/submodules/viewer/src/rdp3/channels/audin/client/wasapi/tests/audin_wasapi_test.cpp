// The "wasapi" audio-input device: its format handling and packetising, then
// the plug-in loaded like FreeRDP's audin channel loads it, recording from a
// PulseAudio daemon that the test starts with sine-tone sources.
#include "audin_wasapi.h"

#include <freerdp/addin.h>
#include <testkit/testkit.h>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

AUDIO_FORMAT pcm(uint16_t channels, uint32_t rate, uint16_t bits = 16)
{
    AUDIO_FORMAT f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    f.nBlockAlign = uint16_t(channels * bits / 8);
    f.nAvgBytesPerSec = f.nBlockAlign * rate;
    return f;
}

struct Received {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> packets;
    AUDIO_FORMAT format{};
};

UINT receive(const AUDIO_FORMAT *format, const BYTE *data, size_t size, void *user)
{
    auto *r = static_cast<Received *>(user);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->format = *format;
    r->packets.emplace_back(data, data + size);
    return CHANNEL_RC_OK;
}

TEST(AudinWasapiDevice, FormatsAndPacketSizes)
{
    AudinWasapiDevice device;
    device.log = WLog_Get("com.freerdp.channels.audin.client");
    AUDIO_FORMAT pcm8 = pcm(1, 8000, 8), pcm16 = pcm(6, 22050), adpcm = pcm(2, 44100), eight = pcm(8, 48000),
                 nine = pcm(9, 48000), none = pcm(0, 48000);
    adpcm.wFormatTag = 2;
    EXPECT_FALSE(device.iface.FormatSupported(&device.iface, &pcm8));
    EXPECT_TRUE(device.iface.FormatSupported(&device.iface, &pcm16));
    EXPECT_FALSE(device.iface.FormatSupported(&device.iface, &adpcm));
    EXPECT_TRUE(device.iface.FormatSupported(&device.iface, &eight));
    EXPECT_FALSE(device.iface.FormatSupported(&device.iface, &nine));
    EXPECT_FALSE(device.iface.FormatSupported(&device.iface, &none));

    AUDIO_FORMAT stereo = pcm(2, 44100);
    stereo.nBlockAlign = 99; // recomputed from channels and bits
    ASSERT_EQ(device.iface.SetFormat(&device.iface, &stereo, 4410), 0u);
    EXPECT_EQ(device.packetSize, 17640u);
    EXPECT_EQ(device.outputFormat.nBlockAlign, 4);
    EXPECT_EQ(device.outputFormat.nAvgBytesPerSec, 176400u);

    Received r;
    device.receive = receive;
    device.userData = &r;
    std::vector<uint8_t> block(3 * 17640 + 100);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = uint8_t(i * 7);
    device.sendAlignedAudioDataToServer(block.data(), block.size());
    ASSERT_EQ(r.packets.size(), 3u);
    EXPECT_EQ(device.pending.size(), 100u);
    std::vector<uint8_t> next(17640);
    device.sendAlignedAudioDataToServer(next.data(), next.size());
    ASSERT_EQ(r.packets.size(), 4u);
    EXPECT_EQ(r.packets[3].size(), 17640u);
    EXPECT_TRUE(std::equal(block.end() - 100, block.end(), r.packets[3].begin()));
    EXPECT_EQ(device.pending.size(), 100u);
    for (auto &p : r.packets)
        EXPECT_EQ(p.size(), 17640u);
    EXPECT_EQ(r.format.nChannels, 2);
    EXPECT_EQ(r.format.nSamplesPerSec, 44100u);
    EXPECT_EQ(r.format.wFormatTag, WAVE_FORMAT_PCM);

    // Packets a server cannot sensibly ask for are refused with an error and
    // leave the negotiated format as it was: none may wrap the packet size to
    // nothing (a silent microphone reported as working) or reserve gigabytes.
    const struct {
        AUDIO_FORMAT format;
        uint32_t frames;
    } refused[] = {
        {pcm(2, 44100), 0},
        {pcm(2, 44100), 0x40000000}, // 4 bytes a frame: wraps to 0
        {pcm(2, 44100), 0x3FFFFFFF}, // would reserve 4 GiB
        {pcm(2, 44100), 44101},      // more than a second
        {pcm(0, 44100), 441},
        {pcm(2, 44100, 4), 441},     // under a byte a sample
        {pcm(2, 0), 1},
        {pcm(2, 0xFFFFFFFF), 441},   // a rate no resampler serves
        {pcm(16, 768000), 768000},   // a second, but 24 MB
        {pcm(9, 48000), 480},        // more channels than 7.1
        {pcm(32767, 768000), 1},     // a mono microphone spread over 960 MiB each 20 ms
    };
    for (const auto &c : refused) {
        EXPECT_EQ(device.iface.SetFormat(&device.iface, &c.format, c.frames), ERROR_INVALID_DATA)
            << c.format.nChannels << " channels, " << c.format.nSamplesPerSec << " Hz, " << c.frames << " frames";
        EXPECT_EQ(device.packetSize, 17640u);
        EXPECT_EQ(device.outputFormat.nSamplesPerSec, 44100u);
    }
    device.sendAlignedAudioDataToServer(next.data(), next.size());
    EXPECT_EQ(r.packets.size(), 5u);
    AUDIO_FORMAT second = pcm(1, 48000);
    EXPECT_EQ(device.iface.SetFormat(&device.iface, &second, 48000), 0u);
    EXPECT_EQ(device.packetSize, 96000u);

    EXPECT_EQ(device.iface.Close(&device.iface), 0u); // without Open
    EXPECT_EQ(device.iface.Open(nullptr, receive, &r), 87u);
    EXPECT_EQ(device.iface.Open(&device.iface, nullptr, &r), 87u);
    EXPECT_EQ(device.iface.Open(&device.iface, receive, nullptr), 87u);
    EXPECT_EQ(device.iface.SetFormat(nullptr, &stereo, 1), 87u);
    EXPECT_EQ(device.iface.Close(nullptr), 87u);
}

TEST(AudinWasapiDevice, ChannelAdaptation)
{
    WasapiWaveFormat mono{1, 1, 48000, 96000, 2, 16, 0}, stereo{1, 2, 48000, 192000, 4, 16, 0},
        six{1, 6, 48000, 576000, 12, 16, 0};
    const int16_t monoSamples[] = {1, -2, 3};
    const int16_t stereoSamples[] = {10, 20, 30, 40, 50};
    std::vector<unsigned char> out;
    ASSERT_TRUE(mixChannels(&mono, &stereo, reinterpret_cast<const unsigned char *>(monoSamples), 6, out));
    ASSERT_EQ(out.size(), 12u);
    const int16_t *o = reinterpret_cast<const int16_t *>(out.data());
    EXPECT_EQ(std::vector<int16_t>(o, o + 6), (std::vector<int16_t>{1, 1, -2, -2, 3, 3}));
    // Stereo to mono keeps the left channel, whole frames only.
    ASSERT_TRUE(mixChannels(&stereo, &mono, reinterpret_cast<const unsigned char *>(stereoSamples), 10, out));
    ASSERT_EQ(out.size(), 4u);
    o = reinterpret_cast<const int16_t *>(out.data());
    EXPECT_EQ(o[0], 10);
    EXPECT_EQ(o[1], 30);
    ASSERT_TRUE(mixChannels(&stereo, &mono, reinterpret_cast<const unsigned char *>(stereoSamples), 3, out));
    EXPECT_TRUE(out.empty()); // shorter than a frame
    EXPECT_FALSE(mixChannels(&six, &stereo, reinterpret_cast<const unsigned char *>(stereoSamples), 10, out));
}

TEST(AudinWasapiDevice, ResamplerKeepsTheDuration)
{
    FFmpegPCM16Resampler resampler;
    WasapiWaveFormat in{1, 2, 48000, 192000, 4, 16, 0}, out{1, 2, 44100, 176400, 4, 16, 0};
    ASSERT_TRUE(resampler.initialize(&in, &out));
    std::vector<int16_t> samples(48000 * 2);
    for (size_t i = 0; i < samples.size() / 2; i++)
        samples[2 * i] = samples[2 * i + 1] = int16_t(8000 * std::sin(2 * M_PI * 440 * double(i) / 48000));
    size_t total = 0;
    for (int chunk = 0; chunk < 10; chunk++) {
        unsigned char *o = nullptr;
        unsigned int size = 0;
        ASSERT_TRUE(resampler.resample(reinterpret_cast<unsigned char *>(samples.data()) + chunk * 19200, 19200, &o,
                                       &size));
        EXPECT_EQ(size % 4, 0u);
        total += size / 4;
    }
    // One second in; swresample keeps a few frames of delay.
    EXPECT_NEAR(double(total), 44100.0, 100.0);
}

// Counts rising zero crossings of the first channel of 16-bit PCM.
double toneFrequency(const std::vector<std::vector<uint8_t>> &packets, int channels, int rate)
{
    std::vector<int16_t> left;
    for (auto &p : packets) {
        const int16_t *s = reinterpret_cast<const int16_t *>(p.data());
        for (size_t i = 0; i + channels <= p.size() / 2; i += channels)
            left.push_back(s[i]);
    }
    int crossings = 0;
    for (size_t i = 1; i < left.size(); i++)
        if (left[i - 1] < 0 && left[i] >= 0)
            crossings++;
    return left.empty() ? 0 : crossings * double(rate) / double(left.size());
}

class PulseDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = std::make_unique<testkit::TempDir>("kstv-pulse");
        std::string run = dir->file("run"), home = dir->file("home");
        testkit::ChildProcess::Options options;
        std::system(("mkdir -p " + run + " " + home).c_str());
        options.env = {{"XDG_RUNTIME_DIR", run}, {"HOME", home}, {"PULSE_RUNTIME_PATH", run},
                       {"PULSE_STATE_PATH", home}};
        options.stderrFile = dir->file("pulse.log");
        socket = dir->file("native");
        daemon = testkit::ChildProcess(
            {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
             "-L", "module-native-protocol-unix socket=" + socket + " auth-anonymous=1", "-L",
             "module-sine-source source_name=tone440 rate=48000 frequency=440", "-L",
             "module-sine-source source_name=tone1000 rate=44100 frequency=1000", "-L",
             "module-null-sink sink_name=quiet"},
            options);
        ASSERT_TRUE(daemon.started());
        setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (access(socket.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(access(socket.c_str(), F_OK), 0) << testkit::readFile(dir->file("pulse.log"));
        ASSERT_EQ(pactl({"set-default-source", "tone440"}), 0);
    }
    void TearDown() override
    {
        daemon.stop();
        unsetenv("PULSE_SERVER");
        dir.reset();
    }
    int pactl(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv{"pactl"};
        argv.insert(argv.end(), args.begin(), args.end());
        testkit::ChildProcess::Options options;
        options.env = {{"PULSE_SERVER", "unix:" + socket}};
        testkit::ChildProcess p(argv, options);
        return p.wait();
    }

    std::unique_ptr<testkit::TempDir> dir;
    std::string socket;
    testkit::ChildProcess daemon;
};

struct Registered {
    IAudinDevice *device = nullptr;
};

UINT registerDevice(IWTSPlugin *plugin, IAudinDevice *device)
{
    reinterpret_cast<Registered *>(plugin)->device = device;
    return CHANNEL_RC_OK;
}

using EntryFn = UINT (*)(PFREERDP_AUDIN_DEVICE_ENTRY_POINTS);

std::string loadError;

EntryFn loadEntry()
{
    const char *path = std::getenv("KSTV_AUDIN_PLUGIN");
    loadError = "KSTV_AUDIN_PLUGIN unset";
    if (!path)
        return nullptr;
    loadError = std::string("unexpected file name ") + path;
    // The name FreeRDP looks for: lib<channel>-client-<subsystem>.so.
    std::string file = path;
    if (file.substr(file.rfind('/') + 1) != "libaudin-client-wasapi.so")
        return nullptr;
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        loadError = dlerror();
        return nullptr;
    }
    loadError = "no entry point";
    return reinterpret_cast<EntryFn>(dlsym(handle, "freerdp_audin_client_subsystem_entry"));
}

template <typename F> bool waitFor(F condition, int seconds = 30)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST_F(PulseDaemon, RecordsTheDefaultSourceInTheNegotiatedFormatAndFollowsTheDefault)
{
    EntryFn entry = loadEntry();
    ASSERT_TRUE(entry) << loadError;
    Registered plugin;
    FREERDP_AUDIN_DEVICE_ENTRY_POINTS points{};
    points.plugin = reinterpret_cast<IWTSPlugin *>(&plugin);
    points.pRegisterAudinDevice = registerDevice;
    ASSERT_EQ(entry(&points), 0u);
    ASSERT_TRUE(plugin.device);
    IAudinDevice *device = plugin.device;

    // 44.1 kHz stereo: the 48 kHz mono tone is resampled and duplicated.
    AUDIO_FORMAT target = pcm(2, 44100);
    ASSERT_EQ(device->SetFormat(device, &target, 441), 0u);
    Received r;
    ASSERT_EQ(device->Open(device, receive, &r), 0u);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(r.mutex);
        return r.packets.size() >= 60;
    }));
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        for (auto &p : r.packets)
            ASSERT_EQ(p.size(), 441u * 4);
        EXPECT_EQ(r.format.wFormatTag, WAVE_FORMAT_PCM);
        EXPECT_EQ(r.format.nChannels, 2);
        EXPECT_EQ(r.format.nSamplesPerSec, 44100u);
        EXPECT_EQ(r.format.wBitsPerSample, 16);
        EXPECT_EQ(r.format.nBlockAlign, 4);
        std::vector<std::vector<uint8_t>> tail(r.packets.end() - 50, r.packets.end());
        EXPECT_NEAR(toneFrequency(tail, 2, 44100), 440.0, 15.0);
        const int16_t *s = reinterpret_cast<const int16_t *>(tail[0].data());
        for (int i = 0; i < 441; i++)
            ASSERT_EQ(s[2 * i], s[2 * i + 1]); // mono duplicated
    }
    // A second Open only replaces the receiver.
    Received r2;
    ASSERT_EQ(device->Open(device, receive, &r2), 0u);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(r2.mutex);
        return !r2.packets.empty();
    }));
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.packets.clear();
    }

    // Switching the default source re-opens the new default.
    ASSERT_EQ(pactl({"set-default-source", "tone1000"}), 0);
    bool followed = waitFor([&] {
        std::lock_guard<std::mutex> lock(r2.mutex);
        if (r2.packets.size() < 60)
            return false;
        std::vector<std::vector<uint8_t>> tail(r2.packets.end() - 50, r2.packets.end());
        return std::fabs(toneFrequency(tail, 2, 44100) - 1000.0) < 30.0;
    });
    EXPECT_TRUE(followed);
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        EXPECT_TRUE(r.packets.empty());
    }
    EXPECT_EQ(device->Close(device), 0u);
    EXPECT_EQ(device->Free(device), 0u);
}

TEST_F(PulseDaemon, ALostServerIsRetriedAndDestroyingTheSourceReturns)
{
    // The source retries while the server is gone; destroying it then returns.
    daemon.stop();
    wLog *log = WLog_Get("com.freerdp.channels.audin.client");
    auto *source = new WASAPI::Source(true, WASAPI::Capture, std::string(), nullptr, nullptr, log);
    source->activate();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    source->deactivate();
    delete source;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(AudinWasapiPlugin, InstallUnderUsrGoesWhereFreeRdpLooksForAddIns)
{
    char *path = freerdp_get_dynamic_addin_install_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(std::string(path), std::string(WASAPI_INSTALL_DIR));
    free(path);
}

// FreeRDP finds the device by its one entry point; nothing else is exported,
// so a host carrying the same names (this program does) never takes its calls.
TEST(AudinWasapiPlugin, ExportsOnlyItsEntryPoint)
{
    const char *plugin = std::getenv("KSTV_AUDIN_PLUGIN");
    ASSERT_TRUE(plugin);
    EXPECT_EQ(testkit::exportedSymbols(plugin), std::set<std::string>{"freerdp_audin_client_subsystem_entry"});
}

TEST(AudinWasapiPlugin, NoMicrophoneMeansNothingIsRegistered)
{
    testkit::TempDir dir("kstv-nopulse");
    setenv("PULSE_SERVER", ("unix:" + dir.file("none")).c_str(), 1);
    EntryFn entry = loadEntry();
    ASSERT_TRUE(entry) << loadError;
    Registered plugin;
    FREERDP_AUDIN_DEVICE_ENTRY_POINTS points{};
    points.plugin = reinterpret_cast<IWTSPlugin *>(&plugin);
    points.pRegisterAudinDevice = registerDevice;
    EXPECT_EQ(entry(&points), 4319u);
    EXPECT_EQ(plugin.device, nullptr);
    unsetenv("PULSE_SERVER");
}

} // namespace
