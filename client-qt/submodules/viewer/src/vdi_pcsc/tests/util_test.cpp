// Error texts, the 16-position reader table under more readers than it holds,
// and APDU traces that keep card data out of the log.
#include "pcsc_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct ErrorCase
{
    long code;
    const char *text;
};

const ErrorCase kErrors[] = {
    {0x00000000L, "Command successful."},
    {0x8010000AL, "Command timeout."},
    {0x80100017L, "Reader is unavailable."},
    {0x8010002EL, "Cannot find a smart card reader."},
    {0x8010006AL, "Access denied."},
    {0x80100018L, "Unknown error: 0x80100018"},
    {0x1234L, "Unknown error: 0x00001234"},
};

TEST(PcscErrors, TextsFromTheTable)
{
    for (const ErrorCase &c : kErrors)
        EXPECT_STREQ(pcsc_stringify_error(c.code), c.text) << std::hex << c.code;
}

TEST(PcscErrors, EachThreadHasItsOwnBuffer)
{
    const char *mine = pcsc_stringify_error(0x80100017L);
    std::thread other([] { EXPECT_STREQ(pcsc_stringify_error(0x8010001DL), "Service not available."); });
    other.join();
    EXPECT_STREQ(mine, "Reader is unavailable.");
}

std::vector<std::string> names(int from, int to)
{
    std::vector<std::string> out;
    for (int i = from; i < to; ++i)
        out.push_back("Virtual PCD 00 " + std::to_string(i));
    return out;
}

int track(char *table[PCSC_MAX_READERS], const std::vector<std::string> &listed)
{
    std::vector<const char *> ptrs;
    for (const std::string &n : listed)
        ptrs.push_back(n.c_str());
    return pcsc_track_readers(table, ptrs.data(), ptrs.size());
}

TEST(PcscTracking, MoreThanSixteenReadersStayInBounds)
{
    char *table[PCSC_MAX_READERS] = {};
    const std::vector<std::string> twenty = names(0, 20);
    EXPECT_EQ(track(table, twenty), 4);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(pcsc_tracked_index(table, twenty[i].c_str()), i);
    for (int i = 16; i < 20; ++i)
        EXPECT_EQ(pcsc_tracked_index(table, twenty[i].c_str()), -1); // its events touch no context
    EXPECT_EQ(pcsc_tracked_index(table, nullptr), -1);

    // Reader 3 goes away: its position is freed and the first untracked reader takes it;
    // the others keep their positions.
    std::vector<std::string> next = twenty;
    next.erase(next.begin() + 3);
    EXPECT_EQ(track(table, next), 3);
    EXPECT_EQ(pcsc_tracked_index(table, twenty[16].c_str()), 3);
    EXPECT_EQ(pcsc_tracked_index(table, twenty[15].c_str()), 15);
    EXPECT_EQ(pcsc_tracked_index(table, twenty[3].c_str()), -1);

    EXPECT_EQ(track(table, {}), 0);
    for (char *entry : table)
        EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(track(table, names(0, 2)), 0);
    pcsc_track_clear(table);
    EXPECT_EQ(table[0], nullptr);
}

struct TraceCase
{
    const char *name;
    int response;
    std::vector<uint8_t> bytes;
    const char *text;
};

const TraceCase kTraces[] = {
    {"verify_pin", 0, {0x00, 0x20, 0x00, 0x81, 0x04, 0x31, 0x32, 0x33, 0x34}, "00 20 00 81 (9 bytes)"},
    {"response_with_data", 1, {0xDE, 0xAD, 0xBE, 0xEF, 0x90, 0x00}, "SW 90 00 (6 bytes)"},
    {"status_only", 1, {0x6A, 0x82}, "SW 6A 82 (2 bytes)"},
    {"short_command", 0, {0x00, 0xA4}, "(2 bytes)"},
    {"one_byte_response", 1, {0x61}, "(1 bytes)"},
};

class ApduTrace : public ::testing::TestWithParam<TraceCase> {};

TEST_P(ApduTrace, ShowsHeaderAndStatusOnly)
{
    const TraceCase &c = GetParam();
    char text[64];
    pcsc_apdu_trace(text, sizeof text, c.response, c.bytes.data(), c.bytes.size());
    EXPECT_STREQ(text, c.text);
    char tiny[4];
    pcsc_apdu_trace(tiny, sizeof tiny, c.response, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(std::string(tiny).size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(All, ApduTrace, ::testing::ValuesIn(kTraces),
                         [](const auto &info) { return std::string(info.param.name); });

// A slot's queue keeps arrival order, refuses beyond its bound without
// touching what waits, and takes packets again once the slot has taken one.
TEST(PcscQueue, RefusesBeyondItsBoundAndKeepsOrder)
{
    pcsc_queue queue{};
    for (uint32_t i = 0; i < PCSC_QUEUE_MAX; ++i) {
        const uint8_t packet[8] = {0, 0, 0, 8, 0, 0, uint8_t(i), uint8_t(i >> 8)};
        ASSERT_EQ(pcsc_queue_push(&queue, packet, sizeof packet), PCSC_QUEUE_OK) << i;
    }
    const uint8_t extra[8] = {0, 0, 0, 8, 0, 0, 0xAA, 0xBB};
    EXPECT_EQ(pcsc_queue_push(&queue, extra, sizeof extra), PCSC_QUEUE_FULL);
    EXPECT_EQ(queue.count, unsigned(PCSC_QUEUE_MAX));

    pcsc_queued *first = pcsc_queue_pop(&queue);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->length, 8u);
    EXPECT_EQ(first->bytes[6], 0);
    std::free(first);
    EXPECT_EQ(pcsc_queue_push(&queue, extra, sizeof extra), PCSC_QUEUE_OK);
    for (uint32_t i = 1; i < PCSC_QUEUE_MAX; ++i) {
        pcsc_queued *item = pcsc_queue_pop(&queue);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->bytes[6], uint8_t(i));
        std::free(item);
    }
    pcsc_queued *last = pcsc_queue_pop(&queue);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->bytes[6], 0xAA);
    std::free(last);
    EXPECT_EQ(pcsc_queue_pop(&queue), nullptr);

    ASSERT_EQ(pcsc_queue_push(&queue, extra, sizeof extra), PCSC_QUEUE_OK);
    pcsc_queue_clear(&queue);
    EXPECT_EQ(queue.count, 0u);
    EXPECT_EQ(queue.head, nullptr);
    EXPECT_EQ(queue.tail, nullptr);
}

} // namespace
