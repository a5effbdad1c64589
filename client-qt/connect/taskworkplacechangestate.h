// Restarting a workplace through the broker after the user confirmed it.
#ifndef KSTV_CONNECT_TASKWORKPLACECHANGESTATE_H
#define KSTV_CONNECT_TASKWORKPLACECHANGESTATE_H

#include "core/translatabletext.h"
#include "tasks/task.h"

#include <QPointer>

class Workplace;
class TaskRequestMachineState;

class TaskWorkplaceChangeState : public Task
{
    Q_OBJECT
public:
    enum Step { AskUser = 0, RequestMachineState = 1, ShowMessage = 2 };
    Q_ENUM(Step)
    enum Result { Cancelled = 101 };
    Q_ENUM(Result)

    struct Params {
        QPointer<Workplace> workplace;
    };

    explicit TaskWorkplaceChangeState(const Params &params);

    Q_INVOKABLE int stepAskUser();
    Q_INVOKABLE int stepRequestMachineState();
    Q_INVOKABLE int stepShowMessage();

private:
    bool checkWorkplace();
    QString title() const;

    QPointer<Workplace> m_workplace;
    QPointer<QObject> m_progress;
    QPointer<TaskRequestMachineState> m_request;
    int m_requestResult = 0;
    TranslatableText m_message;
    bool m_hasError = false;
    int m_timeout = -1;
};

/** Creates and executes the restart of @p workplace; null without a workplace or server. */
TaskWorkplaceChangeState *restartWorkplace(Workplace *workplace);

#endif
