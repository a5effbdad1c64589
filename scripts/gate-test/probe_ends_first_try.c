// Ends without a sanitizer's word on the first run, as argv[1] says: "crash"
// (an abort) or "hang" (never ends: the test's time limit ends it). Once the
// marker file (argv[2]) exists, a clean pass.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    if (access(argv[2], F_OK) == 0) {
        puts("second try: clean");
        return 0;
    }
    FILE *marker = fopen(argv[2], "w");
    if (marker == NULL)
        return 2;
    fclose(marker);
    if (strcmp(argv[1], "crash") == 0)
        abort();
    if (strcmp(argv[1], "hang") == 0) {
        for (;;)
            pause();
    }
    return 2;
}
