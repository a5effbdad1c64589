#include "application/prettytoolbarsettings.h"

#include <liblog/log.hpp>

#include <QSettings>

PrettyToolbarSettings::PrettyToolbarSettings() = default;

QString PrettyToolbarSettings::getStyle() const
{
    return m_settings->value(QStringLiteral("Global/Style"), QStringLiteral("UNKNOWN")).toString();
}

QString PrettyToolbarSettings::prettyToolbarKey(const QString &name, int display) const
{
    return QStringLiteral("Servers/%1/Screen/%2/%3/Display/%4/toolBar/%5")
        .arg(serverGroupName(), workplaceGroupName(), protocolGroupName(), QString::number(display), name);
}

void PrettyToolbarSettings::save(const QString &name, int display, const QVariant &value)
{
    if (!isServerExists()) {
        KSTV_LOG(LOG_WARNING, "[toolbar] can't save settings. Server doesn't exist.\n");
        return;
    }
    m_settings->setValue(prettyToolbarKey(name, display), value);
    m_settings->sync();
}

QPoint PrettyToolbarSettings::getPosition(int display)
{
    return m_settings->value(prettyToolbarKey(QStringLiteral("position"), display), QPoint(0, 0)).toPoint();
}

void PrettyToolbarSettings::savePosition(QPoint &position, int display)
{
    save(QStringLiteral("position"), display, position);
}

bool PrettyToolbarSettings::containsPosition(int display)
{
    return m_settings->contains(prettyToolbarKey(QStringLiteral("position"), display));
}

int PrettyToolbarSettings::getPanelMode(int display)
{
    return m_settings->value(prettyToolbarKey(QStringLiteral("panelMode"), display), 0).toInt();
}

void PrettyToolbarSettings::savePanelMode(int mode, int display)
{
    save(QStringLiteral("panelMode"), display, mode);
}

bool PrettyToolbarSettings::containsPanelMode(int display)
{
    return m_settings->contains(prettyToolbarKey(QStringLiteral("panelMode"), display));
}

bool PrettyToolbarSettings::getMinimizePanel(int display)
{
    return m_settings->value(prettyToolbarKey(QStringLiteral("minimizePanel"), display), false).toBool();
}

void PrettyToolbarSettings::saveMinimizePanel(bool minimized, int display)
{
    save(QStringLiteral("minimizePanel"), display, minimized);
}

bool PrettyToolbarSettings::containsMinimizePanel(int display)
{
    return m_settings->contains(prettyToolbarKey(QStringLiteral("minimizePanel"), display));
}

bool PrettyToolbarSettings::getFixedMainButton(int display)
{
    return m_settings->value(prettyToolbarKey(QStringLiteral("fixedMainButton"), display), false).toBool();
}

void PrettyToolbarSettings::saveFixedMainButton(bool fixed, int display)
{
    save(QStringLiteral("fixedMainButton"), display, fixed);
}

bool PrettyToolbarSettings::containsFixedMainButton(int display)
{
    return m_settings->contains(prettyToolbarKey(QStringLiteral("fixedMainButton"), display));
}
