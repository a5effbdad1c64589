// Logical and device pixels relative to one screen.
#include "hidpi-helper.h"

#include <QGuiApplication>
#include <QScreen>
#include <gtest/gtest.h>

TEST(HiDpi, ConversionTable)
{
    struct Case {
        QRect screen;
        double ratio;
        QPoint logical;
        QPoint device;
    };
    const Case positions[] = {
        {{0, 0, 1920, 1080}, 1.0, {100, 100}, {100, 100}},
        {{0, 0, 1920, 1080}, 1.25, {100, 100}, {125, 125}},
        {{1920, 0, 1920, 1080}, 1.5, {1921, 1}, {1922, 2}},
        {{1920, 0, 1920, 1080}, 1.5, {1920, 0}, {1920, 0}},
        {{0, 0, 1920, 1080}, 1.5, {-1, 0}, {-1, 0}},
        {{0, 0, 1920, 1080}, 2.0, {-3, 7}, {-6, 14}},
    };
    for (const Case &c : positions) {
        EXPECT_EQ(HiDpi::mapPositionFromDPR(c.logical, c.screen, c.ratio), c.device) << c.ratio;
    }
    EXPECT_EQ(HiDpi::mapPositionToDPR(QPoint(125, 125), QRect(0, 0, 1920, 1080), 1.25), QPoint(100, 100));

    EXPECT_EQ(HiDpi::mapGeometryFromDPR(QRect(0, 0, 100, 100), QRect(0, 0, 1920, 1080), 1.5), QRect(0, 0, 150, 150));
    EXPECT_EQ(HiDpi::mapGeometryToDPR(QRect(0, 0, 150, 150), QRect(0, 0, 1920, 1080), 1.5), QRect(0, 0, 100, 100));
    // Adjacent rectangles stay adjacent.
    const QRect left = HiDpi::mapGeometryFromDPR(QRect(0, 0, 33, 10), QRect(0, 0, 1920, 1080), 1.25);
    const QRect right = HiDpi::mapGeometryFromDPR(QRect(33, 0, 33, 10), QRect(0, 0, 1920, 1080), 1.25);
    EXPECT_EQ(left.right() + 1, right.left());
    // Sizes depend on where the screen lies.
    EXPECT_EQ(HiDpi::mapSizeFromDPR(QSize(101, 101), QRect(0, 0, 1920, 1080), 1.5), QSize(152, 152));
    EXPECT_EQ(HiDpi::mapSizeToDPR(QSize(150, 150), QRect(0, 0, 1920, 1080), 1.5), QSize(100, 100));

    EXPECT_EQ(HiDpi::mapScreenFromDPR(QRect(0, 0, 1366, 768), 1.0), QRect(0, 0, 1368, 768));
    EXPECT_EQ(HiDpi::mapScreenFromDPR(QRect(0, 0, 1920, 1080), 1.25), QRect(0, 0, 2400, 1352));
    EXPECT_EQ(HiDpi::mapScreenFromDPR(QRect(1920, 10, 1280, 1024), 1.5), QRect(1920, 10, 1920, 1536));
}

TEST(HiDpi, NullScreenAndRealScreen)
{
    const QPoint p(17, -3);
    EXPECT_EQ(HiDpi::mapPositionFromDPR(p, nullptr), p);
    EXPECT_EQ(HiDpi::mapPositionToDPR(p, nullptr), p);
    EXPECT_EQ(HiDpi::mapGeometryFromDPR(QRect(1, 2, 3, 4), nullptr), QRect(1, 2, 3, 4));
    EXPECT_EQ(HiDpi::mapSizeToDPR(QSize(5, 6), nullptr), QSize(5, 6));
    EXPECT_TRUE(HiDpi::mapScreenFromDPR(nullptr).isNull());

    QScreen *screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const double r = screen->devicePixelRatio();
    EXPECT_EQ(HiDpi::mapScreenFromDPR(screen), HiDpi::mapScreenFromDPR(screen->geometry(), r));
    EXPECT_EQ(HiDpi::mapGeometryFromDPR(QRect(3, 4, 50, 60), screen),
              HiDpi::mapGeometryFromDPR(QRect(3, 4, 50, 60), screen->geometry(), r));

    HiDpi::disableDPR();
    EXPECT_EQ(HiDpi::mapScreenFromDPR(screen), screen->geometry());
    EXPECT_EQ(HiDpi::mapPositionFromDPR(QPoint(1000, 1000), screen), QPoint(1000, 1000));
}
