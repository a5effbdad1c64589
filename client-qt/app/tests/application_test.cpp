#include "app/application.h"
#include "app/taskquitapplication.h"

#include <QSignalSpy>
#include <QWidget>
#include <gtest/gtest.h>

#include <liblog/log.h>

namespace {

TEST(Application, InstanceLogLevelAndLogFile)
{
    Application *app = Application::instance();
    ASSERT_NE(app, nullptr);
    app->setLogLevel(LOG_DEFAULT_MASK);
    EXPECT_TRUE(app->hasLogLevel(LOG_ERROR | LOG_INFO));
    EXPECT_FALSE(app->hasLogLevel(0x400));
    app->setLogLevel(LOG_DEFAULT_MASK | 0x400);
    EXPECT_TRUE(app->hasLogLevel(0x400));
    const QString log = Application::logFilePath();
    EXPECT_TRUE(log.endsWith(QStringLiteral("/Zelto/logs/Kestravon Client.log"))) << qPrintable(log);
    EXPECT_TRUE(app->isPrimaryInstance());
}

TEST(Application, LogKeepsThreeRotatedFilesOfTenMegabytes)
{
    for (bool debug : {false, true}) {
        const log_params p = Application::logParameters(debug);
        EXPECT_EQ(p.rotate_count, 3);
        EXPECT_EQ(p.max_size, 10485760);
        EXPECT_EQ(p.level, LOG_DEFAULT_MASK | (debug ? LOG_DEBUG : 0));
        EXPECT_EQ(p.cli_mode, 0);
    }
}

TEST(Application, QuitWorkflowClosesTheWindows)
{
    Application *app = Application::instance();
    EXPECT_EQ(app->quitTaskStatus(), 0);
    auto *mainWindow = new QWidget;
    mainWindow->setObjectName(QStringLiteral("ClientMainWindow"));
    mainWindow->show();
    QWidget other;
    other.show();
    QPointer<QWidget> guard(mainWindow);

    TaskQuitApplication task;
    task.setFlag(Task::DeleteOnFinish, false);
    QSignalSpy steps(&task, &Task::stepStarting);
    ASSERT_TRUE(task.execute());
    EXPECT_EQ(task.result(), int(Task::Success));
    QList<int> ran;
    for (const auto &args : steps)
        ran << args.first().toInt();
    QList<int> expected{TaskQuitApplication::AskQuitConfirmation, TaskQuitApplication::CloseMainWindow,
                        TaskQuitApplication::CloseAllWindows};
    if (QSystemTrayIcon::isSystemTrayAvailable())
        expected << TaskQuitApplication::RemoveSystemTrayIcon;
    expected << TaskQuitApplication::Quit;
    EXPECT_EQ(ran, expected);
    EXPECT_FALSE(other.isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());
}

} // namespace
