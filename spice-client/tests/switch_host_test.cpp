// Switch-host migration against two scripted SPICE servers: the first tells
// the client that the guest moved to the second, and the session follows.
#include <gtest/gtest.h>

#include "qemu_migration.h"
#include "session_support.h"

extern "C" {
#include "spice-session-priv.h"
#include "spice-channel-priv.h"
#include "channel-main.h"
}

#include <memory>
#include <string>
#include <vector>

using namespace session_test;

namespace {

int countIn(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        n++;
    return n;
}

// A session that keeps its main channel and counts how often it enters the
// switching state; the tests read `main` and `switching` as it goes.
struct WatchedSession {
    SpiceSession *session = newCapturedSession();
    SpiceChannel *main = nullptr;
    int switching = 0;

    WatchedSession()
    {
        g_signal_connect(session, "channel-new", G_CALLBACK(+[](SpiceSession *, SpiceChannel *c, gpointer p) {
            if (SPICE_IS_MAIN_CHANNEL(c))
                static_cast<WatchedSession *>(p)->main = c;
        }), this);
        g_signal_connect(session, "notify::migration-state", G_CALLBACK(+[](GObject *o, GParamSpec *, gpointer p) {
            int state = 0;
            g_object_get(o, "migration-state", &state, nullptr);
            if (state == SPICE_SESSION_MIGRATION_SWITCHING)
                static_cast<WatchedSession *>(p)->switching++;
        }), this);
    }
    WatchedSession(const WatchedSession &) = delete;
    WatchedSession &operator=(const WatchedSession &) = delete;
    bool connect(int port)
    {
        g_object_set(session, "host", "127.0.0.1", "port", std::to_string(port).c_str(), nullptr);
        return spice_session_connect(session);
    }
};

TEST(SwitchHost, SessionFollowsToTheNewHost)
{
    ScriptedServer target("plain", {"--linger", "20"});
    ASSERT_TRUE(target.ok());
    ScriptedServer source("switch-host", {"--linger", "20", "--switch-port", std::to_string(target.port())});
    ASSERT_TRUE(source.ok());

    WatchedSession watched;
    SpiceSession *session = watched.session;
    SpiceChannel *&main = watched.main;
    int &switching = watched.switching;
    ASSERT_TRUE(watched.connect(source.port()));

    // the same main channel links to the target and works there
    ASSERT_TRUE(runLoopUntil([&] { return countIn(target.report(), "\"event\": \"link\", \"major\": 2") >= 1; }))
        << source.log() << target.log();
    ASSERT_TRUE(runLoopUntil([&] {
        return main != nullptr && spice_channel_get_state(main) == SPICE_CHANNEL_STATE_READY &&
               countIn(target.report(), "\"type\": 104,") >= 1;  // attach channels, sent on the new host
    })) << target.report();
    EXPECT_EQ(switching, 1);
    gchar *port = nullptr, *tlsPort = nullptr;
    int state = -1;
    g_object_get(session, "port", &port, "tls-port", &tlsPort, "migration-state", &state, nullptr);
    EXPECT_EQ(std::string(port ? port : ""), std::to_string(target.port()));
    EXPECT_EQ(tlsPort, nullptr);  // 0xFFFF: none
    EXPECT_EQ(state, SPICE_SESSION_MIGRATION_NONE);
    EXPECT_EQ(spice_session_get_connection_id(session), 0x1234);
    g_free(port);
    g_free(tlsPort);
    EXPECT_EQ(countIn(source.report(), "\"event\": \"link\", \"major\": 2, \"minor\": 2, \"channel_type\": 1"), 1);
    disconnectAndUnref(session);
}

// The migration kinds the client offers are withheld (their capability
// names as environment variables, "0"), for as long as it lives.
class WithoutSeamlessMigration {
public:
    WithoutSeamlessMigration()
    {
        g_setenv("SPICE_MAIN_CAP_SEMI_SEAMLESS_MIGRATE", "0", TRUE);
        g_setenv("SPICE_MAIN_CAP_SEAMLESS_MIGRATE", "0", TRUE);
    }
    ~WithoutSeamlessMigration()
    {
        g_unsetenv("SPICE_MAIN_CAP_SEMI_SEAMLESS_MIGRATE");
        g_unsetenv("SPICE_MAIN_CAP_SEAMLESS_MIGRATE");
    }
};

// QEMU moves the guest to a second QEMU; a client that does not offer the
// seamless kinds is sent to the destination by switch-host, and follows.
TEST(SwitchHost, FollowsAQemuMigration)
{
    WithoutSeamlessMigration withheld;
    QemuPeer destination(true);
    ASSERT_TRUE(destination.ok()) << destination.log();
    QemuPeer source;
    ASSERT_TRUE(source.ok()) << source.log();

    WatchedSession watched;
    SpiceSession *session = watched.session;
    SpiceChannel *&main = watched.main;
    int &switching = watched.switching;
    ASSERT_TRUE(watched.connect(source.port()));
    ASSERT_TRUE(runLoopUntil([&] { return main != nullptr && spice_channel_get_state(main) == SPICE_CHANNEL_STATE_READY; }));

    EXPECT_NE(source.command("{\"execute\": \"client_migrate_info\", \"arguments\": {\"protocol\": \"spice\", "
                             "\"hostname\": \"127.0.0.1\", \"port\": " + std::to_string(destination.port()) + "}}")
                  .find("return"), std::string::npos);
    EXPECT_NE(source.command("{\"execute\": \"migrate\", \"arguments\": {\"uri\": \"tcp:127.0.0.1:" +
                             std::to_string(destination.incomingPort()) + "\"}}").find("return"), std::string::npos);

    // switching, then back to none once the main channel has left the
    // source, and ready again on the destination
    const std::string target = std::to_string(destination.port());
    ASSERT_TRUE(runLoopUntil([&] {
        int state = -1;
        g_object_get(session, "migration-state", &state, nullptr);
        return switching > 0 && state == SPICE_SESSION_MIGRATION_NONE &&
               spice_channel_get_state(main) == SPICE_CHANNEL_STATE_READY;
    }, std::chrono::seconds(30))) << source.log() << destination.log();
    gchar *port = nullptr;
    g_object_get(session, "port", &port, nullptr);
    EXPECT_EQ(std::string(port ? port : ""), target);
    g_free(port);
    // the main channel works on the destination: it answers a mouse-mode request
    spice_main_channel_request_mouse_mode(SPICE_MAIN_CHANNEL(main), 1);
    runLoopFor(std::chrono::milliseconds(200));
    EXPECT_EQ(spice_channel_get_state(main), SPICE_CHANNEL_STATE_READY);
    EXPECT_EQ(switching, 1);
    disconnectAndUnref(session);
}

// A migration cancelled half-way sends nothing: the session stays on the
// source and keeps working there.
TEST(SwitchHost, CancelledQemuMigrationLeavesTheSessionOnTheSource)
{
    WithoutSeamlessMigration withheld;
    QemuPeer destination(true);
    ASSERT_TRUE(destination.ok()) << destination.log();
    QemuPeer source;
    ASSERT_TRUE(source.ok()) << source.log();

    WatchedSession watched;
    SpiceSession *session = watched.session;
    SpiceChannel *&main = watched.main;
    int &switching = watched.switching;
    ASSERT_TRUE(watched.connect(source.port()));
    ASSERT_TRUE(runLoopUntil([&] { return main != nullptr && spice_channel_get_state(main) == SPICE_CHANNEL_STATE_READY; }));

    // slow enough to be caught half-way
    EXPECT_NE(source.command("{\"execute\": \"migrate-set-parameters\", \"arguments\": {\"max-bandwidth\": 4096}}")
                  .find("return"), std::string::npos);
    EXPECT_NE(source.command("{\"execute\": \"client_migrate_info\", \"arguments\": {\"protocol\": \"spice\", "
                             "\"hostname\": \"127.0.0.1\", \"port\": " + std::to_string(destination.port()) + "}}")
                  .find("return"), std::string::npos);
    EXPECT_NE(source.command("{\"execute\": \"migrate\", \"arguments\": {\"uri\": \"tcp:127.0.0.1:" +
                             std::to_string(destination.incomingPort()) + "\"}}").find("return"), std::string::npos);
    runLoopFor(std::chrono::milliseconds(300));
    EXPECT_NE(source.command("{\"execute\": \"migrate_cancel\"}").find("return"), std::string::npos);
    ASSERT_TRUE(testkit::waitUntil([&] {
        return source.command("{\"execute\": \"query-migrate\"}").find("cancelled") != std::string::npos;
    }, std::chrono::seconds(20)));
    runLoopFor(std::chrono::milliseconds(500));

    EXPECT_EQ(switching, 0);
    EXPECT_EQ(spice_channel_get_state(main), SPICE_CHANNEL_STATE_READY);
    gchar *port = nullptr;
    g_object_get(session, "port", &port, nullptr);
    EXPECT_EQ(std::string(port ? port : ""), std::to_string(source.port()));
    g_free(port);
    disconnectAndUnref(session);
}

} // namespace
