// Runs every exchange of the sign-in with recognisable secrets (passwords,
// one-time codes, tokens, Kerberos bytes, card PIN and KDC answer, the
// WinNet password), on success and refusal paths, and checks that none of
// them reaches the log file, in plain or Base64 form. The web sign-in's
// token is checked the same way in websignin_test.
#include "signintesting_support.h"

#include "auth/passtypewrapper.h"
#include "auth/taskgetserverinfo.h"
#include "auth/taskserverconnect.h"
#include "auth/taskservershowinfo.h"
#include "core/serverconnection.h"
#include "core/settings.h"

using namespace signintesting;
using taskrequesttesting::LogFile;
using Reply = BrokerEmulator::Reply;

namespace {

const QString kLogin = QStringLiteral("/api/auth/v7.0/login");

class SignInCanary : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogFile::instance().mark();
        ASSERT_TRUE(emu().reset());
        ASSERT_TRUE(emu().setApiVersion("7.0"));
        Settings::instance()->setNotSecureWarning(false);
        AuthUi::setInstance(&ui);
    }
    void TearDown() override
    {
        AuthUi::setInstance(nullptr);
        AuthHooks::set(AuthHooks());
        Settings::instance()->setNotSecureWarning(true);
    }
    BrokerEmulator &emu() { return broker(); }
    Server *server(const QString &auth, const QString &login, const QString &password)
    {
        Server *s = makeServer(emu().url(), auth, login, password, &parent);
        s->setClientUsePasswordWorkplaceAccess(true);
        return s;
    }
    void signIn(Server *s)
    {
        TaskServerConnect task({s, true, {}, {}});
        EXPECT_GE(runTask(task), 0);
    }
    ScriptedUi ui;
    QObject parent;
};

TEST_F(SignInCanary, NoSecretOfTheSignInReachesTheLog)
{
    // Password with a one-time code typed with it; the token in the reply.
    emu().route("POST", kLogin)
        .reply(200, QJsonObject{{"result", "ok"}, {"token", "CANARYtoken-1"}, {"suid", "g"}});
    ui.credentialAnswers << ScriptedUi::credentials("corp", "alice", "CANARYpassword-1", "CANARYotp-1");
    signIn(server("corp", "alice", "CANARYpassword-1"));

    // A refusal; an unparsable reply holding a token and the password.
    for (const char *body : {R"({"result":"error","error":"bad","detail":"d"})",
                             R"({"token":"CANARYtoken-2","password":"CANARYpassword-2"})"}) {
        emu().route("POST", kLogin).reply(Reply::json(200, QByteArray(body)));
        signIn(server("local", "alice", "CANARYpassword-2"));
    }

    // Second factor: the code and the token of the second step.
    emu().route("POST", kLogin)
        .reply(Reply::json(202, QByteArray(R"({"result":"2fa","detail":"Code?","state":"st"})")));
    emu().route("POST", "/api/auth/v7.0/login/2fa")
        .reply(200, QJsonObject{{"result", "ok"}, {"token", "CANARYtoken-3"}, {"suid", "g"}});
    ui.codeAnswers << std::make_pair(1, QString("CANARYcode-3"));
    signIn(server("local", "alice", "CANARYpassword-3"));

    // The WinNet password, read and processed.
    Server *tm = server("local", "alice", "CANARYtm-4");
    tm->setPassType(PassTypeWrapper::TMCombo);
    emu().route("POST", kLogin).reply(200, QJsonObject{{"result", "ok"}, {"token", "CANARYtoken-4"}});
    signIn(tm);

    // Kerberos bytes and the smart card's PIN and KDC answer.
    QJsonObject meta{{"type", ""}, {"webAuth", ""}, {"redirectUri", ""}, {"pkinit_support", ""}, {"pkinit_login", ""},
                     {"pkinit_finalize", ""}, {"pkinit_raw", ""}, {"client_callback", ""}, {"kerberos_support", true},
                     {"use_otp", false}, {"multi_step", false}};
    QJsonObject card = meta;
    card["pkinit_support"] = "true";
    for (const char *k : {"pkinit_login", "pkinit_finalize", "pkinit_raw"})
        card[k] = emu().baseUrl() + "/pkinit";
    emu().route("GET", "/api/auth/v7.0/authenticators")
        .reply(200, QJsonArray{QJsonObject{{"authId", 1}, {"auth", "krb"}, {"authSmallName", "K"}, {"type", "X"},
                                           {"domain_name", ""}, {"authMeta", meta}},
                               QJsonObject{{"authId", 2}, {"auth", "card"}, {"authSmallName", "C"}, {"type", "X"},
                                           {"domain_name", ""}, {"authMeta", card}}});
    AuthHooks::instance().sspiKerberosTicket = [](const QString &) { return QByteArray("CANARYkerberos-5"); };
    AuthHooks::instance().createSmartcardTask = [](const QString &, const ServerAuth &) { return new Task(); };
    AuthHooks::instance().smartcardOutcome = [](Task *, int) {
        SmartcardOutcome o;
        o.incomplete = false;
        o.userName = "u";
        o.pin = "CANARYpin-6";
        o.pkinitResponse = "CANARYkdc-6";
        return o;
    };
    emu().route("POST", kLogin).reply(200, QJsonObject{{"result", "ok"}, {"token", "CANARYtoken-5"}});
    signIn(server("krb", "alice", ""));
    Server *cardServer = server("card", "", "");
    cardServer->setClientUsePinWorkplaceAccess(true);
    signIn(cardServer);

    // Calls that carry the session's token.
    cardServer->connection()->setToken("CANARYtoken-7");
    TaskServerShowInfo info(cardServer);
    EXPECT_EQ(runTask(info), Task::Success);
    TaskGetServerInfo serverInfo(emu().url(), cardServer);
    EXPECT_EQ(runTask(serverInfo), Task::Success);

    EXPECT_GE(emu().requests("POST", kLogin).size(), 7u) << "every exchange ran";
    const QString log = LogFile::instance().text();
    EXPECT_FALSE(log.isEmpty());
    QStringList leaked;
    for (const QString &line : log.split('\n')) {
        if (line.contains("CANARY") || line.contains(QByteArray("CANARYkerberos-5").toBase64())
            || line.contains(QByteArray("CANARYkdc-6").toBase64()))
            leaked << line;
    }
    EXPECT_TRUE(leaked.isEmpty()) << leaked.join('\n').toStdString();
}

} // namespace
