// Layouts the engine sends through the display control channel, against the
// scripted RDP server: repaired against the local screens first, and of
// several requests close together only the last one goes out.

#include "entrypoints.h"
#include "freerdp-thread.h"

#include "engine_test_support.h"
#include "rdp_test_server.h"

#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QSignalSpy>

#include <atomic>
#include <cstdlib>

using rdptest::RdpTestServer;

namespace {

class EngineLayout : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (testkit::findProgram("openssl").empty())
            TESTKIT_SKIP_MISSING_TOOL() << "openssl";
        ASSERT_TRUE(m_server.start());
        m_server.exportClientEnvironment();
        m_engine = std::make_unique<EntryPoints>();
        ASSERT_TRUE(m_engine->setArguments(rdptest::serverArguments(m_server, {"/dynamic-resolution"})));
        m_thread = std::make_unique<FreeRDPThread>();
        m_engine->moveToThread(m_thread.get());
        // The windows hear of layouts on the GUI thread, queued.
        QObject::connect(m_engine.get(), &EntryPoints::monitorsChanged, &m_guiSide,
                         [this](int, int, const QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> &layout) {
                             m_guiLayouts.append(layout);
                         });
        QObject::connect(m_engine.get(), &EntryPoints::monitorsMaxNumberChanged, m_engine.get(),
                         [this](int, int max) { m_maxMonitors = max; }, Qt::DirectConnection);
        ASSERT_TRUE(m_thread->start(m_engine->instance()));
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return m_server.disp().opened() && m_maxMonitors >= 0; },
                                             std::chrono::seconds(60)));
    }
    void TearDown() override
    {
        if (m_thread)
            m_thread->stop();
        m_thread.reset();
        m_engine.reset();
        m_server.stop();
    }

    void ask(const QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> &layout)
    {
        EntryPoints *engine = m_engine.get();
        QMetaObject::invokeMethod(engine, [engine, layout] { engine->sendMonitorsLayoutDeferred(layout); },
                                  Qt::QueuedConnection);
    }

    RdpTestServer m_server;
    std::unique_ptr<EntryPoints> m_engine;
    std::unique_ptr<FreeRDPThread> m_thread;
    std::atomic<int> m_maxMonitors{-1};
    QObject m_guiSide;
    QList<QVector<DISPLAY_CONTROL_MONITOR_LAYOUT>> m_guiLayouts;
};

DISPLAY_CONTROL_MONITOR_LAYOUT monitor(quint32 flags, int left, int top, unsigned width, unsigned height)
{
    DISPLAY_CONTROL_MONITOR_LAYOUT m = {};
    m.Flags = flags;
    m.Left = left;
    m.Top = top;
    m.Width = width;
    m.Height = height;
    m.DesktopScaleFactor = 100;
    m.DeviceScaleFactor = 100;
    return m;
}

TEST_F(EngineLayout, OnlyTheLastOfCloseRequestsGoesOutRepaired)
{
    // One local screen: the session may use one monitor, whatever the server offers.
    EXPECT_EQ(m_maxMonitors, 1);
    // A monitor asked for away from the origin comes back to it: the primary
    // monitor is the origin of an RDP layout.
    ask({monitor(DISPLAY_CONTROL_MONITOR_PRIMARY, 0, 0, 640, 480)});
    ask({monitor(DISPLAY_CONTROL_MONITOR_PRIMARY, 0, 0, 800, 600)});
    ask({monitor(DISPLAY_CONTROL_MONITOR_PRIMARY, 120, 80, 1024, 768)});
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !m_server.disp().layouts().empty(); }));
    // Nothing more follows once the last one went out.
    RdpTestServer::waitUntil([] { return false; }, std::chrono::milliseconds(1200));
    const auto layouts = m_server.disp().layouts();
    ASSERT_EQ(layouts.size(), 1u);
    ASSERT_EQ(layouts[0].size(), 1u);
    const auto &sent = layouts[0][0];
    EXPECT_EQ(sent.flags, 1u);
    EXPECT_EQ(sent.left, 0);
    EXPECT_EQ(sent.top, 0);
    EXPECT_EQ(sent.width, 1024u);
    EXPECT_EQ(sent.height, 768u);
    EXPECT_EQ(sent.desktopScaleFactor, 100u);
}

TEST_F(EngineLayout, TheServerLayoutReachesTheGuiThread)
{
    ASSERT_TRUE(m_server.resizeDesktop(QSize(800, 600)));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !m_guiLayouts.isEmpty(); }));
    EXPECT_FALSE(m_guiLayouts.first().isEmpty());
}

TEST_F(EngineLayout, AnEmptyLayoutIsNotSent)
{
    ask({});
    RdpTestServer::waitUntil([] { return false; }, std::chrono::milliseconds(1200));
    EXPECT_TRUE(m_server.disp().layouts().empty());
}

} // namespace

int main(int argc, char **argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
