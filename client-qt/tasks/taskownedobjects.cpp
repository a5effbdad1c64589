#include "tasks/taskownedobjects.h"
#include "tasks/task.h"

#include <QDialog>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QWidget>

class TaskOwnedObjectsPrivate
{
public:
    QPointer<Task> task;
    QObject *context = nullptr;  // receiver context of every connection we make
    QList<QPointer<QObject>> objects;

    void dropDead()
    {
        objects.removeAll(QPointer<QObject>());
    }
};

TaskOwnedObjects::TaskOwnedObjects(Task *task) : d(new TaskOwnedObjectsPrivate)
{
    d->task = task;
    d->context = new QObject;
    if (task)
        QObject::connect(task, &Task::finished, d->context, [this](int) { releaseAll(); });
}

TaskOwnedObjects::~TaskOwnedObjects()
{
    // Cuts the releaseAll and destroyed connections; kept objects stay as they are.
    delete d->context;
    delete d;
}

void TaskOwnedObjects::add(QObject *object)
{
    if (!object)
        return;
    if (d->objects.contains(object))
        remove(object);
    QObject::connect(object, &QObject::destroyed, d->context, [this]() { d->dropDead(); });
    d->objects.append(object);
}

void TaskOwnedObjects::remove(QObject *object)
{
    if (!object)
        return;
    for (int i = d->objects.size() - 1; i >= 0; --i) {
        if (d->objects.at(i).data() == object)
            d->objects.removeAt(i);
    }
    QObject::disconnect(object, nullptr, d->context, nullptr);
}

void TaskOwnedObjects::forgetAll()
{
    while (!d->objects.isEmpty()) {
        QObject *front = d->objects.first().data();
        if (front)
            remove(front);
        else
            d->dropDead();
    }
}

void TaskOwnedObjects::releaseAll()
{
    while (!d->objects.isEmpty()) {
        QObject *object = d->objects.first().data();
        if (!object) {
            d->dropDead();
            continue;
        }
        remove(object);
        if (d->task)
            QObject::disconnect(object, nullptr, d->task.data(), nullptr);

        if (Task *child = qobject_cast<Task *>(object)) {
            QPointer<Task> guard(child);
            if (child->isRunning())
                child->terminate(Task::Unknown);
            if (guard)
                guard->deleteLater();
        } else if (QDialog *dialog = qobject_cast<QDialog *>(object)) {
            QPointer<QDialog> guard(dialog);
            if (dialog->isVisible())
                dialog->close();
            if (guard)
                guard->deleteLater();
        } else if (QWidget *widget = qobject_cast<QWidget *>(object)) {
            if (widget->isWindow()) {
                if (widget->isVisible())
                    widget->hide();
                widget->deleteLater();
            }
        } else if (QThread *thread = qobject_cast<QThread *>(object)) {
            thread->requestInterruption();
        } else if (QTimer *timer = qobject_cast<QTimer *>(object)) {
            timer->stop();
        }
    }
}

QList<QObject *> TaskOwnedObjects::objects() const
{
    QList<QObject *> list;
    for (const QPointer<QObject> &p : d->objects) {
        if (p)
            list.append(p.data());
    }
    return list;
}

int TaskOwnedObjects::count() const
{
    return objects().size();
}
