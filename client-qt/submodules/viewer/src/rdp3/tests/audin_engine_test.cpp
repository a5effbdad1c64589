// wasapi-audio-input inside the real RDP engine: /microphone:sys:wasapi
// makes FreeRDP's audio-input channel ask for the "wasapi" device, which the
// viewer's add-in provider finds beside the program; the scripted RDP server
// speaks the audio-input protocol on its "AUDIO_INPUT" channel and receives
// the default PulseAudio source (a 440 Hz sine of a daemon this test starts)
// in the format it chose.
#include "entrypoints.h"
#include "freerdp-thread.h"
#include "printer_win.h"
#include "rdp_logs.h"
#include "rdp_test_server.h"

#include <gtest/gtest.h>
#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include <unistd.h>

#include <cstdlib>
#include <string>

using rdptest::Bytes;
using rdptest::RdpTestServer;

namespace {

void put16(Bytes &b, uint16_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
void put32(Bytes &b, uint32_t v) { put16(b, uint16_t(v)), put16(b, uint16_t(v >> 16)); }
uint32_t get32(const Bytes &b, size_t at)
{
    return at + 4 <= b.size() ? uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24
                              : 0;
}

/** A PCM format: tag 1, channels, rate, 16 bits. */
void putPcm(Bytes &b, uint16_t channels, uint32_t rate)
{
    put16(b, 1);
    put16(b, channels);
    put32(b, rate);
    put32(b, rate * channels * 2);
    put16(b, uint16_t(channels * 2));
    put16(b, 16);
    put16(b, 0);
}

class Pulse
{
public:
    Pulse()
    {
        const std::string run = m_dir.file("run"), home = m_dir.file("home");
        testkit::runProgram({"mkdir", "-p", run, home}, nullptr);
        testkit::ChildProcess::Options options;
        options.env = {{"XDG_RUNTIME_DIR", run}, {"HOME", home}, {"PULSE_RUNTIME_PATH", run}, {"PULSE_STATE_PATH", home}};
        options.stderrFile = m_dir.file("pulse.log");
        m_socket = m_dir.file("native");
        m_daemon = testkit::ChildProcess(
            {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
             "-L", "module-native-protocol-unix socket=" + m_socket + " auth-anonymous=1", "-L",
             "module-sine-source source_name=tone440 rate=48000 frequency=440", "-L", "module-null-sink sink_name=quiet"},
            options);
        setenv("PULSE_SERVER", ("unix:" + m_socket).c_str(), 1);
        m_ok = m_daemon.started() && testkit::waitUntil([&] { return access(m_socket.c_str(), F_OK) == 0; },
                                                        std::chrono::seconds(20));
        if (m_ok) {
            testkit::ChildProcess::Options o;
            o.env = {{"PULSE_SERVER", "unix:" + m_socket}};
            testkit::ChildProcess p({"pactl", "set-default-source", "tone440"}, o);
            m_ok = p.wait() == 0;
        }
    }
    ~Pulse()
    {
        m_daemon.stop();
        unsetenv("PULSE_SERVER");
    }
    bool ok() const { return m_ok; }
    std::string log() const { return testkit::readFile(m_dir.file("pulse.log")); }

private:
    testkit::TempDir m_dir{"kstv-audin-engine"};
    std::string m_socket;
    testkit::ChildProcess m_daemon;
    bool m_ok = false;
};

} // namespace

TEST(AudinEngine, MicrophoneReachesTheServerInItsFormat)
{
    if (testkit::findProgram("openssl").empty() || testkit::findProgram("pulseaudio").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "openssl or pulseaudio";
    const char *plugin = std::getenv("KSTV_AUDIN_PLUGIN");
    ASSERT_NE(plugin, nullptr);
    Pulse pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.log();
    kstv_addin_set_search_folders(std::string(plugin).substr(0, std::string(plugin).rfind('/')).c_str());

    RdpTestServer server;
    ASSERT_TRUE(server.start());
    server.exportClientEnvironment();
    auto engine = std::make_unique<EntryPoints>();
    RdpUrl::ArgumentList args;
    for (const char *a : {"/u:kstv", "/p:Secret-42", "/sec:tls", "/size:640x480", "/microphone:sys:wasapi"})
        args.set(QString::fromLatin1(a), RdpUrl::ArgumentList::KeepPosition);
    args.set(QStringLiteral("/v:127.0.0.1:%1").arg(server.port()), RdpUrl::ArgumentList::MoveToEnd);
    ASSERT_TRUE(engine->setArguments(args));
    auto thread = std::make_unique<FreeRDPThread>();
    engine->moveToThread(thread.get());
    QSignalSpy failed(thread.get(), &FreeRDPThread::connectFailed);
    thread->start(engine->instance());

    const std::string channel = "AUDIO_INPUT";
    auto &dvc = server.dynamicChannels();
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return dvc.ready() || !failed.isEmpty(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(failed.isEmpty());

    auto messagesOf = [&](uint8_t id) {
        std::vector<Bytes> out;
        for (const Bytes &m : dvc.received(channel))
            if (!m.empty() && m[0] == id)
                out.push_back(m);
        return out;
    };
    // The channel opened, the version, then the formats the server takes:
    // the client answers with those its device supports, the first of which
    // (mono 22050 Hz when both went through, else the one it kept) is used.
    uint16_t channels = 0;
    uint32_t rate = 0;
    auto negotiate = [&] {
        ASSERT_TRUE(dvc.open(channel));
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return dvc.state(channel) == rdptest::DynamicChannelsHook::State::Open; }));
        ASSERT_TRUE(dvc.write(channel, Bytes{0x01, 0x01, 0x00, 0x00, 0x00}));
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !messagesOf(0x01).empty(); }));
        Bytes formats{0x02};
        put32(formats, 2);
        put32(formats, 0);  // size of the whole PDU, filled below
        putPcm(formats, 2, 44100);
        putPcm(formats, 1, 22050);
        const uint32_t size = uint32_t(formats.size());
        for (int i = 0; i < 4; ++i)
            formats[5 + i] = uint8_t(size >> (8 * i));
        ASSERT_TRUE(dvc.write(channel, formats));
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !messagesOf(0x02).empty(); }));
        const Bytes clientFormats = messagesOf(0x02).front();
        ASSERT_GE(get32(clientFormats, 1), 1u) << "the device supports none of the server's formats";
        channels = uint16_t(clientFormats[9 + 2] | clientFormats[9 + 3] << 8);
        rate = get32(clientFormats, 9 + 4);
    };
    auto openWith = [&](uint32_t frames) {
        Bytes open{0x03};
        put32(open, frames);
        put32(open, 0);
        putPcm(open, channels, rate);
        return dvc.write(channel, open);
    };

    negotiate();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(openWith(2205));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return messagesOf(0x06).size() >= 10; }, std::chrono::seconds(30)))
        << pulse.log();
    const auto openReplies = messagesOf(0x04);
    ASSERT_FALSE(openReplies.empty());
    EXPECT_EQ(get32(openReplies.front(), 1), 0u);

    // The samples: whole frames of the chosen format, and the tone's pitch.
    std::vector<int16_t> left;
    for (const Bytes &m : messagesOf(0x06)) {
        ASSERT_EQ(m.size() - 1, 2205u * 2u * channels);
        for (size_t at = 1; at + 1 < m.size(); at += 2u * channels)
            left.push_back(int16_t(m[at] | m[at + 1] << 8));
    }
    int crossings = 0;
    for (size_t i = 1; i < left.size(); ++i)
        if (left[i - 1] < 0 && left[i] >= 0)
            ++crossings;
    const double frequency = crossings * double(rate) / double(left.size());
    EXPECT_NEAR(frequency, 440.0, 15.0) << left.size() << " samples at " << rate;

    // A new format whose packet size wraps to nothing (frames x block align
    // = 2^32) is refused: the device's error closes the channel, and no
    // packet of another size follows.
    ASSERT_TRUE(openWith(0x80000000u / channels));
    ASSERT_TRUE(RdpTestServer::waitUntil(
        [&] { return dvc.state(channel) != rdptest::DynamicChannelsHook::State::Open; }, std::chrono::seconds(30)));
    EXPECT_EQ(dvc.state(channel), rdptest::DynamicChannelsHook::State::ClosedByClient);
    for (const Bytes &m : messagesOf(0x06))
        EXPECT_EQ(m.size() - 1, 2205u * 2u * channels);

    thread->stop();
    thread.reset();
    engine.reset();
    server.stop();
    kstv_addin_set_search_folders(nullptr);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    init_rdp_log();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
