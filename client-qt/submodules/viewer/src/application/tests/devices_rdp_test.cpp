// The viewer's RDP engine part with its devices against the scripted RDP
// server: the USB devices the application hands over before a connection
// open FreeRDP's USB channel ("URBDRC") towards the server for that
// connection only, and the shared folder arrives as a drive of the device
// channel. Also the channel's argument list itself.
#include "application/viewerparts.h"

#include "entrypoints.h"
#include "rdp_logs.h"
#include "rdp_test_server.h"

#include <gtest/gtest.h>
#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdlib>
#include <string>

using rdptest::DynamicChannelsHook;
using rdptest::RdpTestServer;

namespace {

/** The argument vector as one line, "|" between the arguments. */
std::string argumentsOf(const ADDIN_ARGV *args)
{
    std::string out;
    for (int i = 0; args != nullptr && i < args->argc; ++i)
        out += (i ? "|" : "") + std::string(args->argv[i]);
    return out;
}

} // namespace

TEST(RdpUsbChannel, DeviceListBecomesTheChannelsIdArgumentAndReplacesAnEarlierOne)
{
    EntryPoints engine;
    ASSERT_NE(engine.settings(), nullptr);
    EXPECT_FALSE(engine.redirectUsbDevices(QString()));
    ASSERT_TRUE(engine.redirectUsbDevices(QStringLiteral("046D:C52B#0781:5567")));
    EXPECT_EQ(argumentsOf(freerdp_dynamic_channel_collection_find(engine.settings(), "urbdrc")),
              "urbdrc|id:046D:C52B#0781:5567");
    ASSERT_TRUE(engine.redirectUsbDevices(QStringLiteral("0781:5567")));
    EXPECT_EQ(argumentsOf(freerdp_dynamic_channel_collection_find(engine.settings(), "urbdrc")),
              "urbdrc|id:0781:5567");
    // Anything but ids would become options of the channel: refused, the list kept.
    for (const char *bad : {"046D:C52B,dbg", "046D:C52B auto", "0781:5567#addr:01:02"})
        EXPECT_FALSE(engine.redirectUsbDevices(QString::fromLatin1(bad))) << bad;
    EXPECT_EQ(argumentsOf(freerdp_dynamic_channel_collection_find(engine.settings(), "urbdrc")),
              "urbdrc|id:0781:5567");
}

class RdpEngineDevices : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (testkit::findProgram("openssl").empty())
            TESTKIT_SKIP_MISSING_TOOL() << "openssl";
        ASSERT_TRUE(m_server.start());
        m_server.exportClientEnvironment();
        m_parts = makeViewerParts();
        RdpEngine::Events events;
        events.connected = [this] { ++m_connected; };
        events.ended = [this](bool neverConnected, const QString &) { m_failed = m_failed || neverConnected; };
        events.drivesChannel = [this](bool up) { m_drivesUp = up; };
        m_parts.rdp->setEvents(events);
    }
    void TearDown() override
    {
        if (m_parts.rdp)
            m_parts.rdp->stop();
        m_server.stop();
    }
    /** Starts the engine and waits until the server can open dynamic channels. */
    void connect()
    {
        const int before = m_connected;
        CliSettings cli;
        cli.credentials.username = QStringLiteral("kstv");
        cli.credentials.password = QStringLiteral("Secret-42");
        ASSERT_TRUE(m_parts.rdp->start(
            QStringLiteral("rdp://127.0.0.1:%1?server_id=s-1&/sec=tls").arg(m_server.port()), cli));
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return m_connected > before || m_failed; }, std::chrono::seconds(60)));
        ASSERT_FALSE(m_failed);
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return m_server.dynamicChannels().ready(); }, std::chrono::seconds(60)));
    }
    /** Opens the USB channel from the server side and says how the client answered. */
    DynamicChannelsHook::State openUsbChannel()
    {
        auto &dvc = m_server.dynamicChannels();
        if (!dvc.open("URBDRC"))
            return DynamicChannelsHook::State::Unknown;
        RdpTestServer::waitUntil([&] { return dvc.state("URBDRC") != DynamicChannelsHook::State::Pending; });
        return dvc.state("URBDRC");
    }

    RdpTestServer m_server;
    ViewerParts m_parts;
    int m_connected = 0;
    bool m_failed = false;
    bool m_drivesUp = false;
};

TEST_F(RdpEngineDevices, UsbDevicesOpenTheUsbChannelForTheNextConnectionOnly)
{
    // No real USB device is plugged into the test machine: the channel opens
    // with its ids and finds nothing to announce.
    ASSERT_TRUE(m_parts.rdp->redirectUsbDevices(QStringLiteral("046D:C52B")));
    connect();
    EXPECT_EQ(openUsbChannel(), DynamicChannelsHook::State::Open);

    // The next connection was handed no list: FreeRDP has no USB channel then.
    m_parts.rdp->stop();
    m_server.dropClient();
    connect();
    EXPECT_EQ(openUsbChannel(), DynamicChannelsHook::State::Refused);
}

TEST_F(RdpEngineDevices, SharedFolderArrivesAsADriveOfTheDeviceChannel)
{
    QTemporaryDir shared(QDir::tempPath() + QStringLiteral("/Docs-XXXXXX"));
    ASSERT_TRUE(shared.isValid());
    // FreeRDP has no read-only drives: such a folder is refused, never shared writable.
    EXPECT_FALSE(m_parts.rdp->redirectDirectory(shared.path(), true));
    ASSERT_TRUE(m_parts.rdp->redirectDirectory(shared.path(), false));
    connect();
    ASSERT_TRUE(RdpTestServer::waitUntil([&] {
        for (const auto &device : m_server.rdpdr().devices())
            if (device.type == rdptest::RdpdrHook::Filesystem)
                return true;
        return false;
    }));
    for (const auto &device : m_server.rdpdr().devices())
        if (device.type == rdptest::RdpdrHook::Filesystem)
            EXPECT_EQ(device.dosName.substr(0, 4), "Docs");
    EXPECT_TRUE(RdpTestServer::waitUntil([&] { return m_drivesUp; }));
}

// A folder chosen while the session runs is shared from the next connection
// on, the one FreeRDP makes again by itself after the server dropped it too,
// in place of the folder shared before.
TEST_F(RdpEngineDevices, AFolderChosenInTheSessionIsSharedWhenTheConnectionIsMadeAgain)
{
    QTemporaryDir first(QDir::tempPath() + QStringLiteral("/First-XXXXXX"));
    QTemporaryDir late(QDir::tempPath() + QStringLiteral("/Late-XXXXXX"));
    ASSERT_TRUE(first.isValid() && late.isValid());
    auto drives = [this] {
        std::string names;
        for (const auto &device : m_server.rdpdr().devices())
            if (device.type == rdptest::RdpdrHook::Filesystem)
                names += device.dosName.substr(0, 4) + ";";
        return names;
    };
    ASSERT_TRUE(m_parts.rdp->redirectDirectory(first.path(), false));
    connect();
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return drives() == "Firs;"; })) << drives();
    ASSERT_TRUE(m_parts.rdp->redirectDirectory(late.path(), false));
    const int before = m_server.connections();
    ASSERT_TRUE(m_server.dropClient());
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return m_server.connections() > before && m_server.activated(); },
                                         std::chrono::seconds(90)));
    EXPECT_TRUE(RdpTestServer::waitUntil([&] { return drives() == "Late;"; }, std::chrono::seconds(30))) << drives();
}

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    testkit::TempDir runtime("kstv-devices-rdp");
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime.path()));
    QApplication app(argc, argv);
    init_rdp_log();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
