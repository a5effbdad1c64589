#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <testkit/testkit.h>

#include "config.h"

namespace {

struct Parsed {
    proxy_config cfg{};
    int rc = 0;
    char err[512] = "";
    explicit Parsed(const std::string &text) { rc = proxy_config_parse(text.data(), text.size(), &cfg, err, sizeof err); }
    ~Parsed() { proxy_config_free(&cfg); }
};

std::string goldenDir()
{
    const char *dir = std::getenv("KSTV_PROXY_GOLDEN_DIR");
    return dir != nullptr ? dir : testkit::sourcePath("proxy/tests/golden");
}

} // namespace

TEST(ProxyConfig, ReadsTheLaunchersFile)
{
    Parsed p("[section_1]\nlisten = 0.0.0.0:5000\nproxy = wss://gw.example/ws?token=t\nssl-verify = 0\n"
             "GUSID = g-1\nURSI = u-2\n");
    ASSERT_EQ(p.rc, 0) << p.err;
    ASSERT_EQ(p.cfg.count, 1u);
    const proxy_tunnel_config &t = p.cfg.tunnels[0];
    EXPECT_STREQ(t.section, "section_1");
    EXPECT_STREQ(t.endpoint.host, "0.0.0.0");
    EXPECT_EQ(t.endpoint.port, 5000);
    EXPECT_STREQ(t.proxy, "wss://gw.example/ws?token=t");
    EXPECT_EQ(t.ssl_verify, 0);
    EXPECT_STREQ(t.gusid, "g-1");
    EXPECT_STREQ(t.ursi, "u-2");
}

TEST(ProxyConfig, AcceptsHarmlessVariations)
{
    // BOM, CR LF, comments, blank lines, free blanks, keys in other case,
    // ssl-verify absent (verification on), several sections.
    Parsed p("\xEF\xBB\xBF; written by hand\r\n\r\n[ a ]\r\n  LISTEN=127.0.0.1:5000  \r\nProxy =ws://h/\r\n"
             "# second\n[b]\nlisten = [::1]:5001\nproxy = wss://h:8443/x\nssl-verify = 1");
    ASSERT_EQ(p.rc, 0) << p.err;
    ASSERT_EQ(p.cfg.count, 2u);
    EXPECT_STREQ(p.cfg.tunnels[0].section, "a");
    EXPECT_EQ(p.cfg.tunnels[0].ssl_verify, 1);
    EXPECT_EQ(p.cfg.tunnels[0].gusid, nullptr);
    EXPECT_STREQ(p.cfg.tunnels[1].endpoint.host, "::1");
    EXPECT_EQ(p.cfg.tunnels[1].endpoint.port, 5001);
}

TEST(ProxyConfig, RefusesBadFilesWithTheReason)
{
    const std::string ok = "listen = 127.0.0.1:5000\nproxy = ws://h/\n";
    struct Case {
        std::string text;
        const char *reason;
    } cases[] = {
        {"", "no tunnel section"},
        {"; only a comment\n", "no tunnel section"},
        {ok, "before any section"},
        {"[s]\n" + ok + "colour = blue\n", "line 4: unknown key \"colour\""},
        {"[s]\nlisten = 127.0.0.1:5000\n", "\"proxy\" is missing"},
        {"[s]\nproxy = ws://h/\n", "\"listen\" is missing"},
        {"[s]\nlisten = 127.0.0.1:99999\nproxy = ws://h/\n", "no valid port"},
        {"[s]\nlisten = 127.0.0.1:0\nproxy = ws://h/\n", "no valid port"},
        {"[s]\nlisten = 127.0.0.1\nproxy = ws://h/\n", "has no port"},
        {"[s]\nlisten = :5000\nproxy = ws://h/\n", "no valid host"},
        {"[s]\nlisten = 127.0.0.1:5000\nproxy = http://h/\n", "ws:// or wss://"},
        {"[s]\n" + ok + "ssl-verify = yes\n", "must be 0 or 1"},
        {"[s]\n" + ok + "listen = 127.0.0.1:5001\n", "appears twice"},
        {"[s]\n" + ok + "[s]\n" + ok, "appears twice"},
        {"[s\n" + ok, "section header"},
        {"[]\n" + ok, "section header"},
        {"[s]\nlisten 127.0.0.1:5000\n", "line 2: expected \"key = value\""},
        {"[s]\n" + ok + "[t]\n", "section [t]: the key \"listen\" is missing"},
        {std::string("[s]\n\0", 5) + ok, "zero byte"},
        {"[s]\n" + ok + "GUSID = g\r-1\n", "line 4: the value of \"GUSID\" holds a control character"},
        {"[s]\n" + ok + "URSI = u\x01\n", "the value of \"URSI\" holds a control character"},
        {"[s]\nlisten = 127.0.0.1:5000\nproxy = ws://h/\x7f\n", "the value of \"proxy\" holds a control character"},
        {"[s]\n" + ok + "GUSID = a\tb\n", "control character"},
        {"[s\x1b]\n" + ok, "section header"},
        {"[s]\nlisten = ::1:5000\nproxy = ws://h/\n", "section [s]"},
        {std::string(PROXY_CONFIG_MAX_BYTES + 1, ';'), "larger than"},
    };
    for (const auto &c : cases) {
        Parsed p(c.text);
        EXPECT_LT(p.rc, 0) << c.text;
        EXPECT_NE(std::string(p.err).find(c.reason), std::string::npos) << "got: " << p.err << "\nfor: " << c.text;
        EXPECT_EQ(p.cfg.count, 0u);
        EXPECT_EQ(p.cfg.tunnels, nullptr);
    }
}

TEST(ProxyConfig, ErrorsNeverRepeatValues)
{
    Parsed p("[s]\nlisten = 127.0.0.1:5000\nproxy = ws://user:SECRET@h/\n");
    EXPECT_LT(p.rc, 0);
    EXPECT_EQ(std::string(p.err).find("SECRET"), std::string::npos) << p.err;
}

TEST(ProxyConfig, ReadFileReportsUnreadableFiles)
{
    testkit::TempDir dir("kstv-proxy-config");
    proxy_config cfg;
    char err[512];
    EXPECT_LT(proxy_config_read_file(dir.file("missing.ini").c_str(), &cfg, err, sizeof err), 0);
    EXPECT_NE(std::string(err).find("cannot read"), std::string::npos) << err;
    EXPECT_LT(proxy_config_read_file(dir.path().c_str(), &cfg, err, sizeof err), 0) << "a folder";
    EXPECT_LT(proxy_config_read_file(nullptr, &cfg, err, sizeof err), 0);
    testkit::writeFile(dir.file("good.ini"), "[section_1]\nlisten = 0.0.0.0:5000\nproxy = ws://h/\nssl-verify = 1\n");
    ASSERT_EQ(proxy_config_read_file(dir.file("good.ini").c_str(), &cfg, err, sizeof err), 0) << err;
    EXPECT_EQ(cfg.count, 1u);
    proxy_config_free(&cfg);
    proxy_config_free(nullptr);
}

// Every INI file of the shared folder parses: ours (proxy-*.ini, written
// to the launcher's rules) and those the client's proxy launcher's tests
// write there (launcher-*.ini). Each has the launcher's shape: one section
// "[section_1]" with listen, proxy and ssl-verify.
TEST(ProxyConfig, GoldenFilesParse)
{
    std::vector<std::string> files;
    DIR *d = opendir(goldenDir().c_str());
    ASSERT_NE(d, nullptr) << goldenDir();
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ini") == 0)
            files.push_back(name);
    }
    closedir(d);
    ASSERT_GE(files.size(), 3u);
    for (const auto &name : files) {
        const std::string text = testkit::readFile(goldenDir() + "/" + name);
        Parsed p(text);
        ASSERT_EQ(p.rc, 0) << name << ": " << p.err;
        ASSERT_EQ(p.cfg.count, 1u) << name;
        EXPECT_STREQ(p.cfg.tunnels[0].section, "section_1") << name;
        // The launcher's exact line format: "key = value", LF line ends, final LF.
        EXPECT_EQ(text.rfind("[section_1]\nlisten = ", 0), 0u) << name;
        EXPECT_EQ(text.back(), '\n') << name;
        EXPECT_EQ(text.find('\r'), std::string::npos) << name;
        EXPECT_NE(text.find("\nssl-verify = "), std::string::npos) << name;
    }
}
