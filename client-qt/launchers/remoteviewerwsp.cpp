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

    const LauncherEnvironment env = LauncherEnvironment::current();
    quint16 found = 0;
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
    appendFileLine(QStringLiteral("listen = %1:%2").arg(listenHost).arg(listenPort));
    appendFileLine(QStringLiteral("proxy = ") + proxyUrl);
    appendFileLine(QStringLiteral("ssl-verify = ") + (env.ignoreSslErrors ? QStringLiteral("0") : QStringLiteral("1")));
    if (!gusid.isEmpty())
        appendFileLine(QStringLiteral("GUSID = ") + gusid);
    if (!ursi.isEmpty())
        appendFileLine(QStringLiteral("URSI = ") + ursi);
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
