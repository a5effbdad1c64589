// The detached start of a viewer program: arguments and standard input
// arrive, the program outlives nothing of ours, a missing program is reported.
#include "connect/viewerstarter.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>
#include <testkit/testkit.h>

#include <sys/stat.h>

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

} // namespace
