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
    lose();
    scrub();
    return 0;
}
