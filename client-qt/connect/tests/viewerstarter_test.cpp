// The detached start of a viewer program: arguments and standard input
// arrive, the program outlives nothing of ours, a missing program is reported.
#include "connect/viewerstarter.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>
#include <testkit/testkit.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

QByteArray waitFor(const QString &path)
{
    QDeadlineTimer deadline(15000);
    while (!QFileInfo::exists(path) && !deadline.hasExpired())
        QThread::msleep(20);
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(ViewerStarter, PassesArgumentsAndStandardInput)
{
    testkit::TempDir dir("kstv-starter");
    const QString folder = QString::fromStdString(dir.path());
    const QString program = folder + "/viewer";
    QFile f(program);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\ncat > \"$(dirname \"$0\")/in.tmp\"\nprintf '%s|' \"$@\" > \"$(dirname \"$0\")/args.tmp\"\n"
            "mv \"$(dirname \"$0\")/in.tmp\" \"$(dirname \"$0\")/in\"\n"
            "mv \"$(dirname \"$0\")/args.tmp\" \"$(dirname \"$0\")/args\"\n");
    f.close();
    ::chmod(QFile::encodeName(program).constData(), 0755);

    const ViewerStarter::Outcome out =
        ViewerStarter::startDetached(program, {"/v:host", "two words", ""}, QByteArray("secret\n"));
    ASSERT_TRUE(out.started) << out.error.toStdString();
    EXPECT_GT(out.pid, 0);
    EXPECT_EQ(waitFor(folder + "/args"), QByteArray("/v:host|two words||"));
    EXPECT_EQ(waitFor(folder + "/in"), QByteArray("secret\n"));
}

TEST(ViewerStarter, ReportsAProgramThatCannotRun)
{
    testkit::TempDir dir("kstv-starter");
    const QString folder = QString::fromStdString(dir.path());
    struct Row {
        const char *name;
        QString program;
        bool makeFile;
    };
    for (const Row &row : {Row{"missing", folder + "/none", false}, Row{"not executable", folder + "/plain", true}}) {
        SCOPED_TRACE(row.name);
        if (row.makeFile) {
            QFile f(row.program);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("data");
        }
        const ViewerStarter::Outcome out = ViewerStarter::startDetached(row.program, {}, QByteArray("x"));
        EXPECT_FALSE(out.started);
        EXPECT_FALSE(out.error.isEmpty());
    }
}

TEST(ViewerStarter, AProgramThatNeverReadsDoesNotBlockTheClient)
{
    // Far more input than a pipe holds: the start returns anyway.
    const ViewerStarter::Outcome out =
        ViewerStarter::startDetached("/bin/sleep", {"0.2"}, QByteArray(1 << 20, 'x'));
    EXPECT_TRUE(out.started);
}

// The watch over the first moments: an early end with its exit code or
// signal, or "still running" once the watch time has passed.
TEST(ViewerStarter, WatchesTheFirstMoments)
{
    struct Row {
        const char *name;
        QStringList arguments;
        bool ended;
        int exitCode;
        int signal;
    };
    const Row rows[] = {
        {"exits with 5", {"-c", "exit 5"}, true, 5, 0},
        {"exits cleanly", {"-c", "exit 0"}, true, 0, 0},
        {"killed", {"-c", "kill -KILL $$"}, true, 0, SIGKILL},
        {"keeps running", {"-c", "exec sleep 30"}, false, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const ViewerStarter::Outcome out = ViewerStarter::startDetached("/bin/sh", row.arguments, QByteArray(), 300);
        ASSERT_TRUE(out.started) << out.error.toStdString();
        ViewerStartWatch watch(out);
        QSignalSpy spy(&watch, &ViewerStartWatch::finished);
        ASSERT_TRUE(spy.wait(15000));
        ASSERT_EQ(spy.size(), 1);
        EXPECT_EQ(spy.at(0).at(0).toBool(), row.ended);
        EXPECT_EQ(spy.at(0).at(1).toInt(), row.exitCode);
        EXPECT_EQ(spy.at(0).at(2).toInt(), row.signal);
        EXPECT_FALSE(watch.isActive());
        if (!row.ended) {
            // Still running after the watch, now a child of init (or the reaper).
            EXPECT_EQ(::kill(pid_t(out.pid), 0), 0);
            ::kill(pid_t(out.pid), SIGKILL);
        }
    }
}

// A watch dropped early ends the watching process only: the program goes on.
TEST(ViewerStarter, DroppingTheWatchLeavesTheProgramRunning)
{
    const ViewerStarter::Outcome out = ViewerStarter::startDetached("/bin/sleep", {"30"}, QByteArray(), 60000);
    ASSERT_TRUE(out.started);
    {
        ViewerStartWatch watch(out);
        EXPECT_TRUE(watch.isActive());
    }
    EXPECT_EQ(::waitpid(pid_t(out.watcherPid), nullptr, WNOHANG), -1) << "the watching process was reaped";
    EXPECT_EQ(::kill(pid_t(out.pid), 0), 0);
    ::kill(pid_t(out.pid), SIGKILL);
}

// Without a watch the outcome carries none, and a watch made from it reports
// "running" from the event loop.
TEST(ViewerStarter, NoWatchAsked)
{
    const ViewerStarter::Outcome out = ViewerStarter::startDetached("/bin/true", {}, QByteArray());
    ASSERT_TRUE(out.started);
    EXPECT_EQ(out.watchFd, -1);
    ViewerStartWatch watch(out);
    QSignalSpy spy(&watch, &ViewerStartWatch::finished);
    ASSERT_TRUE(spy.wait(5000));
    EXPECT_FALSE(spy.at(0).at(0).toBool());
}

} // namespace
