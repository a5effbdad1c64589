/* A program that ends on the stop signals the way the suite's programs do:
 * through its loop, with its normal exit code.
 *   stop_signal_probe [leak] [fork]
 * "leak" loses a block first, so that the leak checker has one to report at
 * the exit; "fork" makes a copy of the process (no exec) that waits for a
 * signal, says its pid ("copy <pid>") and reports how it ended ("copy ended
 * by signal N"). Prints "ready" when it waits, "signal N" when it took one. */
#include "platform/stopsignals.h"

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

/* Not static and not inlined, so that the leak report names it. */
__attribute__((noinline)) void stop_signal_probe_lose_a_block(void)
{
    void *volatile block = malloc(4242);
    memset(block, 1, 4242);
    block = NULL;
}

int main(int argc, char **argv)
{
    int leak = 0, copy = 0;
    for (int i = 1; i < argc; i++) {
        leak |= strcmp(argv[i], "leak") == 0;
        copy |= strcmp(argv[i], "fork") == 0;
    }
    const int fd = platform_stop_signals_watch();
    if (fd < 0) {
        fputs("no stop-signal pipe\n", stdout);
        return 2;
    }
    if (leak)
        stop_signal_probe_lose_a_block();
    pid_t child = 0;
    if (copy) {
        child = fork();
        if (child == 0) {
            for (;;)
                pause();
        }
        printf("copy %d\n", (int)child);
    }
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, child > 0 ? 50 : -1) > 0) {
            const int sig = platform_stop_signals_take(fd);
            if (sig != 0) {
                printf("signal %d\n", sig);
                break;
            }
        }
        int status = 0;
        if (child > 0 && waitpid(child, &status, WNOHANG) == child) {
            printf("copy ended by signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
            fflush(stdout);
            child = 0;
        }
    }
    if (child > 0)
        kill(child, SIGKILL);
    return 0;
}
