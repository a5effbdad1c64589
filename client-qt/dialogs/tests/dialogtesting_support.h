// Helpers shared by the dialog tests: a log file read back line by line,
// waiting for conditions, and a look through a rendered widget tree.
#ifndef KSTV_DIALOGS_TESTS_DIALOGTESTING_SUPPORT_H
#define KSTV_DIALOGS_TESTS_DIALOGTESTING_SUPPORT_H

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QAbstractButton>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <gtest/gtest.h>
#include <liblog/log.h>
#include <testkit/testkit.h>

#include <functional>
#include <ostream>

// Readable QString values in failure messages.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

namespace dialogtesting {

/** Sends the log into a temporary file for the life of the object. */
class LogFile
{
public:
    LogFile() : m_path(m_dir.file("client.log"))
    {
        log_params p;
        get_default_log_params(&p);
        p.path = m_path.c_str();
        p.level = LOG_CRITICAL | LOG_ERROR | LOG_WARNING | LOG_INFO | LOG_DEBUG;
        m_ok = init_logger(&p) == 0;
    }
    ~LogFile() { deinit_logger(); }
    bool ok() const { return m_ok; }
    /** The message part of each line (after the "] " that ends the prefix). */
    QStringList lines() const
    {
        fflush(get_log_output());
        const QString all = QString::fromStdString(testkit::readFile(m_path));
        QStringList out;
        for (const QString &line : all.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            out << line;
        return out;
    }
    /** Lines that contain @p text. */
    QStringList matching(const QString &text) const
    {
        QStringList out;
        for (const QString &line : lines())
            if (line.contains(text))
                out << line.mid(line.indexOf(text));
        return out;
    }

private:
    testkit::TempDir m_dir;
    std::string m_path;
    bool m_ok = false;
};

/** Runs the event loop until @p condition holds or @p ms pass. */
inline bool waitFor(const std::function<bool()> &condition, int ms = 10000)
{
    QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Objects deleted later from outside any event loop go only here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

/** Labels and buttons of @p root whose visible text still holds a form placeholder. */
inline QStringList placeholderTexts(QWidget *root)
{
    QStringList out;
    for (QLabel *label : root->findChildren<QLabel *>()) {
        const QString t = label->text();
        if (t.contains(QLatin1String("TextLabel")) || t.contains(QLatin1String("PushButton"))
            || t.contains(QLatin1String("CheckBox")) || t.contains(QLatin1String("RadioButton"))
            || t.contains(QLatin1String("GroupBox")))
            out << label->objectName() + QStringLiteral(": ") + t;
    }
    for (QAbstractButton *button : root->findChildren<QAbstractButton *>()) {
        const QString t = button->text();
        if (t.contains(QLatin1String("PushButton")) || t.contains(QLatin1String("CheckBox"))
            || t.contains(QLatin1String("RadioButton")))
            out << button->objectName() + QStringLiteral(": ") + t;
    }
    return out;
}

} // namespace dialogtesting

#endif
