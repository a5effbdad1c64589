// The shared-folder manager and the "Folder redirection" dialog: the home
// folder shared once at start, the policy-restricted action, stopping on
// Orva sessions, and the dialog's remembered state.
#include "viewer_support.h"

#include "qspicesharingdirmanager.h"
#include "qspicesharingdirwidget.h"

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <testkit/testkit.h>

#include <gtest/gtest.h>

#include <set>

using namespace viewer_test;

namespace {
struct Fixture {
    explicit Fixture(bool restricted)
    {
        context.folderSharingAction = &action;
        action.setCheckable(true);
        context.isActionRestricted = [this](QAction *a) { return restrictedActions.count(a) != 0; };
        if (restricted)
            restrictedActions.insert(&action);
        session = std::make_unique<QSpiceSession>(context);
        manager = session->getSharingDirManager();
    }
    QAction action{nullptr};
    std::set<QAction *> restrictedActions;
    SpiceAppContext context;
    std::unique_ptr<QSpiceSession> session;
    QSpiceSharingDirManager *manager = nullptr;
};

QSettings viewerSettings()
{
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zelto"),
                     QStringLiteral("Kestravon Viewer"));
}
} // namespace

TEST(SharingDir, HomeFolderIsSharedWritableOnceWhenTheChannelOpens)
{
    Fixture f(false);
    EXPECT_FALSE(f.action.isEnabled());
    EXPECT_EQ(f.manager->sharedDir(), QString());
    EXPECT_TRUE(f.manager->sharedDirReadOnly());

    f.manager->enableShareHomeDirOnStart();
    f.manager->channelStateChanged(11, 0, true);
    EXPECT_TRUE(f.action.isEnabled());
    EXPECT_TRUE(f.action.isChecked());
    EXPECT_EQ(f.manager->sharedDir(), QDir::homePath());
    EXPECT_FALSE(f.manager->sharedDirReadOnly());
    QSettings s = viewerSettings();
    EXPECT_EQ(s.value(QStringLiteral("SharingDir/Dir")).toString(), QDir::homePath());
    EXPECT_FALSE(s.value(QStringLiteral("SharingDir/ReadOnly")).toBool());

    // A second opening does not share it again.
    f.manager->redirectDirectory(QStringLiteral("/tmp"), true);
    f.manager->channelStateChanged(11, 0, false);
    EXPECT_FALSE(f.action.isEnabled());
    f.manager->channelStateChanged(11, 0, true);
    EXPECT_EQ(f.manager->sharedDir(), QStringLiteral("/tmp"));
    EXPECT_TRUE(f.manager->sharedDirReadOnly());
}

TEST(SharingDir, ARestrictedActionIsLeftAloneAndTheHomeFlagStays)
{
    Fixture f(true);
    f.action.setEnabled(true);
    f.manager->enableShareHomeDirOnStart();
    f.manager->channelStateChanged(11, 0, true);
    EXPECT_TRUE(f.action.isEnabled()) << "untouched";
    EXPECT_FALSE(f.action.isChecked());
    EXPECT_EQ(f.manager->sharedDir(), QString());
    EXPECT_TRUE(f.manager->isShareHomeDirOnStart());
    EXPECT_FALSE(f.manager->redirectHomeDirectoryOnStart());
}

TEST(SharingDir, AnEmptyFolderChangesNothingOnSpiceSessions)
{
    Fixture f(false);
    f.manager->redirectDirectory(QStringLiteral("/tmp"), false);
    f.manager->redirectDirectory(QString(), false);
    EXPECT_EQ(f.manager->sharedDir(), QStringLiteral("/tmp"));
    clearLog();
    f.manager->channelError(21);
    QSignalSpy errors(f.manager, &QSpiceSharingDirManager::errMsg);
    f.manager->channelError(21);
    f.manager->channelError(99);
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors.at(0).at(0).toString(), QStringLiteral("Error of folder sharing channel TLS error"));
}

TEST(SharingDirWidget, RemembersItsStateAndRefusesMissingFolders)
{
    testkit::TempDir dir("viewer-share");
    {
        QSettings s = viewerSettings();
        s.remove(QStringLiteral("SharingDir"));
    }
    {
        QSpiceSharingDirWidget dialog(QString::fromStdString(dir.path()), true);
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Folder redirection"));
        EXPECT_EQ(dialog.folderEdit()->text(), QString::fromStdString(dir.path()));
        QSignalSpy shared(&dialog, &QSpiceSharingDirWidget::directoryShared);
        QSignalSpy errors(&dialog, &QSpiceSharingDirWidget::errMsg);
        dialog.folderEdit()->setText(QString::fromStdString(dir.file("missing")));
        dialog.okButton()->click();
        EXPECT_EQ(shared.count(), 0);
        ASSERT_EQ(errors.count(), 1);
        EXPECT_EQ(errors.at(0).at(0).toString(), QStringLiteral("Folder to share is not exists."));
        dialog.folderEdit()->setText(QString::fromStdString(dir.path()));
        dialog.readOnlyBox()->setChecked(true);
        dialog.okButton()->click();
        ASSERT_EQ(shared.count(), 1);
        EXPECT_EQ(shared.at(0).at(0).toString(), QString::fromStdString(dir.path()));
        EXPECT_TRUE(shared.at(0).at(1).toBool());
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
    {
        // A dialog without the read-only box (an RDP session's) remembers the
        // folder, but the hidden box reports nothing: the folder is shared
        // writable, and the read-only choice of the other sessions stays.
        QSpiceSharingDirWidget again(QStringLiteral("/elsewhere"), false);
        EXPECT_EQ(again.folderEdit()->text(), QString::fromStdString(dir.path()));
        EXPECT_FALSE(again.readOnlyBox()->isVisibleTo(&again));
        QSignalSpy shared(&again, &QSpiceSharingDirWidget::directoryShared);
        again.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&again));
        QTest::mouseClick(again.okButton(), Qt::LeftButton);
        ASSERT_EQ(shared.count(), 1);
        EXPECT_EQ(shared.at(0).at(0).toString(), QString::fromStdString(dir.path()));
        EXPECT_FALSE(shared.at(0).at(1).toBool());
    }
    EXPECT_EQ(viewerSettings().value(QStringLiteral("SharingDir/ReadOnly")).toInt(), int(Qt::Checked));
    QSpiceSharingDirWidget spice(QStringLiteral("/elsewhere"), true);
    EXPECT_TRUE(spice.readOnlyBox()->isChecked());
}
