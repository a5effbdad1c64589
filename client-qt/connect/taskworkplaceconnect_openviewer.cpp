// Opening the viewer: its parameters prepared (Microsoft's .rdp file signed
// where a certificate is set), its program started detached and watched for
// an early end.
#include "connect/taskworkplaceconnect_p.h"

#include "connect/viewerstarter.h"
#include "core/environment.h"
#include "core/settings.h"
#include "launchers/remoteviewerfreerdp.h"
#include "launchers/remoteviewerkestravonrdp.h"
#include "launchers/remoteviewerkestravonspice.h"
#include "launchers/remoteviewermstsc.h"
#include "launchers/remoteviewerwsp.h"
#include "launchers/viewernames.h"

#include <platform/qtgl.h>

#include <QFileInfo>
#include <QProcess>

namespace {

// How long a started viewer (or the proxy in front of it) is watched for an early end.
constexpr int kStartWatchMs = 2000;

// The Windows tool that signs .rdp files, and how long it may take.
const char kRdpSign[] = "rdpsign.exe";
constexpr int kRdpSignTimeoutMs = 8000;

} // namespace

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
    if (d->transportType == QLatin1String("ORVATransport") && !d->sessionAgent.ssoEnabled
        && dynamic_cast<RemoteViewerKestravonSPICE *>(v) && v->reconnectionAttempts <= 0) {
        logStep(QStringLiteral("Enable reconnection for ORVA without SSO"), kInfo);
        v->reconnectionAttempts = 5;
    }
    v->sessionCookie = d->sessionAgent.sessionCookie;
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

    // The suite's viewer (and the proxy in front of it, which hands its
    // environment on) draws without OpenGL as the client does; any other
    // viewer gets the user's own environment.
    QByteArrayList programEnvironment;
    if (QFileInfo(v->executablePath).fileName() == ViewerNames::ownViewer())
        programEnvironment << QByteArrayLiteral("QT_XCB_GL_INTEGRATION=") + platform_qt_gl_integration();
    const ViewerStarter::Outcome outcome =
        ViewerStarter::startDetached(program, arguments, input, kStartWatchMs, programEnvironment);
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
    // The task's child: the watch (and its watching process) ends with the
    // task at the latest; the kept objects only watch it.
    auto *watch = new ViewerStartWatch(outcome, this);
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
