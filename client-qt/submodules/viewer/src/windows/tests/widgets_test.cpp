// The scale adaptor's mappings and the monitor widget and window on the
// offscreen platform: painting, invalidation, wheel, resize reports, drops
// and key codes.
#include "windows/filecopyprogress.h"
#include "windows/monitorareaviewer.h"
#include "windows/monitorareawidget.h"
#include "windows/scaleadaptor.h"

#include "testing/eventwait.h"

#include <QApplication>
#include <QMimeData>
#include <QScreen>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <functional>
#include <thread>

namespace {

using kstvtesting::waitFor;

QImage pattern(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            image.setPixel(x, y, qRgb(x * 7 & 0xff, y * 13 & 0xff, (x ^ y) & 0xff));
    return image;
}

void wheel(QWidget &widget, QPoint angle)
{
    QWheelEvent event(QPointF(5, 5), widget.mapToGlobal(QPoint(5, 5)), QPoint(), angle, Qt::LeftButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(&widget, &event);
}

} // namespace

TEST(ScaleAdaptor, MappingsOfAHalfSizeWidget)
{
    ScaleAdaptor a;
    a.setScaled(QSize(1920, 1080), QSize(960, 600), false);
    EXPECT_TRUE(a.isScaled());
    EXPECT_EQ(a.padding(), QPoint(0, 30));
    EXPECT_EQ(a.scale(QSize(1920, 1080)), QSize(960, 540));
    EXPECT_EQ(a.toWidget(QPoint(1919, 1079)), QPoint(960, 570));
    EXPECT_EQ(a.toAgent(QPoint(480, 300)), QPoint(960, 540));
    EXPECT_EQ(a.toAgent(QPoint(10, 10)), QPoint(20, -40));
    EXPECT_TRUE(a.needsBackground());
    // The margin on every side: columns 45 to 59 and rows 75 to 89 around the scaled 50..54, 80..84.
    EXPECT_EQ(a.toWidgetRect(QRect(100, 100, 10, 10)), QRect(45, 75, 15, 15));

    a.setScaled(QSize(800, 600), QSize(1000, 600), false);
    EXPECT_EQ(a.padding(), QPoint(100, 0));
    EXPECT_EQ(a.toAgent(QPoint(50, 10)), QPoint(-50, 10));

    a.setScaled(QSize(800, 600), QSize(1000, 500), true);
    EXPECT_EQ(a.padding(), QPoint(0, 0)) << "stretch hides the paddings";
    EXPECT_FALSE(a.needsBackground());
    EXPECT_EQ(a.toWidget(QPoint(400, 300)), QPoint(500, 250));

    // Equal sizes (stretch asked or not), reset and an empty image: identity.
    const std::function<void(ScaleAdaptor &)> identities[] = {
        [](ScaleAdaptor &s) { s.setScaled(QSize(640, 480), QSize(640, 480), true); },
        [](ScaleAdaptor &s) { s.reset(); },
        [](ScaleAdaptor &s) { s.setScaled(QSize(0, 480), QSize(640, 480), false); },
    };
    for (const auto &make : identities) {
        a.setScaled(QSize(1920, 1080), QSize(960, 600), false);
        make(a);
        EXPECT_FALSE(a.isScaled());
        EXPECT_FALSE(a.needsBackground());
        EXPECT_EQ(a.padding(), QPoint(0, 0));
        EXPECT_EQ(a.toAgent(QPoint(13, 17)), QPoint(13, 17));
        EXPECT_EQ(a.toWidgetRect(QRect(1, 2, 3, 4)), QRect(1, 2, 3, 4));
        EXPECT_EQ(a.scale(QSize(5, 6)), QSize(5, 6));
    }
}

TEST(MonitorWidget, PaintsBlackUntilMarkedThenTheMonitorsPixels)
{
    // Wider than the window's toolbar, which sets the window's minimum width.
    QImage image = pattern(800, 150);
    auto *owned = new MonitorAreaWidget(image);  // the window owns its widget
    MonitorAreaWidget &widget = *owned;
    MonitorAreaViewer window(widget);
    window.setMonitorArea(QRect(0, 0, 800, 150));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.size(), QSize(800, 150));
    EXPECT_EQ(widget.grab().toImage().convertToFormat(QImage::Format_RGB32).pixel(10, 10), qRgb(0, 0, 0));

    widget.setMark(1);
    ASSERT_TRUE(widget.isVisible());
    EXPECT_EQ(widget.grab().toImage().convertToFormat(QImage::Format_RGB32), image);

    // The guest draws; the invalidation repaints it.
    image.setPixel(50, 60, qRgb(1, 2, 3));
    const quint64 paints = widget.paintCount();
    widget.invalidate(50, 60, 1, 1);
    EXPECT_GT(widget.paintCount(), paints);
    EXPECT_EQ(widget.grab().toImage().convertToFormat(QImage::Format_RGB32).pixel(50, 60), qRgb(1, 2, 3));

    // An area wholly outside the monitor repaints nothing.
    widget.setMonitorArea(QRect(0, 0, 100, 150));
    widget.resize(100, 150);
    const quint64 before = widget.paintCount();
    widget.invalidate(150, 10, 20, 20);
    EXPECT_EQ(widget.paintCount(), before);

    // The primary surface goes: black again, and invalidations do nothing.
    widget.displayPrimaryDestroyHl();
    EXPECT_EQ(widget.grab().toImage().convertToFormat(QImage::Format_RGB32).pixel(10, 10), qRgb(0, 0, 0));
    const quint64 after = widget.paintCount();
    widget.invalidate(0, 0, 10, 10);
    EXPECT_EQ(widget.paintCount(), after);
}

TEST(MonitorWidget, ScaledPaintKeepsTheAspectWithGreyBars)
{
    QImage image(200, 100, QImage::Format_RGB32);
    image.fill(qRgb(255, 0, 0));
    MonitorAreaWidget widget(image);
    widget.setMonitorArea(image.rect());
    widget.setMark(1);
    widget.resize(100, 100);
    const QImage shown = widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(shown.pixel(50, 10), qRgb(204, 204, 204)) << "top bar";
    EXPECT_EQ(shown.pixel(50, 50), qRgb(255, 0, 0));
    EXPECT_EQ(shown.pixel(50, 90), qRgb(204, 204, 204)) << "bottom bar";
}

TEST(MonitorWidget, ScaledRepaintsOfChangedAreasLeaveNothingStale)
{
    // Enlarged and reduced, each filling the window's width (no side bars):
    // what the screen shows after the guest's changes are repainted equals a
    // whole repaint of the same picture.
    const struct
    {
        QSize image, window;
    } rows[] = {{{640, 480}, {1000, 800}}, {{1280, 720}, {800, 600}}, {{700, 500}, {997, 900}}};
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.image.width()) + " in " + std::to_string(row.window.width()));
        QImage image = pattern(row.image.width(), row.image.height());
        MonitorAreaWidget &widget = *new MonitorAreaWidget(image);
        MonitorAreaViewer window(widget);
        window.setMonitorArea(image.rect());
        widget.setMark(1);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.resize(row.window);
        ASSERT_TRUE(waitFor([&] { return widget.size() == row.window; }, 5000));
        widget.repaint();
        auto shown = [&] {
            return window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
        };
        // Changed areas at odd places and of odd sizes, each repainted as the guest reports it.
        const QRect changes[] = {{101, 57, 37, 23}, {3, 200, 11, 1}, {333, 111, 1, 77}, {250, 300, 64, 64}};
        QRgb colour = qRgb(255, 255, 255);
        for (const QRect &change : changes) {
            {
                QPainter painter(&image);
                painter.fillRect(change, colour);
            }
            widget.invalidate(change.x(), change.y(), change.width(), change.height());
            colour = qRgb(qGreen(colour) / 2, 255 - qBlue(colour) / 3, qRed(colour) / 4);
        }
        const QImage partly = shown();
        widget.repaint();
        const QImage whole = shown();
        ASSERT_EQ(partly.size(), whole.size());
        ASSERT_FALSE(whole.isNull());
        long stale = 0;
        QString first;
        for (int y = 0; y < whole.height(); y++)
            for (int x = 0; x < whole.width(); x++)
                if (partly.pixel(x, y) != whole.pixel(x, y) && stale++ == 0)
                    first = QStringLiteral("%1,%2").arg(x).arg(y);
        EXPECT_EQ(stale, 0) << "stale pixels, the first at " << first.toStdString();
    }
}

TEST(MonitorWidget, WheelNotchesAndTouchPadRests)
{
    QImage image = pattern(10, 10);
    MonitorAreaWidget widget(image);
    QSignalSpy spy(&widget, &MonitorAreaWidget::mouseWheelScrolled);
    wheel(widget, QPoint(0, 120));
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toInt(), 120);
    EXPECT_TRUE(spy.at(0).at(1).toBool());
    spy.clear();
    Qt::MouseButtons state;
    QObject::connect(&widget, &MonitorAreaWidget::mouseWheelScrolled,
                     [&](int, bool, Qt::MouseButtons buttons) { state = buttons; });
    wheel(widget, QPoint(0, -120));
    EXPECT_EQ(state, Qt::MouseButtons(Qt::LeftButton)) << "the buttons held go along";
    spy.clear();
    wheel(widget, QPoint(-120, 40));
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(0).at(0).toInt(), 40);
    EXPECT_EQ(spy.at(1).at(0).toInt(), -120);
    EXPECT_FALSE(spy.at(1).at(1).toBool());
    spy.clear();
    // Touch pad: every 300 collected gives one 150 step; the rest stays.
    for (int i = 0; i < 4; i++) {
        wheel(widget, QPoint(0, 100));
        EXPECT_EQ(spy.count(), i >= 2 ? 1 : 0) << i;
    }
    EXPECT_EQ(spy.at(0).at(0).toInt(), 150);
    spy.clear();
    wheel(widget, QPoint(0, -700));
    ASSERT_EQ(spy.count(), 2) << "100 - 700 = -600 is two steps down";
    EXPECT_EQ(spy.at(1).at(0).toInt(), -150);
}

TEST(MonitorWidget, ResizeIsReportedOnceAfterItSettles)
{
    QImage image = pattern(10, 10);
    MonitorAreaWidget widget(image);
    QSignalSpy spy(&widget, &MonitorAreaWidget::sizeUpdated);
    widget.resize(300, 200);
    widget.show();
    QTest::qWait(700);
    EXPECT_EQ(spy.count(), 0) << "not marked: nothing to report";

    widget.setMark(1);
    for (int w = 400; w <= 1001; w += 100) {
        widget.resize(w, 300);
        QTest::qWait(50);
    }
    widget.resize(1001, 301);
    ASSERT_TRUE(waitFor([&] { return spy.count() > 0; }, 5000));
    QTest::qWait(700);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toInt(), 1000) << "the width is made even";
    EXPECT_EQ(spy.at(0).at(1).toInt(), 301);

    // A size the guest announced is not reported back.
    spy.clear();
    widget.actualizeSizeToSend(QSize(640, 480));
    widget.resize(640, 480);
    QTest::qWait(700);
    EXPECT_EQ(spy.count(), 0);
}

TEST(MonitorWidget, DropsAndMousePositionsInGuestTerms)
{
    QImage image = pattern(400, 200);
    MonitorAreaWidget widget(image);
    widget.setMonitorArea(image.rect());
    widget.setMark(1);
    widget.resize(200, 200);
    widget.setMouseOffset(QPoint(1000, 0));
    widget.grab();  // a paint sets the adaptor: 0.5, padding (0, 50)

    QSignalSpy moved(&widget, &MonitorAreaWidget::mouseMoved);
    QMouseEvent move(QEvent::MouseMove, QPointF(100, 100), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&widget, &move);
    ASSERT_EQ(moved.count(), 1);
    EXPECT_EQ(moved.at(0).at(0).toPoint(), QPoint(1200, 100));

    QStringList order;
    QObject::connect(&widget, &MonitorAreaWidget::textDropped, [&](QString text) { order << "text:" + text; });
    QObject::connect(&widget, &MonitorAreaWidget::urlListDropped,
                     [&](QList<QUrl> urls) { order << "urls:" + urls.value(0).toLocalFile(); });
    QMimeData data;
    data.setText(QStringLiteral("hello"));
    data.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/a.txt"))});
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    static_cast<QObject &>(widget).event(&drop);
    EXPECT_EQ(order, QStringList({"text:hello", "urls:/tmp/a.txt"}));
}

TEST(MonitorWidget, KeysCarryTheGuestsScanCodes)
{
    QImage image = pattern(10, 10);
    MonitorAreaWidget widget(image);
    QSignalSpy pressed(&widget, &MonitorAreaWidget::keyPressed);
    QSignalSpy released(&widget, &MonitorAreaWidget::keyReleased);
    struct Row {
        quint32 xKeycode, keysym;
        uint scan, vk;
    } rows[] = {{38, 0x61, 0x1e, 0}, {113, 0xff51, 0x14b, 0}, {127, 0xff13, 0x146, 19}, {77, 0xff7f, 0x45, 144},
                {23, 0xff09, 0x0f, 0}};
    for (const Row &row : rows) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, row.xKeycode, row.keysym, 0);
        EXPECT_TRUE(static_cast<QObject &>(widget).event(&press)) << "handled, Tab included";
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, row.xKeycode, row.keysym, 0);
        static_cast<QObject &>(widget).event(&release);
        ASSERT_FALSE(pressed.isEmpty());
        const QList<QVariant> p = pressed.takeFirst();
        EXPECT_EQ(p.at(0).toUInt(), row.scan) << row.xKeycode;
        EXPECT_EQ(p.at(1).toUInt(), row.vk) << row.xKeycode;
        EXPECT_EQ(released.takeFirst().at(0).toUInt(), row.scan);
    }
    EXPECT_FALSE(static_cast<QObject &>(widget).event(nullptr));

    // A release whose press the viewer never saw (the Return that chose a menu
    // entry) does not reach the guest; a key pressed in one monitor window and
    // released in another does.
    QKeyEvent lone(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier, 36, 0xff0d, 0);
    EXPECT_TRUE(static_cast<QObject &>(widget).event(&lone));
    EXPECT_TRUE(released.isEmpty());
    MonitorAreaWidget other(image);
    QSignalSpy releasedThere(&other, &MonitorAreaWidget::keyReleased);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Shift, Qt::NoModifier, 50, 0xffe1, 0);
    static_cast<QObject &>(widget).event(&press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Shift, Qt::NoModifier, 50, 0xffe1, 0);
    static_cast<QObject &>(other).event(&release);
    ASSERT_EQ(releasedThere.count(), 1);
    EXPECT_EQ(releasedThere.takeFirst().at(0).toUInt(), 0x2au);
    static_cast<QObject &>(other).event(&release);
    EXPECT_TRUE(releasedThere.isEmpty()) << "released once";
}

TEST(MonitorWindow, SizesToTheGuestAndUndoesAnIgnoredResize)
{
    QImage image = pattern(720, 240);
    MonitorAreaViewer window(*new MonitorAreaWidget(image));
    window.switchToWindowMode();
    EXPECT_FALSE(window.isVisible()) << "window mode does not show a hidden window";
    window.applyWindowState(Qt::WindowNoState);
    EXPECT_TRUE(window.isVisible());
    window.setMonitorArea(QRect(0, 0, 720, 240));
    EXPECT_EQ(window.size(), QSize(720, 240));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Kestravon Viewer"));

    window.setIgnoreNextResize();
    window.resize(900, 400);
    EXPECT_EQ(window.size(), QSize(720, 240));
    window.resize(900, 400);
    EXPECT_EQ(window.size(), QSize(900, 400));
}

TEST(MonitorWindow, AMonitorNarrowerThanTheToolbarIsNotAskedForTheWindowsWidth)
{
    QImage image = pattern(200, 150);
    MonitorAreaWidget &widget = *new MonitorAreaWidget(image);
    MonitorAreaViewer window(widget);
    QSignalSpy asked(&widget, &MonitorAreaWidget::sizeUpdated);
    widget.setMark(1);
    window.setMonitorArea(QRect(0, 0, 200, 150));
    window.applyWindowState(Qt::WindowNoState);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_GT(window.minimumWidth(), 200);
    EXPECT_EQ(window.size(), QSize(window.minimumWidth(), 150)) << "the toolbar's width holds";
    // Another area from the guest, as narrow: the window stays, nothing is asked.
    window.setMonitorArea(QRect(0, 0, 202, 150));
    EXPECT_EQ(window.width(), window.minimumWidth());
    EXPECT_FALSE(asked.wait(900)) << asked.value(0).value(0).toInt() << "x" << asked.value(0).value(1).toInt();
    // The user widens the window: that size is the guest's to take.
    window.resize(window.minimumWidth() + 100, 300);
    ASSERT_TRUE(asked.wait(3000));
    EXPECT_EQ(asked.last().at(0).toInt(), window.minimumWidth() + 100);
    EXPECT_EQ(asked.last().at(1).toInt(), 300);
}

// A guest monitor larger than the screen: the window takes the screen's free area, its frame
// included, and shows the whole monitor scaled in it (Qt's backing store of a window is as large
// as the window has been). One as large as the screen is shown pixel for pixel (above).
TEST(MonitorWindow, AMonitorLargerThanTheScreenIsShownScaledWithinIt)
{
    QImage image(4000, 1000, QImage::Format_RGB32);
    image.fill(qRgb(255, 0, 0));
    MonitorAreaWidget &widget = *new MonitorAreaWidget(image);
    MonitorAreaViewer window(widget);
    widget.setMark(1);
    window.setMonitorArea(image.rect());
    window.applyWindowState(Qt::WindowNoState);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QRect room = window.screen()->availableGeometry();
    const QMargins frame = window.windowHandle()->frameMargins();
    EXPECT_EQ(window.size(), room.size().shrunkBy(frame)) << "the screen's room, frame included";
    EXPECT_LE(window.frameGeometry().width(), room.width());
    EXPECT_LE(window.frameGeometry().height(), room.height());
    // The whole monitor, scaled to the window's width: red in the middle, grey bars above and below.
    const QImage shown = widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shown.size(), widget.size());
    EXPECT_EQ(shown.pixel(shown.width() / 2, shown.height() / 2), qRgb(255, 0, 0));
    EXPECT_EQ(shown.pixel(shown.width() / 2, 0), qRgb(204, 204, 204));
}

TEST(FileCopyProgress, PercentGuardsAnEmptyTotal)
{
    struct Row {
        qlonglong current, total;
        int percent;
    } rows[] = {{0, 0, 0},      {5, 0, 0},   {5, -1, 0},    {0, 100, 0},
                {50, 100, 50},  {99, 100, 99}, {100, 100, 100}, {150, 100, 100},
                {-5, 100, 0},   {LLONG_MAX / 2, LLONG_MAX, 50}};
    for (const Row &r : rows)
        EXPECT_EQ(fileCopyPercent(r.current, r.total), r.percent) << r.current << "/" << r.total;

    FileCopyProgress dialog;
    QTest::qWait(4500);
    EXPECT_FALSE(dialog.isVisible()) << "no copy, no dialog";
    dialog.newFileTransfer(QStringLiteral("a.txt"));
    dialog.fileTransferProgress(10, 0);
    EXPECT_EQ(dialog.value(), 0);
    dialog.fileTransferProgress(3, 4);
    EXPECT_EQ(dialog.value(), 75);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Kestravon Viewer"));
    dialog.finished();
    EXPECT_FALSE(dialog.isVisible());
}

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
