#include "smartcard_support.h"

extern "C" {
#include "smartcard-manager-priv.h"
}


namespace smartcard_test {

SoftCardDb::SoftCardDb()
{
    const std::string openssl = testkit::findProgram("openssl");
    const std::string certutil = testkit::findProgram("certutil");
    const std::string pk12util = testkit::findProgram("pk12util");
    if (openssl.empty() || certutil.empty() || pk12util.empty()) {
        error_ = "openssl, certutil or pk12util (libnss3-tools) missing";
        return;
    }
    std::string out;
    if (testkit::runProgram({"mkdir", "-p", dir_.file("nssdb")}, &out) != 0 ||
        testkit::runProgram({certutil, "-N", "-d", location(), "--empty-password"}, &out) != 0) {
        error_ = "certutil -N: " + out;
        return;
    }
    for (int i = 1; i <= 3; i++) {
        const std::string n = std::to_string(i);
        const std::string key = dir_.file("key" + n + ".pem"), cert = dir_.file("cert" + n + ".pem"),
                          p12 = dir_.file("card" + n + ".p12"), nick = "kstv-card-" + n;
        if (testkit::runProgram({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                                 cert, "-subj", "/CN=Kestravon Test User " + n, "-days", "30"},
                                &out) != 0 ||
            testkit::runProgram({openssl, "pkcs12", "-export", "-inkey", key, "-in", cert, "-name", nick, "-out", p12,
                                 "-passout", "pass:"},
                                &out) != 0) {
            error_ = "openssl: " + out;
            return;
        }
        if (testkit::runProgram({pk12util, "-i", p12, "-d", location(), "-W", ""}, &out) != 0) {
            error_ = "pk12util: " + out;
            return;
        }
        nicknames_.push_back(nick);
    }
    ok_ = true;
}

std::string SoftCardDb::certificateDer(int index) const
{
    std::string out;
    const std::string der = dir_.file("cert" + std::to_string(index + 1) + ".der");
    if (testkit::runProgram({"openssl", "x509", "-in", dir_.file("cert" + std::to_string(index + 1) + ".pem"),
                             "-outform", "DER", "-out", der},
                            &out) != 0)
        return {};
    return testkit::readFile(der);
}

std::string softwareAtr()
{
    VReader *reader = vreader_get_reader_by_name(SPICE_SOFTWARE_READER_NAME);
    if (reader == nullptr)
        return {};
    unsigned char atr[40];
    int len = sizeof atr;
    std::string out;
    if (vreader_power_on(reader, atr, &len) == VREADER_OK)
        out.assign(reinterpret_cast<char *>(atr), size_t(len));
    vreader_free(reader);
    return out;
}

} // namespace smartcard_test
