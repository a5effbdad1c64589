#include "connect/viewerstarter.h"

#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

bool readAll(int fd, void *buffer, size_t size)
{
    char *p = static_cast<char *>(buffer);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, p + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += size_t(n);
    }
    return true;
}

void writeAllNoThrow(int fd, const void *buffer, size_t size)
{
    const char *p = static_cast<const char *>(buffer);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        size -= size_t(n);
    }
}

} // namespace

namespace ViewerStarter {

namespace {

// What the watching process writes once the program has ended within the watch.
struct EndRecord {
    int32_t marker;  // kEnded
    int32_t status;  // as waitpid gives it
};
constexpr int32_t kEnded = 0x454e4421;

void closeAll(std::initializer_list<int> fds)
{
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
}

void reap(pid_t pid)
{
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// In the watching process, between fork() and _exit(): async-signal-safe calls only.
void watchChild(pid_t viewer, int fd, int watchMs)
{
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int st = 0;
        const pid_t r = ::waitpid(viewer, &st, WNOHANG);
        if (r == viewer) {
            const EndRecord record{kEnded, st};
            writeAllNoThrow(fd, &record, sizeof record);
            return;
        }
        if (r < 0 && errno != EINTR)
            return;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long elapsed = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= watchMs)
            return;
        const timespec pause{0, 20 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

} // namespace

Outcome startDetached(const QString &program, const QStringList &arguments, const QByteArray &standardInput,
                      int watchMs, const QByteArrayList &environment)
{
    Outcome out;
    // Everything the child needs is made before fork(): after it only
    // async-signal-safe calls run.
    const QByteArray path = QFile::encodeName(program);
    std::vector<QByteArray> args;
    args.push_back(path);
    for (const QString &a : arguments)
        args.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The client's environment, with the entries asked for in place of the client's own.
    std::vector<QByteArray> variables;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
        const QByteArray entry(*e);
        const int equals = entry.indexOf('=');
        const QByteArray name = entry.left(equals + 1);   // "NAME="
        bool replaced = false;
        for (const QByteArray &set : environment)
            replaced = replaced || (equals > 0 && set.startsWith(name));
        if (!replaced)
            variables.push_back(entry);
    }
    for (const QByteArray &set : environment)
        variables.push_back(set);
    std::vector<char *> envp;
    for (QByteArray &v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);

    // input: the program's standard input. status: the program's pid, then
    // (while watching) its early end. exec: an exec failure, or nothing at
    // all once exec has closed the program's copy.
    int input[2] = {-1, -1};
    int status[2] = {-1, -1};
    int exec[2] = {-1, -1};
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0 || ::pipe2(exec, O_CLOEXEC) != 0) {
        out.error = QString::fromLocal8Bit(std::strerror(errno));
        closeAll({input[0], input[1], status[0], status[1], exec[0], exec[1]});
        return out;
    }

    const pid_t middle = ::fork();
    if (middle < 0) {
        out.error = QString::fromLocal8Bit(std::strerror(errno));
        closeAll({input[0], input[1], status[0], status[1], exec[0], exec[1]});
        return out;
    }
    if (middle == 0) {
        // Our own waitpid() must find the program: no handler of the client's may reap it.
        ::signal(SIGCHLD, SIG_DFL);
        ::setsid();
        const pid_t viewer = ::fork();
        if (viewer == 0) {
            ::signal(SIGPIPE, SIG_DFL);
            ::dup2(input[0], STDIN_FILENO);  // dup2 clears close-on-exec on the copy
            ::execve(argv[0], argv.data(), envp.data());
            const int e = errno;
            writeAllNoThrow(exec[1], &e, sizeof e);
            ::_exit(127);
        }
        ::close(exec[1]);
        ::close(input[0]);
        ::close(input[1]);
        writeAllNoThrow(status[1], &viewer, sizeof viewer);
        if (viewer > 0 && watchMs > 0)
            watchChild(viewer, status[1], watchMs);
        ::_exit(viewer < 0 ? 1 : 0);
    }

    ::close(input[0]);
    ::close(status[1]);
    ::close(exec[1]);
    pid_t viewer = -1;
    if (!readAll(status[0], &viewer, sizeof viewer) || viewer <= 0) {
        out.error = QStringLiteral("the program could not be started");
        closeAll({status[0], exec[0], input[1]});
        reap(middle);
        return out;
    }
    int e = 0;
    if (readAll(exec[0], &e, sizeof e)) {
        out.error = QString::fromLocal8Bit(std::strerror(e));
        closeAll({status[0], exec[0], input[1]});
        reap(middle);
        return out;
    }
    ::close(exec[0]);

    if (!standardInput.isEmpty()) {
        // The program may never read: a full pipe must not stop the client.
        ::fcntl(input[1], F_SETFL, ::fcntl(input[1], F_GETFL) | O_NONBLOCK);
        auto previous = ::signal(SIGPIPE, SIG_IGN);
        writeAllNoThrow(input[1], standardInput.constData(), size_t(standardInput.size()));
        ::signal(SIGPIPE, previous);
    }
    ::close(input[1]);
    out.started = true;
    out.pid = viewer;
    if (watchMs > 0) {
        out.watchFd = status[0];
        out.watcherPid = middle;
    } else {
        ::close(status[0]);
        reap(middle);
    }
    return out;
}

} // namespace ViewerStarter

// --- ViewerStartWatch ---------------------------------------------------------

ViewerStartWatch::ViewerStartWatch(const ViewerStarter::Outcome &outcome, QObject *parent)
    : QObject(parent), m_fd(outcome.watchFd), m_watcher(outcome.watcherPid)
{
    if (m_fd < 0) {
        // Nothing to watch: report "still running" from the event loop, like a watch would.
        QMetaObject::invokeMethod(this, [this] { Q_EMIT finished(false, 0, 0); }, Qt::QueuedConnection);
        return;
    }
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ViewerStartWatch::onReadable);
}

ViewerStartWatch::~ViewerStartWatch()
{
    if (m_watcher > 0)
        ::kill(pid_t(m_watcher), SIGKILL);  // the watching process only; the program goes on
    stop();
}

void ViewerStartWatch::stop()
{
    if (m_notifier) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_watcher > 0) {
        ViewerStarter::reap(pid_t(m_watcher));
        m_watcher = 0;
    }
}

void ViewerStartWatch::onReadable()
{
    ViewerStarter::EndRecord record{};
    const ssize_t n = ::read(m_fd, &record, sizeof record);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    // The watching process writes the record in one piece, then ends.
    const bool ended = n == ssize_t(sizeof record) && record.marker == ViewerStarter::kEnded;
    stop();
    if (!ended) {
        Q_EMIT finished(false, 0, 0);
        return;
    }
    if (WIFSIGNALED(record.status))
        Q_EMIT finished(true, 0, WTERMSIG(record.status));
    else
        Q_EMIT finished(true, WIFEXITED(record.status) ? WEXITSTATUS(record.status) : 1, 0);
}
