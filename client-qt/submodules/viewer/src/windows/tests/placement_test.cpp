// The monitor windows' manager: its bookkeeping, size edits of the model and the
// placement decisions on the offscreen platform with screen lists of the
// test's; then, on two X screens joined by Xinerama and with openbox, the windows
// of a monitor model landing on the mapped screens in window and full-screen
// mode.
#include "windows/monitorareaviewer.h"
#include "windows/monitorareaviewersmanager.h"
#include "windows/monitorareawidget.h"
#include "windows/vieweractions.h"

#include "keyboard-grabber.h"
#include "pretty-toolbar.h"
#include "monitor-manager.h"
#include "monitor-mapping.h"
#include "testing/eventwait.h"
#include "testing/xframe_support.h"

#include <liblog/log.h>
#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QDeadlineTimer>
#include <QPointer>
#include <QScreen>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>

// Last: Xlib's macros (None, Bool, Status ...) clash with Qt's and the tests' names.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>

using namespace std::chrono_literals;

namespace {

bool inner()
{
    return qEnvironmentVariableIsSet("KSTV_PLACEMENT_INNER_RUN");
}

// Waits as the event loop would run, deleting what was deleted later.
bool waitFor(const std::function<bool()> &condition, int ms = 10000)
{
    return kstvtesting::waitFor(condition, ms, kstvtesting::DeferredDeletes::Done);
}

/** A monitor model driving a manager, wired as the application wires them. */
struct Session
{
    MonitorManager model;
    std::unique_ptr<MonitorAreaViewersManager> windows = std::make_unique<MonitorAreaViewersManager>();

    Session()
    {
        QObject::connect(&model, &MonitorManager::monitorCreated, windows.get(), &MonitorAreaViewersManager::createMonitor);
        QObject::connect(&model, &MonitorManager::monitorGeometryUpdated, windows.get(),
                         &MonitorAreaViewersManager::updateMonitorGeometry);
        QObject::connect(&model, &MonitorManager::monitorMarkUpdated, windows.get(),
                         &MonitorAreaViewersManager::updateMonitorMark);
        QObject::connect(&model, &MonitorManager::monitorDestroyed, windows.get(),
                         &MonitorAreaViewersManager::destroyMonitor);
    }
    /** One display whose image holds @p monitors side by side. */
    void addDisplay(int id, const QVector<QSize> &monitors)
    {
        int width = 0, height = 0;
        for (const QSize &s : monitors)
            width += s.width(), height = qMax(height, s.height());
        model.createDisplay(id);
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        model.setPrimaryImage(id, image);
        QMap<int, MonitorData> data;
        int x = 0;
        for (int i = 0; i < monitors.size(); ++i) {
            data[i].geometry = QRect(QPoint(x, 0), monitors[i]);
            x += monitors[i].width();
        }
        model.updateMonitors(id, monitors.size(), data);
        model.updateMark(id, 1);
    }
    MonitorAreaViewer *at(int display, int monitor) const { return windows->getMonitor({display, monitor}); }
    /** Each window's visibility and state, for failure messages. */
    std::string states() const
    {
        std::ostringstream out;
        for (MonitorAreaViewer *w : windows->monitors())
            out << (w->isVisible() ? "shown" : "hidden") << " 0x" << std::hex << int(w->windowState()) << std::dec
                << "; ";
        return out.str();
    }
    bool allShown() const
    {
        for (MonitorAreaViewer *w : windows->monitors())
            if (!w->isVisible())
                return false;
        return true;
    }
};

QMap<int, int> mapping(std::initializer_list<std::pair<int, int>> entries)
{
    QMap<int, int> m;
    for (const auto &e : entries)
        m.insert(e.first, e.second);
    return m;
}

/** A monitor window's geometry, minimum, screen, state and toolbar, for failure messages. */
std::string describeFullScreen(MonitorAreaViewer *window)
{
    std::ostringstream out;
    QWindow *handle = window->windowHandle();
    const QRect toolbar = window->toolbar()->geometry();
    out << (window->isVisible() ? "shown " : "hidden ") << window->geometry().x() << "," << window->geometry().y() << " "
        << window->width() << "x" << window->height() << " minimum " << window->minimumWidth() << "x"
        << window->minimumHeight() << " screen "
        << QGuiApplication::screens().indexOf(handle != nullptr ? handle->screen() : nullptr) << " state 0x" << std::hex
        << int(window->windowState()) << std::dec << " toolbar " << toolbar.x() << "," << toolbar.y() << " "
        << toolbar.width() << "x" << toolbar.height();
    return out.str();
}

/** A full-screen window on @p screen, once its toolbar took its form for the width: the toolbar
 *  lies within it, its minimum fits the screen and, on a screen wider than @p narrowWidth, is the
 *  toolbar's again rather than a narrower screen's cap; it covers the screen exactly. */
void expectCoversTheScreen(MonitorAreaViewer *window, const QRect &screen, int narrowWidth)
{
    const QRect inside(QPoint(0, 0), screen.size());
    EXPECT_TRUE(waitFor([&] { return inside.contains(window->toolbar()->geometry()); }, 3000))
        << describeFullScreen(window);
    EXPECT_LE(window->minimumWidth(), screen.width()) << describeFullScreen(window);
    EXPECT_LE(window->minimumHeight(), screen.height()) << describeFullScreen(window);
    // The toolbar in its normal form is wider than the narrow screen.
    if (screen.width() > narrowWidth) {
        EXPECT_GT(window->minimumWidth(), narrowWidth) << describeFullScreen(window);
    }
    EXPECT_EQ(window->geometry(), screen) << describeFullScreen(window);
}

/** The two 800x600 screens of the inner runs under openbox, left to right; empty until Qt lists both. */
QVector<QRect> twoScreens()
{
    QVector<QRect> screens;
    for (QScreen *screen : QGuiApplication::screens())
        screens << screen->geometry();
    std::sort(screens.begin(), screens.end(), [](const QRect &a, const QRect &b) { return a.x() < b.x(); });
    return screens.size() == 2 ? screens : QVector<QRect>();
}

/**
 * Where the window manager has top-level window @p window's frame (title bar included) as the X
 * server has it now, read through this process's own connection to the X server: a look costs a
 * few round trips. The waits below look at both windows in each round, between which the windows'
 * own events get 20 ms; two X clients started for each look (testkit::readWindowFrame) took most
 * of a second of each round on a loaded machine under the sanitizers, where the placement's own
 * looks at the windows then ran too seldom to finish within the wait. False when the window is
 * gone or the X server does not answer.
 */
bool readFrame(WId window, testkit::WindowFrame *frame)
{
    struct Connection
    {
        Display *display = XOpenDisplay(nullptr);
        ~Connection()
        {
            if (display != nullptr)
                XCloseDisplay(display);
        }
    };
    static Connection connection;
    Display *display = connection.display;
    if (display == nullptr || window == 0)
        return false;
    // A window destroyed meanwhile is an X error, which Xlib's default handler ends the program for.
    static bool failed;
    failed = false;
    XSync(display, False);
    auto *previous = XSetErrorHandler([](Display *, XErrorEvent *) {
        failed = true;
        return 0;
    });
    Window root = 0, child = 0;
    int x = 0, y = 0, rootX = 0, rootY = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    const bool geometry = XGetGeometry(display, Window(window), &root, &x, &y, &width, &height, &border, &depth) != 0
                          && XTranslateCoordinates(display, Window(window), root, 0, 0, &rootX, &rootY, &child) != 0;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char *data = nullptr;
    const Atom extents = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
    const bool property = geometry && XGetWindowProperty(display, Window(window), extents, 0, 4, False, XA_CARDINAL,
                                                         &type, &format, &items, &left, &data) == Success;
    XSync(display, False);
    XSetErrorHandler(previous);
    if (!geometry || failed) {
        if (data != nullptr)
            XFree(data);
        return false;
    }
    testkit::WindowFrame read;
    read.x = rootX;
    read.y = rootY;
    read.width = int(width);
    read.height = int(height);
    if (property && data != nullptr && format == 32 && items == 4) {
        // Format 32 comes as longs: left, right, top, bottom.
        const auto *e = reinterpret_cast<const long *>(data);
        read.framed = true;
        read.x -= int(e[0]);
        read.y -= int(e[2]);
        read.width += int(e[0] + e[1]);
        read.height += int(e[2] + e[3]);
    }
    if (data != nullptr)
        XFree(data);
    *frame = read;
    return true;
}

/**
 * Framed, with its frame's top-left corner at the top-left corner of @p screen, as the X server
 * has it now. On a screen of twice the pixels Qt places a window in steps of two device pixels: a
 * frame of odd extents lies a pixel right of or below the corner. With @p whole, the frame lies
 * wholly on the screen; otherwise it may reach past its far edges where it is longer than the screen.
 */
bool frameAtCornerOf(const QWidget *window, const QScreen *screen, bool whole = false)
{
    testkit::WindowFrame frame;
    if (window == nullptr || screen == nullptr || !window->isVisible() || !readFrame(window->winId(), &frame))
        return false;
    const QRect s = kstvtesting::deviceRectOf(screen);
    const int step = std::max(1, int(std::ceil(screen->devicePixelRatio())));
    auto along = [step, whole](int start, int length, int screenStart, int screenLength) {
        return start >= screenStart && start < screenStart + step &&
               (start + length <= screenStart + screenLength || (!whole && length > screenLength - (step - 1)));
    };
    return frame.framed && along(frame.x, frame.width, s.x(), s.width()) &&
           along(frame.y, frame.height, s.y(), s.height());
}

/** A monitor window's frame (as the X server has it), geometry, screen and state, for failure messages. */
std::string describeFramed(MonitorAreaViewer *w)
{
    std::ostringstream out;
    testkit::WindowFrame frame;
    const bool read = w->isVisible() && readFrame(w->winId(), &frame);
    out << (w->isVisible() ? "shown " : "hidden ") << "frame " << (read ? frame.text() : "unknown") << " (inside " << w->geometry().x()
        << "," << w->geometry().y() << ") " << w->width() << "x" << w->height() << " screen "
        << QGuiApplication::screens().indexOf(w->windowHandle() ? w->windowHandle()->screen() : nullptr) << " state 0x"
        << std::hex << int(w->windowState()) << std::dec << (w->isActiveWindow() ? " active" : "");
    return out.str();
}

/**
 * Framed by the window manager (until it reparents the window, the position is only the one asked
 * for, and the window manager may still place it elsewhere) with the frame, title bar included, as
 * the X server has it now, at the top-left corner of screen @p screen of @p screens and on it (a
 * frame wider or higher than the screen from its edge); Qt has the window on that screen.
 */
bool framedAtCorner(MonitorAreaViewer *w, const QVector<QRect> &screens, int screen, bool whole = false)
{
    QWindow *handle = w->windowHandle();
    QScreen *there = QGuiApplication::screenAt(screens[screen].topLeft());
    return w->isVisible() && handle != nullptr && !w->isFullScreen() && handle->screen() == there &&
           frameAtCornerOf(w, there, whole);
}

/** The first of the X tools the outer runs need that is not installed; null when all are. */
const char *missingXTool()
{
    for (const char *program : {"Xvfb", "Xephyr", "openbox", "xdotool", "xwininfo", "xprop"})
        if (testkit::findProgram(program).empty())
            return program;
    return nullptr;
}

/** Runs this program's cases @p filter on the X display @p display, as their inner run, with @p env
 *  as well. */
void runInner(const std::string &display, const char *filter, const testkit::TempDir &dir,
              const char *scaleFactors = nullptr, const std::map<std::string, std::string> &env = {})
{
    testkit::ChildProcess::Options opts;
    opts.env = {{"DISPLAY", display}, {"KSTV_PLACEMENT_INNER_RUN", "1"}, {"QT_QPA_PLATFORM", "xcb"},
                {"XDG_RUNTIME_DIR", dir.path()}};
    if (scaleFactors != nullptr)
        opts.env["QT_SCREEN_SCALE_FACTORS"] = scaleFactors;
    for (const auto &entry : env)
        opts.env[entry.first] = entry.second;
    std::string out;
    EXPECT_EQ(testkit::runSelf(filter, opts, dir.path(), std::chrono::seconds(120), &out), 0) << out;
}

/** Runs the test cases of @p filter in a process of their own on two screens side by side
 *  (@p first and @p second) under openbox, at Qt's @p scaleFactors (unset when null), with @p env. */
void runOnTwoScreens(const QSize &first, const QSize &second, const char *filter, const char *scaleFactors = nullptr,
                     const std::map<std::string, std::string> &env = {})
{
    if (const char *missing = missingXTool())
        TESTKIT_SKIP_MISSING_TOOL() << missing << " is not installed";
    testkit::TempDir dir("kstv-placement");
    const testkit::TwoScreenDisplay screens(first.width(), first.height(), second.width(), second.height(), dir.path());
    ASSERT_TRUE(screens.ready()) << screens.log();
    const testkit::Openbox wm(screens.display(), dir.path());
    ASSERT_TRUE(wm.ready()) << wm.log();
    runInner(screens.display(), filter, dir, scaleFactors, env);
}

/** Gives the X screen of this process's display the RandR size @p size, one the server offers. */
bool setScreenSize(const QSize &size)
{
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    const Window root = DefaultRootWindow(display);
    int count = 0;
    XRRScreenSize *sizes = XRRSizes(display, DefaultScreen(display), &count);
    XRRScreenConfiguration *config = XRRGetScreenInfo(display, root);
    bool set = false;
    if (config != nullptr) {
        Rotation rotation = 0;
        XRRConfigCurrentConfiguration(config, &rotation);
        for (int i = 0; i < count && !set; ++i)
            if (sizes[i].width == size.width() && sizes[i].height == size.height())
                set = XRRSetScreenConfig(display, config, root, SizeID(i), rotation, CurrentTime) == Success;
        XRRFreeScreenConfigInfo(config);
    }
    XCloseDisplay(display);
    return set;
}

} // namespace

TEST(MonitorWindows, BookkeepingAndNumbering)
{
    if (inner())
        TESTKIT_SKIP_INNER_CASE() << "not again in the inner run this program makes for another case";
    Session s;
    s.addDisplay(0, {{640, 400}, {640, 400}});
    s.addDisplay(1, {{640, 400}});
    ASSERT_EQ(s.windows->monitors().size(), 3);
    MonitorAreaViewer *first = s.at(0, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(s.windows->createMonitor({0, 0}, QImage()), first) << "a second create returns the window";
    EXPECT_EQ(s.windows->monitors().size(), 3);
    // Numbers are ranks: display 0 monitor 1 and display 1 monitor 0 do not share one.
    EXPECT_EQ(s.windows->monitorNumber({0, 0}), 1);
    EXPECT_EQ(s.windows->monitorNumber({0, 1}), 2);
    EXPECT_EQ(s.windows->monitorNumber({1, 0}), 3);
    EXPECT_EQ(s.windows->monitorNumber({5, 5}), 0);
    EXPECT_EQ(s.windows->findViewer(2), s.at(1, 0));
    EXPECT_EQ(s.windows->findViewer(3), nullptr);
    EXPECT_EQ(s.windows->findViewer(-1), nullptr);
    // Geometry from the model reaches the window's widget and size.
    EXPECT_EQ(s.at(0, 1)->monitorWidget().getMonitorArea(), QRect(640, 0, 640, 400));
    EXPECT_EQ(s.at(0, 1)->size(), QSize(640, 400));
    EXPECT_EQ(s.at(0, 1)->monitorWidget().mark(), 1);

    s.at(0, 0)->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(s.at(0, 0)));
    EXPECT_TRUE(s.windows->haveWindow(s.at(0, 0)->windowHandle()));
    QWindow stranger;
    EXPECT_FALSE(s.windows->haveWindow(&stranger));
    EXPECT_FALSE(s.windows->haveWindow(nullptr));

    // Unknown indexes are ignored.
    s.windows->destroyMonitor({7, 0});
    s.windows->updateMonitorMark({7, 0}, 1);
    s.windows->updateViewerPos({7, 0}, {1, 1});
    s.windows->updateMonitorGeometry({7, 0}, MonitorData());
    EXPECT_EQ(s.windows->monitors().size(), 3);

    // A monitor the guest drops loses its window (deleted from the event loop).
    QPointer<MonitorAreaViewer> gone = s.at(0, 1);
    QMap<int, MonitorData> one;
    one[0].geometry = QRect(0, 0, 320, 200);
    s.model.updateMonitors(0, 2, one);
    EXPECT_EQ(s.at(0, 1), nullptr);
    EXPECT_TRUE(waitFor([&] { return gone.isNull(); })) << "the dropped monitor's window is still there";
    EXPECT_EQ(s.windows->monitorNumber({1, 0}), 2);
}

TEST(MonitorWindows, SizeChangesBecomeOneLayoutOfTheModel)
{
    if (inner())
        TESTKIT_SKIP_INNER_CASE() << "not again in the inner run this program makes for another case";
    Session s;
    s.addDisplay(0, {{320, 200}, {320, 200}});
    s.addDisplay(1, {{320, 200}});
    QObject context;
    connectSizeEdits(s.windows.get(), &s.model, &context);
    QSignalSpy spy(&s.model, &MonitorManager::displaysMonitorsSet);
    // Three changes of two windows: one layout, the later size for the window that changed twice,
    // every other monitor as the guest has it.
    Q_EMIT s.at(0, 0)->monitorWidget().sizeUpdated(400, 300);
    Q_EMIT s.at(0, 1)->monitorWidget().sizeUpdated(500, 300);
    Q_EMIT s.at(0, 0)->monitorWidget().sizeUpdated(640, 480);
    ASSERT_TRUE(spy.wait(2000));
    ASSERT_EQ(spy.size(), 1);
    auto layout = spy.at(0).at(0).value<QMap<int, QMap<int, MonitorData>>>();
    EXPECT_EQ(layout[0][0].geometry, QRect(0, 0, 640, 480));
    EXPECT_EQ(layout[0][1].geometry, QRect(320, 0, 500, 300));
    EXPECT_EQ(layout[1][0].geometry, QRect(0, 0, 320, 200));
    EXPECT_FALSE(spy.wait(300)) << "nothing left pending";
    // While another editor (the "Monitors" dialog) holds the lock, window sizes are not asked for.
    ASSERT_TRUE(waitFor([&] { return !s.model.checkCurrentEditor(s.windows.get()); }));
    int dialog = 0;
    ASSERT_TRUE(s.model.beginEditing(&dialog));
    spy.clear();
    Q_EMIT s.at(0, 1)->monitorWidget().sizeUpdated(800, 600);
    EXPECT_FALSE(spy.wait(400));
    s.model.cancelEditing();
}

TEST(MonitorWindows, WindowModePlacementDecisions)
{
    if (inner())
        TESTKIT_SKIP_INNER_CASE() << "not again in the inner run this program makes for another case";
    Session s;
    s.addDisplay(0, {{320, 200}, {320, 200}});
    MonitorAreaViewer *one = s.at(0, 0);
    MonitorAreaViewer *two = s.at(0, 1);
    one->move(3000, 3000);
    two->move(3000, 3000);
    two->setWindowState(Qt::WindowMinimized);

    // Default mapping, one screen: monitor 2 maps beyond the list and takes the last screen.
    const QVector<QRect> oneScreen{QRect(100, 50, 800, 600)};
    s.windows->placeMonitorsOnScreens(defaultMonitorMapping, oneScreen);
    EXPECT_FALSE(one->isVisible()) << "hidden until the last step";
    ASSERT_TRUE(waitFor([&] { return s.allShown(); })) << s.states();
    EXPECT_EQ(one->pos(), QPoint(100, 50));
    EXPECT_TRUE(two->isMinimized()) << "a minimised window keeps its state";

    // A window already on its screen is left where it is.
    one->move(300, 200);
    s.windows->placeMonitorsOnScreens(defaultMonitorMapping, oneScreen);
    ASSERT_TRUE(waitFor([&] { return s.allShown(); })) << s.states();
    QTest::qWait(50);
    EXPECT_EQ(one->pos(), QPoint(300, 200));

    // No screen at all: nothing is placed, nothing hidden.
    s.windows->placeMonitorsOnScreens(defaultMonitorMapping, {});
    EXPECT_TRUE(s.allShown());
    EXPECT_EQ(one->pos(), QPoint(300, 200));

    // An added screen takes the windows mapped to it; index -1 moves nothing.
    const QMap<int, int> toSecond = mapping({{1, 1}, {2, 2}});
    s.windows->placeMonitorsOnScreen(toSecond, 1, QRect(900, 10, 800, 600));
    EXPECT_EQ(two->pos(), QPoint(900, 10));
    EXPECT_EQ(one->pos(), QPoint(300, 200));
    s.windows->placeMonitorsOnScreen(toSecond, -1, QRect(5, 5, 10, 10));
    EXPECT_EQ(two->pos(), QPoint(900, 10));

    // A window dropped between the call and its steps is skipped; a manager
    // dropped before its steps runs none of them.
    one->move(3000, 3000);
    s.windows->placeMonitorsOnScreens(defaultMonitorMapping, oneScreen);
    s.model.updateMonitors(0, 2, {{1, MonitorData{false, QRect(320, 0, 320, 200)}}});
    ASSERT_TRUE(waitFor([&] { return s.allShown(); })) << s.states();
    two->move(3000, 3000);
    s.windows->placeMonitorsOnScreens(defaultMonitorMapping, oneScreen);
    QPointer<MonitorAreaViewer> left = two;
    s.windows.reset();
    QTest::qWait(100);
    EXPECT_TRUE(left.isNull() || !left->isVisible());
}

TEST(MonitorWindows, FullScreenDecisions)
{
    if (inner())
        TESTKIT_SKIP_INNER_CASE() << "not again in the inner run this program makes for another case";
    struct Case
    {
        const char *name;
        QMap<int, int> mapping;
        bool result;
        bool firstFull;
        bool secondMinimized;
    };
    const Case cases[] = {
        {"default mapping, second screen missing", defaultMonitorMapping, true, true, true},
        {"both on screen 1", mapping({{1, 1}, {2, 1}}), true, true, true},
        {"nothing on an existing screen", mapping({{1, 5}, {2, 6}}), false, false, true},
        {"second only", mapping({{2, 1}}), true, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        s.addDisplay(0, {{320, 200}, {320, 200}});
        MonitorAreaViewer *one = s.at(0, 0);
        MonitorAreaViewer *two = s.at(0, 1);
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        EXPECT_EQ(s.windows->switchMonitorsToFullScreenMode(c.mapping, {screen}), c.result);
        ASSERT_TRUE(waitFor([&] { return s.allShown(); })) << s.states();
        EXPECT_EQ(one->isFullScreen(), c.firstFull);
        EXPECT_EQ(one->isMinimized(), !c.firstFull);
        EXPECT_EQ(two->isMinimized(), c.secondMinimized);
        EXPECT_EQ(two->isFullScreen(), !c.secondMinimized);

        s.windows->switchMonitorsToWindowMode();
        EXPECT_FALSE(one->isFullScreen());
        EXPECT_FALSE(two->isFullScreen());
    }
    Session s;
    s.addDisplay(0, {{320, 200}});
    EXPECT_FALSE(s.windows->switchMonitorsToFullScreenMode(defaultMonitorMapping, {})) << "no screen at all";
}

// ---- on two screens under openbox ----------------------------------------

TEST(MonitorWindowsUnderXvfb, WindowsLandOnTheMappedScreens)
{
    if (inner()) {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QVector<QRect> screens;
        ASSERT_TRUE(waitFor([&] { return !(screens = twoScreens()).isEmpty(); }))
            << QGuiApplication::screens().size() << " screens";
        // In the X server's pixels (Qt's are fewer on a screen of twice the pixels).
        QVector<QRect> device;
        for (const QRect &screen : screens)
            device << kstvtesting::deviceRectOf(QGuiApplication::screenAt(screen.topLeft()));
        ASSERT_EQ(device, (QVector<QRect>{QRect(0, 0, 800, 600), QRect(800, 0, 800, 600)}));

        Session s;
        s.addDisplay(0, {{640, 480}, {700, 384}});
        MonitorAreaViewer *one = s.at(0, 0);
        MonitorAreaViewer *two = s.at(0, 1);
        auto describe = describeFramed;
        auto both = [&] { return describe(one) + " / " + describe(two); };
        auto onScreen = [&](MonitorAreaViewer *w, int screen) { return framedAtCorner(w, screens, screen); };
        // The monitor's rows one to one on its screen (its columns may be more: the toolbar's width).
        auto rowsForRows = [&](MonitorAreaViewer *w, int rows) {
            const qreal ratio = w->windowHandle()->screen()->devicePixelRatio();
            return qRound(w->monitorWidget().height() * ratio) == rows;
        };

        // Window mode, default mapping: each monitor on its screen, at the monitor's size.
        s.windows->placeMonitorsOnScreens(s.windows->getMonitorMapping(), screens);
        ASSERT_TRUE(waitFor([&] { return onScreen(one, 0) && onScreen(two, 1); })) << both();
        if (QGuiApplication::screens().at(0)->devicePixelRatio() == 1.0 &&
            QGuiApplication::screens().at(1)->devicePixelRatio() == 1.0) {
            EXPECT_EQ(one->geometry().size(), QSize(640, 480));
            EXPECT_EQ(two->geometry().size(), QSize(700, 384));
        }
        EXPECT_TRUE(waitFor([&] { return rowsForRows(one, 480) && rowsForRows(two, 384); })) << both();
        EXPECT_FALSE(one->isFullScreen());

        // Swapped.
        s.windows->setMonitorMapping(mapping({{1, 2}, {2, 1}}));
        s.windows->placeMonitorsOnScreens(s.windows->getMonitorMapping(), screens);
        ASSERT_TRUE(waitFor([&] { return onScreen(one, 1) && onScreen(two, 0); })) << both();
        // The guest answers with other monitor sizes, as it does once the windows have landed: each
        // window is resized where it is, by a request that carries the place Qt has for it, and
        // keeps its frame at its screen's corner (on a screen of another ratio than the one it
        // came from, too, where Qt may have reckoned the place in the other screen's pixels).
        {
            QMap<int, MonitorData> sizes;
            sizes[0].geometry = QRect(0, 0, 600, 400);
            sizes[1].geometry = QRect(600, 0, 660, 360);
            s.model.updateMonitors(0, 2, sizes);
        }
        ASSERT_TRUE(waitFor([&] {
            return onScreen(one, 1) && onScreen(two, 0) && rowsForRows(one, 400) && rowsForRows(two, 360);
        })) << both();

        // Full screen: each window covers its mapped screen.
        s.windows->setMonitorMapping(defaultMonitorMapping);
        ASSERT_TRUE(s.windows->switchMonitorsToFullScreenMode(defaultMonitorMapping, screens));
        ASSERT_TRUE(waitFor([&] {
            return one->isFullScreen() && two->isFullScreen() && one->geometry() == screens[0]
                   && two->geometry() == screens[1];
        })) << both();

        // Two monitors on one screen: the second is minimised by the window manager.
        ASSERT_TRUE(s.windows->switchMonitorsToFullScreenMode(mapping({{1, 2}, {2, 2}}), screens));
        ASSERT_TRUE(waitFor([&] { return one->isFullScreen() && one->geometry() == screens[1] && two->isMinimized(); }))
            << both();

        // Back to window mode (the window manager gives the windows their
        // normal state), then the placement takes each to its screen again.
        s.windows->switchMonitorsToWindowMode();
        two->showNormal();
        ASSERT_TRUE(waitFor([&] { return !one->isFullScreen() && !two->isMinimized() && one->isVisible(); }))
            << both();
        s.windows->placeMonitorsOnScreens(defaultMonitorMapping, screens);
        ASSERT_TRUE(waitFor([&] { return onScreen(one, 0) && onScreen(two, 1); })) << both();

        // The keyboard is grabbed while a monitor window is active with its
        // monitor widget focused and the pointer over it: the desktop's own
        // keys reach the widget.
        KeyboardGrabber *grabber = KeyboardGrabber::instance();
        ASSERT_NE(grabber, nullptr);
        one->monitorWidget().setFocus();
        // Activated once as a pager would (the window manager may refuse an application's own request).
        const std::string id = std::to_string(one->winId());
        testkit::runProgram({"xdotool", "mousemove", "--window", id, std::to_string(one->width() / 2),
                             std::to_string(one->height() / 2)},
                            nullptr);
        testkit::runProgram({"xdotool", "windowactivate", id}, nullptr);
        ASSERT_TRUE(waitFor([&] { return one->isActiveWindow(); })) << describe(one);
        ASSERT_TRUE(waitFor([&] { return grabber->grabbedWindow() == one->windowHandle() && grabber->holdsKeyboard(); }))
            << "active " << one->isActiveWindow() << " focus " << one->monitorWidget().hasFocus() << " grabbed "
            << (grabber->grabbedWindow() ? "another window" : "nothing") << " held " << grabber->holdsKeyboard() << "; "
            << both();
        QSignalSpy keys(&one->monitorWidget(), &MonitorAreaWidget::keyPressed);
        // Alt+Tab is openbox's own; without the grab the window would never see the Tab.
        ASSERT_EQ(testkit::runProgram({"xdotool", "key", "alt+Tab"}, nullptr), 0);
        ASSERT_TRUE(waitFor([&] {
            for (const QList<QVariant> &key : keys)
                if (key.at(0).toUInt() == 0x0F)
                    return true;
            return false;
        })) << keys.size() << " keys";
        // The full-screen shortcut still works under the grab.
        QSignalSpy fullScreen(ViewerActions::instance()->action(ViewerActions::Action::FullScreen), &QAction::triggered);
        ASSERT_EQ(testkit::runProgram({"xdotool", "key", "F11"}, nullptr), 0);
        ASSERT_TRUE(waitFor([&] { return !fullScreen.isEmpty(); }))
            << "no full-screen action; " << keys.size() << " keys reached the widget, grabbed "
            << (grabber->grabbedWindow() == one->windowHandle() ? "this window" : "not this window");
        one->showMinimized();
        ASSERT_TRUE(waitFor([&] { return grabber->grabbedWindow() == nullptr; }))
            << "minimised, yet the keyboard is still grabbed; " << describe(one);
        return;
    }

    // Both screens at Qt's plain ratio, then one of them at twice the pixels.
    for (const char *factors : {"1;1", "2;1", "1;2"}) {
        SCOPED_TRACE(std::string("QT_SCREEN_SCALE_FACTORS ") + factors);
        runOnTwoScreens(QSize(800, 600), QSize(800, 600), "MonitorWindowsUnderXvfb.WindowsLandOnTheMappedScreens",
                        factors);
    }
}

// A window the X server has elsewhere by the time the placement looks at it: moved as it shows,
// before Qt read where it is, on its own screen away from the corner, or onto the other screen (one
// of twice the pixels, whose resize of the window for it follows). Qt's record still has the frame
// where it was asked to be; the window lands at the corner of its mapped screen all the same, its
// frame whole on that screen.
TEST(MonitorWindowsUnderXvfb, AWindowMovedAwayAsItShowsLandsOnItsScreen)
{
    if (inner()) {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QVector<QRect> screens;
        ASSERT_TRUE(waitFor([&] { return !(screens = twoScreens()).isEmpty(); }))
            << QGuiApplication::screens().size() << " screens";
        ASSERT_EQ(QGuiApplication::screens().at(0)->devicePixelRatio(), 2.0);
        ASSERT_EQ(QGuiApplication::screens().at(1)->devicePixelRatio(), 1.0);

        Session s;
        s.addDisplay(0, {{640, 480}});
        MonitorAreaViewer *one = s.at(0, 0);
        ASSERT_NE(one, nullptr);

        // As the window shows (its first exposure): moved to `target` by an X request, waited for
        // until the X server has it there, before Qt reads the window's events again.
        struct MoveOnExpose : QObject
        {
            MonitorAreaViewer *window = nullptr;
            QPoint target;  ///< where the X server gets the window, in its pixels
            bool moved = false;
            testkit::WindowFrame frame;
            bool eventFilter(QObject *watched, QEvent *event) override
            {
                // The first event of the window once exposed: its exposure (Xlib names that event too).
                if (moved || window->windowHandle() == nullptr || watched != window->windowHandle() ||
                    !window->windowHandle()->isExposed())
                    return false;
                Q_UNUSED(event)
                moved = true;
                const std::string id = std::to_string(window->winId());
                testkit::runProgram({"xdotool", "windowmove", id, std::to_string(target.x()), std::to_string(target.y())},
                                    nullptr);
                const QDeadlineTimer deadline(20000);
                while (!deadline.hasExpired() &&
                       !(testkit::readWindowFrame(window->winId(), &frame) && frame.x > target.x() - 40 &&
                         frame.x <= target.x() && frame.y > target.y() - 40 && frame.y <= target.y()))
                    ;
                return false;
            }
        } mover;
        mover.window = one;
        // Where the row has it moved, in X pixels.
        const QStringList where = QString::fromLocal8Bit(qgetenv("KSTV_PLACEMENT_MOVED_TO")).split(QLatin1Char(','));
        ASSERT_EQ(where.size(), 2);
        mover.target = QPoint(where.at(0).toInt(), where.at(1).toInt());
        qApp->installEventFilter(&mover);
        s.windows->setMonitorMapping(mapping({{1, 2}}));
        s.windows->placeMonitorsOnScreens(s.windows->getMonitorMapping(), screens);
        ASSERT_TRUE(waitFor([&] { return mover.moved; })) << describeFramed(one);
        qApp->removeEventFilter(&mover);
        // The X server had the window there before Qt looked (its frame around the window's corner).
        const QPoint &t = mover.target;
        ASSERT_TRUE(mover.frame.x > t.x() - 40 && mover.frame.x <= t.x() && mover.frame.y > t.y() - 40 &&
                    mover.frame.y <= t.y())
            << mover.frame.text();
        ASSERT_TRUE(waitFor([&] { return framedAtCorner(one, screens, 1); }))
            << describeFramed(one) << "; moved to " << mover.frame.text() << " as it showed";
        return;
    }

    // The window's mapped screen is the second (800,0, at Qt's plain ratio); the first has twice the
    // pixels. The program runs Qt's own event loop, as the viewer does (GLib's would read the X
    // server's events in another order).
    const struct
    {
        const char *name;
        const char *movedTo;
    } rows[] = {
        {"moved on its own screen, away from the corner", "1000,100"},
        {"moved onto the screen of twice the pixels", "100,100"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        runOnTwoScreens(QSize(800, 600), QSize(800, 600),
                        "MonitorWindowsUnderXvfb.AWindowMovedAwayAsItShowsLandsOnItsScreen", "2;1",
                        {{"QT_NO_GLIB", "1"}, {"KSTV_PLACEMENT_MOVED_TO", row.movedTo}});
    }
}

// Two placements asked for one right after the other, as a mapping applied in
// full screen asks for (window mode, then full screen), or a placement asked
// for as soon as the windows of the one before show: the later one is where
// the windows land, and every window shows.
TEST(MonitorWindowsUnderXvfb, TheLatestPlacementWins)
{
    if (inner()) {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QVector<QRect> screens;
        ASSERT_TRUE(waitFor([&] { return !(screens = twoScreens()).isEmpty(); }))
            << QGuiApplication::screens().size() << " screens";
        const QMap<int, int> swapped = mapping({{1, 2}, {2, 1}});
        struct Case
        {
            const char *name;
            std::function<void(Session &)> place;
            QMap<int, int> landing;  ///< monitor number to screen number
            bool fullScreen;
        };
        const Case cases[] = {
            {"window mode, then swapped",
             [&](Session &s) {
                 s.windows->placeMonitorsOnScreens(defaultMonitorMapping, screens);
                 s.windows->placeMonitorsOnScreens(swapped, screens);
             },
             swapped, false},
            {"swapped as soon as the windows show",
             [&](Session &s) {
                 s.windows->placeMonitorsOnScreens(defaultMonitorMapping, screens);
                 ASSERT_TRUE(waitFor([&] { return s.allShown(); })) << s.states();
                 s.windows->placeMonitorsOnScreens(swapped, screens);
             },
             swapped, false},
            {"full screen, then window mode",
             [&](Session &s) {
                 s.windows->switchMonitorsToFullScreenMode(defaultMonitorMapping, screens);
                 s.windows->placeMonitorsOnScreens(swapped, screens);
             },
             swapped, false},
            {"window mode, then full screen swapped",
             [&](Session &s) {
                 s.windows->switchMonitorsToWindowMode();
                 s.windows->placeMonitorsOnScreens(swapped, screens);
                 s.windows->switchMonitorsToFullScreenMode(swapped, screens);
             },
             swapped, true},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            Session s;
            s.addDisplay(0, {{640, 480}, {700, 384}});
            MonitorAreaViewer *one = s.at(0, 0);
            MonitorAreaViewer *two = s.at(0, 1);
            auto both = [&] { return describeFramed(one) + " / " + describeFramed(two); };
            // Shown where the default mapping puts them, first.
            s.windows->placeMonitorsOnScreens(defaultMonitorMapping, screens);
            ASSERT_TRUE(waitFor([&] { return framedAtCorner(one, screens, 0) && framedAtCorner(two, screens, 1); }))
                << both();

            c.place(s);
            const int screenOfOne = c.landing.value(1) - 1, screenOfTwo = c.landing.value(2) - 1;
            auto landed = [&](MonitorAreaViewer *w, int screen) {
                return c.fullScreen ? w->isVisible() && w->isFullScreen() && w->geometry() == screens[screen]
                                    : framedAtCorner(w, screens, screen);
            };
            ASSERT_TRUE(waitFor([&] { return landed(one, screenOfOne) && landed(two, screenOfTwo); })) << both();
        }
        return;
    }

    runOnTwoScreens(QSize(800, 600), QSize(800, 600), "MonitorWindowsUnderXvfb.TheLatestPlacementWins");
}

// ---- on two screens of different sizes under openbox -----------------------

// A full-screen monitor window placed on a screen narrower than its toolbar,
// then on a wide one and back: each time it covers its new screen exactly,
// its minimum is capped at that screen (not at the one it came from), and the
// toolbar lies within it.
TEST(MonitorWindowOnScreensOfTwoSizes, FullScreenFollowsTheScreen)
{
    if (inner()) {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QVector<QRect> screens;
        auto listScreens = [&] {
            screens.clear();
            for (QScreen *screen : QGuiApplication::screens())
                screens << screen->geometry();
            std::sort(screens.begin(), screens.end(), [](const QRect &a, const QRect &b) { return a.x() < b.x(); });
            return screens.size() == 2;
        };
        ASSERT_TRUE(waitFor(listScreens)) << screens.size() << " screens";
        ASSERT_EQ(screens, (QVector<QRect>{QRect(0, 0, 1280, 720), QRect(1280, 0, 400, 300)}));

        Session s;
        s.addDisplay(0, {{640, 480}});
        MonitorAreaViewer *window = s.at(0, 0);
        ASSERT_NE(window, nullptr);
        auto describe = [window] { return describeFullScreen(window); };
        const int wide = 0, narrow = 1;
        for (int screen : {narrow, wide, narrow, wide}) {
            SCOPED_TRACE(screen == wide ? "on the wide screen" : "on the narrow screen");
            ASSERT_TRUE(s.windows->switchMonitorsToFullScreenMode(mapping({{1, screen + 1}}), screens));
            QScreen *there = QGuiApplication::screenAt(screens[screen].center());
            ASSERT_TRUE(waitFor([&] {
                return window->isVisible() && window->isFullScreen() && window->windowHandle()->screen() == there
                       && window->geometry() == screens[screen];
            })) << describe();
            // The toolbar takes its form for the new width within the window's next events.
            expectCoversTheScreen(window, screens[screen], screens[narrow].width());
        }
        return;
    }

    runOnTwoScreens(QSize(1280, 720), QSize(400, 300), "MonitorWindowOnScreensOfTwoSizes.*");
}

// A full-screen monitor window whose screen becomes narrower than its toolbar
// (the display's resolution changed), then wide again: each time it covers
// the screen exactly at its new size, its minimum is capped at that size
// (not at the one before), and the toolbar lies within it.
TEST(MonitorWindowOnAResizedScreen, FullScreenFollowsTheScreensSize)
{
    if (inner()) {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        const QRect wide(0, 0, 1280, 720);
        ASSERT_TRUE(waitFor([&] { return QGuiApplication::primaryScreen()->geometry() == wide; }))
            << QGuiApplication::primaryScreen()->geometry().width() << " wide";
        Session s;
        s.addDisplay(0, {{640, 480}});
        MonitorAreaViewer *window = s.at(0, 0);
        ASSERT_NE(window, nullptr);
        auto describe = [window] { return describeFullScreen(window); };
        ASSERT_TRUE(s.windows->switchMonitorsToFullScreenMode(mapping({{1, 1}}), {wide}));
        ASSERT_TRUE(waitFor([&] { return window->isVisible() && window->isFullScreen() && window->geometry() == wide; }))
            << describe();
        const QSize narrow(320, 240);
        for (const QSize &size : {narrow, wide.size()}) {
            SCOPED_TRACE(size == narrow ? "narrow" : "wide");
            ASSERT_TRUE(setScreenSize(size));
            const QRect whole(QPoint(0, 0), size);
            ASSERT_TRUE(waitFor([&] {
                QScreen *screen = window->windowHandle()->screen();
                return screen != nullptr && screen->geometry() == whole && window->isFullScreen()
                       && window->geometry() == whole;
            })) << describe();
            expectCoversTheScreen(window, whole, narrow.width());
        }
        return;
    }

    if (const char *missing = missingXTool())
        TESTKIT_SKIP_MISSING_TOOL() << missing << " is not installed";
    testkit::TempDir dir("kstv-placement");
    // One screen whose size RandR changes, in an Xephyr nested in an Xvfb.
    testkit::XServer host = testkit::XServer::xvfb("1400x900x24", dir.file("xvfb.err"));
    ASSERT_TRUE(host.ready()) << host.log();
    testkit::XServer nested({"Xephyr", "-screen", "1280x720", "-nolisten", "tcp", "-noreset"}, dir.file("xephyr.err"),
                            {{"DISPLAY", host.display()}});
    ASSERT_TRUE(nested.ready()) << nested.log();
    const testkit::Openbox wm(nested.display(), dir.path());
    ASSERT_TRUE(wm.ready()) << wm.log();

    runInner(nested.display(), "MonitorWindowOnAResizedScreen.*", dir);
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt makes its runtime folder in the temporary folder when none is set.
    QTemporaryDir runtime;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // An inner run writes the windows' log to its output, which its case's failure shows: each
    // request, answer and check of the placement, in order.
    if (inner()) {
        log_params params;
        get_default_log_params(&params);
        params.level = LOG_DEFAULT_MASK | LOG_DEBUG;
        init_logger(&params);
    }
    const int result = RUN_ALL_TESTS();
    if (inner())
        deinit_logger();
    return result;
}
