#include "application/basesettings.h"

#include "application/clock.h"

#include <liblog/log.hpp>

#include <QCoreApplication>
#include <QDateTime>
#include <QSettings>
#include <QStringList>

namespace {

QString &serverGroup()
{
    static QString name = QStringLiteral("DefaultServer");
    return name;
}
QString &workplaceGroup()
{
    static QString name = QStringLiteral("DefaultWorkplace");
    return name;
}
QString &protocolGroup()
{
    static QString name = QStringLiteral("DefaultProto");
    return name;
}

void setGroup(QString &group, const QString &name, const char *format)
{
    if (!name.isEmpty())
        group = name;
    group = BaseSettings::normalizeGroupName(group);
    KSTV_LOG(LOG_INFO, format, group.toLocal8Bit().constData());
}

class SystemClock : public Clock
{
public:
    qint64 currentSecsSinceEpoch() const override { return QDateTime::currentSecsSinceEpoch(); }
};

} // namespace

const Clock &Clock::system()
{
    static const SystemClock clock;
    return clock;
}

BaseSettings::BaseSettings() = default;

void BaseSettings::initialize(const QString &organization, const QString &application)
{
    m_settings = std::make_shared<QSettings>(QSettings::IniFormat, QSettings::UserScope, organization, application);
}

QString BaseSettings::serverGroupName() { return serverGroup(); }
QString BaseSettings::workplaceGroupName() { return workplaceGroup(); }
QString BaseSettings::protocolGroupName() { return protocolGroup(); }

void BaseSettings::setServerGroupName(const QString &name)
{
    setGroup(serverGroup(), name, "[settings] init server group: %s\n");
}

void BaseSettings::setWorkplaceGroupName(const QString &name)
{
    setGroup(workplaceGroup(), name, "[settings] init workplace group: %s\n");
}

void BaseSettings::setProtocolGroupName(const QString &name)
{
    setGroup(protocolGroup(), name, "[settings] init protocol group: %s\n");
}

QString BaseSettings::normalizeGroupName(const QString &name)
{
    QString n = name.simplified();
    n.replace(QLatin1Char('/'), QLatin1Char('-'));
    n.replace(QLatin1Char('\\'), QLatin1Char('-'));
    n.replace(QLatin1Char(' '), QLatin1Char('-'));
    return n;
}

bool BaseSettings::isServerExists() const
{
    if (!m_settings)
        return false;
    if (!m_settings->childGroups().contains(QStringLiteral("Servers")))
        return false;
    m_settings->beginGroup(QStringLiteral("Servers"));
    const bool found = m_settings->childGroups().contains(serverGroupName());
    m_settings->endGroup();
    return found;
}

ClientSettings::ClientSettings()
{
    QString organization = QCoreApplication::organizationName();
    if (organization.isEmpty())
        organization = QCoreApplication::organizationDomain();
    if (organization.isEmpty())
        organization = QStringLiteral("Zelto");
    initialize(organization, QStringLiteral("Kestravon Client"));
}
