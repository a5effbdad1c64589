#ifndef KSTV_DIALOGS_TASKTECHINFO_H
#define KSTV_DIALOGS_TASKTECHINFO_H

#include "core/translatabletext.h"
#include "tasks/task.h"

#include <QDateTime>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>

#include "dialogs/operationdialog.h"
#include <QNetworkReply>
class QThread;
class Server;
#include "dialogs/techinfodialog.h"
#include "dialogs/techinfojobs.h"
namespace YAML { class Node; }

/**
 * Gathers a support bundle (versions, environment, programs, the open
 * server's details, log copies and the user's comment) into a private
 * collection folder and saves it as one zip archive where the user chooses.
 * Deletes itself when finished. Result: Success when the archive was
 * written, Cancelled when the user stopped it, Failure (reported to the
 * user) when the archive could not be written.
 */
class TaskTechInfo : public Task
{
    Q_OBJECT
public:
    enum Step { Prepare = 0, CollectServerInfo = 1, Collect = 2, Show = 3, Compress = 4, Clear = 5 };
    Q_ENUM(Step)
    enum Result { Cancelled = 101 };
    Q_ENUM(Result)

    /** @p checkpoint is asked by the collecting and packing jobs whether to
     *  stop (see TechInfoJobs::Checkpoint); the program's own stops when
     *  the task is cancelled. */
    explicit TaskTechInfo(TechInfoJobs::Checkpoint checkpoint = TechInfoJobs::interruptionRequested);
    ~TaskTechInfo() override;

    /** Overrides for the places searched and copied (tests; defaults otherwise). */
    void setProgramFolders(const QStringList &folders) { m_programFolders = folders; }
    void setLogPaths(const QString &clientLogPath, const QString &commonLogsFolder);
    /** Whether failures are also shown in a message box (on by default). */
    void setReportFailures(bool on) { m_reportFailures = on; }

    QString folder() const { return m_folder; }
    QString archivePath() const { return m_archivePath; }
    QString failureText() const { return m_failure; }
    OperationDialog *operationDialog() const { return m_operationDialog; }
    TechInfoDialog *techInfoDialog() const { return m_infoDialog; }

    Q_INVOKABLE int stepPrepare();
    Q_INVOKABLE int stepCollectServerInfo();
    Q_INVOKABLE int stepCollect();
    Q_INVOKABLE int stepShow();
    Q_INVOKABLE int stepCompress();
    Q_INVOKABLE int stepClear();

public Q_SLOTS:
    bool cancel() override;

private:
    void showOperation(const TranslatableText &text);
    void closeOperation();
    void startWorker(const std::function<void()> &job);
    void onWorkerEnded();
    void onShowFinished(int result);
    void onDiscoverReply(const QNetworkReply *reply);
    void onDiscoverFinished(int result);
    void writeServerInfo();
    void removeCollection();

    bool m_cancelled = false;
    bool m_reportFailures = true;
    QPointer<QThread> m_thread;
    QPointer<QObject> m_worker;
    QPointer<OperationDialog> m_operationDialog;
    QPointer<TechInfoDialog> m_infoDialog;
    QPointer<Task> m_discover;
    QDateTime m_start;
    int m_utcOffset = 0;
    QString m_root;   ///< private folder holding the collection folder
    QString m_folder; ///< the collection folder
    QString m_archivePath;
    QString m_failure;
    QStringList m_programFolders;
    QString m_clientLogPath;
    QString m_commonLogsFolder;
    bool m_logPathsSet = false;
    QPointer<Server> m_server;
    std::unique_ptr<YAML::Node> m_serverInfo;
    std::shared_ptr<QString> m_compressError;
    std::shared_ptr<bool> m_archiveWritten;
    TechInfoJobs::Checkpoint m_checkpoint;
};

#endif
