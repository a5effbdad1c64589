// Virtual smart cards against a PC/SC daemon (pcscd) started for the test with
// the virtual readers of vsmartcard-vpcd: readers named with the virtual-card
// prefix (in any letter case) are listed under their reader name, ordinary
// readers are not, and the readers go away with the daemon.
#include "tokenlib/tokenlib.h"
#include "tokenlib/vscmanager.h"

#include "softhsm_fixture.h"

#include <gtest/gtest.h>
#include <liblog/log.h>
#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <algorithm>
#include <cstdlib>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

using namespace TokenUtil;

namespace {

const char kVpcdDriver[] = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
const char kSocket[] = "/run/pcscd/pcscd.comm";

std::string readerEntry(const std::string &name, int port)
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", unsigned(port));
    return "FRIENDLYNAME \"" + name + "\"\nDEVICENAME /dev/null:" + hex + "\nLIBPATH " + kVpcdDriver +
           "\nCHANNELID " + hex + "\n";
}

bool bindable(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(uint16_t(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// vpcd listens on the configured port for the first slot and the next one
// for the second, on every address.
int freePortPair()
{
    for (int i = 0; i < 50; ++i) {
        const int port = testkit::freeLoopbackPort();
        if (port < 65535 && bindable(port) && bindable(port + 1))
            return port;
    }
    return testkit::freeLoopbackPort();
}

class VirtualReaders : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (testkit::findProgram("pcscd").empty() && !testkit::fileExists("/usr/sbin/pcscd"))
            TESTKIT_SKIP_MISSING_TOOL() << "pcscd is not installed";
        if (!testkit::fileExists(kVpcdDriver))
            TESTKIT_SKIP_MISSING_TOOL() << "vsmartcard-vpcd is not installed";
        // pcscd serves one socket per machine: one test at a time (a lock on
        // the daemon's own program file, so nothing is left behind), and
        // never beside a daemon someone else runs.
        const std::string program = testkit::findProgram("pcscd").empty() ? "/usr/sbin/pcscd" : testkit::findProgram("pcscd");
        m_lock = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(m_lock, 0);
        ASSERT_EQ(::flock(m_lock, LOCK_EX), 0);
        if (testkit::fileExists(kSocket))
            TESTKIT_SKIP_MISSING_TOOL() << "a pcscd of the test's own: a PC/SC daemon already runs on this machine";
        testkit::runProgram({"mkdir", "-p", m_dir.file("conf")}, nullptr);
        VscManager::setReaderPrefixes({L"Microsoft Virtual Smart Card"});
        setDriverCandidates({});
        // A port taken between the check and the daemon's start: try again with others.
        for (int attempt = 0; attempt < 3 && !m_ready; ++attempt) {
            stopDaemon();
            const int first = freePortPair();
            int second = freePortPair();
            while (second >= first - 1 && second <= first + 1)
                second = freePortPair();
            testkit::writeFile(m_dir.file("conf/readers"), readerEntry("MICROSOFT Virtual Smart Card 0", first) +
                                                              "\n" + readerEntry("Ordinary Reader", second));
            testkit::ChildProcess::Options options;
            options.stdoutFile = m_dir.file("pcscd.log");
            options.stderrFile = m_dir.file("pcscd.err");
            const std::string found = testkit::findProgram("pcscd");
            m_pcscd = testkit::ChildProcess({found.empty() ? "/usr/sbin/pcscd" : found, "-f", "-c", m_dir.file("conf")},
                                            options);
            ASSERT_TRUE(m_pcscd.started());
            VscManager probe;
            unsigned count = 0;
            m_ready = testkit::waitUntil([&] { return probe.enumerateTokens(count) == Success && count == 2; },
                                         std::chrono::seconds(10));
        }
        ASSERT_TRUE(m_ready) << testkit::readFile(m_dir.file("pcscd.log"));
    }
    void TearDown() override
    {
        stopDaemon();
        if (m_lock >= 0)
            ::close(m_lock);
    }
    void stopDaemon()
    {
        if (m_pcscd.started())
            m_pcscd.stop();
        m_pcscd = testkit::ChildProcess();
    }

    testkit::TempDir m_dir{"kstv-pcscd"};
    testkit::ChildProcess m_pcscd;
    int m_lock = -1;
    bool m_ready = false;
};

} // namespace

TEST_F(VirtualReaders, AppearUnderTheirReaderNamesAndGoWithTheDaemon)
{
    VscManager manager;
    unsigned count = 0;
    ASSERT_EQ(manager.enumerateTokens(count), Success);
    // vpcd offers two slots per configured reader; the ordinary reader's are left out.
    ASSERT_EQ(count, 2u);
    const auto names = manager.getTokenNames();
    EXPECT_EQ(names[0], L"MICROSOFT Virtual Smart Card 0 00 00");
    EXPECT_EQ(names[1], L"MICROSOFT Virtual Smart Card 0 00 01");
    ASSERT_EQ(manager.setCurrentToken(1), Success);
    EXPECT_EQ(manager.getTokenDescription(), "MICROSOFT Virtual Smart Card 0 00 01");
    EXPECT_EQ(manager.setCurrentToken(2), Failed);
    EXPECT_EQ(manager.getTokenDescription(), "");

    // Behind the facade: no PKCS#11 driver, the virtual cards alone.
    {
        TokenLib lib;
        unsigned total = 0;
        ASSERT_EQ(lib.enumerateTokens(total), Success);
        EXPECT_EQ(total, 2u);
        EXPECT_EQ(lib.pkcs11TokenCount(), 0u);
        EXPECT_EQ(lib.tokenNames()[0], "MICROSOFT Virtual Smart Card 0 00 00");
        EXPECT_TRUE(lib.isTokenUsable(1));
        ASSERT_EQ(lib.setCurrentToken(1), Success);
        EXPECT_TRUE(lib.isCurrentTokenVirtual());
        EXPECT_EQ(lib.vscManager().currentToken(), 1u);
        EXPECT_EQ(lib.tokenDescription(), "MICROSOFT Virtual Smart Card 0 00 01");
        EXPECT_EQ(lib.tokenSerial(), "No serial number");
        EXPECT_EQ(lib.driverPath(), VscManager::cardModule());
        // No card in the reader: nothing to list, nothing to sign.
        int certs = -1;
        EXPECT_NE(lib.enumerateCertificates(certs), Success);
        EXPECT_EQ(certs, 0);
        std::vector<unsigned char> out;
        const unsigned char byte = 7;
        EXPECT_EQ(lib.signPkinitData(&byte, 1, out), NoCertificateSelected);
    }

    stopDaemon();
    EXPECT_NE(manager.enumerateTokens(count), Success);
    EXPECT_EQ(count, 0u);
    TokenLib none;
    EXPECT_EQ(none.enumerateTokens(count), NoDrivers);
}

// A card in the virtual reader, end to end behind the facade: the reader from
// pcscd and vpcd, the card's objects from the card module. Debian's card
// emulator for vpcd cannot hold a PKCS#15 card OpenSC accepts, so the card
// module is the tests' PKCS#11 module in front of SoftHSM2 ("Card A" of the
// token fixture), whose slot carries the reader's name as a card module's would.
namespace {

class CardLog
{
public:
    CardLog() : m_dir("kstv-vsc-log")
    {
        m_path = m_dir.file("log");
        log_params params;
        get_default_log_params(&params);
        params.path = m_path.c_str();
        params.level = LOG_CRITICAL | LOG_ERROR | LOG_WARNING | LOG_INFO | LOG_DEBUG;
        params.max_size = 0;
        init_logger(&params);
    }
    std::string text() const
    {
        log_flush();  // the virtual-card lines end without a line feed
        return testkit::readFile(m_path);
    }

private:
    testkit::TempDir m_dir;
    std::string m_path;
};

} // namespace

TEST_F(VirtualReaders, ACardInTheReaderSignsInThroughTheFacade)
{
    using namespace softhsmfixture;
    static CardLog log;
    ASSERT_TRUE(tokens().ok()) << tokens().error();
    const std::string reader = "MICROSOFT Virtual Smart Card 0 00 00";
    const std::vector<std::pair<const char *, std::string>> settings{
        {"KSTV_P11SHIM_MODULE", kSoftHsm}, {"KSTV_P11SHIM_SLOT_NAME", "Card A=" + reader}};
    for (const auto &s : settings)
        setenv(s.first, s.second.c_str(), 1);
    const std::string oldModule = VscManager::cardModule();
    VscManager::setCardModule(KSTV_P11SHIM);

    struct Login {
        const char *pin;
        const char *locked;  // tokens whose PIN the card module locks
        int code;
        const char *logged;
    };
    const Login logins[] = {
        {"", "", BadPin, "PIN is empty"},
        {"999999", "", WrongPin, "Wrong PIN, reader=\"MICROSOFT Virtual Smart Card 0 00 00\", status=0x8010006B"},
        {kPin, "Card A", Failed, "failed to set NCRYPT_PIN_PROPERTY on key"},
        {kPin, "", Success, ""},
    };
    {
        TokenLib lib;
        unsigned count = 0;
        ASSERT_EQ(lib.enumerateTokens(count), Success);
        ASSERT_EQ(count, 2u);
        ASSERT_EQ(lib.currentTokenIndex(), 0u);
        ASSERT_TRUE(lib.isCurrentTokenVirtual());
        int certs = 0;
        ASSERT_EQ(lib.enumerateCertificates(certs), Success) << log.text();
        EXPECT_EQ(certs, 3);
        std::vector<std::string> users;
        ASSERT_EQ(lib.certificateUserNames(users), Success);
        std::vector<std::string> expected;
        for (const Cert &c : kCerts)
            expected.push_back(c.userName);
        std::vector<std::string> sorted = users;
        std::sort(sorted.begin(), sorted.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sorted, expected);
        const size_t alice = size_t(std::find(users.begin(), users.end(), "alice@KSTV.TEST") - users.begin());
        EXPECT_EQ(lib.setCertNumber(users.size()), Failed) << "one past the end";
        ASSERT_EQ(lib.setCertNumber(alice), Success);

        for (const Login &l : logins) {
            SCOPED_TRACE(l.pin);
            setenv("KSTV_P11SHIM_LOCKED", l.locked, 1);
            ASSERT_EQ(lib.setUserPin(l.pin), Success);
            EXPECT_EQ(lib.login(), l.code);
            EXPECT_NE(log.text().find(l.logged), std::string::npos) << log.text();
        }
        unsetenv("KSTV_P11SHIM_LOCKED");

        EXPECT_EQ(lib.tokenDescription(), reader);
        EXPECT_EQ(lib.driverPath(), KSTV_P11SHIM);
        std::vector<unsigned char> der;
        ASSERT_EQ(lib.certificateDer(der), Success);
        EXPECT_EQ(std::string(der.begin(), der.end()), testkit::readFile(tokens().certDer("01")));

        const unsigned char data[] = "AuthPack through the virtual reader";
        std::vector<unsigned char> signature;
        ASSERT_EQ(lib.signPkinitData(data, sizeof data - 1, signature), Success) << log.text();
        const std::string sig = m_dir.file("vsc-signature.der");
        ASSERT_TRUE(testkit::writeFile(sig, std::string(signature.begin(), signature.end())));
        std::string out;
        ASSERT_EQ(testkit::runProgram({"openssl", "cms", "-verify", "-inform", "DER", "-in", sig, "-binary", "-CAfile",
                                       tokens().certPem("01"), "-purpose", "any", "-out", m_dir.file("content.bin")},
                                      &out),
                  0)
            << out;
        EXPECT_EQ(testkit::readFile(m_dir.file("content.bin")), std::string(reinterpret_cast<const char *>(data)));
        ASSERT_EQ(testkit::runProgram({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", sig}, &out), 0);
        EXPECT_NE(out.find("(1.3.6.1.5.2.3.1)"), std::string::npos);
        EXPECT_EQ(lib.signPkinitData(data, 0, signature), NoData);

        // The second slot of the reader holds no card the module knows.
        ASSERT_EQ(lib.setCurrentToken(1), Success);
        EXPECT_NE(lib.enumerateCertificates(certs), Success);
        EXPECT_EQ(log.text().find(kPin), std::string::npos) << "a PIN in the log";
        EXPECT_EQ(log.text().find("999999"), std::string::npos) << "a PIN in the log";
    }
    VscManager::setCardModule(oldModule);
    for (const auto &s : settings)
        unsetenv(s.first);
}
