// The main channel's side of a migration against two scripted SPICE servers:
// the source names the destination (begin or begin seamless), the client
// connects its channels there and answers the source; the destination plays
// the seamless handshake with or without the capability, with an ack or a
// nack, and sends its init after the client's migrate end.
#include <gtest/gtest.h>

#include "session_support.h"

extern "C" {
#include "spice-session-priv.h"
#include "spice-channel-priv.h"
#include "channel-main.h"
}

#include <string>
#include <vector>

using namespace session_test;

namespace {

int peerPort(SpiceChannel *channel)
{
    GSocket *sock = channel->priv->sock;
    GSocketAddress *address = sock != nullptr ? g_socket_get_remote_address(sock, nullptr) : nullptr;
    if (address == nullptr)
        return 0;
    int port = G_IS_INET_SOCKET_ADDRESS(address) ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(address)) : 0;
    g_object_unref(address);
    return port;
}

// The session's channels: how many, and how many are ready on `port`.
std::pair<int, int> channelsOn(SpiceSession *session, int port)
{
    GList *channels = spice_session_get_channels(session);
    int all = 0, on = 0;
    for (GList *l = channels; l != nullptr; l = l->next, all++)
        if (spice_channel_get_state(SPICE_CHANNEL(l->data)) == SPICE_CHANNEL_STATE_READY && peerPort(SPICE_CHANNEL(l->data)) == port)
            on++;
    g_list_free(channels);
    return {all, on};
}

int migrationState(SpiceSession *session)
{
    int state = -1;
    g_object_get(session, "migration-state", &state, nullptr);
    return state;
}

// The main-channel message `type` the client sent, as the server reported it.
std::string mainMessage(int type)
{
    return "\"channel_type\": 1, \"type\": " + std::to_string(type) + ",";
}

struct Started {
    int count = 0;
    guint verify = 0;
    std::string subject;
};

struct ScriptCase {
    const char *name;
    std::vector<std::string> sourceArgs;
    std::vector<std::string> destinationArgs;
    int reply;                 // what the client answers the source
    bool handshake;            // the destination's main channel got the seamless request
    bool completes;            // the source ends the migration (semi-seamless)
};

class MigrationScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(MigrationScript, TheClientConnectsTheDestinationAndAnswersTheSource)
{
    const ScriptCase &sc = GetParam();
    std::vector<std::string> dargs = {"--linger", "30"};
    dargs.insert(dargs.end(), sc.destinationArgs.begin(), sc.destinationArgs.end());
    ScriptedServer destination("mig-dest", dargs);
    ASSERT_TRUE(destination.ok()) << destination.log();
    std::vector<std::string> sargs = {"--linger", "30", "--mig-port", std::to_string(destination.port())};
    sargs.insert(sargs.end(), sc.sourceArgs.begin(), sc.sourceArgs.end());
    ScriptedServer source("migrate", sargs);
    ASSERT_TRUE(source.ok()) << source.log();

    SpiceSession *session = newCapturedSession();
    Started started;
    g_signal_connect(session, "channel-new", G_CALLBACK(+[](SpiceSession *, SpiceChannel *c, Started *st) {
        if (!SPICE_IS_MAIN_CHANNEL(c))
            return;
        g_signal_connect(c, "migration-started", G_CALLBACK(+[](SpiceChannel *, GObject *target, Started *s) {
            s->count++;
            gchar *subject = nullptr;
            g_object_get(target, "verify", &s->verify, "cert-subject", &subject, nullptr);
            s->subject = subject ? subject : "";
            g_free(subject);
        }), st);
    }), &started);
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(source.port()).c_str(), nullptr);
    ASSERT_TRUE(spice_session_connect(session));

    // the client answers once the destination's main, display and inputs
    // channels are open (or one failed)
    ASSERT_TRUE(runLoopUntil([&] { return source.report().find(mainMessage(sc.reply)) != std::string::npos; },
                             std::chrono::seconds(30))) << source.report() << destination.report();
    const std::string sourceReport = source.report();
    for (int other : {102, 103, 111}) {
        if (other != sc.reply) {
            EXPECT_EQ(sourceReport.find(mainMessage(other)), std::string::npos) << other;
        }
    }
    EXPECT_EQ(started.count, 1);

    const std::string dreport = destination.report();
    EXPECT_EQ(dreport.find(mainMessage(110)) != std::string::npos, sc.handshake) << dreport;
    if (sc.handshake) {  // the source's migration version goes to the destination
        EXPECT_NE(dreport.find(mainMessage(110) + " \"size\": 4, \"body\": \"07000000\""), std::string::npos) << dreport;
    }

    {
        // the main channel opened first on the destination, then the others
        size_t mainLink = dreport.find("\"event\": \"link\", \"major\": 2, \"minor\": 2, \"channel_type\": 1");
        size_t displayLink = dreport.find("\"event\": \"link\", \"major\": 2, \"minor\": 2, \"channel_type\": 2");
        size_t inputsLink = dreport.find("\"event\": \"link\", \"major\": 2, \"minor\": 2, \"channel_type\": 3");
        ASSERT_NE(mainLink, std::string::npos) << dreport;
        ASSERT_NE(displayLink, std::string::npos) << dreport;
        ASSERT_NE(inputsLink, std::string::npos) << dreport;
        EXPECT_LT(mainLink, displayLink);
        EXPECT_LT(mainLink, inputsLink);
        // with the source's connection id
        EXPECT_EQ(spice_session_get_connection_id(session), 0x1234);
    }
    if (sc.completes) {
        // semi-seamless to its end: the migrate end goes to the destination,
        // whose init brings the other channels over; the display channel
        // starts there as on a fresh link
        ASSERT_TRUE(runLoopUntil([&] {
            auto on = channelsOn(session, destination.port());
            return migrationState(session) == SPICE_SESSION_MIGRATION_NONE && on.first == 3 && on.second == 3;
        }, std::chrono::seconds(30))) << destination.report();
        ASSERT_TRUE(runLoopUntil([&] {
            return destination.report().find("\"channel_type\": 2, \"type\": 101,") != std::string::npos;
        })) << destination.report();
        EXPECT_NE(destination.report().find(mainMessage(109)), std::string::npos);
        EXPECT_EQ(spice_session_get_migration_session(session), nullptr);
        EXPECT_EQ(started.verify, (guint)SPICE_SESSION_VERIFY_SUBJECT);
        EXPECT_EQ(started.subject, "CN=destination");
    }
    disconnectAndUnref(session);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MigrationScript,
    ::testing::Values(
        ScriptCase{"SemiSeamless", {"--mig-subject", "CN=destination"}, {}, 102, false, true},
        // the destination cannot do the seamless kind: no handshake, semi-seamless
        ScriptCase{"SeamlessToADestinationWithoutTheCapability", {"--mig-seamless", "--mig-no-end"},
                   {"--no-seamless-cap"}, 102, false, false},
        ScriptCase{"SeamlessRefusedByTheDestination", {"--mig-seamless", "--mig-no-end"}, {"--dst-nack"}, 102, true, false},
        ScriptCase{"SeamlessAcceptedByTheDestination", {"--mig-seamless", "--mig-no-end"}, {}, 111, true, false}),
    [](const ::testing::TestParamInfo<ScriptCase> &info) { return std::string(info.param.name); });

// A destination nobody listens on: the client says so, and stays.
TEST(MigrationScriptFailure, AnUnreachableDestinationIsReportedAndTheSessionStays)
{
    const testkit::ClosedLoopbackPort nowhere;
    ASSERT_GT(nowhere.port(), 0);
    ScriptedServer source("migrate", {"--linger", "30", "--mig-port", std::to_string(nowhere.port())});
    ASSERT_TRUE(source.ok()) << source.log();
    SpiceSession *session = newCapturedSession();
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(source.port()).c_str(), nullptr);
    ASSERT_TRUE(spice_session_connect(session));
    ASSERT_TRUE(runLoopUntil([&] { return source.report().find(mainMessage(103)) != std::string::npos; },
                             std::chrono::seconds(30))) << source.report();
    ASSERT_TRUE(runLoopUntil([&] { return spice_session_get_migration_session(session) == nullptr; }));
    EXPECT_EQ(migrationState(session), SPICE_SESSION_MIGRATION_NONE);
    EXPECT_TRUE(LogCapture::contains("migrate failed: some channels failed to connect"));
    // every channel still on the source
    EXPECT_TRUE(runLoopUntil([&] { return channelsOn(session, source.port()) == std::make_pair(3, 3); }));
    gchar *port = nullptr;
    g_object_get(session, "port", &port, nullptr);
    EXPECT_EQ(std::string(port ? port : ""), std::to_string(source.port()));
    g_free(port);
    disconnectAndUnref(session);
}

// The destination of a semi-seamless migration names a destination of its
// own with its init: the begin reaches the main channel that has just moved
// there, while the other channels are still to come over. The client refuses
// the second migration, says so, answers the destination that it could not
// connect, and the first one ends with every channel moved.
TEST(MigrationScriptFailure, ABeginWhileAMigrationIsUnderWayIsRefused)
{
    const testkit::ClosedLoopbackPort nowhere;
    ASSERT_GT(nowhere.port(), 0);
    ScriptedServer destination("mig-dest", {"--linger", "30", "--mig-port", std::to_string(nowhere.port())});
    ASSERT_TRUE(destination.ok()) << destination.log();
    ScriptedServer source("migrate", {"--linger", "30", "--mig-port", std::to_string(destination.port())});
    ASSERT_TRUE(source.ok()) << source.log();
    SpiceSession *session = newCapturedSession();
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(source.port()).c_str(), nullptr);
    ASSERT_TRUE(spice_session_connect(session));

    ASSERT_TRUE(runLoopUntil([&] { return destination.report().find(mainMessage(103)) != std::string::npos; },
                             std::chrono::seconds(30))) << source.report() << destination.report();
    EXPECT_TRUE(LogCapture::contains("refused: a migration is under way")) << destination.report();
    ASSERT_TRUE(runLoopUntil([&] {
        auto on = channelsOn(session, destination.port());
        return migrationState(session) == SPICE_SESSION_MIGRATION_NONE &&
               spice_session_get_migration_session(session) == nullptr && on.first == 3 && on.second == 3;
    }, std::chrono::seconds(30))) << destination.report();
    EXPECT_NE(source.report().find(mainMessage(102)), std::string::npos) << source.report();
    for (int other : {102, 111})
        EXPECT_EQ(destination.report().find(mainMessage(other)), std::string::npos) << other;
    EXPECT_FALSE(LogCapture::contains("CRITICAL"));
    disconnectAndUnref(session);
}

// The destination takes the connection and never answers: the source main
// channel waits; a disconnect meanwhile ends everything, both sessions and
// the waiting channel, and nothing is sent to the source.
TEST(MigrationScriptFailure, DisconnectWhileTheDestinationIsSilent)
{
    ScriptedServer destination("mig-dest-silent", {"--linger", "30"});
    ASSERT_TRUE(destination.ok()) << destination.log();
    ScriptedServer source("migrate", {"--linger", "30", "--mig-port", std::to_string(destination.port())});
    ASSERT_TRUE(source.ok()) << source.log();
    SpiceSession *session = newCapturedSession();
    gpointer mainChannel = nullptr;  // cleared when the object is finalized
    g_signal_connect(session, "channel-new", G_CALLBACK(+[](SpiceSession *, SpiceChannel *c, gpointer *p) {
        if (SPICE_IS_MAIN_CHANNEL(c)) {
            *p = c;
            g_object_add_weak_pointer(G_OBJECT(c), p);
        }
    }), &mainChannel);
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(source.port()).c_str(), nullptr);
    ASSERT_TRUE(spice_session_connect(session));
    ASSERT_TRUE(runLoopUntil([&] { return destination.report().find("\"event\": \"link\"") != std::string::npos; },
                             std::chrono::seconds(30))) << source.report();
    ASSERT_NE(spice_session_get_migration_session(session), nullptr);

    bool disconnected = false;
    g_signal_connect_swapped(session, "disconnected", G_CALLBACK(+[](bool *d) { *d = true; }), &disconnected);
    spice_session_disconnect(session);
    EXPECT_TRUE(runLoopUntil([&] { return disconnected; }, std::chrono::seconds(20)));
    EXPECT_EQ(spice_session_get_migration_session(session), nullptr);
    for (int reply : {102, 103, 111})
        EXPECT_EQ(source.report().find(mainMessage(reply)), std::string::npos) << reply;
    g_object_unref(session);
    // the waiting main channel's coroutine ended and let the channel go
    EXPECT_TRUE(runLoopUntil([&] { return mainChannel == nullptr; }, std::chrono::seconds(20)));
    if (mainChannel != nullptr)
        g_object_remove_weak_pointer(G_OBJECT(mainChannel), &mainChannel);
}

// The client is connected to a seamless destination when the source sends
// it elsewhere by switch-host: the destination session goes first, then the
// main channel reconnects to the host named.
TEST(MigrationScriptFailure, SwitchHostDropsAConnectedDestination)
{
    ScriptedServer elsewhere("plain", {"--linger", "30"});
    ASSERT_TRUE(elsewhere.ok()) << elsewhere.log();
    ScriptedServer destination("mig-dest", {"--linger", "30"});
    ASSERT_TRUE(destination.ok()) << destination.log();
    ScriptedServer source("migrate", {"--linger", "30", "--mig-port", std::to_string(destination.port()),
                                      "--mig-seamless", "--mig-no-end", "--switch-port", std::to_string(elsewhere.port())});
    ASSERT_TRUE(source.ok()) << source.log();
    SpiceSession *session = newCapturedSession();
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(source.port()).c_str(), nullptr);
    ASSERT_TRUE(spice_session_connect(session));

    ASSERT_TRUE(runLoopUntil([&] { return source.report().find(mainMessage(111)) != std::string::npos; },
                             std::chrono::seconds(30))) << source.report() << destination.report();
    // the main channel works on the host named: it attaches its channels there
    ASSERT_TRUE(runLoopUntil([&] { return elsewhere.report().find(mainMessage(104)) != std::string::npos; },
                             std::chrono::seconds(30))) << elsewhere.report();
    EXPECT_TRUE(LogCapture::contains("migration: abort"));
    EXPECT_EQ(spice_session_get_migration_session(session), nullptr);
    EXPECT_TRUE(runLoopUntil([&] { return migrationState(session) == SPICE_SESSION_MIGRATION_NONE; }));
    gchar *port = nullptr;
    g_object_get(session, "port", &port, nullptr);
    EXPECT_EQ(std::string(port ? port : ""), std::to_string(elsewhere.port()));
    g_free(port);
    // a disconnect while the other channels are still connecting to that host
    disconnectAndUnref(session);
    EXPECT_FALSE(LogCapture::contains("CRITICAL")) << LogCapture::count("CRITICAL");
}

// Seamless to its end: each channel answers the source's migrate message
// with a flush mark, moves to the destination and hands it the source's
// migrate data unchanged; the destination session then goes. What the source
// had queued before it read the flush mark (a ping here) comes between the
// migrate message and its data, and is handled as any other message.
struct SeamlessRow {
    const char *name;
    bool inFlight;
};

class MigrationScriptSeamless : public ::testing::TestWithParam<SeamlessRow>
{
};

INSTANTIATE_TEST_SUITE_P(Rows, MigrationScriptSeamless,
                         ::testing::Values(SeamlessRow{"DataRightAfterTheMigrateMessage", false},
                                           SeamlessRow{"AMessageInFlightBeforeTheData", true}),
                         [](const ::testing::TestParamInfo<SeamlessRow> &info) { return info.param.name; });

TEST_P(MigrationScriptSeamless, EachChannelFlushesAndHandsItsDataToTheDestination)
{
    ScriptedServer destination("mig-dest", {"--linger", "30"});
    ASSERT_TRUE(destination.ok()) << destination.log();
    std::vector<std::string> args = {"--linger", "30", "--mig-port", std::to_string(destination.port()), "--mig-seamless"};
    if (GetParam().inFlight)
        args.push_back("--mig-in-flight");
    ScriptedServer source("migrate", args);
    ASSERT_TRUE(source.ok()) << source.log();
    SpiceSession *session = newCapturedSession();
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(source.port()).c_str(), nullptr);
    ASSERT_TRUE(spice_session_connect(session));

    auto hex = [](const std::string &text) {
        std::string out;
        char b[3];
        for (unsigned char ch : text) {
            snprintf(b, sizeof b, "%02x", ch);
            out += b;
        }
        return out;
    };
    ASSERT_TRUE(runLoopUntil([&] {
        auto on = channelsOn(session, destination.port());
        return migrationState(session) == SPICE_SESSION_MIGRATION_NONE && on.first == 3 && on.second == 3;
    }, std::chrono::seconds(30))) << source.report() << destination.report();
    for (int type : {1, 2, 3}) {
        const std::string t = "\"channel_type\": " + std::to_string(type) + ", ";
        EXPECT_TRUE(runLoopUntil([&] {
            return destination.report().find(t + "\"type\": 5, \"size\": 8, \"body\": \"" +
                                             hex("MIGDATA" + std::to_string(type)) + "\"") != std::string::npos;
        })) << type << destination.report();
        EXPECT_TRUE(runLoopUntil([&] { return source.report().find(t + "\"type\": 4, \"size\": 0") != std::string::npos; }))
            << type << source.report();
        // nothing else went to the source after the flush mark
        const std::string report = source.report();
        EXPECT_EQ(report.find(t + "\"type\": 5,"), std::string::npos) << type;
        // the ping in flight was answered
        if (GetParam().inFlight)
            EXPECT_TRUE(runLoopUntil([&] {
                const std::string now = source.report();
                const size_t flush = now.find(t + "\"type\": 4, ");
                return flush != std::string::npos && now.find(t + "\"type\": 3, ", flush) != std::string::npos;
            })) << type << source.report();
    }
    EXPECT_EQ(spice_session_get_migration_session(session), nullptr);
    EXPECT_TRUE(LogCapture::contains("migration: all channel migrated, success"));
    EXPECT_FALSE(LogCapture::contains("CRITICAL"));
    disconnectAndUnref(session);
}

// The inputs channel is still signing in to the source when a semi-seamless
// migration ends (the source answers its link only once the client has left
// the source's main connection): it cannot leave that connection, so it
// stays on the source and becomes ready there; the main and display channels
// move.
TEST(MigrationScriptFailure, AChannelStillLinkingStaysOnTheSource)
{
    ScriptedServer destination("mig-dest", {"--linger", "30"});
    ASSERT_TRUE(destination.ok()) << destination.log();
    ScriptedServer source("migrate", {"--linger", "30", "--mig-port", std::to_string(destination.port()),
                                      "--slow-sign-in", "3"});
    ASSERT_TRUE(source.ok()) << source.log();
    SpiceSession *session = newCapturedSession();
    SpiceChannel *inputs = nullptr, *display = nullptr;
    SpiceChannel *found[2] = {nullptr, nullptr};  // inputs, display
    g_signal_connect(session, "channel-new", G_CALLBACK(+[](SpiceSession *, SpiceChannel *c, SpiceChannel **p) {
        if (spice_channel_get_channel_type(c) == SPICE_CHANNEL_INPUTS)
            p[0] = c;
        if (spice_channel_get_channel_type(c) == SPICE_CHANNEL_DISPLAY)
            p[1] = c;
    }), found);
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(source.port()).c_str(), nullptr);
    ASSERT_TRUE(spice_session_connect(session));

    ASSERT_TRUE(runLoopUntil([&] { return LogCapture::contains("not ready at the end of the migration, not moved"); },
                             std::chrono::seconds(30))) << source.report() << destination.report();
    inputs = found[0];
    display = found[1];
    ASSERT_NE(inputs, nullptr);
    ASSERT_NE(display, nullptr);
    ASSERT_TRUE(runLoopUntil([&] {
        return migrationState(session) == SPICE_SESSION_MIGRATION_NONE &&
               spice_session_get_migration_session(session) == nullptr &&
               spice_channel_get_state(display) == SPICE_CHANNEL_STATE_READY && peerPort(display) == destination.port();
    }, std::chrono::seconds(30))) << destination.report();
    ASSERT_TRUE(runLoopUntil([&] {
        return spice_channel_get_state(inputs) == SPICE_CHANNEL_STATE_READY && peerPort(inputs) == source.port();
    }, std::chrono::seconds(30))) << source.report();
    EXPECT_FALSE(LogCapture::contains("CRITICAL"));
    disconnectAndUnref(session);
}

// A seamless migration cancelled after the display channel alone has moved:
// the display channel comes back to its source connection and answers the
// source there; nothing stays with the destination.
TEST(MigrationScriptSeamless, ACancelBringsBackTheChannelsThatMoved)
{
    ScriptedServer destination("mig-dest", {"--linger", "30"});
    ASSERT_TRUE(destination.ok()) << destination.log();
    ScriptedServer source("migrate", {"--linger", "30", "--mig-port", std::to_string(destination.port()),
                                      "--mig-seamless", "--mig-partial-cancel"});
    ASSERT_TRUE(source.ok()) << source.log();
    SpiceSession *session = newCapturedSession();
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(source.port()).c_str(), nullptr);
    ASSERT_TRUE(spice_session_connect(session));

    ASSERT_TRUE(runLoopUntil([&] { return LogCapture::contains("migration: abort"); }, std::chrono::seconds(30)))
        << source.report() << destination.report();
    EXPECT_TRUE(LogCapture::contains("display-2:0: migrating channel id:0 type:2"));
    // the source's ping after the cancel is answered on the display's old connection
    ASSERT_TRUE(runLoopUntil([&] {
        return source.report().find("\"channel_type\": 2, \"type\": 3, \"size\": 12") != std::string::npos;
    }, std::chrono::seconds(30))) << source.report();
    EXPECT_EQ(spice_session_get_migration_session(session), nullptr);
    EXPECT_EQ(migrationState(session), SPICE_SESSION_MIGRATION_NONE);
    EXPECT_EQ(channelsOn(session, source.port()), std::make_pair(3, 3));
    gchar *port = nullptr;
    g_object_get(session, "port", &port, nullptr);
    EXPECT_EQ(std::string(port ? port : ""), std::to_string(source.port()));
    g_free(port);
    EXPECT_FALSE(LogCapture::contains("CRITICAL"));
    disconnectAndUnref(session);
}

} // namespace
