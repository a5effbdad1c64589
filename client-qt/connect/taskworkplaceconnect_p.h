// The state the source files of the workplace-opening task share: one
// private object per task, created with it and held through TaskWorkplaceConnect::d.
// Each taskworkplaceconnect_<concern>.cpp defines the steps and handlers of
// one concern; the frame (step list, dialogs, bookkeeping) is in
// taskworkplaceconnect.cpp.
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
        closeOperationDialog();
        clearViewers();
    }

    TaskWorkplaceConnect *q;
    int mode = 0;
    QPointer<Workplace> workplace;
    WorkplaceTransport transport;
    bool findViewer = false;
    int viewerCheckWindow = TaskWorkplaceConnect::defaultViewerCheckWindow;
    QStringList viewerFolders;
    Params launch;

    QString gusid;
    QString ursi;
    QUrl serverUrl;
    QString serverId;
    QString serverVersion;
    QString launchApiVersion;
    Server::Modules apis;
    QPointer<TaskRequestApiDiscover> apiDiscoverRequest;
    QString transportType;
    QString aggregator;
    QString ticket;
    QString scrambler;
    QString enableTaskId;
    bool forceSyncEnable = false;
    TranslatableText enableMessage;
    TranslatableText preparingMessage;
    int loginAttempts = 0;
    int retryDelay = 1;
    QString userName;   // typed into the password dialog
    QString password;   // typed into the password dialog; a secret
    QString sessionCookie;
    bool ssoEnabled = false;
    qint64 viewerPid = 0;

    QPointer<TaskRequestEnable> enableRequest;
    QPointer<TaskRequestEnableAsync> enableAsyncRequest;
    QPointer<TaskRequestLogin> loginRequest;
    QPointer<TaskRequestPreconnectionInfo> preconnectionRequest;
    QPointer<TaskRequestConnectionInfo> connectionInfoRequest;
    QPointer<TaskRequestReconnect> reconnectRequest;
    QPointer<TaskPreconnectionInfoHeartbeat> heartbeat;
    std::unique_ptr<KestravonRestApi_4_1_0_preconnectionInfo> preconnectionInfo;
    std::unique_ptr<KestravonRestApi_4_0_0_connectionInfo> connectionInfo;

    QList<RemoteViewer *> viewers;         // candidates still to be searched
    QList<RemoteViewer *> foundViewers;    // candidates whose program was found
    QList<RemoteViewer *> missingViewers;  // candidates whose program was not found
    RemoteViewer *proxyLauncher = nullptr; // the tunnel in front of the viewer, if any
    bool searchProxyFirst = true;          // the tunnel's program is looked for before the viewers
    QPointer<QThread> finderThread;

    QPointer<QObject> operationDialog;
    AuthMessage errorMessage;

    // Launch settings, versions, legacy script and session agent
    int settingsReconnectionAttempts = 5;  // launch-URL mode, from the broker's settings
    int settingsRdpViewerMode = 0;         // launch-URL mode: 2 never, 4 always the own RDP viewer
    QPointer<TaskRequestSettings> settingsRequest;
    QPointer<TaskRequestComponentInfo> componentInfoRequest;
    QPointer<TaskRequestClientVersion> clientVersionRequest;
    QString requiredClientVersion;
    QString clientDownloadUrl;  // kept, not shown
    QPointer<TaskRequestTransportData> transportDataRequest;
    QString transportScript;    // base64 of bzip2 data
    QPointer<TaskSSA> ssaRequest;
    QPointer<TaskSSO> ssoRequest;
    bool timezoneRedirection = false;
    QString pin;  // typed into the password dialog for a smart card; a secret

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
