// Receivers that go while a sender on another thread sends to them.
#include <handover/threadlinks.h>

#include <QAtomicInt>
#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace {

using kstv::ThreadLinks;

// Counts its copies: a queued call's slot object that is never freed keeps one.
struct Counted
{
    static QAtomicInt alive;
    Counted() { alive.ref(); }
    Counted(const Counted &) { alive.ref(); }
    ~Counted() { alive.deref(); }
};
QAtomicInt Counted::alive;

// A sender on its own thread that sends a burst on each turn of that thread's
// loop, as the session does on the GLib thread while its channels change state.
class BusySender
{
public:
    BusySender()
    {
        m_sender.moveToThread(&m_thread);
        m_timer.setInterval(0);
        m_timer.moveToThread(&m_thread);
        QObject::connect(&m_timer, &QTimer::timeout, &m_sender, [this] {
            for (int i = 0; i < kBurst; ++i)
                m_sender.setObjectName(QString::number(++m_sent % 2));
        });
        m_thread.start();
        QMetaObject::invokeMethod(&m_timer, [this] { m_timer.start(); }, Qt::BlockingQueuedConnection);
    }
    ~BusySender()
    {
        QMetaObject::invokeMethod(&m_timer, [this] { m_timer.stop(); }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    QObject *sender() { return &m_sender; }

private:
    static constexpr int kBurst = 200;
    QThread m_thread;
    QObject m_sender;
    QTimer m_timer;
    int m_sent = 0;
};

// A window that keeps its links from the other thread.
struct Receiver : QObject
{
    ThreadLinks links;
};

enum class Going { AsItIs, AfterCut };

class ThreadLinksGoing : public ::testing::TestWithParam<Going>
{
};

TEST_P(ThreadLinksGoing, AReceiverGoingWhileTheSenderSendsLosesNoCall)
{
    // Without the links a third of the receivers lost a call's slot object:
    // 2000 rounds make a loss certain, in a fraction of a second. The rounds
    // go on until the receivers have heard the sender a few times too, since a
    // loaded machine may not run the sender's thread during the first 2000.
    constexpr int kRounds = 2000;
    constexpr int kHeard = 100;
    int delivered = 0;
    {
        BusySender busy;
        for (int round = 0; round < kRounds || delivered < kHeard; ++round) {
            auto receiver = std::make_unique<Receiver>();
            receiver->links << QObject::connect(busy.sender(), &QObject::objectNameChanged, receiver.get(),
                                                [token = Counted(), &delivered](const QString &) { ++delivered; });
            QCoreApplication::processEvents();
            if (GetParam() == Going::AfterCut)
                receiver->links.cut();
            receiver.reset();
        }
    }
    QCoreApplication::sendPostedEvents();
    EXPECT_GE(delivered, kHeard) << "the receivers heard the sender";
    EXPECT_EQ(Counted::alive.loadAcquire(), 0) << "every call's slot object was freed";
}

INSTANTIATE_TEST_SUITE_P(All, ThreadLinksGoing, ::testing::Values(Going::AsItIs, Going::AfterCut));

TEST(ThreadLinks, ACutLinkCarriesNothingMore)
{
    QObject sender;
    QObject receiver;
    int heard = 0;
    ThreadLinks links;
    links << QObject::connect(&sender, &QObject::objectNameChanged, &receiver, [&heard] { ++heard; });
    sender.setObjectName(QStringLiteral("one"));
    links.cut();
    sender.setObjectName(QStringLiteral("two"));
    EXPECT_EQ(heard, 1);
}

} // namespace
