// The sound-output channel inside the real RDP engine against the scripted
// server: a server that sends its audio formats early, and one whose formats
// are still queued on the client when the connection ends, must not take the
// viewer down, whatever audio device FreeRDP loads (its own fake one when the
// session asks for no sound, PulseAudio's when a server runs, none when it
// does not).
#include "entrypoints.h"
#include "freerdp-thread.h"
#include "rdp_logs.h"
#include "rdp_test_server.h"
#include "rdpsnd_guard.h"

#include <gtest/gtest.h>
#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include <unistd.h>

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
    ~Pulse() { m_daemon.stop(); }
    bool ok() const { return m_ok; }
    std::string server() const { return "unix:" + m_socket; }
    std::string log() const { return testkit::readFile(m_dir.file("pulse.log")); }

private:
    testkit::TempDir m_dir{"kstv-sound-engine"};
    std::string m_socket;
    testkit::ChildProcess m_daemon;
    bool m_ok = false;
};

const testkit::TempDir *g_clientHome = nullptr;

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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    init_rdp_log();
    testkit::TempDir home("kstv-sound-engine-home");
    g_clientHome = &home;
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    g_clientHome = nullptr;
    return result;
}
