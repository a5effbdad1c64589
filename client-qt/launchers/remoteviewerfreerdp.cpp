#include "launchers/remoteviewerfreerdp.h"

#include <liblog/log.hpp>

#include <QCoreApplication>
#include <QRegularExpression>

using Policy = KestravonRestApi_4_3_0_policies;

namespace {
// FreeRDP's X client stands in for the Windows client wfreerdp.
const char *const kFreeRdpExecutable = "xfreerdp3";
} // namespace

RemoteViewerFreeRDP::RemoteViewerFreeRDP()
{
    executableName = QString::fromLatin1(kFreeRdpExecutable);
    readFileVersion = true;
    versionArguments = QStringList{QStringLiteral("--version")};
    freeRdp3 = true;
}

RemoteViewerFreeRDP2::RemoteViewerFreeRDP2()
{
    executableName = QString::fromLatin1(kFreeRdpExecutable);
    freeRdp3 = false;
}

RemoteViewerFreeRDP3::RemoteViewerFreeRDP3()
{
    executableName = QString::fromLatin1(kFreeRdpExecutable);
    freeRdp3 = true;
}

QList<RemoteViewerFreeRDP *> RemoteViewerFreeRDP::createCandidates(const KestravonRestApi_4_0_0_connectionInfo &info,
                                                                   const QString &apiVersion)
{
    QList<RemoteViewerFreeRDP *> list;
    list << new RemoteViewerFreeRDP2 << new RemoteViewerFreeRDP3;
    if (list.at(0)->executableName == list.at(1)->executableName)
        delete list.takeFirst();
    else
        list.append(list.takeFirst());
    for (RemoteViewerFreeRDP *viewer : list)
        viewer->setConnectionInfo(info, apiVersion);
    return list;
}

VersionNumber RemoteViewerFreeRDP::version() const
{
    static const QRegularExpression re(QStringLiteral("version (?<version>.+)"));
    const QRegularExpressionMatch m = re.match(versionText);
    const QString captured = m.captured(QStringLiteral("version"));
    return VersionNumber::fromString(captured.isEmpty() ? versionText : captured);
}

TranslatableText RemoteViewerFreeRDP::displayName() const
{
    return TranslatableText("RemoteViewerFreeRDP", QT_TRANSLATE_NOOP("RemoteViewerFreeRDP", "FreeRDP"));
}

QStringList RemoteViewerFreeRDP::usbFilterDevices(const QString &rules)
{
    QStringList devices;
    for (const QString &rule : rules.split(QLatin1Char('|'))) {
        const QStringList fields = rule.split(QLatin1Char(','));
        const QByteArray ruleText = rule.toUtf8();
        if (fields.size() != 5) {
            KSTV_LOG(LOG_WARNING, "FreeRDP USB policy. Wrong rule size [%s]\n", ruleText.constData());
            continue;
        }
        const QString allow = fields.at(4).trimmed();
        if (allow != QLatin1String("-1") && allow != QLatin1String("1")) {
            KSTV_LOG(LOG_WARNING, "FreeRDP USB policy. Rule is not allowed [%s]\n", ruleText.constData());
            continue;
        }
        QStringList ids;
        for (int index : {1, 2}) {
            const QString field = fields.at(index);
            const QByteArray fieldText = field.toUtf8();
            bool ok = false;
            int value = 0;
            if (field.toLower().startsWith(QLatin1String("0x")))
                value = field.mid(2).toInt(&ok, 16);
            else
                value = field.toInt(&ok, 10);
            if (!ok) {
                KSTV_LOG(LOG_WARNING, "FreeRDP USB policy. Wrong value [%s] in [%s]\n", fieldText.constData(),
                         ruleText.constData());
            } else if (value == -1) {
                KSTV_LOG(LOG_WARNING, "FreeRDP USB policy. Skipped [%s] in [%s]\n", fieldText.constData(),
                         ruleText.constData());
            } else if (value < -1 || value > 65535) {
                KSTV_LOG(LOG_WARNING, "FreeRDP USB policy. Out of limit value [%s] in [%s]\n", fieldText.constData(),
                         ruleText.constData());
            } else {
                ids << QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'));
            }
        }
        if (ids.size() == 2)
            devices << ids.at(0) + QLatin1Char(':') + ids.at(1);
    }
    return devices;
}

bool RemoteViewerFreeRDP::prepare()
{
    if (prepared)
        return true;

    const LauncherEnvironment &env = environment;
    const KestravonRestApi_4_0_0_transportParams &tp = connectionInfo.transportParams;
    const bool qovl = connectionInfo.isQovlTransport();
    const bool rds = connectionInfo.isRdsTransport();
    QStringList args;
    auto applies = [this](int type) { return isPolicyApplicable(type); };
    auto norm = [this](int type) { return policyNorm(type); };

    // FreeRDP generation from the found program's version.
    const VersionNumber v = version();
    const int major = v.majorVersion();
    if (major >= 3)
        freeRdp3 = true;
    else if (major == 1 || major == 2)
        freeRdp3 = false;

    if (kerberos) {
        if (freeRdp3) {
            args << QStringLiteral("/auth-pkg-list:kerberos");
            if (isVersionAtLeast(QStringLiteral("3.9")))
                args << QStringLiteral("+remoteGuard");
            else
                KSTV_LOG(LOG_WARNING, "+remoteGuard needed but not supported\n");
        } else {
            KSTV_LOG(LOG_WARNING, "Kerberos authentication isn't supported in freerdp version 2\n");
        }
    }

    if (applies(Policy::ClipboardEnabledPolicy) && policyTrim(Policy::ClipboardEnabledPolicy) == QLatin1String("0"))
        args << QStringLiteral("-clipboard");
    else
        args << QStringLiteral("/clipboard");

    args << QStringLiteral("/t:") + (workplaceName.isEmpty() ? QStringLiteral("VDI-Connection") : workplaceName);

    // The server certificate is checked unless the user chose to ignore
    // certificate errors; without a terminal, FreeRDP must refuse rather than ask.
    if (env.ignoreSslErrors)
        args << (freeRdp3 ? QStringLiteral("/cert:ignore") : QStringLiteral("/cert-ignore"));
    else
        args << (freeRdp3 ? QStringLiteral("/cert:deny") : QStringLiteral("/cert-deny"));

    bool smartcardAllowed = false;
    if (applies(Policy::ClientSmartCardRedirectEnabledPolicy) && isApiAtLeast(QStringLiteral("5.1"))) {
        if (norm(Policy::ClientSmartCardRedirectEnabledPolicy) == QLatin1String("1")) {
            args << QStringLiteral("/smartcard");
            smartcardAllowed = true;
        }
    } else if (tp.redirectSmartcards && !tp.smartcardString.isEmpty()) {
        args << QStringLiteral("/smartcard:") + tp.smartcardString;
        smartcardAllowed = true;
    }

    auto soundArgument = [&]() {
        const QString options = rdpSoundOptions(QString(), qovl);
        return options.isEmpty() ? QStringLiteral("/sound") : QStringLiteral("/sound:") + options;
    };
    if (applies(Policy::SoundRedirectionPolicy)) {
        if (norm(Policy::SoundRedirectionPolicy) == QLatin1String("1"))
            args << soundArgument() << QStringLiteral("/microphone");
    } else if (tp.redirectAudio) {
        args << soundArgument() << QStringLiteral("/sound") << QStringLiteral("/microphone");
    }

    if (applies(Policy::DirectoryRedirectPolicy)) {
        if (norm(Policy::DirectoryRedirectPolicy) == QLatin1String("enabled")) {
            args << QStringLiteral("/drive:media,/media");
            if (applies(Policy::UserHomeDirectoryRedirectPolicy)) {
                if (norm(Policy::UserHomeDirectoryRedirectPolicy) == QLatin1String("enabled"))
                    args << QStringLiteral("+home-drive");
            } else {
                args << QStringLiteral("/home-drive");
            }
        }
    } else if (tp.redirectDrives) {
        args << QStringLiteral("/drive:media,/media") << QStringLiteral("/home-drive");
    }

    if (tp.redirectSerials)
        KSTV_LOG(LOG_ERROR, "%s\n", "!!! NOT IMPLEMENTED !!! : redirectSerials == true");

    if (applies(Policy::PrinterRedirectPolicy)) {
        const QString value = norm(Policy::PrinterRedirectPolicy);
        if (value == QLatin1String("all") || value == QLatin1String("user_select"))
            args << QStringLiteral("/printer");
    } else if (tp.redirectPrinters) {
        if (connectionInfo.isRdpTransport() && !tp.printerString.isEmpty())
            args << QStringLiteral("/printer:") + tp.printerString;
        if (rds || qovl) {
            if (tp.redirectAllPrinters)
                args << QStringLiteral("/printer");
            else
                KSTV_LOG(LOG_ERROR, "%s\n", "!!! NOT IMPLEMENTED !!! : redirectAllPrinters == false");
        }
    }

    if (applies(Policy::CompressionPolicy)) {
        const QString value = norm(Policy::CompressionPolicy);
        if (value == QLatin1String("enabled")) {
            args << QStringLiteral("+compression");
            if (applies(Policy::CompressionLevelPolicy)) {
                const QString level = norm(Policy::CompressionLevelPolicy);
                if (level == QLatin1String("0") || level == QLatin1String("1") || level == QLatin1String("2"))
                    args << QStringLiteral("/compression-level:") + level;
            }
        } else if (value == QLatin1String("disabled")) {
            args << QStringLiteral("-compression");
        }
    } else if (tp.compression) {
        args << QStringLiteral("/compression-level:1");
    }

    const QStringList themesOff{QStringLiteral("-themes"), QStringLiteral("-wallpaper")};
    const QStringList themesOn{QStringLiteral("+themes"), QStringLiteral("+wallpaper")};
    if (applies(Policy::WallpaperShowPolicy)) {
        const QString value = norm(Policy::WallpaperShowPolicy);
        if (value == QLatin1String("disabled"))
            args << themesOff;
        else if (value == QLatin1String("enabled"))
            args << themesOn;
    } else if (applies(Policy::DenyWallpaperShowPolicy)) {
        const QString value = norm(Policy::DenyWallpaperShowPolicy);
        if (value == QLatin1String("enabled"))
            args << themesOff;
        else if (value == QLatin1String("disabled"))
            args << themesOn;
    } else if (tp.showWallpaper) {
        args << themesOn;
    }

    if (applies(Policy::MultipleMonitorsPolicy)) {
        if (norm(Policy::MultipleMonitorsPolicy) == QLatin1String("1"))
            args << QStringLiteral("/multimon");
    } else if (tp.multimon) {
        args << QStringLiteral("/multimon");
    }

    if (tp.fullScreen)
        args << QStringLiteral("/f");
    if (!tp.width.isEmpty())
        args << QStringLiteral("/w:") + tp.width;
    if (!tp.height.isEmpty())
        args << QStringLiteral("/h:") + tp.height;

    if (applies(Policy::ColorDepthPolicy)) {
        const QString value = norm(Policy::ColorDepthPolicy);
        static const QStringList depths{QStringLiteral("15"), QStringLiteral("16"), QStringLiteral("24"),
                                        QStringLiteral("32")};
        for (const QString &d : depths) {
            if (value == d + QStringLiteral("bit"))
                args << QStringLiteral("/bpp:") + d;
        }
    } else if (!tp.bpp.isEmpty()) {
        args << QStringLiteral("/bpp:") + tp.bpp;
    }

    if (!tp.username.isEmpty())
        args << QStringLiteral("/u:") + tp.username;

    // Credentials: through FreeRDP's standard input, never as an argument.
    QString secret;
    if (smartcardName.isEmpty()) {
        // FreeRDP asks for a missing user name first: the password would be
        // read as the user name.
        if (!tp.password.isEmpty() && tp.username.isEmpty())
            KSTV_LOG(LOG_WARNING, "FreeRDP password not passed: no user name\n");
        else
            secret = tp.password;
    } else if (!smartcardAllowed) {
        KSTV_LOG(LOG_WARNING, "%s\n", "Smartcard redirection disabled by policy, RDP smartcard logon unavailable");
    } else {
        args << QStringLiteral("/smartcard-logon");
        if (!freeRdp3)
            args << QStringLiteral("+password-is-pin");
        secret = pin;
        if (secret.isEmpty())
            KSTV_LOG(LOG_WARNING, "Smartcard logon without a PIN\n");
    }
    standardInput.clear();
    logStandardInput.clear();
    if (!secret.isEmpty()) {
        if (secret.contains(QLatin1Char('\n')) || secret.contains(QLatin1Char('\r'))) {
            KSTV_LOG(LOG_ERROR, "FreeRDP credentials hold a line break and cannot be passed\n");
            return false;
        }
        args << QStringLiteral("/from-stdin:force");
        standardInput = secret.toUtf8() + '\n';
        logStandardInput = QByteArrayLiteral("*****\n");
    }

    bool securityByPolicy = false;
    if (applies(Policy::RDPNetSecurityPolicy)) {
        securityByPolicy = true;
        const QString value = norm(Policy::RDPNetSecurityPolicy);
        if (value == QLatin1String("tls")) {
            args << QStringLiteral("/sec:tls");
            if (kerberos)
                KSTV_LOG(LOG_WARNING, "Kerberos authentication isn't supported for /sec:tls\n");
        } else if (value == QLatin1String("rdp")) {
            args << QStringLiteral("/sec:rdp");
            if (kerberos)
                KSTV_LOG(LOG_WARNING, "Kerberos authentication isn't supported for /sec:rdp\n");
        } else if (value == QLatin1String("nla")) {
            args << QStringLiteral("/sec:nla");
        } else if (kerberos) {
            args << QStringLiteral("/sec:nla");
        } else if (qovl) {
            args << QStringLiteral("/sec:tls");
        }
    }

    if (!tp.domain.isEmpty())
        args << QStringLiteral("/d:") + tp.domain;

    if (!connectionInfo.host.isEmpty()) {
        // An IPv6 address needs its brackets before a port ("/v:[::1]:5000").
        const QString &host = connectionInfo.host;
        const bool bare6 = host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('['));
        QString target = QStringLiteral("/v:") + (bare6 ? QLatin1Char('[') + host + QLatin1Char(']') : host);
        if (!connectionInfo.port.isEmpty())
            target += QLatin1Char(':') + connectionInfo.port;
        args << target;
    }

    if (rds || qovl) {
        if (tp.remotefx_mode)
            args << QStringLiteral("/rfx");
        if (!securityByPolicy && !tp.security_protocol.isEmpty())
            args << QStringLiteral("/sec:") + tp.security_protocol;
    }

    if (rds) {
        if (!tp.loadbalanceinfo.isEmpty())
            args << QStringLiteral("/load-balance-info:") + tp.loadbalanceinfo;
        if (!tp.rds_gateway.isEmpty())
            args << (freeRdp3 ? QStringLiteral("/gateway:g:") : QStringLiteral("/g:")) + tp.rds_gateway;
        if (!tp.remote_app_alias.isEmpty()) {
            args << QStringLiteral("/app:||") + tp.remote_app_alias;
            args << (freeRdp3 ? QStringLiteral("/app:program:||") : QStringLiteral("/app:||")) + tp.remote_app_alias;
        }
    }

    if (tp.dynamic_resolution)
        args << QStringLiteral("/dynamic-resolution");

    if (env.winNetLoaded)
        args << QStringLiteral("/dvc:VTMChan");

    if (applies(Policy::AllowFontSmoothPolicy)) {
        const QString value = norm(Policy::AllowFontSmoothPolicy);
        if (value == QLatin1String("enabled"))
            args << QStringLiteral("+fonts");
        else if (value == QLatin1String("disabled"))
            args << QStringLiteral("-fonts");
    }

    if (applies(Policy::DesktopCompositionAllowPolicy)) {
        const QString value = norm(Policy::DesktopCompositionAllowPolicy);
        if (value == QLatin1String("enabled"))
            args << QStringLiteral("+aero");
        else if (value == QLatin1String("disabled"))
            args << QStringLiteral("-aero");
    }

    if (applies(Policy::NetworkTypePolicy)) {
        const QString value = norm(Policy::NetworkTypePolicy);
        static const QList<QPair<QString, QString>> networks{
            {QStringLiteral("modem"), QStringLiteral("modem")},
            {QStringLiteral("broadband-low"), QStringLiteral("broadband-low")},
            {QStringLiteral("broadband"), QStringLiteral("broadband")},
            {QStringLiteral("broadband-high"), QStringLiteral("broadband-high")},
            {QStringLiteral("wan"), QStringLiteral("WAN")},
            {QStringLiteral("lan"), QStringLiteral("LAN")},
            {QStringLiteral("auto"), QStringLiteral("auto")},
        };
        for (const auto &n : networks) {
            if (value == n.first)
                args << QStringLiteral("/network:") + n.second;
        }
    }

    if (applies(Policy::USBRedirectionFilterPolicy)) {
        const QString value = norm(Policy::USBRedirectionFilterPolicy);
        if (value == QLatin1String("1")) {
            args << QStringLiteral("/usb:auto");
        } else if (value != QLatin1String("0")) {
            const QStringList devices = usbFilterDevices(value);
            if (!devices.isEmpty())
                args << QStringLiteral("/usb:id:") + devices.join(QLatin1Char('#'));
        }
    }

    if (freeRdp3 && !connectionHost.isEmpty())
        args << QStringLiteral("/server-name:") + connectionHost;

    arguments = args;
    logArguments = args;
    prepared = true;
    return true;
}
