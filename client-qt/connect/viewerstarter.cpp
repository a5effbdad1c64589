#include "connect/viewerstarter.h"

#include <QFile>

#include <cerrno>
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

Outcome startDetached(const QString &program, const QStringList &arguments, const QByteArray &standardInput)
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

    int input[2] = {-1, -1};
    int status[2] = {-1, -1};
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0) {
        out.error = QString::fromLocal8Bit(std::strerror(errno));
        for (int fd : {input[0], input[1], status[0], status[1]})
            if (fd >= 0)
                ::close(fd);
        return out;
    }

    const pid_t middle = ::fork();
    if (middle < 0) {
        out.error = QString::fromLocal8Bit(std::strerror(errno));
        for (int fd : {input[0], input[1], status[0], status[1]})
            ::close(fd);
        return out;
    }
    if (middle == 0) {
        ::setsid();
        const pid_t viewer = ::fork();
        if (viewer == 0) {
            ::signal(SIGPIPE, SIG_DFL);
            ::dup2(input[0], STDIN_FILENO);  // dup2 clears close-on-exec on the copy
            ::execv(argv[0], argv.data());
            const int e = errno;
            const pid_t none = 0;
            writeAllNoThrow(status[1], &none, sizeof none);
            writeAllNoThrow(status[1], &e, sizeof e);
            ::_exit(127);
        }
        // The viewer's pid first; its exec failure (if any) follows from the viewer itself.
        writeAllNoThrow(status[1], &viewer, sizeof viewer);
        ::_exit(viewer < 0 ? 1 : 0);
    }

    ::close(input[0]);
    ::close(status[1]);
    int middleStatus = 0;
    while (::waitpid(middle, &middleStatus, 0) < 0 && errno == EINTR) {
    }
    pid_t viewer = -1;
    if (!readAll(status[0], &viewer, sizeof viewer) || viewer <= 0) {
        out.error = QStringLiteral("the program could not be started");
        ::close(status[0]);
        ::close(input[1]);
        return out;
    }
    pid_t marker = -1;
    if (readAll(status[0], &marker, sizeof marker) && marker == 0) {
        int e = 0;
        readAll(status[0], &e, sizeof e);
        out.error = QString::fromLocal8Bit(std::strerror(e));
        ::close(status[0]);
        ::close(input[1]);
        return out;
    }
    ::close(status[0]);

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
    return out;
}

} // namespace ViewerStarter
