#include "action-restrictions.h"

#include <QAction>
#include <QCoreApplication>

namespace {

QString restrictedTooltip()
{
    return QCoreApplication::translate("ViewerActions", "Restricted by policy");
}

} // namespace

ActionRestrictions::ActionRestrictions(const ViewerActionLookup &actions, QObject *parent)
    : QObject(parent)
    , m_actions(actions)
{
}

bool ActionRestrictions::isFeatureOn(const SettingsMap &settings, const QString &key)
{
    const QString value = settings.value(QStringLiteral("kestravon")).value(key);
    if (value.isEmpty())
        return true;
    bool ok = false;
    const int number = value.toInt(&ok, 10);
    return ok && number != 0;
}

void ActionRestrictions::applySettings(const SettingsMap &settings)
{
    QAction *clipboard = m_actions.findAction(QStringLiteral("Clipboard"));
    QAction *fileTo = m_actions.findAction(QStringLiteral("Transfer file to VW..."));
    QAction *fileFrom = m_actions.findAction(QStringLiteral("Transfer file from VW..."));
    QAction *usb = m_actions.findAction(QStringLiteral("USB redirection..."));
    QAction *folder = m_actions.findAction(QStringLiteral("Folder redirection"));
    QAction *monitors = m_actions.findAction(QStringLiteral("Monitors"));

    if (fileFrom)
        fileFrom->setVisible(false);
    if (clipboard) {
        clipboard->setEnabled(true);
        clipboard->setChecked(true);
        clipboard->setToolTip(QString());
    }
    if (fileTo)
        fileTo->setEnabled(true);

    if (!isFeatureOn(settings, QStringLiteral("enable-clipboard")) && clipboard) {
        clipboard->setEnabled(false);
        clipboard->setChecked(false);
        clipboard->setToolTip(restrictedTooltip());
    }
    if (!isFeatureOn(settings, QStringLiteral("enable-filecopy")) && fileTo)
        fileTo->setEnabled(false);
    if (!isFeatureOn(settings, QStringLiteral("enable-usb")) && usb)
        usb->setEnabled(false);
    if (folder) {
        folder->setCheckable(true);
        folder->setEnabled(false);
        folder->setToolTip(QCoreApplication::translate("ViewerActions", "Channel not available"));
    }
    if (!isFeatureOn(settings, QStringLiteral("enable-drives")))
        restrictAction(folder);
    if (!isFeatureOn(settings, QStringLiteral("enable-multimon")))
        restrictAction(monitors);
}

void ActionRestrictions::restrictAction(QAction *action)
{
    if (!action || m_restricted.contains(action))
        return;
    m_restricted.insert(action);
    action->setEnabled(false);
    action->setToolTip(restrictedTooltip());
    connect(action, &QAction::changed, this, [action]() {
        if (action->isEnabled())
            action->setEnabled(false);
    });
    connect(action, &QObject::destroyed, this, [this, action]() { m_restricted.remove(action); });
}
