// The broker API knowledge by server version: endpoint rows, request URLs,
// missing endpoints, request set-up, features and transports.
#include "broker-api/kestravonrestapi.h"

#include <QCoreApplication>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <ostream>

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QByteArray &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using E = KestravonRestApi::EndpointId;
using R = KestravonRestApi;

struct RowCase {
    const char *name;
    const char *version;
    E id;
    const char *module;  // nullptr: the row is absent
    const char *apiVersion;
    const char *path;
};

const RowCase kRows[] = {
    {"empty_discover", "", E::Discover, "", "", "/api/discover"},
    {"empty_discover_info", "", E::DiscoverInfo, "", "", "/api/discover/info"},
    {"empty_authenticators", "", E::Authenticators, "auth", "draft", "/api/auth/draft/authenticators"},
    {"empty_login", "", E::Login, "auth", "1", "/api/auth/v1/legacy/login"},
    {"empty_services", "", E::ServicesList, "", "", "/rest/connection"},
    {"empty_enable", "", E::Enable, "", "", "/rest/kestravon/enable/___WORKPLACE_ID___/___TRANSPORT_ID___"},
    {"empty_connection_info", "", E::ConnectionInfo, "client", "1.1", "/api/client/v1.1/connectionInfo/___TICKET___"},
    {"empty_no_settings", "", E::Settings, nullptr, nullptr, nullptr},
    {"v4_1_1_draft", "4.1.1", E::Authenticators, "auth", "draft", "/api/auth/draft/authenticators"},
    {"v4_1_2_v1", "4.1.2", E::Authenticators, "auth", "1", "/api/auth/v1/authenticators"},
    {"v4_2_5_v1_1", "4.2.5", E::Authenticators, "auth", "1.1", "/api/auth/v1.1/authenticators"},
    {"v4_2_5_login_stays", "4.2.5", E::Login, "auth", "1", "/api/auth/v1/legacy/login"},
    {"v4_3_services", "4.3", E::ServicesList, "client", "1.2", "/api/client/v1.2/servicesList"},
    {"v4_3_no_settings", "4.3", E::Settings, nullptr, nullptr, nullptr},
    {"v4_3_enable_under_rest", "4.3", E::Enable, "", "", "/rest/kestravon/enable/___WORKPLACE_ID___/___TRANSPORT_ID___"},
    {"v4_3_0_same_as_4_3", "4.3.0", E::Login, "auth", "1.2", "/api/auth/v1.2/legacy/login"},
    {"v4_3_1_settings", "4.3.1", E::Settings, "auth", "1.3", "/api/auth/v1.3/settings"},
    {"v4_3_1_preconnection", "4.3.1", E::PreconnectionInfo, "client", "1.2", "/api/client/v1.2/preconnectionInfo/___TICKET___"},
    {"v5_settings", "5", E::Settings, "auth", "1.4", "/api/auth/v1.4/settings"},
    {"v5_0_enable", "5.0", E::Enable, "client", "1.3", "/api/client/v1.3/enable/___WORKPLACE_ID___/___TRANSPORT_ID___"},
    {"v5_0_3_services", "5.0.3", E::ServicesList, "client", "1.3", "/api/client/v1.3/servicesList"},
    {"v5_0_3_no_enable_async", "5.0.3", E::EnableAsync, nullptr, nullptr, nullptr},
    {"v5_0_no_reconnect", "5.0", E::Reconnect, nullptr, nullptr, nullptr},
    {"v5_1_enable_async", "5.1", E::EnableAsync, "client", "5.1", "/api/client/v5.1/enable_async/___TASK_ID___"},
    {"v5_1_component_info", "5.1", E::ComponentInfo, "client", "5.1", "/api/client/v5.1/component_info/___TICKET___"},
    {"v5_1_no_login2fa", "5.1", E::Login2FA, nullptr, nullptr, nullptr},
    {"v6_0_reconnect", "6.0", E::Reconnect, "client", "6.0", "/api/client/v6.0/reconnect"},
    {"v6_5_selects_6_1_services", "6.5", E::ServicesList, "client", "6.1", "/api/client/v6.1/servicesList"},
    {"v6_5_legacy_login", "6.5", E::Login, "auth", "6.1", "/api/auth/v6.1/legacy/login"},
    {"v6_5_no_machine_state", "6.5", E::MachineState, nullptr, nullptr, nullptr},
    {"v7_login", "7", E::Login, "auth", "7.0", "/api/auth/v7.0/login"},
    {"v7_logout", "7", E::Logout, "auth", "7.0", "/api/auth/v7.0/logout"},
    {"v7_0_1_login2fa", "7.0.1", E::Login2FA, "auth", "7.0", "/api/auth/v7.0/login/2fa"},
    {"v7_machine_state", "7.0", E::MachineState, "client", "7.0", "/api/client/v7.0/service/{uuid}/machine_state"},
    {"v7_discover_unchanged", "7.0", E::Discover, "", "", "/api/discover"},
    {"v9_selects_7_0", "9.2", E::Settings, "auth", "7.0", "/api/auth/v7.0/settings"},
    {"dev_is_oldest", "dev", E::Authenticators, "auth", "draft", "/api/auth/draft/authenticators"},
};

class EndpointRows : public ::testing::TestWithParam<RowCase> {};

TEST_P(EndpointRows, MatchTheBrokerRelease)
{
    const RowCase &c = GetParam();
    const KestravonRestApi api(QString::fromLatin1(c.version));
    const auto table = api.endpoints();
    if (!c.module) {
        EXPECT_FALSE(table.contains(c.id));
        EXPECT_TRUE(api.endpointPath(c.id).isEmpty());
        return;
    }
    ASSERT_TRUE(table.contains(c.id));
    const R::Endpoint e = table.value(c.id);
    EXPECT_EQ(e.module, QString::fromLatin1(c.module));
    EXPECT_EQ(e.version, QString::fromLatin1(c.apiVersion));
    EXPECT_EQ(e.path, QString::fromLatin1(c.path));
    EXPECT_EQ(api.endpointPath(c.id), QString::fromLatin1(c.path));
}

INSTANTIATE_TEST_SUITE_P(All, EndpointRows, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(EndpointTable, RowCountsByVersion)
{
    const struct {
        const char *version;
        int rows;
    } cases[] = {{"", 9}, {"4.1.1", 9}, {"4.3", 9}, {"4.3.1", 10}, {"5", 10}, {"5.1", 13}, {"6.1", 13}, {"7.0", 15}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(KestravonRestApi(QString::fromLatin1(c.version)).endpoints().size(), c.rows);
    }
}

TEST(EndpointTable, LogForm)
{
    const R::Endpoint e = KestravonRestApi(QStringLiteral("4.3.1")).endpoints().value(E::Settings);
    EXPECT_EQ(R::endpointToString(e), QStringLiteral("['auth' (1.3)(/api/auth/v1.3/settings)]"));
}

TEST(EndpointUrl, JoinsBasePathAndFillsPlaceholders)
{
    const KestravonRestApi api(QStringLiteral("6.0"));
    const QUrl base(QStringLiteral("https://broker.example:8443/base?tenant=a"));
    const QUrl url = api.url(base, E::ConnectionInfo, {{QStringLiteral("___TICKET___"), QStringLiteral("t/1 %x")},
                                                       {QStringLiteral("___SCRAMBLER___"), QStringLiteral("s")}});
    EXPECT_EQ(url.path(QUrl::FullyDecoded), QStringLiteral("/base/api/client/v6.0/connectionInfo/t/1 %x"));
    // Values are encoded by the URL, never taken as escapes.
    EXPECT_EQ(url.toString(QUrl::FullyEncoded),
              QStringLiteral("https://broker.example:8443/base/api/client/v6.0/connectionInfo/t/1%20%25x?tenant=a"));
}

TEST(EndpointUrl, TaskIdPlaceholderTakesItsSlash)
{
    const KestravonRestApi api(QStringLiteral("7.0"));
    const QUrl base(QStringLiteral("http://127.0.0.1:80"));
    EXPECT_EQ(api.url(base, E::EnableAsync, {{QStringLiteral("/___TASK_ID___"), QStringLiteral("/42")}}).path(),
              QStringLiteral("/api/client/v7.0/enable_async/42"));
    EXPECT_EQ(api.url(base, E::EnableAsync, {{QStringLiteral("/___TASK_ID___"), QString()}}).path(),
              QStringLiteral("/api/client/v7.0/enable_async"));
    EXPECT_EQ(api.url(base, E::MachineState, {{QStringLiteral("{uuid}"), QStringLiteral("abc")}}).path(),
              QStringLiteral("/api/client/v7.0/service/abc/machine_state"));
}

TEST(EndpointUrl, AbsentRowGivesTheServerUrl)
{
    const QUrl base(QStringLiteral("https://broker.example/kstv"));
    EXPECT_EQ(KestravonRestApi(QStringLiteral("4.0")).url(base, E::Settings), base);
}

TEST(MissingApis, ListsUnofferedVersionedRows)
{
    const KestravonRestApi api(QStringLiteral("7.0"));
    QMap<QString, QMap<QString, QUrl>> discovery;
    discovery[QStringLiteral("client")][QStringLiteral("6.1")] = QUrl(QStringLiteral("http://b/api/client/v6.1"));
    const QList<R::Endpoint> missing = api.missingApis(discovery);
    QStringList paths;
    for (const R::Endpoint &e : missing)
        paths << e.path;
    // Every row of modules auth and client 7.0, in identifier order; no unversioned row.
    EXPECT_EQ(paths, (QStringList{
                         QStringLiteral("/api/auth/v7.0/authenticators"),
                         QStringLiteral("/api/auth/v7.0/login"),
                         QStringLiteral("/api/auth/v7.0/logout"),
                         QStringLiteral("/api/client/v7.0/servicesList"),
                         QStringLiteral("/api/client/v7.0/enable/___WORKPLACE_ID___/___TRANSPORT_ID___"),
                         QStringLiteral("/api/client/v7.0/preconnectionInfo/___TICKET___"),
                         QStringLiteral("/api/client/v7.0/connectionInfo/___TICKET___"),
                         QStringLiteral("/api/auth/v7.0/settings"),
                         QStringLiteral("/api/client/v7.0/component_info/___TICKET___"),
                         QStringLiteral("/api/client/v7.0/reconnect"),
                         QStringLiteral("/api/auth/v7.0/login/2fa"),
                         QStringLiteral("/api/client/v7.0/service/{uuid}/machine_state"),
                         QStringLiteral("/api/client/v7.0/enable_async/___TASK_ID___"),
                     }));

    discovery[QStringLiteral("client")][QStringLiteral("7.0")] = QUrl();
    discovery[QStringLiteral("auth")][QStringLiteral("7.0")] = QUrl();
    EXPECT_TRUE(api.missingApis(discovery).isEmpty());
}

TEST(MissingApis, VersionsCompareAsExactText)
{
    const KestravonRestApi api(QStringLiteral("4.3.1"));  // auth 1.3, client 1.2
    QMap<QString, QMap<QString, QUrl>> discovery;
    discovery[QStringLiteral("auth")][QStringLiteral("1.3.0")] = QUrl();
    discovery[QStringLiteral("client")][QStringLiteral("1.2")] = QUrl();
    const QList<R::Endpoint> missing = api.missingApis(discovery);
    ASSERT_EQ(missing.size(), 4);
    for (const R::Endpoint &e : missing)
        EXPECT_EQ(e.module, QStringLiteral("auth"));
}

// Request set-up -------------------------------------------------------------

class RequestSetup : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "kestravonrestapi_test";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }
    void TearDown() override { QLocale::setDefault(QLocale::c()); }
};

TEST_F(RequestSetup, HeadersByMethod)
{
    const struct {
        NetworkRequest::Operation op;
        bool accept;
        bool contentType;
    } cases[] = {
        {NetworkRequest::GET, true, false},   {NetworkRequest::POST, false, true},
        {NetworkRequest::PUT, false, true},   {NetworkRequest::PATCH, true, true},
        {NetworkRequest::HEAD, false, false}, {NetworkRequest::DELETE, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(NetworkRequest::operationName(c.op).toStdString());
        NetworkRequest::Params p;
        p.rawHeaders.insert("X-Keep", "1");
        KestravonRestApi::initRequest(c.op, p);
        EXPECT_EQ(p.operation, c.op);
        EXPECT_EQ(p.rawHeaders.value("X-Keep"), QByteArray("1"));
        EXPECT_EQ(p.rawHeaders.contains("Accept"), c.accept);
        if (c.accept) {
            EXPECT_EQ(p.rawHeaders.value("Accept"), QByteArray("application/json"));
        }
        EXPECT_EQ(p.headers.contains(QNetworkRequest::ContentTypeHeader), c.contentType);
        if (c.contentType) {
            EXPECT_EQ(p.headers.value(QNetworkRequest::ContentTypeHeader).toString(),
                      QStringLiteral("application/json; charset=utf-8"));
        }
        EXPECT_TRUE(p.headers.contains(QNetworkRequest::UserAgentHeader));
        EXPECT_TRUE(p.rawHeaders.contains("Accept-Language"));
    }
}

TEST_F(RequestSetup, AcceptLanguageByLocale)
{
    const struct {
        QLocale locale;
        const char *value;
    } cases[] = {
        {QLocale(QLocale::Russian, QLocale::Russia), "ru-RU,ru,en,*"},
        {QLocale(QLocale::English, QLocale::UnitedStates), "en-US,en,*"},
        {QLocale(QLocale::English, QLocale::UnitedKingdom), "en-GB,en,*"},
        {QLocale(QLocale::German, QLocale::Austria), "de-AT,de,en,*"},
        {QLocale::c(), "en,*"},
    };
    for (const auto &c : cases) {
        QLocale::setDefault(c.locale);
        NetworkRequest::Params p;
        KestravonRestApi::initRequest(NetworkRequest::GET, p);
        EXPECT_EQ(p.rawHeaders.value("Accept-Language"), QByteArray(c.value));
    }
}

TEST_F(RequestSetup, UserAgentCarriesTheApplication)
{
    const QString name = QCoreApplication::applicationName(), version = QCoreApplication::applicationVersion();
    QCoreApplication::setApplicationName(QStringLiteral("A"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.2.3"));
    EXPECT_EQ(KestravonRestApi::userAgentString(),
              QStringLiteral("Mozilla/5.0 (Windows) AppleWebKit/537.21 (KHTML, like Gecko) A/1.2.3 (QtWebKitWidgets)"));
    NetworkRequest::Params p;
    KestravonRestApi::initRequest(NetworkRequest::DELETE, p);
    EXPECT_EQ(p.headers.value(QNetworkRequest::UserAgentHeader).toString(), KestravonRestApi::userAgentString());
    QCoreApplication::setApplicationName(name);
    QCoreApplication::setApplicationVersion(version);
}

TEST_F(RequestSetup, SetLastAggregatorEchoesOnlyKnownValues)
{
    QMap<QByteArray, QByteArray> raw;
    raw.insert("Last-Aggregator", "old");
    EXPECT_FALSE(KestravonRestApi::setLastAggregator(raw, QString()));
    EXPECT_EQ(raw.value("Last-Aggregator"), QByteArray("old"));
    EXPECT_TRUE(KestravonRestApi::setLastAggregator(raw, QString::fromUtf8("агрегатор-2")));
    EXPECT_EQ(raw.value("Last-Aggregator"), QString::fromUtf8("агрегатор-2").toUtf8());
}

// Reads "Last-Aggregator" from real replies of a one-shot loopback server.
TEST_F(RequestSetup, LastAggregatorFromReply)
{
    bool found = true;
    EXPECT_EQ(KestravonRestApi::lastAggregator(nullptr, &found), QString());
    EXPECT_FALSE(found);

    const struct {
        const char *headerLine;
        bool found;
        const char *value;
    } cases[] = {
        {"Last-Aggregator: agg-7\r\n", true, "agg-7"},
        {"Last-Aggregator:\r\n", true, ""},
        {"", false, ""},
    };
    for (const auto &c : cases) {
        QTcpServer server;
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
        QByteArray response = QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n") + c.headerLine + "\r\n";
        QObject::connect(&server, &QTcpServer::newConnection, [&] {
            QTcpSocket *s = server.nextPendingConnection();
            QObject::connect(s, &QTcpSocket::readyRead, s, [s, response] {
                s->readAll();
                s->write(response);
            });
        });
        QNetworkAccessManager nam;
        QNetworkReply *reply =
            nam.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort()))));
        QSignalSpy done(reply, &QNetworkReply::finished);
        ASSERT_TRUE(done.wait(5000));
        EXPECT_EQ(KestravonRestApi::lastAggregator(reply, &found), QString::fromLatin1(c.value));
        EXPECT_EQ(found, c.found);
        delete reply;
    }
}

// Capabilities ---------------------------------------------------------------

struct SupportCase {
    const char *version;
    int flag;
    bool supported;
};

const SupportCase kSupport[] = {
    {"", R::Api40, false},
    {"", R::KSTVSPICETransport, false},
    {"4.0", R::Api40, true},
    {"4.0", R::ConnectionInfo, false},
    {"4.1", R::ConnectionInfo, true},
    {"4.1", R::RDPTransport, true},
    {"4.1", R::QOVLWSTRDPTransport, true},
    {"4.1", R::TerminalTransport, false},
    {"4.3", R::ConnectionPolicies, true},
    {"4.3", R::KstvSpiceConnectionInfo, true},
    {"4.3", R::Settings, false},
    {"4.3.1", R::Settings, true},
    {"3.2", R::ClientVersionCheck, false},
    {"3.3", R::ClientVersionCheck, true},
    {"4.2.9", R::ClientVersionCheck, true},
    {"4.3", R::ClientVersionCheck, false},
    {"4.3.0", R::ClientVersionCheck, false},
    {"5.0", R::ClientVersionCheck, false},
    {"5", R::SessionExpiration, true},
    {"5", R::SessionIdentifiers, true},
    {"5", R::AuthenticatorDomain, true},
    {"5", R::WinNetPasswordTypes, true},
    {"5", R::LoudplayDirectTransport, true},
    {"5", R::ORVATransport, true},
    {"5", R::TerminalTransport, true},
    {"5", R::ComponentInfo, false},
    {"6.1", R::ComponentInfo, true},
    {"6.1", R::PreconnectionFullData, true},
    {"6.1", R::DiscoverInfo, false},
    {"7.0", R::DiscoverInfo, true},
    {"7", R::EnableAsync, true},
    {"7", 0x8000000, false},
    {"dev", R::KSTVSPICETransport, false},
};

TEST(Features, SupportByVersion)
{
    for (const SupportCase &c : kSupport) {
        SCOPED_TRACE(std::string(c.version) + " flag " + std::to_string(c.flag));
        EXPECT_EQ(KestravonRestApi(QString::fromLatin1(c.version)).isSupported(c.flag), c.supported);
    }
}

TEST(Features, Table)
{
    EXPECT_EQ(R::featureTable().size(), 26);
    EXPECT_EQ(R::feature(R::ConnectionPolicies).minVersion, QStringLiteral("4.3"));
    const R::Feature unknown = R::feature(0x8000000);
    EXPECT_EQ(unknown.flag, 0);
    EXPECT_TRUE(unknown.minVersion.isEmpty());
    EXPECT_TRUE(unknown.maxVersion.isEmpty());
    EXPECT_EQ(R::feature(R::ClientVersionCheck).maxVersion, QStringLiteral("4.3"));
    // Flags are single bits and never repeat.
    int seen = 0;
    for (const R::Feature &f : R::featureTable()) {
        EXPECT_EQ(f.flag & (f.flag - 1), 0);
        EXPECT_EQ(seen & f.flag, 0);
        seen |= f.flag;
    }
    EXPECT_EQ(KestravonRestApi(QStringLiteral("5")).supportedFeatures().size(), 10 + 11);  // ten features, every transport
    EXPECT_EQ(R::clientApiVersions(), (QStringList{QStringLiteral("7.0"), QStringLiteral("6.1"), QStringLiteral("6.0"),
                                                   QStringLiteral("5.1"), QStringLiteral("5.0")}));
}

TEST(Transports, NamesAndFamilies)
{
    EXPECT_EQ(R::transportType(QStringLiteral("RDPTransport")), 0x20000);
    EXPECT_EQ(R::transportType(QStringLiteral("rdptransport")), 0);
    EXPECT_EQ(R::transportName(0x2000000), QStringLiteral("TerminalTransport"));
    EXPECT_EQ(R::transportName(0x1), QString());
    EXPECT_FALSE(R::isRdpFamilyTransport(0x800000));
    EXPECT_TRUE(R::isRdpFamilyTransport(R::TerminalTransport));
    EXPECT_TRUE(R::isRdpTransport(QStringLiteral("WSTRDPTransport")));
    EXPECT_FALSE(R::isRdpTransport(QStringLiteral("RDSTransport")));
    EXPECT_FALSE(R::isTerminalServerTransport(QStringLiteral("RDPTransport")));
    EXPECT_FALSE(R::isTerminalServerTransport(QStringLiteral("WSTRDPTransport")));
    EXPECT_TRUE(R::isTerminalServerTransport(QStringLiteral("QOVLWSTRDPTransport")));
}

TEST(Transports, ProviderTests)
{
    const QString terminal = QStringLiteral("TerminalTransport");
    EXPECT_TRUE(R::isRdsTransport(terminal, QStringLiteral("  RDS ")));
    EXPECT_FALSE(R::isRdsTransport(terminal, QString()));
    EXPECT_TRUE(R::isRdsTransport(QStringLiteral("RDSWSTRDPTransport"), QString()));
    EXPECT_TRUE(R::isRdsTransport(QStringLiteral("RDSTransport"), QStringLiteral("qovl")));
    EXPECT_FALSE(R::isRdsTransport(QStringLiteral("QOVLTransport"), QStringLiteral("rds")));
    EXPECT_TRUE(R::isQovlTransport(terminal, QStringLiteral("QoVl")));
    EXPECT_TRUE(R::isQovlTransport(QStringLiteral("QOVLWSTRDPTransport"), QString()));
    EXPECT_FALSE(R::hasKnownProvider(terminal, QString()));
    EXPECT_TRUE(R::hasKnownProvider(terminal, QStringLiteral(" qovl")));
    EXPECT_TRUE(R::hasKnownProvider(QStringLiteral("SPICETransport"), QString()));
    EXPECT_TRUE(R::hasKnownProvider(QStringLiteral("NoSuchTransport"), QString()));
    EXPECT_TRUE(R::isWebSocketTransport(QStringLiteral("WSTRDPTransport"), false));
    EXPECT_TRUE(R::isWebSocketTransport(terminal, true));
    EXPECT_FALSE(R::isWebSocketTransport(terminal, false));
    EXPECT_FALSE(R::isWebSocketTransport(QStringLiteral("RDPTransport"), true));
}

TEST(Capabilities, WebAuthenticators)
{
    EXPECT_TRUE(R::isWebAuthenticator(QStringLiteral("SAMLAuthenticator")));
    EXPECT_TRUE(R::isWebAuthenticator(QStringLiteral("samlAUTHENTICATOR")));
    EXPECT_TRUE(R::isWebAuthenticator(QStringLiteral("OIDCAuth")));
    EXPECT_FALSE(R::isWebAuthenticator(QStringLiteral("OIDC")));
    EXPECT_FALSE(R::isWebAuthenticator(QString()));
}

TEST(Capabilities, ProxyExpiryTime)
{
    const QDateTime t = R::parseProxyExpiredAt(QStringLiteral("2024-03-05T07:08:09.010Z"));
    ASSERT_TRUE(t.isValid());
    EXPECT_EQ(t.timeSpec(), Qt::UTC);
    EXPECT_EQ(t.date(), QDate(2024, 3, 5));
    EXPECT_EQ(t.time(), QTime(7, 8, 9, 10));
    EXPECT_FALSE(R::parseProxyExpiredAt(QStringLiteral("2024-03-05T07:08:09Z")).isValid());
    EXPECT_FALSE(R::parseProxyExpiredAt(QString()).isValid());
    EXPECT_FALSE(R::parseProxyExpiredAt(QStringLiteral("2024-13-05T07:08:09.010Z")).isValid());
    EXPECT_FALSE(R::parseProxyExpiredAt(QStringLiteral("2024-03-05 07:08:09.010Z")).isValid());
}

} // namespace
