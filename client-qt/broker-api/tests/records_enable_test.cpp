// Records of enabling, machine state and reconnect.
#include "broker-api/kestravonrestapi_records_enable.h"
#include "records_fixture.h"

#include <QJsonDocument>

using namespace records_fixture;

namespace {

const std::map<std::string, Factory> kFactories = {
    make<KSTVAPI_enable_async_request>("KSTVAPI_enable_async_request"),
    make<KSTVAPI_enable_async_response>("KSTVAPI_enable_async_response"),
    make<KestravonRestApi_2_0_0_ticket_scrambler>("KestravonRestApi_2_0_0_ticket_scrambler"),
    make<KestravonRestApi_2_0_0_kestravon_enable_response>("KestravonRestApi_2_0_0_kestravon_enable_response"),
    make<KestravonRestApi_2_0_0_client_ticket_scrabmler>("KestravonRestApi_2_0_0_client_ticket_scrabmler"),
    make<KSTVAPI_machine_state_request>("KSTVAPI_machine_state_request"),
    make<KSTVAPI_machine_state_response>("KSTVAPI_machine_state_response"),
    make<KSTVAPI_reconnect_request>("KSTVAPI_reconnect_request"),
    make<KSTVAPI_reconnect_response>("KSTVAPI_reconnect_response"),
};

class EnableRecords : public ::testing::TestWithParam<Case> {};

TEST_P(EnableRecords, Parse) { run(GetParam(), kFactories); }

INSTANTIATE_TEST_SUITE_P(Fixture, EnableRecords, ::testing::ValuesIn(load("enable.json")), caseName);

QJsonObject parsed(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

TEST(EnableRecordBodies, RequestBodiesHoldExactlyTheirKeys)
{
    KSTVAPI_enable_async_request async;
    EXPECT_EQ(async.toJson(), QByteArray(R"({"service":"","transport":""})"));
    KSTVAPI_reconnect_request reconnect;
    reconnect.token = QStringLiteral("R");
    EXPECT_EQ(reconnect.toJson(), QByteArray(R"({"token":"R"})"));
    KSTVAPI_machine_state_request state;
    state.action = QStringLiteral("reboot");
    EXPECT_EQ(parsed(state.toJson()).keys(), QStringList{QStringLiteral("action")});
}

TEST(EnableRecordBodies, LegacyEnableWritesNestedPair)
{
    KestravonRestApi_2_0_0_kestravon_enable_response reply;
    reply.result.ticket = QStringLiteral("T");
    const QJsonObject o = parsed(reply.toJson());
    EXPECT_EQ(o.value(QStringLiteral("date")).toInt(-5), 0);
    EXPECT_EQ(o.value(QStringLiteral("result")).toObject().value(QStringLiteral("ticket")).toString(), QStringLiteral("T"));
    EXPECT_TRUE(o.value(QStringLiteral("result")).toObject().value(QStringLiteral("scrambler")).isString());

    // A round trip gives an equal record, and a changed pair compares unequal.
    KestravonRestApi_2_0_0_kestravon_enable_response copy;
    ASSERT_TRUE(copy.fromJson(reply.toJson()));
    EXPECT_TRUE(copy == reply);
    copy.result.scrambler = QStringLiteral("S");
    EXPECT_FALSE(copy == reply);
}

TEST(EnableRecordBodies, FailedFillKeepsEarlierKeys)
{
    // Properties are visited in declaration order; the fill stops at the
    // first missing required key.
    KSTVAPI_enable_async_response reply;
    EXPECT_FALSE(reply.fromJson(R"({"delay": 4, "uuid": "u", "service": "wp"})"));
    EXPECT_EQ(reply.delay, 4);
    EXPECT_EQ(reply.uuid, QStringLiteral("u"));
    EXPECT_TRUE(reply.service.isEmpty());
}

} // namespace
