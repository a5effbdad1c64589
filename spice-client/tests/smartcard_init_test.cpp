// The card emulator's start-up once per process, when it fails: a start
// cancelled before the emulator ran does not count, a failed start counts,
// and a channel whose start failed says why and announces nothing. (A
// program of its own: the emulator starts once per process.)
#include <gtest/gtest.h>

#include "session_support.h"

extern "C" {
#include "spice-session-priv.h"
#include "spice-channel-priv.h"
#include "spice-channel-replay.h"
#include "spice-option.h"
#include "channel-smartcard.h"
#include "smartcard-manager-priv.h"
}

#include <string>

using namespace session_test;

namespace {

struct InitResult {
    bool done = false;
    bool ok = false;
    GError *error = nullptr;
    ~InitResult() { g_clear_error(&error); }
};

void initDone(GObject *source, GAsyncResult *res, gpointer user)
{
    auto *r = static_cast<InitResult *>(user);
    r->ok = spice_smartcard_manager_init_finish(SPICE_SESSION(source), res, &r->error);
    r->done = true;
}

SpiceSession *sessionWith(const char *db, std::vector<const char *> certs)
{
    SpiceSession *s = newCapturedSession();
    certs.push_back(nullptr);
    g_object_set(s, "enable-smartcard", TRUE, "smartcard-db", db, "smartcard-certificates", certs.data(), nullptr);
    return s;
}

TEST(SmartcardInit, StartsOnceAndAFailedStartStaysFailed)
{
    // 0. before any start the manager has no readers and no software reader
    LogCapture::install();
    SpiceSmartcardManager *manager = spice_smartcard_manager_get();
    EXPECT_EQ(spice_smartcard_manager_get_readers(manager), nullptr);
    LogCapture::clear();
    EXPECT_FALSE(spice_smartcard_manager_insert_card(manager));
    EXPECT_FALSE(spice_smartcard_manager_remove_card(manager));
    EXPECT_EQ(LogCapture::count("manager->priv->software_reader != NULL"), 2);

    // 1. cancelled before the emulator ran: a cancellation error, and the
    //    emulator is still to be started
    SpiceSession *session = sessionWith("sql:/nonexistent-kstv-db", {"one", "two", "three"});
    GCancellable *cancellable = g_cancellable_new();
    g_cancellable_cancel(cancellable);
    InitResult cancelled;
    spice_smartcard_manager_init_async(session, cancellable, initDone, &cancelled);
    ASSERT_TRUE(runLoopUntil([&] { return cancelled.done; }));
    EXPECT_FALSE(cancelled.ok);
    EXPECT_TRUE(g_error_matches(cancelled.error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
    EXPECT_TRUE(LogCapture::contains("smartcard_manager_init"));
    EXPECT_FALSE(LogCapture::contains("vcard_emul_init"));
    g_object_unref(cancellable);
    g_object_unref(session);

    // 2. a channel whose start fails: the error in the log, nothing announced
    session = sessionWith(nullptr, {"one", "two,three", "four"});
    SpiceChannel *channel = SPICE_CHANNEL(g_object_new(SPICE_TYPE_SMARTCARD_CHANNEL, "spice-session", session,
                                                       "channel-type", SPICE_CHANNEL_SMARTCARD, "channel-id", 0,
                                                       nullptr));
    spice_channel_replay_prepare(channel, FALSE, nullptr, 0);
    LogCapture::clear();
    spice_channel_up(channel);
    ASSERT_TRUE(runLoopUntil([] { return LogCapture::contains("smartcard_manager_finish"); }));
    EXPECT_TRUE(LogCapture::contains("smartcard_manager_init end: 0"));
    EXPECT_TRUE(LogCapture::contains("WARNING [GOrva] The smart-card certificate name \"two,three\" cannot be used"));
    GPtrArray *sent = spice_channel_replay_take_sent(channel);
    EXPECT_EQ(sent->len, 0u);
    g_ptr_array_unref(sent);
    spice_channel_destroy(channel);
    g_object_unref(session);

    // 3. a later start finds it done, even though it failed, and says so
    //    without running it again
    session = sessionWith(nullptr, {"a", "b", "c"});
    LogCapture::clear();
    InitResult again;
    spice_smartcard_manager_init_async(session, nullptr, initDone, &again);
    ASSERT_TRUE(runLoopUntil([&] { return again.done; }));
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.error, nullptr);
    EXPECT_FALSE(LogCapture::contains("smartcard_manager_init"));
    g_object_unref(session);
}

} // namespace
