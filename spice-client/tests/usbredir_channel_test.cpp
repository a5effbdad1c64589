// What the USB redirection channel sends for the buffers of its engine:
// plain data up to 1000 bytes, LZ4-compressed data above that when the
// server takes it and it shrinks, plain data otherwise.
#include <gtest/gtest.h>

extern "C" {
#include "spice-session-priv.h"
#include "spice-channel-priv.h"
#include "channel-usbredir-priv.h"
}

#include <lz4.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

struct Sent {
    int type = -1;
    std::vector<uint8_t> body;
};

// Takes every queued message of `channel` (full headers: type at offset 8).
std::vector<Sent> drain(SpiceChannel *channel)
{
    std::vector<Sent> out;
    SpiceChannelPrivate *c = channel->priv;
    g_mutex_lock(&c->xmit_queue_lock);
    while (SpiceMsgOut *m = static_cast<SpiceMsgOut *>(g_queue_pop_head(&c->xmit_queue))) {
        size_t len = 0;
        int free_it = 0;
        uint8_t *data = spice_marshaller_linearize(m->marshaller, 0, &len, &free_it);
        Sent s;
        uint16_t type;
        std::memcpy(&type, data + 8, 2);
        s.type = GUINT16_FROM_LE(type);
        s.body.assign(data + SPICE_FULL_HEADER_SIZE, data + len);
        if (free_it)
            free(data);
        spice_msg_out_unref(m);
        out.push_back(s);
    }
    g_mutex_unlock(&c->xmit_queue_lock);
    return out;
}

class UsbredirChannelWrite : public ::testing::Test {
protected:
    void SetUp() override
    {
        session = spice_session_new();
        channel = SPICE_CHANNEL(g_object_new(SPICE_TYPE_USBREDIR_CHANNEL, "spice-session", session,
                                             "channel-type", 9, "channel-id", 0, nullptr));
        be = spice_usb_backend_new(nullptr);
        spice_usbredir_channel_set_context(SPICE_USBREDIR_CHANNEL(channel), be);
        drain(channel);  // the engine's hello
    }
    void TearDown() override
    {
        drain(channel);
        g_object_unref(channel);
        g_object_unref(session);
        spice_usb_backend_delete(be);
    }
    void serverTakesLz4()
    {
        guint32 caps = 1u << SPICE_SPICEVMC_CAP_DATA_COMPRESS_LZ4;
        g_array_append_val(channel->priv->remote_caps, caps);
    }
    int write(const std::vector<uint8_t> &bytes)
    {
        uint8_t *copy = static_cast<uint8_t *>(malloc(bytes.size()));
        std::memcpy(copy, bytes.data(), bytes.size());
        return spice_usbredir_write(SPICE_USBREDIR_CHANNEL(channel), copy, static_cast<int>(bytes.size()));
    }
    SpiceSession *session = nullptr;
    SpiceChannel *channel = nullptr;
    SpiceUsbBackend *be = nullptr;
};

TEST_F(UsbredirChannelWrite, CompressesOnlyLargeShrinkingPacketsForServersThatTakeThem)
{
    EXPECT_TRUE(spice_channel_test_capability(channel, SPICE_SPICEVMC_CAP_DATA_COMPRESS_LZ4) == FALSE);
    std::vector<uint8_t> big(1001, 0x41);
    ASSERT_EQ(write(big), 1001);
    std::vector<Sent> sent = drain(channel);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 101) << "the server did not announce LZ4";
    EXPECT_EQ(sent[0].body, big);

    serverTakesLz4();
    std::vector<uint8_t> limit(1000, 0x41);
    write(limit);
    write(big);
    std::mt19937 rng(7);
    std::vector<uint8_t> noise(4096);
    for (auto &b : noise)
        b = static_cast<uint8_t>(rng());
    write(noise);
    sent = drain(channel);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].type, 101) << "1000 bytes stay plain";
    EXPECT_EQ(sent[0].body, limit);
    EXPECT_EQ(sent[1].type, 102) << "1001 compressible bytes are compressed";
    ASSERT_GT(sent[1].body.size(), 5u);
    EXPECT_EQ(sent[1].body[0], 1) << "LZ4";
    uint32_t size;
    std::memcpy(&size, sent[1].body.data() + 1, 4);
    EXPECT_EQ(GUINT32_FROM_LE(size), 1001u);
    std::vector<uint8_t> back(1001);
    int n = LZ4_decompress_safe(reinterpret_cast<const char *>(sent[1].body.data() + 5),
                                reinterpret_cast<char *>(back.data()),
                                static_cast<int>(sent[1].body.size() - 5), 1001);
    EXPECT_EQ(n, 1001);
    EXPECT_EQ(back, big);
    EXPECT_EQ(sent[2].type, 101) << "noise does not shrink";
    EXPECT_EQ(sent[2].body, noise);
}

}  // namespace
