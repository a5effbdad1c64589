// Says that what it tests is not there, with the exit code its test entry
// names as a skip (SKIP_RETURN_CODE).
#include <stdio.h>

int main(void)
{
    puts("nothing to test here: skipped");
    return 77;
}
