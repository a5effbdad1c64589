#include "launchers/remoteviewerfromscript.h"

#include <liblog/log.hpp>

#include <QDir>
#include <QRegularExpression>

RemoteViewerFromScript *RemoteViewerFromScript::create(const QString &executableName, const QByteArray &fileData)
{
    auto *viewer = new RemoteViewerFromScript;
    viewer->executableName = executableName;
    viewer->fileData = fileData;
    return viewer;
}

QByteArray RemoteViewerFromScript::maskedFileData(const QByteArray &data)
{
    const int zero = data.indexOf('\0');
    return maskedText(QString::fromLocal8Bit(zero < 0 ? data : data.left(zero))).toLocal8Bit();
}

QString RemoteViewerFromScript::maskedText(QString text)
{
    static const QRegularExpression password(QStringLiteral("password=.+"));
    static const QRegularExpression secretKey(
        QStringLiteral("^([ \\t]*[\\w.-]*(?:password|ticket|token|cookie|scrambler|secret)[\\w.-]*[ \\t]*=).+$"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::MultilineOption);
    text.replace(password, QStringLiteral("password=*****"));
    text.replace(secretKey, QStringLiteral("\\1*****"));
    return text;
}

bool RemoteViewerFromScript::prepare()
{
    if (prepared)
        return true;
    // The executable name comes from the broker: it names the file, so it
    // must not lead out of the temporary folder.
    QString base = executableName.section(QLatin1Char('/'), -1).section(QLatin1Char('\\'), -1);
    if (base.isEmpty() || base == QLatin1String(".") || base == QLatin1String(".."))
        base = QStringLiteral("viewer");
    const QString path = writeTempFile(QDir::tempPath() + QDir::separator() + base + QStringLiteral("-XXXXXX.vv"),
                                       fileData);
    if (path.isEmpty()) {
        KSTV_LOG(LOG_ERROR, "The script's parameter file could not be written in %s\n",
                 QDir::tempPath().toUtf8().constData());
        return false;
    }
    parameterFile = path;
    logFileData = maskedFileData(fileData);
    arguments << QDir::toNativeSeparators(path);
    logArguments = arguments;
    prepared = true;
    return true;
}
