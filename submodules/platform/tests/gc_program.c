/* A program with nothing but its version section (see CMakeLists.txt). */
int main(void)
{
    return 0;
}
