// The broker's policies applied to the viewer's actions.
#include "action-restrictions.h"
#include "key-sequence-action.h"

#include <QAction>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <memory>

namespace {

// The viewer's actions as the restrictions see them: found by their text.
class ActionSet : public QObject, public ViewerActionLookup
{
public:
    ActionSet()
    {
        const char *texts[] = {"Clipboard", "Transfer file to VW...", "Transfer file from VW...",
                               "USB redirection...", "Folder redirection", "Monitors"};
        for (const char *text : texts) {
            auto *action = new QAction(QString::fromUtf8(text), this);
            m_actions.insert(action->text(), action);
        }
        m_actions.value(QStringLiteral("Clipboard"))->setCheckable(true);
    }
    QAction *findAction(const QString &text) const override { return m_actions.value(text); }
    QAction *operator[](const char *text) const { return m_actions.value(QString::fromUtf8(text)); }

private:
    QMap<QString, QAction *> m_actions;
};

ActionRestrictions::SettingsMap policy(std::initializer_list<std::pair<const char *, const char *>> keys)
{
    QMap<QString, QString> group;
    for (const auto &key : keys)
        group.insert(QString::fromUtf8(key.first), QString::fromUtf8(key.second));
    return {{QStringLiteral("kestravon"), group}};
}

} // namespace

TEST(ActionRestrictions, PolicyValueTable)
{
    struct Case {
        const char *value;
        bool on;
    };
    const Case cases[] = {{"", true},       {"1", true},    {"2", true},     {"-1", true},   {"0", false},
                          {"false", false}, {"no", false},  {"1x", false},   {"0x1", false}, {"00", false},
                          {"true", false},  {" 1", true},   {"99999999999", false}};
    for (const Case &c : cases) {
        EXPECT_EQ(ActionRestrictions::isFeatureOn(policy({{"enable-usb", c.value}}), QStringLiteral("enable-usb")), c.on)
            << '"' << c.value << '"';
    }
    EXPECT_TRUE(ActionRestrictions::isFeatureOn({}, QStringLiteral("enable-usb")));
    EXPECT_TRUE(ActionRestrictions::isFeatureOn({{QStringLiteral("other"), {{QStringLiteral("enable-usb"), QStringLiteral("0")}}}},
                                                QStringLiteral("enable-usb")));
}

TEST(ActionRestrictions, SessionsGetTheirPolicyRestrictionsStay)
{
    ActionSet actions;
    ActionRestrictions restrictions(actions);

    restrictions.applySettings(policy({{"enable-clipboard", "0"}, {"enable-filecopy", "0"}, {"enable-usb", "no"},
                                       {"enable-drives", "0"}, {"enable-multimon", "1"}}));
    EXPECT_FALSE(actions["Transfer file from VW..."]->isVisible());
    EXPECT_FALSE(actions["Clipboard"]->isEnabled());
    EXPECT_FALSE(actions["Clipboard"]->isChecked());
    EXPECT_EQ(actions["Clipboard"]->toolTip(), QStringLiteral("Restricted by policy"));
    EXPECT_FALSE(actions["Transfer file to VW..."]->isEnabled());
    EXPECT_FALSE(actions["USB redirection..."]->isEnabled());
    EXPECT_FALSE(actions["Folder redirection"]->isEnabled());
    EXPECT_TRUE(actions["Folder redirection"]->isCheckable());
    EXPECT_EQ(actions["Folder redirection"]->toolTip(), QStringLiteral("Restricted by policy"));
    EXPECT_TRUE(actions["Monitors"]->isEnabled());
    EXPECT_TRUE(restrictions.isRestricted(actions["Folder redirection"]));

    // The next session allows everything: clipboard and file copy return, the folder stays off.
    actions["USB redirection..."]->setEnabled(true);
    restrictions.applySettings({});
    EXPECT_TRUE(actions["Clipboard"]->isEnabled());
    EXPECT_TRUE(actions["Clipboard"]->isChecked());
    EXPECT_EQ(actions["Clipboard"]->toolTip(), QStringLiteral("Clipboard")); // no tooltip of its own
    EXPECT_TRUE(actions["Transfer file to VW..."]->isEnabled());
    EXPECT_TRUE(actions["USB redirection..."]->isEnabled());
    EXPECT_EQ(actions["Folder redirection"]->toolTip(), QStringLiteral("Channel not available"));
    actions["Folder redirection"]->setEnabled(true); // the channel became available
    EXPECT_FALSE(actions["Folder redirection"]->isEnabled());

    // Without the group only the unconditional steps run.
    restrictions.applySettings({{QStringLiteral("other"), {}}});
    EXPECT_TRUE(actions["Monitors"]->isEnabled());
}

TEST(ActionRestrictions, RestrictedActionCannotBeEnabledAgain)
{
    ActionSet actions;
    ActionRestrictions restrictions(actions);
    QAction *monitors = actions["Monitors"];
    restrictions.restrictAction(monitors);
    restrictions.restrictAction(monitors);
    restrictions.restrictAction(nullptr);
    EXPECT_EQ(restrictions.restrictedActions().size(), 1);
    monitors->setEnabled(true);
    EXPECT_FALSE(monitors->isEnabled());
    monitors->setText(QStringLiteral("Screens"));
    EXPECT_EQ(monitors->text(), QStringLiteral("Screens"));
    EXPECT_EQ(monitors->toolTip(), QStringLiteral("Restricted by policy"));

    // A restricted action that goes away leaves no dangling entry.
    auto *temporary = new QAction(QStringLiteral("x"), nullptr);
    restrictions.restrictAction(temporary);
    delete temporary;
    EXPECT_EQ(restrictions.restrictedActions().size(), 1);
}

TEST(KeySequenceAction, TriggerAnnouncesItsSequence)
{
    const QVector<unsigned int> sequence{0x1d, 0x38, 0xe053};
    KeySequenceAction action(QStringLiteral("Ctrl + Alt + Delete"), sequence);
    QSignalSpy spy(&action, &KeySequenceAction::keySequenceActivated);
    action.trigger();
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).value<QVector<uint>>(), sequence);
    EXPECT_EQ(action.text(), QStringLiteral("Ctrl + Alt + Delete"));
}
