// Topics, the envelope and the decoding of received messages.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "kstvbus.h"

namespace {

class Protocol : public ::testing::Test {
protected:
    void SetUp() override
    {
        kstv_bus::id = QStringLiteral("2");
        kstv_bus::name::ME = QStringLiteral("viewer");
    }
    void TearDown() override
    {
        kstv_bus::id.clear();
        kstv_bus::name::ME.clear();
    }
};

TEST_F(Protocol, TopicsEndEverySegmentWithASlash)
{
    using namespace kstv_bus::topic;
    EXPECT_EQ(to("viewer", ""), "to/2/viewer/all/");
    EXPECT_EQ(to("viewer", "{a}"), "to/2/viewer/{a}/");
    EXPECT_EQ(from("client", ""), "from/2/client/all/");
    EXPECT_EQ(from("client", "{b}"), "from/2/client/{b}/");
    kstv_bus::id = QStringLiteral("23");
    EXPECT_FALSE(to("client", "").startsWith("to/2/")) << "session 2 is no prefix of session 23";
}

TEST_F(Protocol, EnvelopeIsCompactWithSortedKeys)
{
    const QString me = QStringLiteral("{11111111-2222-3333-4444-555555555555}");
    QVariantMap data{{"serverUrl", "https://b"}, {"isFullScreenMode", true}};
    QString answer = kstv_bus::envelope(me, "viewer/retFullInfo", data, "{req}");
    QJsonObject o = QJsonDocument::fromJson(answer.toUtf8()).object();
    const QString id = o.value("id").toString();
    EXPECT_TRUE(QRegularExpression("^\\{[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}\\}$").match(id).hasMatch());
    EXPECT_EQ(answer.toStdString(),
              ("{\"data\":{\"isFullScreenMode\":true,\"serverUrl\":\"https://b\"},\"from_id\":\"" + me +
               "\",\"from_name\":\"viewer\",\"id\":\"" + id + "\",\"id_req\":\"{req}\",\"ret_topic\":\"to/2/viewer/" +
               me + "/\",\"rpc\":\"viewer/retFullInfo\"}")
                  .toStdString());
    QString request = kstv_bus::envelope(me, "all/bye", {});
    EXPECT_FALSE(request.contains("id_req")) << request.toStdString();
    EXPECT_TRUE(request.startsWith("{\"data\":{},")) << request.toStdString();
    EXPECT_NE(QJsonDocument::fromJson(request.toUtf8()).object().value("id").toString(), id) << "fresh id";
}

struct DecodeCase {
    const char *name;
    QStringList frames;
    bool ok;
    const char *rpc;
};

const DecodeCase kDecode[] = {
    {"two_frames", {"t/", "{\"rpc\":\"all/bye\",\"data\":{}}"}, true, "all/bye"},
    {"missing_members", {"t/", "{}"}, true, ""},
    {"array_document", {"t/", "[1]"}, true, ""},
    {"one_frame", {"welcome/"}, false, ""},
    {"three_frames", {"t/", "{}", "{}"}, false, ""},
    {"not_json", {"t/", "{\"rpc\":"}, false, ""},
    {"empty_body", {"t/", ""}, false, ""},
    {"repeated_member", {"t/", "{\"data\":{\"a\":1},\"data\":{}}"}, false, ""},
    {"repeated_nested_member", {"t/", "{\"data\":{\"a\":[1],\"b\":2,\"a\":3}}"}, false, ""},
    {"repeated_after_unescaping", {"t/", "{\"rpc\":\"x\",\"\\u0072pc\":\"y\"}"}, false, ""},
    {"same_name_in_sibling_objects", {"t/", "{\"a\":{\"k\":1},\"b\":{\"k\":2},\"rpc\":\"r\"}"}, true, "r"},
    {"names_inside_strings_and_arrays", {"t/", "{\"s\":\"\\\"s\\\":1,\",\"l\":[\"l\",\"l\"],\"rpc\":\"r\"}"}, true, "r"},
};

class ProtocolDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ProtocolDecode, AcceptsOnlyTwoFramesOfJson)
{
    kstv_bus::Message m;
    m.rpc = "untouched";
    EXPECT_EQ(kstv_bus::decode(GetParam().frames, &m), GetParam().ok);
    EXPECT_EQ(m.rpc.toStdString(), GetParam().ok ? GetParam().rpc : "untouched");
}

INSTANTIATE_TEST_SUITE_P(All, ProtocolDecode, ::testing::ValuesIn(kDecode),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ProtocolDecodeFields, MissingAndOddValuesReadAsTextOrFalse)
{
    kstv_bus::Message m;
    ASSERT_TRUE(kstv_bus::decode({"t/", "{\"data\":{\"n\":5,\"b\":true,\"s\":\"x\"},\"rpc\":7}"}, &m));
    EXPECT_EQ(m.rpc, "7");
    EXPECT_EQ(m.dataText("n"), "5");
    EXPECT_EQ(m.dataText("b"), "true");
    EXPECT_EQ(m.dataText("missing"), "");
    EXPECT_TRUE(m.dataBool("b"));
    EXPECT_FALSE(m.dataBool("missing"));
    EXPECT_EQ(m.field("from_id"), "");
}

} // namespace
