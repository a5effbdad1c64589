// Opening one workplace: enable it for a transport, obtain the connection
// ticket, read the pre-connection and connection information, choose and
// find the viewer and start it detached.
#ifndef KSTV_CONNECT_TASKWORKPLACECONNECT_H
#define KSTV_CONNECT_TASKWORKPLACECONNECT_H

#include "core/workplacetransport.h"
#include "tasks/task.h"

#include <QPointer>
#include <QStringList>
#include <QUrl>

class Workplace;

/**
 * Runs in workplace mode (a workplace of a signed-in server) or in
 * launch-URL mode (the ticket and scrambler come with the URL). Ends with
 * Success after the viewer was started, Failure after a fatal message or a
 * refused re-login, Cancelled (101) when the user cancelled, Unknown when
 * the workplace or its server vanished. Dialogs go through AuthUi.
 */
class TaskWorkplaceConnect : public Task
{
    Q_OBJECT
public:
    enum Step {
        ShowErrorMessage = 0,
        CheckInitialTransport = 1,
        FindViewer = 2,
        RequestApiDiscover = 3,
        CheckServerVersion = 4,
        RequestClientVersion = 5,
        CheckClientVersion = 6,
        CheckTransport = 7,
        RequestEnable = 8,
        Login = 9,
        RequestPreconnectionInfo = 10,
        PreconnectionInfoHeartbeatStart = 11,
        RequestSettings = 12,
        InterruptPreconnectionInfoHeartbeat = 13,
        RequestConnectionInfo = 14,
        SendComponentInfo = 15,
        RequestTransportData = 16,
        ParseTransportData = 17,
        FindExecutable = 18,
        WaitForRetry = 19,
        SSA = 20,
        SSO = 21,
        ShowPasswordDialog = 22,
        RequestReconnect = 23,
        OpenViewer = 24,
    };
    Q_ENUM(Step)
    enum Result { Cancelled = 101 };
    Q_ENUM(Result)

    /** Milliseconds the running viewers have to say that one shows the workplace. */
    static constexpr int defaultViewerCheckWindow = 100;
    /**
     * Folders searched for viewer programs before the client's own folder and
     * PATH: the install prefix and the client's folder.
     */
    static QStringList defaultViewerFolders();

    struct WorkplaceParams {
        QPointer<Workplace> workplace;
        WorkplaceTransport transport;
        bool findViewer = false;
        /** How long the running viewers may take to say that one shows the workplace (ms). */
        int viewerCheckWindow = defaultViewerCheckWindow;
        /** Searched for the viewer first; a broker's script may name programs of these folders only. */
        QStringList viewerFolders = defaultViewerFolders();
    };
    struct Params {
        QUrl serverUrl;
        QString ticket;
        QString scrambler;
        QStringList apiVersions;
        QStringList viewerFolders = defaultViewerFolders();  ///< as WorkplaceParams::viewerFolders
    };

    explicit TaskWorkplaceConnect(const WorkplaceParams &params);
    explicit TaskWorkplaceConnect(const Params &params);
    ~TaskWorkplaceConnect() override;

    QList<int> steps() const override;

    /** The started viewer's process id; 0 before. */
    qint64 viewerPid() const;

    /** Every opening that exists (running, or finished and not deleted yet). */
    static QList<TaskWorkplaceConnect *> openings();
    /**
     * Ends every running opening with Cancelled, as the user's Cancel does:
     * its requests, dialogs and its search for the viewer stop; a viewer it
     * has started goes on. Returns how many were running.
     */
    static int abandonAll();

    Q_INVOKABLE int stepShowErrorMessage();
    Q_INVOKABLE int stepCheckInitialTransport();
    Q_INVOKABLE int stepFindViewer();
    Q_INVOKABLE int stepRequestApiDiscover();
    Q_INVOKABLE int stepCheckServerVersion();
    Q_INVOKABLE int stepRequestClientVersion();
    Q_INVOKABLE int stepCheckClientVersion();
    Q_INVOKABLE int stepCheckTransport();
    Q_INVOKABLE int stepRequestEnable();
    Q_INVOKABLE int stepLogin();
    Q_INVOKABLE int stepRequestPreconnectionInfo();
    Q_INVOKABLE int stepPreconnectionInfoHeartbeatStart();
    Q_INVOKABLE int stepRequestSettings();
    Q_INVOKABLE int stepSendComponentInfo();
    Q_INVOKABLE int stepRequestConnectionInfo();
    Q_INVOKABLE int stepRequestTransportData();
    Q_INVOKABLE int stepWaitForRetry();
    Q_INVOKABLE int stepParseTransportData();
    Q_INVOKABLE int stepFindExecutable();
    Q_INVOKABLE int stepSSO();
    Q_INVOKABLE int stepSSA();
    Q_INVOKABLE int stepShowPasswordDialog();
    Q_INVOKABLE int stepInterruptPreconnectionInfoHeartbeat();
    Q_INVOKABLE int stepRequestReconnect();
    Q_INVOKABLE int stepOpenViewer();

Q_SIGNALS:
    void logouting();

private:
    class Private;
    Private *d;
    friend class Private;
};

/**
 * Creates and executes the opening of @p workplace with @p transport and
 * keeps it in the workplace's connection; null without a workplace or server.
 */
TaskWorkplaceConnect *openWorkplace(Workplace *workplace, const WorkplaceTransport &transport, bool findViewer);
/** The same with every parameter of the opening given. */
TaskWorkplaceConnect *openWorkplace(const TaskWorkplaceConnect::WorkplaceParams &params);

/** Installs the workflow behind AuthHooks::connectWorkplace (keeps the other hooks). */
void installWorkplaceConnectHook();

#endif
