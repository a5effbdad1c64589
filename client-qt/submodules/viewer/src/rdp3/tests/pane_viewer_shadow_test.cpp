// pane-viewer itself, started as the client starts it (sealed rdp URL, the
// password on its standard input), against freerdp-shadow-cli3 under Xvfb.

#include "rdppeer_support.h"

#include "core/settings.h"
#include "launchers/paramscipher.h"

#include <QUrl>

#include <memory>

#include <testkit/skip.h>

namespace {

constexpr const char *kUser = "kstv";
constexpr const char *kPassword = "Secret-42";

std::string sealedUrl(const std::string &url)
{
    return "kstv://viewer?data=" + ParamsCipher::encrypt(QByteArray::fromStdString(url)).toStdString();
}

struct Started {
    std::unique_ptr<testkit::ChildProcess> viewer;
    std::string log;
};

Started startViewer(const rdppeer::ShadowDesktop &desktop, const testkit::TempDir &home, const std::string &url,
                    const std::string &stdinPassword)
{
    testkit::ChildProcess::Options o;
    o.env = desktop.clientEnvironment();
    o.env["XDG_CONFIG_HOME"] = home.path();
    o.env["QT_QPA_PLATFORM"] = "offscreen";
    o.stdoutFile = home.file("stdout");
    o.stderrFile = home.file("stderr");
    o.stdinFromPipe = true;
    Started s;
    // With --credentials_username the viewer reads the password from its
    // input; without it, as the client starts it, the user is the URL's.
    std::vector<std::string> argv{KSTV_PANE_VIEWER, sealedUrl(url)};
    if (!stdinPassword.empty())
        argv.insert(argv.begin() + 1, {"--credentials_username", kUser});
    s.viewer = std::make_unique<testkit::ChildProcess>(argv, o);
    if (!stdinPassword.empty())
        s.viewer->writeStdin(stdinPassword + "\n");
    s.viewer->closeStdin();
    s.log = home.path() + "/Zelto/logs/Kestravon Viewer.log";
    return s;
}

bool connected(const std::string &log)
{
    const std::string text = testkit::readFile(log);
    return text.find("[FreeRDP] [EntryPoints]") != std::string::npos
           && text.find("connected to 127.0.0.1, desktop") != std::string::npos;
}

// The password reaches the viewer on its standard input, or as the URL's pwd
// item that the client protects with the server id (the URL's server_id).
TEST(PaneViewerShadow, SealedRdpUrlConnectsAndTellsOfTheServerGoingAway)
{
    const auto missing = rdppeer::ShadowDesktop::missingPrograms();
    if (!missing.empty())
        TESTKIT_SKIP_MISSING_TOOL() << missing.front();
    const std::string serverId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string pwd =
        QUrl::toPercentEncoding(Settings::encryptPassword(QString::fromLatin1(kPassword),
                                                          Settings::serverKeyText(QString::fromStdString(serverId))))
            .toStdString();
    struct Row {
        const char *name;
        std::string query;
        std::string stdinPassword;
    } rows[] = {
        {"password on stdin", "server_id=s-1&workplaceName=Desk&/sec=nla&foo=hidden-value&reconnectionAttempts=0", kPassword},
        {"pwd item", "server_id=" + serverId + "&workplaceName=Desk&/sec=nla&foo=hidden-value&reconnectionAttempts=0&pwd=" + pwd, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        testkit::TempDir dir("kstv-rdp3-viewer");
        auto server = std::make_unique<rdppeer::ShadowDesktop>(dir.path());
        ASSERT_TRUE(server->start(kUser, kPassword));
        testkit::TempDir home("kstv-rdp3-viewer-home");
        Started s = startViewer(*server, home,
                                "rdp://" + std::string(row.stdinPassword.empty() ? "kstv@" : "") + "127.0.0.1:"
                                    + std::to_string(server->port()) + "?" + row.query,
                                row.stdinPassword);
        ASSERT_TRUE(testkit::waitUntil([&] { return connected(s.log); }, std::chrono::seconds(60)))
            << testkit::readFile(s.log) << testkit::readFile(home.file("stderr"));
        // The server going away ends the session (reconnection off): a lost
        // connection, not the user's end, so the user is told in a box. Nobody
        // reads it on this platform; the viewer's exit code once it is read is
        // the exit-code table's (viewer_windows_exitcodes_test).
        server.reset();
        EXPECT_TRUE(testkit::waitUntil(
            [&] {
                return testkit::readFile(s.log).find("Show   MessageBox: The connection to the session was lost and "
                                                     "reconnection is not allowed.")
                       != std::string::npos;
            },
            std::chrono::seconds(60)))
            << testkit::readFile(s.log);
        s.viewer->stop();
        const std::string text = testkit::readFile(s.log);
        EXPECT_EQ(text.find(kPassword), std::string::npos);
        EXPECT_EQ(text.find("hidden-value"), std::string::npos);
        EXPECT_NE(text.find("rdp URL items not used: foo"), std::string::npos);
        EXPECT_NE(text.find("/p:*****"), std::string::npos);
    }
}

// A pwd item that does not open with the URL's server id is not used: with
// no other password the connection fails instead of trying a wrong one.
TEST(PaneViewerShadow, APwdItemOfAnotherServerIsNotUsed)
{
    const auto missing = rdppeer::ShadowDesktop::missingPrograms();
    if (!missing.empty())
        TESTKIT_SKIP_MISSING_TOOL() << missing.front();
    testkit::TempDir dir("kstv-rdp3-viewer");
    rdppeer::ShadowDesktop server(dir.path());
    ASSERT_TRUE(server.start(kUser, kPassword));
    testkit::TempDir home("kstv-rdp3-viewer-home");
    const std::string pwd =
        QUrl::toPercentEncoding(Settings::encryptPassword(QString::fromLatin1(kPassword),
                                                          Settings::serverKeyText(QStringLiteral("other-server"))))
            .toStdString();
    Started s = startViewer(server, home,
                            "rdp://kstv@127.0.0.1:" + std::to_string(server.port()) + "?server_id=s-1&/sec=nla&pwd=" + pwd,
                            "");
    EXPECT_NE(s.viewer->wait(std::chrono::seconds(60)), 0) << testkit::readFile(s.log);
    const std::string text = testkit::readFile(s.log);
    EXPECT_FALSE(connected(s.log)) << text;
    EXPECT_NE(text.find("[FreeRDP] [EntryPoints]"), std::string::npos) << text;
    EXPECT_EQ(text.find(kPassword), std::string::npos);
}

} // namespace
