// The main() of every test program of this folder: a QApplication (see
// testing/qttestmain.h).
#include "testing/qttestmain.h"

#include <QApplication>

int main(int argc, char **argv)
{
    return runQtTestMain<QApplication>(argc, argv);
}
