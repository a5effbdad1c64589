// A RemoteApp session that turns out to be a desktop: against the scripted RDP
// server, a server that never sends the RemoteApp handshake (it has no RemoteApp)
// and one that refuses to start the program make the session fall back to desktop mode, where the primary monitor's
// window shows the server's picture; a program the server starts keeps the session
// without monitor windows. The joints are the ones the viewer makes.

#include "entrypoints.h"
#include "freerdp-thread.h"
#include "rail.h"
#include "rail_channel.h"
#include "rdp_logs.h"
#include "rdp_test_server.h"
#include "monitor-manager.h"
#include "windows/monitorareaviewer.h"
#include "windows/monitorareawidget.h"
#include "windows/rdpsessionwindows.h"

#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <QApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using rdptest::RdpTestServer;

constexpr UINT32 kSessionContinue = 0xFFFFFFFE;   // LOGON_MSG_SESSION_CONTINUE
constexpr UINT32 kDisconnectRefused = 0xFFFFFFF9; // LOGON_MSG_DISCONNECT_REFUSED

std::unique_ptr<EntryPoints> makeEngine(int port, bool remoteApp)
{
    auto engine = std::make_unique<EntryPoints>();
    RdpUrl::ArgumentList args;
    for (const char *a : {"/u:kstv", "/p:Secret-42", "/sec:tls", "/size:800x600"})
        args.set(QString::fromLatin1(a), RdpUrl::ArgumentList::KeepPosition);
    if (remoteApp)
        args.set(QStringLiteral("/app:program:||notepad"), RdpUrl::ArgumentList::KeepPosition);
    args.set(QStringLiteral("/v:127.0.0.1:%1").arg(port), RdpUrl::ArgumentList::MoveToEnd);
    if (!engine->setArguments(args))
        return nullptr;
    return engine;
}

class RailFallBack : public ::testing::Test
{
protected:
    void start(const RdpTestServer::Options &options)
    {
        if (testkit::findProgram("openssl").empty())
            TESTKIT_SKIP_MISSING_TOOL() << "openssl";
        m_server = std::make_unique<RdpTestServer>(options);
        ASSERT_TRUE(m_server->start());
        m_server->exportClientEnvironment();
        m_engine = makeEngine(m_server->port(), true);
        ASSERT_NE(m_engine, nullptr);
        m_channel.attach(m_engine.get());
        m_thread = std::make_unique<FreeRDPThread>();
        // What the viewer does: a RemoteApp session starts without monitor windows and
        // shows the primary one when it falls back to the desktop.
        m_windows = std::make_unique<RdpSessionWindows>(m_engine.get(), m_thread.get(), [] {});
        m_windows->setDesktopMode(false);
        QObject::connect(&m_channel, &RailChannel::turnOnDesktopMode, &m_gui, [this] {
            ++m_fallBacks;
            m_windows->setDesktopMode(true, true);
        });
        QObject::connect(&m_channel, &RailChannel::railConnected, &m_gui, [this](Rail *rail) {
            QObject::connect(rail, &Rail::arcBegan, &m_gui, [this] { m_windows->setDesktopMode(false); },
                             Qt::BlockingQueuedConnection);
        });
        m_engine->moveToThread(m_thread.get());
        m_thread->start(m_engine->instance());
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return m_server->activated(); }, std::chrono::seconds(60)));
    }
    void TearDown() override
    {
        if (m_thread)
            m_thread->stop();
        m_windows.reset();
        m_thread.reset();
        m_channel.detach();
        m_engine.reset();
        if (m_server)
            m_server->stop();
    }
    bool desktopShown() const
    {
        const QVector<MonitorAreaViewer *> windows = m_windows->windows();
        return windows.size() == 1 && windows.front()->isVisible();
    }

    std::unique_ptr<RdpTestServer> m_server;
    QObject m_gui;
    std::unique_ptr<EntryPoints> m_engine;
    RailChannel m_channel;
    std::unique_ptr<FreeRDPThread> m_thread;
    std::unique_ptr<RdpSessionWindows> m_windows;
    int m_fallBacks = 0;
};

TEST_F(RailFallBack, ServerWithoutRemoteAppShowsItsDesktop)
{
    RdpTestServer::Options options;
    options.rail = false;
    start(options);
    // The server never shakes hands: after the channel's wait, the desktop.
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return m_fallBacks == 1 && desktopShown(); },
                                         std::chrono::milliseconds(RailChannel::kHandshakeWaitMs + 20000)));
    EXPECT_TRUE(m_windows->isDesktopMode());
    const QImage *image = m_windows->monitorManager()->getPrimaryImage(0);
    ASSERT_NE(image, nullptr);
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return *image == m_server->image(); }));
}

TEST_F(RailFallBack, ARefusedProgramChangesNothingALogonErrorFallsBack)
{
    start(RdpTestServer::Options());
    auto &rail = m_server->rail();
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !rail.execs().empty(); }));
    EXPECT_TRUE(m_windows->windows().isEmpty());
    // RAIL_EXEC_E_NOT_IN_ALLOWLIST: the server says so, and the session stays as it is.
    ASSERT_TRUE(rail.sendExecResult(0, 3, 0, "||notepad"));
    RdpTestServer::waitUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(m_fallBacks, 0);
    EXPECT_TRUE(m_windows->windows().isEmpty());

    // A logon error while in RemoteApp mode: the desktop.
    freerdp *instance = m_engine->instance();
    ASSERT_EQ(instance->LogonErrorInfo(instance, 0, 0xFFFFFFFF), 0);
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return m_fallBacks == 1 && desktopShown(); }));

    // The server begins a desktop synchronization after all: the monitor window goes.
    ASSERT_TRUE(rail.sendDesktopOrder(0x8 | 0x4));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return m_windows->windows().isEmpty(); }));
    EXPECT_FALSE(m_windows->isDesktopMode());
}

TEST_F(RailFallBack, StartedProgramKeepsTheSessionWithoutMonitorWindows)
{
    start(RdpTestServer::Options());
    auto &rail = m_server->rail();
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !rail.execs().empty(); }));
    ASSERT_TRUE(rail.sendExecResult(0, 0, 0, "||notepad"));
    ASSERT_TRUE(rail.sendDesktopOrder(0x8 | 0x4));
    // A window order is answered by an application-id request, after the Execute Result was read.
    rdptest::RailHook::Window window;
    window.id = 0x42;
    window.width = 300;
    window.height = 200;
    ASSERT_TRUE(rail.createWindow(window));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !rail.appIdRequests().empty(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(m_fallBacks, 0);
    EXPECT_TRUE(m_windows->windows().isEmpty());
}

// The desktop a RemoteApp session falls back to shows the primary monitor alone, even
// when the session spans several; desktop mode proper shows them all.
TEST(RailFallBackWindows, OnlyThePrimaryMonitorIsShown)
{
    EntryPoints engine;  // not started: its signals are emitted here, on the GUI thread
    RdpSessionWindows windows(&engine, nullptr, [] {});
    windows.setDesktopMode(false);
    QImage image(1440, 600, QImage::Format_RGB32);
    image.fill(Qt::red);
    for (int y = 0; y < 600; ++y)
        for (int x = 800; x < 1440; ++x)
            image.setPixel(x, y, qRgb(0, 0, 255));
    Q_EMIT engine.primaryImageCreated(image);
    DISPLAY_CONTROL_MONITOR_LAYOUT left = {};
    left.Width = 800;
    left.Height = 600;
    DISPLAY_CONTROL_MONITOR_LAYOUT right = left;
    right.Flags = DISPLAY_CONTROL_MONITOR_PRIMARY;
    right.Left = 800;
    right.Width = 640;
    Q_EMIT engine.monitorsChanged(0, 16, {left, right});
    EXPECT_TRUE(windows.windows().isEmpty());

    auto centre = [](MonitorAreaViewer *window) {
        const QImage shot = window->monitorWidget().grab().toImage();
        return QColor(shot.pixel(shot.width() / 2, shot.height() / 2));
    };
    windows.setDesktopMode(true, true);
    ASSERT_EQ(windows.windows().size(), 1);
    EXPECT_TRUE(windows.windows().front()->isVisible());
    EXPECT_EQ(centre(windows.windows().front()), QColor(Qt::blue));

    windows.setDesktopMode(true);
    ASSERT_EQ(windows.windows().size(), 2);
    EXPECT_EQ(centre(windows.windows()[0]), QColor(Qt::red));
    EXPECT_EQ(centre(windows.windows()[1]), QColor(Qt::blue));

    windows.setDesktopMode(false);
    EXPECT_TRUE(windows.windows().isEmpty());
}

// A logon error in RemoteApp mode asks for the desktop; the notice that the logon goes
// on does not, and outside RemoteApp mode nothing is asked.
TEST(RailLogonError, TurnsOnDesktopModeOnlyForRemoteAppSessions)
{
    struct Case
    {
        bool remoteApp;
        UINT32 type;
        int fallBacks;
        int result;
    };
    const Case cases[] = {
        {true, kSessionContinue, 0, 0},
        {true, kDisconnectRefused, 1, 0},
        {false, kDisconnectRefused, 0, 1},
        {false, kSessionContinue, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "remoteApp " << c.remoteApp << " type " << std::hex << c.type);
        std::unique_ptr<EntryPoints> engine = makeEngine(3389, c.remoteApp);
        ASSERT_NE(engine, nullptr);
        RailChannel channel;
        channel.attach(engine.get());
        EXPECT_EQ(channel.isRemoteApplicationMode(), c.remoteApp);
        QSignalSpy spy(&channel, &RailChannel::turnOnDesktopMode);
        freerdp *instance = engine->instance();
        ASSERT_NE(instance->LogonErrorInfo, nullptr);
        EXPECT_EQ(instance->LogonErrorInfo(instance, 0, c.type), c.result);
        EXPECT_EQ(spy.count(), c.fallBacks);
        channel.detach();
    }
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
