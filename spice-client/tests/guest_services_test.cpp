// The main channel's Orva guest services (time, time zone, keyboard layout,
// login sessions, shared-folder status) against the scripted SPICE server,
// which plays an Orva guest agent.
#include <gtest/gtest.h>

#include "session_support.h"

extern "C" {
#include "spice-session-priv.h"
#include "spice-channel-priv.h"
#include "channel-main.h"
#include "orva-types.h"
}

#include <string>
#include <vector>

using namespace session_test;

namespace {

struct Seen {
    std::vector<std::string> events;
    SpiceChannel *main = nullptr;
};

void addValue(Seen *s, const char *what, int v) { s->events.push_back(std::string(what) + ":" + std::to_string(v)); }

std::string tzText(OrvaTimezone *tz)
{
    const char *abbr = orva_timezone_get_abbreviation(tz), *name = orva_timezone_get_tzname(tz);
    return std::to_string(orva_timezone_get_transition(tz)) + "/" + (abbr ? abbr : "-") + "/" +
           (name ? name : "-") + "/" + std::to_string(orva_timezone_get_gmtoff(tz)) + "/" +
           std::to_string(orva_timezone_get_dst(tz)) + "/" + std::to_string(orva_timezone_get_timestamp(tz));
}

void onChannelNew(SpiceSession *, SpiceChannel *channel, Seen *s)
{
    if (!SPICE_IS_MAIN_CHANNEL(channel))
        return;
    s->main = channel;
    g_signal_connect(channel, "main-response-time", G_CALLBACK(+[](SpiceChannel *, int v, Seen *s) { addValue(s, "time", v); }), s);
    g_signal_connect(channel, "main-setup-time", G_CALLBACK(+[](SpiceChannel *, int v, Seen *s) { addValue(s, "settime", v); }), s);
    g_signal_connect(channel, "main-setup-time-fail", G_CALLBACK(+[](SpiceChannel *, int v, Seen *s) { addValue(s, "settimefail", v); }), s);
    g_signal_connect(channel, "main-setup-timezone-fail", G_CALLBACK(+[](SpiceChannel *, int v, Seen *s) { addValue(s, "settzfail", v); }), s);
    g_signal_connect(channel, "main-response-keyboard-layout", G_CALLBACK(+[](SpiceChannel *, int v, Seen *s) { addValue(s, "layout", v); }), s);
    g_signal_connect(channel, "main-sharing-dir-enable-status", G_CALLBACK(+[](SpiceChannel *, guint v, Seen *s) { addValue(s, "share", (int)v); }), s);
    g_signal_connect(channel, "main-response-timezone", G_CALLBACK(+[](SpiceChannel *, GObject *o, Seen *s) {
        s->events.push_back("tz:" + tzText(ORVA_TIMEZONE(o)));
    }), s);
    g_signal_connect(channel, "main-setup-timezone", G_CALLBACK(+[](SpiceChannel *, GObject *o, Seen *s) {
        s->events.push_back("settz:" + tzText(ORVA_TIMEZONE(o)));
    }), s);
    g_signal_connect(channel, "main-change-keyboard-layout", G_CALLBACK(+[](SpiceChannel *, GObject *o, Seen *s) {
        const char *c = orva_keyboard_layout_get_country(ORVA_KEYBOARD_LAYOUT(o));
        const char *n = orva_keyboard_layout_get_name(ORVA_KEYBOARD_LAYOUT(o));
        s->events.push_back(std::string("kbd:") + (c ? c : "-") + "/" + (n ? n : "-"));
    }), s);
    g_signal_connect(channel, "main-login-session", G_CALLBACK(+[](SpiceChannel *, GObject *o, Seen *s) {
        OrvaLoginSession *l = ORVA_LOGIN_SESSION(o);
        const char *n = orva_login_session_get_name(l);
        s->events.push_back("login:" + std::to_string(orva_login_session_get_event_type(l)) + "/" +
                            std::to_string(orva_login_session_get_class_known(l)) + "/" +
                            std::to_string(orva_login_session_get_is_user(l)) + "/" + (n ? n : "-"));
    }), s);
}

int countIn(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        n++;
    return n;
}

class GuestServices : public ::testing::Test {
protected:
    void SetUp() override
    {
        session = newCapturedSession();
        g_signal_connect(session, "channel-new", G_CALLBACK(onChannelNew), &seen);
    }
    void TearDown() override { disconnectAndUnref(session); }
    void start(ScriptedServer &server)
    {
        ASSERT_TRUE(server.ok());
        g_object_set(session, "host", "127.0.0.1", "port", std::to_string(server.port()).c_str(), nullptr);
        ASSERT_TRUE(spice_session_connect(session));
        ASSERT_TRUE(runLoopUntil([&] {
            return seen.main != nullptr && spice_main_channel_agent_test_capability(SPICE_MAIN_CHANNEL(seen.main), 19);
        })) << server.log();
    }
    bool waitReport(ScriptedServer &server, const std::string &needle)
    {
        return runLoopUntil([&] { return countIn(server.report(), needle) >= 1; });
    }
    SpiceMainChannel *main() { return SPICE_MAIN_CHANNEL(seen.main); }
    SpiceSession *session = nullptr;
    Seen seen;
};

TEST_F(GuestServices, AgentRepliesBecomeSignals)
{
    ScriptedServer server("orva-services", {"--orva", "--linger", "8"});
    start(server);
    ASSERT_TRUE(runLoopUntil([&] { return seen.events.size() >= 12; })) << server.log();
    runLoopFor(std::chrono::milliseconds(100));
    const std::vector<std::string> expected = {
        "time:1234",
        "settime:1",
        "settimefail:7",
        "tz:1700000000/CEST/Europe/Berlin/3600/1/0",
        "tz:0/-/-/0/0/0",                           // transition -1, no texts: defaults
        "settz:1700000000/CEST/Europe/Berlin/3600/1/100",
        "settz:0/-/-/0/0/5",                        // no record: only the timestamp
        "settzfail:9",
        "layout:2",
        "kbd:US/de-DE",
        "login:4/1/1/alice",                        // byte 1 is "removed"
        "login:0/0/0/-",                            // unknown event byte: unset
        "share:1",
    };
    EXPECT_EQ(seen.events, expected);
    // texts running past their payloads and a short value are refused
    EXPECT_TRUE(LogCapture::contains("time-zone response of 16 bytes does not hold its record"));
    EXPECT_TRUE(LogCapture::contains("keyboard layout indication: texts run past its 7 bytes"));
    EXPECT_TRUE(LogCapture::contains("agent message 21 (time-get rsp) of 1 bytes is too short"));
}

TEST_F(GuestServices, RequestsReachTheAgent)
{
    ScriptedServer server("orva-services", {"--orva", "--linger", "8"});
    start(server);
    EXPECT_TRUE(spice_main_channel_request_time(main()));
    EXPECT_TRUE(waitReport(server, "\"type\": 20, \"size\": 0, \"payload\": \"\""));
    EXPECT_TRUE(spice_main_channel_request_setup_time(main(), 0x01020304));
    EXPECT_TRUE(waitReport(server, "\"type\": 22, \"size\": 4, \"payload\": \"04030201\""));
    EXPECT_TRUE(spice_main_channel_request_timezone_info(main(), 0x10));
    EXPECT_TRUE(waitReport(server, "\"type\": 25, \"size\": 4, \"payload\": \"10000000\""));
    EXPECT_TRUE(spice_main_channel_request_setup_timezone(main(), "Europe/Berlin"));
    EXPECT_TRUE(waitReport(server, "\"type\": 27, \"size\": 15, \"payload\": \"000d4575726f70652f4265726c696e\""));
    EXPECT_TRUE(spice_main_channel_switch_keyboard_layout(main(), "US", nullptr));
    EXPECT_TRUE(waitReport(server, "\"type\": 30, \"size\": 5, \"payload\": \"0002005553\""));
    EXPECT_TRUE(spice_main_channel_switch_keyboard_layout(main(), "", "de"));
    EXPECT_TRUE(waitReport(server, "\"type\": 30, \"size\": 5, \"payload\": \"0000026465\""));

    // texts the one-byte lengths cannot carry, and empty texts, are refused
    std::string longName(256, 'x');
    EXPECT_FALSE(spice_main_channel_request_setup_timezone(main(), longName.c_str()));
    g_test_expect_message("GOrva", G_LOG_LEVEL_CRITICAL, "*tzname && tzname[0]*");
    EXPECT_FALSE(spice_main_channel_request_setup_timezone(main(), ""));
    g_test_expect_message("GOrva", G_LOG_LEVEL_CRITICAL, "*(country && country[0]) || (layout && layout[0])*");
    EXPECT_FALSE(spice_main_channel_switch_keyboard_layout(main(), nullptr, ""));
    g_test_assert_expected_messages();

    // shared-folder status: text at position 12, none without text
    spice_set_sharing_dir_status(main(), 1, "abcdefgh", 8);
    EXPECT_TRUE(waitReport(server, "\"type\": 113, \"size\": 20, \"body\": \"01000000080000000c0000006162636465666768\""));
    spice_set_sharing_dir_status(main(), 2, nullptr, 0);
    EXPECT_TRUE(waitReport(server, "\"type\": 113, \"size\": 12, \"body\": \"020000000000000000000000\""));
}

TEST_F(GuestServices, WithoutCapabilityOrOrvaNothingIsSent)
{
    ScriptedServer server("agent", {"--linger", "8"});
    ASSERT_TRUE(server.ok());
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(server.port()).c_str(), nullptr);
    ASSERT_TRUE(spice_session_connect(session));
    ASSERT_TRUE(runLoopUntil([&] {
        return seen.main != nullptr && spice_main_channel_agent_test_capability(main(), 1);
    }));
    EXPECT_FALSE(spice_main_channel_request_time(main()));
    EXPECT_FALSE(spice_main_channel_request_timezone_info(main(), 1));
    EXPECT_FALSE(spice_main_channel_switch_keyboard_layout(main(), "US", "us"));
    spice_set_sharing_dir_status(main(), 1, "x", 1);
    EXPECT_TRUE(LogCapture::contains("spice_set_sharing_dir_status ignored, because it's not a ORVA server"));
    runLoopFor(std::chrono::milliseconds(300));
    const std::string report = server.report();
    for (const char *t : {"\"type\": 20,", "\"type\": 25,", "\"type\": 30,", "\"type\": 113,"})
        EXPECT_EQ(countIn(report, t), 0) << t;
}

TEST_F(GuestServices, StatusFromANonOrvaServerIsIgnored)
{
    ScriptedServer server("orva-services", {"--linger", "8"});
    start(server);
    ASSERT_TRUE(runLoopUntil([&] { return LogCapture::contains("ORVA_MSG_MAIN_WEBDAV_STATUS ignored"); }));
    for (const std::string &e : seen.events)
        EXPECT_EQ(e.rfind("share:", 0), std::string::npos) << e;
}

} // namespace
