#include "launchers/remoteviewerkestravonspice.h"

#include "broker-api/kestravonrestapi.h"
#include "core/settings.h"
#include "core/workplace.h"
#include "launchers/paramscipher.h"
#include "launchers/viewernames.h"

#include <liblog/log.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QUrl>

using Policy = KestravonRestApi_4_3_0_policies;

RemoteViewerKestravonSPICE::RemoteViewerKestravonSPICE()
{
    executableName = ViewerNames::ownViewer();
    readFileVersion = true;
    versionArguments = QStringList{QStringLiteral("--version")};
}

RemoteViewerKestravonSPICE *RemoteViewerKestravonSPICE::create(const KestravonRestApi_4_0_0_connectionInfo &info,
                                                               const QString &apiVersion)
{
    auto *viewer = new RemoteViewerKestravonSPICE;
    viewer->setConnectionInfo(info, apiVersion);
    return viewer;
}

TranslatableText RemoteViewerKestravonSPICE::displayName() const
{
    return TranslatableText("RemoteViewerKestravonSPICE",
                            QT_TRANSLATE_NOOP("RemoteViewerKestravonSPICE", "Kestravon Viewer"));
}

bool RemoteViewerKestravonSPICE::prepare()
{
    if (prepared)
        return true;

    const LauncherEnvironment &env = environment;
    const KestravonRestApi_4_0_0_transportParams &tp = connectionInfo.transportParams;
    auto atLeast = [this](const char *threshold) { return isVersionAtLeast(QString::fromLatin1(threshold)); };
    auto applies = [this](int type) { return isPolicyApplicable(type); };
    auto norm = [this](int type) { return policyNorm(type); };
    auto trim = [this](int type) { return policyTrim(type); };
    auto enc = [this](const QString &text) {
        serverId();
        return Settings::encryptPassword(text, Settings::serverKeyText(serverUuid));
    };
    auto line = [this](const QString &key, const QString &value) { appendFileLine(key + value); };
    auto secretLine = [this](const QString &key, const QString &value) {
        appendFileLine(key + value, key + QStringLiteral("*****"));
    };
    const bool orva = KestravonRestApi::transportType(connectionInfo.transport) == KestravonRestApi::ORVATransport
                      && isApiAtLeast(QStringLiteral("5.1"));

    fileData.clear();
    logFileData.clear();

    // [virt-viewer]
    appendFileLine(QStringLiteral("[virt-viewer]"));
    appendFileLine(orva ? QStringLiteral("type=orva") : QStringLiteral("type=spice"));
    line(QStringLiteral("host="), connectionInfo.host);
    line(QStringLiteral("port="), connectionInfo.port);
    if (tp.connectionPassword.isEmpty())
        appendFileLine(QStringLiteral("password="));
    else
        secretLine(QStringLiteral("password="), tp.connectionPassword);
    line(QStringLiteral("tls-port="), QString::number(tp.tlsPort));
    line(QStringLiteral("fullscreen="), trim(Policy::FullScreenPolicy));
    appendFileLine(QStringLiteral("title=Virtual Desktop:%d - Press SHIFT+F12 to Release Cursor"));
    appendFileLine(QStringLiteral("enable-smartcard=0"));
    appendFileLine(QStringLiteral("enable-usb-autoshare=1"));
    appendFileLine(QStringLiteral("delete-this-file=1"));
    appendFileLine(QStringLiteral("usb-filter=-1,-1,-1,-1,1"));
    appendFileLine(QStringLiteral("tls-ciphers=DEFAULT"));
    line(QStringLiteral("host-subject="), tp.hostSubject);
    line(QStringLiteral("ca="), tp.serverCertificate);
    appendFileLine(QStringLiteral("toggle-fullscreen=shift+f11"));
    appendFileLine(QStringLiteral("release-cursor=shift+f12"));
    appendFileLine(QStringLiteral("secure-attention=ctrl+alt+end"));
    if (!tp.secureChannels.isEmpty())
        line(QStringLiteral("secure-channels="), tp.secureChannels);
    if (!connectionInfo.proxy.isEmpty())
        appendFileLine(QStringLiteral("proxy=") + connectionInfo.proxy,
                       QStringLiteral("proxy=") + maskUrlForLog(connectionInfo.proxy));
    appendFileLine(QString());

    // [kestravon]
    appendFileLine(QStringLiteral("[kestravon]"));
    if (atLeast("1.10")) {
        serverId();
        line(QStringLiteral("server-id="), serverUuid);
    }
    const bool ownCredentials = orva && !userName.isEmpty() && !kerberos && smartcardName.isEmpty();
    if (ownCredentials) {
        appendFileLine(QStringLiteral("username=%1").arg(userName));
        if (!password.isEmpty())
            secretLine(QStringLiteral("password="), enc(password));
        if (applies(Policy::SSOEnabledPolicy) && trim(Policy::SSOEnabledPolicy) == QLatin1String("1")) {
            appendFileLine(QStringLiteral("credentials-username=%1").arg(userName));
            if (!password.isEmpty())
                secretLine(QStringLiteral("credentials-password="), enc(password));
            if (!tp.domain.isEmpty())
                appendFileLine(QStringLiteral("credentials-domain=%1").arg(tp.domain));
        }
    }
    if (!connectionInfo.reconnectToken.isEmpty() && atLeast("6.1")) {
        secretLine(QStringLiteral("reconnectToken="), enc(connectionInfo.reconnectToken));
        line(QStringLiteral("reconnectUrl="),
             KestravonRestApi(apiVersion).url(QUrl(serverUrl), KestravonRestApi::EndpointId::Reconnect).toString());
    }
    if (!connectionInfo.proxy.isEmpty())
        appendFileLine(QStringLiteral("proxy=") + connectionInfo.proxy,
                       QStringLiteral("proxy=") + maskUrlForLog(connectionInfo.proxy));
    line(QStringLiteral("ssl-verify="), env.ignoreSslErrors ? QStringLiteral("0") : QStringLiteral("1"));
    line(QStringLiteral("enable-clipboard="), trim(Policy::ClipboardEnabledPolicy));
    line(QStringLiteral("enable-filecopy="), trim(Policy::ClientFileCopyEnabledPolicy));
    line(QStringLiteral("enable-camera="), trim(Policy::ClientCameraRedirectEnabledPolicy));
    line(QStringLiteral("camera-resolutions="), trim(Policy::ClientCameraAllowedResolutionsPolicy));
    const QString pcsc = trim(Policy::ClientSmartCardRedirectEnabledPolicy);
    line(QStringLiteral("enable-pcsc="), pcsc);
    if (pcsc == QLatin1String("1") && !smartcardName.isEmpty())
        line(QStringLiteral("pcsc-auto-connect-filter=name:"), smartcardName);
    QString printer = QStringLiteral("2");
    if (applies(Policy::PrinterRedirectPolicy)) {
        const QString value = norm(Policy::PrinterRedirectPolicy);
        printer = value == QLatin1String("all")           ? QStringLiteral("1")
                  : value == QLatin1String("user_select") ? QStringLiteral("2")
                                                          : QStringLiteral("0");
    }
    line(QStringLiteral("enable-printer="), printer);
    if (applies(Policy::DirectoryRedirectPolicy)) {
        const QString value = norm(Policy::DirectoryRedirectPolicy);
        if (value == QLatin1String("enabled")) {
            appendFileLine(QStringLiteral("enable-drives=1"));
            if (applies(Policy::UserHomeDirectoryRedirectPolicy)
                && norm(Policy::UserHomeDirectoryRedirectPolicy) == QLatin1String("enabled"))
                appendFileLine(QStringLiteral("share-home-drive=1"));
        } else if (value == QLatin1String("disabled")) {
            appendFileLine(QStringLiteral("enable-drives=0"));
        }
    }
    if (atLeast("1.10")) {
        if (applies(Policy::MultipleMonitorsPolicy)) {
            const QString value = norm(Policy::MultipleMonitorsPolicy);
            if (value == QLatin1String("1") || value == QLatin1String("0"))
                line(QStringLiteral("enable-multimon="), value);
        }
        if (applies(Policy::LimitSizeInformationClipboardPolicy))
            line(QStringLiteral("clipboard-size-limit="), norm(Policy::LimitSizeInformationClipboardPolicy));
        if (applies(Policy::LimitAllowedFormatsClipboardPolicy))
            line(QStringLiteral("clipboard-filter-restrict="), norm(Policy::LimitAllowedFormatsClipboardPolicy));
        if (applies(Policy::AllowedFormatsClipboardPolicy))
            line(QStringLiteral("clipboard-filter="), norm(Policy::AllowedFormatsClipboardPolicy));
        if (applies(Policy::USBRedirectionFilterPolicy)) {
            const QString value = norm(Policy::USBRedirectionFilterPolicy);
            if (value == QLatin1String("0")) {
                appendFileLine(QStringLiteral("enable-usb=0"));
                appendFileLine(QStringLiteral("usb-filter=-1,-1,-1,-1,0"));
            } else if (value == QLatin1String("1")) {
                appendFileLine(QStringLiteral("enable-usb=1"));
                appendFileLine(QStringLiteral("usb-filter=-1,-1,-1,-1,1"));
            } else {
                appendFileLine(QStringLiteral("enable-usb=1"));
                line(QStringLiteral("usb-filter="), value);
            }
        }
    }
    if (applies(Policy::FileTransferBandwithLimitPolicy)) {
        const QString value = norm(Policy::FileTransferBandwithLimitPolicy);
        if (value != QLatin1String("0")) {
            KSTV_LOG(LOG_INFO, "Set filecopy-bandwidth = %s\n", value.toUtf8().constData());
            appendFileLine(QStringLiteral("filecopy-bandwidth=%1").arg(value));
        }
    }
    if (applies(Policy::VideoBandwithLimitPolicy)) {
        const QString value = norm(Policy::VideoBandwithLimitPolicy);
        if (value != QLatin1String("0")) {
            KSTV_LOG(LOG_INFO, "Set display-bandwidth = %s\n", value.toUtf8().constData());
            appendFileLine(QStringLiteral("display-bandwidth=%1").arg(value));
        }
    }
    if (orva && applies(Policy::TimeZoneRedirectionPolicy))
        line(QStringLiteral("timeZoneRedirection="),
             trim(Policy::TimeZoneRedirectionPolicy) == QLatin1String("1") ? QStringLiteral("1") : QStringLiteral("0"));
    if (applies(Policy::SessionOnLockPolicy))
        line(QStringLiteral("sessionOnLockPolicy="),
             trim(Policy::SessionOnLockPolicy) == QLatin1String("1") ? QStringLiteral("1") : QStringLiteral("0"));
    if (tp.udp_port >= 0)
        line(QStringLiteral("udp_port="), QString::number(tp.udp_port));
    if (!tp.cli.isEmpty())
        line(QStringLiteral("cli="), tp.cli);
    if (!gusid.isEmpty())
        secretLine(QStringLiteral("GUSID="), gusid);
    if (!ursi.isEmpty())
        secretLine(QStringLiteral("URSI="), ursi);
    if (atLeast("1.11") && !workplaceName.isEmpty())
        line(QStringLiteral("monitors-profile=b64:"), QString::fromLatin1(workplaceName.toUtf8().toBase64()));
    if (!env.busId.isEmpty())
        line(QStringLiteral("kstvBusId="), env.busId);
    if (!serverUrl.isEmpty())
        line(QStringLiteral("serverUrl="), serverUrl);
    if (!workplaceId.isEmpty())
        line(QStringLiteral("workplaceID="), workplaceId);
    if (!workplaceName.isEmpty())
        line(QStringLiteral("workplaceName="), workplaceName);
    if (!userName.isEmpty())
        line(QStringLiteral("connectedUser="), userName);
    if (!transportId.isEmpty())
        line(QStringLiteral("transportID="), transportId);
    if (!transportName.isEmpty())
        line(QStringLiteral("transportName="), transportName);
    if (!workplaceName.isEmpty())
        line(QStringLiteral("window_title="), workplaceName);
    if (!Workplace::checkedHelpUrl(helpUrl).isEmpty())
        line(QStringLiteral("supportUrl="), helpUrl);
    if (atLeast("6.1"))
        line(QStringLiteral("reconnectionAttempts="), QString::number(reconnectionAttempts));
    line(QStringLiteral("kerberosAuth="), kerberos ? QStringLiteral("1") : QStringLiteral("0"));
    for (const KestravonRestApi_orva_channel &channel : tp.orva_channels)
        appendFileLine(QStringLiteral("orva_channels\\%1\\orva_priority=%2")
                           .arg(channel.channel_name, QString::number(channel.orva_priority)));

    if (!fileLinesSound()) {
        fileData.clear();
        logFileData.clear();
        return false;
    }

    QString extension = QStringLiteral("vv");
    if (atLeast("7.0")) {
        const QByteArray token = ParamsCipher::encrypt(fileData);
        if (token.isEmpty()) {
            KSTV_LOG(LOG_ERROR, "The viewer parameters could not be sealed\n");
            return false;
        }
        unencryptedFileData = logFileData;
        fileData = sealedParameterLine(token);
        logFileData = sealedParameterLogLine();  // the token carries its own key
        extension = QStringLiteral("kvd");
    }

    const QString path = writeTempFile(tempFileTemplate(QStringLiteral(".") + extension), fileData);
    if (path.isEmpty()) {
        KSTV_LOG(LOG_ERROR, "The viewer parameter file could not be written in %s\n",
                 QDir::tempPath().toUtf8().constData());
        return false;
    }
    parameterFile = path;

    arguments << QDir::toNativeSeparators(path);
    if (atLeast("1.9") && !env.language.isEmpty())
        arguments << QStringLiteral("--lang=%1").arg(env.language);
    if (env.debug)
        arguments << QStringLiteral("--debug");
    logArguments = arguments;
    prepared = true;
    return true;
}
