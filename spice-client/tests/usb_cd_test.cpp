// The emulated USB CD/DVD drive as a guest sees it through usbredir: USB
// descriptors and control requests, the bulk-only transport and the SCSI/MMC
// commands, with the medium an ISO image built with xorriso for each run.
#include <gtest/gtest.h>

#include <testkit/testkit.h>
#include <testkit/skip.h>

#include "usb_guest.h"

extern "C" {
#include "spice-util.h"
#include "usbdk-api.h"
}

#include <glib.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace usb_test;

namespace {

// Every device the back end reports, in order; removals are remembered too.
struct Hotplug {
    std::vector<SpiceUsbBackendDevice *> live;
    std::vector<uint16_t> removedAddresses;
    ~Hotplug()
    {
        for (auto *d : live)
            spice_usb_backend_device_unref(d);
    }
    static void cb(void *user, SpiceUsbBackendDevice *dev, gboolean added)
    {
        auto *h = static_cast<Hotplug *>(user);
        if (added) {
            h->live.push_back(spice_usb_backend_device_ref(dev));
            return;
        }
        auto it = std::find(h->live.begin(), h->live.end(), dev);
        if (it != h->live.end()) {
            h->removedAddresses.push_back(spice_usb_backend_device_get_info(dev)->address);
            spice_usb_backend_device_unref(*it);
            h->live.erase(it);
        }
    }
    SpiceUsbBackendDevice *lastEmulated() const
    {
        for (auto it = live.rbegin(); it != live.rend(); ++it)
            if (spice_usb_backend_device_get_libdev(*it) == nullptr)
                return *it;
        return nullptr;
    }
};

// An ISO 9660 image with a file of pseudo-random bytes, built once.
class IsoImage {
public:
    static IsoImage &get()
    {
        static IsoImage image;
        return image;
    }
    bool ok() const { return ok_; }
    const std::string &path() const { return path_; }
    const Bytes &bytes() const { return bytes_; }

private:
    IsoImage()
    {
        std::string tree = dir_.file("tree");
        g_mkdir_with_parents(tree.c_str(), 0700);
        std::mt19937 rng(2024);
        std::string payload(700 * 1024, '\0');
        for (auto &c : payload)
            c = static_cast<char>(rng());
        testkit::writeFile(tree + "/payload.bin", payload);
        testkit::writeFile(tree + "/readme.txt", "emulated drive test medium\n");
        path_ = dir_.file("medium.iso");
        std::string xorriso = testkit::findProgram("xorriso");
        if (xorriso.empty())
            return;
        gchar *out = nullptr;
        gchar *err = nullptr;
        gint status = -1;
        const gchar *argv[] = {xorriso.c_str(), "-as", "mkisofs", "-quiet", "-V", "KSTVCD",
                               "-o", path_.c_str(), tree.c_str(), nullptr};
        g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                     nullptr, &out, &err, &status, nullptr);
        g_free(out);
        g_free(err);
        std::string raw = testkit::readFile(path_);
        bytes_.assign(raw.begin(), raw.end());
        ok_ = status == 0 && !bytes_.empty() && bytes_.size() % 2048 == 0;
    }
    testkit::TempDir dir_{"orva-usbcd"};
    std::string path_;
    Bytes bytes_;
    bool ok_ = false;
};

Bytes cdb(std::initializer_list<int> v)
{
    Bytes b;
    for (int x : v)
        b.push_back(static_cast<uint8_t>(x));
    return b;
}

Bytes read10(uint32_t lba, uint16_t count)
{
    return cdb({0x28, 0, int(lba >> 24), int((lba >> 16) & 0xFF), int((lba >> 8) & 0xFF),
                int(lba & 0xFF), 0, count >> 8, count & 0xFF, 0});
}

uint32_t be32(const Bytes &b, size_t off)
{
    return uint32_t(b[off]) << 24 | uint32_t(b[off + 1]) << 16 | uint32_t(b[off + 2]) << 8 | b[off + 3];
}

// A back end with one emulated drive attached to a guest that has seen it.
class UsbCdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!IsoImage::get().ok())
            TESTKIT_SKIP_MISSING_TOOL() << "xorriso could not build the test medium";
        be_ = spice_usb_backend_new(nullptr);
        ASSERT_NE(be_, nullptr);
        ASSERT_TRUE(spice_usb_backend_register_hotplug(be_, &hotplug_, &Hotplug::cb, nullptr));
        hotplug_.live.clear();
    }
    void TearDown() override
    {
        guest_.reset();
        if (held_)
            spice_usb_backend_device_unref(held_);
        for (auto *d : hotplug_.live)
            spice_usb_backend_device_unref(d);
        hotplug_.live.clear();
        if (be_) {
            spice_usb_backend_deregister_hotplug(be_);
            spice_usb_backend_delete(be_);
        }
    }

    SpiceUsbBackendDevice *createDrive(const std::string &path, bool deleteOnEject = true,
                                       GError **error = nullptr)
    {
        CdImageParams params = {path.c_str(), static_cast<guint8>(deleteOnEject ? 1 : 0)};
        if (!create_emulated_cd(be_, &params, error))
            return nullptr;
        return hotplug_.lastEmulated();
    }

    // Attaches the drive and lets the guest see it connect.
    void connect(SpiceUsbBackendDevice *dev)
    {
        guest_ = std::make_unique<UsbGuest>(be_);
        held_ = spice_usb_backend_device_ref(dev);
        ASSERT_TRUE(spice_usb_backend_channel_attach_opened(guest_->channel(), dev, nullptr, nullptr));
        ASSERT_TRUE(guest_->pumpUntil([&] { return guest_->connected; }));
    }

    // Clears the unit attention that a freshly loaded medium reports.
    void clearAttention()
    {
        MsdResult r = msdCommand(*guest_, cdb({0x00, 0, 0, 0, 0, 0}), 0, false);
        ASSERT_TRUE(r.ok);
        r = msdCommand(*guest_, cdb({0x03, 0, 0, 0, 18, 0}), 18, true);
        ASSERT_TRUE(r.ok);
    }

    SpiceUsbBackend *be_ = nullptr;
    Hotplug hotplug_;
    std::unique_ptr<UsbGuest> guest_;
    SpiceUsbBackendDevice *held_ = nullptr;  // as the redirection channel holds it
};

TEST_F(UsbCdTest, GuestSeesMassStorageDriveWithItsDescriptors)
{
    SpiceUsbBackendDevice *dev = createDrive(IsoImage::get().path());
    ASSERT_NE(dev, nullptr);
    const SpiceUsbBackendDeviceInfo *info = spice_usb_backend_device_get_info(dev);
    EXPECT_EQ(info->bus, 0xFFFF);
    EXPECT_EQ(info->address, 2);
    EXPECT_EQ(info->vid, 0x2B23);
    EXPECT_EQ(info->pid, 0xCDCD);
    connect(dev);

    EXPECT_EQ(guest_->connectHeader.vendor_id, 0x2B23);
    EXPECT_EQ(guest_->connectHeader.product_id, 0xCDCD);
    EXPECT_EQ(guest_->connectHeader.speed, usb_redir_speed_high);
    ASSERT_EQ(uint32_t{guest_->interfaces.interface_count}, 1u);  // a copy: the member is packed
    EXPECT_EQ(guest_->interfaces.interface_class[0], 8);
    EXPECT_EQ(guest_->interfaces.interface_subclass[0], 6);
    EXPECT_EQ(guest_->interfaces.interface_protocol[0], 0x50);
    EXPECT_EQ(guest_->endpoints.type[1 + 16], usb_redir_type_bulk);
    EXPECT_EQ(guest_->endpoints.type[2], usb_redir_type_bulk);
    EXPECT_EQ(guest_->endpoints.max_packet_size[2], 512);

    struct Case {
        uint16_t value;
        uint16_t length;
        uint8_t status;
        size_t size;
    } cases[] = {
        {0x0100, 64, usb_redir_success, 18},  // device
        {0x0100, 8, usb_redir_success, 8},    // device, first packet only
        {0x0200, 255, usb_redir_success, 32}, // configuration set
        {0x0300, 255, usb_redir_success, 4},  // languages
        {0x0301, 255, usb_redir_success, 16}, // manufacturer
        {0x0302, 255, usb_redir_success, 18}, // product
        {0x0303, 255, usb_redir_success, 24}, // serial
        {0x0304, 255, usb_redir_stall, 0},    // no such string
        {0x0600, 10, usb_redir_stall, 0},     // device qualifier: none
    };
    for (const Case &c : cases) {
        ControlReply r = guest_->controlSync(0x80, 6, c.value, 0, c.length);
        ASSERT_TRUE(r.done) << std::hex << c.value;
        EXPECT_EQ(r.status, c.status) << std::hex << c.value;
        EXPECT_EQ(r.data.size(), c.size) << std::hex << c.value;
    }
    ControlReply product = guest_->controlSync(0x80, 6, 0x0302, 0, 255);
    std::string text;
    for (size_t i = 2; i + 1 < product.data.size(); i += 2)
        text += static_cast<char>(product.data[i]);
    EXPECT_EQ(text, "Spice CD");
    ControlReply serial = guest_->controlSync(0x80, 6, 0x0303, 0, 255);
    ASSERT_EQ(serial.data.size(), 24u);
    EXPECT_EQ(serial.data[2], '0');
    EXPECT_EQ(serial.data[4], '2');
    EXPECT_EQ(serial.data[6], '0');

    gchar *desc = spice_usb_backend_device_get_description(dev, nullptr);
    EXPECT_EQ(std::string(desc), " SPICE CD (medium.iso) [2b23:cdcd] at 65535-2");
    g_free(desc);
}

TEST_F(UsbCdTest, ControlRequestsOfTheMassStorageClass)
{
    SpiceUsbBackendDevice *dev = createDrive(IsoImage::get().path());
    ASSERT_NE(dev, nullptr);
    connect(dev);
    struct Case {
        uint8_t type, request;
        uint16_t length;
        uint8_t status;
        Bytes data;
    } cases[] = {
        {0xA1, 0xFE, 0, usb_redir_stall, {}},       // GET MAX LUN asking for nothing
        {0xA1, 0xFE, 1, usb_redir_success, {0}},    // GET MAX LUN
        {0x21, 0xFF, 0, usb_redir_success, {}},     // bulk-only reset
        {0x02, 0x01, 0, usb_redir_success, {}},     // CLEAR_FEATURE(halt) on an endpoint
        {0xC0, 0x42, 4, usb_redir_stall, {}},       // vendor request
        {0xA1, 0x01, 4, usb_redir_stall, {}},       // unknown class request
    };
    for (const Case &c : cases) {
        ControlReply r = guest_->controlSync(c.type, c.request, 0, 0, c.length);
        ASSERT_TRUE(r.done);
        EXPECT_EQ(r.status, c.status) << int(c.type) << "/" << int(c.request);
        EXPECT_EQ(r.data, c.data) << int(c.type) << "/" << int(c.request);
    }
    guest_->setConfiguration(1);
    guest_->pump();
    EXPECT_EQ(guest_->configuration, 1);
}

TEST_F(UsbCdTest, UnitAttentionThenReadsMatchTheImage)
{
    const Bytes &iso = IsoImage::get().bytes();
    SpiceUsbBackendDevice *dev = createDrive(IsoImage::get().path());
    ASSERT_NE(dev, nullptr);
    connect(dev);

    MsdResult r = msdCommand(*guest_, cdb({0x12, 0, 0, 0, 36, 0}), 36, true);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.cswStatus(), 0) << "INQUIRY runs while the unit attention is pending";
    ASSERT_EQ(r.data.size(), 36u);
    EXPECT_EQ(r.data[0], 5);
    EXPECT_EQ(r.data[1], 0x80);
    EXPECT_EQ(std::string(r.data.begin() + 16, r.data.begin() + 24), "SPICE CD");

    r = msdCommand(*guest_, cdb({0x00, 0, 0, 0, 0, 0}), 0, false);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.cswStatus(), 1);
    r = msdCommand(*guest_, cdb({0x03, 0, 0, 0, 18, 0}), 18, true);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.data.size(), 18u);
    EXPECT_EQ(r.data[2], 0x06);
    EXPECT_EQ(r.data[12], 0x28);
    r = msdCommand(*guest_, cdb({0x00, 0, 0, 0, 0, 0}), 0, false);
    EXPECT_EQ(r.cswStatus(), 0);

    r = msdCommand(*guest_, cdb({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 8, true);
    ASSERT_EQ(r.data.size(), 8u);
    const uint32_t blocks = static_cast<uint32_t>(iso.size() / 2048);
    EXPECT_EQ(be32(r.data, 0), blocks - 1);
    EXPECT_EQ(be32(r.data, 4), 2048u);

    // First blocks, the volume descriptor, the middle and the very last block.
    struct Span { uint32_t lba; uint16_t count; } spans[] = {
        {0, 16}, {16, 1}, {blocks / 2, 100}, {blocks - 1, 1}, {blocks - 128, 128}};
    for (const Span &s : spans) {
        uint32_t len = s.count * 2048u;
        r = msdCommand(*guest_, read10(s.lba, s.count), len, true);
        ASSERT_TRUE(r.ok) << s.lba;
        EXPECT_EQ(r.cswStatus(), 0) << s.lba;
        ASSERT_EQ(r.data.size(), len) << s.lba;
        EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), iso.begin() + size_t(s.lba) * 2048))
            << "data of lba " << s.lba << " first difference at "
            << (std::mismatch(r.data.begin(), r.data.end(), iso.begin() + size_t(s.lba) * 2048).first - r.data.begin());
    }
    // READ(12) and READ(16) address the same blocks.
    r = msdCommand(*guest_, cdb({0xA8, 0, 0, 0, 0, 16, 0, 0, 0, 2, 0, 0}), 4096, true);
    ASSERT_EQ(r.data.size(), 4096u);
    EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), iso.begin() + 16 * 2048));
    r = msdCommand(*guest_, cdb({0x88, 0, 0, 0, 0, 0, 0, 0, 0, 17, 0, 0, 0, 1, 0, 0}), 2048, true);
    ASSERT_EQ(r.data.size(), 2048u);
    EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), iso.begin() + 17 * 2048));
    // A read delivered in 512-byte packets.
    r = msdCommand(*guest_, read10(20, 4), 8192, true, {}, 0, 512);
    ASSERT_EQ(r.data.size(), 8192u);
    EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), iso.begin() + 20 * 2048));
    EXPECT_EQ(r.cswStatus(), 0);
}

// Medium data goes out from the drive's own block, its packet header written
// in front of it, when the packet can leave at once; with the channel not
// ready it goes through the parser's queue instead. Both give the guest the
// same bytes, for every header layout the two hellos can agree on.
TEST_F(UsbCdTest, MediumDataSentInPlaceIsThePacketTheParserWouldSend)
{
    const Bytes &iso = IsoImage::get().bytes();
    struct Layout {
        const char *name;
        uint32_t dropCaps;
        uint16_t blocks;
    };
    const uint32_t ids32 = 1u << usb_redir_cap_64bits_ids;
    const uint32_t len16 = 1u << usb_redir_cap_32bits_bulk_length;
    const Layout layouts[] = {{"64-bit ids, 32-bit lengths", 0, 120},
                              {"32-bit ids", ids32, 100},
                              {"16-bit lengths", len16, 30},
                              {"32-bit ids, 16-bit lengths", ids32 | len16, 31}};
    const uint32_t lba = 7;
    for (const Layout &l : layouts) {
        const uint32_t len = l.blocks * 2048u;
        Bytes streams[2];
        for (int ready = 0; ready < 2; ready++) {
            SCOPED_TRACE(std::string(l.name) + (ready ? ", in place" : ", through the parser"));
            SpiceUsbBackendDevice *dev = createDrive(IsoImage::get().path());
            ASSERT_NE(dev, nullptr);
            UsbGuest guest(be_, l.dropCaps);
            ASSERT_TRUE(spice_usb_backend_channel_attach_opened(guest.channel(), dev, nullptr, nullptr));
            ASSERT_TRUE(guest.pumpUntil([&] { return guest.connected; }));
            ASSERT_TRUE(msdCommand(guest, cdb({0x00, 0, 0, 0, 0, 0}), 0, false).ok);
            ASSERT_TRUE(msdCommand(guest, cdb({0x03, 0, 0, 0, 18, 0}), 18, true).ok);

            guest.ready = ready != 0;
            guest.capture = true;
            guest.lentSeen = 0;
            uint64_t out = guest.bulkOut(0x02, makeCbw(0x4000, len, true, 0, read10(lba, l.blocks)));
            ASSERT_EQ(guest.waitBulk(out).status, usb_redir_success);
            BulkReply data = guest.waitBulk(guest.bulkIn(0x81, len));
            BulkReply csw = guest.waitBulk(guest.bulkIn(0x81, 13));
            ASSERT_EQ(data.status, usb_redir_success);
            ASSERT_EQ(data.data.size(), len);
            EXPECT_TRUE(std::equal(data.data.begin(), data.data.end(), iso.begin() + lba * 2048));
            ASSERT_EQ(csw.data.size(), 13u);
            EXPECT_EQ(csw.data[12], 0);
            EXPECT_EQ(guest.lentSeen > 0, ready != 0);
            EXPECT_EQ(spice_usb_backend_channel_lent_packets(guest.channel()), 0u)
                << "every block comes back once the guest has read it";
            streams[ready] = guest.captured;
        }
        EXPECT_EQ(streams[0].size(), streams[1].size()) << l.name;
        EXPECT_TRUE(streams[0] == streams[1]) << l.name;
    }
}

// Expected outcome of one command: CSW status, sense (when it failed) and
// the length of the data the guest got.
struct CommandCase {
    const char *name;
    Bytes cdb;
    uint32_t transfer;
    int cswStatus;
    int senseKey;
    int asc;
    int dataLength;
};

TEST_F(UsbCdTest, CommandTable)
{
    SpiceUsbBackendDevice *dev = createDrive(IsoImage::get().path());
    ASSERT_NE(dev, nullptr);
    connect(dev);
    clearAttention();
    const uint32_t blocks = static_cast<uint32_t>(IsoImage::get().bytes().size() / 2048);
    const CommandCase cases[] = {
        {"inquiry standard", cdb({0x12, 0, 0, 0, 96, 0}), 96, 0, 0, 0, 96},
        {"inquiry cmddt", cdb({0x12, 2, 0, 0, 96, 0}), 96, 1, 5, 0x24, 0},
        {"inquiry vpd list", cdb({0x12, 1, 0, 0, 255, 0}), 255, 0, 0, 0, 7},
        {"inquiry vpd serial", cdb({0x12, 1, 0x80, 0, 255, 0}), 255, 0, 0, 0, 10},
        {"inquiry vpd unknown", cdb({0x12, 1, 0x55, 0, 255, 0}), 255, 1, 5, 0x24, 0},
        {"unsupported opcode", cdb({0xEE, 0, 0, 0, 0, 0}), 0, 1, 5, 0x20, 0},
        {"mode sense(6)", cdb({0x1A, 0, 0x2A, 0, 64, 0}), 64, 1, 5, 0x20, 0},
        {"mode sense capabilities", cdb({0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 64, 0}), 64, 0, 0, 0, 34},
        {"mode sense all pages", cdb({0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 64, 0}), 64, 1, 5, 0x24, 0},
        {"read toc", cdb({0x43, 0, 0, 0, 0, 0, 0, 0, 100, 0}), 100, 0, 0, 0, 20},
        {"disc info", cdb({0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}), 34, 0, 0, 0, 34},
        {"disc info bad type", cdb({0x51, 1, 0, 0, 0, 0, 0, 0, 34, 0}), 34, 1, 5, 0x24, 0},
        {"track info by track", cdb({0x52, 1, 0, 0, 0, 1, 0, 0, 54, 0}), 54, 0, 0, 0, 54},
        {"track info track 2", cdb({0x52, 1, 0, 0, 0, 2, 0, 0, 54, 0}), 54, 1, 5, 0x24, 0},
        {"configuration all", cdb({0x46, 0, 0, 0, 0, 0, 0, 0, 255, 0}), 255, 0, 0, 0, 76},
        {"configuration one, feature 0", cdb({0x46, 2, 0, 0, 0, 0, 0, 0, 255, 0}), 255, 0, 0, 0, 8},
        {"configuration one, core", cdb({0x46, 2, 0, 1, 0, 0, 0, 0, 255, 0}), 255, 0, 0, 0, 16},
        {"configuration from 0x20", cdb({0x46, 0, 0, 0x20, 0, 0, 0, 0, 255, 0}), 255, 0, 0, 0, 16},
        {"configuration rt 3", cdb({0x46, 3, 0, 0, 0, 0, 0, 0, 255, 0}), 255, 1, 5, 0x24, 0},
        {"event status polled", cdb({0x4A, 0, 0, 0, 0x10, 0, 0, 0, 8, 0}), 8, 1, 5, 0x24, 0},
        {"event status no class", cdb({0x4A, 1, 0, 0, 0, 0, 0, 0, 8, 0}), 8, 0, 0, 0, 4},
        {"mechanism status", cdb({0xBD, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0}), 8, 0, 0, 0, 8},
        {"performance", cdb({0xAC, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}), 24, 0, 0, 0, 24},
        {"performance bad type", cdb({0xAC, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0}), 24, 1, 5, 0x24, 0},
        {"report luns", cdb({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}), 16, 0, 0, 0, 16},
        {"report key", cdb({0xA4, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0}), 8, 1, 5, 0x20, 0},
        {"read past the end", read10(blocks, 1), 2048, 1, 5, 0x21, 0},
        {"read across the end", read10(blocks - 1, 2), 4096, 1, 5, 0x21, 0},
        {"read beyond the buffer", read10(0, 200), 200 * 2048, 1, 5, 0x24, 0},
        {"read of no blocks", read10(0, 0), 0, 0, 0, 0, 0},
        {"start stop reserved condition", cdb({0x1B, 0, 0, 0, 0x40, 0}), 0, 1, 5, 0x24, 0},
        {"start stop idle", cdb({0x1B, 0, 0, 0, 0x20, 0}), 0, 0, 0, 0, 0},
        {"start stop active", cdb({0x1B, 0, 0, 0, 0x10, 0}), 0, 0, 0, 0, 0},
        {"mode select without data", cdb({0x55, 0, 0, 0, 0, 0, 0, 0, 8, 0}), 0, 1, 5, 0x1A, 0},
        {"send event without data", cdb({0xA2, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0}), 0, 1, 5, 0x1A, 0},
    };
    for (const CommandCase &c : cases) {
        MsdResult r = msdCommand(*guest_, c.cdb, c.transfer, true);
        ASSERT_TRUE(r.ok) << c.name;
        EXPECT_EQ(r.cswStatus(), c.cswStatus) << c.name;
        EXPECT_EQ(static_cast<int>(r.data.size()), c.dataLength) << c.name;
        EXPECT_EQ(r.residue(), c.transfer - static_cast<uint32_t>(r.data.size())) << c.name;
        MsdResult sense = msdCommand(*guest_, cdb({0x03, 0, 0, 0, 18, 0}), 18, true);
        ASSERT_EQ(sense.data.size(), 18u) << c.name;
        EXPECT_EQ(sense.data[2], c.senseKey) << c.name;
        EXPECT_EQ(sense.data[12], c.asc) << c.name;
    }
}

TEST_F(UsbCdTest, DataPhasesAndStatusOfTheBulkOnlyTransport)
{
    SpiceUsbBackendDevice *dev = createDrive(IsoImage::get().path());
    ASSERT_NE(dev, nullptr);
    connect(dev);
    clearAttention();

    // REQUEST SENSE asking for 252 bytes: 18 bytes arrive as a short packet,
    // then the status with the residue.
    MsdResult r = msdCommand(*guest_, cdb({0x03, 0, 0, 0, 252, 0}), 252, true);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.data.size(), 18u);
    EXPECT_EQ(r.residue(), 234u);
    EXPECT_EQ(r.cswStatus(), 0);

    // Data that ends exactly at a packet boundary before the transfer length:
    // a zero-length packet, then the status.
    uint64_t out = guest_->bulkOut(0x02, makeCbw(7, 64, true, 0, cdb({0x12, 0, 0, 0, 36, 0})));
    EXPECT_EQ(guest_->waitBulk(out).status, usb_redir_success);
    BulkReply data = guest_->waitBulk(guest_->bulkIn(0x81, 36));
    EXPECT_EQ(data.data.size(), 36u);
    BulkReply zlp = guest_->waitBulk(guest_->bulkIn(0x81, 512));
    EXPECT_EQ(zlp.status, usb_redir_success);
    EXPECT_TRUE(zlp.data.empty());
    BulkReply csw = guest_->waitBulk(guest_->bulkIn(0x81, 13));
    ASSERT_EQ(csw.data.size(), 13u);
    EXPECT_EQ(csw.data[4], 7);
    EXPECT_EQ(csw.data[8], 28);

    // Wrappers that are not wrappers are ignored; the next valid one works.
    Bytes bad = makeCbw(8, 0, false, 0, cdb({0x00, 0, 0, 0, 0, 0}));
    bad[0] = 'X';
    EXPECT_EQ(guest_->waitBulk(guest_->bulkOut(0x02, bad)).status, usb_redir_success);
    EXPECT_EQ(guest_->waitBulk(guest_->bulkOut(0x02, Bytes(30, 0x55))).status, usb_redir_success);
    Bytes badLen = makeCbw(9, 0, false, 0, cdb({0x00, 0, 0, 0, 0, 0}));
    badLen[14] = 17;
    EXPECT_EQ(guest_->waitBulk(guest_->bulkOut(0x02, badLen)).status, usb_redir_success);
    r = msdCommand(*guest_, cdb({0x00, 0, 0, 0, 0, 0}), 0, false);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.cswStatus(), 0);

    // A status read before any command is refused, the drive goes on.
    EXPECT_EQ(guest_->waitBulk(guest_->bulkIn(0x81, 13)).status, usb_redir_ioerror);
    // Data written while the drive waits for data-in reads stalls.
    guest_->bulkOut(0x02, makeCbw(10, 8, true, 0, cdb({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0})));
    EXPECT_EQ(guest_->waitBulk(guest_->bulkOut(0x02, Bytes(8, 0))).status, usb_redir_stall);

    // A bulk-only reset brings the transport back to waiting for a wrapper;
    // the reset shows as a unit attention.
    EXPECT_EQ(guest_->controlSync(0x21, 0xFF, 0, 0, 0).status, usb_redir_success);
    r = msdCommand(*guest_, cdb({0x00, 0, 0, 0, 0, 0}), 0, false);
    EXPECT_EQ(r.cswStatus(), 1);
    r = msdCommand(*guest_, cdb({0x03, 0, 0, 0, 18, 0}), 18, true);
    ASSERT_EQ(r.data.size(), 18u);
    EXPECT_EQ(r.data[12], 0x29);
    r = msdCommand(*guest_, cdb({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 8, true);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.data.size(), 8u);
}

TEST_F(UsbCdTest, PendingReadsCancelAndOverflow)
{
    SpiceUsbBackendDevice *dev = createDrive(IsoImage::get().path());
    ASSERT_NE(dev, nullptr);
    connect(dev);
    clearAttention();

    // 65 reads queued while a medium read runs: the last is refused with
    // babble at once, the others get the data and then nothing more.
    guest_->bulkOut(0x02, makeCbw(20, 64 * 512, true, 0, read10(0, 16)));
    std::vector<uint64_t> ids;
    for (int i = 0; i < 65; i++)
        ids.push_back(guest_->bulkIn(0x81, 512));
    ASSERT_TRUE(guest_->pumpUntil([&] { return guest_->bulks[ids[0]].done; }));
    EXPECT_EQ(guest_->bulks[ids[64]].status, usb_redir_babble);
    size_t total = 0;
    for (int i = 0; i < 64; i++) {
        EXPECT_TRUE(guest_->bulks[ids[i]].done) << i;
        total += guest_->bulks[ids[i]].data.size();
    }
    EXPECT_EQ(total, 64u * 512);
    BulkReply csw = guest_->waitBulk(guest_->bulkIn(0x81, 13));
    ASSERT_EQ(csw.data.size(), 13u);
    EXPECT_EQ(csw.data[12], 0);

    // A read cancelled while the medium read runs ends as cancelled; the
    // drive then serves the next command normally.
    guest_->bulkOut(0x02, makeCbw(21, 32768, true, 0, read10(100, 16)));
    uint64_t in = guest_->bulkIn(0x81, 32768);
    guest_->cancel(in);
    ASSERT_TRUE(guest_->pumpUntil([&] { return guest_->bulks[in].done; }));
    EXPECT_EQ(guest_->bulks[in].status, usb_redir_cancelled);
    MsdResult r = msdCommand(*guest_, read10(100, 16), 32768, true);
    ASSERT_TRUE(r.ok);

    EXPECT_EQ(r.cswStatus(), 0);
    ASSERT_EQ(r.data.size(), 32768u);
    const Bytes &iso = IsoImage::get().bytes();
    EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), iso.begin() + 100 * 2048));
}

TEST_F(UsbCdTest, EventsAndUnitsThatDoNotExist)
{
    SpiceUsbBackendDevice *dev = createDrive(IsoImage::get().path());
    ASSERT_NE(dev, nullptr);
    connect(dev);
    // Media events: the new medium once, then nothing.
    MsdResult r = msdCommand(*guest_, cdb({0x4A, 1, 0, 0, 0x10, 0, 0, 0, 8, 0}), 8, true);
    ASSERT_EQ(r.data.size(), 8u);
    EXPECT_EQ(r.data[4] & 0x0F, 2);
    EXPECT_EQ(r.data[5], 0x02) << "medium present";
    r = msdCommand(*guest_, cdb({0x4A, 1, 0, 0, 0x10, 0, 0, 0, 8, 0}), 8, true);
    EXPECT_EQ(r.data[4] & 0x0F, 0);

    r = msdCommand(*guest_, cdb({0x12, 0, 0, 0, 36, 0}), 36, true, {}, 1);
    ASSERT_EQ(r.data.size(), 36u);
    EXPECT_EQ(r.data[0], 0x65);
    r = msdCommand(*guest_, cdb({0x00, 0, 0, 0, 0, 0}), 0, false, {}, 1);
    EXPECT_EQ(r.cswStatus(), 1);
    r = msdCommand(*guest_, cdb({0x12, 0, 0, 0, 36, 0}), 36, true, {}, 40);
    ASSERT_EQ(r.data.size(), 36u);
    EXPECT_EQ(r.data[0], 0x65);
}

TEST_F(UsbCdTest, GuestEjectRemovesDeleteOnEjectDrive)
{
    SpiceUsbBackendDevice *dev = createDrive(IsoImage::get().path(), true);
    ASSERT_NE(dev, nullptr);
    connect(dev);
    clearAttention();
    MsdResult r = msdCommand(*guest_, cdb({0x1B, 0, 0, 0, 0x02, 0}), 0, false);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.cswStatus(), 0);
    guest_->pump();
    EXPECT_EQ(hotplug_.removedAddresses, std::vector<uint16_t>{2});
    // The address is free again.
    SpiceUsbBackendDevice *next = createDrive(IsoImage::get().path());
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(spice_usb_backend_device_get_info(next)->address, 2);
}

TEST_F(UsbCdTest, LockedDriveRefusesEjectUntilAllowed)
{
    SpiceUsbBackendDevice *dev = createDrive(IsoImage::get().path(), false);
    ASSERT_NE(dev, nullptr);
    connect(dev);
    clearAttention();
    MsdResult r = msdCommand(*guest_, cdb({0x1B, 0, 0, 0, 0x02, 0}), 0, false);
    EXPECT_EQ(r.cswStatus(), 1);
    r = msdCommand(*guest_, cdb({0x03, 0, 0, 0, 18, 0}), 18, true);
    ASSERT_EQ(r.data.size(), 18u);
    EXPECT_EQ(r.data[12], 0x53);
    r = msdCommand(*guest_, cdb({0x1E, 0, 0, 0, 0, 0}), 0, false);
    EXPECT_EQ(r.cswStatus(), 0);
    r = msdCommand(*guest_, cdb({0x1B, 0, 0, 0, 0x02, 0}), 0, false);
    EXPECT_EQ(r.cswStatus(), 0);
    EXPECT_TRUE(hotplug_.removedAddresses.empty()) << "a kept drive stays in the list";
    r = msdCommand(*guest_, cdb({0x00, 0, 0, 0, 0, 0}), 0, false);
    EXPECT_EQ(r.cswStatus(), 1);
    r = msdCommand(*guest_, cdb({0x03, 0, 0, 0, 18, 0}), 18, true);
    EXPECT_EQ(r.data[12], 0x3A) << "no medium";
    r = msdCommand(*guest_, read10(0, 1), 2048, true);
    EXPECT_EQ(r.cswStatus(), 1);
}

TEST_F(UsbCdTest, MediaOfOtherSizesAndBadMedia)
{
    testkit::TempDir dir("orva-usbcd-media");
    std::string odd = dir.file("odd.img");
    Bytes content(1000000, 0);
    for (size_t i = 0; i < content.size(); i++)
        content[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(testkit::writeFile(odd, std::string(content.begin(), content.end())));
    SpiceUsbBackendDevice *dev = createDrive(odd);
    ASSERT_NE(dev, nullptr);
    connect(dev);
    clearAttention();
    MsdResult r = msdCommand(*guest_, cdb({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 8, true);
    ASSERT_EQ(r.data.size(), 8u);
    EXPECT_EQ(be32(r.data, 4), 512u);
    EXPECT_EQ(be32(r.data, 0), 1000000u / 512 - 1);
    // READ(6) with count 0 means 256 blocks.
    r = msdCommand(*guest_, cdb({0x08, 0, 0, 1, 0, 0}), 256 * 512, true);
    ASSERT_EQ(r.data.size(), 256u * 512);
    EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), content.begin() + 512));

    std::string empty = dir.file("empty.img");
    ASSERT_TRUE(testkit::writeFile(empty, ""));
    for (const std::string &path : {empty, dir.file("missing.iso"), dir.path()}) {
        GError *error = nullptr;
        EXPECT_EQ(createDrive(path, true, &error), nullptr) << path;
        ASSERT_NE(error, nullptr) << path;
        EXPECT_EQ(std::string(error->message), "can't create device with " + path);
        g_error_free(error);
    }
}

TEST_F(UsbCdTest, AddressesAndTheirLimit)
{
    std::vector<uint16_t> addresses;
    GError *error = nullptr;
    for (int i = 0; i < 30; i++) {
        SpiceUsbBackendDevice *dev = createDrive(IsoImage::get().path(), true, &error);
        ASSERT_NE(dev, nullptr) << i;
        addresses.push_back(spice_usb_backend_device_get_info(dev)->address);
    }
    EXPECT_EQ(addresses.front(), 2);
    EXPECT_EQ(addresses.back(), 31);
    EXPECT_EQ(createDrive(IsoImage::get().path(), true, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error->message, "can't create device - limit reached");
    g_clear_error(&error);
    spice_usb_backend_device_eject(be_, hotplug_.live[3]);
    SpiceUsbBackendDevice *dev = createDrive(IsoImage::get().path(), true, &error);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(spice_usb_backend_device_get_info(dev)->address, 5);
}

TEST_F(UsbCdTest, DetachTellsTheGuestAndFiltersSeeTheDrive)
{
    SpiceUsbBackendDevice *dev = createDrive(IsoImage::get().path());
    ASSERT_NE(dev, nullptr);
    connect(dev);
    spice_usb_backend_channel_detach(guest_->channel());
    guest_->pump();
    EXPECT_EQ(guest_->disconnects, 1);
    EXPECT_FALSE(guest_->connected);
    // Requests for a device that left are answered with an I/O error.
    EXPECT_EQ(guest_->waitBulk(guest_->bulkIn(0x81, 13)).status, usb_redir_ioerror);

    struct usbredirfilter_rule *rules = nullptr;
    int count = 0;
    ASSERT_EQ(usbredirfilter_string_to_rules("0x08,-1,-1,-1,0|-1,-1,-1,-1,1", ",", "|", &rules, &count), 0);
    EXPECT_NE(spice_usb_backend_device_check_filter(dev, rules, count), 0) << "mass storage denied";
    free(rules);
    ASSERT_EQ(usbredirfilter_string_to_rules("-1,0x2b23,0xcdcd,-1,1", ",", "|", &rules, &count), 0);
    EXPECT_EQ(spice_usb_backend_device_check_filter(dev, rules, count), 0);
    free(rules);
}

TEST(UsbBackend, ClassRule)
{
    struct Case { uint8_t cls; uint8_t speed; bool allowed; } cases[] = {
        {0x03, 2, true}, {0x0E, 2, false}, {0x03, 4, false}, {0xFF, 3, true}, {0xE0, 2, false},
        {0x00, 0, true}, {0x01, 2, true},  {0x02, 2, false}, {0x3C, 2, false}, {0x08, 3, true},
        {0x03, 5, false},
    };
    for (const Case &c : cases) {
        SpiceUsbBackendDeviceInfo info = {};
        info.device_class = c.cls;
        info.speed = c.speed;
        EXPECT_EQ(orva_usb_backend_is_device_allowed(&info), c.allowed) << int(c.cls) << "/" << int(c.speed);
    }
}

TEST(UsbBackend, ErrorTexts)
{
    struct Case { int code; const char *text; int domainCode; } cases[] = {
        {-4, "CD disconnected (fatal IO error)", 2},
        {-3, "CD rejected by host", 1},
        {-2, "usbredir protocol parse error for CD", 0},
        {-7, "Unknown error (-7) for CD", 0},
    };
    for (const Case &c : cases) {
        gchar desc[] = "CD";
        GError *e = spice_usb_backend_get_error_details(c.code, desc);
        EXPECT_STREQ(e->message, c.text);
        EXPECT_EQ(e->code, c.domainCode);
        g_error_free(e);
    }
}

std::vector<USB_DK_HIDE_RULE> g_hideRules;

TEST(UsbBackend, HideRulesFromTheAutoConnectFilter)
{
    EXPECT_FALSE(usbdk_is_driver_installed()) << "no such driver on Linux";
    EXPECT_EQ(usbdk_api_load(), nullptr);
    usbdk_api_wrapper api = {};
    api.AddRule = [](void *, const USB_DK_HIDE_RULE *rule) -> gboolean {
        g_hideRules.push_back(*rule);
        return TRUE;
    };
    const uint64_t any = ~uint64_t(0);
    usbdk_api_set_hide_rules(&api, nullptr, "0x03,-1,-1,-1,0|-1,-1,-1,-1,1");
    ASSERT_EQ(g_hideRules.size(), 2u);
    EXPECT_EQ(g_hideRules[0].hide, 0u);
    EXPECT_EQ(g_hideRules[0].device_class, 3u);
    EXPECT_EQ(g_hideRules[0].vid, any);
    EXPECT_EQ(g_hideRules[1].hide, 1u);
    EXPECT_EQ(g_hideRules[1].device_class, any);
    EXPECT_EQ(g_hideRules[1].bcd, any);
    g_hideRules.clear();
    usbdk_api_set_hide_rules(&api, nullptr, "0x08,0x1234,-1,0x0100,1");
    ASSERT_EQ(g_hideRules.size(), 1u);
    EXPECT_EQ(g_hideRules[0].vid, 0x1234u);
    EXPECT_EQ(g_hideRules[0].bcd, 0x0100u);
    g_hideRules.clear();
    usbdk_api_set_hide_rules(&api, nullptr, "not,a,filter");
    EXPECT_TRUE(g_hideRules.empty());
}

}  // namespace
