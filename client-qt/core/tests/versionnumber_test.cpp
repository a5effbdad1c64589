// Parsing, comparing and normalising dotted version numbers.
#include "core/versionnumber.h"

#include <gtest/gtest.h>

#include <ostream>

inline void PrintTo(const VersionNumber &v, std::ostream *os) { *os << '"' << v.toString().toStdString() << '"'; }

namespace {

struct ParseCase {
    const char *name;
    const char *text;
    QList<int> segments;
    int suffix;
};

const ParseCase kParse[] = {
    {"three_segments", "4.3.1", {4, 3, 1}, 5},
    {"four_segments", "7.0.2.26257", {7, 0, 2, 26257}, 11},
    {"blanks_before_numbers", " 5. 1", {5, 1}, 5},
    {"suffix_after_version", "1.2.3-beta", {1, 2, 3}, 5},
    {"double_dot_stops", "1..2", {1}, 1},
    {"trailing_dot", "1.", {1}, 1},
    {"leading_letter", "dev", {}, 0},
    {"int_max", "2147483647", {2147483647}, 10},
    {"above_int_max", "2147483648", {}, 0},
    {"overflow_in_second_segment", "3.99999999999", {3}, 1},
    {"tabs_and_newlines", "\t\n6.\v1", {6, 1}, 6},
    {"blank_before_dot_stops", "6 .1", {6}, 1},
};

class VersionParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(VersionParse, ReadsSegmentsAndSuffixIndex)
{
    const ParseCase &c = GetParam();
    int suffix = -1;
    const VersionNumber v = VersionNumber::fromString(QString::fromLatin1(c.text), &suffix);
    EXPECT_EQ(v.segments(), c.segments);
    EXPECT_EQ(suffix, c.suffix);
}

INSTANTIATE_TEST_SUITE_P(All, VersionParse, ::testing::ValuesIn(kParse),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(VersionNumber, EmptyTextLeavesSuffixIndexAlone)
{
    int suffix = 42;
    EXPECT_TRUE(VersionNumber::fromString(QString(), &suffix).isNull());
    EXPECT_EQ(suffix, 42);
}

struct CompareCase {
    const char *name;
    VersionNumber a;
    VersionNumber b;
    int sign;
};

const CompareCase kCompare[] = {
    {"equal", VersionNumber(4, 3), VersionNumber(4, 3), 0},
    {"shorter_with_zero_is_lower", VersionNumber(4, 3), VersionNumber(4, 3, 0), -1},
    {"longer_with_zero_is_higher", VersionNumber(1, 0), VersionNumber(1), 1},
    {"numeric_not_textual", VersionNumber(1, 2), VersionNumber(1, 10), -1},
    {"major_wins", VersionNumber(5), VersionNumber(4, 3, 1), 1},
    {"minor_wins", VersionNumber(4, 1, 2), VersionNumber(4, 2), -1},
    {"patch_above_base", VersionNumber(5, 0, 1), VersionNumber(5), 1},
    {"null_below_everything", VersionNumber(), VersionNumber(0, 1), -1},
    {"null_equals_null", VersionNumber(), VersionNumber(), 0},
    {"huge_segments_do_not_overflow", VersionNumber(QList<int>{2147483647}), VersionNumber(QList<int>{-2}), 1},
};

class VersionCompare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(VersionCompare, GivesSign)
{
    const CompareCase &c = GetParam();
    const int r = VersionNumber::compare(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
    const int back = VersionNumber::compare(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign);
}

INSTANTIATE_TEST_SUITE_P(All, VersionCompare, ::testing::ValuesIn(kCompare),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(VersionNumber, ShorterWithZeroSegmentIsExactlyMinusOne)
{
    EXPECT_EQ(VersionNumber::compare(VersionNumber(4, 3), VersionNumber(4, 3, 0)), -1);
}

TEST(VersionNumber, NormalizedFormsOfSevenAndSevenZeroAreEqual)
{
    const VersionNumber seven = VersionNumber::fromString(QStringLiteral("7")).normalized();
    const VersionNumber sevenZero = VersionNumber::fromString(QStringLiteral("7.0")).normalized();
    EXPECT_EQ(VersionNumber::compare(seven, sevenZero), 0);
    EXPECT_EQ(VersionNumber::compare(VersionNumber(4, 3).normalized(), VersionNumber(4, 3, 0).normalized()), 0);
}

TEST(VersionNumber, Normalization)
{
    EXPECT_EQ(VersionNumber(4, 3, 0).normalized(), VersionNumber(4, 3));
    EXPECT_TRUE(VersionNumber(0, 0).normalized().isNull());
    EXPECT_TRUE(VersionNumber().normalized().isNull());
    EXPECT_TRUE(VersionNumber().isNormalized());
    EXPECT_FALSE(VersionNumber(4, 0).isNormalized());
    EXPECT_TRUE(VersionNumber(4, 0, 1).isNormalized());
}

TEST(VersionNumber, SegmentAccess)
{
    const VersionNumber v(7);
    EXPECT_EQ(v.segmentAt(-1), 0);
    EXPECT_EQ(v.segmentAt(v.segmentCount()), 0);
    EXPECT_EQ(v.majorVersion(), 7);
    EXPECT_EQ(v.minorVersion(), 0);
    EXPECT_EQ(v.microVersion(), 0);
    EXPECT_EQ(VersionNumber(1, 2, 3).microVersion(), 3);
}

TEST(VersionNumber, TextRoundTrip)
{
    EXPECT_EQ(VersionNumber::fromString(QStringLiteral("7.0.2.26257")).toString(), QStringLiteral("7.0.2.26257"));
    EXPECT_EQ(VersionNumber().toString(), QString());
}

TEST(VersionNumber, PrefixAndCommonPrefix)
{
    EXPECT_TRUE(VersionNumber(4, 3).isPrefixOf(VersionNumber(4, 3, 1)));
    EXPECT_TRUE(VersionNumber().isPrefixOf(VersionNumber(1)));
    EXPECT_FALSE(VersionNumber(4, 3, 1).isPrefixOf(VersionNumber(4, 3)));
    EXPECT_FALSE(VersionNumber(4, 2).isPrefixOf(VersionNumber(4, 3, 1)));
    EXPECT_EQ(VersionNumber::commonPrefix(VersionNumber(4, 3, 1), VersionNumber(4, 3, 2)), VersionNumber(4, 3));
    EXPECT_TRUE(VersionNumber::commonPrefix(VersionNumber(5, 1), VersionNumber(4, 1)).isNull());
}

} // namespace
