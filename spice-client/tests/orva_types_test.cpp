// Orva value types: setters notify, the TPM signals return the first handler's
// result, and the process-wide channel priorities table.
#include <gtest/gtest.h>

extern "C" {
#include "orva-types-priv.h"
}

namespace {


TEST(OrvaTimezone, SettersStoreAndNotify)
{
    OrvaTimezone *tz = ORVA_TIMEZONE(g_object_new(ORVA_TYPE_TIMEZONE, nullptr));
    EXPECT_EQ(tz->tzname, nullptr);
    EXPECT_EQ(tz->dst, 0);  // fields start at zero whatever the parameter default says
    int notified = 0;
    g_signal_connect_swapped(tz, "notify::tzname", G_CALLBACK(+[](int *c) { ++*c; }), &notified);
    orva_timezone_set_tzname(tz, "Europe/Moscow");
    EXPECT_STREQ(orva_timezone_get_tzname(tz), "Europe/Moscow");
    orva_timezone_set_tzname(tz, nullptr);
    EXPECT_EQ(orva_timezone_get_tzname(tz), nullptr);
    EXPECT_EQ(notified, 2);
    orva_timezone_set_gmtoff(tz, 10800);
    orva_timezone_set_dst(tz, 1);
    int gmtoff = 0, dst = 0;
    g_object_get(tz, "gmtoff", &gmtoff, "dst", &dst, nullptr);
    EXPECT_EQ(gmtoff, 10800);
    EXPECT_EQ(dst, 1);
    g_object_unref(tz);
}

TEST(OrvaLoginSession, ReadOnlyPropertiesChangeThroughSetters)
{
    OrvaLoginSession *ls = ORVA_LOGIN_SESSION(g_object_new(ORVA_TYPE_LOGIN_SESSION, nullptr));
    orva_login_session_set_name(ls, "user1");
    orva_login_session_set_event_type(ls, ORVA_LOGIN_SESSION_EVENT_LOCK);
    orva_login_session_set_is_user(ls, TRUE);
    gint ev = 0;
    gchar *name = nullptr;
    g_object_get(ls, "event-type", &ev, "name", &name, nullptr);
    EXPECT_EQ(ev, ORVA_LOGIN_SESSION_EVENT_LOCK);
    EXPECT_STREQ(name, "user1");
    g_free(name);
    GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(ls), "name");
    EXPECT_FALSE(pspec->flags & G_PARAM_WRITABLE);
    GEnumClass *ec = G_ENUM_CLASS(g_type_class_ref(ORVA_TYPE_LOGIN_SESSION_EVENT));
    EXPECT_EQ(g_enum_get_value_by_nick(ec, "removed")->value, 4);
    g_type_class_unref(ec);
    g_object_unref(ls);
}

TEST(OrvaKeyboardLayout, Accessors)
{
    OrvaKeyboardLayout *kl = ORVA_KEYBOARD_LAYOUT(g_object_new(ORVA_TYPE_KEYBOARD_LAYOUT, nullptr));
    orva_keyboard_layout_set_country(kl, "RU");
    orva_keyboard_layout_set_name(kl, "Russian");
    EXPECT_STREQ(orva_keyboard_layout_get_country(kl), "RU");
    EXPECT_STREQ(orva_keyboard_layout_get_name(kl), "Russian");
    g_object_unref(kl);
}

struct TpmCase {
    int result;
    unsigned expected;
};

class OrvaTpmStep : public ::testing::TestWithParam<TpmCase> {};

TEST_P(OrvaTpmStep, ReturnsFirstHandlerResultAndOutput)
{
    static int handlerResult;
    handlerResult = GetParam().result;
    OrvaTPMAuth *auth = orva_tpm_auth_new();
    EXPECT_FALSE(orva_tpm_auth_get_ready(auth));
    GCallback step = G_CALLBACK(+[](OrvaTPMAuth *, GObject *, GBytes *in, GByteArray *out, gpointer) -> int {
        gsize n = 0;
        const guint8 *d = (const guint8 *)g_bytes_get_data(in, &n);
        for (gsize i = 0; i < n; i++) {
            guint8 b = d[i] ^ 0xff;
            g_byte_array_append(out, &b, 1);
        }
        return handlerResult;
    });
    g_signal_connect(auth, "step", step, nullptr);
    // A second handler never decides the result.
    g_signal_connect(auth, "step", G_CALLBACK(+[](OrvaTPMAuth *, GObject *, GBytes *, GByteArray *, gpointer) -> int {
        return 99;
    }), nullptr);
    const guint8 in[] = {0x01, 0x02};
    const guint8 *out = nullptr;
    gsize outLen = 0;
    guint r = orva_tpm_auth_step(nullptr, auth, in, sizeof in, &out, &outLen);
    EXPECT_EQ(r, GetParam().expected);
    ASSERT_EQ(outLen, 2u);
    EXPECT_EQ(out[0], 0xfe);
    EXPECT_EQ(out[1], 0xfd);
    orva_tpm_auth_clear(auth);
    EXPECT_EQ(auth->output->len, 0u);
    orva_tpm_auth_destroy(&auth);
    EXPECT_EQ(auth, nullptr);
    orva_tpm_auth_destroy(&auth);  // already cleared: nothing
}

INSTANTIATE_TEST_SUITE_P(Results, OrvaTpmStep, ::testing::Values(
    TpmCase{0, 0u}, TpmCase{1, 1u}, TpmCase{2, 2u}, TpmCase{-1, 0xffffffffu}));

TEST(OrvaChannelPriorities, TableDefaultsAndUpdates)
{
    orva_channels_priority_reset();
    for (int t = 0; t <= 12; t++)
        EXPECT_EQ(orva_channels_priority_get_dscp(t), (t == 5 || t == 6) ? 46 : 255) << t;
    EXPECT_EQ(orva_channels_priority_get_dscp(13), -1);
    EXPECT_EQ(orva_channels_priority_get_dscp(-1), -1);
    EXPECT_EQ(orva_channels_priority_get_priority(-1), 255);
    EXPECT_EQ(orva_channels_priority_get(13), nullptr);
    EXPECT_EQ(orva_channels_priority_get(0), nullptr);

    GObject *cfg = G_OBJECT(g_object_new(ORVA_TYPE_CHANNEL_PRIORITIES_CONFIG,
                                         "channel-type", 3, "orva-priority", 7, nullptr));
    orva_channels_priority_set(ORVA_CHANNEL_PRIORITIES_CONFIG(cfg));
    EXPECT_EQ(orva_channels_priority_get_priority(3), 7);
    EXPECT_EQ(orva_channels_priority_get_dscp(3), 255);
    g_object_set(cfg, "dscp", 34, "orva-priority", 255, nullptr);
    orva_channels_priority_set(ORVA_CHANNEL_PRIORITIES_CONFIG(cfg));
    EXPECT_EQ(orva_channels_priority_get_priority(3), 7);
    EXPECT_EQ(orva_channels_priority_get_dscp(3), 34);
    g_object_unref(cfg);
    orva_channels_priority_set(nullptr);

    OrvaChannelPrioritiesConfig *got = orva_channels_priority_get(3);
    int type = 0, prio = 0, dscp = 0;
    g_object_get(got, "channel-type", &type, "orva-priority", &prio, "dscp", &dscp, nullptr);
    EXPECT_EQ(type, 3);
    EXPECT_EQ(prio, 7);
    EXPECT_EQ(dscp, 34);
    g_object_unref(got);
    orva_channels_priority_reset();
}

} // namespace
