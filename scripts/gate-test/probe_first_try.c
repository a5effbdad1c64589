// A use after free on the first run; once the marker file (argv[1]) exists,
// a clean pass.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    if (access(argv[1], F_OK) == 0) {
        puts("second try: clean");
        return 0;
    }
    FILE *marker = fopen(argv[1], "w");
    if (marker == NULL)
        return 2;
    fclose(marker);
    char *volatile block = malloc(16);
    block[0] = 1;
    free(block);
    return block[0];
}
