// Shared pieces of the viewer's tests: a log file to read back and printers
// for Qt strings.
#ifndef KSTV_VIEWER_TESTS_VIEWERTESTING_SUPPORT_H
#define KSTV_VIEWER_TESTS_VIEWERTESTING_SUPPORT_H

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
class TestLog
{
public:
    static TestLog &instance()
    {
        static TestLog log;
        return log;
    }
    void mark() { m_mark = testkit::readFile(m_path).size(); }
    QString text() const
    {
        log_flush();
        const std::string all = testkit::readFile(m_path);
        return QString::fromStdString(all.size() > m_mark ? all.substr(m_mark) : std::string());
    }
    QStringList lines(const QString &needle) const
    {
        QStringList found;
        for (const QString &line : text().split(QLatin1Char('\n'))) {
            if (line.contains(needle))
                found << line;
        }
        return found;
    }

    /** Sends the lines to this file again (after a program moved the log). */
    void reopen() { open(); }

private:
    TestLog() : m_dir("kstv-viewer-log")
    {
        m_path = m_dir.file("viewer.log");
        open();
    }
    void open()
    {
        log_params params;
        get_default_log_params(&params);
        params.path = m_path.c_str();
        params.level = LOG_CRITICAL | LOG_ERROR | LOG_WARNING | LOG_INFO8 | LOG_INFO | LOG_DEBUG | LOG_INFO2048;
        params.max_size = 0;
        init_logger(&params);
    }
    testkit::TempDir m_dir;
    std::string m_path;
    size_t m_mark = 0;
};

} // namespace viewertesting

#endif
