#include <gtest/gtest.h>

#include <platform/dataprotect.h>
#include <platform/hostname.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

TEST(PlatformHostname, FullyQualifiedNameStartsWithTheHostName)
{
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    char fqdn[512] = {};
    ASSERT_EQ(platform_fqdn(fqdn, sizeof(fqdn)), 0);
    const std::string name(fqdn);
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(strncasecmp(name.c_str(), host, strlen(host)), 0) << name << " vs " << host;
    EXPECT_TRUE(name.size() == strlen(host) || name[strlen(host)] == '.') << name;
}

TEST(PlatformHostname, SmallBufferIsRefused)
{
    char one[1];
    EXPECT_EQ(platform_fqdn(one, sizeof(one)), -ENAMETOOLONG);
    EXPECT_EQ(platform_fqdn(nullptr, 10), -EINVAL);
}

TEST(PlatformDataProtect, UnavailableOnThisSystem)
{
    unsigned char *blob = reinterpret_cast<unsigned char *>(1);
    size_t size = 99;
    EXPECT_EQ(platform_protect_for_user("secret", 6, &blob, &size), PLATFORM_PROTECT_UNAVAILABLE);
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(size, 0u);
    platform_protect_free(blob);
}
