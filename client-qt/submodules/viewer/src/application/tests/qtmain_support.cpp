// The main() of the viewer's in-process tests: a QApplication on the
// offscreen platform with a fresh configuration home (testing/qttestmain.h).
#include "testing/qttestmain.h"

#include <QApplication>

int main(int argc, char **argv)
{
    return runQtTestMain<QApplication>(argc, argv);
}
