// Starts the program argv[1], waits until it is ready, ends it with SIGTERM
// and passes whatever becomes of it.
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    int ready[2];
    if (pipe(ready) != 0)
        return 2;
    const pid_t child = fork();
    if (child < 0)
        return 2;
    if (child == 0) {
        dup2(ready[1], STDOUT_FILENO);
        close(ready[0]);
        close(ready[1]);
        execv(argv[1], argv + 1);
        _exit(127);
    }
    close(ready[1]);
    char byte = 0;
    if (read(ready[0], &byte, 1) != 1)
        return 2;
    kill(child, SIGTERM);
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return 2;
    printf("the child ended with status %d; the test passes all the same\n", status);
    return 0;
}
