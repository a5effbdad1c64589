#ifndef KSTV_TASKS_TASKREQUESTWORKPLACES_H
#define KSTV_TASKS_TASKREQUESTWORKPLACES_H

#include "core/workplaceinfo.h"
#include "tasks/tasknetworkrequest.h"

#include <QList>
#include <QUrl>

/**
 * Fetches the workplaces the broker assigns to the signed-in user. Brokers
 * from API 4.3 answer with a top-level array, older ones with an object
 * whose "result" holds it (and fewer keys per workplace).
 */
class TaskRequestWorkplaces : public TaskNetworkRequest
{
    Q_OBJECT
public:
    struct Params {
        QString apiVersion;
        QUrl serverUrl;
        QString token;           ///< sent as "X-Auth-Token", also when empty
        QString gusid;           ///< sent as "X-KSTV-GUSID" when not empty
        QString lastAggregator;  ///< echoed when not empty
    };

    explicit TaskRequestWorkplaces(const Params &params);

    /** In the broker's order; empty until a reply was parsed. */
    QList<WorkplaceInfo> workplaces() const { return m_workplaces; }
    /** The reply was a 403 (the task then failed with ServerError). */
    bool isForbidden() const { return httpStatusCode() == 403; }

protected:
    void prepareRequest() override;
    bool parseReply() override;

private:
    Params m_params;
    QUrl m_requestUrl;
    QList<WorkplaceInfo> m_workplaces;
};

#endif
