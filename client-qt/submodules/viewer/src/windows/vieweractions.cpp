#include "windows/vieweractions.h"

#include <QIcon>
#include <QKeySequence>

namespace {

struct ActionDefinition
{
    const char *text;
    QVector<uint> keys;  ///< set 1 scan codes of a key combination; empty for the others
};

QVector<ActionDefinition> actionDefinitions()
{
    // Texts are the source texts of the "ViewerActions" catalogue context.
    QVector<ActionDefinition> definitions = {
        {QT_TRANSLATE_NOOP("ViewerActions", "Reconnect to VW"), {}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Send VW to sleep"), {}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Reboot to VW"), {}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Shutdown VW"), {}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Download VW image for local usage"), {}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Show statistics of VW work..."), {}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Monitors"), {}},
        {QT_TRANSLATE_NOOP("ViewerActions", "USB redirection..."), {}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Smart card..."), {}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Tokens..."), {}},
        {QT_TRANSLATE_NOOP("ViewerActions", "WEB camera"), {}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Scanners..."), {}},
        {QT_TRANSLATE_NOOP("ViewerActions", "VR helments..."), {}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Smartcards"), {}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Microphone"), {}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Transfer file to VW..."), {}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Transfer file from VW..."), {}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Clipboard"), {}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Settings exchange buffer"), {}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Folder redirection"), {}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Printers redirection"), {}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Statistics..."), {}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Speed..."), {}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Ctrl + Alt + Delete"), {0x1D, 0x38, 0xE0, 0x53}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Ctrl + Alt + Backspace"), {0x1D, 0x38, 0x0E}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Ctrl + Alt + F1"), {0x1D, 0x38, 0x3B}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Ctrl + Alt + F2"), {0x1D, 0x38, 0x3C}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Ctrl + Alt + F3"), {0x1D, 0x38, 0x3D}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Ctrl + Alt + F4"), {0x1D, 0x38, 0x3E}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Ctrl + Alt + F5"), {0x1D, 0x38, 0x3F}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Ctrl + Alt + F6"), {0x1D, 0x38, 0x40}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Ctrl + Alt + F7"), {0x1D, 0x38, 0x41}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Ctrl + Alt + F8"), {0x1D, 0x38, 0x42}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Ctrl + Alt + F9"), {0x1D, 0x38, 0x43}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Ctrl + Alt + F10"), {0x1D, 0x38, 0x44}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Ctrl + Alt + F11"), {0x1D, 0x38, 0x57}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Ctrl + Alt + F12"), {0x1D, 0x38, 0x58}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Print Screen"), {0x54}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Ctrl + F1"), {0x1D, 0x3B}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Ctrl + ?"), {0x1D, 0x35}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Shift + F11"), {0x2A, 0x57}},
        // 0x15B: the left Windows key, 0x100 marking an extended key.
        {QT_TRANSLATE_NOOP("ViewerActions", "Win + Ctrl + O"), {0x15B, 0x1D, 0x18}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Win + Ctrl + J"), {0x15B, 0x1D, 0x24}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Full screen"), {}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Exit full screen"), {}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Smooth display mode"), {}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Disconnect"), {}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Session statistics..."), {}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Channel status..."), {}},
        {QT_TRANSLATE_NOOP("ViewerActions", "Support"), {}},
    };
    Q_ASSERT(definitions.size() == ViewerActions::ActionCount);
    return definitions;
}

} // namespace

ViewerActions *ViewerActions::instance()
{
    // Deliberately never freed: menus of every window point at the actions
    // until the process ends.
    static ViewerActions *actions = new ViewerActions(nullptr);
    return actions;
}

ViewerActions::ViewerActions(QObject *parent)
    : QObject(parent)
    , m_restrictions(*this)
{
    const QVector<ActionDefinition> definitions = actionDefinitions();
    m_actions.reserve(definitions.size());
    for (const ActionDefinition &definition : definitions) {
        const QString text = tr(definition.text);
        QAction *created = definition.keys.isEmpty() ? new QAction(text, this) : new KeySequenceAction(text, definition.keys, this);
        m_actions.append(created);
        m_bySourceText.insert(QString::fromUtf8(definition.text), created);
    }
    action(Action::Clipboard)->setCheckable(true);

    action(Action::FullScreen)->setShortcut(QKeySequence(Qt::Key_F11));
    action(Action::ExitFullScreen)
        ->setShortcuts({QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Enter)});
    action(Action::ExitFullScreen)->setVisible(false);

    QAction *smooth = action(Action::SmoothDisplayMode);
    smooth->setCheckable(true);
    smooth->setChecked(true);

    for (KeySequenceAction *keys : keySequenceActions())
        connect(keys, &KeySequenceAction::keySequenceActivated, this, &ViewerActions::keySequenceActivated);

    for (Action channel : {Action::PrintersRedirection, Action::Microphone, Action::WebCamera, Action::Smartcards}) {
        QAction *a = action(channel);
        a->setCheckable(true);
        a->setEnabled(false);
        a->setToolTip(tr("Channel not available"));
    }

    QAction *support = action(Action::Support);
    support->setIcon(QIcon::fromTheme(QStringLiteral("support")));
    support->setVisible(false);
}

ViewerActions::~ViewerActions() = default;

QAction *ViewerActions::findAction(const QString &text) const
{
    return m_bySourceText.value(text);
}

QList<QAction *> ViewerActions::menuActions(Menu menu) const
{
    QList<Action> ids;
    switch (menu) {
    case Menu::Devices:
        ids = {Action::UsbRedirection, Action::WebCamera, Action::Smartcards, Action::Microphone,
               Action::PrintersRedirection};
        break;
    case Menu::SendData:
        ids = {Action::TransferFileTo, Action::TransferFileFrom, Action::Clipboard, Action::FolderRedirection};
        break;
    case Menu::Keyboard:
        for (int id = int(Action::CtrlAltDelete); id <= int(Action::CtrlAltF12); ++id)
            ids << Action(id);
        ids << Action::CtrlF1 << Action::CtrlQuestion << Action::ShiftF11 << Action::WinCtrlO;
        break;
    case Menu::Configuration:
        ids = {Action::Monitors, Action::SmoothDisplayMode};
        break;
    case Menu::AboutWorkplace:
        ids = {Action::SessionStatistics, Action::ChannelStatus, Action::Support};
        break;
    }
    QList<QAction *> out;
    for (Action id : ids)
        out << action(id);
    return out;
}

QList<KeySequenceAction *> ViewerActions::keySequenceActions() const
{
    QList<KeySequenceAction *> out;
    for (QAction *a : m_actions)
        if (auto *keys = qobject_cast<KeySequenceAction *>(a))
            out << keys;
    return out;
}

void ViewerActions::applySettings(const ActionRestrictions::SettingsMap &settings)
{
    m_restrictions.applySettings(settings);
}

void ViewerActions::restrictAction(QAction *a)
{
    m_restrictions.restrictAction(a);
}

void ViewerActions::switchToFullscreenMode()
{
    action(Action::FullScreen)->setVisible(false);
    action(Action::ExitFullScreen)->setVisible(true);
}

void ViewerActions::switchToWindowMode()
{
    action(Action::FullScreen)->setVisible(true);
    action(Action::ExitFullScreen)->setVisible(false);
}

bool ViewerActions::isfullscreenMode() const
{
    return !action(Action::FullScreen)->isVisible();
}

void ViewerActions::preventActionCheckStateChanging(QAction *a)
{
    if (a == nullptr)
        return;
    disconnect(a, &QAction::triggered, this, &ViewerActions::preventCheckStateWhenActionTriggered);
    connect(a, &QAction::triggered, this, &ViewerActions::preventCheckStateWhenActionTriggered);
}

void ViewerActions::preventCheckStateWhenActionTriggered(bool checked)
{
    auto *a = qobject_cast<QAction *>(sender());
    if (a == nullptr || !a->isCheckable())
        return;
    a->setChecked(!checked);
}
