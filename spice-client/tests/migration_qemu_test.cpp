// Session migration between two QEMUs: the source tells the client where the
// guest goes (client_migrate_info) and moves it (migrate); the client connects
// a second session to the destination, and its channels move over to it,
// semi-seamlessly or seamlessly. A migration cancelled half-way leaves the
// session on the source.
#include <gtest/gtest.h>

#include "qemu_migration.h"
#include "session_support.h"

extern "C" {
#include "spice-session-priv.h"
#include "spice-channel-priv.h"
#include "channel-main.h"
#include "channel-display.h"
#include "channel-inputs.h"
}

#include <set>
#include <string>
#include <vector>

using namespace session_test;

namespace {

struct Client {
    SpiceSession *session = nullptr;
    SpiceChannel *main = nullptr;
    SpiceChannel *display = nullptr;
    SpiceChannel *inputs = nullptr;
    std::vector<SpiceSession *> targets;  // "migration-started"
    bool targetForMigration = false;
    int primaryCreates = 0;
    int invalidates = 0;
    std::set<int> states;                 // migration states seen
};

void onChannelNew(SpiceSession *, SpiceChannel *channel, Client *c)
{
    if (SPICE_IS_MAIN_CHANNEL(channel)) {
        c->main = channel;
        g_signal_connect(channel, "migration-started", G_CALLBACK(+[](SpiceChannel *, GObject *target, Client *cl) {
            cl->targets.push_back(SPICE_SESSION(target));
            cl->targetForMigration = spice_session_is_for_migration(SPICE_SESSION(target));
        }), c);
    }
    if (SPICE_IS_DISPLAY_CHANNEL(channel)) {
        c->display = channel;
        g_signal_connect_swapped(channel, "display-primary-create", G_CALLBACK(+[](Client *cl) { cl->primaryCreates++; }), c);
        g_signal_connect_swapped(channel, "display-invalidate", G_CALLBACK(+[](Client *cl) { cl->invalidates++; }), c);
    }
    if (SPICE_IS_INPUTS_CHANNEL(channel))
        c->inputs = channel;
}

// The port of the server a channel's connection reaches; 0 without one.
int peerPort(SpiceChannel *channel)
{
    GSocket *sock = channel->priv->sock;
    if (sock == nullptr)
        return 0;
    GSocketAddress *address = g_socket_get_remote_address(sock, nullptr);
    if (address == nullptr)
        return 0;
    int port = G_IS_INET_SOCKET_ADDRESS(address) ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(address)) : 0;
    g_object_unref(address);
    return port;
}

// Every channel of the session is ready and connected to `port`.
bool allChannelsOn(SpiceSession *session, int port)
{
    GList *channels = spice_session_get_channels(session);
    bool all = channels != nullptr;
    for (GList *l = channels; l != nullptr; l = l->next) {
        SpiceChannel *channel = SPICE_CHANNEL(l->data);
        all = all && spice_channel_get_state(channel) == SPICE_CHANNEL_STATE_READY && peerPort(channel) == port;
    }
    g_list_free(channels);
    return all;
}

int migrationState(SpiceSession *session)
{
    int state = -1;
    g_object_get(session, "migration-state", &state, nullptr);
    return state;
}

std::string sessionPort(SpiceSession *session)
{
    gchar *port = nullptr;
    g_object_get(session, "port", &port, nullptr);
    std::string out = port ? port : "";
    g_free(port);
    return out;
}

// Lines of QEMU's key trace for key `qcode` ("a", "b"...).
int keyTraces(const QemuPeer &qemu, const std::string &qcode)
{
    int n = 0;
    std::string log = qemu.log();
    const std::string needle = "qcode " + qcode + ",";
    for (size_t p = log.find("input_event_key_qcode"); p != std::string::npos;
         p = log.find("input_event_key_qcode", p + 1)) {
        size_t end = log.find('\n', p);
        if (log.substr(p, end == std::string::npos ? std::string::npos : end - p).find(needle) != std::string::npos)
            n++;
    }
    return n;
}

// Library criticals (failed preconditions) logged so far.
std::string problems()
{
    std::string out;
    for (const std::string &line : LogCapture::lines())
        if (line.rfind("CRITICAL", 0) == 0)
            out += line + "\n";
    return out;
}

struct MigrationCase {
    const char *name;
    bool seamless;
};

class MigrationFixture : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (c.session != nullptr)
            disconnectAndUnref(c.session);
        g_unsetenv("SPICE_MIG_HOST");
    }

    // Connects to `source` and waits until its display shows the guest and
    // its inputs channel is up.
    void connectTo(QemuPeer &source)
    {
        c.session = newCapturedSession();
        g_signal_connect(c.session, "channel-new", G_CALLBACK(onChannelNew), &c);
        g_signal_connect(c.session, "notify::migration-state", G_CALLBACK(+[](GObject *o, GParamSpec *, Client *cl) {
            cl->states.insert(migrationState(SPICE_SESSION(o)));
        }), &c);
        g_object_set(c.session, "host", "127.0.0.1", "port", std::to_string(source.port()).c_str(), nullptr);
        ASSERT_TRUE(spice_session_connect(c.session));
        ASSERT_TRUE(runLoopUntil([&] {
            return c.display != nullptr && c.inputs != nullptr && c.primaryCreates > 0 &&
                   allChannelsOn(c.session, source.port());
        }, std::chrono::seconds(60))) << source.log();
    }

    static QemuPeer::Options peer(bool seamless, bool incoming = false)
    {
        QemuPeer::Options o;
        o.running = true;
        o.seamless = seamless;
        o.incoming = incoming;
        o.extraArgs = {"-trace", "input_event_key_qcode"};
        return o;
    }

    Client c;
};

class QemuMigration : public MigrationFixture, public ::testing::WithParamInterface<MigrationCase> {};
class QemuMigrationCancel : public MigrationFixture {};

TEST_P(QemuMigration, TheSessionFollowsTheGuestAndItsChannelsWorkThere)
{
    const MigrationCase &mc = GetParam();
    QemuPeer destination(peer(mc.seamless, true));
    ASSERT_TRUE(destination.ok()) << destination.log();
    QemuPeer source(peer(mc.seamless));
    ASSERT_TRUE(source.ok()) << source.log();
    connectTo(source);
    GList *before = spice_session_get_channels(c.session);
    const guint channelCount = g_list_length(before);
    g_list_free(before);

    std::string clientHost = "127.0.0.1";
    if (mc.seamless) {
        // the destination's name as the client must reach it overrides the server's
        clientHost = "destination.invalid";
        g_setenv("SPICE_MIG_HOST", "127.0.0.1", TRUE);
    }
    // the source server waits for its client only until the guest has moved:
    // the guest moves once the client is connected to the destination
    ASSERT_TRUE(source.tellClients(destination, clientHost));
    ASSERT_TRUE(runLoopUntil([&] { return c.states.count(SPICE_SESSION_MIGRATION_MIGRATING) > 0; },
                             std::chrono::seconds(60))) << source.log() << destination.log();
    ASSERT_TRUE(source.migrate(destination.incomingPort()));

    ASSERT_TRUE(runLoopUntil([&] {
        return c.states.count(SPICE_SESSION_MIGRATION_MIGRATING) > 0 &&
               migrationState(c.session) == SPICE_SESSION_MIGRATION_NONE &&
               allChannelsOn(c.session, destination.port());
    }, std::chrono::seconds(90))) << source.log() << destination.log();
    ASSERT_TRUE(testkit::waitUntil([&] { return source.migrationStatus() == "completed"; }, std::chrono::seconds(30)));

    // one destination session, which was a migration target and is gone now
    ASSERT_EQ(c.targets.size(), 1u);
    EXPECT_TRUE(c.targetForMigration);
    EXPECT_EQ(spice_session_get_migration_session(c.session), nullptr);
    EXPECT_EQ(c.states.count(SPICE_SESSION_MIGRATION_SWITCHING), 0u);
    EXPECT_TRUE(LogCapture::contains(mc.seamless ? "migration (seamless): connections all ok"
                                                 : "migration (semi-seamless): connections all ok"));
    EXPECT_TRUE(LogCapture::contains("migration: all channel migrated, success"));
    // the same channel objects, now on the destination; the session names it
    GList *after = spice_session_get_channels(c.session);
    EXPECT_EQ(g_list_length(after), channelCount);
    g_list_free(after);
    EXPECT_EQ(sessionPort(c.session), std::to_string(destination.port()));

    // the destination draws on the display channel...
    const int invalidates = c.invalidates;
    EXPECT_TRUE(runLoopUntil([&] { return c.invalidates > invalidates; }, std::chrono::seconds(30)))
        << destination.log();
    // ...and the guest's keyboard there receives the inputs channel's keys
    // (QEMU passes input on only while the guest runs)
    ASSERT_TRUE(testkit::waitUntil([&] { return destination.guestRunning(); }, std::chrono::seconds(30)));
    spice_inputs_channel_key_press(SPICE_INPUTS_CHANNEL(c.inputs), 0x1e);
    spice_inputs_channel_key_release(SPICE_INPUTS_CHANNEL(c.inputs), 0x1e);
    EXPECT_TRUE(runLoopUntil([&] { return keyTraces(destination, "a") >= 2; }, std::chrono::seconds(30)))
        << destination.log();
    EXPECT_EQ(keyTraces(source, "a"), 0);
    EXPECT_TRUE(allChannelsOn(c.session, destination.port()));
    EXPECT_EQ(problems(), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, QemuMigration,
                         ::testing::Values(MigrationCase{"SemiSeamless", false}, MigrationCase{"Seamless", true}),
                         [](const ::testing::TestParamInfo<MigrationCase> &info) { return std::string(info.param.name); });

// The destination is connected and the source told so; then the migration
// is cancelled: the destination session goes, the channels never left the
// source, the session names the source again and works there.
TEST_F(QemuMigrationCancel, CancelledHalfWayLeavesTheSessionOnTheSource)
{
    QemuPeer destination(peer(false, true));
    ASSERT_TRUE(destination.ok()) << destination.log();
    QemuPeer source(peer(false));
    ASSERT_TRUE(source.ok()) << source.log();
    connectTo(source);

    // slow enough to be caught half-way
    ASSERT_NE(source.command("{\"execute\": \"migrate-set-parameters\", \"arguments\": {\"max-bandwidth\": 4096}}")
                  .find("return"), std::string::npos);
    ASSERT_TRUE(source.tellClients(destination));
    ASSERT_TRUE(runLoopUntil([&] { return migrationState(c.session) == SPICE_SESSION_MIGRATION_MIGRATING; },
                             std::chrono::seconds(60))) << source.log() << destination.log();
    EXPECT_EQ(sessionPort(c.session), std::to_string(destination.port()));
    ASSERT_NE(spice_session_get_migration_session(c.session), nullptr);
    ASSERT_TRUE(source.migrate(destination.incomingPort()));
    ASSERT_TRUE(testkit::waitUntil([&] { return source.migrationStatus() == "active"; }, std::chrono::seconds(30)));

    ASSERT_NE(source.command("{\"execute\": \"migrate_cancel\"}").find("return"), std::string::npos);
    ASSERT_TRUE(runLoopUntil([&] {
        return migrationState(c.session) == SPICE_SESSION_MIGRATION_NONE &&
               spice_session_get_migration_session(c.session) == nullptr;
    }, std::chrono::seconds(60))) << source.log();
    ASSERT_TRUE(testkit::waitUntil([&] { return source.migrationStatus() == "cancelled"; }, std::chrono::seconds(30)));

    // the source server's cancel ended it
    EXPECT_TRUE(LogCapture::contains("migration message: migrate-cancel"));
    EXPECT_TRUE(LogCapture::contains("migration: abort"));
    EXPECT_TRUE(allChannelsOn(c.session, source.port()));
    EXPECT_EQ(sessionPort(c.session), std::to_string(source.port()));
    EXPECT_EQ(c.states.count(SPICE_SESSION_MIGRATION_SWITCHING), 0u);
    spice_inputs_channel_key_press(SPICE_INPUTS_CHANNEL(c.inputs), 0x30);
    spice_inputs_channel_key_release(SPICE_INPUTS_CHANNEL(c.inputs), 0x30);
    EXPECT_TRUE(runLoopUntil([&] { return keyTraces(source, "b") >= 2; }, std::chrono::seconds(30))) << source.log();
    EXPECT_TRUE(allChannelsOn(c.session, source.port()));
    EXPECT_EQ(problems(), "");
}

} // namespace
