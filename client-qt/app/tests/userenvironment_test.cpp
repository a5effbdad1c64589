// The programs kestravon-client starts, as they meet its environment: the
// client draws without OpenGL, but the user's browser (opened for web
// sign-in) gets the user's own environment, whatever the client chose for
// itself, while the suite's viewer it starts gets the client's choice.
#include "brokeremulator.h"
#include "clientprogram_support.h"
#include "viewer_desktop_support.h"

#include <gtest/gtest.h>
#include <testkit/skip.h>
#include <testkit/testkit.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace {

struct UserGlCase {
    const char *name;
    const char *user;        // the user's QT_XCB_GL_INTEGRATION; null: not set
    const char *suiteGets;   // what the suite's viewer is started with
};

void PrintTo(const UserGlCase &c, std::ostream *os) { *os << c.name; }

const UserGlCase kUserGlCases[] = {
    {"not_set", nullptr, "none"},
    {"set_empty", "", "none"},
    {"named_by_the_user", "xcb_glx", "xcb_glx"},
};

// The value of QT_XCB_GL_INTEGRATION in an environment as `env` prints it;
// "(not set)" when absent.
std::string glIntegrationIn(const std::string &envText)
{
    const std::string key = "QT_XCB_GL_INTEGRATION=";
    for (size_t at = 0; at < envText.size();) {
        const size_t end = envText.find('\n', at);
        const std::string line = envText.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.compare(0, key.size(), key) == 0)
            return line.substr(key.size());
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return "(not set)";
}

class ClientUserEnvironment : public ClientProgram, public ::testing::WithParamInterface<UserGlCase> {
protected:
    void SetUp() override
    {
        ClientProgram::SetUp();
        if (HasFatalFailure())
            return;
        const UserGlCase &c = GetParam();
        if (c.user)
            userEnv["QT_XCB_GL_INTEGRATION"] = c.user;
        else
            unset.push_back("QT_XCB_GL_INTEGRATION");
    }
    testkit::ChildProcess startClient(const std::vector<std::string> &argv)
    {
        testkit::ChildProcess::Options o;
        o.env = env;
        for (const auto &v : userEnv)
            o.env[v.first] = v.second;
        o.unsetEnv = unset;
        // The GLX integration brings the system's OpenGL driver, whose own
        // block outlives the driver on some machines (Mesa): the user's
        // choice, not the client's leak.
        if (GetParam().user && std::string(GetParam().user) == "xcb_glx")
            o.env["ASAN_OPTIONS"] = std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "")
                                    + ":detect_leaks=0";
        o.stdoutFile = home.file("out.txt");
        o.stderrFile = home.file("err.txt");
        return testkit::ChildProcess(argv, o);
    }

    std::map<std::string, std::string> userEnv;
    std::vector<std::string> unset;
};

// Web sign-in in the system browser: the client shown on X opens the
// broker's sign-in page through the desktop's URL opener, here a stand-in
// xdg-open first on PATH that records the environment it was started with.
TEST_P(ClientUserEnvironment, TheBrowserOfWebSignInGetsTheUsersOwnEnvironment)
{
    const UserGlCase &c = GetParam();
    for (const char *tool : {"Xvfb", "openbox", "xdotool"})
        if (testkit::findProgram(tool).empty())
            TESTKIT_SKIP_MISSING_TOOL() << tool << " is not installed";
    viewerdesktop::Desktop desktop(true);
    ASSERT_TRUE(desktop.ready()) << desktop.log();
    testkit::TempDir bin("kstv-client-opener");
    const std::string recorded = bin.file("opener.env");
    testkit::writeFile(bin.file("xdg-open"), "#!/bin/sh\n"
                                             "env > \"" + recorded + ".tmp\"\n"
                                             "mv \"" + recorded + ".tmp\" \"" + recorded + "\"\n");
    chmod(bin.file("xdg-open").c_str(), 0755);

    BrokerEmulator::Options bo;
    bo.apiVersion = QStringLiteral("7.0");
    BrokerEmulator emu(bo);
    ASSERT_TRUE(emu.isRunning());
    ASSERT_TRUE(emu.applyScenario(QStringLiteral("web-signin")));
    const std::string broker = emu.baseUrl().toStdString();

    env["QT_QPA_PLATFORM"] = "xcb";
    env["DISPLAY"] = desktop.name();
    env["PATH"] = bin.path() + ":" + std::getenv("PATH");
    testkit::ChildProcess client = startClient({program(), "--server", broker, "--auth", "web"});
    ASSERT_TRUE(client.started());
    // "Your connection is not secure (http)." under the broker's address: Yes.
    ASSERT_TRUE(viewerdesktop::answerQuestion(desktop, broker, std::string(), false, [&] {
        return logText().find("Open external URL") != std::string::npos;
    }, kStartTime)) << "the sign-in page was not opened\n" << logText() << output();
    ASSERT_TRUE(testkit::waitUntil([&] { return testkit::fileExists(recorded); }, kStartTime))
        << "the URL opener was not started\n" << logText() << output();
    const std::string seen = testkit::readFile(recorded);
    EXPECT_EQ(glIntegrationIn(seen), c.user ? c.user : "(not set)") << seen;
    EXPECT_NE(seen.find("DISPLAY=" + desktop.name()), std::string::npos) << seen;
    EXPECT_EQ(client.stop(), 0) << logText() << output();
}

// A workplace opened from a launch URL: the client starts the suite's viewer
// (a stand-in beside the client that records its environment) with the
// client's own choice named.
TEST_P(ClientUserEnvironment, TheSuitesViewerGetsTheClientsChoice)
{
    const UserGlCase &c = GetParam();
    BrokerEmulator::Options bo;
    bo.apiVersion = QStringLiteral("7.0");
    BrokerEmulator emu(bo);
    ASSERT_TRUE(emu.isRunning());
    // The client looks for its viewer beside itself: it runs from a folder
    // of its own that holds the stand-in.
    testkit::TempDir bin("kstv-client-viewer");
    const std::string recorded = bin.file("viewer.env");
    testkit::writeFile(bin.file("pane-viewer"),
                       "#!/bin/sh\n"
                       "if [ \"$1\" = \"--version\" ]; then echo 9.1.0.100; exit 0; fi\n"
                       "cat > /dev/null\n"
                       "for a in \"$@\"; do case \"$a\" in *.kvd) rm -f \"$a\";; esac; done\n"
                       "env > \"" + recorded + ".tmp\"\n"
                       "mv \"" + recorded + ".tmp\" \"" + recorded + "\"\n");
    chmod(bin.file("pane-viewer").c_str(), 0755);
    const std::string copy = bin.file("kestravon-client");
    testkit::writeFile(copy, testkit::readFile(program()));
    chmod(copy.c_str(), 0755);

    const std::string url = "daas://127.0.0.1:" + std::to_string(emu.port()) + "/c/" + BrokerEmulator::Ticket + "/"
                            + BrokerEmulator::Scrambler + "?api_versions=7.0";
    testkit::ChildProcess client = startClient({copy, url});
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(testkit::waitUntil([&] { return testkit::fileExists(recorded); }, kStartTime))
        << "the viewer was not started\n" << logText() << output();
    const std::string seen = testkit::readFile(recorded);
    EXPECT_EQ(glIntegrationIn(seen), c.suiteGets) << seen;
    ASSERT_TRUE(startFinished(client.pid())) << logText() << output();
    // Stopped once the workplace's opening has ended (its viewer has gone at
    // once): a stop that crosses the opening is another case.
    ASSERT_TRUE(testkit::waitUntil(
        [&] {
            const std::string log = logText();
            for (size_t at = log.find("TaskWorkplaceConnect("); at != std::string::npos;
                 at = log.find("TaskWorkplaceConnect(", at + 1)) {
                const std::string line = log.substr(at, log.find('\n', at) - at);
                if (line.find("TASK FINISHED") != std::string::npos)
                    return true;
            }
            return false;
        },
        kStartTime))
        << logText() << output();
    EXPECT_EQ(client.stop(), 0) << logText() << output();
}

INSTANTIATE_TEST_SUITE_P(UsersChoice, ClientUserEnvironment, ::testing::ValuesIn(kUserGlCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
