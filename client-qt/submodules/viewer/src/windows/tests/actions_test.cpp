// The viewer's action set: texts, kinds and initial states, the key codes of
// the key combinations, the full-screen pair with its shortcuts, the frozen
// check state and the policy restrictions, on the offscreen platform.
#include "windows/vieweractions.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

using Action = ViewerActions::Action;

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace {

struct ActionCase
{
    Action id;
    const char *text;
    bool checkable;
    bool checked;
    bool enabled;
    bool visible;
    const char *toolTip;
};

const ActionCase kActions[] = {
    {Action::Reconnect, "Reconnect to VW", false, false, true, true, ""},
    {Action::Sleep, "Send VW to sleep", false, false, true, true, ""},
    {Action::Reboot, "Reboot to VW", false, false, true, true, ""},
    {Action::Shutdown, "Shutdown VW", false, false, true, true, ""},
    {Action::DownloadImage, "Download VW image for local usage", false, false, true, true, ""},
    {Action::ShowWorkStatistics, "Show statistics of VW work...", false, false, true, true, ""},
    {Action::Monitors, "Monitors", false, false, true, true, ""},
    {Action::UsbRedirection, "USB redirection...", false, false, true, true, ""},
    {Action::SmartCard, "Smart card...", false, false, true, true, ""},
    {Action::Tokens, "Tokens...", false, false, true, true, ""},
    {Action::WebCamera, "WEB camera", true, false, false, true, "Channel not available"},
    {Action::Scanners, "Scanners...", false, false, true, true, ""},
    {Action::VrHelmets, "VR helments...", false, false, true, true, ""},
    {Action::Smartcards, "Smartcards", true, false, false, true, "Channel not available"},
    {Action::Microphone, "Microphone", true, false, false, true, "Channel not available"},
    {Action::TransferFileTo, "Transfer file to VW...", false, false, true, true, ""},
    {Action::TransferFileFrom, "Transfer file from VW...", false, false, true, true, ""},
    {Action::Clipboard, "Clipboard", true, false, true, true, ""},
    {Action::SettingsExchangeBuffer, "Settings exchange buffer", false, false, true, true, ""},
    {Action::FolderRedirection, "Folder redirection", false, false, true, true, ""},
    {Action::PrintersRedirection, "Printers redirection", true, false, false, true, "Channel not available"},
    {Action::Statistics, "Statistics...", false, false, true, true, ""},
    {Action::Speed, "Speed...", false, false, true, true, ""},
    {Action::FullScreen, "Full screen", false, false, true, true, ""},
    // Qt disables a hidden action, so that its shortcut does not fire.
    {Action::ExitFullScreen, "Exit full screen", false, false, false, false, ""},
    {Action::SmoothDisplayMode, "Smooth display mode", true, true, true, true, ""},
    {Action::Disconnect, "Disconnect", false, false, true, true, ""},
    {Action::SessionStatistics, "Session statistics...", false, false, true, true, ""},
    {Action::ChannelStatus, "Channel status...", false, false, true, true, ""},
    {Action::Support, "Support", false, false, false, false, ""},
};

struct KeysCase
{
    Action id;
    const char *text;
    QVector<uint> codes;
};

const KeysCase kKeys[] = {
    {Action::CtrlAltDelete, "Ctrl + Alt + Delete", {0x1D, 0x38, 0xE0, 0x53}},
    {Action::CtrlAltBackspace, "Ctrl + Alt + Backspace", {0x1D, 0x38, 0x0E}},
    {Action::CtrlAltF1, "Ctrl + Alt + F1", {0x1D, 0x38, 0x3B}},
    {Action::CtrlAltF2, "Ctrl + Alt + F2", {0x1D, 0x38, 0x3C}},
    {Action::CtrlAltF3, "Ctrl + Alt + F3", {0x1D, 0x38, 0x3D}},
    {Action::CtrlAltF4, "Ctrl + Alt + F4", {0x1D, 0x38, 0x3E}},
    {Action::CtrlAltF5, "Ctrl + Alt + F5", {0x1D, 0x38, 0x3F}},
    {Action::CtrlAltF6, "Ctrl + Alt + F6", {0x1D, 0x38, 0x40}},
    {Action::CtrlAltF7, "Ctrl + Alt + F7", {0x1D, 0x38, 0x41}},
    {Action::CtrlAltF8, "Ctrl + Alt + F8", {0x1D, 0x38, 0x42}},
    {Action::CtrlAltF9, "Ctrl + Alt + F9", {0x1D, 0x38, 0x43}},
    {Action::CtrlAltF10, "Ctrl + Alt + F10", {0x1D, 0x38, 0x44}},
    {Action::CtrlAltF11, "Ctrl + Alt + F11", {0x1D, 0x38, 0x57}},
    {Action::CtrlAltF12, "Ctrl + Alt + F12", {0x1D, 0x38, 0x58}},
    {Action::PrintScreen, "Print Screen", {0x54}},
    {Action::CtrlF1, "Ctrl + F1", {0x1D, 0x3B}},
    {Action::CtrlQuestion, "Ctrl + ?", {0x1D, 0x35}},
    {Action::ShiftF11, "Shift + F11", {0x2A, 0x57}},
    {Action::WinCtrlO, "Win + Ctrl + O", {0x15B, 0x1D, 0x18}},
    {Action::WinCtrlJ, "Win + Ctrl + J", {0x15B, 0x1D, 0x24}},
};

class CountingAction : public QAction
{
public:
    int triggeredReceivers() const { return receivers(SIGNAL(triggered(bool))); }
};

QStringList texts(const QList<QAction *> &actions)
{
    QStringList out;
    for (QAction *a : actions)
        out << a->text();
    return out;
}

} // namespace

TEST(ViewerActions, TextsKindsAndInitialStates)
{
    ViewerActions actions;
    for (const ActionCase &c : kActions) {
        SCOPED_TRACE(c.text);
        QAction *a = actions.action(c.id);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->text(), QString::fromUtf8(c.text));
        EXPECT_EQ(actions.findAction(QString::fromUtf8(c.text)), a);
        EXPECT_EQ(a->parent(), &actions);
        EXPECT_EQ(a->isCheckable(), c.checkable);
        EXPECT_EQ(a->isChecked(), c.checked);
        EXPECT_EQ(a->isEnabled(), c.enabled);
        EXPECT_EQ(a->isVisible(), c.visible);
        if (*c.toolTip != 0)
            EXPECT_EQ(a->toolTip(), QString::fromUtf8(c.toolTip));
        else
            EXPECT_TRUE(a->text().startsWith(a->toolTip())) << "Qt's own tool tip: the text";
        EXPECT_EQ(qobject_cast<KeySequenceAction *>(a), nullptr);
    }
    EXPECT_EQ(actions.findAction(QStringLiteral("No such action")), nullptr);
    EXPECT_TRUE(actions.restrictedActions().isEmpty());
    EXPECT_FALSE(actions.isfullscreenMode());
    EXPECT_EQ(actions.action(Action::FullScreen)->shortcuts(), QList<QKeySequence>{QKeySequence(Qt::Key_F11)});
    EXPECT_EQ(actions.action(Action::ExitFullScreen)->shortcuts(),
              (QList<QKeySequence>{QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Return),
                                   QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Enter)}));
    // One process-wide set.
    EXPECT_EQ(ViewerActions::instance(), ViewerActions::instance());
    EXPECT_EQ(ViewerActions::instance()->parent(), nullptr);
}

TEST(ViewerActions, KeyCombinationsEmitTheirCodesOnce)
{
    ViewerActions actions;
    QSignalSpy spy(&actions, &ViewerActions::keySequenceActivated);
    EXPECT_EQ(actions.keySequenceActions().size(), int(std::size(kKeys)));
    for (const KeysCase &c : kKeys) {
        SCOPED_TRACE(c.text);
        auto *keys = qobject_cast<KeySequenceAction *>(actions.action(c.id));
        ASSERT_NE(keys, nullptr);
        EXPECT_EQ(keys->text(), QString::fromUtf8(c.text));
        spy.clear();
        keys->trigger();
        ASSERT_EQ(spy.size(), 1);
        EXPECT_EQ(spy.at(0).at(0).value<QVector<uint>>(), c.codes);
    }
}

TEST(ViewerActions, ToolbarMenus)
{
    ViewerActions actions;
    using Menu = ViewerActions::Menu;
    EXPECT_EQ(texts(actions.menuActions(Menu::Devices)),
              (QStringList{"USB redirection...", "WEB camera", "Smartcards", "Microphone", "Printers redirection"}));
    EXPECT_EQ(texts(actions.menuActions(Menu::SendData)),
              (QStringList{"Transfer file to VW...", "Transfer file from VW...", "Clipboard", "Folder redirection"}));
    EXPECT_EQ(texts(actions.menuActions(Menu::Configuration)), (QStringList{"Monitors", "Smooth display mode"}));
    EXPECT_EQ(texts(actions.menuActions(Menu::AboutWorkplace)),
              (QStringList{"Session statistics...", "Channel status...", "Support"}));
    const QStringList keyboard = texts(actions.menuActions(Menu::Keyboard));
    EXPECT_EQ(keyboard.size(), 18);
    EXPECT_EQ(keyboard.first(), "Ctrl + Alt + Delete");
    EXPECT_EQ(keyboard.last(), "Win + Ctrl + O");
    EXPECT_FALSE(keyboard.contains("Print Screen"));
    EXPECT_FALSE(keyboard.contains("Win + Ctrl + J"));
}

TEST(ViewerActions, FullScreenPairFollowsTheModeAndItsShortcuts)
{
    ViewerActions actions;
    QAction *full = actions.action(Action::FullScreen);
    QAction *exit = actions.action(Action::ExitFullScreen);
    QWidget window;
    window.addAction(full);
    window.addAction(exit);
    window.resize(200, 100);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QSignalSpy fullSpy(full, &QAction::triggered);
    QSignalSpy exitSpy(exit, &QAction::triggered);

    QTest::keyClick(&window, Qt::Key_F11);
    EXPECT_EQ(fullSpy.size(), 1) << "F11 asks for full screen in window mode";

    actions.switchToFullscreenMode();
    EXPECT_TRUE(actions.isfullscreenMode());
    EXPECT_FALSE(full->isVisible());
    EXPECT_TRUE(exit->isVisible());
    QTest::keyClick(&window, Qt::Key_F11);
    EXPECT_EQ(fullSpy.size(), 1) << "a hidden action takes no shortcut";
    QTest::keyClick(&window, Qt::Key_Enter, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(exitSpy.size(), 1);
    QTest::keyClick(&window, Qt::Key_Return, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(exitSpy.size(), 2);

    actions.switchToWindowMode();
    EXPECT_FALSE(actions.isfullscreenMode());
    EXPECT_TRUE(full->isVisible());
    EXPECT_FALSE(exit->isVisible());
    QTest::keyClick(&window, Qt::Key_Return, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(exitSpy.size(), 2);
}

TEST(ViewerActions, FrozenCheckStateIsConnectedOnce)
{
    ViewerActions actions;
    QAction *folder = actions.action(Action::FolderRedirection);
    folder->setCheckable(true);
    folder->setChecked(false);
    actions.preventActionCheckStateChanging(folder);
    actions.preventActionCheckStateChanging(folder);
    actions.preventActionCheckStateChanging(nullptr);
    folder->trigger();
    EXPECT_FALSE(folder->isChecked()) << "the click is undone";
    folder->setChecked(true);
    folder->trigger();
    EXPECT_TRUE(folder->isChecked());

    // A plain action and a sender that is not an action are left alone.
    QAction *disconnect = actions.action(Action::Disconnect);
    actions.preventActionCheckStateChanging(disconnect);
    disconnect->trigger();
    EXPECT_FALSE(disconnect->isChecked());
    actions.preventCheckStateWhenActionTriggered(true);

    CountingAction counted;
    counted.setCheckable(true);
    actions.preventActionCheckStateChanging(&counted);
    actions.preventActionCheckStateChanging(&counted);
    EXPECT_EQ(counted.triggeredReceivers(), 1);
}

TEST(ViewerActions, PolicyRestrictionsStayOn)
{
    ViewerActions actions;
    ActionRestrictions::SettingsMap policy;
    policy["kestravon"]["enable-clipboard"] = "0";
    policy["kestravon"]["enable-multimon"] = "0";
    actions.applySettings(policy);
    QAction *clipboard = actions.action(Action::Clipboard);
    QAction *monitors = actions.action(Action::Monitors);
    EXPECT_FALSE(clipboard->isEnabled());
    EXPECT_EQ(clipboard->toolTip(), "Restricted by policy");
    EXPECT_FALSE(actions.action(Action::TransferFileFrom)->isVisible());
    EXPECT_TRUE(actions.isRestricted(monitors));
    monitors->setEnabled(true);
    EXPECT_FALSE(monitors->isEnabled()) << "a restricted action is disabled again";
    EXPECT_TRUE(monitors->isVisible());

    QAction *microphone = actions.action(Action::Microphone);
    actions.restrictAction(microphone);
    EXPECT_TRUE(actions.restrictedActions().contains(microphone));
    EXPECT_EQ(microphone->toolTip(), "Restricted by policy");
}

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
