// The session's migration bookkeeping without a server: the destination
// session and what it takes over, the states, the abort, and the
// preconditions that only log.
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

std::string stringProperty(SpiceSession *s, const char *name)
{
    gchar *value = nullptr;
    g_object_get(s, name, &value, nullptr);
    std::string out = value ? value : "<none>";
    g_free(value);
    return out;
}

int migrationState(SpiceSession *session)
{
    int state = -1;
    g_object_get(session, "migration-state", &state, nullptr);
    return state;
}

// Criticals are part of what these cases check: they are logged, never fatal.
class MigrationUnit : public ::testing::Test {
protected:
    void SetUp() override { session = newCapturedSession(); }
    void TearDown() override
    {
        if (session != nullptr)
            g_object_unref(session);
    }
    SpiceSession *session = nullptr;
};

TEST_F(MigrationUnit, TheDestinationSessionTakesOverTheConnectionSettingsButNotThePlainPort)
{
    g_setenv("SPICE_PROXY", "http://proxy.example:3128", TRUE);
    SpiceSession *source = spice_session_new();
    g_unsetenv("SPICE_PROXY");
    GByteArray *ca = g_byte_array_new();
    g_byte_array_append(ca, (const guint8 *)"CA", 2);
    g_object_set(source, "host", "source.example", "port", "5900", "tls-port", "5901", "username", "user",
                 "password", "secret", "credentials-username", "cu", "credentials-password", "cp",
                 "credentials-domain", "cd", "ca-file", "/ca.pem", "ciphers", "HIGH", "cert-subject", "CN=src",
                 "enable-audio", FALSE, "enable-usbredir", FALSE, "ca", ca, "keepalive-timeout", 33u,
                 "hardware-authentication-tpm", TRUE, nullptr);
    g_byte_array_unref(ca);
    spice_session_set_connection_id(source, 0x4242);

    SpiceSession *target = spice_session_new_from_session(source);
    ASSERT_NE(target, nullptr);
    for (const char *name : {"host", "tls-port", "username", "password", "credentials-username", "credentials-password",
                             "credentials-domain", "ca-file", "ciphers", "cert-subject"})
        EXPECT_EQ(stringProperty(target, name), stringProperty(source, name)) << name;
    EXPECT_EQ(stringProperty(target, "port"), "<none>");  // the main channel sets the destination's
    guint verify = 0, keepalive = 0;
    gboolean audio = TRUE, usbredir = TRUE, tpm = FALSE;
    GByteArray *targetCa = nullptr;
    g_object_get(target, "verify", &verify, "keepalive-timeout", &keepalive, "enable-audio", &audio,
                 "enable-usbredir", &usbredir, "hardware-authentication-tpm", &tpm, "ca", &targetCa, nullptr);
    EXPECT_EQ(verify, (guint)(SPICE_SESSION_VERIFY_HOSTNAME | SPICE_SESSION_VERIFY_SUBJECT));
    EXPECT_EQ(keepalive, 33u);
    EXPECT_FALSE(audio);
    EXPECT_FALSE(usbredir);
    EXPECT_TRUE(tpm);
    ASSERT_NE(targetCa, nullptr);
    EXPECT_EQ(std::string((const char *)targetCa->data, targetCa->len), "CA");
    g_byte_array_unref(targetCa);
    EXPECT_EQ(spice_session_get_connection_id(target), 0x4242);
    EXPECT_EQ(stringProperty(target, "proxy"), stringProperty(source, "proxy"));
    EXPECT_FALSE(spice_session_is_for_migration(target));
    g_object_unref(target);
    g_object_unref(source);
}

TEST_F(MigrationUnit, NoDestinationSessionForSocketsFromTheApplication)
{
    g_object_set(session, "client-sockets", TRUE, nullptr);
    EXPECT_EQ(spice_session_new_from_session(session), nullptr);
    EXPECT_TRUE(LogCapture::contains("migration with client provided fd is not supported yet"));
}

TEST_F(MigrationUnit, ConnectingMarksTheDestinationAndOneDestinationAtATime)
{
    g_object_set(session, "host", "127.0.0.1", "port", "5900", nullptr);
    SpiceSession *target = spice_session_new_from_session(session);
    ASSERT_NE(target, nullptr);
    EXPECT_FALSE(spice_session_is_in_migration_state(session));
    ASSERT_TRUE(spice_session_set_migration_session(session, target));
    EXPECT_TRUE(spice_session_is_in_migration_state(session));

    int notified = 0;
    g_signal_connect_swapped(target, "notify::migration-state", G_CALLBACK(+[](int *n) { ++*n; }), &notified);
    spice_session_set_migration_state(target, SPICE_SESSION_MIGRATION_CONNECTING);
    EXPECT_EQ(notified, 1);
    EXPECT_TRUE(spice_session_is_for_migration(target));
    EXPECT_TRUE(spice_session_is_in_migration_state(target));

    // a second destination is refused, and stays the caller's
    SpiceSession *second = spice_session_new();
    EXPECT_FALSE(spice_session_set_migration_session(session, second));
    EXPECT_TRUE(LogCapture::contains("session->priv->migration == NULL"));
    g_object_unref(second);
    EXPECT_EQ(spice_session_get_migration_session(session), target);

    spice_session_abort_migration(session);
    EXPECT_EQ(spice_session_get_migration_session(session), nullptr);
    EXPECT_FALSE(spice_session_is_in_migration_state(session));
    EXPECT_EQ(migrationState(session), SPICE_SESSION_MIGRATION_NONE);
}

TEST_F(MigrationUnit, AbortWithoutADestinationOnlyLogs)
{
    spice_session_set_migration_state(session, SPICE_SESSION_MIGRATION_SWITCHING);
    spice_session_abort_migration(session);
    EXPECT_TRUE(LogCapture::contains("no migration in progress"));
    EXPECT_FALSE(LogCapture::contains("migration: abort"));
    EXPECT_EQ(migrationState(session), SPICE_SESSION_MIGRATION_SWITCHING);
}

TEST_F(MigrationUnit, NothingWaitsForTheMainInitOutsideASemiSeamlessEnd)
{
    EXPECT_FALSE(spice_session_migrate_after_main_init(session));
}

// Starting to migrate names the destination; an abort then names the source
// again, so that whatever connects later reaches the server the channels
// are on.
TEST_F(MigrationUnit, AbortAfterTheStartNamesTheSourceAgain)
{
    g_object_set(session, "host", "source.example", "port", "5900", "tls-port", "5901", nullptr);
    SpiceSession *target = spice_session_new_from_session(session);
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(spice_session_set_migration_session(session, target));

    // refused before the destination is connecting
    spice_session_start_migrating(session, FALSE);
    EXPECT_TRUE(LogCapture::contains("m->migration_state == SPICE_SESSION_MIGRATION_CONNECTING"));
    EXPECT_EQ(migrationState(session), SPICE_SESSION_MIGRATION_NONE);

    spice_session_set_migration_state(target, SPICE_SESSION_MIGRATION_CONNECTING);
    g_object_set(target, "host", "destination.example", nullptr);
    spice_session_set_port(target, 6000, FALSE);
    spice_session_set_port(target, 0, TRUE);
    spice_session_start_migrating(session, TRUE);
    EXPECT_EQ(migrationState(session), SPICE_SESSION_MIGRATION_MIGRATING);
    EXPECT_EQ(stringProperty(session, "host"), "destination.example");
    EXPECT_EQ(stringProperty(session, "port"), "6000");
    EXPECT_EQ(stringProperty(session, "tls-port"), "<none>");
    EXPECT_EQ(stringProperty(session, "uri"), "spice://destination.example:6000");

    spice_session_abort_migration(session);
    EXPECT_TRUE(LogCapture::contains("migration: abort"));
    EXPECT_EQ(migrationState(session), SPICE_SESSION_MIGRATION_NONE);
    EXPECT_EQ(spice_session_get_migration_session(session), nullptr);
    EXPECT_EQ(stringProperty(session, "host"), "source.example");
    EXPECT_EQ(stringProperty(session, "port"), "5900");
    EXPECT_EQ(stringProperty(session, "tls-port"), "5901");
}

TEST_F(MigrationUnit, OperationsWithoutADestinationAreRefused)
{
    SpiceChannel *channel = spice_channel_new(session, SPICE_CHANNEL_DISPLAY, 0);
    ASSERT_NE(channel, nullptr);
    spice_session_start_migrating(session, FALSE);
    EXPECT_TRUE(LogCapture::contains("s->migration != NULL"));
    LogCapture::clear();
    spice_session_channel_migrate(session, channel);
    EXPECT_TRUE(LogCapture::contains("s->migration != NULL"));
    LogCapture::clear();
    spice_session_migrate_end(session);
    EXPECT_TRUE(LogCapture::contains("s->migration != NULL"));
    EXPECT_EQ(migrationState(session), SPICE_SESSION_MIGRATION_NONE);
    spice_session_channel_destroy(session, channel);
}

} // namespace
