#include "core/executablefinder.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

namespace {

QString makeProgram(const QString &folder, const QString &name, const QByteArray &script)
{
    QDir().mkpath(folder);
    const QString path = folder + QLatin1Char('/') + name;
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write("#!/bin/sh\n" + script + "\n");
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

class Finder : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedPath = qgetenv("PATH");
        qunsetenv("ProgramFiles(x86)");
        qunsetenv("PROGRAMFILES");
        qunsetenv("PROGRAMW6432");
    }
    void TearDown() override { qputenv("PATH", savedPath); }
    QByteArray savedPath;
    QTemporaryDir dir;
};

TEST_F(Finder, PathThenExtraFoldersThenProgramFiles)
{
    const QString onPath = makeProgram(dir.path() + "/bin", "viewer-a", "echo 'viewer 3.4.1'; echo second");
    qputenv("PATH", (dir.path() + "/bin:" + savedPath).toLocal8Bit());
    ExecutableFinder::Query q;
    q.name = "viewer-a.exe"; // the Windows name finds the program without the suffix
    q.versionArguments = QStringList{"--version"};
    ExecutableFinder finder(q);
    QSignalSpy spy(&finder, &ExecutableFinder::finished);
    const ExecutableFinder::Info info = finder.search();
    EXPECT_EQ(info.path, onPath);
    EXPECT_EQ(info.version, "viewer 3.4.1");
    EXPECT_FALSE(info.interrupted);
    EXPECT_EQ(spy.count(), 1);

    const QString extra = makeProgram(dir.path() + "/extra", "viewer-b", "exit 0");
    q.name = "viewer-b";
    q.extraFolders = QStringList{dir.path() + "/nothing", dir.path() + "/extra"};
    EXPECT_EQ(ExecutableFinder(q).search().path, extra);

    const QString deep = makeProgram(dir.path() + "/pf/Vendor/App/bin", "viewer-c", "exit 0");
    qputenv("PROGRAMFILES", (dir.path() + "/pf").toLocal8Bit());
    EXPECT_EQ(ExecutableFinder(QStringLiteral("viewer-c")).search().path, deep);
    const ExecutableFinder::Info none = ExecutableFinder(QStringLiteral("no-such-viewer")).search();
    EXPECT_TRUE(none.path.isEmpty());
    EXPECT_TRUE(none.version.isEmpty());
}

TEST_F(Finder, FirstFoldersComeBeforePath)
{
    makeProgram(dir.path() + "/bin", "viewer-d", "echo 'on path'");
    const QString first = makeProgram(dir.path() + "/first", "viewer-d", "echo 'first'");
    qputenv("PATH", (dir.path() + "/bin:" + savedPath).toLocal8Bit());
    ExecutableFinder::Query q;
    q.name = "viewer-d";
    q.versionArguments = QStringList{"--version"};
    q.firstFolders = QStringList{dir.path() + "/nothing", dir.path() + "/first"};
    const ExecutableFinder::Info info = ExecutableFinder(q).search();
    EXPECT_EQ(info.path, first);
    EXPECT_EQ(info.version, "first");
    // Not there: PATH as before.
    q.firstFolders = QStringList{dir.path() + "/nothing"};
    EXPECT_EQ(ExecutableFinder(q).search().version, "on path");
}

TEST_F(Finder, AHangingVersionRunIsEnded)
{
    makeProgram(dir.path() + "/bin", "slow", "sleep 30");
    ExecutableFinder::Query q;
    q.name = "slow";
    q.extraFolders = QStringList{dir.path() + "/bin"};
    q.versionArguments = QStringList{"-v"};
    QElapsedTimer t;
    t.start();
    const ExecutableFinder::Info info = ExecutableFinder(q).search();
    EXPECT_FALSE(info.path.isEmpty());
    EXPECT_TRUE(info.version.isEmpty());
    EXPECT_LT(t.elapsed(), 12000);
}

// The suite's programs carry their version in the file: it is read there, and
// a program too busy (or too slow under load) to answer --version is not run.
TEST_F(Finder, VersionFromTheFileWithoutRunningTheProgram)
{
    QDir().mkpath(dir.path() + "/bin");
    const QString hanging = dir.path() + "/bin/busy-viewer";
    ASSERT_TRUE(QFile::copy(QString::fromUtf8(KSTV_HANGING_PROGRAM), hanging));
    ExecutableFinder::Query q;
    q.name = "busy-viewer.exe";
    q.extraFolders = QStringList{dir.path() + "/bin"};
    q.readFileVersion = true;
    q.versionArguments = QStringList{"--version"};
    QElapsedTimer t;
    t.start();
    const ExecutableFinder::Info info = ExecutableFinder(q).search();
    EXPECT_EQ(info.path, hanging);
    EXPECT_EQ(info.version, "9.8.7.6543");
    EXPECT_LT(t.elapsed(), 3000);

    // Without a version in the file (a script, a foreign viewer) the program is asked.
    const QString script = makeProgram(dir.path() + "/bin", "script-viewer", "echo 'script 1.2'");
    q.name = "script-viewer";
    const ExecutableFinder::Info asked = ExecutableFinder(q).search();
    EXPECT_EQ(asked.path, script);
    EXPECT_EQ(asked.version, "script 1.2");
    // Nothing in the file and nothing to ask: no version.
    q.versionArguments.clear();
    EXPECT_TRUE(ExecutableFinder(q).search().version.isEmpty());
}

TEST_F(Finder, InterruptedOnItsThread)
{
    for (int i = 0; i < 50; ++i)
        QDir().mkpath(dir.path() + QStringLiteral("/pf/d%1/e").arg(i));
    qputenv("PROGRAMFILES", (dir.path() + "/pf").toLocal8Bit());
    ExecutableFinder::Info info;
    QThread *thread = QThread::create([&] {
        QThread::currentThread()->requestInterruption();
        info = ExecutableFinder(QStringLiteral("never-there")).search();
    });
    thread->start();
    ASSERT_TRUE(thread->wait(10000));
    delete thread;
    EXPECT_TRUE(info.interrupted);
    EXPECT_TRUE(info.path.isEmpty());
}

} // namespace
