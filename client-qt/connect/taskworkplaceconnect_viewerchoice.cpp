// Viewer choice: a running viewer that already shows the workplace, and the
// search of the candidates' programs off the Qt thread.
#include "connect/taskworkplaceconnect_p.h"

#include "bus/kestravonbus.h"
#include "connect/legacytransportscript.h"
#include "core/environment.h"
#include "launchers/remoteviewerfromscript.h"
#include "launchers/remoteviewerkestravonrdp.h"
#include "launchers/remoteviewerkestravonspice.h"

#include <QTimer>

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

const char kOwnViewerMinimum[] = "7.0";

} // namespace

bool TaskWorkplaceConnect::Private::isTunnellingRdpViewer(const RemoteViewer *v)
{
    return dynamic_cast<const RemoteViewerKestravonRDP *>(v) && v->isVersionAtLeast(QStringLiteral("6.1"));
}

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
    timer->setInterval(d->viewerSearch.viewerCheckWindow);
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
    if (d->proxyLauncher && d->viewerSearch.searchProxyFirst && d->proxyLauncher->executablePath.isEmpty())
        searched = d->proxyLauncher;
    logStep(QStringLiteral("Find [%1]").arg(searched->executableName), kInfo);

    auto *thread = new QThread();
    d->viewerSearch.finderThread = thread;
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

void TaskWorkplaceConnect::Private::stopViewerSearch()
{
    QThread *thread = viewerSearch.finderThread;
    if (!thread)
        return;
    viewerSearch.finderThread = nullptr;
    // The search looks for the interruption between its steps and while it
    // waits for a program's answer: the wait is short. Its thread's event
    // loop is told to end here too: the finder's own request to end it is
    // queued to this (now waiting) thread. The thread is ours to delete then,
    // before its own deferred deletion, which an event loop that has already
    // ended would never run.
    thread->requestInterruption();
    thread->quit();
    thread->wait();
    delete thread;
}

ExecutableFinder::Query TaskWorkplaceConnect::Private::searchQuery(const RemoteViewer *searched) const
{
    ExecutableFinder::Query query;
    query.name = searched->executableName;
    query.readFileVersion = searched->readFileVersion;
    // The suite's programs carry their version in the file (the ".kstv_version"
    // section); a program without one, or whose section cannot be read, is
    // asked for it with --version.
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
            viewerSearch.missingViewers << searched;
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
        if (viewerSearch.searchProxyFirst && foundViewers.isEmpty())
            q->prependStep(FindExecutable);
        q->finishStep(Success);
        return;
    }
    if (isOwnViewer(searched)
        && (searched->versionText.isEmpty() || !searched->isVersionAtLeast(QString::fromLatin1(kOwnViewerMinimum)))) {
        const TranslatableText current = searched->versionText.isEmpty()
                                             ? TranslatableText(kContext, "not detected")
                                             : TranslatableText::fromString(searched->versionText);
        viewerSearch.missingViewers << searched;  // not usable; kept until the task ends
        showFatalMessage(TranslatableText(kContext, "No compatible version of the %1 was found (requires at least %2).",
                                          {searched->displayName(),
                                           TranslatableText::fromString(QString::fromLatin1(kOwnViewerMinimum))}),
                         TranslatableText(kContext, "The current version: %1. Please update your software and try again.",
                                          {current}));
        return;
    }
    if (proxyLauncher && !viewerSearch.searchProxyFirst) {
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
    if (!tunnel && viewerSearch.missingViewers.size() > 1) {
        QList<TranslatableText> names;
        for (RemoteViewer *v : viewerSearch.missingViewers) {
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
