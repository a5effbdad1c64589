#pragma once

#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

class QAction;

/**
 * How the restrictions reach the viewer's action set: the action that carries a given
 * (untranslated) text, or null. The viewer's action set implements it.
 */
class ViewerActionLookup
{
public:
    virtual ~ViewerActionLookup() = default;
    virtual QAction *findAction(const QString &text) const = 0;
};

/**
 * The broker's policies applied to the viewer's actions. applySettings() turns the
 * clipboard and file-transfer actions on again and then switches off what the session's
 * policy forbids; restrictAction() disables an action for the rest of the process: any
 * later setEnabled(true) is undone at once.
 *
 * Policy values are read strictly: a value that is present but not a non-zero decimal
 * integer ("0", "false", "no", "1x") switches the feature off.
 */
class ActionRestrictions : public QObject
{
    Q_OBJECT
public:
    using SettingsMap = QMap<QString, QMap<QString, QString>>;

    explicit ActionRestrictions(const ViewerActionLookup &actions, QObject *parent = nullptr);

    void applySettings(const SettingsMap &settings);
    void restrictAction(QAction *action);

    bool isRestricted(QAction *action) const { return m_restricted.contains(action); }
    const QSet<QAction *> &restrictedActions() const { return m_restricted; }

    /** Whether the policy key leaves its feature on (empty or missing: on). */
    static bool isFeatureOn(const SettingsMap &settings, const QString &key);

private:
    const ViewerActionLookup &m_actions;
    QSet<QAction *> m_restricted;
};
