// Loses a block, says it is ready on standard output, and waits for SIGTERM,
// which it handles by leaving through a normal exit.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static volatile sig_atomic_t terminated;
static void *volatile held;

static void onTerm(int signo)
{
    (void)signo;
    terminated = 1;
}

__attribute__((noinline)) static void lose(void)
{
    held = malloc(4096);
    memset(held, 1, 4096);
    held = NULL;
}

// Clears the stack below the caller, so that no copy of the lost block's
// address is left there for the leak checker to take as a reference.
__attribute__((noinline)) static void scrub(void)
{
    volatile char area[16384];
    for (size_t i = 0; i < sizeof area; i++)
        area[i] = 0;
}

int main(void)
{
    sigset_t term, waiting;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &waiting);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onTerm;
    sigaction(SIGTERM, &action, NULL);
    lose();
    scrub();
    if (write(STDOUT_FILENO, "r", 1) != 1)
        return 2;
    sigdelset(&waiting, SIGTERM);
    while (!terminated)
        sigsuspend(&waiting);
    return 0;
}
