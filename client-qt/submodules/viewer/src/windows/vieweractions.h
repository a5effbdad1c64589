// The viewer's one set of menu actions: session commands, device and data
// exchange switches, key combinations for the guest, full screen, scaling,
// statistics and support. The toolbar menus place them, the application
// object connects them, the broker's policies restrict them.
#ifndef KSTV_VIEWER_VIEWERACTIONS_H
#define KSTV_VIEWER_VIEWERACTIONS_H

#include "action-restrictions.h"
#include "key-sequence-action.h"

#include <QAction>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QVector>

class ViewerActions : public QObject, public ViewerActionLookup
{
    Q_OBJECT
public:
    /** Every action, in the order the set builds them. */
    enum class Action {
        Reconnect,
        Sleep,
        Reboot,
        Shutdown,
        DownloadImage,
        ShowWorkStatistics,
        Monitors,
        UsbRedirection,
        SmartCard,
        Tokens,
        WebCamera,
        Scanners,
        VrHelmets,
        Smartcards,
        Microphone,
        TransferFileTo,
        TransferFileFrom,
        Clipboard,
        SettingsExchangeBuffer,
        FolderRedirection,
        PrintersRedirection,
        Statistics,
        Speed,
        CtrlAltDelete,
        CtrlAltBackspace,
        CtrlAltF1,
        CtrlAltF2,
        CtrlAltF3,
        CtrlAltF4,
        CtrlAltF5,
        CtrlAltF6,
        CtrlAltF7,
        CtrlAltF8,
        CtrlAltF9,
        CtrlAltF10,
        CtrlAltF11,
        CtrlAltF12,
        PrintScreen,
        CtrlF1,
        CtrlQuestion,
        ShiftF11,
        WinCtrlO,
        WinCtrlJ,
        FullScreen,
        ExitFullScreen,
        SmoothDisplayMode,
        Disconnect,
        SessionStatistics,
        ChannelStatus,
        Support,
    };
    Q_ENUM(Action)
    static constexpr int ActionCount = int(Action::Support) + 1;

    /** The toolbar menus an action appears in. */
    enum class Menu { Devices, SendData, Keyboard, Configuration, AboutWorkplace };
    Q_ENUM(Menu)

    /** The process-wide set, made on first use with no parent; lives until the process ends. */
    static ViewerActions *instance();

    explicit ViewerActions(QObject *parent = nullptr);
    ~ViewerActions() override;

    QAction *action(Action which) const { return m_actions.at(int(which)); }
    /** The action built from the (untranslated) text, or null. */
    QAction *findAction(const QString &text) const override;
    /** The actions of one toolbar menu, in their order. */
    QList<QAction *> menuActions(Menu menu) const;
    /** The key combinations, in their order. */
    QList<KeySequenceAction *> keySequenceActions() const;

    /** Disables what the session's policy keys forbid (see ActionRestrictions). */
    void applySettings(const ActionRestrictions::SettingsMap &settings);
    /** Disables @p action with "Restricted by policy" for the rest of the process. */
    void restrictAction(QAction *action);
    bool isRestricted(QAction *action) const { return m_restrictions.isRestricted(action); }
    const QSet<QAction *> &restrictedActions() const { return m_restrictions.restrictedActions(); }

    /** "Full screen" hidden, "Exit full screen" shown. */
    void switchToFullscreenMode();
    /** "Full screen" shown, "Exit full screen" hidden. */
    void switchToWindowMode();
    /** The viewer's full-screen state: "Full screen" is hidden. */
    bool isfullscreenMode() const;

    /** Keeps a checkable action's check state from following the user's clicks (connected once). */
    void preventActionCheckStateChanging(QAction *action);

Q_SIGNALS:
    void keySequenceActivated(QVector<uint> keySequence);

public Q_SLOTS:
    void preventCheckStateWhenActionTriggered(bool checked);

private:
    QVector<QAction *> m_actions;
    QHash<QString, QAction *> m_bySourceText;
    ActionRestrictions m_restrictions;
};

#endif
