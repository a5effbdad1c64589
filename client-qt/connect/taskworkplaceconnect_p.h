// The state the source files of the workplace-opening task share: one
// private object per task, created with it and held through TaskWorkplaceConnect::d.
// Each taskworkplaceconnect_<concern>.cpp defines the steps and handlers of
// one concern; the frame (step list, dialogs, bookkeeping) is in
// taskworkplaceconnect.cpp. The state a single concern owns sits in that
// concern's struct (versions, enabling, relogin, ...); what several concerns
// use stays at the top.
#ifndef KSTV_CONNECT_TASKWORKPLACECONNECT_P_H
#define KSTV_CONNECT_TASKWORKPLACECONNECT_P_H

#include "connect/taskworkplaceconnect.h"

#include "auth/authui.h"
#include "broker-api/connectionpolicy.h"
#include "broker-api/kestravonrestapi.h"
#include "connect/taskpreconnectioninfoheartbeat.h"
#include "core/executablefinder.h"
#include "core/server.h"
#include "core/serverconnection.h"
#include "core/workplace.h"
#include "launchers/remoteviewer.h"
#include "tasks/taskownedobjects.h"
#include "tasks/taskrequestapidiscover.h"
#include "tasks/taskrequestclientversion.h"
#include "tasks/taskrequestcomponentinfo.h"
#include "tasks/taskrequestconnectioninfo.h"
#include "tasks/taskrequestenable.h"
#include "tasks/taskrequestenableasync.h"
#include "tasks/taskrequestlogin.h"
#include "tasks/taskrequestpreconnectioninfo.h"
#include "tasks/taskrequestreconnect.h"
#include "tasks/taskrequestsettings.h"
#include "tasks/taskrequesttransportdata.h"
#include "tasks/taskssa.h"
#include "tasks/tasksso.h"

#include <QNetworkReply>
#include <QPointer>
#include <QThread>

#include <functional>
#include <memory>

namespace {

const char kContext[] = "TaskWorkplaceConnect";

// Log levels of the task log.
constexpr int kCritical = 1;
constexpr int kError = 2;
constexpr int kWarning = 4;
constexpr int kInfo = 16;
constexpr int kDebug = 1024;

// Broker features used here.
constexpr int kFeaturePreconnection = 4;
constexpr int kFeatureClientVersion = 64;
constexpr int kFeatureGusid = 256;
constexpr int kFeatureDomain = 512;
constexpr int kFeatureConnectionInfoAuth = 4096;
constexpr int kFeatureEnableAsync = 0x4000;
constexpr int kFeatureComponentInfo = 2048;

using Policies = KestravonRestApi_4_3_0_policies;

} // namespace

class TaskWorkplaceConnect::Private
{
public:
    explicit Private(TaskWorkplaceConnect *q) : q(q) {}
    ~Private()
    {
        stopViewerSearch();
        closeOperationDialog();
        clearViewers();
    }

    TaskWorkplaceConnect *q;

    // Shared by the concerns ---------------------------------------------------

    int mode = 0;  // 0 a workplace of a signed-in server, 1 a launch URL
    QPointer<Workplace> workplace;
    WorkplaceTransport transport;
    bool findViewer = false;
    QStringList viewerFolders;
    Params launch;

    QString gusid;
    QString ursi;
    QUrl serverUrl;
    QString serverId;
    QString serverVersion;
    QString transportType;
    QString aggregator;
    QString ticket;
    QString scrambler;
    TranslatableText preparingMessage;
    int retryDelay = 1;
    QString userName;   // typed into the password dialog
    QString password;   // typed into the password dialog; a secret
    QString pin;        // typed into the password dialog for a smart card; a secret
    qint64 viewerPid = 0;

    QPointer<TaskPreconnectionInfoHeartbeat> heartbeat;
    std::unique_ptr<KestravonRestApi_4_0_0_connectionInfo> connectionInfo;

    QList<RemoteViewer *> viewers;         // candidates still to be searched
    QList<RemoteViewer *> foundViewers;    // candidates whose program was found
    RemoteViewer *proxyLauncher = nullptr; // the tunnel in front of the viewer, if any

    QPointer<QObject> operationDialog;
    AuthMessage errorMessage;

    // Owned by one concern each: the frame may fill them from the parameters,
    // and where another concern reads or changes one, its comment says so. ---

    struct VersionChecks {  // taskworkplaceconnect_versions.cpp
        Server::Modules apis;
        QString launchApiVersion;  // launch-URL mode: the API both sides speak (read by apiVersion())
        QPointer<TaskRequestApiDiscover> apiDiscoverRequest;
        QPointer<TaskRequestClientVersion> clientVersionRequest;
        QString requiredClientVersion;
        QString clientDownloadUrl;  // kept, not shown
    } versions;

    struct Enabling {  // taskworkplaceconnect_transport.cpp
        QString enableTaskId;  // the broker's enable job; a re-login starts afresh
        bool forceSyncEnable = false;
        TranslatableText enableMessage;
        QPointer<TaskRequestEnable> enableRequest;
        QPointer<TaskRequestEnableAsync> enableAsyncRequest;
    } enabling;

    struct Relogin {  // taskworkplaceconnect_relogin.cpp
        int loginAttempts = 0;  // the enabling renews the session at most once
        QPointer<TaskRequestLogin> loginRequest;
    } relogin;

    struct Preconnection {  // taskworkplaceconnect_preconnection.cpp
        QPointer<TaskRequestPreconnectionInfo> preconnectionRequest;
        QPointer<TaskRequestReconnect> reconnectRequest;
        std::unique_ptr<KestravonRestApi_4_1_0_preconnectionInfo> preconnectionInfo;  // see preconnectionRecord()
    } preconnection;

    struct ConnectionInfoQuery {  // taskworkplaceconnect_connectioninfo.cpp
        QPointer<TaskRequestConnectionInfo> connectionInfoRequest;
    } connectionInfoQuery;

    struct ViewerSearch {  // taskworkplaceconnect_viewerchoice.cpp
        int viewerCheckWindow = TaskWorkplaceConnect::defaultViewerCheckWindow;
        QList<RemoteViewer *> missingViewers;  // candidates whose program was not found
        bool searchProxyFirst = true;          // the tunnel first; chooseViewers clears it for the own RDP viewer
        QPointer<QThread> finderThread;
    } viewerSearch;

    struct LaunchSettings {  // taskworkplaceconnect_launchsettings.cpp, launch-URL mode
        int reconnectionAttempts = 5;  // from the broker's settings (read by reconnectionAttempts())
        int rdpViewerMode = 0;         // 2 never, 4 always the own RDP viewer (useKestravonViewerForRdp())
        QPointer<TaskRequestSettings> settingsRequest;
        QPointer<TaskRequestComponentInfo> componentInfoRequest;
    } launchSettings;

    struct LegacyScript {  // taskworkplaceconnect_transportscript.cpp
        QPointer<TaskRequestTransportData> transportDataRequest;
        QString transportScript;  // base64 of bzip2 data
    } legacyScript;

    struct SessionAgent {  // taskworkplaceconnect_sessionagent.cpp
        QPointer<TaskSSA> ssaRequest;
        QPointer<TaskSSO> ssoRequest;
        bool ssoEnabled = false;        // read when the viewer is filled
        bool timezoneRedirection = false;
        QString sessionCookie;          // passed on to the viewer
    } sessionAgent;

    // Derived values (taskworkplaceconnect_values.cpp) ---------------------

    Server *server() const;
    ServerConnection *serverConnection() const;
    QString apiVersion(bool preferWorkplace = true) const;
    bool isFeatureSupported(int flag, bool preferWorkplace = true) const;
    QString token() const;
    QString lastAggregator() const;
    QString serverUrlText() const;
    QString displayName() const;
    QString workplaceId() const;
    QString transportId() const;
    QString transportName() const;
    QString helpUrl() const;
    /** The signed-in user, else the user the broker names for the session, else the one typed here. */
    QString loginName() const;
    QString workplacePassword() const;
    int reconnectionAttempts() const;
    /** The pre-connection information's own connection record, null without one. */
    const KestravonRestApi_6_1_0_connectionInfoBase *preconnectionRecord() const;
    bool useKestravonViewerForRdp() const;
    QString workplacePin() const;
    /** @p get applied to the connection information, else to the pre-connection information's record. */
    template <class Get>
    auto fromRecords(Get get) const -> decltype(get(*connectionInfo))
    {
        if (connectionInfo) {
            auto value = get(*connectionInfo);
            if (!value.isEmpty())
                return value;
        }
        if (const KestravonRestApi_6_1_0_connectionInfoBase *p = preconnectionRecord())
            return get(*p);
        return {};
    }
    QString domainName() const;
    bool isWebAuth() const;
    bool isKerberosSupported() const;
    bool isPkinitSupported() const;

    // Frame (taskworkplaceconnect.cpp) ----------------------------------------

    bool checkWorkplace();
    void showOperationDialog(const TranslatableText &text);
    void closeOperationDialog();
    bool setErrorMessage(const TranslatableText &text);
    int showFatalMessage(const TranslatableText &text, const TranslatableText &informative = {});
    /** The failed request's text as a Retry/Cancel question before @p again. */
    void retryOrFail(TaskNetworkRequest *request, int result, const QList<int> &again);
    void clearViewers();
    template <class Request>
    void watch(Request *request)
    {
        q->ownedObjects()->add(request);
        QObject::connect(request, &TaskNetworkRequest::replyFinished, q,
                         [this](const QNetworkReply *reply) { onReplyFinished(reply); });
    }
    void onReplyFinished(const QNetworkReply *reply);
    void onTicketReceived(const QString &newTicket);

    // Transport checks and enabling (taskworkplaceconnect_transport.cpp) ------

    int requestEnableAsync();
    void enableFinished(int r);
    void enableAsyncFinished(int r);

    // Pre-connection information, heartbeat, proxy token (_preconnection.cpp) -

    void preconnectionFinished(int r);
    void stopHeartbeat();
    TaskRequestPreconnectionInfo::Params preconnectionParams() const;

    // Server and client versions (taskworkplaceconnect_versions.cpp) ----------

    void clientVersionFinished(int r);

    // Re-login and password dialog (taskworkplaceconnect_relogin.cpp) ---------

    void loginFinished(int r);
    void refuseRelogin(TaskRequestLogin *request);
    QString reloginUser() const;
    void sendLogin(const QString &secret, const QByteArray &kerberosToken);
    void watchDialog(QObject *dialog, int step, std::shared_ptr<bool> answered);

    // Launch settings, default viewer, component information (_launchsettings.cpp)

    void addDefaultViewer();
    void settingsFinished(int r);

    // Viewer choice and executable search (taskworkplaceconnect_viewerchoice.cpp)

    ExecutableFinder::Query searchQuery(const RemoteViewer *searched) const;
    /** Interrupts a search still under way and waits for its thread (with the
     *  program it asked for its version) to end. */
    void stopViewerSearch();
    void searchFinished(RemoteViewer *searched, const ExecutableFinder::Info &info);
    void reportMissingViewer(RemoteViewer *searched, bool tunnel);
    void askPasswordForOldRdpViewer();
    /** The own RDP viewer that tunnels by itself (6.1 and later). */
    static bool isTunnellingRdpViewer(const RemoteViewer *v);

    // Connection information (taskworkplaceconnect_connectioninfo.cpp) ---------

    void connectionInfoFinished(int r);
    bool chooseViewers(const KestravonRestApi_4_0_0_connectionInfo &info, bool *reused);
    void createTunnel(const KestravonRestApi_4_0_0_connectionInfo &info);

    // Legacy transport script (taskworkplaceconnect_transportscript.cpp) -------

    void transportDataFinished(int r);

    // Session agent (taskworkplaceconnect_sessionagent.cpp) --------------------

    void ssaFinished(int r);
    void applyAgentRules(const KestravonRestApi_4_0_0_connectionInfo &ci);
    bool checkAgentUrls(const TaskAgentRequest::Params &agent) const;
    /** Forwards the Kerberos ticket for @p host off this thread; @p then runs while @p step is current. */
    bool forwardTicket(const QString &host, int step, std::function<void(const QByteArray &, const QString &)> then);
    /** Sends the request; @p started (may be null) tells whether it now runs. */
    int sendSSA(TaskSSA::Params params, bool *started);
    int sendSSO(TaskSSO::Params params, bool *started);
    bool isSsoAllowed(const QString &transportName) const;
    bool isSsoAllowed(const QList<Policies> &policies, const QString &transportName) const;

    // Opening the viewer (taskworkplaceconnect_openviewer.cpp) -----------------

    /** Signs Microsoft's .rdp file with the certificate @p thumbprint names; waits at most 8 s. */
    void signParameterFile(const QString &program, const QString &thumbprint, const QString &file);
};

#endif
