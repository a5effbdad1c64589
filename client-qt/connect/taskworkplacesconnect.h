// Opens several workplaces one after another, optionally after refreshing
// the list of the first one's server.
#ifndef KSTV_CONNECT_TASKWORKPLACESCONNECT_H
#define KSTV_CONNECT_TASKWORKPLACESCONNECT_H

#include "connect/taskworkplaceconnect.h"
#include "tasks/task.h"

#include <QList>
#include <QPointer>
#include <QQueue>
#include <QStringList>

class Server;
class Workplace;

class TaskWorkplacesConnect : public Task
{
    Q_OBJECT
public:
    enum Step { WorkplacesUpdate = 0, WorkplaceConnect = 1, ShowNoResourceError = 2 };
    Q_ENUM(Step)

    struct Params {
        QList<QPointer<Workplace>> workplaces;
        bool findViewer = false;
        bool updateFirst = false;
        /** Each opening's wait for a running viewer that shows its workplace (ms). */
        int viewerCheckWindow = TaskWorkplaceConnect::defaultViewerCheckWindow;
    };
    struct WorkplaceItem {
        QPointer<Workplace> workplace;
        QPointer<Server> server;
        QString displayName;
        QString id;
    };

    explicit TaskWorkplacesConnect(const Params &params);

    QList<int> steps() const override;

    Q_INVOKABLE int stepWorkplacesUpdate();
    Q_INVOKABLE int stepWorkplaceConnect();
    Q_INVOKABLE int stepShowNoResourceError();

public Q_SLOTS:
    void onLogouting();

private:
    void watchLogout(Server *server);

    bool m_findViewer;
    bool m_updateFirst;
    int m_viewerCheckWindow;
    QQueue<WorkplaceItem> m_items;
    QString m_unavailableName;
    QStringList m_processedIds;
};

#endif
