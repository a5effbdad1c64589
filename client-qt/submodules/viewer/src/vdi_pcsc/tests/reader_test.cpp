// Requests of the smart-card port executed on a real PC/SC stack: pcscd with
// vsmartcard's virtual reader, and a card played by this test on vpcd's
// socket. A "server side" sends packets in arbitrary chunkings; the answers
// come back as packets and are checked.
#include "pcsc_exec.h"
#include "pcsc_proto.h"
#include "vdi_pcsc.h"
#include "vpcd_support.h"

#include <gtest/gtest.h>
#include <liblog/log.h>
#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

using namespace vpcdsupport;

class VirtualReader : public ::testing::Test
{
protected:
    void SetUp() override
    {
        int port = 0;
        m_pcscd = std::make_unique<PcscDaemon>(
            m_dir.path(), [&] { return (port = freeVpcdPort()) != 0 ? readerConfig(port) : std::string(); });
        if (!m_pcscd->skipReason().empty())
            TESTKIT_SKIP_MISSING_TOOL() << m_pcscd->skipReason();
        ASSERT_NE(port, 0);
        m_port = port;
        ASSERT_TRUE(m_pcscd->started());
        ASSERT_TRUE(testkit::waitUntil([&] { return SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &m_context) == SCARD_S_SUCCESS; },
                                       std::chrono::seconds(10)));
        // vpcd gives each configured reader two slots; the card sits in the first.
        ASSERT_TRUE(testkit::waitUntil([&] { return !readerName().empty(); }, std::chrono::seconds(10)))
            << m_pcscd->log();
        m_reader = readerName();
        m_card = std::make_unique<VirtualCard>(port);
        ASSERT_TRUE(testkit::waitUntil([&] { return cardPresent(); }, std::chrono::seconds(10)));
    }
    void TearDown() override
    {
        if (m_context)
            SCardReleaseContext(m_context);
        m_card.reset();
        m_pcscd.reset();
    }
    std::string readerName()
    {
        char names[4096];
        DWORD size = sizeof names;
        if (SCardListReaders(m_context, nullptr, names, &size) != SCARD_S_SUCCESS)
            return {};
        return names; // the first reader
    }
    bool cardPresent()
    {
        SCARD_READERSTATE state{};
        state.szReader = m_reader.c_str();
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        return SCardGetStatusChange(m_context, 0, &state, 1) == SCARD_S_SUCCESS && (state.dwEventState & SCARD_STATE_PRESENT);
    }

    testkit::TempDir m_dir{"kstv-vdi-pcsc"};
    std::unique_ptr<PcscDaemon> m_pcscd;
    std::unique_ptr<VirtualCard> m_card;
    SCARDCONTEXT m_context = 0;
    std::string m_reader;
    int m_port = 0;
};

Bytes packet(uint16_t slot, const Bytes &payload)
{
    proto_pack pack{};
    pack.size = uint32_t(size_of_proto_pack(&pack, uint16_t(payload.size())));
    pack.slot = slot;
    pack.payload = const_cast<uint8_t *>(payload.data());
    uint8_t *out = nullptr;
    EXPECT_EQ(wrap_pack(&pack, &out), 0);
    Bytes b(out, out + pack.size);
    std::free(out);
    return b;
}

// What the library writes to the port, collected per slot.
struct Port
{
    std::mutex mx;
    std::map<uint16_t, std::vector<Bytes>> bySlot;
    static void write(pcsc_ext_ctx_s *ctx, void *data, size_t size)
    {
        auto *self = static_cast<Port *>(ctx->channel_ctx);
        const auto *bytes = static_cast<const uint8_t *>(data);
        std::lock_guard<std::mutex> lock(self->mx);
        if (size >= 6)
            self->bySlot[uint16_t(bytes[4] << 8 | bytes[5])].emplace_back(bytes, bytes + size);
        std::free(data);
    }
    std::vector<Bytes> slot(uint16_t id)
    {
        std::lock_guard<std::mutex> lock(mx);
        return bySlot[id];
    }
};

// The library started in this process, writing its packets to `port`; the
// test plays the server side of the smart-card port through the library's
// own entry points.
struct Library
{
    Port port;
    bool started = false;
    Library()
    {
        pcsc_ext_ctx_s ext{};
        ext.channel_ctx = &port;
        ext.write = &Port::write;
        pcsc_options options{};
        started = start_pcsc(&options, &ext) == 1;
    }
    ~Library() { stop_pcsc(); }

    // A snapshot record of the reader called `name`, copied; none when absent.
    static std::optional<pcsc_reader_info> reader(const std::string &name)
    {
        pcsc_reader_info **list = get_inf_readers();
        std::optional<pcsc_reader_info> found;
        for (size_t i = 0; list != nullptr && list[i] != nullptr; ++i) {
            if (name == list[i]->name) {
                found = *list[i];
                found->name = nullptr;
                found->atr = nullptr;
            }
        }
        free_info_readers(list);
        return found;
    }
    static bool seesCard(const std::string &name)
    {
        const auto r = reader(name);
        return r && r->atr_length == kAtr.size();
    }
    // Once the reader thread has seen `name` with its card, the user forwards it.
    bool forwardWhenSeen(const std::string &name)
    {
        if (!started || !testkit::waitUntil([&] { return seesCard(name); }, std::chrono::seconds(10)))
            return false;
        choose(name);
        return true;
    }
    // What the reader dialog does when the user forwards `name` alone, on slot 0.
    static void choose(const std::string &name)
    {
        pcsc_reader_info **list = get_inf_readers();
        for (size_t i = 0; list[i] != nullptr; ++i) {
            list[i]->forwarded = name == list[i]->name;
            list[i]->slot = list[i]->forwarded ? 0 : -1;
        }
        select_forward_readers(list);
        free_info_readers(list);
    }
    void send(const Bytes &stream, size_t most, std::mt19937 &random)
    {
        for (size_t at = 0; at < stream.size();) {
            const size_t step = std::min(stream.size() - at, 1 + random() % most);
            write_data_to_scard(stream.data() + at, int(step));
            at += step;
        }
    }
    // Sends one request and returns its answer's payload (empty: none came).
    Bytes request(uint16_t slot, const Bytes &payload)
    {
        const size_t before = port.slot(slot).size();
        const Bytes p = packet(slot, payload);
        write_data_to_scard(p.data(), int(p.size()));
        if (!testkit::waitUntil([&] { return port.slot(slot).size() > before; }, std::chrono::seconds(20)))
            return {};
        const Bytes answer = port.slot(slot)[before];
        return Bytes(answer.begin() + 6, answer.end() - 2);
    }
};

// The road of one session through the library: receiver, slot queue, slot
// thread, PC/SC and the answer written to the port, in any chunking.
TEST_F(VirtualReader, AnswersEveryRequestWhateverTheChunking)
{
    Library library;
    ASSERT_TRUE(library.forwardWhenSeen(m_reader));

    const Bytes select{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    const Bytes getData{0x00, 0xCA, 0x01, 0x00, 0x00};
    const std::vector<std::pair<Bytes, Bytes>> road = {
        {packet(0, {CTRL_PRESENT}), packet(0, {CTRL_PRESENT})},
        {packet(0, {CTRL_ON}), packet(0, kAtr)},
        {packet(0, select), packet(0, VirtualCard::answerTo(select))},
        {packet(0, {CTRL_ATR}), packet(0, kAtr)},
        {packet(0, getData), packet(0, VirtualCard::answerTo(getData))}, // longer than the first buffer
        {packet(0, {CTRL_OFF}), packet(0, {CTRL_OFF})},
        {packet(0, select), packet(0, VirtualCard::answerTo(select))}, // reconnects by itself
        {packet(0, {CTRL_RESET}), packet(0, {CTRL_RESET})},
    };
    Bytes stream;
    std::vector<Bytes> expected;
    for (const auto &step : road) {
        stream.insert(stream.end(), step.first.begin(), step.first.end());
        expected.push_back(step.second);
    }
    // A packet for a slot that does not exist, and one whose check value is wrong.
    const Bytes noSlot = packet(5, {CTRL_PRESENT});
    Bytes badCheck = packet(0, {CTRL_PRESENT});
    badCheck.back() ^= 0xFF;
    stream.insert(stream.end(), noSlot.begin(), noSlot.end());
    stream.insert(stream.end(), badCheck.begin(), badCheck.end());
    expected.push_back(packet(0, {CTRL_REJECT}));

    std::mt19937 random(11);
    for (int round = 0; round < 4; ++round) {
        const size_t before = library.port.slot(0).size();
        library.send(stream, round == 0 ? 1 : size_t(round * 7), random);
        ASSERT_TRUE(testkit::waitUntil([&] { return library.port.slot(0).size() == before + expected.size()
                                                    && library.port.slot(5).size() == size_t(round + 1); },
                                       std::chrono::seconds(20)))
            << "round " << round;
        const std::vector<Bytes> got = library.port.slot(0);
        EXPECT_EQ(std::vector<Bytes>(got.begin() + long(before), got.end()), expected) << "round " << round;
        EXPECT_EQ(library.port.slot(5).back(), packet(5, {CTRL_REJECT}));
    }
}

TEST_F(VirtualReader, RejectsWithoutReaderOrCard)
{
    pcsc_slot_card none{};
    none.context = m_context;
    uint8_t *answer = nullptr;
    size_t length = 0;
    ASSERT_EQ(pcsc_execute(&none, Bytes{CTRL_ON}.data(), 1, &answer, &length), 0);
    EXPECT_EQ(Bytes(answer, answer + length), Bytes{CTRL_REJECT});
    std::free(answer);

    m_card.reset(); // the card leaves the reader
    ASSERT_TRUE(testkit::waitUntil([&] { return !cardPresent(); }, std::chrono::seconds(10)));
    pcsc_slot_card card{};
    card.context = m_context;
    card.reader = m_reader.c_str();
    for (uint8_t code : {uint8_t(CTRL_PRESENT), uint8_t(CTRL_ATR), uint8_t(CTRL_ON), uint8_t(0x00)}) {
        const Bytes request = code == 0x00 ? Bytes{0x00, 0xA4, 0x04, 0x00} : Bytes{code};
        ASSERT_EQ(pcsc_execute(&card, request.data(), request.size(), &answer, &length), 0);
        EXPECT_EQ(Bytes(answer, answer + length), Bytes{CTRL_REJECT}) << int(code);
        std::free(answer);
    }
}

TEST_F(VirtualReader, LibraryForwardsReadersAndRunsRequestsOnTheirSlots)
{
    Port port;
    pcsc_ext_ctx_s ext{};
    ext.channel_ctx = &port;
    ext.write = &Port::write;
    pcsc_options options{};
    ASSERT_EQ(start_pcsc(&options, &ext), 1);
    EXPECT_EQ(start_pcsc(&options, &ext), 1); // already running

    // vpcd shows two readers; the first holds the card.
    pcsc_reader_info **seen = nullptr;
    ASSERT_TRUE(testkit::waitUntil([&] {
        free_info_readers(seen);
        seen = get_inf_readers();
        return seen[0] != nullptr && seen[1] != nullptr && seen[0]->atr_length == kAtr.size();
    }, std::chrono::seconds(10)));
    EXPECT_EQ(std::string(seen[0]->name), m_reader);
    EXPECT_EQ(seen[1]->atr_length, 0u);
    free_info_readers(seen);

    EXPECT_EQ(auto_forward_readers_by_filter("name:Kestravon Test Reader*", 0), 2);
    pcsc_reader_info **bound = get_inf_readers();
    ASSERT_NE(bound[1], nullptr);
    EXPECT_EQ(bound[0]->slot, 0);
    EXPECT_EQ(bound[1]->slot, 1);
    // Already forwarded: a second pass by filter gives no new numbers.
    EXPECT_EQ(auto_forward_readers_by_filter("name:Kestravon Test Reader*", 2), 2);
    free_info_readers(bound);

    const Bytes select{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    Bytes stream;
    for (const Bytes &p : {packet(0, {CTRL_ON}), packet(1, {CTRL_PRESENT}), packet(0, select), packet(3, {CTRL_ON}),
                           packet(0, {CTRL_PRESENT}), packet(2, {CTRL_PRESENT})})
        stream.insert(stream.end(), p.begin(), p.end());
    for (size_t at = 0; at < stream.size(); at += 5)
        write_data_to_scard(stream.data() + at, int(std::min<size_t>(5, stream.size() - at)));

    ASSERT_TRUE(testkit::waitUntil([&] { return port.slot(0).size() == 3 && port.slot(1).size() == 1 && port.slot(2).size() == 1
                                                && port.slot(3).size() == 1; },
                                   std::chrono::seconds(10)));
    EXPECT_EQ(port.slot(0), (std::vector<Bytes>{packet(0, kAtr), packet(0, VirtualCard::answerTo(select)), packet(0, {CTRL_PRESENT})}));
    EXPECT_EQ(port.slot(1), (std::vector<Bytes>{packet(1, {CTRL_REJECT})})); // no card in the second reader
    EXPECT_EQ(port.slot(2), (std::vector<Bytes>{packet(2, {CTRL_REJECT})})); // nothing bound
    EXPECT_EQ(port.slot(3), (std::vector<Bytes>{packet(3, {CTRL_REJECT})})); // no such slot

    // The card leaves: the slot's reader says so.
    m_card.reset();
    ASSERT_TRUE(testkit::waitUntil([&] {
        pcsc_reader_info **now = get_inf_readers();
        const bool gone = now[0] != nullptr && now[0]->atr_length == 0;
        free_info_readers(now);
        return gone;
    }, std::chrono::seconds(10)));
    const Bytes present = packet(0, {CTRL_PRESENT});
    write_data_to_scard(present.data(), int(present.size()));
    ASSERT_TRUE(testkit::waitUntil([&] { return port.slot(0).size() == 4; }, std::chrono::seconds(10)));
    EXPECT_EQ(port.slot(0).back(), packet(0, {CTRL_REJECT}));

    stop_pcsc();
    stop_pcsc();
    pcsc_reader_info **after = get_inf_readers();
    EXPECT_EQ(after[0], nullptr);
    free_info_readers(after);
}


// The service restarts under a forwarded reader: the slot's stale context is
// found out by the first request, renewed, and that request run again on the
// fresh one; the reader keeps its slot
// through the outage, so requests work again without the user choosing anew.
TEST_F(VirtualReader, RequestsWorkAgainAfterTheServiceRestarts)
{
    Library library;
    ASSERT_TRUE(library.forwardWhenSeen(m_reader));
    const Bytes select{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    ASSERT_EQ(library.request(0, {CTRL_ON}), kAtr);
    ASSERT_EQ(library.request(0, select), VirtualCard::answerTo(select));

    const auto restartService = [&] {
        m_card.reset();
        m_pcscd->restart();
        ASSERT_TRUE(m_pcscd->started());
        m_card = std::make_unique<VirtualCard>(m_port);
        SCardReleaseContext(m_context);
        m_context = 0;
        ASSERT_TRUE(testkit::waitUntil([&] { return SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &m_context) == SCARD_S_SUCCESS; },
                                       std::chrono::seconds(10)));
        ASSERT_TRUE(testkit::waitUntil([&] { return cardPresent(); }, std::chrono::seconds(10))) << m_pcscd->log();
    };
    restartService();
    if (HasFatalFailure())
        return;

    // The first request meets the dead context, which is renewed under it:
    // the request itself is answered as if nothing had happened.
    EXPECT_EQ(library.request(0, {CTRL_PRESENT}), Bytes{CTRL_PRESENT});
    EXPECT_EQ(library.request(0, {CTRL_PRESENT}), Bytes{CTRL_PRESENT});
    EXPECT_EQ(library.request(0, {CTRL_ON}), kAtr);
    EXPECT_EQ(library.request(0, select), VirtualCard::answerTo(select));
    const auto bound = Library::reader(m_reader);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->slot, 0);

    // An APDU for the card session the restart ended (the card was reset
    // under it) is refused rather than run on a fresh session; the next one
    // connects anew.
    restartService();
    if (HasFatalFailure())
        return;
    EXPECT_EQ(library.request(0, select), Bytes{CTRL_REJECT});
    EXPECT_EQ(library.request(0, select), VirtualCard::answerTo(select));
}

// A forwarded reader is unplugged and another one plugged: the new reader
// takes the old one's place in the library's table but not its slot; it is
// forwarded once the user chooses it.
TEST_F(VirtualReader, AReaderPluggedAfterAForwardedOneLeftIsNotForwarded)
{
    Library library;
    ASSERT_TRUE(library.forwardWhenSeen(m_reader));
    ASSERT_EQ(library.request(0, {CTRL_PRESENT}), Bytes{CTRL_PRESENT});
    const size_t answered = library.port.slot(0).size();
    const uint32_t place = Library::reader(m_reader)->ctx_index;

    // Unplugged: the service lists no reader any more.
    m_card.reset();
    m_pcscd->restartWith("# no reader\n");
    ASSERT_TRUE(testkit::waitUntil([&] { return !Library::reader(m_reader); }, std::chrono::seconds(20))) << m_pcscd->log();
    ASSERT_TRUE(testkit::waitUntil([&] { return library.port.slot(0).size() > answered; }, std::chrono::seconds(10)));
    EXPECT_EQ(library.port.slot(0)[answered], packet(0, {CTRL_REJECT})); // the slot is told its reader left

    // Another reader is plugged: it takes the free place in the library's table.
    const int betaPort = freeVpcdPort();
    ASSERT_NE(betaPort, 0);
    m_pcscd->restartWith(readerConfig(betaPort, "Kestravon Beta Reader"));
    VirtualCard beta(betaPort);
    std::string betaName;
    ASSERT_TRUE(testkit::waitUntil([&] {
        pcsc_reader_info **list = get_inf_readers();
        bool alpha = false;
        for (size_t i = 0; list[i] != nullptr; ++i) {
            alpha = alpha || m_reader == list[i]->name;
            if (betaName.empty() && std::string(list[i]->name).rfind("Kestravon Beta Reader", 0) == 0 && list[i]->atr_length > 0)
                betaName = list[i]->name;
        }
        free_info_readers(list);
        return !alpha && !betaName.empty();
    }, std::chrono::seconds(20))) << m_pcscd->log();

    const auto plugged = Library::reader(betaName);
    ASSERT_TRUE(plugged);
    EXPECT_EQ(plugged->ctx_index, place);
    EXPECT_FALSE(plugged->forwarded);
    EXPECT_EQ(plugged->slot, -1);
    EXPECT_EQ(library.request(0, {CTRL_PRESENT}), Bytes{CTRL_REJECT});
    EXPECT_EQ(library.request(0, {CTRL_ON}), Bytes{CTRL_REJECT});
    EXPECT_EQ(library.request(0, {0x00, 0xA4, 0x04, 0x00}), Bytes{CTRL_REJECT});

    Library::choose(betaName);
    // The slot's context died with the old service: its first request finds
    // that out and runs again on a fresh context.
    EXPECT_EQ(library.request(0, {CTRL_PRESENT}), Bytes{CTRL_PRESENT});
    EXPECT_EQ(library.request(0, {CTRL_ON}), kAtr);
}

// A guest that sends faster than its slot executes: packets beyond the queue's
// bound are refused at once, each with one CTRL_REJECT; those queued are all
// executed once the slot is free again.
TEST_F(VirtualReader, AGuestCannotGrowASlotQueueWithoutBound)
{
    Library library;
    ASSERT_TRUE(library.forwardWhenSeen(m_reader));
    const Bytes hold{0x00, VirtualCard::kHoldIns, 0x01, 0x02};
    const Bytes held = packet(0, hold);
    write_data_to_scard(held.data(), int(held.size()));
    ASSERT_TRUE(testkit::waitUntil([&] { return m_card->holding(); }, std::chrono::seconds(10)));

    constexpr size_t kBound = 32; // the library's queue bound per slot
    constexpr size_t kSent = kBound + 40;
    Bytes stream;
    for (size_t i = 0; i < kSent; ++i) {
        const Bytes p = packet(0, {CTRL_PRESENT});
        stream.insert(stream.end(), p.begin(), p.end());
    }
    write_data_to_scard(stream.data(), int(stream.size()));
    ASSERT_TRUE(testkit::waitUntil([&] { return library.port.slot(0).size() == kSent - kBound; }, std::chrono::seconds(10)));
    for (const Bytes &answer : library.port.slot(0))
        EXPECT_EQ(answer, packet(0, {CTRL_REJECT}));

    m_card->release();
    ASSERT_TRUE(testkit::waitUntil([&] { return library.port.slot(0).size() == kSent + 1; }, std::chrono::seconds(20)));
    const std::vector<Bytes> answers = library.port.slot(0);
    EXPECT_EQ(answers[kSent - kBound], packet(0, VirtualCard::answerTo(hold)));
    for (size_t i = kSent - kBound + 1; i < answers.size(); ++i)
        EXPECT_EQ(answers[i], packet(0, {CTRL_PRESENT})) << i;
}

// A guest that keeps sending packets the library refuses (for a slot that
// does not exist, that do not unwrap, beyond a busy slot's queue) gets each
// refused with a CTRL_REJECT, and the log a line at the 1st, 2nd, 4th ...
// of each kind: 1000 of each make 10 lines each, not 1000.
TEST_F(VirtualReader, AFloodOfRefusedPacketsIsLoggedByDoublings)
{
    testkit::TempDir logs("kstv-pcsc-log");
    log_params params;
    get_default_log_params(&params);
    const std::string path = logs.file("pcsc.log");
    params.path = path.c_str();
    ASSERT_EQ(init_logger(&params), 0);
    constexpr size_t kSent = 1000;
    constexpr size_t kBound = 32; // the library's queue bound per slot
    {
        Library library;
        ASSERT_TRUE(library.forwardWhenSeen(m_reader));
        // Slot 0 busy with a held request and its queue full.
        const Bytes held = packet(0, {0x00, VirtualCard::kHoldIns, 0x01, 0x02});
        write_data_to_scard(held.data(), int(held.size()));
        ASSERT_TRUE(testkit::waitUntil([&] { return m_card->holding(); }, std::chrono::seconds(10)));
        Bytes queued;
        for (size_t i = 0; i < kBound; ++i) {
            const Bytes p = packet(0, {CTRL_PRESENT});
            queued.insert(queued.end(), p.begin(), p.end());
        }
        write_data_to_scard(queued.data(), int(queued.size()));

        Bytes badCheck = packet(1, {CTRL_PRESENT});
        badCheck.back() ^= 0xFF;
        const struct {
            const char *what;
            uint16_t slot;   // where the rejects go
            Bytes packet;
            size_t group;    // packets written at once, each group answered before the next
        } cases[] = {
            {"a slot that does not exist", 7, packet(7, {CTRL_PRESENT}), kSent},
            {"a bad check value", 1, badCheck, kBound / 2},
            {"beyond the busy slot's queue", 0, packet(0, {CTRL_PRESENT}), kSent},
        };
        for (const auto &c : cases) {
            for (size_t sent = 0; sent < kSent;) {
                Bytes stream;
                for (size_t i = 0; i < c.group && sent < kSent; ++i, ++sent)
                    stream.insert(stream.end(), c.packet.begin(), c.packet.end());
                write_data_to_scard(stream.data(), int(stream.size()));
                ASSERT_TRUE(testkit::waitUntil([&] { return library.port.slot(c.slot).size() == sent; },
                                               std::chrono::seconds(20)))
                    << c.what << ": " << library.port.slot(c.slot).size() << " of " << sent;
            }
            for (const Bytes &answer : library.port.slot(c.slot))
                EXPECT_EQ(answer, packet(c.slot, {CTRL_REJECT})) << c.what;
        }
        m_card->release();
        ASSERT_TRUE(testkit::waitUntil([&] { return library.port.slot(0).size() == kSent + kBound + 1; },
                                       std::chrono::seconds(20)));
    }
    log_flush();
    deinit_logger();
    const struct {
        const char *what;
        const char *text;
    } lines[] = {
        {"a slot that does not exist", "BAD SLOT"},
        {"a bad check value", "error unwrap packet"},
        {"beyond the busy slot's queue", "packets wait for the slot, packet refused"},
    };
    for (const auto &l : lines) {
        std::ifstream in(path);
        int n = 0;
        for (std::string line; std::getline(in, line);)
            n += line.find(l.text) != std::string::npos;
        EXPECT_EQ(n, 10) << l.what << ": a line at the 1st, 2nd, 4th ... 512th";
    }
}


// A forwarded reader whose card is gone: every packet of the guest that
// needs the card (a power-on, an APDU) fails its connection and is answered
// with a CTRL_REJECT, and the log says so at the 1st, 2nd, 4th ... failure:
// 2000 packets of 9 bytes make 11 lines, not 2000. With the card in, the
// same requests are answered and log no failure.
TEST_F(VirtualReader, AReaderWithoutACardIsLoggedByDoublings)
{
    testkit::TempDir logs("kstv-pcsc-log");
    log_params params;
    get_default_log_params(&params);
    const std::string path = logs.file("pcsc.log");
    params.path = path.c_str();
    ASSERT_EQ(init_logger(&params), 0);
    constexpr size_t kSent = 1000;
    const Bytes select{0x00, 0xA4, 0x04, 0x00};
    {
        Library library;
        ASSERT_TRUE(library.forwardWhenSeen(m_reader));
        // The ordinary case: the card answers.
        EXPECT_EQ(library.request(0, {CTRL_ON}), kAtr);
        EXPECT_EQ(library.request(0, select), VirtualCard::answerTo(select));

        m_card.reset(); // the card leaves the reader
        ASSERT_TRUE(testkit::waitUntil([&] { return !Library::seesCard(m_reader); }, std::chrono::seconds(10)));
        const Bytes off = packet(0, {CTRL_OFF});
        write_data_to_scard(off.data(), int(off.size()));
        ASSERT_TRUE(testkit::waitUntil([&] { return library.port.slot(0).size() == 3; }, std::chrono::seconds(20)));
        const struct {
            const char *what;
            Bytes payload;
        } cases[] = {
            {"power-on", {CTRL_ON}},
            {"an APDU", select},
        };
        size_t answered = 3;
        for (const auto &c : cases) {
            const Bytes p = packet(0, c.payload);
            for (size_t sent = 0; sent < kSent;) {
                // Groups the slot's queue takes whole, each answered before the next.
                Bytes stream;
                for (size_t i = 0; i < 16 && sent < kSent; ++i, ++sent)
                    stream.insert(stream.end(), p.begin(), p.end());
                write_data_to_scard(stream.data(), int(stream.size()));
                ASSERT_TRUE(testkit::waitUntil([&] { return library.port.slot(0).size() == answered + sent; },
                                               std::chrono::seconds(20)))
                    << c.what << ": " << library.port.slot(0).size() - answered << " of " << sent;
            }
            const std::vector<Bytes> got = library.port.slot(0);
            for (size_t i = answered; i < got.size(); ++i)
                EXPECT_EQ(got[i], packet(0, {CTRL_REJECT})) << c.what;
            answered += kSent;
        }
    }
    log_flush();
    deinit_logger();
    std::ifstream in(path);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.find("SCardConnect: fail reader") != std::string::npos;
    EXPECT_EQ(n, 11) << "a line at the 1st, 2nd, 4th ... 1024th";
}

} // namespace

