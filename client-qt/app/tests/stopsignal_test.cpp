// kestravon-client told to end (SIGTERM: the user's session logs out, or a
// kill) in the states a user leaves it in: idle, with a dialog open, and
// while a workplace is being opened. It ends as the user's Quit ends it:
// exit code 0, the opening abandoned in order (its tasks cancelled, the
// programs it ran for itself ended, nothing leaked: the sanitizer tree's
// leak checker makes a leak a non-zero exit), the settings saved.
#include "brokeremulator.h"
#include "clientprogram_support.h"

#include <gtest/gtest.h>
#include <testkit/testkit.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

namespace {

const QString kConnectionInfo = QStringLiteral("/api/client/v7.0/connectionInfo/{anything}");

// Where the client is when the signal comes.
enum class Held {
    Idle,              // the main window, nothing running
    SignInDialog,      // the sign-in dialog asks for the password
    BrokerAnswer,      // the opening waits for the broker's connection record
    ViewerSearch,      // the opening asks the found viewer program for its version
    FatalMessage,      // the opening shows the broker's error, waiting for its OK
    LaunchUrlBroker,   // a launch URL's opening waits for the connection record
};

struct StopCase {
    const char *name;
    Held held;
    bool opening;  // a workplace's opening is under way
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

const StopCase kCases[] = {
    {"idle_main_window", Held::Idle, false},
    {"sign_in_dialog_open", Held::SignInDialog, false},
    {"opening_waits_for_the_broker", Held::BrokerAnswer, true},
    {"opening_asks_the_viewer_its_version", Held::ViewerSearch, true},
    {"opening_shows_the_brokers_error", Held::FatalMessage, true},
    {"launch_url_opening_waits_for_the_broker", Held::LaunchUrlBroker, true},
};

class ClientStopSignal : public ClientProgram, public ::testing::WithParamInterface<StopCase> {
protected:
    std::string settingsFile() const { return home.file("config") + "/Zelto/Kestravon Client.ini"; }
    /** True once a line of the task class @p task in the log holds @p text. */
    bool taskLogged(const std::string &task, const std::string &text) const
    {
        const std::string log = logText();
        const std::string who = task + "(";
        for (size_t at = log.find(who); at != std::string::npos; at = log.find(who, at + 1)) {
            const std::string line = log.substr(at, log.find('\n', at) - at);
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
};

TEST_P(ClientStopSignal, EndsAsOnTheUsersQuit)
{
    const StopCase &c = GetParam();
    BrokerEmulator::Options bo;
    bo.apiVersion = QStringLiteral("7.0");
    BrokerEmulator emu(bo);
    ASSERT_TRUE(emu.isRunning());
    const std::string broker = emu.baseUrl().toStdString();
    // The emulator speaks plain HTTP; the user has turned the warning off.
    mkdir((home.file("config")).c_str(), 0700);
    mkdir((home.file("config") + "/Zelto").c_str(), 0700);
    ASSERT_TRUE(testkit::writeFile(settingsFile(), "[Global]\nNotSecureWarning=false\n"));

    // The program runs from a folder of its own, beside a stand-in viewer.
    // Where the folder holds "version.hold", the viewer tells its version
    // only once the test lets it (never, here): the opening's search for its
    // viewer stays under way.
    testkit::TempDir bin("kstv-client-stop");
    const std::string asked = bin.file("version.pid");
    const std::string gate = bin.file("version.gate");
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    testkit::writeFile(bin.file("pane-viewer"),
                       "#!/bin/sh\n"
                       "if [ \"$1\" = \"--version\" ]; then\n"
                       "  if [ -e \"" + bin.file("version.hold") + "\" ]; then\n"
                       "    echo $$ > \"" + asked + ".tmp\"; mv \"" + asked + ".tmp\" \"" + asked + "\"\n"
                       "    read v < \"" + gate + "\"\n"
                       "  fi\n"
                       "  echo 9.1.0.100; exit 0\n"
                       "fi\n"
                       "cat > /dev/null\n");
    chmod(bin.file("pane-viewer").c_str(), 0755);
    const std::string copy = bin.file("kestravon-client");
    testkit::writeFile(copy, testkit::readFile(program()));
    chmod(copy.c_str(), 0755);

    const std::vector<std::string> openWorkplace = {copy, "--server", broker, "--auth", "local", "--login", "alice",
                                                    "--workplace", "Office desktop", "--protocol", "SPICE"};
    std::vector<std::string> argv;
    std::function<bool()> held;
    switch (c.held) {
    case Held::Idle:
        argv = {copy};
        held = [&] { return false; };
        break;
    case Held::SignInDialog:
        argv = {copy, "--server", broker, "--login", "alice"};
        held = [&] { return taskLogged("TaskServerConnect", "ShowServerConnectionDialog(5): STEP STARTING"); };
        break;
    case Held::BrokerAnswer:
        ASSERT_TRUE(emu.hold(QStringLiteral("GET"), kConnectionInfo));
        env["KSTV_PASSWORD"] = "alice-pw";
        argv = openWorkplace;
        held = [&] { return taskLogged("TaskRequestConnectionInfo", "Request(0): Request ID"); };
        break;
    case Held::ViewerSearch:
        ASSERT_TRUE(testkit::writeFile(bin.file("version.hold"), ""));
        env["KSTV_PASSWORD"] = "alice-pw";
        argv = openWorkplace;
        held = [&] { return testkit::fileExists(asked); };
        break;
    case Held::FatalMessage:
        ASSERT_TRUE(emu.applyScenario(QStringLiteral("connection-json-500")));
        env["KSTV_PASSWORD"] = "alice-pw";
        argv = openWorkplace;
        held = [&] { return taskLogged("TaskWorkplaceConnect", "Fatal: Broker failure")
                            && logText().find("MessageBox show:") != std::string::npos; };
        break;
    case Held::LaunchUrlBroker:
        ASSERT_TRUE(emu.hold(QStringLiteral("GET"), kConnectionInfo));
        argv = {copy, "daas://127.0.0.1:" + std::to_string(emu.port()) + "/c/" + BrokerEmulator::Ticket + "/"
                          + BrokerEmulator::Scrambler + "?api_versions=7.0"};
        held = [&] { return taskLogged("TaskRequestConnectionInfo", "Request(0): Request ID"); };
        break;
    }

    testkit::ChildProcess client = start(argv);
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(startFinished(client.pid())) << logText() << output();
    if (c.held != Held::Idle) {
        ASSERT_TRUE(testkit::waitUntil(held, kStartTime)) << "never reached the held state\n" << logText() << output();
    }

    ASSERT_TRUE(client.signal(SIGTERM));
    // The sanitizer tree checks the whole process for leaks at its exit: a
    // minute on a machine the whole suite loads.
    EXPECT_EQ(client.wait(std::chrono::seconds(120)), 0) << logText() << output();
    const std::string log = logText();
    EXPECT_NE(log.find("Signal 15 received: quitting"), std::string::npos) << log;
    EXPECT_NE(log.find("Quit workflow finished with 1"), std::string::npos) << log;
    EXPECT_NE(log.find("Exiting with 0"), std::string::npos) << log;
    if (c.opening) {
        // Abandoned as on its Cancel, before its dialogs close with the windows.
        EXPECT_TRUE(taskLogged("TaskWorkplaceConnect", "Abandoned: the client is quitting")) << log;
        EXPECT_TRUE(taskLogged("TaskWorkplaceConnect", "TASK FINISHED Cancelled(101)")) << log;
        EXPECT_FALSE(taskLogged("TaskWorkplaceConnect", "STARTED [PID:")) << "a viewer was started\n" << log;
    }
    if (c.held == Held::ViewerSearch) {
        // The version query is the client's own: it ends with the client.
        const pid_t query = pid_t(std::stol(testkit::readFile(asked)));
        EXPECT_FALSE(testkit::processRunning(query)) << "the viewer's version query outlived the client";
    }
    // The main window's place is saved as on every quit.
    EXPECT_NE(testkit::readFile(settingsFile()).find("Geometry="), std::string::npos)
        << testkit::readFile(settingsFile());
}

INSTANTIATE_TEST_SUITE_P(States, ClientStopSignal, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
