// The reader-name filter, name shortening and the marking steps of the three
// automatic forwarding rules, chained as the viewer chains them.
#include "pcsc_forward.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct MatchCase
{
    const char *name;
    const char *reader;
    const char *filter;
    bool matches;
};

const MatchCase kMatches[] = {
    {"prefix", "Desk Reader 0", "name:Desk*", true},
    {"everything", "Desk Reader 0", "name:*", true},
    {"suffix_missing", "Desk Reader 0", "name:*Reader", false},
    {"exact", "Desk Reader 0", "name:Desk Reader 0", true},
    {"exact_case", "Desk Reader 0", "name:desk reader 0", false},
    {"middle", "Acme Token 00 00", "name:*Token*", true},
    {"second_entry", "Desk Reader 0", "name:Other|name:*0", true},
    {"other_type_skipped", "Desk Reader 0", "size:*", false},
    {"suffix_repeated", "xabab", "name:*ab", true},
    {"suffix_after_middle", "a-b-c-b", "name:a*b", true},
    {"prefix_and_suffix_overlap", "a", "name:a*a", false},
    {"parts_in_order", "ba", "name:*a*b*", false},
    {"double_star", "Desk", "name:**", true},
    {"entry_after_bad_entry_ignored", "Desk", "name:Nope|garbage|name:Desk", false},
};

class Filter : public ::testing::TestWithParam<MatchCase> {};

TEST_P(Filter, Matches)
{
    const MatchCase &c = GetParam();
    filter_list *list = new_filter_list(c.filter);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(scard_match(c.reader, list), c.matches ? 1 : 0);
    free_filter_list(list);
}

INSTANTIATE_TEST_SUITE_P(All, Filter, ::testing::ValuesIn(kMatches),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FilterText, RejectsTextsWithoutEntries)
{
    errno = 0;
    EXPECT_EQ(new_filter_list(nullptr), nullptr);
    EXPECT_EQ(errno, EAGAIN);
    for (const char *text : {"name:", "", "noentry", "name:|name:"}) {
        errno = 0;
        EXPECT_EQ(new_filter_list(text), nullptr) << text;
        EXPECT_EQ(errno, EINVAL) << text;
    }
    std::string many;
    for (int i = 0; i < 20; ++i)
        many += "name:r" + std::to_string(i) + "|";
    filter_list *list = new_filter_list(many.c_str());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, PCSC_FILTER_MAX);
    EXPECT_EQ(scard_match("r15", list), 1);
    EXPECT_EQ(scard_match("r16", list), 0);
    free_filter_list(list);
    free_filter_list(nullptr);
}

TEST(TruncateName, CutsTheSlotDigits)
{
    char desk[] = "Desk Reader 0";
    truncate_name(desk);
    EXPECT_STREQ(desk, "Desk Reader");
    char vsc[] = "Microsoft Virtual Smart Card 0";
    truncate_name(vsc);
    EXPECT_STREQ(vsc, "Microsoft Virtual Smart Card 0");
    char one[] = "x";
    truncate_name(one);
    EXPECT_STREQ(one, "x");
    truncate_name(nullptr);
}

// A snapshot owned by the test, shaped as the library hands it out.
struct Snapshot
{
    std::vector<std::unique_ptr<pcsc_reader_info>> records;
    std::vector<std::string> names;
    std::vector<std::vector<uint8_t>> atrs;
    std::vector<pcsc_reader_info *> pointers;

    void add(const char *name, std::vector<uint8_t> atr, int slot = -1)
    {
        names.emplace_back(name);
        atrs.push_back(std::move(atr));
        auto r = std::make_unique<pcsc_reader_info>();
        r->list_index = static_cast<uint32_t>(records.size());
        r->ctx_index = r->list_index;
        r->slot = slot;
        r->forwarded = slot >= 0;
        records.push_back(std::move(r));
    }
    pcsc_reader_info **list()
    {
        pointers.clear();
        for (size_t i = 0; i < records.size(); ++i) {
            records[i]->name = names[i].data();
            records[i]->atr = atrs[i].empty() ? nullptr : atrs[i].data();
            records[i]->atr_length = atrs[i].size();
            pointers.push_back(records[i].get());
        }
        pointers.push_back(nullptr);
        return pointers.data();
    }
    std::vector<int> slots() const
    {
        std::vector<int> out;
        for (const auto &r : records)
            out.push_back(r->slot);
        return out;
    }
};

const std::vector<uint8_t> kAtrA{0x3B, 0x8A, 0x80, 0x01};
const std::vector<uint8_t> kAtrB{0x3B, 0x02, 0x14, 0x50};

TEST(AutoForward, FilterNumbersMatchesAndSkipsForwardedReaders)
{
    Snapshot s;
    s.add("Token 00 00", kAtrA);
    s.add("Token 00 01", kAtrA, 0);
    s.add("Desk 00 00", kAtrB);
    s.add("Token 01 00", {});
    s.add("Token 02 00", {});
    s.add("Token 03 00", {});
    filter_list *filter = new_filter_list("name:Token*");
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(pcsc_mark_by_filter(s.list(), filter, 0), 4);
    // Four numbers; the last one (3) names no slot: binding leaves it unbound.
    EXPECT_EQ(s.slots(), (std::vector<int>{0, 0, -1, 1, 2, 3}));
    free_filter_list(filter);
}

TEST(AutoForward, EachRememberedCardIsUsedOnceAndForwardedReadersKeepTheirSlot)
{
    Snapshot s;
    s.add("Card Reader 00", kAtrA);     // forwarded by the filter already
    s.add("Card Reader 01", kAtrA);
    s.add("Card Reader 02", kAtrA);
    s.add("Other Reader 00", kAtrB);
    pcsc_reader_info **list = s.list();
    filter_list *filter = new_filter_list("name:Card Reader 00");
    const int afterFilter = pcsc_mark_by_filter(list, filter, 0);
    free_filter_list(filter);
    ASSERT_EQ(afterFilter, 1);

    const uint8_t *atrs[] = {kAtrA.data(), kAtrA.data(), kAtrB.data()};
    const uint64_t lengths[] = {kAtrA.size(), kAtrA.size(), kAtrB.size()};
    // Remembered names went through truncate_name too: "Card Reader 00" -> "Card Reader ".
    const char *names[] = {"Card Reader ", "Card Reader ", "Missing Reader "};
    uint8_t used[] = {0, 0, 0};
    const int afterAtr = pcsc_mark_by_atr(list, atrs, lengths, names, 3, used, afterFilter);
    // Reader 00 takes the first entry and keeps slot 0; reader 01 takes the
    // second and gets slot 1; reader 02 finds no entry left.
    EXPECT_EQ(afterAtr, 2);
    EXPECT_EQ(s.slots(), (std::vector<int>{0, 1, -1, -1}));
    EXPECT_EQ(used[0], 1);
    EXPECT_EQ(used[1], 1);
    EXPECT_EQ(used[2], 0);
    EXPECT_STREQ(s.records[0]->name, "Card Reader 00"); // shortened on a copy
}

TEST(AutoForward, PreviousSessionFindsReadersByAtrAndNameBeforeTheSlotDigits)
{
    Snapshot before;
    before.add("Desk 00", kAtrA, 0);
    before.add("Desk 01", kAtrB, 1);
    before.add("Lost 00", kAtrB, 2);
    before.add("Spare 00", kAtrA); // was not forwarded
    pcsc_reader_info **previous = before.list();

    Snapshot now;
    now.add("Desk 05", kAtrB);    // same card as Desk 01, reader renumbered
    now.add("Desk 00", kAtrA, 0); // forwarded already: skipped
    now.add("Spare 00", kAtrA);   // matches Desk 00's card? names differ: no
    now.add("Desk 0", kAtrA);     // a name of another length: no
    EXPECT_EQ(pcsc_mark_by_prev_session(now.list(), previous, 1), 2);
    EXPECT_EQ(now.slots(), (std::vector<int>{1, 0, -1, -1}));
}

} // namespace
