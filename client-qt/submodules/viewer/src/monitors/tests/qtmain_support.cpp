// main() of the monitor tests: a QApplication on the offscreen platform with
// the client's INI file in a fresh temporary config home.
#include "testing/qttestmain.h"

#include <QApplication>

int main(int argc, char **argv)
{
    return runQtTestMain<QApplication>(argc, argv);
}
