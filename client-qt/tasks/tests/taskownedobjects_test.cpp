// A finishing task releases the child tasks, dialogs, windows, threads and
// timers it kept, each by its kind.
#include "tasks/task.h"
#include "tasks/taskownedobjects.h"

#include "testing/deleteapplication.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QDialog>
#include <QPointer>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

// Runs until told to finish.
class PendingTask : public Task
{
    Q_OBJECT
public:
    enum Step { Wait };
    Q_ENUM(Step)
    Q_INVOKABLE int stepWait()
    {
        setStepPending(true);
        return Success;
    }
};

class WindowSpy : public QWidget
{
    Q_OBJECT
public:
    int hides = 0;

protected:
    void hideEvent(QHideEvent *) override { ++hides; }
};

class TaskOwnedObjectsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "taskownedobjects_test";
        static char *argv[] = {name, nullptr};
        // A runtime folder of its own, removed at exit: without one Qt makes
        // <temp>/runtime-<user> and leaves it.
        static QTemporaryDir runtime;
        if (!qEnvironmentVariableIsSet("XDG_RUNTIME_DIR") && runtime.isValid())
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        if (!QCoreApplication::instance()) {
            new QApplication(argc, argv);
            kstvtesting::deleteApplicationWhenTestsEnd();
        }
    }
    static void drainEvents()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

TEST_F(TaskOwnedObjectsTest, FinishingReleasesEachKindOfObject)
{
    PendingTask owner;
    owner.setFlag(Task::DeleteOnFinish, false);

    QPointer<PendingTask> child = new PendingTask;
    child->setFlag(Task::DeleteOnFinish, false);
    QSignalSpy childFinished(child.data(), &Task::finished);
    QPointer<QDialog> dialog = new QDialog;
    QSignalSpy dialogFinished(dialog.data(), &QDialog::finished);
    QPointer<WindowSpy> window = new WindowSpy;  // a hidden top-level window
    QPointer<QWidget> inner = new QWidget(window.data());
    QThread thread;
    QTimer timer;
    int handlerCalls = 0;
    QObject::connect(child.data(), &Task::finished, &owner, [&](int) { ++handlerCalls; });

    owner.execute();
    child->execute();
    dialog->show();
    timer.start(60000);
    thread.start();

    TaskOwnedObjects *keeper = owner.ownedObjects();
    for (QObject *o : std::initializer_list<QObject *>{child.data(), dialog.data(), window.data(), inner.data(), &thread, &timer})
        keeper->add(o);
    EXPECT_EQ(keeper->count(), 6);

    owner.finishStep(Task::Success);
    ASSERT_TRUE(owner.isFinished());

    // The child was terminated with 0, its link to the owner cut first.
    ASSERT_EQ(childFinished.count(), 1);
    EXPECT_EQ(childFinished.at(0).at(0).toInt(), 0);
    EXPECT_EQ(handlerCalls, 0);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialogFinished.count(), 1);  // closed, as by the user
    EXPECT_EQ(window->hides, 0);           // it was hidden already
    EXPECT_TRUE(thread.isInterruptionRequested());
    EXPECT_FALSE(timer.isActive());
    EXPECT_EQ(keeper->count(), 0);

    drainEvents();
    EXPECT_TRUE(child.isNull());
    EXPECT_TRUE(dialog.isNull());
    EXPECT_TRUE(window.isNull());
    EXPECT_TRUE(inner.isNull());  // with its window
    thread.quit();
    thread.wait();
}

TEST_F(TaskOwnedObjectsTest, VisibleWindowIsHiddenBeforeDeletion)
{
    PendingTask owner;
    owner.setFlag(Task::DeleteOnFinish, false);
    QPointer<WindowSpy> window = new WindowSpy;
    window->show();
    owner.execute();
    owner.ownedObjects()->add(window.data());
    owner.terminate(Task::Failure);
    ASSERT_FALSE(window.isNull());
    EXPECT_EQ(window->hides, 1);
    drainEvents();
    EXPECT_TRUE(window.isNull());
}

TEST_F(TaskOwnedObjectsTest, ObjectsDestroyedEarlierAreDropped)
{
    PendingTask owner;
    owner.setFlag(Task::DeleteOnFinish, false);
    auto *timer = new QTimer;
    QTimer kept;
    owner.ownedObjects()->add(timer);
    owner.ownedObjects()->add(&kept);
    delete timer;
    EXPECT_EQ(owner.ownedObjects()->objects(), QList<QObject *>{&kept});
    owner.execute();
    kept.start(60000);
    owner.terminate(Task::Failure);  // must not touch the deleted timer
    EXPECT_FALSE(kept.isActive());
}

TEST_F(TaskOwnedObjectsTest, AddMovesToTheEndAndRemoveAndForgetRelease)
{
    PendingTask owner;
    owner.setFlag(Task::DeleteOnFinish, false);
    QTimer a, b, c;
    TaskOwnedObjects *keeper = owner.ownedObjects();
    keeper->add(&a);
    keeper->add(&b);
    keeper->add(&a);
    EXPECT_EQ(keeper->objects(), (QList<QObject *>{&b, &a}));
    keeper->remove(&b);
    keeper->add(&c);
    EXPECT_EQ(keeper->objects(), (QList<QObject *>{&a, &c}));

    a.start(60000);
    b.start(60000);
    c.start(60000);
    keeper->forgetAll();
    EXPECT_EQ(keeper->count(), 0);
    owner.execute();
    owner.terminate(Task::Failure);
    // Forgotten objects are left alone.
    EXPECT_TRUE(a.isActive());
    EXPECT_TRUE(b.isActive());
    EXPECT_TRUE(c.isActive());
}

TEST_F(TaskOwnedObjectsTest, DeletingTheTaskLeavesKeptObjectsAlone)
{
    QTimer timer;
    timer.start(60000);
    {
        PendingTask owner;
        owner.ownedObjects()->add(&timer);
    }
    EXPECT_TRUE(timer.isActive());
}

} // namespace

#include "taskownedobjects_test.moc"
