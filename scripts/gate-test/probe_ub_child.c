// A signed integer overflow: undefined behaviour that the sanitizer ends.
#include <limits.h>
#include <stdio.h>

int main(int argc, char **argv)
{
    (void)argv;
    volatile int value = INT_MAX - 1 + argc;
    value = value + 1;
    printf("%d\n", value);
    return 0;
}
