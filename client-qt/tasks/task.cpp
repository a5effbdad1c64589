#include "tasks/task.h"
#include "tasks/taskownedobjects.h"

#include <liblog/log.h>

#include <QAbstractEventDispatcher>
#include <QMetaEnum>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QUuid>

class TaskPrivate
{
public:
    explicit TaskPrivate(Task *task)
        : q(task), uuid(QUuid::createUuid().toString(QUuid::WithoutBraces)), owned(task)
    {
        stepTimer.setSingleShot(true);
        stepTimer.setInterval(0);
        QObject::connect(&stepTimer, &QTimer::timeout, task, &Task::invokeNextStep);
    }

    Task *q;
    QString uuid;
    QString name;
    int flags = Task::DeleteOnFinish;
    Task::State state = Task::NotStarted;
    int result = Task::Unknown;
    QList<int> steps;
    int lastStep = -1;
    int lastStepResult = 0;
    int currentStep = -1;
    bool stepPending = false;
    QTimer stepTimer;
    TaskOwnedObjects owned;
};

Task::Task() : QObject(nullptr), d(new TaskPrivate(this)) {}

Task::~Task()
{
    delete d;
}

QList<int> Task::steps() const
{
    QList<const QMetaObject *> chain;
    for (const QMetaObject *mo = metaObject(); mo; mo = mo->superClass())
        chain.prepend(mo);
    QList<int> list;
    for (const QMetaObject *mo : qAsConst(chain)) {
        const int index = mo->indexOfEnumerator("Step");
        if (index < 0)
            continue;
        const QMetaEnum e = mo->enumerator(index);
        for (int i = 0; i < e.keyCount(); ++i) {
            const int value = e.value(i);
            if (!list.contains(value))
                list.append(value);
        }
    }
    return list;
}

// Queue -------------------------------------------------------------------

void Task::appendStep(int step) { d->steps.append(step); }
void Task::appendSteps(const QList<int> &steps) { d->steps.append(steps); }
void Task::prependStep(int step) { d->steps.prepend(step); }
void Task::prependSteps(const QList<int> &steps) { d->steps = steps + d->steps; }

void Task::insertStepBefore(int step, int other)
{
    const int at = d->steps.indexOf(other);
    d->steps.insert(at < 0 ? 0 : at, step);
}

void Task::insertStepAfter(int step, int other)
{
    const int at = d->steps.indexOf(other);
    d->steps.insert(at < 0 ? 0 : at + 1, step);
}

void Task::removeStep(int step) { d->steps.removeAll(step); }
bool Task::hasStep(int step) const { return d->steps.contains(step); }
QList<int> Task::queuedSteps() const { return d->steps; }
void Task::setQueuedSteps(const QList<int> &steps) { d->steps = steps; }
void Task::clearSteps() { d->steps.clear(); }

void Task::setResult(int result) { d->result = result; }

void Task::finishWithResult(int result)
{
    d->result = result;
    d->steps.clear();
}

void Task::setStepPending(bool pending) { d->stepPending = pending; }

// Queries -----------------------------------------------------------------

Task::State Task::state() const { return d->state; }
bool Task::isStarted() const { return d->state != NotStarted; }
bool Task::isRunning() const { return d->state == Running; }
bool Task::isFinished() const { return d->state == Finished; }
int Task::result() const { return d->result; }
int Task::currentStep() const { return d->currentStep; }
int Task::lastStep() const { return d->lastStep; }
int Task::lastStepResult() const { return d->lastStepResult; }
int Task::flags() const { return d->flags; }

void Task::setFlag(Flag flag, bool on)
{
    if (on)
        d->flags |= flag;
    else
        d->flags &= ~int(flag);
}

QString Task::uuid() const { return d->uuid; }
QString Task::name() const { return d->name; }
void Task::setName(const QString &name) { d->name = name; }
QString Task::className() const { return QString::fromLatin1(metaObject()->className()); }
TaskOwnedObjects *Task::ownedObjects() const { return &d->owned; }

bool Task::isSuccess(int result) { return result >= 1 && result <= 99; }
bool Task::isFailure(int result) { return result == 0 || result > 99; }
bool Task::isUnknown(int result) { return result == 0; }

Task::Result Task::resultKind(int result)
{
    if (result == 0)
        return Unknown;
    if (isSuccess(result))
        return Success;
    return Failure;
}

// Names and log -----------------------------------------------------------

static QString namePattern(const QString &key, const QString &value)
{
    return QStringLiteral("%1(%2)").arg(key, value);
}

QString Task::displayName() const { return namePattern(className(), d->uuid); }

QString Task::lookupKey(const char *enumName, int value, bool searchBases) const
{
    const QString name = QString::fromLatin1(enumName);
    for (const QMetaObject *mo = metaObject(); mo; mo = mo->superClass()) {
        const bool canSearch = searchBases && mo != &Task::staticMetaObject && mo->superClass();
        const int index = mo->indexOfEnumerator(enumName);
        if (index < 0) {
            if (canSearch)
                continue;
            log(QStringLiteral("FAILED indexOfEnumerator '%1'").arg(name), LOG_CRITICAL);
            return QString();
        }
        const QMetaEnum e = mo->enumerator(index);
        if (!e.isValid()) {
            if (canSearch)
                continue;
            log(QStringLiteral("FAILED enumerator '%1', index %2").arg(name).arg(index), LOG_CRITICAL);
            return QString();
        }
        if (const char *key = e.valueToKey(value))
            return QString::fromLatin1(key);
        if (canSearch)
            continue;
        log(QStringLiteral("FAILED valueToKey '%1', index %2, value %3").arg(name).arg(index).arg(value),
            LOG_CRITICAL);
        return QString();
    }
    return QString();
}

QString Task::resultKey(int result) const { return lookupKey("Result", result, true); }
QString Task::stepKey(int step) const { return lookupKey("Step", step, true); }

QString Task::stateKey(int state) const
{
    const QMetaEnum e = QMetaEnum::fromType<State>();
    if (const char *key = e.valueToKey(state))
        return QString::fromLatin1(key);
    log(QStringLiteral("FAILED valueToKey '%1', index %2, value %3")
            .arg(QStringLiteral("State"))
            .arg(Task::staticMetaObject.indexOfEnumerator("State"))
            .arg(state),
        LOG_CRITICAL);
    return QString();
}

QString Task::resultName(int result) const { return namePattern(resultKey(result), QString::number(result)); }
QString Task::stepName(int step) const { return namePattern(stepKey(step), QString::number(step)); }

void Task::log(const QString &text, int level) const
{
    if (!is_log_cli_mode() && !check_log_level(level))
        return;
    const QByteArray who = displayName().toUtf8();
    const QByteArray what = text.toUtf8();
    KSTV_LOG(level, "%s: %s\n", who.constData(), what.constData());
}

void Task::logStep(const QString &text, int level) const
{
    if (!is_log_cli_mode() && !check_log_level(level))
        return;
    const QByteArray who = displayName().toUtf8();
    const QByteArray step = stepName(d->currentStep).toUtf8();
    const QByteArray what = text.toUtf8();
    KSTV_LOG(level, "%s: %s: %s\n", who.constData(), step.constData(), what.constData());
}

// Running -----------------------------------------------------------------

bool Task::execute()
{
    if (d->state != NotStarted) {
        log(d->state == Finished ? QStringLiteral("EXECUTING FAILED - ALREADY EXECUTED")
                                 : QStringLiteral("EXECUTING FAILED - ALREADY RUNNING"),
            LOG_CRITICAL);
        return false;
    }
    d->steps = steps();
    d->result = Success;
    d->state = Running;
    QString line = QStringLiteral("TASK STARTING");
    if (!d->name.isEmpty())
        line += QStringLiteral(" [%1]").arg(d->name);
    log(line, LOG_INFO);
    QPointer<Task> guard(this);
    Q_EMIT starting();
    if (guard)
        scheduleNextStep();
    return true;
}

void Task::raise() {}

bool Task::cancel() { return false; }

bool Task::terminate(int result)
{
    if (d->state != Running)
        return false;
    log(QStringLiteral("TERMINATING"), LOG_CRITICAL);
    d->result = result;
    d->steps.clear();
    finish();
    return true;
}

bool Task::terminate() { return terminate(Unknown); }

void Task::aboutToFinish(int &) {}

bool Task::canUseTimers() const
{
    if (!QAbstractEventDispatcher::instance(QThread::currentThread())) {
        log(QStringLiteral("ERROR: Timers can only be used with threads started with QThread"), LOG_CRITICAL);
        return false;
    }
    if (thread() != QThread::currentThread()) {
        log(QStringLiteral("ERROR: Timers cannot be started from another thread"), LOG_CRITICAL);
        return false;
    }
    return true;
}

void Task::scheduleNextStep()
{
    if (d->state != Running)
        return;
    if (d->flags & DelayedStepExecution) {
        if (canUseTimers()) {
            d->stepTimer.start();
            return;
        }
        log(QStringLiteral("ERROR: Can't use DelayedStepExecution"), LOG_CRITICAL);
    }
    invokeNextStep();
}

void Task::invokeNextStep()
{
    d->stepTimer.stop();
    if (d->state != Running)
        return;
    if (d->steps.isEmpty()) {
        finish();
        return;
    }
    const int invoked = d->steps.takeFirst();
    d->currentStep = invoked;
    d->lastStepResult = 0;
    d->stepPending = false;

    // A step may delete its own task; touch nothing afterwards if it did.
    QPointer<Task> guard(this);
    int stepResult = 0;
    const bool ok = invokeStep(stepResult);
    if (!guard)
        return;
    if (!ok) {
        d->result = Unknown;
        d->steps.clear();
        finish();
        return;
    }
    if (d->currentStep != invoked) {
        log(QStringLiteral("ERROR: invokeCurrentStep - invokedStep != getCurrentStep()"), LOG_CRITICAL);
        return;
    }
    if (d->state == Running && !d->stepPending)
        finishStep(stepResult);
}

bool Task::invokeStep(int &stepResult)
{
    const QString key = stepKey(d->currentStep);
    if (key.isEmpty()) {
        log(QStringLiteral("CAN'T FIND STEP %1 NAME").arg(d->currentStep), LOG_CRITICAL);
        return false;
    }
    logStep(QStringLiteral("STEP STARTING"), LOG_INFO);
    QPointer<Task> guard(this);
    Q_EMIT stepStarting(d->currentStep);
    if (!guard)
        return true; // the caller sees the task gone and stops
    const QByteArray method = QByteArrayLiteral("step") + key.toLatin1();
    if (!QMetaObject::invokeMethod(this, method.constData(), Qt::AutoConnection, Q_RETURN_ARG(int, stepResult))) {
        logStep(QStringLiteral("CAN'T INVOKE '%1'").arg(key), LOG_INFO);
        return false;
    }
    return true;
}

void Task::finishStep(int result)
{
    if (d->state != Running) {
        log(QStringLiteral("ALREADY FINISHED, BUT CURRENT STEP FINIHED %1").arg(resultName(result)), LOG_INFO);
        return;
    }
    d->lastStep = d->currentStep;
    d->lastStepResult = result;
    logStep(QStringLiteral("STEP FINISHED %1").arg(resultName(result)), LOG_INFO);
    QPointer<Task> guard(this);
    Q_EMIT stepFinished(d->lastStep, result);
    if (guard)
        scheduleNextStep();
}

void Task::finish()
{
    d->stepTimer.stop();
    if (d->state != Running)
        return;
    aboutToFinish(d->result);
    d->steps.clear();
    d->state = Finished;
    log(QStringLiteral("TASK FINISHED %1").arg(resultName(d->result)), LOG_INFO);
    // A receiver may delete the task (its holder, when DeleteOnFinish is off).
    QPointer<Task> guard(this);
    Q_EMIT finished(d->result);
    if (!guard)
        return;
    if (d->flags & DeleteOnFinish) {
        if (canUseTimers())
            QTimer::singleShot(0, this, &QObject::deleteLater);
        else
            log(QStringLiteral("ERROR: Can't use DeleteOnFinish"), LOG_CRITICAL);
    }
}
