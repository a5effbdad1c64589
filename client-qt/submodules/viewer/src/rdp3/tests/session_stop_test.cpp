// Ending a session whose FreeRDP thread does not return: here the thread waits
// inside FreeRDP's connect for a certificate answer that the test holds back,
// as a thread stuck in FreeRDP would wait. Against the scripted RDP server.

#include "rdp3session.h"
#include "rdp_test_server.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

using namespace std::chrono_literals;

namespace {

using rdptest::RdpTestServer;

// stop() gives up on the thread after its wait and the viewer goes on without it;
// the engine and the thread are freed once the thread does end.
TEST(SessionStop, AThreadThatDoesNotEndIsLeftRunningAndFreedWhenItEnds)
{
    RdpTestServer server;
    ASSERT_TRUE(server.start());
    // The server's CA is not trusted (main() leaves SSL_CERT_FILE unset): FreeRDP
    // asks about the certificate, and nothing is remembered since it is refused.
    std::mutex mutex;
    std::condition_variable answered;
    bool release = false;
    std::atomic<bool> asked{false};
    Rdp3Session session;
    Rdp3Session::Credentials credentials{QStringLiteral("kstv"), QString(), QStringLiteral("Secret-42"), nullptr};
    const QString url = QStringLiteral("rdp://127.0.0.1:%1?/sec=tls&reconnectionAttempts=0").arg(server.port());
    ASSERT_TRUE(session.start(url, credentials, [&] {
        session.engine()->setCertificatePrompt([&](const QString &, quint16, const QString &, const QString &,
                                                   const QString &, DWORD) -> DWORD {
            asked = true;
            std::unique_lock<std::mutex> lock(mutex);
            answered.wait(lock, [&] { return release; });
            return 0;
        });
    }));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return asked.load(); }, 60s));
    QPointer<FreeRDPThread> thread = session.thread();
    QElapsedTimer stopping;
    stopping.start();
    session.stop();
    EXPECT_LT(stopping.elapsed(), 9000);
    EXPECT_EQ(session.engine(), nullptr);
    EXPECT_EQ(session.thread(), nullptr);
    ASSERT_FALSE(thread.isNull());
    EXPECT_TRUE(thread->isRunning());

    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    answered.notify_all();
    EXPECT_TRUE(RdpTestServer::waitUntil([&] { return thread.isNull(); }, 60s));
}

} // namespace

int main(int argc, char **argv)
{
    // Before any thread runs: the environment is not changed while one reads it.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qunsetenv("SSL_CERT_FILE");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
