#include "dialogs/tasktechinfo.h"

#include "app/application.h"
#include "broker-api/kestravonrestapi.h"
#include "core/server.h"
#include "core/serverconnection.h"
#include "core/settings.h"
#include "dialogs/messagebox.h"
#include "dialogs/operationdialog.h"
#include "dialogs/techinfodialog.h"
#include "dialogs/techinfojobs.h"
#include "mainwindow/clientmainwindow.h"
#include "tasks/taskownedobjects.h"
#include "tasks/taskrequestdiscoverinfo.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>

#include <liblog/log.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <utility>

namespace {

const char kContext[] = "TaskTechInfo";
constexpr int kDiscoverInfoFlag = 0x2000;

std::string s(const QString &text)
{
    return text.toStdString();
}

} // namespace

TaskTechInfo::TaskTechInfo(TechInfoJobs::Checkpoint checkpoint)
    : m_serverInfo(new YAML::Node(YAML::NodeType::Map)),
      m_checkpoint(checkpoint ? std::move(checkpoint) : TechInfoJobs::Checkpoint(TechInfoJobs::interruptionRequested))
{
}

TaskTechInfo::~TaskTechInfo()
{
    delete m_operationDialog.data();
    delete m_infoDialog.data();
    // The collection never outlives its task, whatever path ended it. A
    // worker still running keeps its own copy of the path; the folder then
    // goes when its thread ends (see startWorker).
    if (!m_thread)
        removeCollection();
}

void TaskTechInfo::setLogPaths(const QString &clientLogPath, const QString &commonLogsFolder)
{
    m_clientLogPath = clientLogPath;
    m_commonLogsFolder = commonLogsFolder;
    m_logPathsSet = true;
}

void TaskTechInfo::showOperation(const TranslatableText &text)
{
    if (!m_operationDialog) {
        m_operationDialog = new OperationDialog;
        m_operationDialog->setAttribute(Qt::WA_DeleteOnClose);
        connect(m_operationDialog, &QDialog::rejected, this, &TaskTechInfo::cancel);
    }
    m_operationDialog->setText(text);
    m_operationDialog->openOrShow();
}

void TaskTechInfo::closeOperation()
{
    if (!m_operationDialog)
        return;
    OperationDialog *dialog = m_operationDialog;
    m_operationDialog = nullptr;
    dialog->disconnect(this);
    dialog->done(1);
    dialog->deleteLater();
}

void TaskTechInfo::removeCollection()
{
    if (!m_root.isEmpty()) {
        QDir(m_root).removeRecursively();
        m_root.clear();
    }
}

int TaskTechInfo::stepPrepare()
{
    showOperation(TranslatableText(kContext, "Collecting technical information."));
    m_start = QDateTime::currentDateTime();
    m_utcOffset = m_start.offsetFromUtc();
    // The folder's name is readable (it names the archive's top folder and
    // the proposed file); it lies inside an owner-only folder of random name.
    const QString name = QCoreApplication::applicationName().replace(QLatin1Char(' '), QLatin1Char('_'))
                         + QStringLiteral("-tech_info-")
                         + m_start.toString(QStringLiteral("yyyy.MM.dd-hh.mm.ss.zzz"));
    QByteArray pattern = QFile::encodeName(QDir::tempPath() + QStringLiteral("/kstv-tech_info-XXXXXX"));
    bool created = false;
    if (mkdtemp(pattern.data())) {
        m_root = QFile::decodeName(pattern);
        created = QDir(m_root).mkdir(name);
    }
    m_folder = QDir::toNativeSeparators(m_root + QLatin1Char('/') + name);
    logStep(QStringLiteral("PATH%1: %2").arg(created ? QString() : QStringLiteral(" NOT CREATED"), m_folder),
            LOG_INFO);
    return Success;
}

int TaskTechInfo::stepCollectServerInfo()
{
    // The server whose workplaces the main window shows.
    ClientMainWindow *window = ClientMainWindow::instance();
    Server *server = window ? window->currentServer() : nullptr;
    if (!server) {
        logStep(QStringLiteral("No Server"), LOG_INFO);
        return Failure;
    }
    m_server = server;
    ServerConnection *connection = server->connection();
    YAML::Node &info = *m_serverInfo;
    info["URL"] = s(server->fullUrl().toString());
    info["Version"] = s(server->version());
    info["FarmName"] = s(server->farmName());
    info["GUSID"] = s(connection->gusid());
    info["Login"] = s(connection->login());
    info["AuthName"] = s(connection->authName());
    info["LastAggregator"] = s(connection->lastAggregator());
    const bool connected = !connection->token().isEmpty();
    info["Connected"] = connected ? "YES" : "NO";
    if (connected && KestravonRestApi(server->version()).isSupported(kDiscoverInfoFlag)) {
        showOperation(TranslatableText(kContext, "Collecting server information."));
        TaskRequestDiscoverInfo::Params params;
        params.apiVersion = server->version();
        params.serverUrl = server->fullUrl();
        params.token = connection->token();
        params.gusid = connection->gusid();
        params.lastAggregator = connection->lastAggregator();
        auto *request = new TaskRequestDiscoverInfo(params);
        m_discover = request;
        ownedObjects()->add(request);
        connect(request, &TaskNetworkRequest::replyFinished, this, &TaskTechInfo::onDiscoverReply);
        connect(request, &Task::finished, this, &TaskTechInfo::onDiscoverFinished);
        request->execute();
        setStepPending(true);
        return Success;
    }
    writeServerInfo();
    return Success;
}

void TaskTechInfo::onDiscoverReply(const QNetworkReply *reply)
{
    if (!reply || !m_server)
        return;
    ServerConnection *connection = m_server->connection();
    const QString value = KestravonRestApi::lastAggregator(reply);
    if (!value.isEmpty() && value != connection->lastAggregator())
        logStep(QStringLiteral("Aggregator changed from [%1] to [%2]").arg(connection->lastAggregator(), value),
                LOG_INFO);
    connection->updateLastAggregator(value);
    (*m_serverInfo)["LastAggregator"] = s(connection->lastAggregator());
}

void TaskTechInfo::onDiscoverFinished(int result)
{
    if (!isRunning() || currentStep() != CollectServerInfo)
        return;
    auto *request = qobject_cast<TaskRequestDiscoverInfo *>(m_discover.data());
    if (m_server && isSuccess(result) && request) {
        (*m_serverInfo)["FQDN"] = s(request->fqdn());
        (*m_serverInfo)["PortalName"] = s(request->portalName());
        (*m_serverInfo)["IpAddress"] = s(request->ipAddress());
    }
    writeServerInfo();
    finishStep(resultKind(result));
}

void TaskTechInfo::writeServerInfo()
{
    TechInfoJobs::writeYaml(*m_serverInfo, QDir(m_folder).filePath(QStringLiteral("ServerInfo.yml")));
}

void TaskTechInfo::startWorker(const std::function<void()> &job)
{
    auto *thread = new QThread;
    auto *worker = new QObject;
    worker->moveToThread(thread);
    connect(worker, &QObject::destroyed, thread, &QThread::quit);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    connect(thread, &QThread::started, worker, [job, worker] {
        job();
        worker->deleteLater();
    });
    // When the task is gone before its worker, the folder still goes.
    const QString root = m_root;
    QPointer<TaskTechInfo> self(this);
    connect(thread, &QObject::destroyed, this, &TaskTechInfo::onWorkerEnded);
    connect(thread, &QObject::destroyed, thread, [self, root] {
        if (!self && !root.isEmpty())
            QDir(root).removeRecursively();
    }, Qt::DirectConnection);
    m_thread = thread;
    m_worker = worker;
    thread->start(QThread::InheritPriority);
}

void TaskTechInfo::onWorkerEnded()
{
    m_thread = nullptr;
    m_worker = nullptr;
    if (isRunning())
        finishStep(m_cancelled ? int(Cancelled) : int(Success));
}

int TaskTechInfo::stepCollect()
{
    showOperation(TranslatableText(kContext, "Collecting technical information."));
    TechInfoJobs::CollectInput input;
    input.folder = m_folder;
    input.start = m_start;
    input.utcOffset = m_utcOffset;
    input.clientLogPath = m_logPathsSet ? m_clientLogPath : Application::logFilePath();
    input.commonLogsFolder = m_logPathsSet ? m_commonLogsFolder : Settings::commonLogsDirectory();
    input.programFolders = m_programFolders.isEmpty() ? TechInfoJobs::defaultProgramFolders() : m_programFolders;
    input.checkpoint = m_checkpoint;
    setStepPending(true);
    startWorker([input] { TechInfoJobs::collect(input); });
    return Success;
}

int TaskTechInfo::stepShow()
{
    closeOperation();
    setStepPending(true);
    m_infoDialog = new TechInfoDialog(m_folder);
    m_infoDialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_infoDialog, &QDialog::finished, this, &TaskTechInfo::onShowFinished);
    m_infoDialog->openOrShow();
    return Success;
}

void TaskTechInfo::onShowFinished(int result)
{
    if (!isRunning() || currentStep() != Show)
        return;
    if (result != 1) {
        m_cancelled = true;
        finishWithResult(Cancelled);
        clearSteps();
        appendStep(Clear);
        finishStep(Cancelled);
        return;
    }
    const QString comment = m_infoDialog ? m_infoDialog->comment() : QString();
    TechInfoJobs::writeText(comment.toUtf8(), QDir(m_folder).filePath(QStringLiteral("UserMessage.txt")));
    m_archivePath = m_infoDialog ? m_infoDialog->savePath() : QString();
    logStep(QStringLiteral("SAVE TO: %1").arg(m_archivePath), LOG_INFO);
    finishStep(Success);
}

int TaskTechInfo::stepCompress()
{
    showOperation(TranslatableText(kContext, "Saving technical information."));
    // The chosen file is replaced only by a complete archive (see compress()).
    auto error = std::make_shared<QString>();
    auto written = std::make_shared<bool>(false);
    m_compressError = error;
    m_archiveWritten = written;
    const QString folder = m_folder;
    const QString archive = m_archivePath;
    const TechInfoJobs::Checkpoint checkpoint = m_checkpoint;
    setStepPending(true);
    startWorker([folder, archive, checkpoint, error, written] {
        const TechInfoJobs::CompressResult r = TechInfoJobs::compress(folder, archive, checkpoint);
        *written = r.ok;
        if (!r.ok && !r.interrupted)
            *error = r.error.isEmpty() ? QStringLiteral("?") : r.error;
    });
    return Success;
}

int TaskTechInfo::stepClear()
{
    closeOperation();
    removeCollection();
    // A cancel that came too late to stop the archive still leaves none.
    if (m_cancelled && m_archiveWritten && *m_archiveWritten && !m_archivePath.isEmpty())
        QFile::remove(m_archivePath);
    if (!m_cancelled && m_compressError && !m_compressError->isEmpty()) {
        m_failure = *m_compressError;
        logStep(QStringLiteral("NOT SAVED: %1").arg(m_failure), LOG_ERROR);
        finishWithResult(Failure);
        if (m_reportFailures) {
            MessageParams p(TranslatableText(kContext, "The technical information could not be saved."),
                            TranslatableText::fromString(m_failure), MessageParams::Critical);
            (new MessageBox(p))->openOrShow();
        }
    }
    return Success;
}

bool TaskTechInfo::cancel()
{
    m_cancelled = true;
    if (m_thread)
        m_thread->requestInterruption();
    finishWithResult(Cancelled);
    clearSteps();
    appendStep(Clear);
    if (isRunning() && currentStep() != Collect && currentStep() != Compress)
        finishStep(Cancelled);
    return true;
}
