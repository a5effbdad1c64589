#include "monitor-settings.h"

#include "monitor-mapping.h"

#include <QSettings>

namespace {

QSettings *openStore()
{
    return new QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zelto"),
                         QStringLiteral("Kestravon Client"));
}

// A group name counts only as a plain non-negative decimal number.
bool groupNumber(const QString &name, int *number)
{
    if (name.isEmpty())
        return false;
    for (QChar c : name)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    bool ok = false;
    *number = name.toInt(&ok, 10);
    return ok;
}

const QString keyLocalMonitors = QStringLiteral("LocalMonitors");
const QString keyDisplays = QStringLiteral("Displays");
const QString keyMonitors = QStringLiteral("Monitors");
const QString keyToolBarShowDelay = QStringLiteral("Global/ViewerToolBarShowDelay");

} // namespace

MonitorSettings::MonitorSettings(const QString &serverId, const QString &profileName, const QString &protocolName,
                                 QObject *parent)
    : QObject(parent)
    , m_settingPath(QStringLiteral("Servers/%1/Screens/%2/%3")
                        .arg(serverId, profileName.isEmpty() ? QStringLiteral("Default") : profileName,
                             protocolName))
{
}

bool MonitorSettings::isServersExist()
{
    QScopedPointer<QSettings> s(openStore());
    return s->childGroups().contains(QStringLiteral("Servers"), Qt::CaseSensitive);
}

bool MonitorSettings::isServerIdExist(const QString &serverId)
{
    QScopedPointer<QSettings> s(openStore());
    if (!s->childGroups().contains(QStringLiteral("Servers"), Qt::CaseSensitive))
        return false;
    s->beginGroup(QStringLiteral("Servers"));
    return s->childGroups().contains(serverId, Qt::CaseSensitive);
}

bool MonitorSettings::isProfileExist(const QString &group)
{
    QScopedPointer<QSettings> s(openStore());
    s->beginGroup(group);
    return !s->childGroups().isEmpty();
}

QVector<QRect> MonitorSettings::readLocalMonitorSettings(const QString &path)
{
    QScopedPointer<QSettings> s(openStore());
    s->beginGroup(path);
    s->beginGroup(keyLocalMonitors);
    QVector<QRect> screens;
    const QStringList groups = s->childGroups();
    for (const QString &name : groups) {
        int n = 0;
        if (!groupNumber(name, &n))
            continue;
        if (n >= screens.size())
            screens.resize(n + 1);
        screens[n] = s->value(name + QStringLiteral("/Geometry")).toRect();
    }
    return screens;
}

void MonitorSettings::writeLocalMonitorSettings(const QString &path, const QVector<QRect> &screens)
{
    QScopedPointer<QSettings> s(openStore());
    s->beginGroup(path);
    s->beginGroup(keyLocalMonitors);
    s->remove(QString());
    for (int i = 0; i < screens.size(); ++i)
        s->setValue(QString::number(i) + QStringLiteral("/Geometry"), screens[i]);
    s->endGroup();
    s->endGroup();
    s->sync();
}

MonitorSettings::Displays MonitorSettings::readDisplaySettings(const QString &path)
{
    QScopedPointer<QSettings> s(openStore());
    s->beginGroup(path);
    s->beginGroup(keyDisplays);
    Displays displays;
    const QStringList displayGroups = s->childGroups();
    for (const QString &displayName : displayGroups) {
        int d = 0;
        if (!groupNumber(displayName, &d))
            continue;
        QMap<int, Monitor> &monitors = displays[d];
        s->beginGroup(displayName + QLatin1Char('/') + keyMonitors);
        const QStringList monitorGroups = s->childGroups();
        for (const QString &monitorName : monitorGroups) {
            int m = 0;
            if (!groupNumber(monitorName, &m))
                continue;
            s->beginGroup(monitorName);
            Monitor monitor;
            monitor.isPrimary = s->value(QStringLiteral("IsPrimary"), false).toBool();
            monitor.localGeometry = s->value(QStringLiteral("LocalGeometry")).toRect();
            monitor.remoteGeometry = s->value(QStringLiteral("RemoteGeometry")).toRect();
            monitor.windowState = s->value(QStringLiteral("WindowState"), 0).toInt();
            monitor.windowGeometry = s->value(QStringLiteral("WindowGeometry")).toByteArray();
            monitors.insert(m, monitor);
            s->endGroup();
        }
        s->endGroup();
    }
    return displays;
}

void MonitorSettings::writeDisplaySettings(const QString &path, const Displays &displays)
{
    QScopedPointer<QSettings> s(openStore());
    s->beginGroup(path);
    s->beginGroup(keyDisplays);
    s->remove(QString());
    for (auto d = displays.cbegin(); d != displays.cend(); ++d) {
        for (auto m = d.value().cbegin(); m != d.value().cend(); ++m) {
            s->beginGroup(QStringLiteral("%1/%2/%3").arg(d.key()).arg(keyMonitors).arg(m.key()));
            s->setValue(QStringLiteral("IsPrimary"), m.value().isPrimary);
            s->setValue(QStringLiteral("LocalGeometry"), m.value().localGeometry);
            s->setValue(QStringLiteral("RemoteGeometry"), m.value().remoteGeometry);
            s->setValue(QStringLiteral("WindowState"), m.value().windowState);
            s->setValue(QStringLiteral("WindowGeometry"), m.value().windowGeometry);
            s->endGroup();
        }
    }
    s->endGroup();
    s->endGroup();
    s->sync();
}

int MonitorSettings::savedMonitorsCount() const
{
    int count = 0;
    const Displays displays = readDisplaySettings(m_settingPath);
    for (const auto &monitors : displays)
        count += monitors.size();
    return count;
}

QMap<int, int> MonitorSettings::readMonitorMapping(const QString &path) const
{
    QScopedPointer<QSettings> s(openStore());
    s->beginGroup(path);
    return monitorMappingFromString(s->value(QStringLiteral("MonitorMapping")).toString());
}

void MonitorSettings::writeMonitorMapping(const QString &path, const QMap<int, int> &mapping) const
{
    QScopedPointer<QSettings> s(openStore());
    s->beginGroup(path);
    s->setValue(QStringLiteral("MonitorMapping"), monitorMappingToString(mapping));
    s->endGroup();
    s->sync();
}

bool MonitorSettings::readMultimonFlag(const QString &path)
{
    QScopedPointer<QSettings> s(openStore());
    s->beginGroup(path);
    return s->value(QStringLiteral("Multimon"), false).toBool();
}

void MonitorSettings::writeMultimonFlag(const QString &path, bool multimon)
{
    QScopedPointer<QSettings> s(openStore());
    s->beginGroup(path);
    s->setValue(QStringLiteral("Multimon"), multimon);
    s->endGroup();
    s->sync();
}

unsigned int MonitorSettings::readToolBarShowDelay()
{
    QScopedPointer<QSettings> s(openStore());
    return s->value(keyToolBarShowDelay, 1000u).toUInt();
}

void MonitorSettings::writeToolBarShowDelay(unsigned int delayMs)
{
    QScopedPointer<QSettings> s(openStore());
    s->setValue(keyToolBarShowDelay, delayMs);
    s->sync();
}
