#include "core/server.h"
#include "core/serverconnection.h"
#include "core/servers.h"
#include "core/workplace.h"
#include "core/workplaceconnection.h"
#include "core/workplaceinfo.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

WorkplaceInfo info(const QString &id, const QString &name, QList<WorkplaceTransport> transports = {})
{
    WorkplaceInfo w;
    w.id = id;
    w.name = name;
    w.transports = transports;
    return w;
}

// Records the order of the data model's add/remove signals.
struct SignalLog {
    explicit SignalLog(Server *s)
    {
        QObject::connect(s, &Server::workplaceWillAdded, [this](Workplace *w) { events << "willAdd " + w->id(); });
        QObject::connect(s, &Server::workplaceDidAdded, [this, s](Workplace *w) {
            events << "didAdd " + w->id() + (s->workplaces().contains(w) ? " in" : " out");
        });
        QObject::connect(s, &Server::workplaceWillRemoved, [this, s](Workplace *w) {
            events << "willRemove " + w->id() + (s->workplaces().contains(w) ? " in" : " out");
        });
        QObject::connect(s, &Server::workplaceDidRemoved, [this, s](Workplace *w) {
            events << "didRemove " + w->id() + (s->workplaces().contains(w) ? " in" : " out");
        });
    }
    QStringList events;
};

QStringList ids(const Server &s)
{
    QStringList out;
    for (const Workplace *w : s.workplaces())
        out << w->id();
    return out;
}

TEST(ServerWorkplaces, AddsUpdatesAndRemovesInOrder)
{
    Server server(QStringLiteral("s"), QStringLiteral("broker.example"), false);
    SignalLog log(&server);
    server.setWorkplaces({info("w1", "One"), info("w2", "Two"), info("w3", "Three")});
    EXPECT_EQ(ids(server), QStringList({"w1", "w2", "w3"}));
    EXPECT_EQ(log.events, QStringList({"willAdd w1", "didAdd w1 in", "willAdd w2", "didAdd w2 in", "willAdd w3",
                                       "didAdd w3 in"}));

    QPointer<Workplace> w2 = server.findWorkplace("w2");
    QPointer<Workplace> w1 = server.findWorkplace("w1");
    QSignalSpy nameSpy(w2.data(), &Workplace::nameChanged);
    QSignalSpy untouched(w1.data(), &Workplace::nameChanged);
    log.events.clear();

    // w2 updated, w4 added at the end, w1 and w3 removed afterwards
    server.setWorkplaces({info("w4", "Four"), info("w2", "Two again")});
    EXPECT_EQ(ids(server), QStringList({"w2", "w4"}));
    EXPECT_EQ(log.events, QStringList({"willAdd w4", "didAdd w4 in", "willRemove w1 in", "didRemove w1 out",
                                       "willRemove w3 in", "didRemove w3 out"}));
    ASSERT_FALSE(w2.isNull());
    EXPECT_EQ(w2.data(), server.findWorkplace("w2")); // the same object, updated in place
    EXPECT_EQ(w2->name(), "Two again");
    EXPECT_EQ(nameSpy.count(), 1);
    EXPECT_TRUE(w1.isNull()); // deleted
    EXPECT_EQ(untouched.count(), 0);

    // An unchanged list changes nothing.
    log.events.clear();
    server.setWorkplaces({info("w2", "Two again"), info("w4", "Four")});
    EXPECT_TRUE(log.events.isEmpty());
    EXPECT_EQ(nameSpy.count(), 1);
    EXPECT_EQ(ids(server), QStringList({"w2", "w4"})); // order kept; new ones go to the end only

    server.setWorkplaces({});
    EXPECT_TRUE(server.workplaces().isEmpty());
}

TEST(ServerWorkplaces, SelectionFollowsTheTransportId)
{
    Server server(QStringLiteral("s"), QStringLiteral("h"), false);
    const WorkplaceTransport rdp("t-rdp", "RDP", "RDPTransport");
    const WorkplaceTransport spice("t-spice", "SPICE", "SpiceTransport");
    server.setWorkplaces({info("w", "W", {rdp, spice})});
    Workplace *w = server.findWorkplace("w");
    w->setSelectedTransport(1);
    QSignalSpy transports(w, &Workplace::transportsChanged);
    server.setWorkplaces({info("w", "W", {spice, rdp})});
    EXPECT_EQ(transports.count(), 1);
    EXPECT_EQ(w->selectedTransport(), 0);
    EXPECT_EQ(w->transports().at(w->selectedTransport()).id(), "t-spice");
    server.setWorkplaces({info("w", "W", {rdp})});
    EXPECT_EQ(w->selectedTransport(), -1);
}

TEST(ServerWorkplaces, RemovalCancelsTheRunningConnectWorkflow)
{
    Server server(QStringLiteral("s"), QStringLiteral("h"), false);
    server.setWorkplaces({info("w", "W"), info("v", "V")});
    QObject task;
    WorkplaceConnection *kept = server.findWorkplace("w")->connection();
    WorkplaceConnection *idle = server.findWorkplace("v")->connection();
    kept->setTask(&task);
    QSignalSpy cancelKept(kept, &WorkplaceConnection::cancelRequested);
    QSignalSpy cancelIdle(idle, &WorkplaceConnection::cancelRequested);
    server.setWorkplaces({});
    EXPECT_EQ(cancelKept.count(), 1);
    EXPECT_EQ(cancelIdle.count(), 0) << "no workflow to end";
}

TEST(ServerWorkplaces, GroupsAreDistinctAndByPriority)
{
    Server server(QStringLiteral("s"), QStringLiteral("h"), false);
    WorkplaceGroup a, b;
    a.setId("a");
    a.setPriority(5);
    b.setId("b");
    b.setPriority(1);
    WorkplaceInfo w1 = info("1", "1"), w2 = info("2", "2"), w3 = info("3", "3");
    w1.group = a;
    w2.group = b;
    w3.group = a;
    server.setWorkplaces({w1, w2, w3});
    const QList<WorkplaceGroup> groups = server.workplaceGroups();
    ASSERT_EQ(groups.size(), 2);
    EXPECT_EQ(groups.at(0).id(), "b");
    EXPECT_EQ(groups.at(1).id(), "a");
}

TEST(ServerWorkplaces, RoamingPolicyPicksWorkplaces)
{
    Server server(QStringLiteral("s"), QStringLiteral("h"), false);
    WorkplaceInfo used = info("used", "u"), connected = info("connected", "c"), idle = info("idle", "i"),
                  hidden = info("hidden", "h");
    used.inUse = connected.inUse = hidden.inUse = true;
    connected.viewerConnected = true;
    hidden.allowedShowPool = false;
    server.setWorkplaces({used, connected, idle, hidden});
    auto pick = [&](int roaming) {
        server.setSessionRoaming(roaming);
        QStringList out;
        for (const auto &w : server.workplacesForSessionRoaming())
            out << w->id();
        return out;
    };
    EXPECT_EQ(pick(1 | 2), QStringList({"used", "connected"}));
    EXPECT_EQ(pick(1 | 4), QStringList({"used"}));
    EXPECT_EQ(pick(1), QStringList());
}

TEST(Server, SettersSignalOnlyOnChange)
{
    Server s(QStringLiteral("id"), QStringLiteral("h"), false);
    QSignalSpy login(&s, &Server::loginChanged), refresh(&s, &Server::refreshResSecChanged),
        keep(&s, &Server::keepPasswordChanged), farm(&s, &Server::farmNameChanged), url(&s, &Server::fullUrlChanged),
        modules(&s, &Server::modulesChanged);
    s.setLogin("bob");
    s.setLogin("bob");
    s.setRefreshResSec(Server::defaultRefreshResSec); // the default: no change
    s.setRefreshResSec(900);
    s.setKeepPassword(false);
    s.setKeepPassword(true);
    s.setFarmName("farm");
    s.setFarmName("farm");
    s.setPort(8443);
    s.setPort(8443);
    s.setPath("/vdi");
    Server::Modules m;
    m["auth"]["4.0"] = "https://h/auth";
    s.setModules(m);
    s.setModules(m);
    EXPECT_EQ(login.count(), 1);
    EXPECT_EQ(refresh.count(), 1);
    EXPECT_EQ(keep.count(), 1);
    EXPECT_EQ(farm.count(), 1);
    EXPECT_EQ(url.count(), 2);
    EXPECT_EQ(modules.count(), 1);
    EXPECT_EQ(s.fullUrl(), QUrl("https://h:8443/vdi"));
    EXPECT_EQ(s.fullUrlText(), "h:8443/vdi");
}

TEST(Server, DefaultsAndBounds)
{
    Server s(QStringLiteral("id"), QStringLiteral("h"), true);
    EXPECT_EQ(s.scheme(), "https");
    EXPECT_EQ(s.port(), -1);
    EXPECT_EQ(s.refreshResSec(), 300);
    EXPECT_EQ(s.reconnectionAttempts(), 5);
    EXPECT_FALSE(s.isTemporary());
    EXPECT_TRUE(Server(QStringLiteral("t"), QStringLiteral("h"), false).isTemporary());
    EXPECT_EQ(Server::minRefreshResSec, 60);
    EXPECT_EQ(Server::maxRefreshResSec, 28800);
    EXPECT_EQ(Server::maxCommentLength, 1024);
    EXPECT_EQ(Server::reconnectionAttemptsVariants(), QList<int>({5, 10, 30}));
    ASSERT_NE(s.connection(), nullptr);
}

TEST(Server, CopyFromTakesEveryProperty)
{
    Server a(QStringLiteral("a"), QStringLiteral("a.example"), false), b(QStringLiteral("b"), QStringLiteral("b"), false);
    a.setScheme("http");
    a.setPort(81);
    a.setPath("/p");
    a.setComment("c");
    a.setLogin("l");
    a.setPassword("pw");
    a.setSessionReconnect(6);
    a.setAllowServerAddressChange(1);
    a.setAuths({ServerAuth(3, "ad", "AD", "LDAPAuth", "corp")});
    QSignalSpy url(&b, &Server::fullUrlChanged);
    b.copyFrom(&a);
    b.copyFrom(nullptr);
    EXPECT_EQ(b.fullUrl(), a.fullUrl());
    EXPECT_EQ(b.comment(), "c");
    EXPECT_EQ(b.password(), "pw");
    EXPECT_EQ(b.sessionReconnect(), 6);
    EXPECT_EQ(b.allowServerAddressChange(), 1);
    EXPECT_EQ(b.auths(), a.auths());
    EXPECT_EQ(b.id(), "b");
    EXPECT_GE(url.count(), 1);
}

struct UrlCase {
    const char *text;
    bool refuseScheme;
    bool valid;
};
const UrlCase kUrls[] = {
    {"broker.example", false, true},        {"https://broker.example:8443/x", false, true},
    {"http://broker.example", false, true}, {"https://broker.example", true, false},
    {"ftp://broker.example", false, false}, {"", false, false},
    {"https://user@broker.example", false, false}, {"https://u:p@broker.example", false, false},
    {"https://broker.example/?q=1", false, false}, {"https://broker.example/#f", false, false},
    {"https://", false, false},
};
class ServerUrl : public ::testing::TestWithParam<UrlCase> {};
TEST_P(ServerUrl, IsValidServerUrl)
{
    EXPECT_EQ(Server::isValidServerUrl(QString::fromUtf8(GetParam().text), GetParam().refuseScheme), GetParam().valid)
        << GetParam().text;
}
INSTANTIATE_TEST_SUITE_P(All, ServerUrl, ::testing::ValuesIn(kUrls));

TEST(Server, UrlTexts)
{
    EXPECT_EQ(Server::normalizeUrl("broker"), "https://broker");
    EXPECT_EQ(Server::normalizeUrl("http://broker"), "http://broker");
    EXPECT_EQ(Server::normalizeUrl("HTTP://broker"), "https://HTTP://broker"); // scheme is lower-cased by QUrl
    EXPECT_EQ(Server::urlText(QUrl("HTTPS://h:1/p")), "h:1/p");
    EXPECT_EQ(Server::urlText(QUrl("http://h/p")), "http://h/p");
}

TEST(Servers, AddAndRemoveWithSignals)
{
    Servers *all = Servers::instance();
    all->clear();
    QSignalSpy added(all, &Servers::serverAdded), will(all, &Servers::serverWillRemoved),
        did(all, &Servers::serverDidRemoved);
    Server *s = all->addServer("x", "vdi.example:4443/base", false);
    EXPECT_EQ(added.count(), 1);
    EXPECT_EQ(s->fullUrl(), QUrl("https://vdi.example:4443/base"));
    EXPECT_TRUE(s->isTemporary());
    EXPECT_EQ(all->server("x"), s);
    QObject::connect(all, &Servers::serverWillRemoved, [&](Server *r) { EXPECT_TRUE(all->servers().contains(r)); });
    EXPECT_TRUE(all->removeServer(s));
    EXPECT_FALSE(all->removeServer(s));
    EXPECT_EQ(will.count(), 1);
    EXPECT_EQ(did.count(), 1);
    EXPECT_EQ(all->server("x"), nullptr);
}

TEST(ServerConnection, SessionData)
{
    Server server(QStringLiteral("s"), QStringLiteral("h"), false);
    ServerConnection *c = server.connection();
    QSignalSpy aggregator(c, &ServerConnection::lastAggregatorChanged);
    c->updateLastAggregator("");
    c->updateLastAggregator("agg-1");
    c->updateLastAggregator("agg-1");
    c->updateLastAggregator("agg-2");
    EXPECT_EQ(aggregator.count(), 2);
    EXPECT_EQ(c->lastAggregator(), "agg-2");

    server.setWorkplaces({info("w", "W")});
    c->setToken("tok");
    c->setGusid("g-1");
    c->setWorkplacePassword("wp");
    c->restartRefreshTimer();
    c->startSessionExpirationTimer(100);
    EXPECT_TRUE(c->isConnected());
    QSignalSpy logouting(c, &ServerConnection::logouting);
    QSignalSpy removed(&server, &Server::workplaceDidRemoved);
    c->logout();
    EXPECT_EQ(logouting.count(), 1);
    EXPECT_EQ(removed.count(), 1);
    EXPECT_TRUE(c->token().isEmpty());
    EXPECT_TRUE(c->gusid().isEmpty());
    EXPECT_TRUE(c->workplacePassword().isEmpty());
    EXPECT_FALSE(c->isRefreshTimerActive());
    EXPECT_FALSE(c->isSessionExpirationTimerActive());
}

TEST(ServerConnection, RefreshPeriodStaysWithinBounds)
{
    Server server(QStringLiteral("s"), QStringLiteral("h"), false);
    ServerConnection *c = server.connection();
    server.setRefreshResSec(0);
    c->restartRefreshTimer();
    EXPECT_EQ(c->refreshInterval(), 60 * 1000);
    server.setRefreshResSec(1000000);
    c->restartRefreshTimer();
    EXPECT_EQ(c->refreshInterval(), 28800 * 1000);
    server.setRefreshResSec(120);
    c->restartRefreshTimer();
    EXPECT_EQ(c->refreshInterval(), 120 * 1000);
}

TEST(ServerConnection, SessionExpiresThenLogsOut)
{
    Server server(QStringLiteral("s"), QStringLiteral("h"), false);
    ServerConnection *c = server.connection();
    c->setToken("tok");
    QStringList order;
    QObject::connect(c, &ServerConnection::sessionExpired, [&] { order << "expired"; });
    QObject::connect(c, &ServerConnection::logouting, [&] { order << "logouting"; });
    QSignalSpy spy(c, &ServerConnection::logouting);
    c->startSessionExpirationTimer(0);
    ASSERT_TRUE(spy.wait(2000));
    EXPECT_EQ(order, QStringList({"expired", "logouting"}));
    EXPECT_TRUE(c->token().isEmpty());
}

struct ReloginCase {
    const char *name;
    const char *type;
    bool kerberos, otp, multiStep;
    const char *pkinit;
    bool expected;
};
const ReloginCase kRelogin[] = {
    {"password", "LDAPAuth", false, false, false, "", true},
    {"otp", "LDAPAuth", false, true, false, "", false},
    {"kerberos", "LDAPAuth", true, true, false, "", true},
    {"saml", "SAMLAuthenticator", false, false, false, "", false},
    {"oidc_case", "oidcauth", false, false, false, "", false},
    {"pkinit", "PKINIT", false, false, false, "true", false},
    {"multi_step", "LDAPAuth", false, false, true, "", false},
};
class Relogin : public ::testing::TestWithParam<ReloginCase> {};
TEST_P(Relogin, CanRelogin)
{
    const ReloginCase &c = GetParam();
    ServerAuth auth(1, "a", "A", c.type, "");
    auth.authMeta.kerberos_support = c.kerberos;
    auth.authMeta.use_otp = c.otp;
    auth.authMeta.multi_step = c.multiStep;
    auth.authMeta.pkinit_support = c.pkinit;
    Server server(QStringLiteral("s"), QStringLiteral("h"), false);
    server.connection()->setServerAuth(auth);
    EXPECT_EQ(server.connection()->canRelogin(), c.expected);
}
INSTANTIATE_TEST_SUITE_P(All, Relogin, ::testing::ValuesIn(kRelogin),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(Workplace, NamesUrlsAndTransports)
{
    Server server(QStringLiteral("s"), QStringLiteral("broker.example"), false);
    server.setPath("/vdi/");
    server.setVersion("5.1");
    WorkplaceInfo i = info("w", "Name", {WorkplaceTransport("1", "Remote Desktop", "RDPTransport"),
                                         WorkplaceTransport("2", "Spice", "SPICETransport")});
    i.imgUrl = "img/w.png";
    server.setWorkplaces({i});
    Workplace *w = server.findWorkplace("w");
    EXPECT_EQ(w->displayName(), "Name");
    w->setPublishedName("Published");
    EXPECT_EQ(w->displayName(), "Published");
    EXPECT_EQ(w->imageUrl(), QUrl("https://broker.example/vdi/img/w.png"));
    EXPECT_EQ(w->effectiveApiVersion(), "5.1");
    w->setApiVersion("4.3");
    EXPECT_EQ(w->effectiveApiVersion(), "4.3");
    bool found = false;
    EXPECT_EQ(w->findTransport("spicetransport", &found).id(), "2");
    EXPECT_TRUE(found);
    EXPECT_EQ(w->findTransport("remote desktop", &found).id(), "1");
    EXPECT_EQ(w->findTransport("1", &found).id(), "1");
    w->findTransport("VNC", &found);
    EXPECT_FALSE(found);
    w->findTransport("", &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(w->statusText(), "");
    w->setToBeReplaced(true);
    EXPECT_EQ(w->statusText(), "To be replaced");
    w->setInUse(true);
    EXPECT_EQ(w->statusText(), "In Use");
    w->setMaintenance(true);
    EXPECT_EQ(w->statusText(), "Maintenance");
}

TEST(Workplace, StateChangingForSomeSeconds)
{
    Server server(QStringLiteral("s"), QStringLiteral("h"), false);
    server.setWorkplaces({info("w", "W")});
    Workplace *w = server.findWorkplace("w");
    QSignalSpy spy(w, &Workplace::stateChangingChanged);
    w->setStateChangingFor(1);
    EXPECT_TRUE(w->stateChanging());
    ASSERT_TRUE(spy.wait(3000));
    EXPECT_FALSE(w->stateChanging());
    w->setStateChangingFor(30);
    w->setStateChangingFor(0);
    EXPECT_FALSE(w->stateChanging());
    EXPECT_EQ(spy.count(), 4);
}

TEST(Workplace, EffectiveApiVersionWithoutServer)
{
    auto *server = new Server(QStringLiteral("s"), QStringLiteral("h"), false);
    server->setVersion("5");
    Workplace w("lonely", server);
    EXPECT_EQ(w.effectiveApiVersion(), "5");
    delete server;
    EXPECT_EQ(w.server(), nullptr);
    EXPECT_EQ(w.effectiveApiVersion(), "");
}

struct HelpCase {
    const char *text;
    const char *expected;
};
const HelpCase kHelp[] = {
    {"https://help.example/w", "https://help.example/w"},
    {"mailto:admin@example.com", "mailto:admin@example.com"},
    {"help.example/w", ""},
    {"", ""},
    {"http://[::1", ""},
};
class HelpUrl : public ::testing::TestWithParam<HelpCase> {};
TEST_P(HelpUrl, Checked)
{
    EXPECT_EQ(Workplace::checkedHelpUrl(QString::fromUtf8(GetParam().text)), QString::fromUtf8(GetParam().expected));
}
INSTANTIATE_TEST_SUITE_P(All, HelpUrl, ::testing::ValuesIn(kHelp));

} // namespace
