// Guest audio through Qt Multimedia into a PulseAudio server of the test
// (a null sink whose monitor is recorded back, and a sine source as the
// microphone), with the library's scripted server playing and recording.
#include "viewer_support.h"

#include "pcmformat.h"
#include "qplaybackplayer.h"
#include "qrecordthread.h"
#include "qspiceplaybackchannel.h"
#include "qspicerecordchannel.h"
#include "session_support.h"

#include <QAudioDeviceInfo>

#include <testkit/testkit.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

using namespace viewer_test;
using session_test::ScriptedServer;

namespace {

// A PulseAudio server for this test program alone; Qt's audio plug-in
// connects to it through PULSE_SERVER, set before its first use.
class Pulse
{
public:
    Pulse()
    {
        const std::string pulse = testkit::findProgram("pulseaudio");
        if (pulse.empty())
            return;
        const std::string socket = dir.file("native");
        testkit::writeFile(dir.file("default.pa"),
                           "load-module module-native-protocol-unix socket=" + socket + " auth-anonymous=1\n"
                           "load-module module-null-sink sink_name=viewer_sink rate=48000 channels=2\n"
                           "load-module module-sine-source source_name=viewer_sine frequency=440 rate=48000\n"
                           "set-default-sink viewer_sink\n"
                           "set-default-source viewer_sine\n");
        testkit::ChildProcess::Options o;
        o.env = {{"HOME", dir.path()}, {"XDG_RUNTIME_DIR", dir.path()}, {"XDG_CONFIG_HOME", dir.path()}};
        o.stderrFile = dir.file("pulse.log");
        child = std::make_unique<testkit::ChildProcess>(
            std::vector<std::string>{pulse, "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                     "--disable-shm=yes", "-F", dir.file("default.pa")},
            o);
        ok = child->started() && testkit::waitUntil([&] { return testkit::fileExists(socket); }, std::chrono::seconds(20));
        server = "unix:" + socket;
        setenv("PULSE_SERVER", server.c_str(), 1);
    }
    testkit::TempDir dir{"viewer-pulse"};
    std::unique_ptr<testkit::ChildProcess> child;
    std::string server;
    bool ok = false;
};

Pulse &pulse()
{
    static Pulse p;
    return p;
}

// How much of the signal is a 440 Hz tone (1: all of it), over windows of
// 100 ms; the best window counts.
double toneShare(const std::vector<int16_t> &mono, int rate = 48000, double hz = 440.0)
{
    const size_t n = rate / 10;
    double best = 0;
    for (size_t start = 0; start + n <= mono.size(); start += n / 2) {
        double re = 0, im = 0, energy = 0;
        for (size_t i = 0; i < n; i++) {
            const double x = mono[start + i];
            const double w = 2 * M_PI * hz * double(i) / rate;
            re += x * cos(w);
            im -= x * sin(w);
            energy += x * x;
        }
        if (energy / n < 1000.0 * 1000.0)  // quieter than an RMS of 1000
            continue;
        best = std::max(best, 2 * (re * re + im * im) / (n * energy));
    }
    return best;
}

std::vector<int16_t> leftChannel(const std::string &bytes)
{
    std::vector<int16_t> out;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4)
        out.push_back(int16_t(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8));
    return out;
}

// The guest's tone as the scripted server sends it in its playback scenarios
// (spice_script_server.py's tone(): 50 frames of 480, 440 Hz at an amplitude
// of 12000, truncated), one channel.
std::vector<int16_t> guestTone(int frames = 50 * 480, int rate = 48000, double hz = 440.0)
{
    std::vector<int16_t> out;
    for (int i = 0; i < frames; i++)
        out.push_back(int16_t(12000 * std::sin(2 * M_PI * hz * double(i) / rate)));
    return out;
}

} // namespace

TEST(AudioPulse, GuestTonePlaysOnTheDefaultDeviceBehindTheJitterBuffer)
{
    if (!pulse().ok)
        GTEST_SKIP() << "no PulseAudio server";
    ASSERT_FALSE(QAudioDeviceInfo::defaultOutputDevice().isNull()) << testkit::readFile(pulse().dir.file("pulse.log"));
    testkit::TempDir dir("viewer-playback");
    testkit::ChildProcess::Options po;
    po.env = {{"PULSE_SERVER", pulse().server}};
    testkit::ChildProcess parec({testkit::findProgram("parec"), "-d", "viewer_sink.monitor", "--raw", "--format=s16le",
                                 "--rate=48000", "--channels=2", dir.file("sink.raw")},
                                po);
    ASSERT_TRUE(parec.started());
    // The guest plays half a second once: the recording must run before it
    // (the null sink's monitor streams silence as soon as it is recorded).
    ASSERT_TRUE(waitFor([&] { return testkit::readFile(dir.file("sink.raw")).size() >= 4800; }))
        << "parec records nothing";
    ScriptedServer server("playback-raw", {"--linger", "10", "--stop-when", dir.file("taken")});
    ASSERT_TRUE(server.ok());
    clearLog();
    SessionRunner runner;
    runner.start();
    runner.open(connectSettings(server.port()));
    ASSERT_TRUE(waitFor([&] { return toneShare(leftChannel(testkit::readFile(dir.file("sink.raw")))) > 0.9; },
                        std::chrono::seconds(30)))
        << logText();
    testkit::writeFile(dir.file("taken"), "");
    EXPECT_EQ(logCount("[playback] buffer latency resolved: 100ms (source=default)"), 1) << logText();
    EXPECT_EQ(logCount("[playback] PARAMETERS"), 1);
    ASSERT_TRUE(waitFor([&] { return logCount("[playback] stopPlay") >= 1; }));
    parec.stop();
}

// While the jitter buffer fills, nothing goes to the device: silence written
// there would queue up ahead of the guest's sound (the whole device buffer)
// and leave no room for it when it comes. Once the buffer holds its latency,
// the sound goes to the device, in order.
TEST(AudioPulse, NothingIsQueuedOnTheDeviceWhileTheJitterBufferFills)
{
    if (!pulse().ok)
        GTEST_SKIP() << "no PulseAudio server";
    QPlaybackPlayer player;
    player.setLatency(100, "default", -1);  // 10 chunks of 10 ms
    player.startPlay(QAudioDeviceInfo::defaultOutputDevice(), spicePcmFormat(2, 48000));
    ASSERT_NE(player.output(), nullptr);
    ASSERT_EQ(player.getChunkSize(), 1920);
    const std::vector<int16_t> tone = guestTone(10 * 480);
    std::vector<uchar> chunk(1920);
    for (int c = 0; c < 10; c++) {
        EXPECT_EQ(player.written(), 0) << "chunks on the device before chunk " << c;
        for (int i = 0; i < 480; i++)
            for (int side = 0; side < 2; side++)
                std::memcpy(&chunk[(i * 2 + side) * 2], &tone[c * 480 + i], 2);
        player.append(chunk.data());
    }
    EXPECT_EQ(player.written(), 10) << "the device takes the sound once the buffer holds its latency";
    player.stopPlay();
}

TEST(AudioPulse, MicrophoneIsSentOnlyWhileForwarded)
{
    if (!pulse().ok)
        GTEST_SKIP() << "no PulseAudio server";
    ASSERT_FALSE(QAudioDeviceInfo::defaultInputDevice().isNull());
    ScriptedServer server("record-raw", {"--orva", "--linger", "30"});
    ASSERT_TRUE(server.ok());
    SessionRunner runner;
    bool micOpen = false;
    QObject::connect(runner.session(), &QSpiceSession::micOpened, &runner.receiver,
                     [&](bool opened) { micOpen = opened; });
    runner.start();
    runner.open(connectSettings(server.port()));
    ASSERT_TRUE(waitFor([&] { return micOpen; })) << logText();
    ASSERT_TRUE(waitFor([&] { return logCount("Record: chunkSize 1920") == 1; })) << logText();
    waitFor([] { return false; }, std::chrono::milliseconds(500));
    auto dataMessages = [&] {
        const std::string report = server.report();
        int n = 0;
        for (size_t p = report.find("\"type\": 101,"); p != std::string::npos; p = report.find("\"type\": 101,", p + 1))
            n++;
        return n;
    };
    EXPECT_EQ(dataMessages(), 0) << "muted until the user forwards the microphone";
    Q_EMIT runner.session()->forwardMic(true);
    ASSERT_TRUE(waitFor([&] { return dataMessages() >= 20; })) << server.report().substr(0, 2000);
    // The samples that arrive carry the source's tone.
    std::string samples;
    const std::string report = server.report();
    for (size_t p = report.find("\"type\": 101,"); p != std::string::npos; p = report.find("\"type\": 101,", p + 1)) {
        const size_t body = report.find("\"body\": \"", p) + 9;
        const std::string hex = report.substr(body, report.find('"', body) - body);
        samples += QByteArray::fromHex(QByteArray::fromStdString(hex)).mid(4).toStdString();
    }
    EXPECT_GT(toneShare(leftChannel(samples)), 0.9);
    Q_EMIT runner.session()->forwardMic(false);
}

TEST(AudioPulse, PayloadsAreCutIntoChunks)
{
    if (!pulse().ok)
        GTEST_SKIP() << "no PulseAudio server";
    // A wrapper over no channel object: only the cutting is exercised.
    QSpiceSession session;
    QSpicePlaybackChannel channel(nullptr, &session);
    const QAudioFormat format = spicePcmFormat(2, 48000);
    channel.player()->setLatency(0, "cli", 0);
    channel.player()->startPlay(QAudioDeviceInfo::defaultOutputDevice(), format);
    ASSERT_EQ(channel.player()->getChunkSize(), 1920);
    std::vector<uchar> data(64 * 1920 + 10, 0);
    EXPECT_EQ(channel.appendAligned(data.data(), 4000), 160);
    EXPECT_EQ(channel.blocks(), 2);
    EXPECT_EQ(channel.appendAligned(data.data(), 1760), 0);
    EXPECT_EQ(channel.blocks(), 3);
    EXPECT_EQ(channel.appendAligned(data.data(), 100), 100);
    EXPECT_EQ(channel.appendAligned(data.data(), 64 * 1920), 0) << "the backlog is dropped first";
    EXPECT_EQ(channel.overflows(), 1);
    EXPECT_FALSE(channel.player()->isBuffered());
    channel.player()->stopPlay();

    EXPECT_TRUE(QRecordThread::isSilence(QByteArray(32, 0)));
    QByteArray middle(32, 0);
    middle[16] = 1;
    EXPECT_FALSE(QRecordThread::isSilence(middle)) << "the whole read decides";
}

// The PulseAudio back end runs the thread's queued calls while an output is
// destroyed. A call queued there that deletes the player (a session closing
// its channels while the guest ends the playback) must not find the output a
// second time, and a restart whose player goes meanwhile must not go on.
TEST(AudioPulse, AQueuedDeleteWhileTheOutputEndsFindsNothingLeft)
{
    if (!pulse().ok)
        GTEST_SKIP() << "no PulseAudio server";
    const QAudioFormat format = spicePcmFormat(2, 48000);
    const QAudioDeviceInfo device = QAudioDeviceInfo::defaultOutputDevice();
    struct Row
    {
        const char *name;
        bool restart;
    };
    for (const Row row : {Row{"stop", false}, Row{"restart", true}}) {
        SCOPED_TRACE(row.name);
        QObject context;
        QPointer<QPlaybackPlayer> player = new QPlaybackPlayer;
        player->startPlay(device, format);
        ASSERT_NE(player->output(), nullptr);
        int deleted = 0;
        QObject::connect(player.data(), &QObject::destroyed, &context, [&deleted] { deleted++; });
        QMetaObject::invokeMethod(&context, [player] { delete player.data(); }, Qt::QueuedConnection);
        clearLog();
        if (row.restart)
            player->startPlay(device, format);
        else
            player->stopPlay();
        // The back end ran the queued delete while its output went (if it did
        // not, the event loop does now); either way the player is gone once.
        QCoreApplication::processEvents();
        EXPECT_TRUE(player.isNull());
        EXPECT_EQ(deleted, 1);
        if (row.restart)
            EXPECT_EQ(logCount("[playback] PARAMETERS") + logCount("the player went away while its last output ended"), 1)
                << logText();
    }
}
