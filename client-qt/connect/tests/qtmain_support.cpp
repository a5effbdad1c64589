// The main() of every test program of this folder: the client's Application (see
// testing/qttestmain.h).
#include "testing/qttestmain.h"

#include "app/application.h"

int main(int argc, char **argv)
{
    return runQtTestMain<Application>(argc, argv);
}
