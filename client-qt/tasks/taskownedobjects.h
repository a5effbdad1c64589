// Keeps a task's child objects and releases them when the task finishes.
#ifndef KSTV_TASKS_TASKOWNEDOBJECTS_H
#define KSTV_TASKS_TASKOWNEDOBJECTS_H

#include <QObject>

class Task;
class TaskOwnedObjectsPrivate;

/**
 * When the task emits finished(int), every kept object still alive is
 * released by its kind: a running Task is terminated with 0 and deleted later,
 * a visible QDialog is closed and every dialog deleted later, another window
 * is hidden (when visible) and deleted later, a QThread is asked to stop
 * (requestInterruption, not deleted) and a QTimer is stopped (not deleted).
 * Widgets that are not windows and other objects are only forgotten.
 * Connections from a released object to the task are cut first.
 *
 * Kept objects are watched, not owned: one that is destroyed earlier is
 * simply dropped.
 */
class TaskOwnedObjects
{
public:
    explicit TaskOwnedObjects(Task *task);
    ~TaskOwnedObjects();
    TaskOwnedObjects(const TaskOwnedObjects &) = delete;
    TaskOwnedObjects &operator=(const TaskOwnedObjects &) = delete;

    /** Keeps @p object (moved to the end when already kept). */
    void add(QObject *object);
    void remove(QObject *object);
    /** Forgets every object without releasing it. */
    void forgetAll();
    /** Releases every kept object (run when the task finishes). */
    void releaseAll();

    QList<QObject *> objects() const;
    int count() const;

private:
    TaskOwnedObjectsPrivate *d;
};

#endif
