// The application's about and settings dialogs: one of each at a time.
#include "app/application.h"
#include "dialogs/clientaboutdialog.h"
#include "dialogs/clientsettingsdialog.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <gtest/gtest.h>
#include <testkit/testkit.h>

namespace {

bool waitFor(const std::function<bool()> &condition)
{
    QDeadlineTimer deadline(10000);
    while (!condition() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return condition();
}

TEST(ApplicationDialogs, OpeningTwiceBringsTheFirstOneBack)
{
    Application *app = Application::instance();
    ASSERT_NE(app, nullptr);

    app->showDailogSettings();
    QPointer<ClientSettingsDialog> settings = app->settingsDialog();
    ASSERT_FALSE(settings.isNull());
    EXPECT_TRUE(settings->isVisible());
    EXPECT_EQ(settings->parent(), nullptr);
    app->showDailogSettings();
    EXPECT_EQ(app->settingsDialog(), settings.data());
    settings->close();
    EXPECT_TRUE(waitFor([&] { return settings.isNull(); }));
    app->showDailogSettings();
    EXPECT_NE(app->settingsDialog(), nullptr);
    app->settingsDialog()->close();

    app->showDailogAbout();
    QPointer<ClientAboutDialog> about = app->aboutDialog();
    ASSERT_FALSE(about.isNull());
    app->showDailogAbout();
    EXPECT_EQ(app->aboutDialog(), about.data());
    EXPECT_TRUE(waitFor([&] { return !about->isSearching(); }));
    about->close();
    EXPECT_TRUE(waitFor([&] { return about.isNull() && ClientAboutDialog::runningSearches() == 0; }));
}

} // namespace
