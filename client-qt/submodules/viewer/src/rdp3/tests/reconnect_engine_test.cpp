// The engine's reconnection against the scripted RDP server: the server drops
// the client, the thread makes the connection again, and a Cancel that comes
// as it succeeds leaves the session going, the next loss retried like the first.

#include "entrypoints.h"
#include "freerdp-thread.h"

#include "engine_test_support.h"
#include "rdp_test_server.h"

#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <gtest/gtest.h>

#include <QGuiApplication>

#include <atomic>
#include <cstdlib>

using rdptest::RdpTestServer;

namespace {

// The parameter: whether the reconnect window's Cancel lands as the first
// reconnection succeeds.
class ReconnectEngine : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        if (testkit::findProgram("openssl").empty())
            TESTKIT_SKIP_MISSING_TOOL() << "openssl";
        ASSERT_TRUE(m_server.start());
        m_server.exportClientEnvironment();
        m_engine = std::make_unique<EntryPoints>();
        ASSERT_TRUE(m_engine->setArguments(rdptest::serverArguments(m_server)));
        m_thread = std::make_unique<FreeRDPThread>();
        m_thread->setReconnectAttemptsCount(3);
        m_thread->setStartReconnectionDelay(0);
        m_thread->setAttemptSpacing(0);
        m_engine->moveToThread(m_thread.get());
        FreeRDPThread *thread = m_thread.get();
        QObject::connect(thread, &FreeRDPThread::reconnectionProcessStarted, thread, [this] { ++m_losses; },
                         Qt::DirectConnection);
        QObject::connect(thread, &FreeRDPThread::reconnectAttemptsStatusChanged, thread,
                         [this](int current, int) {
                             if (current == 1)
                                 ++m_firstAttempts;
                         },
                         Qt::DirectConnection);
        // On the engine's thread, the moment the connection is made again.
        QObject::connect(thread, &FreeRDPThread::reconnectSuccess, thread, [this] { onSuccess(); },
                         Qt::DirectConnection);
        QObject::connect(thread, &FreeRDPThread::disconnected, thread, [this] { m_ended = true; },
                         Qt::DirectConnection);
        ASSERT_TRUE(m_thread->start(m_engine->instance()));
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return m_server.activated(); }, std::chrono::seconds(60)));
    }
    void TearDown() override
    {
        rdptest::stopEngine(m_thread, m_engine);
        m_server.stop();
    }

    void onSuccess()
    {
        // The reconnect window's Cancel, landing as the first reconnection succeeds.
        if (m_successes.load() == 0 && GetParam())
            m_thread->setReconnectCanceled();
        ++m_successes;
    }

    /** The server drops the client; true once the thread made the connection again. */
    bool dropAndWaitForTheReconnection(int successes)
    {
        const int before = m_server.connections();
        if (!m_server.dropClient())
            return false;
        return RdpTestServer::waitUntil(
                   [&] { return m_successes.load() >= successes || m_ended.load(); }, std::chrono::seconds(90))
            && m_successes.load() >= successes && m_server.connections() > before;
    }

    RdpTestServer m_server;
    std::unique_ptr<EntryPoints> m_engine;
    std::unique_ptr<FreeRDPThread> m_thread;
    std::atomic<int> m_losses{0};
    std::atomic<int> m_firstAttempts{0};
    std::atomic<int> m_successes{0};
    std::atomic<bool> m_ended{false};
};

// Two losses: each is retried from its first attempt and made good, also
// after a Cancel that crossed the first success, and the session goes on.
TEST_P(ReconnectEngine, EachLossIsRetried)
{
    ASSERT_TRUE(dropAndWaitForTheReconnection(1));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return m_server.activated(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(dropAndWaitForTheReconnection(2)) << "the second loss was not reconnected";
    EXPECT_EQ(m_losses.load(), 2);
    EXPECT_EQ(m_firstAttempts.load(), 2);
    EXPECT_FALSE(m_ended.load());
    EXPECT_TRUE(m_thread->isRunning());
    EXPECT_FALSE(m_thread->reconnectionUnderWay());
}

INSTANTIATE_TEST_SUITE_P(CancelAtTheFirstSuccess, ReconnectEngine, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "CancelLandsAsItSucceeds" : "NoCancel");
                         });

} // namespace

int main(int argc, char **argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
