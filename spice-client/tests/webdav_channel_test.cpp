// The WebDAV channel's demultiplexer without a server: port data is handed
// to the channel as its coroutine would, and the port closes and opens again
// in the middle of a frame. The answers of the session's WebDAV server wait
// in the channel's queue of outgoing messages.
#include <gtest/gtest.h>

#include "session_support.h"

extern "C" {
#include "spice-session-priv.h"
#include "spice-channel-priv.h"
#include "channel-webdav.h"
#include "coroutine.h"
}

#include <cstring>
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

} // namespace
