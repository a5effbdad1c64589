// RemoteApp geometry on real X screens: a nested Xephyr with two 960x600
// screens side by side (Xinerama; Qt 5 reads no RandR 1.5 monitors), once at
// 100 % / 100 % and once at 100 % / 150 % (QT_SCREEN_SCALE_FACTORS). Screen
// lookups, off-screen offsets, work areas, rescaling across scales, created
// window geometry, and a screenshot of a remote window compared pixel for
// pixel with the session image it shows.

#include "rail-windows-manager.h"
#include "window-area-widget.h"

#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <QApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

bool innerRun(const char *scales)
{
    return qgetenv("KSTV_RAIL_INNER_RUN") == scales;
}

QScreen *screenAt(int i)
{
    const auto screens = QGuiApplication::screens();
    return i < screens.size() ? screens[i] : nullptr;
}

QImage sessionPattern(const QSize &size)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            line[x] = qRgb((x * 7) & 0xff, (y * 5) & 0xff, ((x ^ y) * 3) & 0xff);
    }
    return image;
}

TEST(RailScreens, EqualScales)
{
    if (!innerRun("1;1"))
        TESTKIT_SKIP_INNER_CASE() << "runs inside the X test below";
    ASSERT_EQ(QGuiApplication::screens().size(), 2);
    QScreen *s0 = screenAt(0), *s1 = screenAt(1);
    ASSERT_EQ(s1->geometry(), QRect(960, 0, 960, 600));

    struct PointCase { QPoint p; QScreen *dpl; QScreen *lpl; };
    const PointCase points[] = {{{959, 10}, s0, s0}, {{960, 10}, s1, s1}, {{1920, 300}, nullptr, s1},
                                {{960, 600}, nullptr, s1}, {{2000, 700}, nullptr, nullptr}};
    for (const PointCase &c : points) {
        EXPECT_EQ(RailWindowsManager::getScreenByDplPoint(c.p), c.dpl) << c.p.x() << "," << c.p.y();
        EXPECT_EQ(RailWindowsManager::getScreenByLplPoint(c.p), c.lpl) << c.p.x() << "," << c.p.y();
    }
    // The larger share wins, the earlier screen a tie; the nearest centre otherwise.
    EXPECT_EQ(RailWindowsManager::getScreenByDplGeometryForOsWin(QRect(900, 0, 100, 10)), s0);
    EXPECT_EQ(RailWindowsManager::getScreenByDplGeometryForOsWin(QRect(930, 0, 100, 10)), s1);
    EXPECT_EQ(RailWindowsManager::getScreenByDplGeometryForOsWin(QRect(910, 0, 100, 10)), s0);
    EXPECT_EQ(RailWindowsManager::getScreenByDplGeometryForOsWin(QRect(3000, 0, 100, 10)), nullptr);
    EXPECT_EQ(RailWindowsManager::getScreenNearestToWindow(QRect(3000, 300, 10, 10)), s1);

    struct OffsetCase { const char *name; QRect window; bool found; QPoint offset; };
    const OffsetCase offsets[] = {
        {"across_the_seam", QRect(800, 100, 400, 300), true, QPoint(0, 0)},
        {"off_the_right", QRect(1700, 100, 400, 300), true, QPoint(-180, 0)},
        {"off_the_bottom_right_corner", QRect(1700, 400, 400, 300), true, QPoint(-180, -100)},
        {"off_the_top_left", QRect(-30, -20, 400, 300), true, QPoint(30, 20)},
        {"touching_the_bottom", QRect(100, 600, 400, 300), true, QPoint(0, -300)},
        {"apart_from_every_screen", QRect(100, 650, 400, 300), false, QPoint(0, 0)},
        {"wider_than_the_desktop", QRect(0, 100, 2000, 300), false, QPoint(0, 0)},
    };
    for (const OffsetCase &c : offsets) {
        QPoint offset;
        EXPECT_EQ(RailWindowsManager::getOffsetToMoveWindowIntoScreens(c.window, offset), c.found) << c.name;
        if (c.found)
            EXPECT_EQ(offset, c.offset) << c.name;
    }
    EXPECT_TRUE(RailWindowsManager::getOffScreenRectList(QRect(800, 100, 400, 300)).isEmpty());
    EXPECT_EQ(RailWindowsManager::getOffScreenRectList(QRect(1700, 100, 400, 300)),
              QList<QRect>{QRect(1920, 100, 180, 300)});

    // Work areas arrive in session coordinates and are kept in device pixels.
    QImage image(1920, 600, QImage::Format_RGB32);
    RailWindowsManager manager(image);
    manager.setDisplayOffset(QPoint(0, 0));
    manager.setScreenWorkAreas({{QRect(0, 0, 960, 600), QRect(0, 0, 960, 560)},
                                {QRect(960, 0, 960, 600), QRect(1000, 0, 920, 600)}});
    EXPECT_EQ(manager.getWorkArea(s0), QRect(0, 0, 960, 560));
    EXPECT_EQ(manager.getWorkArea(s1), QRect(1000, 0, 920, 600));
    struct FitCase { const char *name; QScreen *screen; QRect in; QRect out; };
    const FitCase fits[] = {
        {"inside", s0, QRect(100, 100, 300, 300), QRect(100, 100, 300, 300)},
        {"below_the_work_area", s0, QRect(100, 400, 300, 300), QRect(100, 260, 300, 300)},
        {"too_tall", s0, QRect(100, 100, 300, 700), QRect(100, 0, 300, 560)},
        {"left_of_the_work_area", s1, QRect(970, 10, 300, 300), QRect(1000, 10, 300, 300)},
    };
    for (const FitCase &c : fits) {
        QRect r = c.in;
        manager.fitWindowGeometryIntoScreen(r, c.screen);
        EXPECT_EQ(r, c.out) << c.name;
    }
    QMargins flush(7, 0, 7, 7), near(7, 0, 7, 7), bottom(7, 0, 7, 7);
    manager.fitResizeMarginToWorkArea(flush, QRect(1000, 100, 300, 200), s1);
    EXPECT_EQ(flush, QMargins(0, 0, 7, 7));
    manager.fitResizeMarginToWorkArea(near, QRect(1003, 100, 300, 200), s1);
    EXPECT_EQ(near, QMargins(3, 0, 7, 7));
    manager.fitResizeMarginToWorkArea(bottom, QRect(100, 300, 300, 258), s0);
    EXPECT_EQ(bottom, QMargins(7, 0, 7, 2));

    manager.setDisplayOffset(QPoint(10, 20));
    manager.setScreenWorkAreas({{QRect(-10, -20, 960, 600), QRect(-10, -20, 960, 500)}});
    EXPECT_EQ(manager.getWorkArea(s0), QRect(0, 0, 960, 500));
    EXPECT_EQ(manager.getWorkArea(s1), QRect(960, 0, 960, 600)); // no entry: the whole screen
}

TEST(RailScreens, WindowCreatedAndShownPixelForPixel)
{
    if (!innerRun("1;1"))
        TESTKIT_SKIP_INNER_CASE() << "runs inside the X test below";
    const QImage image = sessionPattern(QSize(1920, 600));
    RailWindowsManager manager(image);
    manager.setScreenWorkAreas(RailWindowsManager::localScreenWorkAreas(QPoint(0, 0)));
    QSignalSpy moves(&manager, &RailWindowsManager::clientWindowGeometrySent);
    // A fixed-size popup dialog on the second screen: standard margins (7, 0, 7, 7) at 100 %.
    manager.onWindowCreate(5, Qt::Dialog | Qt::FramelessWindowHint, 0x94C80000, 5, QRect(1200, 150, 300, 200),
                           QMargins(-1, -1, -1, -1));
    WindowAreaWidget *widget = manager.widget(5);
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->geometry(), QRect(1193, 150, 314, 207));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget));
    const QRect inner(1200, 150, 300, 200);
    const QImage expected = image.copy(inner).convertToFormat(QImage::Format_RGB32);
    QImage shot;
    const bool same = testkit::waitUntil([&] {
        QCoreApplication::processEvents();
        // Offsets of a whole-screen grab are relative to the screen.
        shot = screenAt(1)->grabWindow(0, inner.x() - 960, inner.y(), inner.width(), inner.height()).toImage()
                   .convertToFormat(QImage::Format_RGB32);
        return shot == expected;
    }, 20s);
    if (!same) {
        int diff = 0;
        for (int y = 0; y < qMin(shot.height(), expected.height()); ++y)
            for (int x = 0; x < qMin(shot.width(), expected.width()); ++x)
                diff += shot.pixel(x, y) != expected.pixel(x, y);
        ADD_FAILURE() << "pixels differ: " << diff << " of " << expected.width() * expected.height() << ", shot "
                      << shot.width() << "x" << shot.height();
    }
    // The server makes the window wider than the desktop: the widget stays and the server is
    // asked to fit the window into the work area of its screen, margins added.
    manager.onWindowUpdate(5, 5, QRect(100, 150, 2000, 200), QMargins(-1, -1, -1, -1));
    ASSERT_EQ(moves.size(), 1);
    EXPECT_EQ(moves[0][0].toInt(), 5);
    EXPECT_EQ(moves[0][1].toRect(), QRect(953, 150, 974, 207));
    EXPECT_EQ(widget->getDplGeometry(), QRect(1200, 150, 300, 200));
    // Hanging 50 pixels off the right edge: shown exactly where the server puts it.
    manager.onWindowUpdate(5, 5, QRect(1670, 150, 300, 200), QMargins(-1, -1, -1, -1));
    EXPECT_EQ(widget->getDplGeometry(), QRect(1670, 150, 300, 200));
    EXPECT_EQ(widget->geometry(), QRect(1663, 150, 314, 207));
    EXPECT_EQ(moves.size(), 1);
}

TEST(RailScreens, MixedScales)
{
    if (!innerRun("1;1.5"))
        TESTKIT_SKIP_INNER_CASE() << "runs inside the X test below";
    ASSERT_EQ(QGuiApplication::screens().size(), 2);
    QScreen *s0 = screenAt(0), *s1 = screenAt(1);
    EXPECT_EQ(WindowAreaWidget::screenScale(s0), 100);
    EXPECT_EQ(WindowAreaWidget::screenScale(s1), 150);
    EXPECT_EQ(s1->geometry(), QRect(960, 0, 640, 400));
    EXPECT_EQ(RailWindowsManager::getScreenByDplPoint(QPoint(1900, 590)), s1);
    EXPECT_EQ(RailWindowsManager::getDplPoint(QPoint(1000, 100)), QPoint(1020, 150));
    EXPECT_EQ(RailWindowsManager::getLplPoint(QPoint(1020, 150)), QPoint(1000, 100));

    // Dragging a window from the 100 % screen onto the 150 % one: it grows by half and keeps
    // the cursor at the same fraction of its width.
    struct RescaleCase { const char *name; QRect start; QPoint cursor; QRect proposed; bool changed; QRect out; QPoint newCursor; };
    const RescaleCase cases[] = {
        {"onto_150", QRect(100, 100, 400, 300), QPoint(300, 110), QRect(1100, 100, 400, 300), true,
         QRect(1000, 100, 600, 450), QPoint(1300, 110)},
        {"same_screen", QRect(100, 100, 400, 300), QPoint(300, 110), QRect(200, 100, 400, 300), false, QRect(), QPoint()},
        {"left_edge_cursor", QRect(100, 100, 400, 300), QPoint(100, 110), QRect(1100, 100, 400, 300), true,
         QRect(1100, 100, 600, 450), QPoint(1100, 110)},
    };
    for (const RescaleCase &c : cases) {
        QRect r = c.proposed;
        QPoint cursor;
        EXPECT_EQ(RailWindowsManager::updateGeometryIfScreenChanges(c.start, c.cursor, 100, r, cursor), c.changed)
            << c.name;
        if (c.changed) {
            EXPECT_EQ(r, c.out) << c.name;
            EXPECT_EQ(cursor, c.newCursor) << c.name;
        }
    }

    // A resizable window created on the 150 % screen: default margins, logical geometry of that screen.
    QImage image(1920, 600, QImage::Format_RGB32);
    image.fill(Qt::white);
    RailWindowsManager manager(image);
    manager.onWindowCreate(9, Qt::Window | Qt::FramelessWindowHint, 0x14CF0000, 5, QRect(1100, 100, 300, 200),
                           QMargins(-1, -1, -1, -1));
    WindowAreaWidget *widget = manager.widget(9);
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->getScale(), 150);
    EXPECT_EQ(widget->getCurrentResizeMargins(), QMargins(7, 0, 7, 7));
    EXPECT_EQ(widget->getLplGeometry(), QRect(1049, 67, 209, 138));
    EXPECT_EQ(widget->geometry(), QRect(1049, 67, 209, 138));
    // The server's margins for 150 % are learned and kept for that scale.
    manager.onWindowUpdate(9, 5, QRect(1100, 100, 300, 200), QMargins(10, -1, 10, 10));
    EXPECT_EQ(widget->getCurrentResizeMargins(), QMargins(10, 0, 10, 10));
    EXPECT_EQ(widget->getResizeMargins(150), QMargins(10, 0, 10, 10));
    EXPECT_EQ(widget->getResizeMargins(100), QMargins(7, 0, 7, 7));
}

// Starts the X servers and runs the cases above inside them, once per scale set.
TEST(RailScreens, UnderNestedXephyr)
{
    if (!qEnvironmentVariableIsEmpty("KSTV_RAIL_INNER_RUN"))
        TESTKIT_SKIP_INNER_CASE() << "not again in the inner run this program makes for another case";
    for (const char *program : {"Xvfb", "Xephyr"})
        if (testkit::findProgram(program).empty())
            TESTKIT_SKIP_MISSING_TOOL() << program << " is not installed";
    testkit::TempDir dir("kstv-rail-screens");
    const testkit::TwoScreenDisplay screens(960, 600, dir.path());
    ASSERT_TRUE(screens.ready()) << screens.log();
    for (const char *scales : {"1;1", "1;1.5"}) {
        testkit::ChildProcess::Options opts;
        opts.env = {{"DISPLAY", screens.display()}, {"KSTV_RAIL_INNER_RUN", scales}, {"QT_SCREEN_SCALE_FACTORS", scales},
                    {"QT_QPA_PLATFORM", "xcb"}, {"XDG_RUNTIME_DIR", dir.path()}};
        std::string out;
        EXPECT_EQ(testkit::runSelf("RailScreens.*", opts, dir.path(), 120s, &out), 0) << scales << "\n" << out;
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
