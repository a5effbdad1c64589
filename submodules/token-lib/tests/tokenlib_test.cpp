// The token library against SoftHSM2 tokens made for the run, holding
// certificates made with OpenSSL: listing, user names, PIN login, DER export
// and PKINIT signatures that `openssl cms -verify` accepts.
#include "tokenlib/tokenlib.h"
#include "tokenlib/vscmanager.h"

#include "pkcs11backend.h"
#include "softhsm_fixture.h"

#include <gtest/gtest.h>
#include <liblog/log.h>
#include <testkit/testkit.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

using namespace TokenUtil;
using namespace softhsmfixture;

namespace {


class LogCapture
{
public:
    LogCapture() : m_dir("kstv-tokenlib-log")
    {
        m_path = m_dir.file("log");
        log_params params;
        get_default_log_params(&params);
        params.path = m_path.c_str();
        params.level = LOG_CRITICAL | LOG_ERROR | LOG_WARNING | LOG_INFO | LOG_DEBUG;
        params.max_size = 0;
        init_logger(&params);
    }
    std::string text() const { return testkit::readFile(m_path); }

private:
    testkit::TempDir m_dir;
    std::string m_path;
};

LogCapture &logs()
{
    static LogCapture capture;
    return capture;
}

class TokenLibTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        logs();
        ASSERT_TRUE(tokens().ok()) << tokens().error();
        setDriverCandidates({"/nonexistent/rtPKCS11.so", kSoftHsm});
        // Virtual cards of a PC/SC daemon that another test may run are not these tests' business.
        VscManager::setReaderPrefixes({});
    }
    /** The index of the token whose certificates are @p count and whose names hold "Card A"'s. */
    size_t cardA(TokenLib &lib)
    {
        for (size_t i = 0; i < lib.tokens().size(); ++i) {
            if (lib.tokens()[i].d && lib.tokens()[i].d->slot->token &&
                std::string(lib.tokens()[i].d->slot->token->label) == "Card A")
                return i;
        }
        return size_t(-1);
    }
};

} // namespace

TEST_F(TokenLibTest, DiscoveryTakesTheReadableModulesAndSharesThemBetweenObjects)
{
    {
        TokenLib first;
        EXPECT_EQ(discoveredDriverPaths(), std::vector<std::string>{kSoftHsm});
        setDriverCandidates({});
        TokenLib second;  // no rediscovery while one lives
        EXPECT_EQ(discoveredDriverPaths(), std::vector<std::string>{kSoftHsm});
        EXPECT_EQ(tokenLibInstances(), 2);
    }
    EXPECT_EQ(tokenLibInstances(), 0);
    EXPECT_FALSE(driversLoaded());

    // Nothing to load and no virtual card: 7, the list stays empty.
    TokenLib none;
    EXPECT_TRUE(discoveredDriverPaths().empty());
    unsigned count = 99;
    EXPECT_EQ(none.enumerateTokens(count), NoDrivers);
    EXPECT_EQ(count, 99u);
    EXPECT_TRUE(none.tokenNames().empty());
    EXPECT_NE(logs().text().find("No smartcard drivers found"), std::string::npos);
}

TEST_F(TokenLibTest, ListsInitialisedTokensAndTheirUserNames)
{
    TokenLib lib;
    unsigned count = 0;
    ASSERT_EQ(lib.enumerateTokens(count), Success);
    EXPECT_EQ(count, 3u) << "the free uninitialised slot is not listed";
    EXPECT_EQ(lib.pkcs11TokenCount(), 3u);
    EXPECT_EQ(lib.currentTokenIndex(), 0u) << "enumeration selects the first token";
    const auto names = lib.tokenNames();
    ASSERT_EQ(names.size(), 3u);
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(lib.isTokenUsable(i));
        EXPECT_FALSE(names[i].empty());
    }
    EXPECT_FALSE(lib.isTokenUsable(3));
    EXPECT_EQ(lib.setCurrentToken(3), Failed);
    EXPECT_EQ(lib.currentTokenIndex(), size_t(-1));

    // Card A: one user name per certificate, principal name first, then e-mail, then common name.
    const size_t a = cardA(lib);
    ASSERT_NE(a, size_t(-1));
    ASSERT_EQ(lib.setCurrentToken(a), Success);
    std::vector<std::string> users;
    ASSERT_EQ(lib.certificateUserNames(users), Success);
    std::vector<std::string> expected;
    for (const Cert &c : kCerts)
        expected.push_back(c.userName);
    std::sort(users.begin(), users.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(users, expected);

    // The twins (same label): both listed, neither holds a certificate.
    for (size_t i = 0; i < 3; ++i) {
        if (i == a)
            continue;
        ASSERT_EQ(lib.setCurrentToken(i), Success);
        int certs = -1;
        EXPECT_EQ(lib.enumerateCertificates(certs), NoCertificates);
        EXPECT_EQ(certs, 0);
    }
    EXPECT_NE(logs().text().find("libP11 : No certs found on token"), std::string::npos);
}

TEST_F(TokenLibTest, PinLoginExportAndPkinitSignature)
{
    TokenLib lib;
    unsigned count = 0;
    ASSERT_EQ(lib.enumerateTokens(count), Success);
    const size_t a = cardA(lib);
    ASSERT_EQ(lib.setCurrentToken(a), Success);
    int certs = 0;
    ASSERT_EQ(lib.enumerateCertificates(certs), Success);
    ASSERT_EQ(certs, 3);
    std::vector<std::string> users;
    ASSERT_EQ(lib.certificateUserNames(users), Success);
    const size_t alice = size_t(std::find(users.begin(), users.end(), "alice@KSTV.TEST") - users.begin());
    ASSERT_LT(alice, users.size());

    EXPECT_EQ(lib.setCertNumber(3), Failed) << "one past the end";
    ASSERT_EQ(lib.setCertNumber(alice), Success);

    // A wrong PIN: 10, and nothing can be signed; the PIN never reaches the log.
    const unsigned char data[] = "AuthPack: nonce 0x5eed and the client's time";
    std::vector<unsigned char> signature;
    ASSERT_EQ(lib.setUserPin("999999"), Success);
    EXPECT_EQ(lib.login(), WrongPin);
    EXPECT_EQ(lib.tokenDescription(), "") << "only while logged in";
    EXPECT_EQ(lib.signPkinitData(data, sizeof data - 1, signature), NotLoggedIn);

    ASSERT_EQ(lib.setUserPin(kPin), Success);
    ASSERT_EQ(lib.login(), Success);
    EXPECT_EQ(lib.login(), Success) << "a second login logs out first";
    EXPECT_FALSE(lib.tokenDescription().empty());
    EXPECT_FALSE(lib.tokenSerial().empty());
    EXPECT_EQ(lib.driverPath(), kSoftHsm);

    std::vector<unsigned char> der;
    ASSERT_EQ(lib.certificateDer(der), Success);
    EXPECT_EQ(std::string(der.begin(), der.end()), testkit::readFile(tokens().certDer("01")));

    ASSERT_EQ(lib.signPkinitData(data, sizeof data - 1, signature), Success);
    ASSERT_FALSE(signature.empty());
    const std::string sig = tokens().file("signature.der");
    ASSERT_TRUE(testkit::writeFile(sig, std::string(signature.begin(), signature.end())));
    std::string out;
    ASSERT_TRUE(tokens().run({"openssl", "cms", "-verify", "-inform", "DER", "-in", sig, "-binary", "-CAfile",
                              tokens().certPem("01"), "-purpose", "any", "-out", tokens().file("content.bin")},
                             &out))
        << out;
    EXPECT_EQ(testkit::readFile(tokens().file("content.bin")), std::string(reinterpret_cast<const char *>(data)));
    ASSERT_TRUE(tokens().run({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", sig}, &out));
    EXPECT_NE(out.find("(1.3.6.1.5.2.3.1)"), std::string::npos) << out;
    EXPECT_NE(out.find("algorithm: sha1 (1.3.14.3.2.26)"), std::string::npos) << "the digest the KDC side expects";
    EXPECT_NE(out.find("CN=Alice Upn"), std::string::npos) << "the signer's certificate travels along";

    // Nothing to sign: refused, the output stays empty.
    EXPECT_EQ(lib.signPkinitData(data, 0, signature), Failed);
    EXPECT_TRUE(signature.empty());
    EXPECT_EQ(logs().text().find(kPin), std::string::npos);
    EXPECT_EQ(logs().text().find("999999"), std::string::npos);
}

TEST(TokenLibNames, CommonNameAndCodes)
{
    EXPECT_EQ(commonNameFromSubject("CN=Jane Roe; OU=Sales; O=Acme; C=US"), "Jane Roe");
    EXPECT_EQ(commonNameFromSubject("O=Acme; C=US"), "");
    EXPECT_EQ(commonNameFromSubject("C=US; CN=Last"), "Last");
    EXPECT_STREQ(ckrName(0xA0), "CKR_PIN_INCORRECT");
    EXPECT_STREQ(ckrName(0), "CKR_OK");
    EXPECT_STREQ(ckrName(0x1A1), "CKR_MUTEX_NOT_LOCKED");
    EXPECT_STREQ(ckrName(0x200), "Unknown error");
    EXPECT_STREQ(ckrName(0x80000001), "Unknown error");
}

TEST(VscReaders, PrefixIsCaseInsensitiveAndConfigurable)
{
    VscManager::setReaderPrefixes({L"Microsoft Virtual Smart Card"});
    EXPECT_TRUE(VscManager::isVirtualSmartCardReader(L"microsoft virtual smart card 0"));
    EXPECT_TRUE(VscManager::isVirtualSmartCardReader(L"Microsoft Virtual Smart Card 2"));
    EXPECT_FALSE(VscManager::isVirtualSmartCardReader(L"Microsoft Virtual Smart"));
    EXPECT_FALSE(VscManager::isVirtualSmartCardReader(L"Gemalto USB Reader 00 00"));
    VscManager::setReaderPrefixes({L"Virtual PCD"});
    EXPECT_TRUE(VscManager::isVirtualSmartCardReader(L"Virtual PCD 00 00"));
    EXPECT_FALSE(VscManager::isVirtualSmartCardReader(L"Microsoft Virtual Smart Card 0"));
    VscManager::setReaderPrefixes({});
    EXPECT_EQ(VscManager::toUtf8(L"K\u00e4rtchen"), "K\xc3\xa4rtchen");
    EXPECT_EQ(VscManager::fromUtf8("K\xc3\xa4rtchen"), L"K\u00e4rtchen");
    EXPECT_EQ(VscManager::fromUtf8("bad \xc3"), L"");

    VscManager manager;
    EXPECT_EQ(manager.setCurrentToken(0), Failed);
    EXPECT_EQ(manager.getTokenDescription(), "");
    EXPECT_EQ(manager.tryToLogin(), NothingThere);
    std::vector<unsigned char> out;
    const unsigned char byte = 1;
    EXPECT_EQ(manager.signData(&byte, 0, out), NoData);
    EXPECT_EQ(manager.signData(&byte, 1, out), NothingThere);
    EXPECT_EQ(manager.getTokenSerial(), "No serial number");
}

// What a software token cannot do by itself, through a PKCS#11 module of the
// tests in front of SoftHSM2 (tests/p11shim): slots without mechanisms,
// locked PINs and a PIN retry counter, tokens that share a label.
namespace {

class ShimSettings
{
public:
    ShimSettings() { set("KSTV_P11SHIM_MODULE", kSoftHsm); }
    ~ShimSettings()
    {
        for (const std::string &name : m_names)
            unsetenv(name.c_str());
    }
    void set(const std::string &name, const std::string &value)
    {
        setenv(name.c_str(), value.c_str(), 1);
        m_names.push_back(name);
    }

private:
    std::vector<std::string> m_names;
};

/** "label#k": the k-th token of that label in the library's order. */
std::vector<std::string> selectors(const TokenLib &lib)
{
    std::vector<std::string> out;
    for (const Token &token : lib.tokens()) {
        const std::string label = token.d && token.d->slot->token ? token.d->slot->token->label : "";
        int ordinal = 1;
        for (const std::string &seen : out)
            ordinal += seen.compare(0, label.size() + 1, label + "#") == 0 ? 1 : 0;
        out.push_back(label + "#" + std::to_string(ordinal));
    }
    return out;
}

} // namespace

TEST_F(TokenLibTest, TokenConditionsThroughAModuleInFrontOfSoftHsm)
{
    struct Login {
        const char *pin;
        int code;
    };
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> settings;
        std::vector<std::string> unusable;  // the tokens isTokenUsable refuses
        std::vector<Login> logins;          // on Card A with Alice's certificate, in order
        int signing;                        // after the last login
        const char *logged;
    };
    const Case cases[] = {
        {"as SoftHSM2 offers it", {}, {}, {{kPin, Success}}, Success, ""},
        {"a token without mechanisms", {{"KSTV_P11SHIM_NOMECH", "Card A"}}, {"Card A#1"}, {}, Success,
         "don't support any cryptographic mechanisms"},
        {"two tokens of one label, the first without mechanisms", {{"KSTV_P11SHIM_NOMECH", "Twin#1"}}, {"Twin#1"},
         {}, Success, "don't support any cryptographic mechanisms"},
        {"slots of one description, one without mechanisms",
         {{"KSTV_P11SHIM_SLOT_NAME", "Card A,Twin=Reader of the test"}, {"KSTV_P11SHIM_NOMECH", "Twin#2"}},
         {"Twin#2"}, {}, Success, "don't support any cryptographic mechanisms"},
        {"a wrong PIN", {}, {}, {{"999999", WrongPin}}, NotLoggedIn, "Unable to login to smartcard with user pin"},
        {"a locked PIN", {{"KSTV_P11SHIM_LOCKED", "Card A"}}, {}, {{kPin, Failed}}, NotLoggedIn,
         "User pin of the smartcard is locked : CKR_PIN_LOCKED"},
        {"the right PIN resets the retry counter", {{"KSTV_P11SHIM_PIN_TRIES", "3"}}, {},
         {{"111111", WrongPin}, {"222222", WrongPin}, {kPin, Success}, {"333333", WrongPin}, {kPin, Success}},
         Success, ""},
        {"three wrong PINs lock it", {{"KSTV_P11SHIM_PIN_TRIES", "3"}}, {},
         {{"111111", WrongPin}, {"222222", WrongPin}, {"333333", WrongPin}, {kPin, Failed}}, NotLoggedIn,
         "CKR_PIN_LOCKED"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ShimSettings settings;
        for (const auto &s : c.settings)
            settings.set(s.first, s.second);
        setDriverCandidates({KSTV_P11SHIM});
        TokenLib lib;
        unsigned count = 0;
        ASSERT_EQ(lib.enumerateTokens(count), Success);
        ASSERT_EQ(count, 3u) << "Card A and the twins, each listed";
        const std::vector<std::string> names = selectors(lib);
        std::vector<std::string> unusable;
        for (size_t i = 0; i < count; ++i) {
            if (!lib.isTokenUsable(i))
                unusable.push_back(names[i]);
        }
        EXPECT_EQ(unusable, c.unusable);
        // Same label, two tokens: each keeps a name and a state of its own.
        EXPECT_EQ(std::count(names.begin(), names.end(), "Twin#1") + std::count(names.begin(), names.end(), "Twin#2"),
                  2);
        const std::string firstTwin = lib.tokenNames()[size_t(std::find(names.begin(), names.end(), "Twin#1") - names.begin())];
        const std::string secondTwin = lib.tokenNames()[size_t(std::find(names.begin(), names.end(), "Twin#2") - names.begin())];
        if (c.settings.empty() || c.settings.front().first != "KSTV_P11SHIM_SLOT_NAME") {
            EXPECT_NE(firstTwin, secondTwin);
        } else {
            EXPECT_EQ(firstTwin, "Reader of the test");
            EXPECT_EQ(secondTwin, "Reader of the test");
        }

        ASSERT_EQ(lib.setCurrentToken(cardA(lib)), Success);
        std::vector<std::string> users;
        ASSERT_EQ(lib.certificateUserNames(users), Success);
        const size_t alice = size_t(std::find(users.begin(), users.end(), "alice@KSTV.TEST") - users.begin());
        ASSERT_EQ(lib.setCertNumber(alice), Success);
        for (const Login &login : c.logins) {
            SCOPED_TRACE(login.pin);
            ASSERT_EQ(lib.setUserPin(login.pin), Success);
            EXPECT_EQ(lib.login(), login.code);
        }
        if (!c.logins.empty()) {
            const unsigned char data[] = "AuthPack";
            std::vector<unsigned char> signature;
            EXPECT_EQ(lib.signPkinitData(data, sizeof data - 1, signature), c.signing);
            EXPECT_EQ(signature.empty(), c.signing != Success);
        }
        EXPECT_NE(logs().text().find(c.logged), std::string::npos);
        for (const Login &login : c.logins)
            EXPECT_EQ(logs().text().find(login.pin), std::string::npos) << "a PIN in the log";
    }
}
