// kestravon-client run as a program, as a user runs it: a home, settings and
// runtime folder of its own, its log read back, its output kept beside them.
// The program tests of this folder derive their fixtures from it.
#ifndef KSTV_APP_TESTS_CLIENTPROGRAM_SUPPORT_H
#define KSTV_APP_TESTS_CLIENTPROGRAM_SUPPORT_H

#include <gtest/gtest.h>
#include <testkit/testkit.h>

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

class ClientProgram : public ::testing::Test {
protected:
    static std::string program() { return testkit::binaryDir() + "/bin/kestravon-client"; }

    void SetUp() override
    {
        ASSERT_TRUE(testkit::fileExists(program())) << program();
        runtime = home.file("run");
        mkdir(runtime.c_str(), 0700);
        env = {{"XDG_CONFIG_HOME", home.file("config")}, {"XDG_RUNTIME_DIR", runtime},
               {"HOME", home.path()}, {"QT_QPA_PLATFORM", "offscreen"}, {"KSTV_NO_MESSAGE_BOXES", "1"}};
    }
    std::string logText() const { return testkit::readFile(home.file("config") + "/Zelto/logs/Kestravon Client.log"); }
    bool logHas(const std::string &text, std::chrono::milliseconds timeout = std::chrono::seconds(15))
    {
        return testkit::waitUntil([&] { return logText().find(text) != std::string::npos; }, timeout);
    }
    /** What the program wrote on its standard output and error (a viewer it started writes there too). */
    std::string output() const { return testkit::readFile(home.file("out.txt")) + testkit::readFile(home.file("err.txt")); }
    testkit::ChildProcess start(const std::vector<std::string> &argv)
    {
        testkit::ChildProcess::Options o;
        o.env = env;
        o.stdoutFile = home.file("out.txt");
        o.stderrFile = home.file("err.txt");
        return testkit::ChildProcess(argv, o);
    }

    testkit::TempDir home{"kstv-client"};
    std::string runtime;
    std::map<std::string, std::string> env;
};

#endif
