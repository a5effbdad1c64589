// Sign-in, second factor, smart-card (PKINIT) exchanges and sign-out.
#include "taskrequesttesting.h"

#include "core/server.h"
#include "core/serverconnection.h"
#include "tasks/taskrequestlogin.h"
#include "tasks/taskrequestlogin2fa.h"
#include "tasks/taskrequestlogout.h"
#include "tasks/taskrequestpkinitfinalize.h"
#include "tasks/taskrequestpkinitlogin.h"

using namespace taskrequesttesting;
using Reply = BrokerEmulator::Reply;

namespace {

class SignIn : public RequestTest {
protected:
    TaskRequestLogin::Params params(const QString &apiVersion = QStringLiteral("7.0"))
    {
        return {apiVersion, emu().url(), QStringLiteral("ldap"), QStringLiteral("alice"),
                QStringLiteral("pw-Hunter2"), QByteArray()};
    }
};

struct ReplyCase {
    const char *name;
    int status;
    const char *body;
    int result;
    bool failed;
    const char *token;
    bool twoFactor;
};

const ReplyCase kReplies[] = {
    {"signed_in", 200, R"({"result":"ok","token":"tok-1","suid":"gus-1"})", 1, false, "tok-1", false},
    {"signed_in_with_error_key", 200, R"({"result":"ok","error":"","token":"tok-1","suid":"gus-1"})", 1, false,
     "tok-1", false},
    {"refused", 200, R"({"result":"error","error":"invalid credentials","detail":"nope"})", 1, true, "", false},
    {"need_2fa", 202, R"({"result":"2fa","state":"st-9"})", 1, false, "", true},
    {"accepted_sign_in", 202, R"({"result":"ok","token":"tok-2","suid":"g"})", 1, false, "tok-2", false},
    {"need_2fa_not_a_record", 202, R"({"result":"2fa"})", 103, false, "", false},
    {"garbage", 200, R"(<html/>)", 103, false, "", false},
    {"unauthorized", 401, R"({"result":"error","error":"x"})", 102, false, "", false},
};

class SignInReplies : public SignIn, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(SignInReplies, Outcome)
{
    const ReplyCase &c = GetParam();
    emu().route("POST", "/api/auth/v7.0/login").reply(Reply::json(c.status, QByteArray(c.body)));
    TaskRequestLogin task(params());
    EXPECT_EQ(run(task), c.result);
    EXPECT_EQ(task.isFailed(), c.failed);
    EXPECT_EQ(task.token(), QString::fromLatin1(c.token));
    EXPECT_EQ(task.isTwoFactorRequired(), c.twoFactor);
    if (c.twoFactor) {
        EXPECT_EQ(task.twoFactorState(), "st-9");
        EXPECT_TRUE(task.message().translated().isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SignInReplies, ::testing::ValuesIn(kReplies),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SignIn, RequestBodyHeadersAndMasking)
{
    emu().route("POST", "/api/auth/v7.0/login").reply(200, R"({"result":"ok","token":"tok-SECRET","suid":"gus-7"})");
    TaskRequestLogin task(params());
    ASSERT_EQ(run(task), 1);
    EXPECT_EQ(task.suid(), "gus-7");
    EXPECT_EQ(task.result(), "ok");
    const auto request = onlyRequest(emu());
    EXPECT_EQ(request.method, "POST");
    const QJsonObject body = request.json().object();
    EXPECT_EQ(body.keys(), QStringList({"auth", "password", "username"}));
    EXPECT_EQ(body.value("password").toString(), "pw-Hunter2");
    EXPECT_EQ(request.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_FALSE(request.hasHeader("Authorization"));
    EXPECT_FALSE(request.hasHeader("X-Auth-Token"));
    EXPECT_FALSE(request.hasHeader("X-KSTV-GUSID"));
    EXPECT_FALSE(request.hasHeader("Last-Aggregator"));

    const QString log = logText();
    EXPECT_FALSE(log.contains(QStringLiteral("pw-Hunter2")));
    EXPECT_FALSE(log.contains(QStringLiteral("tok-SECRET")));
    EXPECT_TRUE(log.contains(QStringLiteral("gus-7")));
    EXPECT_EQ(logLines(QStringLiteral("Response to text: ")).size(), 1);
    EXPECT_TRUE(logLines(QStringLiteral("Response to text: "))[0].contains(QStringLiteral("\"token\":\"*****\"")));
}

TEST_F(SignIn, KerberosTokenGoesIntoOneAuthorizationHeader)
{
    emu().route("POST", "/api/auth/v7.0/login").reply(200, R"({"result":"ok","token":"t","suid":"g"})");
    auto p = params();
    p.password.clear();
    p.kerberosToken = QByteArray("\x60\x82\x01\x00krb", 7);
    TaskRequestLogin task(p);
    ASSERT_EQ(run(task), 1);
    const auto request = onlyRequest(emu());
    int count = 0;
    for (const auto &h : request.headers)
        count += h.first.compare("Authorization", Qt::CaseInsensitive) == 0;
    EXPECT_EQ(count, 1);
    EXPECT_EQ(request.header("Authorization"), "Negotiate " + QString::fromLatin1(p.kerberosToken.toBase64()));
    EXPECT_FALSE(logText().contains(QString::fromLatin1(p.kerberosToken.toBase64())));
}

TEST_F(SignIn, ErrorTextOfARefusal)
{
    struct Case { const char *error; const char *text; bool translatable; };
    for (const Case &c : {Case{"", "Invalid credentials.", true}, Case{"Invalid Credentials", "Invalid credentials.", true},
                          Case{"Account locked", "Account locked", false}}) {
        SCOPED_TRACE(c.error);
        emu().route("POST", "/api/auth/v7.0/login")
            .reply(200, QJsonObject{{"result", "fail"}, {"error", c.error}, {"detail", "d"}});
        TaskRequestLogin task(params());
        ASSERT_EQ(run(task), 1);
        EXPECT_TRUE(task.isFailed());
        EXPECT_EQ(task.detail(), "d");
        EXPECT_EQ(task.errorText().untranslated(), c.text);
        EXPECT_EQ(task.errorText().isTranslatable(), c.translatable);
    }
}

TEST_F(SignIn, MissingGusidWarnsOnlyWhereTheBrokerSendsOne)
{
    struct Case { const char *version; const char *path; int warnings; };
    for (const Case &c : {Case{"4.3", "/api/auth/v1.2/legacy/login", 0}, Case{"5", "/api/auth/v1.4/legacy/login", 1},
                          Case{"7.0", "/api/auth/v7.0/login", 1}}) {
        SCOPED_TRACE(c.version);
        LogFile::instance().mark();
        emu().route("POST", c.path).reply(200, R"({"result":"ok","token":"t"})");
        TaskRequestLogin task(params(c.version));
        ASSERT_EQ(run(task), 1);
        EXPECT_EQ(task.token(), "t");
        EXPECT_EQ(logLines(QStringLiteral("No GUSID received")).size(), c.warnings);
    }
}

TEST_F(SignIn, SecondFactor)
{
    emu().route("POST", "/api/auth/v7.0/login/2fa")
        .reply(200, R"({"result":"ok","token":"tok-after-otp","suid":"g"})");
    for (const QString &aggregator : {QStringLiteral("agg-2"), QString()}) {
        ASSERT_TRUE(emu().clearRequests());
        TaskRequestLogin2FA task({QStringLiteral("7.0"), emu().url(), QStringLiteral("ldap"), QStringLiteral("alice"),
                                  QStringLiteral("493817"), QStringLiteral("st-9"), aggregator});
        ASSERT_EQ(run(task), 1);
        EXPECT_EQ(task.token(), "tok-after-otp");
        const auto request = onlyRequest(emu());
        EXPECT_EQ(request.method, "POST");
        const QJsonObject body = request.json().object();
        EXPECT_EQ(body.keys(), QStringList({"auth", "otp", "state", "username"}));
        EXPECT_EQ(body.value("otp").toString(), "493817");
        EXPECT_EQ(body.value("state").toString(), "st-9");
        EXPECT_EQ(request.hasHeader("Last-Aggregator"), !aggregator.isEmpty());
        EXPECT_FALSE(request.hasHeader("X-Auth-Token"));
    }
    EXPECT_FALSE(logText().contains(QStringLiteral("493817")));
    EXPECT_FALSE(logText().contains(QStringLiteral("tok-after-otp")));
}

// PKINIT ------------------------------------------------------------------------

TEST_F(SignIn, PkinitLoginExchange)
{
    emu().route("PATCH", "/pkinit/login").reply(200, R"({"data_to_sign":"DATA","kdc_req":"REQ"})");
    TaskRequestPkinitLogin task({emu().url("/pkinit/login").toString(), QStringLiteral("CERT"), QStringLiteral("bob")});
    ASSERT_EQ(run(task), 1);
    EXPECT_EQ(task.dataToSign(), "DATA");
    EXPECT_EQ(task.kdcReq(), "REQ");
    EXPECT_FALSE(task.isResponseIncomplete());
    const auto request = onlyRequest(emu());
    EXPECT_EQ(request.method, "PATCH");
    EXPECT_EQ(request.json().object().keys(), QStringList({"certificate", "username"}));
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_FALSE(request.hasHeader("X-Auth-Token"));
    EXPECT_FALSE(request.hasHeader("Authorization"));

    emu().route("PATCH", "/pkinit/login").reply(200, R"({"data_to_sign":"DATA","kdc_req":""})");
    TaskRequestPkinitLogin incomplete({emu().url("/pkinit/login").toString(), "CERT", "bob"});
    ASSERT_EQ(run(incomplete), 1);
    EXPECT_TRUE(incomplete.isResponseIncomplete());

    emu().route("PATCH", "/pkinit/login").reply(200, R"({"result":"error","error":"no card"})");
    TaskRequestPkinitLogin refused({emu().url("/pkinit/login").toString(), "CERT", "bob"});
    ASSERT_EQ(run(refused), 1);
    EXPECT_TRUE(refused.isResponseIncomplete());

    emu().route("PATCH", "/pkinit/login").reply(200, R"({"result":"ok","error":""})");
    TaskRequestPkinitLogin okButEmpty({emu().url("/pkinit/login").toString(), "CERT", "bob"});
    EXPECT_EQ(run(okButEmpty), 103);
}

TEST_F(SignIn, PkinitFinalizeExchange)
{
    emu().route("PATCH", "/pkinit/finalize").reply(200, R"({"response":"KDC-REP"})");
    TaskRequestPkinitFinalize task({emu().url("/pkinit/finalize").toString(), "AUTHPACK", "REQBODY"});
    ASSERT_EQ(run(task), 1);
    EXPECT_EQ(task.response(), "KDC-REP");
    EXPECT_FALSE(task.isResponseEmpty());
    EXPECT_EQ(logLines(QStringLiteral(": Response to text: ")).size(), 0);
    EXPECT_EQ(logLines(QStringLiteral(":  Response to text: ")).size(), 1);
    const auto request = onlyRequest(emu());
    EXPECT_EQ(request.json().object().keys(), QStringList({"kdc_req_body", "signed_authpack"}));

    emu().route("PATCH", "/pkinit/finalize").reply(200, R"({"response":""})");
    TaskRequestPkinitFinalize empty({emu().url("/pkinit/finalize").toString(), "A", "B"});
    ASSERT_EQ(run(empty), 1);
    EXPECT_TRUE(empty.isResponseEmpty());

    emu().route("PATCH", "/pkinit/finalize").reply(500, R"({"response":"x"})");
    TaskRequestPkinitFinalize failed({emu().url("/pkinit/finalize").toString(), "A", "B"});
    EXPECT_EQ(run(failed), 102);
    EXPECT_TRUE(failed.response().isEmpty());
}

// Sign-out ------------------------------------------------------------------------

TEST_F(SignIn, SignOut)
{
    struct Case { const char *name; Reply reply; int result; };
    const Case cases[] = {{"json", Reply::json(200, QByteArray(R"({"result":"ok"})")), 1},
                          {"empty", Reply::text(200, ""), 1},
                          {"not json", Reply::text(200, "bye"), 1},
                          {"no content", Reply::text(204, ""), 102}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(emu().reset());
        emu().route("POST", "/api/auth/v7.0/logout").reply(c.reply);
        TaskRequestLogout::Params p;
        p.apiVersion = QStringLiteral("7.0");
        p.serverUrl = emu().url();
        p.token = QString();
        TaskRequestLogout task(p);
        EXPECT_EQ(run(task), c.result);
        const auto request = onlyRequest(emu());
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.body, "{}");
        EXPECT_TRUE(request.hasHeader("X-Auth-Token"));
        EXPECT_FALSE(request.hasHeader("X-KSTV-GUSID"));
        EXPECT_FALSE(request.hasHeader("Last-Aggregator"));
    }
    EXPECT_EQ(logLines(QStringLiteral("Response text: bye")).size(), 1);

    TaskRequestLogout::Params empty(nullptr);
    EXPECT_TRUE(empty.apiVersion.isEmpty());
    EXPECT_TRUE(empty.token.isEmpty());
    EXPECT_TRUE(empty.server.isNull());
}

TEST_F(SignIn, SignOutLegacyPathWithSessionHeaders)
{
    emu().route("POST", "/api/auth/v1.3/legacy/logout").reply(200, "{}");
    TaskRequestLogout::Params p;
    p.apiVersion = QStringLiteral("4.3.1");
    p.serverUrl = emu().url();
    p.token = QStringLiteral("tok");
    p.gusid = QStringLiteral("gus");
    p.lastAggregator = QStringLiteral("agg");
    TaskRequestLogout task(p);
    EXPECT_EQ(run(task), 1);
    const auto request = onlyRequest(emu());
    EXPECT_EQ(request.header("X-Auth-Token"), "tok");
    EXPECT_EQ(request.header("X-KSTV-GUSID"), "gus");
    EXPECT_EQ(request.header("Last-Aggregator"), "agg");
}

TEST_F(SignIn, SignOutParametersFromAServerSession)
{
    // The server's URL is its host; scheme and port are separate properties.
    Server server(QStringLiteral("srv"), QStringLiteral("127.0.0.1"), false);
    server.setScheme(QStringLiteral("http"));
    server.setPort(emu().port());
    server.setVersion(QStringLiteral("7.0"));
    ServerConnection *connection = server.connection();
    ASSERT_NE(connection, nullptr);
    connection->setToken(QStringLiteral("session-token"));
    connection->setGusid(QStringLiteral("session-gusid"));
    connection->updateLastAggregator(QStringLiteral("agg-9"));

    const TaskRequestLogout::Params params(&server);
    EXPECT_EQ(params.apiVersion, "7.0");
    EXPECT_EQ(params.serverUrl, server.fullUrl());
    EXPECT_EQ(params.server.data(), &server);
    EXPECT_EQ(params.token, "session-token");
    EXPECT_EQ(params.gusid, "session-gusid");
    EXPECT_EQ(params.lastAggregator, "agg-9");

    emu().route("POST", "/api/auth/v7.0/logout").reply(200, "{}");
    TaskRequestLogout task(params);
    EXPECT_EQ(run(task), 1);
    const auto request = onlyRequest(emu());
    EXPECT_EQ(request.header("X-Auth-Token"), "session-token");
    EXPECT_EQ(request.header("X-KSTV-GUSID"), "session-gusid");
    EXPECT_EQ(request.header("Last-Aggregator"), "agg-9");
}

} // namespace
