// Requests of the smart-card port executed on a real PC/SC stack: pcscd with
// vsmartcard's virtual reader, and a card played by this test on vpcd's
// socket. A "server side" sends packets in arbitrary chunkings; the answers
// come back as packets and are checked.
#include "pcsc_exec.h"
#include "pcsc_proto.h"
#include "vdi_pcsc.h"
#include "vpcd_support.h"

#include <gtest/gtest.h>
#include <testkit/testkit.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <cstdlib>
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
        const int port = freeVpcdPort();
        ASSERT_NE(port, 0);
        m_pcscd = std::make_unique<PcscDaemon>(m_dir.path(), readerConfig(port));
        if (!m_pcscd->skipReason().empty())
            GTEST_SKIP() << m_pcscd->skipReason();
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

// The client side of the road: receiver, unwrap, execute, wrap the answer.
struct ClientSide
{
    pcsc_slot_card card{};
    std::vector<Bytes> sent;
    static void onPacket(void *user, const uint8_t *bytes, uint32_t length)
    {
        auto *self = static_cast<ClientSide *>(user);
        proto_pack pack{};
        const int rc = unwrap_pack(bytes, length, &pack);
        const uint16_t slot = length >= 6 ? uint16_t(bytes[4] << 8 | bytes[5]) : 0;
        if (rc != PCSC_UNWRAP_OK || slot >= PCSC_SLOT_COUNT) {
            std::free(pack.payload);
            self->sent.push_back(packet(slot, {CTRL_REJECT}));
            return;
        }
        uint8_t *answer = nullptr;
        size_t answerLength = 0;
        ASSERT_EQ(pcsc_execute(&self->card, pack.payload, size_t(pack.size - 8), &answer, &answerLength), 0);
        self->sent.push_back(packet(slot, Bytes(answer, answer + answerLength)));
        std::free(answer);
        std::free(pack.payload);
    }
};

TEST_F(VirtualReader, AnswersEveryRequestWhateverTheChunking)
{
    const Bytes select{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    const Bytes getData{0x00, 0xCA, 0x01, 0x00, 0x00};
    const std::vector<std::pair<Bytes, Bytes>> road = {
        {packet(0, {CTRL_PRESENT}), packet(0, {CTRL_PRESENT})},
        {packet(0, {CTRL_ON}), packet(0, kAtr)},
        {packet(0, select), packet(0, VirtualCard::answerTo(select))},
        {packet(0, {CTRL_ATR}), packet(0, kAtr)},
        {packet(0, getData), packet(0, VirtualCard::answerTo(getData))},
        {packet(5, {CTRL_PRESENT}), packet(5, {CTRL_REJECT})},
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
    std::mt19937 random(11);
    for (int round = 0; round < 4; ++round) {
        ClientSide client;
        client.card.context = m_context;
        client.card.reader = m_reader.c_str();
        auto receiver = std::make_unique<pcsc_receiver>();
        pcsc_receiver_init(receiver.get(), &ClientSide::onPacket, &client);
        const size_t most = round == 0 ? 1 : size_t(round * 7);
        for (size_t at = 0; at < stream.size();) {
            const size_t step = std::min(stream.size() - at, 1 + random() % most);
            push_data_for_scard(receiver.get(), stream.data() + at, step);
            at += step;
        }
        EXPECT_EQ(client.sent, expected) << "round " << round;
        pcsc_card_disconnect(&client.card);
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

} // namespace
