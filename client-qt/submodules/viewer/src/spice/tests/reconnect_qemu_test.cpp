// Reconnection of the session wrapper after QEMU goes away: attempts, their
// count and order, success when QEMU is back on its port, the user's
// answer after the last attempt, and reconnection turned off.
#include "viewer_support.h"

#include "glibthread.h"

#include "session_support.h"

#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <gtest/gtest.h>

#include <memory>

using namespace viewer_test;

namespace {

// QEMU's SPICE server on a port chosen by the test, so that a second QEMU
// can take the first one's place.
std::unique_ptr<testkit::ChildProcess> startQemuOn(int port, const testkit::TempDir &dir, const std::string &name)
{
    const std::string qemu = testkit::findProgram("qemu-system-x86_64");
    if (qemu.empty())
        return nullptr;
    testkit::ChildProcess::Options o;
    o.stderrFile = dir.file(name + ".log");
    o.stdoutFile = dir.file(name + ".out");
    auto child = std::make_unique<testkit::ChildProcess>(
        std::vector<std::string>{qemu, "-nodefaults", "-machine", "pc", "-m", "64", "-vga", "qxl", "-display", "none",
                                 "-S", "-spice", "port=" + std::to_string(port) + ",addr=127.0.0.1,disable-ticketing=on"},
        o);
    const int pid = child->pid();
    if (!child->started() ||
        !testkit::waitUntil([&] { return session_test::listensOn(pid, port) || !child->running(); },
                            std::chrono::seconds(60)) ||
        !session_test::listensOn(pid, port))
        return nullptr;
    return child;
}

struct Story {
    std::vector<std::string> events;
    std::vector<std::pair<int, int>> attempts;
    int opened = 0;
    bool has(const std::string &e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
};

void watch(SessionRunner &runner, Story &story)
{
    QSpiceSession *s = runner.session();
    QObject *r = &runner.receiver;
    QObject::connect(s, &QSpiceSession::channelStateChanged, r, [&story](int type, int, bool opened) {
        if (type == 1 && opened)
            story.opened++;
    });
    QObject::connect(s, &QSpiceSession::connectionLost, r, [&story] { story.events.push_back("lost"); });
    QObject::connect(s, &QSpiceSession::reconnectionProcessStarted, r, [&story] { story.events.push_back("started"); });
    QObject::connect(s, &QSpiceSession::reconnectAttemptsStatusChanged, r, [&story](int current, int amount) {
        story.attempts.push_back({current, amount});
        story.events.push_back("attempt");
    });
    QObject::connect(s, &QSpiceSession::reconnectSuccess, r, [&story] { story.events.push_back("success"); });
    QObject::connect(s, &QSpiceSession::reconnectFailed, r, [&story] { story.events.push_back("failed"); });
    QObject::connect(s, &QSpiceSession::sessionOpeningFailed, r, [&story] { story.events.push_back("end"); });
}

// A session on QEMU's SPICE server, on a port of the test's so that a second
// QEMU can take the first one's place; watched into story from the start.
class ReconnectQemu : public ::testing::Test
{
protected:
    void SetUp() override { clearLog(); }

    /** QEMU, named @p name in the test's folder, on the test's port; false when it did not start. */
    bool startQemu(const std::string &name)
    {
        qemu = startQemuOn(port, dir, name);
        return qemu != nullptr;
    }

    /** Opens the session with @p attempts reconnection attempts @p startDelay seconds apart; once
     *  its main channel is open, QEMU goes away. Skipped when QEMU cannot run. */
    void openThenLoseQemu(int attempts, int startDelay)
    {
        if (!startQemu("first"))
            TESTKIT_SKIP_MISSING_TOOL() << "qemu-system-x86_64 with SPICE is not available";
        runner->session()->setReconnectAttemptsCount(attempts);
        runner->session()->setStartReconnectionDelay(startDelay);
        watch(*runner, story);
        runner->start();
        runner->open(connectSettings(port));
        ASSERT_TRUE(waitFor([&] { return story.opened == 1; })) << logText();
        qemu->stop();
        qemu.reset();
    }

    /** openThenLoseQemu() without a delay; then each of the @p attempts fails, and the user is asked. */
    void openThenLoseQemuUntilTheAttemptsFail(int attempts)
    {
        openThenLoseQemu(attempts, 0);
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(waitFor([&] { return story.has("failed"); }, std::chrono::seconds(30))) << logText();
    }

    testkit::TempDir dir{"viewer-reconnect"};
    const int port = testkit::freeLoopbackPort();
    std::unique_ptr<testkit::ChildProcess> qemu;
    Story story;
    std::unique_ptr<SessionRunner> runner = std::make_unique<SessionRunner>();
};

} // namespace

TEST_F(ReconnectQemu, ComesBackWhenQemuIsRestartedOnItsPort)
{
    // Attempts a second apart, enough of them to outlast QEMU's start on a
    // loaded machine.
    const int attempts = 60;
    openThenLoseQemu(attempts, 1);
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(waitFor([&] { return story.attempts.size() >= 1; }, std::chrono::seconds(30))) << logText();
    EXPECT_TRUE(story.has("lost"));
    EXPECT_TRUE(story.has("started"));
    EXPECT_EQ(story.attempts.front(), std::make_pair(1, attempts));

    ASSERT_TRUE(startQemu("second"));
    ASSERT_TRUE(waitFor([&] { return story.has("success"); }, std::chrono::seconds(50))) << logText();
    EXPECT_EQ(story.opened, 2);
    EXPECT_FALSE(story.has("end"));
    EXPECT_FALSE(story.has("failed"));
    for (size_t i = 0; i < story.attempts.size(); i++)
        EXPECT_EQ(story.attempts[i], std::make_pair(int(i) + 1, attempts));
    int current = -1;
    runner->onGlib([&] { current = runner->session()->currentAttempt(); });
    EXPECT_EQ(current, 0);
    EXPECT_GE(logCount("[spice session] connection was established again"), 1);
}

TEST_F(ReconnectQemu, AfterTheLastAttemptTheUserDecides)
{
    openThenLoseQemuUntilTheAttemptsFail(2);
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_EQ(story.attempts.size(), 2u);
    EXPECT_EQ(story.attempts[0], std::make_pair(1, 2));
    EXPECT_EQ(story.attempts[1], std::make_pair(2, 2));
    EXPECT_FALSE(story.has("end"));
    // "Try again": a new round from the first attempt.
    story.events.clear();
    story.attempts.clear();
    Q_EMIT runner->session()->mustRepeatReconnectResultReceived(1);
    ASSERT_TRUE(waitFor([&] { return story.has("failed"); }, std::chrono::seconds(30))) << logText();
    EXPECT_TRUE(story.has("lost"));
    ASSERT_EQ(story.attempts.size(), 2u);
    EXPECT_EQ(story.attempts[0], std::make_pair(1, 2));
    // Any other answer ends the session.
    Q_EMIT runner->session()->mustRepeatReconnectResultReceived(0);
    ASSERT_TRUE(waitFor([&] { return story.has("end"); })) << logText();
    EXPECT_GE(logCount("[spice session] all reconnect attempts (2) failed"), 2);
}

// While the session waits for the user's answer after the last attempt, the
// GUI still draws the windows the question stands over: the GLib thread lets
// go of the surfaces' lock while its wait sleeps, and takes it back after.
TEST_F(ReconnectQemu, TheWindowsCanBeDrawnWhileTheUserIsAsked)
{
    openThenLoseQemuUntilTheAttemptsFail(1);
    if (IsSkipped() || HasFatalFailure())
        return;
    // The lock is free as soon as the wait sleeps. The bound leaves a loaded
    // machine room and stays well under the wait's own minute, after which the
    // session would end and free the lock anyway.
    const int kDrawBoundMs = 20000;
    ASSERT_TRUE(GLibThread::surfaceLock().tryLock(kDrawBoundMs)) << "the GUI could not draw while the user was asked";
    GLibThread::surfaceLock().unlock();
    EXPECT_FALSE(story.has("end"));
    // The answer still reaches the wait, which ends the session.
    Q_EMIT runner->session()->mustRepeatReconnectResultReceived(0);
    ASSERT_TRUE(waitFor([&] { return story.has("end"); })) << logText();
}

// The session stopped while it waits for the user's answer after the last
// attempt (the viewer ending meanwhile): the wait ends, and the wrapper goes
// only once it has returned, when its thread ends.
TEST_F(ReconnectQemu, StoppedWhileWaitingForTheAnswer)
{
    openThenLoseQemuUntilTheAttemptsFail(1);
    if (IsSkipped() || HasFatalFailure())
        return;
    runner->stop();
    EXPECT_EQ(logCount("SpiceSession destroyed"), 1) << logText();
    EXPECT_FALSE(story.has("end")) << "a released session reports nothing";
    runner.reset();
}

TEST_F(ReconnectQemu, ZeroAttemptsEndsAtOnce)
{
    openThenLoseQemu(0, 1);
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(waitFor([&] { return story.has("end"); })) << logText();
    EXPECT_TRUE(story.attempts.empty());
    EXPECT_EQ(logCount("[spice session] reconnect disabled"), 1);
}

TEST_F(ReconnectQemu, CancelStopsTheAttempts)
{
    openThenLoseQemu(5, 1);
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(waitFor([&] { return story.attempts.size() == 1; }, std::chrono::seconds(30))) << logText();
    // The reconnect window's cancel, from the GUI thread.
    QMetaObject::invokeMethod(runner->session(), &QSpiceSession::setReconnectCanceled, Qt::QueuedConnection);
    ASSERT_TRUE(waitFor([&] { return story.has("end"); }, std::chrono::seconds(30))) << logText();
    EXPECT_EQ(story.attempts.size(), 1u);
    EXPECT_EQ(logCount("[spice session] reconnect canceled"), 1);
}

// The reconnect window's Cancel landing as the reconnection succeeds (the
// session made the connection before it heard the Cancel): the session goes
// on, and when the connection is lost again it is retried from the first
// attempt, not ended.
TEST_F(ReconnectQemu, ACancelThatCrossedTheSuccessLeavesTheNextLossRetried)
{
    const int attempts = 60;
    openThenLoseQemu(attempts, 1);
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(waitFor([&] { return story.attempts.size() >= 1; }, std::chrono::seconds(30))) << logText();
    // As the viewer's reconnect window cancels: the flag from the GUI thread,
    // then the pending attempt stopped on the session's thread. The success
    // reaches this handler and the story's as two calls; the test goes on
    // once the Cancel was given, or the Cancel could come after the next
    // loss, where it rightly counts.
    QSpiceSession *session = runner->session();
    auto canceled = std::make_shared<bool>(false);
    QObject::connect(session, &QSpiceSession::reconnectSuccess, &runner->receiver, [session, canceled] {
        session->setReconnectCanceled();
        QMetaObject::invokeMethod(session, [session] { session->stopPendingAttempt(); }, Qt::QueuedConnection);
        *canceled = true;
    });
    ASSERT_TRUE(startQemu("second"));
    ASSERT_TRUE(waitFor([&] { return story.has("success") && *canceled; }, std::chrono::seconds(50))) << logText();
    runner->onGlib([] {});  // after the session handled the Cancel
    EXPECT_FALSE(story.has("end"));

    const size_t before = story.attempts.size();
    story.events.clear();
    qemu->stop();
    qemu.reset();
    ASSERT_TRUE(waitFor([&] { return story.attempts.size() > before || story.has("end"); }, std::chrono::seconds(30)))
        << logText();
    EXPECT_TRUE(story.has("lost"));
    EXPECT_FALSE(story.has("end")) << logText();
    ASSERT_GT(story.attempts.size(), before);
    EXPECT_EQ(story.attempts[before], std::make_pair(1, attempts));
    EXPECT_EQ(logCount("[spice session] reconnect canceled"), 0);
}

// No delay before an attempt: the one after the loss, and each after a failed
// attempt, would start while the library still disconnects the last
// connection, which refuses it. Each attempt waits for that disconnect and is
// a real connection attempt, and QEMU back on its port is reconnected.
TEST_F(ReconnectQemu, WithoutDelayEachAttemptWaitsForTheLastDisconnect)
{
    openThenLoseQemuUntilTheAttemptsFail(2);
    if (IsSkipped() || HasFatalFailure())
        return;
    EXPECT_EQ(story.attempts.size(), 2u);
    EXPECT_EQ(logCount("[spice session] reconnection attempt 1/2 failed"), 1) << logText();
    EXPECT_EQ(logCount("[spice session] reconnection attempt 2/2 failed"), 1) << logText();

    ASSERT_TRUE(startQemu("second"));
    Q_EMIT runner->session()->mustRepeatReconnectResultReceived(1);
    ASSERT_TRUE(waitFor([&] { return story.has("success"); }, std::chrono::seconds(30))) << logText();
    EXPECT_EQ(story.opened, 2);
    EXPECT_FALSE(story.has("end"));
    EXPECT_EQ(logCount("CRITICAL"), 0) << logText();
}
