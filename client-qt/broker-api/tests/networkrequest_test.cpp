// One HTTP exchange against the broker emulator on loopback: methods and
// headers as the server sees them, redirect chains and their limits,
// credentials across origins, inactivity time-outs, certificates and the
// masked log texts.
#include "broker-api/networkrequest.h"

#include "brokeremulator.h"

#include <liblog/log.h>
#include <testkit/testkit.h>

#include <QCoreApplication>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include <gtest/gtest.h>

#include <ostream>

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QByteArray &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using Reply = BrokerEmulator::Reply;

class NetworkRequestTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "networkrequest_test";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
        // Trust the test CA, as a deployment trusts its broker's CA.
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.addCaCertificates(QSslCertificate::fromPath(BrokerEmulator::caFile()));
        QSslConfiguration::setDefaultConfiguration(ssl);
    }

    void SetUp() override
    {
        log_params p;
        get_default_log_params(&p);
        logPath = dir.file("client.log");
        p.path = logPath.c_str();
        p.level = LOG_CRITICAL | LOG_ERROR | LOG_WARNING | LOG_INFO;
        ASSERT_EQ(init_logger(&p), 0);
    }
    void TearDown() override { deinit_logger(); }
    static void TearDownTestSuite()
    {
        delete s_plain;
        delete s_other;
        s_plain = s_other = nullptr;
    }

    // Plain-HTTP emulators shared by the tests of this program (each start
    // costs a Python process); every use starts from a clean script.
    static BrokerEmulator &plain() { return fresh(s_plain); }
    static BrokerEmulator &other() { return fresh(s_other); }
    static BrokerEmulator &fresh(BrokerEmulator *&emu)
    {
        if (!emu)
            emu = new BrokerEmulator;
        emu->reset();
        return *emu;
    }
    static BrokerEmulator *s_plain;
    static BrokerEmulator *s_other;

    QString logText()
    {
        log_flush();
        return QString::fromStdString(testkit::readFile(logPath));
    }

    // Sends and waits for finished(); false on a hang.
    static bool run(NetworkRequest &request, const NetworkRequest::Params &params, int waitMs = 10000)
    {
        QSignalSpy finished(&request, &NetworkRequest::finished);
        if (!request.send(params))
            return false;
        return finished.count() == 1 || (finished.wait(waitMs) && finished.count() == 1);
    }

    static NetworkRequest::Params get(const QUrl &url)
    {
        NetworkRequest::Params p;
        p.url = url;
        return p;
    }

    testkit::TempDir dir{"networkrequest-test"};
    std::string logPath;
};

TEST_F(NetworkRequestTest, SendsMethodHeadersAndBody)
{
    BrokerEmulator &emu = plain();
    ASSERT_TRUE(emu.isRunning());
    emu.route("POST", "/api/x").reply(Reply::json(201, QByteArray("{\"ok\":true}")).header("Server", "nginx/1.2"));

    NetworkRequest request;
    NetworkRequest::Params p = get(emu.url("/api/x"));
    p.operation = NetworkRequest::POST;
    p.body = "{\"login\":\"u\"}";
    p.headers.insert(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json; charset=utf-8"));
    p.rawHeaders.insert("X-Auth-Token", "secret-token");
    ASSERT_TRUE(run(request, p));

    EXPECT_EQ(request.httpStatusCode(), 201);
    EXPECT_EQ(request.replyBody(), QByteArray("{\"ok\":true}"));
    EXPECT_TRUE(request.hasBody());
    EXPECT_TRUE(request.isJsonReply());
    bool found = false;
    EXPECT_EQ(request.serverHeader(&found), QStringLiteral("nginx/1.2"));
    EXPECT_TRUE(found);
    EXPECT_EQ(request.reply()->error(), QNetworkReply::NoError);

    const auto seen = emu.requests("POST", "/api/x");
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen.at(0).body, QByteArray("{\"login\":\"u\"}"));
    EXPECT_EQ(seen.at(0).header("Content-Type"), QStringLiteral("application/json; charset=utf-8"));
    EXPECT_EQ(seen.at(0).header("X-Auth-Token"), QStringLiteral("secret-token"));
}

TEST_F(NetworkRequestTest, EveryOperationReachesTheServer)
{
    BrokerEmulator &emu = plain();
    emu.route("*", "/any").reply(Reply::text(200, "x"));
    const struct {
        NetworkRequest::Operation op;
        const char *method;
        bool body;
    } cases[] = {{NetworkRequest::HEAD, "HEAD", false},   {NetworkRequest::GET, "GET", false},
                 {NetworkRequest::PUT, "PUT", true},      {NetworkRequest::POST, "POST", true},
                 {NetworkRequest::PATCH, "PATCH", true},  {NetworkRequest::DELETE, "DELETE", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method);
        emu.clearRequests();
        NetworkRequest request;
        NetworkRequest::Params p = get(emu.url("/any"));
        p.operation = c.op;
        p.body = "payload";
        ASSERT_TRUE(run(request, p));
        const auto seen = emu.requests();
        ASSERT_EQ(seen.size(), 1);
        EXPECT_EQ(seen.at(0).method, QString::fromLatin1(c.method));
        EXPECT_EQ(seen.at(0).body, c.body ? QByteArray("payload") : QByteArray());
    }
}

TEST_F(NetworkRequestTest, SendIsRefusedTwiceAndForUnknownOperations)
{
    BrokerEmulator &emu = plain();
    emu.route("GET", "/a").reply(Reply::text(200, "a"));
    NetworkRequest request;
    ASSERT_TRUE(run(request, get(emu.url("/a"))));
    QSignalSpy finished(&request, &NetworkRequest::finished);
    EXPECT_FALSE(request.send(get(emu.url("/a"))));
    EXPECT_EQ(emu.requests().size(), 1);

    for (int op : {0, 7, -1}) {
        NetworkRequest bad;
        NetworkRequest::Params p = get(emu.url("/a"));
        p.operation = NetworkRequest::Operation(op);
        EXPECT_FALSE(bad.send(p));
        EXPECT_EQ(bad.reply(), nullptr);
        EXPECT_FALSE(bad.send(get(emu.url("/a"))));  // it cannot be sent again
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(finished.count(), 0);
}

struct RedirectCase {
    const char *name;
    NetworkRequest::Operation op;
    int status;
    const char *finalMethod;
    bool bodyKept;
};

const RedirectCase kRedirects[] = {
    {"post_301_becomes_get", NetworkRequest::POST, 301, "GET", false},
    {"post_302_becomes_get", NetworkRequest::POST, 302, "GET", false},
    {"post_303_becomes_get", NetworkRequest::POST, 303, "GET", false},
    {"post_307_repeats_post", NetworkRequest::POST, 307, "POST", true},
    {"put_308_repeats_put", NetworkRequest::PUT, 308, "PUT", true},
    {"patch_307_repeats_patch", NetworkRequest::PATCH, 307, "PATCH", true},
    {"delete_302_becomes_get", NetworkRequest::DELETE, 302, "GET", false},
    {"head_301_stays_head", NetworkRequest::HEAD, 301, "HEAD", false},
};

BrokerEmulator *NetworkRequestTest::s_plain = nullptr;
BrokerEmulator *NetworkRequestTest::s_other = nullptr;

class Redirects : public NetworkRequestTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(Redirects, FollowedWithTheRightMethod)
{
    const RedirectCase &c = GetParam();
    BrokerEmulator &emu = plain();
    emu.route("*", "/from").reply(Reply::redirect(c.status, emu.url("/to").toString()));
    emu.route("*", "/to").reply(Reply::text(200, "done"));

    NetworkRequest request;
    QSignalSpy redirected(&request, &NetworkRequest::redirected);
    QSignalSpy replies(&request, &NetworkRequest::replyFinished);
    NetworkRequest::Params p = get(emu.url("/from"));
    p.operation = c.op;
    p.body = "the body";
    p.rawHeaders.insert("X-Auth-Token", "tok");
    ASSERT_TRUE(run(request, p));

    EXPECT_EQ(request.httpStatusCode(), 200);
    ASSERT_EQ(redirected.count(), 1);
    EXPECT_EQ(redirected.at(0).at(0).toUrl(), emu.url("/from"));
    EXPECT_EQ(redirected.at(0).at(1).toUrl(), emu.url("/to"));
    EXPECT_EQ(replies.count(), 2);
    const auto seen = emu.requests();
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen.at(1).path, QStringLiteral("/to"));
    EXPECT_EQ(seen.at(1).method, QString::fromLatin1(c.finalMethod));
    EXPECT_EQ(seen.at(1).body, c.bodyKept ? QByteArray("the body") : QByteArray());
    // Same origin: the credentials go along.
    EXPECT_EQ(seen.at(1).header("X-Auth-Token"), QStringLiteral("tok"));
}

INSTANTIATE_TEST_SUITE_P(All, Redirects, ::testing::ValuesIn(kRedirects),
                         [](const auto &info) { return std::string(info.param.name); });

struct OriginCase {
    const char *from;
    const char *to;
    bool keeps;
};

// Which redirects keep the credential headers and a 307/308 body.
TEST(NetworkRequestOrigin, UpgradeToTlsKeepsTheOriginAnyOtherChangeDoesNot)
{
    const OriginCase cases[] = {
        {"http://h.example/a", "http://h.example/b", true},
        {"https://h.example/a", "https://H.EXAMPLE:443/b", true},
        {"http://h.example:8080/a", "http://h.example:8080/b", true},
        {"http://h.example/a", "https://h.example/b", true},
        {"http://h.example:80/a", "https://h.example:443/b", true},
        {"HTTP://h.example/a", "HTTPS://h.Example/b", true},
        {"http://h.example/a", "https://other.example/b", false},
        {"http://h.example/a", "http://other.example/b", false},
        {"http://h.example:8080/a", "https://h.example/b", false},
        {"http://h.example/a", "https://h.example:8443/b", false},
        {"http://h.example:8080/a", "https://h.example:8080/b", false},
        {"http://h.example:8080/a", "https://h.example:8443/b", false},
        {"https://h.example/a", "https://h.example:8443/b", false},
        {"http://h.example/a", "http://h.example:8080/b", false},
        {"https://h.example/a", "http://h.example/b", false},
        {"http://h.example:443/a", "https://h.example/b", false},
    };
    for (const OriginCase &c : cases)
        EXPECT_EQ(NetworkRequest::keepsOrigin(QUrl(QString::fromLatin1(c.from)), QUrl(QString::fromLatin1(c.to))),
                  c.keeps)
            << c.from << " -> " << c.to;
}

TEST_F(NetworkRequestTest, RelativeTargetsResolveAgainstTheRequestThatGotThem)
{
    BrokerEmulator &emu = plain();
    emu.route("GET", "/a/b/start").reply(Reply::redirect(302, "next"));
    emu.route("GET", "/a/b/next").reply(Reply::redirect(302, "/top?x=1"));
    emu.route("GET", "/top").reply(Reply::text(200, "top"));
    NetworkRequest request;
    ASSERT_TRUE(run(request, get(emu.url("/a/b/start"))));
    EXPECT_EQ(request.replyBody(), QByteArray("top"));
    EXPECT_EQ(request.redirectCount(), 2);
    EXPECT_EQ(request.reply()->url().path(), QStringLiteral("/top"));
    EXPECT_EQ(request.reply()->url().query(), QStringLiteral("x=1"));
}

TEST_F(NetworkRequestTest, HopLimit)
{
    BrokerEmulator &emu = plain();
    for (int i = 0; i < 9; ++i)
        emu.route("GET", QStringLiteral("/r%1").arg(i)).reply(Reply::redirect(302, QStringLiteral("/r%1").arg(i + 1)));
    emu.route("GET", "/r9").reply(Reply::text(200, "end"));

    // Eight hops: /r1 ... /r8 reached; the ninth redirect ends the exchange.
    NetworkRequest limited;
    QSignalSpy finished(&limited, &NetworkRequest::finished);
    QSignalSpy hops(&limited, &NetworkRequest::redirected);
    QSignalSpy replies(&limited, &NetworkRequest::replyFinished);
    ASSERT_TRUE(run(limited, get(emu.url("/r0"))));
    ASSERT_EQ(hops.count(), 8);
    EXPECT_EQ(hops.at(7).at(0).toUrl().path(), QStringLiteral("/r7"));
    EXPECT_EQ(hops.at(7).at(1).toUrl().path(), QStringLiteral("/r8"));
    EXPECT_EQ(replies.count(), 9);
    EXPECT_TRUE(limited.isTooManyRedirects());
    EXPECT_EQ(limited.httpStatusCode(), 302);
    EXPECT_EQ(limited.redirectCount(), 8);
    EXPECT_EQ(emu.requests().size(), 9);
    EXPECT_EQ(finished.count(), 1);

    emu.clearRequests();
    NetworkRequest enough;
    ASSERT_TRUE(run(enough, get(emu.url("/r1"))));
    EXPECT_FALSE(enough.isTooManyRedirects());
    EXPECT_EQ(enough.replyBody(), QByteArray("end"));

    emu.clearRequests();
    NetworkRequest none;
    NetworkRequest::Params p = get(emu.url("/r0"));
    p.maxRedirects = 0;
    ASSERT_TRUE(run(none, p));
    EXPECT_TRUE(none.isTooManyRedirects());
    EXPECT_EQ(none.httpStatusCode(), 302);
    EXPECT_EQ(emu.requests().size(), 1);
}

TEST_F(NetworkRequestTest, NotRedirectsAndRedirectsNotFollowed)
{
    BrokerEmulator &emu = plain();
    emu.route("GET", "/300").reply(Reply::redirect(300, "/x"));
    emu.route("GET", "/304").reply(Reply::redirect(304, "/x"));
    emu.route("GET", "/ftp").reply(Reply::redirect(302, "ftp://127.0.0.1/file"));
    emu.route("GET", "/bad").reply(Reply::redirect(302, "http://[::1"));
    emu.route("GET", "/x").reply(Reply::text(200, "x"));

    for (const char *path : {"/300", "/304"}) {
        NetworkRequest r;
        ASSERT_TRUE(run(r, get(emu.url(QString::fromLatin1(path)))));
        EXPECT_EQ(r.redirectCount(), 0);
        EXPECT_FALSE(r.isProtocolUnknown());
    }
    NetworkRequest notFollowing;
    NetworkRequest::Params p = get(emu.url("/ftp"));
    p.followRedirects = false;
    ASSERT_TRUE(run(notFollowing, p));
    EXPECT_EQ(notFollowing.httpStatusCode(), 302);
    EXPECT_FALSE(notFollowing.isProtocolUnknown());

    NetworkRequest ftp;
    ASSERT_TRUE(run(ftp, get(emu.url("/ftp"))));
    EXPECT_TRUE(ftp.isProtocolUnknown());
    EXPECT_EQ(ftp.lastRedirectTarget(), QUrl(QStringLiteral("ftp://127.0.0.1/file")));
    EXPECT_EQ(ftp.httpStatusCode(), 302);

    NetworkRequest invalid;
    ASSERT_TRUE(run(invalid, get(emu.url("/bad"))));
    EXPECT_TRUE(invalid.isProtocolUnknown());
    EXPECT_TRUE(invalid.lastRedirectTarget().isEmpty());
    EXPECT_EQ(emu.requests("GET", "/x").size(), 0);
}

TEST_F(NetworkRequestTest, CrossOriginHopDropsCredentials)
{
    BrokerEmulator &first = plain();
    BrokerEmulator &second = other();
    ASSERT_TRUE(first.isRunning() && second.isRunning());
    first.route("*", "/go").reply(Reply::redirect(302, second.url("/landed").toString()));
    second.route("*", "/landed").reply(Reply::text(200, "ok"));

    NetworkRequest request;
    NetworkRequest::Params p = get(first.url("/go"));
    p.rawHeaders.insert("X-Auth-Token", "tok");
    p.rawHeaders.insert("Authorization", "Bearer abc");
    p.rawHeaders.insert("X-KSTV-GUSID", "g-1");
    p.rawHeaders.insert("x-kstv-ursi", "u-1");
    p.rawHeaders.insert("Cookie", "session=1");
    p.rawHeaders.insert("Accept-Language", "ru-RU,ru,en,*");
    ASSERT_TRUE(run(request, p));
    EXPECT_EQ(request.replyBody(), QByteArray("ok"));

    const auto landed = second.requests();
    ASSERT_EQ(landed.size(), 1);
    for (const char *secret : {"X-Auth-Token", "Authorization", "X-KSTV-GUSID", "X-KSTV-URSI", "Cookie"})
        EXPECT_FALSE(landed.at(0).hasHeader(QString::fromLatin1(secret))) << secret;
    EXPECT_EQ(landed.at(0).header("Accept-Language"), QStringLiteral("ru-RU,ru,en,*"));
}

TEST_F(NetworkRequestTest, CrossOriginHopNeverCarriesTheBody)
{
    BrokerEmulator &first = plain();
    BrokerEmulator &second = other();
    first.route("POST", "/keep").reply(Reply::redirect(307, second.url("/elsewhere").toString()));
    first.route("POST", "/see").reply(Reply::redirect(303, second.url("/elsewhere").toString()));
    second.route("*", "/elsewhere").reply(Reply::text(200, "there"));

    NetworkRequest kept;
    NetworkRequest::Params p = get(first.url("/keep"));
    p.operation = NetworkRequest::POST;
    p.body = "password=secret";
    ASSERT_TRUE(run(kept, p));
    EXPECT_TRUE(kept.isUnsafeRedirect());
    EXPECT_EQ(kept.httpStatusCode(), 307);
    EXPECT_TRUE(second.requests().isEmpty());

    NetworkRequest seeOther;
    p.url = first.url("/see");
    ASSERT_TRUE(run(seeOther, p));
    EXPECT_FALSE(seeOther.isUnsafeRedirect());
    const auto landed = second.requests();
    ASSERT_EQ(landed.size(), 1);
    EXPECT_EQ(landed.at(0).method, QStringLiteral("GET"));
    EXPECT_TRUE(landed.at(0).body.isEmpty());
}

TEST_F(NetworkRequestTest, HttpsToHttpIsAlwaysRefused)
{
    BrokerEmulator secure(BrokerEmulator::Certificate::Valid);
    BrokerEmulator &plain = NetworkRequestTest::plain();
    ASSERT_TRUE(secure.isRunning() && plain.isRunning());
    secure.route("GET", "/down").reply(Reply::redirect(302, plain.url("/plain").toString()));
    secure.route("GET", "/ok").reply(Reply::text(200, "secure"));
    plain.route("GET", "/plain").reply(Reply::text(200, "plain"));
    plain.route("GET", "/up").reply(Reply::redirect(302, secure.url("/down").toString()));

    for (bool deny : {true, false}) {
        NetworkRequest request;
        NetworkRequest::Params p = get(secure.url("/down"));
        p.denyInsecureRedirects = deny;
        ASSERT_TRUE(run(request, p));
        EXPECT_TRUE(request.isInsecureRedirect());
        EXPECT_EQ(request.httpStatusCode(), 302);
    }
    // http, then https, then http: refused at the second hop.
    NetworkRequest chain;
    ASSERT_TRUE(run(chain, get(plain.url("/up"))));
    EXPECT_TRUE(chain.isInsecureRedirect());
    EXPECT_EQ(chain.redirectCount(), 1);
    EXPECT_TRUE(plain.requests("GET", "/plain").isEmpty());

    NetworkRequest trusted;
    ASSERT_TRUE(run(trusted, get(secure.url("/ok"))));
    EXPECT_EQ(trusted.replyBody(), QByteArray("secure"));
    EXPECT_EQ(trusted.reply()->error(), QNetworkReply::NoError);
}

TEST_F(NetworkRequestTest, StalledReplyTimesOut)
{
    BrokerEmulator &emu = plain();
    emu.route("GET", "/stall").reply(Reply::stalled(200, "partial body", 3));
    NetworkRequest request;
    NetworkRequest::Params p = get(emu.url("/stall"));
    p.transferTimeout = 400;
    ASSERT_TRUE(run(request, p, 5000));
    EXPECT_TRUE(request.isTimedOut());
    EXPECT_EQ(request.reply()->error(), QNetworkReply::OperationCanceledError);
}

TEST_F(NetworkRequestTest, AbortEndsTheExchangeWithoutAFlag)
{
    BrokerEmulator &emu = plain();
    emu.route("GET", "/stall").reply(Reply::stalled(200, "never", 0));
    NetworkRequest request;
    EXPECT_EQ(request.httpStatusCode(), -1);
    bool found = true;
    EXPECT_TRUE(request.serverHeader(&found).isEmpty());
    EXPECT_FALSE(found);
    request.abort();  // nothing to abort yet

    QSignalSpy finished(&request, &NetworkRequest::finished);
    ASSERT_TRUE(request.send(get(emu.url("/stall"))));
    ASSERT_TRUE(testkit::waitUntil([&] {
        QCoreApplication::processEvents();
        return !emu.requests().isEmpty();
    }, std::chrono::seconds(5)));
    request.abort();
    ASSERT_TRUE(finished.count() == 1 || finished.wait(5000));
    EXPECT_FALSE(request.isTimedOut());
    EXPECT_EQ(request.reply()->error(), QNetworkReply::OperationCanceledError);
}

TEST_F(NetworkRequestTest, TricklingReplyDoesNotTimeOut)
{
    BrokerEmulator &emu = plain();
    QByteArray body(30, 'z');
    // ~4.5 s in all, longer than the bound; each piece comes a tenth of the
    // bound after the last, which leaves a loaded machine room to deliver it.
    emu.route("GET", "/slow").reply(Reply::text(200, body).trickle(2, 300));
    NetworkRequest request;
    NetworkRequest::Params p = get(emu.url("/slow"));
    p.transferTimeout = 3000;
    ASSERT_TRUE(run(request, p, 30000));
    EXPECT_FALSE(request.isTimedOut());
    EXPECT_EQ(request.replyBody(), body);
}

TEST_F(NetworkRequestTest, NoTimeoutMeansNoTimer)
{
    BrokerEmulator &emu = plain();
    emu.route("GET", "/late").reply(Reply::text(200, "late").delay(300));
    NetworkRequest request;
    NetworkRequest::Params p = get(emu.url("/late"));
    p.transferTimeout = 0;
    ASSERT_TRUE(run(request, p));
    EXPECT_FALSE(request.isTimedOut());
    EXPECT_EQ(request.findChildren<QTimer *>().size(), 1);
    EXPECT_FALSE(request.findChild<QTimer *>()->isActive());
}

TEST_F(NetworkRequestTest, CertificateErrorsFailUnlessTheUserChoseToIgnoreThem)
{
    for (auto kind : {BrokerEmulator::Certificate::SelfSigned, BrokerEmulator::Certificate::WrongHost}) {
        BrokerEmulator emu(kind);
        ASSERT_TRUE(emu.isRunning());
        emu.route("GET", "/x").reply(Reply::text(200, "secret data"));

        NetworkRequest refused;
        ASSERT_TRUE(run(refused, get(emu.url("/x"))));
        EXPECT_EQ(refused.reply()->error(), QNetworkReply::SslHandshakeFailedError);
        EXPECT_TRUE(refused.replyBody().isEmpty());
        EXPECT_TRUE(emu.requests().isEmpty());
        QString log = logText();
        EXPECT_TRUE(log.contains(QStringLiteral("[WARNING] SSL errors total: ")));
        EXPECT_FALSE(log.contains(QStringLiteral("SSL errors are ignored!")));

        NetworkRequest ignored;
        NetworkRequest::Params p = get(emu.url("/x"));
        p.ignoreSslErrors = true;
        ASSERT_TRUE(run(ignored, p));
        EXPECT_EQ(ignored.reply()->error(), QNetworkReply::NoError);
        EXPECT_EQ(ignored.replyBody(), QByteArray("secret data"));
        log = logText();
        EXPECT_TRUE(log.contains(QStringLiteral(" SSL error: ")));
        EXPECT_TRUE(log.contains(QStringLiteral("SSL errors are ignored!\n")));
        deinit_logger();
        testkit::writeFile(logPath, std::string());  // a fresh log for the next kind
        SetUp();
    }
}

TEST_F(NetworkRequestTest, OversizedReplyIsAborted)
{
    BrokerEmulator &emu = plain();
    emu.route("GET", "/big").reply(Reply::text(200, QByteArray(200000, 'b')));
    NetworkRequest request;
    NetworkRequest::Params p = get(emu.url("/big"));
    p.maxReplySize = 1000;
    ASSERT_TRUE(run(request, p));
    EXPECT_TRUE(request.isReplyTooLarge());
    EXPECT_NE(request.reply()->error(), QNetworkReply::NoError);
    EXPECT_TRUE(request.replyBody().isEmpty());
}

TEST_F(NetworkRequestTest, JsonContentTypes)
{
    BrokerEmulator &emu = plain();
    const struct {
        const char *type;
        bool json;
    } cases[] = {{"application/json", true},
                 {"Application/JSON ", true},
                 {"application/json; charset=utf-8", false},
                 {"text/html", false}};
    for (const auto &c : cases) {
        emu.route("GET", "/t").reply(Reply::text(200, "{}", QString::fromLatin1(c.type)));
        NetworkRequest request;
        EXPECT_FALSE(request.isJsonReply());
        ASSERT_TRUE(run(request, get(emu.url("/t"))));
        EXPECT_EQ(request.isJsonReply(), c.json) << c.type;
    }
}

TEST_F(NetworkRequestTest, LogTextsMaskSecretHeaders)
{
    BrokerEmulator &emu = plain();
    emu.route("POST", "/login")
        .reply(Reply::json(200, QByteArray("{\"token\":\"t\"}")).header("Set-Cookie", "sid=supersecret"));

    NetworkRequest request;
    EXPECT_EQ(request.requestToString(0),
              QStringLiteral("Request ID (request): %1\nNo Request").arg(request.requestId()));
    EXPECT_EQ(request.replyToString(0), QStringLiteral("Request ID (reply): %1\nNo Reply").arg(request.requestId()));
    EXPECT_EQ(request.requestId().size(), 36);

    NetworkRequest::Params p = get(emu.url("/login"));
    p.operation = NetworkRequest::POST;
    p.body = "{\"login\":\"u\"}";
    p.rawHeaders.insert("x-auth-TOKEN", "tok-secret");
    p.rawHeaders.insert("Authorization", "Bearer bearer-secret");
    p.rawHeaders.insert("Cookie", "visible=1");
    ASSERT_TRUE(run(request, p));

    const QString req = request.requestToString(0);
    EXPECT_TRUE(req.startsWith(QStringLiteral("Request ID (request): %1\nURL: %2\nOperation: POST\nHeaders:")
                                   .arg(request.requestId(), emu.url("/login").toString())))
        << req.toStdString();
    EXPECT_TRUE(req.contains(QStringLiteral("\n x-auth-TOKEN: *****")));
    EXPECT_TRUE(req.contains(QStringLiteral("\n Authorization: *****")));
    EXPECT_TRUE(req.contains(QStringLiteral("\n Cookie: visible=1")));
    EXPECT_TRUE(req.endsWith(QStringLiteral("\nBody: {\"login\":\"u\"}")));
    EXPECT_FALSE(req.contains(QStringLiteral("secret")));
    EXPECT_FALSE(request.requestToString(NetworkRequest::NoRequestBody).contains(QStringLiteral("Body:")));

    const QString rep = request.replyToString(0);
    EXPECT_TRUE(rep.contains(QStringLiteral("\nREPLY\nURL: ")));
    EXPECT_TRUE(rep.contains(QStringLiteral("\nError: 0 (No error)\nCode status: 200 (OK)\nHeaders:\n")));
    EXPECT_TRUE(rep.contains(QStringLiteral(" Set-Cookie: *****\n")));
    EXPECT_TRUE(rep.endsWith(QStringLiteral("Body: {\"token\":\"t\"}")));
    EXPECT_FALSE(rep.contains(QStringLiteral("secret")));
    EXPECT_FALSE(request.replyToString(NetworkRequest::NoReplyBody).contains(QStringLiteral("Body: {\"token")));

    NetworkRequest plainGet;
    ASSERT_TRUE(run(plainGet, get(emu.url("/login"))));  // 404 from the emulator
    EXPECT_FALSE(plainGet.requestToString(0).contains(QStringLiteral("Body:")));
    EXPECT_TRUE(plainGet.replyToString(0).contains(QStringLiteral("Code status: 404 (Not Found)")));
}

TEST_F(NetworkRequestTest, DefaultsApplyToDescriptorsMadeAfterwards)
{
    const int old = NetworkRequest::defaultTransferTimeout();
    NetworkRequest::Params before;
    NetworkRequest::setDefaultTransferTimeout(30000);
    NetworkRequest::Params after;
    EXPECT_EQ(before.transferTimeout, old);
    EXPECT_EQ(after.transferTimeout, 30000);
    NetworkRequest::setDefaultTransferTimeout(old);

    EXPECT_EQ(before.operation, NetworkRequest::GET);
    EXPECT_TRUE(before.followRedirects);
    EXPECT_EQ(before.maxRedirects, 8);
    EXPECT_TRUE(before.denyInsecureRedirects);
    EXPECT_FALSE(before.ignoreSslErrors);
}

TEST_F(NetworkRequestTest, Names)
{
    EXPECT_EQ(NetworkRequest::operationName(NetworkRequest::PATCH), QStringLiteral("PATCH"));
    EXPECT_EQ(NetworkRequest::operationName(7), QStringLiteral("UNKNOWN"));
    EXPECT_TRUE(logText().contains(QStringLiteral("[CRITICAL] FAILED NetworkRequest::Operation valueToKey index 7, value ")));
    EXPECT_EQ(NetworkRequest::knownHeaderName(QNetworkRequest::ServerHeader), QByteArray("Server"));
    EXPECT_EQ(NetworkRequest::knownHeaderName(QNetworkRequest::ContentTypeHeader), QByteArray("Content-Type"));
    EXPECT_TRUE(NetworkRequest::knownHeaderName(QNetworkRequest::IfMatchHeader).isEmpty());
}

TEST(NetworkRequestStatus, Texts)
{
    const struct {
        int code;
        const char *server;
        const char *text;
    } cases[] = {
        {404, "", "Not Found"},
        {418, "", "I'm a teapot (Unused)"},
        {599, "", "Network Connect Timeout Error"},
        {499, "nginx/1.25", "Client Closed Request"},
        {499, "", ""},
        {499, "Apache/2.4", ""},
        {498, "nginx", ""},
        {509, "nginx", ""},
        {509, "Apache", "Bandwidth Limit Exceeded"},
        {440, "Microsoft-IIS/10.0", "Login Time-out"},
        {450, "Microsoft-HTTPAPI/2.0", "Blocked by Windows Parental Controls"},
        {440, "microsoft-iis", ""},
        {999, "", ""},
    };
    for (const auto &c : cases) {
        const TranslatableText t = NetworkRequest::statusText(c.code, QString::fromLatin1(c.server));
        EXPECT_EQ(t.untranslated(), QString::fromLatin1(c.text)) << c.code << " " << c.server;
        if (*c.text) {
            EXPECT_EQ(t.context(), QByteArray("NetworkRequest"));
            EXPECT_TRUE(t.isTranslatable());
        } else {
            EXPECT_EQ(t, TranslatableText());
        }
    }
}

} // namespace
