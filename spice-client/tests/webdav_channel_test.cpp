// The WebDAV channel's demultiplexer without a server: port data is handed
// to the channel as its coroutine would, and the port closes and opens again
// in the middle of a frame. The answers of the session's WebDAV server wait
// in the channel's queue of outgoing messages. Against the scripted server:
// a guest that opens more connections than the channel keeps.
#include <gtest/gtest.h>

#include "session_support.h"

extern "C" {
#include "spice-session-priv.h"
#include "spice-channel-priv.h"
#include "channel-webdav.h"
#include "coroutine.h"
}

#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace session_test;

namespace {

std::string frame(uint64_t id, const std::string &data)
{
    std::string f(10, '\0');
    for (int i = 0; i < 8; i++)
        f[i] = (char)(id >> (8 * i));
    f[8] = (char)(data.size() & 0xff);
    f[9] = (char)(data.size() >> 8);
    return f + data;
}

struct Feeder {
    SpiceChannel *channel = nullptr;
    std::vector<std::string> messages;
    size_t next = 0;
    bool waiting = false;  // between two messages (else inside the channel's delivery)
};

// Delivers one data message per resumption: the test decides what happens
// between them.
void *feed(void *arg)
{
    auto *f = (Feeder *)arg;
    while (f->next < f->messages.size()) {
        {
            // The message is gone before the yield: a test may end with the
            // coroutine suspended, and what lives on its stack is never freed.
            const std::string &m = f->messages[f->next++];
            std::string msg(6, '\0');
            msg[0] = (char)(SPICE_MSG_SPICEVMC_DATA & 0xff);
            msg[1] = (char)(SPICE_MSG_SPICEVMC_DATA >> 8);
            const uint32_t n = GUINT32_TO_LE((uint32_t)m.size());
            memcpy(&msg[2], &n, 4);
            msg += m;
            spice_channel_recv_dgram_msg(f->channel, (guint8 *)msg.data(), msg.size());
            spice_channel_handle_dgram_msgs(f->channel);
        }
        f->waiting = true;
        coroutine_yield(nullptr);
        f->waiting = false;
    }
    return nullptr;
}

class WebdavChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        testkit::writeFile(share.file("hello.txt"), "hello\n");
        session = newCapturedSession();
        g_object_set(session, "shared-dir", share.path().c_str(), "share-dir-ro", TRUE, nullptr);
        feeder.channel = SPICE_CHANNEL(g_object_new(SPICE_TYPE_WEBDAV_CHANNEL, "spice-session", session,
                                                    "channel-type", SPICE_CHANNEL_WEBDAV, "channel-id", 0, nullptr));
        feeder.channel->priv->parser = spice_get_server_channel_parser(SPICE_CHANNEL_WEBDAV, nullptr);
        feeder.channel->priv->use_mini_header = TRUE;
        // as after its link: a channel takes messages only once it is ready
        feeder.channel->priv->state = SPICE_CHANNEL_STATE_READY;
        memset(&co, 0, sizeof co);
        co.stack_size = 1 << 20;
        co.entry = feed;
    }
    void TearDown() override
    {
        SPICE_CHANNEL_GET_CLASS(feeder.channel)->channel_reset(feeder.channel, FALSE);
        runLoopFor(std::chrono::milliseconds(50));
        g_object_unref(feeder.channel);
        runLoopFor(std::chrono::milliseconds(50));
        coroutine_release(&co);
        g_object_unref(session);
    }
    // Hands over the next message once the one before was taken, and lets
    // the main loop run.
    void deliver()
    {
        if (!started) {
            ASSERT_EQ(coroutine_init(&co), 0);
            started = true;
            coroutine_yieldto(&co, &feeder);
        } else {
            ASSERT_TRUE(runLoopUntil([&] { return feeder.waiting; })) << "the last message was not taken";
            coroutine_yieldto(&co, nullptr);
        }
        runLoopFor(std::chrono::milliseconds(20));
    }
    void event(int e) { g_signal_emit_by_name(feeder.channel, "port-event", e); }

    testkit::TempDir share{"orva-webdav-unit"};
    SpiceSession *session = nullptr;
    Feeder feeder;
    struct coroutine co;
    bool started = false;
};

TEST_F(WebdavChannel, ReopeningThePortDropsConnectionsAndReadsFramesAfresh)
{
    const std::string get = "GET /hello.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
    feeder.messages = {
        frame(9, ""),  // closing an unknown id: ignored
        // client 3 starts with half a request; the next frame is cut off by the close
        frame(3, get.substr(0, 20)) + frame(5, get).substr(0, 5),
        frame(4, get),  // after the reopen: a new frame from its first byte
    };
    event(SPICE_PORT_EVENT_OPENED);
    ASSERT_TRUE(LogCapture::contains("start demux"));

    deliver();
    EXPECT_EQ(LogCapture::count("starting client"), 0) << "no connection for a zero-length frame";
    deliver();
    ASSERT_TRUE(runLoopUntil([&] { return LogCapture::contains("starting client 3"); }));
    EXPECT_EQ(spice_channel_get_queue_size(feeder.channel), 0u) << "no answer to half a request";

    // A port event follows the data before it on the channel: the message is
    // taken whole (the cut-off frame's first bytes wait in a read) before
    // the port closes.
    ASSERT_TRUE(runLoopUntil([&] { return feeder.waiting; })) << "the message was not taken";
    event(SPICE_PORT_EVENT_CLOSED);
    EXPECT_TRUE(LogCapture::contains("removing client"));
    const int starts = LogCapture::count("start demux");  // one per frame read
    event(SPICE_PORT_EVENT_OPENED);
    EXPECT_EQ(LogCapture::count("start demux"), starts + 1);

    deliver();
    ASSERT_TRUE(runLoopUntil([&] { return LogCapture::contains("starting client 4"); }));
    // the server answers the whole request: a 10-byte header and the response
    ASSERT_TRUE(runLoopUntil([&] { return spice_channel_get_queue_size(feeder.channel) > 10 + 100; }));
    EXPECT_FALSE(LogCapture::contains("size == c->demux.size"));
}

// What the client sent on the WebDAV port, by client id: the first bytes of
// each frame's data (hex) in order, "" for a frame that closes. (Plain string
// search: the report is read again at each turn of the main loop, and a
// regular expression over it would slow that loop down itself.)
std::map<uint64_t, std::vector<std::string>> framesSent(const std::string &report)
{
    std::map<uint64_t, std::vector<std::string>> out;
    const std::string msg = "\"channel_type\": 11, \"type\": 101, ";
    const std::string body = "\"body\": \"";
    for (size_t at = report.find(msg); at != std::string::npos; at = report.find(msg, at + 1)) {
        const size_t b = report.find(body, at);
        const size_t e = b == std::string::npos ? b : report.find('"', b + body.size());
        if (e == std::string::npos)
            break;
        const std::string hex = report.substr(b + body.size(), e - b - body.size());
        if (hex.size() < 20)
            continue;
        uint64_t id = 0;
        for (int i = 7; i >= 0; i--)
            id = id << 8 | std::stoul(hex.substr(2 * i, 2), nullptr, 16);
        out[id].push_back(hex.substr(20));
    }
    return out;
}

// The guest opens one connection more than the channel keeps, and eight more,
// each with a request whose last line is still to come: the first 64 stay
// open, each id past them gets the frame that closes it (said at the 1st,
// 2nd, 4th... refusal); once the guest closes one a new connection is served,
// and the requests of those kept are answered as they end.
TEST(WebdavScript, ClientIdsPastTheOpenConnectionsBoundAreClosedAndTheOthersServed)
{
    const int kept = SPICE_WEBDAV_MAX_CLIENTS;
    const int count = kept + 9;
    const std::string ok = "485454502f312e3120323030";  // "HTTP/1.1 200"
    testkit::TempDir share{"orva-webdav-script"};
    testkit::writeFile(share.file("hello.txt"), "hello\n");
    ScriptedServer server("webdav-clients", {"--count", std::to_string(count), "--linger", "30"});
    ASSERT_TRUE(server.ok()) << server.log();
    SpiceSession *session = newCapturedSession();
    g_signal_connect(session, "channel-new", G_CALLBACK(+[](SpiceSession *, SpiceChannel *channel, gpointer) {
                         if (SPICE_IS_WEBDAV_CHANNEL(channel))
                             spice_channel_connect(channel);
                     }),
                     nullptr);
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(server.port()).c_str(), "shared-dir",
                 share.path().c_str(), "share-dir-ro", TRUE, nullptr);
    ASSERT_TRUE(spice_session_connect(session));

    auto served = [&](const std::map<uint64_t, std::vector<std::string>> &frames, uint64_t id) {
        auto it = frames.find(id);
        return it != frames.end() && !it->second.empty() && it->second[0].compare(0, ok.size(), ok) == 0;
    };
    // the connections kept (but the one the guest closed) and the one after
    // the close, each answered (the bound is for a channel that stopped: the
    // exchanges take a fraction of a second, seconds under AddressSanitizer
    // and load)
    std::map<uint64_t, std::vector<std::string>> frames;
    size_t reportSize = 0;
    ASSERT_TRUE(runLoopUntil(
        [&] {
            const std::string report = server.report();
            if (report.size() == reportSize)
                return false;
            reportSize = report.size();
            frames = framesSent(report);
            for (int id = 2; id <= kept; id++)
                if (!served(frames, id))
                    return false;
            return served(frames, count + 1);
        },
        std::chrono::seconds(60)))
        << "client ids not answered: " << [&] {
               std::string missing;
               for (int id = 2; id <= count + 1; id++)
                   if ((id <= kept || id == count + 1) && !served(frames, id))
                       missing += std::to_string(id) + " ";
               return missing;
           }() << "\n"
        << server.log();
    EXPECT_EQ(frames.count(1), 0u) << "the connection the guest closed before its request ended";
    for (int id = kept + 1; id <= count; id++) {
        ASSERT_EQ(frames[id].size(), 1u) << "client " << id;
        EXPECT_EQ(frames[id][0], "") << "client " << id << ": only the frame that closes it";
    }
    EXPECT_EQ(LogCapture::count("the guest has 64 connections open, the most it may have"), 4) << "1, 2, 4, 8 of 9";
    EXPECT_TRUE(LogCapture::contains("WebDAV client 65 refused"));
    EXPECT_TRUE(LogCapture::contains("(8 refused so far)"));
    disconnectAndUnref(session);
}

} // namespace
