#ifndef KSTV_TASKS_TASKREQUESTSERVERAUTHS_H
#define KSTV_TASKS_TASKREQUESTSERVERAUTHS_H

#include "core/serverauth.h"
#include "tasks/tasknetworkrequest.h"

#include <QList>
#include <QUrl>

/** Reads the sign-in methods (authenticators) a broker offers. */
class TaskRequestServerAuths : public TaskNetworkRequest
{
    Q_OBJECT
public:
    struct Params {
        QUrl serverUrl;
        QString apiVersion;
    };

    explicit TaskRequestServerAuths(const Params &params);

    /** In the broker's order; unusable ones are logged and kept. */
    QList<ServerAuth> auths() const { return m_auths; }

protected:
    void prepareRequest() override;
    bool parseReply() override;

private:
    Params m_params;
    QUrl m_requestUrl;
    QList<ServerAuth> m_auths;
};

#endif
