// Helpers of the session layer's tests: a session wrapper running on its
// own GLib thread, calls made on that thread, the log file, and waiting on
// the test's (GUI) thread.
#ifndef VIEWER_SPICE_TESTS_VIEWER_SUPPORT_H
#define VIEWER_SPICE_TESTS_VIEWER_SUPPORT_H

#include "glibthread.h"
#include "qspicesession.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include <chrono>
#include <functional>
#include <string>

namespace viewer_test {

/** Processes the test thread's events until @p done or the time is up. */
bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds timeout = std::chrono::seconds(20));
/** Runs @p work on @p object's thread and waits for it. */
void onThreadOf(QObject *object, const std::function<void()> &work);

/** The viewer log of this test program (every level written). */
std::string logText();
int logCount(const std::string &text);
void clearLog();

/** A session wrapper made on the test thread, configured by the caller, then
 *  moved to a GLibThread; destroyed on that thread. */
class SessionRunner
{
public:
    explicit SessionRunner(const SpiceAppContext &context = SpiceAppContext());
    ~SessionRunner();

    QSpiceSession *session() const { return m_session; }
    /** Moves the session to the GLib thread and starts it. */
    void start();
    /** openSession(settings) on the GLib thread, as the application's start signal does. */
    void open(const SettingsMap &settings);
    void onGlib(const std::function<void()> &work) { onThreadOf(m_session, work); }
    /** Closes and deletes the session on its thread, then stops the thread. */
    void stop();
    /** Asks for the session's statistics as the statistics window does; false
     *  when no answer came. */
    bool statistics(QSpiceSessionStatistics &out);

    /** A receiver on the test thread for the session's signals. */
    QObject receiver;

private:
    QSpiceSession *m_session;
    GLibThread *m_thread;
    bool m_started = false;
};

/** Settings for a plain or TLS connection to 127.0.0.1. */
SettingsMap connectSettings(int port, const std::string &password = std::string(), int tlsPort = 0);

} // namespace viewer_test

#endif
