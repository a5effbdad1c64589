// The guest side of a usbredir connection, for tests and benchmarks of the
// USB back end: a usbredirparser without the host role that exchanges bytes
// with a back-end channel record in memory, and a bulk-only mass-storage
// initiator on top of it (CBW, data phase, CSW).
#ifndef ORVA_USB_GUEST_H
#define ORVA_USB_GUEST_H

#include <glib.h>

extern "C" {
#include "usb-backend.h"
}

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace usb_test {

using Bytes = std::vector<uint8_t>;

struct BulkReply {
    bool done = false;
    uint8_t status = 0;
    Bytes data;
};

struct ControlReply {
    bool done = false;
    uint8_t status = 0;
    Bytes data;
};

class UsbGuest {
public:
    // `dropCaps`: usbredir capabilities (bit numbers) this guest leaves out
    // of its hello, for the other header layouts.
    explicit UsbGuest(SpiceUsbBackend *be, uint32_t dropCaps = 0)
    {
        channel_ = spice_usb_backend_channel_new_full(be, &UsbGuest::onEngineWrite,
                                                      &UsbGuest::onReady, this);
        parser_ = usbredirparser_create();
        parser_->priv = this;
        parser_->log_func = [](void *, int, const char *) {};
        parser_->read_func = &UsbGuest::onGuestRead;
        parser_->write_func = &UsbGuest::onGuestWrite;
        parser_->hello_func = [](void *p, struct usb_redir_hello_header *) {
            static_cast<UsbGuest *>(p)->helloSeen = true;
        };
        parser_->device_connect_func = [](void *p, struct usb_redir_device_connect_header *h) {
            auto *g = static_cast<UsbGuest *>(p);
            g->connected = true;
            g->connectHeader = *h;
        };
        parser_->device_disconnect_func = [](void *p) {
            static_cast<UsbGuest *>(p)->connected = false;
            static_cast<UsbGuest *>(p)->disconnects++;
        };
        parser_->interface_info_func = [](void *p, struct usb_redir_interface_info_header *h) {
            static_cast<UsbGuest *>(p)->interfaces = *h;
        };
        parser_->ep_info_func = [](void *p, struct usb_redir_ep_info_header *h) {
            static_cast<UsbGuest *>(p)->endpoints = *h;
        };
        parser_->control_packet_func = [](void *p, uint64_t id,
                                          struct usb_redir_control_packet_header *h,
                                          uint8_t *data, int len) {
            auto *g = static_cast<UsbGuest *>(p);
            ControlReply &r = g->controls[id];
            r.done = true;
            r.status = h->status;
            r.data.assign(data, data + (len > 0 ? len : 0));
            usbredirparser_free_packet_data(g->parser_, data);
        };
        parser_->bulk_packet_func = [](void *p, uint64_t id, struct usb_redir_bulk_packet_header *h,
                                       uint8_t *data, int len) {
            auto *g = static_cast<UsbGuest *>(p);
            BulkReply &r = g->bulks[id];
            r.done = true;
            r.status = h->status;
            r.data.assign(data, data + (len > 0 ? len : 0));
            usbredirparser_free_packet_data(g->parser_, data);
        };
        parser_->configuration_status_func = [](void *p, uint64_t,
                                                struct usb_redir_configuration_status_header *h) {
            static_cast<UsbGuest *>(p)->configuration = h->configuration;
        };
        uint32_t caps[USB_REDIR_CAPS_SIZE] = {0};
        usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
        usbredirparser_caps_set_cap(caps, usb_redir_cap_filter);
        usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
        usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
        usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
        if (disconnectAck_)
            usbredirparser_caps_set_cap(caps, usb_redir_cap_device_disconnect_ack);
        caps[0] &= ~dropCaps;
        usbredirparser_init(parser_, "orva-test-guest", caps, USB_REDIR_CAPS_SIZE, 0);
    }

    ~UsbGuest()
    {
        // Detaching writes the device's disconnect to the guest: that buffer
        // goes back with the others, while the channel that lent it exists.
        if (channel_)
            spice_usb_backend_channel_detach(channel_);
        for (const EngineBuffer &b : toGuest_)
            spice_usb_backend_return_write_data(channel_, b.data);
        spice_usb_backend_channel_delete(channel_);
        usbredirparser_destroy(parser_);
    }

    SpiceUsbBackendChannel *channel() const { return channel_; }

    // Moves bytes both ways and runs the main context until nothing moves.
    // Returns the last read result of the engine.
    int pump(int rounds = 1000)
    {
        return pumpFor([] { return false; }, rounds);
    }

    // As pump(), but stops as soon as `done` holds once bytes have moved,
    // without a main-context round (a poll) the awaited reply does not need.
    template <typename P>
    int pumpFor(P done, int rounds = 1000)
    {
        int result = 0;
        for (int i = 0; i < rounds; i++) {
            bool moved = false;
            spice_usb_backend_channel_flush_writes(channel_);
            if (!toGuest_.empty()) {
                usbredirparser_do_read(parser_);
                moved = true;
            }
            while (usbredirparser_has_data_to_write(parser_))
                usbredirparser_do_write(parser_);
            if (!toEngine_.empty()) {
                Bytes chunk;
                chunk.swap(toEngine_);
                result = spice_usb_backend_read_guest_data(channel_, chunk.data(),
                                                           static_cast<int>(chunk.size()));
                moved = true;
                if (result != 0)
                    return result;
            }
            if (moved) {
                if (done())
                    break;
                continue;
            }
            // Bytes settled: only now let the main context run what is
            // due (completions, idles), each poll being a system call.
            if (!g_main_context_iteration(nullptr, FALSE))
                break;
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
        }
        return result;
    }

    // Runs until `pred` holds (reads complete asynchronously through GIO).
    template <typename P>
    bool pumpUntil(P pred, int limit = 200000)
    {
        for (int i = 0; i < limit && !pred(); i++) {
            pumpFor(pred);
            if (!pred())
                g_main_context_iteration(nullptr, TRUE);
        }
        return pred();
    }

    uint64_t control(uint8_t requesttype, uint8_t request, uint16_t value, uint16_t index,
                     uint16_t length, const Bytes &out = {})
    {
        struct usb_redir_control_packet_header h = {};
        h.endpoint = requesttype & 0x80;
        h.requesttype = requesttype;
        h.request = request;
        h.value = value;
        h.index = index;
        h.length = (requesttype & 0x80) ? length : static_cast<uint16_t>(out.size());
        uint64_t id = nextId_++;
        Bytes copy = out;
        usbredirparser_send_control_packet(parser_, id, &h, copy.empty() ? nullptr : copy.data(),
                                           static_cast<int>(copy.size()));
        return id;
    }

    ControlReply controlSync(uint8_t requesttype, uint8_t request, uint16_t value,
                             uint16_t index, uint16_t length)
    {
        uint64_t id = control(requesttype, request, value, index, length);
        pumpUntil([&] { return controls[id].done; });
        return controls[id];
    }

    uint64_t bulkOut(uint8_t ep, const Bytes &data)
    {
        struct usb_redir_bulk_packet_header h = {};
        h.endpoint = ep;
        h.length = static_cast<uint16_t>(data.size() & 0xFFFF);
        h.length_high = static_cast<uint16_t>(data.size() >> 16);
        uint64_t id = nextId_++;
        Bytes copy = data;
        usbredirparser_send_bulk_packet(parser_, id, &h, copy.empty() ? nullptr : copy.data(),
                                        static_cast<int>(copy.size()));
        return id;
    }

    uint64_t bulkIn(uint8_t ep, uint32_t length)
    {
        struct usb_redir_bulk_packet_header h = {};
        h.endpoint = ep;
        h.length = static_cast<uint16_t>(length & 0xFFFF);
        h.length_high = static_cast<uint16_t>(length >> 16);
        uint64_t id = nextId_++;
        usbredirparser_send_bulk_packet(parser_, id, &h, nullptr, 0);
        return id;
    }

    void cancel(uint64_t id) { usbredirparser_send_cancel_data_packet(parser_, id); }
    void setConfiguration(uint8_t value)
    {
        struct usb_redir_set_configuration_header h = {value};
        usbredirparser_send_set_configuration(parser_, nextId_++, &h);
    }
    void sendRaw(const Bytes &b) { toEngine_.insert(toEngine_.end(), b.begin(), b.end()); }

    // The reply to bulk request `id`, taken out of `bulks`.
    BulkReply waitBulk(uint64_t id)
    {
        pumpUntil([&] { return bulks[id].done; });
        BulkReply r = std::move(bulks[id]);
        bulks.erase(id);
        return r;
    }

    bool helloSeen = false;
    bool connected = false;
    int disconnects = 0;
    int configuration = -1;
    struct usb_redir_device_connect_header connectHeader = {};
    struct usb_redir_interface_info_header interfaces = {};
    struct usb_redir_ep_info_header endpoints = {};
    std::map<uint64_t, ControlReply> controls;
    std::map<uint64_t, BulkReply> bulks;
    bool ready = true;
    // Every byte the engine wrote while `capture` is set.
    bool capture = false;
    Bytes captured;
    // Most packets the engine had lent from its own data blocks at a write.
    unsigned lentSeen = 0;

private:
    static void onEngineWrite(gpointer user, uint8_t *data, int count)
    {
        auto *g = static_cast<UsbGuest *>(user);
        // The engine's buffer is kept, as a socket send queue would keep
        // it, and given back once the guest has read it.
        g->toGuest_.push_back({data, count});
        if (g->capture)
            g->captured.insert(g->captured.end(), data, data + count);
        g->lentSeen = std::max(g->lentSeen, spice_usb_backend_channel_lent_packets(g->channel_));
    }
    static gboolean onReady(gpointer user) { return static_cast<UsbGuest *>(user)->ready; }
    static int onGuestRead(void *p, uint8_t *data, int count)
    {
        auto *g = static_cast<UsbGuest *>(p);
        int n = 0;
        while (n < count && !g->toGuest_.empty()) {
            EngineBuffer &b = g->toGuest_.front();
            int take = std::min(count - n, b.count - g->toGuestPos_);
            std::memcpy(data + n, b.data + g->toGuestPos_, static_cast<size_t>(take));
            n += take;
            g->toGuestPos_ += take;
            if (g->toGuestPos_ == b.count) {
                spice_usb_backend_return_write_data(g->channel_, b.data);
                g->toGuest_.pop_front();
                g->toGuestPos_ = 0;
            }
        }
        return n;
    }
    static int onGuestWrite(void *p, uint8_t *data, int count)
    {
        auto *g = static_cast<UsbGuest *>(p);
        g->toEngine_.insert(g->toEngine_.end(), data, data + count);
        return count;
    }

    SpiceUsbBackendChannel *channel_ = nullptr;
    struct usbredirparser *parser_ = nullptr;
    struct EngineBuffer {
        uint8_t *data;
        int count;
    };
    std::deque<EngineBuffer> toGuest_;
    int toGuestPos_ = 0;
    Bytes toEngine_;
    uint64_t nextId_ = 1;
    bool disconnectAck_ = true;
};

// One SCSI command through the bulk-only transport.
struct MsdResult {
    bool ok = false;        // every phase answered
    uint8_t dataStatus = 0; // usbredir status of the data phase
    Bytes data;
    Bytes csw;
    uint32_t residue() const
    {
        return csw.size() == 13 ? uint32_t(csw[8]) | uint32_t(csw[9]) << 8 |
                                      uint32_t(csw[10]) << 16 | uint32_t(csw[11]) << 24
                                : 0xFFFFFFFFu;
    }
    int cswStatus() const { return csw.size() == 13 ? csw[12] : -1; }
};

inline Bytes makeCbw(uint32_t tag, uint32_t transferLength, bool in, uint8_t lun, const Bytes &cdb)
{
    Bytes b(31, 0);
    b[0] = 'U'; b[1] = 'S'; b[2] = 'B'; b[3] = 'C';
    for (int i = 0; i < 4; i++) {
        b[4 + i] = static_cast<uint8_t>(tag >> (8 * i));
        b[8 + i] = static_cast<uint8_t>(transferLength >> (8 * i));
    }
    b[12] = in ? 0x80 : 0x00;
    b[13] = lun;
    b[14] = static_cast<uint8_t>(cdb.size());
    std::memcpy(b.data() + 15, cdb.data(), std::min<size_t>(cdb.size(), 16));
    return b;
}

inline MsdResult msdCommand(UsbGuest &g, const Bytes &cdb, uint32_t transferLength, bool in,
                            const Bytes &dataOut = {}, uint8_t lun = 0, uint32_t readChunk = 0)
{
    static uint32_t tag = 0x100;
    MsdResult r;
    uint64_t id = g.bulkOut(0x02, makeCbw(++tag, transferLength, in, lun, cdb));
    if (g.waitBulk(id).status != usb_redir_success)
        return r;
    if (transferLength && in) {
        uint32_t chunk = readChunk ? readChunk : transferLength;
        while (r.data.size() < transferLength) {
            BulkReply rep = g.waitBulk(g.bulkIn(0x81, chunk));
            r.dataStatus = rep.status;
            if (!rep.done || rep.status != usb_redir_success)
                return r;
            size_t got = rep.data.size();
            if (r.data.empty())
                r.data = std::move(rep.data);
            else
                r.data.insert(r.data.end(), rep.data.begin(), rep.data.end());
            if (got < chunk)
                break;
        }
    } else if (transferLength) {
        if (g.waitBulk(g.bulkOut(0x02, dataOut)).status != usb_redir_success)
            return r;
    }
    BulkReply csw = g.waitBulk(g.bulkIn(0x81, 13));
    if (!csw.done || csw.status != usb_redir_success)
        return r;
    // A zero-length packet may come before the status.
    if (csw.data.empty())
        csw = g.waitBulk(g.bulkIn(0x81, 13));
    r.csw = csw.data;
    r.ok = r.csw.size() == 13 && r.csw[0] == 'U' && r.csw[3] == 'S';
    return r;
}

}  // namespace usb_test

#endif
