// The broker emulator, driven by Qt's own network stack: the scripted
// replies, recorded requests, odd transfers and certificate kinds that the
// request tests rely on.
#include "brokeremulator.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include <gtest/gtest.h>

#include <future>
#include <ostream>

// Readable failures for Qt strings.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace {

void ensureApp()
{
    static int argc = 1;
    static char name[] = "brokeremulator_test";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
}

struct Result {
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    QUrl finalUrl;
    bool timedOut = false;
    QByteArray header(const char *name) const { return headers.value(QByteArray(name).toLower()); }
    QMap<QByteArray, QByteArray> headers;
};

Result fetch(const QUrl &url, const QByteArray &method = "GET", const QByteArray &body = QByteArray(),
             int timeoutMs = 5000, const QString &caFile = QString(), QList<QPair<QByteArray, QByteArray>> headers = {})
{
    ensureApp();
    QNetworkAccessManager nam;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    for (const auto &h : headers)
        request.setRawHeader(h.first, h.second);
    if (!body.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (!caFile.isEmpty()) {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setCaCertificates(QSslCertificate::fromPath(caFile));
        request.setSslConfiguration(ssl);
    }
    QNetworkReply *reply = nam.sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    Result r;
    QTimer::singleShot(timeoutMs, &loop, [&] {
        r.timedOut = true;
        loop.quit();
    });
    loop.exec();
    if (r.timedOut) {
        reply->abort();
        delete reply;
        return r;
    }
    r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    r.error = reply->error();
    r.body = reply->readAll();
    r.finalUrl = reply->url();
    for (const auto &pair : reply->rawHeaderPairs())
        r.headers.insert(pair.first.toLower(), pair.second);
    delete reply;
    return r;
}

} // namespace

TEST(BrokerEmulator, RepliesByCallCountAndRepeatsTheLast)
{
    BrokerEmulator emu;
    ASSERT_TRUE(emu.isRunning());
    emu.route("GET", "/api/client/v7.0/servicesList")
        .reply(BrokerEmulator::Reply::text(500, "<html><body>broken</body></html>"))
        .reply(401, R"({"status_code": 401, "detail": "Token expired"})")
        .reply(200, QJsonArray{QJsonObject{{"id", "w1"}}});
    const QUrl url = emu.url("/api/client/v7.0/servicesList");
    const Result first = fetch(url);
    EXPECT_EQ(first.status, 500);
    EXPECT_EQ(first.body, "<html><body>broken</body></html>");
    EXPECT_EQ(first.header("Content-Type"), "text/html");
    const Result second = fetch(url);
    EXPECT_EQ(second.status, 401);
    EXPECT_EQ(QJsonDocument::fromJson(second.body).object().value("detail").toString(), "Token expired");
    for (int i = 0; i < 2; ++i) {
        const Result later = fetch(url);
        EXPECT_EQ(later.status, 200);
        EXPECT_EQ(later.body, R"([{"id":"w1"}])");
        EXPECT_EQ(later.header("Content-Type"), "application/json");
    }
}

TEST(BrokerEmulator, RecordsMethodPathQueryHeadersAndBody)
{
    BrokerEmulator emu;
    emu.route("POST", "/api/auth/v7.0/login").reply(200, QJsonObject{{"token", "t"}});
    emu.route("PATCH", "/api/client/v7.0/service/{uuid}/machine_state").reply(204, "");
    QUrl loginUrl = emu.url("/api/auth/v7.0/login");
    loginUrl.setQuery("x=1&y=2");
    fetch(loginUrl, "POST", R"({"login":"u"})", 5000, QString(),
          {{"X-Auth-Token", "secret"}, {"Last-Aggregator", "agg-1"}});
    const Result patched = fetch(emu.url("/api/client/v7.0/service/abc-123/machine_state"), "PATCH", "{}");
    EXPECT_EQ(patched.status, 204);
    const Result unknown = fetch(emu.url("/nowhere"));
    EXPECT_EQ(unknown.status, 404);

    const auto all = emu.requests();
    ASSERT_EQ(all.size(), 3);
    EXPECT_EQ(all[0].method, "POST");
    EXPECT_EQ(all[0].path, "/api/auth/v7.0/login");
    EXPECT_EQ(all[0].query, "x=1&y=2");
    EXPECT_EQ(all[0].header("x-auth-token"), "secret");
    EXPECT_EQ(all[0].header("LAST-AGGREGATOR"), "agg-1");
    EXPECT_FALSE(all[0].hasHeader("X-KSTV-GUSID"));
    EXPECT_EQ(all[0].json().object().value("login").toString(), "u");
    EXPECT_EQ(all[1].route, "/api/client/v7.0/service/{uuid}/machine_state");
    EXPECT_TRUE(all[2].route.isEmpty());
    EXPECT_EQ(emu.requests("PATCH", "/api/client/v7.0/service/abc-123/machine_state").size(), 1);

    ASSERT_TRUE(emu.clearRequests());
    EXPECT_TRUE(emu.requests().isEmpty());
}

TEST(BrokerEmulator, PrefixAndWildcardRoutesAndLaterRoutesWin)
{
    BrokerEmulator emu;
    emu.route("*", "/api/*").reply(418, "{}");
    EXPECT_EQ(fetch(emu.url("/api/anything/deep"), "DELETE").status, 418);
    emu.route("GET", "/api/exact").reply(200, "{}");
    EXPECT_EQ(fetch(emu.url("/api/exact")).status, 200);
    EXPECT_EQ(fetch(emu.url("/api/exact"), "POST", "{}").status, 418);
    ASSERT_TRUE(emu.reset());
    EXPECT_EQ(fetch(emu.url("/api/exact")).status, 404);
}

TEST(BrokerEmulator, RedirectsAbsoluteRelativeAndCrossOrigin)
{
    BrokerEmulator emu;
    BrokerEmulator other;
    emu.route("GET", "/a").reply(BrokerEmulator::Reply::redirect(301, "/b"));
    emu.route("GET", "/b").reply(BrokerEmulator::Reply::redirect(308, "c"));
    emu.route("GET", "/c").reply(BrokerEmulator::Reply::redirect(302, other.url("/d").toString()));
    other.route("GET", "/d").reply(200, R"({"done":true})");
    const Result r = fetch(emu.url("/a"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.finalUrl, other.url("/d"));
    // Qt 5 sometimes sends a redirected request again on a fresh connection
    // (even a part of the chain, after a later hop); what matters here is the
    // chain the emulator served, each hop first seen in order.
    QStringList paths;
    for (const auto &request : emu.requests()) {
        if (!paths.contains(request.target))
            paths << request.target;
    }
    EXPECT_EQ(paths, QStringList({"/a", "/b", "/c"}));
    EXPECT_GE(other.requests().size(), 1);
}

TEST(BrokerEmulator, DelayTrickleStallAndClose)
{
    BrokerEmulator emu;
    emu.route("GET", "/slow").reply(BrokerEmulator::Reply::json(200, QByteArray("{}")).delay(300));
    emu.route("GET", "/trickle").reply(BrokerEmulator::Reply::json(200, QByteArray(R"({"a":"0123456789"})")).trickle(4, 50));
    emu.route("GET", "/stall").reply(BrokerEmulator::Reply::stalled());
    emu.route("GET", "/stall-in-body").reply(BrokerEmulator::Reply::stalled(200, "0123456789", 4));
    emu.route("GET", "/close").reply(BrokerEmulator::Reply::closed());

    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(fetch(emu.url("/slow")).status, 200);
    EXPECT_GE(timer.elapsed(), 280);

    timer.restart();
    const Result trickled = fetch(emu.url("/trickle"));
    EXPECT_EQ(trickled.body, R"({"a":"0123456789"})");
    EXPECT_GE(timer.elapsed(), 180);  // five pieces, four pauses

    const Result stalled = fetch(emu.url("/stall"), "GET", QByteArray(), 500);
    EXPECT_TRUE(stalled.timedOut);
    EXPECT_TRUE(fetch(emu.url("/stall-in-body"), "GET", QByteArray(), 500).timedOut);

    const Result closed = fetch(emu.url("/close"));
    EXPECT_FALSE(closed.timedOut);
    EXPECT_NE(closed.error, QNetworkReply::NoError);
    EXPECT_EQ(closed.status, 0);
}

// A held route records its requests and answers them only once released; other
// routes go on meanwhile, and after the release the route is no longer held.
TEST(BrokerEmulator, HeldRouteAnswersOnceReleased)
{
    BrokerEmulator emu;
    emu.route("GET", "/held/{id}").reply(200, QJsonObject{{"held", true}});
    emu.route("GET", "/free").reply(200, QJsonObject{});
    ASSERT_TRUE(emu.hold(QStringLiteral("GET"), QStringLiteral("/held/{id}")));

    std::future<Result> held = std::async(std::launch::async, [&] { return fetch(emu.url("/held/7"), "GET", {}, 60000); });
    ASSERT_TRUE(testkit::waitUntil([&] { return !emu.requests(QStringLiteral("GET"), QStringLiteral("/held/7")).isEmpty(); },
                                   std::chrono::seconds(30)));
    EXPECT_EQ(fetch(emu.url("/free")).status, 200);
    EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "answered while held";

    ASSERT_TRUE(emu.release(QStringLiteral("GET"), QStringLiteral("/held/{id}")));
    const Result answered = held.get();
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.body, QByteArray(R"({"held":true})"));
    EXPECT_EQ(fetch(emu.url("/held/8")).status, 200);
}

TEST(BrokerEmulator, HttpsWithTheTestCa)
{
    BrokerEmulator emu(BrokerEmulator::Certificate::Valid);
    ASSERT_TRUE(emu.isRunning());
    EXPECT_EQ(emu.url().scheme(), "https");
    emu.route("GET", "/api/discover").reply(200, R"({"ok":1})");
    const Result trusted = fetch(emu.url("/api/discover"), "GET", QByteArray(), 5000, BrokerEmulator::caFile());
    EXPECT_EQ(trusted.status, 200);
    EXPECT_EQ(trusted.body, R"({"ok":1})");
    const Result untrusted = fetch(emu.url("/api/discover"));
    EXPECT_EQ(untrusted.error, QNetworkReply::SslHandshakeFailedError);
    // Control calls stay plain, whatever the broker port speaks.
    EXPECT_EQ(emu.requests().size(), 1);

    // Odd transfers work over TLS as well.
    emu.route("GET", "/stall").reply(BrokerEmulator::Reply::stalled(200, "0123456789", 2));
    EXPECT_TRUE(fetch(emu.url("/stall"), "GET", QByteArray(), 500, BrokerEmulator::caFile()).timedOut);
    emu.route("GET", "/trickle").reply(BrokerEmulator::Reply::json(200, QByteArray(R"({"k":"abcdef"})")).trickle(3, 20));
    EXPECT_EQ(fetch(emu.url("/trickle"), "GET", QByteArray(), 5000, BrokerEmulator::caFile()).body, R"({"k":"abcdef"})");
    emu.route("GET", "/close").reply(BrokerEmulator::Reply::closed());
    const Result closed = fetch(emu.url("/close"), "GET", QByteArray(), 5000, BrokerEmulator::caFile());
    EXPECT_FALSE(closed.timedOut);
    EXPECT_NE(closed.error, QNetworkReply::NoError);
}

TEST(BrokerEmulator, CertificateErrors)
{
    struct Case { BrokerEmulator::Certificate kind; const char *name; };
    for (const Case &c : {Case{BrokerEmulator::Certificate::WrongHost, "wrong host"},
                          Case{BrokerEmulator::Certificate::SelfSigned, "self-signed"}}) {
        SCOPED_TRACE(c.name);
        BrokerEmulator emu(c.kind);
        ASSERT_TRUE(emu.isRunning());
        emu.route("GET", "/x").reply(200, "{}");
        const Result r = fetch(emu.url("/x"), "GET", QByteArray(), 5000, BrokerEmulator::caFile());
        EXPECT_EQ(r.error, QNetworkReply::SslHandshakeFailedError);
        EXPECT_TRUE(emu.requests().isEmpty());
    }
    EXPECT_FALSE(BrokerEmulator::certificateFile(BrokerEmulator::Certificate::SelfSigned).isEmpty());
    EXPECT_TRUE(QFile::exists(BrokerEmulator::certificateFile(BrokerEmulator::Certificate::WrongHost)));
}

TEST(BrokerEmulator, ScriptObjectAndScriptFile)
{
    testkit::TempDir dir;
    const std::string file = dir.file("script.json");
    testkit::writeFile(file, R"({"routes": [{"method": "GET", "path": "/from-file",
        "replies": [{"status": 503, "body": "busy"}, {"json": {"ok": true}}]}]})");
    BrokerEmulator::Options options;
    options.scriptFile = QString::fromStdString(file);
    BrokerEmulator emu(options);
    EXPECT_EQ(fetch(emu.url("/from-file")).status, 503);
    EXPECT_EQ(fetch(emu.url("/from-file")).body, R"({"ok": true})");

    ASSERT_TRUE(emu.script(QJsonObject{{"routes", QJsonArray{QJsonObject{
        {"method", "GET"}, {"path", "/scripted"}, {"reply", QJsonObject{{"status", 202}}}}}}}));
    EXPECT_EQ(fetch(emu.url("/scripted")).status, 202);
    EXPECT_FALSE(emu.script(QJsonObject{{"routes", QJsonArray{QJsonObject{{"method", "GET"}}}}}));
}

TEST(BrokerEmulator, DefaultRoutesByApiVersion)
{
    BrokerEmulator::Options options;
    options.apiVersion = QStringLiteral("7.0");
    BrokerEmulator emu(options);
    ASSERT_TRUE(emu.isRunning());
    const Result discover = fetch(emu.url("/api/discover"));
    EXPECT_EQ(discover.status, 200);
    EXPECT_EQ(QJsonDocument::fromJson(discover.body).object().value("server").toObject().value("version").toString(),
              "7.0");
    EXPECT_EQ(fetch(emu.url("/api/auth/v7.0/login"), "POST", "{}").status, 200);
    EXPECT_EQ(fetch(emu.url("/api/auth/v7.0/legacy/login"), "POST", "{}").status, 404);

    // Scripted routes win over the defaults; reset() keeps the defaults.
    emu.route("GET", "/api/discover").reply(503, "{}");
    EXPECT_EQ(fetch(emu.url("/api/discover")).status, 503);
    ASSERT_TRUE(emu.reset());
    EXPECT_EQ(fetch(emu.url("/api/discover")).status, 200);

    ASSERT_TRUE(emu.setApiVersion(QStringLiteral("4.3")));
    EXPECT_EQ(fetch(emu.url("/api/auth/v1.2/legacy/login"), "POST", "{}").status, 200);
    EXPECT_EQ(fetch(emu.url("/api/client/v1.2/servicesList")).status, 200);
    EXPECT_EQ(fetch(emu.url("/api/auth/v1.3/settings")).status, 404);

    ASSERT_TRUE(emu.setApiVersion(QString()));
    EXPECT_EQ(fetch(emu.url("/api/discover")).status, 404);
}

TEST(BrokerEmulator, ScenariosAndLatency)
{
    BrokerEmulator::Options options;
    options.apiVersion = QStringLiteral("7.0");
    BrokerEmulator emu(options);
    ASSERT_TRUE(emu.applyScenario(QStringLiteral("expired-session")));
    EXPECT_EQ(fetch(emu.url("/api/client/v7.0/servicesList")).status, 401);
    EXPECT_EQ(fetch(emu.url("/api/client/v7.0/servicesList")).status, 200);
    EXPECT_FALSE(emu.applyScenario(QStringLiteral("no-such-scenario")));

    ASSERT_TRUE(emu.setLatency(300));
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(fetch(emu.url("/api/discover")).status, 200);
    EXPECT_GE(timer.elapsed(), 280);
    ASSERT_TRUE(emu.reset());
    timer.restart();
    EXPECT_EQ(fetch(emu.url("/api/discover")).status, 200);
    EXPECT_LT(timer.elapsed(), 280);
}
