#include "launchers/remoteviewermstsc.h"

#include "launchers/viewernames.h"

#include <liblog/log.hpp>
#include <platform/dataprotect.h>

#include <QCoreApplication>
#include <QDir>

using Policy = KestravonRestApi_4_3_0_policies;

namespace {

// The password as the current user's protected blob, upper-case hex; empty
// when the system offers no such protection.
QString protectedPassword(const QString &password)
{
    QByteArray utf16;
    utf16.reserve(password.size() * 2);
    for (const QChar c : password) {
        utf16.append(char(c.unicode() & 0xff));
        utf16.append(char(c.unicode() >> 8));
    }
    unsigned char *blob = nullptr;
    size_t size = 0;
    QString hex;
    if (platform_protect_for_user(utf16.constData(), size_t(utf16.size()), &blob, &size) == PLATFORM_PROTECT_OK)
        hex = QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(blob), int(size)).toHex().toUpper());
    platform_protect_free(blob);
    utf16.fill('\0');
    return hex;
}

QString flag(bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); }

} // namespace

RemoteViewerMSTSC::RemoteViewerMSTSC()
{
    executableName = ViewerNames::mstsc();
}

RemoteViewerMSTSC *RemoteViewerMSTSC::create(const KestravonRestApi_4_0_0_connectionInfo &info,
                                             const QString &apiVersion)
{
    auto *viewer = new RemoteViewerMSTSC;
    viewer->setConnectionInfo(info, apiVersion);
    return viewer;
}

TranslatableText RemoteViewerMSTSC::displayName() const
{
    return TranslatableText("RemoteViewerMSTSC", QT_TRANSLATE_NOOP("RemoteViewerMSTSC",
                                                                   "Microsoft Terminal Services Client (MSTSC)"));
}

bool RemoteViewerMSTSC::prepare()
{
    if (prepared)
        return true;

    const LauncherEnvironment &env = environment;
    const KestravonRestApi_4_0_0_transportParams &tp = connectionInfo.transportParams;
    const bool rds = connectionInfo.isRdsTransport();
    const bool qovl = connectionInfo.isQovlTransport();
    auto applies = [this](int type) { return isPolicyApplicable(type); };
    auto norm = [this](int type) { return policyNorm(type); };
    QStringList lines;
    int passwordLine = -1;

    lines << QStringLiteral("screen mode id:i:") + (tp.fullScreen ? QStringLiteral("2") : QStringLiteral("1"));
    if (!tp.width.isEmpty())
        lines << QStringLiteral("desktopwidth:i:") + tp.width;
    if (!tp.height.isEmpty())
        lines << QStringLiteral("desktopheight:i:") + tp.height;
    if (applies(Policy::ColorDepthPolicy)) {
        const QString value = norm(Policy::ColorDepthPolicy);
        for (const char *d : {"15", "16", "24", "32"}) {
            if (value == QLatin1String(d) + QLatin1String("bit"))
                lines << QStringLiteral("session bpp:i:") + QLatin1String(d);
        }
    } else if (!tp.bpp.isEmpty()) {
        lines << QStringLiteral("session bpp:i:") + tp.bpp;
    }
    if (applies(Policy::MultipleMonitorsPolicy)) {
        const QString value = norm(Policy::MultipleMonitorsPolicy);
        if (value == QLatin1String("1") || value == QLatin1String("0"))
            lines << QStringLiteral("use multimon:i:") + value;
    } else {
        lines << QStringLiteral("use multimon:i:") + flag(tp.multimon);
    }
    lines << QStringLiteral("auto connect:i:1");
    if (!connectionInfo.host.isEmpty())
        lines << QStringLiteral("full address:s:") + connectionInfo.host
                     + (connectionInfo.port.isEmpty() ? QString() : QLatin1Char(':') + connectionInfo.port);
    if (applies(Policy::CompressionPolicy)) {
        const QString value = norm(Policy::CompressionPolicy);
        if (value == QLatin1String("enabled"))
            lines << QStringLiteral("compression:i:1");
        else if (value == QLatin1String("disabled"))
            lines << QStringLiteral("compression:i:0");
    } else {
        lines << QStringLiteral("compression:i:") + flag(tp.compression);
    }
    lines << QStringLiteral("keyboardhook:i:2");
    if (applies(Policy::SoundRedirectionPolicy)) {
        const QString value = norm(Policy::SoundRedirectionPolicy);
        if (value == QLatin1String("0"))
            lines << QStringLiteral("audiomode:i:2") << QStringLiteral("audiocapturemode:i:0");
        else if (value == QLatin1String("1"))
            lines << QStringLiteral("audiomode:i:0") << QStringLiteral("audiocapturemode:i:1");
    } else {
        lines << QStringLiteral("audiomode:i:") + (tp.redirectAudio ? QStringLiteral("0") : QStringLiteral("2"));
        if (tp.redirectAudio)
            lines << QStringLiteral("audiocapturemode:i:1");
    }
    if (applies(Policy::DirectoryRedirectPolicy)) {
        const QString value = norm(Policy::DirectoryRedirectPolicy);
        if (value == QLatin1String("enabled"))
            lines << QStringLiteral("redirectdrives:i:1") << QStringLiteral("drivestoredirect:s:C\\:;");
        else if (value == QLatin1String("disabled"))
            lines << QStringLiteral("redirectdrives:i:0") << QStringLiteral("drivestoredirect:s:");
    } else {
        lines << QStringLiteral("redirectdrives:i:") + flag(tp.redirectDrives);
    }
    if (applies(Policy::PrinterRedirectPolicy)) {
        const QString value = norm(Policy::PrinterRedirectPolicy);
        lines << QStringLiteral("redirectprinters:i:")
                     + flag(value == QLatin1String("all") || value == QLatin1String("user_select"));
    } else {
        lines << QStringLiteral("redirectprinters:i:") + flag(tp.redirectPrinters);
    }
    lines << QStringLiteral("redirectcomports:i:") + flag(tp.redirectSerials);
    bool smartcardByPolicy = false;
    if (applies(Policy::ClientSmartCardRedirectEnabledPolicy) && isApiAtLeast(QStringLiteral("5.1"))) {
        const QString value = norm(Policy::ClientSmartCardRedirectEnabledPolicy);
        if (value == QLatin1String("0") || value == QLatin1String("1")) {
            lines << QStringLiteral("redirectsmartcards:i:") + value;
            smartcardByPolicy = true;
        }
    }
    if (!smartcardByPolicy)
        lines << QStringLiteral("redirectsmartcards:i:") + flag(tp.redirectSmartcards);
    if (applies(Policy::ClipboardEnabledPolicy))
        lines << QStringLiteral("redirectclipboard:i:")
                     + flag(policyTrim(Policy::ClipboardEnabledPolicy) != QLatin1String("0"));
    else
        lines << QStringLiteral("redirectclipboard:i:1");
    lines << QStringLiteral("displayconnectionbar:i:") + flag(tp.displayConnectionBar);
    if (!tp.username.isEmpty()) {
        lines << QStringLiteral("username:s:") + tp.username << QStringLiteral("domain:s:") + tp.domain;
        if (!tp.password.isEmpty()) {
            passwordLine = lines.size();
            lines << QStringLiteral("password 51:b:") + protectedPassword(tp.password);
        }
    }
    if (connectionInfo.isRdpTransport() || qovl)
        lines << QStringLiteral("alternate shell:s:");
    lines << QStringLiteral("shell working directory:s:");

    const QStringList wallpaperOff{QStringLiteral("disable wallpaper:i:1"), QStringLiteral("disable menu anims:i:1"),
                                   QStringLiteral("disable themes:i:1")};
    const QStringList wallpaperOn{QStringLiteral("disable wallpaper:i:0"), QStringLiteral("disable menu anims:i:0"),
                                  QStringLiteral("disable themes:i:0")};
    if (applies(Policy::WallpaperShowPolicy)) {
        const QString value = norm(Policy::WallpaperShowPolicy);
        if (value == QLatin1String("disabled"))
            lines << wallpaperOff;
        else if (value == QLatin1String("enabled"))
            lines << wallpaperOn;
    } else if (applies(Policy::DenyWallpaperShowPolicy)) {
        const QString value = norm(Policy::DenyWallpaperShowPolicy);
        if (value == QLatin1String("enabled"))
            lines << wallpaperOff;
        else if (value == QLatin1String("disabled"))
            lines << wallpaperOn;
    } else {
        lines << (tp.showWallpaper ? wallpaperOn : wallpaperOff);
    }
    // Server authentication: 0 connects without a check; 2 checks and warns.
    lines << QStringLiteral("disable full window drag:i:1") << QStringLiteral("bitmapcachepersistenable:i:1")
          << QStringLiteral("authentication level:i:") + (env.ignoreSslErrors ? QStringLiteral("0") : QStringLiteral("2"))
          << QStringLiteral("prompt for credentials:i:0") << QStringLiteral("negotiate security layer:i:1")
          << QStringLiteral("videoplaybackmode:i:1");
    if (applies(Policy::AllowFontSmoothPolicy)) {
        const QString value = norm(Policy::AllowFontSmoothPolicy);
        if (value == QLatin1String("enabled"))
            lines << QStringLiteral("allow font smoothing:i:1");
        else if (value == QLatin1String("disabled"))
            lines << QStringLiteral("allow font smoothing:i:0");
    } else if (tp.smoothFonts) {
        lines << QStringLiteral("allow font smoothing:i:1");
    }
    if (applies(Policy::DesktopCompositionAllowPolicy)) {
        const QString value = norm(Policy::DesktopCompositionAllowPolicy);
        if (value == QLatin1String("enabled"))
            lines << QStringLiteral("allow desktop composition:i:1");
        else if (value == QLatin1String("disabled"))
            lines << QStringLiteral("allow desktop composition:i:0");
    } else if (tp.desktopComposition) {
        lines << QStringLiteral("allow desktop composition:i:1");
    }
    lines << QStringLiteral("enablecredsspsupport:i:") + flag(tp.enablecredsspsupport);
    if ((rds || qovl) && tp.remotefx_mode) {
        if (applies(Policy::USBRedirectionFilterPolicy)) {
            lines << (norm(Policy::USBRedirectionFilterPolicy) == QLatin1String("0")
                          ? QStringLiteral("usbdevicestoredirect:s:")
                          : QStringLiteral("usbdevicestoredirect:s:*"));
        } else if (tp.redirect_all_remotefx) {
            lines << QStringLiteral("usbdevicestoredirect:s:*");
        } else {
            KSTV_LOG(LOG_ERROR, "%s\n", "!!! NOT IMPLEMENTED !!! : redirect_all_remotefx == false");
        }
    }
    if (rds && !tp.loadbalanceinfo.isEmpty())
        lines << QStringLiteral("loadbalanceinfo:s:") + tp.loadbalanceinfo;
    if (rds && !tp.rds_gateway.isEmpty())
        lines << QStringLiteral("gatewayhostname:s:") + tp.rds_gateway << QStringLiteral("gatewayusagemethod:i:1")
              << QStringLiteral("gatewayprofileusagemethod:i:1") << QStringLiteral("gatewaycredentialssource:i:0")
              << QStringLiteral("use redirection server name:i:1");
    if (rds && !tp.remote_app_alias.isEmpty())
        lines << QStringLiteral("remoteapplicationmode:i:1")
              << QStringLiteral("remoteapplicationprogram:s:||") + tp.remote_app_alias
              << QStringLiteral("alternate shell:s:||") + tp.remote_app_alias;
    if (tp.dynamic_resolution)
        lines << QStringLiteral("smart sizing:i:1");
    if (applies(Policy::NetworkTypePolicy)) {
        static const QStringList types{QStringLiteral("modem"),          QStringLiteral("broadband-low"),
                                       QStringLiteral("broadband"),      QStringLiteral("broadband-high"),
                                       QStringLiteral("wan"),            QStringLiteral("lan"),
                                       QStringLiteral("auto")};
        const int index = types.indexOf(norm(Policy::NetworkTypePolicy));
        if (index >= 0) {
            lines << QStringLiteral("connection type:i:%1").arg(index + 1);
            if (index == 6)
                lines << QStringLiteral("bandwidthautodetect:i:1") << QStringLiteral("networkautodetect:i:1");
        }
    }
    if (!workplaceName.isEmpty())
        lines << QStringLiteral("remoteapplicationname:s:") + workplaceName;

    fileData.clear();
    logFileData.clear();
    for (int i = 0; i < lines.size(); ++i)
        appendFileLine(lines.at(i), i == passwordLine ? QStringLiteral("password 51:b:*****") : lines.at(i));
    if (!fileLinesSound()) {
        fileData.clear();
        logFileData.clear();
        return false;
    }
    const QString path = writeTempFile(tempFileTemplate(QStringLiteral(".rdp")), fileData);
    if (path.isEmpty()) {
        KSTV_LOG(LOG_ERROR, "The Remote Desktop file could not be written in %s\n",
                 QDir::tempPath().toUtf8().constData());
        return false;
    }
    parameterFile = path;
    arguments << QDir::toNativeSeparators(path);
    logArguments = arguments;
    prepared = true;
    return true;
}
