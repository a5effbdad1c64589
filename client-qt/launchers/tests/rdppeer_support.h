// A real RDP server for the tests: freerdp-shadow-cli3 on a display of its
// own (Xvfb), with a certificate issued by a test CA for localhost and
// 127.0.0.1 and one user in a SAM file. The client side needs the CA
// (SSL_CERT_FILE), the display and a Kerberos configuration that fails at
// once, so that the negotiation falls back to NTLM.
#ifndef KSTV_LAUNCHERS_TESTS_RDPPEER_SUPPORT_H
#define KSTV_LAUNCHERS_TESTS_RDPPEER_SUPPORT_H

#include <gtest/gtest.h>
#include <testkit/testkit.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <vector>

namespace rdppeer {

inline bool run(const std::vector<std::string> &argv)
{
    std::string out;
    return testkit::runProgram(argv, &out) == 0;
}

// "user:::NT:::" (user, empty domain, no LM hash) with the NT hash (MD4 of the UTF-16LE password).
inline std::string samLine(const std::string &user, const std::string &password)
{
    // MD4 is in the legacy provider; both stay loaded, held here, for the
    // life of the process (a handle dropped leaves the provider behind).
    static OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(nullptr, "default");
    (void)legacy;
    (void)deflt;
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

// The client's graphics are set up only after the connection was made and
// the user authenticated: xfreerdp3 logs this then.
constexpr const char *kConnected = "gdi_init_ex";

class ShadowDesktop {
public:
    explicit ShadowDesktop(const std::string &dir) : m_dir(dir) {}

    static std::vector<std::string> missingPrograms()
    {
        std::vector<std::string> missing;
        for (const char *program : {"Xvfb", "xfreerdp3", "freerdp-shadow-cli3", "openssl"})
            if (testkit::findProgram(program).empty())
                missing.push_back(program);
        return missing;
    }

    /** Makes the certificates and accounts, then the display and the server listening on port(). */
    ::testing::AssertionResult start(const std::string &user, const std::string &password)
    {
        const std::string &d = m_dir;
        // FreeRDP matches the names it connects to only against the
        // certificate's DNS names, so the loopback address is one of those too.
        if (!testkit::writeFile(d + "/ext.cnf", "subjectAltName=DNS:localhost,DNS:127.0.0.1,IP:127.0.0.1\n"
                                                "extendedKeyUsage=serverAuth\n"
                                                "keyUsage=critical,digitalSignature,keyEncipherment\n"))
            return ::testing::AssertionFailure() << "ext.cnf";
        if (!run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out",
                  d + "/ca.pem", "-days", "2", "-subj", "/CN=Kestravon Test CA", "-addext",
                  "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"})
            || !run({"mkdir", "-p", d + "/server/freerdp/shadow", d + "/client"})
            || !run({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout",
                     d + "/server/freerdp/shadow/shadow.key", "-out", d + "/shadow.csr", "-subj", "/CN=localhost"})
            || !run({"openssl", "x509", "-req", "-in", d + "/shadow.csr", "-CA", d + "/ca.pem", "-CAkey",
                     d + "/ca.key", "-CAcreateserial", "-out", d + "/server/freerdp/shadow/shadow.crt", "-days", "2",
                     "-extfile", d + "/ext.cnf"}))
            return ::testing::AssertionFailure() << "certificates";
        const std::string sam = samLine(user, password);
        if (sam.empty() || !testkit::writeFile(d + "/sam", sam))
            return ::testing::AssertionFailure() << "SAM file";
        // No Kerberos realm answers: the client's negotiation falls back to NTLM at once.
        if (!testkit::writeFile(krb5Conf(), "[libdefaults]\n default_realm = KSTV.INVALID\n"
                                            " dns_lookup_kdc = false\n dns_lookup_realm = false\n"
                                            "[realms]\n KSTV.INVALID = {\n  kdc = 127.0.0.1:1\n }\n"))
            return ::testing::AssertionFailure() << "krb5.conf";

        // Another X server starting at the same moment may take the display
        // that was offered: then both start again.
        m_attempts.clear();
        for (int attempt = 0; attempt < 3; ++attempt)
            if (startDisplayAndServer(attempt))
                return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "server did not listen:" << m_attempts;
    }

    int port() const { return m_port; }
    const std::string &display() const { return m_display; }
    std::string caFile() const { return m_dir + "/ca.pem"; }
    std::string krb5Conf() const { return m_dir + "/krb5.conf"; }
    std::string log() const { return m_dir + "/shadow.log"; }
    /** The client's home, configuration and trust: what xfreerdp3 needs in its environment. */
    std::map<std::string, std::string> clientEnvironment(bool trustCa = true) const
    {
        std::map<std::string, std::string> env{{"HOME", m_dir + "/client"},
                                               {"XDG_CONFIG_HOME", m_dir + "/client"},
                                               {"DISPLAY", m_display},
                                               {"KRB5_CONFIG", krb5Conf()}};
        if (trustCa)
            env["SSL_CERT_FILE"] = caFile();
        return env;
    }
    bool running() { return m_shadow.running() && m_xvfb.running(); }
    /** Kills the RDP server at once (its display stays), as a network loss would end it. */
    void killServer() { m_shadow.signal(SIGKILL), m_shadow.wait(); }
    /** Starts the RDP server again on the same port and display. */
    bool restartServer()
    {
        m_shadow = testkit::ChildProcess();
        return startServer();
    }
    /** The server's certificate now, as its file. */
    std::string certificateFile() const { return m_dir + "/server/freerdp/shadow/shadow.crt"; }
    /** Gives the server a new key and certificate (same name, same CA) and starts it again on the same port. */
    bool rekey()
    {
        killServer();
        const std::string &d = m_dir;
        return run({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    d + "/server/freerdp/shadow/shadow.key", "-out", d + "/shadow.csr", "-subj", "/CN=localhost"})
               && run({"openssl", "x509", "-req", "-in", d + "/shadow.csr", "-CA", d + "/ca.pem", "-CAkey",
                       d + "/ca.key", "-CAcreateserial", "-out", certificateFile(), "-days", "2", "-extfile",
                       d + "/ext.cnf"})
               && restartServer();
    }

private:
    bool startDisplayAndServer(int attempt)
    {
        const std::string &d = m_dir;
        m_shadow = testkit::ChildProcess();
        m_xvfb = testkit::XServer();
        const std::string xvfbLog = d + "/xvfb" + std::to_string(attempt) + ".log";
        m_xvfb = testkit::XServer::xvfb("800x600x24", xvfbLog);
        m_attempts += "\n--- attempt " + std::to_string(attempt + 1) + ": ";
        if (!m_xvfb.ready()) {
            m_attempts += "Xvfb gave no display; its log:\n" + testkit::readFile(xvfbLog);
            return false;
        }
        m_display = m_xvfb.display();

        m_port = testkit::freeLoopbackPort();
        if (startServer())
            return true;
        m_attempts += "display " + m_display + (m_xvfb.running() ? " (Xvfb running)" : " (Xvfb ended)") +
                      ", port " + std::to_string(m_port) +
                      (m_shadow.running() ? std::string(" (server running, not listening)")
                                          : " (server ended, status " + std::to_string(m_shadow.wait(std::chrono::seconds(0))) + ")") +
                      "\nXvfb log:\n" + testkit::readFile(xvfbLog) + "\nserver log:\n" + testkit::readFile(log());
        return false;
    }

    bool startServer()
    {
        const std::string &d = m_dir;
        testkit::ChildProcess::Options so;
        so.env = {{"HOME", d + "/server"}, {"XDG_CONFIG_HOME", d + "/server"}, {"DISPLAY", m_display}};
        so.stdoutFile = log();
        so.stderrFile = log();
        m_shadow = testkit::ChildProcess({"freerdp-shadow-cli3", "/port:" + std::to_string(m_port),
                                          "/bind-address:127.0.0.1", "/sam-file:" + d + "/sam"},
                                         so);
        bool listening = false;
        testkit::waitUntil(
            [&] {
                listening = testkit::waitForPort(m_port, std::chrono::milliseconds(200));
                return listening || !m_shadow.running() || !m_xvfb.running();
            },
            std::chrono::seconds(120));
        return listening;
    }

    std::string m_dir;
    std::string m_attempts; ///< what each start attempt saw, for the failure message
    testkit::XServer m_xvfb;
    testkit::ChildProcess m_shadow;
    std::string m_display;
    int m_port = 0;
};

} // namespace rdppeer

#endif
