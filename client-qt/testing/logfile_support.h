// The log of a test program in a file of its own, read back by the tests:
// what was logged since a mark, and the lines that contain a text. Each
// folder's test support derives a singleton with its own folder name, file
// name and levels.
#ifndef KSTV_TESTING_LOGFILE_SUPPORT_H
#define KSTV_TESTING_LOGFILE_SUPPORT_H

#include <liblog/log.h>
#include <testkit/logtail.h>
#include <testkit/testkit.h>

#include <QLatin1Char>
#include <QString>
#include <QStringList>

#include <string>

namespace kstvtesting {

class LogFile
{
public:
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;

    const std::string &path() const { return m_path; }
    /** Marks the current end; text() then gives what came after. */
    void mark() { m_mark = testkit::readFile(m_path).size(); }
    QString text() const
    {
        log_flush();
        const std::string all = testkit::readFile(m_path);
        return QString::fromStdString(all.size() > m_mark ? all.substr(m_mark) : std::string());
    }
    QString all() const
    {
        log_flush();
        return QString::fromStdString(testkit::readFile(m_path));
    }
    /** Lines since the mark that contain @p needle. */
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

protected:
    LogFile(const char *dirName, const char *fileName, int levels) : m_dir(dirName), m_levels(levels)
    {
        m_path = m_dir.file(fileName);
        open();
        testkit::attachLogTailToEveryTest(m_path, "the test program's log");
    }

private:
    void open()
    {
        log_params params;
        get_default_log_params(&params);
        params.path = m_path.c_str();
        params.level = m_levels;
        params.max_size = 0;
        init_logger(&params);
    }
    testkit::TempDir m_dir;
    std::string m_path;
    int m_levels;
    size_t m_mark = 0;
};

} // namespace kstvtesting

#endif
