// Switch-host migration against two scripted SPICE servers: the first tells
// the client that the guest moved to the second, and the session follows.
#include <gtest/gtest.h>

#include "session_support.h"

extern "C" {
#include "spice-session-priv.h"
#include "spice-channel-priv.h"
#include "channel-main.h"
}

#include <string>

using namespace session_test;

namespace {

int countIn(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        n++;
    return n;
}

TEST(SwitchHost, SessionFollowsToTheNewHost)
{
    ScriptedServer target("plain", {"--linger", "20"});
    ASSERT_TRUE(target.ok());
    ScriptedServer source("switch-host", {"--linger", "20", "--switch-port", std::to_string(target.port())});
    ASSERT_TRUE(source.ok());

    SpiceSession *session = newCapturedSession();
    SpiceChannel *main = nullptr;
    g_signal_connect(session, "channel-new", G_CALLBACK(+[](SpiceSession *, SpiceChannel *c, gpointer p) {
        if (SPICE_IS_MAIN_CHANNEL(c))
            *static_cast<SpiceChannel **>(p) = c;
    }), &main);
    int switching = 0;
    g_signal_connect(session, "notify::migration-state", G_CALLBACK(+[](GObject *o, GParamSpec *, gpointer p) {
        int state = 0;
        g_object_get(o, "migration-state", &state, nullptr);
        if (state == SPICE_SESSION_MIGRATION_SWITCHING)
            ++*static_cast<int *>(p);
    }), &switching);
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(source.port()).c_str(), nullptr);
    ASSERT_TRUE(spice_session_connect(session));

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

} // namespace
