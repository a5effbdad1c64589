// kestravon-client run as a program, as a user runs it: a home, settings and
// runtime folder of its own, its log read back, its output kept beside them.
// The program tests of this folder derive their fixtures from it.
#ifndef KSTV_APP_TESTS_CLIENTPROGRAM_SUPPORT_H
#define KSTV_APP_TESTS_CLIENTPROGRAM_SUPPORT_H

#include "boxanswer_support.h"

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
    // How long a start may take before its window is up. In the sanitizer tree
    // building the main window alone takes 2 s on an idle 8-core machine, and a
    // machine loaded by the whole suite runs it ten times slower: a client
    // reaches its window within 60 s there, twice that is the bound.
    static constexpr std::chrono::seconds kStartTime{120};

    void SetUp() override
    {
        ASSERT_TRUE(testkit::fileExists(program())) << program();
        runtime = home.file("run");
        mkdir(runtime.c_str(), 0700);
        env = {{"XDG_CONFIG_HOME", home.file("config")}, {"XDG_RUNTIME_DIR", runtime},
               {"HOME", home.path()}, {"QT_QPA_PLATFORM", "offscreen"}};
    }
    std::string logText() const { return testkit::readFile(home.file("config") + "/Zelto/logs/Kestravon Client.log"); }
    bool logHas(const std::string &text, std::chrono::milliseconds timeout = kStartTime)
    {
        return testkit::waitUntil([&] { return logText().find(text) != std::string::npos; }, timeout);
    }
    /** Waits until the instance of process @p pid has ended its start-up (its
     *  window is up, its event loop runs): from then on it takes a signal at
     *  once. Several instances write the one log; each line names its pid. */
    bool startFinished(int pid)
    {
        const std::string tag = "[PID:" + std::to_string(pid) + "]";
        return testkit::waitUntil(
            [&] {
                const std::string log = logText();
                for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) {
                    const std::string line = log.substr(at, log.find('\n', at) - at);
                    if (line.find("TaskStartApplication(") != std::string::npos
                        && line.find("TASK FINISHED") != std::string::npos)
                        return true;
                }
                return false;
            },
            kStartTime);
    }
    /** What the program wrote on its standard output and error (a viewer it started writes there too). */
    std::string output() const { return testkit::readFile(home.file("out.txt")) + testkit::readFile(home.file("err.txt")); }
    // A second start of the program, under Xvfb: it tells in a box that
    // another instance runs, and the box is answered as a user answers it.
    // Returns the exit code and the titles of the boxes answered.
    int secondStartAnswered(std::vector<std::string> *answered)
    {
        testkit::XServer x = testkit::XServer::xvfb("1024x768x24", home.file("xvfb.log"));
        EXPECT_TRUE(x.ready()) << x.log();
        std::map<std::string, std::string> envX = env;
        envX["QT_QPA_PLATFORM"] = "xcb";
        envX["DISPLAY"] = x.display();
        testkit::ChildProcess::Options o;
        o.env = envX;
        o.stdoutFile = home.file("second.out");
        o.stderrFile = home.file("second.err");
        testkit::ChildProcess second({program()}, o);
        return viewertesting::waitAnsweringBoxes(second, {{"DISPLAY", x.display()}}, answered,
                                                 kStartTime, {}, "Return", "kestravon-client");
    }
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
