// Shared set-up of the launcher tests: a log file to read back, the client
// values the launchers read, a private temporary folder for the files they
// write, and a quick way to build connection information.
#ifndef KSTV_LAUNCHERS_TESTS_LAUNCHERTESTING_SUPPORT_H
#define KSTV_LAUNCHERS_TESTS_LAUNCHERTESTING_SUPPORT_H

#include "broker-api/kestravonrestapi_records_connection.h"
#include "launchers/remoteviewer.h"

#include "testing/logfile_support.h"

#include <liblog/log.h>
#include <testkit/testkit.h>

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <ostream>

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QByteArray &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList &l, std::ostream *os)
{
    *os << "[\"" << l.join(QStringLiteral("\", \"")).toStdString() << "\"]";
}

namespace launchertesting {

/** Every line the launchers log goes to one file per test program. */
class LogFile : public kstvtesting::LogFile
{
public:
    static LogFile &instance()
    {
        static LogFile log;
        return log;
    }

private:
    LogFile()
        : kstvtesting::LogFile("kstv-launcher-log", "client.log",
                               LOG_CRITICAL | LOG_ERROR | LOG_WARNING | LOG_INFO8 | LOG_INFO | LOG_DEBUG)
    {
    }
};

/**
 * Base fixture: marks the log, holds the client values in `env` (edit them
 * before prepare(v), which hands them to the launcher as the opening does)
 * and sends temporary files into a folder of its own that goes away with the
 * test.
 */
class LauncherTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LogFile::instance().mark();
        m_oldTmp = qEnvironmentVariable("TMPDIR");
        qputenv("TMPDIR", QByteArray::fromStdString(m_tmp.path()));
        env.busId = QStringLiteral("7");
        env.logFolder = QString::fromStdString(m_tmp.path()) + QStringLiteral("/logs");
    }
    void TearDown() override
    {
        if (m_oldTmp.isEmpty())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", m_oldTmp.toUtf8());
    }
    /** Hands `env` to @p viewer, as the opening does, and prepares it. */
    bool prepare(RemoteViewer &viewer)
    {
        viewer.environment = env;
        return viewer.prepare();
    }
    QStringList logLines(const QString &needle) const { return LogFile::instance().lines(needle); }
    QString logText() const { return LogFile::instance().text(); }
    QString tempPath() const { return QString::fromStdString(m_tmp.path()); }
    QStringList tempFiles() const { return QDir(tempPath()).entryList(QDir::Files); }

    LauncherEnvironment env;

private:
    testkit::TempDir m_tmp{"kstv-launcher-tmp"};
    QString m_oldTmp;
};

inline KestravonRestApi_4_3_0_policies policy(int type, const QString &value)
{
    KestravonRestApi_4_3_0_policies p;
    p.type = KestravonRestApi_4_3_0_policies::typeToString(type);
    p.value = value;
    return p;
}

/** Reads a golden file of the test tree (client-qt/launchers/tests/golden/). */
inline QByteArray golden(const QString &name)
{
    return QByteArray::fromStdString(
        testkit::readFile(testkit::sourcePath("client-qt/launchers/tests/golden/" + name.toStdString())));
}

/**
 * Compares @p actual with the golden file @p name; with KSTV_UPDATE_GOLDEN=1
 * in the environment the file is rewritten instead (and the check passes).
 */
inline void expectGolden(const QString &name, const QByteArray &actual)
{
    const std::string path = testkit::sourcePath("client-qt/launchers/tests/golden/" + name.toStdString());
    if (qEnvironmentVariableIntValue("KSTV_UPDATE_GOLDEN") == 1) {
        testkit::writeFile(path, actual.toStdString());
        return;
    }
    EXPECT_EQ(QString::fromUtf8(actual), QString::fromUtf8(golden(name))) << "golden file " << path;
}

/**
 * A sealed golden file: written from @p sealed when updating; then the
 * golden token must open to the golden @p openedName.
 */
inline void expectSealedGolden(const QString &name, const QByteArray &sealed, const QString &openedName,
                               const std::function<QByteArray(const QByteArray &)> &open)
{
    const std::string path = testkit::sourcePath("client-qt/launchers/tests/golden/" + name.toStdString());
    if (qEnvironmentVariableIntValue("KSTV_UPDATE_GOLDEN") == 1)
        testkit::writeFile(path, sealed.toStdString());
    EXPECT_EQ(QString::fromUtf8(open(golden(name))), QString::fromUtf8(golden(openedName))) << path;
}

} // namespace launchertesting

#endif
