// Connection policy types: names, defaults, lookup and broker versions.
#include "broker-api/connectionpolicy.h"

#include <QMetaEnum>

#include <gtest/gtest.h>
#include <liblog/log.h>
#include <testkit/testkit.h>

namespace {

using Policy = KestravonRestApi_4_3_0_policies;

struct TypeRow
{
    int value;
    const char *key;
    const char *from;
    const char *until; // "" when none
    const char *defaultValue;
};

const TypeRow kTypes[] = {
    {0, "ClipboardEnabledPolicy", "4.3", "", "1"},
    {1, "ClientFileCopyEnabledPolicy", "4.3", "", "1"},
    {2, "ClientSmartCardRedirectEnabledPolicy", "4.3", "", "1"},
    {3, "ClientCameraRedirectEnabledPolicy", "4.3", "", "1"},
    {4, "ClientCameraAllowedResolutionsPolicy", "4.3", "", "320-2560x240-1440"},
    {5, "FullScreenPolicy", "4.3", "", "1"},
    {6, "PrinterRedirectPolicy", "4.3", "", "disabled"},
    {7, "SSOEnabledPolicy", "5", "", "0"},
    {8, "AllowFontSmoothPolicy", "5", "", "enabled"},
    {9, "DesktopCompositionAllowPolicy", "5", "", "disabled"},
    {10, "DenyWallpaperShowPolicy", "5", "5.1", "disabled"},
    {11, "CompressionPolicy", "5", "", "enabled"},
    {12, "NetworkTypePolicy", "5", "", "auto"},
    {13, "CompressionLevelPolicy", "5", "", "1"},
    {14, "ColorDepthPolicy", "5", "", "16bit"},
    {15, "RDPNetSecurityPolicy", "5", "", "auto"},
    {16, "SoundRedirectionPolicy", "5", "", "-1"},
    {17, "DirectoryRedirectPolicy", "5", "", "disabled"},
    {18, "MultipleMonitorsPolicy", "5.1", "", "0"},
    {19, "LimitSizeInformationClipboardPolicy", "5.1", "", "0"},
    {20, "LimitAllowedFormatsClipboardPolicy", "5.1", "", "-1"},
    {21, "AllowedFormatsClipboardPolicy", "5.1", "", "0"},
    {22, "USBRedirectionFilterPolicy", "5.1", "", "0"},
    {23, "WallpaperShowPolicy", "5.1", "", "enabled"},
    {24, "UserHomeDirectoryRedirectPolicy", "6", "", "disabled"},
    {25, "FileTransferBandwithLimitPolicy", "6", "", "0"},
    {26, "VideoBandwithLimitPolicy", "6", "", "0"},
    {27, "TimeZoneRedirectionPolicy", "6", "", "0"},
    {28, "DirectoryRedirectTechnologyPolicy", "6.1", "", ""},
    {29, "SessionOnLockPolicy", "7.0.1", "", "0"},
};

class PolicyTypes : public ::testing::TestWithParam<TypeRow> {};

TEST_P(PolicyTypes, NameValueDefaultAndVersions)
{
    const TypeRow &row = GetParam();
    EXPECT_EQ(Policy::typeToString(row.value), QLatin1String(row.key));
    EXPECT_EQ(Policy::stringToType(QLatin1String(row.key)), row.value);
    EXPECT_EQ(Policy::defaultValue(row.value, QStringLiteral("7.0")), QLatin1String(row.defaultValue));

    const QString from = QLatin1String(row.from);
    EXPECT_TRUE(Policy::isSupported(row.value, from)) << row.from;
    EXPECT_TRUE(Policy::isSupported(row.value, from + QStringLiteral(".0"))) << "trailing zero";
    EXPECT_FALSE(Policy::isSupported(row.value, QStringLiteral("4.2.9")));
    EXPECT_FALSE(Policy::isSupported(row.value, QString()));
    if (*row.until) {
        EXPECT_FALSE(Policy::isSupported(row.value, QLatin1String(row.until)));
        EXPECT_FALSE(Policy::isSupported(row.value, QStringLiteral("7.0.1")));
    } else {
        EXPECT_TRUE(Policy::isSupported(row.value, QStringLiteral("7.0.1")));
        EXPECT_TRUE(Policy::isSupported(row.value, QStringLiteral("12")));
    }
}

INSTANTIATE_TEST_SUITE_P(All, PolicyTypes, ::testing::ValuesIn(kTypes),
                         [](const auto &info) { return std::string(info.param.key); });

TEST(PolicyTypesEnum, HasThirtyTypesAndUnknown)
{
    const QMetaObject &mo = Policy::staticMetaObject;
    const int index = mo.indexOfEnumerator("Type");
    ASSERT_GE(index, 0);
    EXPECT_EQ(mo.enumerator(index).keyCount(), 31);
    EXPECT_EQ(Policy::typeToString(Policy::UNKNOWN), QStringLiteral("UNKNOWN"));
}

TEST(PolicyTypesEnum, UnknownNamesAndValues)
{
    EXPECT_EQ(Policy::typeToString(30), QStringLiteral("UNKNOWN"));
    EXPECT_EQ(Policy::typeToString(-7), QStringLiteral("UNKNOWN"));
    EXPECT_EQ(Policy::stringToType(QStringLiteral("clipboardEnabledPolicy")), Policy::UNKNOWN);
    EXPECT_EQ(Policy::stringToType(QString()), Policy::UNKNOWN);
    EXPECT_EQ(Policy::defaultValue(30, QStringLiteral("7.0")), QString());
    EXPECT_EQ(Policy::defaultValue(Policy::UNKNOWN, QStringLiteral("7.0")), QString());
    EXPECT_FALSE(Policy::isSupported(30, QStringLiteral("7.0.1")));
    EXPECT_FALSE(Policy::isSupported(Policy::UNKNOWN, QStringLiteral("7.0.1")));
}

TEST(PolicyTypesEnum, ConversionFailuresAreLoggedAsCritical)
{
    testkit::TempDir dir;
    log_params params;
    get_default_log_params(&params);
    const std::string path = dir.file("policy.log");
    params.path = path.c_str();
    ASSERT_EQ(init_logger(&params), 0);
    EXPECT_EQ(Policy::typeToString(30), QStringLiteral("UNKNOWN"));
    EXPECT_EQ(Policy::stringToType(QStringLiteral("NoSuchPolicy")), Policy::UNKNOWN);
    deinit_logger();
    const int index = Policy::staticMetaObject.indexOfEnumerator("Type");
    const std::string log = testkit::readFile(path);
    EXPECT_NE(log.find("[CRITICAL] FAILED KestravonRestApi_4_3_0_policies::Type valueToKey index "
                       + std::to_string(index) + ", value 30\n"), std::string::npos) << log;
    EXPECT_NE(log.find("FAILED KestravonRestApi_4_3_0_policies::Type keyToValue index " + std::to_string(index)
                       + ", key NoSuchPolicy\n"), std::string::npos) << log;
}

TEST(PolicyDefaults, SingleSignOnDependsOnBrokerVersion)
{
    EXPECT_EQ(Policy::defaultValue(Policy::SSOEnabledPolicy, QStringLiteral("4.3")), QStringLiteral("1"));
    EXPECT_EQ(Policy::defaultValue(Policy::SSOEnabledPolicy, QStringLiteral("4.9.9")), QStringLiteral("1"));
    EXPECT_EQ(Policy::defaultValue(Policy::SSOEnabledPolicy, QString()), QStringLiteral("1"));
    EXPECT_EQ(Policy::defaultValue(Policy::SSOEnabledPolicy, QStringLiteral("garbage")), QStringLiteral("1"));
    EXPECT_EQ(Policy::defaultValue(Policy::SSOEnabledPolicy, QStringLiteral("5")), QStringLiteral("0"));
    EXPECT_EQ(Policy::defaultValue(Policy::SSOEnabledPolicy, QStringLiteral("5.0.0")), QStringLiteral("0"));
    EXPECT_EQ(Policy::defaultValue(Policy::SSOEnabledPolicy, QStringLiteral("7.0")), QStringLiteral("0"));
}

TEST(PolicyVersions, BoundariesOfTheTable)
{
    EXPECT_FALSE(Policy::isSupported(Policy::SessionOnLockPolicy, QStringLiteral("7.0")));
    EXPECT_TRUE(Policy::isSupported(Policy::SessionOnLockPolicy, QStringLiteral("7.0.1")));
    EXPECT_TRUE(Policy::isSupported(Policy::DenyWallpaperShowPolicy, QStringLiteral("5.0.2")));
    EXPECT_FALSE(Policy::isSupported(Policy::DenyWallpaperShowPolicy, QStringLiteral("5.1")));
    EXPECT_FALSE(Policy::isSupported(Policy::DenyWallpaperShowPolicy, QStringLiteral("4.3")));
    EXPECT_FALSE(Policy::isSupported(Policy::ClipboardEnabledPolicy, QStringLiteral("not a version")));
}

Policy policy(const char *type, const char *value)
{
    Policy p;
    p.type = QLatin1String(type);
    p.value = QLatin1String(value);
    return p;
}

TEST(PolicyLookup, FirstMatchWinsOtherwiseDefault)
{
    bool found = true;
    EXPECT_EQ(Policy::findValue({}, Policy::ColorDepthPolicy, QStringLiteral("7.0"), &found), QStringLiteral("16bit"));
    EXPECT_FALSE(found);

    const QList<Policy> list = {policy("ClipboardEnabledPolicy", "0"), policy("ClipboardEnabledPolicy", "1"),
                                policy("clipboardEnabledPolicy", "x"), policy("ColorDepthPolicy", "32bit")};
    EXPECT_EQ(Policy::findValue(list, Policy::ClipboardEnabledPolicy, QStringLiteral("7.0"), &found), QStringLiteral("0"));
    EXPECT_TRUE(found);
    EXPECT_EQ(Policy::findValue(list, Policy::ColorDepthPolicy, QStringLiteral("7.0")), QStringLiteral("32bit"));

    const QList<Policy> otherCase = {policy("colordepthpolicy", "8bit")};
    EXPECT_EQ(Policy::findValue(otherCase, Policy::ColorDepthPolicy, QStringLiteral("7.0"), &found), QStringLiteral("16bit"));
    EXPECT_FALSE(found);

    // The lookup does not check the broker version.
    EXPECT_EQ(Policy::findValue(list, Policy::ColorDepthPolicy, QStringLiteral("4.3")), QStringLiteral("32bit"));
    EXPECT_EQ(Policy::findValue({}, Policy::SSOEnabledPolicy, QStringLiteral("4.3")), QStringLiteral("1"));
    EXPECT_EQ(Policy::findValue({}, Policy::SSOEnabledPolicy, QStringLiteral("5")), QStringLiteral("0"));
}

TEST(PolicyLookup, ValueWithoutKeyLooksForUnknown)
{
    bool found = true;
    EXPECT_EQ(Policy::findValue({policy("ColorDepthPolicy", "8bit")}, 30, QStringLiteral("7.0"), &found), QString());
    EXPECT_FALSE(found);
    EXPECT_EQ(Policy::findValue({policy("UNKNOWN", "u")}, 30, QStringLiteral("7.0"), &found), QStringLiteral("u"));
    EXPECT_TRUE(found);
}

} // namespace
