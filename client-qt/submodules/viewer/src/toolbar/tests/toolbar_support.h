// What the toolbar tests share: the viewer's actions as the toolbar finds them, and a
// client INI file that holds the current server, so that the toolbar's state is saved.
#pragma once

#include "action-restrictions.h"
#include "application/basesettings.h"
#include "key-sequence-action.h"

#include <QAction>
#include <QMap>
#include <QSettings>
#include <QStringList>

/** The viewer's action set, found by the untranslated text each action was made with. */
class FakeViewerActions : public QObject, public ViewerActionLookup
{
public:
    FakeViewerActions()
    {
        QStringList texts{QStringLiteral("USB redirection..."), QStringLiteral("WEB camera"), QStringLiteral("Microphone"),
                          QStringLiteral("Printers redirection"), QStringLiteral("Smartcards"),
                          QStringLiteral("Transfer file to VW..."), QStringLiteral("Transfer file from VW..."),
                          QStringLiteral("Folder redirection"), QStringLiteral("Clipboard"), QStringLiteral("Monitors"),
                          QStringLiteral("Smooth display mode"), QStringLiteral("Session statistics..."),
                          QStringLiteral("Channel status..."), QStringLiteral("Support"), QStringLiteral("Full screen"),
                          QStringLiteral("Exit full screen")};
        for (const QString &text : texts)
            m_actions.insert(text, new QAction(text, this));
        m_actions.value(QStringLiteral("Support"))->setIcon(QIcon::fromTheme(QStringLiteral("support")));
        QStringList keys{QStringLiteral("Ctrl + Alt + Delete"), QStringLiteral("Ctrl + Alt + Backspace")};
        for (int n = 1; n <= 12; ++n)
            keys << QStringLiteral("Ctrl + Alt + F%1").arg(n);
        keys << QStringLiteral("Ctrl + F1") << QStringLiteral("Ctrl + ?") << QStringLiteral("Shift + F11")
             << QStringLiteral("Win + Ctrl + O");
        for (const QString &text : keys)
            m_actions.insert(text, new KeySequenceAction(text, {uint(text.size())}, this));
    }
    QAction *findAction(const QString &text) const override { return m_actions.value(text); }
    QAction *operator[](const char *text) const { return m_actions.value(QString::fromUtf8(text)); }

private:
    QMap<QString, QAction *> m_actions;
};

/** The client's INI file (in the test's config home) with the current server in it. */
inline void resetClientSettings(const QString &style = QString())
{
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zelto"),
                       QStringLiteral("Kestravon Client"));
    settings.clear();
    settings.setValue(QStringLiteral("Servers/%1/Address").arg(BaseSettings::serverGroupName()),
                      QStringLiteral("https://broker.example"));
    if (!style.isNull())
        settings.setValue(QStringLiteral("Global/Style"), style);
    settings.sync();
}

inline QVariant toolbarValue(int display, const char *name)
{
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zelto"),
                       QStringLiteral("Kestravon Client"));
    return settings.value(QStringLiteral("Servers/%1/Screen/%2/%3/Display/%4/toolBar/%5")
                              .arg(BaseSettings::serverGroupName(), BaseSettings::workplaceGroupName(),
                                   BaseSettings::protocolGroupName(), QString::number(display),
                                   QLatin1String(name)));
}
