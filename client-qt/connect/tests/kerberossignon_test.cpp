// Opening a workplace for a Kerberos user against a real MIT KDC made for the
// run: the silent re-login carries a "Negotiate" ticket the broker emulator
// accepts through GSSAPI, the session agent gets the forwarded
// ticket-granting ticket as a sealed credential cache that klist reads, and
// the viewer's parameter file says that the session signs on by Kerberos.
#include "auth/kerberosguard.h"
#include "auth/taskserverconnect.h"
#include "launchers/paramscipher.h"
#include "auth/tests/kerberosrealm_support.h"
#include "connecttesting_support.h"
#include "core/qblowfish.h"

#include <QJsonArray>

using namespace connecttesting;
using signintesting::runTask;
using taskrequesttesting::LogFile;
using Reply = BrokerEmulator::Reply;
using W = TaskWorkplaceConnect;

namespace {

TEST(KerberosSignOn, TheAgentGetsTheForwardedTicketAndTheBrokerANegotiateToken)
{
    // The realm comes before the emulator so that the emulator accepts its tickets.
    krbtesting::Realm *realm = krbtesting::realm();
    ASSERT_TRUE(realm->ok()) << realm->error();
    LogFile::instance().mark();
    BrokerEmulator &emu = signintesting::broker();
    ASSERT_TRUE(emu.reset());
    ASSERT_TRUE(emu.setApiVersion("7.0"));
    ScriptedUi ui;
    AuthUi::setInstance(&ui);
    StubViewers viewers;
    viewers.add(QStringLiteral("pane-viewer"), QStringLiteral("pane-viewer 9.1.0"));
    const std::string cache = QString(viewers.folder() + QStringLiteral("/alice.ccache")).toStdString();
    const QByteArray oldCache = qgetenv("KRB5CCNAME");
    qputenv("KRB5CCNAME", QByteArray("FILE:") + QByteArray::fromStdString(cache));
    std::string output;
    ASSERT_TRUE(realm->kinit(cache, &output)) << output;
    const AuthHooks oldHooks = AuthHooks::instance();
    KerberosGuard::installHooks();

    emu.route("POST", "/api/client/v7.0/enable_async")
        .reply(401, QJsonObject{{"detail", "Token expired"}})
        .reply(Reply::json(201, QJsonObject{{"uuid", "job-1"}, {"service", "wp-1"}, {"transport", "tr-1"},
                                            {"status", "done"}, {"delay", 1}, {"ticket", BrokerEmulator::Ticket},
                                            {"scrambler", BrokerEmulator::Scrambler}, {"message", ""}}));
    const QJsonObject login{{"method", "POST"},
                            {"path", "/api/auth/v7.0/login"},
                            {"replies", QJsonArray{QJsonObject{
                                            {"negotiate", true},
                                            {"json", QJsonObject{{"result", "ok"}, {"token", "kerberos-token"},
                                                                 {"suid", "g"}}}}}}};
    ASSERT_TRUE(emu.script(QJsonObject{{"routes", QJsonArray{login}}}));
    QUrl ssa = emu.url();
    ssa.setPath(QStringLiteral("/agent/v1/ssa"));
    QUrl sso = emu.url();
    sso.setPath(QStringLiteral("/agent/v1/sso"));
    emu.route("GET", "/api/client/v7.0/connectionInfo/emulator-ticket")
        .reply(200, QJsonObject{{"host", krbtesting::kHost}, {"port", "5900"}, {"proxy", ""},
                                {"transport", "KSTVSPICETransport"},
                                {"policies", QJsonArray{QJsonObject{{"type", "SSOEnabledPolicy"}, {"value", "1"}}}},
                                {"ssa", QJsonObject{{"api", ssa.toString()}}},
                                {"agent", QJsonObject{{"api", sso.toString()}}},
                                {"transportParams", QJsonObject{{"username", ""}, {"password", ""}}}});
    emu.route("POST", "/agent/v1/ssa").reply(200, QJsonObject{{"cookie", "session-cookie"}});
    emu.route("POST", "/agent/v1/sso").reply(200, QJsonObject{});

    {
        SignedIn s(emu, QStringLiteral("7.0"), QString());
        ServerAuth kerberos(1, "Kerberos", "local", "LocalAuthenticator", "");
        kerberos.authMeta.kerberos_support = true;
        s.server->connection()->setServerAuth(kerberos);
        W task(s.params());
        EXPECT_EQ(runTask(task, nullptr, 60000), int(Task::Success));
        EXPECT_TRUE(ui.passwordRequests.isEmpty());
        EXPECT_EQ(s.server->connection()->token(), QStringLiteral("kerberos-token"));
    }

    // The re-login: GSSAPI on the broker's side accepted alice's service ticket.
    const QList<BrokerEmulator::Request> logins = emu.requests("POST", "/api/auth/v7.0/login");
    ASSERT_EQ(logins.size(), 1);
    EXPECT_EQ(logins.at(0).negotiatePrincipal, QStringLiteral("alice@KSTV.TEST")) << logins.at(0).negotiateError.toStdString();

    // The session sign-on: no password to the SSA agent; the SSO agent gets
    // alice's name and her forwarded tickets, sealed under the server id.
    const QJsonObject ssaBody = emu.requests("POST", "/agent/v1/ssa").value(0).json().object();
    EXPECT_EQ(ssaBody.value("password").toString(), QString());
    const QJsonObject ssoBody = emu.requests("POST", "/agent/v1/sso").value(0).json().object();
    EXPECT_EQ(ssoBody.value("username").toString(), QStringLiteral("alice@KSTV.TEST"));
    EXPECT_EQ(ssoBody.value("password").toString(), QString());
    const QString sealed = ssoBody.value("kerberos_ticket").toString();
    ASSERT_TRUE(sealed.startsWith(QLatin1String("blowfish:"))) << sealed.toStdString();
    QBlowfish cipher(QByteArray("srv1"));
    cipher.setPaddingEnabled(true);
    const QByteArray base64 = cipher.decrypted(QByteArray::fromHex(sealed.mid(9).toLatin1()));
    const QByteArray ccache = QByteArray::fromBase64(base64);
    ASSERT_FALSE(ccache.isEmpty());
    const std::string copy = QString(viewers.folder() + QStringLiteral("/forwarded.ccache")).toStdString();
    ASSERT_TRUE(testkit::writeFile(copy, ccache.toStdString()));
    const std::string listing = realm->klist(copy);
    EXPECT_NE(listing.find("Default principal: alice@KSTV.TEST"), std::string::npos) << listing;
    EXPECT_NE(listing.find("krbtgt/KSTV.TEST@KSTV.TEST"), std::string::npos) << listing;
    EXPECT_FALSE(viewers.waitArgs(QStringLiteral("pane-viewer")).isEmpty());
    // Neither ticket reached the log.
    const QString log = LogFile::instance().text();
    EXPECT_FALSE(log.contains(QString::fromLatin1(base64)));
    EXPECT_FALSE(log.contains(QString::fromLatin1(base64.left(40))));

    AuthHooks::set(oldHooks);
    if (oldCache.isNull())
        qunsetenv("KRB5CCNAME");
    else
        qputenv("KRB5CCNAME", oldCache);
    AuthUi::setInstance(nullptr);
}

/** The own viewer's parameters as the stub received them: the sealed file opened. */
QStringList openedViewerParameters(const StubViewers &viewers)
{
    for (const char *suffix : {".file", ".stdin"}) {
        const QByteArray recorded = viewers.recorded(QStringLiteral("pane-viewer"), QLatin1String(suffix));
        for (const QByteArray &line : recorded.split('\n')) {
            const int eq = line.indexOf('=');
            if (eq < 0 || !line.startsWith("kstv_viewer_data"))
                continue;
            const ParamsCipher::Result opened = ParamsCipher::decrypt(line.mid(eq + 1).trimmed());
            if (opened.error.isEmpty())
                return QString::fromUtf8(opened.data).split(QLatin1Char('\n'));
        }
    }
    return {};
}

TEST(KerberosSignOn, FromTheSignInToTheViewersParameterFile)
{
    krbtesting::Realm *realm = krbtesting::realm();
    ASSERT_TRUE(realm->ok()) << realm->error();
    LogFile::instance().mark();
    BrokerEmulator &emu = signintesting::broker();
    ASSERT_TRUE(emu.reset());
    ASSERT_TRUE(emu.setApiVersion("7.0"));
    ScriptedUi ui;
    AuthUi::setInstance(&ui);
    StubViewers viewers;
    viewers.add(QStringLiteral("pane-viewer"), QStringLiteral("pane-viewer 9.1.0"));
    const std::string cache = QString(viewers.folder() + QStringLiteral("/alice.ccache")).toStdString();
    const QByteArray oldCache = qgetenv("KRB5CCNAME");
    qputenv("KRB5CCNAME", QByteArray("FILE:") + QByteArray::fromStdString(cache));
    std::string output;
    ASSERT_TRUE(realm->kinit(cache, &output)) << output;
    const AuthHooks oldHooks = AuthHooks::instance();
    KerberosGuard::installHooks();
    installWorkplaceConnectHook();
    Settings::instance()->setNotSecureWarning(false);  // the emulator speaks plain HTTP

    // The broker's Kerberos authenticator, its GSSAPI-checked login and a
    // workplace with a help page.
    const QJsonObject meta{{"type", ""}, {"webAuth", ""}, {"redirectUri", ""}, {"pkinit_support", ""},
                           {"pkinit_login", ""}, {"pkinit_finalize", ""}, {"pkinit_raw", ""}, {"client_callback", ""},
                           {"kerberos_support", true}, {"use_otp", false}, {"multi_step", false}};
    emu.route("GET", "/api/auth/v7.0/authenticators")
        .reply(200, QJsonArray{QJsonObject{{"authId", 5}, {"auth", "krb"}, {"authSmallName", "Kerberos"},
                                           {"type", "LDAPAuthenticator"}, {"authUuid", "auth-uuid-5"},
                                           {"domain_name", "KSTV.TEST"}, {"authMeta", meta}}});
    const QJsonObject login{{"method", "POST"},
                            {"path", "/api/auth/v7.0/login"},
                            {"replies", QJsonArray{QJsonObject{
                                            {"negotiate", true},
                                            {"json", QJsonObject{{"result", "ok"}, {"token", "kerberos-token"},
                                                                 {"suid", "g"}}}}}}};
    ASSERT_TRUE(emu.script(QJsonObject{{"routes", QJsonArray{login}}}));
    const QJsonObject group{{"id", "grp-1"}, {"name", "Desktops"}, {"priority", 1}, {"comments", ""},
                            {"img_id", ""}, {"img_url", ""}};
    emu.route("GET", paths::kServices)
        .reply(200, QJsonArray{QJsonObject{
                        {"id", "wp-1"}, {"name", "desk-01"}, {"published_name", "Office desktop"},
                        {"img_id", ""}, {"img_url", ""}, {"help_url", "https://help.example/desk"},
                        {"autorun", false}, {"maintenance", false}, {"in_use", false}, {"to_be_replaced", false},
                        {"to_be_replaced_text", ""}, {"comments", ""}, {"viewer_connected", false},
                        {"allowed_show_pool", true}, {"text_error", ""}, {"workplace_restart_allowed", true},
                        {"api_version", "7.0"}, {"group", group},
                        {"transports", QJsonArray{QJsonObject{{"id", "tr-1"}, {"name", "SPICE"},
                                                              {"type", "KSTVSPICETransport"}}}}}});

    {
        QObject parent;
        Server *server = signintesting::makeServer(emu.url(), QStringLiteral("krb"), QString(), QString(), &parent);
        TaskServerConnect signin({server, false, QStringLiteral("Office desktop"), QString()});
        QList<int> steps;
        ASSERT_EQ(runTask(signin, &steps, 60000), int(Task::Success)) << LogFile::instance().text().toStdString();
        EXPECT_TRUE(steps.contains(TaskServerConnect::ConnectWorkplace));
        EXPECT_EQ(server->connection()->login(), QStringLiteral("alice@KSTV.TEST"));
        EXPECT_TRUE(ui.passwordRequests.isEmpty());
        EXPECT_TRUE(ui.credentialRequests.isEmpty());
    }
    ASSERT_FALSE(viewers.waitArgs(QStringLiteral("pane-viewer")).isEmpty());
    const QStringList parameters = openedViewerParameters(viewers);
    ASSERT_FALSE(parameters.isEmpty()) << "no sealed parameters reached the viewer";
    EXPECT_TRUE(parameters.contains(QStringLiteral("kerberosAuth=1"))) << parameters.join('\n').toStdString();
    EXPECT_TRUE(parameters.contains(QStringLiteral("supportUrl=https://help.example/desk")))
        << parameters.join('\n').toStdString();
    EXPECT_TRUE(parameters.contains(QStringLiteral("workplaceName=Office desktop")));
    EXPECT_TRUE(parameters.contains(QStringLiteral("connectedUser=alice@KSTV.TEST")));

    AuthHooks::set(oldHooks);
    installWorkplaceConnectHook();
    Settings::instance()->setNotSecureWarning(true);
    if (oldCache.isNull())
        qunsetenv("KRB5CCNAME");
    else
        qputenv("KRB5CCNAME", oldCache);
    AuthUi::setInstance(nullptr);
}

} // namespace
