// SoftHSM2 tokens made for a test run, in a private token folder: "Card A"
// holding three certificates with their keys (user principal name, e-mail
// only, common name only; made with OpenSSL) and two empty tokens that share
// the label "Twin". Shared by the token library's and the smart-card
// sign-in's tests. The test PINs are fixed values of this fixture only.
#ifndef KSTV_TOKENLIB_TESTS_SOFTHSM_FIXTURE_H
#define KSTV_TOKENLIB_TESTS_SOFTHSM_FIXTURE_H

#include <testkit/testkit.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace softhsmfixture {

inline const char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";
inline const char kPin[] = "246810";
inline const char kSoPin[] = "13579111";

struct Cert {
    std::string keyId;
    std::string subject;
    std::string altNames;  // empty: no subjectAltName
    std::string userName;  // what the library should derive
};

inline const Cert kCerts[] = {
    {"01", "/CN=Alice Upn/O=Kstv", "otherName:1.3.6.1.4.1.311.20.2.3;UTF8:alice@KSTV.TEST,email:alice@mail.test",
     "alice@KSTV.TEST"},
    {"02", "/CN=Bob Mail/O=Kstv", "email:bob@mail.test", "bob@mail.test"},
    {"03", "/C=US/O=Acme/OU=Sales/CN=Carol Common", "", "Carol Common"},
};

/** SoftHSM2 with its token folder in a private place, and the tokens of the tests. */
class Tokens
{
public:
    Tokens() : m_dir("kstv-softhsm")
    {
        if (!testkit::fileExists(kSoftHsm)) {
            m_error = "SoftHSM2 is not installed";
            return;
        }
        testkit::runProgram({"mkdir", "-p", m_dir.file("tokens")}, nullptr);
        testkit::writeFile(m_dir.file("softhsm2.conf"), "directories.tokendir = " + m_dir.file("tokens") +
                                                             "\nobjectstore.backend = file\nlog.level = ERROR\n");
        setenv("SOFTHSM2_CONF", m_dir.file("softhsm2.conf").c_str(), 1);
        if (!run({"softhsm2-util", "--init-token", "--free", "--label", "Card A", "--so-pin", kSoPin, "--pin", kPin}) ||
            !run({"softhsm2-util", "--init-token", "--free", "--label", "Twin", "--so-pin", kSoPin, "--pin", kPin}) ||
            !run({"softhsm2-util", "--init-token", "--free", "--label", "Twin", "--so-pin", kSoPin, "--pin", kPin}))
            return;
        for (const Cert &c : kCerts) {
            const std::string key = m_dir.file("key" + c.keyId + ".pem");
            const std::string pem = certPem(c.keyId);
            std::vector<std::string> req{"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                         key, "-out", pem, "-days", "2", "-subj", c.subject};
            if (!c.altNames.empty())
                req.insert(req.end(), {"-addext", "subjectAltName=" + c.altNames});
            if (!run(req) || !run({"openssl", "x509", "-in", pem, "-outform", "DER", "-out", certDer(c.keyId)}) ||
                !run({"softhsm2-util", "--import", key, "--token", "Card A", "--label", "key" + c.keyId, "--id",
                      c.keyId, "--pin", kPin}) ||
                !run({"pkcs11-tool", "--module", kSoftHsm, "--token-label", "Card A", "--login", "--pin", kPin,
                      "--write-object", certDer(c.keyId), "--type", "cert", "--id", c.keyId, "--label",
                      "cert" + c.keyId}))
                return;
        }
        m_ok = true;
    }
    bool ok() const { return m_ok; }
    const std::string &error() const { return m_error; }
    std::string certPem(const std::string &id) const { return m_dir.file("cert" + id + ".pem"); }
    std::string certDer(const std::string &id) const { return m_dir.file("cert" + id + ".der"); }
    std::string file(const std::string &name) const { return m_dir.file(name); }

    bool run(const std::vector<std::string> &argv, std::string *output = nullptr)
    {
        std::string out;
        if (testkit::runProgram(argv, &out, std::chrono::seconds(60)) == 0) {
            if (output)
                *output = out;
            return true;
        }
        m_error = argv[0] + " " + argv[1] + ": " + out;
        if (output)
            *output = out;
        return false;
    }

private:
    testkit::TempDir m_dir;
    std::string m_error;
    bool m_ok = false;
};

/** One set of tokens per test program. */
inline Tokens &tokens()
{
    static Tokens instance;
    return instance;
}

} // namespace softhsmfixture

#endif
