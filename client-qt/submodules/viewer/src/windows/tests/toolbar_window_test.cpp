// The floating toolbar in the monitor window: created with the window, centred at its
// top, anchored through the window's resizes, moves and mode changes (offscreen), and,
// under Xvfb, drawn where it is anchored in either theme (a screenshot of the window
// taken with ImageMagick's import).
#include "windows/monitorareaviewer.h"
#include "windows/monitorareawidget.h"

#include "pretty-toolbar.h"
#include "toolbar-button.h"
#include "toolbar-main-button.h"
#include "toolbar-menu.h"
#include "toolbar_support.h"

#include "testing/qttestmain.h"

#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <QApplication>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

QImage solid(QSize size, QRgb colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

/** A monitor window showing a guest monitor of one colour. */
struct MonitorWindow {
    explicit MonitorWindow(QSize size, const ViewerActionLookup *actions = nullptr)
        : image(solid(size, qRgb(255, 0, 255)))
    {
        auto *widget = new MonitorAreaWidget(image);  // the window owns it
        window = std::make_unique<MonitorAreaViewer>(*widget, nullptr, actions);
        window->setMonitorArea(QRect(QPoint(0, 0), size));
        widget->setMark(1);
        toolbar = window->toolbar();
    }
    QImage image;
    std::unique_ptr<MonitorAreaViewer> window;
    PrettyToolbar *toolbar = nullptr;
};

void enterWindow(QWidget *window)
{
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(window, &enter);
}

/** Drags the toolbar by its logo, as the user does. */
void drag(PrettyToolbar *toolbar, QPoint delta)
{
    QWidget *logo = toolbar->mainButton();
    const QPoint at(30, 20);
    QTest::mousePress(logo, Qt::LeftButton, Qt::NoModifier, at);
    QMouseEvent move(QEvent::MouseMove, at + delta, logo->mapToGlobal(at + delta), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(logo, &move);
    QTest::mouseRelease(logo, Qt::LeftButton, Qt::NoModifier, at);
}

bool innerRun()
{
    return qEnvironmentVariableIsSet("KSTV_TOOLBAR_INNER_RUN");
}

} // namespace

TEST(MonitorWindowToolbar, CreatedCentredAtTheTopAndWired)
{
    if (innerRun())
        TESTKIT_SKIP_INNER_CASE() << "not again in the inner run this program makes for another case";
    resetClientSettings();
    FakeViewerActions actions;
    // Within the offscreen platform's screen of 800x600.
    MonitorWindow m(QSize(760, 560), &actions);
    MonitorAreaViewer &window = *m.window;
    PrettyToolbar &t = *m.toolbar;
    EXPECT_EQ(t.parentWidget(), &window);
    EXPECT_EQ(window.minimumWidth(), t.getValidWidth());
    EXPECT_EQ(window.minimumHeight(), t.height());
    EXPECT_EQ(t.devicesMenu()->actions().size(), 5) << "the window passes the viewer's actions on";

    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(t.pos(), QPoint(380 - t.width() / 2, 0));
    EXPECT_TRUE(t.isVisible());

    QSignalSpy off(&window, &MonitorAreaViewer::sessionOff);
    QSignalSpy shot(&window, &MonitorAreaViewer::takeScreenshot);
    window.setHostname(QStringLiteral("vm-7"));
    t.disconnectButton()->click();
    t.configMenu()->actions().last()->trigger();
    ASSERT_EQ(off.count(), 1);
    EXPECT_EQ(off.at(0).at(0).value<QWidget *>(), &window);
    ASSERT_EQ(shot.count(), 1);
    EXPECT_EQ(shot.at(0).at(0).toString(), QStringLiteral("vm-7"));
    EXPECT_EQ(t.identifierAction()->text(), QStringLiteral("VW identifier: vm-7"));

    // The window cannot be made narrower than its toolbar.
    window.resize(100, 10);
    EXPECT_EQ(window.size(), QSize(t.getValidWidth(), t.height()));
}

TEST(MonitorWindowToolbar, AnchoredThroughResizesMovesAndModes)
{
    if (innerRun())
        TESTKIT_SKIP_INNER_CASE() << "not again in the inner run this program makes for another case";
    resetClientSettings();
    MonitorWindow m(QSize(1000, 700));
    MonitorAreaViewer &window = *m.window;
    PrettyToolbar &t = *m.toolbar;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const int tbW = t.width(), tbH = t.height();

    // Until the pointer first enters, a resize re-centres the toolbar.
    window.resize(1200, 700);
    EXPECT_EQ(t.pos(), QPoint(600 - tbW / 2, 0));
    enterWindow(&window);

    struct Step {
        const char *name;
        QPoint drag;      // dragged by the logo first (0, 0: not dragged)
        QSize size;       // then the window takes this size
        QPoint wanted;    // where the toolbar ends up
    } steps[] = {
        {"dragged to the bottom right", QPoint(5000, 5000), QSize(1200, 700), QPoint(1200 - tbW, 700 - tbH)},
        {"grown: keeps its distance from the bottom right", QPoint(), QSize(1300, 900), QPoint(1300 - tbW, 900 - tbH)},
        {"shrunk: the same", QPoint(), QSize(tbW + 40, 500), QPoint(40, 500 - tbH)},
        {"dragged to the top left", QPoint(-5000, -5000), QSize(1000, 800), QPoint(0, 0)},
        {"dragged into the top left quarter", QPoint(30, 50), QSize(1400, 1000), QPoint(30, 50)},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        if (!step.drag.isNull())
            drag(&t, step.drag);
        window.resize(step.size);
        EXPECT_EQ(window.size(), step.size);
        EXPECT_EQ(t.pos(), step.wanted);
    }
    // Moving the window leaves the toolbar where it is in it.
    window.move(window.pos() + QPoint(37, 21));
    QCoreApplication::processEvents();
    EXPECT_EQ(t.pos(), QPoint(30, 50));
    EXPECT_EQ(toolbarValue(0, "position").toPoint(), t.pos()) << "the end of the last drag was saved";

    // Full screen: centred at the top (its width follows the button shown) with the way back offered; back in a window it
    // stays centred at the top and is anchored there.
    window.showFullScreen();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isFullScreen() && t.isPlacedForFullscreen(); }));
    EXPECT_EQ(t.pos(), QPoint(window.width() / 2 - t.width() / 2, 0));
    EXPECT_FALSE(t.windowedButton()->isHidden());
    EXPECT_TRUE(t.fullscreenButton()->isHidden());
    window.showNormal();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isFullScreen() && !t.isPlacedForFullscreen(); }));
    EXPECT_EQ(t.pos(), QPoint(window.width() / 2 - t.width() / 2, 0));
    EXPECT_TRUE(t.windowedButton()->isHidden());
    EXPECT_FALSE(t.fullscreenButton()->isHidden());
    // Anchored there: to the right half, so it keeps its distance from the right edge.
    EXPECT_EQ(t.anchorQuarter(), PrettyToolbar::SecondQuarter);
    const QPoint centred = t.pos();
    window.resize(window.width() + 200, window.height());
    EXPECT_EQ(t.pos(), centred + QPoint(200, 0));
}

TEST(MonitorWindowToolbar, DisplayStateRestoredWhenTheDisplayIsKnown)
{
    if (innerRun())
        TESTKIT_SKIP_INNER_CASE() << "not again in the inner run this program makes for another case";
    resetClientSettings();
    {
        MonitorWindow m(QSize(1000, 700));
        m.window->setDisplayId(2);
        m.window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m.window.get()));
        enterWindow(m.window.get());
        drag(m.toolbar, QPoint(-200, 400));
    }
    const QPoint saved = toolbarValue(2, "position").toPoint();
    ASSERT_FALSE(saved.isNull());

    // Resizes before the pointer enters keep the saved place.
    MonitorWindow m(QSize(1000, 700));
    m.window->setDisplayId(2);
    m.window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m.window.get()));
    EXPECT_EQ(m.toolbar->pos(), saved);
    m.window->resize(1100, 750);
    EXPECT_EQ(m.toolbar->pos(), saved);
}

// Under Xvfb: the toolbar is drawn in the theme's colours at its anchored place over the
// guest's picture, in the light and the dark theme.
TEST(MonitorWindowToolbarUnderXvfb, DrawnAtItsAnchorInEachTheme)
{
    if (innerRun()) {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        const QString outDir = qEnvironmentVariable("KSTV_TOOLBAR_SHOTS");
        const QRgb guest = qRgb(255, 0, 255);
        struct Theme {
            const char *style;
            QRgb background;
        } themes[] = {{"light", qRgb(255, 255, 255)}, {"dark", qRgb(0x15, 0x29, 0x41)}};
        for (const Theme &theme : themes) {
            SCOPED_TRACE(theme.style);
            resetClientSettings(QString::fromLatin1(theme.style));
            // The guest's monitor has the window's final size: no bars beside the picture.
            MonitorWindow m(QSize(1000, 700));
            MonitorAreaViewer &window = *m.window;
            PrettyToolbar &t = *m.toolbar;
            window.resize(900, 600);
            window.move(0, 0);
            window.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
            enterWindow(&window);
            // Anchored to the bottom right quarter, then the window grows.
            drag(&t, QPoint(5000, 5000));
            window.resize(1000, 700);
            ASSERT_TRUE(QTest::qWaitFor([&] { return window.size() == QSize(1000, 700); }));
            const QRect bar(QPoint(1000 - t.width(), 700 - t.height()), t.size());
            ASSERT_EQ(t.geometry(), bar);

            // The pixels: the guest's colour around the toolbar, the theme's background on it.
            const QString file = outDir + QStringLiteral("/toolbar-%1.png").arg(QLatin1String(theme.style));
            QImage shot;
            ASSERT_TRUE(QTest::qWaitFor([&] {
                QCoreApplication::processEvents();
                std::string out;
                QFile::remove(file);
                testkit::runProgram({"import", "-window", std::to_string(window.winId()), file.toStdString()}, &out,
                                    30s);
                shot = QImage(file).convertToFormat(QImage::Format_RGB32);
                return shot.size() == window.size() && shot.pixel(bar.right() - 5, bar.center().y()) == theme.background
                       && shot.pixel(10, 10) == guest;
            }, 30000)) << file.toStdString();
            EXPECT_EQ(shot.pixel(bar.left() - 1, bar.center().y()), guest);
            EXPECT_EQ(shot.pixel(bar.center().x(), bar.top() - 1), guest);
            EXPECT_EQ(shot.pixel(bar.left() + 1, bar.top() + 1), guest) << "the logo's left half is transparent";
            for (ToolbarButton *b : {t.pinButton(), t.infoButton(), t.settingsButton(), t.disconnectButton()}) {
                const QPoint corner = b->mapTo(&window, QPoint(1, b->height() - 2));
                EXPECT_EQ(shot.pixel(corner), theme.background) << b->text().toStdString();
            }
            // Something of each button's picture is drawn, not the background alone.
            const QPoint centre = t.infoButton()->mapTo(&window, QPoint(t.infoButton()->width() / 2, 0));
            bool drawn = false;
            for (int y = centre.y(); y < centre.y() + t.infoButton()->height() / 2; ++y)
                drawn = drawn || shot.pixel(centre.x(), y) != theme.background;
            EXPECT_TRUE(drawn);
        }
        return;
    }

    for (const char *program : {"Xvfb", "import"}) {
        if (testkit::findProgram(program).empty())
            TESTKIT_SKIP_MISSING_TOOL() << program << " is not installed";
    }
    testkit::TempDir dir("kstv-toolbar-xvfb");
    testkit::XServer xvfb = testkit::XServer::xvfb("1280x1024x24", dir.file("xvfb.err"));
    ASSERT_TRUE(xvfb.ready()) << xvfb.log();
    const std::string display = xvfb.display();

    testkit::ChildProcess::Options opts;
    opts.env = {{"KSTV_TOOLBAR_INNER_RUN", "1"}, {"KSTV_TOOLBAR_SHOTS", dir.path()}, {"QT_QPA_PLATFORM", "xcb"},
                {"DISPLAY", display}};
    std::string out;
    const int code = testkit::runSelf("MonitorWindowToolbarUnderXvfb.*", opts, dir.path(), 120s, &out);
    // The folder goes with the test, failed or not: the run's output says what was seen.
    EXPECT_EQ(code, 0) << out << xvfb.log();
}

int main(int argc, char **argv)
{
    return runQtTestMain<QApplication>(argc, argv);
}
