// The main() of every test program of this folder: a QApplication on the
// offscreen platform, then the GoogleTest cases.
#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication::setApplicationName(QStringLiteral("Kestravon Client"));
    QApplication::setOrganizationName(QStringLiteral("Kestravon"));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
