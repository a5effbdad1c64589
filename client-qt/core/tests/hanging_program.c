/* A program that never ends, whatever it is asked: the executable finder
 * must take its version from the file. */
#include <unistd.h>

int main(void)
{
    for (;;)
        pause();
}
