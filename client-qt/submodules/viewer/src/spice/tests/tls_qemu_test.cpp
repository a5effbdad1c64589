// TLS settings of the session wrapper against QEMU's SPICE server with a CA
// made for the run: CA file or text, the default CA file, pinned keys,
// certificate subjects and host names.
#include "viewer_support.h"

#include "qspicemainchannel.h"
#include "session_support.h"
#include "sslverification.h"

#include <spice-client.h>

#include <QDir>
#include <QFile>

#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <gtest/gtest.h>

using namespace viewer_test;
using session_test::QemuSpice;

namespace {

testkit::TempDir &pki()
{
    static testkit::TempDir dir("viewer-pki");
    static bool made = session_test::makeTestCerts(dir.path());
    EXPECT_TRUE(made);
    return dir;
}

struct TlsCase {
    const char *name;
    const char *host;
    std::map<std::string, std::string> keys;  // group "virt-viewer"; values with {pki} and {ca-text}, {key-hex}
    bool defaultCaFile;                       // ca-cert.pem placed as the system's default CA file
    int expect;                               // 10 opened, else the error event
};

std::string expand(std::string value)
{
    auto replace = [&](const std::string &what, const std::string &with) {
        for (size_t p = value.find(what); p != std::string::npos; p = value.find(what, p + with.size()))
            value.replace(p, what.size(), with);
    };
    std::string caText = testkit::readFile(pki().file("ca-cert.pem"));
    std::string escaped;
    for (char c : caText)
        escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    const QByteArray key = QByteArray::fromStdString(testkit::readFile(pki().file("server-pubkey.der"))).toHex();
    const QByteArray other = QByteArray::fromStdString(testkit::readFile(pki().file("selfsigned-pubkey.der"))).toHex();
    replace("{pki}", pki().path());
    replace("{ca-text}", escaped);
    replace("{key-hex}", key.toStdString());
    replace("{other-key-hex}", other.toStdString());
    return value;
}

class TlsQemu : public ::testing::TestWithParam<TlsCase> {};

} // namespace

TEST_P(TlsQemu, CertificateChecksFromTheSettings)
{
    const TlsCase &c = GetParam();
    QemuSpice::Options o;
    o.x509Dir = pki().path();
    QemuSpice qemu(o);
    if (!qemu.ok())
        TESTKIT_SKIP_MISSING_TOOL() << "qemu-system-x86_64 with SPICE is not available";
    testkit::TempDir etc("viewer-etc");
    SpiceAppContext context;
    context.systemConfigDir = QString::fromStdString(etc.path());
    if (c.defaultCaFile) {
        const QString target = defaultCaFile(context.systemConfigDir);
        QDir().mkpath(QFileInfo(target).path());
        ASSERT_TRUE(QFile::copy(QString::fromStdString(pki().file("ca-cert.pem")), target));
    }
    SessionRunner runner(context);
    std::vector<int> events;
    QObject::connect(runner.session(), &QSpiceSession::channelStateChanged, &runner.receiver,
                     [&](int type, int, bool opened) {
                         if (type == 1 && opened)
                             events.push_back(10);
                     });
    QObject::connect(runner.session(), &QSpiceSession::errorConnecting, &runner.receiver,
                     [&](int e) { events.push_back(e); });
    SettingsMap settings = connectSettings(qemu.port(), std::string(), qemu.tlsPort());
    auto &v = settings[QStringLiteral("virt-viewer")];
    v[QStringLiteral("host")] = QString::fromLatin1(c.host);
    for (const auto &k : c.keys)
        v[QString::fromStdString(k.first)] = QString::fromStdString(expand(k.second));
    runner.start();
    runner.open(settings);
    ASSERT_TRUE(waitFor([&] { return !events.empty(); })) << c.name << "\n" << logText();
    EXPECT_EQ(events.front(), c.expect) << c.name;
    if (c.expect == 10) {
        int security = 0;
        runner.onGlib([&] {
            // the main channel, which has opened (others may still be linking)
            if (QSpiceMainChannel *main = runner.session()->getMainChannel())
                g_object_get(main->gobject(), "network-security", &security, nullptr);
        });
        EXPECT_TRUE(security & 1) << "TLS";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pki, TlsQemu,
    ::testing::Values(
        TlsCase{"good_ca_file", "localhost", {{"ca-file", "{pki}/ca-cert.pem"}}, false, 10},
        TlsCase{"wrong_ca", "localhost", {{"ca-file", "{pki}/other-ca-cert.pem"}}, false, 21},
        TlsCase{"host_name_checked_by_default", "127.0.0.1", {{"ca-file", "{pki}/ca-cert.pem"}}, false, 21},
        TlsCase{"host_name_not_a_number_still_checked", "127.0.0.1",
                {{"ca-file", "{pki}/ca-cert.pem"}, {"verify-hostname", "no"}}, false, 21},
        TlsCase{"host_name_off_explicitly", "127.0.0.1",
                {{"ca-file", "{pki}/ca-cert.pem"}, {"verify-hostname", "0"}}, false, 10},
        TlsCase{"ca_text_with_escaped_lines", "localhost", {{"ca", "{ca-text}"}}, false, 10},
        TlsCase{"default_ca_file_of_the_system", "localhost", {}, true, 10},
        TlsCase{"no_ca_anywhere", "localhost", {}, false, 21},
        TlsCase{"pinned_key", "127.0.0.1", {{"ca-file", "{pki}/ca-cert.pem"}, {"verify-pubkey", "{key-hex}"}}, false,
                10},
        TlsCase{"pinned_key_mismatch", "localhost",
                {{"ca-file", "{pki}/ca-cert.pem"}, {"verify-pubkey", "{other-key-hex}"}}, false, 21},
        TlsCase{"subject_match", "127.0.0.1",
                {{"ca-file", "{pki}/ca-cert.pem"},
                 {"verify-cert-subject", "C=XX,O=Orva Test,CN=localhost"},
                 {"verify-hostname", "0"}},
                false, 10},
        TlsCase{"subject_mismatch", "127.0.0.1",
                {{"ca-file", "{pki}/ca-cert.pem"},
                 {"verify-cert-subject", "C=XX,O=Other,CN=localhost"},
                 {"verify-hostname", "0"}},
                false, 21},
        // The client's launcher writes the broker's subject as "host-subject".
        TlsCase{"launchers_subject_match", "localhost",
                {{"ca-file", "{pki}/ca-cert.pem"}, {"host-subject", "C=XX,O=Orva Test,CN=localhost"}}, false, 10},
        TlsCase{"launchers_subject_mismatch", "localhost",
                {{"ca-file", "{pki}/ca-cert.pem"}, {"host-subject", "C=XX,O=Other,CN=localhost"}}, false, 21}),
    [](const auto &info) { return std::string(info.param.name); });
