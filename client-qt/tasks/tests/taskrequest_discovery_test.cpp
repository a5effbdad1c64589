// Discovery, broker identity, client version, settings and authenticators:
// the calls made before or beside a sign-in.
#include "taskrequesttesting.h"

#include "core/server.h"
#include "tasks/taskrequestapidiscover.h"
#include "tasks/taskrequestclientversion.h"
#include "tasks/taskrequestdiscoverinfo.h"
#include "tasks/taskrequestserverauths.h"
#include "tasks/taskrequestsettings.h"

#include <QUrlQuery>

using namespace taskrequesttesting;
using Reply = BrokerEmulator::Reply;

namespace {

class Discovery : public RequestTest {};

TEST_F(Discovery, ApiMapFromModulesAndVersions)
{
    emu().route("GET", "/api/discover").reply(200, R"({
        "server": {"version": "7.0.2"},
        "modules": [
            {"id": "auth", "versions": [{"version": "1.4", "url": "/a/1"}, {"version": "1.4", "url": "/a/2"}]},
            {"id": "empty", "versions": []},
            {"id": "client", "versions": [{"version": "7.0", "url": "/c/7"}]},
            {"id": "client", "versions": [{"version": "6.1", "url": "/c/61"}]}
        ]})");
    TaskRequestApiDiscover task(emu().url());
    ASSERT_EQ(run(task), 1);
    EXPECT_EQ(task.serverVersion(), "7.0.2");
    const auto apis = task.apis();
    EXPECT_EQ(apis.keys(), QStringList({"auth", "client"}));
    EXPECT_EQ(apis.value("auth").value("1.4"), "/a/2");
    EXPECT_EQ(apis.value("auth").size(), 1);
    EXPECT_EQ(apis.value("client").keys(), QStringList({"6.1", "7.0"}));
    EXPECT_EQ(logLines(QStringLiteral("Response to text: ")).size(), 1);

    const auto request = onlyRequest(emu());
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/api/discover");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_FALSE(request.hasHeader("X-Auth-Token"));
    EXPECT_FALSE(request.hasHeader("X-KSTV-GUSID"));
    EXPECT_TRUE(request.header("User-Agent").contains(QStringLiteral("KestravonClient/3.2.1")));
}

TEST_F(Discovery, FailuresLeaveEverythingEmpty)
{
    struct Case { const char *name; Reply reply; int result; };
    const Case cases[] = {
        {"not found", Reply::json(404, QByteArray(R"({"server":{"version":"7"},"modules":[]})")), 102},
        {"not json", Reply::text(200, "<html>hello</html>"), 103},
        {"no server", Reply::json(200, QByteArray(R"({"modules":[]})")), 103},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        emu().route("GET", "/api/discover").reply(c.reply);
        TaskRequestApiDiscover task(emu().url());
        EXPECT_EQ(run(task), c.result);
        EXPECT_TRUE(task.serverVersion().isEmpty());
        EXPECT_TRUE(task.apis().isEmpty());
    }
}

TEST_F(Discovery, BaseUrlPathIsKept)
{
    emu().route("GET", "/broker/api/discover").reply(200, R"({"server":{"version":"5"},"modules":[]})");
    TaskRequestApiDiscover task(emu().url("/broker"));
    EXPECT_EQ(run(task), 1);
    EXPECT_EQ(task.serverVersion(), "5");
}

struct HeaderCase {
    const char *name;
    QString token;
    QString gusid;
    QString aggregator;
};

const HeaderCase kHeaderCases[] = {
    {"all", QStringLiteral("tok"), QStringLiteral("gus"), QStringLiteral("agg-7")},
    {"empty_token", QString(), QStringLiteral("gus"), QString()},
    {"no_gusid", QStringLiteral("tok"), QString(), QStringLiteral("agg")},
};

class DiscoverInfoHeaders : public RequestTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(DiscoverInfoHeaders, SessionHeaders)
{
    const HeaderCase &c = GetParam();
    emu().route("GET", "/api/discover/info")
        .reply(200, R"({"fqdn":"broker.example","portal_name":"Portal","ip_address":"10.0.0.5"})");
    TaskRequestDiscoverInfo task({QStringLiteral("7.0"), emu().url(), c.token, c.gusid, c.aggregator});
    ASSERT_EQ(run(task), 1);
    EXPECT_EQ(task.fqdn(), "broker.example");
    EXPECT_EQ(task.portalName(), "Portal");
    EXPECT_EQ(task.ipAddress(), "10.0.0.5");
    const auto request = onlyRequest(emu());
    EXPECT_TRUE(request.hasHeader("X-Auth-Token"));
    EXPECT_EQ(request.header("X-Auth-Token"), c.token);
    EXPECT_EQ(request.hasHeader("X-KSTV-GUSID"), !c.gusid.isEmpty());
    EXPECT_EQ(request.header("X-KSTV-GUSID"), c.gusid);
    EXPECT_EQ(request.hasHeader("Last-Aggregator"), !c.aggregator.isEmpty());
    EXPECT_EQ(request.header("Last-Aggregator"), c.aggregator);
    // The request object hides the token in its dumps.
    if (!c.token.isEmpty()) {
        EXPECT_FALSE(logText().contains(QStringLiteral("X-Auth-Token: tok")));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DiscoverInfoHeaders, ::testing::ValuesIn(kHeaderCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Discovery, ClientVersionPathRule)
{
    struct Case { const char *name; QString path; QString query; QString expectedPath; };
    const Case cases[] = {
        {"no path", QString(), QString(), QStringLiteral("/rest/client")},
        {"root", QStringLiteral("/"), QString(), QStringLiteral("/")},
        {"own path", QStringLiteral("/custom/version"), QStringLiteral("a=1"), QStringLiteral("/custom/version")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(emu().reset());
        emu().route("GET", c.expectedPath)
            .reply(200, R"({"result":{"downloadUrl":"https://dl/x","availableVersion":"3.3","requiredVersion":"3.0"}})");
        QUrl url = emu().url();
        if (!c.path.isEmpty())
            url.setPath(c.path);
        if (!c.query.isEmpty())
            url.setQuery(c.query);
        TaskRequestClientVersion task(url);
        ASSERT_EQ(run(task), 1);
        EXPECT_EQ(task.requiredVersion(), "3.0");
        EXPECT_EQ(task.downloadUrl(), "https://dl/x");
        const auto request = onlyRequest(emu());
        EXPECT_EQ(request.path, c.expectedPath);
        EXPECT_EQ(request.query, c.query);
    }
}

// Settings --------------------------------------------------------------------

class Settings : public RequestTest {
protected:
    std::unique_ptr<Server> makeServer()
    {
        std::unique_ptr<Server> server(new Server(QStringLiteral("s1"), emu().url().toString(), false));
        server->setLogin(QStringLiteral("alice"));
        server->setPassword(QStringLiteral("pw"));
        server->setSessionRoaming(4);
        server->setSessionReconnect(8);
        server->setRefreshResSec(300);
        return server;
    }
};

TEST_F(Settings, OnlyTheKeepFlagsGivesDefaults)
{
    emu().route("GET", "/api/auth/v7.0/settings")
        .reply(200, R"({"clientKeepUserLogin": true, "clientKeepUserPassword": true})");
    TaskRequestSettings task({QStringLiteral("7.0"), emu().url()});
    ASSERT_EQ(run(task), 1);
    EXPECT_TRUE(task.keepUserLogin());
    EXPECT_TRUE(task.keepUserPassword());
    EXPECT_EQ(task.userSessionLength(), 14400);
    EXPECT_EQ(task.connectionRoaming(), -1);
    EXPECT_EQ(task.connectionReconnect(), -1);
    EXPECT_EQ(task.backgroundResourceListRefreshPeriod(), -1);
    EXPECT_EQ(task.refreshResourceListEveryTimeAtAResourceLaunch(), 0);
    EXPECT_EQ(task.reconnectionAttempts(), -1);
    EXPECT_EQ(task.allowServerAddressChange(), -1);
    EXPECT_EQ(task.useKestravonViewerForRdpConnection(), 0);
    EXPECT_TRUE(task.farmName().isEmpty());

    auto server = makeServer();
    task.applyTo(server.get());
    EXPECT_EQ(server->sessionRoaming(), 5);
    EXPECT_EQ(server->sessionReconnect(), 9);
    EXPECT_FALSE(server->refreshResSecFromServer());
    EXPECT_EQ(server->refreshResSec(), 300);
    EXPECT_FALSE(server->refreshResListOnResLaunchFromServer());
    EXPECT_FALSE(server->useKestravonViewerForRdpFromServer());
    EXPECT_FALSE(server->reconnectionAttemptsFromServer());
    EXPECT_EQ(server->allowServerAddressChange(), 1);
    EXPECT_EQ(server->login(), "alice");
    EXPECT_EQ(server->password(), "pw");
    EXPECT_TRUE(server->keepLogin());
    EXPECT_TRUE(server->keepPassword());

    const auto request = onlyRequest(emu());
    EXPECT_FALSE(request.hasHeader("X-Auth-Token"));
}

TEST_F(Settings, EveryValueTakenAndApplied)
{
    emu().route("GET", "/api/auth/v1.3/settings").reply(200, R"({
        "clientKeepUserLogin": true, "clientKeepUserPassword": false,
        "clientUsePasswordWorkplaceAccess": false, "clientUsePinWorkplaceAccess": true,
        "userSessionLength": 600, "clientConnectionRoaming": "6", "clientConnectionReconnect": "x",
        "clientBackgroundResourceListRefreshPeriod": 28800,
        "clientRefreshResourceListEveryTimeAtAResourceLaunch": "4",
        "clientReconnectionAttempts": 0, "clientAllowServerAddressChange": 0,
        "farmName": "Farm A", "clientUseKestravonViewerForRdpConnection": "2"})");
    TaskRequestSettings task({QStringLiteral("4.3.1"), emu().url()});
    ASSERT_EQ(run(task), 1);
    EXPECT_EQ(task.connectionRoaming(), 6);
    EXPECT_EQ(task.connectionReconnect(), 0);
    EXPECT_EQ(task.refreshResourceListEveryTimeAtAResourceLaunch(), 4);
    EXPECT_EQ(task.useKestravonViewerForRdpConnection(), 2);
    EXPECT_EQ(task.farmName(), "Farm A");

    auto server = makeServer();
    task.applyTo(server.get());
    EXPECT_EQ(server->password(), "");
    EXPECT_FALSE(server->keepPassword());
    EXPECT_TRUE(server->keepLogin());
    EXPECT_FALSE(server->clientUsePasswordWorkplaceAccess());
    EXPECT_TRUE(server->clientUsePinWorkplaceAccess());
    EXPECT_EQ(server->sessionRoaming(), 6);
    EXPECT_EQ(server->sessionReconnect(), 0);
    EXPECT_TRUE(server->refreshResSecFromServer());
    EXPECT_EQ(server->refreshResSec(), 28800);
    EXPECT_TRUE(server->refreshResListOnResLaunchFromServer());
    EXPECT_TRUE(server->refreshResListOnResLaunch());
    EXPECT_TRUE(server->useKestravonViewerForRdpFromServer());
    EXPECT_FALSE(server->useKestravonViewerForRdp());
    EXPECT_TRUE(server->reconnectionAttemptsFromServer());
    EXPECT_EQ(server->reconnectionAttempts(), 0);
    EXPECT_EQ(server->allowServerAddressChange(), 0);
    EXPECT_EQ(server->farmName(), "Farm A");
    task.applyTo(nullptr);
}

TEST_F(Settings, RefreshPeriodBounds)
{
    for (int period : {59, 60, 28800, 28801, -1}) {
        SCOPED_TRACE(period);
        emu().route("GET", "/api/auth/v7.0/settings")
            .reply(200, QJsonObject{{"clientKeepUserLogin", true}, {"clientKeepUserPassword", true},
                                    {"clientBackgroundResourceListRefreshPeriod", period}});
        TaskRequestSettings task({QStringLiteral("7.0"), emu().url()});
        ASSERT_EQ(run(task), 1);
        auto server = makeServer();
        task.applyTo(server.get());
        const bool taken = period == 60 || period == 28800;
        EXPECT_EQ(server->refreshResSecFromServer(), taken);
        EXPECT_EQ(server->refreshResSec(), taken ? period : 300);
    }
}

TEST_F(Settings, KeepPasswordWithoutLoginWarnsAndClearsBoth)
{
    emu().route("GET", "/api/auth/v7.0/settings")
        .reply(200, R"({"clientKeepUserLogin": false, "clientKeepUserPassword": true})");
    TaskRequestSettings task({QStringLiteral("7.0"), emu().url()});
    ASSERT_EQ(run(task), 1);
    EXPECT_EQ(logLines(QStringLiteral("WARNING: clientKeepUserLogin=false but clientKeepUserPassword=true")).size(), 1);
    auto server = makeServer();
    task.applyTo(server.get());
    EXPECT_TRUE(server->login().isEmpty());
    EXPECT_TRUE(server->password().isEmpty());
    EXPECT_FALSE(server->keepLogin());
    EXPECT_FALSE(server->keepPassword());
}

TEST_F(Settings, FailureKeepsTheValuesBeforeAReply)
{
    emu().route("GET", "/api/auth/v7.0/settings").reply(200, R"({"clientKeepUserLogin": false})");
    TaskRequestSettings task({QStringLiteral("7.0"), emu().url()});
    EXPECT_EQ(run(task), 103);
    EXPECT_TRUE(task.keepUserLogin());
    EXPECT_EQ(task.userSessionLength(), 0);
    EXPECT_EQ(task.connectionRoaming(), -1);
}

// Authenticators ----------------------------------------------------------------

TEST_F(Settings, AuthenticatorsKeptAndInvalidOnesLogged)
{
    emu().route("GET", "/api/auth/v7.0/authenticators").reply(200, R"([
        {"authId": 1, "auth": "local", "authSmallName": "Local", "type": "LocalAuth", "authUuid": "u1",
         "domain_name": "", "authMeta": {"type": "", "webAuth": "", "redirectUri": "", "pkinit_support": "",
         "pkinit_login": "", "pkinit_finalize": "", "pkinit_raw": "", "client_callback": "",
         "kerberos_support": true, "use_otp": true, "multi_step": false}},
        {"authId": 2, "auth": "saml", "authSmallName": "SSO", "type": "SAMLAuthenticator", "authUuid": "u2",
         "domain_name": "corp", "authMeta": {"type": "SAMLAuthenticator", "webAuth": "",
         "redirectUri": "https://r/", "pkinit_support": "", "pkinit_login": "", "pkinit_finalize": "",
         "pkinit_raw": "", "client_callback": "", "kerberos_support": false, "use_otp": false, "multi_step": true}},
        {"authId": 3, "auth": "ad", "authSmallName": "AD", "type": "ADAuth", "authUuid": "u3",
         "domain_name": "corp.example", "authMeta": {"type": "", "webAuth": "", "redirectUri": "",
         "pkinit_support": "", "pkinit_login": "", "pkinit_finalize": "", "pkinit_raw": "",
         "client_callback": "", "kerberos_support": false, "use_otp": false, "multi_step": false}}
    ])");
    TaskRequestServerAuths task({emu().url(), QStringLiteral("7.0")});
    ASSERT_EQ(run(task), 1);
    const auto auths = task.auths();
    ASSERT_EQ(auths.size(), 3);
    EXPECT_EQ(auths[0].authId(), 1);
    EXPECT_TRUE(auths[0].authMeta.kerberos_support);
    EXPECT_TRUE(auths[0].authMeta.use_otp);
    EXPECT_EQ(auths[1].type(), "SAMLAuthenticator");
    EXPECT_TRUE(auths[1].authMeta.multi_step);
    EXPECT_EQ(auths[2].domainName(), "corp.example");
    const QStringList invalid = logLines(QStringLiteral("INVALID AUTH [2][SSO][saml] - "));
    EXPECT_EQ(invalid.size(), 1);
    EXPECT_EQ(logLines(QStringLiteral("INVALID AUTH")).size(), 1);
}

TEST_F(Settings, AuthenticatorListShapes)
{
    emu().route("GET", "/api/auth/draft/authenticators").reply(200, "[]");
    TaskRequestServerAuths empty({emu().url(), QStringLiteral("4.1.1")});
    EXPECT_EQ(run(empty), 1);
    EXPECT_TRUE(empty.auths().isEmpty());

    emu().route("GET", "/api/auth/draft/authenticators").reply(200, R"({"result": []})");
    TaskRequestServerAuths object({emu().url(), QStringLiteral("4.1.1")});
    EXPECT_EQ(run(object), 103);
    EXPECT_TRUE(logLines(QStringLiteral("INVALID AUTH")).isEmpty());
}

} // namespace
