// The credentials an opening asks for itself, answered in the real dialogs:
// the session's password or smart-card PIN that the broker does not pass
// on, the password of a re-login when the token has expired, and what a
// refused re-login tells the user. The Kerberos calls of the re-login and of
// the session agent's sign-on wait on the KDC away from the window.
#include "connecttesting_support.h"

#include "auth/backgroundcall.h"

#include <QJsonArray>

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace connecttesting;
using namespace connecttesting::paths;
using signintesting::runTask;
using taskrequesttesting::LogFile;
using Reply = BrokerEmulator::Reply;
using W = TaskWorkplaceConnect;

namespace {

const char kFreeRdpVersion[] = "This is FreeRDP version 3.5.1 (n/a)";

QJsonObject expiredThenEnabled()
{
    return QJsonObject{{"uuid", "job-1"},  {"service", "wp-1"},   {"transport", "tr-1"},
                       {"status", "done"}, {"delay", 1},          {"ticket", BrokerEmulator::Ticket},
                       {"scrambler", BrokerEmulator::Scrambler}, {"message", ""}};
}

class SessionCredentials : public OpeningTest {
protected:
    SessionCredentials() : OpeningTest("pane-viewer 9.1.0") {}
    void SetUp() override
    {
        OpeningTest::SetUp();
        viewers.add(QStringLiteral("xfreerdp3"), QString::fromLatin1(kFreeRdpVersion));
    }
    void TearDown() override
    {
        AuthHooks::instance().sspiKerberosTicket = nullptr;
        AuthHooks::instance().kerberosTicket = nullptr;
        OpeningTest::TearDown();
    }
    /** The broker opens an RDP session at 127.0.0.1 and passes no credentials on. */
    void scriptRdp(const QJsonArray &policyList = QJsonArray())
    {
        emu().route("GET", kPreconnection).reply(200, QJsonObject{{"protocol", "RDPTransport"}, {"retryable", false}});
        emu().route("GET", kConnection)
            .reply(200, QJsonObject{{"host", "127.0.0.1"}, {"port", "3389"}, {"proxy", ""}, {"transport", "RDPTransport"},
                                    {"policies", policyList},
                                    {"transportParams", QJsonObject{{"username", ""}, {"password", ""}}}});
    }
    /** The first enable finds the token expired; the second one works. */
    void scriptExpiredToken()
    {
        emu().route("POST", kEnableAsync)
            .reply(401, QJsonObject{{"detail", "Token expired"}})
            .reply(Reply::json(201, expiredThenEnabled()));
    }
    void waitForEvents(int ms = 200)
    {
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
};

TEST_F(SessionCredentials, TheSecretTheBrokerDoesNotPassOnIsAskedInTheRealDialog)
{
    struct Row {
        const char *name;
        QString type;       // the sign-in's authenticator
        QString pkinit;     // its pkinit_support
        QString login;
        QString smartcard;  // the card of the sign-in
        QString prompt;     // what the dialog asks for
        bool typed;         // the user types the secret and presses OK
        int result;
    };
    const QList<Row> rows{
        {"web sign-in", "SAMLAuthenticator", "", "webuser@corp.example", "", "Password", true, int(Task::Success)},
        {"password not passed on", "LocalAuthenticator", "", "user", "", "Password", true, int(Task::Success)},
        {"smart card, PIN not passed on", "LocalAuthenticator", "true", "user", "Token 1", "PIN", true,
         int(Task::Success)},
        {"cancelled", "LocalAuthenticator", "", "user", "", "Password", false, int(W::Cancelled)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(emu().reset());
        ASSERT_TRUE(emu().setApiVersion("7.0"));
        QFile::remove(viewers.path("xfreerdp3") + ".args");
        ui.passwordRequests.clear();
        ui.passwordDialogs.clear();
        ui.passwordAnswers.clear();
        // Smart-card logon in the session needs the card redirected.
        scriptRdp(QJsonArray{QJsonObject{{"type", "ClientSmartCardRedirectEnabledPolicy"}, {"value", "1"}}});
        SignedIn s(emu());
        s.server->setUseKestravonViewerForRdp(false);
        ServerAuth auth(1, "Local", "local", row.type, "");
        auth.authMeta.pkinit_support = row.pkinit;
        ServerConnection *c = s.server->connection();
        c->setServerAuth(auth);
        c->setLogin(row.login);
        c->setSmartcardName(row.smartcard);
        c->setWorkplacePassword(QString());
        c->setWorkplacePin(QString());
        if (row.typed)
            ui.passwordAnswers << ScriptedUi::PasswordTyping{QStringLiteral("typed-secret"), QString()};
        W task(s.params(1));
        EXPECT_EQ(runTask(task, nullptr, 30000), row.result);
        ASSERT_EQ(ui.passwordDialogs.size(), 1);
        const ScriptedUi::PasswordDialogSeen seen = ui.passwordDialogs.at(0);
        EXPECT_EQ(seen.userName, row.login) << "the signed-in user, fixed";
        EXPECT_EQ(seen.prompt, row.prompt);
        EXPECT_EQ(seen.title, QStringLiteral("Office desktop"));
        if (!row.typed) {
            EXPECT_FALSE(QFileInfo::exists(viewers.path("xfreerdp3") + ".args"));
            continue;
        }
        EXPECT_TRUE(seen.okEnabled);
        const QStringList args = viewers.waitArgs("xfreerdp3");
        EXPECT_TRUE(args.contains("/u:" + row.login)) << args.join(' ').toStdString();
        // The secret goes to FreeRDP on its standard input, as password or PIN.
        EXPECT_EQ(viewers.recorded("xfreerdp3", ".stdin"), QByteArray("typed-secret\n"));
        EXPECT_EQ(args.contains("/smartcard-logon"), !row.smartcard.isEmpty()) << args.join(' ').toStdString();
    }
}

TEST_F(SessionCredentials, AnExpiredTokenWithoutAKnownPasswordAsksForItOnce)
{
    struct Row {
        const char *name;
        bool typed;
        int result;
    };
    for (const Row &row : {Row{"typed", true, int(Task::Success)}, Row{"cancelled", false, int(W::Cancelled)}}) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(emu().reset());
        ASSERT_TRUE(emu().setApiVersion("7.0"));
        ui.passwordDialogs.clear();
        ui.passwordAnswers.clear();
        ui.progressTexts.clear();
        scriptExpiredToken();
        emu().route("POST", kLogin).reply(200, QJsonObject{{"result", "ok"}, {"token", "renewed-token"}, {"suid", "g2"}});
        // Neither saved nor passed on by the server's policy.
        SignedIn s(emu(), QStringLiteral("7.0"), QString());
        s.server->connection()->setWorkplacePassword(QString());
        // The password of the re-login, then, since the server does not
        // pass it on, the session's own.
        if (row.typed)
            ui.passwordAnswers << ScriptedUi::PasswordTyping{QStringLiteral("typed-login-password"), QString()}
                               << ScriptedUi::PasswordTyping{QStringLiteral("typed-session-password"), QString()};
        W task(s.params());
        QSignalSpy logouting(&task, &W::logouting);
        EXPECT_EQ(runTask(task, nullptr, 30000), row.result);
        ASSERT_EQ(ui.passwordDialogs.size(), row.typed ? 2 : 1);
        EXPECT_EQ(ui.passwordDialogs.at(0).userName, QStringLiteral("user"));
        EXPECT_EQ(ui.passwordDialogs.at(0).prompt, QStringLiteral("Password"));
        EXPECT_EQ(ui.passwordDialogs.at(0).title, "Connecting to " + s.server->fullUrlText());
        EXPECT_TRUE(logouting.isEmpty()) << "an unanswered question is no refusal";
        EXPECT_TRUE(ui.progressTexts.contains(QStringLiteral("Authentication.")));
        const QList<BrokerEmulator::Request> logins = emu().requests("POST", kLogin);
        if (!row.typed) {
            EXPECT_TRUE(logins.isEmpty());
            EXPECT_EQ(s.server->connection()->token(), QString::fromLatin1(BrokerEmulator::Token));
            continue;
        }
        ASSERT_EQ(logins.size(), 1);
        EXPECT_EQ(logins.at(0).json().object().value("password").toString(), QStringLiteral("typed-login-password"));
        EXPECT_EQ(logins.at(0).json().object().value("username").toString(), QStringLiteral("user"));
        EXPECT_EQ(s.server->connection()->token(), QStringLiteral("renewed-token"));
        EXPECT_EQ(s.server->connection()->gusid(), QStringLiteral("g2"));
        EXPECT_EQ(ui.passwordDialogs.at(1).title, QStringLiteral("Office desktop"));
        EXPECT_FALSE(viewers.waitArgs("pane-viewer").isEmpty());
    }
}

TEST_F(SessionCredentials, ARefusedReloginSaysWhyAndLogsTheUserOut)
{
    struct Row {
        const char *name;
        QJsonObject reply;
        QString text;
        QString informative;
        QString logged;
    };
    const QList<Row> rows{
        {"the broker's reason", QJsonObject{{"result", "error"}, {"error", "Account locked"}, {"detail", "Ask the help desk"}},
         "Account locked", "Ask the help desk", "Login Error: Account locked"},
        {"wrong password", QJsonObject{{"result", "error"}, {"error", "invalid credentials"}, {"detail", "Wrong password"}},
         "Invalid credentials.", "Wrong password", "Login Error: invalid credentials"},
        {"no token", QJsonObject{{"result", "ok"}, {"token", ""}}, "Invalid credentials.", "", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(emu().reset());
        ASSERT_TRUE(emu().setApiVersion("7.0"));
        LogFile::instance().mark();
        ui.messages.clear();
        ui.progressTexts.clear();
        emu().route("POST", kEnableAsync).reply(401, QJsonObject{{"detail", "Token expired"}});
        emu().route("POST", kLogin).reply(200, row.reply);
        SignedIn s(emu());
        W task(s.params());
        QSignalSpy logouting(&task, &W::logouting);
        QSignalSpy signedOut(s.server->connection(), &ServerConnection::logouting);
        EXPECT_EQ(runTask(task), int(Task::Failure));
        EXPECT_EQ(count("POST", kLogin), 1);
        EXPECT_TRUE(ui.progressTexts.contains(QStringLiteral("Authentication.")));
        ASSERT_EQ(ui.messages.size(), 1);
        EXPECT_EQ(ui.messages.at(0).type, int(AuthMessage::Critical));
        EXPECT_EQ(ui.messages.at(0).text.translated(), row.text);
        EXPECT_EQ(ui.messages.at(0).informativeText.translated(), row.informative);
        EXPECT_EQ(ui.messages.at(0).title.untranslated(), QStringLiteral("Office desktop"));
        EXPECT_EQ(logouting.size(), 1);
        EXPECT_EQ(signedOut.size(), 1) << "the user is signed out of the server";
        EXPECT_TRUE(s.server->connection()->token().isEmpty());
        EXPECT_TRUE(s.server->connection()->workplacePassword().isEmpty());
        EXPECT_EQ(LogFile::instance().lines(QStringLiteral("Relogin failed.")).size(), 1);
        if (!row.logged.isEmpty())
            EXPECT_EQ(LogFile::instance().lines(row.logged).size(), 1);
        EXPECT_TRUE(viewers.waitArgs("pane-viewer", 200).isEmpty());
    }
}

// A KDC that takes the question and answers only when told.
struct SilentKdc {
    std::mutex lock;
    std::condition_variable wake;
    bool released = false;
    std::atomic<bool> asked{false};
    std::atomic<bool> answered{false};
    void wait()
    {
        asked = true;
        std::unique_lock<std::mutex> g(lock);
        wake.wait(g, [this] { return released; });
        answered = true;
    }
    void answer()
    {
        std::lock_guard<std::mutex> g(lock);
        released = true;
        wake.notify_all();
    }
};

TEST_F(SessionCredentials, KerberosCallsWaitOnTheKdcAwayFromTheWindow)
{
    enum class Call { ReloginTicket, AgentPrincipal, ForwardedTicket };
    struct Case {
        const char *name;
        Call call;
        bool cancel;  // Cancel in the progress dialog while the KDC is silent
    };
    const Case cases[] = {
        {"re-login ticket, cancelled", Call::ReloginTicket, true},
        {"re-login ticket, late answer", Call::ReloginTicket, false},
        {"the agent's user name, cancelled", Call::AgentPrincipal, true},
        {"the agent's user name, late answer", Call::AgentPrincipal, false},
        {"the forwarded ticket, cancelled", Call::ForwardedTicket, true},
        {"the forwarded ticket, late answer", Call::ForwardedTicket, false},
    };
    QUrl agent = emu().url();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(emu().reset());
        ASSERT_TRUE(emu().setApiVersion("7.0"));
        ui.lastCancel = nullptr;
        auto kdc = std::make_shared<SilentKdc>();
        const Call call = c.call;
        AuthHooks::instance().sspiKerberosTicket = [kdc, call](const QString &) {
            if (call == Call::ReloginTicket)
                kdc->wait();
            return QByteArray("negotiate-bytes");
        };
        AuthHooks::instance().kerberosTicket = [kdc, call](const QString &, QString *principal) {
            if (call != Call::ReloginTicket)
                kdc->wait();
            *principal = QStringLiteral("alice@KSTV.TEST");
            return QByteArray("forwarded-cache");
        };
        if (call == Call::ReloginTicket)
            scriptExpiredToken();
        agent.setPath(QStringLiteral("/agent/v1/ssa"));
        const QString ssa = agent.toString();
        agent.setPath(QStringLiteral("/agent/v1/sso"));
        const QString sso = agent.toString();
        QJsonObject ci{{"host", "127.0.0.1"}, {"port", "5900"}, {"proxy", ""}, {"transport", "KSTVSPICETransport"},
                       {"transportParams", QJsonObject{{"username", ""}, {"password", ""}, {"tlsPort", 0}}},
                       {"policies", QJsonArray{QJsonObject{{"type", "SSOEnabledPolicy"}, {"value", "1"}}}}};
        if (call == Call::AgentPrincipal)
            ci.insert("ssa", QJsonObject{{"api", ssa}, {"proxy", ""}, {"timeout", 5}, {"data", "d"}, {"transport_token", ""}});
        if (call == Call::ForwardedTicket)
            ci.insert("agent", QJsonObject{{"api", sso}, {"proxy", ""}, {"timeout", 5}});
        emu().route("GET", kConnection).reply(200, ci);
        emu().route("POST", "/agent/v1/ssa").reply(200, QJsonObject{{"cookie", "c"}});
        emu().route("POST", "/agent/v1/sso").reply(200, QJsonObject{});

        SignedIn s(emu(), QStringLiteral("7.0"), QString());
        ServerAuth kerberos(1, "Kerberos", "local", "LocalAuthenticator", "");
        kerberos.authMeta.kerberos_support = true;
        s.server->connection()->setServerAuth(kerberos);
        if (call == Call::AgentPrincipal)
            s.server->connection()->setLogin(QString());  // the agent's user comes from the ticket
        auto task = std::make_unique<W>(s.params());
        task->setFlag(Task::DeleteOnFinish, false);
        QSignalSpy finished(task.get(), &Task::finished);
        ASSERT_TRUE(task->execute());

        QDeadlineTimer deadline(20000);
        while (!kdc->asked && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ASSERT_TRUE(kdc->asked.load()) << LogFile::instance().text().toStdString();
        // The KDC is silent; the window's event loop runs all the same.
        bool ticked = false;
        QTimer::singleShot(0, [&ticked] { ticked = true; });
        while (!ticked && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_TRUE(ticked);
        EXPECT_FALSE(kdc->answered) << "the event loop ran only after the KDC answered";
        EXPECT_TRUE(finished.isEmpty());

        if (c.cancel) {
            ASSERT_TRUE(ui.lastCancel) << "no progress dialog while the KDC is asked";
            ui.lastCancel();
        } else {
            kdc->answer();
        }
        while (finished.isEmpty() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ASSERT_EQ(finished.size(), 1) << LogFile::instance().text().toStdString();
        if (c.cancel) {
            EXPECT_EQ(finished.first().at(0).toInt(), int(W::Cancelled));
            EXPECT_FALSE(kdc->answered) << "the cancel waited for the KDC";
            kdc->answer();
        } else {
            EXPECT_EQ(finished.first().at(0).toInt(), int(Task::Success)) << LogFile::instance().text().toStdString();
        }
        // A late answer after the end changes nothing.
        BackgroundCall::kerberosPool()->waitForDone(60000);
        waitForEvents();
        EXPECT_TRUE(kdc->answered);
        EXPECT_EQ(finished.size(), 1);
        const int logins = emu().requests("POST", kLogin).size();
        const int agentCalls = emu().requests("POST", "/agent/v1/ssa").size() + emu().requests("POST", "/agent/v1/sso").size();
        switch (call) {
        case Call::ReloginTicket:
            EXPECT_EQ(logins, c.cancel ? 0 : 1);
            if (!c.cancel)
                EXPECT_EQ(emu().requests("POST", kLogin).first().header("Authorization"),
                          "Negotiate " + QByteArray("negotiate-bytes").toBase64());
            break;
        case Call::AgentPrincipal:
            EXPECT_EQ(agentCalls, c.cancel ? 0 : 1);
            if (!c.cancel)
                EXPECT_EQ(emu().requests("POST", "/agent/v1/ssa").first().json().object().value("username").toString(),
                          QStringLiteral("alice@KSTV.TEST"));
            break;
        case Call::ForwardedTicket:
            EXPECT_EQ(agentCalls, c.cancel ? 0 : 1);
            if (!c.cancel)
                EXPECT_FALSE(emu().requests("POST", "/agent/v1/sso").first().json().object()
                                 .value("kerberos_ticket").toString().isEmpty());
            break;
        }
        if (c.cancel)
            EXPECT_FALSE(started("pane-viewer"));
        else
            EXPECT_FALSE(viewers.waitArgs("pane-viewer").isEmpty());
        QFile::remove(viewers.path("pane-viewer") + ".args");
        task.reset();
    }
}

} // namespace
