// The session-agent sign-on of opening a workplace: the SSA exchange for a
// session cookie and the SSO exchange of credentials and time zone, with the
// broker emulator playing both the broker and the workplace's agent.
#include "connecttesting_support.h"

#include "tasks/taskagentrequest.h"

#include <QJsonArray>

using namespace connecttesting;
using namespace connecttesting::paths;
using signintesting::runTask;
using taskrequesttesting::LogFile;
using Reply = BrokerEmulator::Reply;
using W = TaskWorkplaceConnect;

namespace {

const QString kSsa = QStringLiteral("/agent/v1/ssa");
const QString kSso = QStringLiteral("/agent/v1/sso");
// The agents' time limit, in seconds, where a row expects their answer: the
// emulator answers at once, and the limit leaves a loaded machine room for it
// (a limit the answer is to miss is given by its row).
constexpr int kAgentAnswersInTime = 60;

QJsonArray policies(const QString &sso, const QString &timezone)
{
    QJsonArray list;
    if (!sso.isNull())
        list << QJsonObject{{"type", "SSOEnabledPolicy"}, {"value", sso}};
    if (!timezone.isNull())
        list << QJsonObject{{"type", "TimeZoneRedirectionPolicy"}, {"value", timezone}};
    return list;
}

class SessionAgent : public OpeningTest {
protected:
    SessionAgent() : OpeningTest("pane-viewer 9.1.0") {}
    void TearDown() override
    {
        OpeningTest::TearDown();
        AuthHooks::instance().kerberosTicket = nullptr;
    }
    QString agentUrl(const QString &path) const
    {
        QUrl url = signintesting::broker().url();
        url.setPath(path);
        return url.toString();
    }
    /** The broker's connection information naming the emulator as the agent. */
    void connectionInfo(const QJsonArray &policyList, bool withSsa = true, bool withAgent = true,
                        const QString &ssaApi = QString(), int ssaTimeout = kAgentAnswersInTime)
    {
        QJsonObject ci{{"host", "127.0.0.1"}, {"port", "5900"}, {"proxy", ""}, {"transport", "KSTVSPICETransport"},
                       {"transportParams", QJsonObject{{"username", "broker-user"}, {"password", ""}, {"tlsPort", 0}}},
                       {"policies", policyList}};
        if (withSsa)
            ci.insert("ssa", QJsonObject{{"api", ssaApi.isNull() ? agentUrl(kSsa) : ssaApi}, {"proxy", ""},
                                         {"timeout", ssaTimeout}, {"data", "ssa-data"}, {"transport_token", ""}});
        if (withAgent)
            ci.insert("agent", QJsonObject{{"api", agentUrl(kSso)}, {"proxy", ""}, {"timeout", kAgentAnswersInTime}});
        emu().route("GET", kConnection).reply(200, ci);
    }
    QJsonObject sent(const QString &path, int index = 0)
    {
        const QList<BrokerEmulator::Request> list = emu().requests("POST", path);
        return index < list.size() ? list.at(index).json().object() : QJsonObject();
    }
    int count(const QString &path) { return emu().requests("POST", path).size(); }
    bool viewerStarted() { return started(QStringLiteral("pane-viewer")); }
};

QString sealed(const QString &secret) { return TaskAgentRequest::sealSecret(secret, QStringLiteral("srv-1")); }

TEST_F(SessionAgent, SignsTheUserOnBeforeTheViewerStarts)
{
    connectionInfo(policies("1", "1"));
    emu().route("POST", kSsa).reply(200, QJsonObject{{"cookie", "session-cookie-1"}});
    emu().route("POST", kSso).reply(200, QJsonObject{});
    SignedIn s(emu());
    W task(s.params());
    QList<int> steps;
    EXPECT_EQ(runTask(task, &steps), int(Task::Success));
    const int ssa = steps.indexOf(W::SSA);
    ASSERT_GE(ssa, 0);
    EXPECT_EQ(steps.mid(ssa, 2), (QList<int>{W::SSA, W::SSO}));
    EXPECT_LT(ssa, steps.indexOf(W::OpenViewer));

    const BrokerEmulator::Request ssaRequest = emu().requests("POST", kSsa).value(0);
    EXPECT_EQ(ssaRequest.header("X-KSTV-GUSID"), QStringLiteral("emulator-gusid"));
    const QJsonObject ssaBody = ssaRequest.json().object();
    EXPECT_EQ(ssaBody.value("username").toString(), QStringLiteral("user"));
    EXPECT_EQ(ssaBody.value("password").toString(), sealed("workplace-password"));
    EXPECT_EQ(ssaBody.value("server_id").toString(), QStringLiteral("srv-1"));
    EXPECT_EQ(ssaBody.value("data").toString(), QStringLiteral("ssa-data"));

    const QJsonObject ssoBody = sent(kSso);
    EXPECT_EQ(ssoBody.value("username").toString(), QStringLiteral("user"));
    EXPECT_EQ(ssoBody.value("password").toString(), sealed("workplace-password"));
    EXPECT_TRUE(ssoBody.value("client_timezone").toString().startsWith(QLatin1String("IANA_ID:")));
    EXPECT_FALSE(viewers.waitArgs(QStringLiteral("pane-viewer")).isEmpty());
    EXPECT_FALSE(LogFile::instance().lines(QStringLiteral("SSO mode: SSO, Timezone redirection")).isEmpty());
}

TEST_F(SessionAgent, TheAgentsAnswerToTheSignOnDecides)
{
    struct Row {
        const char *name;
        Reply reply;
        int ssaTimeout;
        int result;
        bool viewer;
        QString text;         // the message; empty: none
        QString informative;
    };
    const QList<Row> rows{
        {"a cookie", Reply::json(201, QJsonObject{{"cookie", "c"}}), kAgentAnswersInTime, int(Task::Success), true, "", ""},
        {"the open viewer takes the session", Reply::json(202, QJsonObject{}), kAgentAnswersInTime, int(Task::Success), false, "", ""},
        {"refused", Reply::json(403, QJsonObject{{"detail", "No free session"}}), kAgentAnswersInTime, int(W::Cancelled), false,
         "QOVL session not created.", "No free session"},
        {"too slow", Reply::json(200, QJsonObject{{"cookie", "late"}}).delay(4000), 1, int(W::Cancelled), false,
         "The time limit for the session agent response has been exceeded.", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ui.messages.clear();
        ASSERT_TRUE(emu().reset());
        QFile::remove(viewers.path("pane-viewer") + ".args");
        connectionInfo(policies("0", "0"), true, true, QString(), row.ssaTimeout);
        emu().route("POST", kSsa).reply(row.reply);
        SignedIn s(emu());
        W task(s.params());
        QList<int> steps;
        EXPECT_EQ(runTask(task, &steps, 20000), row.result);
        EXPECT_EQ(count(kSsa), 1);
        EXPECT_EQ(steps.contains(W::OpenViewer), row.viewer);
        if (row.viewer)
            EXPECT_FALSE(viewers.waitArgs(QStringLiteral("pane-viewer")).isEmpty());
        else
            EXPECT_FALSE(viewerStarted());
        if (row.text.isEmpty()) {
            EXPECT_TRUE(ui.messages.isEmpty());
            continue;
        }
        ASSERT_EQ(ui.messages.size(), 1);
        EXPECT_EQ(ui.messages.at(0).text.translated(), row.text);
        EXPECT_EQ(ui.messages.at(0).informativeText.translated(), row.informative);
        EXPECT_EQ(ui.messages.at(0).buttons, QList<int>{AuthMessage::Ok});
    }
}

TEST_F(SessionAgent, PoliciesAndAddressesDecideWhatTheAgentIsTold)
{
    struct Row {
        const char *name;
        QJsonArray policyList;
        bool withSsa;
        bool withAgent;
        QString ssaApi;
        int ssaRequests;
        int ssoRequests;
        bool password;  // SSO sends the password
        bool timezone;  // SSO sends the time zone
    };
    const QList<Row> rows{
        {"single sign-on with blanks around the value", policies(" 1 ", "0"), true, true, QString(), 1, 1, true, false},
        {"time zone only", policies("0", "1"), true, true, QString(), 1, 1, false, true},
        {"neither", policies("0", "0"), true, true, QString(), 1, 0, false, false},
        {"\"true\" is not \"1\"", policies("true", "0"), true, true, QString(), 1, 0, false, false},
        {"no agent address: nothing to the agent", policies("1", "1"), true, false, QString(), 1, 0, false, false},
        {"no SSA address", policies("1", "0"), false, true, QString(), 0, 1, true, false},
        {"an SSA address that is no URL: skipped, the opening goes on", policies("0", "0"), true, true,
         QStringLiteral("http://[bad"), 0, 0, false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(emu().reset());
        connectionInfo(row.policyList, row.withSsa, row.withAgent, row.ssaApi);
        emu().route("POST", kSsa).reply(200, QJsonObject{{"cookie", "c"}});
        emu().route("POST", kSso).reply(200, QJsonObject{});
        SignedIn s(emu());
        W task(s.params());
        EXPECT_EQ(runTask(task), int(Task::Success));
        EXPECT_EQ(count(kSsa), row.ssaRequests);
        EXPECT_EQ(count(kSso), row.ssoRequests);
        if (row.ssoRequests == 0)
            continue;
        const QJsonObject body = sent(kSso);
        EXPECT_EQ(body.value("password").toString(), row.password ? sealed("workplace-password") : QString());
        EXPECT_EQ(body.value("client_timezone").toString().isEmpty(), !row.timezone);
        EXPECT_EQ(body.value("username").toString(), QStringLiteral("user"));
    }
}

TEST_F(SessionAgent, TheAuthenticatorDecidesWhichSecretTheAgentGets)
{
    QStringList kerberosHosts;
    AuthHooks::instance().kerberosTicket = [&kerberosHosts](const QString &host, QString *principal) {
        kerberosHosts << host;
        *principal = QStringLiteral("alice@KSTV.TEST");
        return QByteArray("forwarded-credential-cache");
    };
    struct Row {
        const char *name;
        QString type;          // the authenticator's type
        QString pkinit;        // authMeta pkinit_support
        bool kerberos;
        QString login;
        QString smartcard;     // the smart card of the sign-in
        QString ssaDomain;
        QString ssaPassword;   // clear text, sealed on the wire; empty: none
        QString ssoUser;
        QString ssoSecretKey;  // which key carries the secret
        QString ssoSecret;     // clear text
    };
    const QList<Row> rows{
        {"password", "LocalAuthenticator", "", false, "user", "", "", "workplace-password", "user", "password",
         "workplace-password"},
        {"web sign-in: the domain from the user name", "SAMLAuthenticator", "", false, "alice@corp.example", "",
         "corp.example", "workplace-password", "alice@corp.example", "password", "workplace-password"},
        {"web sign-in: a name ending in @ gives no domain", "SAMLAuthenticator", "", false, "alice@", "", "",
         "workplace-password", "alice@", "password", "workplace-password"},
        {"smart card: the PIN, never the password", "LocalAuthenticator", "true", false, "user", "Token 1", "", "",
         "user", "pin", "4321"},
        {"Kerberos: the forwarded ticket", "LocalAuthenticator", "", true, "user", "", "", "", "alice@KSTV.TEST",
         "kerberos_ticket", QString::fromLatin1(QByteArray("forwarded-credential-cache").toBase64())},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(emu().reset());
        kerberosHosts.clear();
        connectionInfo(policies("1", "0"));
        emu().route("POST", kSsa).reply(200, QJsonObject{{"cookie", "c"}});
        emu().route("POST", kSso).reply(200, QJsonObject{});
        SignedIn s(emu());
        ServerAuth auth(1, "Local", "local", row.type, "");
        auth.authMeta.pkinit_support = row.pkinit;
        auth.authMeta.kerberos_support = row.kerberos;
        ServerConnection *c = s.server->connection();
        c->setServerAuth(auth);
        c->setLogin(row.login);
        c->setSmartcardName(row.smartcard);
        c->setWorkplacePin(row.smartcard.isEmpty() ? QString() : QStringLiteral("4321"));
        // A web sign-in asks for the session's credentials first.
        ui.passwordAnswers.clear();
        ui.passwordAnswers << ScriptedUi::PasswordTyping{"typed-password", row.login};
        W task(s.params());
        EXPECT_EQ(runTask(task), int(Task::Success));
        const QJsonObject ssa = sent(kSsa);
        EXPECT_EQ(ssa.value("username").toString(), row.login);
        EXPECT_EQ(ssa.value("domain").toString(), row.ssaDomain);
        EXPECT_EQ(ssa.value("password").toString(), row.ssaPassword.isEmpty() ? QString() : sealed(row.ssaPassword));
        const QJsonObject sso = sent(kSso);
        EXPECT_EQ(sso.value("username").toString(), row.ssoUser);
        for (const char *key : {"password", "pin", "kerberos_ticket"}) {
            SCOPED_TRACE(key);
            EXPECT_EQ(sso.value(key).toString(), row.ssoSecretKey == QLatin1String(key) ? sealed(row.ssoSecret) : QString());
        }
        EXPECT_EQ(kerberosHosts, row.kerberos ? QStringList{QStringLiteral("127.0.0.1")} : QStringList());
    }
}

} // namespace

namespace {

TEST_F(SessionAgent, TheAgentIsReachedThroughItsWebSocketProxy)
{
    // websockify stands for the broker's WebSocket proxy in front of the agent.
    const int proxyPort = testkit::freeLoopbackPort();
    testkit::ChildProcess::Options options;
    options.stdoutFile = "/dev/null";
    options.stderrFile = "/dev/null";
    testkit::ChildProcess websockify({"websockify", "127.0.0.1:" + std::to_string(proxyPort),
                                      "127.0.0.1:" + std::to_string(emu().url().port())},
                                     options);
    ASSERT_TRUE(testkit::waitForPort(proxyPort));
    const QString proxy = QStringLiteral("ws://127.0.0.1:%1/").arg(proxyPort);
    emu().route("GET", kConnection)
        .reply(200, QJsonObject{{"host", "127.0.0.1"}, {"port", "5900"}, {"proxy", ""}, {"transport", "KSTVSPICETransport"},
                                {"transportParams", QJsonObject{{"username", ""}, {"password", ""}, {"tlsPort", 0}}},
                                {"policies", policies("1", "1")},
                                {"ssa", QJsonObject{{"api", agentUrl(kSsa)}, {"proxy", proxy}, {"timeout", kAgentAnswersInTime}}},
                                {"agent", QJsonObject{{"api", agentUrl(kSso)}, {"proxy", proxy}, {"timeout", kAgentAnswersInTime}}}});
    emu().route("POST", kSsa).reply(200, QJsonObject{{"cookie", "session-cookie-ws"}});
    emu().route("POST", kSso).reply(200, QJsonObject{});
    SignedIn s(emu());
    W task(s.params());
    EXPECT_EQ(runTask(task, nullptr, 30000), int(Task::Success));
    ASSERT_EQ(count(kSsa), 1);
    ASSERT_EQ(count(kSso), 1);
    EXPECT_EQ(emu().requests("POST", kSsa).at(0).header("X-KSTV-URSI"), QStringLiteral("emulator-ursi"));
    EXPECT_EQ(sent(kSsa).value("password").toString(), sealed("workplace-password"));
    EXPECT_FALSE(sent(kSso).value("client_timezone").toString().isEmpty());
    EXPECT_FALSE(viewers.waitArgs(QStringLiteral("pane-viewer")).isEmpty());
}

} // namespace
