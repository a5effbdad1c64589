// Shared set-up of the request-task tests: the application object, a log
// file to read back, one broker emulator per test program, and running a
// task to its end.
#ifndef KSTV_TASKS_TESTS_TASKREQUESTTESTING_H
#define KSTV_TASKS_TESTS_TASKREQUESTTESTING_H

#include "brokeremulator.h"
#include "broker-api/networkrequest.h"
#include "tasks/tasknetworkrequest.h"

#include "testing/logfile_support.h"

#include <liblog/log.h>
#include <testkit/testkit.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QStringList>
#include <QTimer>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QByteArray &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace taskrequesttesting {

constexpr const char *kAppName = "KestravonClient";
constexpr const char *kAppVersion = "3.2.1";

inline QCoreApplication *app()
{
    static int argc = 1;
    static char name[] = "taskrequest_test";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *instance = [] {
        auto *a = new QCoreApplication(argc, argv);
        QCoreApplication::setApplicationName(QString::fromLatin1(kAppName));
        QCoreApplication::setApplicationVersion(QString::fromLatin1(kAppVersion));
        QCoreApplication::setOrganizationName(QStringLiteral("Zelto"));
        return a;
    }();
    return instance;
}

/** Every line the tasks log goes to one file per test program. */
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
        : kstvtesting::LogFile("kstv-taskrequest-log", "client.log",
                               LOG_CRITICAL | LOG_ERROR | LOG_WARNING | LOG_INFO8 | LOG_INFO | LOG_DEBUG)
    {
    }
};

/** One emulator per test program and certificate kind, reset before each test. */
inline BrokerEmulator &emulator(BrokerEmulator::Certificate kind = BrokerEmulator::Certificate::None)
{
    static std::map<int, std::unique_ptr<BrokerEmulator>> emulators;
    auto &slot = emulators[int(kind)];
    if (!slot)
        slot.reset(new BrokerEmulator(kind));
    return *slot;
}

/** Base fixture: application, log mark, a clean emulator. */
class RequestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        LogFile::instance().mark();
        ASSERT_TRUE(emu().isRunning());
        ASSERT_TRUE(emu().reset());
        NetworkRequest::setDefaultTransferTimeout(5000);
    }
    BrokerEmulator &emu() { return emulator(); }
    QUrl baseUrl() { return emu().url(); }
    QStringList logLines(const QString &needle) const { return LogFile::instance().lines(needle); }
    QString logText() const { return LogFile::instance().text(); }
};

/**
 * Executes @p task and waits for finished(); the task is kept (no
 * DeleteOnFinish) so that the test reads its results afterwards.
 * Returns the result, or -1000 when it did not finish in time.
 */
template <class T>
int run(T &task, int timeoutMs = 8000)
{
    app();
    task.setFlag(Task::DeleteOnFinish, false);
    QSignalSpy spy(&task, &Task::finished);
    if (!task.execute())
        return -2000;
    if (spy.isEmpty() && !spy.wait(timeoutMs))
        return -1000;
    return spy.first().at(0).toInt();
}

/** The one request the emulator got, or an empty record (and a failure). */
inline BrokerEmulator::Request onlyRequest(BrokerEmulator &emu)
{
    const auto all = emu.requests();
    EXPECT_EQ(all.size(), 1);
    return all.isEmpty() ? BrokerEmulator::Request() : all.first();
}

} // namespace taskrequesttesting

#endif
