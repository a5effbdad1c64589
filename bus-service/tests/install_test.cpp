// `cmake --install` of the bus component into a prefix: the program and a
// systemd unit that starts the program where it was installed.
#include <gtest/gtest.h>
#include <testkit/testkit.h>

#include <string>

#include <sys/stat.h>

namespace {

TEST(BusInstall, ProgramAndUnitFollowThePrefix)
{
    testkit::TempDir prefix("kstv-install");
    std::string out;
    const int rc = testkit::runProgram({KSTV_CMAKE, "--install", testkit::binaryDir(), "--component", "bus",
                                        "--prefix", prefix.path()},
                                       &out, std::chrono::seconds(90));
    ASSERT_EQ(rc, 0) << out;

    const std::string program = prefix.file("bin/kestravon-qbus");
    struct stat st;
    ASSERT_EQ(stat(program.c_str(), &st), 0) << out;
    EXPECT_TRUE(st.st_mode & S_IXUSR);

    const std::string unit = testkit::readFile(prefix.file("lib/systemd/system/kestravon-qbus.service"));
    ASSERT_FALSE(unit.empty()) << out;
    EXPECT_NE(unit.find("\nExecStart=" + program + "\n"), std::string::npos) << unit;
    EXPECT_EQ(unit.find('@'), std::string::npos) << "every placeholder is filled:\n" << unit;
    EXPECT_NE(unit.find("Type=notify"), std::string::npos) << unit;

    // The installed program runs from there.
    std::string help;
    EXPECT_EQ(testkit::runProgram({program, "-h"}, &help, std::chrono::seconds(20),
                                  {{"KSTV_COMMON_APPDATA", prefix.file("appdata")}}),
              0)
        << help;
    EXPECT_NE(help.find("Kestravon BUS"), std::string::npos) << help;
}

} // namespace
