#include "launchers/remoteviewerloudplay.h"

#include "broker-api/jsongadget.h"
#include "core/compressor.h"
#include "launchers/viewernames.h"

#include <liblog/log.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>

RemoteViewerLoudplay::RemoteViewerLoudplay()
{
    executableName = ViewerNames::loudplay();
}

RemoteViewerLoudplay *RemoteViewerLoudplay::create(const KestravonRestApi_4_0_0_connectionInfo &info,
                                                   const QString &apiVersion)
{
    auto *viewer = new RemoteViewerLoudplay;
    viewer->setConnectionInfo(info, apiVersion);
    return viewer;
}

TranslatableText RemoteViewerLoudplay::displayName() const
{
    return TranslatableText("RemoteViewerLoudplay", QT_TRANSLATE_NOOP("RemoteViewerLoudplay", "Loudplay Client"));
}

QStringList RemoteViewerLoudplay::secretKeys()
{
    return {QStringLiteral("password"), QStringLiteral("token"), QStringLiteral("access_token"),
            QStringLiteral("ticket"), QStringLiteral("secret")};
}

bool RemoteViewerLoudplay::prepare()
{
    if (prepared)
        return true;

    const LauncherEnvironment &env = environment;
    const QByteArray packed = QByteArray::fromBase64(connectionInfo.transportParams.configFile.toLocal8Bit());
    QByteArray content = Compressor::decompress(packed);
    if (content.isEmpty()) {
        KSTV_LOG(LOG_ERROR, "Loudplay config - cannot be unpacked (%d bytes of Base64 text)\n",
                 int(connectionInfo.transportParams.configFile.size()));
        return false;
    }

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(content, &error);
    if (error.error != QJsonParseError::NoError) {
        KSTV_LOG(LOG_ERROR, "Loudplay config - parse error: %s\n", error.errorString().toUtf8().constData());
    } else {
        QJsonObject map = document.object();  // a top level that is not an object gives an empty one
        const QString key = QStringLiteral("log_path");
        const bool present = map.contains(key);
        const QString old = map.value(key).toVariant().toString();
        const QString path = QDir::toNativeSeparators(env.logFolder + QStringLiteral("/Loudplay_Client.log"));
        map.insert(key, path);
        if (present)
            KSTV_LOG(LOG_INFO, "Loudplay config - \"%s\" changed from \"%s\" to \"%s\"\n", "log_path",
                     old.toUtf8().constData(), path.toUtf8().constData());
        else
            KSTV_LOG(LOG_WARNING, "Loudplay config - \"%s\" is not found, set \"%s\"\n", "log_path",
                     path.toUtf8().constData());
        content = QJsonDocument(map).toJson(QJsonDocument::Compact);
    }
    fileData = content;
    logFileData = JsonGadget::maskJsonValues(QString::fromUtf8(content), secretKeys(), QStringLiteral("*****")).toUtf8();

    const QString path = writeTempFile(tempFileTemplate(QStringLiteral(".cfg")), fileData);
    if (path.isEmpty()) {
        KSTV_LOG(LOG_ERROR, "The Loudplay configuration could not be written in %s\n",
                 QDir::tempPath().toUtf8().constData());
        return false;
    }
    parameterFile = path;
    arguments << QDir::toNativeSeparators(path);
    logArguments = arguments;
    prepared = true;
    return true;
}
