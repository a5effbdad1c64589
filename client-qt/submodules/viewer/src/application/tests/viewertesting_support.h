// Shared pieces of the viewer's tests: a log file to read back and printers
// for Qt strings.
#ifndef KSTV_VIEWER_TESTS_VIEWERTESTING_SUPPORT_H
#define KSTV_VIEWER_TESTS_VIEWERTESTING_SUPPORT_H

#include "testing/logfile_support.h"

#include <liblog/log.h>
#include <testkit/testkit.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <ostream>

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QByteArray &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace viewertesting {

/** Every line the code under test logs goes to one file per test program. */
class TestLog : public kstvtesting::LogFile
{
public:
    static TestLog &instance()
    {
        static TestLog log;
        return log;
    }

private:
    TestLog()
        : kstvtesting::LogFile("kstv-viewer-log", "viewer.log",
                               LOG_CRITICAL | LOG_ERROR | LOG_WARNING | LOG_INFO8 | LOG_INFO | LOG_DEBUG | LOG_INFO2048)
    {
    }
};

} // namespace viewertesting

#endif
