// The step machine that every client workflow is built on.
#ifndef KSTV_TASKS_TASK_H
#define KSTV_TASKS_TASK_H

#include <QList>
#include <QObject>
#include <QString>

class TaskPrivate;
class TaskOwnedObjects;

/**
 * A task runs an ordered queue of named steps on its thread's event loop and
 * ends with one integer result.
 *
 * Steps: a subclass declares `enum Step { A, B, ... }; Q_ENUM(Step)` and, for
 * each key K, `Q_INVOKABLE int stepK();`. The declaration order is the default
 * run order; base classes' steps come first. A step returns its own result
 * (logged, passed in stepFinished, kept in lastStepResult); it does not change
 * the task's result. A step that completes later calls setStepPending(true)
 * before returning and finishStep() when done.
 *
 * Results: 0 Unknown, 1..99 success, 100 and up failure. A subclass may
 * declare its own `enum Result` (Q_ENUM) with failure codes from 101.
 *
 * With DeleteOnFinish (the default) the task deletes itself from the event
 * loop after finished(int); read its results in the finished handler.
 * Every state change and every step is logged with className(uuid).
 */
class Task : public QObject
{
    Q_OBJECT
public:
    enum Flag { NoFlags = 1, DeleteOnFinish = 2, DelayedStepExecution = 4 };
    Q_ENUM(Flag)
    enum Result { Unknown = 0, Success = 1, Failure = 100 };
    Q_ENUM(Result)
    enum State { NotStarted = 0, Running = 1, Finished = 2 };
    Q_ENUM(State)

    Task();
    ~Task() override;

    /** The initial step queue; overrides start from the base list and drop on-demand steps. */
    virtual QList<int> steps() const;

    // Queue operations, for subclasses and their step handlers.
    void appendStep(int step);
    void appendSteps(const QList<int> &steps);
    void prependStep(int step);
    void prependSteps(const QList<int> &steps);
    /** Before the first @p other; at the front when @p other is not queued. */
    void insertStepBefore(int step, int other);
    /** After the first @p other; at the front when @p other is not queued. */
    void insertStepAfter(int step, int other);
    void removeStep(int step);
    bool hasStep(int step) const;
    QList<int> queuedSteps() const;
    void setQueuedSteps(const QList<int> &steps);
    void clearSteps();

    void setResult(int result);
    /** Sets the result and empties the queue: the task ends after the current step. */
    void finishWithResult(int result);
    /** Called with true by a step that will call finishStep() itself later. */
    void setStepPending(bool pending);
    /** Finishes the current step with @p result and moves on. */
    void finishStep(int result);

    State state() const;
    bool isStarted() const;
    bool isRunning() const;
    bool isFinished() const;
    int result() const;
    int currentStep() const;
    int lastStep() const;
    int lastStepResult() const;
    int flags() const;
    void setFlag(Flag flag, bool on = true);
    QString uuid() const;
    QString name() const;
    void setName(const QString &name);
    QString className() const;

    /** The keeper of this task's child tasks, dialogs, windows, threads and timers. */
    TaskOwnedObjects *ownedObjects() const;

    static bool isSuccess(int result);
    static bool isFailure(int result);
    static bool isUnknown(int result);
    static Result resultKind(int result);

    /** "ClassName(uuid)" */
    QString displayName() const;
    /** "Key(value)", the key looked up in the class chain; "(57)" without one. */
    QString resultName(int result) const;
    QString stepName(int step) const;
    QString resultKey(int result) const;
    QString stepKey(int step) const;
    QString stateKey(int state) const;

    /** One log line "ClassName(uuid): text". */
    void log(const QString &text, int level) const;
    /** One log line "ClassName(uuid): Step(n): text" for the current step. */
    void logStep(const QString &text, int level) const;

Q_SIGNALS:
    void starting();
    void stepStarting(int step);
    void stepFinished(int step, int result);
    void finished(int result);

public Q_SLOTS:
    bool execute();
    virtual void raise();
    virtual bool cancel();
    virtual bool terminate(int result);
    bool terminate();

protected:
    /** Called while finishing, before the state changes; may change @p result. */
    virtual void aboutToFinish(int &result);

private Q_SLOTS:
    void invokeNextStep();

private:
    void scheduleNextStep();
    bool invokeStep(int &stepResult);
    void finish();
    bool canUseTimers() const;
    QString lookupKey(const char *enumName, int value, bool searchBases) const;

    TaskPrivate *d;
    friend class TaskPrivate;
};

#endif
