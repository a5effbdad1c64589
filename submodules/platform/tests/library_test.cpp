#include <gtest/gtest.h>

#include <platform/library.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TEST(PlatformLibrary, OpensBindsAndReportsFailures)
{
    EXPECT_EQ(platform_library_open("/nonexistent/libnothing.so"), nullptr);
    EXPECT_NE(std::string(platform_library_error()).find("libnothing"), std::string::npos);
    EXPECT_EQ(platform_library_open(""), nullptr);
    EXPECT_EQ(platform_library_open(nullptr), nullptr);

    platform_library *libc = platform_library_open("libc.so.6");
    ASSERT_NE(libc, nullptr) << platform_library_error();
    auto length = reinterpret_cast<size_t (*)(const char *)>(platform_library_symbol(libc, "strlen"));
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length("four"), 4u);
    EXPECT_EQ(platform_library_symbol(libc, "no_such_symbol_here"), nullptr);
    EXPECT_NE(std::string(platform_library_error()), "");
    EXPECT_EQ(platform_library_symbol(nullptr, "strlen"), nullptr);
    platform_library_close(libc);
    platform_library_close(nullptr);
}

TEST(PlatformLibrary, NamesAndFolders)
{
    EXPECT_STREQ(platform_library_file_name("accnetsb"), "libaccnetsb.so");
    unsetenv("KSTV_SYSTEM_LIBRARY_DIR");
    unsetenv("KSTV_SYSTEM_CONFIG_DIR");
    EXPECT_STREQ(platform_system_library_dir(), "/usr/lib/kestravon");
    EXPECT_STREQ(platform_system_config_dir(), "/etc/xdg");
    setenv("KSTV_SYSTEM_LIBRARY_DIR", "/opt/libs", 1);
    setenv("KSTV_SYSTEM_CONFIG_DIR", "/opt/etc", 1);
    EXPECT_STREQ(platform_system_library_dir(), "/opt/libs");
    EXPECT_STREQ(platform_system_config_dir(), "/opt/etc");
    unsetenv("KSTV_SYSTEM_LIBRARY_DIR");
    unsetenv("KSTV_SYSTEM_CONFIG_DIR");
}

} // namespace
