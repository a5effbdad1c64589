#ifndef KSTV_TASKS_TASKREQUESTMACHINESTATE_H
#define KSTV_TASKS_TASKREQUESTMACHINESTATE_H

#include "tasks/tasknetworkrequest.h"

#include <QUrl>

/** Asks the broker to change the state of the machine behind a service ("reboot"). */
class TaskRequestMachineState : public TaskNetworkRequest
{
    Q_OBJECT
public:
    struct Params {
        QString apiVersion;
        QUrl serverUrl;
        QString token;           ///< sent as "X-Auth-Token", also when empty
        QString gusid;           ///< sent as "X-KSTV-GUSID" when not empty
        QString lastAggregator;  ///< echoed when not empty
        QString uuid;            ///< the service; replaces "{uuid}"
        QString action;          ///< sent as "action"
    };

    explicit TaskRequestMachineState(const Params &params);

    bool hasError() const { return m_hasError; }
    /** Seconds the change may take; -1 when the broker gave none. */
    int timeout() const { return m_timeout; }

protected:
    void prepareRequest() override;
    bool isStatusAccepted(int status) const override;
    bool parseReply() override;

private:
    Params m_params;
    QUrl m_requestUrl;
    bool m_hasError = false;
    int m_timeout = -1;
};

#endif
