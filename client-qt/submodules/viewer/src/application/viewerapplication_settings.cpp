// The start settings turned into application state, the names of the
// settings-store groups, and the derived texts (log path, window titles,
// monitor layouts in the log).
#include "application/viewerapplication.h"

#include "windows/monitorareaviewer.h"

#include "application/redirectionsettings.h"
#include "application/settingsourceresolver.h"

#include <liblog/log.hpp>

#include <cstdio>
#include <cstring>

namespace {

constexpr qint64 kRedirectionExpiry = 2592000;  // 30 days

QString rectText(const QRect &r)
{
    return QStringLiteral("QRect(%1,%2 %3x%4)")
        .arg(r.left())
        .arg(r.top())
        .arg(r.right() - r.left() + 1)
        .arg(r.bottom() - r.top() + 1);
}

} // namespace

void ViewerApplication::setSettingsSpiceOrva(const SettingsMap &map)
{
    spiceOrvaSettings = map;
}

void ViewerApplication::setSettingsSourceRdp(const QString &url)
{
    rdpSource = url;
}

void ViewerApplication::applySettings(const SettingsMap &map)
{
    settings = map;
    auto kv = [&](const char *key, const QString &def = QString()) {
        return settingValue(map, QStringLiteral("kestravon"), QLatin1String(key), def);
    };
    const QString fullscreen = settingValue(map, QStringLiteral("virt-viewer"), QStringLiteral("fullscreen"));
    if (!fullscreen.isEmpty() && fullscreen.toInt() == 1)
        initialFullscreen = true;
    m_cameraResolutions = kv("camera-resolutions");
    m_busId = kv("kstvBusId");
    m_serverId = kv("server-id");
    m_serverUrl = kv("serverUrl");
    m_workplaceId = kv("workplaceID");
    m_workplaceName = kv("workplaceName");
    m_connectedUser = kv("connectedUser");
    m_transportId = kv("transportID");
    m_transportName = kv("transportName");
    m_windowTitle = kv("window_title");
    multimonMode = kv("enable-multimon", QStringLiteral("0")).toInt() != 0;
    timeZoneRedirection = kv("timeZoneRedirection", QStringLiteral("0")).toUInt();
    sessionOnLockPolicy = kv("sessionOnLockPolicy", QStringLiteral("0")).toInt();
    kerberosAuth = kv("kerberosAuth", QStringLiteral("0")).toUInt() != 0;
    setSupportUrl(kv("supportUrl"));
}

void ViewerApplication::initializeAppSettings()
{
    const QByteArray encoded = m_workplaceName.toUtf8().toBase64();
    const QString workplaceGroup = encoded.isEmpty() ? QString() : QStringLiteral("b64:") + QString::fromLatin1(encoded);
    BaseSettings::setServerGroupName(m_serverId);
    BaseSettings::setWorkplaceGroupName(workplaceGroup);
    BaseSettings::setProtocolGroupName(getSessionTypeName());

    UsbSettings::setExpiredPeriod(kRedirectionExpiry);
    UsbSettings().removeExpired();
    DriveSettings::setExpiredPeriod(kRedirectionExpiry);
    DriveSettings().removeExpired();
    SmartcardSettings::setExpiredPeriod(kRedirectionExpiry);
    SmartcardSettings().removeExpired();
}

const char *ViewerApplication::getLogFilename(const char *folder) const
{
    static char buffer[4096];
    std::snprintf(buffer, sizeof buffer, "%s", folder);
    const size_t used = std::strlen(buffer);
    std::snprintf(buffer + used, sizeof buffer - used, "%clogs%c%s.log", '/', '/', "Kestravon Viewer");
    KSTV_LOG(LOG_INFO, "getLogFilename: %s -> %s\n", folder, buffer);
    return buffer;
}

QString ViewerApplication::formHostname(const QString &name, int number)
{
    return MonitorAreaViewer::formHostname(name, number);
}

QString ViewerApplication::toString(const MonitorLayout &layout)
{
    QString text;
    for (auto display = layout.constBegin(); display != layout.constEnd(); ++display) {
        text += QStringLiteral("{ displyIndex: %1; monitors: { ").arg(display.key());
        for (auto m = display->constBegin(); m != display->constEnd(); ++m) {
            const QString monitor =
                QStringLiteral("Monitor { isPrimary: %1; localGeometry: %2; remoteGeometry: %3; windowState: %4 }")
                    .arg(m->isPrimary ? 1 : 0)
                    .arg(rectText(m->localGeometry), rectText(m->remoteGeometry))
                    .arg(uint(m->windowState));
            text += QStringLiteral("{ monitorIndex: %1; monitor: %2 }").arg(m.key()).arg(monitor);
        }
        text += QStringLiteral(" } }");
    }
    return text;
}
