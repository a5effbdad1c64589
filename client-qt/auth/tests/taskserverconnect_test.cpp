// The sign-in workflow against the broker emulator, with the dialogs
// scripted behind the AuthUi seam.
#include "signintesting_support.h"

#include "auth/backgroundcall.h"
#include "auth/passtypewrapper.h"
#include "auth/taskserverconnect.h"
#include "core/serverconnection.h"
#include "core/settings.h"
#include "core/workplace.h"
#include "core/workplaceinfo.h"

#include <QElapsedTimer>
#include <QFile>

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace signintesting;
using taskrequesttesting::LogFile;
using Reply = BrokerEmulator::Reply;
using S = TaskServerConnect;

namespace {

const QList<int> kFullRun = {S::CheckScheme,     S::RequestApiDiscover, S::CheckServerVersion, S::RequestSettings,
                             S::RequestServerAuths, S::RequestLogin,     S::RequestWorkplaces,  S::SwitchToServer};

QString authPath(const char *call) { return QStringLiteral("/api/auth/v7.0/%1").arg(QLatin1String(call)); }
const QString kLogin = QStringLiteral("/api/auth/v7.0/login");
const QString kLogin2fa = QStringLiteral("/api/auth/v7.0/login/2fa");
const QString kServices = QStringLiteral("/api/client/v7.0/servicesList");

QJsonObject workplace(const QString &id, const QString &name, bool autorun = false, bool inUse = false,
                      bool viewerConnected = false, bool allowed = true, const QString &published = QString())
{
    return QJsonObject{{"id", id},
                       {"name", name},
                       {"img_id", ""},
                       {"img_url", ""},
                       {"help_url", ""},
                       {"maintenance", false},
                       {"to_be_replaced", false},
                       {"to_be_replaced_text", ""},
                       {"comments", ""},
                       {"text_error", ""},
                       {"workplace_restart_allowed", false},
                       {"api_version", "7.0"},
                       {"group", QJsonObject{{"id", "g"}, {"name", "G"}, {"priority", 1}, {"comments", ""},
                                             {"img_id", ""}, {"img_url", ""}}},
                       {"published_name", published},
                       {"autorun", autorun},
                       {"in_use", inUse},
                       {"viewer_connected", viewerConnected},
                       {"allowed_show_pool", allowed},
                       {"transports", QJsonArray{QJsonObject{{"id", id + "-spice"}, {"name", "SPICE"},
                                                             {"type", "KSTVSPICETransport"}},
                                                 QJsonObject{{"id", id + "-rdp"}, {"name", "RDP"},
                                                             {"type", "RDPTransport"}}}}};
}

class SignIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogFile::instance().mark();
        ASSERT_TRUE(emu().isRunning());
        ASSERT_TRUE(emu().reset());
        ASSERT_TRUE(emu().setApiVersion("7.0"));
        NetworkRequest::setDefaultTransferTimeout(8000);
        Settings::instance()->setNotSecureWarning(false);
        AuthUi::setInstance(&ui);
        AuthHooks::set(AuthHooks());
        AuthHooks::instance().connectWorkplace = [this](Workplace *w, const WorkplaceTransport &t, int findViewer) {
            events << QStringLiteral("open %1 %2 %3").arg(w->id(), t.id()).arg(findViewer);
            auto *task = new Task();
            const QString id = w->id();
            QObject::connect(task, &Task::finished, [this, id] { events << QStringLiteral("done %1").arg(id); });
            QTimer::singleShot(20, task, [task] { task->execute(); });
            return task;
        };
    }
    void TearDown() override
    {
        // Every step ended once, in order.
        EXPECT_FALSE(log().contains("invokeCurrentStep")) << log().toStdString();
        EXPECT_FALSE(log().contains("CAN'T INVOKE"));
        AuthUi::setInstance(nullptr);
        AuthHooks::set(AuthHooks());
        Settings::instance()->setNotSecureWarning(true);
    }
    virtual BrokerEmulator &emu() { return broker(); }
    Server *server(const QString &auth = "local", const QString &login = "alice", const QString &password = "secret")
    {
        return makeServer(emu().url(), auth, login, password, &m_parent);
    }
    int run(TaskServerConnect &task) { return runTask(task, &stepsRun); }
    QString log() const { return LogFile::instance().text(); }
    QJsonObject loginBody(int i = 0)
    {
        const auto all = emu().requests("POST", kLogin);
        return i < all.size() ? all.at(i).json().object() : QJsonObject();
    }

    ScriptedUi ui;
    QList<int> stepsRun;
    QStringList events;
    QObject m_parent;
};

TEST_F(SignIn, PasswordSignInRunsEveryStepAndStoresTheSession)
{
    Server *s = server();
    s->setClientUsePasswordWorkplaceAccess(true);
    TaskServerConnect task({s, true, {}, {}});
    EXPECT_EQ(task.name(), QStringLiteral("Server=srv-1"));
    ASSERT_EQ(run(task), Task::Success) << log().toStdString();
    EXPECT_EQ(stepsRun, kFullRun);
    EXPECT_EQ(requestLines(emu()),
              QStringList({"GET /api/discover", "GET " + authPath("settings"), "GET " + authPath("authenticators"),
                           "POST " + kLogin, "GET " + kServices}));
    const QJsonObject body = loginBody();
    EXPECT_EQ(body.value("username").toString(), "alice");
    EXPECT_EQ(body.value("password").toString(), "secret");
    EXPECT_EQ(body.value("auth").toString(), "local");
    EXPECT_EQ(emu().requests("GET", kServices).first().header("X-Auth-Token"), BrokerEmulator::Token);

    ServerConnection *c = s->connection();
    EXPECT_EQ(c->token(), BrokerEmulator::Token);
    EXPECT_EQ(c->gusid(), BrokerEmulator::Gusid);
    EXPECT_EQ(c->login(), "alice");
    EXPECT_EQ(c->authName(), "local");
    EXPECT_EQ(c->serverAuth().auth(), "local");
    EXPECT_EQ(c->workplacePassword(), "secret");
    EXPECT_TRUE(c->isSessionExpirationTimerActive());
    EXPECT_TRUE(c->isRefreshTimerActive());
    EXPECT_EQ(s->version(), "7.0");
    EXPECT_EQ(s->workplaces().size(), 2);
    EXPECT_EQ(task.sessionLength(), 3600);
    EXPECT_EQ(ui.switched, QList<Server *>{s});
    EXPECT_TRUE(ui.dialogs.isEmpty()) << ui.dialogs.join(",").toStdString();
    EXPECT_GE(ui.progressTexts.size(), 4);
    EXPECT_EQ(ui.progressTexts.first(), "Requesting server information.");
    EXPECT_TRUE(ui.progressTexts.contains("Authentication."));
    EXPECT_TRUE(log().contains("Server versions: current[7.0], required[5.0]"));
    EXPECT_TRUE(log().contains("Start user session timer 3600 secs"));
    EXPECT_TRUE(events.isEmpty()) << "nothing is opened without a reason";
}

TEST_F(SignIn, PlainHttpAddressWarnsFirst)
{
    Settings::instance()->setNotSecureWarning(true);
    struct Case {
        int answer;
        int result;
    };
    for (const Case &c : {Case{AuthMessage::No, S::Cancelled}, Case{AuthMessage::Yes, Task::Success}}) {
        emu().clearRequests();
        ui.messages.clear();
        ui.messageAnswers.enqueue(c.answer);
        Server *s = server();
        s->setScheme("HTTP"); // letter case does not hide a plain-http address
        TaskServerConnect task({s, true, {}, {}});
        EXPECT_EQ(run(task), c.result);
        ASSERT_EQ(ui.messages.size(), 1);
        EXPECT_EQ(ui.messages.first().text.untranslated(), "Your connection is not secure (http).");
        EXPECT_EQ(ui.messages.first().informativeText.untranslated(), "Are you sure you want to continue?");
        EXPECT_EQ(ui.messages.first().buttons, (QList<int>{AuthMessage::Yes, AuthMessage::No}));
        EXPECT_EQ(emu().requests().isEmpty(), c.answer == AuthMessage::No);
    }
    Settings::instance()->setNotSecureWarning(false);
    ui.messages.clear();
    TaskServerConnect quiet({server(), true, {}, {}});
    EXPECT_EQ(run(quiet), Task::Success);
    EXPECT_TRUE(ui.messages.isEmpty());
    EXPECT_TRUE(log().contains("Not secure connection warning is OFF"));
}

TEST_F(SignIn, VersionRule)
{
    struct Case {
        const char *version;
        bool accepted;
        const char *text;
    };
    const Case cases[] = {
        {"5", true, ""},
        {"5.0.0", true, ""},
        {"6.1", true, ""},
        {"4.3.1", false, "Current server version is 4.3.1.<br>Minimum required version is 5.0."},
        {"4.3", false, "Current server version is 4.3.<br>Minimum required version is 5.0."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        ASSERT_TRUE(emu().reset());
        ASSERT_TRUE(emu().setApiVersion(c.version));
        ui.messages.clear();
        stepsRun.clear();
        Server *s = server();
        s->setKeepLogin(false);
        TaskServerConnect task({s, true, {}, {}});
        const int result = run(task);
        EXPECT_EQ(result, c.accepted ? int(Task::Success) : int(Task::Failure)) << log().toStdString();
        if (!c.accepted) {
            ASSERT_EQ(ui.messages.size(), 1);
            EXPECT_EQ(ui.messages.first().text.untranslated(), "Unsupported server version.");
            EXPECT_EQ(ui.messages.first().informativeText.untranslated(), QString::fromLatin1(c.text));
            EXPECT_EQ(stepsRun.last(), S::CheckServerVersion);
        }
        // Brokers without the settings call keep login and password.
        const bool settings = QByteArray(c.version) != "4.3";
        EXPECT_EQ(stepsRun.contains(S::RequestSettings), settings && c.accepted);
        if (!settings) {
            EXPECT_TRUE(s->keepLogin() && s->keepPassword());
        }
    }
}

TEST_F(SignIn, MissingApiIsRefused)
{
    QJsonObject discover{{"server", QJsonObject{{"version", "7.0"}}},
                         {"modules", QJsonArray{QJsonObject{{"id", "auth"},
                                                            {"versions", QJsonArray{QJsonObject{{"version", "7.0"},
                                                                                                {"url", "/api/auth/v7.0"}}}}}}}};
    emu().route("GET", "/api/discover").reply(200, discover);
    TaskServerConnect task({server(), true, {}, {}});
    EXPECT_EQ(run(task), Task::Failure);
    ASSERT_EQ(ui.messages.size(), 1);
    EXPECT_EQ(ui.messages.first().informativeText.untranslated(), "Current server version is 7.0.");
    EXPECT_TRUE(log().contains("Missed API ['client' (7.0)("));
}

TEST_F(SignIn, FailedRequestOffersRetryOfThatStep)
{
    emu().route("GET", "/api/discover")
        .reply(Reply::json(500, QByteArray(R"({"status_code":500,"detail":"Broker failure"})")))
        .reply(Reply::json(500, QByteArray(R"({"status_code":500,"detail":"Broker failure"})")));
    emu().route("GET", authPath("authenticators")).reply(Reply::closed());
    ui.messageAnswers << AuthMessage::Retry << AuthMessage::Cancel;
    TaskServerConnect task({server(), true, {}, {}});
    EXPECT_EQ(run(task), S::Cancelled);
    EXPECT_EQ(emu().requests("GET", "/api/discover").size(), 2);
    ASSERT_EQ(ui.messages.size(), 2);
    EXPECT_EQ(ui.messages.first().text.untranslated(), "Broker failure");
    EXPECT_EQ(ui.messages.first().buttons, (QList<int>{AuthMessage::Retry, AuthMessage::Cancel}));
    EXPECT_EQ(stepsRun, (QList<int>{S::CheckScheme, S::RequestApiDiscover, S::ShowNetworkRequestError,
                                    S::RequestApiDiscover, S::ShowNetworkRequestError}));
}

TEST_F(SignIn, EmptyAuthenticatorListIsADataError)
{
    emu().route("GET", authPath("authenticators")).reply(200, QJsonArray()).reply(200, QJsonArray());
    ui.messageAnswers << AuthMessage::Retry << AuthMessage::Cancel;
    TaskServerConnect task({server(), true, {}, {}});
    EXPECT_EQ(run(task), S::Cancelled);
    ASSERT_EQ(ui.messages.size(), 2);
    EXPECT_EQ(ui.messages.first().text.untranslated(), "Data parsing error.");
    EXPECT_EQ(emu().requests("GET", authPath("authenticators")).size(), 2);
}

TEST_F(SignIn, MissingCredentialsAreAskedFor)
{
    ui.credentialAnswers << ScriptedUi::credentials("local", "bob", "typed");
    Server *s = server("local", "", "");
    TaskServerConnect task({s, true, {}, {}});
    EXPECT_EQ(run(task), Task::Success);
    ASSERT_EQ(ui.credentialRequests.size(), 1);
    const CredentialsRequest &r = ui.credentialRequests.first();
    EXPECT_EQ(r.address, s->fullUrlText());
    EXPECT_EQ(r.currentAuth, "local");
    EXPECT_EQ(r.serverVersion, "7.0");
    EXPECT_EQ(r.serverId, "srv-1");
    EXPECT_EQ(r.auths.size(), 2);
    EXPECT_FALSE(r.errorInfoVisible);
    EXPECT_TRUE(r.errorText.isEmpty());
    EXPECT_EQ(loginBody().value("username").toString(), "bob");
    EXPECT_EQ(loginBody().value("password").toString(), "typed");
    EXPECT_TRUE(task.credentialsEntered());
    EXPECT_EQ(stepsRun.mid(5, 2), (QList<int>{S::ShowServerConnectionDialog, S::RequestLogin}));

    ui.credentialRequests.clear();
    TaskServerConnect cancelled({server("unknown-auth"), true, {}, {}});
    EXPECT_EQ(run(cancelled), S::Cancelled) << "an authenticator the broker does not list needs the dialog";
    EXPECT_EQ(ui.credentialRequests.size(), 1);
}

TEST_F(SignIn, BrokerSettingsDecideWhatIsKeptFromTheSavedServer)
{
    struct Case {
        bool persistent;
        bool keepLogin;
        bool keepPassword;
        bool dialog;
        const char *dialogLogin;
    };
    const Case cases[] = {
        {false, false, false, false, ""}, // a server given at start keeps what it was given
        {true, true, true, false, ""},
        {true, true, false, true, "alice"},
        {true, false, false, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.persistent << c.keepLogin << c.keepPassword);
        ASSERT_TRUE(emu().reset());
        emu().route("GET", authPath("settings"))
            .reply(200, QJsonObject{{"clientKeepUserLogin", c.keepLogin}, {"clientKeepUserPassword", c.keepPassword},
                                    {"userSessionLength", 60}});
        ui.credentialRequests.clear();
        ui.credentialAnswers << ScriptedUi::credentials("local", "alice", "typed");
        auto *s = new Server(QStringLiteral("srv-p"), QStringLiteral("127.0.0.1"), c.persistent, &m_parent);
        s->setScheme("http");
        s->setPort(emu().port());
        s->setAuth("local");
        s->setLogin("alice");
        s->setPassword("secret");
        TaskServerConnect task({s, true, {}, {}});
        EXPECT_EQ(run(task), Task::Success);
        ASSERT_EQ(ui.credentialRequests.size(), c.dialog ? 1 : 0);
        if (c.dialog) {
            EXPECT_EQ(ui.credentialRequests.first().login, QString::fromLatin1(c.dialogLogin));
            EXPECT_TRUE(ui.credentialRequests.first().password.isEmpty());
        }
        ui.credentialAnswers.clear();
        delete s;
    }

    // Once the user has typed them, the settings read again for a new try keep them.
    ASSERT_TRUE(emu().reset());
    emu().route("GET", authPath("settings"))
        .reply(200, QJsonObject{{"clientKeepUserLogin", false}, {"clientKeepUserPassword", false},
                                {"userSessionLength", 60}});
    emu().route("POST", kLogin)
        .reply(200, QJsonObject{{"result", "error"}, {"error", "invalid credentials"}, {"detail", "Wrong"}})
        .reply(200, QJsonObject{{"result", "ok"}, {"token", "t"}, {"suid", "g"}});
    ui.credentialRequests.clear();
    ui.credentialAnswers << ScriptedUi::credentials("local", "bob", "typed") << ScriptedUi::credentials("local", "bob", "typed2");
    auto *s = new Server(QStringLiteral("srv-q"), QStringLiteral("127.0.0.1"), true, &m_parent);
    s->setScheme("http");
    s->setPort(emu().port());
    s->setAuth("local");
    TaskServerConnect task({s, true, {}, {}});
    EXPECT_EQ(run(task), Task::Success);
    ASSERT_EQ(ui.credentialRequests.size(), 2);
    EXPECT_EQ(ui.credentialRequests.at(1).login, "bob");
    EXPECT_EQ(ui.credentialRequests.at(1).password, "typed");
    delete s;
}

TEST_F(SignIn, CredentialsDialogGoneWithoutAnswer)
{
    ui.dropCredentials = true;
    TaskServerConnect task({server("local", "", ""), true, {}, {}});
    EXPECT_EQ(run(task), Task::Unknown);
    EXPECT_TRUE(emu().requests("POST", kLogin).isEmpty());
}

TEST_F(SignIn, RefusedPasswordShowsTheErrorLineAndAsksAgain)
{
    emu().applyScenario("wrong-password");
    ui.credentialAnswers << ScriptedUi::credentials("local", "alice", "again");
    TaskServerConnect task({server(), true, {}, {}});
    EXPECT_EQ(run(task), S::Cancelled) << "the second refusal leads to a dialog without answer";
    ASSERT_EQ(ui.credentialRequests.size(), 2);
    const CredentialsRequest &first = ui.credentialRequests.first();
    EXPECT_TRUE(first.errorInfoVisible);
    EXPECT_EQ(first.errorText.untranslated(), "Wrong password\nInvalid credentials.");
    EXPECT_EQ(loginBody(1).value("password").toString(), "again");
    EXPECT_TRUE(log().contains("Login Error: invalid credentials"));
    EXPECT_EQ(stepsRun.mid(5), (QList<int>{S::RequestLogin, S::RequestSettings, S::RequestServerAuths,
                                           S::ShowServerConnectionDialog, S::RequestLogin, S::RequestSettings,
                                           S::RequestServerAuths, S::ShowServerConnectionDialog}));
}

TEST_F(SignIn, ErrorLineFromDetailAndError)
{
    struct Case {
        const char *error;
        const char *detail;
        const char *line;
    };
    const Case cases[] = {
        {"Account locked", "account LOCKED", "account LOCKED"},
        {"", "Only detail", "Only detail"},
        {"Server says no", "", "Server says no"},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(emu().reset());
        emu().route("POST", kLogin).reply(200, QJsonObject{{"result", "error"}, {"error", c.error}, {"detail", c.detail}});
        ui.credentialRequests.clear();
        TaskServerConnect task({server(), true, {}, {}});
        EXPECT_EQ(run(task), S::Cancelled);
        ASSERT_EQ(ui.credentialRequests.size(), 1);
        EXPECT_EQ(ui.credentialRequests.first().errorText.untranslated(), QString::fromUtf8(c.line));
        EXPECT_TRUE(ui.credentialRequests.first().errorInfoVisible);
    }
    // A success record without a token is a refusal, not a sign-in.
    ASSERT_TRUE(emu().reset());
    emu().route("POST", kLogin).reply(200, QJsonObject{{"result", "ok"}, {"token", ""}, {"suid", "g"}});
    ui.credentialRequests.clear();
    Server *s = server();
    TaskServerConnect task({s, true, {}, {}});
    EXPECT_EQ(run(task), S::Cancelled);
    EXPECT_EQ(ui.credentialRequests.size(), 1);
    EXPECT_TRUE(s->connection()->token().isEmpty());
}

TEST_F(SignIn, OneTimeCodeTypedWithThePasswordIsAppendedOnce)
{
    // "corp" asks for a code with the password: the dialog always opens.
    ui.credentialAnswers << ScriptedUi::credentials("corp", "alice", "secret", "123456");
    TaskServerConnect task({server("corp"), true, {}, {}});
    EXPECT_EQ(run(task), Task::Success);
    EXPECT_EQ(ui.credentialRequests.size(), 1);
    EXPECT_EQ(loginBody().value("password").toString(), "secret123456");
    EXPECT_EQ(loginBody().value("auth").toString(), "corp");
    EXPECT_TRUE(log().contains("OTP added"));
}

TEST_F(SignIn, SecondFactorLoop)
{
    emu().applyScenario("second-factor-twice");
    emu().route("POST", kLogin)
        .reply(Reply::json(202, QByteArray(R"({"result":"2fa","detail":"Enter the code","state":"st-1"})"))
                   .header("Last-Aggregator", "node-7"));
    ui.codeAnswers << std::make_pair(1, QString("111111")) << std::make_pair(1, QString("222222"));
    Server *s = server();
    TaskServerConnect task({s, true, {}, {}});
    EXPECT_EQ(run(task), Task::Success) << log().toStdString();
    ASSERT_EQ(ui.codeMessages.size(), 2);
    EXPECT_EQ(ui.codeMessages.at(0).untranslated(), "Enter the code");
    EXPECT_EQ(ui.codeMessages.at(1).untranslated(), "Enter the second code");
    const auto sent = emu().requests("POST", kLogin2fa);
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent.at(0).json().object().value("otp").toString(), "111111");
    EXPECT_EQ(sent.at(0).json().object().value("state").toString(), "st-1");
    EXPECT_EQ(sent.at(0).json().object().value("username").toString(), "alice");
    EXPECT_EQ(sent.at(0).json().object().value("auth").toString(), "local");
    EXPECT_EQ(sent.at(0).header("Last-Aggregator"), "node-7");
    EXPECT_EQ(sent.at(1).json().object().value("otp").toString(), "222222");
    EXPECT_EQ(sent.at(1).json().object().value("state").toString(), "emulator-state-2");
    EXPECT_EQ(s->connection()->token(), BrokerEmulator::Token);
    EXPECT_EQ(stepsRun.mid(5, 5), (QList<int>{S::RequestLogin, S::ShowOTPDialog, S::RequestLogin2FA,
                                              S::ShowOTPDialog, S::RequestLogin2FA}));
}

TEST_F(SignIn, SecondFactorRefusedOrCancelled)
{
    emu().applyScenario("wrong-code");
    ui.codeAnswers << std::make_pair(1, QString("000000"));
    TaskServerConnect refused({server(), true, {}, {}});
    EXPECT_EQ(run(refused), S::Cancelled);
    EXPECT_EQ(ui.credentialRequests.size(), 1) << "a refused code goes back to the credentials";
    EXPECT_EQ(ui.credentialRequests.first().errorText.untranslated(), "Wrong code\ninvalid code");

    ASSERT_TRUE(emu().reset());
    emu().applyScenario("second-factor");
    TaskServerConnect cancelled({server(), true, {}, {}});
    EXPECT_EQ(run(cancelled), S::Cancelled);
    EXPECT_TRUE(emu().requests("POST", kLogin2fa).isEmpty());

    // A failed second-factor request retries that request, not the login.
    ASSERT_TRUE(emu().reset());
    emu().applyScenario("second-factor");
    emu().route("POST", kLogin2fa)
        .reply(Reply::json(503, QByteArray(R"({"status_code":503,"detail":"Busy"})")))
        .reply(200, QJsonObject{{"result", "ok"}, {"token", "t"}});
    ui.codeAnswers << std::make_pair(1, QString("1"));
    ui.messageAnswers << AuthMessage::Retry;
    stepsRun.clear();
    TaskServerConnect retried({server(), true, {}, {}});
    EXPECT_EQ(run(retried), Task::Success);
    EXPECT_EQ(emu().requests("POST", kLogin).size(), 1);
    EXPECT_EQ(emu().requests("POST", kLogin2fa).size(), 2);
    EXPECT_TRUE(stepsRun.contains(S::ShowNetworkRequestError));
}

TEST_F(SignIn, LoginAnsweredWithAnErrorStatusOffersRetry)
{
    emu().applyScenario("login-unauthorized");
    ui.messageAnswers << AuthMessage::Retry << AuthMessage::Cancel;
    TaskServerConnect task({server(), true, {}, {}});
    EXPECT_EQ(run(task), S::Cancelled);
    EXPECT_EQ(emu().requests("POST", kLogin).size(), 2);
    ASSERT_FALSE(ui.messages.isEmpty());
    EXPECT_EQ(ui.messages.first().text.untranslated(), "Not authorized");
}

TEST_F(SignIn, WorkplacePasswordFollowsTheServerPolicy)
{
    // The password reaches the workplaces only where the broker passes passwords on.
    struct Case {
        bool passOn;
        int passType;
        const char *stored;
    };
    const Case cases[] = {
        {true, PassTypeWrapper::Keyboard, "secret"},
        {false, PassTypeWrapper::Keyboard, ""},
        {true, PassTypeWrapper::TMCombo, "tmsecret"},
        {false, PassTypeWrapper::TMCombo, ""},
        {true, PassTypeWrapper::TMOnly, "tm"},
    };
    ASSERT_TRUE(PassTypeWrapper::instance()->isWinNetLoaded()) << "the test program binds the stand-in library";
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.passOn << " " << c.passType);
        ASSERT_TRUE(emu().reset());
        emu().route("GET", authPath("settings"))
            .reply(200, QJsonObject{{"clientKeepUserLogin", true}, {"clientKeepUserPassword", true},
                                    {"userSessionLength", 60}, {"clientUsePasswordWorkplaceAccess", c.passOn}});
        Server *s = server("local", "alice", c.passType == PassTypeWrapper::TMOnly ? "" : "secret");
        s->setPassType(c.passType);
        TaskServerConnect task({s, true, {}, {}});
        EXPECT_EQ(run(task), Task::Success) << log().toStdString();
        EXPECT_EQ(s->connection()->workplacePassword(), QString::fromLatin1(c.stored));
        const QString sent = loginBody().value("password").toString();
        EXPECT_EQ(sent, c.passType == PassTypeWrapper::Keyboard ? QString("secret")
                                                                  : c.passType == PassTypeWrapper::TMCombo ? "tmsecret" : "tm");
    }
}

TEST_F(SignIn, FailedWinNetReadGoesBackToTheCredentials)
{
    Server *s = server("local", "status-3", "secret");
    s->setPassType(PassTypeWrapper::TMCombo);
    TaskServerConnect task({s, true, {}, {}});
    EXPECT_EQ(run(task), S::Cancelled);
    ASSERT_EQ(ui.credentialRequests.size(), 1);
    EXPECT_EQ(ui.credentialRequests.first().errorText.untranslated(), "WinNET authentication failed");
    EXPECT_TRUE(emu().requests("POST", kLogin).isEmpty());
    EXPECT_TRUE(log().contains("Start processing password in WinNET library"));
    EXPECT_TRUE(log().contains("End processing password in WinNET library"));
}

TEST_F(SignIn, LoginKindsRouteByAuthenticator)
{
    QJsonArray auths;
    auto meta = [](QJsonObject extra) {
        QJsonObject m{{"type", ""}, {"webAuth", ""}, {"redirectUri", ""}, {"pkinit_support", ""}, {"pkinit_login", ""},
                      {"pkinit_finalize", ""}, {"pkinit_raw", ""}, {"client_callback", ""}, {"kerberos_support", false},
                      {"use_otp", false}, {"multi_step", false}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            m[it.key()] = it.value();
        return m;
    };
    const QString pk = emu().baseUrl() + "/pkinit";
    auths << QJsonObject{{"authId", 5}, {"auth", "krb"}, {"authSmallName", "K"}, {"type", "LDAPAuthenticator"},
                         {"domain_name", "corp"}, {"authMeta", meta({{"kerberos_support", true}})}}
          << QJsonObject{{"authId", 6}, {"auth", "card"}, {"authSmallName", "C"}, {"type", "LDAPAuthenticator"},
                         {"domain_name", "corp"},
                         {"authMeta", meta({{"pkinit_support", "true"}, {"kerberos_support", true}, {"pkinit_login", pk},
                                            {"pkinit_finalize", pk}, {"pkinit_raw", pk}})}};
    emu().route("GET", authPath("authenticators")).reply(200, auths);

    QStringList hosts;
    AuthHooks::instance().sspiKerberosTicket = [&hosts](const QString &host) {
        hosts << host;
        return QByteArray("negotiate-bytes");
    };
    AuthHooks::instance().kerberosTicket = [](const QString &, QString *principal) {
        *principal = QStringLiteral("alice@CORP.EXAMPLE");
        return QByteArray("tgt");
    };
    Server *s = server("krb", "", "");
    TaskServerConnect kerberos({s, true, {}, {}});
    EXPECT_EQ(run(kerberos), Task::Success) << "Kerberos needs no credentials dialog";
    EXPECT_EQ(hosts, QStringList{"127.0.0.1"});
    EXPECT_EQ(emu().requests("POST", kLogin).first().header("Authorization"),
              "Negotiate " + QByteArray("negotiate-bytes").toBase64());
    EXPECT_EQ(loginBody().value("password").toString(), "");
    EXPECT_EQ(s->connection()->login(), "alice@CORP.EXAMPLE");
    EXPECT_TRUE(ui.credentialRequests.isEmpty());

    // PKINIT wins over Kerberos; the card's user signs in.
    emu().clearRequests();
    QList<Task *> made;
    AuthHooks::instance().createSmartcardTask = [&made](const QString &url, const ServerAuth &a) {
        EXPECT_EQ(a.auth(), "card");
        EXPECT_FALSE(url.isEmpty());
        auto *t = new Task();
        made << t;
        return t;
    };
    AuthHooks::instance().smartcardOutcome = [](Task *, int) {
        SmartcardOutcome o;
        o.incomplete = false;
        o.userName = "card-user";
        o.smartcardName = "Token 1";
        o.pin = "1234";
        o.driverPath = "/usr/lib/pkcs11.so";
        o.pkinitResponse = "kdc-response";
        return o;
    };
    Server *cardServer = server("card", "", "");
    cardServer->setKeepLogin(false);
    cardServer->setClientUsePinWorkplaceAccess(true);
    emu().route("GET", authPath("settings"))
        .reply(200, QJsonObject{{"clientKeepUserLogin", false}, {"clientKeepUserPassword", false},
                                {"userSessionLength", 60}, {"clientUsePinWorkplaceAccess", true}});
    TaskServerConnect card({cardServer, true, {}, {}});
    EXPECT_EQ(run(card), Task::Success) << log().toStdString();
    EXPECT_EQ(made.size(), 1);
    EXPECT_EQ(loginBody().value("username").toString(), "card-user");
    EXPECT_EQ(loginBody().value("password").toString(), "kdc-response");
    EXPECT_FALSE(emu().requests("POST", kLogin).first().hasHeader("Authorization"));
    EXPECT_EQ(cardServer->connection()->smartcardName(), "Token 1");
    EXPECT_EQ(cardServer->connection()->smartcardInfo(), "/usr/lib/pkcs11.so");
    EXPECT_EQ(cardServer->connection()->workplacePin(), "1234");
    EXPECT_EQ(card.login(), "") << "the card's user becomes the login only where logins are kept";

    // A cancelled card goes back to the credentials.
    AuthHooks::instance().smartcardOutcome = [](Task *, int) { return SmartcardOutcome(); };
    TaskServerConnect cancelled({server("card", "", ""), true, {}, {}});
    EXPECT_EQ(run(cancelled), S::Cancelled);
    EXPECT_EQ(ui.credentialRequests.size(), 1);
    EXPECT_TRUE(ui.credentialRequests.first().errorInfoVisible);
}

TEST_F(SignIn, NamedWorkplaceOpensThroughTheWorkplaceWorkflow)
{
    emu().route("GET", kServices)
        .reply(200, QJsonArray{workplace("wp-1", "internal", false, false, false, true, "Office desktop"),
                               workplace("wp-2", "Closed", false, false, false, false),
                               workplace("wp-3", "Lab")});
    struct Case {
        const char *name;
        const char *protocol;
        const char *message;
        const char *opened;
    };
    const Case cases[] = {
        {"Office desktop", "", "", "open wp-1 wp-1-spice 0"},
        {"Office desktop", "RDPTransport", "", "open wp-1 wp-1-rdp 0"},
        {"Office desktop", "QOVL", "Protocol QOVL is not found.", ""},
        {"internal", "", "The workplace is not found.", ""},
        {"Closed", "", "The workplace is not available.", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name + std::string(" ") + c.protocol);
        events.clear();
        ui.messages.clear();
        ui.switched.clear();
        TaskServerConnect task({server(), false, QString::fromUtf8(c.name), QString::fromUtf8(c.protocol)});
        EXPECT_EQ(run(task), Task::Success) << "the sign-in itself succeeded";
        if (*c.message) {
            ASSERT_EQ(ui.messages.size(), 1);
            EXPECT_EQ(ui.messages.first().text.untranslated(), QString::fromUtf8(c.message));
            EXPECT_EQ(ui.messages.first().title.untranslated(), QString::fromUtf8(c.name));
            EXPECT_TRUE(ui.switched.isEmpty());
            EXPECT_TRUE(events.isEmpty());
        } else {
            EXPECT_TRUE(ui.messages.isEmpty());
            EXPECT_EQ(events, (QStringList{c.opened, "done wp-1"}));
            EXPECT_EQ(ui.switched.size(), 1);
        }
    }
}

TEST_F(SignIn, AutorunOpensTheOnlyWorkplace)
{
    struct Case {
        QJsonArray list;
        bool allowAutorun;
        QStringList events;
    };
    const Case cases[] = {
        {QJsonArray{workplace("wp-1", "A", true)}, true, {"open wp-1 wp-1-spice 0", "done wp-1"}},
        {QJsonArray{workplace("wp-1", "A", true)}, false, {}},
        {QJsonArray{workplace("wp-1", "A", true), workplace("wp-2", "B", true)}, true, {}},
        {QJsonArray{workplace("wp-1", "A", true, false, false, false)}, true, {}},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(emu().reset());
        emu().route("GET", kServices).reply(200, c.list);
        events.clear();
        TaskServerConnect task({server(), c.allowAutorun, {}, {}});
        EXPECT_EQ(run(task), Task::Success);
        EXPECT_EQ(events, c.events);
    }
}

TEST_F(SignIn, ReconnectPolicyReopensWorkplacesInUseOneAfterTheOther)
{
    struct Case {
        const char *roaming;
        QStringList events;
    };
    const Case cases[] = {
        {"2", {"open wp-1 wp-1-spice 1", "done wp-1", "open wp-2 wp-2-rdp 1", "done wp-2"}},
        {"4", {"open wp-1 wp-1-spice 1", "done wp-1"}},
        {"1", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.roaming);
        ASSERT_TRUE(emu().reset());
        emu().route("GET", authPath("settings"))
            .reply(200, QJsonObject{{"clientKeepUserLogin", true}, {"clientKeepUserPassword", true},
                                    {"userSessionLength", 60}, {"clientConnectionRoaming", c.roaming},
                                    {"clientConnectionReconnect", "2"}});
        emu().route("GET", kServices)
            .reply(200, QJsonArray{workplace("wp-1", "A", false, true, false),
                                   workplace("wp-2", "B", false, true, true), workplace("wp-3", "C")});
        events.clear();
        Server *s = server();
        // The user last chose RDP for wp-2; a reconnect keeps that choice.
        s->setWorkplaces({});
        TaskServerConnect task({s, true, {}, {}});
        QObject::connect(s, &Server::workplaceDidAdded, &m_parent, [](Workplace *w) {
            if (w->id() == "wp-2")
                w->setSelectedTransport(1);
        });
        EXPECT_EQ(run(task), Task::Success);
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(task.isReconnect(), !c.events.isEmpty());
        if (!c.events.isEmpty()) {
            EXPECT_TRUE(log().contains("Add reconnect to [A]"));
        }
    }
}

TEST_F(SignIn, RemovedOrTransportlessWorkplaceIsSkipped)
{
    emu().route("GET", authPath("settings"))
        .reply(200, QJsonObject{{"clientKeepUserLogin", true}, {"clientKeepUserPassword", true},
                                {"userSessionLength", 60}, {"clientConnectionRoaming", "2"},
                                {"clientConnectionReconnect", "2"}});
    QJsonObject bare = workplace("wp-0", "Bare", false, true);
    bare["transports"] = QJsonArray();
    emu().route("GET", kServices)
        .reply(200, QJsonArray{workplace("wp-1", "A", false, true), bare, workplace("wp-2", "B", false, true)});
    Server *s = server();
    // wp-1's opening removes wp-2 from the model before its turn.
    AuthHooks::instance().connectWorkplace = [this, s](Workplace *w, const WorkplaceTransport &, int) {
        events << "open " + w->id();
        auto *t = new Task();
        QTimer::singleShot(10, t, [t, s] {
            s->setWorkplaces({});
            t->execute();
        });
        return t;
    };
    TaskServerConnect task({s, true, {}, {}});
    EXPECT_EQ(run(task), Task::Success);
    EXPECT_EQ(events, QStringList{"open wp-1"});
}

TEST_F(SignIn, RefusedTokenSignsInAgainAndFetchesTheListAgain)
{
    emu().applyScenario("forbidden-once");
    ui.credentialAnswers << ScriptedUi::credentials("local", "alice", "secret");
    Server *s = server();
    TaskServerConnect task({s, true, {}, {}});
    EXPECT_EQ(run(task), Task::Success) << log().toStdString();
    EXPECT_EQ(ui.credentialRequests.size(), 1);
    EXPECT_EQ(emu().requests("POST", kLogin).size(), 2);
    EXPECT_EQ(emu().requests("GET", kServices).size(), 2);
    EXPECT_EQ(stepsRun.mid(6), (QList<int>{S::RequestWorkplaces, S::RequestSettings, S::RequestServerAuths,
                                           S::ShowServerConnectionDialog, S::RequestLogin, S::RequestWorkplaces,
                                           S::SwitchToServer}));
    EXPECT_EQ(s->connection()->token(), BrokerEmulator::Token);
}

TEST_F(SignIn, LastAggregatorIsKeptAndEchoed)
{
    emu().applyScenario("aggregator");
    Server *s = server();
    TaskServerConnect task({s, true, {}, {}});
    EXPECT_EQ(run(task), Task::Success);
    EXPECT_EQ(s->connection()->lastAggregator(), "node-2");
    EXPECT_EQ(emu().requests("GET", kServices).first().header("Last-Aggregator"), "node-1");
    EXPECT_TRUE(log().contains("Aggregator changed from [] to [node-1]"));
    EXPECT_TRUE(log().contains("Aggregator changed from [node-1] to [node-2]"));

    // The same node again changes nothing and logs nothing; no header clears nothing.
    LogFile::instance().mark();
    emu().route("POST", kLogin).reply(Reply::json(200, QByteArray(R"({"result":"ok","token":"t","suid":"g"})"))
                                          .header("Last-Aggregator", "node-2"));
    emu().route("GET", kServices).reply(200, QJsonArray());
    TaskServerConnect again({s, true, {}, {}});
    EXPECT_EQ(run(again), Task::Success);
    EXPECT_EQ(s->connection()->lastAggregator(), "node-2");
    EXPECT_FALSE(log().contains("Aggregator changed"));
}

TEST_F(SignIn, DeletedServerEndsTheTaskQuietly)
{
    Server *s = server();
    TaskServerConnect task({s, true, {}, {}});
    QObject::connect(&task, &Task::stepStarting, &m_parent, [s](int step) {
        if (step == S::RequestServerAuths)
            delete s;
    });
    EXPECT_EQ(run(task), Task::Unknown);
    EXPECT_TRUE(emu().requests("POST", kLogin).isEmpty());

    TaskServerConnect none({nullptr, true, {}, {}});
    EXPECT_EQ(run(none), Task::Success) << "nothing to do: the queue is empty";
    EXPECT_TRUE(stepsRun.isEmpty() || stepsRun.last() != S::RequestLogin);
}

TEST_F(SignIn, ProgressCancelEndsTheTask)
{
    emu().route("GET", "/api/discover").reply(Reply::json(200, QByteArray("{}")).delay(3000));
    Server *s = server();
    TaskServerConnect task({s, true, {}, {}});
    QObject::connect(&task, &Task::stepStarting, &m_parent, [this](int step) {
        if (step == S::RequestApiDiscover)
            QTimer::singleShot(50, [this] { ui.lastCancel(); });
    });
    EXPECT_EQ(run(task), S::Cancelled);
}

TEST_F(SignIn, ServerTileConnectSignsInWithAutorun)
{
    emu().route("GET", kServices).reply(200, QJsonArray{workplace("wp-1", "A", true)});
    Server *s = server();
    QPointer<TaskServerConnect> task = TaskServerConnect::connectToServer(s->connection(), true);
    ASSERT_FALSE(task.isNull());
    EXPECT_EQ(s->connection()->connectTask(), task.data());
    EXPECT_TRUE(task->params().allowAutorun);
    QSignalSpy finished(task.data(), &Task::finished);
    ASSERT_TRUE(finished.wait(15000));
    EXPECT_EQ(finished.first().at(0).toInt(), int(Task::Success));
    EXPECT_TRUE(testkit::waitUntil([&] {
        QCoreApplication::processEvents();
        return task.isNull();
    })) << "the task deletes itself";
    EXPECT_EQ(s->connection()->token(), BrokerEmulator::Token);
    EXPECT_TRUE(events.contains("open wp-1 wp-1-spice 0"));
}

TEST_F(SignIn, SessionEndWhileSigningInIsShown)
{
    Server *s = server();
    TaskServerConnect task({s, true, {}, {}});
    QObject::connect(&task, &Task::stepStarting, &m_parent, [s](int step) {
        if (step == S::RequestWorkplaces)
            s->connection()->expireSession();
    });
    run(task);
    EXPECT_EQ(ui.sessionEnded, 1);
    emit s->connection()->sessionExpired();
    EXPECT_EQ(ui.sessionEnded, 1) << "only while the sign-in runs";
}

TEST_F(SignIn, SessionWithoutLengthDoesNotExpireAtOnce)
{
    emu().route("GET", authPath("settings"))
        .reply(200, QJsonObject{{"clientKeepUserLogin", true}, {"clientKeepUserPassword", true}, {"userSessionLength", 0}});
    Server *s = server();
    TaskServerConnect task({s, true, {}, {}});
    EXPECT_EQ(run(task), Task::Success);
    EXPECT_EQ(task.sessionLength(), 0);
    EXPECT_FALSE(s->connection()->isSessionExpirationTimerActive());
    EXPECT_EQ(s->connection()->token(), BrokerEmulator::Token);
    EXPECT_EQ(ui.sessionEnded, 0);
}

TEST_F(SignIn, HttpsBroker)
{
    trustTestCa();
    BrokerEmulator &tls = broker(BrokerEmulator::Certificate::Valid);
    ASSERT_TRUE(tls.reset());
    ASSERT_TRUE(tls.setApiVersion("7.0"));
    Server *s = makeServer(tls.url(), "local", "alice", "secret", &m_parent);
    TaskServerConnect task({s, true, {}, {}});
    EXPECT_EQ(run(task), Task::Success) << log().toStdString();
    EXPECT_EQ(s->connection()->token(), BrokerEmulator::Token);
    EXPECT_EQ(tls.requests().size(), 5);
}

} // namespace

namespace {

/** A KDC that does not answer until the test lets it: the Kerberos hooks wait here. */
struct SilentKdc {
    std::mutex mutex;
    std::condition_variable changed;
    bool answering = false;
    std::atomic<bool> asked{false};
    std::atomic<bool> answered{false};

    void wait()
    {
        asked = true;
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(60), [this] { return answering; });
        answered = true;
    }
    void answer()
    {
        std::lock_guard<std::mutex> lock(mutex);
        answering = true;
        changed.notify_all();
    }
};

bool processUntil(const std::function<bool()> &condition)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > 30000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

} // namespace

TEST_F(SignIn, KerberosWaitsOnTheKdcAwayFromTheWindow)
{
    enum class Silent { ServiceTicket, Principal };
    enum class End { ProgressCancel, TaskCancel, KdcAnswers };
    struct Case {
        const char *name;
        Silent silent;
        End end;
    };
    const Case cases[] = {
        {"the service ticket, Cancel in the progress dialog", Silent::ServiceTicket, End::ProgressCancel},
        {"the service ticket, the KDC answers late", Silent::ServiceTicket, End::KdcAnswers},
        {"the principal after the login, the sign-in cancelled", Silent::Principal, End::TaskCancel},
        {"the principal after the login, the KDC answers late", Silent::Principal, End::KdcAnswers},
    };
    QJsonObject meta{{"type", ""}, {"webAuth", ""}, {"redirectUri", ""}, {"pkinit_support", ""}, {"pkinit_login", ""},
                     {"pkinit_finalize", ""}, {"pkinit_raw", ""}, {"client_callback", ""}, {"kerberos_support", true},
                     {"use_otp", false}, {"multi_step", false}};
    emu().route("GET", authPath("authenticators"))
        .reply(200, QJsonArray{QJsonObject{{"authId", 5}, {"auth", "krb"}, {"authSmallName", "K"},
                                           {"type", "LDAPAuthenticator"}, {"domain_name", "corp"}, {"authMeta", meta}}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        emu().clearRequests();
        auto kdc = std::make_shared<SilentKdc>();
        const bool ticketWaits = c.silent == Silent::ServiceTicket;
        AuthHooks::instance().sspiKerberosTicket = [kdc, ticketWaits](const QString &) {
            if (ticketWaits)
                kdc->wait();
            return QByteArray("negotiate-bytes");
        };
        AuthHooks::instance().kerberosTicket = [kdc, ticketWaits](const QString &, QString *principal) {
            if (!ticketWaits)
                kdc->wait();
            *principal = QStringLiteral("alice@CORP.EXAMPLE");
            return QByteArray("tgt");
        };
        Server *s = server("krb", "", "");
        auto task = std::make_unique<TaskServerConnect>(TaskServerConnect::Params{s, true, {}, {}});
        task->setFlag(Task::DeleteOnFinish, false);
        QSignalSpy finished(task.get(), &Task::finished);
        ASSERT_TRUE(task->execute());

        // The KDC does not answer; the event loop goes on all the same.
        ASSERT_TRUE(processUntil([&] { return kdc->asked.load(); })) << log().toStdString();
        bool ticked = false;
        QTimer::singleShot(0, [&ticked] { ticked = true; });
        ASSERT_TRUE(processUntil([&] { return ticked; }));
        EXPECT_FALSE(kdc->answered) << "the event loop ran only after the KDC answered";
        EXPECT_TRUE(finished.isEmpty());
        EXPECT_EQ(emu().requests("POST", kLogin).size(), ticketWaits ? 0 : 1);

        switch (c.end) {
        case End::ProgressCancel:
            ASSERT_TRUE(ui.lastCancel) << "no progress dialog while the KDC is asked";
            ui.lastCancel();
            break;
        case End::TaskCancel:
            task->terminate(S::Cancelled);
            break;
        case End::KdcAnswers:
            kdc->answer();
            break;
        }
        ASSERT_TRUE(processUntil([&] { return !finished.isEmpty(); })) << log().toStdString();
        if (c.end == End::KdcAnswers) {
            EXPECT_EQ(finished.first().at(0).toInt(), Task::Success) << log().toStdString();
            EXPECT_EQ(emu().requests("POST", kLogin).first().header("Authorization"),
                      "Negotiate " + QByteArray("negotiate-bytes").toBase64());
            EXPECT_EQ(s->connection()->login(), "alice@CORP.EXAMPLE");
        } else {
            EXPECT_EQ(finished.first().at(0).toInt(), S::Cancelled);
            EXPECT_FALSE(kdc->answered) << "the cancel waited for the KDC";
            kdc->answer();
        }
        // A late answer after the end changes nothing.
        BackgroundCall::kerberosPool()->waitForDone(60000);
        QCoreApplication::processEvents();
        EXPECT_TRUE(kdc->answered);
        EXPECT_EQ(finished.size(), 1);
        EXPECT_EQ(emu().requests("POST", kLogin).size(), ticketWaits && c.end != End::KdcAnswers ? 0 : 1);
        if (c.end != End::KdcAnswers) {
            EXPECT_NE(s->connection()->login(), "alice@CORP.EXAMPLE");
        }
        task.reset();
    }
}
