#include "dialogs/techinfojobs.h"

#include "core/executablefinder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSysInfo>
#include <QThread>
#include <QUrl>
#include <QUuid>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>
#include <yaml-cpp/yaml.h>
#include <zmq.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

bool interrupted()
{
    return QThread::currentThread()->isInterruptionRequested();
}

std::string s(const QString &text)
{
    return text.toStdString();
}

QString twoDigits(int n)
{
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

} // namespace

namespace TechInfoJobs {

bool interruptionRequested(const char *)
{
    return interrupted();
}

QList<Program> programs()
{
    // Programs that exist only on Windows are listed as not found.
    return {
        {QStringLiteral("pane-viewer"), QStringLiteral("pane-viewer"), {QStringLiteral("--version")}},
        {QStringLiteral("pane-proxy"), QStringLiteral("pane-proxy"), {QStringLiteral("--version")}},
        {QStringLiteral("mstsc.exe"), QString(), {}},
        {QStringLiteral("wfreerdp.exe"), QString(), {}},
        {QStringLiteral("streaming.exe"), QString(), {}},
    };
}

QStringList defaultProgramFolders()
{
    return {QCoreApplication::applicationDirPath(), QStringLiteral(KSTV_INSTALL_BINDIR)};
}

QString dateTimeText(const QDateTime &start, int utcOffset)
{
    const int abs = utcOffset < 0 ? -utcOffset : utcOffset;
    return start.toString(QStringLiteral("yyyy.MM.dd hh.mm.ss.zzz")) + QLatin1Char(' ')
           + QStringLiteral("%1%2%3").arg(utcOffset < 0 ? QStringLiteral("-") : QStringLiteral("+"),
                                          twoDigits(abs / 3600), twoDigits((abs / 60) % 60));
}

bool isSecretName(const QString &name)
{
    static const QRegularExpression secret(
        QStringLiteral("TOKEN|PASSW|PASSPHRASE|SECRET|KEY|AUTH|COOKIE|CREDENTIAL|SESSION_?ID|PIN$|TICKET"),
        QRegularExpression::CaseInsensitiveOption);
    return secret.match(name).hasMatch();
}

QString listedValue(const QString &name, const QString &value)
{
    if (isSecretName(name))
        return QStringLiteral("<redacted>");
    if (name.endsWith(QLatin1String("_proxy"), Qt::CaseInsensitive)) {
        QUrl url(value, QUrl::TolerantMode);
        if (url.isValid() && (!url.userName().isEmpty() || !url.password().isEmpty())) {
            url.setUserInfo(QString());
            return url.toString();
        }
        if (value.contains(QLatin1Char('@')))
            return QStringLiteral("<redacted>");
    }
    return value;
}

bool writeYaml(const YAML::Node &node, const QString &path)
{
    YAML::Emitter out;
    out << node;
    return writeText(QByteArray(out.c_str()), path);
}

bool writeText(const QByteArray &text, const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray data = text.left(qstrnlen(text.constData(), uint(text.size())));
    const bool ok = file.write(data) == data.size();
    file.close();
    return ok && file.error() == QFileDevice::NoError;
}

void copyLogGroup(const QString &sourceFolder, const QString &destFolder, const QString &baseName,
                  const Checkpoint &checkpoint)
{
    const QDir source(sourceFolder);
    if (sourceFolder.isEmpty() || !source.exists())
        return;
    if (!QDir().mkpath(destFolder))
        return;
    QStringList filters{baseName};
    for (int i = 1; i <= 3; ++i)
        filters << QStringLiteral("%1.%2").arg(baseName).arg(i);
    const QStringList names = source.entryList(filters, QDir::Files | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString &name : names) {
        if (!filters.contains(name))
            continue; // name filters treat [ and * as patterns; only exact names count
        if (checkpoint ? checkpoint("LogFile") : interrupted())
            return;
        const QString to = destFolder + QDir::separator() + name;
        QFile::remove(to);
        if (!QFile::copy(sourceFolder + QDir::separator() + name, to))
            return;
    }
}

void collect(const CollectInput &input)
{
    const Checkpoint &stopAt = input.checkpoint ? input.checkpoint : Checkpoint(interruptionRequested);
    const QDir dir(input.folder);
    {
        YAML::Node info;
        info["TechInfoID"] = s(QUuid::createUuid().toString(QUuid::WithoutBraces));
        info["ApplicationName"] = s(QCoreApplication::applicationName());
        info["ApplicationVersion"] = s(QCoreApplication::applicationVersion());
        info["OSVersion"] = s(QSysInfo::prettyProductName());
        info["QtVersion compiled"] = QT_VERSION_STR;
        info["QtVersion"] = qVersion();
        info["ZeroMQ compiled"] =
            s(QStringLiteral("%1.%2.%3").arg(ZMQ_VERSION_MAJOR).arg(ZMQ_VERSION_MINOR).arg(ZMQ_VERSION_PATCH));
        int major = 0, minor = 0, patch = 0;
        zmq_version(&major, &minor, &patch);
        info["ZeroMQ"] = s(QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(patch));
        info["DateTime"] = s(dateTimeText(input.start, input.utcOffset));
        writeYaml(info, dir.filePath(QStringLiteral("ApplicationInfo.yml")));
    }
    if (stopAt("ApplicationInfo"))
        return;
    {
        YAML::Node env(YAML::NodeType::Map);
        const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
        for (const QString &entry : system.toStringList()) {
            const int eq = entry.indexOf(QLatin1Char('='));
            if (eq <= 0)
                continue;
            const QString name = entry.left(eq);
            env[s(name)] = s(listedValue(name, entry.mid(eq + 1)));
        }
        writeYaml(env, dir.filePath(QStringLiteral("EnvironmentList.yml")));
    }
    if (stopAt("EnvironmentList"))
        return;
    {
        YAML::Node apps(YAML::NodeType::Map);
        for (const Program &p : programs()) {
            if (stopAt("Program"))
                return;
            YAML::Node entry(YAML::NodeType::Map);
            if (p.name.isEmpty()) {
                entry["path"] = "";
            } else {
                ExecutableFinder::Query q;
                q.name = p.name;
                q.extraFolders = input.programFolders;
                q.readFileVersion = true;
                q.versionArguments = p.versionArguments;
                q.ownFoldersOnly = true;
                ExecutableFinder finder(q);
                const ExecutableFinder::Info found = finder.search();
                if (found.interrupted)
                    return;
                entry["path"] = s(found.path);
                if (!found.path.isEmpty())
                    entry["version"] = s(found.version);
            }
            apps[s(p.key)] = entry;
        }
        writeYaml(apps, dir.filePath(QStringLiteral("ApplicationList.yml")));
    }
    if (stopAt("Logs"))
        return;
    const QString logs = dir.filePath(QStringLiteral("logs"));
    const QFileInfo client(input.clientLogPath);
    copyLogGroup(client.absolutePath(), logs, client.fileName(), stopAt);
    if (stopAt("ViewerLogs"))
        return;
    copyLogGroup(client.absolutePath(), logs, QStringLiteral("Kestravon Viewer.log"), stopAt);
    if (stopAt("ProxyLogs"))
        return;
    copyLogGroup(client.absolutePath(), logs, QStringLiteral("Kestravon Proxy.log"), stopAt);
    if (stopAt("BusLogs"))
        return;
    copyLogGroup(input.commonLogsFolder, logs, QStringLiteral("Kestravon BUS.log"), stopAt);
}

bool listFolder(const QString &folder, QStringList *paths, const QString &prefix)
{
    const QDir dir(folder);
    const QStringList names = dir.entryList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden,
                                            QDir::Name | QDir::DirsFirst);
    for (const QString &name : names) {
        const QString full = dir.absolutePath() + QLatin1Char('/') + name;
        const QString relative = prefix.isEmpty() ? name : prefix + QLatin1Char('/') + name;
        const QFileInfo fi(full);
        if (fi.isDir() && !fi.isSymLink()) {
            paths->append(relative + QLatin1Char('/'));
            if (!listFolder(full, paths, relative))
                return false;
        } else if (fi.isFile() && !fi.isSymLink()) {
            paths->append(relative);
        }
        if (interrupted())
            return false;
    }
    return true;
}

CompressResult compress(const QString &folder, const QString &archivePath, const Checkpoint &checkpoint)
{
    const Checkpoint &stopAt = checkpoint ? checkpoint : Checkpoint(interruptionRequested);
    CompressResult result;
    QStringList paths;
    if (!listFolder(folder, &paths) || stopAt("Archive")) {
        result.interrupted = true;
        return result;
    }
    if (paths.isEmpty()) {
        result.error = QCoreApplication::translate("TaskTechInfo", "Nothing was collected.");
        return result;
    }
    const QFileInfo target(archivePath);
    // A fresh, unpredictable name beside the target, so the rename stays on one file system.
    QString partPath;
    {
        QByteArray pattern = QFile::encodeName(target.absolutePath() + QStringLiteral("/.")
                                               + target.fileName() + QStringLiteral(".XXXXXX"));
        const int fd = mkstemp(pattern.data());
        if (fd < 0) {
            result.error = QCoreApplication::translate("TaskTechInfo", "Cannot write %1: %2")
                               .arg(QDir::toNativeSeparators(archivePath), QString::fromLocal8Bit(strerror(errno)));
            return result;
        }
        ::close(fd);
        partPath = QFile::decodeName(pattern);
    }
    const QString top = QFileInfo(folder).fileName();
    QString failure;
    {
        QuaZip zip(partPath);
        zip.setUtf8Enabled(true);
        if (!zip.open(QuaZip::mdCreate)) {
            failure = QCoreApplication::translate("TaskTechInfo", "Cannot create the archive.");
        }
        for (int i = 0; failure.isEmpty() && i < paths.size(); ++i) {
            QString entry = top + QLatin1Char('/') + paths[i];
            const QString source = QDir(folder).filePath(paths[i]);
            QuaZipFile out(&zip);
            if (paths[i].endsWith(QLatin1Char('/'))) {
                if (!out.open(QIODevice::WriteOnly, QuaZipNewInfo(entry, source))) {
                    failure = QCoreApplication::translate("TaskTechInfo", "Cannot add %1 to the archive.").arg(entry);
                    break;
                }
                out.close();
            } else {
                QFile in(source);
                if (!in.open(QIODevice::ReadOnly)) {
                    failure = QCoreApplication::translate("TaskTechInfo", "Cannot read %1.").arg(source);
                    break;
                }
                if (!out.open(QIODevice::WriteOnly, QuaZipNewInfo(entry, source), nullptr, 0, Z_DEFLATED,
                              Z_DEFAULT_COMPRESSION)) {
                    failure = QCoreApplication::translate("TaskTechInfo", "Cannot add %1 to the archive.").arg(entry);
                    break;
                }
                char buffer[4096];
                for (;;) {
                    const qint64 n = in.read(buffer, sizeof buffer);
                    if (n < 0) {
                        failure = QCoreApplication::translate("TaskTechInfo", "Cannot read %1.").arg(source);
                        break;
                    }
                    if (n == 0)
                        break;
                    if (out.write(buffer, n) != n) {
                        failure = QCoreApplication::translate("TaskTechInfo", "Cannot write %1.")
                                      .arg(QDir::toNativeSeparators(archivePath));
                        break;
                    }
                }
                out.close();
                if (failure.isEmpty() && out.getZipError() != ZIP_OK)
                    failure = QCoreApplication::translate("TaskTechInfo", "Cannot write %1.")
                                  .arg(QDir::toNativeSeparators(archivePath));
            }
            if (failure.isEmpty() && stopAt("ArchiveEntry")) {
                result.interrupted = true;
                failure = QStringLiteral("interrupted");
            }
        }
        if (zip.isOpen()) {
            zip.close();
            if (failure.isEmpty() && zip.getZipError() != ZIP_OK)
                failure = QCoreApplication::translate("TaskTechInfo", "Cannot write %1.")
                              .arg(QDir::toNativeSeparators(archivePath));
        }
    }
    if (!failure.isEmpty()) {
        QFile::remove(partPath);
        if (!result.interrupted)
            result.error = failure;
        return result;
    }
    if (::rename(QFile::encodeName(partPath).constData(), QFile::encodeName(target.absoluteFilePath()).constData())
        != 0) {
        result.error = QCoreApplication::translate("TaskTechInfo", "Cannot write %1: %2")
                           .arg(QDir::toNativeSeparators(archivePath), QString::fromLocal8Bit(strerror(errno)));
        QFile::remove(partPath);
        return result;
    }
    // The archive keeps mkstemp's owner-only mode: it holds logs and the environment.
    result.ok = true;
    return result;
}

} // namespace TechInfoJobs
