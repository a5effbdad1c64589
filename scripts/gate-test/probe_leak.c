// A block lost before a normal exit.
#include <stdlib.h>
#include <string.h>

static void *volatile held;

__attribute__((noinline)) static void lose(void)
{
    held = malloc(4096);
    memset(held, 1, 4096);
    held = NULL;
}

int main(void)
{
    lose();
    return 0;
}
