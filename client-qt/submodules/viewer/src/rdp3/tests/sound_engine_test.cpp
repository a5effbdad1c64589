// The sound-output channel inside the real RDP engine against the scripted
// server: a server that sends its audio formats early, and one whose formats
// are still queued on the client when the connection ends, must not take the
// viewer down, whatever audio device FreeRDP loads (its own fake one when the
// session asks for no sound, PulseAudio's when a server runs, none when it
// does not); and waves a server sends far ahead of a device that takes no
// more of them (PulseAudio's daemon hanging as a stream is opened) stay
// within the guard's bound, and are answered; the end of a connection while
// that device is stuck in a call waits for it instead of freeing what it uses.
#include "entrypoints.h"
#include "freerdp-thread.h"
#include "rdp_logs.h"
#include "rdp_test_server.h"
#include "rdpsnd_guard.h"

#include <gtest/gtest.h>
#include <liblog/log.h>
#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <QCoreApplication>
#include <QSignalSpy>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#endif
#endif

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

using rdptest::Bytes;
using rdptest::RdpTestServer;

namespace {

// A private PulseAudio daemon with a sink that plays into nothing.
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
        m_daemon = testkit::ChildProcess({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                          "--use-pid-file=no", "--disable-shm=yes", "-L",
                                          "module-native-protocol-unix socket=" + m_socket + " auth-anonymous=1", "-L",
                                          "module-null-sink sink_name=quiet"},
                                         options);
        m_ok = m_daemon.started() && testkit::waitUntil([&] { return access(m_socket.c_str(), F_OK) == 0; },
                                                        std::chrono::seconds(20));
    }
    ~Pulse()
    {
        hang(false);
        m_daemon.stop();
    }
    bool ok() const { return m_ok; }
    /** Stops the daemon (a sound server that hangs) or lets it go on. */
    bool hang(bool on) { return m_daemon.signal(on ? SIGSTOP : SIGCONT); }
    std::string server() const { return "unix:" + m_socket; }
    std::string log() const { return testkit::readFile(m_dir.file("pulse.log")); }

private:
    testkit::TempDir m_dir{"kstv-sound-engine"};
    std::string m_socket;
    testkit::ChildProcess m_daemon;
    bool m_ok = false;
};

const testkit::TempDir *g_clientHome = nullptr;
std::string g_logPath;

bool clientAnsweredFormats(const RdpTestServer &server, size_t atLeast)
{
    size_t n = 0;
    for (const Bytes &pdu : const_cast<RdpTestServer &>(server).rdpsnd().received())
        if (!pdu.empty() && pdu[0] == 0x07)
            ++n;
    return n >= atLeast;
}

struct Row
{
    const char *name;
    const char *soundArgument; // nullptr: none
    bool pulse;
};

class SoundEngine : public ::testing::TestWithParam<Row>
{
};

// The server sends its formats as soon as the channel opens (before the
// client is active), then again once the client answers; a last burst of
// formats and training goes out together with the end of the connection, so
// that the client still holds some in its channel's queue when it tears the
// channel down.
TEST_P(SoundEngine, FormatsQueuedAsTheConnectionEndsAreHandledSafely)
{
    if (testkit::findProgram("openssl").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "openssl";
    const Row &row = GetParam();
    const testkit::TempDir &clientHome = *g_clientHome;
    std::unique_ptr<Pulse> pulse;
    testkit::TempDir noPulse("kstv-sound-engine-none");
    if (row.pulse) {
        if (testkit::findProgram("pulseaudio").empty())
            TESTKIT_SKIP_MISSING_TOOL() << "pulseaudio";
        pulse = std::make_unique<Pulse>();
        ASSERT_TRUE(pulse->ok()) << pulse->log();
        setenv("PULSE_SERVER", pulse->server().c_str(), 1);
    } else {
        // A socket nobody listens on: PulseAudio's client library fails at once.
        setenv("PULSE_SERVER", ("unix:" + noPulse.file("none")).c_str(), 1);
    }

    RdpTestServer::Options options;
    options.soundFormatsAtOnce = true;
    RdpTestServer server(options);
    ASSERT_TRUE(server.start());
    server.exportClientEnvironment();
    // PulseAudio's client library keeps its cookie in the client's home: one
    // of the program's own, which goes once every session has ended.
    setenv("HOME", clientHome.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", clientHome.path().c_str(), 1);
    // Without a server it would start one of its own, which outlives the test.
    ASSERT_TRUE(testkit::writeFile(clientHome.file("client.conf"), "autospawn = no\n"));
    setenv("PULSE_CLIENTCONFIG", clientHome.file("client.conf").c_str(), 1);

    const int markersBefore = RdpsndGuard::markersHandled();
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        server.rdpsnd().clearRecords();
        auto engine = std::make_unique<EntryPoints>();
        RdpUrl::ArgumentList args;
        for (const char *a : {"/u:kstv", "/p:Secret-42", "/sec:tls", "/size:640x480"})
            args.set(QString::fromLatin1(a), RdpUrl::ArgumentList::KeepPosition);
        if (row.soundArgument)
            args.set(QString::fromLatin1(row.soundArgument), RdpUrl::ArgumentList::KeepPosition);
        args.set(QStringLiteral("/v:127.0.0.1:%1").arg(server.port()), RdpUrl::ArgumentList::MoveToEnd);
        ASSERT_TRUE(engine->setArguments(args));
        auto thread = std::make_unique<FreeRDPThread>();
        thread->setReconnectAttemptsCount(0);
        engine->moveToThread(thread.get());
        QSignalSpy failed(thread.get(), &FreeRDPThread::connectFailed);
        QSignalSpy ended(thread.get(), &FreeRDPThread::disconnected);
        ASSERT_TRUE(thread->start(engine->instance()));

        ASSERT_TRUE(RdpTestServer::waitUntil(
            [&] { return (server.activated() && server.rdpsnd().opened()) || !failed.isEmpty(); },
            std::chrono::seconds(60)))
            << "activated " << server.activated() << ", sound channel open " << server.rdpsnd().opened();
        ASSERT_TRUE(failed.isEmpty());
        // The client's channel is open once it answers formats.
        ASSERT_TRUE(RdpTestServer::waitUntil([&] {
            if (clientAnsweredFormats(server, 1))
                return true;
            server.rdpsnd().sendFormats();
            return RdpTestServer::waitUntil([&] { return clientAnsweredFormats(server, 1); },
                                            std::chrono::milliseconds(500));
        })) << server.rdpsnd().received().size() << " sound PDUs from the client";
        // Many long format lists the client cannot play (its answers stay
        // short): its sound thread is still working through them when the end
        // of the connection reaches the channel.
        const size_t before = server.rdpsnd().received().size();
        ASSERT_TRUE(server.runOnServer([&] {
            for (int i = 0; i < 80; ++i)
                if (!server.rdpsnd().sendFormats(3000, 0x7777) || !server.rdpsnd().sendTraining(uint16_t(i), 0))
                    return false;
            return true;
        }));
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return server.rdpsnd().received().size() > before + 1; }));
        ASSERT_TRUE(server.endConnection());
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !ended.isEmpty(); }, std::chrono::seconds(60)))
            << "the session did not end";
        // The server lets the connection go once it has read the client's close. The next
        // round starts from there: before it, the server still shows this connection as
        // activated with its channel open and may still record this client's last answers.
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !server.activated() && !server.rdpsnd().opened(); },
                                             std::chrono::seconds(60)))
            << "the server kept the connection";
        // The guard's markers never reach the server.
        for (const Bytes &pdu : server.rdpsnd().received())
            ASSERT_FALSE(pdu.size() >= 6 && pdu[0] == 0x06 && pdu[4] == 0x53 && pdu[5] == 0x4b);
        thread->stop();
        thread.reset();
        engine.reset();
    }
    // A marker when each channel opened and one when each connection ended.
    EXPECT_GE(RdpsndGuard::markersHandled() - markersBefore, kRounds);
    server.stop();
    unsetenv("PULSE_SERVER");
    unsetenv("PULSE_CLIENTCONFIG");
}

const Row kRows[] = {
    {"no_sound_argument", nullptr, false},
    {"sound_with_pulseaudio", "/sound", true},
    {"sound_without_pulseaudio", "/sound", false},
};

INSTANTIATE_TEST_SUITE_P(All, SoundEngine, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

size_t heapInUse()
{
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    return __sanitizer_get_current_allocated_bytes();
#define KSTV_HEAP_COUNTED
#endif
#endif
#ifndef KSTV_HEAP_COUNTED
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

size_t guardLines()
{
    log_flush();
    const std::string text = testkit::readFile(g_logPath);
    size_t n = 0;
    for (size_t at = text.find("not played: the sound device"); at != std::string::npos;
         at = text.find("not played: the sound device", at + 1))
        ++n;
    return n;
}

// What the guard says while the end of a connection waits for FreeRDP's sound
// thread, and once that thread is done.
const char kStillBusy[] = "the sound channel's thread is still busy";
const char kFinished[] = "the sound channel's thread finished its queue";

// The lines of the viewer's log that hold @p text.
size_t logCount(const char *text)
{
    log_flush();
    const std::string log = testkit::readFile(g_logPath);
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++n;
    return n;
}

// The wave confirms the server received, as (time stamp, block).
std::vector<std::pair<uint16_t, uint8_t>> waveConfirms(RdpTestServer &server)
{
    std::vector<std::pair<uint16_t, uint8_t>> confirms;
    for (const Bytes &pdu : server.rdpsnd().received())
        if (pdu.size() >= 8 && pdu[0] == 0x05)
            confirms.emplace_back(uint16_t(pdu[4] | pdu[5] << 8), pdu[6]);
    return confirms;
}

// A confirm of wave @p serial's block (the block numbers of fewer than 256 waves sent since the
// records were cleared tell them apart).
bool confirmedBlock(RdpTestServer &server, uint16_t serial)
{
    for (const auto &confirm : waveConfirms(server))
        if (confirm.second == uint8_t(serial))
            return true;
    return false;
}

// The guard's confirm of wave @p serial: the block and the wave's own time stamp.
bool confirmedUnplayed(RdpTestServer &server, uint16_t serial)
{
    for (const auto &confirm : waveConfirms(server))
        if (confirm.second == uint8_t(serial) && confirm.first == serial)
            return true;
    return false;
}

void put16(Bytes &b, uint32_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

struct WaveRow
{
    const char *name;
    bool wave2; ///< one Wave2 PDU a wave, else a Wave Info and its Wave PDU
};

class SoundHeld : public ::testing::TestWithParam<WaveRow>
{
protected:
    /** A private PulseAudio, the scripted server and a session with it whose sound channel has
     *  agreed on the server's formats; skipped where a tool is missing. */
    void startSession()
    {
        if (testkit::findProgram("openssl").empty())
            TESTKIT_SKIP_MISSING_TOOL() << "openssl";
        if (testkit::findProgram("pulseaudio").empty())
            TESTKIT_SKIP_MISSING_TOOL() << "pulseaudio";
        m_pulse = std::make_unique<Pulse>();
        Pulse &pulse = *m_pulse;
        ASSERT_TRUE(pulse.ok()) << pulse.log();
        setenv("PULSE_SERVER", pulse.server().c_str(), 1);
        m_server = std::make_unique<RdpTestServer>();
        RdpTestServer &server = *m_server;
        ASSERT_TRUE(server.start());
        server.exportClientEnvironment();

        m_engine = std::make_unique<EntryPoints>();
        EntryPoints *engine = m_engine.get();
        RdpUrl::ArgumentList args;
        for (const char *a : {"/u:kstv", "/p:Secret-42", "/sec:tls", "/size:640x480", "/sound:sys:pulse"})
            args.set(QString::fromLatin1(a), RdpUrl::ArgumentList::KeepPosition);
        args.set(QStringLiteral("/v:127.0.0.1:%1").arg(server.port()), RdpUrl::ArgumentList::MoveToEnd);
        ASSERT_TRUE(engine->setArguments(args));
        m_thread = std::make_unique<FreeRDPThread>();
        FreeRDPThread *thread = m_thread.get();
        thread->setReconnectAttemptsCount(0);
        engine->moveToThread(thread);
        m_failed = std::make_unique<QSignalSpy>(thread, &FreeRDPThread::connectFailed);
        m_ended = std::make_unique<QSignalSpy>(thread, &FreeRDPThread::disconnected);
        QSignalSpy &failed = *m_failed;
        ASSERT_TRUE(thread->start(engine->instance()));
        ASSERT_TRUE(RdpTestServer::waitUntil(
            [&] { return (server.activated() && server.rdpsnd().opened()) || !failed.isEmpty(); },
            std::chrono::seconds(60)));
        ASSERT_TRUE(failed.isEmpty());
        ASSERT_TRUE(RdpTestServer::waitUntil([&] {
            if (clientAnsweredFormats(server, 1))
                return true;
            server.rdpsnd().sendFormats();
            return RdpTestServer::waitUntil([&] { return clientAnsweredFormats(server, 1); },
                                            std::chrono::milliseconds(500));
        }));
    }

    void TearDown() override
    {
        m_ended.reset();
        m_failed.reset();
        m_thread.reset();
        m_engine.reset();
        if (m_server)
            m_server->stop();
        m_server.reset();
        unsetenv("PULSE_SERVER");
        m_pulse.reset();
    }

    std::unique_ptr<Pulse> m_pulse;
    std::unique_ptr<RdpTestServer> m_server;
    std::unique_ptr<EntryPoints> m_engine;
    std::unique_ptr<FreeRDPThread> m_thread;
    std::unique_ptr<QSignalSpy> m_failed;
    std::unique_ptr<QSignalSpy> m_ended;

    /** Sends wave @p serial (its time stamp; its block number the low byte) of @p bytes of
     *  audio in the server's format @p format (0: 44.1 kHz stereo, 1: 48 kHz stereo). */
    bool wave(RdpTestServer &server, uint16_t serial, size_t bytes, uint16_t format = 0)
    {
        const uint16_t stamp = serial;
        const uint8_t block = uint8_t(serial);
        if (GetParam().wave2) {
            Bytes pdu{0x0d, 0};
            put16(pdu, uint32_t(12 + bytes));
            put16(pdu, stamp);
            put16(pdu, format);
            pdu.push_back(block);
            pdu.insert(pdu.end(), 3, 0);
            put16(pdu, stamp);
            put16(pdu, 0);
            pdu.insert(pdu.end(), bytes, 0x11);
            return server.rdpsnd().sendPdu(pdu);
        }
        // The Wave Info's body length counts the wave's bytes beyond its own 4.
        Bytes info{0x02, 0};
        put16(info, uint32_t(8 + bytes));
        put16(info, stamp);
        put16(info, format);
        info.push_back(block);
        info.insert(info.end(), 3, 0);
        info.insert(info.end(), 4, 0x11); // the wave's first 4 bytes
        Bytes rest(bytes, 0x11);          // 4 bytes of padding, then the rest
        return server.rdpsnd().sendPdu(info) && server.rdpsnd().sendPdu(rest);
    }
};

// The ordinary case first: waves played through PulseAudio and confirmed by
// FreeRDP, more of them in all than the bound, each sent once the one before
// is confirmed: none refused, each confirm frees its wave's room. Then the
// sound server hangs just as a wave of another format makes FreeRDP's device
// open a stream for it: the channel's thread takes no more waves, and of
// 30 MiB sent at once only the guard's bound stays with FreeRDP (two seconds
// of the fastest format the client announced: 48 kHz stereo, 375 KiB); the
// guard answers the rest itself, each confirmed to the server, said at the
// 1st, 2nd, 4th... The session goes on, and once the sound server is back it
// ends at once when asked.
TEST_P(SoundHeld, WavesSentAheadOfADeviceThatTakesNoMoreStayWithinTheBound)
{
    startSession();
    if (HasFatalFailure() || IsSkipped())
        return;
    Pulse &pulse = *m_pulse;
    RdpTestServer &server = *m_server;
    std::unique_ptr<FreeRDPThread> &thread = m_thread;
    QSignalSpy &failed = *m_failed;
    QSignalSpy &ended = *m_ended;
    // The server's three formats are PCM the device plays; the fastest is 48 kHz stereo.
    const uint64_t bound = RdpsndGuard::waveBound(48000 * 2 * 2);
    ASSERT_EQ(bound, 384000u);

    const unsigned long refusedBefore = RdpsndGuard::wavesRefused();
    uint16_t serial = 0;
    constexpr size_t kWaveBytes = 60000; // 340 ms of 44.1 kHz stereo
    for (uint64_t played = 0; played <= bound; played += kWaveBytes) {
        ASSERT_TRUE(wave(server, ++serial, kWaveBytes));
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return confirmedBlock(server, serial); }, std::chrono::seconds(60)));
    }
    EXPECT_EQ(RdpsndGuard::wavesRefused(), refusedBefore);

    ASSERT_TRUE(pulse.hang(true));
    server.rdpsnd().clearRecords();
    const size_t before = heapInUse();
    constexpr int kWaves = 512; // 30 MiB, three minutes of 48 kHz stereo
    for (int i = 0; i < kWaves; ++i)
        ASSERT_TRUE(wave(server, ++serial, kWaveBytes, 1));
    // The last wave is answered: by the guard, FreeRDP's thread taking no more.
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return confirmedUnplayed(server, serial); }, std::chrono::seconds(60)))
        << waveConfirms(server).size() << " confirms, " << RdpsndGuard::wavesRefused() - refusedBefore
        << " refused";
    const size_t grown = heapInUse() - std::min(heapInUse(), before);
    const unsigned long refused = RdpsndGuard::wavesRefused() - refusedBefore;
    std::fprintf(stderr, "sound server hung: %lu of %d waves refused, %zu KiB held\n", refused, kWaves,
                 grown >> 10);
    // What the bound holds (six waves, and the one the thread took) is all
    // that is not refused.
    EXPECT_GE(refused, unsigned(kWaves) - (bound / kWaveBytes + 2));
    // Each refused wave confirmed to the server.
    EXPECT_GE(waveConfirms(server).size(), refused);
    // The bound and FreeRDP's buffers, where the 30 MiB stayed before.
    EXPECT_LT(grown, bound + (8u << 20));
    // Said at the 1st, 2nd, 4th... refusal (the program's first refusals).
    size_t expectedLines = 0;
    for (unsigned long n = RdpsndGuard::wavesRefused(); n; n >>= 1)
        ++expectedLines;
    EXPECT_EQ(guardLines(), expectedLines);
    EXPECT_TRUE(ended.isEmpty());
    EXPECT_TRUE(failed.isEmpty());

    ASSERT_TRUE(pulse.hang(false));
    EXPECT_TRUE(thread->stop());
}

// The end of a connection while FreeRDP's sound thread is stuck in its
// device (PulseAudio's daemon stopped as a wave makes the device open a
// stream for its format) with more of the server's PDUs queued behind:
// FreeRDP frees the device and the formats that thread uses once the guard
// lets the end go on, so the end waits, however long the device takes, and
// says so. Once the sound server is back, the thread finishes its queue and
// the session ends.
TEST_P(SoundHeld, TheEndOfAConnectionWaitsForADeviceStuckInACall)
{
    startSession();
    if (HasFatalFailure() || IsSkipped())
        return;
    Pulse &pulse = *m_pulse;
    RdpTestServer &server = *m_server;
    std::unique_ptr<FreeRDPThread> &thread = m_thread;
    QSignalSpy &failed = *m_failed;
    QSignalSpy &ended = *m_ended;
    // One wave played, so that the device is open.
    ASSERT_TRUE(wave(server, 1, 4000));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return confirmedBlock(server, 1); }, std::chrono::seconds(60)));

    const size_t waitingBefore = logCount(kStillBusy), finishedBefore = logCount(kFinished);
    ASSERT_TRUE(pulse.hang(true));
    // A wave of the other format: the device opens a stream for it and
    // stays in that call. Formats and a training queue up behind it.
    ASSERT_TRUE(wave(server, 2, 4000, 1));
    ASSERT_TRUE(server.runOnServer([&] {
        for (int i = 0; i < 8; ++i)
            if (!server.rdpsnd().sendFormats(300, 0x7777) || !server.rdpsnd().sendTraining(uint16_t(i), 0))
                return false;
        return true;
    }));
    ASSERT_TRUE(server.endConnection());
    // The guard says it waits once its wait grew long (ten seconds); the
    // bound covers those and a loaded machine's slowness.
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return logCount(kStillBusy) > waitingBefore; },
                                         std::chrono::seconds(90)));
    EXPECT_TRUE(ended.isEmpty()) << "the session ended while the sound thread was in its device";

    ASSERT_TRUE(pulse.hang(false));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !ended.isEmpty(); }, std::chrono::seconds(60)))
        << "the session did not end once the sound server was back";
    EXPECT_GT(logCount(kFinished), finishedBefore);
    EXPECT_TRUE(failed.isEmpty());
    thread->stop();
}

const WaveRow kWaveRows[] = {
    {"wave2", true},
    {"wave_info_and_wave", false},
};

INSTANTIATE_TEST_SUITE_P(Pdus, SoundHeld, ::testing::ValuesIn(kWaveRows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    testkit::TempDir home("kstv-sound-engine-home");
    g_logPath = home.file("viewer.log");
    log_params params;
    get_default_log_params(&params);
    params.path = g_logPath.c_str();
    params.level = LOG_DEFAULT_MASK;
    if (init_logger(&params) != 0)
        return 1;
    init_rdp_log();
    g_clientHome = &home;
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    g_clientHome = nullptr;
    deinit_logger();
    return result;
}
