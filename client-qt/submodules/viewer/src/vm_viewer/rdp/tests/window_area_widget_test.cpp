// RemoteApp windows on the offscreen platform (one 800x600 screen at 100 %):
// the widget's margin, caption and client-area tables, the manager's frame
// hit test, the keyboard move/size steps, and the window state the server's
// orders and the user's actions produce.

#include "rail-windows-manager.h"
#include "window-area-widget.h"

#include <QApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using MST = Rail::MoveSizeType;

constexpr uint kOverlapped = 0x14CF0000; // WS_OVERLAPPEDWINDOW | WS_VISIBLE (caption, sysmenu, thick frame)
constexpr uint kFixedDialog = 0x94C80000; // WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE

struct MarginCase
{
    const char *name;
    uint style;
    WindowAreaWidget::ResizeMarginsValueType type;
    int scale;
    QMargins expected;
};

const MarginCase kMargins[] = {
    {"thick_frame_default", kOverlapped, WindowAreaWidget::ResizeMarginsValueType::Standard, 150, {7, 0, 7, 7}},
    {"thick_frame_primary_relative", kOverlapped, WindowAreaWidget::ResizeMarginsValueType::PrimaryRelative, 150,
     {0, 0, 0, 0}},
    {"fixed_standard_125", kFixedDialog, WindowAreaWidget::ResizeMarginsValueType::Standard, 125, {8, 0, 8, 8}},
    {"fixed_standard_225", kFixedDialog, WindowAreaWidget::ResizeMarginsValueType::Standard, 225, {12, 0, 12, 12}},
    {"fixed_unlisted_scale", kFixedDialog, WindowAreaWidget::ResizeMarginsValueType::Standard, 110, {0, 0, 0, 0}},
    // The primary screen here is at 100 %.
    {"fixed_primary_relative_125", kFixedDialog, WindowAreaWidget::ResizeMarginsValueType::PrimaryRelative, 125,
     {1, 0, 1, 1}},
    {"fixed_primary_relative_200", kFixedDialog, WindowAreaWidget::ResizeMarginsValueType::PrimaryRelative, 200,
     {5, 0, 5, 5}},
    {"fixed_primary_relative_on_primary", kFixedDialog, WindowAreaWidget::ResizeMarginsValueType::PrimaryRelative,
     100, {0, 0, 0, 0}},
};

class Margins : public ::testing::TestWithParam<MarginCase>
{
};

TEST_P(Margins, DefaultsByStyleScaleAndKind)
{
    const MarginCase &c = GetParam();
    QImage image(64, 64, QImage::Format_RGB32);
    WindowAreaWidget widget(1, image);
    widget.setWindowStyle(c.style);
    widget.setResizeMarginsValueType(c.type);
    EXPECT_EQ(widget.getResizeMargins(c.scale), c.expected);
}

INSTANTIATE_TEST_SUITE_P(All, Margins, ::testing::ValuesIn(kMargins),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(WindowAreaWidget, LearnsTheServersMarginsPerScale)
{
    QImage image(64, 64, QImage::Format_RGB32);
    WindowAreaWidget widget(1, image);
    widget.setWindowStyle(kOverlapped);
    QScreen *screen = QGuiApplication::primaryScreen();
    // Sides the server did not send take the defaults.
    EXPECT_EQ(widget.updateResizeMargins(screen, QMargins(8, -1, 8, 8)), QMargins(8, 0, 8, 8));
    EXPECT_EQ(widget.getResizeMargins(100), QMargins(8, 0, 8, 8));
    EXPECT_EQ(widget.getResizeMargins(screen), QMargins(8, 0, 8, 8));
    EXPECT_EQ(widget.getResizeMargins(150), QMargins(7, 0, 7, 7));
    EXPECT_EQ(widget.updateResizeMargins(nullptr, QMargins(3, 3, 3, 3)), QMargins());
    EXPECT_EQ(widget.getResizeMargins(static_cast<const QScreen *>(nullptr)), QMargins());
}

struct CaptionCase
{
    const char *name;
    uint style;
    uint showState;
    int scale;
    int height;
};

const CaptionCase kCaptions[] = {
    {"sysmenu_100", 0x00C80000, 5, 100, 30},
    {"sysmenu_100_maximized", 0x00C80000, 3, 100, 23},
    {"sysmenu_225", 0x00C80000, 5, 225, 64},
    {"plain_150", 0x00C00000, 5, 150, 36},
    {"plain_200_maximized", 0x00C00000, 3, 200, 45},
    {"unlisted_scale", 0x00C80000, 5, 110, 0},
    {"no_caption", 0x00880000, 5, 100, 0},
};

class Captions : public ::testing::TestWithParam<CaptionCase>
{
};

TEST_P(Captions, HeightByStyleStateAndScale)
{
    const CaptionCase &c = GetParam();
    QImage image(64, 64, QImage::Format_RGB32);
    WindowAreaWidget widget(1, image);
    widget.setWindowStyle(c.style);
    widget.setShowState(c.showState);
    widget.setScale(c.scale);
    EXPECT_EQ(widget.getTitleBarHeight(), c.height);
}

INSTANTIATE_TEST_SUITE_P(All, Captions, ::testing::ValuesIn(kCaptions),
                         [](const auto &info) { return std::string(info.param.name); });

struct ClientAreaCase
{
    const char *name;
    uint style;
    QRect expected;
};

const ClientAreaCase kClientAreas[] = {
    // (100,100)-(499,399) at 100 %.
    {"caption_sysmenu_fixed", 0x00C80000, QRect(QPoint(108, 131), QPoint(491, 391))},
    {"caption_fixed", 0x00C00000, QRect(QPoint(108, 126), QPoint(491, 391))},
    {"thick_frame_no_border", 0x00040000, QRect(QPoint(100, 100), QPoint(499, 399))},
    {"border_thick_frame", 0x00840000, QRect(QPoint(101, 101), QPoint(498, 398))},
    {"no_border_fixed", 0x00000000, QRect(QPoint(107, 100), QPoint(492, 392))},
};

class ClientAreas : public ::testing::TestWithParam<ClientAreaCase>
{
};

TEST_P(ClientAreas, FromStyle)
{
    const ClientAreaCase &c = GetParam();
    QImage image(64, 64, QImage::Format_RGB32);
    WindowAreaWidget widget(1, image);
    widget.setWindowStyle(c.style);
    widget.setShowState(5);
    widget.setScale(100);
    widget.setDplGeometry(QRect(QPoint(100, 100), QPoint(499, 399)));
    EXPECT_EQ(widget.getDplClientArea(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(All, ClientAreas, ::testing::ValuesIn(kClientAreas),
                         [](const auto &info) { return std::string(info.param.name); });

// The manager with one resizable window at (100, 100) 400x300, no offsets.
class Manager : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_image = QImage(800, 600, QImage::Format_RGB32);
        m_image.fill(Qt::white);
        m_manager = std::make_unique<RailWindowsManager>(m_image);
        m_manager->onWindowCreate(7, Qt::Window | Qt::FramelessWindowHint, kOverlapped, 5, QRect(100, 100, 400, 300),
                                  QMargins(-1, -1, -1, -1));
        m_widget = m_manager->widget(7);
    }
    QImage m_image; // the session image outlives the manager and its widgets
    std::unique_ptr<RailWindowsManager> m_manager;
    WindowAreaWidget *m_widget = nullptr;
};

TEST_F(Manager, CreatedWindowCarriesTheGeometryAndMargins)
{
    ASSERT_NE(m_widget, nullptr);
    EXPECT_EQ(m_widget->getDplGeometry(), QRect(100, 100, 400, 300));
    EXPECT_EQ(m_widget->getCurrentResizeMargins(), QMargins(7, 0, 7, 7));
    EXPECT_EQ(m_widget->geometry(), QRect(93, 100, 414, 307));
    EXPECT_EQ(m_widget->getMonitorArea(), QRect(93, 100, 414, 307));
    EXPECT_TRUE(m_widget->isVisible());
    EXPECT_TRUE(m_widget->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(m_manager->haveWindow(m_widget->windowHandle()));

    // Invalid, duplicate and hidden creations.
    m_manager->onWindowCreate(7, Qt::Window, kOverlapped, 5, QRect(0, 0, 10, 10), QMargins());
    EXPECT_EQ(m_manager->widget(7), m_widget);
    m_manager->onWindowCreate(8, Qt::Window, kOverlapped, 5, QRect(0, 0, 0, 10), QMargins());
    EXPECT_EQ(m_manager->widget(8), nullptr);
    m_manager->onWindowCreate(9, Qt::Window, kOverlapped, 0, QRect(10, 10, 100, 100), QMargins());
    ASSERT_NE(m_manager->widget(9), nullptr);
    EXPECT_EQ(m_manager->widget(9)->getCurrentResizeMargins(), QMargins());
    EXPECT_FALSE(m_manager->widget(9)->isVisible());
}

TEST_F(Manager, ServerOrdersMoveTitleAndRemoveTheWindow)
{
    m_manager->onWindowTitleChange(7, QStringLiteral("Notepad"));
    EXPECT_EQ(m_widget->windowTitle(), QStringLiteral("Notepad"));
    m_manager->onWindowUpdate(7, 5, QRect(200, 150, 300, 200), QMargins(-1, -1, -1, -1));
    EXPECT_EQ(m_widget->getDplGeometry(), QRect(200, 150, 300, 200));
    EXPECT_EQ(m_widget->geometry(), QRect(193, 150, 314, 207));
    m_manager->onWindowShowStateChange(7, 0);
    EXPECT_FALSE(m_widget->isVisible());
    m_manager->onWindowShowStateChange(7, 5);
    EXPECT_TRUE(m_widget->isVisible());
    m_manager->onWindowUpdate(99, 5, QRect(0, 0, 10, 10), QMargins());
    QPointer<WindowAreaWidget> gone(m_widget);
    m_manager->onWindowDelete(7);
    EXPECT_EQ(m_manager->widget(7), nullptr);
    QTest::qWait(0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull());
}

// The session image may go right after the manager: its windows, whose deletion is
// still pending, never paint again.
TEST(ManagerLifetime, WindowsStopPaintingWhenTheManagerGoes)
{
    auto image = std::make_unique<QImage>(800, 600, QImage::Format_RGB32);
    image->fill(Qt::white);
    auto manager = std::make_unique<RailWindowsManager>(*image);
    manager->onWindowCreate(7, Qt::Window | Qt::FramelessWindowHint, kOverlapped, 5, QRect(100, 100, 400, 300),
                            QMargins(-1, -1, -1, -1));
    QPointer<WindowAreaWidget> widget(manager->widget(7));
    ASSERT_FALSE(widget.isNull());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget));
    manager.reset();
    image.reset();
    ASSERT_FALSE(widget.isNull());
    EXPECT_FALSE(widget->isVisible());
    widget->update();
    QTest::qWait(50);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(widget.isNull());
}

TEST_F(Manager, ClosingSendsCloseAndKeepsTheWindow)
{
    QSignalSpy commands(m_manager.get(), &RailWindowsManager::clientSystemCommandSent);
    m_widget->close();
    ASSERT_EQ(commands.size(), 1);
    EXPECT_EQ(commands[0][0].toInt(), 7);
    EXPECT_EQ(commands[0][1].value<ushort>(), 0xF060);
    EXPECT_TRUE(m_widget->isVisible());
}

TEST_F(Manager, MinimizeIsSentOnlyOnceTheZOrderApplied)
{
    QSignalSpy commands(m_manager.get(), &RailWindowsManager::clientSystemCommandSent);
    m_widget->setWindowState(Qt::WindowMinimized);
    EXPECT_TRUE(commands.isEmpty());
    m_manager->onZOrderChange({7}, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_manager->isZOrderApplied(); }));
    m_widget->setWindowState(Qt::WindowNoState);
    ASSERT_EQ(commands.size(), 1);
    EXPECT_EQ(commands[0][1].value<ushort>(), 0xF120);
    m_widget->setWindowState(Qt::WindowMinimized);
    ASSERT_EQ(commands.size(), 2);
    EXPECT_EQ(commands[1][1].value<ushort>(), 0xF020);
}

TEST_F(Manager, FocusActivatesAndDeactivates)
{
    QSignalSpy activations(m_manager.get(), &RailWindowsManager::clientActivateSent);
    m_manager->checkWindowFocus(m_widget->windowHandle());
    ASSERT_EQ(activations.size(), 1);
    EXPECT_EQ(activations[0], (QList<QVariant>{7, true}));
    m_manager->onActiveWindowIdChange(7);
    QWindow other;
    m_manager->checkWindowFocus(&other);
    ASSERT_EQ(activations.size(), 2);
    EXPECT_EQ(activations[1], (QList<QVariant>{7, false}));
    m_manager->checkWindowFocus(m_widget->windowHandle()); // the server has an active window already
    EXPECT_EQ(activations.size(), 2);
}

struct HitCase
{
    const char *name;
    QPoint point; // DPL
    int type;
};

// The window (100,100)-(499,399) with margins (7,0,7,7): frame (93,100)-(506,406), m = 7.
const HitCase kHits[] = {
    {"outside", QPoint(50, 50), 0},
    {"client_area", QPoint(300, 250), 0},
    {"caption", QPoint(300, 115), int(MST::Move)},
    {"bottom_right_corner", QPoint(503, 403), int(MST::BottomRight)},
    {"bottom_left_corner", QPoint(95, 403), int(MST::BottomLeft)},
    {"top_left_corner", QPoint(95, 102), int(MST::TopLeft)},
    {"top_right_corner", QPoint(504, 101), int(MST::TopRight)},
    {"top_edge", QPoint(300, 103), int(MST::Top)},
    {"left_edge", QPoint(95, 250), int(MST::Left)},
    {"right_edge", QPoint(504, 250), int(MST::Right)},
    {"bottom_edge", QPoint(300, 405), int(MST::Bottom)},
};

class HitTest : public Manager, public ::testing::WithParamInterface<HitCase>
{
};

TEST_P(HitTest, FramePoints)
{
    EXPECT_EQ(RailWindowsManager::getMoveSizeType(m_widget, GetParam().point), GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(All, HitTest, ::testing::ValuesIn(kHits),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Manager, PressOnTheFrameStartsAMoveSizeAndReleaseEndsIt)
{
    QTest::mousePress(m_widget, Qt::LeftButton, Qt::NoModifier, QPoint(503 - 93, 403 - 100));
    EXPECT_EQ(m_manager->getMoveSizeType(), int(MST::BottomRight));
    QTest::mouseRelease(m_widget, Qt::LeftButton, Qt::NoModifier, QPoint(503 - 93, 403 - 100));
    EXPECT_EQ(m_manager->getMoveSizeType(), 0);
    QTest::mousePress(m_widget, Qt::LeftButton, Qt::NoModifier, QPoint(300 - 93, 115 - 100));
    EXPECT_EQ(m_manager->getMoveSizeType(), int(MST::Move));
    QTest::mouseRelease(m_widget, Qt::LeftButton, Qt::NoModifier, QPoint(300 - 93, 115 - 100));
}

TEST_F(Manager, MouseMovesDuringAMoveGoOutInImageCoordinates)
{
    m_manager->setImageOffset(QPoint(5, 3));
    QSignalSpy moves(m_manager.get(), &RailWindowsManager::mouseMoved);
    QTest::mousePress(m_widget, Qt::LeftButton, Qt::NoModifier, QPoint(207, 15)); // caption at DPL (300, 115)
    ASSERT_EQ(m_manager->getMoveSizeType(), int(MST::Move));
    QMouseEvent move(QEvent::MouseMove, QPointF(227, 25), QPointF(320, 125), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(m_widget, &move);
    ASSERT_EQ(moves.size(), 1);
    EXPECT_EQ(moves[0][0].toPoint(), QPoint(325, 128));
    // The window does not move by itself: the server's update moves it.
    EXPECT_EQ(m_widget->getDplGeometry(), QRect(100, 100, 400, 300));
}

struct KeyStep
{
    Qt::Key key;
    bool swallowed;
    int subType;
};

TEST_F(Manager, KeyboardSizeFirstPicksTheEdgesThenResizesOneStepAtATime)
{
    m_manager->onLocalMoveSizeRecieve(7, true, int(MST::KeySize), 0, 0);
    const KeyStep steps[] = {
        {Qt::Key_Left, false, int(MST::Left)},    // picks the left edge
        {Qt::Key_Up, false, int(MST::TopLeft)},   // and the top: the top-left corner
        {Qt::Key_Left, false, int(MST::TopLeft)}, // resizes: passed on to the server
        {Qt::Key_Left, true, int(MST::TopLeft)},  // the previous step is still pending
        {Qt::Key_A, false, int(MST::TopLeft)},    // not an arrow
    };
    for (const KeyStep &s : steps) {
        QKeyEvent press(QEvent::KeyPress, s.key, Qt::NoModifier);
        EXPECT_EQ(m_manager->eventFilterKeyPress(m_widget, &press), s.swallowed) << s.key;
        EXPECT_EQ(m_manager->getGeometryChangeSubType(), s.subType) << s.key;
    }
    // The server's update for the window clears the pending step.
    m_manager->onWindowUpdate(7, 5, QRect(89, 100, 411, 300), QMargins(-1, -1, -1, -1));
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
    EXPECT_FALSE(m_manager->eventFilterKeyPress(m_widget, &press));
}

TEST_F(Manager, KeyboardMoveStopsAtTheScreenEdge)
{
    // A window flush with the screen's left edge: a step left would push it off.
    m_manager->onWindowUpdate(7, 5, QRect(0, 100, 400, 300), QMargins(0, 0, 0, 0));
    m_manager->onLocalMoveSizeRecieve(7, true, int(MST::KeyMove), 0, 0);
    QKeyEvent left(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier);
    EXPECT_TRUE(m_manager->eventFilterKeyPress(m_widget, &left));
    QKeyEvent right(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
    EXPECT_FALSE(m_manager->eventFilterKeyPress(m_widget, &right));
    EXPECT_TRUE(m_manager->eventFilterKeyPress(m_widget, &right)); // pending
    m_manager->onLocalMoveSizeRecieve(7, false, int(MST::KeyMove), 0, 0);
    EXPECT_EQ(m_manager->getMoveSizeType(), 0);
}

TEST_F(Manager, ResizeBelowTheMinimumKeepsTheCurrentWidth)
{
    m_manager->onMinMaxInfoRecieve(7, 0, 0, 0, 0, 200, 100, 700, 500);
    QPoint pos(100, 100);
    QSize size(150, 300);
    RailWindowsManager::applyRailWidgetConstraints(pos, size, m_widget);
    EXPECT_EQ(size, QSize(414, 300));
    EXPECT_EQ(pos, QPoint(93, 100));
}

struct ChangeCase
{
    const char *name;
    MST type;
    QRect expected;
};

const ChangeCase kChanges[] = {
    {"left", MST::Left, QRect(110, 100, 390, 300)},
    {"top_left", MST::TopLeft, QRect(110, 105, 390, 295)},
    {"bottom_right", MST::BottomRight, QRect(100, 100, 410, 305)},
    {"top_right", MST::TopRight, QRect(100, 105, 410, 295)},
    {"move", MST::Move, QRect(110, 105, 400, 300)},
    {"none", MST::None, QRect(100, 100, 400, 300)},
};

class ChangeGeometry : public ::testing::TestWithParam<ChangeCase>
{
};

TEST_P(ChangeGeometry, ByTypeAndDelta)
{
    QPoint pos(100, 100);
    QSize size(400, 300);
    RailWindowsManager::changeGeometry(pos, size, GetParam().type, QPoint(10, 5));
    EXPECT_EQ(QRect(pos, size), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(All, ChangeGeometry, ::testing::ValuesIn(kChanges),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen")
                                                                     : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
