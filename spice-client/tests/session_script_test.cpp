// Link, authentication, common messages, guest agent and hostile input
// against the scripted SPICE server of tests/fixtures.
#include <gtest/gtest.h>

#include "session_support.h"

extern "C" {
#include "spice-session-priv.h"
#include "spice-channel-priv.h"
#include "channel-main.h"
#include "channel-main-priv.h"
#include "channel-port.h"
#include "qmp-port.h"
#include "orva-types-priv.h"
#include "spice-option.h"
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

using namespace session_test;

namespace {

struct Clip {
    std::vector<std::string> seen;  // "signal:selection:type:..." lines
    // When set, each request of selection 0 is answered with it, its first
    // four bytes the answer's number ("0000", "0001"...).
    std::string answer;
    int answers = 0;
};

struct Watch {
    std::vector<int> events;
    SpiceChannel *main = nullptr;
    std::string errorMessage;
    int errorCode = -1;
    int disconnectReason = -1, disconnectFlags = -1;
    Clip clip;
    bool tpmReady = true;
    int tpmNew = 0, tpmDestroy = 0;
};

void onEvent(SpiceChannel *channel, SpiceChannelEvent event, Watch *w)
{
    w->events.push_back(event);
    if (const GError *e = spice_channel_get_error(channel)) {
        w->errorMessage = e->message;
        w->errorCode = e->code;
    }
}

gint tpmStart(OrvaTPMAuth *, GObject *, GByteArray *out, gpointer)
{
    g_byte_array_append(out, (const guint8 *)"start", 5);
    return 1;
}

gint tpmStep(OrvaTPMAuth *, GObject *, GBytes *in, GByteArray *out, gpointer)
{
    gsize n = 0;
    const guint8 *d = (const guint8 *)g_bytes_get_data(in, &n);
    for (gsize i = 0; i < n; i++)
        g_byte_array_append(out, &d[n - 1 - i], 1);
    return 0;
}

void onTpmNew(SpiceChannel *, OrvaTPMAuth *auth, Watch *w)
{
    w->tpmNew++;
    if (!w->tpmReady)
        return;
    orva_tpm_auth_set_ready(auth, TRUE);
    g_signal_connect(auth, "start", G_CALLBACK(tpmStart), nullptr);
    g_signal_connect(auth, "step", G_CALLBACK(tpmStep), nullptr);
}

gboolean onSelGrab(SpiceMainChannel *, guint sel, guint32 *types, guint n, Watch *w)
{
    std::string s = "selgrab:" + std::to_string(sel);
    for (guint i = 0; i < n; i++)
        s += ":" + std::to_string(types[i]);
    w->clip.seen.push_back(s);
    return TRUE;
}
gboolean onGrab(SpiceMainChannel *, guint32 *types, guint n, Watch *w)
{
    w->clip.seen.push_back("grab:" + std::to_string(n));
    return TRUE;
}
gboolean onSelRequest(SpiceMainChannel *channel, guint sel, guint type, Watch *w)
{
    w->clip.seen.push_back("selrequest:" + std::to_string(sel) + ":" + std::to_string(type));
    if (sel == 0 && !w->clip.answer.empty()) {
        char number[5];
        snprintf(number, sizeof number, "%04d", w->clip.answers++ % 10000);
        w->clip.answer.replace(0, 4, number);
        spice_main_channel_clipboard_selection_notify(channel, 0, type, (const guchar *)w->clip.answer.data(),
                                                      w->clip.answer.size());
    }
    return TRUE;
}
gboolean onRequest(SpiceMainChannel *, guint type, Watch *w)
{
    w->clip.seen.push_back("request:" + std::to_string(type));
    return TRUE;
}
void onSelData(SpiceMainChannel *, guint sel, guint type, const guint8 *data, guint size, Watch *w)
{
    w->clip.seen.push_back("seldata:" + std::to_string(sel) + ":" + std::to_string(type) + ":" +
                           std::string((const char *)data, size));
}
void onData(SpiceMainChannel *, guint type, const guint8 *, guint, Watch *w)
{
    w->clip.seen.push_back("data:" + std::to_string(type));
}
void onSelRelease(SpiceMainChannel *, guint sel, Watch *w)
{
    w->clip.seen.push_back("selrelease:" + std::to_string(sel));
}
void onRelease(SpiceMainChannel *, Watch *w)
{
    w->clip.seen.push_back("release");
}

void onChannelNew(SpiceSession *, SpiceChannel *channel, Watch *w)
{
    if (!SPICE_IS_MAIN_CHANNEL(channel))
        return;
    w->main = channel;
    g_signal_connect(channel, "channel-event", G_CALLBACK(onEvent), w);
    g_signal_connect(channel, "tpm-auth-new", G_CALLBACK(onTpmNew), w);
    g_signal_connect_swapped(channel, "tpm-auth-destroy", G_CALLBACK(+[](Watch *w) { w->tpmDestroy++; }), w);
    g_signal_connect(channel, "disconnect-reason", G_CALLBACK(+[](SpiceChannel *, int r, int f, Watch *w) {
        w->disconnectReason = r;
        w->disconnectFlags = f;
    }), w);
    g_signal_connect(channel, "main-clipboard-selection-grab", G_CALLBACK(onSelGrab), w);
    g_signal_connect(channel, "main-clipboard-grab", G_CALLBACK(onGrab), w);
    g_signal_connect(channel, "main-clipboard-selection-request", G_CALLBACK(onSelRequest), w);
    g_signal_connect(channel, "main-clipboard-request", G_CALLBACK(onRequest), w);
    g_signal_connect(channel, "main-clipboard-selection", G_CALLBACK(onSelData), w);
    g_signal_connect(channel, "main-clipboard", G_CALLBACK(onData), w);
    g_signal_connect(channel, "main-clipboard-selection-release", G_CALLBACK(onSelRelease), w);
    g_signal_connect(channel, "main-clipboard-release", G_CALLBACK(onRelease), w);
}

bool has(const Watch &w, int event)
{
    for (int e : w.events)
        if (e == event)
            return true;
    return false;
}

bool ended(const Watch &w)
{
    for (int e : w.events)
        if (e == SPICE_CHANNEL_CLOSED || e >= SPICE_CHANNEL_ERROR_CONNECT)
            return true;
    return false;
}

int countIn(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        n++;
    return n;
}

class SessionScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        session = newCapturedSession();
        g_signal_connect(session, "channel-new", G_CALLBACK(onChannelNew), &w);
    }
    void TearDown() override
    {
        disconnectAndUnref(session);
    }
    void start(ScriptedServer &server, const char *password = "")
    {
        ASSERT_TRUE(server.ok());
        g_object_set(session, "host", "127.0.0.1", "port", std::to_string(server.port()).c_str(),
                     "password", password, nullptr);
        ASSERT_TRUE(spice_session_connect(session));
    }
    // Connects over TLS to `server` (started with --tls-dir pki), trusting the test CA.
    void startTls(ScriptedServer &server, const testkit::TempDir &pki)
    {
        ASSERT_TRUE(server.ok());
        g_object_set(session, "host", "localhost", "tls-port", std::to_string(server.port()).c_str(),
                     "ca-file", pki.file("ca-cert.pem").c_str(), nullptr);
        ASSERT_TRUE(spice_session_connect(session));
    }
    bool waitOpenedOrEnded()
    {
        return runLoopUntil([&] { return has(w, SPICE_CHANNEL_OPENED) || ended(w); }, std::chrono::seconds(10));
    }
    bool waitReport(ScriptedServer &server, const std::string &needle, int count = 1,
                    std::chrono::milliseconds bound = std::chrono::seconds(10))
    {
        return runLoopUntil([&] { return countIn(server.report(), needle) >= count; }, bound);
    }
    SpiceSession *session = nullptr;
    Watch w;
};

// The scripted server is waited for until it is ready, however long its
// start takes on a loaded machine (it went past 20 s at a load of 57), and a
// server that failed to start is told at once, with what it logged.
TEST(ScriptedServerStart, ASlowStartIsWaitedForAndAFailedOneIsToldWithItsLog)
{
    {
        ScriptedServer slow("plain", {"--start-delay", "25"});
        ASSERT_TRUE(slow.ok());
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(slow.port()));
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << "port " << slow.port();
        close(fd);
    }
    {
        ScriptedServer failed("plain", {"--tls-dir", "/nonexistent"});
        const ::testing::AssertionResult started = failed.ok();
        EXPECT_FALSE(started);
        const std::string message = started.message();
        EXPECT_NE(message.find("ended before it was ready"), std::string::npos) << message;
        EXPECT_NE(message.find("FileNotFoundError"), std::string::npos) << message;
    }
}

TEST_F(SessionScript, CommonMessagesAndOrvaExtension)
{
    ScriptedServer server("common", {"--orva", "--password", "pw"});
    start(server, "pw");
    ASSERT_TRUE(waitOpenedOrEnded());
    ASSERT_TRUE(has(w, SPICE_CHANNEL_OPENED)) << server.log();

    // the client announced its common caps: auth selection, mini header, SASL, Orva bits
    ASSERT_TRUE(waitReport(server, "\"event\": \"link\""));
    EXPECT_NE(server.report().find("\"common_caps\": [2147485085]"), std::string::npos) << server.report();
    EXPECT_NE(server.report().find("\"password\": \"pw\""), std::string::npos);

    // pong echoes id 42, ack sync carries generation 7, attach channels and mouse mode request follow
    EXPECT_TRUE(waitReport(server, "\"type\": 3, \"size\": 12, \"body\": \"2a00000015cd5b0700000000\""));
    EXPECT_TRUE(waitReport(server, "\"type\": 1, \"size\": 4, \"body\": \"07000000\""));
    EXPECT_TRUE(waitReport(server, "\"type\": 104, \"size\": 0"));
    EXPECT_TRUE(waitReport(server, "\"type\": 105, \"size\": 2, \"body\": \"0200\""));
    // window 2: one acknowledgement after two more messages
    EXPECT_TRUE(waitReport(server, "\"type\": 2, \"size\": 0"));

    ASSERT_TRUE(runLoopUntil([&] { return w.disconnectReason != -1; }));
    EXPECT_EQ(w.disconnectReason, 3);
    EXPECT_EQ(w.disconnectFlags, 0x81);
    guint latency = 0, roundtrip = 1, bitrate = 0;
    g_object_get(w.main, "tcp-latency", &latency, "tcp-roundtrip", &roundtrip, "tcp-bitrate", &bitrate, nullptr);
    EXPECT_EQ(latency, 11u);
    EXPECT_EQ(roundtrip, 0u);  // flag bit 1 not set: unchanged
    EXPECT_EQ(bitrate, 33u);
    gboolean orva = FALSE;
    g_object_get(session, "orva-extension", &orva, nullptr);
    EXPECT_TRUE(orva);
    EXPECT_TRUE(LogCapture::contains("received remote bandwidth, session: 2.00 kb/sec, server's: 4.00 kb/sec"));
    EXPECT_TRUE(LogCapture::contains("?!!! #9: hello"));
    EXPECT_EQ(spice_session_get_connection_id(session), 0x1234);
    EXPECT_EQ(LogCapture::count("failed to parse"), 0);
}

// Only honoured main capabilities are announced, and an Orva server that
// announces channel priorities gets message 116 right after 104.
struct PriorityCase {
    const char *name;
    std::vector<std::string> args;
    bool sent;
    const char *message;
    const char *level;  // the message's level, as the log capture writes it
};

class SessionScriptPriorities : public SessionScript, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(SessionScriptPriorities, SentAfterAttachChannels)
{
    const PriorityCase &c = GetParam();
    orva_channels_priority_reset();
    ScriptedServer server("plain", c.args);
    start(server);
    ASSERT_TRUE(waitOpenedOrEnded());
    ASSERT_TRUE(has(w, SPICE_CHANNEL_OPENED)) << server.log();
    // semi-seamless migration (0), name and uuid (1), agent connected
    // tokens (2), seamless migration (3), channel priorities (4)
    ASSERT_TRUE(waitReport(server, "\"event\": \"link\""));
    EXPECT_NE(server.report().find("\"channel_type\": 1, \"channel_id\": 0, \"common_caps\""), std::string::npos);
    EXPECT_NE(server.report().find("\"channel_caps\": [31]"), std::string::npos) << server.report();
    ASSERT_TRUE(waitReport(server, "\"type\": 104, \"size\": 0"));
    if (c.sent) {
        ASSERT_TRUE(waitReport(server, "\"type\": 116")) << server.report();
        const std::string report = server.report();
        EXPECT_LT(report.find("\"type\": 104,"), report.find("\"type\": 116,")) << report;
        // 11 entries of {type, priority, DSCP, u32 0}: the first 64 bytes are reported
        std::string body = "0b";
        char entry[32];
        for (int t = 1; t <= 9; t++) {
            snprintf(entry, sizeof entry, "%02xff%02x00000000", t, (t == 5 || t == 6) ? 46 : 255);
            body += entry;
        }
        EXPECT_NE(report.find("\"type\": 116, \"size\": 78, \"body\": \"" + body + "\""), std::string::npos)
            << report;
        EXPECT_EQ(countIn(report, "\"type\": 116,"), 1);
    } else {
        // 116 would leave before the queued mouse-mode request (105)
        ASSERT_TRUE(waitReport(server, "\"type\": 105"));
        EXPECT_EQ(server.report().find("\"type\": 116,"), std::string::npos) << server.report();
        bool logged = false;
        for (const std::string &line : LogCapture::lines()) {
            if (line.find(c.message) != std::string::npos) {
                logged = true;
                EXPECT_EQ(line.rfind(c.level, 0), 0u) << line;
            }
        }
        EXPECT_TRUE(logged) << c.message;
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, SessionScriptPriorities, ::testing::Values(
    PriorityCase{"orva_with_capability", {"--orva", "--channels-priority"}, true, nullptr, nullptr},
    PriorityCase{"orva_without_capability", {"--orva"}, false,
                 "Orva server doesnot support channels priority, update server!", "WARNING"},
    // Any other server: nothing needs attention.
    PriorityCase{"not_orva", {"--channels-priority"}, false,
                 "orva channels priority ignored, because it's not a ORVA server", "INFO"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SessionScript, SocketOptionsAndFlush)
{
    ScriptedServer server("plain");
    GObject *prio = G_OBJECT(g_object_new(ORVA_TYPE_CHANNEL_PRIORITIES_CONFIG, "channel-type", 1, "dscp", 10, nullptr));
    g_object_set(session, "orva-channel-priorities-config", prio, "keepalive-timeout", 80u, nullptr);
    g_object_unref(prio);
    start(server);
    ASSERT_TRUE(waitOpenedOrEnded());
    ASSERT_TRUE(has(w, SPICE_CHANNEL_OPENED));
    GSocket *sock = nullptr;
    g_object_get(w.main, "socket", &sock, nullptr);
    ASSERT_NE(sock, nullptr);
    int fd = g_socket_get_fd(sock);
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(fd, IPPROTO_IP, IP_TOS, &v, &len);
    EXPECT_EQ(v, 40);  // DSCP 10 in the upper six bits
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
    EXPECT_EQ(v, 1);
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
    EXPECT_EQ(v, 1);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len);
    EXPECT_EQ(v, 40);  // 80 s in all: 40 s idle, then ten probes 4 s apart
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &v, &len);
    EXPECT_EQ(v, 4);
    g_object_unref(sock);
    orva_channels_priority_reset();

    // a flush with an empty queue on a ready channel completes at once
    struct { bool done = false; gboolean ok = FALSE; } flush;
    spice_channel_flush_async(w.main, nullptr, [](GObject *src, GAsyncResult *res, gpointer d) {
        auto *f = (decltype(flush) *)d;
        f->ok = spice_channel_flush_finish(SPICE_CHANNEL(src), res, nullptr);
        f->done = true;
    }, &flush);
    ASSERT_TRUE(runLoopUntil([&] { return flush.done; }));
    EXPECT_TRUE(flush.ok);
}

TEST_F(SessionScript, ClientProvidedSocket)
{
    ScriptedServer server("plain");
    ASSERT_TRUE(server.ok());
    struct Ask {
        int port;
        int asked = 0;
    };
    // Not on the test's stack: channels that the session still makes while
    // the fixture disconnects it, after this body has returned, ask too.
    static Ask ask;
    ask = Ask{server.port()};
    g_signal_connect(session, "channel-new", G_CALLBACK(+[](SpiceSession *, SpiceChannel *c, Ask *a) {
        g_signal_connect(c, "open-fd", G_CALLBACK(+[](SpiceChannel *c, int tls, Ask *a) {
            a->asked++;
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons((uint16_t)a->port);
            connect(fd, (sockaddr *)&addr, sizeof addr);
            spice_channel_open_fd(c, fd);
        }), a);
    }), &ask);
    ASSERT_TRUE(spice_session_open_fd(session, -1));
    ASSERT_TRUE(waitOpenedOrEnded());
    EXPECT_TRUE(has(w, SPICE_CHANNEL_OPENED));
    EXPECT_EQ(ask.asked, 1);
    int local = 0;
    g_object_get(w.main, "local-tcp-port", &local, nullptr);
    EXPECT_EQ(local, -1);  // caller-provided sockets are not resolved
}

TEST_F(SessionScript, HostileMessagesAreDroppedAndTheChannelGoesOn)
{
    ScriptedServer server("hostile");
    start(server);
    ASSERT_TRUE(waitOpenedOrEnded());
    ASSERT_TRUE(has(w, SPICE_CHANNEL_OPENED));
    // the ping after the bad messages is still answered
    EXPECT_TRUE(waitReport(server, "\"type\": 3, \"size\": 12, \"body\": \"01000000"));
    EXPECT_TRUE(LogCapture::contains("failed to parse message: main-1:0 type 104"));
    EXPECT_TRUE(LogCapture::contains("failed to parse message: main-1:0 type 113"));
    EXPECT_TRUE(LogCapture::contains("failed to parse message: main-1:0 type 5"));
    EXPECT_TRUE(LogCapture::contains("sub-message list outside of message type 8"));
    EXPECT_FALSE(ended(w));
}

// The server's channel list: each channel is made once, and no more of a
// kind than the library uses, however long or often the list comes; the main
// channel goes on (the ping after the lists is answered) and the memory of the
// program stays where it was.
struct ChannelListCase {
    const char *name;
    const char *scenario;
    std::map<int, int> made;  // channel type -> channels made (the main channel included)
    int warnings;             // lines saying entries were ignored
    std::map<int, unsigned> counts = {};  // channel type -> ids the application takes
};

class SessionScriptChannelList : public SessionScript, public ::testing::WithParamInterface<ChannelListCase> {};

TEST_P(SessionScriptChannelList, EachChannelOnceAndWithinItsKindsBound)
{
    const ChannelListCase &c = GetParam();
    std::map<int, int> made;
    g_signal_connect(session, "channel-new", G_CALLBACK(+[](SpiceSession *, SpiceChannel *ch, std::map<int, int> *m) {
        (*m)[spice_channel_get_channel_type(ch)]++;
    }), &made);
    for (const auto &[type, count] : c.counts)
        spice_session_set_channel_count(session, type, count);
    const long before = residentKiB();
    ScriptedServer server(c.scenario, {"--linger", "60"});
    start(server);
    ASSERT_TRUE(waitOpenedOrEnded());
    ASSERT_TRUE(has(w, SPICE_CHANNEL_OPENED)) << server.log();
    // the ping sent after the lists is answered
    ASSERT_TRUE(waitReport(server, "\"type\": 3, \"size\": 12, \"body\": \"4d000000")) << server.log();
    // the lists were handled before the ping: the channels they asked for are
    // made by the time an idle callback added now has run
    bool idled = false;
    g_idle_add(+[](gpointer d) -> gboolean {
        *static_cast<bool *>(d) = true;
        return G_SOURCE_REMOVE;
    }, &idled);
    ASSERT_TRUE(runLoopUntil([&] { return idled; }));
    EXPECT_EQ(made, c.made);
    GList *channels = spice_session_get_channels(session);
    EXPECT_EQ(g_list_length(channels), guint(std::accumulate(c.made.begin(), c.made.end(), 0,
                                                             [](int n, const auto &e) { return n + e.second; })));
    g_list_free(channels);
    // the channels made reach the server; none of the ignored entries does.
    // Up to about 100 channels link at once, each with its own connection and
    // thread in the Python server: on a machine short of memory and processors
    // that took over 10 s, so the links get a minute before a case fails.
    const int linksMade = std::accumulate(c.made.begin(), c.made.end(), 0,
                                          [](int n, const auto &e) { return n + e.second; });
    EXPECT_TRUE(waitReport(server, "\"event\": \"link\"", linksMade, std::chrono::seconds(60))) << server.log();
    for (const auto &[type, n] : c.made)
        EXPECT_TRUE(waitReport(server, "\"channel_type\": " + std::to_string(type) + ", \"channel_id\"", n))
            << "type " << type;
    EXPECT_EQ(countIn(server.report(), "\"event\": \"link\""), linksMade);
    EXPECT_EQ(LogCapture::count("entries were ignored"), c.warnings);
    EXPECT_FALSE(ended(w));
    // a list of 120 KB costs no more than the channels it makes
    EXPECT_LT(residentKiB() - before, 64 * 1024) << "KiB";
}

INSTANTIATE_TEST_SUITE_P(Lists, SessionScriptChannelList, ::testing::Values(
    // an ordinary list, with each channel once
    ChannelListCase{"Ordinary", "channels-once", {{1, 1}, {2, 1}, {3, 1}, {4, 1}}, 0},
    // the same list again at once, and once more when its channels are linked
    ChannelListCase{"Repeated", "channels-repeat", {{1, 1}, {2, 1}, {3, 1}, {4, 1}}, 1},
    // display channel 0 named 60,000 times, twice
    ChannelListCase{"OneChannelNamed60000Times", "channels-flood", {{1, 1}, {2, 1}}, 1},
    // every id of every kind: 16 displays and cursors (the monitors the main
    // channel configures), one each of inputs, playback, record and WebDAV,
    // 32 USB redirections and ports; smart cards are off in this session
    ChannelListCase{"EveryIdOfEveryKind", "channels-every-id",
                    {{1, 1}, {2, 16}, {3, 1}, {4, 16}, {5, 1}, {6, 1}, {9, 32}, {10, 32}, {11, 1}}, 1},
    // the same, with the application taking displays and cursors 0-7, USB
    // redirections 0-15, ports 0-3 and no WebDAV channel: none past them is
    // made or linked
    ChannelListCase{"OnlyTheIdsTheApplicationTakes", "channels-every-id",
                    {{1, 1}, {2, 8}, {3, 1}, {4, 8}, {5, 1}, {6, 1}, {9, 16}, {10, 4}}, 1,
                    {{2, 8}, {4, 8}, {9, 16}, {10, 4}, {11, 0}}},
    // one display only (an application without multi-monitor mode)
    ChannelListCase{"OneDisplay", "channels-every-id",
                    {{1, 1}, {2, 1}, {3, 1}, {4, 16}, {5, 1}, {6, 1}, {9, 32}, {10, 32}, {11, 1}}, 1, {{2, 1}}}),
    [](const ::testing::TestParamInfo<ChannelListCase> &i) { return std::string(i.param.name); });

// The user disconnects just as the server's channel list arrives: the
// channels it names are not made after the disconnection (each would link on
// its own and keep the session from ever ending), and the session says it is
// disconnected. The main channel announces the session's uuid twice here:
// for the server's uuid message, then as it takes the channel list.
TEST(SessionScriptDisconnect, ChannelsListedAsTheSessionDisconnectsAreNotMade)
{
    ScriptedServer server("plain", {"--linger", "30"});
    ASSERT_TRUE(server.ok()) << server.log();
    SpiceSession *session = newCapturedSession();
    struct State {
        int uuidNotes = 0;
        bool disconnecting = false;
        std::vector<std::string> madeAfter;  // channels made once the user disconnected
        bool disconnected = false;
    } st;
    g_signal_connect(session, "channel-new", G_CALLBACK(+[](SpiceSession *, SpiceChannel *ch, State *s) {
        if (s->disconnecting)
            s->madeAfter.push_back(spice_channel_type_to_string(spice_channel_get_channel_type(ch)));
    }), &st);
    g_signal_connect(session, "notify::uuid", G_CALLBACK(+[](SpiceSession *session, GParamSpec *, State *s) {
        if (++s->uuidNotes == 2) {
            s->disconnecting = true;
            spice_session_disconnect(session);
        }
    }), &st);
    g_signal_connect_swapped(session, "disconnected", G_CALLBACK(+[](State *s) { s->disconnected = true; }), &st);
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(server.port()).c_str(), nullptr);
    ASSERT_TRUE(spice_session_connect(session));
    EXPECT_TRUE(runLoopUntil([&] { return st.disconnecting; }, std::chrono::seconds(30)))
        << "the channel list never came\n" << server.log();
    EXPECT_TRUE(runLoopUntil([&] { return st.disconnected; }, std::chrono::seconds(30)))
        << "the session never ended";
    EXPECT_EQ(st.madeAfter, std::vector<std::string>());
    g_signal_handlers_disconnect_by_data(session, &st);
    g_object_unref(session);
}

class SessionScriptBurst : public SessionScript, public ::testing::WithParamInterface<bool> {};

TEST_P(SessionScriptBurst, MessagesThatArriveTogetherAreAllHandled)
{
    testkit::TempDir pki("orva-pki");
    const bool tls = GetParam();
    if (tls) {
        ASSERT_TRUE(makeTestCerts(pki.path()));
    }
    ScriptedServer server("burst", tls ? std::vector<std::string>{"--tls-dir", pki.path()} : std::vector<std::string>{});
    if (tls)
        startTls(server, pki);
    else
        start(server);
    ASSERT_TRUE(waitOpenedOrEnded());
    ASSERT_TRUE(has(w, SPICE_CHANNEL_OPENED)) << server.log();
    for (const char *id : {"15000000", "16000000", "17000000"})
        EXPECT_TRUE(waitReport(server, std::string("\"type\": 3, \"size\": 12, \"body\": \"") + id)) << id;
    EXPECT_FALSE(ended(w));
}

INSTANTIATE_TEST_SUITE_P(Transports, SessionScriptBurst, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Tls" : "Plain"; });

// Pings of many sizes (up to 1 MiB), each followed by a note, all written
// at once: every ping is answered, in order, and every note is read whole,
// wherever the channel's reads happened to cut the stream.
TEST_F(SessionScript, LargeAndSmallMessagesOfOneStreamAreHandledInOrder)
{
    ScriptedServer server("ping-stream");
    start(server);
    ASSERT_TRUE(waitOpenedOrEnded());
    ASSERT_TRUE(has(w, SPICE_CHANNEL_OPENED)) << server.log();
    auto pong = [](uint32_t id) {
        char hex[9];
        snprintf(hex, sizeof hex, "%02x%02x%02x%02x", id & 0xff, (id >> 8) & 0xff, (id >> 16) & 0xff, id >> 24);
        return std::string("\"type\": 3, \"size\": 12, \"body\": \"") + hex;
    };
    ASSERT_TRUE(waitReport(server, pong(1059))) << server.log();
    const std::string report = server.report();
    const std::vector<std::string> lines = LogCapture::lines();
    size_t last = 0;
    for (int i = 0; i < 60; i++) {
        size_t at = report.find(pong(1000 + i));
        ASSERT_NE(at, std::string::npos) << "no pong for ping " << i;
        EXPECT_TRUE(i == 0 || at > last) << "pong " << i << " came out of order";
        last = at;
        const std::string note = "#" + std::to_string(100 + i) + ": note " + std::to_string(i) + " " +
                                 std::string((i * 37) % 300, 'x');
        bool found = false;
        for (const std::string &line : lines)
            found |= line.size() >= note.size() && line.compare(line.size() - note.size(), note.size(), note) == 0;
        EXPECT_TRUE(found) << "note " << i << " not logged whole";
    }
    EXPECT_FALSE(ended(w));
}

class SessionScriptSignIn : public SessionScript, public ::testing::WithParamInterface<bool> {};

// The server writes the sign-in result and its first main messages at once,
// then waits for the client: the channel must read what it already holds
// (TLS records read ahead included) instead of waiting on the socket.
TEST_P(SessionScriptSignIn, MessagesThatCameWithTheResultAreHandled)
{
    testkit::TempDir pki("orva-pki");
    const bool tls = GetParam();
    if (tls) {
        ASSERT_TRUE(makeTestCerts(pki.path()));
    }
    std::vector<std::string> args = {"--result-with-init"};
    if (tls)
        args.insert(args.end(), {"--tls-dir", pki.path()});
    ScriptedServer server("plain", args);
    if (tls)
        startTls(server, pki);
    else
        start(server);
    // the init asks for the channel list, whose inputs channel then links
    EXPECT_TRUE(waitReport(server, "\"channel_type\": 3")) << server.report();
    EXPECT_FALSE(ended(w));
}

INSTANTIATE_TEST_SUITE_P(Transports, SessionScriptSignIn, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Tls" : "Plain"; });

struct EndCase {
    const char *scenario;
    int event;
    const char *logText;
};

class SessionScriptEnd : public SessionScript, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SessionScriptEnd, ServerInputEndsTheChannelCleanly)
{
    ScriptedServer server(GetParam().scenario);
    start(server);
    ASSERT_TRUE(runLoopUntil([&] { return ended(w); }, std::chrono::seconds(10))) << server.log();
    EXPECT_TRUE(has(w, GetParam().event)) << GetParam().scenario;
    if (GetParam().logText[0]) {
        EXPECT_TRUE(LogCapture::contains(GetParam().logText)) << GetParam().logText;
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SessionScriptEnd, ::testing::Values(
    EndCase{"huge", SPICE_CHANNEL_ERROR_IO, "above the limit"},
    EndCase{"truncated", SPICE_CHANNEL_CLOSED, "Closing the connection"},
    EndCase{"short-link-reply", SPICE_CHANNEL_ERROR_LINK, "invalid peer header size: 177"},
    EndCase{"huge-link-reply", SPICE_CHANNEL_ERROR_LINK, "invalid peer header size"},
    EndCase{"bad-caps-offset", SPICE_CHANNEL_ERROR_LINK, ""},
    EndCase{"need-tls", SPICE_CHANNEL_ERROR_CONNECT, "switching to tls"},
    EndCase{"agent-huge", SPICE_CHANNEL_ERROR_IO, "agent message of 2147483632 bytes is above the limit"}));

// A server that offers SASL sizes what it sends against the client's bounds
// (300 bytes of mechanism names, 1 MiB of negotiation data). Past a bound the
// channel refuses before it takes the bytes; at it the client reads them all
// and goes on to the mechanism, which fails on what they say. Either way the
// channel ends with the authentication error and the client leaves.
struct SaslCase {
    const char *auth;
    const char *logText;     // what the client says
    bool startsMechanism;    // the client named its mechanism to the server
};

void PrintTo(const SaslCase &c, std::ostream *os) { *os << c.auth; }

class SessionScriptSasl : public SessionScript, public ::testing::WithParamInterface<SaslCase> {};

TEST_P(SessionScriptSasl, ServerDataIsBoundedBeforeItIsRead)
{
    ScriptedServer server("plain", {"--auth", GetParam().auth});
    g_object_set(session, "username", "tester", nullptr);
    start(server, "sasl-pass");
    ASSERT_TRUE(runLoopUntil([&] { return ended(w); }, std::chrono::seconds(30))) << server.log();
    EXPECT_TRUE(has(w, SPICE_CHANNEL_ERROR_AUTH)) << server.report();
    EXPECT_TRUE(LogCapture::contains(GetParam().logText)) << GetParam().logText;
    EXPECT_EQ(server.report().find("\"mech\": \"DIGEST-MD5\"") != std::string::npos, GetParam().startsMechanism)
        << server.report();
    if (std::string(GetParam().auth).find("at-bound") != std::string::npos) {
        EXPECT_FALSE(LogCapture::contains("too long"));
    }
    // The client left: the server saw its connection end.
    EXPECT_TRUE(waitReport(server, "\"event\": \"closed\"")) << server.report();
}

INSTANTIATE_TEST_SUITE_P(Bounds, SessionScriptSasl, ::testing::Values(
    SaslCase{"sasl-long-names", "mechlistlen 301 too long", false},
    SaslCase{"sasl-names-at-bound", "Failed SASL step", true},
    SaslCase{"sasl-huge-data", "SASL negotiation data too long: 1048577 bytes", true},
    SaslCase{"sasl-data-at-bound", "Failed SASL step", true}),
    [](const auto &info) {
        std::string n;
        for (const char *p = info.param.auth; *p; ++p)
            n += *p == '-' ? '_' : *p;
        return n;
    });

// QEMU's QMP monitor behind a port, scripted. An answer whose line does not
// end is dropped once it passes 10 MiB, and its command fails; the rest of
// that line is skipped, the port goes on and the next command is answered,
// as every command is on an ordinary monitor.
struct QmpCase {
    const char *scenario;
    bool firstFails;
    int initLines;  // warnings of port-init messages the port ignored
};

void PrintTo(const QmpCase &c, std::ostream *os) { *os << c.scenario; }

struct QmpAnswer {
    bool done = false;
    std::string status, error;
};

void qmpStatusDone(GObject *source, GAsyncResult *res, gpointer user)
{
    auto *a = static_cast<QmpAnswer *>(user);
    GError *error = nullptr;
    SpiceQmpStatus *status = spice_qmp_port_query_status_finish(SPICE_QMP_PORT(source), res, &error);
    if (status != nullptr)
        a->status = status->status;
    if (error != nullptr)
        a->error = error->message;
    g_clear_error(&error);
    spice_qmp_status_unref(status);
    a->done = true;
}

class SessionScriptQmp : public SessionScript, public ::testing::WithParamInterface<QmpCase> {};

TEST_P(SessionScriptQmp, AnAnswerPastTheBoundFailsItsCommandAndThePortGoesOn)
{
    ScriptedServer server(GetParam().scenario);
    SpicePortChannel *port = nullptr;
    const gulong handler = g_signal_connect(session, "channel-new", G_CALLBACK(+[](SpiceSession *, SpiceChannel *c,
                                                                                   SpicePortChannel **out) {
        if (SPICE_IS_PORT_CHANNEL(c))
            *out = SPICE_PORT_CHANNEL(c);
    }), &port);
    start(server);
    // The port is named once its init has come.
    const bool named = runLoopUntil([&] {
        if (port == nullptr)
            return false;
        gchar *name = nullptr;
        g_object_get(port, "port-name", &name, nullptr);
        const bool ok = g_strcmp0(name, "org.qemu.monitor.qmp.0") == 0;
        g_free(name);
        return ok;
    }, std::chrono::seconds(30));
    g_signal_handler_disconnect(session, handler);
    ASSERT_TRUE(named) << server.log();
    // Ours: it holds the channel until it goes.
    std::unique_ptr<SpiceQmpPort, void (*)(gpointer)> owned(spice_qmp_port_get(port), g_object_unref);
    SpiceQmpPort *qmp = owned.get();
    ASSERT_TRUE(runLoopUntil([&] {
        gboolean ready = FALSE;
        g_object_get(qmp, "ready", &ready, nullptr);
        return ready != FALSE;
    }, std::chrono::seconds(30))) << server.report();

    QmpAnswer first;
    spice_qmp_port_query_status_async(qmp, nullptr, qmpStatusDone, &first);
    // Bounded by the 11 MiB the endless answer sends before the client refuses it.
    ASSERT_TRUE(runLoopUntil([&] { return first.done; }, std::chrono::seconds(60))) << server.report();
    if (GetParam().firstFails) {
        EXPECT_EQ(first.error, "QMP answer longer than 10485760 bytes");
        EXPECT_TRUE(first.status.empty());
        EXPECT_TRUE(LogCapture::contains("QMP line longer than 10485760 bytes dropped (1 so far)"));
    } else {
        EXPECT_EQ(first.status, "running") << first.error;
    }

    QmpAnswer second;
    spice_qmp_port_query_status_async(qmp, nullptr, qmpStatusDone, &second);
    ASSERT_TRUE(runLoopUntil([&] { return second.done; }, std::chrono::seconds(30))) << server.report();
    EXPECT_EQ(second.status, "running") << second.error;
    EXPECT_FALSE(LogCapture::contains("JSON parsing error"));
    EXPECT_FALSE(LogCapture::contains("for no command waiting"));
    // 128 ignored: said at the 1st, 2nd, 4th... 128th.
    EXPECT_EQ(LogCapture::count("ignored ("), GetParam().initLines);
    EXPECT_FALSE(ended(w));
}

INSTANTIATE_TEST_SUITE_P(Answers, SessionScriptQmp, ::testing::Values(
    QmpCase{"port-qmp", false, 0},
    QmpCase{"port-qmp-endless", true, 0},
    QmpCase{"port-qmp-reinit", false, 8}),
    [](const auto &info) {
        std::string n;
        for (const char *p = info.param.scenario; *p; ++p)
            n += *p == '-' ? '_' : *p;
        return n;
    });

// A server that takes the connection and then says nothing: not a byte,
// half its link reply, or the whole link and then none of its first
// messages. The main channel gives up once the session's connect time-out
// has passed, with the connection error and a message saying why, as for
// a server that cannot be reached.
struct SilentCase {
    const char *scenario;
    bool opens;  // the link itself was done
};

void PrintTo(const SilentCase &c, std::ostream *os) { *os << c.scenario; }

class SessionScriptSilent : public SessionScript, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SessionScriptSilent, TheConnectionFailsOnceTheConnectTimeoutHasPassed)
{
    ScriptedServer server(GetParam().scenario, {"--linger", "120"});
    g_object_set(session, "connect-timeout", 2u, nullptr);
    start(server);
    ASSERT_TRUE(runLoopUntil([&] { return ended(w); }, std::chrono::seconds(20))) << server.log();
    EXPECT_TRUE(has(w, SPICE_CHANNEL_ERROR_CONNECT)) << GetParam().scenario;
    EXPECT_EQ(has(w, SPICE_CHANNEL_OPENED), GetParam().opens);
    EXPECT_EQ(w.errorMessage, "The server did not answer within 2 seconds");
    EXPECT_EQ(w.errorCode, SPICE_CLIENT_ERROR_FAILED);
    EXPECT_TRUE(LogCapture::contains("main-1:0: the server did not answer within 2 s"));
    // The cut is the client's own: no complaint about a short reply.
    EXPECT_FALSE(LogCapture::contains("incomplete link"));
}

INSTANTIATE_TEST_SUITE_P(Silences, SessionScriptSilent, ::testing::Values(
    SilentCase{"silent", false},
    SilentCase{"silent-half-link", false},
    SilentCase{"silent-after-link", true}),
    [](const auto &info) {
        std::string n;
        for (const char *p = info.param.scenario; *p; ++p)
            n += *p == '-' ? '_' : *p;
        return n;
    });

// A server that goes away while the connection is made (its listening
// socket closed with the connection not yet taken, as when QEMU ends) resets
// it before the link is sent: the channel ends with the link error, as for a
// reset while the reply is read, never in silence.
TEST_F(SessionScript, AConnectionResetBeforeTheLinkEndsTheChannel)
{
    int port = 0;
    int listener = session_test::listenOnLoopback(&port, 4);
    ASSERT_GE(listener, 0);
    // The connection is made; before the link goes, the server goes.
    g_signal_connect(session, "channel-new", G_CALLBACK(+[](SpiceSession *, SpiceChannel *channel, int *fd) {
        g_signal_connect(channel, "channel-event", G_CALLBACK(+[](SpiceChannel *, SpiceChannelEvent event, int *fd) {
            if (event == SPICE_CHANNEL_ESTABLISHED && *fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }), fd);
    }), &listener);
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(port).c_str(), nullptr);
    ASSERT_TRUE(spice_session_connect(session));
    ASSERT_TRUE(runLoopUntil([&] { return ended(w); }, std::chrono::seconds(10)));
    EXPECT_TRUE(has(w, SPICE_CHANNEL_ERROR_LINK));
    EXPECT_EQ(listener, -1) << "the server never went";
    if (listener >= 0)
        ::close(listener);
}

TEST_F(SessionScript, UnknownProtocolFailsTheLinkAtOnce)
{
    ScriptedServer server("plain");
    ASSERT_TRUE(server.ok());
    // protocol is construct-time; build a session with protocol 1
    SpiceSession *old = session;
    session = SPICE_SESSION(g_object_new(SPICE_TYPE_SESSION, "protocol", 1, nullptr));
    g_object_unref(old);
    g_signal_connect(session, "channel-new", G_CALLBACK(onChannelNew), &w);
    start(server);
    ASSERT_TRUE(runLoopUntil([&] { return ended(w); }, std::chrono::seconds(5)));
    EXPECT_TRUE(has(w, SPICE_CHANNEL_ERROR_LINK));
    EXPECT_TRUE(LogCapture::contains("deprecated major 1"));
}

TEST_F(SessionScript, TicketWithoutAuthSelection)
{
    ScriptedServer server("plain", {"--auth", "ticket-only", "--password", "abc"});
    start(server, "abc");
    ASSERT_TRUE(waitOpenedOrEnded());
    EXPECT_TRUE(has(w, SPICE_CHANNEL_OPENED));
    EXPECT_TRUE(LogCapture::contains("Server supports spice ticket auth only"));
    EXPECT_NE(server.report().find("\"password\": \"abc\""), std::string::npos);
}

TEST_F(SessionScript, VmCredentialsAreWithheldOnPlainTcp)
{
    ScriptedServer server("plain", {"--orva", "--auth", "creds", "--password", "pw"});
    g_object_set(session, "credentials-username", "alice", "credentials-password", "secret", nullptr);
    start(server, "pw");
    ASSERT_TRUE(waitOpenedOrEnded());
    EXPECT_TRUE(has(w, SPICE_CHANNEL_OPENED));
    EXPECT_NE(server.report().find("\"mech\": 1"), std::string::npos) << server.report();
    EXPECT_EQ(server.report().find("\"credentials\""), std::string::npos);
    EXPECT_EQ(server.report().find("secret"), std::string::npos);
}

TEST_F(SessionScript, VmCredentialsOverTls)
{
    testkit::TempDir pki("orva-pki");
    ASSERT_TRUE(makeTestCerts(pki.path()));
    ScriptedServer server("plain", {"--orva", "--auth", "creds", "--tls-dir", pki.path()});
    g_object_set(session, "credentials-username", "alice", "credentials-password", "secret",
                 "credentials-domain", "CORP", nullptr);
    startTls(server, pki);
    ASSERT_TRUE(waitOpenedOrEnded());
    EXPECT_TRUE(has(w, SPICE_CHANNEL_OPENED)) << server.report();
    EXPECT_NE(server.report().find("\"username\": \"alice\", \"password\": \"secret\", \"domain\": \"CORP\""),
              std::string::npos) << server.report();
}

TEST_F(SessionScript, VmCredentialsLengthLimits)
{
    testkit::TempDir pki("orva-pki");
    ASSERT_TRUE(makeTestCerts(pki.path()));
    ScriptedServer server("plain", {"--orva", "--auth", "creds", "--tls-dir", pki.path()});
    std::string domain81(81, 'd');
    g_object_set(session, "credentials-username", "alice", "credentials-domain", domain81.c_str(), nullptr);
    startTls(server, pki);
    ASSERT_TRUE(runLoopUntil([&] { return ended(w); }));
    EXPECT_TRUE(has(w, SPICE_CHANNEL_ERROR_AUTH));
    EXPECT_EQ(w.errorMessage, "Authentication failed: password is too long");
    EXPECT_TRUE(LogCapture::contains("Too long domain 81, max domain len 80"));
}

struct TpmCase {
    const char *mode;
    bool ready;
    int event;
};

class SessionScriptTpm : public SessionScript, public ::testing::WithParamInterface<TpmCase> {};

TEST_P(SessionScriptTpm, Exchange)
{
    ScriptedServer server("plain", {"--orva", "--auth", "tpm", "--tpm", GetParam().mode});
    w.tpmReady = GetParam().ready;
    g_object_set(session, "hardware-authentication-tpm", TRUE, nullptr);
    start(server);
    ASSERT_TRUE(waitOpenedOrEnded());
    EXPECT_TRUE(has(w, GetParam().event)) << server.report();
    EXPECT_EQ(w.tpmNew, 1);
    if (GetParam().event == SPICE_CHANNEL_OPENED) {
        EXPECT_NE(server.report().find("\"tpm-start\", \"data\": \"7374617274\""), std::string::npos);
        if (std::string(GetParam().mode) == "step") {
            EXPECT_NE(server.report().find("\"tpm-step\", \"data\": \"6c616863\""), std::string::npos);
        }
        int security = 0;
        g_object_get(w.main, "network-security", &security, nullptr);
        EXPECT_TRUE(security & SPICE_CHANNEL_NET_SECURITY_TPM);
    } else {
        EXPECT_EQ(w.errorCode, 7);
        EXPECT_EQ(w.errorMessage, "Hardware authentication via TPM failed");
        EXPECT_EQ(w.tpmDestroy, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, SessionScriptTpm, ::testing::Values(
    TpmCase{"step", true, SPICE_CHANNEL_OPENED},
    TpmCase{"stop", true, SPICE_CHANNEL_OPENED},
    TpmCase{"step", false, SPICE_CHANNEL_ERROR_AUTH}));

TEST_F(SessionScript, AgentClipboardAndMonitors)
{
    ScriptedServer server("agent", {"--linger", "5"});
    start(server);
    ASSERT_TRUE(waitOpenedOrEnded());
    ASSERT_TRUE(has(w, SPICE_CHANNEL_OPENED));
    auto *main = SPICE_MAIN_CHANNEL(w.main);

    // agent start with all tokens, client capabilities answer the agent's request
    EXPECT_TRUE(waitReport(server, "\"type\": 106, \"size\": 4, \"body\": \"ffffffff\""));
    EXPECT_TRUE(waitReport(server, "\"event\": \"agent\", \"type\": 6, \"size\": 8, \"payload\": \"0000000077500300\""));
    // display config (agent cap 4) and maximum clipboard (agent cap 10)
    EXPECT_TRUE(waitReport(server, "\"event\": \"agent\", \"type\": 5"));
    EXPECT_TRUE(waitReport(server, "\"event\": \"agent\", \"type\": 14, \"size\": 4, \"payload\": \"00004006\""));

    // the guest's grab (split over three messages), request, data and release
    ASSERT_TRUE(runLoopUntil([&] { return w.clip.seen.size() >= 6; })) << w.clip.seen.size();
    std::vector<std::string> expected = {"selgrab:0:1:2", "grab:2", "selrequest:1:1", "seldata:1:1:guest text",
                                         "selrelease:0", "release"};
    std::vector<std::string> got = w.clip.seen;
    for (const auto &e : expected)
        EXPECT_NE(std::find(got.begin(), got.end(), e), got.end()) << e;
    EXPECT_EQ(std::count(got.begin(), got.end(), std::string("request:1")), 0);  // selection 1 only

    // the client grabs selection 0: serial 1 after the guest's accepted grab
    guint32 types[] = {1};
    spice_main_channel_clipboard_selection_grab(main, 0, types, 1);
    EXPECT_TRUE(waitReport(server, "\"event\": \"agent\", \"type\": 7, \"size\": 12, \"payload\": \"000000000100000001000000\""));
    spice_main_channel_clipboard_selection_notify(main, 0, 1, (const guchar *)"abc", 3);
    EXPECT_TRUE(waitReport(server, "\"event\": \"agent\", \"type\": 4, \"size\": 11, \"payload\": \"0000000001000000616263\""));
    spice_main_channel_clipboard_selection_release(main, 2);
    EXPECT_TRUE(waitReport(server, "\"event\": \"agent\", \"type\": 9, \"size\": 4, \"payload\": \"02000000\""));

    // monitors: a sparse agent gets 16 entries, one message after the changes settle
    spice_main_channel_update_display_enabled(main, 0, TRUE, FALSE);
    spice_main_channel_update_display(main, 0, 0, 0, 1024, 768, TRUE);
    spice_main_channel_update_display(main, 0, 0, 0, 1280, 800, TRUE);
    EXPECT_TRUE(waitReport(server, "\"event\": \"agent\", \"type\": 2, \"size\": 328"));
    EXPECT_EQ(countIn(server.report(), "\"event\": \"agent\", \"type\": 2,"), 1);
    EXPECT_NE(server.report().find("\"payload\": \"1000000001000000200300000005000020000000"), std::string::npos)
        << server.report();
}

// A guest that asks for the clipboard again and again and gives no tokens
// back: the answers wait within the bound of the agent's queue, each answer
// past it is refused whole (said at the 1st, 2nd, 4th... refusal), and once
// the guest gives tokens it gets the answers kept, whole and in order, and
// the answer to its next request.
TEST_F(SessionScript, ClipboardAnswersForAGuestWithoutTokensStayWithinTheAgentQueuesBound)
{
    const int requests = 40;
    const size_t answer = 4u << 20;
    const guint64 bound = SPICE_MAIN_AGENT_QUEUE_BYTES;
    // an answer: selection and type before the text, sent in chunks with mini headers
    const guint64 cost = SPICE_MAIN_AGENT_MESSAGE_COST(8 + answer, 6);
    const int kept = (int)(bound / cost);
    // The messages before the answers (capabilities, display configuration,
    // maximum clipboard) and the chunks the first tokens took move the room
    // by a few KiB: the bound ends far from the edge of an answer.
    ASSERT_GT(bound % cost, 256u << 10);
    ASSERT_LT(bound % cost, cost - (256u << 10));
    ASSERT_EQ(kept, 25) << "114 MiB for a 100 MiB clipboard and its chunks, and 1 MiB more";
    const int refused = requests - kept;

    testkit::TempDir dir{"orva-clipboard-flood"};
    w.clip.answer.assign(answer, 'x');
    ScriptedServer server("clipboard-flood", {"--count", std::to_string(requests), "--stop-when",
                                              dir.file("tokens"), "--linger", "60"});
    start(server);
    auto requested = [&] { return (int)std::count(w.clip.seen.begin(), w.clip.seen.end(), std::string("selrequest:0:1")); };
    ASSERT_TRUE(runLoopUntil([&] { return requested() >= requests; }, std::chrono::seconds(60))) << server.log();
    EXPECT_EQ(LogCapture::count("agent message 4 (clipboard) of 4194312 bytes refused"), 4) << "at 1, 2, 4 and 8 of 15";
    EXPECT_EQ(refused, 15);
    EXPECT_TRUE(LogCapture::contains("(8 refused so far)"));
    EXPECT_EQ(countIn(server.report(), "\"event\": \"agent\", \"type\": 4,"), 0)
        << "the first tokens took a few chunks of the first answer only";

    // tokens: the answers kept go, and the answer to the request after them
    testkit::writeFile(dir.file("tokens"), "1");
    const std::string last = "\"size\": 4194312, \"payload\": \"0000000001000000" "30303430";  // "0040"
    ASSERT_TRUE(waitReport(server, last, 1, std::chrono::seconds(120))) << server.log();
    EXPECT_EQ(requested(), requests + 1);
    const std::string report = server.report();
    EXPECT_EQ(countIn(report, "\"event\": \"agent\", \"type\": 4, \"size\": 4194312,"), kept + 1);
    for (int i = 0; i < kept; i++) {
        char hex[9];
        snprintf(hex, sizeof hex, "%02x%02x%02x%02x", '0' + i / 1000, '0' + i / 100 % 10, '0' + i / 10 % 10,
                 '0' + i % 10);
        EXPECT_EQ(countIn(report, std::string("\"payload\": \"0000000001000000") + hex), 1) << "answer " << i;
    }
    EXPECT_EQ(LogCapture::count("agent message 4 (clipboard) of 4194312 bytes refused"), 4);
}

struct MonitorCase {
    const char *name;
    const char *agentCaps;
    const char *payloadPrefix;  // hex of the monitors-config payload
};

class SessionScriptMonitors : public SessionScript, public ::testing::WithParamInterface<MonitorCase> {};

TEST_P(SessionScriptMonitors, VariantFollowsAgentCapabilities)
{
    ScriptedServer server("agent-caps", {"--agent-caps", GetParam().agentCaps, "--linger", "4"});
    start(server);
    ASSERT_TRUE(waitOpenedOrEnded());
    ASSERT_TRUE(has(w, SPICE_CHANNEL_OPENED));
    ASSERT_TRUE(waitReport(server, "\"event\": \"agent\", \"type\": 6"));
    auto *main = SPICE_MAIN_CHANNEL(w.main);
    // slot 0: 1280x1024 far right, slot 1: 1920x1080 at the origin; alignment puts slot 1 first
    spice_main_channel_update_display(main, 0, 3000, 0, 1280, 1024, FALSE);
    spice_main_channel_update_display(main, 1, 0, 0, 1920, 1080, FALSE);
    spice_main_channel_update_display_mm(main, 0, 596, 335, FALSE);
    spice_main_channel_update_display_mm(main, 1, 596, 335, FALSE);
    orva_main_channel_update_display_scale(main, 0, 125, FALSE);
    orva_main_channel_update_display_scale(main, 1, 100, FALSE);
    spice_main_channel_update_display_enabled(main, -1, FALSE, FALSE);
    spice_main_channel_update_display_enabled(main, 0, TRUE, FALSE);
    spice_main_channel_update_display_enabled(main, 1, TRUE, TRUE);
    ASSERT_TRUE(waitReport(server, "\"event\": \"agent\", \"type\": 2,")) << GetParam().name;
    EXPECT_NE(server.report().find(std::string("\"payload\": \"") + GetParam().payloadPrefix), std::string::npos)
        << GetParam().name << "\n" << server.report();
}

INSTANTIATE_TEST_SUITE_P(Agents, SessionScriptMonitors, ::testing::Values(
    // Orva agent with millimetres and scale: flags 1|2|4, sizes then scales
    MonitorCase{"orva mm scale", "0x80800022",
                "0200000007000000"
                "0004000000050000200000008007000000000000"
                "3804000080070000200000000000000000000000"
                "4f0154024f015402"
                "7d00000064000000"},
    // Orva agent without the mm&scale bit: plain entries
    MonitorCase{"orva plain", "0x80000022",
                "0200000001000000"
                "0004000000050000200000008007000000000000"
                "3804000080070000200000000000000000000000\""},
    // agent with keyboard locks but no Orva bit: physical sizes only
    MonitorCase{"keyboard locks", "0x00040022",
                "0200000003000000"
                "0004000000050000200000008007000000000000"
                "3804000080070000200000000000000000000000"
                "4f0154024f015402\""}));

// To the agent of an Orva server the client announces keyboard locks (18),
// the guest services it handles (time, time zone, keyboard layout, login
// sessions: 19-22) and the Orva protocol (31) beside the standard bits.
TEST_F(SessionScript, OrvaAgentCapabilitiesAreOnlyThoseHonoured)
{
    ScriptedServer server("agent", {"--orva"});
    start(server);
    ASSERT_TRUE(waitOpenedOrEnded());
    ASSERT_TRUE(has(w, SPICE_CHANNEL_OPENED)) << server.log();
    ASSERT_TRUE(waitReport(server, "\"event\": \"agent\", \"type\": 6,", 2));
    const std::string report = server.report();
    // caps word 0x807F5077, little-endian
    const std::string announce = "\"event\": \"agent\", \"type\": 6, \"size\": 8, \"payload\": ";
    EXPECT_EQ(countIn(report, "\"event\": \"agent\", \"type\": 6,"),
              countIn(report, announce + "\"0100000077507f80\"") + countIn(report, announce + "\"0000000077507f80\""))
        << report;
}

TEST_F(SessionScript, ShortAgentPayloadsAreRefusedSafely)
{
    ScriptedServer server("agent-short");
    start(server);
    ASSERT_TRUE(waitOpenedOrEnded());
    ASSERT_TRUE(has(w, SPICE_CHANNEL_OPENED));
    ASSERT_TRUE(runLoopUntil([&] { return w.clip.seen.size() >= 2; }));
    EXPECT_TRUE(LogCapture::contains("lacks its selection"));
    EXPECT_TRUE(LogCapture::contains("agent reply of 1 bytes is too short"));
    EXPECT_TRUE(LogCapture::contains("unhandled agent message type: 99 (?), size 2"));
    EXPECT_FALSE(ended(w));
}

} // namespace
