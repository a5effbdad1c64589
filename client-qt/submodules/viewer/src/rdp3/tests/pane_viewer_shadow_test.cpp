// pane-viewer itself, started as the client starts it (sealed rdp URL, the
// password on its standard input), against freerdp-shadow-cli3 under Xvfb.

#include "rdppeer_support.h"

#include "launchers/paramscipher.h"

#include <memory>

namespace {

constexpr const char *kUser = "kstv";
constexpr const char *kPassword = "Secret-42";

TEST(PaneViewerShadow, SealedRdpUrlConnectsAndEndsWithTheServer)
{
    const auto missing = rdppeer::ShadowDesktop::missingPrograms();
    if (!missing.empty())
        GTEST_SKIP() << "missing " << missing.front();
    testkit::TempDir dir("kstv-rdp3-viewer");
    auto server = std::make_unique<rdppeer::ShadowDesktop>(dir.path());
    rdppeer::ShadowDesktop &desktop = *server;
    ASSERT_TRUE(desktop.start(kUser, kPassword));

    testkit::TempDir home("kstv-rdp3-viewer-home");
    testkit::ChildProcess::Options o;
    o.env = desktop.clientEnvironment();
    o.env["XDG_CONFIG_HOME"] = home.path();
    o.env["QT_QPA_PLATFORM"] = "offscreen";
    o.stdoutFile = home.file("stdout");
    o.stderrFile = home.file("stderr");
    o.stdinFromPipe = true;
    const std::string url = "rdp://127.0.0.1:" + std::to_string(desktop.port())
        + "?server_id=s-1&workplaceName=Desk&/sec=nla&foo=hidden-value";
    const std::string sealed =
        "kstv://viewer?data=" + ParamsCipher::encrypt(QByteArray::fromStdString(url)).toStdString();
    testkit::ChildProcess viewer({KSTV_PANE_VIEWER, "--credentials_username", kUser, sealed}, o);
    viewer.writeStdin(std::string(kPassword) + "\n");
    viewer.closeStdin();

    const std::string log = home.path() + "/Zelto/logs/Kestravon Viewer.log";
    ASSERT_TRUE(testkit::waitUntil([&] { return testkit::readFile(log).find("[FreeRDP] [EntryPoints]") != std::string::npos
                                                && testkit::readFile(log).find("connected to 127.0.0.1, desktop") != std::string::npos; },
                                   std::chrono::seconds(60)))
        << testkit::readFile(log) << testkit::readFile(home.file("stderr"));
    // The server going away ends the session and the viewer.
    server.reset();
    EXPECT_EQ(viewer.wait(std::chrono::seconds(60)), 0) << testkit::readFile(log);
    const std::string text = testkit::readFile(log);
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    EXPECT_EQ(text.find("hidden-value"), std::string::npos);
    EXPECT_NE(text.find("rdp URL items not used: foo"), std::string::npos);
    EXPECT_NE(text.find("/p:*****"), std::string::npos);
}

} // namespace
