// The generated FreeRDP 3 command line against a real RDP server: xfreerdp3
// under Xvfb connects to freerdp-shadow-cli3 with the password passed on
// its standard input and the server certificate checked against a test CA.
#include "launchertesting_support.h"
#include "launchers/remoteviewerfreerdp.h"

#include <QProcess>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>

using namespace launchertesting;

namespace {

const char *const kPassword = "Pa55 w0rd";

bool run(const std::vector<std::string> &argv)
{
    std::string out;
    return testkit::runProgram(argv, &out) == 0;
}

// "user:::NT:::" (user, empty domain, no LM hash) with the NT hash (MD4 of the UTF-16LE password).
std::string samLine(const std::string &user, const std::string &password)
{
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    std::string utf16;
    for (char c : password) {
        utf16.push_back(c);
        utf16.push_back('\0');
    }
    unsigned char digest[16];
    unsigned int len = 0;
    EVP_MD *md4 = EVP_MD_fetch(nullptr, "MD4", nullptr);
    if (!md4 || !EVP_Digest(utf16.data(), utf16.size(), digest, &len, md4, nullptr))
        return std::string();
    EVP_MD_free(md4);
    static const char *hex = "0123456789abcdef";
    std::string nt;
    for (unsigned i = 0; i < len; ++i) {
        nt.push_back(hex[digest[i] >> 4]);
        nt.push_back(hex[digest[i] & 15]);
    }
    return user + ":::" + nt + ":::\n";
}

class ShadowServer : public LauncherTest
{
protected:
    void SetUp() override
    {
        LauncherTest::SetUp();
        for (const char *program : {"Xvfb", "xfreerdp3", "freerdp-shadow-cli3", "openssl"})
            ASSERT_FALSE(testkit::findProgram(program).empty()) << program << " is missing (scripts/setup.sh)";
        const std::string d = m_dir.path();
        // A test CA and the server's certificate for localhost and 127.0.0.1.
        ASSERT_TRUE(testkit::writeFile(d + "/ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                                       "extendedKeyUsage=serverAuth\n"
                                                       "keyUsage=critical,digitalSignature,keyEncipherment\n"));
        ASSERT_TRUE(run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out",
                         d + "/ca.pem", "-days", "2", "-subj", "/CN=Kestravon Test CA", "-addext",
                         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}));
        ASSERT_TRUE(run({"mkdir", "-p", d + "/server/freerdp/shadow", d + "/client"}));
        ASSERT_TRUE(run({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout",
                         d + "/server/freerdp/shadow/shadow.key", "-out", d + "/shadow.csr", "-subj", "/CN=localhost"}));
        ASSERT_TRUE(run({"openssl", "x509", "-req", "-in", d + "/shadow.csr", "-CA", d + "/ca.pem", "-CAkey",
                         d + "/ca.key", "-CAcreateserial", "-out", d + "/server/freerdp/shadow/shadow.crt", "-days",
                         "2", "-extfile", d + "/ext.cnf"}));
        const std::string sam = samLine("alice", kPassword);
        ASSERT_FALSE(sam.empty());
        ASSERT_TRUE(testkit::writeFile(d + "/sam", sam));
        // No Kerberos realm answers: the client's negotiation falls back to NTLM at once.
        ASSERT_TRUE(testkit::writeFile(d + "/krb5.conf", "[libdefaults]\n default_realm = KSTV.INVALID\n"
                                                         " dns_lookup_kdc = false\n dns_lookup_realm = false\n"
                                                         "[realms]\n KSTV.INVALID = {\n  kdc = 127.0.0.1:1\n }\n"));

        // A display for the shadowed desktop and the client's window.
        testkit::ChildProcess::Options xo;
        xo.stdoutFile = d + "/display";
        xo.stderrFile = d + "/xvfb.log";
        m_xvfb = testkit::ChildProcess({"Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"}, xo);
        ASSERT_TRUE(testkit::waitUntil([&] { return testkit::readFile(d + "/display").find('\n') != std::string::npos; },
                                       std::chrono::seconds(30)));
        std::string display = testkit::readFile(d + "/display");
        display.erase(display.find('\n'));
        m_display = ":" + display;

        m_port = testkit::freeLoopbackPort();
        testkit::ChildProcess::Options so;
        so.env = {{"HOME", d + "/server"}, {"XDG_CONFIG_HOME", d + "/server"}, {"DISPLAY", m_display}};
        so.stdoutFile = d + "/shadow.log";
        so.stderrFile = d + "/shadow.log";
        m_shadow = testkit::ChildProcess({"freerdp-shadow-cli3", "/port:" + std::to_string(m_port),
                                          "/bind-address:127.0.0.1", "/sam-file:" + d + "/sam"},
                                         so);
        ASSERT_TRUE(testkit::waitForPort(m_port, std::chrono::seconds(60))) << testkit::readFile(d + "/shadow.log");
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
        o.env = {{"HOME", m_dir.path() + "/client"}, {"XDG_CONFIG_HOME", m_dir.path() + "/client"},
                 {"DISPLAY", m_display}, {"KRB5_CONFIG", m_dir.path() + "/krb5.conf"}};
        if (trustCa)
            o.env["SSL_CERT_FILE"] = m_dir.path() + "/ca.pem";
        o.stdoutFile = log;
        o.stderrFile = log;
        o.stdinFromPipe = true;
        testkit::ChildProcess client(argv, o);
        client.writeStdin(v.standardInput.toStdString());
        client.closeStdin();
        return client;
    }

    testkit::TempDir m_dir{"kstv-freerdp-peer"};
    testkit::ChildProcess m_xvfb;
    testkit::ChildProcess m_shadow;
    std::string m_display;
    int m_port = 0;
};

// The client's graphics are set up only after the connection was made and
// the user authenticated.
const char *const kConnected = "gdi_init_ex";

} // namespace

TEST_F(ShadowServer, GeneratedArgumentsConnectWithTheCertificateChecked)
{
    std::unique_ptr<RemoteViewerFreeRDP> v = launcher(QString::fromLatin1(kPassword));
    ASSERT_TRUE(v->prepare());
    ASSERT_TRUE(v->freeRdp3);
    ASSERT_TRUE(v->arguments.contains(QStringLiteral("/cert:deny")));
    ASSERT_TRUE(v->arguments.contains(QStringLiteral("/from-stdin:force")));
    ASSERT_FALSE(v->arguments.join(' ').contains(QString::fromLatin1(kPassword)));

    const std::string log = m_dir.path() + "/client.log";
    testkit::ChildProcess client = startClient(*v, log, true);
    const bool connected = testkit::waitUntil(
        [&] { return testkit::readFile(log).find(kConnected) != std::string::npos || !client.running(); },
        std::chrono::seconds(60));
    EXPECT_TRUE(connected);
    EXPECT_NE(testkit::readFile(log).find(kConnected), std::string::npos) << testkit::readFile(log);
    EXPECT_TRUE(client.running()) << testkit::readFile(log);
}

TEST_F(ShadowServer, UntrustedCertificateOrWrongPasswordDoNotConnect)
{
    {
        std::unique_ptr<RemoteViewerFreeRDP> v = launcher(QString::fromLatin1(kPassword));
        ASSERT_TRUE(v->prepare());
        const std::string log = m_dir.path() + "/untrusted.log";
        testkit::ChildProcess client = startClient(*v, log, false);
        EXPECT_NE(client.wait(std::chrono::seconds(60)), -1) << "the client did not give up";
        EXPECT_EQ(testkit::readFile(log).find(kConnected), std::string::npos) << testkit::readFile(log);
        EXPECT_NE(testkit::readFile(log).find("certificate not trusted"), std::string::npos) << testkit::readFile(log);
    }
    {
        std::unique_ptr<RemoteViewerFreeRDP> v = launcher(QStringLiteral("wrong"));
        ASSERT_TRUE(v->prepare());
        const std::string log = m_dir.path() + "/wrong.log";
        testkit::ChildProcess client = startClient(*v, log, true);
        EXPECT_NE(client.wait(std::chrono::seconds(60)), -1) << "the client did not give up";
        EXPECT_EQ(testkit::readFile(log).find(kConnected), std::string::npos) << testkit::readFile(log);
    }
}
