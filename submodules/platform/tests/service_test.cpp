#include <gtest/gtest.h>

#include <platform/service.h>
#include <testkit/testkit.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

struct SessionCase {
    const char *name;
    const char *value;
    int rc;
    unsigned int id;
};

const SessionCase kSessions[] = {
    {"one", "1", 0, 1},
    {"two_digits", "23", 0, 23},
    {"trailing_newline", "7\n", 0, 7},
    {"zero", "0", -1, 0},
    {"kernel_unset", "4294967295", -1, 0},
    {"beyond_unset", "99999999999", -1, 0},
    {"negative", "-1", -1, 0},
    {"not_a_number", "c2", -1, 0},
    {"number_then_text", "3x", -1, 0},
    {"empty", "", -1, 0},
};

class SessionIdTest : public ::testing::TestWithParam<SessionCase> {
protected:
    void TearDown() override { unsetenv("KSTV_SESSION_ID"); }
};

TEST_P(SessionIdTest, ReadsOverride)
{
    setenv("KSTV_SESSION_ID", GetParam().value, 1);
    unsigned int id = 12345;
    EXPECT_EQ(platform_process_session_id(&id), GetParam().rc);
    EXPECT_EQ(id, GetParam().id);
}

INSTANTIATE_TEST_SUITE_P(All, SessionIdTest, ::testing::ValuesIn(kSessions),
                         [](const auto &info) { return std::string(info.param.name); });

// Without the override the answer comes from the kernel or logind; whatever
// it is, it is never the unset value and never the user id by accident of
// a fallback.
TEST(SessionId, SystemAnswerIsConsistent)
{
    unsetenv("KSTV_SESSION_ID");
    unsigned int id = 12345;
    int rc = platform_process_session_id(&id);
    if (rc == 0)
        EXPECT_NE(id, 0u);
    else
        EXPECT_EQ(id, 0u);
    EXPECT_NE(id, PLATFORM_SESSION_ID_UNSET);
}

TEST(ServiceNotify, WithoutManagerReportsFailure)
{
    unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(platform_service_manager_present());
    EXPECT_EQ(platform_service_notify(PLATFORM_SERVICE_RUNNING), -1);
}

TEST(ServiceNotify, DeliversStatesToTheManagerSocket)
{
    testkit::TempDir dir("kstv-notify");
    std::string path = dir.file("notify");
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    EXPECT_TRUE(platform_service_manager_present());
    char buf[64];
    EXPECT_EQ(platform_service_notify(PLATFORM_SERVICE_RUNNING), 0);
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "READY=1");
    EXPECT_EQ(platform_service_notify(PLATFORM_SERVICE_STOPPING), 0);
    n = recv(fd, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "STOPPING=1");
    unsetenv("NOTIFY_SOCKET");
    close(fd);
}

} // namespace
