#include "launchers/remoteviewerkestravonrdp.h"

#include "broker-api/kestravonrestapi.h"
#include "core/settings.h"
#include "core/workplace.h"
#include "launchers/paramscipher.h"
#include "launchers/viewernames.h"

#include <liblog/log.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QUrl>
#include <QUrlQuery>

using Policy = KestravonRestApi_4_3_0_policies;

RemoteViewerKestravonRDP::RemoteViewerKestravonRDP()
{
    executableName = ViewerNames::ownViewer();
    readFileVersion = true;
    versionArguments = QStringList{QStringLiteral("--version")};
}

RemoteViewerKestravonRDP *RemoteViewerKestravonRDP::create(const KestravonRestApi_4_0_0_connectionInfo &info,
                                                           const QString &apiVersion)
{
    auto *viewer = new RemoteViewerKestravonRDP;
    viewer->setConnectionInfo(info, apiVersion);
    return viewer;
}

TranslatableText RemoteViewerKestravonRDP::displayName() const
{
    return TranslatableText("RemoteViewerKestravonRDP",
                            QT_TRANSLATE_NOOP("RemoteViewerKestravonRDP", "Kestravon Viewer"));
}

bool RemoteViewerKestravonRDP::prepare()
{
    if (prepared)
        return true;

    const LauncherEnvironment &env = environment;
    const KestravonRestApi_4_0_0_transportParams &tp = connectionInfo.transportParams;
    const bool qovl = connectionInfo.isQovlTransport();
    const bool rds = connectionInfo.isRdsTransport();
    const bool known = !versionText.isEmpty();
    auto atLeast = [this](const char *threshold) { return isVersionAtLeast(QString::fromLatin1(threshold)); };
    const bool legacy = !atLeast("1.9");
    const bool sealed = atLeast("7.0");
    auto applies = [this](int type) { return isPolicyApplicable(type); };
    auto norm = [this](int type) { return policyNorm(type); };
    const QString empty = QString::fromLatin1("");  // "key=" (a null value writes the bare key)
    const QString mask = QStringLiteral("*****");

    QUrl url;
    url.setScheme(QStringLiteral("rdp"));
    if (!tp.username.isEmpty())
        url.setUserName(tp.username, QUrl::DecodedMode);
    if (!connectionInfo.host.isEmpty()) {
        url.setHost(connectionInfo.host, QUrl::DecodedMode);
        if (!connectionInfo.port.isEmpty())
            url.setPort(connectionInfo.port.toInt());
    }
    QString urlPassword;
    QUrlQuery q;
    QUrlQuery lq;
    auto both = [&](const QString &key, const QString &value) { addQueryItemToBoth(q, lq, key, value); };
    auto secretItem = [&](const QString &key, const QString &value) {
        addEncodedQueryItem(q, key, value);
        addEncodedQueryItem(lq, key, mask);
    };
    auto enc = [this](const QString &text) {
        serverId();
        return Settings::encryptPassword(text, Settings::serverKeyText(serverUuid));
    };
    bool secretsDropped = false;

    // 1-3
    if (known && atLeast("1.8")) {
        serverId();
        both(QStringLiteral("server_id"), serverUuid);
    }
    if (!connectionInfo.reconnectToken.isEmpty() && atLeast("6.1")) {
        if (sealed)
            secretItem(QStringLiteral("reconnectToken"), enc(connectionInfo.reconnectToken));
        else
            secretsDropped = true;
        const QUrl reconnect = KestravonRestApi(apiVersion).url(QUrl(serverUrl), KestravonRestApi::EndpointId::Reconnect);
        both(QStringLiteral("reconnectUrl"), reconnect.toString(QUrl::PrettyDecoded));
    }

    // 4-5
    if (kerberos) {
        if (legacy)
            KSTV_LOG(LOG_WARNING, "Kerberos authentication isn't supported in freerdp version 2\n");
        if (!atLeast("6.1"))
            KSTV_LOG(LOG_WARNING, "+remoteGuard needed but not supported\n");
        if (!legacy) {
            both(QStringLiteral("/auth-pkg-list"), QStringLiteral("kerberos"));
            if (atLeast("6.1"))
                both(QStringLiteral("+remoteGuard"), empty);
        }
    }

    // 6: credentials
    QString secret;
    bool smartcardRule = false;
    if (!connectionInfo.ssa.transport_token.isEmpty())
        secret = connectionInfo.ssa.transport_token;
    else if (smartcardName.isEmpty())
        secret = tp.password;
    else
        smartcardRule = true;
    if (!smartcardRule) {
        if (!secret.isEmpty() && !(kerberos && atLeast("6.1"))) {
            if (!sealed)
                secretsDropped = true;
            else if (known && atLeast("1.8"))
                secretItem(QStringLiteral("pwd"), enc(secret));
            else
                urlPassword = secret;
        }
    } else {
        bool allowed = false;
        if (applies(Policy::ClientSmartCardRedirectEnabledPolicy) && isApiAtLeast(QStringLiteral("5.1")))
            allowed = norm(Policy::ClientSmartCardRedirectEnabledPolicy) == QLatin1String("1");
        else
            allowed = tp.redirectSmartcards && !tp.smartcardString.isEmpty();
        if (!allowed) {
            KSTV_LOG(LOG_WARNING, "%s\n", "Smartcard redirection disabled by policy, RDP smartcard logon unavailable");
        } else if (legacy) {
            both(QStringLiteral("/smartcard-logon"), QString());
            both(QStringLiteral("+password-is-pin"), QString());
            if (sealed)
                secretItem(QStringLiteral("pwd"), enc(pin));
            else if (!pin.isEmpty())
                secretsDropped = true;
        } else if (sealed) {
            secretItem(QStringLiteral("/smartcard-logon:pin"), atLeast("6.1") ? enc(pin) : pin);
        } else {
            both(QStringLiteral("/smartcard-logon"), QString());
            if (!pin.isEmpty())
                secretsDropped = true;
        }
    }
    if (secretsDropped)
        KSTV_LOG(LOG_WARNING, "Viewer %s takes its parameters unsealed: credentials are not passed\n",
                 versionText.toUtf8().constData());

    // 7
    bool securityByPolicy = false;
    if (applies(Policy::RDPNetSecurityPolicy)) {
        securityByPolicy = true;
        const QString value = norm(Policy::RDPNetSecurityPolicy);
        if (value == QLatin1String("tls") || value == QLatin1String("rdp") || value == QLatin1String("nla")) {
            both(QStringLiteral("/sec"), value);
            if (kerberos && value == QLatin1String("tls"))
                KSTV_LOG(LOG_WARNING, "Kerberos authentication isn't supported for /sec:tls\n");
            if (kerberos && value == QLatin1String("rdp"))
                KSTV_LOG(LOG_WARNING, "Kerberos authentication isn't supported for /sec:rdp\n");
        } else if (kerberos) {
            both(QStringLiteral("/sec"), QStringLiteral("nla"));
        } else if (qovl) {
            both(QStringLiteral("/sec"), QStringLiteral("tls"));
        }
    }

    // 8-10
    if (applies(Policy::ClipboardEnabledPolicy))
        both(QStringLiteral("clipboard"), policyTrim(Policy::ClipboardEnabledPolicy));
    else
        both(QStringLiteral("/clipboard"), empty);
    both(QStringLiteral("/t"), workplaceName.isEmpty() ? QStringLiteral("VDI-Connection") : workplaceName);
    // The certificate is checked unless the user chose to ignore certificate errors.
    if (legacy)
        both(env.ignoreSslErrors ? QStringLiteral("/cert-ignore") : QStringLiteral("/cert-deny"), empty);
    else
        both(QStringLiteral("/cert"), env.ignoreSslErrors ? QStringLiteral("ignore") : QStringLiteral("deny"));

    // 11
    if (applies(Policy::ClientSmartCardRedirectEnabledPolicy) && isApiAtLeast(QStringLiteral("5.1"))) {
        if (norm(Policy::ClientSmartCardRedirectEnabledPolicy) == QLatin1String("1"))
            both(QStringLiteral("/smartcard"), empty);
    } else if (tp.redirectSmartcards && !tp.smartcardString.isEmpty()) {
        both(QStringLiteral("/smartcard"), tp.smartcardString);
    }

    // 12
    const bool sound = applies(Policy::SoundRedirectionPolicy)
                           ? norm(Policy::SoundRedirectionPolicy) == QLatin1String("1")
                           : tp.redirectAudio;
    if (sound) {
        QString options = rdpSoundOptions(QString(), qovl);
        both(QStringLiteral("/sound"), options.isEmpty() ? empty : options);
        both(QStringLiteral("/microphone"), empty);
    }

    // 13
    if (applies(Policy::DirectoryRedirectPolicy)) {
        const QString value = norm(Policy::DirectoryRedirectPolicy);
        if (value == QLatin1String("enabled")) {
            if (!atLeast("1.10")) {
                both(QStringLiteral("/drive"), QStringLiteral("media,/media"));
                both(QStringLiteral("/home-drive"), empty);
            } else {
                both(QStringLiteral("enable-drives"), QStringLiteral("1"));
                if (applies(Policy::UserHomeDirectoryRedirectPolicy)
                    && norm(Policy::UserHomeDirectoryRedirectPolicy) == QLatin1String("enabled"))
                    both(QStringLiteral("+home-drive"), empty);
            }
        } else if (value == QLatin1String("disabled")) {
            both(QStringLiteral("enable-drives"), QStringLiteral("0"));
        }
    } else if (tp.redirectDrives) {
        both(QStringLiteral("/drive"), QStringLiteral("media,/media"));
        both(QStringLiteral("/home-drive"), empty);
    }
    if (tp.redirectSerials)
        KSTV_LOG(LOG_ERROR, "%s\n", "!!! NOT IMPLEMENTED !!! : redirectSerials == true");

    // 14
    if (applies(Policy::PrinterRedirectPolicy)) {
        const QString value = norm(Policy::PrinterRedirectPolicy);
        if (value == QLatin1String("all") || value == QLatin1String("user_select")) {
            if (legacy)
                both(QStringLiteral("/printer"), empty);
            else
                both(QStringLiteral("enable-printer"), value == QLatin1String("all") ? QStringLiteral("1")
                                                                                      : QStringLiteral("2"));
        } else if (!legacy) {
            both(QStringLiteral("enable-printer"), QStringLiteral("0"));
        }
    } else if (tp.redirectPrinters) {
        if (connectionInfo.isRdpTransport() && !tp.printerString.isEmpty())
            both(QStringLiteral("/printer"), tp.printerString);
        if (rds || qovl) {
            if (tp.redirectAllPrinters)
                both(QStringLiteral("/printer"), empty);
            else
                KSTV_LOG(LOG_ERROR, "%s\n", "!!! NOT IMPLEMENTED !!! : redirectAllPrinters == false");
        }
    }

    // 15
    if (applies(Policy::CompressionPolicy)) {
        const QString value = norm(Policy::CompressionPolicy);
        if (value == QLatin1String("enabled")) {
            both(QStringLiteral("+compression"), empty);
            if (applies(Policy::CompressionLevelPolicy)) {
                const QString level = norm(Policy::CompressionLevelPolicy);
                if (level == QLatin1String("0") || level == QLatin1String("1") || level == QLatin1String("2"))
                    both(QStringLiteral("/compression-level"), level);
            }
        } else if (value == QLatin1String("disabled")) {
            both(QStringLiteral("-compression"), empty);
        }
    } else if (tp.compression) {
        both(QStringLiteral("/compression-level"), QStringLiteral("1"));
    }

    // 16
    auto themes = [&](bool on) {
        both(on ? QStringLiteral("+themes") : QStringLiteral("-themes"), empty);
        both(on ? QStringLiteral("+wallpaper") : QStringLiteral("-wallpaper"), empty);
    };
    if (applies(Policy::WallpaperShowPolicy)) {
        const QString value = norm(Policy::WallpaperShowPolicy);
        if (value == QLatin1String("disabled"))
            themes(false);
        else if (value == QLatin1String("enabled"))
            themes(true);
    } else if (applies(Policy::DenyWallpaperShowPolicy)) {
        const QString value = norm(Policy::DenyWallpaperShowPolicy);
        if (value == QLatin1String("enabled"))
            themes(false);
        else if (value == QLatin1String("disabled"))
            themes(true);
    } else if (tp.showWallpaper) {
        themes(true);
    }

    // 17
    if (applies(Policy::MultipleMonitorsPolicy)) {
        QString value = norm(Policy::MultipleMonitorsPolicy);
        if (env.screenCount < 2 && value == QLatin1String("1")) {
            KSTV_LOG(LOG_INFO, "Disable MultipleMonitorsPolicy\n");
            value = QStringLiteral("0");
        }
        if (value == QLatin1String("1")) {
            if (!atLeast("1.10"))
                both(QStringLiteral("/multimon"), empty);
            else
                both(QStringLiteral("enable-multimon"), QStringLiteral("1"));
        } else if (value == QLatin1String("0") && atLeast("1.10")) {
            both(QStringLiteral("enable-multimon"), QStringLiteral("0"));
        }
    } else if (tp.multimon) {
        if (env.screenCount < 2)
            KSTV_LOG(LOG_INFO, "Disable /multimon\n");
        else
            both(QStringLiteral("/multimon"), empty);
    }

    // 18-20
    if (tp.fullScreen)
        both(QStringLiteral("/f"), empty);
    if (!tp.width.isEmpty() && tp.width.toInt() != -1)
        both(QStringLiteral("/w"), tp.width);
    if (!tp.height.isEmpty() && tp.height.toInt() != -1)
        both(QStringLiteral("/h"), tp.height);
    if (!workplaceName.isEmpty() && atLeast("1.11"))
        both(QStringLiteral("monitors_profile"),
             QStringLiteral("b64:") + QString::fromLatin1(workplaceName.toUtf8().toBase64()));

    // 21-22
    if (applies(Policy::ColorDepthPolicy)) {
        const QString value = norm(Policy::ColorDepthPolicy);
        for (const char *d : {"15", "16", "24", "32"}) {
            if (value == QLatin1String(d) + QLatin1String("bit"))
                both(QStringLiteral("/bpp"), QLatin1String(d));
        }
    } else if (!tp.bpp.isEmpty()) {
        both(QStringLiteral("/bpp"), tp.bpp);
    }
    if (!tp.domain.isEmpty())
        both(QStringLiteral("/d"), tp.domain);

    // 23-24
    if (rds || qovl) {
        if (tp.remotefx_mode)
            both(QStringLiteral("/rfx"), empty);
        if (!tp.security_protocol.isEmpty() && !securityByPolicy)
            both(QStringLiteral("/sec"), tp.security_protocol);
    }
    if (rds) {
        if (!tp.loadbalanceinfo.isEmpty())
            both(QStringLiteral("/load-balance-info"), tp.loadbalanceinfo);
        if (!tp.rds_gateway.isEmpty())
            both(legacy ? QStringLiteral("/g") : QStringLiteral("/gateway:g"), tp.rds_gateway);
        if (!tp.remote_app_alias.isEmpty())
            both(legacy ? QStringLiteral("/app") : QStringLiteral("/app:program"),
                 QStringLiteral("||") + tp.remote_app_alias);
    }

    // 25-29
    if (tp.dynamic_resolution)
        both(QStringLiteral("/dynamic-resolution"), empty);
    if (applies(Policy::AllowFontSmoothPolicy)) {
        const QString value = norm(Policy::AllowFontSmoothPolicy);
        if (value == QLatin1String("enabled"))
            both(QStringLiteral("+fonts"), empty);
        else if (value == QLatin1String("disabled"))
            both(QStringLiteral("-fonts"), empty);
    }
    if (applies(Policy::DesktopCompositionAllowPolicy)) {
        const QString value = norm(Policy::DesktopCompositionAllowPolicy);
        if (value == QLatin1String("enabled"))
            both(QStringLiteral("+aero"), empty);
        else if (value == QLatin1String("disabled"))
            both(QStringLiteral("-aero"), empty);
    }
    if (atLeast("1.10")) {
        if (applies(Policy::LimitSizeInformationClipboardPolicy))
            both(QStringLiteral("clipboard-size-limit"), norm(Policy::LimitSizeInformationClipboardPolicy));
        if (applies(Policy::LimitAllowedFormatsClipboardPolicy))
            both(QStringLiteral("clipboard-filter-restrict"), norm(Policy::LimitAllowedFormatsClipboardPolicy));
        if (applies(Policy::AllowedFormatsClipboardPolicy))
            both(QStringLiteral("clipboard-filter"), norm(Policy::AllowedFormatsClipboardPolicy));
    }
    if (applies(Policy::SessionOnLockPolicy))
        both(QStringLiteral("sessionOnLockPolicy"),
             policyTrim(Policy::SessionOnLockPolicy) == QLatin1String("1") ? QStringLiteral("1")
                                                                            : QStringLiteral("0"));

    // 30-32
    if (known && atLeast("1.9")) {
        if (!gusid.isEmpty())
            secretItem(QStringLiteral("gusid"), gusid);
        if (!ursi.isEmpty())
            secretItem(QStringLiteral("ursi"), ursi);
    }
    if (known && atLeast("7.0") && !env.busId.isEmpty())
        both(QStringLiteral("kstvBusId"), env.busId);
    if (known && atLeast("1.10")) {
        const QList<QPair<const char *, QString>> fields{
            {"serverUrl", serverUrl},         {"workplaceID", workplaceId},     {"workplaceName", workplaceName},
            {"connectedUser", userName},      {"transportID", transportId},     {"transportName", transportName},
        };
        for (const auto &f : fields) {
            if (!f.second.isEmpty())
                both(QString::fromLatin1(f.first), f.second);
        }
    }

    // 33-34
    if (applies(Policy::NetworkTypePolicy)) {
        const QString value = norm(Policy::NetworkTypePolicy);
        if (value == QLatin1String("wan"))
            both(QStringLiteral("/network"), QStringLiteral("WAN"));
        else if (value == QLatin1String("lan"))
            both(QStringLiteral("/network"), QStringLiteral("LAN"));
        else if (QStringList{QStringLiteral("modem"), QStringLiteral("broadband-low"), QStringLiteral("broadband"),
                             QStringLiteral("broadband-high"), QStringLiteral("auto")}
                     .contains(value))
            both(QStringLiteral("/network"), value);
    }
    if (env.vitaminChannel) {
        KSTV_LOG(LOG_INFO, "Create Dynamic Channel for Winnet\n");
        both(QStringLiteral("/dvc"), QStringLiteral("VTMChan"));
    }

    // 35-37
    if (atLeast("1.10")) {
        both(QStringLiteral("enable-camera"), policyTrim(Policy::ClientCameraRedirectEnabledPolicy));
        both(QStringLiteral("camera-resolutions"), policyTrim(Policy::ClientCameraAllowedResolutionsPolicy));
        if (applies(Policy::USBRedirectionFilterPolicy)) {
            const QString value = norm(Policy::USBRedirectionFilterPolicy);
            if (value == QLatin1String("0")) {
                both(QStringLiteral("enable-usb"), QStringLiteral("0"));
                both(QStringLiteral("usb-filter"), QStringLiteral("-1,-1,-1,-1,0"));
            } else if (value == QLatin1String("1")) {
                both(QStringLiteral("enable-usb"), QStringLiteral("1"));
                both(QStringLiteral("usb-filter"), QStringLiteral("-1,-1,-1,-1,1"));
            } else {
                both(QStringLiteral("enable-usb"), QStringLiteral("1"));
                both(QStringLiteral("usb-filter"), value);
            }
        }
    }
    if (known && atLeast("1.11") && !Workplace::checkedHelpUrl(helpUrl).isEmpty())
        both(QStringLiteral("supportUrl"), helpUrl);

    // 38-42
    if (!legacy && !connectionHost.isEmpty())
        both(QStringLiteral("/server-name"), connectionHost);
    if (atLeast("6.1")) {
        both(QStringLiteral("sslVerify"), env.ignoreSslErrors ? QStringLiteral("0") : QStringLiteral("1"));
        if (!connectionInfo.proxy.isEmpty()) {
            addEncodedQueryItem(q, QStringLiteral("proxyWS"), connectionInfo.proxy);
            addEncodedQueryItem(lq, QStringLiteral("proxyWS"), maskUrlForLog(connectionInfo.proxy));
        }
        if (applies(Policy::DirectoryRedirectTechnologyPolicy)) {
            const QString value = policyTrim(Policy::DirectoryRedirectTechnologyPolicy);
            if (!value.isEmpty())
                both(QStringLiteral("directoryRedirectTechnology"), value);
        }
        both(QStringLiteral("reconnectionAttempts"), QString::number(reconnectionAttempts));
    }
    if (!correlationId.isEmpty() && atLeast("7.0"))
        both(QStringLiteral("/correlation-id"), correlationId);

    // Assembly.
    QUrl sent = url;
    if (!urlPassword.isEmpty())
        sent.setPassword(urlPassword, QUrl::DecodedMode);
    sent.setQuery(q);
    arguments << sent.toString(QUrl::FullyEncoded);
    QUrl logged = url;
    if (!urlPassword.isEmpty())
        logged.setPassword(mask);
    logged.setQuery(lq);
    logArguments << logged.toString(QUrl::FullyEncoded);

    if (sealed) {
        // The sealed URL carries its own key: on a command line any local user
        // could read it from /proc. It goes into an owner-only parameter file
        // that the viewer reads and removes.
        const QByteArray token = ParamsCipher::encrypt(arguments.takeLast().toUtf8());
        if (token.isEmpty()) {
            KSTV_LOG(LOG_ERROR, "The viewer parameters could not be sealed\n");
            return false;
        }
        fileData = sealedParameterLine(token);
        logFileData = sealedParameterLogLine();
        unencryptedFileData = logArguments.takeLast().toUtf8() + '\n';
        const QString path = writeTempFile(tempFileTemplate(QStringLiteral(".kvd")), fileData);
        if (path.isEmpty()) {
            KSTV_LOG(LOG_ERROR, "The viewer parameter file could not be written in %s\n",
                     QDir::tempPath().toUtf8().constData());
            fileData.clear();
            return false;
        }
        parameterFile = path;
        arguments << QDir::toNativeSeparators(path);
        logArguments = arguments;
    }

    auto appendOption = [this](const QString &option) {
        arguments << option;
        logArguments << option;
        if (!unencryptedLogArguments.isEmpty())
            unencryptedLogArguments << option;
    };
    if (atLeast("1.9") && !env.language.isEmpty())
        appendOption(QStringLiteral("--lang=%1").arg(env.language));
    if (env.debug)
        appendOption(QStringLiteral("--debug"));

    prepared = true;
    return true;
}
