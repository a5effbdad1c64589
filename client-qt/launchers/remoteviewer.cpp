#include "launchers/remoteviewer.h"

#include "app/application.h"
#include "broker-api/networkrequest.h"
#include "bus/kestravonbus.h"
#include "core/localization.h"
#include "core/server.h"
#include "core/settings.h"

#include <liblog/log.hpp>
#include <platform/hostname.h>

#include <QDir>
#include <QRegularExpression>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHostInfo>
#include <QScreen>
#include <QSettings>
#include <QTemporaryFile>
#include <QUrl>
#include <QUuid>

#include <memory>

LauncherEnvironment LauncherEnvironment::current()
{
    LauncherEnvironment env;
    const QString language = Settings::instance()->language();
    if (!language.isEmpty() && Localization::instance()->hasLanguage(language))
        env.language = language;
    if (Application *app = Application::instance())
        env.debug = app->hasLogLevel(LOG_DEBUG);
    env.busId = KestravonBUS::busId();
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        env.screenCount = QGuiApplication::screens().size();
    // The VitaminFreeRDP plug-in and the WinNet library are Windows programs
    // of another vendor; neither exists here.
    env.vitaminChannel = false;
    env.winNetLoaded = false;
    env.ignoreSslErrors = NetworkRequest::defaultIgnoreSslErrors();
    env.logFolder = QFileInfo(Application::logFilePath()).absolutePath();
    return env;
}

QString writeTempFile(const QString &fileTemplate, const QByteArray &data)
{
    QTemporaryFile file(fileTemplate);
    if (!file.open())
        return QString();
    // Parameter files may hold secrets: owner only, whatever the umask says.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const qint64 written = file.write(data);
    file.close();
    if (written != data.size() || file.size() != data.size())
        return QString();  // the QTemporaryFile removes it
    file.setAutoRemove(false);
    return file.fileName();
}

QString localComputerName()
{
    char name[256];
    const int rc = platform_fqdn(name, sizeof(name));
    if (rc == 0 && name[0])
        return QString::fromUtf8(name);
    if (rc != 0)
        KSTV_LOG(LOG_WARNING, "GetComputerNameEx failed 0x%08lx\n", static_cast<unsigned long>(-rc));
    return QHostInfo::fromName(QHostInfo::localHostName()).hostName();
}

QString rdpSoundOptions(const QString &defaultValue, bool qovl)
{
    const QString key = Settings::groupGlobal() + QLatin1Char('/')
                        + (qovl ? Settings::keyRDPSoundQOVL() : Settings::keyRDPSound());
    std::unique_ptr<QSettings> store(Settings::openSettingsStore());
    if (!store || !store->contains(key))
        return defaultValue;
    const QString value = store->value(key).toString().trimmed();
    const char *suffix = qovl ? " QOVL" : "";
    KSTV_LOG(LOG_INFO, "RDP%s sound from settings [%s]\n", suffix, value.toUtf8().constData());
    if (value != defaultValue)
        KSTV_LOG(LOG_WARNING, "RDP%s sound changed from [%s] to [%s]\n", suffix, defaultValue.toUtf8().constData(),
                 value.toUtf8().constData());
    return value;
}

namespace {

// Keys keep the characters of FreeRDP's option syntax ("/t", "+fonts",
// "/smartcard-logon:pin"); values keep only what no reader mistakes.
QString encodeQueryPart(const QString &text, const QByteArray &keep)
{
    if (text.isNull())
        return QString();
    if (text.isEmpty())
        return QString::fromLatin1("");
    return QString::fromLatin1(QUrl::toPercentEncoding(text, keep));
}

} // namespace

void addEncodedQueryItem(QUrlQuery &query, const QString &key, const QString &value)
{
    query.addQueryItem(encodeQueryPart(key, QByteArrayLiteral("/:+")), encodeQueryPart(value, QByteArrayLiteral("/:,@*")));
}

void addQueryItemToBoth(QUrlQuery &sent, QUrlQuery &logged, const QString &key, const QString &value)
{
    addEncodedQueryItem(sent, key, value);
    addEncodedQueryItem(logged, key, value);
}

QString maskUrlForLog(const QString &url)
{
    const QString mask = QStringLiteral("*****");
    if (url.isEmpty())
        return url;
    QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme().isEmpty())
        return mask;
    if (!parsed.password().isEmpty())
        parsed.setPassword(mask);
    if (parsed.hasQuery()) {
        QStringList parts;
        const QStringList items = parsed.query(QUrl::FullyEncoded).split(QLatin1Char('&'));
        for (const QString &item : items) {
            const int eq = item.indexOf(QLatin1Char('='));
            parts << (eq < 0 ? item : item.left(eq + 1) + mask);
        }
        parsed.setQuery(parts.join(QLatin1Char('&')), QUrl::StrictMode);
    }
    if (parsed.hasFragment())
        parsed.setFragment(mask);
    return parsed.toString(QUrl::FullyEncoded);
}

QByteArray sealedParameterLine(const QByteArray &token)
{
    return QByteArrayLiteral("kstv_viewer_data=") + token + '\n';
}

QByteArray sealedParameterLogLine()
{
    return QByteArrayLiteral("kstv_viewer_data=*****\n");
}

// --- RemoteViewer -----------------------------------------------------------

RemoteViewer::RemoteViewer() : reconnectionAttempts(Server::defaultReconnectionAttempts) {}

RemoteViewer::~RemoteViewer() = default;

VersionNumber RemoteViewer::version() const
{
    // "--version" lines often name the program first ("pane-viewer 7.0.2"):
    // the version is the first run of dotted digits.
    static const QRegularExpression re(QStringLiteral("(?<![\\w.])\\d+(?:\\.\\d+)*"));
    const QRegularExpressionMatch m = re.match(versionText);
    return VersionNumber::fromString(m.hasMatch() ? m.captured(0) : versionText);
}

TranslatableText RemoteViewer::displayName() const
{
    return TranslatableText::fromString(executableName);
}

bool RemoteViewer::discardParameterFile()
{
    if (parameterFile.isEmpty() || !QFileInfo::exists(parameterFile))
        return true;
    return QFile::remove(parameterFile);
}

bool RemoteViewer::isVersionAtLeast(const QString &threshold) const
{
    return VersionNumber::compare(version().normalized(), VersionNumber::fromString(threshold).normalized()) >= 0;
}

bool RemoteViewer::isApiAtLeast(const QString &threshold) const
{
    return VersionNumber::compare(VersionNumber::fromString(apiVersion).normalized(),
                                  VersionNumber::fromString(threshold).normalized())
           >= 0;
}

void RemoteViewer::noteLine(const QString &line, const QString &logLine)
{
    if (!line.contains(QLatin1Char('\n')) && !line.contains(QLatin1Char('\r')))
        return;
    m_fileLinesSound = false;
    // Only the part before the value: the value may be a secret.
    QString key = logLine.section(QLatin1Char('='), 0, 0);
    key = key.section(QLatin1Char(':'), 0, 0).section(QLatin1Char('\n'), 0, 0).section(QLatin1Char('\r'), 0, 0);
    KSTV_LOG(LOG_ERROR, "%s: value of [%s] holds a line break, the parameter file is not written\n",
             executableName.toUtf8().constData(), key.toUtf8().constData());
}

void RemoteViewer::appendFileLine(const QString &line)
{
    appendFileLine(line, line);
}

void RemoteViewer::appendFileLine(const QString &line, const QString &logLine)
{
    noteLine(line, logLine);
    fileData.append(line.toLocal8Bit());
    fileData.append('\n');
    logFileData.append(logLine.toLocal8Bit());
    logFileData.append('\n');
}

QString RemoteViewer::tempFileTemplate(const QString &suffix) const
{
    return QDir::tempPath() + QDir::separator() + executableName + QStringLiteral("-XXXXXX") + suffix;
}

// --- RemoteViewerConnectionInfo -------------------------------------------

RemoteViewerConnectionInfo::RemoteViewerConnectionInfo() = default;

RemoteViewerConnectionInfo::~RemoteViewerConnectionInfo() = default;

bool RemoteViewerConnectionInfo::isPolicyApplicable(int type) const
{
    bool found = false;
    KestravonRestApi_4_3_0_policies::findValue(connectionInfo.policies, type, apiVersion, &found);
    return found || KestravonRestApi_4_3_0_policies::isSupported(type, apiVersion);
}

QString RemoteViewerConnectionInfo::policyValue(int type, bool *found) const
{
    return KestravonRestApi_4_3_0_policies::findValue(connectionInfo.policies, type, apiVersion, found);
}

void RemoteViewerConnectionInfo::serverId()
{
    if (!serverUuid.isEmpty())
        return;
    serverUuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    KSTV_LOG(LOG_ERROR, "serverId is empty. generated %s\n", serverUuid.toUtf8().constData());
}

void RemoteViewerConnectionInfo::setConnectionInfo(const KestravonRestApi_4_0_0_connectionInfo &info,
                                                   const QString &version)
{
    // Member by member: the base part, then the connection's own keys.
    connectionInfo.policies = info.policies;
    connectionInfo.agent = info.agent;
    connectionInfo.ssa = info.ssa;
    connectionInfo.suid = info.suid;
    connectionInfo.uizr = info.uizr;
    connectionInfo.service = info.service;
    connectionInfo.reconnectToken = info.reconnectToken;
    connectionInfo.auth = info.auth;
    connectionInfo.transport_data = info.transport_data;
    connectionInfo.user = info.user;
    connectionInfo.host = info.host;
    connectionInfo.port = info.port;
    connectionInfo.proxy = info.proxy;
    connectionInfo.proxy_expired_at = info.proxy_expired_at;
    connectionInfo.transport = info.transport;
    connectionInfo.transportParams = info.transportParams;
    connectionInfo.ticket = info.ticket;
    apiVersion = version;
}
