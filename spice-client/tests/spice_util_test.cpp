// Library utilities, enum/flag GTypes, the common code's log entry and the
// catalogue binding done at load time.
#include <gtest/gtest.h>

#include <libintl.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "log.h"
#include "spice-client-init.h"
#include "spice-glib-enums.h"
#include "spice-util.h"

namespace {

// Each environment case runs in its own process: the debug flag is read once.
TEST(UtilDebugDeathTest, EnablingDebugExtendsMessagesDebug)
{
    struct Row { const char *before; const char *after; };
    for (Row r : std::vector<Row>{{nullptr, "GOrva"}, {"Foo", "Foo GOrva"}, {"all", "all"}, {"x GOrva y", "x GOrva y"}}) {
        EXPECT_EXIT(
            {
                unsetenv("SPICE_DEBUG");
                if (r.before)
                    setenv("G_MESSAGES_DEBUG", r.before, 1);
                else
                    unsetenv("G_MESSAGES_DEBUG");
                spice_util_set_debug(TRUE);
                const char *now = getenv("G_MESSAGES_DEBUG");
                exit(now && std::string(now) == r.after && spice_util_get_debug() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << (r.before ? r.before : "(unset)");
    }
}

TEST(UtilDebugDeathTest, SpiceDebugSetEvenEmptyTurnsDebugOn)
{
    EXPECT_EXIT(
        {
            setenv("SPICE_DEBUG", "", 1);
            exit(spice_util_get_debug() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            unsetenv("SPICE_DEBUG");
            setenv("G_MESSAGES_DEBUG", "keep", 1);
            gboolean on = spice_util_get_debug();
            spice_util_set_debug(FALSE);
            exit(!on && std::string(getenv("G_MESSAGES_DEBUG")) == "keep" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Util, VersionUuidAndSmallHelpers)
{
    EXPECT_STREQ(spice_util_get_version_string(), "7.0.10");
    guint8 uuid[16];
    memset(uuid, 0xab, sizeof(uuid));
    gchar *s = spice_uuid_to_string(uuid);
    EXPECT_STREQ(s, "abababab-abab-abab-abab-abababababab");
    g_free(s);
    const guint8 seq[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    s = spice_uuid_to_string(seq);
    EXPECT_STREQ(s, "00010203-0405-0607-0809-0a0b0c0d0e0f");
    g_free(s);

    const gchar *strv[] = {"a", "bc", nullptr};
    EXPECT_TRUE(spice_strv_contains((GStrv)strv, "bc"));
    EXPECT_FALSE(spice_strv_contains((GStrv)strv, "b"));
    EXPECT_FALSE(spice_strv_contains(nullptr, "a"));
    EXPECT_STREQ(spice_yes_no(TRUE), "yes");
    EXPECT_STREQ(spice_yes_no(FALSE), "no");
    EXPECT_STREQ(spice_audio_data_mode_to_string(0), "invalid");
    EXPECT_STREQ(spice_audio_data_mode_to_string(3), "opus");
    EXPECT_STREQ(spice_audio_data_mode_to_string(4), "unknown audio codec");
    EXPECT_STREQ(spice_audio_data_mode_to_string(-1), "unknown audio codec");
}

TEST(Util, Scancodes)
{
    struct Row { guint in; gboolean release; guint32 out; };
    for (Row r : std::vector<Row>{{0x1d, FALSE, 0x1d}, {0x1d, TRUE, 0x9d}, {0x11d, FALSE, 0x1de0},
                                  {0x11d, TRUE, 0x9de0}, {0x9d, FALSE, 0x1d}, {0x21d, FALSE, 0x1de1}}) {
        EXPECT_EQ(spice_make_scancode(r.in, r.release), r.out) << std::hex << r.in;
    }
}

std::vector<guint8> highlight(unsigned w, unsigned h, const std::vector<guint8> &andMask,
                              const std::vector<guint8> &xorMask)
{
    std::vector<guint8> out(w * h * 4, 0x55);
    spice_mono_edge_highlight(w, h, andMask.data(), xorMask.data(), out.data());
    return out;
}

TEST(Util, MonoCursorEdgeHighlight)
{
    // 3x3, pure XOR, centre set: white centre, transparent border.
    auto o = highlight(3, 3, {0xff, 0xff, 0xff}, {0x00, 0x40, 0x00});
    EXPECT_EQ(o[(1 * 3 + 1) * 4 + 0], 0xff);
    EXPECT_EQ(o[(1 * 3 + 1) * 4 + 3], 0xff);
    for (unsigned i : {0u, 1u, 2u, 3u, 5u, 6u, 7u, 8u})
        EXPECT_EQ(o[i * 4 + 3], 0) << i;
    // 5x5 with the centre set: its eight neighbours turn opaque black.
    o = highlight(5, 5, {0xff, 0xff, 0xff, 0xff, 0xff}, {0, 0, 0x20, 0, 0});
    for (unsigned y = 0; y < 5; y++)
        for (unsigned x = 0; x < 5; x++) {
            const guint8 *px = &o[(y * 5 + x) * 4];
            bool centre = x == 2 && y == 2;
            bool ring = x >= 1 && x <= 3 && y >= 1 && y <= 3 && !centre;
            EXPECT_EQ(px[3], (centre || ring) ? 0xff : 0) << x << "," << y;
            EXPECT_EQ(px[0], centre ? 0xff : 0) << x << "," << y;
        }
    // Any cleared AND bit: no outline.
    o = highlight(5, 5, {0xff, 0xff, 0xff, 0xff, 0x7f}, {0, 0, 0x20, 0, 0});
    EXPECT_EQ(o[(1 * 5 + 1) * 4 + 3], 0);
    // Zero size writes nothing.
    std::vector<guint8> untouched(4, 0x55);
    spice_mono_edge_highlight(0, 3, untouched.data(), untouched.data(), untouched.data());
    EXPECT_EQ(untouched[0], 0x55);
}

int g_calls;
void onNotify(GObject *, GParamSpec *, gpointer) { g_calls++; }

TEST(Util, SignalConnectionEndsWithEitherObject)
{
    GObject *instance = (GObject *)g_object_new(G_TYPE_OBJECT, nullptr);
    GObject *observer = (GObject *)g_object_new(G_TYPE_OBJECT, nullptr);
    g_calls = 0;
    gulong id = spice_g_signal_connect_object(instance, "notify", G_CALLBACK(onNotify), observer,
                                              (GConnectFlags)(G_CONNECT_AFTER | G_CONNECT_SWAPPED));
    EXPECT_NE(id, 0u);
    g_signal_emit_by_name(instance, "notify", nullptr);
    EXPECT_EQ(g_calls, 1);
    g_object_unref(observer);  // disconnects
    g_signal_emit_by_name(instance, "notify", nullptr);
    EXPECT_EQ(g_calls, 1);
    g_object_unref(instance);

    // The instance going first frees the connection quietly.
    instance = (GObject *)g_object_new(G_TYPE_OBJECT, nullptr);
    observer = (GObject *)g_object_new(G_TYPE_OBJECT, nullptr);
    EXPECT_NE(spice_g_signal_connect_object(instance, "notify", G_CALLBACK(onNotify), observer, (GConnectFlags)0), 0u);
    g_object_unref(instance);
    g_object_unref(observer);
}

TEST(Util, SignalConnectionRefusesOtherFlags)
{
    GObject *a = (GObject *)g_object_new(G_TYPE_OBJECT, nullptr);
    g_test_expect_message("GOrva", G_LOG_LEVEL_CRITICAL, "*connect_flags*");
    EXPECT_EQ(spice_g_signal_connect_object(a, "notify", G_CALLBACK(onNotify), a, (GConnectFlags)4), 0u);
    g_test_assert_expected_messages();
    g_object_unref(a);
}

TEST(EnumTypes, NamesNicksAndKinds)
{
    EXPECT_TRUE(G_TYPE_IS_FLAGS(SPICE_TYPE_INPUTS_LOCK));
    EXPECT_TRUE(G_TYPE_IS_FLAGS(SPICE_TYPE_SESSION_VERIFY));
    EXPECT_TRUE(G_TYPE_IS_ENUM(SPICE_TYPE_CHANNEL_EVENT));
    EXPECT_TRUE(G_TYPE_IS_ENUM(SPICE_TYPE_CHANNEL_NETWORK_SECURITY));
    EXPECT_TRUE(G_TYPE_IS_ENUM(SPICE_TYPE_CHANNEL_TRANSPORT_STATUS));
    EXPECT_TRUE(G_TYPE_IS_ENUM(SPICE_TYPE_SESSION_MIGRATION));
    EXPECT_STREQ(g_type_name(SPICE_TYPE_CHANNEL_EVENT), "SpiceChannelEvent");
    EXPECT_STREQ(g_type_name(SPICE_TYPE_SESSION_MIGRATION), "SpiceSessionMigration");
    EXPECT_EQ(spice_channel_event_get_type(), spice_channel_event_get_type());

    GEnumClass *ev = (GEnumClass *)g_type_class_ref(SPICE_TYPE_CHANNEL_EVENT);
    EXPECT_EQ(g_enum_get_value_by_nick(ev, "error-io")->value, 24);
    for (int v = 14; v < 20; v++)
        EXPECT_EQ(g_enum_get_value(ev, v), nullptr) << v;
    EXPECT_STREQ(g_enum_get_value(ev, SPICE_CHANNEL_OPENED)->value_name, "SPICE_CHANNEL_OPENED");
    g_type_class_unref(ev);

    GEnumClass *ts = (GEnumClass *)g_type_class_ref(SPICE_TYPE_CHANNEL_TRANSPORT_STATUS);
    EXPECT_EQ(g_enum_get_value_by_nick(ts, "udp-probe")->value, 2);
    EXPECT_EQ(g_enum_get_value(ts, 3), nullptr);
    g_type_class_unref(ts);

    GEnumClass *ns = (GEnumClass *)g_type_class_ref(SPICE_TYPE_CHANNEL_NETWORK_SECURITY);
    EXPECT_EQ(g_enum_get_value_by_nick(ns, "tpm")->value, 8);
    g_type_class_unref(ns);

    GFlagsClass *lk = (GFlagsClass *)g_type_class_ref(SPICE_TYPE_INPUTS_LOCK);
    EXPECT_EQ(g_flags_get_value_by_nick(lk, "caps-lock")->value, 4u);
    g_type_class_unref(lk);
    GFlagsClass *vf = (GFlagsClass *)g_type_class_ref(SPICE_TYPE_SESSION_VERIFY);
    EXPECT_EQ(g_flags_get_value_by_nick(vf, "subject")->value, 4u);
    g_type_class_unref(vf);
}

struct Captured {
    std::vector<std::string> lines;
    std::vector<GLogLevelFlags> levels;
};

void capture(const gchar *, GLogLevelFlags level, const gchar *message, gpointer data)
{
    auto *c = (Captured *)data;
    c->lines.push_back(message);
    c->levels.push_back((GLogLevelFlags)(level & G_LOG_LEVEL_MASK));
}

TEST(CommonLog, PrefixesLocationAndFunctionAndKeepsPercent)
{
    Captured c;
    guint h = g_log_set_handler(SPICE_LOG_DOMAIN, (GLogLevelFlags)(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL),
                                capture, &c);
    spice_log(G_LOG_LEVEL_WARNING, "file.c:12", "fn", "value %d%%", 5);
    spice_log(G_LOG_LEVEL_INFO, nullptr, "fn", "no location");
    g_log_remove_handler(SPICE_LOG_DOMAIN, h);
    ASSERT_EQ(c.lines.size(), 2u);
    EXPECT_EQ(c.lines[0], "file.c:12:fn: value 5%");
    EXPECT_EQ(c.lines[1], "no location");
}

TEST(CommonLog, CriticalFromPeerDataLogsAndReturns)
{
    Captured c;
    guint h = g_log_set_handler(SPICE_LOG_DOMAIN, (GLogLevelFlags)(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL),
                                capture, &c);
    spice_critical("unsupported image type %d", 42);
    g_log_remove_handler(SPICE_LOG_DOMAIN, h);
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(c.levels[0], G_LOG_LEVEL_CRITICAL);
    EXPECT_NE(c.lines[0].find("unsupported image type 42"), std::string::npos);
}

TEST(CommonLogDeathTest, ErrorLevelEndsTheProcess)
{
    EXPECT_DEATH(spice_error("cannot go on"), "cannot go on");
    EXPECT_DEATH(spice_assert(1 + 1 == 3), "assertion");
}

TEST(LoadTime, CatalogueIsBoundBelowTheInstallationDirectory)
{
    const char *dir = bindtextdomain(SPICE_CLIENT_GETTEXT_PACKAGE, nullptr);
    ASSERT_NE(dir, nullptr);
    EXPECT_TRUE(g_str_has_suffix(dir, "/share/locale")) << dir;
    const char *codeset = bind_textdomain_codeset(SPICE_CLIENT_GETTEXT_PACKAGE, nullptr);
    ASSERT_NE(codeset, nullptr);
    EXPECT_STREQ(codeset, "UTF-8");
    // Without a catalogue texts stay English.
    EXPECT_STREQ(_("The agent is not connected"), "The agent is not connected");
}

} // namespace
