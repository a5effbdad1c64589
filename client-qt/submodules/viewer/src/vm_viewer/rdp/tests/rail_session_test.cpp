// A RemoteApp session end to end on the offscreen platform: the scripted RDP
// server's window orders become local windows that show the server's picture,
// and local closes and moves come back to the server as RemoteApp PDUs. The
// joints are the ones the viewer application makes.

#include "entrypoints.h"
#include "freerdp-thread.h"
#include "rail.h"
#include "rail-windows-manager.h"
#include "rail_channel.h"
#include "rdp_logs.h"
#include "engine_test_support.h"
#include "rdp_test_server.h"

#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <QApplication>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include <freerdp/window.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using rdptest::RdpTestServer;

class RailSession : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (testkit::findProgram("openssl").empty())
            TESTKIT_SKIP_MISSING_TOOL() << "openssl";
        ASSERT_TRUE(m_server.start());
        m_server.exportClientEnvironment();
        m_engine = std::make_unique<EntryPoints>();
        ASSERT_TRUE(m_engine->setArguments(rdptest::serverArguments(m_server, {"/size:800x600", "/app:program:||notepad"})));
        m_channel.attach(m_engine.get());
        // What the application does: keep display 0's image, enter RemoteApp mode when the
        // server's desktop synchronization begins.
        QObject::connect(m_engine.get(), &EntryPoints::primaryImageCreated, &m_gui,
                         [this](const QImage &image) { m_image = image.copy(); });
        QObject::connect(m_engine.get(), &EntryPoints::primaryImageInvalidated, &m_gui,
                         [this](int x, int y, const QImage &part) {
                             if (m_image.isNull())
                                 return;
                             {
                                 QPainter painter(&m_image);
                                 painter.setCompositionMode(QPainter::CompositionMode_Source);
                                 painter.drawImage(x, y, part);
                             }
                             if (m_manager)
                                 m_manager->invalidate(x, y, part.width(), part.height());
                         });
        QObject::connect(&m_channel, &RailChannel::railConnected, &m_gui, [this](Rail *rail) {
            m_rail = rail;
            QObject::connect(rail, &Rail::arcBegan, &m_gui, [this] {
                if (m_manager || m_image.isNull())
                    return;
                m_manager = std::make_unique<RailWindowsManager>(m_image);
                connectRailWindows(m_manager.get(), m_rail);
                connectRailInput(m_manager.get(), m_engine.get());
                m_manager->setScreenWorkAreas(RailWindowsManager::localScreenWorkAreas(QPoint(0, 0)));
            }, Qt::BlockingQueuedConnection);
        });
        m_thread = std::make_unique<FreeRDPThread>();
        m_engine->moveToThread(m_thread.get());
        m_thread->start(m_engine->instance());
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return m_rail && !m_image.isNull() && m_server.rail().handshaken(); },
                                             std::chrono::seconds(60)));
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return m_image == m_server.image(); }));
        ASSERT_TRUE(m_server.rail().sendDesktopOrder(0x8 | 0x4));
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return m_manager != nullptr; }));
    }
    void TearDown() override
    {
        if (m_thread)
            m_thread->stop();
        m_manager.reset();
        m_thread.reset();
        m_channel.detach();
        m_engine.reset();
        m_server.stop();
    }

    WindowAreaWidget *createWindow(uint32_t id, int left, int top)
    {
        rdptest::RailHook::Window w;
        w.id = id;
        w.title = "Notepad";
        w.left = left;
        w.top = top;
        w.width = 300;
        w.height = 200;
        if (!m_server.rail().createWindow(w))
            return nullptr;
        // The window comes first and its title after it, as two of the engine's signals.
        RdpTestServer::waitUntil([&] {
            return m_manager->widget(int(id)) && m_manager->widget(int(id))->windowTitle() == QString::fromStdString(w.title);
        });
        return m_manager->widget(int(id));
    }

    RdpTestServer m_server;
    QObject m_gui;
    std::unique_ptr<EntryPoints> m_engine;
    RailChannel m_channel;
    std::unique_ptr<FreeRDPThread> m_thread;
    Rail *m_rail = nullptr;
    QImage m_image;
    std::unique_ptr<RailWindowsManager> m_manager;
};

TEST_F(RailSession, ServerWindowShowsThePictureAndFollowsTheServer)
{
    WindowAreaWidget *widget = createWindow(0x42, 100, 100);
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->windowTitle(), QStringLiteral("Notepad"));
    EXPECT_EQ(widget->getDplGeometry(), QRect(100, 100, 300, 200));
    EXPECT_EQ(widget->geometry(), QRect(93, 100, 314, 207));
    EXPECT_TRUE(widget->isVisible());
    // The window's part of the server's picture, pixel for pixel.
    const QImage expected = m_server.image().copy(100, 100, 300, 200);
    EXPECT_EQ(widget->grab().toImage().convertToFormat(QImage::Format_RGB32).copy(7, 0, 300, 200), expected);

    // The server repaints and moves the window.
    QImage repainted = RdpTestServer::testPattern(QSize(800, 600)).mirrored(true, true);
    ASSERT_TRUE(m_server.paint(repainted));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return m_image == m_server.image(); }));
    rdptest::Bytes offset = {0xF4, 0x01, 0, 0, 0x2C, 0x01, 0, 0}; // (500, 300)
    ASSERT_TRUE(m_server.rail().sendWindowOrder(WINDOW_ORDER_TYPE_WINDOW | WINDOW_ORDER_FIELD_WND_OFFSET, 0x42, offset));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return widget->getDplGeometry().topLeft() == QPoint(500, 300); }));
    // Flush with the screen's right edge: no margin reaches beyond it.
    EXPECT_EQ(widget->getCurrentResizeMargins(), QMargins(7, 0, 0, 7));
    EXPECT_EQ(widget->geometry(), QRect(493, 300, 307, 207));
    EXPECT_EQ(widget->grab().toImage().convertToFormat(QImage::Format_RGB32).copy(7, 0, 300, 200),
              repainted.copy(500, 300, 300, 200));

    // A window of a rejected application never shows; a deleted one goes.
    m_server.rail().setApplicationId(0x77, "C:\\Windows\\System32\\LogonUI.exe");
    rdptest::RailHook::Window logon;
    logon.id = 0x77;
    logon.width = logon.height = 100;
    ASSERT_TRUE(m_server.rail().createWindow(logon));
    ASSERT_TRUE(m_server.rail().deleteWindow(0x42));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return m_manager->widget(0x42) == nullptr; }));
    EXPECT_EQ(m_manager->widget(0x77), nullptr);
}

TEST_F(RailSession, LocalCloseAndMoveReachTheServer)
{
    WindowAreaWidget *widget = createWindow(0x42, 100, 100);
    ASSERT_NE(widget, nullptr);
    widget->close();
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !m_server.rail().syscommands().empty(); }));
    EXPECT_EQ(m_server.rail().syscommands().front(), (std::pair<uint32_t, uint16_t>(0x42, 0xF060)));
    EXPECT_TRUE(widget->isVisible()); // until the server deletes the window

    // Moved locally once ready: the server is asked to move the window, margins included.
    ASSERT_TRUE(QTest::qWaitFor([&] { return widget->ready(); }, 5000));
    widget->move(123, 110);
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !m_server.rail().windowMoves().empty(); }));
    EXPECT_EQ(m_server.rail().windowMoves().back(), (rdptest::RailHook::WindowMove{0x42, 123, 110, 437, 317}));
    EXPECT_EQ(widget->getDplGeometry(), QRect(130, 110, 300, 200));

    // The server's own move/size start and end.
    ASSERT_TRUE(m_server.rail().sendLocalMoveSize(0x42, true, 9, 200, 110));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return m_manager->getMoveSizeType() == 9; }));
    ASSERT_TRUE(m_server.rail().sendLocalMoveSize(0x42, false, 9, 200, 110));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return m_manager->getMoveSizeType() == 0; }));
}

// The windows' input takes the engine's own paths, as the monitor windows' does: scan
// codes from X keycodes, keys held down released by the engine's forced release, and
// wheel turns as RDP wheel steps.
TEST_F(RailSession, InputReachesTheServerThroughTheEngine)
{
    WindowAreaWidget *widget = createWindow(0x42, 100, 100);
    ASSERT_NE(widget, nullptr);
    auto keyDown = [&](uint16_t code) {
        for (const auto &e : m_server.keyEvents())
            if (!e.unicode && e.code == code && !(e.flags & 0x8000))
                return true;
        return false;
    };
    auto keyUp = [&](uint16_t code) {
        for (const auto &e : m_server.keyEvents())
            if (!e.unicode && e.code == code && (e.flags & 0x8000))
                return true;
        return false;
    };
    // X keycode 38 is A: scan code 0x1E, left down.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0x61, 0);
    QApplication::sendEvent(widget, &press);
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return keyDown(0x1E); }));
    EXPECT_FALSE(keyUp(0x1E));
    // The engine knows it is down: losing the focus releases it.
    QMetaObject::invokeMethod(m_engine.get(), [this] { m_engine->forcedKeysRelease(); }, Qt::QueuedConnection);
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return keyUp(0x1E); }));

    // A wheel notch towards the user: one negative step of 120 (nine-bit two's complement).
    const QPoint local(150, 100);
    QWheelEvent wheel(QPointF(local), QPointF(widget->mapToGlobal(local)), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &wheel);
    ASSERT_TRUE(RdpTestServer::waitUntil([&] {
        for (const auto &e : m_server.mouseEvents())
            if (e.flags & 0x0200)
                return true;
        return false;
    }));
    for (const auto &e : m_server.mouseEvents()) {
        if (e.flags & 0x0200) {
            EXPECT_EQ(e.flags, 0x0200 | 0x0100 | 0x88);
        }
    }

    // A move, then the right button there (the left one would start a local move).
    QMouseEvent move(QEvent::MouseMove, QPointF(local), QPointF(widget->mapToGlobal(local)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &move);
    QTest::mouseClick(widget, Qt::RightButton, Qt::NoModifier, local);
    std::vector<RdpTestServer::MouseEvent> buttons;
    ASSERT_TRUE(RdpTestServer::waitUntil([&] {
        buttons.clear();
        for (const auto &e : m_server.mouseEvents())
            if (e.flags & 0x2000) // PTR_FLAGS_BUTTON2
                buttons.push_back(e);
        return buttons.size() == 2;
    }));
    EXPECT_EQ(buttons[0].flags, 0x2000 | 0x8000);
    EXPECT_EQ(buttons[1].flags, 0x2000);
    EXPECT_EQ(buttons[0].x, buttons[1].x);
    bool movedThere = false;
    for (const auto &e : m_server.mouseEvents())
        if (e.flags == 0x0800 && e.x == buttons[0].x && e.y == buttons[0].y)
            movedThere = true;
    EXPECT_TRUE(movedThere) << [&] {
        std::string all;
        for (const auto &e : m_server.mouseEvents())
            all += std::to_string(e.flags) + "@" + std::to_string(e.x) + "," + std::to_string(e.y) + " ";
        return all;
    }();
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (!getenv("KIT_CONSOLE_LOG"))
        init_rdp_log();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
