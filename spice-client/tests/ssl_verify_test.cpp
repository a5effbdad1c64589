// Server certificate checks over a real TLS handshake (OpenSSL server on one end
// of a socket pair), with a test PKI made by the openssl command at test time.
#include <gtest/gtest.h>
#include <testkit/testkit.h>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>

extern "C" {
#include "ssl_verify.h"
}

namespace {

struct Pki {
    testkit::TempDir dir{"orva-ssl"};
    bool ok = false;
    Pki()
    {
        std::string out;
        ok = testkit::runProgram({"sh", testkit::sourcePath("spice-client/tests/fixtures/make-test-certs.sh"),
                                  dir.path()}, &out) == 0;
    }
    std::string file(const char *name) const { return dir.file(name); }
};

Pki &pki()
{
    static bool once = (signal(SIGPIPE, SIG_IGN), true);
    (void)once;
    static Pki p;
    return p;
}

struct VerifyCase {
    const char *name;
    const char *serverCert;  // prefix: "server" or "selfsigned"
    const char *caFile;
    int flags;
    const char *host;
    const char *pubkeyFile;  // DER public key to pin, or nullptr
    const char *subject;
    bool expectOk;
};

// Runs one handshake; true when the client accepted the server.
bool handshake(const VerifyCase &c)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return false;
    std::string cert = pki().file((std::string(c.serverCert) + "-cert.pem").c_str());
    std::string key = pki().file((std::string(c.serverCert) + "-key.pem").c_str());

    std::thread server([&] {
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx, cert.c_str());
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fds[1]);
        if (SSL_accept(ssl) == 1) {
            char b;
            SSL_read(ssl, &b, 1);  // until the client closes
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        close(fds[1]);
    });

    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (c.caFile)
        SSL_CTX_load_verify_locations(ctx, pki().file(c.caFile).c_str(), nullptr);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fds[0]);
    std::string pubkey;
    if (c.pubkeyFile)
        pubkey = testkit::readFile(pki().file(c.pubkeyFile));
    SpiceOpenSSLVerify *v = spice_openssl_verify_new(ssl, (SPICE_SSL_VERIFY_OP)c.flags, c.host,
                                                     pubkey.empty() ? nullptr : pubkey.data(),
                                                     pubkey.size(), c.subject);
    bool ok = SSL_connect(ssl) == 1;
    if (ok)
        SSL_shutdown(ssl);
    shutdown(fds[0], SHUT_RDWR);
    close(fds[0]);
    server.join();
    spice_openssl_verify_free(v);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return ok;
}

class SslVerify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(SslVerify, Handshake)
{
    ASSERT_TRUE(pki().ok);
    EXPECT_EQ(handshake(GetParam()), GetParam().expectOk) << GetParam().name;
}

const int PK = SPICE_SSL_VERIFY_OP_PUBKEY, HN = SPICE_SSL_VERIFY_OP_HOSTNAME, SJ = SPICE_SSL_VERIFY_OP_SUBJECT;

INSTANTIATE_TEST_SUITE_P(Cases, SslVerify, ::testing::Values(
    VerifyCase{"chain only, good CA", "server", "ca-cert.pem", 0, "localhost", nullptr, nullptr, true},
    VerifyCase{"chain only, wrong CA", "server", "other-ca-cert.pem", 0, "localhost", nullptr, nullptr, false},
    VerifyCase{"chain only, no CA", "server", nullptr, 0, "localhost", nullptr, nullptr, false},
    VerifyCase{"self-signed, no flags", "selfsigned", "ca-cert.pem", 0, "localhost", nullptr, nullptr, false},
    VerifyCase{"host name match", "server", "ca-cert.pem", HN, "localhost", nullptr, nullptr, true},
    VerifyCase{"host name case", "server", "ca-cert.pem", HN, "LocalHost", nullptr, nullptr, true},
    VerifyCase{"host name mismatch", "server", "ca-cert.pem", HN, "127.0.0.1", nullptr, nullptr, false},
    VerifyCase{"host name, wrong CA", "server", "other-ca-cert.pem", HN, "localhost", nullptr, nullptr, false},
    VerifyCase{"subject match", "server", "ca-cert.pem", SJ, "x", nullptr, "C=XX, O=Orva Test, CN=localhost", true},
    VerifyCase{"subject entry count", "server", "ca-cert.pem", SJ, "x", nullptr, "C=XX,CN=localhost", false},
    VerifyCase{"subject value", "server", "ca-cert.pem", SJ, "x", nullptr, "C=XX,O=Other,CN=localhost", false},
    VerifyCase{"subject and host", "server", "ca-cert.pem", SJ | HN, "localhost", nullptr, "C=XX,O=Orva Test,CN=localhost", true},
    VerifyCase{"pinned key", "server", "ca-cert.pem", PK, "x", "server-pubkey.der", nullptr, true},
    VerifyCase{"pinned key mismatch", "server", "ca-cert.pem", PK, "x", "selfsigned-pubkey.der", nullptr, false},
    VerifyCase{"pinned key, self-signed", "selfsigned", nullptr, PK, "x", "selfsigned-pubkey.der", nullptr, true},
    VerifyCase{"pinned key, unknown issuer", "server", "other-ca-cert.pem", PK, "x", "server-pubkey.der", nullptr, false},
    VerifyCase{"wrong key, host matches", "server", "ca-cert.pem", PK | HN, "localhost", "selfsigned-pubkey.der", nullptr, false}));

struct MatchCase {
    const char *cert;
    const char *host;
    bool match;
};

TEST(HostnameMatch, WildcardRule)
{
    const MatchCase cases[] = {
        {"*.x.y", "a.x.y", true},   {"*.x.y", "a.b.x.y", false}, {"*.x.y", "x.y", false},
        {"a*.x.y", "ab.x.y", true}, {"*.X.Y", "a.x.y", true},    {"host", "host", true},
        {"host", "hostx", false},   {"hostx", "host", false},    {"*", "anything", true},
        {"*", "a.b", false},        {"", "", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(spice_hostname_match(c.cert, strlen(c.cert), c.host) != 0, c.match)
            << c.cert << " vs " << c.host;
    // The certificate name is taken with its length, not up to a NUL.
    EXPECT_TRUE(spice_hostname_match("hostXYZ", 4, "host"));
}

TEST(SubjectParse, PairsAndEscapes)
{
    int n = -1;
    X509_NAME *name = spice_subject_to_x509_name("CN=a\\,b", &n);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(n, 1);
    char buf[64];
    X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf);
    EXPECT_STREQ(buf, "a,b");
    X509_NAME_free(name);

    EXPECT_EQ(spice_subject_to_x509_name("CN=a\\x", &n), nullptr);
    EXPECT_EQ(spice_subject_to_x509_name("CN", &n), nullptr);
    EXPECT_EQ(spice_subject_to_x509_name("NOTAKEY=1", &n), nullptr);

    name = spice_subject_to_x509_name("C=XX,  O=Firm,CN=server", &n);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(X509_NAME_entry_count(name), 3);
    X509_NAME_free(name);
}

} // namespace
