// Packets of the smart-card port: golden bytes, parsing errors, and the
// receiver under every chunking of a stream, bad lengths and resynchronisation.
#include "pcsc_proto.h"

#include <gtest/gtest.h>

#include <liblog/log.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes wrap(uint16_t slot, const Bytes &payload)
{
    proto_pack pack{};
    pack.size = static_cast<uint32_t>(size_of_proto_pack(&pack, static_cast<uint16_t>(payload.size())));
    pack.slot = slot;
    pack.payload = const_cast<uint8_t *>(payload.data());
    uint8_t *out = nullptr;
    EXPECT_EQ(wrap_pack(&pack, &out), 0);
    Bytes bytes(out, out + pack.size);
    std::free(out);
    return bytes;
}

struct GoldenCase
{
    const char *name;
    uint16_t slot;
    Bytes payload;
    Bytes wire;
};

const GoldenCase kGolden[] = {
    {"present_slot0", 0, {0x80}, {0, 0, 0, 9, 0, 0, 0x80, 0x62, 0xFF}},
    {"reject_slot1", 1, {0xFF}, {0, 0, 0, 9, 0, 1, 0xFF, 0xDE, 0xB6}},
    {"off_slot0", 0, {0x00}, {0, 0, 0, 9, 0, 0, 0x00, 0xF3, 0x77}},
    {"empty_slot0", 0, {}, {0, 0, 0, 8, 0, 0, 0xA9, 0xA1}},
    {"reject_slot3", 3, {0xFF}, {0, 0, 0, 9, 0, 3, 0xFF, 0xB8, 0xD4}},
};

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, WrapsAndUnwraps)
{
    const GoldenCase &c = GetParam();
    EXPECT_EQ(wrap(c.slot, c.payload), c.wire);
    proto_pack pack{};
    ASSERT_EQ(unwrap_pack(c.wire.data(), static_cast<uint32_t>(c.wire.size()), &pack), PCSC_UNWRAP_OK);
    std::unique_ptr<uint8_t, decltype(&std::free)> owned(pack.payload, &std::free);
    EXPECT_EQ(pack.slot, c.slot);
    EXPECT_EQ(size_of_proto_apdu(&pack), static_cast<int>(c.payload.size()));
    ASSERT_NE(pack.payload, nullptr);
    EXPECT_EQ(Bytes(pack.payload, pack.payload + c.payload.size()), c.payload);
    if (c.payload.size() == 1) {
        uint32_t length = 0;
        uint8_t *control = pcsc_build_control(c.slot, c.payload[0], &length);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(Bytes(control, control + length), c.wire);
        std::free(control);
    }
}

INSTANTIATE_TEST_SUITE_P(All, Golden, ::testing::ValuesIn(kGolden),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Crc16, IsXmodem)
{
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc16(check, sizeof check), 0x31C3);
    EXPECT_EQ(crc16(check, 0), 0);
    EXPECT_EQ(size_of_proto_pack(nullptr, 65535), 65543);
}

struct UnwrapCase
{
    const char *name;
    Bytes wire;
    uint32_t length;
    int result;
};

const UnwrapCase kUnwrap[] = {
    {"crc_wrong", {0, 0, 0, 9, 0, 0, 0x80, 0x62, 0xFE}, 9, PCSC_UNWRAP_CRC},
    {"length_field_differs", {0, 0, 0, 10, 0, 0, 0x80, 0x62, 0xFF}, 9, PCSC_UNWRAP_LENGTH},
    {"six_bytes", {0, 0, 0, 6, 0, 0}, 6, PCSC_UNWRAP_LENGTH},
    {"seven_bytes", {0, 0, 0, 7, 0, 0, 0}, 7, PCSC_UNWRAP_LENGTH},
    {"two_bytes", {0, 0}, 2, PCSC_UNWRAP_LENGTH},
};

class Unwrap : public ::testing::TestWithParam<UnwrapCase> {};

TEST_P(Unwrap, RejectsAndLeavesNoPayload)
{
    const UnwrapCase &c = GetParam();
    // The buffer is exactly as long as said, so a read past it shows under the sanitizers.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.wire.size()]);
    std::copy(c.wire.begin(), c.wire.end(), exact.get());
    proto_pack pack{};
    pack.payload = reinterpret_cast<uint8_t *>(&pack);
    EXPECT_EQ(unwrap_pack(exact.get(), c.length, &pack), c.result);
    EXPECT_EQ(pack.payload, nullptr);
}

INSTANTIATE_TEST_SUITE_P(All, Unwrap, ::testing::ValuesIn(kUnwrap),
                         [](const auto &info) { return std::string(info.param.name); });

struct Collector
{
    std::vector<Bytes> packets;
    static void onPacket(void *user, const uint8_t *packet, uint32_t length)
    {
        static_cast<Collector *>(user)->packets.emplace_back(packet, packet + length);
    }
};

struct Receiver
{
    Collector collector;
    std::unique_ptr<pcsc_receiver> r{new pcsc_receiver};
    Receiver() { pcsc_receiver_init(r.get(), &Collector::onPacket, &collector); }
    void push(const Bytes &bytes, size_t from, size_t to) { push_data_for_scard(r.get(), bytes.data() + from, to - from); }
};

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(Receiver, DispatchesEveryPacketOnceWhateverTheChunking)
{
    const Bytes a = wrap(0, {0x00, 0xA4, 0x04, 0x00});
    const Bytes b = wrap(2, {0x80});
    const Bytes c = wrap(1, Bytes(300, 0x5A));
    const Bytes stream = concat({a, b, c});
    // Every way of cutting the stream in three (two cut points), borders anywhere.
    for (size_t i = 0; i <= stream.size(); ++i) {
        for (size_t j = i; j <= stream.size(); j += (j < 40 ? 1 : 37)) {
            Receiver rx;
            rx.push(stream, 0, i);
            rx.push(stream, i, j);
            rx.push(stream, j, stream.size());
            ASSERT_EQ(rx.collector.packets, (std::vector<Bytes>{a, b, c})) << i << "," << j;
            ASSERT_EQ(rx.r->partial, 0);
        }
    }
    Receiver bytewise;
    for (size_t i = 0; i < stream.size(); ++i)
        bytewise.push(stream, i, i + 1);
    EXPECT_EQ(bytewise.collector.packets, (std::vector<Bytes>{a, b, c}));
}

TEST(Receiver, LargestPacketPassesInOddChunks)
{
    const Bytes big = wrap(1, Bytes(65535, 0xC3));
    ASSERT_EQ(big.size(), PCSC_PACK_MAX);
    Receiver rx;
    std::mt19937 random(7);
    for (size_t at = 0; at < big.size();) {
        const size_t step = std::min<size_t>(1 + random() % 9000, big.size() - at);
        rx.push(big, at, at + step);
        at += step;
    }
    ASSERT_EQ(rx.collector.packets.size(), 1u);
    EXPECT_EQ(rx.collector.packets[0], big);
}

struct BadLengthCase
{
    const char *name;
    Bytes bad;
    size_t split; // the bad header arrives cut here (0: whole)
};

const BadLengthCase kBadLengths[] = {
    {"length_two", {0, 0, 0, 2, 0xAA, 0xBB}, 0},
    {"length_five", {0, 0, 0, 5, 0, 0, 0}, 0},
    {"length_seven_split", {0, 0, 0, 7, 0, 0, 1}, 2},
    {"beyond_the_cache", {0x00, 0x01, 0x10, 0x01, 0, 0, 1, 2}, 0},
    {"beyond_the_cache_split", {0x00, 0x01, 0x10, 0x01, 0, 0, 1, 2}, 3},
    {"four_gigabytes", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0}, 1},
};

class BadLength : public ::testing::TestWithParam<BadLengthCase> {};

TEST_P(BadLength, DropsTheChunkAndTakesTheNextPacket)
{
    const BadLengthCase &c = GetParam();
    const Bytes good = wrap(0, {0x80});
    Receiver rx;
    if (c.split) {
        rx.push(c.bad, 0, c.split);
        rx.push(concat({c.bad, good}), c.split, c.bad.size() + good.size()); // the good packet goes with it
    } else {
        rx.push(concat({c.bad, good}), 0, c.bad.size() + good.size());
    }
    EXPECT_TRUE(rx.collector.packets.empty());
    EXPECT_EQ(rx.r->partial, 0);
    rx.push(good, 0, good.size());
    ASSERT_EQ(rx.collector.packets.size(), 1u);
    EXPECT_EQ(rx.collector.packets[0], good);
}

INSTANTIATE_TEST_SUITE_P(All, BadLength, ::testing::ValuesIn(kBadLengths),
                         [](const auto &info) { return std::string(info.param.name); });

// A guest that writes nothing but bad lengths gets a bounded number of log
// lines, and a good packet after them still passes.
TEST(Receiver, AFloodOfBadLengthsIsLoggedByDoublings)
{
    char path[] = "/tmp/kstv-pcsc-log-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    log_params params;
    get_default_log_params(&params);
    params.path = path;
    ASSERT_EQ(init_logger(&params), 0);
    Receiver rx;
    const Bytes bad = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0};
    for (int i = 0; i < 1000; ++i)
        rx.push(bad, 0, bad.size());
    const Bytes good = wrap(0, {0x80});
    rx.push(good, 0, good.size());
    log_flush();
    deinit_logger();
    std::ifstream in(path);
    int lines = 0;
    for (std::string line; std::getline(in, line);)
        lines += line.find("invalid packet size") != std::string::npos;
    std::remove(path);
    EXPECT_EQ(rx.r->refused, 1000u);
    EXPECT_EQ(lines, 10) << "a line at the 1st, 2nd, 4th ... 512th";
    ASSERT_EQ(rx.collector.packets.size(), 1u);
}

TEST(Receiver, ResetForgetsAHalfPacket)
{
    const Bytes a = wrap(0, {1, 2, 3});
    Receiver rx;
    rx.push(a, 0, 5);
    pcsc_receiver_reset(rx.r.get());
    rx.push(a, 0, a.size());
    EXPECT_EQ(rx.collector.packets, (std::vector<Bytes>{a}));
}

} // namespace
