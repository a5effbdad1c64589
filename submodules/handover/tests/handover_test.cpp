// Targets destroyed by their own thread while other threads keep handing
// work to them, many times over: the work either reaches a whole target or
// none at all (under the address sanitizer a late one is a use after free).
#include <handover/handover.h>

#include <QCoreApplication>
#include <QObject>
#include <QSemaphore>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using kstv::Handover;

namespace {

constexpr int kCallers = 4;

/** Waits (yielding: the states come within microseconds) until @p done, at most 10 s. */
template <class Done>
bool waitFor(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

/** A target whose every call writes to its heap block. */
struct Target
{
    std::vector<int> cells = std::vector<int>(256);
    std::atomic<long> hits{0};
    void hit()
    {
        for (int &cell : cells)
            ++cell;
        ++hits;
    }
};

/** Threads that hand work over without pause until they are stopped. */
class Callers
{
public:
    template <class Call>
    explicit Callers(Call call)
    {
        for (int i = 0; i < kCallers; ++i)
            m_threads.emplace_back([this, call] {
                while (!m_stop.load()) {
                    if (call())
                        ++reached;
                    ++attempts;
                }
            });
    }
    ~Callers() { stop(); }
    void stop()
    {
        m_stop.store(true);
        for (std::thread &t : m_threads)
            if (t.joinable())
                t.join();
    }
    /** Waits until every caller can have tried again @p more times from now. */
    bool tryAgain(long more)
    {
        const long from = attempts.load();
        return waitFor([&] { return attempts.load() >= from + more * kCallers; });
    }

    std::atomic<long> attempts{0};
    std::atomic<long> reached{0};  ///< with() answered true

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

} // namespace

// Calls made under the lock (the print manager's frames to its worker, the
// GUI thread's calls into a channel wrapper, the bus client's new receiver):
// the hand-over is pointed at one target after the other, each destroyed
// right after its close while the calls keep coming.
TEST(Handover, CallsReachOnlyTargetsThatLive)
{
    auto hold = std::make_shared<Handover<Target>>();
    Callers callers([hold] { return hold->with([](Target *t) { t->hit(); }); });
    long delivered = 0;
    for (int round = 0; round < 1000; ++round) {
        auto target = std::make_unique<Target>();
        hold->reset(target.get());
        if (!waitFor([&] { return target->hits.load() >= kCallers; })) {
            hold->close();
            FAIL() << "no call reached target " << round;
        }
        // Another target that goes does not close the hand-over to this one.
        Target other;
        EXPECT_FALSE(hold->closeIf(&other));
        EXPECT_TRUE(hold->alive());
        if (round % 2 == 0)
            hold->close();
        else
            EXPECT_TRUE(hold->closeIf(target.get()));
        EXPECT_FALSE(hold->closeIf(target.get())) << "closed once";
        EXPECT_FALSE(hold->alive());
        // Nothing reaches the target from here on: its count is final.
        delivered += target->hits.load();
        target.reset();
        ASSERT_TRUE(callers.tryAgain(4)) << round;
    }
    callers.stop();
    // Every call that was let through was made on a target alive at the time.
    EXPECT_EQ(callers.reached.load(), delivered);
    EXPECT_FALSE(hold->with([](Target *) { ADD_FAILURE() << "called after close"; }));
}

namespace {

/** A receiver on a thread of its own that closes its hand-over as it goes. */
class Receiver : public QObject
{
public:
    explicit Receiver(std::shared_ptr<Handover<Receiver>> hold) : m_hold(std::move(hold)) {}
    ~Receiver() override { m_hold->close(); }
    void take() { m_target.hit(); }
    long taken() const { return m_target.hits.load(); }
    /** Counts a post; false when too many wait already (the posters outrun the receiver's thread). */
    bool post()
    {
        if (m_posted.load() - taken() >= 64)
            return false;
        ++m_posted;
        return true;
    }

private:
    std::shared_ptr<Handover<Receiver>> m_hold;
    Target m_target;
    std::atomic<long> m_posted{0};  ///< under the hand-over's lock
};

} // namespace

// Calls posted under the lock to a receiver on its own thread (the bus
// client's messages, the print worker's replies): the receiver is destroyed
// on that thread while posts pour in; those posted before its close go with
// its queue, and none is posted after.
TEST(Handover, PostedCallsNeverOutliveTheirReceiver)
{
    QThread thread;
    thread.start();
    QObject anchor;  // runs the test's own steps on the receivers' thread
    anchor.moveToThread(&thread);
    std::atomic<long> delivered{0};
    auto hold = std::make_shared<Handover<Receiver>>();
    Callers callers([hold, &delivered] {
        return hold->with([&delivered](Receiver *r) {
            if (!r->post())
                return;
            QMetaObject::invokeMethod(
                r, [r, &delivered] {
                    r->take();
                    ++delivered;
                },
                Qt::QueuedConnection);
        });
    });
    for (int round = 0; round < 200; ++round) {
        Receiver *receiver = nullptr;
        QMetaObject::invokeMethod(
            &anchor, [&] { receiver = new Receiver(hold); }, Qt::BlockingQueuedConnection);
        hold->reset(receiver);
        if (!waitFor([&] { return receiver->taken() >= kCallers; })) {
            ADD_FAILURE() << "no call reached receiver " << round;
            receiver->deleteLater();
            break;
        }
        // Destroyed on its own thread in the middle of the stream: calls still
        // queued to it then are dropped with it.
        QSemaphore gone;
        QObject::connect(receiver, &QObject::destroyed, receiver, [&gone] { gone.release(); }, Qt::DirectConnection);
        receiver->deleteLater();
        gone.acquire();
        if (!callers.tryAgain(4)) {
            ADD_FAILURE() << "the callers stalled after receiver " << round;
            break;
        }
        // What was posted before the close and not dropped has been delivered.
        QMetaObject::invokeMethod(&anchor, [] {}, Qt::BlockingQueuedConnection);
    }
    callers.stop();
    QMetaObject::invokeMethod(&anchor, [] { QCoreApplication::sendPostedEvents(); }, Qt::BlockingQueuedConnection);
    EXPECT_LE(delivered.load(), callers.reached.load());
    EXPECT_GT(delivered.load(), 0);
    thread.quit();
    thread.wait();
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
