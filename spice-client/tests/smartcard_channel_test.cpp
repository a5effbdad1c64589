// The smart-card channel and manager with libcacard's software card made
// from three certificates of an NSS database made for the run: the VSCard
// messages the channel sends for readers and cards, the acknowledgement
// queue, card commands answered by the emulated card, and server input that
// is wrong.
#include <gtest/gtest.h>

#include "session_support.h"
#include "smartcard_support.h"
#include "wire_builder_support.h"

extern "C" {
#include "spice-session-priv.h"
#include "spice-channel-priv.h"
#include "spice-channel-replay.h"
#include "spice-option.h"
#include "channel-smartcard.h"
#include "smartcard-manager-priv.h"
}

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace session_test;
using namespace smartcard_test;

namespace {

const uint32_t kNoReader = 0xffffffffu;

struct Vsc {
    uint32_t type = 0;
    uint32_t reader = 0;
    std::string data;
};

// The VSCard messages the channel queued since the last call.
std::vector<Vsc> takeSent(SpiceChannel *channel)
{
    std::vector<Vsc> out;
    GPtrArray *sent = spice_channel_replay_take_sent(channel);
    for (guint i = 0; i < sent->len; i++) {
        gsize size = 0;
        auto *p = static_cast<const uint8_t *>(g_bytes_get_data(static_cast<GBytes *>(sent->pdata[i]), &size));
        uint16_t type;
        memcpy(&type, p, 2);
        EXPECT_EQ(type, SPICE_MSGC_SMARTCARD_DATA);
        EXPECT_GE(size, 14u);
        if (size < 14)
            continue;
        Vsc v;
        uint32_t length;
        memcpy(&v.type, p + 2, 4);
        memcpy(&v.reader, p + 6, 4);
        memcpy(&length, p + 10, 4);
        v.type = GUINT32_FROM_LE(v.type);
        v.reader = GUINT32_FROM_LE(v.reader);
        length = GUINT32_FROM_LE(length);
        EXPECT_EQ(size_t(length), size - 14) << "the header's length is the data's";
        v.data.assign(reinterpret_cast<const char *>(p + 14), size - 14);
        out.push_back(v);
    }
    g_ptr_array_unref(sent);
    return out;
}

std::string hex(const std::string &bytes)
{
    std::string s;
    char b[4];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02x", c);
        s += b;
    }
    return s;
}

std::string unhex(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += char(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

void settleEvents()
{
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); i++) {
    }
}

// One NSS database and one emulator for the whole program: the emulator is
// started once per process.
class SoftCardEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        db = std::make_unique<SoftCardDb>();
        if (!db->ok())
            return;
        LogCapture::install();
        SpiceSession *session = spice_session_new();
        const gchar *certs[] = {db->nicknames()[0].c_str(), db->nicknames()[1].c_str(), db->nicknames()[2].c_str(),
                                nullptr};
        g_object_set(session, "enable-smartcard", TRUE, "smartcard-db", db->location().c_str(), "smartcard-certificates",
                     certs, nullptr);
        struct Done {
            bool done = false;
            bool ok = false;
            std::string error;
        } done;
        spice_smartcard_manager_init_async(
            session, nullptr,
            +[](GObject *source, GAsyncResult *res, gpointer user) {
                auto *d = static_cast<Done *>(user);
                GError *error = nullptr;
                d->ok = spice_smartcard_manager_init_finish(SPICE_SESSION(source), res, &error);
                if (error != nullptr) {
                    d->error = error->message;
                    g_error_free(error);
                }
                d->done = true;
            },
            &done);
        runLoopUntil([&] { return done.done; }, std::chrono::seconds(30));
        g_object_unref(session);
        ready = done.ok;
        if (!done.ok)
            initError = done.error;
        // the emulator's own start-up events: the software reader and its card
        settleEvents();
    }
    void TearDown() override { db.reset(); }

    static std::unique_ptr<SoftCardDb> db;
    static bool ready;
    static std::string initError;
};
std::unique_ptr<SoftCardDb> SoftCardEnvironment::db;
bool SoftCardEnvironment::ready = false;
std::string SoftCardEnvironment::initError;

const ::testing::Environment *const softCardEnvironment =
    ::testing::AddGlobalTestEnvironment(new SoftCardEnvironment);

class SmartcardChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SoftCardEnvironment::db->ok()) << SoftCardEnvironment::db->error();
        ASSERT_TRUE(SoftCardEnvironment::ready) << SoftCardEnvironment::initError;
        settle();
        session = newCapturedSession();
        g_object_set(session, "enable-smartcard", TRUE, nullptr);
    }
    void TearDown() override
    {
        for (SpiceChannel *c : channels) {
            takeSent(c);
            spice_channel_destroy(c);
        }
        settle();
        for (VReader *r : extraReaders)
            vreader_free(r);
        // the software card goes back in for the next test
        VReader *software = vreader_get_reader_by_name(SPICE_SOFTWARE_READER_NAME);
        if (software != nullptr) {
            if (vreader_card_is_present(software) != VREADER_OK)
                spice_smartcard_reader_insert_card(software);
            vreader_free(software);
        }
        settle();
        g_object_unref(session);
    }
    // Lets the manager hand out every emulator event waiting (the emulator
    // queues them at once; the main loop's next iterations dispatch them).
    static void settle() { settleEvents(); }

    // A channel of the session, readied for replayed server messages, whose
    // readers are announced as when it comes up.
    SpiceChannel *upChannel()
    {
        SpiceChannel *c = SPICE_CHANNEL(g_object_new(SPICE_TYPE_SMARTCARD_CHANNEL, "spice-session", session,
                                                     "channel-type", SPICE_CHANNEL_SMARTCARD, "channel-id", 0,
                                                     nullptr));
        channels.push_back(c);
        spice_channel_replay_prepare(c, FALSE, nullptr, 0);
        LogCapture::clear();
        spice_channel_up(c);
        // the readers are announced in the same callback
        EXPECT_TRUE(runLoopUntil([] { return LogCapture::contains("smartcard_manager_finish"); }));
        settle();
        return c;
    }
    // The server sends a VSCard message; FALSE when it did not parse.
    static bool serverSends(SpiceChannel *c, uint32_t type, uint32_t reader, const std::string &data)
    {
        Wire w;
        w.u32(type).u32(reader).u32(uint32_t(data.size())).bytes(data);
        return spice_channel_replay_msg(c, SPICE_MSG_SMARTCARD_DATA, w.v.data(), guint32(w.size()));
    }
    static bool acknowledge(SpiceChannel *c, uint32_t reader, uint32_t code = 0)
    {
        Wire w;
        w.u32(code);
        return serverSends(c, VSC_Error, reader, std::string(w.v.begin(), w.v.end()));
    }
    // A channel whose software reader got `id` from the server and whose
    // ATR is acknowledged.
    SpiceChannel *knownReaderChannel(uint32_t id)
    {
        SpiceChannel *c = upChannel();
        std::vector<Vsc> sent = takeSent(c);
        EXPECT_EQ(sent.size(), 1u);
        acknowledge(c, id);
        sent = takeSent(c);
        EXPECT_EQ(sent.size(), 1u);
        if (!sent.empty()) {
            EXPECT_EQ(sent[0].type, uint32_t(VSC_ATR));
        }
        acknowledge(c, id);
        EXPECT_TRUE(takeSent(c).empty());
        return c;
    }
    static VReader *software() { return vreader_get_reader_by_name(SPICE_SOFTWARE_READER_NAME); }
    static uint32_t softwareId()
    {
        VReader *r = software();
        uint32_t id = r ? vreader_get_id(r) : 0xdeadu;
        if (r)
            vreader_free(r);
        return id;
    }
    // A reader of another kind than the software one, without a card, as
    // the emulator reports it plugged in and out. Only its events are made:
    // libcacard's reader list loses its links when a reader that is not the
    // first leaves it, so the tests leave the list alone.
    VReader *addExtraReader(const char *name)
    {
        VReader *r = vreader_new(name, nullptr, nullptr);
        extraReaders.push_back(r);
        vevent_queue_vevent(vevent_new(VEVENT_READER_INSERT, r, nullptr));
        return r;
    }
    static void removeExtraReader(VReader *r) { vevent_queue_vevent(vevent_new(VEVENT_READER_REMOVE, r, nullptr)); }

    SpiceSession *session = nullptr;
    std::vector<SpiceChannel *> channels;
    std::vector<VReader *> extraReaders;
};

// ---------------------------------------------------------------------------
// options text

TEST(SmartcardOptions, ExactlyThreeCertificatesMakeASoftwareCard)
{
    struct Case {
        const char *db;
        std::vector<const char *> certs;
        const char *expected;  // nullptr: no options text
    } cases[] = {
        {"sql:/var/db", {"a", "b", "c"},
         "db=\"sql:/var/db\" use_hw=no soft=(,Spice Software Smartcard,CAC,,a,b,c)"},
        {nullptr, {"first cert", "second", "third"},
         "use_hw=no soft=(,Spice Software Smartcard,CAC,,first cert,second,third)"},
        {"/db", {"a", "b"}, nullptr},
        {"/db", {"a", "b", "c", "d"}, nullptr},
        {nullptr, {}, nullptr},
    };
    for (const Case &c : cases) {
        std::vector<const char *> certs = c.certs;
        certs.push_back(nullptr);
        GError *error = nullptr;
        gchar *text = spice_smartcard_manager_build_options(c.db, certs.data(), &error);
        EXPECT_EQ(error, nullptr);
        if (c.expected == nullptr)
            EXPECT_EQ(text, nullptr) << text;
        else
            EXPECT_STREQ(text, c.expected);
        g_free(text);
    }
    gchar *none = spice_smartcard_manager_build_options("/db", nullptr, nullptr);
    EXPECT_EQ(none, nullptr);
}

// A name that would end its field early (or open another option) in the
// options text is refused with a clear error instead of changing the card.
TEST(SmartcardOptions, NamesThatBreakTheOptionsSyntaxAreRefused)
{
    struct Case {
        const char *db;
        std::vector<const char *> certs;
        const char *inError;
    } cases[] = {
        {nullptr, {"a,b", "c", "d"}, "a,b"},
        {nullptr, {"a", "x) use_hw=yes soft=(", "d"}, "use_hw=yes"},
        {nullptr, {"a", "b", ""}, "certificate name"},
        {nullptr, {"a", "b", "quote\""}, "quote"},
        {"/db\" use_hw=yes db=\"/x", {"a", "b", "c"}, "database"},
    };
    for (const Case &c : cases) {
        std::vector<const char *> certs = c.certs;
        certs.push_back(nullptr);
        GError *error = nullptr;
        gchar *text = spice_smartcard_manager_build_options(c.db, certs.data(), &error);
        EXPECT_EQ(text, nullptr) << text;
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(g_error_matches(error, SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED));
        EXPECT_NE(std::string(error->message).find(c.inError), std::string::npos) << error->message;
        g_error_free(error);
        g_free(text);
    }
}

// ---------------------------------------------------------------------------
// manager

TEST_F(SmartcardChannel, ManagerListsTheSoftwareReaderWithItsCard)
{
    SpiceSmartcardManager *manager = spice_smartcard_manager_get();
    EXPECT_EQ(manager, spice_smartcard_manager_get()) << "one manager per process";
    GList *readers = spice_smartcard_manager_get_readers(manager);
    ASSERT_EQ(g_list_length(readers), 1u);
    VReader *reader = static_cast<VReader *>(readers->data);
    EXPECT_STREQ(vreader_get_name(reader), "Spice Software Smartcard");
    EXPECT_TRUE(spice_smartcard_reader_is_software(reader));
    EXPECT_EQ(vreader_card_is_present(reader), VREADER_OK);
    g_list_free_full(readers, [](gpointer r) { g_boxed_free(SPICE_TYPE_SMARTCARD_READER, r); });

    VReader *other = addExtraReader("Other Reader");
    settle();
    EXPECT_FALSE(spice_smartcard_reader_is_software(other));
    EXPECT_FALSE(spice_smartcard_reader_insert_card(other)) << "only the software reader takes the emulated card";
    EXPECT_FALSE(spice_smartcard_reader_remove_card(other));
    EXPECT_TRUE(LogCapture::contains("spice_smartcard_reader_is_software (reader)"));

    // the boxed type copies and frees through libcacard's references
    VReader *software = vreader_get_reader_by_name(SPICE_SOFTWARE_READER_NAME);
    ASSERT_NE(software, nullptr);
    gpointer copy = g_boxed_copy(SPICE_TYPE_SMARTCARD_READER, software);
    EXPECT_EQ(copy, software);
    g_boxed_free(SPICE_TYPE_SMARTCARD_READER, copy);
    vreader_free(software);
}

TEST_F(SmartcardChannel, ManagerSignalsCardAndReaderEvents)
{
    SpiceSmartcardManager *manager = spice_smartcard_manager_get();
    struct Seen {
        std::vector<std::string> events;
    } seen;
    gulong ids[4];
    const char *names[] = {"reader-added", "reader-removed", "card-inserted", "card-removed"};
    struct Slot {
        Seen *seen;
        std::string name;
    };
    std::vector<std::unique_ptr<Slot>> slots;
    for (int i = 0; i < 4; i++) {
        slots.push_back(std::make_unique<Slot>(Slot{&seen, names[i]}));
        ids[i] = g_signal_connect(manager, names[i],
                                  G_CALLBACK(+[](SpiceSmartcardManager *, VReader *reader, Slot *s) {
                                      s->seen->events.push_back(s->name + " " + vreader_get_name(reader));
                                  }),
                                  slots.back().get());
    }
    ASSERT_TRUE(spice_smartcard_manager_remove_card(manager));
    ASSERT_TRUE(runLoopUntil([&] { return seen.events.size() == 1; }));
    ASSERT_TRUE(spice_smartcard_manager_insert_card(manager));
    ASSERT_TRUE(runLoopUntil([&] { return seen.events.size() == 2; }));
    addExtraReader("Extra");
    ASSERT_TRUE(runLoopUntil([&] { return seen.events.size() == 3; }));
    removeExtraReader(extraReaders.back());
    ASSERT_TRUE(runLoopUntil([&] { return seen.events.size() == 4; }));
    EXPECT_EQ(seen.events, (std::vector<std::string>{"card-removed Spice Software Smartcard",
                                                     "card-inserted Spice Software Smartcard", "reader-added Extra",
                                                     "reader-removed Extra"}));
    for (gulong id : ids)
        g_signal_handler_disconnect(manager, id);
}

// The manager follows the software reader through the emulator's events:
// while it is gone its card cannot be inserted or removed.
TEST_F(SmartcardChannel, ManagerFollowsTheSoftwareReader)
{
    SpiceSmartcardManager *manager = spice_smartcard_manager_get();
    VReader *reader = software();
    ASSERT_NE(reader, nullptr);
    vevent_queue_vevent(vevent_new(VEVENT_READER_REMOVE, reader, nullptr));
    settle();
    LogCapture::clear();
    EXPECT_FALSE(spice_smartcard_manager_remove_card(manager));
    EXPECT_TRUE(LogCapture::contains("manager->priv->software_reader != NULL"));

    vevent_queue_vevent(vevent_new(VEVENT_READER_INSERT, reader, nullptr));
    settle();
    EXPECT_TRUE(spice_smartcard_manager_remove_card(manager));
    EXPECT_TRUE(spice_smartcard_manager_insert_card(manager));

    // a second insertion of the same reader is reported and changes nothing
    LogCapture::clear();
    vevent_queue_vevent(vevent_new(VEVENT_READER_INSERT, reader, nullptr));
    settle();
    EXPECT_TRUE(LogCapture::contains("manager->priv->software_reader == NULL"));
    EXPECT_TRUE(spice_smartcard_manager_remove_card(manager));
    EXPECT_TRUE(spice_smartcard_manager_insert_card(manager));
    vreader_free(reader);
}

// A later initialisation (another channel, a reconnection) finds the
// emulator started and succeeds without starting it again.
TEST_F(SmartcardChannel, SecondInitialisationSucceedsWithoutRunningAgain)
{
    LogCapture::clear();
    bool done = false, ok = false;
    struct R {
        bool *done, *ok;
    } r{&done, &ok};
    spice_smartcard_manager_init_async(
        session, nullptr,
        +[](GObject *source, GAsyncResult *res, gpointer user) {
            auto *rr = static_cast<R *>(user);
            *rr->ok = spice_smartcard_manager_init_finish(SPICE_SESSION(source), res, nullptr);
            *rr->done = true;
        },
        &r);
    ASSERT_TRUE(runLoopUntil([&] { return done; }));
    EXPECT_TRUE(ok);
    EXPECT_FALSE(LogCapture::contains("vcard_emul_init"));
    EXPECT_FALSE(LogCapture::contains("smartcard_manager_init end"));
}

// ---------------------------------------------------------------------------
// readers, cards and the acknowledgement queue

TEST_F(SmartcardChannel, ReaderIsAnnouncedAndItsAtrFollowsTheAcknowledgement)
{
    SpiceChannel *c = upChannel();
    std::vector<Vsc> sent = takeSent(c);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, uint32_t(VSC_ReaderAdd));
    EXPECT_EQ(sent[0].reader, kNoReader);
    EXPECT_EQ(sent[0].data, "Spice Software Smartcard") << "the name, without a terminating zero";
    EXPECT_EQ(softwareId(), kNoReader);

    // the card is in: its ATR waits for the reader's id
    settle();
    EXPECT_TRUE(takeSent(c).empty());
    ASSERT_TRUE(acknowledge(c, 5));
    EXPECT_EQ(softwareId(), 5u) << "the server's acknowledgement gives the id";
    sent = takeSent(c);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, uint32_t(VSC_ATR));
    EXPECT_EQ(sent[0].reader, 5u);
    EXPECT_EQ(hex(sent[0].data), hex(softwareAtr()));
    EXPECT_EQ(sent[0].data.size(), 15u);
    ASSERT_TRUE(acknowledge(c, 5));
    EXPECT_TRUE(takeSent(c).empty());
}

TEST_F(SmartcardChannel, CardRemovedBeforeTheAcknowledgementSendsNoAtr)
{
    SpiceChannel *c = upChannel();
    ASSERT_EQ(takeSent(c).size(), 1u);
    ASSERT_TRUE(spice_smartcard_manager_remove_card(spice_smartcard_manager_get()));
    settle();
    EXPECT_TRUE(takeSent(c).empty());
    ASSERT_TRUE(acknowledge(c, 0));
    EXPECT_TRUE(takeSent(c).empty()) << "the deferred ATR went with the card";

    // the card comes back once the reader is known: its ATR goes at once
    ASSERT_TRUE(spice_smartcard_manager_insert_card(spice_smartcard_manager_get()));
    settle();
    std::vector<Vsc> sent = takeSent(c);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, uint32_t(VSC_ATR));
    EXPECT_EQ(sent[0].reader, 0u);
}

// While one message waits for its acknowledgement, the next ones wait in
// order behind it.
TEST_F(SmartcardChannel, QueuedMessagesGoOneAtATimeInOrder)
{
    SpiceChannel *c = upChannel();
    ASSERT_EQ(takeSent(c).size(), 1u);   // reader add, in flight
    VReader *extra = addExtraReader("Second Reader");
    settle();
    EXPECT_TRUE(takeSent(c).empty()) << "the second reader add waits";

    ASSERT_TRUE(acknowledge(c, 0));
    std::vector<Vsc> sent = takeSent(c);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, uint32_t(VSC_ReaderAdd));
    EXPECT_EQ(sent[0].data, "Second Reader");
    EXPECT_EQ(sent[0].reader, kNoReader);

    // the software card's ATR was queued behind the second add
    ASSERT_TRUE(spice_smartcard_manager_remove_card(spice_smartcard_manager_get()));
    settle();
    EXPECT_TRUE(takeSent(c).empty());
    ASSERT_TRUE(acknowledge(c, 1));
    EXPECT_EQ(vreader_get_id(extra), 1u);
    sent = takeSent(c);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, uint32_t(VSC_ATR));
    EXPECT_EQ(sent[0].reader, 0u);
    ASSERT_TRUE(acknowledge(c, 0));
    sent = takeSent(c);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, uint32_t(VSC_CardRemove));
    EXPECT_EQ(sent[0].reader, 0u);
    ASSERT_TRUE(acknowledge(c, 0));
    EXPECT_TRUE(takeSent(c).empty());

    // a known reader that leaves is removed by its id
    removeExtraReader(extra);
    settle();
    sent = takeSent(c);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, uint32_t(VSC_ReaderRemove));
    EXPECT_EQ(sent[0].reader, 1u);
    EXPECT_TRUE(sent[0].data.empty());
    ASSERT_TRUE(acknowledge(c, 1));
    // its id went with it: commands for it find no reader, and when it comes
    // back it is announced anew
    LogCapture::clear();
    ASSERT_TRUE(serverSends(c, VSC_APDU, 1, unhex("00a4040000")));
    EXPECT_TRUE(takeSent(c).empty());
    EXPECT_TRUE(LogCapture::contains("for unknown reader 1"));
    vevent_queue_vevent(vevent_new(VEVENT_READER_INSERT, extra, nullptr));
    settle();
    sent = takeSent(c);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, uint32_t(VSC_ReaderAdd));
    EXPECT_EQ(sent[0].data, "Second Reader");
}

// A reader that leaves before the server acknowledged its add is removed
// right after the acknowledgement gives it an id.
TEST_F(SmartcardChannel, ReaderRemovedBeforeTheAcknowledgementIsRemovedAfterIt)
{
    SpiceChannel *c = upChannel();
    ASSERT_EQ(takeSent(c).size(), 1u);
    ASSERT_TRUE(acknowledge(c, 0));
    ASSERT_EQ(takeSent(c).size(), 1u);   // ATR
    ASSERT_TRUE(acknowledge(c, 0));
    VReader *extra = addExtraReader("Short-lived Reader");
    settle();
    std::vector<Vsc> sent = takeSent(c);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, uint32_t(VSC_ReaderAdd));
    removeExtraReader(extra);
    settle();
    EXPECT_TRUE(takeSent(c).empty());
    ASSERT_TRUE(acknowledge(c, 2));
    sent = takeSent(c);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, uint32_t(VSC_ReaderRemove));
    EXPECT_EQ(sent[0].reader, 2u);
}

// A server that takes no more readers answers the add without an id: the
// reader stays unknown and nothing of it is sent.
TEST_F(SmartcardChannel, RefusedReaderStaysUnknown)
{
    SpiceChannel *c = upChannel();
    ASSERT_EQ(takeSent(c).size(), 1u);
    ASSERT_TRUE(acknowledge(c, kNoReader, VSC_CANNOT_ADD_MORE_READERS));
    EXPECT_TRUE(takeSent(c).empty()) << "no ATR for a reader the server refused";
    EXPECT_EQ(softwareId(), kNoReader);
    EXPECT_TRUE(LogCapture::contains("the server refused reader \"Spice Software Smartcard\""));
    // the queue moves on: a new reader is announced at once
    addExtraReader("Next Reader");
    settle();
    std::vector<Vsc> sent = takeSent(c);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, "Next Reader");
}

// A new connection forgets the ids the server of the old one gave, and
// announces the readers again.
TEST_F(SmartcardChannel, ResetForgetsTheConnectionsIdsAndQueue)
{
    SpiceChannel *c = knownReaderChannel(4);
    EXPECT_EQ(softwareId(), 4u);
    ASSERT_TRUE(spice_smartcard_manager_remove_card(spice_smartcard_manager_get()));
    settle();
    ASSERT_EQ(takeSent(c).size(), 1u);   // card remove, in flight
    spice_channel_reset(c, FALSE);
    EXPECT_EQ(softwareId(), kNoReader);
    takeSent(c);
    c->priv->xmit_queue_blocked = FALSE;  // as a new connection does

    // events of the time between connections are not sent
    ASSERT_TRUE(spice_smartcard_manager_insert_card(spice_smartcard_manager_get()));
    settle();
    EXPECT_TRUE(takeSent(c).empty());

    LogCapture::clear();
    spice_channel_up(c);
    ASSERT_TRUE(runLoopUntil([] { return LogCapture::contains("smartcard_manager_finish"); }));
    std::vector<Vsc> sent = takeSent(c);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, uint32_t(VSC_ReaderAdd));
    ASSERT_TRUE(acknowledge(c, 0));
    sent = takeSent(c);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, uint32_t(VSC_ATR));
}

TEST_F(SmartcardChannel, ChannelGoneGivesBackTheReaderIds)
{
    SpiceChannel *c = knownReaderChannel(9);
    EXPECT_EQ(softwareId(), 9u);
    channels.clear();
    spice_channel_destroy(c);
    EXPECT_TRUE(runLoopUntil([] { return softwareId() == kNoReader; }));
    // the next channel announces it again
    SpiceChannel *next = upChannel();
    std::vector<Vsc> sent = takeSent(next);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, uint32_t(VSC_ReaderAdd));
}

// A reconnection can bring the new channel up before the old one has
// ended: the new one announces the reader itself, and the old one ending
// later does not take the reader from it.
TEST_F(SmartcardChannel, NewChannelDoesNotTrustTheOldConnectionsIds)
{
    SpiceChannel *old = knownReaderChannel(0);
    SpiceChannel *next = upChannel();
    std::vector<Vsc> sent = takeSent(next);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, uint32_t(VSC_ReaderAdd));
    EXPECT_EQ(sent[0].reader, kNoReader);
    ASSERT_TRUE(acknowledge(next, 0));
    sent = takeSent(next);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, uint32_t(VSC_ATR));
    ASSERT_TRUE(acknowledge(next, 0));

    spice_channel_reset(old, FALSE);
    takeSent(old);
    ASSERT_TRUE(serverSends(next, VSC_APDU, 0, unhex("00a4040007a0000000790100")));
    sent = takeSent(next);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, uint32_t(VSC_APDU));
    EXPECT_EQ(sent[0].reader, 0u);
    EXPECT_EQ(hex(sent[0].data), "610d");
    // and the old connection answers nothing any more
    ASSERT_TRUE(serverSends(old, VSC_APDU, 0, unhex("00a4040007a0000000790100")));
    EXPECT_TRUE(takeSent(old).empty());
}

TEST_F(SmartcardChannel, ReadOnlySessionSendsNothing)
{
    g_object_set(session, "read-only", TRUE, nullptr);
    SpiceChannel *c = upChannel();
    EXPECT_TRUE(takeSent(c).empty());
    ASSERT_TRUE(spice_smartcard_manager_remove_card(spice_smartcard_manager_get()));
    settle();
    EXPECT_TRUE(takeSent(c).empty());
}

// ---------------------------------------------------------------------------
// card commands

TEST_F(SmartcardChannel, CardCommandsAreAnsweredByTheEmulatedCard)
{
    SpiceChannel *c = knownReaderChannel(3);
    struct Step {
        const char *apdu;
        const char *answer;  // hex of the expected answer; "" to take it as it comes
        const char *status;  // the answer's last two bytes
    } steps[] = {
        // SELECT the CAC PKI applet: its file control information waits
        {"00a4040007a0000000790100", "610d", "610d"},
        // GET RESPONSE takes it
        {"00c000000d", "6f0b8407a0000000790100a5009000", "9000"},
        // an applet the card lacks
        {"00a4040003010203", "6a82", "6a82"},
        // too short to be a command
        {"00a4", "6700", "6700"},
    };
    for (const Step &s : steps) {
        ASSERT_TRUE(serverSends(c, VSC_APDU, 3, unhex(s.apdu)));
        std::vector<Vsc> sent = takeSent(c);
        ASSERT_EQ(sent.size(), 1u) << s.apdu;
        EXPECT_EQ(sent[0].type, uint32_t(VSC_APDU));
        EXPECT_EQ(sent[0].reader, 3u);
        std::string answer = hex(sent[0].data);
        if (*s.answer) {
            EXPECT_EQ(answer, s.answer) << s.apdu;
        }
        EXPECT_EQ(answer.substr(answer.size() - 4), s.status) << s.apdu;
    }
}

// The card's first certificate, read through the channel with the CAC
// applet's READ BUFFER and GET RESPONSE, is the first certificate of the
// NSS database as OpenSSL wrote it.
TEST_F(SmartcardChannel, FirstCertificateReadsBackThroughTheChannel)
{
    SpiceChannel *c = knownReaderChannel(3);
    auto command = [&](const std::string &apdu) {
        EXPECT_TRUE(serverSends(c, VSC_APDU, 3, apdu));
        std::vector<Vsc> sent = takeSent(c);
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? std::string() : sent[0].data;
    };
    // the answer of a command whose data waits: "61 xx", then GET RESPONSE
    auto withResponse = [&](const std::string &apdu) {
        std::string answer = command(apdu);
        if (answer.size() == 2 && uint8_t(answer[0]) == 0x61)
            answer = command(unhex("00c00000") + answer[1]);
        return answer;
    };
    ASSERT_EQ(hex(withResponse(unhex("00a4040007a0000000790100")).substr(0, 1)), "6f");
    // the value buffer: its length (two bytes, little-endian), the
    // certificate information byte, then the certificate
    std::string buffer;
    size_t total = 2;
    while (buffer.size() < total) {
        const size_t offset = buffer.size(), chunk = std::min<size_t>(0xf0, total - offset);
        std::string apdu = unhex("80520000") + char(2) + char(2) + char(chunk);
        apdu[2] = char(offset >> 8);
        apdu[3] = char(offset & 0xff);
        std::string answer = withResponse(apdu);
        ASSERT_GE(answer.size(), 2u);
        ASSERT_EQ(hex(answer.substr(answer.size() - 2)), "9000") << "at " << offset;
        buffer += answer.substr(0, answer.size() - 2);
        if (offset == 0) {
            ASSERT_GE(buffer.size(), 2u);
            total = 2 + (uint8_t(buffer[0]) | uint8_t(buffer[1]) << 8);
            ASSERT_LT(total, 8192u);
        }
    }
    const std::string der = SoftCardEnvironment::db->certificateDer(0);
    ASSERT_FALSE(der.empty());
    ASSERT_EQ(buffer.size(), 3 + der.size());
    EXPECT_EQ(uint8_t(buffer[2]), 0) << "not compressed";
    EXPECT_EQ(hex(buffer.substr(3)), hex(der));
}

// Answers go out at once, past an announcement waiting for its
// acknowledgement.
TEST_F(SmartcardChannel, AnswersDoNotWaitForTheQueue)
{
    SpiceChannel *c = knownReaderChannel(0);
    addExtraReader("Waiting Reader");
    settle();
    ASSERT_EQ(takeSent(c).size(), 1u);   // its add, in flight
    ASSERT_TRUE(serverSends(c, VSC_APDU, 0, unhex("00a4040007a0000000790100")));
    std::vector<Vsc> sent = takeSent(c);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, uint32_t(VSC_APDU));
    EXPECT_EQ(hex(sent[0].data), "610d");
}

// A command for a reader without its card gets an error message with the
// emulator's status.
TEST_F(SmartcardChannel, CommandWithoutACardGetsAnError)
{
    SpiceChannel *c = knownReaderChannel(6);
    ASSERT_TRUE(spice_smartcard_manager_remove_card(spice_smartcard_manager_get()));
    settle();
    ASSERT_EQ(takeSent(c).size(), 1u);   // card remove
    ASSERT_TRUE(serverSends(c, VSC_APDU, 6, unhex("00a4040007a0000000790100")));
    std::vector<Vsc> sent = takeSent(c);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, uint32_t(VSC_Error));
    EXPECT_EQ(sent[0].reader, 6u);
    EXPECT_EQ(hex(sent[0].data), "01000000") << "VREADER_NO_CARD";
}

// ---------------------------------------------------------------------------
// server input that is wrong

TEST_F(SmartcardChannel, WrongServerMessagesGetAClearWarningAndNoAnswer)
{
    SpiceChannel *c = knownReaderChannel(2);
    struct Case {
        const char *what;
        uint32_t type, reader;
        std::string data;
        const char *warning;
    } cases[] = {
        {"command without a reader id", VSC_APDU, kNoReader, unhex("00a4040000"), "without a reader id"},
        {"command for an unknown reader", VSC_APDU, 77, unhex("00a4040000"), "for unknown reader 77"},
        {"init for an unknown reader", VSC_Init, 78, "VSCD", "for unknown reader 78"},
        {"acknowledgement with nothing in flight", VSC_Error, 2, std::string(4, '\0'),
         "acknowledgement without a message in flight"},
        {"a reader add from the server", VSC_ReaderAdd, kNoReader, "Server Reader",
         "unexpected smart-card message 3"},
        {"an unknown type", 0x12345678, 2, "", "unexpected smart-card message 305419896"},
    };
    for (const Case &k : cases) {
        LogCapture::clear();
        EXPECT_TRUE(serverSends(c, k.type, k.reader, k.data)) << k.what;
        EXPECT_TRUE(takeSent(c).empty()) << k.what;
        EXPECT_TRUE(LogCapture::contains(k.warning)) << k.what;
    }
    EXPECT_EQ(softwareId(), 2u) << "nothing changed the known reader";
}

// Lengths that do not match the message are refused before the channel
// sees them.
TEST_F(SmartcardChannel, MessagesWithWrongLengthsAreRefused)
{
    SpiceChannel *c = knownReaderChannel(1);
    struct Case {
        const char *what;
        std::vector<uint8_t> body;
    } cases[] = {
        {"length past the end", Wire().u32(VSC_APDU).u32(1).u32(100).bytes("00a4").v},
        {"length near 4 GiB", Wire().u32(VSC_APDU).u32(1).u32(0xfffffff0u).bytes("x").v},
        {"header cut short", Wire().u32(VSC_APDU).u32(1).v},
        {"empty", {}},
    };
    for (const Case &k : cases) {
        EXPECT_FALSE(spice_channel_replay_msg(c, SPICE_MSG_SMARTCARD_DATA, k.body.data(), guint32(k.body.size())))
            << k.what;
        EXPECT_TRUE(takeSent(c).empty()) << k.what;
    }
    // an empty command is a command: the card answers it with an error status
    ASSERT_TRUE(serverSends(c, VSC_APDU, 1, ""));
    std::vector<Vsc> sent = takeSent(c);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, uint32_t(VSC_APDU));
    EXPECT_EQ(hex(sent[0].data), "6700");
    // and the channel still works
    ASSERT_TRUE(serverSends(c, VSC_APDU, 1, unhex("00a4040007a0000000790100")));
    sent = takeSent(c);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hex(sent[0].data), "610d");
}

// ---------------------------------------------------------------------------
// over the wire

void connectSmartcard(SpiceSession *, SpiceChannel *channel, gpointer)
{
    if (SPICE_IS_SMARTCARD_CHANNEL(channel))
        spice_channel_connect(channel);
}

// The scripted server plays a CCID reader: it acknowledges the reader and
// its ATR, sends wrong messages, then a SELECT and a GET RESPONSE; the
// channel answers with the emulated card through its connection.
TEST_F(SmartcardChannel, ScriptedServerTalksToTheEmulatedCard)
{
    ScriptedServer server("smartcard", {"--linger", "10"});
    ASSERT_TRUE(server.ok()) << server.log();
    SpiceSession *wired = newCapturedSession();
    g_signal_connect(wired, "channel-new", G_CALLBACK(connectSmartcard), nullptr);
    g_object_set(wired, "host", "127.0.0.1", "port", std::to_string(server.port()).c_str(), "enable-smartcard", TRUE,
                 nullptr);
    ASSERT_TRUE(spice_session_connect(wired));
    auto vscLines = [&] {
        std::vector<std::string> lines;
        std::istringstream in(server.report());
        for (std::string line; std::getline(in, line);)
            if (line.find("\"event\": \"vsc\"") != std::string::npos)
                lines.push_back(line);
        return lines;
    };
    EXPECT_TRUE(runLoopUntil([&] { return vscLines().size() >= 4; }, std::chrono::seconds(20)))
        << server.report() << server.log();
    std::vector<std::string> lines = vscLines();
    ASSERT_EQ(lines.size(), 4u) << server.report();
    EXPECT_NE(lines[0].find("\"type\": 3, \"reader\": 4294967295"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(hex("Spice Software Smartcard")), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\"type\": 5, \"reader\": 0"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(hex(softwareAtr())), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("\"type\": 7, \"reader\": 0, \"length\": 2, \"data\": \"610d\""), std::string::npos)
        << lines[2];
    EXPECT_NE(lines[3].find("\"data\": \"6f0b8407a0000000790100a5009000\""), std::string::npos) << lines[3];
    // what was wrong was said, and the channel carried on
    EXPECT_TRUE(LogCapture::contains("card command 7 for unknown reader 9, ignored"));
    EXPECT_TRUE(LogCapture::contains("unexpected smart-card message 99"));
    EXPECT_TRUE(LogCapture::contains("failed to parse message: smartcard-8:0 type 101")) << "the length past the end";
    EXPECT_TRUE(LogCapture::contains("acknowledgement without a message in flight"));
    disconnectAndUnref(wired);
}

} // namespace
