#ifndef KSTV_TASKS_TASKREQUESTLOGOUT_H
#define KSTV_TASKS_TASKREQUESTLOGOUT_H

#include "tasks/tasknetworkrequest.h"

#include <QPointer>
#include <QUrl>

class Server;

/** Ends a user's broker session; the answer is only logged. */
class TaskRequestLogout : public TaskNetworkRequest
{
    Q_OBJECT
public:
    struct Params {
        Params() = default;
        /** From @p server and its live connection; a null server leaves everything empty. */
        explicit Params(Server *server);

        QString apiVersion;
        QUrl serverUrl;
        QString lastAggregator;  ///< echoed when not empty
        QPointer<Server> server; ///< kept for the caller, not read by the task
        QString token;           ///< sent as "X-Auth-Token", also when empty
        QString gusid;           ///< sent as "X-KSTV-GUSID" when not empty
    };

    explicit TaskRequestLogout(const Params &params);

protected:
    void prepareRequest() override;
    bool parseReply() override;

private:
    Params m_params;
    QUrl m_requestUrl;
};

#endif
