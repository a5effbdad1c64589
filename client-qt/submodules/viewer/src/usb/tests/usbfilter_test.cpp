// Ids in their three text forms, filter texts checked, converted, parsed and
// applied, and the numbering of equal device names.
#include "devicestate.h"
#include "usbdevicefilter.h"
#include "usbdevicefilterhelper.h"
#include "usbdeviceids.h"
#include "usbdevicenamesenumerator.h"

#include <gtest/gtest.h>

#include <QList>
#include <QVector>

namespace {

UsbDeviceIds ids(quint16 vid, quint16 pid)
{
    UsbDeviceIds i;
    i.vid = vid;
    i.pid = pid;
    return i;
}

struct IdsCase
{
    const char *name;
    const char *text;
    int format;
    quint16 vid, pid;
};

const IdsCase kIdsCases[] = {
    {"win_instance_id", "USB\\VID_0A12&PID_3C4D\\6&2A", UsbDeviceIds::WIN_FORMAT, 0x0a12, 0x3c4d},
    {"win_without_usb_prefix", "VID_0A12&PID_3C4D\\6&2A", UsbDeviceIds::WIN_FORMAT, 0, 0},
    {"win_lower_case_prefix", "usb\\VID_0A12&PID_3C4D", UsbDeviceIds::WIN_FORMAT, 0, 0},
    {"win_root_hub", "USB\\ROOT_HUB30\\4&1", UsbDeviceIds::WIN_FORMAT, 0, 0},
    {"spice_description", "Acme Pen Drive [0a12:3c4d] at 1-4", UsbDeviceIds::SPICE_FORMAT, 0x0a12, 0x3c4d},
    {"spice_first_match_counts", "[0001:0002] [0003:0004]", UsbDeviceIds::SPICE_FORMAT, 1, 2},
    {"spice_three_digits", "[a12:3c4d]", UsbDeviceIds::SPICE_FORMAT, 0, 0},
    {"vid_pid_form", "(VID:0A12 PID:3C4D)", UsbDeviceIds::VID_PID_FORMAT, 0x0a12, 0x3c4d},
    {"vid_pid_without_parentheses", "VID:ffff PID:0001", UsbDeviceIds::VID_PID_FORMAT, 0xffff, 1},
    {"vid_pid_not_hex", "(VID:0A1G PID:3C4D)", UsbDeviceIds::VID_PID_FORMAT, 0, 0},
    {"format_out_of_range", "(VID:0A12 PID:3C4D)", 3, 0, 0},
    {"negative_format", "[0a12:3c4d]", -1, 0, 0},
};

class IdsFromText : public ::testing::TestWithParam<IdsCase> {};

TEST_P(IdsFromText, FindsTheFirstIds)
{
    const IdsCase &c = GetParam();
    const UsbDeviceIds got = UsbDeviceIds::fromQString(QString::fromLatin1(c.text), c.format);
    EXPECT_EQ(got.vid, c.vid);
    EXPECT_EQ(got.pid, c.pid);
}

INSTANTIATE_TEST_SUITE_P(All, IdsFromText, ::testing::ValuesIn(kIdsCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(UsbDeviceIds, WritesUpperCaseFourDigitsAndReadsBack)
{
    const UsbDeviceIds small = ids(0x0001, 0x00ff);
    EXPECT_EQ(UsbDeviceIds::toQString(small, UsbDeviceIds::SPICE_FORMAT), QStringLiteral("[0001:00FF]"));
    EXPECT_EQ(UsbDeviceIds::toQString(small, UsbDeviceIds::WIN_FORMAT), QStringLiteral("VID_0001&PID_00FF"));
    EXPECT_EQ(UsbDeviceIds::toQString(small, UsbDeviceIds::VID_PID_FORMAT), QStringLiteral("(VID:0001 PID:00FF)"));
    EXPECT_EQ(UsbDeviceIds::toQString(ids(0x0a12, 0x3c4d), 7), QStringLiteral("(VID:0A12 PID:3C4D)"));
    for (int format : {0, 2}) {
        const UsbDeviceIds back = UsbDeviceIds::fromQString(UsbDeviceIds::toQString(small, format), format);
        EXPECT_TRUE(back == small) << format;
    }
    // The Windows form is read only from an instance id, which begins with "USB".
    EXPECT_TRUE(UsbDeviceIds::fromQString(QStringLiteral("USB\\") + UsbDeviceIds::toQString(small, 1), 1) == small);
}

TEST(UsbDeviceIds, OrdersByVendorThenProduct)
{
    EXPECT_TRUE(ids(1, 0xffff) < ids(2, 0));
    EXPECT_TRUE(ids(1, 1) < ids(1, 2));
    EXPECT_FALSE(ids(1, 2) < ids(1, 2));
}

struct CheckCase
{
    const char *name;
    const char *filter;
    bool valid;
};

const CheckCase kCheckCases[] = {
    {"decimal_classes", "6,-1,-1,-1,1|10,-1,-1,-1,1|-1,-1,-1,-1,0", true},
    {"hex_class", "0x03,-1,-1,-1,0|-1,-1,-1,-1,1", true},
    {"hex_ids_and_version", "-1,0x0a12,0x3c4d,0x210,1", true},
    {"allow_any_integer", "-1,-1,-1,-1,42", true},
    {"upper_case_x", "0X03,-1,-1,-1,0", false},
    {"class_256", "256,-1,-1,-1,1", false},
    {"class_minus_two", "-2,-1,-1,-1,1", false},
    {"vendor_65536", "-1,65536,-1,-1,1", false},
    {"vendor_hex_ffff", "-1,0xffff,-1,-1,1", true},
    {"four_fields", "8,-1,-1,1", false},
    {"six_fields", "8,-1,-1,-1,1,1", false},
    {"empty_text", "", false},
    {"trailing_bar", "8,-1,-1,-1,1|", false},
    {"empty_field", "8,,-1,-1,1", false},
    {"decimal_version_unconverted", "-1,-1,-1,2.0,1", false},
    {"hex_sign_after_prefix", "-1,0x-1,-1,-1,1", false},
    {"bad_rule_after_good", "8,-1,-1,-1,1|x,-1,-1,-1,1", false},
};

class FilterCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(FilterCheck, Validates)
{
    EXPECT_EQ(UsbDeviceFilterHelper::checkUsbFilter(QString::fromLatin1(GetParam().filter)), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(All, FilterCheck, ::testing::ValuesIn(kCheckCases),
                         [](const auto &info) { return std::string(info.param.name); });

struct VersionCase
{
    const char *name;
    const char *filter;
    const char *converted;
};

const VersionCase kVersionCases[] = {
    {"two_rules", "-1,-1,-1,2.0,1|8,-1,-1,-1,0", "-1,-1,-1,0x200,1|8,-1,-1,-1,0"},
    {"one_one_is_0x110", "-1,-1,-1,1.1,1", "-1,-1,-1,0x110,1"},
    {"two_one_is_0x210", "-1,-1,-1,2.1,1", "-1,-1,-1,0x210,1"},
    {"hundredths", "-1,-1,-1,2.01,1", "-1,-1,-1,0x201,1"},
    {"thousandths_cut", "-1,-1,-1,1.109,1", "-1,-1,-1,0x110,1"},
    {"only_fraction", "-1,-1,-1,.5,1", "-1,-1,-1,0x50,1"},
    {"trailing_dot", "-1,-1,-1,3.,1", "-1,-1,-1,0x300,1"},
    {"integer_kept", "-1,-1,-1,2,1", "-1,-1,-1,2,1"},
    {"hex_kept", "-1,-1,-1,0x0210,1", "-1,-1,-1,0x0210,1"},
    {"four_fields_kept", "8,-1,-1,1|-1,-1,-1,1.0,1", "8,-1,-1,1|-1,-1,-1,0x100,1"},
    {"not_a_number_kept", "-1,-1,-1,abc,1", "-1,-1,-1,abc,1"},
    {"exponent_kept", "-1,-1,-1,1e1,1", "-1,-1,-1,1e1,1"},
    {"negative_fraction_kept", "-1,-1,-1,-1.5,1", "-1,-1,-1,-1.5,1"},
    {"empty_text", "", ""},
    {"trailing_bar_kept", "8,-1,-1,-1,1|", "8,-1,-1,-1,1|"},
};

class VersionDigits : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionDigits, ConvertsToBcd)
{
    EXPECT_EQ(UsbDeviceFilterHelper::usbFilterVersionFloatToBSD(QString::fromLatin1(GetParam().filter)),
              QString::fromLatin1(GetParam().converted));
}

INSTANTIATE_TEST_SUITE_P(All, VersionDigits, ::testing::ValuesIn(kVersionCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(UsbFilterAccept, ConvertedDecimalVersionsPassTheCheckAndOthersFail)
{
    const auto accept = [](const char *text) {
        return UsbDeviceFilterHelper::checkUsbFilter(
            UsbDeviceFilterHelper::usbFilterVersionFloatToBSD(QString::fromLatin1(text)));
    };
    EXPECT_TRUE(accept("-1,-1,-1,2.0,1|8,-1,-1,-1,0"));
    EXPECT_FALSE(accept("-1,-1,-1,abc,1"));
    EXPECT_FALSE(accept("-1,-1,-1,100.0,1")); // 0x10000 is beyond a release number
    EXPECT_TRUE(accept("-1,-1,-1,99.99,1"));
}

TEST(UsbDeviceFilter, ParsesFieldsAsTheCheckReadsThem)
{
    const QVector<UsbDeviceFilterRule> rules =
        UsbDeviceFilter::parseRules(QStringLiteral("10,0x0a12,4660,0x210,1|0x0A,-1,-1,-1,0|bad|1,2,3,x,1|-1,-1,-1,-1,7"));
    ASSERT_EQ(rules.size(), 3);
    EXPECT_EQ(rules[0].deviceClass, 10); // decimal, as checkUsbFilter accepted it
    EXPECT_EQ(rules[0].vendor, 0x0a12);
    EXPECT_EQ(rules[0].product, 4660);
    EXPECT_EQ(rules[0].version, 0x210);
    EXPECT_TRUE(rules[0].allow);
    EXPECT_EQ(rules[1].deviceClass, 10);
    EXPECT_FALSE(rules[1].allow);
    EXPECT_EQ(rules[2].deviceClass, -1);
    EXPECT_TRUE(rules[2].allow);
}

TEST(UsbDeviceFilter, KeepsItsRulesWhenNoneParse)
{
    UsbDeviceFilter filter;
    EXPECT_FALSE(filter.setRulesFromQString(QStringLiteral("x,-1,-1,-1,1|1,2,3")));
    EXPECT_TRUE(filter.rules().isEmpty());
    ASSERT_TRUE(filter.setRulesFromQString(QStringLiteral("8,-1,-1,-1,1")));
    EXPECT_FALSE(filter.setRulesFromQString(QStringLiteral("nothing")));
    ASSERT_EQ(filter.rules().size(), 1);
    EXPECT_EQ(filter.rules()[0].deviceClass, 8);
}

struct ApplyCase
{
    const char *name;
    const char *rules;
    QSet<quint8> classes;
    quint16 vid, pid, version;
    bool allowed;
};

const ApplyCase kApplyCases[] = {
    {"deny_all_then_allow_storage", "-1,-1,-1,-1,0|8,-1,-1,-1,1", {8}, 1, 2, 0x100, true},
    {"storage_and_hid_denied", "-1,-1,-1,-1,0|8,-1,-1,-1,1", {8, 3}, 1, 2, 0x100, false},
    {"last_rule_overwrites", "8,-1,-1,-1,1|-1,-1,-1,-1,0", {8}, 1, 2, 0x100, false},
    {"no_class_codes_allowed", "-1,-1,-1,-1,0", {}, 1, 2, 0x100, true},
    {"class_not_reached_denied", "3,-1,-1,-1,1", {8}, 1, 2, 0x100, false},
    {"vendor_match", "-1,0x0a12,-1,-1,1", {8, 3}, 0x0a12, 5, 0x100, true},
    {"vendor_mismatch", "-1,0x0a12,-1,-1,1", {8}, 0x0a13, 5, 0x100, false},
    {"version_match", "-1,-1,-1,0x210,1", {8}, 1, 2, 0x210, true},
    {"version_mismatch", "-1,-1,-1,0x210,1", {8}, 1, 2, 0x200, false},
    {"product_deny_after_allow", "-1,-1,-1,-1,1|-1,-1,0x3c4d,-1,0", {9}, 1, 0x3c4d, 0, false},
};

class FilterApply : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(FilterApply, Decides)
{
    const ApplyCase &c = GetParam();
    UsbDeviceFilter filter;
    ASSERT_TRUE(filter.setRulesFromQString(QString::fromLatin1(c.rules)));
    UsbDeviceFilterInfo info;
    info.classes = c.classes;
    info.version = c.version;
    EXPECT_EQ(filter.applyRules(ids(c.vid, c.pid), info), c.allowed);
}

INSTANTIATE_TEST_SUITE_P(All, FilterApply, ::testing::ValuesIn(kApplyCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(UsbDeviceFilter, WithoutRulesOnlyClasslessDevicesPass)
{
    UsbDeviceFilter filter;
    UsbDeviceFilterInfo info;
    EXPECT_TRUE(filter.applyRules(ids(1, 2), info));
    info.classes = {8};
    EXPECT_FALSE(filter.applyRules(ids(1, 2), info));
}

DeviceState row(const char *name, const char *suffix = "")
{
    DeviceState state;
    state.name = QString::fromUtf8(name);
    state.nameSuffix = QString::fromUtf8(suffix);
    return state;
}

template<typename Rows>
QStringList suffixes(const Rows &rows)
{
    QStringList out;
    for (const DeviceState &r : rows)
        out.append(r.nameSuffix);
    return out;
}

TEST(NumberSameNames, NumbersLaterRowsOfEqualNames)
{
    QVector<DeviceState> rows{row("A"), row("B"), row("A"), row("A")};
    UsbDeviceNamesEnumenator::numberSameNames(rows);
    EXPECT_EQ(suffixes(rows), (QStringList{QString(), QString(), QStringLiteral("(1)"), QStringLiteral("(2)")}));

    // The same in a QList (RDP side), with different ids: names alone count.
    QList<DeviceState> list{row("Pen"), row("pen"), row("Pen")};
    list[0].ids = QStringLiteral("(VID:0001 PID:0001)");
    list[2].ids = QStringLiteral("(VID:0002 PID:0002)");
    UsbDeviceNamesEnumenator::numberSameNames(list);
    EXPECT_EQ(suffixes(list), (QStringList{QString(), QString(), QStringLiteral("(1)")}));
}

TEST(NumberSameNames, KeysIncludeSuffixesAlreadyPresent)
{
    // "A" numbered "(1)" meets a device really named "A (1)": both get told apart.
    QVector<DeviceState> rows{row("A"), row("A"), row("A (1)"), row("X", "(1)"), row("X (1)")};
    UsbDeviceNamesEnumenator::numberSameNames(rows);
    EXPECT_EQ(suffixes(rows), (QStringList{QString(), QStringLiteral("(1)"), QStringLiteral("(1)"),
                                           QStringLiteral("(1)"), QStringLiteral("(1)")}));
    QStringList shown;
    for (const DeviceState &r : rows)
        shown.append(r.nameSuffix.isEmpty() ? r.name : r.name + QLatin1Char(' ') + r.nameSuffix);
    EXPECT_EQ(shown.removeDuplicates(), 0) << shown.join(QLatin1Char('|')).toStdString();

    QVector<DeviceState> none;
    UsbDeviceNamesEnumenator::numberSameNames(none);
    QVector<DeviceState> one{row("A")};
    UsbDeviceNamesEnumenator::numberSameNames(one);
    EXPECT_TRUE(one[0].nameSuffix.isEmpty());
}

} // namespace
