// The smart-card channel against QEMU's SPICE server and its CCID reader
// (usb-ccid with ccid-card-passthru on a spicevmc chardev): the channel
// announces the software reader and its card, QEMU's reader attaches and
// takes the card's ATR, card removal and insertion reach it, and a new
// connection announces the reader again. QEMU reports what its CCID devices
// got on its standard output (their debug setting).
#include <gtest/gtest.h>
#include <testkit/skip.h>

#include "session_support.h"
#include "smartcard_support.h"

extern "C" {
#include "spice-session-priv.h"
#include "spice-channel-priv.h"
#include "channel-smartcard.h"
#include "smartcard-manager-priv.h"
}

#include <memory>
#include <string>

using namespace session_test;
using namespace smartcard_test;

namespace {

struct Channels {
    SpiceChannel *smartcard = nullptr;
    int seen = 0;
    int opened = 0;
};

void onChannelEvent(SpiceChannel *, SpiceChannelEvent event, Channels *c)
{
    if (event == SPICE_CHANNEL_OPENED)
        c->opened++;
}

void onChannelNew(SpiceSession *, SpiceChannel *channel, Channels *c)
{
    c->seen++;
    g_signal_connect(channel, "channel-event", G_CALLBACK(onChannelEvent), c);
    if (SPICE_IS_SMARTCARD_CHANNEL(channel)) {
        c->smartcard = channel;
        spice_channel_connect(channel);
    }
}

// The library's last log lines, for a failure's message.
std::string libraryLogTail(size_t lines = 150)
{
    const std::vector<std::string> all = LogCapture::lines();
    std::string out;
    for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
        out += all[i] + "\n";
    return out;
}

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// One certificate database for the program: the emulator starts once per
// process, with the first session's certificates.
SoftCardDb &softCards()
{
    static SoftCardDb *db = new SoftCardDb;
    return *db;
}

class SmartcardQemu : public ::testing::Test {
protected:
    static void TearDownTestSuite() { delete &softCards(); }

    void SetUp() override
    {
        ASSERT_TRUE(softCards().ok()) << softCards().error();
        QemuSpice::Options o;
        // No display device: QEMU's SPICE server (its display worker thread)
        // dies now and then when a client leaves right after its display and
        // cursor channels linked, as these tests' sessions do, and the next
        // connection then finds no server. The smart-card channel needs no display.
        o.vga = "none";
        o.extraArgs = {"-device", "qemu-xhci", "-device", "usb-ccid,debug=1", "-chardev",
                       "spicevmc,id=ccid,name=smartcard", "-device", "ccid-card-passthru,chardev=ccid,debug=4"};
        qemu = std::make_unique<QemuSpice>(o);
        if (!qemu->ok())
            TESTKIT_SKIP_MISSING_TOOL() << "qemu-system-x86_64 with SPICE and CCID is not available: " << qemu->log();
    }
    void TearDown() override
    {
        if (session != nullptr)
            disconnectAndUnref(session);
        // the software card goes back in for the next test
        VReader *software = vreader_get_reader_by_name(SPICE_SOFTWARE_READER_NAME);
        if (software != nullptr) {
            if (vreader_card_is_present(software) != VREADER_OK)
                spice_smartcard_reader_insert_card(software);
            vreader_free(software);
        }
        runLoopFor(std::chrono::milliseconds(100));
    }
    // Connects a session with smart cards enabled (or not) to QEMU.
    void connect(bool smartcard = true)
    {
        session = newCapturedSession();
        channels = Channels();
        g_signal_connect(session, "channel-new", G_CALLBACK(onChannelNew), &channels);
        const std::vector<std::string> &n = softCards().nicknames();
        const gchar *certs[] = {n[0].c_str(), n[1].c_str(), n[2].c_str(), nullptr};
        g_object_set(session, "host", "127.0.0.1", "port", std::to_string(qemu->port()).c_str(), "enable-smartcard",
                     smartcard, "smartcard-db", softCards().location().c_str(), "smartcard-certificates", certs, nullptr);
        ASSERT_TRUE(spice_session_connect(session));
    }
    std::string qemuOut() const
    {
        return testkit::readFile(qemu->dir() + "/qemu.out") + (qemu->running() ? "" : "\n(QEMU has ended)\n");
    }
    // Waits until QEMU reported `what` at least `times` times.
    bool qemuSays(const std::string &what, int times = 1)
    {
        return runLoopUntil([&] { return count(qemuOut(), what) >= times; }, std::chrono::seconds(20));
    }

    std::unique_ptr<QemuSpice> qemu;
    SpiceSession *session = nullptr;
    Channels channels;
};

TEST_F(SmartcardQemu, ReaderAndCardReachTheCcidDevice)
{
    connect();
    ASSERT_TRUE(qemuSays("CCID Attach")) << qemuOut() << qemu->log();
    const std::string atr = softwareAtr();
    ASSERT_FALSE(atr.empty());
    ASSERT_TRUE(qemuSays("VSC_ATR " + std::to_string(atr.size()))) << qemuOut();
    EXPECT_TRUE(qemuSays("atr passes check")) << qemuOut();
    ASSERT_NE(channels.smartcard, nullptr);

    // QEMU's reader acknowledged both: the reader has the id it gave, and
    // nothing waits any more
    ASSERT_TRUE(runLoopUntil([] { return LogCapture::count("in flight 5") >= 1; })) << qemuOut();
    VReader *software = vreader_get_reader_by_name(SPICE_SOFTWARE_READER_NAME);
    ASSERT_NE(software, nullptr);
    EXPECT_EQ(vreader_get_id(software), 0u) << "the first reader of QEMU's CCID device";
    vreader_free(software);
    EXPECT_EQ(LogCapture::count("in flight 3"), 1);
    EXPECT_FALSE(LogCapture::contains("acknowledgement without a message in flight"));
    EXPECT_FALSE(LogCapture::contains("refused"));
}

TEST_F(SmartcardQemu, CardRemovalAndInsertionReachTheDevice)
{
    connect();
    ASSERT_TRUE(qemuSays("atr passes check")) << qemuOut();
    ASSERT_TRUE(runLoopUntil([] { return LogCapture::count("in flight 5") >= 1; }));

    ASSERT_TRUE(spice_smartcard_manager_remove_card(spice_smartcard_manager_get()));
    ASSERT_TRUE(qemuSays("VSC_CardRemove")) << qemuOut();
    ASSERT_TRUE(runLoopUntil([] { return LogCapture::count("in flight 6") >= 1; }));
    ASSERT_TRUE(spice_smartcard_manager_insert_card(spice_smartcard_manager_get()));
    ASSERT_TRUE(qemuSays("atr passes check", 2)) << qemuOut();
    EXPECT_TRUE(runLoopUntil([] { return LogCapture::count("in flight 5") >= 2; }));
    EXPECT_EQ(count(qemuOut(), "CCID Attach"), 1) << "the reader stays";
}

// The server detaches the reader when the client leaves; the next
// connection (a new session of the same process) announces it again.
TEST_F(SmartcardQemu, NextConnectionAnnouncesTheReaderAgain)
{
    connect();
    ASSERT_TRUE(qemuSays("atr passes check")) << qemuOut();
    ASSERT_TRUE(runLoopUntil([] { return LogCapture::count("in flight 5") >= 1; }));
    // The session leaves once every channel the server listed is linked: no
    // link is cut short on its way, whatever the server's pace.
    ASSERT_TRUE(runLoopUntil([&] { return channels.opened == channels.seen; }, std::chrono::seconds(20)))
        << channels.opened << " of " << channels.seen << " channels open\n" << libraryLogTail();
    disconnectAndUnref(session);
    session = nullptr;
    ASSERT_TRUE(qemuSays("CCID Detach")) << qemuOut() << qemu->log() << libraryLogTail();

    connect();
    ASSERT_TRUE(qemuSays("CCID Attach", 2)) << qemuOut() << qemu->log() << libraryLogTail();
    EXPECT_TRUE(qemuSays("atr passes check", 2)) << qemuOut();
    EXPECT_FALSE(LogCapture::contains("vcard_emul_init")) << "the emulator started once";
}

// Without "enable-smartcard" the session makes no smart-card channel, and
// QEMU's reader gets nothing.
TEST_F(SmartcardQemu, DisabledSmartcardMakesNoChannel)
{
    connect(false);
    ASSERT_TRUE(runLoopUntil([] { return LogCapture::contains("smartcard channel is disabled"); },
                             std::chrono::seconds(20)))
        << qemu->log();
    EXPECT_EQ(channels.smartcard, nullptr);
    EXPECT_EQ(count(qemuOut(), "CCID Attach"), 0);
}

} // namespace
