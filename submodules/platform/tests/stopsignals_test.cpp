// The stop signals reach a program's loop, which ends with its normal code;
// a forked copy of it still ends by them; and a program that leaked and was
// ended by SIGTERM gets its leak report (in the sanitizer tree).
#include <gtest/gtest.h>

#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <string>

namespace {

struct StopCase {
    const char *name;
    int sig;
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

const StopCase kStops[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};

class StopSignals : public ::testing::TestWithParam<StopCase> {
protected:
    testkit::ChildProcess start(const std::vector<std::string> &args, const testkit::ChildProcess::Options &base = {})
    {
        std::vector<std::string> argv{KSTV_STOP_SIGNAL_PROBE};
        argv.insert(argv.end(), args.begin(), args.end());
        testkit::ChildProcess::Options o = base;
        o.stdoutFile = dir.file("probe.out");
        return testkit::ChildProcess(argv, o);
    }
    bool says(const std::string &text)
    {
        return testkit::waitUntil([&] { return output().find(text) != std::string::npos; },
                                  std::chrono::seconds(30));
    }
    std::string output() const { return testkit::readFile(dir.file("probe.out")); }

    testkit::TempDir dir{"kstv-stopsignals"};
};

} // namespace

TEST_P(StopSignals, EndTheLoopWithTheNormalCode)
{
    testkit::ChildProcess probe = start({});
    ASSERT_TRUE(says("ready\n")) << output();
    ASSERT_TRUE(probe.signal(GetParam().sig));
    EXPECT_EQ(probe.wait(std::chrono::seconds(30)), 0) << output();
    EXPECT_NE(output().find("signal " + std::to_string(GetParam().sig) + "\n"), std::string::npos) << output();
}

// A copy made by fork (a helper before its exec) is ended by the signal as
// without the handler, and the program itself hears nothing of it.
TEST_P(StopSignals, EndAForkedCopyAsWithoutTheHandler)
{
    testkit::ChildProcess probe = start({"fork"});
    ASSERT_TRUE(says("ready\n")) << output();
    const std::string out = output();
    const size_t at = out.find("copy ");
    ASSERT_NE(at, std::string::npos) << out;
    const pid_t copy = std::atoi(out.c_str() + at + 5);
    ASSERT_GT(copy, 0) << out;
    ASSERT_EQ(::kill(copy, GetParam().sig), 0);
    ASSERT_TRUE(says("copy ended by signal " + std::to_string(GetParam().sig) + "\n")) << output();
    EXPECT_EQ(output().find("\nsignal "), std::string::npos) << output();
    EXPECT_TRUE(probe.running()) << "the copy's signal ended the program: " << output();
    ASSERT_TRUE(probe.signal(SIGTERM));
    EXPECT_EQ(probe.wait(std::chrono::seconds(30)), 0) << output();
}

INSTANTIATE_TEST_SUITE_P(Each, StopSignals, ::testing::ValuesIn(kStops),
                         [](const auto &info) { return std::string(info.param.name); });

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KSTV_STOPSIGNALS_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KSTV_STOPSIGNALS_ASAN 1
#endif

// The leak checker runs at a normal exit only: a program ended by SIGTERM
// through its loop is checked like one that ended by itself. The probe's
// report goes to a folder of this test's own, not to the run's.
TEST(StopSignalsLeakCheck, AProgramEndedBySigtermGetsItsLeakReport)
{
#ifndef KSTV_STOPSIGNALS_ASAN
    TESTKIT_SKIP_ON_PURPOSE() << "the leak checker is in the sanitizer tree only";
#else
    testkit::TempDir dir("kstv-stopsignals-leak");
    testkit::ChildProcess::Options o;
    // The report's folder is a flag that UBSAN_OPTIONS sets too (read after ASAN_OPTIONS).
    const std::string here = ":log_path=" + dir.file("report") + ":log_exe_name=0";
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char *inherited = std::getenv(name);
        o.env[name] = std::string(inherited ? inherited : "") + here;
    }
    o.env["ASAN_OPTIONS"] += ":detect_leaks=1";
    o.stdoutFile = dir.file("probe.out");
    testkit::ChildProcess probe({KSTV_STOP_SIGNAL_PROBE, "leak"}, o);
    ASSERT_TRUE(testkit::waitUntil([&] { return testkit::readFile(dir.file("probe.out")).find("ready") !=
                                                std::string::npos; }, std::chrono::seconds(30)));
    ASSERT_TRUE(probe.signal(SIGTERM));
    // The leak checker's failure code, not the signal's.
    const int code = probe.wait(std::chrono::seconds(60));
    EXPECT_GT(code, 0) << testkit::readFile(dir.file("probe.out"));
    EXPECT_LT(code, 128) << testkit::readFile(dir.file("probe.out"));
    std::string report;
    if (DIR *d = ::opendir(dir.path().c_str())) {
        while (dirent *e = ::readdir(d))
            if (std::string(e->d_name).rfind("report", 0) == 0)
                report += testkit::readFile(dir.file(e->d_name));
        ::closedir(d);
    }
    EXPECT_NE(report.find("LeakSanitizer: detected memory leaks"), std::string::npos) << report;
    EXPECT_NE(report.find("4242 byte(s)"), std::string::npos) << report;
    EXPECT_NE(report.find("stop_signal_probe_lose_a_block"), std::string::npos) << report;
#endif
}
