// Starts a viewer program detached from the client: the program outlives the
// client, the client never waits for it, and what the launcher left for its
// standard input (a password FreeRDP reads with /from-stdin) is written to
// it through a pipe that is closed right after. The first moments of the
// program can be watched: a program that ends at once (a refused parameter
// file, a taken port) is reported instead of being taken for started.
#ifndef KSTV_CONNECT_VIEWERSTARTER_H
#define KSTV_CONNECT_VIEWERSTARTER_H

#include <QByteArray>
#include <QByteArrayList>
#include <QObject>
#include <QString>
#include <QStringList>

class QSocketNotifier;

namespace ViewerStarter {

struct Outcome {
    bool started = false;
    qint64 pid = 0;
    QString error;        ///< why the start failed (no secrets)
    int watchFd = -1;     ///< read end of the watch, for ViewerStartWatch; -1 without a watch
    qint64 watcherPid = 0;///< the process that watches the program's first moments
};

/**
 * Runs @p program with @p arguments in a new session, its parent being
 * init. @p standardInput (may be empty) is written to the program's
 * standard input, which is then closed. Reports a program that could not
 * be executed (missing, not executable) as not started.
 *
 * With @p watchMs above 0, a small process of ours stays the program's
 * parent for that long and tells whether the program ended meanwhile:
 * hand the outcome to a ViewerStartWatch, which takes over the watch.
 *
 * The program gets the client's environment, with each "NAME=value" of
 * @p environment set in it (replacing the client's value of NAME).
 */
Outcome startDetached(const QString &program, const QStringList &arguments, const QByteArray &standardInput,
                      int watchMs = 0, const QByteArrayList &environment = {});

} // namespace ViewerStarter

/**
 * The watch over a started program's first moments. finished() comes once:
 * when the program ended within the watch (with its exit code, or the
 * signal that ended it), or when the watch time passed with the program
 * still running. Destroying the watch earlier ends the watching process; the
 * program itself goes on.
 */
class ViewerStartWatch : public QObject
{
    Q_OBJECT
public:
    /** Takes over @p outcome's watch descriptor and watching process. */
    explicit ViewerStartWatch(const ViewerStarter::Outcome &outcome, QObject *parent = nullptr);
    ~ViewerStartWatch() override;

    bool isActive() const { return m_fd >= 0; }

Q_SIGNALS:
    /** @p ended: the program ended within the watch; then @p exitCode, or @p signal when a signal ended it. */
    void finished(bool ended, int exitCode, int signal);

private:
    void onReadable();
    void stop();

    int m_fd = -1;
    qint64 m_watcher = 0;
    QSocketNotifier *m_notifier = nullptr;
};

#endif
