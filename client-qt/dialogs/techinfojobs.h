#ifndef KSTV_DIALOGS_TECHINFOJOBS_H
#define KSTV_DIALOGS_TECHINFOJOBS_H

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace YAML { class Node; }

/**
 * The two long jobs of the technical-information export, run on worker
 * threads: collecting into the collection folder, and packing it into a
 * zip archive. Between their pieces of work they check whether their
 * thread was asked to stop and return early when it was.
 */
namespace TechInfoJobs {

/** Called at each checkpoint of the jobs with its name ("ApplicationInfo",
 *  "EnvironmentList", "Program", "Logs", "ViewerLogs", "ProxyLogs",
 *  "BusLogs", "LogFile", "Archive", "ArchiveEntry"); true when the job is
 *  to stop there. */
using Checkpoint = std::function<bool(const char *point)>;
/** The jobs' own checkpoint: stop when their thread was asked to. */
bool interruptionRequested(const char *point);

struct CollectInput {
    QString folder;           ///< the collection folder
    QDateTime start;          ///< local start time
    int utcOffset = 0;        ///< seconds
    QString clientLogPath;    ///< the client's own log file
    QString commonLogsFolder; ///< where the bus service logs
    QStringList programFolders; ///< the only folders programs are looked up (and run) in
    Checkpoint checkpoint = interruptionRequested;
};

/** One program of ApplicationList.yml. */
struct Program {
    QString key;              ///< the name under which it is listed
    QString name;             ///< the file searched; empty: does not exist on this system
    QStringList versionArguments;
};

QList<Program> programs();

/** The client's own folder and the install prefix's bin folder. */
QStringList defaultProgramFolders();

/** "yyyy.MM.dd hh.mm.ss.zzz +hhmm". */
QString dateTimeText(const QDateTime &start, int utcOffset);
/** True for variable names that may carry a secret. */
bool isSecretName(const QString &name);
/** The value to list for a variable: redacted secrets, proxy URLs without credentials. */
QString listedValue(const QString &name, const QString &value);

bool writeYaml(const YAML::Node &node, const QString &path);
bool writeText(const QByteArray &text, const QString &path);

/** Fills the collection folder (ApplicationInfo, EnvironmentList, ApplicationList, logs/). */
void collect(const CollectInput &input);

/** Copies @p baseName and its ".1" to ".3" copies that exist from @p sourceFolder
 *  into @p destFolder; stops at the first failed copy or when @p checkpoint
 *  says so before a copy ("LogFile"). */
void copyLogGroup(const QString &sourceFolder, const QString &destFolder, const QString &baseName,
                  const Checkpoint &checkpoint = interruptionRequested);

/** Every path below @p folder, relative, folders with a trailing "/" before
 *  their content; false when interrupted. */
bool listFolder(const QString &folder, QStringList *paths, const QString &prefix = QString());

struct CompressResult {
    bool ok = false;
    bool interrupted = false;
    QString error;            ///< what went wrong, for the user
};

/**
 * Packs @p folder into the zip @p archivePath (entries "<folder name>/...").
 * The archive is written to a temporary file beside the target and renamed
 * into place only when complete; on any failure or interruption the
 * temporary file is removed and an existing target is left as it was.
 * @p checkpoint is asked before packing ("Archive") and after each entry
 * ("ArchiveEntry").
 */
CompressResult compress(const QString &folder, const QString &archivePath,
                        const Checkpoint &checkpoint = interruptionRequested);

} // namespace TechInfoJobs

#endif
