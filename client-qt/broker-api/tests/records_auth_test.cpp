// Records of discovery, authenticators, settings, sign-in, PKINIT and errors.
#include "broker-api/kestravonrestapi_records_auth.h"
#include "records_fixture.h"

#include <QJsonDocument>

using namespace records_fixture;

namespace {

const std::map<std::string, Factory> kFactories = {
    make<KestravonRestApi_2_0_0_discover_api>("KestravonRestApi_2_0_0_discover_api"),
    make<KSTVAPI_discover_info_response>("KSTVAPI_discover_info_response"),
    make<KestravonRestApi_2_0_0_client>("KestravonRestApi_2_0_0_client"),
    make<KestravonRestApi_3_3_kestravon_auth_list_response>("KestravonRestApi_3_3_kestravon_auth_list_response"),
    make<KestravonRestApi_2_0_0_kestravon_auth_list_response>("KestravonRestApi_2_0_0_kestravon_auth_list_response"),
    make<KestravonRestApi_4_3_1_auth_settings>("KestravonRestApi_4_3_1_auth_settings"),
    make<KestravonRestApi_2_0_0_auth_login_request>("KestravonRestApi_2_0_0_auth_login_request"),
    make<KestravonRestApi_2_0_0_auth_login_response>("KestravonRestApi_2_0_0_auth_login_response"),
    make<KSTVAPI_login_response_need_2fa>("KSTVAPI_login_response_need_2fa"),
    make<KSTVAPI_login_2fa_request>("KSTVAPI_login_2fa_request"),
    make<KestravonRestApi_4_1_0_WebAuth>("KestravonRestApi_4_1_0_WebAuth"),
    make<KestravonRestApi_5_1_0_pkinit_login_response>("KestravonRestApi_5_1_0_pkinit_login_response"),
    make<KestravonRestApi_5_1_0_pkinit_finalize_response>("KestravonRestApi_5_1_0_pkinit_finalize_response"),
    make<KestravonRestApi_2_0_0_error_response>("KestravonRestApi_2_0_0_error_response"),
    make<KestravonRestApi_4_0_0_error>("KestravonRestApi_4_0_0_error"),
};

class AuthRecords : public ::testing::TestWithParam<Case> {};

TEST_P(AuthRecords, Parse) { run(GetParam(), kFactories); }

INSTANTIATE_TEST_SUITE_P(Fixture, AuthRecords, ::testing::ValuesIn(load("auth.json")), caseName);

QStringList keysOf(const QByteArray &json)
{
    QStringList keys = QJsonDocument::fromJson(json).object().keys();
    keys.sort();
    return keys;
}

TEST(AuthRecordBodies, RequestBodiesHoldExactlyTheirKeys)
{
    EXPECT_EQ(KestravonRestApi_2_0_0_auth_login_request().toJson(),
              QByteArray(R"({"auth":"","password":"","username":""})"));
    EXPECT_EQ(keysOf(KestravonRestApi_5_1_0_pkinit_login().toJson()),
              (QStringList{QStringLiteral("certificate"), QStringLiteral("username")}));
    EXPECT_EQ(keysOf(KestravonRestApi_5_1_0_pkinit_finalize().toJson()),
              (QStringList{QStringLiteral("kdc_req_body"), QStringLiteral("signed_authpack")}));
    EXPECT_EQ(keysOf(KSTVAPI_login_2fa_request().toJson()),
              (QStringList{QStringLiteral("auth"), QStringLiteral("otp"), QStringLiteral("state"),
                           QStringLiteral("username")}));
}

TEST(AuthRecordBodies, DefaultErrorHoldsStatusMinusOne)
{
    EXPECT_EQ(KestravonRestApi_4_0_0_error().status_code, -1);
}

TEST(AuthRecordBodies, AuthListWritesBareArrayWithNestedMeta)
{
    KestravonRestApi_3_3_kestravon_auth_list_response list;
    KestravonRestApi_3_3_auth auth;
    auth.authId = 9;
    auth.authMeta.use_otp = true;
    list.result.append(auth);
    const QJsonDocument doc = QJsonDocument::fromJson(list.toJson());
    ASSERT_TRUE(doc.isArray());
    const QJsonObject first = doc.array().at(0).toObject();
    EXPECT_EQ(first.value(QStringLiteral("authId")).toInt(), 9);
    EXPECT_TRUE(first.value(QStringLiteral("authMeta")).toObject().value(QStringLiteral("use_otp")).toBool());

    KestravonRestApi_3_3_kestravon_auth_list_response back;
    ASSERT_TRUE(back.fromJson(list.toJson()));
    EXPECT_TRUE(back == list);
}

TEST(AuthRecordBodies, FromJsonStringEncodesUtf8)
{
    KestravonRestApi_4_0_0_error error;
    ASSERT_TRUE(error.fromJsonString(QStringLiteral(u"{\"status_code\": 400, \"detail\": \"Доступ запрещён\"}")));
    EXPECT_EQ(error.detail, QStringLiteral(u"Доступ запрещён"));
}

} // namespace
