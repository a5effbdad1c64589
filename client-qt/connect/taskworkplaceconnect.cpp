#include "connect/taskworkplaceconnect.h"

#include "auth/authui.h"
#include "auth/backgroundcall.h"
#include "broker-api/kestravonrestapi.h"
#include "bus/kestravonbus.h"
#include "connect/credentialsrule.h"
#include "connect/taskpreconnectioninfoheartbeat.h"
#include "connect/viewerstarter.h"
#include "core/environment.h"
#include "core/executablefinder.h"
#include "core/server.h"
#include "core/serverconnection.h"
#include "core/workplace.h"
#include "core/workplaceconnection.h"
#include "launchers/remoteviewer.h"
#include "launchers/remoteviewerfreerdp.h"
#include "launchers/remoteviewerkestravonrdp.h"
#include "launchers/remoteviewerkestravonspice.h"
#include "launchers/remoteviewerloudplay.h"
#include "launchers/remoteviewermstsc.h"
#include "launchers/remoteviewerwsp.h"
#include "tasks/taskownedobjects.h"
#include "tasks/taskrequestapidiscover.h"
#include "tasks/taskrequestconnectioninfo.h"
#include "tasks/versionnumber.h"
#include "tasks/taskrequestenable.h"
#include "tasks/taskrequestenableasync.h"
#include "tasks/taskrequestlogin.h"
#include "tasks/taskrequestpreconnectioninfo.h"
#include "tasks/taskrequestreconnect.h"
#include "core/settings.h"
// Launch settings, component information, client version, legacy script and
// session agent.
#include "broker-api/connectionpolicy.h"
#include "client_version.h"
#include "connect/legacytransportscript.h"
#include "launchers/remoteviewerfromscript.h"
#include "tasks/taskrequestclientversion.h"
#include "tasks/taskrequestcomponentinfo.h"
#include "tasks/taskrequestsettings.h"
#include "tasks/taskrequesttransportdata.h"
#include "tasks/taskssa.h"
#include "tasks/tasksso.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QNetworkReply>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <memory>

namespace {

const char kContext[] = "TaskWorkplaceConnect";
// How long a started viewer (or the proxy in front of it) is watched for an early end.
constexpr int kStartWatchMs = 2000;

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

// The Windows tool that signs .rdp files, and how long it may take.
const char kRdpSign[] = "rdpsign.exe";
constexpr int kRdpSignTimeoutMs = 8000;

/** A secret as it may appear in the log. */
QString masked(const QString &secret)
{
    return secret.isEmpty() ? QString() : QStringLiteral("*****");
}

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

    // Derived values ------------------------------------------------------

    Server *server() const { return workplace ? workplace->server() : nullptr; }
    ServerConnection *serverConnection() const
    {
        Server *s = server();
        return s ? s->connection() : nullptr;
    }
    QString apiVersion(bool preferWorkplace = true) const
    {
        if (mode == 0) {
            if (preferWorkplace && workplace && !workplace->apiVersion().isEmpty())
                return workplace->apiVersion();
            if (Server *s = server())
                return s->version();
            return serverVersion;
        }
        return launchApiVersion.isEmpty() ? serverVersion : launchApiVersion;
    }
    bool isFeatureSupported(int flag, bool preferWorkplace = true) const
    {
        const QString v = apiVersion(preferWorkplace);
        return !v.isEmpty() && KestravonRestApi::feature(flag).isSupportedBy(v);
    }
    QString token() const
    {
        ServerConnection *c = serverConnection();
        return c ? c->token() : QString();
    }
    QString lastAggregator() const
    {
        if (ServerConnection *c = serverConnection())
            return c->lastAggregator();
        return aggregator;
    }
    QString serverUrlText() const
    {
        if (Server *s = server())
            return s->fullUrl().toString();
        return serverUrl.toString();
    }
    QString displayName() const
    {
        if (workplace)
            return workplace->displayName();
        return fromRecords([](const KestravonRestApi_6_1_0_connectionInfoBase &r) {
            return r.service.published_name.isEmpty() ? r.service.name : r.service.published_name;
        });
    }
    QString workplaceId() const
    {
        if (workplace)
            return workplace->id();
        return fromRecords([](const KestravonRestApi_6_1_0_connectionInfoBase &r) { return r.service.id; });
    }
    QString transportId() const
    {
        if (mode == 0)
            return transport.id();
        return fromRecords([](const KestravonRestApi_6_1_0_connectionInfoBase &r) { return r.transport_data.uuid; });
    }
    QString transportName() const
    {
        if (workplace)
            return transport.name();
        return fromRecords([](const KestravonRestApi_6_1_0_connectionInfoBase &r) { return r.transport_data.name; });
    }
    QString helpUrl() const
    {
        if (workplace && !workplace->helpUrl().isEmpty())
            return workplace->helpUrl();
        return fromRecords([](const KestravonRestApi_6_1_0_connectionInfoBase &r) { return r.service.help_url; });
    }
    /** The signed-in user, else the user the broker names for the session, else the one typed here. */
    QString loginName() const
    {
        if (ServerConnection *c = serverConnection())
            if (!c->login().isEmpty())
                return c->login();
        const QString named =
            fromRecords([](const KestravonRestApi_6_1_0_connectionInfoBase &r) { return r.user.name; });
        return named.isEmpty() ? userName : named;
    }
    QString workplacePassword() const
    {
        if (mode == 0) {
            if (ServerConnection *c = serverConnection())
                if (!c->workplacePassword().isEmpty())
                    return c->workplacePassword();
        }
        return password;
    }
    int reconnectionAttempts() const
    {
        if (mode == 1)
            return settingsReconnectionAttempts;
        if (Server *s = server())
            return s->reconnectionAttempts();
        return 5;
    }

    // Launch settings, versions, legacy script and session agent ------------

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

    /** The pre-connection information's own connection record, null without one. */
    const KestravonRestApi_6_1_0_connectionInfoBase *preconnectionRecord() const
    {
        return preconnectionInfo ? &preconnectionInfo->connection_info : nullptr;
    }
    bool useKestravonViewerForRdp() const
    {
        if (Server *s = server())
            return s->useKestravonViewerForRdp();
        if (settingsRdpViewerMode == 2)
            return false;
        if (settingsRdpViewerMode == 4)
            return true;
        return Settings::instance()->useKestravonRDP();
    }
    QString workplacePin() const
    {
        if (ServerConnection *c = serverConnection())
            if (!c->workplacePin().isEmpty())
                return c->workplacePin();
        return pin;
    }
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
    QString domainName() const
    {
        if (ServerConnection *c = serverConnection())
            return c->serverAuth().domainName();
        return fromRecords([](const KestravonRestApi_6_1_0_connectionInfoBase &r) { return r.auth.domain_name; });
    }
    bool isWebAuth() const
    {
        if (ServerConnection *c = serverConnection())
            return c->serverAuth().isWebAuth();
        const QString type =
            fromRecords([](const KestravonRestApi_6_1_0_connectionInfoBase &r) { return r.auth.type; });
        return !type.isEmpty() && KestravonRestApi::isWebAuthenticator(type);
    }
    bool isKerberosSupported() const
    {
        if (ServerConnection *c = serverConnection())
            return c->serverAuth().isKerberosSupported();
        if (connectionInfo)
            return connectionInfo->auth.authMeta.kerberos_support;
        if (const KestravonRestApi_6_1_0_connectionInfoBase *p = preconnectionRecord())
            return p->auth.authMeta.kerberos_support;
        return false;
    }
    bool isPkinitSupported() const
    {
        if (ServerConnection *c = serverConnection())
            return c->serverAuth().isPkinitSupported();
        const QString value =
            fromRecords([](const KestravonRestApi_6_1_0_connectionInfoBase &r) { return r.auth.authMeta.pkinit_support; });
        return value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
    }

    void addDefaultViewer();
    void settingsFinished(int r);
    void clientVersionFinished(int r);
    void transportDataFinished(int r);
    void ssaFinished(int r);
    void applyAgentRules(const KestravonRestApi_4_0_0_connectionInfo &ci);
    bool checkAgentUrls(const TaskAgentRequest::Params &agent) const;
    /** Forwards the Kerberos ticket for @p host off this thread; @p then runs while @p step is current. */
    bool forwardTicket(const QString &host, int step, std::function<void(const QByteArray &, const QString &)> then);
    /** Sends the request; @p started (may be null) tells whether it now runs. */
    int sendSSA(TaskSSA::Params params, bool *started);
    int sendSSO(TaskSSO::Params params, bool *started);

    // Frame ---------------------------------------------------------------

    bool checkWorkplace()
    {
        if (mode == 1 || (workplace && workplace->server()))
            return true;
        q->clearSteps();
        q->finishWithResult(0);
        q->terminate(0);
        closeOperationDialog();
        return false;
    }

    void showOperationDialog(const TranslatableText &text)
    {
        const TranslatableText shown =
            text.isEmpty() ? TranslatableText(kContext, "Requesting data.") : text;
        if (!operationDialog) {
            QPointer<TaskWorkplaceConnect> self(q);
            QObject *dialog = AuthUi::instance()->showProgress(TranslatableText::fromString(displayName()), shown,
                                                               [self] {
                                                                   if (self && self->isRunning())
                                                                       self->terminate(Cancelled);
                                                               });
            operationDialog = dialog;
            if (dialog)
                q->ownedObjects()->add(dialog);
            return;
        }
        AuthUi::instance()->setProgressText(operationDialog, shown);
    }

    void closeOperationDialog()
    {
        if (operationDialog) {
            AuthUi::instance()->closeProgress(operationDialog);
            operationDialog = nullptr;
        }
    }

    bool setErrorMessage(const TranslatableText &text)
    {
        if (text.translated().isEmpty())
            return false;
        errorMessage = AuthMessage::retryCancel(AuthMessage::Critical, text);
        errorMessage.title = TranslatableText::fromString(displayName());
        return true;
    }

    void stopHeartbeat()
    {
        if (heartbeat && heartbeat->isRunning())
            heartbeat->terminate(0);
    }

    bool isSsoAllowed(const QString &transportName) const
    {
        const KestravonRestApi_6_1_0_connectionInfoBase *p = preconnectionRecord();
        return isSsoAllowed(p ? p->policies : QList<Policies>(), transportName);
    }
    bool isSsoAllowed(const QList<Policies> &policies, const QString &transportName) const
    {
        if (mode == 1 && !isFeatureSupported(kFeatureConnectionInfoAuth))
            return false;
        if (KestravonRestApi::isRdpFamilyTransport(KestravonRestApi::transportType(transportName))) {
            q->logStep(QStringLiteral("SSO is prohibited for %1").arg(transportName), kInfo);
            return false;
        }
        const QString api = apiVersion(false);
        if (!Policies::isSupported(Policies::SSOEnabledPolicy, api))
            return true;
        bool found = false;
        const QString value = Policies::findValue(policies, Policies::SSOEnabledPolicy, api, &found).toLower().trimmed();
        const bool enabled = value == QLatin1String("1");
        q->logStep(QStringLiteral("%1 %2 [%3] %4")
                       .arg(Policies::typeToString(Policies::SSOEnabledPolicy),
                            found ? QStringLiteral("found") : QStringLiteral("not found, use default"), value,
                            QStringLiteral("%1 SSO").arg(enabled ? QStringLiteral("enable") : QStringLiteral("disable"))),
                   kInfo);
        return enabled;
    }

    TaskRequestPreconnectionInfo::Params preconnectionParams() const
    {
        return TaskRequestPreconnectionInfo::Params{apiVersion(true), serverUrl, lastAggregator(), ticket, scrambler,
                                                    false};
    }

    int showFatalMessage(const TranslatableText &text, const TranslatableText &informative = {})
    {
        stopHeartbeat();
        closeOperationDialog();
        AuthMessage message = AuthMessage::ok(AuthMessage::Critical, text, informative);
        message.title = TranslatableText::fromString(displayName());
        q->logStep(QStringLiteral("Fatal: %1").arg(text.untranslated()), kCritical);
        q->setStepPending(true);
        QPointer<TaskWorkplaceConnect> self(q);
        QObject *box = AuthUi::instance()->showMessage(message, [self](int) {
            if (!self || !self->isRunning())
                return;
            self->finishWithResult(Failure);
            self->finishStep(Failure);
        });
        if (box)
            q->ownedObjects()->add(box);
        return Failure;
    }

    /** The failed request's text as a Retry/Cancel question before @p again. */
    void retryOrFail(TaskNetworkRequest *request, int result, const QList<int> &again)
    {
        if (setErrorMessage(request->errorText())) {
            QList<int> steps{ShowErrorMessage};
            steps << again;
            q->prependSteps(steps);
        } else {
            q->finishWithResult(Failure);
        }
        q->finishStep(Task::isSuccess(result) ? Success : Failure);
    }

    void clearViewers()
    {
        // The tunnel may stand in the search list too: it is deleted once.
        viewers.removeAll(proxyLauncher);
        delete proxyLauncher;
        proxyLauncher = nullptr;
        qDeleteAll(viewers);
        viewers.clear();
        qDeleteAll(foundViewers);
        foundViewers.clear();
        qDeleteAll(missingViewers);
        missingViewers.clear();
    }

    template <class Request>
    void watch(Request *request)
    {
        q->ownedObjects()->add(request);
        QObject::connect(request, &TaskNetworkRequest::replyFinished, q,
                         [this](const QNetworkReply *reply) { onReplyFinished(reply); });
    }

    void onReplyFinished(const QNetworkReply *reply)
    {
        if (!reply)
            return;
        const QString value = KestravonRestApi::lastAggregator(reply);
        if (value.isEmpty())
            return;
        if (ServerConnection *c = serverConnection()) {
            if (value != c->lastAggregator())
                q->log(QStringLiteral("Aggregator changed from [%1] to [%2]").arg(c->lastAggregator(), value), kInfo);
            c->updateLastAggregator(value);
        }
        if (value != aggregator) {
            q->log(QStringLiteral("Aggregator changed from [%1] to [%2]").arg(aggregator, value), kInfo);
            aggregator = value;
        }
        if (heartbeat)
            heartbeat->setLastAggregator(value);
    }

    void onTicketReceived(const QString &newTicket)
    {
        if (!q->isRunning() || newTicket.isEmpty() || newTicket == ticket)
            return;
        q->log(QStringLiteral("Ticket changed from [%1] to [%2]").arg(masked(ticket), masked(newTicket)), kInfo);
        ticket = newTicket;
        if (heartbeat && heartbeat->isRunning())
            heartbeat->setTicket(newTicket);
    }

    // Enabling ------------------------------------------------------------

    int requestEnableAsync();
    void enableFinished(int r);
    void enableAsyncFinished(int r);
    void loginFinished(int r);
    void refuseRelogin(TaskRequestLogin *request);
    QString reloginUser() const;
    void sendLogin(const QString &secret, const QByteArray &kerberosToken);
    void watchDialog(QObject *dialog, int step, std::shared_ptr<bool> answered);
    void preconnectionFinished(int r);
    void connectionInfoFinished(int r);
    bool chooseViewers(const KestravonRestApi_4_0_0_connectionInfo &info, bool *reused);
    void createTunnel(const KestravonRestApi_4_0_0_connectionInfo &info);
    ExecutableFinder::Query searchQuery(const RemoteViewer *searched) const;
    void searchFinished(RemoteViewer *searched, const ExecutableFinder::Info &info);
    void reportMissingViewer(RemoteViewer *searched, bool tunnel);
    void askPasswordForOldRdpViewer();
    /** Signs Microsoft's .rdp file with the certificate @p thumbprint names; waits at most 8 s. */
    void signParameterFile(const QString &program, const QString &thumbprint, const QString &file);
};

// ---------------------------------------------------------------------------

TaskWorkplaceConnect::TaskWorkplaceConnect(const WorkplaceParams &params) : d(new Private(this))
{
    d->mode = 0;
    d->workplace = params.workplace;
    d->transport = params.transport;
    d->findViewer = params.findViewer;
    d->viewerCheckWindow = params.viewerCheckWindow > 0 ? params.viewerCheckWindow : defaultViewerCheckWindow;
    d->viewerFolders = params.viewerFolders;
    d->transportType = params.transport.type();
    if (params.workplace) {
        setName(QStringLiteral("Workplace=%1").arg(params.workplace->id()));
        if (Server *s = params.workplace->server()) {
            d->serverUrl = s->fullUrl();
            d->serverId = s->id();
            d->serverVersion = s->version();
            d->apis = s->modules();
            if (ServerConnection *c = s->connection()) {
                d->gusid = c->gusid();
                d->aggregator = c->lastAggregator();
                QObject::connect(c, &ServerConnection::lastAggregatorChanged, this, [this](const QString &value) {
                    if (value != d->aggregator) {
                        log(QStringLiteral("Aggregator changed from [%1] to [%2]").arg(d->aggregator, value), kInfo);
                        d->aggregator = value;
                    }
                });
            }
        }
    }
}

TaskWorkplaceConnect::TaskWorkplaceConnect(const Params &params) : d(new Private(this))
{
    d->mode = 1;
    d->launch = params;
    d->viewerFolders = params.viewerFolders;
    d->serverUrl = params.serverUrl;
    d->ticket = params.ticket;
    d->scrambler = params.scrambler;
    d->serverId = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    QUrl shown = params.serverUrl;
    shown.setPath(QString());
    setName(QStringLiteral("URL=%1").arg(shown.toString()));
}

TaskWorkplaceConnect::~TaskWorkplaceConnect()
{
    delete d;
}

QStringList TaskWorkplaceConnect::defaultViewerFolders()
{
    QStringList folders;
#ifdef KSTV_INSTALL_BINDIR
    folders << QStringLiteral(KSTV_INSTALL_BINDIR);
#endif
    folders << QCoreApplication::applicationDirPath();
    return folders;
}

qint64 TaskWorkplaceConnect::viewerPid() const
{
    return d->viewerPid;
}

QList<int> TaskWorkplaceConnect::steps() const
{
    QList<int> list = Task::steps();
    for (int s : {ShowErrorMessage, WaitForRetry, Login, ShowPasswordDialog, PreconnectionInfoHeartbeatStart,
                  InterruptPreconnectionInfoHeartbeat, SendComponentInfo, RequestSettings})
        list.removeAll(s);
    if (d->mode == 0) {
        if (!d->findViewer)
            list.removeAll(FindViewer);
        list.removeAll(RequestApiDiscover);
        if (!d->workplace)
            return {};
    } else {
        for (int s : {CheckInitialTransport, CheckTransport, RequestEnable, FindViewer})
            list.removeAll(s);
    }
    return list;
}

// Frame steps ---------------------------------------------------------------

int TaskWorkplaceConnect::stepShowErrorMessage()
{
    d->closeOperationDialog();
    setStepPending(true);
    QPointer<TaskWorkplaceConnect> self(this);
    QObject *box = AuthUi::instance()->showMessage(d->errorMessage, [self](int button) {
        if (!self || !self->isRunning() || self->currentStep() != ShowErrorMessage)
            return;
        if (button == AuthMessage::Retry) {
            self->finishStep(Success);
        } else {
            self->finishWithResult(Cancelled);
            self->finishStep(Cancelled);
        }
    });
    if (box)
        ownedObjects()->add(box);
    return Success;
}

int TaskWorkplaceConnect::stepWaitForRetry()
{
    auto *timer = new QTimer();
    ownedObjects()->add(timer);
    timer->setSingleShot(true);
    // Never faster than once a second, whatever the broker asked for.
    timer->setInterval(qMax(1, d->retryDelay) * 1000);
    QPointer<TaskWorkplaceConnect> self(this);
    connect(timer, &QTimer::timeout, this, [self] {
        if (self && self->isRunning() && self->currentStep() == WaitForRetry)
            self->finishStep(Success);
    });
    connect(timer, &QTimer::timeout, timer, &QObject::deleteLater);
    setStepPending(true);
    logStep(QStringLiteral("Wait %1 s").arg(qMax(1, d->retryDelay)), kInfo);
    timer->start();
    return Success;
}

// Transport checks and enabling ---------------------------------------------

int TaskWorkplaceConnect::stepCheckInitialTransport()
{
    if (!d->transport.id().isEmpty())
        return Success;
    return d->showFatalMessage(TranslatableText(kContext, "Procotol is not set."),
                               TranslatableText(kContext, "Contact administrator."));
}

int TaskWorkplaceConnect::stepCheckTransport()
{
    const QString provider = d->connectionInfo ? d->connectionInfo->transportParams.provider_type : QString();
    logStep(QStringLiteral("Transport [%1]%2, Server [%3]")
                .arg(d->transportType, d->connectionInfo ? QStringLiteral("[%1]").arg(provider) : QString(),
                     d->apiVersion(true)),
            kInfo);
    if (d->transportType.isEmpty())
        return 101;
    const int kind = KestravonRestApi::transportType(d->transportType);
    const KestravonRestApi::Feature feature = KestravonRestApi::feature(kind);
    const bool known = feature.flag != 0 && (!d->connectionInfo || d->connectionInfo->hasKnownProvider());
    if (known) {
        const QString version = d->apiVersion(true);
        if (version.isEmpty())
            return 101;
        if (feature.isSupportedBy(version))
            return Success;
        return d->showFatalMessage(TranslatableText(kContext, "To connect, you need a server version at least %1.",
                                                    {TranslatableText::fromString(feature.minVersion)}));
    }
    return d->showFatalMessage(TranslatableText(kContext, "Unknown protocol type."),
                               TranslatableText(kContext, "Try to update %1.",
                                                {TranslatableText::fromString(QCoreApplication::applicationName())}));
}

int TaskWorkplaceConnect::stepRequestEnable()
{
    if (!d->checkWorkplace())
        return Unknown;
    d->showOperationDialog(d->enableMessage.translated().isEmpty()
                               ? TranslatableText(kContext, "Connection to the workplace.")
                               : d->enableMessage);
    d->enableMessage = TranslatableText();
    d->ticket.clear();
    d->scrambler.clear();
    if (d->isFeatureSupported(kFeatureEnableAsync, true)) {
        if (!d->forceSyncEnable)
            return d->requestEnableAsync();
        logStep(QStringLiteral("enable_async supported but force enable"), kWarning);
    }
    if (ServerConnection *c = d->serverConnection())
        d->gusid = c->gusid();
    TaskRequestEnable::Params params{d->apiVersion(true), d->serverUrl, d->workplace->id(), d->transport.id(),
                                     d->token(), d->gusid, d->lastAggregator()};
    auto *request = new TaskRequestEnable(params);
    d->enableRequest = request;
    d->watch(request);
    connect(request, &Task::finished, this, [this](int r) { d->enableFinished(r); });
    setStepPending(true);
    request->execute();
    return Success;
}

int TaskWorkplaceConnect::Private::requestEnableAsync()
{
    if (!checkWorkplace()) {
        q->setResult(Unknown);
        return Unknown;
    }
    if (ServerConnection *c = serverConnection())
        gusid = c->gusid();
    TaskRequestEnableAsync::Params params{apiVersion(true), serverUrl, enableTaskId, workplace->id(),
                                          transport.id(), token(), gusid, lastAggregator()};
    auto *request = new TaskRequestEnableAsync(params);
    enableAsyncRequest = request;
    watch(request);
    QObject::connect(request, &Task::finished, q, [this](int r) { enableAsyncFinished(r); });
    q->setStepPending(true);
    request->execute();
    return Success;
}

void TaskWorkplaceConnect::Private::enableFinished(int r)
{
    if (!checkWorkplace() || !enableRequest)
        return;
    TaskRequestEnable *request = enableRequest;
    if (request->isAuthorizationError() && loginAttempts == 0) {
        q->prependSteps({Login, RequestEnable});
    } else if (Task::isFailure(r)) {
        QList<int> again;
        if (request->isAuthorizationError())
            again << Login;
        again << RequestEnable;
        retryOrFail(request, r, again);
        return;
    } else if (request->hasError()) {
        showFatalMessage(TranslatableText::fromString(request->error()));
        return;
    } else {
        ticket = request->ticket();
        scrambler = request->scrambler();
    }
    q->finishStep(Task::isSuccess(r) ? Success : Failure);
}

void TaskWorkplaceConnect::Private::enableAsyncFinished(int r)
{
    if (!q->isRunning() || !enableAsyncRequest || q->currentStep() != RequestEnable)
        return;
    TaskRequestEnableAsync *request = enableAsyncRequest;
    if (!checkWorkplace()) {
        q->setResult(Unknown);
        q->finishStep(Unknown);
        return;
    }
    ServerConnection *connection = serverConnection();
    if (enableTaskId.isEmpty() && request->httpStatusCode() == 404) {
        forceSyncEnable = true;
        q->prependStep(RequestEnable);
        q->logStep(QStringLiteral("enable_async not found. Force enable."), kWarning);
    } else if (request->isAuthorizationError() && connection && connection->canRelogin()) {
        if (loginAttempts != 0) {
            retryOrFail(request, r, {Login, RequestEnable});
            return;
        }
        q->prependSteps({Login, RequestEnable});
    } else if (Task::isFailure(r) || request->isFailed()) {
        showFatalMessage(request->errorText());
        return;
    } else {
        enableTaskId = request->uuid();
        ticket = request->ticket();
        scrambler = request->scrambler();
        if (!ticket.isEmpty() && !scrambler.isEmpty()) {
            enableTaskId.clear();
        } else {
            enableMessage = TranslatableText::fromString(request->message());
            if (!enableMessage.translated().isEmpty())
                showOperationDialog(enableMessage);
            retryDelay = request->delay();
            q->prependSteps({WaitForRetry, RequestEnable});
        }
    }
    q->finishStep(Task::resultKind(r));
}

// Re-login --------------------------------------------------------------------

int TaskWorkplaceConnect::stepLogin()
{
    if (!d->checkWorkplace())
        return Unknown;
    // The next enable starts afresh.
    d->enableTaskId.clear();
    d->ticket.clear();
    d->scrambler.clear();
    ++d->loginAttempts;
    d->showOperationDialog(TranslatableText(kContext, "Authentication."));
    Server *server = d->server();
    const ServerAuth auth = server->connection()->serverAuth();
    setStepPending(true);
    QPointer<TaskWorkplaceConnect> self(this);
    if (auth.isKerberosSupported()) {
        // A fresh service ticket for the broker's host; the KDC may be slow,
        // so it is asked away from the window.
        const auto serviceTicket = AuthHooks::instance().sspiKerberosTicket;
        if (!serviceTicket) {
            logStep(QStringLiteral("No Kerberos ticket for the re-login"), kWarning);
            d->sendLogin(d->workplacePassword(), QByteArray());
            return Success;
        }
        const QString host = server->fullUrl().host(QUrl::FullyDecoded);
        BackgroundCall::run<QByteArray>(
            BackgroundCall::kerberosPool(), this, [serviceTicket, host] { return serviceTicket(host); },
            [self](QByteArray ticket) {
                if (!self || !self->isRunning() || self->currentStep() != Login || !self->d->checkWorkplace())
                    return;
                self->logStep(ticket.isEmpty() ? QStringLiteral("No Kerberos ticket for the re-login")
                                               : QStringLiteral("Re-login with a Kerberos ticket"),
                              ticket.isEmpty() ? kWarning : kInfo);
                self->d->sendLogin(self->d->workplacePassword(), ticket);
            });
        return Success;
    }
    QString password = d->workplacePassword();
    if (password.isEmpty())
        password = server->password();
    if (!password.isEmpty() || auth.isWebAuth() || auth.isPkinitSupported()) {
        d->sendLogin(password, QByteArray());
        return Success;
    }
    // A password user whose password is neither kept nor passed on: asked
    // once, for this re-login only.
    d->closeOperationDialog();
    UserPasswordRequest request;
    request.title = TranslatableText("TaskServerConnect", "Connecting to %1",
                                     {TranslatableText::fromString(server->fullUrlText())});
    request.userName = d->reloginUser();
    auto answered = std::make_shared<bool>(false);
    QObject *dialog = AuthUi::instance()->askUserPassword(
        request, [self, answered](int result, const QString &, const QString &secret) {
            *answered = true;
            if (!self || !self->isRunning() || self->currentStep() != Login)
                return;
            if (result != 1) {
                self->finishWithResult(Cancelled);
                self->finishStep(Cancelled);
                return;
            }
            if (!self->d->checkWorkplace())
                return;
            self->d->showOperationDialog(TranslatableText(kContext, "Authentication."));
            self->d->sendLogin(secret, QByteArray());
        });
    d->watchDialog(dialog, Login, answered);
    return Success;
}

QString TaskWorkplaceConnect::Private::reloginUser() const
{
    Server *s = server();
    if (!s)
        return QString();
    const QString login = s->connection()->login();
    return login.isEmpty() ? s->login() : login;
}

void TaskWorkplaceConnect::Private::sendLogin(const QString &secret, const QByteArray &kerberosToken)
{
    Server *s = server();
    ServerConnection *connection = s->connection();
    const QString auth = connection->authName().isEmpty() ? s->auth() : connection->authName();
    // Always the server's own API version, never the workplace's.
    auto *request = new TaskRequestLogin(
        TaskRequestLogin::Params{s->version(), s->fullUrl(), auth, reloginUser(), secret, kerberosToken});
    loginRequest = request;
    watch(request);
    QObject::connect(request, &Task::finished, q, [this](int r) { loginFinished(r); });
    request->execute();
}

void TaskWorkplaceConnect::Private::watchDialog(QObject *dialog, int step, std::shared_ptr<bool> answered)
{
    if (!dialog)
        return;
    q->ownedObjects()->add(dialog);
    // A dialog that goes away without an answer ends the opening.
    QPointer<TaskWorkplaceConnect> self(q);
    QObject::connect(dialog, &QObject::destroyed, q, [self, step, answered] {
        if (!*answered && self && self->isRunning() && self->currentStep() == step) {
            self->finishWithResult(Cancelled);
            self->finishStep(Cancelled);
        }
    });
}

void TaskWorkplaceConnect::Private::loginFinished(int r)
{
    if (!q->isRunning() || !loginRequest || q->currentStep() != Login)
        return;
    if (!checkWorkplace())
        return;
    TaskRequestLogin *request = loginRequest;
    if (Task::isFailure(r)) {
        retryOrFail(request, r, {Login});
        return;
    }
    if (request->isFailed() || request->token().isEmpty()) {
        refuseRelogin(request);
        return;
    }
    ServerConnection *connection = serverConnection();
    connection->setToken(request->token());
    gusid = request->suid();
    connection->setGusid(gusid);
    q->logStep(QStringLiteral("Re-login done"), kInfo);
    q->finishStep(Task::isSuccess(r) ? Success : Failure);
}

void TaskWorkplaceConnect::Private::refuseRelogin(TaskRequestLogin *request)
{
    q->logStep(QStringLiteral("Relogin failed."), kInfo);
    QPointer<ServerConnection> connection = serverConnection();
    gusid.clear();
    if (connection) {
        connection->setToken(QString());
        connection->setGusid(QString());
    }
    if (request->isFailed())
        q->logStep(QStringLiteral("Login Error: %1").arg(request->error()), kError);
    AuthMessage message =
        AuthMessage::ok(AuthMessage::Critical, request->errorText(), TranslatableText::fromString(request->detail()));
    message.title = TranslatableText::fromString(displayName());
    closeOperationDialog();
    // Not kept by the task: the user reads it after the logout.
    AuthUi::instance()->showMessage(message, [](int) {});
    Q_EMIT q->logouting();
    q->finishWithResult(Failure);
    q->finishStep(Failure);
    if (connection)
        connection->logout();
}

int TaskWorkplaceConnect::stepShowPasswordDialog()
{
    if (!d->checkWorkplace())
        return Unknown;
    d->closeOperationDialog();
    UserPasswordRequest request;
    request.title = TranslatableText::fromString(d->displayName());
    // The broker's name for the session's user; the signed-in name when it sends none.
    request.userName = d->userName.isEmpty() ? d->loginName() : d->userName;
    const bool pin = d->isPkinitSupported();
    if (pin)
        request.prompt = TranslatableText(kContext, "PIN");
    setStepPending(true);
    QPointer<TaskWorkplaceConnect> self(this);
    auto answered = std::make_shared<bool>(false);
    QObject *dialog = AuthUi::instance()->askUserPassword(
        request, [self, pin, answered](int result, const QString &userName, const QString &secret) {
            *answered = true;
            if (!self || !self->isRunning() || self->currentStep() != ShowPasswordDialog)
                return;
            if (result != 1) {
                self->finishWithResult(Cancelled);
                self->finishStep(Cancelled);
                return;
            }
            // A smart-card authenticator asks for the card's PIN, not a password.
            self->d->password.clear();
            self->d->pin.clear();
            if (pin)
                self->d->pin = secret;
            else
                self->d->password = secret;
            self->d->userName = userName;
            self->finishStep(Success);
        });
    d->watchDialog(dialog, ShowPasswordDialog, answered);
    return Success;
}

// Server and client versions ----------------------------------------------------

int TaskWorkplaceConnect::stepRequestApiDiscover()
{
    d->showOperationDialog(TranslatableText(kContext, "Requesting server information."));
    auto *request = new TaskRequestApiDiscover(d->serverUrl);
    d->apiDiscoverRequest = request;
    ownedObjects()->add(request);
    connect(request, &Task::finished, this, [this](int r) {
        if (!d->apiDiscoverRequest || !isRunning() || currentStep() != RequestApiDiscover)
            return;
        TaskRequestApiDiscover *request = d->apiDiscoverRequest;
        if (Task::isFailure(r)) {
            d->retryOrFail(request, r, {RequestApiDiscover});
            return;
        }
        d->serverVersion = request->serverVersion();
        d->apis = request->apis();
        if (Server *s = d->server()) {
            s->setVersion(d->serverVersion);
            s->setModules(d->apis);
        }
        finishStep(Task::isSuccess(r) ? Success : Failure);
    });
    setStepPending(true);
    request->execute();
    return Success;
}

int TaskWorkplaceConnect::stepCheckServerVersion()
{
    if (!d->checkWorkplace())
        return Unknown;
    const QString minimum = QStringLiteral("5.0");
    if (d->mode == 0)
        if (Server *s = d->server()) {
            d->serverVersion = s->version();
            d->apis = s->modules();
        }
    logStep(QStringLiteral("Server versions: current[%1], required[%2]").arg(d->serverVersion, minimum), kInfo);
    auto versionMessage = [this](const TranslatableText &second) {
        d->closeOperationDialog();
        return d->showFatalMessage(TranslatableText(kContext, "Unsupported server version."), second);
    };
    if (VersionNumber::compare(VersionNumber::fromString(d->serverVersion).normalized(), VersionNumber::fromString(minimum).normalized()) < 0)
        return versionMessage(TranslatableText(kContext, "Current server version is %1.<br>Minimum required version is %2.",
                                               {TranslatableText::fromString(d->serverVersion),
                                                TranslatableText::fromString(minimum)}));
    if (d->mode == 1 && !d->launch.apiVersions.isEmpty()) {
        logStep(QStringLiteral("daass API: %1").arg(d->launch.apiVersions.join(QStringLiteral(", "))), kInfo);
        d->launchApiVersion.clear();
        for (const QString &v : KestravonRestApi::clientApiVersions()) {
            if (d->launch.apiVersions.contains(v)) {
                d->launchApiVersion = v;
                break;
            }
        }
        if (d->launchApiVersion.isEmpty()) {
            logStep(QStringLiteral("daass API: no supported API found (supported API: %1)")
                        .arg(KestravonRestApi::clientApiVersions().join(QStringLiteral(", "))),
                    kError);
            return versionMessage(TranslatableText());
        }
        logStep(QStringLiteral("daass use API: %1").arg(d->launchApiVersion), kInfo);
    }
    const QList<KestravonRestApi::Endpoint> missing = KestravonRestApi(d->serverVersion).missingApis(d->apis);
    if (!missing.isEmpty()) {
        for (const KestravonRestApi::Endpoint &e : missing)
            logStep(QStringLiteral("Missed API %1").arg(KestravonRestApi::endpointToString(e)), kCritical);
        return versionMessage(TranslatableText(kContext, "Current server version is %1.",
                                               {TranslatableText::fromString(d->serverVersion)}));
    }
    if (!KestravonRestApi::feature(8).isSupportedBy(d->serverVersion))
        logStep(QStringLiteral("Connection policy is only available from server version %1 and higher")
                    .arg(KestravonRestApi::feature(8).minVersion),
                kWarning);
    if (!KestravonRestApi::feature(kFeaturePreconnection).isSupportedBy(d->serverVersion)) {
        for (int s : {RequestPreconnectionInfo, RequestConnectionInfo, SSO, SSA})
            removeStep(s);
    }
    if (!KestravonRestApi::feature(kFeatureClientVersion).isSupportedBy(d->serverVersion)) {
        removeStep(RequestClientVersion);
        removeStep(CheckClientVersion);
    }
    return Success;
}

int TaskWorkplaceConnect::stepRequestClientVersion()
{
    if (!d->checkWorkplace())
        return Unknown;
    if (!d->isFeatureSupported(kFeatureClientVersion, true))
        return Unknown;
    d->showOperationDialog(TranslatableText(kContext, "Requesting required Client version."));
    d->requiredClientVersion.clear();
    d->clientDownloadUrl.clear();
    auto *request = new TaskRequestClientVersion(d->serverUrl);
    d->clientVersionRequest = request;
    ownedObjects()->add(request);
    connect(request, &Task::finished, this, [this](int r) { d->clientVersionFinished(r); });
    setStepPending(true);
    request->execute();
    return Success;
}

void TaskWorkplaceConnect::Private::clientVersionFinished(int r)
{
    if (!checkWorkplace() || !clientVersionRequest || !q->isRunning() || q->currentStep() != RequestClientVersion)
        return;
    TaskRequestClientVersion *request = clientVersionRequest;
    if (Task::isFailure(r)) {
        retryOrFail(request, r, {RequestClientVersion});
        return;
    }
    requiredClientVersion = request->requiredVersion();
    clientDownloadUrl = request->downloadUrl();
    q->finishStep(Task::isSuccess(r) ? Success : Failure);
}

int TaskWorkplaceConnect::stepCheckClientVersion()
{
    if (!d->isFeatureSupported(kFeatureClientVersion, true))
        return Unknown;
    QString current = QCoreApplication::applicationVersion();
    if (current.isEmpty())
        current = QString::fromLatin1(kstvClientVersion());
    logStep(QStringLiteral("Client versions: current[%1], required[%2]").arg(current, d->requiredClientVersion), kInfo);
    if (!d->requiredClientVersion.isEmpty()
        && VersionNumber::compare(VersionNumber::fromString(current).normalized(),
                                  VersionNumber::fromString(d->requiredClientVersion).normalized())
               < 0)
        return d->showFatalMessage(TranslatableText(kContext, "Upgrade required."),
                                   TranslatableText(kContext, "Current client version is %1.<br>Minimum required version is %2.",
                                                    {TranslatableText::fromString(current),
                                                     TranslatableText::fromString(d->requiredClientVersion)}));
    if (d->transportType.isEmpty())
        removeStep(CheckTransport);
    return Success;
}

// Launch settings, default viewer and component information -------------------

int TaskWorkplaceConnect::stepRequestSettings()
{
    d->showOperationDialog(TranslatableText(kContext, "Requesting server settings."));
    auto *request = new TaskRequestSettings(TaskRequestSettings::Params{d->apiVersion(true), d->serverUrl});
    d->settingsRequest = request;
    ownedObjects()->add(request);
    connect(request, &Task::finished, this, [this](int r) { d->settingsFinished(r); });
    setStepPending(true);
    request->execute();
    return Success;
}

void TaskWorkplaceConnect::Private::settingsFinished(int r)
{
    if (!settingsRequest || !q->isRunning() || q->currentStep() != RequestSettings)
        return;
    TaskRequestSettings *request = settingsRequest;
    if (Task::isFailure(r)) {
        if (setErrorMessage(request->errorText()))
            q->prependSteps({ShowErrorMessage, RequestSettings});
        else
            q->finishWithResult(Task::resultKind(r));
    } else {
        if (request->reconnectionAttempts() >= 0)
            settingsReconnectionAttempts = request->reconnectionAttempts();
        settingsRdpViewerMode = request->useKestravonViewerForRdpConnection();
        q->logStep(QStringLiteral("Reconnection attempts %1, RDP viewer mode %2")
                       .arg(settingsReconnectionAttempts)
                       .arg(settingsRdpViewerMode),
                   kInfo);
        addDefaultViewer();
    }
    q->finishStep(Task::resultKind(r));
}

void TaskWorkplaceConnect::Private::addDefaultViewer()
{
    if (!viewers.isEmpty())
        return;
    const int kind = KestravonRestApi::transportType(transportType);
    const KestravonRestApi_4_0_0_connectionInfo empty;
    const QString version = apiVersion(true);
    if (kind == KestravonRestApi::ORVATransport || kind == KestravonRestApi::KSTVSPICETransport) {
        viewers << RemoteViewerKestravonSPICE::create(empty, version);
    } else if (kind == KestravonRestApi::LoudplayDirectTransport) {
        return;
    } else if (useKestravonViewerForRdp()) {
        viewers << RemoteViewerKestravonRDP::create(empty, version);
    }
    viewers.removeAll(nullptr);
    if (viewers.isEmpty())
        return;
    if (KestravonRestApi::feature(kFeatureComponentInfo).isSupportedBy(serverVersion))
        q->prependStep(SendComponentInfo);
    q->prependStep(FindExecutable);
}

int TaskWorkplaceConnect::stepSendComponentInfo()
{
    if (d->foundViewers.isEmpty())
        return Unknown;
    d->showOperationDialog(TranslatableText(kContext, "Send component info."));
    if (d->heartbeat && d->heartbeat->isRunning()) {
        logStep(QStringLiteral("Wait for stepPreconnectionInfoHeartbeat finish"), kInfo);
        prependSteps({InterruptPreconnectionInfoHeartbeat, SendComponentInfo});
        return 101;
    }
    prependStep(PreconnectionInfoHeartbeatStart);
    TaskRequestComponentInfo::Params params{d->apiVersion(true), d->serverUrl, d->lastAggregator(), d->ticket,
                                            d->foundViewers.first()->versionText};
    auto *request = new TaskRequestComponentInfo(params);
    d->componentInfoRequest = request;
    d->watch(request);
    connect(request, &TaskRequestComponentInfo::ticketReceived, this,
            [this](const QString &t) { d->onTicketReceived(t); });
    QPointer<TaskWorkplaceConnect> self(this);
    connect(request, &Task::finished, this, [self](int r) {
        // A report that fails is not shown and stops nothing.
        if (self && self->d->componentInfoRequest && self->isRunning() && self->currentStep() == SendComponentInfo)
            self->finishStep(Task::resultKind(r));
    });
    setStepPending(true);
    request->execute();
    return Success;
}

// Pre-connection information --------------------------------------------------

int TaskWorkplaceConnect::stepRequestPreconnectionInfo()
{
    if (!d->checkWorkplace())
        return Unknown;
    if (d->preparingMessage.translated().isEmpty())
        d->preparingMessage = TranslatableText(kContext, "Connection to the workplace.");
    d->showOperationDialog(d->preparingMessage);
    d->clearViewers();
    TaskRequestPreconnectionInfo::Params params = d->preconnectionParams();
    params.fullData = d->isFeatureSupported(kFeatureConnectionInfoAuth, true);
    auto *request = new TaskRequestPreconnectionInfo(params);
    d->preconnectionRequest = request;
    d->watch(request);
    connect(request, &TaskRequestPreconnectionInfo::ticketReceived, this,
            [this](const QString &t) { d->onTicketReceived(t); });
    connect(request, &Task::finished, this, [this](int r) { d->preconnectionFinished(r); });
    setStepPending(true);
    request->execute();
    return Success;
}

void TaskWorkplaceConnect::Private::preconnectionFinished(int r)
{
    if (!checkWorkplace() || !preconnectionRequest)
        return;
    TaskRequestPreconnectionInfo *request = preconnectionRequest;
    if (Task::isFailure(r)) {
        retryOrFail(request, r, {RequestPreconnectionInfo});
        return;
    }
    if (request->hasError()) {
        if (!request->isRetryable()) {
            showFatalMessage(request->errorText());
            return;
        }
        // The workplace is being prepared: the broker's text, then ask again.
        preparingMessage = request->errorText();
        if (preparingMessage.translated().isEmpty())
            preparingMessage = TranslatableText(kContext, "Preparing workplace.");
        showOperationDialog(preparingMessage);
        retryDelay = 10;
        q->prependSteps({WaitForRetry, RequestPreconnectionInfo});
        q->finishStep(Task::isSuccess(r) ? Success : Failure);
        return;
    }
    preconnectionInfo.reset(new KestravonRestApi_4_1_0_preconnectionInfo(request->preconnectionInfo()));
    transportType = preconnectionInfo->protocol;
    const QString g = request->gusid();
    if (!gusid.isEmpty()) {
        if (!g.isEmpty() && g != gusid)
            q->logStep(QStringLiteral("Another GUSID in reconnectionInfo old [%1] new [%2]").arg(gusid, g), kWarning);
    } else if (!g.isEmpty()) {
        gusid = g;
        if (ServerConnection *c = serverConnection())
            c->setGusid(g);
    }
    const QString u = request->ursi();
    if (!ursi.isEmpty()) {
        if (!u.isEmpty() && u != ursi)
            q->logStep(QStringLiteral("Another URSI in reconnectionInfo old [%1] new [%2]").arg(ursi, u), kWarning);
    } else {
        ursi = u;
    }

    const int kind = KestravonRestApi::transportType(transportType);
    const QString api = apiVersion(true);
    const bool kindSupported = kind != 0 && KestravonRestApi::feature(kind).isSupportedBy(api);
    const bool spice = kind == KestravonRestApi::KSTVSPICETransport || kind == KestravonRestApi::SPICETransport;
    if (kindSupported
        && (!spice
            || (kind == KestravonRestApi::KSTVSPICETransport && KestravonRestApi::feature(16).isSupportedBy(api)))) {
        q->removeStep(RequestTransportData);
        q->removeStep(ParseTransportData);
    } else {
        q->removeStep(RequestConnectionInfo);
        q->removeStep(SSO);
        q->removeStep(SSA);
    }
    q->prependStep(PreconnectionInfoHeartbeatStart);

    if (isFeatureSupported(kFeatureConnectionInfoAuth, true)) {
        userName = preconnectionInfo->connection_info.user.name;
        CredentialsFacts f;
        ServerConnection *c = serverConnection();
        const auto &cia = preconnectionInfo->connection_info.auth;
        f.launchUrlMode = mode == 1;
        f.webAuth = c ? c->serverAuth().isWebAuth() : KestravonRestApi::isWebAuthenticator(cia.type);
        // Without a sign-in the authenticator is the one the broker names.
        f.kerberos = isKerberosSupported();
        f.pkinit = isPkinitSupported();
        f.qovlProtocol = preconnectionInfo->isQovlProtocol();
        f.terminalServerProtocol = preconnectionInfo->isTerminalServerProtocol();
        f.rdpProtocol = preconnectionInfo->isRdpProtocol();
        f.loudplay = kind == KestravonRestApi::LoudplayDirectTransport;
        f.orva = kind == KestravonRestApi::ORVATransport;
        f.ssoAllowed = isSsoAllowed(transportType);
        f.workplacePinEmpty = workplacePin().isEmpty();
        f.workplacePasswordKnown = !workplacePassword().isEmpty();
        bool ask = false;
        const int rule = askCredentialsRule(f, &ask);
        q->logStep(QStringLiteral("Ask credentials: %1 (rule %2)").arg(ask ? "yes" : "no").arg(rule), kInfo);
        if (ask && !q->hasStep(ShowPasswordDialog))
            q->insertStepBefore(ShowPasswordDialog, RequestConnectionInfo);
    }
    if (mode == 1)
        q->prependStep(RequestSettings);
    else
        addDefaultViewer();
    q->prependStep(CheckTransport);
    q->finishStep(Task::isSuccess(r) ? Success : Failure);
}

int TaskWorkplaceConnect::stepPreconnectionInfoHeartbeatStart()
{
    if (d->heartbeat && d->heartbeat->isRunning()) {
        logStep(QStringLiteral("Already running"), kInfo);
        return Success;
    }
    if (hasStep(SendComponentInfo))
        insertStepBefore(InterruptPreconnectionInfoHeartbeat, SendComponentInfo);
    else
        insertStepBefore(InterruptPreconnectionInfoHeartbeat, RequestConnectionInfo);
    TaskPreconnectionInfoHeartbeat::Params params;
    params.request = d->preconnectionParams();
    params.interval = 15000;
    params.retries = Settings::instance()->ticketHeartbeatTimeout() * 60000 / 15000;
    auto *heartbeat = new TaskPreconnectionInfoHeartbeat(params);
    d->heartbeat = heartbeat;
    ownedObjects()->add(heartbeat);
    connect(heartbeat, &TaskPreconnectionInfoHeartbeat::replyFinished, this,
            [this](const QNetworkReply *reply) { d->onReplyFinished(reply); });
    connect(heartbeat, &TaskPreconnectionInfoHeartbeat::ticketReceived, this,
            [this](const QString &t) { d->onTicketReceived(t); });
    heartbeat->execute();
    return Success;
}

int TaskWorkplaceConnect::stepInterruptPreconnectionInfoHeartbeat()
{
    if (!d->heartbeat || !d->heartbeat->isRunning())
        return Success;
    if (d->heartbeat->interrupt())
        return Success;
    setStepPending(true);
    QPointer<TaskWorkplaceConnect> self(this);
    connect(d->heartbeat, &Task::finished, this, [self] {
        if (self && self->isRunning() && self->currentStep() == InterruptPreconnectionInfoHeartbeat)
            self->finishStep(Success);
    });
    return Success;
}

// Connection information ----------------------------------------------------------

int TaskWorkplaceConnect::stepRequestConnectionInfo()
{
    if (!d->checkWorkplace())
        return Unknown;
    if (d->preparingMessage.translated().isEmpty())
        d->preparingMessage = TranslatableText(kContext, "Connection to the workplace.");
    d->showOperationDialog(d->preparingMessage);
    if (d->heartbeat && d->heartbeat->isRunning()) {
        logStep(QStringLiteral("Wait for stepPreconnectionInfoHeartbeat finish"), kInfo);
        prependSteps({InterruptPreconnectionInfoHeartbeat, RequestConnectionInfo});
        return 101;
    }
    TaskRequestConnectionInfo::Params params{d->apiVersion(true), d->serverUrl, d->lastAggregator(), d->ticket,
                                             d->scrambler};
    auto *request = new TaskRequestConnectionInfo(params);
    d->connectionInfoRequest = request;
    d->watch(request);
    connect(request, &TaskRequestConnectionInfo::ticketReceived, this,
            [this](const QString &t) { d->onTicketReceived(t); });
    connect(request, &Task::finished, this, [this](int r) { d->connectionInfoFinished(r); });
    setStepPending(true);
    request->execute();
    return Success;
}

void TaskWorkplaceConnect::Private::connectionInfoFinished(int r)
{
    if (!checkWorkplace() || !connectionInfoRequest)
        return;
    TaskRequestConnectionInfo *request = connectionInfoRequest;
    if (Task::isFailure(r)) {
        if (setErrorMessage(request->errorText()))
            q->prependSteps({ShowErrorMessage, RequestPreconnectionInfo});
        else
            q->finishWithResult(Failure);
        q->finishStep(Failure);
        return;
    }
    if (request->hasError()) {
        const QString detail = request->errorDetail();
        showFatalMessage(detail.isEmpty() ? request->errorText() : TranslatableText::fromString(detail));
        return;
    }
    const QString newGusid = request->gusid();
    if (!gusid.isEmpty()) {
        if (!newGusid.isEmpty() && newGusid != gusid)
            q->logStep(QStringLiteral("Another GUSID in connectionInfo old [%1] new [%2]").arg(gusid, newGusid),
                       kWarning);
    } else if (!newGusid.isEmpty()) {
        gusid = newGusid;
        if (ServerConnection *c = serverConnection())
            c->setGusid(newGusid);
    }
    const QString newUrsi = request->ursi();
    if (!ursi.isEmpty()) {
        if (!newUrsi.isEmpty() && newUrsi != ursi)
            q->logStep(QStringLiteral("Another URSI in connectionInfo old [%1] new [%2]").arg(ursi, newUrsi),
                       kWarning);
    } else {
        ursi = newUrsi;
    }
    viewers.removeAll(proxyLauncher);  // the tunnel is deleted once, with its own pointer
    qDeleteAll(viewers);
    viewers.clear();
    KestravonRestApi_4_0_0_connectionInfo ci = request->connectionInfo();
    connectionInfo.reset(new KestravonRestApi_4_0_0_connectionInfo(ci));
    if (!ci.hasKnownProvider()) {
        q->prependStep(CheckTransport);
        q->finishStep(Task::isSuccess(r) ? Success : Failure);
        return;
    }

    // Credentials for the viewer's copy. Nothing is invented: what stays
    // empty is asked for by the viewer itself.
    const int kind = KestravonRestApi::transportType(ci.transport);
    auto &tp = ci.transportParams;
    if ((ci.isRdpTransport() || ci.isRdsTransport() || ci.isQovlTransport()
         || kind == KestravonRestApi::ORVATransport)
        && isFeatureSupported(kFeatureDomain)) {
        if (ServerConnection *c = serverConnection()) {
            tp.domain = c->serverAuth().domainName();
        } else if (isFeatureSupported(kFeatureConnectionInfoAuth)) {
            // The session's own record names the domain; an empty one there
            // does not wipe out the connection information's.
            tp.domain = ci.auth.domain_name;
            if (const KestravonRestApi_6_1_0_connectionInfoBase *p = preconnectionRecord())
                if (!p->auth.domain_name.isEmpty())
                    tp.domain = p->auth.domain_name;
        }
    }
    if (kind != KestravonRestApi::LoudplayDirectTransport) {
        if (mode == 0) {
            tp.username = loginName();
            tp.password = workplacePassword();
        }
        if (tp.username.isEmpty())
            tp.username = userName;
        if (tp.username.isEmpty()) {
            tp.username = qEnvironmentVariable("USER");
            if (tp.username.isEmpty())
                tp.username = qEnvironmentVariable("USERNAME");
        }
        if (tp.username.isEmpty())
            q->logStep(QStringLiteral("Failed to find username"), kWarning);
        if (tp.password.isEmpty())
            tp.password = password;
        if (tp.password.isEmpty())
            q->logStep(QStringLiteral("Failed to find password"), kWarning);
    }

    applyAgentRules(ci);

    bool reused = false;
    if (!chooseViewers(ci, &reused) || !q->isRunning())
        return;

    const QString host = connectionInfo->host;
    const QList<RemoteViewer *> launchers = foundViewers + viewers;
    for (RemoteViewer *v : launchers) {
        v->gusid = gusid;
        v->ursi = ursi;
        v->serverUuid = serverId;
        v->serverUrl = serverUrlText();
        v->workplaceName = displayName();
        v->workplaceId = workplaceId();
        v->userName = loginName();
        v->password = workplacePassword();
        v->transportId = transportId();
        v->transportName = transportName();
        v->helpUrl = helpUrl();
        v->kerberos = isKerberosSupported();
        if (ServerConnection *c = serverConnection()) {
            v->smartcardName = c->smartcardName();
            v->pin = workplacePin();
            v->smartcardInfo = c->smartcardInfo();
        }
        v->connectionHost = host;
        v->reconnectionAttempts = reconnectionAttempts();
        if (auto *c = dynamic_cast<RemoteViewerConnectionInfo *>(v))
            c->setConnectionInfo(ci, apiVersion(true));
    }
    // A viewer found before keeps its place; only the tunnel's program may
    // still have to be looked for.
    if (reused) {
        if (proxyLauncher)
            viewers << proxyLauncher;
        else
            q->removeStep(FindExecutable);
    }
    if (connectionInfo->reconnectToken.isEmpty() || connectionInfo->proxy.isEmpty())
        q->removeStep(RequestReconnect);
    q->finishStep(Task::isSuccess(r) ? Success : Failure);
}

namespace {

/** The signed-in authenticator, else the broker's connection information, tells. */
bool kerberosAuthenticator(ServerConnection *connection, const KestravonRestApi_4_0_0_connectionInfo *info)
{
    if (connection)
        return connection->serverAuth().isKerberosSupported();
    return info && info->auth.authMeta.kerberos_support;
}

bool isOwnViewer(const RemoteViewer *v)
{
    return dynamic_cast<const RemoteViewerKestravonSPICE *>(v) || dynamic_cast<const RemoteViewerKestravonRDP *>(v);
}

/** The own RDP viewer that tunnels by itself (6.1 and later). */
bool isTunnellingRdpViewer(const RemoteViewer *v)
{
    return dynamic_cast<const RemoteViewerKestravonRDP *>(v) && v->isVersionAtLeast(QStringLiteral("6.1"));
}

const char kOwnViewerMinimum[] = "7.0";

} // namespace

void TaskWorkplaceConnect::Private::createTunnel(const KestravonRestApi_4_0_0_connectionInfo &info)
{
    auto *tunnel = new RemoteViewerWSP();
    tunnel->gusid = gusid;
    tunnel->ursi = ursi;
    const QString host = Settings::instance()->paneProxyIniHost().trimmed();
    if (!host.isEmpty()) {
        q->logStep(QStringLiteral("PaneProxyIniHost %1").arg(host), kInfo);
        tunnel->listenHost = host;
    }
    tunnel->proxyUrl = info.proxy;
    viewers.removeAll(proxyLauncher);
    delete proxyLauncher;
    proxyLauncher = tunnel;
}

bool TaskWorkplaceConnect::Private::chooseViewers(const KestravonRestApi_4_0_0_connectionInfo &info, bool *reused)
{
    *reused = false;
    const bool tunnelled = info.isWebSocketTransport() && !info.proxy.isEmpty();
    if (!foundViewers.isEmpty()) {
        // Found while the launch settings were read: it stays the viewer.
        *reused = true;
        RemoteViewer *found = foundViewers.first();
        if (tunnelled && isTunnellingRdpViewer(found))
            q->logStep(QStringLiteral("%1 tunnels by itself").arg(found->executableName), kInfo);
        else if (tunnelled)
            createTunnel(info);
        return true;
    }
    if (tunnelled)
        createTunnel(info);

    const QString version = apiVersion(true);
    const int kind = KestravonRestApi::transportType(transportType);
    const bool ownRdp = useKestravonViewerForRdp();
    if (kind == KestravonRestApi::LoudplayDirectTransport) {
        if (info.transportParams.configFile.isEmpty()) {
            q->logStep(QStringLiteral("No configFile for %1").arg(transportType), kError);
            showFatalMessage(TranslatableText(kContext, "Data parsing error."));
            return false;
        }
        viewers << RemoteViewerLoudplay::create(info, version);
    } else if (kind == KestravonRestApi::ORVATransport || kind == KestravonRestApi::KSTVSPICETransport
               || kind == KestravonRestApi::SPICETransport) {
        // A plain SPICE workplace too: no RDP client can show it.
        viewers << RemoteViewerKestravonSPICE::create(info, version);
    } else if (ownRdp) {
        viewers << RemoteViewerKestravonRDP::create(info, version);
        searchProxyFirst = false;
    } else {
        // Microsoft's client first, then FreeRDP.
        viewers << RemoteViewerMSTSC::create(info, version);
        for (RemoteViewerFreeRDP *v : RemoteViewerFreeRDP::createCandidates(info, version))
            viewers << v;
    }
    viewers.removeAll(nullptr);
    return true;
}

// Viewer choice and executable search -------------------------------------------

int TaskWorkplaceConnect::stepFindViewer()
{
    Server *s = d->server();
    if (d->mode != 0 || !d->workplace || !s)
        return Failure;

    // What a viewer showing this workplace for this user answers with.
    struct Wanted {
        QPointer<QTimer> timer;
        QString serverUrl;
        QString workplaceId;
        QString user;
        QString transportId;
        QString name;
    };
    auto wanted = std::make_shared<Wanted>();
    wanted->serverUrl = s->fullUrl().toString();
    wanted->workplaceId = d->workplace->id();
    wanted->user = d->loginName();
    wanted->transportId = d->transport.id();
    wanted->name = d->workplace->displayName();
    setStepPending(true);

    KestravonBUS *bus = KestravonBUS::instance();
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(d->viewerCheckWindow);
    wanted->timer = timer;
    connect(timer, &QTimer::timeout, timer, &QObject::deleteLater);
    connect(timer, &QTimer::timeout, this, [this, bus] {
        if (!isRunning() || currentStep() != FindViewer)
            return;
        disconnect(bus, &KestravonBUS::receivedViewerInfo, this, nullptr);
        finishStep(Failure);
    });
    connect(bus, &KestravonBUS::receivedViewerInfo, this, [this, bus, wanted](const KestravonBUS::ViewerInfo &info) {
        if (!isRunning() || currentStep() != FindViewer)
            return;
        logStep(QStringLiteral("Viewer check: %1, %2, %3, %4, %5")
                    .arg(wanted->name, info.serverUrl, info.workplaceID, info.connectedUser, info.transportID),
                kInfo);
        // The transport does not matter: the workplace is shown already.
        if (info.serverUrl != wanted->serverUrl || info.workplaceID != wanted->workplaceId
            || info.connectedUser != wanted->user)
            return;
        logStep(QStringLiteral("Viewer found for %1").arg(wanted->name), kInfo);
        if (wanted->timer) {
            wanted->timer->stop();
            wanted->timer->deleteLater();
        }
        disconnect(bus, &KestravonBUS::receivedViewerInfo, this, nullptr);
        finishWithResult(Success);
        finishStep(Success);
    });
    timer->start();
    bus->getInfo();
    return Success;
}

int TaskWorkplaceConnect::stepFindExecutable()
{
    if (d->viewers.isEmpty()) {
        logStep(QStringLiteral("Empty viewers to find list"), kCritical);
        return Failure;
    }
    setStepPending(true);
    d->showOperationDialog(TranslatableText(kContext, "Preparing to start."));
    RemoteViewer *searched = d->viewers.first();
    if (d->proxyLauncher && d->searchProxyFirst && d->proxyLauncher->executablePath.isEmpty())
        searched = d->proxyLauncher;
    logStep(QStringLiteral("Find [%1]").arg(searched->executableName), kInfo);

    auto *thread = new QThread();
    d->finderThread = thread;
    ownedObjects()->add(thread);
    auto *finder = new ExecutableFinder(d->searchQuery(searched));
    finder->moveToThread(thread);
    connect(finder, &ExecutableFinder::finished, this,
            [this, searched](const ExecutableFinder::Info &info) { d->searchFinished(searched, info); });
    connect(thread, &QThread::started, finder, &ExecutableFinder::search);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    connect(finder, &ExecutableFinder::finished, finder, &QObject::deleteLater);
    connect(finder, &ExecutableFinder::finished, thread, &QThread::quit);
    thread->start();
    return Success;
}

ExecutableFinder::Query TaskWorkplaceConnect::Private::searchQuery(const RemoteViewer *searched) const
{
    ExecutableFinder::Query query;
    query.name = searched->executableName;
    query.readFileVersion = searched->readFileVersion;
    // Programs here carry no version resource: they tell it for --version.
    query.versionArguments = searched->versionArguments;
    if (query.versionArguments.isEmpty())
        query.versionArguments = QStringList{QStringLiteral("--version")};
    // The install prefix and the given folders come before the client's own
    // folder and PATH.
    query.firstFolders = viewerFolders;
    if (dynamic_cast<const RemoteViewerFromScript *>(searched)) {
        // A program named by the broker's script: trusted folders only.
        query.firstFolders = LegacyTransportScript::trustedFolders(query.firstFolders);
        query.ownFoldersOnly = true;
    }
    return query;
}

void TaskWorkplaceConnect::Private::searchFinished(RemoteViewer *searched, const ExecutableFinder::Info &info)
{
    if (!q->isRunning() || q->currentStep() != FindExecutable)
        return;
    const bool tunnel = searched == proxyLauncher;
    if (viewers.isEmpty() || (!tunnel && !viewers.contains(searched))) {
        q->finishWithResult(Unknown);
        q->finishStep(Unknown);
        return;
    }
    searched->executablePath = info.path;
    searched->versionText = info.version;
    if (!tunnel || viewers.first() == searched)
        viewers.removeFirst();

    if (searched->executablePath.isEmpty()) {
        if (!tunnel)
            missingViewers << searched;
        q->logStep(QStringLiteral("Can't find [%1]").arg(searched->executableName), kInfo);
        if (!viewers.isEmpty() && !tunnel) {
            q->prependStep(FindExecutable);
            q->finishStep(Failure);
            return;
        }
        reportMissingViewer(searched, tunnel);
        return;
    }

    QString shownVersion;
    if (!searched->versionText.isEmpty())
        shownVersion = QStringLiteral(" version [%1][%2]").arg(searched->versionText, searched->version().toString());
    q->logStep(QStringLiteral("Found [%1] in [%2]%3").arg(searched->executableName, searched->executablePath, shownVersion),
               kInfo);
    if (tunnel) {
        if (searchProxyFirst && foundViewers.isEmpty())
            q->prependStep(FindExecutable);
        q->finishStep(Success);
        return;
    }
    if (isOwnViewer(searched)
        && (searched->versionText.isEmpty() || !searched->isVersionAtLeast(QString::fromLatin1(kOwnViewerMinimum)))) {
        const TranslatableText current = searched->versionText.isEmpty()
                                             ? TranslatableText(kContext, "not detected")
                                             : TranslatableText::fromString(searched->versionText);
        missingViewers << searched;  // not usable; kept until the task ends
        showFatalMessage(TranslatableText(kContext, "No compatible version of the %1 was found (requires at least %2).",
                                          {searched->displayName(),
                                           TranslatableText::fromString(QString::fromLatin1(kOwnViewerMinimum))}),
                         TranslatableText(kContext, "The current version: %1. Please update your software and try again.",
                                          {current}));
        return;
    }
    if (proxyLauncher && !searchProxyFirst) {
        if (isTunnellingRdpViewer(searched)) {
            // This viewer reaches the gateway by itself.
            q->logStep(QStringLiteral("%1 tunnels by itself").arg(searched->executableName), kInfo);
            viewers.removeAll(proxyLauncher);
            delete proxyLauncher;
            proxyLauncher = nullptr;
        } else {
            viewers << proxyLauncher;
            q->prependStep(FindExecutable);
        }
    }
    foundViewers << searched;
    if (dynamic_cast<RemoteViewerKestravonRDP *>(searched) && password.isEmpty()
        && !searched->isVersionAtLeast(QStringLiteral("6.1"))
        && kerberosAuthenticator(serverConnection(), connectionInfo.get()))
        askPasswordForOldRdpViewer();
    q->finishStep(Success);
}

void TaskWorkplaceConnect::Private::reportMissingViewer(RemoteViewer *searched, bool tunnel)
{
    TranslatableText text(kContext, "You need to have installed %1 to connect to this service.",
                          {searched->displayName()});
    TranslatableText informative;
    if (!tunnel && missingViewers.size() > 1) {
        QList<TranslatableText> names;
        for (RemoteViewer *v : missingViewers) {
            const TranslatableText name = v->displayName();
            if (!names.contains(name))
                names << name;
        }
        if (names.size() > 1) {
            text = TranslatableText(kContext, "You need to have installed one of this software to connect to this service.");
            QStringList lines;
            for (int i = 1; i <= names.size(); ++i)
                lines << QStringLiteral("- %") + QString::number(i);
            informative = TranslatableText::fromString(lines.join(QLatin1Char('\n')), names);
        }
    }
    showFatalMessage(text, informative);
}

void TaskWorkplaceConnect::Private::askPasswordForOldRdpViewer()
{
    // Older own RDP viewers cannot sign on with the Kerberos ticket alone.
    if (userName.isEmpty()) {
        userName = qEnvironmentVariable("USER");
        if (userName.isEmpty())
            userName = qEnvironmentVariable("USERNAME");
    }
    if (q->hasStep(ShowPasswordDialog))
        return;
    for (int before : {InterruptPreconnectionInfoHeartbeat, RequestConnectionInfo, RequestReconnect}) {
        if (q->hasStep(before)) {
            q->insertStepBefore(ShowPasswordDialog, before);
            return;
        }
    }
    if (q->hasStep(OpenViewer))
        q->insertStepBefore(ShowPasswordDialog, OpenViewer);
    else
        q->appendStep(ShowPasswordDialog);
}

// Legacy script, session agent, reconnect -------------------------------------

int TaskWorkplaceConnect::stepRequestTransportData()
{
    removeStep(SSO);
    removeStep(SSA);
    if (!d->checkWorkplace())
        return Unknown;
    if (d->preparingMessage.translated().isEmpty())
        d->preparingMessage = TranslatableText(kContext, "Connection to the workplace.");
    d->showOperationDialog(d->preparingMessage);
    d->transportScript.clear();
    auto *request = new TaskRequestTransportData(TaskRequestTransportData::Params{d->serverUrl, d->ticket, d->scrambler});
    d->transportDataRequest = request;
    ownedObjects()->add(request);
    connect(request, &Task::finished, this, [this](int r) { d->transportDataFinished(r); });
    setStepPending(true);
    request->execute();
    return Success;
}

void TaskWorkplaceConnect::Private::transportDataFinished(int r)
{
    if (!checkWorkplace() || !transportDataRequest || !q->isRunning() || q->currentStep() != RequestTransportData)
        return;
    TaskRequestTransportData *request = transportDataRequest;
    if (Task::isFailure(r)) {
        if (setErrorMessage(request->errorText()))
            q->prependSteps({ShowErrorMessage, RequestTransportData});
        else
            q->finishWithResult(Failure);
        q->finishStep(Failure);
        return;
    }
    if (request->hasError()) {
        if (!request->isRetryable()) {
            showFatalMessage(TranslatableText::fromString(request->error()));
            return;
        }
        // The workplace is being prepared: show the broker's text, ask again.
        preparingMessage = TranslatableText::fromString(request->error());
        showOperationDialog(preparingMessage);
        retryDelay = 10;
        q->prependSteps({WaitForRetry, RequestTransportData});
        q->finishStep(Success);
        return;
    }
    transportScript = request->result();
    q->finishStep(Success);
}

int TaskWorkplaceConnect::stepParseTransportData()
{
    const TranslatableText parsingError(kContext, "Data parsing error.");
    if (d->transportScript.isEmpty())
        return d->showFatalMessage(parsingError);
    d->showOperationDialog(TranslatableText(kContext, "Preparing to start."));
    const QByteArray decoded = LegacyTransportScript::decode(d->transportScript);
    logStep(QStringLiteral("--- SCRIPT BEGIN ---\n%1\n---  SCRIPT END  ---")
                .arg(RemoteViewerFromScript::maskedText(QString::fromLocal8Bit(decoded))),
            kDebug);
    const LegacyTransportScript::Parsed script = LegacyTransportScript::parse(decoded);
    logStep(QStringLiteral("re_viewer_match.hasMatch() = %1").arg(script.viewerMatched ? 1 : 0), kInfo);
    if (script.viewerMatched)
        logStep(QStringLiteral("FOUND VIEWER: %1").arg(script.viewer), kInfo);
    logStep(QStringLiteral("re_viewer_ini_match.hasMatch()) = %1").arg(script.parametersMatched ? 1 : 0), kInfo);
    if (script.parametersMatched) {
        logStep(QStringLiteral("FOUND VIEWER_INI"), kInfo);
        logStep(QStringLiteral("--- VIEWER_INI BEGIN ---\n%1\n---  VIEWER_INI END  ---")
                    .arg(RemoteViewerFromScript::maskedText(script.parameters)),
                kDebug);
    }
    if (script.viewer.isEmpty() || script.parameters.isEmpty())
        return d->showFatalMessage(parsingError);
    // The script only names a program: it must be a known viewer, and it is
    // looked for in trusted folders alone (FindExecutable).
    const QString program = LegacyTransportScript::allowedViewer(script.viewer);
    if (program.isEmpty()) {
        logStep(QStringLiteral("Refused to start [%1]: not a known viewer program").arg(script.viewer), kError);
        return d->showFatalMessage(
            TranslatableText(kContext, "The server asked to start a program that is not a known viewer: %1.",
                             {TranslatableText::fromString(script.viewer)}),
            TranslatableText(kContext, "Contact administrator."));
    }
    // The script's viewer replaces every candidate, also a default viewer
    // found earlier: that one knows nothing of this connection.
    d->clearViewers();
    d->viewers << RemoteViewerFromScript::create(program, script.parameters.toLocal8Bit());
    return Success;
}

// Session agent -------------------------------------------------------------------

void TaskWorkplaceConnect::Private::applyAgentRules(const KestravonRestApi_4_0_0_connectionInfo &ci)
{
    if (!ci.agent.api.isEmpty() || !ci.agent.proxy.isEmpty()) {
        ssoEnabled = isSsoAllowed(ci.policies, ci.transport);
        timezoneRedirection = false;
        const QString api = apiVersion(false);
        if (Policies::isSupported(Policies::TimeZoneRedirectionPolicy, api)) {
            bool found = false;
            const QString value =
                Policies::findValue(ci.policies, Policies::TimeZoneRedirectionPolicy, api, &found).toLower().trimmed();
            timezoneRedirection = value == QLatin1String("1");
            q->logStep(QStringLiteral("%1 %2 [%3] %4")
                           .arg(Policies::typeToString(Policies::TimeZoneRedirectionPolicy),
                                found ? QStringLiteral("found") : QStringLiteral("not found, use default"), value,
                                QStringLiteral("%1 Timezone redirection")
                                    .arg(timezoneRedirection ? QStringLiteral("enable") : QStringLiteral("disable"))),
                       kInfo);
        }
        if (!ssoEnabled && !timezoneRedirection)
            q->removeStep(SSO);
    } else {
        ssoEnabled = false;
        timezoneRedirection = false;
        q->removeStep(SSO);
    }
    if (ci.ssa.api.isEmpty() && ci.ssa.proxy.isEmpty())
        q->removeStep(SSA);
    else if (mode == 1 && !isFeatureSupported(kFeatureConnectionInfoAuth))
        q->removeStep(SSA);
}

bool TaskWorkplaceConnect::Private::checkAgentUrls(const TaskAgentRequest::Params &agent) const
{
    const QUrl api(agent.api);
    if (agent.api.isEmpty() || !api.isValid()) {
        q->logStep(QStringLiteral("Wrong agent URL [%1]").arg(agent.api), kWarning);
        return false;
    }
    if (!agent.proxy.isEmpty() && !QUrl(agent.proxy).isValid()) {
        q->logStep(QStringLiteral("Wrong agent WS proxy [%1]").arg(agent.proxy), kWarning);
        return false;
    }
    return true;
}

bool TaskWorkplaceConnect::Private::forwardTicket(const QString &host, int step,
                                                  std::function<void(const QByteArray &, const QString &)> then)
{
    const auto hook = AuthHooks::instance().kerberosTicket;
    if (!hook) {
        q->logStep(QStringLiteral("Kerberos is not available"), kWarning);
        return false;
    }
    // The KDC may be slow or silent: the window stays live meanwhile.
    struct Forwarded {
        QByteArray ticket;
        QString principal;
    };
    q->setStepPending(true);
    QPointer<TaskWorkplaceConnect> self(q);
    BackgroundCall::run<Forwarded>(
        BackgroundCall::kerberosPool(), q,
        [hook, host] {
            Forwarded f;
            f.ticket = hook(host, &f.principal);
            return f;
        },
        [self, step, then](Forwarded f) {
            if (!self || !self->isRunning() || self->currentStep() != step)
                return;
            then(f.ticket, f.principal);
        });
    return true;
}

int TaskWorkplaceConnect::stepSSA()
{
    if (!d->connectionInfo) {
        logStep(QStringLiteral("No connection info"), kWarning);
        return Unknown;
    }
    const KestravonRestApi_4_0_0_connectionInfo &ci = *d->connectionInfo;
    TaskSSA::Params params;
    params.agent = TaskAgentRequest::Params{ci.ssa.api, ci.ssa.proxy, d->gusid, d->ursi, ci.ssa.timeout};
    params.data = ci.ssa.data;
    params.transport_token = ci.ssa.transport_token;
    params.domain = ci.transportParams.domain;
    if (d->isFeatureSupported(kFeatureDomain))
        params.domain = d->domainName();
    if (!d->checkAgentUrls(params.agent))
        return Failure;
    params.server_id = d->serverId;
    params.username = d->loginName();
    if (!d->isPkinitSupported())
        params.password = d->workplacePassword();
    if (d->isKerberosSupported()) {
        // The agent takes the Kerberos user; only the name is used here.
        params.password.clear();
        if (params.username.isEmpty()) {
            QPointer<TaskWorkplaceConnect> self(this);
            const bool asked =
                d->forwardTicket(ci.host, SSA, [self, params](const QByteArray &, const QString &principal) mutable {
                    params.username = principal;
                    bool started = false;
                    const int r = self->d->sendSSA(params, &started);
                    if (!started)
                        self->finishStep(r);
                });
            if (asked)
                return Success;
        }
    }
    return d->sendSSA(params, nullptr);
}

int TaskWorkplaceConnect::Private::sendSSA(TaskSSA::Params params, bool *started)
{
    if (params.username.isEmpty()) {
        q->logStep(QStringLiteral("Username is empty"), kWarning);
        return Failure;
    }
    if (params.domain.isEmpty() && isWebAuth()) {
        const int at = params.username.indexOf(QLatin1Char('@'));
        if (at >= 0 && at + 1 < params.username.size()) {
            params.domain = params.username.mid(at + 1);
            q->logStep(QStringLiteral("Use domain [%1] from username [%2]").arg(params.domain, params.username), kInfo);
        }
    }
    showOperationDialog(TranslatableText(kContext, "Connecting to agent."));
    auto *request = new TaskSSA(params);
    ssaRequest = request;
    q->ownedObjects()->add(request);
    QObject::connect(request, &Task::finished, q, [this](int r) { ssaFinished(r); });
    q->setStepPending(true);
    if (started)
        *started = true;
    request->execute();
    return Success;
}

void TaskWorkplaceConnect::Private::ssaFinished(int r)
{
    if (!q->isRunning() || q->currentStep() != SSA)
        return;
    if (r == Success) {
        if (ssaRequest)
            sessionCookie = ssaRequest->cookie();
        q->finishStep(Success);
        return;
    }
    if (r == TaskSSA::Accepted) {
        q->logStep(QStringLiteral("New session will be opened in the existing viewer window"), kInfo);
        q->finishWithResult(Success);
        q->finishStep(Success);
        return;
    }
    TranslatableText text;
    if (r == TaskAgentRequest::Timeout)
        text = TranslatableText(kContext, "The time limit for the session agent response has been exceeded.");
    else if (r == TaskAgentRequest::WSError)
        text = TranslatableText(kContext, "Session agent connection error.");
    else
        text = TranslatableText(kContext, "QOVL session not created.");
    errorMessage = AuthMessage::ok(AuthMessage::Critical, text,
                                   ssaRequest ? ssaRequest->errorText() : TranslatableText::fromString(QString()));
    errorMessage.title = TranslatableText::fromString(displayName());
    q->clearSteps();
    q->prependStep(ShowErrorMessage);
    q->finishStep(Failure);
}

int TaskWorkplaceConnect::stepSSO()
{
    if (!d->connectionInfo) {
        logStep(QStringLiteral("No connection info"), kWarning);
        return Unknown;
    }
    const QString nothingToSend = QStringLiteral("No needed SSO and Timezone");
    if (!d->ssoEnabled && !d->timezoneRedirection) {
        logStep(nothingToSend, kWarning);
        return Unknown;
    }
    const KestravonRestApi_4_0_0_connectionInfo &ci = *d->connectionInfo;
    TaskSSO::Params params;
    params.agent = TaskAgentRequest::Params{ci.agent.api, ci.agent.proxy, d->gusid, d->ursi, ci.agent.timeout};
    params.server_id = d->serverId;
    if (!d->checkAgentUrls(params.agent))
        return Failure;
    params.timezoneRedirection = d->timezoneRedirection;
    params.ssoEnabled = d->ssoEnabled;
    if (d->isKerberosSupported()) {
        QPointer<TaskWorkplaceConnect> self(this);
        const bool asked =
            d->forwardTicket(ci.host, SSO, [self, params](const QByteArray &ticket, const QString &principal) mutable {
                params.kerberos_ticket = QString::fromUtf8(ticket.toBase64());
                if (params.username.isEmpty())
                    params.username = principal;
                bool started = false;
                const int r = self->d->sendSSO(params, &started);
                if (!started)
                    self->finishStep(r);
            });
        if (asked)
            return Success;
    }
    return d->sendSSO(params, nullptr);
}

int TaskWorkplaceConnect::Private::sendSSO(TaskSSO::Params params, bool *started)
{
    const QString nothingToSend = QStringLiteral("No needed SSO and Timezone");
    const KestravonRestApi_4_0_0_connectionInfo &ci = *connectionInfo;
    const bool kerberos = isKerberosSupported();
    ServerConnection *connection = serverConnection();
    if (params.username.isEmpty()) {
        if (connection)
            params.username = connection->login();
        if (params.username.isEmpty())
            params.username = userName;
        if (params.username.isEmpty())
            params.username = ci.transportParams.username;
        if (params.username.isEmpty()) {
            q->logStep(QStringLiteral("Username is empty"), kWarning);
            params.ssoEnabled = params.timezoneRedirection = false;
            ssoEnabled = timezoneRedirection = false;
            q->logStep(nothingToSend, kWarning);
            return Failure;
        }
    }
    if (params.ssoEnabled) {
        params.domain = ci.transportParams.domain;
        if (isFeatureSupported(kFeatureDomain))
            params.domain = domainName();
        if (!kerberos) {
            if (connection) {
                if (!connection->smartcardName().isEmpty())
                    params.pin = workplacePin();
                else
                    params.password = workplacePassword();
            } else {
                params.password = password;
                if (params.password.isEmpty()) {
                    q->logStep(QStringLiteral("Can't get SSO info"), kWarning);
                    params.ssoEnabled = false;
                    ssoEnabled = false;
                }
            }
        }
    }
    if (!params.ssoEnabled && !params.timezoneRedirection) {
        q->logStep(nothingToSend, kWarning);
        return Failure;
    }
    QStringList modes;
    if (params.ssoEnabled)
        modes << QStringLiteral("SSO");
    if (params.timezoneRedirection)
        modes << QStringLiteral("Timezone redirection");
    q->logStep(QStringLiteral("SSO mode: %1").arg(modes.join(QStringLiteral(", "))), kInfo);
    showOperationDialog(TranslatableText(kContext, "Connecting to agent."));
    auto *request = new TaskSSO(params);
    ssoRequest = request;
    q->ownedObjects()->add(request);
    QPointer<TaskWorkplaceConnect> self(q);
    QObject::connect(request, &Task::finished, q, [self](int r) {
        // The opening goes on whatever the agent answered.
        if (self && self->isRunning() && self->currentStep() == SSO)
            self->finishStep(Task::resultKind(r));
    });
    q->setStepPending(true);
    if (started)
        *started = true;
    request->execute();
    return Success;
}

int TaskWorkplaceConnect::stepRequestReconnect()
{
    if (!d->connectionInfo) {
        logStep(QStringLiteral("No connectionInfo"), kError);
        return 101;
    }
    if (d->connectionInfo->proxy.isEmpty()) {
        logStep(QStringLiteral("No proxy"), kInfo);
        return 101;
    }
    if (d->connectionInfo->reconnectToken.isEmpty()) {
        logStep(QStringLiteral("No token"), kInfo);
        return 101;
    }
    const QDateTime expires = d->connectionInfo->proxyExpiredAtTime();
    if (!expires.isValid()) {
        logStep(QStringLiteral("No need: no proxy_expired_at"), kWarning);
        return 101;
    }
    if (QDateTime::currentDateTimeUtc().addSecs(10) < expires) {
        logStep(QStringLiteral("No need: has time"), kInfo);
        return 101;
    }
    d->showOperationDialog(TranslatableText(kContext, "Connection to the workplace."));
    auto *request = new TaskRequestReconnect(
        TaskRequestReconnect::Params{d->apiVersion(true), d->serverUrl, d->connectionInfo->reconnectToken, d->gusid});
    d->reconnectRequest = request;
    ownedObjects()->add(request);
    QPointer<TaskWorkplaceConnect> self(this);
    connect(request, &Task::finished, this, [self](int r) {
        if (!self || !self->isRunning() || !self->d->reconnectRequest || self->currentStep() != RequestReconnect)
            return;
        Private *d = self->d;
        TaskRequestReconnect *req = d->reconnectRequest;
        if (Task::isFailure(r) || req->hasError()) {
            self->logStep(QStringLiteral("Reconnect request failed. Ignore it."), kWarning);
        } else if (d->connectionInfo) {
            if (!req->reconnectToken().isEmpty() && !req->proxy().isEmpty()) {
                self->logStep(QStringLiteral("Update Reconnect token"), 1024);
                d->connectionInfo->reconnectToken = req->reconnectToken();
                d->connectionInfo->proxy = req->proxy();
                if (auto *proxy = dynamic_cast<RemoteViewerWSP *>(d->proxyLauncher))
                    proxy->proxyUrl = req->proxy();
                if (!d->foundViewers.isEmpty()) {
                    if (auto *c = dynamic_cast<RemoteViewerConnectionInfo *>(d->foundViewers.first())) {
                        c->connectionInfo.reconnectToken = req->reconnectToken();
                        c->connectionInfo.proxy = req->proxy();
                    }
                }
            } else {
                self->logStep(QStringLiteral("reconnectToken or/and proxy is empty"), kWarning);
            }
        }
        self->finishStep(Task::resultKind(r));
    });
    setStepPending(true);
    request->execute();
    return Success;
}

// Opening the viewer ------------------------------------------------------------

int TaskWorkplaceConnect::stepOpenViewer()
{
    if (d->foundViewers.isEmpty()) {
        logStep(QStringLiteral("Can't get viewer!"), kError);
        finishWithResult(0);
        return 0;
    }
    // The client's values are read once; every launcher of this opening gets the same.
    const LauncherEnvironment environment = LauncherEnvironment::current();
    RemoteViewer *proxy = d->proxyLauncher;
    if (proxy)
        proxy->environment = environment;
    if (proxy && !proxy->prepare()) {
        logStep(QStringLiteral("Can't prepare WSP!"), kError);
        finishWithResult(0);
        return 0;
    }
    RemoteViewer *v = d->foundViewers.first();
    auto *c = dynamic_cast<RemoteViewerConnectionInfo *>(v);
    const bool mstsc = dynamic_cast<RemoteViewerMSTSC *>(v) != nullptr;
    QString thumbprint;
    QString rdpsign;
    if (proxy) {
        if (!c) {
            logStep(QStringLiteral("Not valid viewer!"), kError);
            finishWithResult(0);
            return 0;
        }
        // The viewer connects to the local end of the tunnel.
        c->connectionInfo.proxy.clear();
        auto *wsp = static_cast<RemoteViewerWSP *>(proxy);
        QString h = wsp->viewerHost();
        if (mstsc) {
            thumbprint = Settings::instance()->rdpSignSha256();
            if (!thumbprint.isEmpty()) {
                logStep(QStringLiteral("RDPSignSHA256 ini %1").arg(thumbprint), kInfo);
            } else {
                thumbprint = Environment::rdpSignSha256();
                logStep(thumbprint.isEmpty() ? QStringLiteral("RDPSignSHA256 not found")
                                             : QStringLiteral("RDPSignSHA256 env %1").arg(thumbprint),
                        kInfo);
            }
            if (!thumbprint.isEmpty()) {
                ExecutableFinder::Query query;
                query.name = QString::fromLatin1(kRdpSign);
                query.firstFolders = d->viewerFolders;
                rdpsign = ExecutableFinder(query).search().path;
                if (!rdpsign.isEmpty())
                    logStep(QStringLiteral("%1 found %2").arg(query.name, rdpsign), kInfo);
                else
                    logStep(QStringLiteral("%1 not found").arg(query.name), kWarning);
            }
        }
        if (!thumbprint.isEmpty() && !rdpsign.isEmpty()) {
            // A signed file names the computer the way its certificate does.
            const QString fqdn = localComputerName();
            if (!fqdn.isEmpty()) {
                logStep(QStringLiteral("FQDN %1").arg(fqdn), kInfo);
                h = fqdn;
            } else {
                logStep(QStringLiteral("FQDN not found"), kWarning);
            }
        }
        if (d->transportType == QLatin1String("RDSWSTRDPTransport") && mstsc) {
            const QString gateway = Environment::rdsGatewayHostname().trimmed();
            if (!gateway.isEmpty()) {
                logStep(QStringLiteral("KSTV_RDS_GATEWAYHOSTNAME %1").arg(gateway), kInfo);
                h = gateway;
            }
        }
        const QString n = QString::number(wsp->listenPort);
        auto &tp = c->connectionInfo.transportParams;
        if (!tp.rds_gateway.isEmpty()) {
            // The gateway is reached through the tunnel; the host stays.
            tp.rds_gateway = RemoteViewerWSP::hostAndPort(h, wsp->listenPort);
        } else {
            c->connectionInfo.host = h;
            c->connectionInfo.port = n;
            tp.address = RemoteViewerWSP::hostAndPort(h, wsp->listenPort);
        }
    }
    if (d->isKerberosSupported()) {
        // Kerberos signs the session on; only what this opening asked for
        // goes along. A viewer the broker's script describes has no
        // connection information to take it: its own parameters stay.
        if (c) {
            c->connectionInfo.transportParams.username = d->userName;
            c->connectionInfo.transportParams.password = d->password;
        } else {
            logStep(QStringLiteral("Kerberos credentials stay with the script's viewer"), kInfo);
        }
    }
    if (d->transportType == QLatin1String("ORVATransport") && !d->ssoEnabled
        && dynamic_cast<RemoteViewerKestravonSPICE *>(v) && v->reconnectionAttempts <= 0) {
        logStep(QStringLiteral("Enable reconnection for ORVA without SSO"), kInfo);
        v->reconnectionAttempts = 5;
    }
    v->sessionCookie = d->sessionCookie;
    if (c && c->connectionInfo.isQovlTransport() && v->reconnectionAttempts > 0) {
        const bool keep = dynamic_cast<RemoteViewerKestravonRDP *>(v) && !v->sessionCookie.isEmpty()
                          && v->isVersionAtLeast(QStringLiteral("7.0"));
        if (!keep) {
            logStep(QStringLiteral("Disable reconnection for QOVL"), kInfo);
            v->reconnectionAttempts = 0;
        }
    }
    v->environment = environment;
    if (!v->prepare()) {
        logStep(QStringLiteral("Can't prepare viewer!"), kError);
        finishWithResult(0);
        return 0;
    }
    if (auto *f = dynamic_cast<RemoteViewerFreeRDP *>(v))
        logStep(QStringLiteral("Params prepared for FreeRDP %1").arg(f->freeRdp3 ? 3 : 2), kInfo);
    if (!thumbprint.isEmpty() && !rdpsign.isEmpty() && !v->parameterFile.isEmpty())
        d->signParameterFile(rdpsign, thumbprint, v->parameterFile);

    QString program;
    QStringList arguments;
    QStringList logList;
    QStringList unencryptedLogList;
    QByteArray input;
    if (!proxy) {
        program = v->executablePath;
        arguments = v->arguments;
        logList = v->logArguments;
        unencryptedLogList = v->unencryptedLogArguments;
        input = v->standardInput;
    } else {
        program = proxy->executablePath;
        arguments = proxy->arguments;
        arguments << v->executablePath << v->arguments;
        logList = proxy->logArguments;
        logList << v->executablePath << v->logArguments;
        if (!proxy->logArguments.isEmpty() || !v->unencryptedLogArguments.isEmpty()) {
            unencryptedLogList =
                proxy->unencryptedLogArguments.isEmpty() ? proxy->logArguments : proxy->unencryptedLogArguments;
            unencryptedLogList << v->executablePath
                               << (v->unencryptedLogArguments.isEmpty() ? v->logArguments
                                                                        : v->unencryptedLogArguments);
        }
        // The proxy hands its standard input to the viewer it starts.
        input = v->standardInput;
    }

    const ViewerStarter::Outcome outcome = ViewerStarter::startDetached(program, arguments, input, kStartWatchMs);
    if (!outcome.started) {
        v->discardParameterFile();
        if (proxy)
            proxy->discardParameterFile();
    }

    auto fileBlock = [](const QString &label, const QString &path, const QByteArray &data) {
        return label + path + QStringLiteral("\n--- FILE BEGIN ---\n") + QString::fromUtf8(data.constData())
               + QStringLiteral("\n---  FILE END  ---");
    };
    if (proxy && !proxy->parameterFile.isEmpty() && !proxy->logFileData.isEmpty())
        logStep(fileBlock(QStringLiteral("FILE: "), proxy->parameterFile, proxy->logFileData), kInfo);
    if (!v->parameterFile.isEmpty()) {
        if (!v->unencryptedFileData.isEmpty())
            logStep(fileBlock(QStringLiteral("Unencrypted FILE: "), v->parameterFile, v->unencryptedFileData), kInfo);
        else if (!v->logFileData.isEmpty())
            logStep(fileBlock(QStringLiteral("FILE: "), v->parameterFile, v->logFileData), kInfo);
    }
    const int level = outcome.started ? kInfo : kCritical;
    if (!unencryptedLogList.isEmpty()) {
        logStep(QStringLiteral("%1 %2 %3")
                    .arg(outcome.started ? QStringLiteral("Unencrypted STARTED [PID:%1]").arg(outcome.pid)
                                         : QStringLiteral("FAILED"),
                         program, unencryptedLogList.join(QLatin1Char(' '))),
                level);
    } else if (!logList.isEmpty()) {
        logStep(QStringLiteral("%1 %2 %3")
                    .arg(outcome.started ? QStringLiteral("STARTED [PID:%1]").arg(outcome.pid) : QStringLiteral("FAILED"),
                         program, logList.join(QLatin1Char(' '))),
                level);
    }
    if (!outcome.started) {
        d->showFatalMessage(TranslatableText(kContext, "Can't start %1.", {TranslatableText::fromString(program)}));
        d->closeOperationDialog();
        return Failure;
    }
    d->viewerPid = outcome.pid;
    if (d->isFeatureSupported(kFeatureGusid))
        logStep(QStringLiteral("GUSID [%1], URSI [%2]")
                    .arg(d->gusid.isEmpty() ? QString() : QStringLiteral("*****"),
                         d->ursi.isEmpty() ? QString() : QStringLiteral("*****")),
                kInfo);
    d->closeOperationDialog();

    // A program that ends at once (a refused parameter file, a port another
    // program took) has not opened the workplace: the user hears of it.
    auto *watch = new ViewerStartWatch(outcome);
    ownedObjects()->add(watch);
    QPointer<TaskWorkplaceConnect> self(this);
    const qint64 pid = outcome.pid;
    connect(watch, &ViewerStartWatch::finished, this, [self, program, pid](bool ended, int exitCode, int signal) {
        if (!self || !self->isRunning() || self->currentStep() != OpenViewer)
            return;
        if (!ended || (exitCode == 0 && signal == 0)) {
            self->finishStep(Success);
            return;
        }
        Private *d = self->d;
        const QString how = signal ? QStringLiteral("signal %1").arg(signal) : QStringLiteral("exit code %1").arg(exitCode);
        self->logStep(QStringLiteral("ENDED AT ONCE [PID:%1] %2 with %3").arg(pid).arg(program, how), kCritical);
        if (!d->foundViewers.isEmpty())
            d->foundViewers.first()->discardParameterFile();
        if (d->proxyLauncher)
            d->proxyLauncher->discardParameterFile();
        const TranslatableText informative =
            signal ? TranslatableText(kContext, "The program ended right after it started (signal %1).",
                                      {TranslatableText::fromString(QString::number(signal))})
                   : TranslatableText(kContext, "The program ended right after it started (exit code %1).",
                                      {TranslatableText::fromString(QString::number(exitCode))});
        d->showFatalMessage(TranslatableText(kContext, "Can't start %1.", {TranslatableText::fromString(program)}),
                            informative);
    });
    setStepPending(true);
    return Success;
}

void TaskWorkplaceConnect::Private::signParameterFile(const QString &program, const QString &thumbprint,
                                                      const QString &file)
{
    const QStringList arguments{QStringLiteral("/sha256"), thumbprint, file};
    const QString line = program + QLatin1Char(' ') + arguments.join(QLatin1Char(' '));
    q->logStep(QStringLiteral("START %1").arg(line), kInfo);
    QProcess process;
    process.start(program, arguments, QIODevice::ReadWrite);
    process.closeWriteChannel();  // nothing to say to it: a tool that reads its input ends at once
    process.waitForFinished(kRdpSignTimeoutMs);
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(1000);
    }
    const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(process.readAllStandardError());
    QString text = QStringLiteral("FINISHED %1").arg(line) + QLatin1Char('\n')
                   + QStringLiteral("status[%1]").arg(int(process.exitStatus()));
    if (process.exitStatus() == QProcess::NormalExit)
        text += QStringLiteral(", exitCode[%1]").arg(process.exitCode());
    if (process.error() != QProcess::UnknownError)
        text += QStringLiteral(", error[%1]").arg(int(process.error()))
                + QStringLiteral(", errorString[%1]").arg(process.errorString());
    if (!out.isEmpty())
        text += QStringLiteral("\n--- STDOUT BEGIN ---\n") + out + QStringLiteral("\n---  STDOUT END  ---");
    if (!err.isEmpty())
        text += QStringLiteral("\n--- STDERR BEGIN ---\n") + err + QStringLiteral("\n---  STDERR END  ---");
    // Whatever it says, the viewer starts: an unsigned file still opens.
    q->logStep(text, kInfo);
}

// Hook --------------------------------------------------------------------------

TaskWorkplaceConnect *openWorkplace(Workplace *workplace, const WorkplaceTransport &transport, bool findViewer)
{
    TaskWorkplaceConnect::WorkplaceParams params;
    params.workplace = workplace;
    params.transport = transport;
    params.findViewer = findViewer;
    return openWorkplace(params);
}

TaskWorkplaceConnect *openWorkplace(const TaskWorkplaceConnect::WorkplaceParams &params)
{
    Workplace *workplace = params.workplace;
    if (!workplace || !workplace->server())
        return nullptr;
    auto *task = new TaskWorkplaceConnect(params);
    workplace->connection()->setTask(task);
    task->execute();
    return task;
}

void installWorkplaceConnectHook()
{
    AuthHooks::instance().connectWorkplace = [](Workplace *workplace, const WorkplaceTransport &transport,
                                                int findViewer) -> Task * {
        return openWorkplace(workplace, transport, findViewer != 0);
    };
}
