#include "launchers/remoteviewerwsp.h"

#include "launchers/viewernames.h"

#include <liblog/log.hpp>

#include <QDir>
#include <QHostAddress>
#include <QHostInfo>
#include <QTcpServer>

RemoteViewerWSP::RemoteViewerWSP()
{
    executableName = ViewerNames::proxy();
    listenHost = QStringLiteral("127.0.0.1");
    listenPort = 0;
}

bool RemoteViewerWSP::prepare()
{
    if (prepared)
        return true;

    const LauncherEnvironment &env = environment;
    quint16 found = 0;
    // "[::1]" as some write it in settings: the brackets belong to "host:port" only.
    if (listenHost.startsWith(QLatin1Char('[')) && listenHost.endsWith(QLatin1Char(']')))
        listenHost = listenHost.mid(1, listenHost.size() - 2);
    QHostAddress address(listenHost);
    if (address.isNull())
        address = QHostInfo::fromName(listenHost).addresses().value(0);
    for (int port = firstPort; port <= lastPort && !found; ++port) {
        QTcpServer server;
        const bool ok = address.isNull() ? false : server.listen(address, quint16(port));
        if (ok) {
            found = quint16(port);
            server.close();
        }
    }
    if (!found) {
        KSTV_LOG(LOG_ERROR, "No free port from %d to %d on [%s]\n", int(firstPort), int(lastPort),
                 listenHost.toUtf8().constData());
        return false;
    }
    listenPort = found;

    fileData.clear();
    logFileData.clear();
    appendFileLine(QStringLiteral("[section_1]"));
    appendFileLine(QStringLiteral("listen = ") + hostAndPort(listenHost, listenPort));
    // The log copy masks the gateway's token and the session ids, as the proxy's own log does.
    appendFileLine(QStringLiteral("proxy = ") + proxyUrl, QStringLiteral("proxy = ") + maskUrlForLog(proxyUrl));
    appendFileLine(QStringLiteral("ssl-verify = ") + (env.ignoreSslErrors ? QStringLiteral("0") : QStringLiteral("1")));
    if (!gusid.isEmpty())
        appendFileLine(QStringLiteral("GUSID = ") + gusid, QStringLiteral("GUSID = *****"));
    if (!ursi.isEmpty())
        appendFileLine(QStringLiteral("URSI = ") + ursi, QStringLiteral("URSI = *****"));
    if (!fileLinesSound()) {
        fileData.clear();
        logFileData.clear();
        return false;
    }

    const QString path = writeTempFile(tempFileTemplate(QStringLiteral(".ini")), fileData);
    if (path.isEmpty()) {
        KSTV_LOG(LOG_ERROR, "The proxy configuration could not be written in %s\n",
                 QDir::tempPath().toUtf8().constData());
        return false;
    }
    parameterFile = path;
    if (env.debug)
        arguments << QStringLiteral("--debug");
    arguments << QStringLiteral("-c") << QDir::toNativeSeparators(path);
    logArguments = arguments;
    prepared = true;
    return true;
}

QString RemoteViewerWSP::viewerHost() const
{
    QString host = listenHost;
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    const QHostAddress address(host);
    if (address == QHostAddress::AnyIPv4 || host.isEmpty())
        return QStringLiteral("127.0.0.1");
    if (address == QHostAddress::AnyIPv6)
        return QStringLiteral("::1");
    return host;
}

QString RemoteViewerWSP::hostAndPort(const QString &host, quint16 port)
{
    const bool v6 = host.contains(QLatin1Char(':'));
    return (v6 ? QLatin1Char('[') + host + QLatin1Char(']') : host) + QLatin1Char(':') + QString::number(port);
}
