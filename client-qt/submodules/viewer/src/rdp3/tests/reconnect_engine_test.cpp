// The engine's reconnection against the scripted RDP server: the server drops
// the client, the thread makes the connection again, and a Cancel that comes
// as it succeeds, or that was given while it was under way and crossed its
// success, leaves the session going over the connection made, the next loss
// retried like the first and a log-off ending the session.

#include "entrypoints.h"
#include "freerdp-thread.h"

#include "engine_test_support.h"
#include "rdp_test_server.h"

#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <gtest/gtest.h>

#include <QGuiApplication>

#include <freerdp/event.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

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

    virtual bool cancelAtTheFirstSuccess() const { return GetParam(); }

    void onSuccess()
    {
        // The reconnect window's Cancel, landing as the first reconnection succeeds.
        if (m_successes.load() == 0 && cancelAtTheFirstSuccess())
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


// The reconnection, held on the engine's thread as it joins its first channel
// again until the test lets it go: the connection is made again (the client
// has sent its part of the finalization) and freerdp_reconnect has yet to
// return. A Cancel given meanwhile comes while the reconnection is under way
// and crosses its success.
class ChannelGate
{
public:
    explicit ChannelGate(rdpContext *context) : m_context(context)
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_gate = this;
        PubSub_SubscribeChannelConnected(m_context->pubSub, &ChannelGate::onChannelConnected);
    }
    ~ChannelGate()
    {
        release();
        PubSub_UnsubscribeChannelConnected(m_context->pubSub, &ChannelGate::onChannelConnected);
        std::lock_guard<std::mutex> lock(s_mutex);
        s_gate = nullptr;
    }
    bool held() const
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        return m_held;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        m_released = true;
        s_changed.notify_all();
    }

private:
    static void onChannelConnected(void *, const ChannelConnectedEventArgs *)
    {
        std::unique_lock<std::mutex> lock(s_mutex);
        if (s_gate == nullptr || s_gate->m_held)
            return;
        s_gate->m_held = true;
        s_changed.wait(lock, [] { return s_gate == nullptr || s_gate->m_released; });
    }

    static std::mutex s_mutex;
    static std::condition_variable s_changed;
    static ChannelGate *s_gate;
    rdpContext *m_context;
    bool m_held = false;
    bool m_released = false;
};
std::mutex ChannelGate::s_mutex;
std::condition_variable ChannelGate::s_changed;
ChannelGate *ChannelGate::s_gate = nullptr;

// The parameter: whether the later end is a loss (else the user's log-off).
class CrossedCancel : public ReconnectEngine
{
protected:
    bool cancelAtTheFirstSuccess() const override { return false; }
};

// The reconnect window's Cancel given while the reconnection is under way,
// crossing its success on the real thread: the connection made again is
// held as it joins its channels again until the Cancel was given. The Cancel is spent: the
// session goes on over the connection just made (input reaches the server
// over it, and no other connection is made), and a later end is what it is
// without the Cancel: a loss is retried from its first attempt, a log-off
// ends the session.
TEST_P(CrossedCancel, IsSpentAndALaterEndEndsAsItShould)
{
    const bool laterLoss = GetParam();
    // The first connection's channels were joined before it was made.
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return m_thread->getConnectionWasEstablished(); }));
    auto gate = std::make_unique<ChannelGate>(m_engine->instance()->context);
    const int before = m_server.connections();
    ASSERT_TRUE(m_server.dropClient());
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return gate->held() || m_ended.load(); }, std::chrono::seconds(90)));
    ASSERT_TRUE(gate->held()) << "the session ended instead of reconnecting";
    EXPECT_TRUE(m_thread->reconnectionUnderWay());
    m_thread->setReconnectCanceled();
    gate->release();
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return m_successes.load() > 0 || m_ended.load(); },
                                         std::chrono::seconds(90)));
    EXPECT_EQ(m_successes.load(), 1) << "the reconnection that crossed the Cancel did not succeed";
    ASSERT_FALSE(m_ended.load()) << "the session ended on a Cancel that came as the connection was made";
    EXPECT_FALSE(m_thread->reconnectionUnderWay());
    gate.reset();

    // A key typed now reaches the server over the connection just made.
    QMetaObject::invokeMethod(m_engine.get(), [engine = m_engine.get()] {
        engine->keyPress(0x1E);
        engine->keyRelease(0x1E);
    }, Qt::QueuedConnection);
    ASSERT_TRUE(RdpTestServer::waitUntil([&] {
        for (const RdpTestServer::KeyEvent &k : m_server.keyEvents())
            if (k.code == 0x1E && (k.flags & KBD_FLAGS_RELEASE))
                return true;
        return m_ended.load();
    }, std::chrono::seconds(60)));
    EXPECT_EQ(m_server.connections(), before + 1) << "the connection made again was lost";
    EXPECT_EQ(m_losses.load(), 1);

    if (laterLoss) {
        ASSERT_TRUE(dropAndWaitForTheReconnection(2)) << "a later loss was not reconnected";
        EXPECT_EQ(m_losses.load(), 2);
        EXPECT_EQ(m_firstAttempts.load(), 2) << "a later loss is retried from its first attempt";
        EXPECT_FALSE(m_ended.load());
        EXPECT_TRUE(m_thread->isRunning());
    } else {
        ASSERT_TRUE(m_server.logOff());
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return m_ended.load(); }, std::chrono::seconds(60)))
            << "the log-off did not end the session";
        EXPECT_EQ(m_losses.load(), 1) << "a log-off is no loss to reconnect";
        EXPECT_EQ(m_successes.load(), 1);
        EXPECT_TRUE(RdpTestServer::waitUntil([&] { return !m_thread->isRunning(); }));
    }
}

INSTANTIATE_TEST_SUITE_P(LaterEnd, CrossedCancel, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "ALoss" : "ALogOff");
                         });

} // namespace

int main(int argc, char **argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
