// `cmake --install` of the client component: pane-viewer lands beside
// kestravon-client and runs from there with the libraries of the prefix.
#include <gtest/gtest.h>
#include <testkit/testkit.h>

#include <string>

#include <sys/stat.h>

TEST(ViewerInstall, BesideTheClient)
{
    testkit::TempDir prefix("kstv-viewer-install");
    std::string out;
    const int rc = testkit::runProgram({KSTV_CMAKE, "--install", testkit::binaryDir(), "--component", "client",
                                        "--prefix", prefix.path()},
                                       &out, std::chrono::seconds(120));
    ASSERT_EQ(rc, 0) << out;
    struct stat st;
    for (const char *program : {"bin/kestravon-client", "bin/pane-viewer"}) {
        ASSERT_EQ(stat(prefix.file(program).c_str(), &st), 0) << program << "\n" << out;
        EXPECT_TRUE(st.st_mode & S_IXUSR) << program;
    }
    std::string version;
    EXPECT_EQ(testkit::runProgram({prefix.file("bin/pane-viewer"), "--version"}, &version, std::chrono::seconds(20),
                                  {{"LD_LIBRARY_PATH", ""}}),
              0)
        << version;
    EXPECT_EQ(version, "7.0.2.26257\n");
}
