// pane-viewer shares the X clipboard with an RDP session: the scripted
// server's clipboard reaches the host, and the host's reaches the server.
// The test and the viewer are both clients of one Xvfb display, so the
// test's QClipboard is the host clipboard the viewer sees.

#include "rdp_test_server.h"

#include "launchers/paramscipher.h"

#include <gtest/gtest.h>
#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QClipboard>
#include <QTextCodec>

#include <cstdlib>
#include <memory>

namespace {

using rdptest::Bytes;
using rdptest::RdpTestServer;

constexpr uint32_t CF_UNICODETEXT = 13;
std::string g_display;

std::string sealedUrl(const std::string &url)
{
    return "kstv://viewer?data=" + ParamsCipher::encrypt(QByteArray::fromStdString(url)).toStdString();
}

Bytes utf16z(const QString &text)
{
    QTextEncoder encoder(QTextCodec::codecForName("UTF-16LE"), QTextCodec::IgnoreHeader);
    const QByteArray b = encoder.fromUnicode(text) + QByteArray(2, '\0');
    return Bytes(b.begin(), b.end());
}

TEST(PaneViewerClipboard, SharesTheHostClipboardBothWays)
{
    if (g_display.empty())
        TESTKIT_SKIP_MISSING_TOOL() << "no Xvfb";
    RdpTestServer server;
    ASSERT_TRUE(server.start());
    testkit::TempDir home("kstv-rdp3-clip-home");
    testkit::ChildProcess::Options o;
    o.env = server.clientEnvironment();
    o.env["XDG_CONFIG_HOME"] = home.path();
    o.env["DISPLAY"] = g_display;
    o.env["QT_QPA_PLATFORM"] = "xcb";
    o.stdoutFile = home.file("stdout");
    o.stderrFile = home.file("stderr");
    o.stdinFromPipe = true;
    const std::string url = "rdp://127.0.0.1:" + std::to_string(server.port()) + "?server_id=s-1&/sec=tls";
    testkit::ChildProcess viewer({KSTV_PANE_VIEWER, "--credentials_username", "kstv", sealedUrl(url)}, o);
    viewer.writeStdin("Secret-42\n");
    viewer.closeStdin();
    const std::string log = home.path() + "/Zelto/logs/Kestravon Viewer.log";
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return server.cliprdr().ready(); }, std::chrono::seconds(60)))
        << testkit::readFile(log) << testkit::readFile(home.file("stderr"));

    // Server to host.
    server.cliprdr().setData(CF_UNICODETEXT, utf16z(QStringLiteral("from the server")));
    ASSERT_TRUE(server.cliprdr().sendFormatList({{CF_UNICODETEXT, ""}}));
    EXPECT_TRUE(RdpTestServer::waitUntil(
        [&] { return QApplication::clipboard()->text() == QStringLiteral("from the server"); }))
        << QApplication::clipboard()->text().toStdString() << testkit::readFile(log) << testkit::readFile(home.file("stderr"));

    // Host to server: the viewer announces the new host text and serves it.
    const size_t lists = server.cliprdr().clientFormatLists().size();
    QApplication::clipboard()->setText(QStringLiteral("from the host"));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] {
        const auto all = server.cliprdr().clientFormatLists();
        return all.size() > lists && !all.back().empty() && all.back().front().id == CF_UNICODETEXT;
    })) << testkit::readFile(log);
    ASSERT_TRUE(server.cliprdr().requestData(CF_UNICODETEXT));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !server.cliprdr().dataResponses().empty(); }));
    EXPECT_EQ(server.cliprdr().dataResponses().back().data, utf16z(QStringLiteral("from the host")));
    viewer.stop();
}

} // namespace

int main(int argc, char **argv)
{
    // One X display for the test and the viewer, made before the application.
    testkit::TempDir dir("kstv-rdp3-clip-x");
    testkit::XServer xvfb;
    if (!testkit::findProgram("Xvfb").empty()) {
        xvfb = testkit::XServer::xvfb("1024x768x24", dir.file("xvfb.log"));
        if (xvfb.ready()) {
            g_display = xvfb.display();
            setenv("DISPLAY", g_display.c_str(), 1);
            setenv("QT_QPA_PLATFORM", "xcb", 1);
        }
    }
    // Qt makes its runtime folder in the temporary folder when none is set.
    QTemporaryDir runtime;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    return result;
}
