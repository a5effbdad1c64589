#define _GNU_SOURCE
#include "platform/stopsignals.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

static const int stop_signals[] = {SIGTERM, SIGINT, SIGHUP};

static int stop_pipe[2] = {-1, -1};
static pid_t stop_owner = 0;
static pthread_mutex_t stop_lock = PTHREAD_MUTEX_INITIALIZER;

static void on_stop_signal(int sig)
{
    const int saved = errno;
    if (getpid() != stop_owner) {
        /* A forked copy (a helper process before its exec, or one that never
         * execs): the signal ends it as it would have without us. */
        signal(sig, SIG_DFL);
        raise(sig);
        errno = saved;
        return;
    }
    /* The pipe is non-blocking: when it is full, bytes enough wait already. */
    const unsigned char byte = (unsigned char)sig;
    ssize_t written;
    do {
        written = write(stop_pipe[1], &byte, 1);
    } while (written < 0 && errno == EINTR);
    errno = saved;
}

int platform_stop_signals_watch(void)
{
    pthread_mutex_lock(&stop_lock);
    if (stop_pipe[0] < 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            stop_owner = getpid();
            stop_pipe[0] = fds[0];
            stop_pipe[1] = fds[1];
            struct sigaction sa = {0};
            sa.sa_handler = on_stop_signal;
            sigemptyset(&sa.sa_mask);
            /* Calls interrupted in other threads (third-party libraries) go on. */
            sa.sa_flags = SA_RESTART;
            for (size_t i = 0; i < sizeof stop_signals / sizeof stop_signals[0]; i++)
                sigaction(stop_signals[i], &sa, NULL);
        }
    }
    const int fd = stop_pipe[0];
    pthread_mutex_unlock(&stop_lock);
    return fd;
}

int platform_stop_signals_take(int fd)
{
    unsigned char byte;
    ssize_t n;
    do {
        n = read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 ? byte : 0;
}
