// Records of policies and session agents.
#include "broker-api/kestravonrestapi_records_policies.h"
#include "records_fixture.h"

#include <QJsonDocument>

using namespace records_fixture;

namespace {

const std::map<std::string, Factory> kFactories = {
    make<KestravonRestApi_4_3_0_policies>("KestravonRestApi_4_3_0_policies"),
    make<KestravonRestApi_4_3_0_agent>("KestravonRestApi_4_3_0_agent"),
    make<KestravonRestApi_5_0_0_ssa>("KestravonRestApi_5_0_0_ssa"),
    make<KestravonRestApi_4_3_0_agent_SSO>("KestravonRestApi_4_3_0_agent_SSO"),
    make<KestravonRestApi_5_0_0_agent_SSA>("KestravonRestApi_5_0_0_agent_SSA"),
    make<SSA_cookie>("SSA_cookie"),
    make<SSA_detail>("SSA_detail"),
};

class PolicyRecords : public ::testing::TestWithParam<Case> {};

TEST_P(PolicyRecords, Parse) { run(GetParam(), kFactories); }

INSTANTIATE_TEST_SUITE_P(Fixture, PolicyRecords, ::testing::ValuesIn(load("policies.json")), caseName);

TEST(PolicyRecordBodies, SsoBodyAlwaysHoldsAllSevenKeys)
{
    KestravonRestApi_4_3_0_agent_SSO sso;
    sso.username = QStringLiteral("u");
    const QJsonObject o = QJsonDocument::fromJson(sso.toJson()).object();
    EXPECT_EQ(o.size(), 7);
    for (const char *key : {"password", "pin", "kerberos_ticket", "client_timezone"})
        EXPECT_EQ(o.value(QLatin1String(key)), QJsonValue(QString())) << key;
}

TEST(PolicyRecordBodies, LoggedSignOnBodiesHideSecrets)
{
    KestravonRestApi_4_3_0_agent_SSO sso;
    sso.username = QStringLiteral("alice");
    sso.password = QStringLiteral("blowfish:0a1b");
    sso.pin = QStringLiteral("blowfish:ffee");
    const QString logged = JsonGadget::maskJsonValues(QString::fromUtf8(sso.toJson()),
                                                      {QStringLiteral("password"), QStringLiteral("pin")},
                                                      QStringLiteral("*****"));
    EXPECT_FALSE(logged.contains(QLatin1String("0a1b")));
    EXPECT_FALSE(logged.contains(QLatin1String("ffee")));
    EXPECT_TRUE(logged.contains(QLatin1String(R"("password":"*****")")));
    EXPECT_TRUE(logged.contains(QLatin1String(R"("username":"alice")")));
}

} // namespace
