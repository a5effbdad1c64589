#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "liblog/log.h"
#include "liblog/log.hpp"
#include "testkit/testkit.h"

namespace {

std::vector<std::string> readLines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

class LogTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        deinit_logger();
        unsetenv("TZ");
        tzset();
    }
    testkit::TempDir dir{"liblog"};
};

} // namespace

TEST_F(LogTest, DefaultParams)
{
    log_params p;
    std::memset(&p, 0x5a, sizeof p);
    get_default_log_params(&p);
    EXPECT_EQ(p.path, nullptr);
    EXPECT_EQ(p.level, 23);
    EXPECT_EQ(p.max_size, 10485760);
    EXPECT_EQ(p.close_delay, 10000);
    EXPECT_EQ(p.rotate_count, 3);
    EXPECT_EQ(p.newline_first, 0);
    EXPECT_EQ(p.zone_once, 1);
    EXPECT_EQ(p.cli_mode, 0);
    EXPECT_EQ(p.echo, 0);
}

TEST_F(LogTest, PrefixFormatAndZoneSign)
{
    struct Case {
        const char *tz;
        const char *zone;
    } cases[] = {
        {"UTC0", "+0000"},
        {"<+03>-3", "+0300"},
        {"<-0530>5:30", "-0530"},
        {"<+0545>-5:45", "+0545"},
    };
    for (int zoneOnce = 0; zoneOnce <= 1; ++zoneOnce) {
        for (const auto &c : cases) {
            setenv("TZ", c.tz, 1);
            tzset();
            log_params p;
            get_default_log_params(&p);
            p.zone_once = zoneOnce;
            ASSERT_EQ(init_logger(&p), 0);
            char buf[LOG_PREFIX_SIZE] = {0};
            int n = log_prefix(buf, sizeof buf, LOG_WARNING);
            ASSERT_GT(n, 0);
            EXPECT_EQ(n, (int)strlen(buf));
            std::regex re(std::string(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )") +
                          (c.zone[0] == '+' ? "\\+" : "-") + (c.zone + 1) + R"(\] \[PID:)" +
                          std::to_string(getpid()) + R"(\] \[WARNING\] $)");
            EXPECT_TRUE(std::regex_match(buf, re)) << c.tz << " zoneOnce=" << zoneOnce << ": " << buf;
        }
    }
}

TEST_F(LogTest, NewlineFirstOnlyInZoneOnceForm)
{
    log_params p;
    get_default_log_params(&p);
    p.newline_first = 1;
    ASSERT_EQ(init_logger(&p), 0);
    char buf[LOG_PREFIX_SIZE] = {0};
    ASSERT_GT(log_prefix(buf, sizeof buf, LOG_INFO), 0);
    EXPECT_EQ(buf[0], '\n');
    EXPECT_EQ(buf[1], '[');
    p.zone_once = 0;
    ASSERT_EQ(init_logger(&p), 0);
    ASSERT_GT(log_prefix(buf, sizeof buf, LOG_INFO), 0);
    EXPECT_EQ(buf[0], '[');
    // Too small a buffer is a formatting failure, not a cut line.
    char tiny[10];
    EXPECT_EQ(log_prefix(tiny, sizeof tiny, LOG_INFO), 0);
}

TEST_F(LogTest, LevelNames)
{
    struct {
        int level;
        const char *name;
    } cases[] = {{1, "CRITICAL"}, {2, "ERROR"}, {4, "WARNING"}, {8, "INFO"}, {16, "INFO"},
                 {1024, "DEBUG"}, {2048, "INFO"}, {32, "UNKNOWN"}, {3, "UNKNOWN"}, {0, "UNKNOWN"}};
    for (const auto &c : cases)
        EXPECT_STREQ(log_level_name(c.level), c.name) << c.level;
}

TEST_F(LogTest, LevelMask)
{
    struct {
        int mask;
        int level;
        int expected;
    } cases[] = {
        {23, 1, 1},       {23, 2, 2},       {23, 4, 4},       {23, 16, 16},  {23, 8, 0},
        {23, 1024, 0},    {23 | 1024, 1024, 1024},            {-1, 16, 16},  {-1, 1024, 0},
        {23, 3, 3},       {23, 1 | 1024, 0}, {0, 1, 0},        {23, 0, 0},    {2071, 2048, 2048},
    };
    for (const auto &c : cases) {
        log_params p;
        get_default_log_params(&p);
        p.level = c.mask;
        ASSERT_EQ(init_logger(&p), 0);
        EXPECT_EQ(check_log_level(c.level), c.expected) << "mask " << c.mask << " level " << c.level;
    }
    deinit_logger();
    EXPECT_EQ(check_log_level(LOG_CRITICAL), 0) << "nothing is written before init";
}

TEST_F(LogTest, WritesLinesAndSkipsDisabled)
{
    std::string path = dir.file("sub/folder/client.log");
    log_params p;
    get_default_log_params(&p);
    p.path = path.c_str();
    ASSERT_EQ(init_logger(&p), 0) << "missing folders are created";
    KSTV_LOG(LOG_INFO, "hello %d\n", 42);
    KSTV_LOG(LOG_DEBUG, "hidden %s\n", "debug");
    KSTV_LOGT(LOG_ERROR, std::string("from c++"));
    deinit_logger();
    auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[INFO] hello 42"), std::string::npos);
    EXPECT_NE(lines[1].find("[ERROR] from c++"), std::string::npos);
}

TEST_F(LogTest, InitErrors)
{
    EXPECT_EQ(init_logger(nullptr), -22);
    testkit::writeFile(dir.file("plainfile"), "x");
    log_params p;
    get_default_log_params(&p);
    std::string underFile = dir.file("plainfile/sub/log.txt");
    p.path = underFile.c_str();
    EXPECT_EQ(init_logger(&p), -ENOTDIR);
    std::string isDir = dir.path();
    p.path = isDir.c_str();
    EXPECT_EQ(init_logger(&p), -EISDIR);
    // After a failure the logger still writes to standard output.
    EXPECT_EQ(get_log_output(), stdout);
}

TEST_F(LogTest, ReinitMovesTheLog)
{
    std::string first = dir.file("first.log"), second = dir.file("second.log");
    log_params p;
    get_default_log_params(&p);
    p.path = first.c_str();
    ASSERT_EQ(init_logger(&p), 0);
    KSTV_LOG(LOG_INFO, "one\n");
    p.path = second.c_str();
    ASSERT_EQ(init_logger(&p), 0);
    KSTV_LOG(LOG_INFO, "two\n");
    deinit_logger();
    EXPECT_EQ(readLines(first).size(), 1u);
    ASSERT_EQ(readLines(second).size(), 1u);
    EXPECT_NE(readLines(second)[0].find("two"), std::string::npos);
}

// Many threads write numbered lines into a log that rotates every few
// kilobytes; every line must appear exactly once, whole, in the current file
// or one of the rotated copies, and the copies are numbered newest first.
TEST_F(LogTest, RotationUnderManyThreadsLosesNothing)
{
    for (int cli = 0; cli <= 1; ++cli) {
        testkit::TempDir d("liblog-rot");
        std::string path = d.file("app.log");
        log_params p;
        get_default_log_params(&p);
        p.path = path.c_str();
        p.max_size = 64 * 1024;
        p.rotate_count = 1000; // keep every copy for the count
        p.cli_mode = cli;
        ASSERT_EQ(init_logger(&p), 0);
        const int threads = 8, perThread = 2000;
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([t] {
                for (int i = 0; i < perThread; ++i)
                    KSTV_LOG(LOG_INFO, "line t%d i%d padding-padding-padding-padding\n", t, i);
            });
        for (auto &th : pool)
            th.join();
        deinit_logger();

        std::set<std::string> seen;
        size_t total = 0;
        std::regex re(R"(^\[.*\] \[PID:\d+\] \[INFO\] line (t\d+ i\d+) padding-padding-padding-padding$)");
        int copies = 0;
        for (int k = 0;; ++k) {
            std::string file = k == 0 ? path : path + "." + std::to_string(k);
            if (!testkit::fileExists(file))
                break;
            if (k > 0)
                copies++;
            for (const auto &line : readLines(file)) {
                std::smatch m;
                ASSERT_TRUE(std::regex_match(line, m, re)) << "torn line: " << line;
                seen.insert(m[1]);
                total++;
            }
        }
        EXPECT_FALSE(testkit::fileExists(path + ".0"));
        EXPECT_GT(copies, 10);
        EXPECT_EQ(total, size_t(threads * perThread)) << "cli=" << cli;
        EXPECT_EQ(seen.size(), size_t(threads * perThread));
    }
}

// Flushing from another thread while lines rotate the file under it: the
// flush goes through the lock, never to a stream a rotation has closed.
TEST_F(LogTest, FlushBesideRotatingWritersIsSafe)
{
    std::string path = dir.file("flush.log");
    log_params p;
    get_default_log_params(&p);
    p.path = path.c_str();
    p.max_size = 4 * 1024;
    p.rotate_count = 2;
    ASSERT_EQ(init_logger(&p), 0);
    std::atomic<bool> done{false};
    std::atomic<int> flushes{0};
    std::thread flusher([&] {
        while (!done) {
            log_flush();
            flushes++;
        }
    });
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t)
        pool.emplace_back([t] {
            for (int i = 0; i < 3000; ++i)
                KSTV_LOG(LOG_INFO, "line t%d i%d padding-padding\n", t, i);
        });
    for (auto &th : pool)
        th.join();
    done = true;
    flusher.join();
    EXPECT_GT(flushes.load(), 0);
    KSTV_LOG(LOG_INFO, "last line\n");
    log_flush();
    // A line that fills the file rotates it after its write: it is then the
    // newest line of ".1", and the current file is still empty.
    std::vector<std::string> lines = readLines(path);
    if (lines.empty())
        lines = readLines(path + ".1");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("last line"), std::string::npos) << "flushed to the file it went to";
    EXPECT_TRUE(testkit::fileExists(path + ".2"));
    EXPECT_FALSE(testkit::fileExists(path + ".3"));
}

TEST_F(LogTest, RotationKeepsCountNewestFirst)
{
    struct {
        int count;
        int expectCopies;
    } cases[] = {{3, 3}, {1, 1}, {0, 0}, {-2, 0}};
    for (const auto &c : cases) {
        testkit::TempDir d("liblog-keep");
        std::string path = d.file("a.log");
        log_params p;
        get_default_log_params(&p);
        p.path = path.c_str();
        p.max_size = 100;
        p.rotate_count = c.count;
        ASSERT_EQ(init_logger(&p), 0);
        for (int i = 0; i < 10; ++i)
            KSTV_LOG(LOG_INFO, "entry %d %s\n", i, std::string(80, 'x').c_str());
        deinit_logger();
        int copies = 0;
        for (int k = 1; k <= 10; ++k)
            copies += testkit::fileExists(path + "." + std::to_string(k));
        EXPECT_EQ(copies, c.expectCopies) << "count " << c.count;
        EXPECT_FALSE(testkit::fileExists(path + ".0"));
        if (c.expectCopies >= 2) {
            // .1 holds a later entry than .2
            auto newer = readLines(path + ".1"), older = readLines(path + ".2");
            ASSERT_FALSE(newer.empty());
            ASSERT_FALSE(older.empty());
            EXPECT_GT(newer[0].substr(newer[0].find("entry")), older[0].substr(older[0].find("entry")));
        }
    }
}

TEST_F(LogTest, CliModeWritesThroughCliLogAndEchoes)
{
    std::string path = dir.file("cli/cli.log");
    log_params p;
    get_default_log_params(&p);
    p.path = path.c_str();
    p.cli_mode = 1;
    p.echo = 1;
    ASSERT_EQ(init_logger(&p), 0);
    EXPECT_NE(is_log_cli_mode(), 0);
    testing::internal::CaptureStdout();
    KSTV_LOG(LOG_WARNING, "cli %s\n", "line");
    KSTV_LOG(LOG_DEBUG, "not this\n");
    std::string echoed = testing::internal::GetCapturedStdout();
    deinit_logger();
    EXPECT_EQ(is_log_cli_mode(), 0);
    EXPECT_NE(echoed.find("[WARNING] cli line"), std::string::npos);
    EXPECT_EQ(echoed.find("not this"), std::string::npos);
    auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[WARNING] cli line"), std::string::npos);
}

// A peer's text in a log line: kept as it is when plain, control characters,
// separators, direction overrides and broken UTF-8 escaped, backslashes
// doubled (so an escape cannot be forged), and cut at the stated length
// without splitting a character, the cut said with the bytes left out.
TEST(PeerText, EscapesAndCuts)
{
    const std::string atLimit(KSTV_LOG_PEER_TEXT_MAX, 'a');
    const std::string oneMore = atLimit + "b";
    // A two-byte character that would end one byte past the limit is left out whole.
    const std::string split = std::string(KSTV_LOG_PEER_TEXT_MAX - 1, 'a') + "\xc3\xa9";
    const struct {
        const char *what;
        std::string text;
        std::string logged;
    } cases[] = {
        {"plain", "Paper jam in tray 2", "Paper jam in tray 2"},
        {"UTF-8 kept", "\xd0\x91\xd1\x83\xd0\xbc\xd0\xb0\xd0\xb3\xd0\xb0", "\xd0\x91\xd1\x83\xd0\xbc\xd0\xb0\xd0\xb3\xd0\xb0"},
        {"a forged line", "x\n[INFO] [pcsc] forged line", "x\\x0a[INFO] [pcsc] forged line"},
        {"carriage return, tab, escape, NUL", std::string("a\r\t\x1b[2J\0z", 9), "a\\x0d\\x09\\x1b[2J\\x00z"},
        {"a backslash cannot forge an escape", "\\x0a", "\\\\x0a"},
        {"line separator and next line", "a\xe2\x80\xa8" "b\xc2\x85" "c", "a\\xe2\\x80\\xa8b\\xc2\\x85c"},
        {"direction override", "a\xe2\x80\xae" "b", "a\\xe2\\x80\\xaeb"},
        {"no UTF-8", "a\xff\xc3(", "a\\xff\\xc3("},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"at the limit", atLimit, atLimit},
        {"past the limit", oneMore, atLimit + "... (1 bytes more)"},
        {"a character across the limit", split, std::string(KSTV_LOG_PEER_TEXT_MAX - 1, 'a') + "... (2 bytes more)"},
        {"twelve mebibytes", std::string(12 << 20, 'm'), std::string(KSTV_LOG_PEER_TEXT_MAX, 'm') + "... (12582656 bytes more)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kstv::peerText(c.text), c.logged) << c.what;
        EXPECT_LT(kstv::peerText(c.text).size(), size_t(KSTV_LOG_PEER_TEXT_SIZE)) << c.what;
    }
    // Every byte escaped, as long as it can be: the output still fits.
    const std::string worst(KSTV_LOG_PEER_TEXT_MAX * 2, '\x01');
    EXPECT_EQ(kstv::peerText(worst).size(), size_t(KSTV_LOG_PEER_TEXT_MAX * 4 + 20));
    EXPECT_EQ(kstv::peerText(static_cast<const char *>(nullptr)), "(none)");
}

TEST(PeerText, ACallersBoundCutsAtItsLength)
{
    const size_t max = 4096;
    const std::string atLimit(max, 'a');
    const struct {
        const char *what;
        std::string text;
        std::string logged;
    } cases[] = {
        {"short, escaped", "a\nb", "a\\x0ab"},
        {"at the bound", atLimit, atLimit},
        {"past the bound", atLimit + "\nforged", atLimit + "... (7 bytes more)"},
        {"a character across the bound", std::string(max - 1, 'a') + "\xc3\xa9", std::string(max - 1, 'a') + "... (2 bytes more)"},
        {"sixteen mebibytes", std::string(16 << 20, 'm'), std::string(max, 'm') + "... (16773120 bytes more)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kstv::peerText(c.text.data(), c.text.size(), max), c.logged) << c.what;
    // Every byte escaped: four times the bound and the mark still fit the room.
    const std::string worst(max * 2, '\x01');
    EXPECT_EQ(kstv::peerText(worst.data(), worst.size(), max).size(), max * 4 + 21);
    EXPECT_LT(max * 4 + 21, size_t(KSTV_LOG_PEER_TEXT_ROOM(max)));
    // An empty text, and a bound of nothing: every byte left out.
    EXPECT_EQ(kstv::peerText("", 0, 0), "");
    EXPECT_EQ(kstv::peerText("ab", 2, 0), "... (2 bytes more)");
}
