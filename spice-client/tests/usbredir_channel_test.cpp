// What the USB redirection channel sends for the buffers of its engine:
// plain data up to 1000 bytes, LZ4-compressed data above that when the
// server takes it and it shrinks, plain data otherwise.
#include <gtest/gtest.h>

extern "C" {
#include "spice-session-priv.h"
#include "spice-channel-priv.h"
#include "channel-usbredir-priv.h"
#include "usb-device-manager.h"
}

#include <lz4.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>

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
        // The test drives the channel itself: the session's own device
        // manager (which would connect it and take its devices) stays out.
        SpiceUsbDeviceManager *manager = spice_usb_device_manager_get(session, nullptr);
        ASSERT_NE(manager, nullptr);
        g_signal_handlers_disconnect_matched(session, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, manager);
        channel = SPICE_CHANNEL(g_object_new(SPICE_TYPE_USBREDIR_CHANNEL, "spice-session", session,
                                             "channel-type", 9, "channel-id", 0, nullptr));
        be = spice_usb_backend_new(nullptr);
        spice_usbredir_channel_set_context(SPICE_USBREDIR_CHANNEL(channel), be);
        drain(channel);  // the engine's hello
    }
    void TearDown() override
    {
        drain(channel);
        if (hotplugRegistered)
            spice_usb_backend_deregister_hotplug(be);
        if (drive)
            spice_usb_backend_device_unref(drive);
        if (imagePath) {
            g_unlink(imagePath);
            g_free(imagePath);
        }
        g_object_unref(channel);
        g_object_unref(session);
        spice_usb_backend_delete(be);
    }
    // An emulated drive with `image` as its medium, as the backend's hot-plug
    // reports it; null when it could not be made.
    SpiceUsbBackendDevice *plugEmulatedCd(const std::vector<uint8_t> &image)
    {
        hotplugRegistered = spice_usb_backend_register_hotplug(be, &drive, onHotplug, nullptr);
        if (!hotplugRegistered)
            return nullptr;
        if (drive)  // a physical device reported at registration is not ours
            spice_usb_backend_device_unref(drive), drive = nullptr;
        const gint fd = g_file_open_tmp("orva-usbredir-XXXXXX.iso", &imagePath, nullptr);
        if (fd < 0)
            return nullptr;
        const bool written = ::write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
        ::close(fd);
        CdImageParams params = {imagePath, 1};
        if (!written || !create_emulated_cd(be, &params, nullptr))
            return nullptr;
        return drive;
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
    /** Connects @p device to the channel; false when that does not finish. */
    bool connectDevice(SpiceUsbBackendDevice *device)
    {
        bool done = false;
        spice_usbredir_channel_connect_device_async(SPICE_USBREDIR_CHANNEL(channel), device, nullptr,
                                                    [](GObject *, GAsyncResult *, gpointer u) {
            *static_cast<bool *>(u) = true;
        }, &done);
        for (int i = 0; i < 2000 && !done; i++)
            g_main_context_iteration(nullptr, TRUE);
        return done;
    }

    SpiceSession *session = nullptr;
    SpiceChannel *channel = nullptr;
    SpiceUsbBackend *be = nullptr;

private:
    static void onHotplug(void *user, SpiceUsbBackendDevice *dev, gboolean added)
    {
        if (added)
            *static_cast<SpiceUsbBackendDevice **>(user) = spice_usb_backend_device_ref(dev);
    }

    SpiceUsbBackendDevice *drive = nullptr;
    bool hotplugRegistered = false;
    gchar *imagePath = nullptr;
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

struct DeviceError {
    int calls = 0;
    std::string message;
};

void onDeviceError(SpiceUsbredirChannel *, SpiceUsbBackendDevice *, const GError *error, gpointer user)
{
    auto *e = static_cast<DeviceError *>(user);
    e->calls++;
    e->message = error->message;
}

// Broken compressed messages from the server: the redirected drive is
// disconnected and the failure reported, nothing else happens.
TEST_F(UsbredirChannelWrite, BrokenCompressedDataDisconnectsTheDevice)
{
    SpiceUsbBackendDevice *cd = plugEmulatedCd(std::vector<uint8_t>(2048 * 8, 0x11));
    ASSERT_NE(cd, nullptr);

    SpiceUsbredirChannel *uc = SPICE_USBREDIR_CHANNEL(channel);
    DeviceError error;
    spice_usbredir_channel_set_device_error_handler(uc, onDeviceError, &error);

    struct Case {
        uint8_t type;
        uint32_t uncompressed;
        std::vector<uint8_t> payload;
    };
    auto lz4 = [](size_t size) {
        const std::vector<char> plain(size, 0);
        std::vector<uint8_t> out(static_cast<size_t>(LZ4_compressBound(int(size))));
        const int n = LZ4_compress_default(plain.data(), reinterpret_cast<char *>(out.data()), int(size),
                                           int(out.size()));
        out.resize(size_t(std::max(n, 0)));
        return out;
    };
    constexpr uint32_t kBound = 64u * 1024u * 1024u;  // the largest packet taken in compressed form
    const Case cases[] = {
        {2, 100, {1, 2, 3}},           // unknown compression
        {1, 0, {1, 2, 3}},             // no size
        {1, 100, {0xFF, 0xFF, 0xFF}},  // not LZ4 data
        {1, 0xFFFFFFF0u, {0x10, 0x41}},  // absurd size
        {1, kBound + 1, lz4(kBound + 1)},  // one byte past the bound, and the data holds it
        {1, kBound, {0x10, 0x41, 0x00}},   // the bound claimed from 3 bytes: refused before its buffer
        {1, 1000, lz4(2000)},              // inflates past what it claims
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(connectDevice(cd));
        ASSERT_EQ(spice_usbredir_channel_get_device(uc), cd);

        SpiceMsgCompressedData msg = {c.type, c.uncompressed, static_cast<uint32_t>(c.payload.size()),
                                      c.payload.data()};
        SpiceMsgIn *in = spice_msg_in_new(channel);
        uint16_t type = GUINT16_TO_LE(102);
        std::memcpy(in->header + 8, &type, 2);
        in->parsed = reinterpret_cast<uint8_t *>(&msg);
        SPICE_CHANNEL_GET_CLASS(channel)->handle_msg(channel, in);
        in->parsed = nullptr;
        spice_msg_in_unref(in);
        int before = error.calls;
        for (int i = 0; i < 2000 && error.calls == before; i++)
            g_main_context_iteration(nullptr, TRUE);
        EXPECT_EQ(error.calls, before + 1) << int(c.type) << "/" << c.uncompressed;
        EXPECT_EQ(error.message.rfind("usbredir protocol parse error for ", 0), 0u) << error.message;
        EXPECT_EQ(spice_usbredir_channel_get_device(uc), nullptr);
    }
}

// The guest's side of the channel: a usbredir parser whose bytes reach the
// channel as data messages from the server and which reads the channel's
// queued messages, with a bulk-only command on top.
class ChannelGuest {
public:
    explicit ChannelGuest(SpiceChannel *channel) : channel_(channel)
    {
        parser_ = usbredirparser_create();
        parser_->priv = this;
        parser_->log_func = [](void *, int, const char *) {};
        parser_->read_func = [](void *p, uint8_t *data, int count) {
            auto *g = static_cast<ChannelGuest *>(p);
            int n = static_cast<int>(std::min<size_t>(count, g->in_.size() - g->inPos_));
            std::memcpy(data, g->in_.data() + g->inPos_, n);
            g->inPos_ += n;
            return n;
        };
        parser_->write_func = [](void *p, uint8_t *data, int count) {
            auto *g = static_cast<ChannelGuest *>(p);
            g->out_.insert(g->out_.end(), data, data + count);
            return count;
        };
        parser_->device_connect_func = [](void *p, struct usb_redir_device_connect_header *) {
            static_cast<ChannelGuest *>(p)->connected = true;
        };
        parser_->hello_func = [](void *, struct usb_redir_hello_header *) {};
        parser_->device_disconnect_func = [](void *p) { static_cast<ChannelGuest *>(p)->connected = false; };
        parser_->interface_info_func = [](void *, struct usb_redir_interface_info_header *) {};
        parser_->ep_info_func = [](void *, struct usb_redir_ep_info_header *) {};
        parser_->bulk_packet_func = [](void *p, uint64_t id, struct usb_redir_bulk_packet_header *h,
                                       uint8_t *data, int len) {
            auto *g = static_cast<ChannelGuest *>(p);
            g->bulks[id] = {h->status, std::vector<uint8_t>(data, data + (len > 0 ? len : 0))};
            usbredirparser_free_packet_data(g->parser_, data);
        };
        uint32_t caps[USB_REDIR_CAPS_SIZE] = {0};
        usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
        usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
        usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
        usbredirparser_init(parser_, "orva-channel-guest", caps, USB_REDIR_CAPS_SIZE, 0);
    }
    ~ChannelGuest() { usbredirparser_destroy(parser_); }

    // Moves bytes both ways until `done` holds or nothing moves.
    template <typename P>
    bool pumpUntil(P done)
    {
        for (int round = 0; round < 1000 && !done(); round++) {
            bool moved = false;
            while (usbredirparser_has_data_to_write(parser_))
                usbredirparser_do_write(parser_);
            if (!out_.empty()) {
                SpiceMsgIn *in = spice_msg_in_new(channel_);
                uint16_t type = GUINT16_TO_LE(101);
                std::memcpy(in->header + 8, &type, 2);
                in->data = static_cast<guint8 *>(g_memdup2(out_.data(), out_.size()));
                in->dpos = static_cast<guint32>(out_.size());
                out_.clear();
                SPICE_CHANNEL_GET_CLASS(channel_)->handle_msg(channel_, in);
                spice_msg_in_unref(in);
                moved = true;
            }
            for (const Sent &m : drain(channel_)) {
                EXPECT_EQ(m.type, 101);
                in_.insert(in_.end(), m.body.begin(), m.body.end());
                moved = true;
            }
            if (inPos_ < in_.size()) {
                usbredirparser_do_read(parser_);
                moved = true;
            }
            if (!moved)
                g_main_context_iteration(nullptr, FALSE);
        }
        return done();
    }

    uint64_t bulk(uint8_t ep, uint32_t inLength, const std::vector<uint8_t> &outData = {})
    {
        struct usb_redir_bulk_packet_header h = {};
        h.endpoint = ep;
        uint32_t length = (ep & 0x80) ? inLength : static_cast<uint32_t>(outData.size());
        h.length = static_cast<uint16_t>(length & 0xFFFF);
        h.length_high = static_cast<uint16_t>(length >> 16);
        std::vector<uint8_t> copy = outData;
        uint64_t id = nextId_++;
        usbredirparser_send_bulk_packet(parser_, id, &h, copy.empty() ? nullptr : copy.data(),
                                        static_cast<int>(copy.size()));
        return id;
    }

    // One command through the bulk-only transport; the data phase's bytes,
    // or nothing when a phase failed.
    bool command(std::vector<uint8_t> cdb, uint32_t length, std::vector<uint8_t> *data)
    {
        std::vector<uint8_t> cbw(31, 0);
        std::memcpy(cbw.data(), "USBC", 4);
        cbw[4] = static_cast<uint8_t>(++tag_);
        for (int i = 0; i < 4; i++)
            cbw[8 + i] = static_cast<uint8_t>(length >> (8 * i));
        cbw[12] = 0x80;
        cbw[14] = static_cast<uint8_t>(cdb.size());
        std::copy(cdb.begin(), cdb.end(), cbw.begin() + 15);
        uint64_t out = bulk(0x02, 0, cbw);
        if (!pumpUntil([&] { return bulks.count(out) > 0; }) || bulks[out].first != usb_redir_success)
            return false;
        if (length) {
            uint64_t in = bulk(0x81, length);
            if (!pumpUntil([&] { return bulks.count(in) > 0; }) || bulks[in].first != usb_redir_success)
                return false;
            if (data)
                *data = bulks[in].second;
        }
        uint64_t csw = bulk(0x81, 13);
        return pumpUntil([&] { return bulks.count(csw) > 0; }) && bulks[csw].second.size() == 13;
    }

    bool connected = false;
    std::map<uint64_t, std::pair<int, std::vector<uint8_t>>> bulks;

private:
    SpiceChannel *channel_;
    struct usbredirparser *parser_;
    std::vector<uint8_t> in_;
    size_t inPos_ = 0;
    std::vector<uint8_t> out_;
    uint64_t nextId_ = 1;
    uint32_t tag_ = 0;
};

// The emulated drive's medium data reaches the server whole through the
// channel, whose messages take over the blocks the engine sends in place.
TEST_F(UsbredirChannelWrite, DriveDataReachesTheServerWhole)
{
    std::vector<uint8_t> image(2048 * 64);
    for (size_t i = 0; i < image.size(); i++)
        image[i] = static_cast<uint8_t>(i * 7 + i / 2048);
    SpiceUsbBackendDevice *cd = plugEmulatedCd(image);
    ASSERT_NE(cd, nullptr);

    SpiceUsbredirChannel *uc = SPICE_USBREDIR_CHANNEL(channel);
    ASSERT_TRUE(connectDevice(cd));
    // The engine sends at once only to a channel that is up; coming up, the
    // channel sends what the engine holds (its hello).
    const auto state = channel->priv->state;
    channel->priv->state = SPICE_CHANNEL_STATE_READY;
    SPICE_CHANNEL_GET_CLASS(channel)->channel_up(channel);
    {
        ChannelGuest guest(channel);
        ASSERT_TRUE(guest.pumpUntil([&] { return guest.connected; }));
        ASSERT_TRUE(guest.command({0x00, 0, 0, 0, 0, 0}, 0, nullptr));
        std::vector<uint8_t> sense;
        ASSERT_TRUE(guest.command({0x03, 0, 0, 0, 18, 0}, 18, &sense));
        struct Span { uint32_t lba; uint16_t count; } spans[] = {{0, 1}, {3, 16}, {1, 63}, {0, 64}};
        for (const Span &sp : spans) {
            std::vector<uint8_t> data;
            ASSERT_TRUE(guest.command({0x28, 0, 0, 0, 0, static_cast<uint8_t>(sp.lba), 0, 0,
                                       static_cast<uint8_t>(sp.count), 0},
                                      sp.count * 2048u, &data)) << sp.lba;
            ASSERT_EQ(data.size(), sp.count * 2048u);
            EXPECT_TRUE(std::equal(data.begin(), data.end(), image.begin() + sp.lba * 2048)) << sp.lba;
        }
    }
    channel->priv->state = state;
    spice_usbredir_channel_disconnect_device(uc);
}

}  // namespace
