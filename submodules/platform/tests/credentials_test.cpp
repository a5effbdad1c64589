// The credential store against a real GNOME Keyring on a private D-Bus
// session: the test program runs itself again under dbus-run-session with a
// freshly unlocked keyring in a temporary home.
#include "platform/credentials.h"

#include <gtest/gtest.h>
#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

bool insideKeyringSession() { return getenv("KSTV_KEYRING_SESSION") != nullptr; }
bool insideSessionWithoutKeyring()
{
    const char *v = getenv("KSTV_KEYRING_SESSION");
    return v != nullptr && std::string(v) == "none";
}

std::string selfPath()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

TEST(Credentials, RoundTripInARealKeyring)
{
    if (insideKeyringSession())
        TESTKIT_SKIP_INNER_CASE() << "runs the inner cases";
    if (testkit::findProgram("dbus-run-session").empty() || testkit::findProgram("gnome-keyring-daemon").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "dbus-run-session or gnome-keyring-daemon missing";
    testkit::TempDir home("kstv-keyring");
    const std::string runtime = home.file("run");
    ASSERT_EQ(0, system(("mkdir -m 700 -p '" + runtime + "'").c_str()));
    std::string output;
    const std::string script =
        "echo -n test-login | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 90; "
        "exec \"$0\" --gtest_filter='CredentialsInner.*'";
    const int rc = testkit::runProgram({"dbus-run-session", "--", "sh", "-c", script, selfPath()}, &output,
                                       std::chrono::seconds(60),
                                       {{"KSTV_KEYRING_SESSION", "1"}, {"HOME", home.path()},
                                        {"XDG_DATA_HOME", home.file("data")}, {"XDG_RUNTIME_DIR", runtime},
                                        {"XDG_CONFIG_HOME", home.file("config")}});
    EXPECT_EQ(rc, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 2 tests"), std::string::npos) << output;
    EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
}

// A secret service without an unlocked default keyring: storing fails at once
// instead of waiting for a prompt nobody answers.
TEST(Credentials, NoUsableKeyringFailsWithoutPrompting)
{
    if (insideKeyringSession())
        TESTKIT_SKIP_INNER_CASE() << "runs the inner cases";
    if (testkit::findProgram("dbus-run-session").empty() || testkit::findProgram("gnome-keyring-daemon").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "dbus-run-session or gnome-keyring-daemon missing";
    testkit::TempDir home("kstv-keyring");
    const std::string runtime = home.file("run");
    ASSERT_EQ(0, system(("mkdir -m 700 -p '" + runtime + "'").c_str()));
    std::string output;
    const std::string script = "gnome-keyring-daemon --start --components=secrets >/dev/null || exit 90; "
                               "exec \"$0\" --gtest_filter='CredentialsNoKeyring.*'";
    const int rc = testkit::runProgram({"dbus-run-session", "--", "sh", "-c", script, selfPath()}, &output,
                                       std::chrono::seconds(60),
                                       {{"KSTV_KEYRING_SESSION", "none"}, {"HOME", home.path()},
                                        {"XDG_DATA_HOME", home.file("data")}, {"XDG_RUNTIME_DIR", runtime},
                                        {"XDG_CONFIG_HOME", home.file("config")}});
    EXPECT_EQ(rc, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(Credentials, NoServiceWithoutABus)
{
    if (insideKeyringSession())
        TESTKIT_SKIP_INNER_CASE() << "not again in the inner run this program makes for another case";
    const char *saved = getenv("DBUS_SESSION_BUS_ADDRESS");
    std::string keep = saved ? saved : "";
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    char err[128] = "";
    EXPECT_EQ(platform_credentials_available(), 0);
    EXPECT_EQ(platform_credentials_store("t", "l", "s", err, sizeof err), PLATFORM_CRED_UNAVAILABLE);
    EXPECT_STRNE(err, "");
    char *secret = nullptr;
    EXPECT_EQ(platform_credentials_lookup("t", &secret, nullptr, 0), PLATFORM_CRED_UNAVAILABLE);
    EXPECT_EQ(secret, nullptr);
    if (saved)
        setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
}

TEST(CredentialsNoKeyring, StoreFailsAtOnce)
{
    if (!insideSessionWithoutKeyring())
        TESTKIT_SKIP_INNER_CASE() << "run by Credentials.NoUsableKeyringFailsWithoutPrompting";
    ASSERT_EQ(platform_credentials_available(), 1);
    char err[256] = "";
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(platform_credentials_store("kestravon/x", "x", "secret", err, sizeof err), PLATFORM_CRED_ERROR);
    EXPECT_STRNE(err, "");
    char *secret = nullptr;
    EXPECT_EQ(platform_credentials_lookup("kestravon/x", &secret, err, sizeof err), PLATFORM_CRED_NOT_FOUND);
    EXPECT_EQ(secret, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

class CredentialsInner : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!insideKeyringSession() || insideSessionWithoutKeyring())
            TESTKIT_SKIP_INNER_CASE() << "run by Credentials.RoundTripInARealKeyring";
    }
};

TEST_F(CredentialsInner, StoresLooksUpReplacesAndDeletes)
{
    ASSERT_EQ(platform_credentials_available(), 1);
    char err[256] = "";
    ASSERT_EQ(platform_credentials_store("kestravon/server-1", "Kestravon server-1", "pässwörd 1", err, sizeof err),
              PLATFORM_CRED_OK) << err;
    ASSERT_EQ(platform_credentials_store("kestravon/server-2", "Kestravon server-2", "other", err, sizeof err),
              PLATFORM_CRED_OK) << err;
    char *secret = nullptr;
    ASSERT_EQ(platform_credentials_lookup("kestravon/server-1", &secret, err, sizeof err), PLATFORM_CRED_OK) << err;
    EXPECT_STREQ(secret, "pässwörd 1");
    platform_credentials_free(secret);

    ASSERT_EQ(platform_credentials_store("kestravon/server-1", "Kestravon server-1", "new", err, sizeof err),
              PLATFORM_CRED_OK);
    ASSERT_EQ(platform_credentials_lookup("kestravon/server-1", &secret, err, sizeof err), PLATFORM_CRED_OK);
    EXPECT_STREQ(secret, "new");
    platform_credentials_free(secret);

    EXPECT_EQ(platform_credentials_delete("kestravon/server-1", err, sizeof err), PLATFORM_CRED_OK);
    EXPECT_EQ(platform_credentials_lookup("kestravon/server-1", &secret, err, sizeof err), PLATFORM_CRED_NOT_FOUND);
    EXPECT_EQ(secret, nullptr);
    EXPECT_EQ(platform_credentials_delete("kestravon/server-1", err, sizeof err), PLATFORM_CRED_NOT_FOUND);
    ASSERT_EQ(platform_credentials_lookup("kestravon/server-2", &secret, err, sizeof err), PLATFORM_CRED_OK);
    EXPECT_STREQ(secret, "other");
    platform_credentials_free(secret);
}

TEST_F(CredentialsInner, SecretIsNotInTheKeyringFilesInClear)
{
    char err[256] = "";
    ASSERT_EQ(platform_credentials_store("kestravon/disk", "disk", "VeryVisibleSecret42", err, sizeof err),
              PLATFORM_CRED_OK) << err;
    std::string out;
    const std::string dir = std::string(getenv("XDG_DATA_HOME")) + "/keyrings";
    EXPECT_NE(testkit::runProgram({"grep", "-r", "VeryVisibleSecret42", dir}, &out), 0) << out;
}

} // namespace
