#include "core/commandlineurl.h"
#include "core/compressor.h"
#include "core/environment.h"
#include "core/serverauth.h"

#include <QMap>
#include <QRandomGenerator>
#include <QVariant>
#include <gtest/gtest.h>

#include <bzlib.h>

namespace {

struct UrlCase {
    const char *name;
    const char *text;
    int error;
    const char *errorText;
};
const UrlCase kServerUrls[] = {
    {"https", "https://broker.example:8443/vdi", 0, ""},
    {"http_upper", "HTTP://broker.example", 0, ""},
    {"invalid", "http://[::1", 1, "Invalid format."},
    {"no_scheme", "broker.example", 2, "Scheme is not set."},
    {"ftp", "ftp://broker.example", 3, "Unsupported scheme \"ftp\"."},
    {"launch_scheme", "daas://broker.example/x", 3, "Unsupported scheme \"daas\"."},
    {"no_host", "https:///path", 4, "Host is not set."},
    {"empty", "", 1, "Invalid format."},
};
class ServerUrl : public ::testing::TestWithParam<UrlCase> {};
TEST_P(ServerUrl, Parses)
{
    const UrlCase &c = GetParam();
    const CommandLineUrl u = CommandLineUrl::parseServerUrl(QString::fromUtf8(c.text));
    EXPECT_EQ(u.error(), c.error);
    EXPECT_EQ(u.errorText().untranslated(), QString::fromUtf8(c.errorText));
    EXPECT_EQ(u.source(), QString::fromUtf8(c.text));
    if (c.error != 0) {
        EXPECT_EQ(u.errorText().context(), QByteArray("CommandLineUrl"));
        EXPECT_FALSE(u.sourceText().isTranslatable());
        EXPECT_EQ(u.sourceText().untranslated(), QString::fromUtf8(c.text));
    } else {
        EXPECT_TRUE(u.errorText().isEmpty());
    }
}
INSTANTIATE_TEST_SUITE_P(All, ServerUrl, ::testing::ValuesIn(kServerUrls),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(CommandLineUrl, DefaultAndLaunchUrls)
{
    const CommandLineUrl none;
    EXPECT_EQ(none.error(), -1);
    EXPECT_TRUE(none.source().isEmpty());
    EXPECT_TRUE(none.errorText().isEmpty());
    const CommandLineUrl launch = CommandLineUrl::parseLaunchUrl(
        QStringLiteral("daass://broker.example:444/?site_uri=/vdi&api_versions=4.3,5.0"));
    EXPECT_EQ(launch.error(), 0);
    EXPECT_EQ(launch.launchHttpScheme(), QStringLiteral("https"));
    EXPECT_EQ(CommandLineUrl::parseLaunchUrl(QStringLiteral("daas://h/")).launchHttpScheme(), QStringLiteral("http"));
    EXPECT_EQ(CommandLineUrl::parseLaunchUrl(QStringLiteral("https://h/")).error(), 3);
}

struct AuthCase {
    const char *name;
    const char *type;
    const char *webAuth, *redirectUri;
    const char *pkinit, *login, *finalize, *raw;
    bool valid;
    const char *error;
};
const AuthCase kAuths[] = {
    {"plain", "LDAPAuth", "", "", "", "", "", "", true, ""},
    {"web_ok", "SAMLAuthenticator", "https://idp/x", " http://cb/ ", "", "", "", "", true, ""},
    {"web_no_webauth", "OIDCAuth", "", "https://cb", "", "", "", "", false, "webAuth is empty"},
    {"web_blank", "oidcauth", "   ", "https://cb", "", "", "", "", false, "webAuth is empty"},
    {"web_bad_redirect", "SAMLAuthenticator", "https://idp", "http://[::1", "", "", "", "", false,
     "redirectUri is invalid URL"},
    {"web_scheme", "SAMLAuthenticator", "ftp://idp", "https://cb", "", "", "", "", false, "webAuth is unknown scheme"},
    {"web_scheme_case", "SAMLAuthenticator", "HTTPS://idp", "https://cb", "", "", "", "", true, ""},
    {"web_no_host", "SAMLAuthenticator", "https://idp", "https:///cb", "", "", "", "", false,
     "redirectUri is empty host"},
    {"pkinit_ok", "PKINIT", "", "", "true", "https://b/l", "https://b/f", "https://b/r", true, ""},
    {"pkinit_missing_raw", "PKINIT", "", "", "true", "https://b/l", "https://b/f", "", false, "pkinit_raw is empty"},
    {"pkinit_bad_finalize", "PKINIT", "", "", "true", "https://b/l", "b/f", "https://b/r", false,
     "pkinit_finalize is unknown scheme"},
    {"pkinit_off", "PKINIT", "", "", "false", "", "", "", true, ""},
    {"pkinit_True", "PKINIT", "", "", "True", "", "", "", true, ""},
};
class AuthValid : public ::testing::TestWithParam<AuthCase> {};
TEST_P(AuthValid, IsValid)
{
    const AuthCase &c = GetParam();
    ServerAuth a(7, "small", "Auth", QString::fromUtf8(c.type), "dom");
    a.authMeta.webAuth = QString::fromUtf8(c.webAuth);
    a.authMeta.redirectUri = QString::fromUtf8(c.redirectUri);
    a.authMeta.pkinit_support = QString::fromUtf8(c.pkinit);
    a.authMeta.pkinit_login = QString::fromUtf8(c.login);
    a.authMeta.pkinit_finalize = QString::fromUtf8(c.finalize);
    a.authMeta.pkinit_raw = QString::fromUtf8(c.raw);
    QString error;
    EXPECT_EQ(a.isValid(&error), c.valid);
    EXPECT_EQ(error, QString::fromUtf8(c.error));
    EXPECT_EQ(a.isValid(), c.valid); // without an error text
}
INSTANTIATE_TEST_SUITE_P(All, AuthValid, ::testing::ValuesIn(kAuths),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(ServerAuth, Defaults)
{
    const ServerAuth a;
    EXPECT_EQ(a.authId(), -1);
    EXPECT_TRUE(a.auth().isEmpty());
    EXPECT_FALSE(a.isWebAuth() || a.isKerberosSupported() || a.useOtp() || a.isMultiStep() || a.isPkinitSupported());
    EXPECT_TRUE(a.isValid());
    const ServerAuth b(3, "s", "A", "t", "corp");
    EXPECT_EQ(b.domainName(), QStringLiteral("corp"));
    EXPECT_TRUE(QVariant::fromValue(b).value<ServerAuth>() == b);
}

TEST(Compressor, RoundTripAndDamage)
{
    QByteArray text;
    QRandomGenerator rng(1);
    for (int i = 0; i < 50000; ++i)
        text.append(char('a' + rng.bounded(4)));
    const QByteArray packed = Compressor::compress(text);
    ASSERT_FALSE(packed.isEmpty());
    int error = -99;
    EXPECT_EQ(Compressor::decompress(packed, &error), text);
    EXPECT_EQ(error, 0);

    // A stream that stops before its end marker returns at once, with nothing.
    EXPECT_TRUE(Compressor::decompress(packed.left(packed.size() / 2), &error).isNull());
    EXPECT_EQ(error, BZ_UNEXPECTED_EOF);
    EXPECT_TRUE(Compressor::decompress(QByteArray("not bzip2 at all"), &error).isNull());
    EXPECT_EQ(error, BZ_DATA_ERROR_MAGIC);
    EXPECT_TRUE(Compressor::decompress(QByteArray(), &error).isNull());
    // A bomb beyond the limit is refused.
    const QByteArray zeros = Compressor::compress(QByteArray(4 << 20, '\0'));
    EXPECT_TRUE(Compressor::decompress(zeros, &error, 1 << 20).isNull());
    EXPECT_EQ(Compressor::decompress(zeros, &error).size(), 4 << 20);
    // empty stream
    EXPECT_TRUE(Compressor::decompress(Compressor::compress(QByteArray("")), &error).isEmpty());
}

struct OptCase {
    const char *name;
    QStringList args;
    QMap<QString, QString> env;
    bool debug;
    int timeout;
    const char *url;
    const char *login;
    int errors;
};
class Options : public ::testing::TestWithParam<OptCase> {};
TEST_P(Options, Parse)
{
    const OptCase &c = GetParam();
    const char *vars[] = {"KSTV_DEBUG", "KSTV_TIMEOUT", "KSTV_SERVER", "KSTV_LOGIN"};
    for (const char *v : vars)
        qunsetenv(v);
    for (auto it = c.env.begin(); it != c.env.end(); ++it)
        qputenv(it.key().toLatin1().constData(), it.value().toUtf8());
    const Environment::Options o = Environment::parse(QStringList{QStringLiteral("kestravon-client")} + c.args);
    for (const char *v : vars)
        qunsetenv(v);
    EXPECT_EQ(o.debug, c.debug);
    EXPECT_EQ(o.timeout, c.timeout);
    EXPECT_EQ(o.url, QString::fromUtf8(c.url));
    EXPECT_EQ(o.login, QString::fromUtf8(c.login));
    EXPECT_EQ(o.errors.size(), c.errors) << qPrintable(o.errors.join(QLatin1Char('\n')));
}
const OptCase kOptions[] = {
    {"nothing", {}, {}, false, -1, "", "", 0},
    {"debug_flag", {"-d"}, {}, true, -1, "", "", 0},
    {"debug_env_empty", {}, {{"KSTV_DEBUG", ""}}, true, -1, "", "", 0},
    {"timeout_option_wins", {"--timeout", "30"}, {{"KSTV_TIMEOUT", "5"}}, false, 30, "", "", 0},
    {"timeout_env", {}, {{"KSTV_TIMEOUT", "5"}}, false, 5, "", "", 0},
    {"timeout_bad", {"--timeout=abc"}, {}, false, -1, "", "", 1},
    {"timeout_negative", {"--timeout", "-1"}, {}, false, -1, "", "", 1},
    {"timeout_largest", {"--timeout", "2147483"}, {}, false, 2147483, "", "", 0},
    {"timeout_over_int_ms", {"--timeout", "2147484"}, {}, false, -1, "", "", 1},
    {"timeout_over_int", {"--timeout", "4294967296"}, {}, false, -1, "", "", 1},
    {"timeout_env_over", {}, {{"KSTV_TIMEOUT", "3000000"}}, false, -1, "", "", 1},
    {"timeout_env_largest", {}, {{"KSTV_TIMEOUT", "2147483"}}, false, 2147483, "", "", 0},
    {"url_positional", {"https://b.example"}, {{"KSTV_SERVER", "https://env.example"}}, false, -1, "https://b.example", "", 0},
    {"url_env", {}, {{"KSTV_SERVER", "https://env.example"}}, false, -1, "https://env.example", "", 0},
    {"login", {"--login", "bob", "--server=https://s"}, {{"KSTV_LOGIN", "alice"}}, false, -1, "https://s", "bob", 0},
    {"missing_value", {"--login"}, {}, false, -1, "", "", 1},
    {"unknown", {"--frobnicate"}, {}, false, -1, "", "", 1},
};
INSTANTIATE_TEST_SUITE_P(All, Options, ::testing::ValuesIn(kOptions),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(Options, TimeOutAboveTheLimitSaysWhy)
{
    qunsetenv("KSTV_TIMEOUT");
    const Environment::Options o =
        Environment::parse({QStringLiteral("kestravon-client"), QStringLiteral("--timeout=9999999")});
    ASSERT_EQ(o.errors.size(), 1);
    EXPECT_EQ(o.errors.first(), QStringLiteral("--timeout: more than 2147483 seconds: 9999999"));
    EXPECT_EQ(Environment::kMaxTimeout * 1000LL, 2147483000LL);
}

} // namespace
