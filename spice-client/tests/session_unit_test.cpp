// Session and channel objects without a server: URI parse/print, multimedia
// time, cache hints, channel names and capability sets, and the channel's
// read path over a socket pair.
#include <gtest/gtest.h>

#include "session_support.h"

extern "C" {
#include "spice-session-priv.h"
#include "spice-channel-priv.h"
#include "channel-main.h"
#include "spice-channel-replay.h"
}

#include <pixman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

using namespace session_test;

namespace {

struct UriCase {
    const char *uri;
    bool ok;
    const char *host, *port, *tlsPort, *user, *password;
    const char *printed;  // URI read back, nullptr: same as the input
    const char *warning;  // expected warning text, or ""
};

const char *orNull(const char *s) { return s ? s : "<none>"; }

class SessionUri : public ::testing::TestWithParam<UriCase> {};

TEST_P(SessionUri, ParsesAndPrints)
{
    const UriCase &c = GetParam();
    SpiceSession *s = newCapturedSession();
    g_object_set(s, "host", "before", "port", "1", "credentials-username", "cu", nullptr);
    g_object_set(s, "uri", c.uri, nullptr);
    gchar *host, *port, *tls, *user, *password, *printed, *cu;
    g_object_get(s, "host", &host, "port", &port, "tls-port", &tls, "username", &user, "password", &password,
                 "uri", &printed, "credentials-username", &cu, nullptr);
    if (c.ok) {
        EXPECT_STREQ(orNull(host), orNull(c.host)) << c.uri;
        EXPECT_STREQ(orNull(port), orNull(c.port)) << c.uri;
        EXPECT_STREQ(orNull(tls), orNull(c.tlsPort)) << c.uri;
        EXPECT_STREQ(orNull(user), orNull(c.user)) << c.uri;
        EXPECT_STREQ(orNull(password), orNull(c.password)) << c.uri;
        EXPECT_STREQ(orNull(printed), c.printed ? c.printed : c.uri);
        EXPECT_EQ(cu, nullptr);  // credentials are dropped with a new URI
    } else {
        EXPECT_STREQ(host, "before") << c.uri;  // nothing changes
        EXPECT_STREQ(port, "1");
        EXPECT_STREQ(cu, "cu");
    }
    if (c.warning[0]) {
        EXPECT_TRUE(LogCapture::contains(c.warning)) << c.warning;
    }
    for (gchar *p : {host, port, tls, user, password, printed, cu})
        g_free(p);
    g_object_unref(s);
}

INSTANTIATE_TEST_SUITE_P(Table, SessionUri, ::testing::Values(
    UriCase{"spice://host:5900", true, "host", "5900", nullptr, nullptr, nullptr, nullptr, ""},
    UriCase{"spice+tls://host:5901", true, "host", nullptr, "5901", nullptr, nullptr, nullptr, ""},
    UriCase{"spice://host?port=1&tls-port=2", true, "host", "1", "2", nullptr, nullptr,
            "spice://host?port=1&tls-port=2", ""},
    UriCase{"spice://host/?tls-port=2;port=1", true, "host", "1", "2", nullptr, nullptr,
            "spice://host?port=1&tls-port=2", ""},
    UriCase{"spice://[::1]:5900", true, "[::1]", "5900", nullptr, nullptr, nullptr, nullptr, ""},
    UriCase{"spice://jo%20e@host:5900", true, "host", "5900", nullptr, "jo e", nullptr, "spice://host:5900", ""},
    UriCase{"spice://host:5900?password=pw", true, "host", "5900", nullptr, nullptr, "pw", "spice://host:5900",
            "password may be visible in process listings"},
    UriCase{"spice://host:5900/path", true, "host", "5900", nullptr, nullptr, nullptr, "spice://host:5900",
            "Unexpected path data 'path'"},
    UriCase{"spice+tls://host?port=1", false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
            "spice+tls:// scheme doesn't accept 'port'"},
    UriCase{"spice://host:1?color=2", false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
            "unknown key in spice URI parsing: 'color'"},
    UriCase{"spice://host?port=1&port=2", false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
            "Double set of 'port'"},
    UriCase{"http://host:1", false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
            "Expected a URI scheme of 'spice://' in URI 'http://host:1'"},
    UriCase{"spice://[::1:5900", false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
            "Missing closing ']' in authority"},
    UriCase{"spice://host", false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
            "Missing port or tls-port in spice URI"}));

TEST(SessionTime, MultimediaTimeResets)
{
    LogCapture::install();
    SpiceSession *s = spice_session_new();
    int resets = 0;
    g_signal_connect_swapped(s, "mm-time-reset", G_CALLBACK(+[](int *n) { ++*n; }), &resets);
    const gint64 now = 50'000'000;
    struct { guint32 old, next; bool reset; } cases[] = {{1400, 1000, true}, {600, 1000, false}, {499, 1000, true}};
    for (auto c : cases) {
        spice_session_set_mm_time(s, c.old, now);
        int before = resets;
        spice_session_set_mm_time(s, c.next, now);
        EXPECT_EQ(resets - before, c.reset ? 1 : 0) << c.old;
        EXPECT_EQ(spice_session_get_mm_time(s, now + 2000), c.next + 2);
    }
    g_object_unref(s);
}

TEST(SessionCaches, HintsFillOnlyUnsetSizes)
{
    struct { guint32 ram; int glz; } cases[] = {{200000000, 67108864}, {16777216, 12582912}, {100000000, 50000000}};
    for (auto c : cases) {
        SpiceSession *s = spice_session_new();
        spice_session_set_caches_hints(s, c.ram, 2);
        int cache = 0, glz = 0;
        g_object_get(s, "cache-size", &cache, "glz-window-size", &glz, nullptr);
        EXPECT_EQ(cache, 83886080);
        EXPECT_EQ(glz, c.glz) << c.ram;
        EXPECT_EQ(spice_session_get_n_display_channels(s), 2);
        g_object_unref(s);
    }
    SpiceSession *s = spice_session_new();
    g_object_set(s, "cache-size", 1234, nullptr);
    spice_session_set_caches_hints(s, 100000000, 1);
    int cache = 0;
    g_object_get(s, "cache-size", &cache, nullptr);
    EXPECT_EQ(cache, 1234);
    g_object_unref(s);
}

TEST(SessionCaches, SharedImageCacheAndGlzWindow)
{
    SpiceSession *s = spice_session_new();
    SpiceImageCacheRecord *images = nullptr;
    GlzDecoderWindow *glz = nullptr;
    spice_session_get_caches(s, &images, &glz);
    ASSERT_NE(images, nullptr);
    ASSERT_NE(glz, nullptr);
    EXPECT_TRUE(images->ref_counted);
    gint64 *id = g_new(gint64, 1);
    *id = 77;
    g_hash_table_insert(images->table, id, pixman_image_create_bits(PIXMAN_x8r8g8b8, 2, 2, nullptr, 0));
    gint64 key = 77;
    EXPECT_NE(g_hash_table_lookup(images->table, &key), nullptr);
    spice_session_get_caches(s, nullptr, nullptr);  // either out pointer may be NULL
    g_object_unref(s);  // releases the table with its images and the window
}

TEST(SessionProperties, VerifyFollowsPubkeyAndSubject)
{
    SpiceSession *s = spice_session_new();
    EXPECT_EQ(spice_session_get_verify(s), (guint)SPICE_SESSION_VERIFY_HOSTNAME);
    GByteArray *key = g_byte_array_new();
    g_byte_array_append(key, (const guint8 *)"k", 1);
    g_object_set(s, "pubkey", key, "cert-subject", "CN=x", nullptr);
    EXPECT_EQ(spice_session_get_verify(s), (guint)(SPICE_SESSION_VERIFY_HOSTNAME | SPICE_SESSION_VERIFY_PUBKEY |
                                                   SPICE_SESSION_VERIFY_SUBJECT));
    g_object_set(s, "pubkey", nullptr, nullptr);
    EXPECT_EQ(spice_session_get_verify(s) & SPICE_SESSION_VERIFY_PUBKEY, 0u);
    g_byte_array_unref(key);
    // proxy parses, prints, and a bad one keeps the previous
    g_object_set(s, "proxy", "http://proxy:3000", nullptr);
    gchar *proxy = nullptr;
    g_object_get(s, "proxy", &proxy, nullptr);
    EXPECT_STREQ(proxy, "http://proxy:3000");
    g_free(proxy);
    g_object_set(s, "proxy", "socks://x:1", nullptr);
    g_object_get(s, "proxy", &proxy, nullptr);
    EXPECT_STREQ(proxy, "http://proxy:3000");
    g_free(proxy);
    g_object_set(s, "proxy", "", nullptr);
    EXPECT_EQ(spice_session_get_proxy_uri(s), nullptr);
    g_object_unref(s);
}

TEST(SessionLifecycle, DisconnectTwiceAndConnectInBetween)
{
    SpiceSession *s = newCapturedSession();
    int disconnected = 0;
    g_signal_connect_swapped(s, "disconnected", G_CALLBACK(+[](int *n) { ++*n; }), &disconnected);
    SpiceChannel *main = spice_channel_new(s, 1, 0);
    ASSERT_NE(main, nullptr);
    spice_session_disconnect(s);
    spice_session_disconnect(s);
    EXPECT_FALSE(spice_session_connect(s));  // refused while the disconnect is pending
    EXPECT_TRUE(LogCapture::contains("!s->disconnecting"));
    ASSERT_TRUE(runLoopUntil([&] { return disconnected > 0; }, std::chrono::seconds(2)));
    runLoopFor(std::chrono::milliseconds(20));
    EXPECT_EQ(disconnected, 1);
    GList *channels = spice_session_get_channels(s);
    EXPECT_EQ(channels, nullptr);
    EXPECT_EQ(spice_session_lookup_channel(s, 0, 1), nullptr);
    g_object_unref(s);
}

// The session's list never keeps a channel that is gone: a channel its
// creator destroyed itself leaves the list when it is freed, and the
// session's disposal afterwards neither reaches the freed channel nor
// finds channels left over.
TEST(SessionLifecycle, ChannelDestroyedByItsCreatorLeavesTheSession)
{
    SpiceSession *s = newCapturedSession();
    int destroyed = 0, disconnected = 0;
    g_signal_connect_swapped(s, "channel-destroy", G_CALLBACK(+[](int *n) { ++*n; }), &destroyed);
    g_signal_connect_swapped(s, "disconnected", G_CALLBACK(+[](int *n) { ++*n; }), &disconnected);
    SpiceChannel *display = spice_channel_new(s, 2, 0);
    SpiceChannel *cursor = spice_channel_new(s, 4, 0);
    ASSERT_NE(display, nullptr);
    ASSERT_NE(cursor, nullptr);
    spice_channel_destroy(display);
    EXPECT_EQ(destroyed, 1);
    GList *channels = spice_session_get_channels(s);
    EXPECT_EQ(g_list_length(channels), 1u);
    EXPECT_EQ(channels ? channels->data : nullptr, cursor);
    g_list_free(channels);
    EXPECT_EQ(disconnected, 0);
    spice_channel_destroy(cursor);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(disconnected, 1);
    EXPECT_EQ(spice_session_get_channels(s), nullptr);
    g_object_unref(s);
    EXPECT_EQ(LogCapture::count("s->channels == NULL"), 0);
    EXPECT_EQ(LogCapture::count("s->channels_destroying == 0"), 0);
    EXPECT_EQ(LogCapture::count("SPICE_IS_CHANNEL"), 0);
    EXPECT_EQ(LogCapture::count("l != NULL"), 0);
}

// Disposal of a session whose channels the session destroys itself (after a
// disconnect and without one): no warning at all.
TEST(SessionLifecycle, FreeAfterDisconnectWarnsOfNothing)
{
    for (bool disconnectFirst : {true, false}) {
        SpiceSession *s = newCapturedSession();
        ASSERT_NE(spice_channel_new(s, 1, 0), nullptr);
        ASSERT_NE(spice_channel_new(s, 2, 0), nullptr);
        ASSERT_NE(spice_channel_new(s, 4, 0), nullptr);
        LogCapture::clear();  // the construction's own warnings are not the point here
        if (disconnectFirst) {
            disconnectAndUnref(s);
        } else {
            // the channels hold the session: the disconnect frees it
            bool gone = false;
            g_object_weak_ref(G_OBJECT(s), +[](gpointer d, GObject *) { *static_cast<bool *>(d) = true; }, &gone);
            g_object_unref(s);
            spice_session_disconnect(s);
            EXPECT_TRUE(runLoopUntil([&] { return gone; }, std::chrono::seconds(5)));
        }
        for (const std::string &line : LogCapture::lines())
            EXPECT_EQ(line.find("WARNING"), std::string::npos) << line;
        EXPECT_EQ(LogCapture::count("s->channels"), 0) << disconnectFirst;
    }
}

TEST(ChannelNames, TypeTable)
{
    EXPECT_EQ(spice_channel_string_to_type("tunnel"), 7);
    EXPECT_EQ(spice_channel_string_to_type("unknown"), -1);
    EXPECT_STREQ(spice_channel_type_to_string(0), "unknown");
    EXPECT_STREQ(spice_channel_type_to_string(12), "unknown");
    EXPECT_STREQ(spice_channel_type_to_string(11), "webdav");
    gchar *s = spice_channel_supported_string();
    EXPECT_STREQ(s, "main, display, inputs, cursor, playback, record, smartcard, usbredir, webdav");
    g_free(s);
}

TEST(ChannelCaps, SetGrowsAndEnvironmentWithholds)
{
    GArray *caps = g_array_new(FALSE, TRUE, sizeof(guint32));
    spice_caps_set(caps, 40, "ORVA_TEST_CAP_40");
    ASSERT_EQ(caps->len, 2u);
    EXPECT_EQ(g_array_index(caps, guint32, 1), 1u << 8);
    g_setenv("ORVA_TEST_CAP_3", "0", TRUE);
    spice_caps_set(caps, 3, "ORVA_TEST_CAP_3");
    EXPECT_EQ(g_array_index(caps, guint32, 0), 0u);
    g_setenv("ORVA_TEST_CAP_3", "1", TRUE);
    spice_caps_set(caps, 3, "ORVA_TEST_CAP_3");
    EXPECT_EQ(g_array_index(caps, guint32, 0), 8u);
    g_array_unref(caps);
}

TEST(ChannelObject, ConstructionNamesAndDisablesMessages)
{
    SpiceSession *s = spice_session_new();
    g_setenv("SPICE_DISABLE_CHANNELS", "xmainx,inputs", TRUE);
    SpiceChannel *c = spice_channel_new(s, 1, 0);
    g_unsetenv("SPICE_DISABLE_CHANNELS");
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->priv->name, "main-1:0");
    EXPECT_TRUE(c->priv->disable_channel_msg);
    EXPECT_EQ(spice_channel_new(s, 7, 0), nullptr);  // a tunnel channel is never made
    EXPECT_EQ(spice_channel_new(s, 42, 0), nullptr);
    GList *channels = spice_session_get_channels(s);
    EXPECT_EQ(g_list_length(channels), 1u);
    g_list_free(channels);
    // disconnecting an unconnected channel does nothing; priorities follow the table
    spice_channel_disconnect(c, SPICE_CHANNEL_CLOSED);
    GObject *prio = nullptr;
    g_object_get(c, "priorities", &prio, nullptr);
    ASSERT_NE(prio, nullptr);
    int type = 0;
    g_object_get(prio, "channel-type", &type, nullptr);
    EXPECT_EQ(type, 1);
    g_object_unref(prio);
    int local = 5;
    g_object_get(c, "local-tcp-port", &local, nullptr);
    EXPECT_EQ(local, 0);  // no socket
    // a flush before the channel is ready fails
    struct FlushWait {
        GError *error = nullptr;
        bool done = false;
    } wait;
    spice_channel_flush_async(c, nullptr, [](GObject *src, GAsyncResult *res, gpointer data) {
        auto *w = (FlushWait *)data;
        spice_channel_flush_finish(SPICE_CHANNEL(src), res, &w->error);
        w->done = true;
    }, &wait);
    runLoopUntil([&] { return wait.done; }, std::chrono::seconds(2));
    ASSERT_NE(wait.error, nullptr);
    EXPECT_STREQ(wait.error->message, "The channel is not ready yet");
    g_error_free(wait.error);
    g_object_unref(s);
}

// Pings taken off a plain socket by the channel's own read path: those the
// read-ahead buffer holds whole are parsed where they lie, one larger than
// that buffer or cut by a read arrives whole, and the messages a handler
// keeps stay intact while the channel reads on into a buffer of its own.
TEST(ChannelRead, KeptMessagesStayIntactWhileTheChannelReadsOn)
{
    SpiceSession *s = spice_session_new();
    SpiceChannel *c = spice_channel_new(s, SPICE_CHANNEL_MAIN, 0);
    ASSERT_NE(c, nullptr);
    spice_channel_replay_prepare(c, FALSE, nullptr, 0);
    c->priv->use_mini_header = TRUE;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    c->priv->read_fd = sv[0];  // blocking: every read finds its bytes or waits for them

    const std::vector<uint32_t> sizes = {100, 100, 5000, 400000, 70000, 100, 0, 300000, 12};
    std::vector<uint8_t> stream;
    for (size_t i = 0; i < sizes.size(); i++) {
        uint16_t type = SPICE_MSG_PING;
        uint32_t size = 12 + sizes[i];
        stream.insert(stream.end(), (uint8_t *)&type, (uint8_t *)&type + 2);
        stream.insert(stream.end(), (uint8_t *)&size, (uint8_t *)&size + 4);
        uint32_t id = (uint32_t)i;
        stream.insert(stream.end(), (uint8_t *)&id, (uint8_t *)&id + 4);
        stream.insert(stream.end(), 8, 0);
        stream.insert(stream.end(), sizes[i], (uint8_t)(0x40 + i));
    }
    std::thread writer([&] {
        for (size_t off = 0; off < stream.size();) {
            ssize_t n = write(sv[1], stream.data() + off, stream.size() - off);
            if (n <= 0)
                break;
            off += (size_t)n;
        }
    });

    std::vector<SpiceMsgIn *> kept;
    auto intact = [&](size_t i) {
        auto *ping = (SpiceMsgPing *)spice_msg_in_parsed(kept[i]);
        if (ping->id != i || ping->data_len != sizes[i])
            return false;
        for (uint32_t k = 0; k < ping->data_len; k++)
            if (ping->data[k] != (uint8_t)(0x40 + i))
                return false;
        return true;
    };
    int inPlace = 0;
    for (size_t i = 0; i < sizes.size(); i++) {
        spice_channel_recv_msg(c, [](SpiceChannel *, SpiceMsgIn *in, gpointer data) {
            spice_msg_in_ref(in);
            static_cast<std::vector<SpiceMsgIn *> *>(data)->push_back(in);
        }, &kept);
        ASSERT_FALSE(c->priv->has_error) << i;
        ASSERT_EQ(kept.size(), i + 1);
        inPlace += kept[i]->chunk != nullptr;
        for (size_t k = 0; k <= i; k++)
            EXPECT_TRUE(intact(k)) << "message " << k << " after reading " << i;
    }
    EXPECT_GT(inPlace, 0);
    EXPECT_EQ(c->priv->total_read_bytes, stream.size());
    writer.join();
    for (SpiceMsgIn *in : kept)
        spice_msg_in_unref(in);
    c->priv->read_fd = -1;
    close(sv[0]);
    close(sv[1]);
    g_object_unref(s);
}

} // namespace
