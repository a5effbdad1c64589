// Starts a viewer program detached from the client: the program outlives the
// client, the client never waits for it, and what the launcher left for its
// standard input (a password FreeRDP reads with /from-stdin) is written to
// it through a pipe that is closed right after.
#ifndef KSTV_CONNECT_VIEWERSTARTER_H
#define KSTV_CONNECT_VIEWERSTARTER_H

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace ViewerStarter {

struct Outcome {
    bool started = false;
    qint64 pid = 0;
    QString error;  ///< why the start failed (no secrets)
};

/**
 * Runs @p program with @p arguments in a new session, its parent being
 * init. @p standardInput (may be empty) is written to the program's
 * standard input, which is then closed. Reports a program that could not
 * be executed (missing, not executable) as not started.
 */
Outcome startDetached(const QString &program, const QStringList &arguments, const QByteArray &standardInput);

} // namespace ViewerStarter

#endif
