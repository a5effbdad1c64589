#include "core/executablefinder.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <liblog/log.hpp>
#include <platform/fileversion.h>

namespace {
const int kInfoType = qRegisterMetaType<ExecutableFinder::Info>("ExecutableFinder::Info");
} // namespace

namespace {

// How often a wait for a program's answer looks for an interruption.
constexpr int kInterruptionCheckMs = 50;

bool interruptionRequested()
{
    return QThread::currentThread()->isInterruptionRequested();
}

// The names a program can have here: as given, and without ".exe", which
// programs on this system do not carry.
QStringList candidateNames(const QString &name)
{
    QStringList names{name};
    if (name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
        names << name.left(name.size() - 4);
    return names;
}

} // namespace

ExecutableFinder::ExecutableFinder(const QString &name, QObject *parent) : QObject(parent)
{
    m_query.name = name;
}

ExecutableFinder::ExecutableFinder(const Query &query, QObject *parent) : QObject(parent), m_query(query) {}

QString ExecutableFinder::findIn(const QString &folder) const
{
    if (folder.isEmpty())
        return QString();
    for (const QString &n : candidateNames(m_query.name)) {
        const QFileInfo fi(QDir(folder), n);
        if (fi.isFile() && fi.isExecutable())
            return fi.absoluteFilePath();
    }
    return QString();
}

QString ExecutableFinder::findBelow(const QString &root, bool *interrupted) const
{
    QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        if (interruptionRequested()) {
            *interrupted = true;
            return QString();
        }
        const QString found = findIn(it.next());
        if (!found.isEmpty())
            return found;
    }
    return QString();
}

QString ExecutableFinder::fileVersion(const QString &path)
{
    char version[PLATFORM_VERSION_SECTION_MAX + 1];
    if (platform_file_version(QFile::encodeName(path).constData(), version, sizeof(version)) != 0)
        return QString();
    return QString::fromLatin1(version);
}

QString ExecutableFinder::runForVersion(const QString &path) const
{
    QProcess process;
    process.start(path, m_query.versionArguments, QIODevice::ReadOnly);
    if (!process.waitForStarted(versionTimeoutMs))
        return QString();
    // The program is ours only for its answer: an interruption (the opening
    // abandoned, the client quitting) ends it at once rather than leaving it
    // behind or holding the client for the rest of its time.
    QElapsedTimer running;
    running.start();
    bool done = false;
    while (!done && !interruptionRequested() && running.elapsed() < versionTimeoutMs)
        done = process.waitForFinished(int(qMin<qint64>(kInterruptionCheckMs, versionTimeoutMs - running.elapsed())))
               || process.state() == QProcess::NotRunning;
    if (!done) {
        process.kill();
        process.waitForFinished(1000);
        return QString();
    }
    QByteArray line = process.readAllStandardOutput();
    const int nl = line.indexOf('\n');
    if (nl >= 0)
        line.truncate(nl);
    const int nul = line.indexOf('\0');
    if (nul >= 0)
        line.truncate(nul);
    return QString::fromUtf8(line).trimmed();
}

ExecutableFinder::Info ExecutableFinder::search()
{
    Info info;
    info.name = m_query.name;

    QStringList folders = m_query.firstFolders;
    folders << QCoreApplication::applicationDirPath();
    if (!m_query.ownFoldersOnly)
        folders << QString::fromLocal8Bit(qgetenv("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    folders << m_query.extraFolders;
    for (const QString &folder : folders) {
        if (interruptionRequested()) {
            info.interrupted = true;
            break;
        }
        info.path = findIn(folder);
        if (!info.path.isEmpty())
            break;
    }
    if (info.path.isEmpty() && !info.interrupted && !m_query.ownFoldersOnly) {
        for (const char *var : {"ProgramFiles(x86)", "PROGRAMFILES", "PROGRAMW6432"}) {
            const QString root = QString::fromLocal8Bit(qgetenv(var));
            if (root.isEmpty() || !QFileInfo(root).isDir())
                continue;
            info.path = findBelow(root, &info.interrupted);
            if (!info.path.isEmpty() || info.interrupted)
                break;
        }
    }
    if (!info.path.isEmpty()) {
        if (interruptionRequested()) {
            info.interrupted = true;
        } else {
            if (m_query.readFileVersion)
                info.version = fileVersion(info.path);
            // Scripts and foreign programs carry no version in the file: ask them.
            if (info.version.isEmpty() && !m_query.versionArguments.isEmpty())
                info.version = runForVersion(info.path);
        }
    }
    KSTV_LOGT(LOG_DEBUG, QStringLiteral("ExecutableFinder: %1 -> [%2] version [%3]%4")
                             .arg(info.name, info.path, info.version,
                                  info.interrupted ? QStringLiteral(" (interrupted)") : QString()));
    Q_EMIT finished(info);
    return info;
}
