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
#include <QAudioOutput>

#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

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
                           // The sink writes what it plays, as it plays it (on the
                           // clock, as a sound card does), into a pipe the tests
                           // read: what a listener would hear, sample for sample.
                           "load-module module-pipe-sink sink_name=viewer_sink file=" + dir.file("sink.fifo") +
                               " format=s16le rate=48000 channels=2 use_system_clock_for_timing=yes\n"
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
        ok = child->started() && testkit::waitUntil(
                                     [&] { return testkit::fileExists(socket) && testkit::fileExists(sinkPipe()); },
                                     std::chrono::seconds(20));
        server = "unix:" + socket;
        setenv("PULSE_SERVER", server.c_str(), 1);
    }
    testkit::TempDir dir{"viewer-pulse"};
    std::unique_ptr<testkit::ChildProcess> child;
    std::string sinkPipe() const { return dir.file("sink.fifo"); }
    std::string server;
    bool ok = false;
};

Pulse &pulse()
{
    static Pulse p;
    return p;
}

// What the test's sink plays from now on, read from its pipe while it lives.
// The pipe is made large (a second of sound) so that a reader the loaded
// machine holds back for a while loses nothing.
class SinkRecording
{
public:
    explicit SinkRecording(const std::string &pipe)
    {
        fd_ = open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
            return;
        fcntl(fd_, F_SETPIPE_SZ, 192000);
        // What the sink wrote before (up to the pipe's size, while no one
        // read) is not part of this recording.
        char stale[65536];
        while (read(fd_, stale, sizeof stale) > 0) {
        }
        stopFd_ = eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] {
            char block[65536];
            for (;;) {
                pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
                if (poll(fds, 2, -1) < 0 && errno != EINTR)
                    return;
                if (fds[1].revents != 0)
                    return;
                const ssize_t n = read(fd_, block, sizeof block);
                if (n > 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    bytes_.append(block, size_t(n));
                }
            }
        });
    }
    ~SinkRecording()
    {
        if (thread_.joinable()) {
            const uint64_t one = 1;
            (void)!write(stopFd_, &one, sizeof one);
            thread_.join();
        }
        if (stopFd_ >= 0)
            close(stopFd_);
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return thread_.joinable(); }
    // Waits until the sink has played half a second of silence, and starts
    // the recording there. The sink hands over what it played in blocks of
    // its pipe's first size (64 KiB, a third of a second): a block played
    // before the recording opened (the end of the last test's sound) can
    // still come after, and must not count as what this test plays.
    bool startAfterSilence()
    {
        const size_t silence = 96000;  // 0.5 s of 16-bit stereo at 48 kHz
        return waitFor([&] {
            std::lock_guard<std::mutex> lock(mutex_);
            if (bytes_.size() < start_ + silence)
                return false;
            const size_t last = bytes_.find_last_not_of('\0');
            if (last != std::string::npos && last + silence >= bytes_.size())
                return false;
            start_ = bytes_.size();
            return true;
        });
    }
    std::string bytes() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_.substr(start_);
    }

private:
    int fd_ = -1;
    int stopFd_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::string bytes_;
    size_t start_ = 0;
};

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

// What a listener hears of the guest's tone (50 chunks of 480 frames) in a
// recording of the sink: its sound (the samples other than 0, so that gaps of
// silence do not count) against the tone's, chunk by chunk. A chunk is heard
// when its samples come next, whole; one that is not is missing. Anything
// cut, repeated or out of order leaves the rest unheard.
struct Heard
{
    std::vector<int> missing;
    bool last = false;  // the last chunk was heard, the sound is over
    size_t rest = 0;    // sound after the last chunk heard
    std::string head;   // the first samples of the sound
};

Heard listen(const std::vector<int16_t> &recording, int chunks = 50)
{
    const std::vector<int16_t> tone = guestTone(chunks * 480);
    std::vector<int16_t> sound;
    for (const int16_t x : recording)
        if (x != 0)
            sound.push_back(x);
    Heard heard;
    size_t pos = 0;
    for (int k = 0; k < chunks; k++) {
        std::vector<int16_t> expected;
        for (int i = k * 480; i < (k + 1) * 480; i++)
            if (tone[i] != 0)
                expected.push_back(tone[i]);
        if (pos + expected.size() <= sound.size() && std::equal(expected.begin(), expected.end(), sound.begin() + pos)) {
            pos += expected.size();
            heard.last = k == chunks - 1;
        } else {
            heard.missing.push_back(k);
        }
    }
    heard.rest = sound.size() - pos;
    for (size_t i = 0; i < 12 && i < sound.size(); i++)
        heard.head += std::to_string(sound[i]) + " ";
    return heard;
}

std::string describe(const Heard &heard)
{
    std::string text = "missing chunks:";
    for (const int k : heard.missing)
        text += " " + std::to_string(k);
    return text + "; sound after the last chunk heard: " + std::to_string(heard.rest) + " samples, beginning " +
           heard.head;
}

} // namespace

// The guest plays its tone as a guest does, 10 ms of sound every 10 ms, and a
// listener on the default device hears all of it, in order: under load the
// sound may stop while the jitter buffer is starved, and a chunk may be
// missing only where the buffer's latency bound dropped it because the device
// had no room for it (each such drop is logged).
TEST(AudioPulse, GuestTonePlaysOnTheDefaultDeviceBehindTheJitterBuffer)
{
    if (!pulse().ok)
        TESTKIT_SKIP_MISSING_TOOL() << "no PulseAudio server";
    ASSERT_FALSE(QAudioDeviceInfo::defaultOutputDevice().isNull()) << testkit::readFile(pulse().dir.file("pulse.log"));
    testkit::TempDir dir("viewer-playback");
    SinkRecording sink(pulse().sinkPipe());
    ASSERT_TRUE(sink.ok()) << pulse().sinkPipe();
    // The guest plays its tone once: the recording must run before it.
    ASSERT_TRUE(sink.startAfterSilence()) << "the sink plays nothing, or sound no test plays";
    ScriptedServer server("playback-raw", {"--linger", "10", "--stop-when", dir.file("taken"), "--realtime"});
    ASSERT_TRUE(server.ok()) << server.log();
    clearLog();
    SessionRunner runner;
    runner.start();
    runner.open(connectSettings(server.port()));
    // The last chunk is never dropped (the bound drops the oldest): once it is
    // heard, the whole sound has been played.
    Heard heard;
    ASSERT_TRUE(waitFor(
        [&] {
            heard = listen(leftChannel(sink.bytes()));
            return heard.last;
        },
        std::chrono::seconds(30)))
        << describe(heard) << "\n"
        << logText();
    testkit::writeFile(dir.file("taken"), "");
    EXPECT_EQ(heard.rest, 0u) << describe(heard);
    EXPECT_EQ(heard.missing.size(), size_t(logCount("[playback] LATENCY-DROP")))
        << "a chunk is missing only where the jitter buffer dropped it\n"
        << describe(heard) << "\n"
        << logText();
    // Each drop came when the device had no room for a chunk.
    const std::string log = logText();
    for (size_t p = log.find("LATENCY-DROP"); p != std::string::npos; p = log.find("LATENCY-DROP", p + 1)) {
        const size_t free = log.find("free=", p) + 5;
        EXPECT_LT(std::atoi(log.c_str() + free), 1920) << log.substr(p, 120);
    }
    EXPECT_EQ(logCount("DEVICE-SHORT-WRITE"), 0);
    EXPECT_EQ(logCount("[playback] buffer latency resolved: 100ms (source=default)"), 1) << logText();
    EXPECT_EQ(logCount("[playback] PARAMETERS"), 1);
    ASSERT_TRUE(waitFor([&] { return logCount("[playback] stopPlay") >= 1; }));
}

// While the jitter buffer fills, nothing goes to the device: silence written
// there would queue up ahead of the guest's sound (the whole device buffer)
// and leave no room for it when it comes. Once the buffer holds its latency,
// the sound goes to the device, in order.
TEST(AudioPulse, NothingIsQueuedOnTheDeviceWhileTheJitterBufferFills)
{
    if (!pulse().ok)
        TESTKIT_SKIP_MISSING_TOOL() << "no PulseAudio server";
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

// A short sound after silence (a beep of 150 ms, less than the device's
// 250 ms) is heard whole though nothing follows it: PulseAudio starts playing
// only once its buffer is full, and the end of the sound must not wait there
// for more sound. Nor may it wait on the device's notifications, which Qt's
// output stops sending once it has gone idle: a beep shorter than the jitter
// buffer's latency, a beep the device holds but does not play, and a sound
// longer than the device holds, whose end stays with the player while the
// device is full, each play out to their end with no notification at all.
TEST(AudioPulse, AShortSoundPlaysOutThoughNothingFollowsIt)
{
    if (!pulse().ok)
        TESTKIT_SKIP_MISSING_TOOL() << "no PulseAudio server";
    struct Row
    {
        const char *name;
        int chunks;  // of 10 ms
        bool notifications;
    };
    for (const Row row : {Row{"a beep shorter than the device holds", 15, true},
                          Row{"a beep shorter than the jitter buffer's latency, no notifications", 3, false},
                          Row{"a beep shorter than the device holds, no notifications", 15, false},
                          Row{"a sound longer than the device holds, no notifications", 30, false}}) {
        SCOPED_TRACE(row.name);
        SinkRecording sink(pulse().sinkPipe());
        ASSERT_TRUE(sink.ok()) << pulse().sinkPipe();
        ASSERT_TRUE(sink.startAfterSilence()) << "the sink plays nothing, or sound no test plays";
        clearLog();
        QPlaybackPlayer player;
        player.setLatency(100, "default", -1);
        player.startPlay(QAudioDeviceInfo::defaultOutputDevice(), spicePcmFormat(2, 48000));
        ASSERT_NE(player.output(), nullptr);
        if (!row.notifications)
            QObject::disconnect(player.output(), &QAudioOutput::notify, &player, nullptr);
        const std::vector<int16_t> tone = guestTone(row.chunks * 480);
        std::vector<uchar> chunk(1920);
        for (int c = 0; c < row.chunks; c++) {
            for (int i = 0; i < 480; i++)
                for (int side = 0; side < 2; side++)
                    std::memcpy(&chunk[(i * 2 + side) * 2], &tone[c * 480 + i], 2);
            player.append(chunk.data());
        }
        Heard heard;
        EXPECT_TRUE(waitFor(
            [&] {
                heard = listen(leftChannel(sink.bytes()), row.chunks);
                return heard.last;
            },
            std::chrono::seconds(20)))
            << describe(heard) << "\n"
            << logText();
        EXPECT_TRUE(heard.missing.empty()) << describe(heard);
        EXPECT_EQ(heard.rest, 0u) << describe(heard);
        EXPECT_EQ(player.latencyDrops(), 0);
        player.stopPlay();
    }
}

TEST(AudioPulse, MicrophoneIsSentOnlyWhileForwarded)
{
    if (!pulse().ok)
        TESTKIT_SKIP_MISSING_TOOL() << "no PulseAudio server";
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
        TESTKIT_SKIP_MISSING_TOOL() << "no PulseAudio server";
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
        TESTKIT_SKIP_MISSING_TOOL() << "no PulseAudio server";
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
        if (row.restart) {
            EXPECT_EQ(logCount("[playback] PARAMETERS") + logCount("the player went away while its last output ended"), 1)
                << logText();
        }
    }
}
