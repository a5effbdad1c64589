// The step machine: steps by name in order, results, flags, signals and the
// exact lifecycle lines it writes to the log.
#include "tasks/task.h"

#include <liblog/log.h>
#include <testkit/testkit.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QStringList>

#include <gtest/gtest.h>

#include <ostream>
#include <thread>

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace {

class StepTask : public Task
{
    Q_OBJECT
public:
    enum Step { First, Second, Third };
    Q_ENUM(Step)

    QStringList ran;
    std::function<int(StepTask *, int)> hook;  // may replace a step's body

    Q_INVOKABLE int stepFirst() { return run(First); }
    Q_INVOKABLE int stepSecond() { return run(Second); }
    Q_INVOKABLE int stepThird() { return run(Third); }

private:
    int run(int step)
    {
        ran << stepKey(step);
        return hook ? hook(this, step) : Success;
    }
};

// Adds its own steps after the base's.
class DerivedStepTask : public StepTask
{
    Q_OBJECT
public:
    enum Step { Fourth = 3, Fifth = 4 };
    Q_ENUM(Step)
    Q_INVOKABLE int stepFourth() { ran << QStringLiteral("Fourth"); return Success; }
    Q_INVOKABLE int stepFifth() { ran << QStringLiteral("Fifth"); return Success; }
};

// Inherits the steps without declaring any.
class InheritingTask : public StepTask
{
    Q_OBJECT
};

class NoStepTask : public Task
{
    Q_OBJECT
};

class OwnResultTask : public Task
{
    Q_OBJECT
public:
    enum Result { Cancelled = 101 };
    Q_ENUM(Result)
};

// Declares a step it cannot run.
class GhostStepTask : public Task
{
    Q_OBJECT
public:
    enum Step { Real, Ghost };
    Q_ENUM(Step)
    Q_INVOKABLE int stepReal() { return Success; }
};

class FinishHookTask : public StepTask
{
    Q_OBJECT
protected:
    void aboutToFinish(int &result) override { result = 42; }
};

class TaskTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "task_test";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }

    void SetUp() override
    {
        log_params p;
        get_default_log_params(&p);
        path = dir.file("client.log");
        p.path = path.c_str();
        p.level = LOG_CRITICAL | LOG_ERROR | LOG_WARNING | LOG_INFO;
        ASSERT_EQ(init_logger(&p), 0);
    }
    void TearDown() override { deinit_logger(); }

    // The lines of one task, without the line prefix and the task's name.
    QStringList linesOf(const QString &displayName)
    {
        log_flush();
        const QString all = QString::fromStdString(testkit::readFile(path));
        QStringList lines;
        const QString marker = displayName + QStringLiteral(": ");
        for (const QString &line : all.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const int at = line.indexOf(marker);
            if (at >= 0)
                lines << line.mid(at + marker.size());
        }
        return lines;
    }
    // The level name of the first line holding @p text.
    QString levelOf(const QString &text)
    {
        log_flush();
        const QString all = QString::fromStdString(testkit::readFile(path));
        for (const QString &line : all.split(QLatin1Char('\n'))) {
            if (line.contains(text)) {
                const int open = line.indexOf(QStringLiteral("] ["), line.indexOf(QStringLiteral("[PID:")));
                return line.mid(open + 3, line.indexOf(QLatin1Char(']'), open + 3) - open - 3);
            }
        }
        return QString();
    }
    static void drainEvents()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    testkit::TempDir dir{"task-test"};
    std::string path;
};

TEST_F(TaskTest, WithoutStepsFinishesAtOnceWithSuccess)
{
    auto *task = new NoStepTask;
    const QString who = task->displayName();
    QSignalSpy finished(task, &Task::finished);
    QSignalSpy starting(task, &Task::starting);
    EXPECT_TRUE(task->execute());
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), 1);
    EXPECT_EQ(starting.count(), 1);
    EXPECT_EQ(linesOf(who), (QStringList{QStringLiteral("TASK STARTING"), QStringLiteral("TASK FINISHED Success(1)")}));
    EXPECT_TRUE(who.startsWith(QStringLiteral("NoStepTask(")));
    EXPECT_EQ(task->uuid().size(), 36);
    drainEvents();
}

TEST_F(TaskTest, RunsStepsByNameInDeclarationOrderAndLogsEachOne)
{
    auto *task = new StepTask;
    task->setName(QStringLiteral("URL=http://broker/x"));
    const QString who = task->displayName();
    QSignalSpy started(task, &Task::stepStarting);
    QSignalSpy done(task, &Task::stepFinished);
    QSignalSpy finished(task, &Task::finished);
    task->hook = [](StepTask *, int step) { return step == StepTask::Second ? 7 : int(Task::Success); };
    ASSERT_TRUE(task->execute());

    EXPECT_EQ(task->ran, (QStringList{QStringLiteral("First"), QStringLiteral("Second"), QStringLiteral("Third")}));
    ASSERT_EQ(started.count(), 3);
    EXPECT_EQ(started.at(1).at(0).toInt(), int(StepTask::Second));
    ASSERT_EQ(done.count(), 3);
    EXPECT_EQ(done.at(1).at(1).toInt(), 7);
    // A step's own result does not become the task's result.
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), 1);
    EXPECT_EQ(task->lastStep(), int(StepTask::Third));

    const QStringList expected = {
        QStringLiteral("TASK STARTING [URL=http://broker/x]"),
        QStringLiteral("First(0): STEP STARTING"),
        QStringLiteral("First(0): STEP FINISHED Success(1)"),
        QStringLiteral("Second(1): STEP STARTING"),
        QStringLiteral("Second(1): STEP FINISHED (7)"),
        QStringLiteral("Third(2): STEP STARTING"),
        QStringLiteral("Third(2): STEP FINISHED Success(1)"),
        QStringLiteral("TASK FINISHED Success(1)"),
    };
    const QStringList lines = linesOf(who);
    // (7) has no key: the lookup writes its CRITICAL line before the step line.
    QStringList withoutLookups;
    for (const QString &l : lines) {
        if (!l.startsWith(QStringLiteral("FAILED ")))
            withoutLookups << l;
    }
    EXPECT_EQ(withoutLookups, expected);
    EXPECT_EQ(levelOf(QStringLiteral("STEP STARTING")), QStringLiteral("INFO"));
    drainEvents();
}

TEST_F(TaskTest, BaseStepsComeFirstAndInheritedStepsRunOnce)
{
    DerivedStepTask derived;
    derived.setFlag(Task::DeleteOnFinish, false);
    EXPECT_EQ(derived.steps(), (QList<int>{0, 1, 2, 3, 4}));
    derived.execute();
    EXPECT_EQ(derived.ran.join(QLatin1Char(',')), QStringLiteral("First,Second,Third,Fourth,Fifth"));

    InheritingTask inheriting;
    inheriting.setFlag(Task::DeleteOnFinish, false);
    EXPECT_EQ(inheriting.steps(), (QList<int>{0, 1, 2}));
    inheriting.execute();
    EXPECT_EQ(inheriting.ran.size(), 3);
}

TEST_F(TaskTest, FinishWithResultEndsAfterTheCurrentStep)
{
    auto *task = new StepTask;
    const QString who = task->displayName();
    task->hook = [](StepTask *t, int) {
        t->finishWithResult(Task::Failure);
        return int(Task::Success);
    };
    QSignalSpy done(task, &Task::stepFinished);
    QSignalSpy finished(task, &Task::finished);
    task->execute();
    EXPECT_EQ(task->ran, QStringList{QStringLiteral("First")});
    ASSERT_EQ(done.count(), 1);
    EXPECT_EQ(done.at(0).at(0).toInt(), int(StepTask::First));
    EXPECT_EQ(done.at(0).at(1).toInt(), 1);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), 100);
    const QStringList lines = linesOf(who);
    EXPECT_EQ(lines.mid(lines.size() - 2),
              (QStringList{QStringLiteral("First(0): STEP FINISHED Success(1)"), QStringLiteral("TASK FINISHED Failure(100)")}));
    drainEvents();
}

TEST_F(TaskTest, PendingStepWaitsForFinishStep)
{
    StepTask task;
    task.setFlag(Task::DeleteOnFinish, false);
    task.hook = [](StepTask *t, int step) {
        if (step == StepTask::First)
            t->setStepPending(true);
        return int(Task::Success);
    };
    QSignalSpy finished(&task, &Task::finished);
    task.execute();
    drainEvents();
    EXPECT_EQ(task.ran, QStringList{QStringLiteral("First")});
    EXPECT_TRUE(task.isRunning());
    EXPECT_EQ(task.currentStep(), int(StepTask::First));

    task.finishStep(3);
    EXPECT_EQ(task.ran.size(), 3);
    EXPECT_EQ(finished.count(), 1);
    EXPECT_TRUE(task.isFinished());
}

TEST_F(TaskTest, TerminateWhilePendingIgnoresTheLateStep)
{
    StepTask task;
    task.setFlag(Task::DeleteOnFinish, false);
    const QString who = task.displayName();
    task.hook = [](StepTask *t, int) {
        t->setStepPending(true);
        return int(Task::Success);
    };
    QSignalSpy finished(&task, &Task::finished);
    QSignalSpy done(&task, &Task::stepFinished);
    task.execute();
    EXPECT_TRUE(task.terminate(5));
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), 5);
    task.finishStep(Task::Success);
    EXPECT_EQ(done.count(), 0);
    EXPECT_EQ(task.ran.size(), 1);
    EXPECT_FALSE(task.terminate(6));

    const QStringList lines = linesOf(who);
    EXPECT_TRUE(lines.contains(QStringLiteral("TERMINATING")));
    EXPECT_TRUE(lines.contains(QStringLiteral("TASK FINISHED (5)")));
    EXPECT_EQ(lines.last(), QStringLiteral("ALREADY FINISHED, BUT CURRENT STEP FINIHED Success(1)"));
    EXPECT_EQ(levelOf(QStringLiteral("TERMINATING")), QStringLiteral("CRITICAL"));
}

TEST_F(TaskTest, TerminateWithoutResultGivesUnknown)
{
    StepTask task;
    task.setFlag(Task::DeleteOnFinish, false);
    task.hook = [](StepTask *t, int) {
        t->setStepPending(true);
        return int(Task::Success);
    };
    QSignalSpy finished(&task, &Task::finished);
    task.execute();
    EXPECT_TRUE(task.terminate());
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), 0);
    EXPECT_EQ(task.result(), 0);
}

TEST_F(TaskTest, SecondExecuteIsRefused)
{
    StepTask task;
    task.setFlag(Task::DeleteOnFinish, false);
    const QString who = task.displayName();
    task.hook = [](StepTask *t, int) {
        t->setStepPending(true);
        EXPECT_FALSE(t->execute());
        return int(Task::Success);
    };
    task.execute();
    task.terminate(1);
    EXPECT_FALSE(task.execute());
    const QStringList lines = linesOf(who);
    EXPECT_TRUE(lines.contains(QStringLiteral("EXECUTING FAILED - ALREADY RUNNING")));
    EXPECT_TRUE(lines.contains(QStringLiteral("EXECUTING FAILED - ALREADY EXECUTED")));
}

TEST_F(TaskTest, StepWithoutFunctionOrKeyEndsWithUnknown)
{
    GhostStepTask ghost;
    ghost.setFlag(Task::DeleteOnFinish, false);
    QSignalSpy finished(&ghost, &Task::finished);
    ghost.execute();
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), 0);
    EXPECT_TRUE(linesOf(ghost.displayName()).contains(QStringLiteral("Ghost(1): CAN'T INVOKE 'Ghost'")));

    StepTask task;
    task.setFlag(Task::DeleteOnFinish, false);
    task.hook = [](StepTask *t, int) {
        t->setQueuedSteps({99});
        return int(Task::Success);
    };
    QSignalSpy finished2(&task, &Task::finished);
    task.execute();
    ASSERT_EQ(finished2.count(), 1);
    EXPECT_EQ(finished2.at(0).at(0).toInt(), 0);
    EXPECT_TRUE(linesOf(task.displayName()).contains(QStringLiteral("CAN'T FIND STEP 99 NAME")));
}

TEST_F(TaskTest, StepThatFinishesItselfWithoutPendingIsReported)
{
    StepTask task;
    task.setFlag(Task::DeleteOnFinish, false);
    task.hook = [](StepTask *t, int step) {
        if (step == StepTask::First)
            t->finishStep(Task::Success);  // runs Second and Third from inside First
        return int(Task::Success);
    };
    QSignalSpy done(&task, &Task::stepFinished);
    QSignalSpy finished(&task, &Task::finished);
    task.execute();
    EXPECT_EQ(task.ran.size(), 3);
    EXPECT_EQ(done.count(), 3);  // First is not finished twice
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(levelOf(QStringLiteral("ERROR: invokeCurrentStep - invokedStep != getCurrentStep()")),
              QStringLiteral("CRITICAL"));
}

TEST_F(TaskTest, ResultNamesSearchTheBaseClasses)
{
    OwnResultTask task;
    task.setFlag(Task::DeleteOnFinish, false);
    EXPECT_EQ(task.resultName(1), QStringLiteral("Success(1)"));
    EXPECT_EQ(task.resultName(101), QStringLiteral("Cancelled(101)"));
    EXPECT_EQ(task.resultName(57), QStringLiteral("(57)"));
    const QStringList lines = linesOf(task.displayName());
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.last().startsWith(QStringLiteral("FAILED valueToKey 'Result', index ")));
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral(", value 57")));
    EXPECT_EQ(task.stateKey(Task::Finished), QStringLiteral("Finished"));
    EXPECT_EQ(task.stepKey(0), QString());  // no Step enumerator anywhere
    EXPECT_TRUE(linesOf(task.displayName()).contains(QStringLiteral("FAILED indexOfEnumerator 'Step'")));
}

struct KindCase {
    int result;
    Task::Result kind;
    bool success;
    bool failure;
};

TEST(TaskResult, KindsAndPredicates)
{
    const KindCase cases[] = {
        {0, Task::Unknown, false, true},   {1, Task::Success, true, false},  {99, Task::Success, true, false},
        {100, Task::Failure, false, true}, {104, Task::Failure, false, true}, {-5, Task::Failure, false, false},
    };
    for (const KindCase &c : cases) {
        SCOPED_TRACE(c.result);
        EXPECT_EQ(Task::resultKind(c.result), c.kind);
        EXPECT_EQ(Task::isSuccess(c.result), c.success);
        EXPECT_EQ(Task::isFailure(c.result), c.failure);
        EXPECT_EQ(Task::isUnknown(c.result), c.result == 0);
    }
}

TEST(TaskQueue, Operations)
{
    NoStepTask task;
    task.setQueuedSteps({1, 2, 3, 2});
    task.insertStepAfter(7, 9);
    EXPECT_EQ(task.queuedSteps(), (QList<int>{7, 1, 2, 3, 2}));
    task.insertStepBefore(8, 9);
    EXPECT_EQ(task.queuedSteps(), (QList<int>{8, 7, 1, 2, 3, 2}));
    task.insertStepAfter(5, 2);
    task.insertStepBefore(6, 3);
    EXPECT_EQ(task.queuedSteps(), (QList<int>{8, 7, 1, 2, 5, 6, 3, 2}));
    task.removeStep(2);
    EXPECT_FALSE(task.hasStep(2));
    EXPECT_EQ(task.queuedSteps(), (QList<int>{8, 7, 1, 5, 6, 3}));
    task.prependSteps({10, 11});
    task.appendSteps({12, 13});
    task.prependStep(0);
    task.appendStep(14);
    EXPECT_EQ(task.queuedSteps(), (QList<int>{0, 10, 11, 8, 7, 1, 5, 6, 3, 12, 13, 14}));
    task.clearSteps();
    EXPECT_TRUE(task.queuedSteps().isEmpty());
}

TEST(TaskFlags, SetFlagTouchesOneBit)
{
    NoStepTask task;
    EXPECT_EQ(task.flags(), int(Task::DeleteOnFinish));
    task.setFlag(Task::DelayedStepExecution, true);
    EXPECT_EQ(task.flags(), Task::DeleteOnFinish | Task::DelayedStepExecution);
    task.setFlag(Task::DeleteOnFinish, false);
    EXPECT_EQ(task.flags(), int(Task::DelayedStepExecution));
}

TEST_F(TaskTest, DelayedExecutionRunsStepsFromTheEventLoop)
{
    StepTask task;
    task.setFlag(Task::DeleteOnFinish, false);
    task.setFlag(Task::DelayedStepExecution, true);
    QSignalSpy finished(&task, &Task::finished);
    EXPECT_TRUE(task.execute());
    EXPECT_TRUE(task.ran.isEmpty());
    EXPECT_TRUE(finished.wait(2000));
    EXPECT_EQ(task.ran.size(), 3);
}

TEST_F(TaskTest, DeleteOnFinishDeletesFromTheEventLoop)
{
    QPointer<StepTask> deleted = new StepTask;
    deleted->execute();
    EXPECT_FALSE(deleted.isNull());  // still readable in the finished handlers
    drainEvents();
    EXPECT_TRUE(deleted.isNull());

    QPointer<StepTask> kept = new StepTask;
    kept->setFlag(Task::DeleteOnFinish, false);
    kept->execute();
    drainEvents();
    ASSERT_FALSE(kept.isNull());
    delete kept.data();
}

TEST_F(TaskTest, TaskMayBeDeletedFromItsStepOrItsFinishedHandler)
{
    QPointer<StepTask> fromStep = new StepTask;
    fromStep->hook = [](StepTask *t, int) {
        delete t;
        return int(Task::Success);
    };
    fromStep->execute();
    EXPECT_TRUE(fromStep.isNull());

    QPointer<StepTask> fromHandler = new StepTask;
    fromHandler->setFlag(Task::DeleteOnFinish, false);
    QObject::connect(fromHandler.data(), &Task::finished, [&fromHandler](int) { delete fromHandler.data(); });
    fromHandler->execute();
    EXPECT_TRUE(fromHandler.isNull());
    drainEvents();
}

TEST_F(TaskTest, AboutToFinishMayChangeTheResult)
{
    FinishHookTask task;
    task.setFlag(Task::DeleteOnFinish, false);
    QSignalSpy finished(&task, &Task::finished);
    task.execute();
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), 42);
}

TEST_F(TaskTest, WithoutAnEventLoopDelayedStepsRunDirectly)
{
    QString who;
    bool finishedWithSuccess = false;
    int ranSteps = 0;
    std::thread worker([&] {
        StepTask task;  // lives on a thread that Qt did not start
        task.setFlag(Task::DelayedStepExecution, true);
        who = task.displayName();
        QObject::connect(&task, &Task::finished, [&](int r) { finishedWithSuccess = r == Task::Success; });
        task.execute();
        ranSteps = task.ran.size();
    });
    worker.join();
    EXPECT_TRUE(finishedWithSuccess);
    EXPECT_EQ(ranSteps, 3);
    const QStringList lines = linesOf(who);
    EXPECT_TRUE(lines.contains(QStringLiteral("ERROR: Timers can only be used with threads started with QThread")));
    EXPECT_TRUE(lines.contains(QStringLiteral("ERROR: Can't use DelayedStepExecution")));
    EXPECT_TRUE(lines.contains(QStringLiteral("ERROR: Can't use DeleteOnFinish")));
}

} // namespace

#include "task_test.moc"
