// The generated FreeRDP 3 command line against a real RDP server: xfreerdp3
// under Xvfb connects to freerdp-shadow-cli3 with the password passed on
// its standard input and the server certificate checked against a test CA.
#include "launchertesting_support.h"
#include "launchers/remoteviewerfreerdp.h"
#include "rdppeer_support.h"

#include <QProcess>

#include <memory>

using namespace launchertesting;

namespace {

const char *const kPassword = "Pa55 w0rd";

class ShadowServer : public LauncherTest
{
protected:
    void SetUp() override
    {
        LauncherTest::SetUp();
        for (const std::string &program : rdppeer::ShadowDesktop::missingPrograms())
            FAIL() << program << " is missing (scripts/setup.sh)";
        ASSERT_TRUE(m_desktop.start("alice", kPassword));
        m_port = m_desktop.port();
    }

    std::unique_ptr<RemoteViewerFreeRDP> launcher(const QString &password)
    {
        KestravonRestApi_4_0_0_connectionInfo info;
        info.host = QStringLiteral("127.0.0.1");
        info.port = QString::number(m_port);
        info.transport = QStringLiteral("RDPTransport");
        info.transportParams.username = QStringLiteral("alice");
        info.transportParams.password = password;
        info.transportParams.redirectAudio = false;
        QList<RemoteViewerFreeRDP *> list = RemoteViewerFreeRDP::createCandidates(info, QStringLiteral("4.0"));
        std::unique_ptr<RemoteViewerFreeRDP> v(list.value(0));
        v->executablePath = QString::fromStdString(testkit::findProgram("xfreerdp3"));
        std::string version;
        testkit::runProgram({v->executablePath.toStdString(), "--version"}, &version);
        v->versionText = QString::fromStdString(version).section(QLatin1Char('\n'), 0, 0);
        v->connectionHost = QStringLiteral("localhost");
        return v;
    }

    /** Starts the prepared client; its output goes to @p log. */
    testkit::ChildProcess startClient(const RemoteViewerFreeRDP &v, const std::string &log, bool trustCa)
    {
        // Unbuffered output, so that the log shows the progress as it happens.
        std::vector<std::string> argv{"stdbuf", "-o0", "-e0", v.executablePath.toStdString()};
        for (const QString &a : v.arguments)
            argv.push_back(a.toStdString());
        testkit::ChildProcess::Options o;
        o.env = m_desktop.clientEnvironment(trustCa);
        o.stdoutFile = log;
        o.stderrFile = log;
        o.stdinFromPipe = true;
        testkit::ChildProcess client(argv, o);
        client.writeStdin(v.standardInput.toStdString());
        client.closeStdin();
        return client;
    }

    testkit::TempDir m_dir{"kstv-freerdp-peer"};
    rdppeer::ShadowDesktop m_desktop{m_dir.path()};
    int m_port = 0;
};

using rdppeer::kConnected;

} // namespace

TEST_F(ShadowServer, GeneratedArgumentsConnectWithTheCertificateChecked)
{
    std::unique_ptr<RemoteViewerFreeRDP> v = launcher(QString::fromLatin1(kPassword));
    ASSERT_TRUE(prepare(*v));
    ASSERT_TRUE(v->freeRdp3);
    ASSERT_TRUE(v->arguments.contains(QStringLiteral("/cert:deny")));
    ASSERT_TRUE(v->arguments.contains(QStringLiteral("/from-stdin:force")));
    ASSERT_FALSE(v->arguments.join(' ').contains(QString::fromLatin1(kPassword)));

    const std::string log = m_dir.path() + "/client.log";
    testkit::ChildProcess client = startClient(*v, log, true);
    const bool connected = testkit::waitUntil(
        [&] { return testkit::readFile(log).find(kConnected) != std::string::npos || !client.running(); },
        std::chrono::seconds(120));
    EXPECT_TRUE(connected);
    EXPECT_NE(testkit::readFile(log).find(kConnected), std::string::npos) << testkit::readFile(log);
    EXPECT_TRUE(client.running()) << testkit::readFile(log);
}

TEST_F(ShadowServer, UntrustedCertificateOrWrongPasswordDoNotConnect)
{
    {
        std::unique_ptr<RemoteViewerFreeRDP> v = launcher(QString::fromLatin1(kPassword));
        ASSERT_TRUE(prepare(*v));
        const std::string log = m_dir.path() + "/untrusted.log";
        testkit::ChildProcess client = startClient(*v, log, false);
        EXPECT_NE(client.wait(std::chrono::seconds(120)), -1) << "the client did not give up";
        EXPECT_EQ(testkit::readFile(log).find(kConnected), std::string::npos) << testkit::readFile(log);
        EXPECT_NE(testkit::readFile(log).find("certificate not trusted"), std::string::npos) << testkit::readFile(log);
    }
    {
        std::unique_ptr<RemoteViewerFreeRDP> v = launcher(QStringLiteral("wrong"));
        ASSERT_TRUE(prepare(*v));
        const std::string log = m_dir.path() + "/wrong.log";
        testkit::ChildProcess client = startClient(*v, log, true);
        EXPECT_NE(client.wait(std::chrono::seconds(120)), -1) << "the client did not give up";
        EXPECT_EQ(testkit::readFile(log).find(kConnected), std::string::npos) << testkit::readFile(log);
    }
}
