// The bus service program for a whole test suite: started once, on two free
// loopback ports, with its common application data in a directory of its
// own. Suites that need more (a log, a bus object joined to it) derive and
// call SetUp()/TearDown() of this class first/last.
#ifndef KSTV_BUS_TESTS_BUS_SERVICE_SUPPORT_H
#define KSTV_BUS_TESTS_BUS_SERVICE_SUPPORT_H

#include "bus_peer.h"

#include <testkit/testkit.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace bustest {

class ServiceEnvironment : public ::testing::Environment {
public:
    ServiceEnvironment(std::string program, std::string dirName)
        : m_program(std::move(program)), m_dirName(std::move(dirName))
    {
    }
    void SetUp() override
    {
        dir.reset(new testkit::TempDir(m_dirName));
        pubPort = testkit::freeLoopbackPort();
        subPort = testkit::freeLoopbackPort();
        testkit::ChildProcess::Options options;
        options.env["KSTV_COMMON_APPDATA"] = dir->path();
        options.stdoutFile = dir->file("service.out");
        options.stderrFile = dir->file("service.out");
        service.reset(new testkit::ChildProcess({m_program, "-e", "-p", tcp(pubPort), "-s", tcp(subPort)}, options));
        ASSERT_TRUE(testkit::waitForPort(pubPort, std::chrono::seconds(30)))
            << testkit::readFile(dir->file("service.out"));
    }
    void TearDown() override
    {
        service.reset();
        dir.reset();
    }
    // Whether SetUp() above has failed: a deriving SetUp() stops then.
    static bool failed() { return ::testing::Test::HasFatalFailure(); }

    std::unique_ptr<testkit::TempDir> dir;
    std::unique_ptr<testkit::ChildProcess> service;
    int pubPort = 0;
    int subPort = 0;

private:
    std::string m_program;
    std::string m_dirName;
};

} // namespace bustest

#endif
