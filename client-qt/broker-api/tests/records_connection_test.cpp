// Records of the connection information.
#include "broker-api/kestravonrestapi_records_connection.h"
#include "records_fixture.h"

#include <QJsonDocument>
#include <QMetaMethod>

using namespace records_fixture;

namespace {

const std::map<std::string, Factory> kFactories = {
    make<KestravonRestApi_4_0_0_connectionInfo>("KestravonRestApi_4_0_0_connectionInfo"),
    make<KestravonRestApi_4_1_0_preconnectionInfo>("KestravonRestApi_4_1_0_preconnectionInfo"),
    make<KestravonRestApi_6_1_0_user>("KestravonRestApi_6_1_0_user"),
    make<KestravonRestApi_6_1_0_component_info>("KestravonRestApi_6_1_0_component_info"),
    make<KestravonRestApi_component_info_response>("KestravonRestApi_component_info_response"),
};

class ConnectionRecords : public ::testing::TestWithParam<Case> {};

TEST_P(ConnectionRecords, Parse) { run(GetParam(), kFactories); }

INSTANTIATE_TEST_SUITE_P(Fixture, ConnectionRecords, ::testing::ValuesIn(load("connection.json")), caseName);

TEST(ConnectionRecordLayout, BaseKeysComeFirst)
{
    const QMetaObject &mo = KestravonRestApi_4_0_0_connectionInfo::staticMetaObject;
    const char *const keys[] = {"policies", "agent", "ssa", "suid", "uizr", "service", "reconnectToken", "auth",
                                "transport_data", "user", "host", "port", "proxy", "proxy_expired_at",
                                "transport", "transportParams", "ticket"};
    ASSERT_EQ(mo.propertyCount(), 17);
    for (int i = 0; i < 17; ++i)
        EXPECT_STREQ(mo.property(i).name(), keys[i]);
    EXPECT_EQ(KestravonRestApi_4_0_0_transportParams::staticMetaObject.propertyCount(), 43);
}

TEST(ConnectionRecordLayout, BaseDeclaresFifteenConvertersInOrder)
{
    const QMetaObject &mo = KestravonRestApi_6_1_0_connectionInfoBase::staticMetaObject;
    QStringList names;
    for (int i = mo.methodOffset(); i < mo.methodCount(); ++i)
        names << QString::fromLatin1(mo.method(i).name());
    const QStringList want = {
        QStringLiteral("toJsonValue_KestravonRestApi_4_3_0_policies"),
        QStringLiteral("fromJsonValue_KestravonRestApi_4_3_0_policies"),
        QStringLiteral("fromJsonValue_QList__KestravonRestApi_4_3_0_policies"),
        QStringLiteral("toJsonValue_KestravonRestApi_4_3_0_agent"),
        QStringLiteral("fromJsonValue_KestravonRestApi_4_3_0_agent"),
        QStringLiteral("toJsonValue_KestravonRestApi_5_0_0_ssa"),
        QStringLiteral("fromJsonValue_KestravonRestApi_5_0_0_ssa"),
        QStringLiteral("toJsonValue_KestravonRestApi_2_0_0_workplace"),
        QStringLiteral("fromJsonValue_KestravonRestApi_2_0_0_workplace"),
        QStringLiteral("toJsonValue_KestravonRestApi_3_3_auth"),
        QStringLiteral("fromJsonValue_KestravonRestApi_3_3_auth"),
        QStringLiteral("toJsonValue_KestravonRestApi_6_1_0_transport_data"),
        QStringLiteral("fromJsonValue_KestravonRestApi_6_1_0_transport_data"),
        QStringLiteral("toJsonValue_KestravonRestApi_6_1_0_user"),
        QStringLiteral("fromJsonValue_KestravonRestApi_6_1_0_user"),
    };
    EXPECT_EQ(names, want);
}

TEST(ConnectionRecordBodies, SerialisedInformationIsOneFlatObject)
{
    KestravonRestApi_4_0_0_connectionInfo info;
    info.transport = QStringLiteral("RDPTransport");
    info.suid = QStringLiteral("G");
    info.transportParams.orva_channels.append(KestravonRestApi_orva_channel());
    const QJsonObject o = QJsonDocument::fromJson(info.toJson()).object();
    EXPECT_EQ(o.size(), 17);
    EXPECT_EQ(o.value(QStringLiteral("suid")).toString(), QStringLiteral("G"));
    EXPECT_EQ(o.value(QStringLiteral("transportParams")).toObject().value(QStringLiteral("orva_channels")).toArray().size(), 1);

    KestravonRestApi_4_0_0_connectionInfo back;
    ASSERT_TRUE(back.fromJson(info.toJson()));
    EXPECT_TRUE(back == info);
    KestravonRestApi_4_0_0_connectionInfo copy(back);
    EXPECT_TRUE(copy == info);
    copy.transportParams.orva_channels[0].orva_priority = 3;
    EXPECT_FALSE(copy == info);
}

TEST(ConnectionRecordBodies, DefaultsOfNestedRecords)
{
    const KestravonRestApi_4_0_0_connectionInfo info;
    EXPECT_EQ(info.agent.timeout, 60);
    EXPECT_EQ(info.ssa.timeout, 5);
    EXPECT_TRUE(info.service.allowed_show_pool);
    EXPECT_FALSE(info.transportParams.width.isNull());
    EXPECT_TRUE(info.transportParams.width.isEmpty());
    EXPECT_FALSE(info.transportParams.bpp.isNull());
    EXPECT_TRUE(info.transportParams.address.isNull());
}

TEST(ConnectionRecordBodies, LoggedReplyHidesSecrets)
{
    const QByteArray reply = R"({"reconnectToken": "RT-77", "transport": "SPICETransport",
        "transportParams": {"password": "pw\"with quote", "connectionPassword": "spice-pw", "username": "alice"}})";
    const QString logged = JsonGadget::maskJsonValues(
        QString::fromUtf8(reply),
        {QStringLiteral("password"), QStringLiteral("connectionPassword"), QStringLiteral("reconnectToken")},
        QStringLiteral("*****"));
    EXPECT_FALSE(logged.contains(QLatin1String("RT-77")));
    EXPECT_FALSE(logged.contains(QLatin1String("with quote")));
    EXPECT_FALSE(logged.contains(QLatin1String("spice-pw")));
    EXPECT_TRUE(logged.contains(QLatin1String("alice")));
    // The masked text is still the same JSON shape.
    EXPECT_FALSE(QJsonDocument::fromJson(logged.toUtf8()).isNull());
}

struct TransportCase
{
    const char *name;
    const char *transport;
    const char *provider;
    const char *proxy;
    bool webSocket, rdp, rds, qovl, terminal, known;
};

const TransportCase kTransports[] = {
    {"rdp", "RDPTransport", "", "", false, true, false, false, false, true},
    {"wst_rdp", "WSTRDPTransport", "", "", true, true, false, false, false, true},
    {"rds", "RDSTransport", "", "", false, false, true, false, true, true},
    {"rds_wst", "RDSWSTRDPTransport", "", "", true, false, true, false, true, true},
    {"qovl_wst", "QOVLWSTRDPTransport", "", "", true, false, false, true, true, true},
    {"terminal_rds_blanks", "TerminalTransport", "  RDS ", "", false, false, true, false, true, true},
    {"terminal_qovl_proxy", "TerminalTransport", "qovl", "wss://gw", true, false, false, true, true, true},
    {"terminal_no_provider", "TerminalTransport", "", "", false, false, false, false, true, false},
    {"spice", "SPICETransport", "", "wss://gw", false, false, false, false, false, true},
    {"lower_case_name", "rdptransport", "", "", false, false, false, false, false, true},
};

class ConnectionTransport : public ::testing::TestWithParam<TransportCase> {};

TEST_P(ConnectionTransport, Predicates)
{
    const TransportCase &c = GetParam();
    KestravonRestApi_4_0_0_connectionInfo info;
    info.transport = QLatin1String(c.transport);
    info.transportParams.provider_type = QLatin1String(c.provider);
    info.proxy = QLatin1String(c.proxy);
    EXPECT_EQ(info.isWebSocketTransport(), c.webSocket);
    EXPECT_EQ(info.isRdpTransport(), c.rdp);
    EXPECT_EQ(info.isRdsTransport(), c.rds);
    EXPECT_EQ(info.isQovlTransport(), c.qovl);
    EXPECT_EQ(info.isTerminalServerTransport(), c.terminal);
    EXPECT_EQ(info.hasKnownProvider(), c.known);

    KestravonRestApi_4_1_0_preconnectionInfo pre;
    pre.protocol = info.transport;
    pre.provider_type = info.transportParams.provider_type;
    EXPECT_EQ(pre.isRdpProtocol(), c.rdp);
    EXPECT_EQ(pre.isRdsProtocol(), c.rds);
    EXPECT_EQ(pre.isQovlProtocol(), c.qovl);
    EXPECT_EQ(pre.isTerminalServerProtocol(), c.terminal);
    EXPECT_EQ(pre.hasKnownProvider(), c.known);
}

INSTANTIATE_TEST_SUITE_P(All, ConnectionTransport, ::testing::ValuesIn(kTransports),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ConnectionRecordBodies, ProxyExpiryTime)
{
    KestravonRestApi_4_0_0_connectionInfo info;
    EXPECT_FALSE(info.proxyExpiredAtTime().isValid());
    info.proxy_expired_at = QStringLiteral("2024-03-05T07:08:09.010Z");
    const QDateTime t = info.proxyExpiredAtTime();
    ASSERT_TRUE(t.isValid());
    EXPECT_EQ(t, QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9, 10), Qt::UTC));
    info.proxy_expired_at = QStringLiteral("2024-03-05T07:08:09Z");
    EXPECT_FALSE(info.proxyExpiredAtTime().isValid());
}

} // namespace
