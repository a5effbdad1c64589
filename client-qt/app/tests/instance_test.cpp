// kestravon-client as a program: it starts on the offscreen platform and
// under Xvfb, and a second start meets the first one.
#include "brokeremulator.h"
#include "clientprogram_support.h"

#include <gtest/gtest.h>
#include <testkit/testkit.h>
#include <testkit/skip.h>
#include <testkit/sanitizer_reports.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalSocket>

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>

namespace {

TEST_F(ClientProgram, SecondStartRaisesTheFirstAndExits)
{
    testkit::ChildProcess first = start({program(), "--debug"});
    ASSERT_TRUE(logHas("TASK FINISHED")) << logText();
    EXPECT_NE(logText().find("[DEBUG]"), std::string::npos);

    std::vector<std::string> answered;
    EXPECT_EQ(secondStartAnswered(&answered), 0) << testkit::readFile(home.file("second.err"));
    EXPECT_EQ(answered, std::vector<std::string>{"Kestravon Client"});
    EXPECT_TRUE(logHas("Another instance asked to show the main window")) << logText();
    EXPECT_NE(logText().find("Another instance of Kestravon Client is already running."), std::string::npos);
    EXPECT_TRUE(first.running());
    EXPECT_EQ(first.stop(), 0);
}

// The session manager's end (SIGTERM when the user logs out) and the
// terminal's (SIGINT, SIGHUP) quit the client through its quit workflow, as
// the user's Quit does, with its normal code.
struct StopCase {
    const char *name;
    int sig;
};

class ClientStop : public ClientProgram, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ClientStop, QuitsAsOnTheUsersQuit)
{
    const int sig = GetParam().sig;
    testkit::ChildProcess client = start({program()});
    ASSERT_TRUE(logHas("TASK FINISHED")) << logText();
    ASSERT_TRUE(client.signal(sig));
    EXPECT_EQ(client.wait(std::chrono::seconds(60)), 0) << logText() << output();
    const std::string log = logText();
    EXPECT_NE(log.find("Signal " + std::to_string(sig) + " received: quitting"), std::string::npos) << log;
    EXPECT_NE(log.find("Quit workflow finished with"), std::string::npos) << log;
    EXPECT_NE(log.find("Exiting with 0"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Signals, ClientStop,
                         ::testing::Values(StopCase{"SIGTERM", SIGTERM}, StopCase{"SIGINT", SIGINT},
                                           StopCase{"SIGHUP", SIGHUP}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ClientProgram, LaunchUrlBesideARunningInstanceEndsWithoutAWindow)
{
    // The second start opens the launch URL's workplace in the own viewer,
    // then quits without a window of its own. The client looks for its viewer
    // beside itself before PATH, and the build puts the real one beside it:
    // the second start runs from a folder of its own that holds a stub.
    BrokerEmulator::Options broker;
    broker.apiVersion = QStringLiteral("7.0");
    BrokerEmulator emu(broker);
    ASSERT_TRUE(emu.isRunning());
    testkit::TempDir bin("kstv-client-viewer");
    testkit::writeFile(bin.file("pane-viewer"),
                       "#!/bin/sh\n"
                       "if [ \"$1\" = \"--version\" ]; then echo 9.1.0.100; exit 0; fi\n"
                       "cat > /dev/null\n"
                       "for a in \"$@\"; do case \"$a\" in *.kvd) rm -f \"$a\";; esac; done\n"
                       "echo started > \"$(dirname \"$0\")/started\"\n");
    chmod(bin.file("pane-viewer").c_str(), 0755);
    const std::string client = bin.file("kestravon-client");
    testkit::writeFile(client, testkit::readFile(program()));
    chmod(client.c_str(), 0755);

    testkit::ChildProcess first = start({program()});
    ASSERT_TRUE(logHas("TASK FINISHED")) << logText();
    std::string out;
    const std::string url = "daas://127.0.0.1:" + std::to_string(emu.port()) + "/c/" + BrokerEmulator::Ticket + "/"
                            + BrokerEmulator::Scrambler + "?api_versions=7.0";
    const int rc = testkit::runProgram({client, url}, &out, kStartTime, env);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_TRUE(testkit::waitUntil([&] { return testkit::fileExists(bin.file("started")); }, kStartTime))
        << "the viewer was not started";
    const std::string log = logText();
    EXPECT_NE(log.find("ConnectWorkplace(1): STEP FINISHED"), std::string::npos) << log;
    EXPECT_NE(log.find("Launch URL opening finished with 1"), std::string::npos) << log;
    EXPECT_NE(log.find("another instance is running; no window of our own"), std::string::npos) << log;
    EXPECT_EQ(log.find("ShowGui(4): STEP STARTING", log.find("ConnectWorkplace(1)")), std::string::npos) << log;
    for (const char *secret : {BrokerEmulator::Ticket, BrokerEmulator::Scrambler})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " is a secret";
    EXPECT_TRUE(first.running());
}

// A local peer that sends garbage or too much is dropped; the client keeps running.
TEST_F(ClientProgram, GarbageOnTheInstanceSocketIsHarmless)
{
    testkit::ChildProcess first = start({program()});
    ASSERT_TRUE(logHas("TASK FINISHED")) << logText();
    QDir dir(QString::fromStdString(runtime));
    const QStringList sockets = dir.entryList({QStringLiteral("kstv-*.sock")}, QDir::System);
    ASSERT_EQ(sockets.size(), 1) << qPrintable(dir.entryList(QDir::AllEntries).join(QLatin1Char(' ')));
    {
        QLocalSocket peer;
        peer.connectToServer(dir.filePath(sockets.first()));
        ASSERT_TRUE(peer.waitForConnected(3000));
        peer.write(QByteArray("unknown\n") + QByteArray(20000, 'x'));
        peer.waitForBytesWritten(3000);
        peer.waitForDisconnected(3000);
    }
    EXPECT_TRUE(logHas("message too long")) << logText();
    EXPECT_TRUE(logHas("Unknown message from another instance ignored")) << logText();
    std::vector<std::string> answered;
    EXPECT_EQ(secondStartAnswered(&answered), 0) << testkit::readFile(home.file("second.err"));
    EXPECT_EQ(answered.size(), 1u);
    EXPECT_TRUE(logHas("Another instance asked to show the main window"));
    EXPECT_TRUE(first.running());
}

TEST_F(ClientProgram, OneInstanceOffLetsASecondOneRun)
{
    testkit::ChildProcess first = start({program()});
    ASSERT_TRUE(logHas("TASK FINISHED")) << logText();
    testkit::writeFile(home.file("config") + "/Zelto/Kestravon Client.ini", "[Global]\nOneInstance=false\n");
    testkit::ChildProcess second = start({program()});
    // Both keep running: the second one comes up with its own window instead
    // of exiting, and does not talk to the first.
    EXPECT_TRUE(startFinished(second.pid())) << logText() << output();
    EXPECT_TRUE(second.running());
    EXPECT_TRUE(first.running());
    EXPECT_EQ(logText().find("Another instance asked"), std::string::npos);
}

// The INI file and the log live under <config>/Zelto/; a file an older client
// left under <config>/Kestravon/ is moved there on the first start.
TEST_F(ClientProgram, SettingsAndLogUnderTheOrganisationFolder)
{
    const std::string config = home.file("config");
    mkdir(config.c_str(), 0700);
    mkdir((config + "/Kestravon").c_str(), 0700);
    testkit::writeFile(config + "/Kestravon/Kestravon Client.ini", "[Global]\nLanguage=ru\n");
    testkit::ChildProcess client = start({program()});
    ASSERT_TRUE(logHas("TASK FINISHED")) << logText();
    EXPECT_TRUE(testkit::fileExists(config + "/Zelto/logs/Kestravon Client.log"));
    EXPECT_NE(testkit::readFile(config + "/Zelto/Kestravon Client.ini").find("Language=ru"), std::string::npos);
    EXPECT_FALSE(testkit::fileExists(config + "/Kestravon/Kestravon Client.ini"));
    EXPECT_FALSE(testkit::fileExists(config + "/Kestravon/logs"));
    EXPECT_NE(logText().find("Settings moved from"), std::string::npos) << logText();
}

TEST_F(ClientProgram, StaleSocketOfACrashedInstanceIsReplaced)
{
    {
        testkit::ChildProcess first = start({program()});
        ASSERT_TRUE(logHas("TASK FINISHED"));
        first.signal(SIGKILL);
        first.wait();
    }
    testkit::ChildProcess again = start({program()});
    EXPECT_TRUE(startFinished(again.pid())) << logText() << output();
    EXPECT_TRUE(again.running()) << logText();
}

TEST_F(ClientProgram, StartsUnderXvfb)
{
    if (testkit::findProgram("xvfb-run").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "xvfb-run missing";
    env.erase("QT_QPA_PLATFORM");
    env["QT_QPA_PLATFORM"] = "xcb";
    // The authority file in the test's folder: xvfb-run makes no folder of its own
    // that an ended run would leave behind.
    testkit::ChildProcess client =
        start({"xvfb-run", "-a", "-f", home.file("Xauthority"), program(), "https://broker.invalid"});
    EXPECT_TRUE(logHas("ConnectServer(5): STEP FINISHED")) << logText()
                                                                                     << testkit::readFile(home.file("err.txt"));
    EXPECT_TRUE(client.running());
}

// Shown on X, the client loads no OpenGL integration (and no OpenGL driver:
// Mesa's GLX, its rasteriser, LLVM) unless the user's environment names one;
// a user's QT_XCB_GL_INTEGRATION is taken as given. Ended by SIGTERM, it ends
// with 0, and in the sanitizer tree with no sanitizer report (the leak
// checker runs at that end). The test's own choice of no OpenGL is not
// handed down: the program makes its own.
struct GlCase {
    const char *name;
    const char *integration;  // QT_XCB_GL_INTEGRATION of the user; null: not set
    bool glx;                 // the GLX integration is loaded
};

void PrintTo(const GlCase &c, std::ostream *os) { *os << c.name; }

class ClientGl : public ClientProgram, public ::testing::WithParamInterface<GlCase> {};

TEST_P(ClientGl, ShownUnderXvfbLoadsOpenGlOnlyWhenTheUserNamesIt)
{
    const GlCase &c = GetParam();
    for (const char *tool : {"Xvfb", "xdotool"})
        if (testkit::findProgram(tool).empty())
            TESTKIT_SKIP_MISSING_TOOL() << tool << " missing";
    testkit::XServer x = testkit::XServer::xvfb("1024x768x24", home.file("xvfb.log"));
    ASSERT_TRUE(x.ready()) << x.log();
    env["QT_QPA_PLATFORM"] = "xcb";
    env["DISPLAY"] = x.display();
    testkit::ChildProcess::Options o;
    o.env = env;
    if (c.integration)
        o.env["QT_XCB_GL_INTEGRATION"] = c.integration;
    else
        o.unsetEnv.push_back("QT_XCB_GL_INTEGRATION");
    // Sanitizer reports (in the sanitizer tree) go to this test's folder.
    testkit::sendSanitizerReportsTo(o, home.path());
    // The GLX integration brings the system's OpenGL driver, whose own block
    // outlives the driver on some machines (Mesa): the user's choice, not the
    // client's leak.
    if (c.glx)
        o.env["ASAN_OPTIONS"] += ":detect_leaks=0";
    o.stdoutFile = home.file("out.txt");
    o.stderrFile = home.file("err.txt");
    testkit::ChildProcess client({program()}, o);
    ASSERT_TRUE(logHas("TASK FINISHED")) << logText() << output();
    ASSERT_TRUE(testkit::waitUntil([&] { return !viewertesting::shownWindows({{"DISPLAY", x.display()}},
                                                                            "kestravon-client").empty(); },
                                   kStartTime))
        << "no window shown\n" << logText() << output();

    const std::string maps = testkit::readFile("/proc/" + std::to_string(client.pid()) + "/maps");
    ASSERT_FALSE(maps.empty());
    EXPECT_EQ(maps.find("libqxcb-glx-integration") != std::string::npos, c.glx) << maps;
    if (!c.glx) {
        for (const char *gl : {"libGLX_mesa", "libLLVM", "_dri.so"})
            EXPECT_EQ(maps.find(gl), std::string::npos) << gl << " is mapped";
    }

    ASSERT_TRUE(client.signal(SIGTERM));
    EXPECT_EQ(client.wait(std::chrono::seconds(60)), 0) << logText() << output();
    const std::string reported = testkit::sanitizerReports(home.path());
    if (testkit::kAddressSanitizer && !c.glx) {
        EXPECT_NE(reported.find("Processing thread"), std::string::npos) << "the leak checker did not run\n" << reported;
    }
    for (const char *report : {"ERROR: ", "SUMMARY: ", "runtime error"})
        EXPECT_EQ(reported.find(report), std::string::npos) << reported;
}

INSTANTIATE_TEST_SUITE_P(Integrations, ClientGl,
                         ::testing::Values(GlCase{"not_named", nullptr, false}, GlCase{"named_empty", "", false},
                                           GlCase{"none_named", "none", false},
                                           GlCase{"GLX_named", "xcb_glx", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ClientProgram, VersionAndHelp)
{
    std::string out;
    EXPECT_EQ(testkit::runProgram({program(), "--version"}, &out, kStartTime, env), 0);
    EXPECT_NE(out.find("7.0.2.26257"), std::string::npos) << out;
    EXPECT_EQ(testkit::runProgram({program(), "--help"}, &out, kStartTime, env), 0);
    EXPECT_NE(out.find("--timeout"), std::string::npos) << out;
}

} // namespace
