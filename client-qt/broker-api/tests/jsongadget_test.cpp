// The generic JSON mapping of gadget records, checked on small records of
// its own and, reflectively, on every broker record.
#include "broker-api/jsongadget.h"
#include "broker-api/kestravonrestapi_records_auth.h"
#include "broker-api/kestravonrestapi_records_connection.h"
#include "broker-api/kestravonrestapi_records_enable.h"
#include "broker-api/kestravonrestapi_records_policies.h"
#include "broker-api/kestravonrestapi_records_workplaces.h"

#include <QJsonDocument>
#include <QMetaProperty>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

class Inner : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(int count MEMBER count)
    KSTV_JSON_RECORD(Inner)

    QString name;
    int count = 7;
};

class Outer : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString text MEMBER text)
    Q_PROPERTY(int number MEMBER number)
    Q_PROPERTY(bool flag MEMBER flag)
    Q_PROPERTY(Inner inner MEMBER inner)
    Q_PROPERTY(QList<Inner> items MEMBER items)
    Q_PROPERTY(QString note MEMBER note)
    KSTV_JSON_RECORD(Outer)

    QString text;
    int number = -1;
    bool flag = false;
    Inner inner;
    QList<Inner> items;
    QString note = QStringLiteral("initial");

    QStringList optionalKeys() const override { return {QStringLiteral("note"), QStringLiteral("items")}; }

    KSTV_JSON_CONVERTERS(Inner)
    KSTV_JSON_LIST_CONVERTER(Inner)
};

class InnerList : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QList<Inner> entries MEMBER entries)
    KSTV_JSON_RECORD(InnerList)

    QList<Inner> entries;
    QString arrayProperty() const override { return QStringLiteral("entries"); }

    KSTV_JSON_CONVERTERS(Inner)
    KSTV_JSON_LIST_CONVERTER(Inner)
};

// A record whose author forgot to override metaObject().
class Forgotten : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString name MEMBER name)
public:
    QString name;
};

// A record whose array property is missing, once required and once optional.
class NoArrayProperty : public JsonGadget
{
    Q_GADGET
    KSTV_JSON_RECORD(NoArrayProperty)
    bool optional = false;
    QString arrayProperty() const override { return QStringLiteral("result"); }
    QStringList optionalKeys() const override { return optional ? QStringList{QStringLiteral("result")} : QStringList(); }
};

Outer::~Outer() = default;
Inner::~Inner() = default;
InnerList::~InnerList() = default;
NoArrayProperty::~NoArrayProperty() = default;

} // namespace

Q_DECLARE_METATYPE(Inner)

namespace {

const int kInnerRegistered = kstvRegisterJsonRecord<Inner>();

const QByteArray kFull = R"({"text": "t", "number": 3, "flag": true, "inner": {"name": "n", "count": 2},
                             "items": [{"name": "a", "count": 1}, {"name": "b", "count": 2}], "note": "x"})";

TEST(JsonGadget, FillsEveryKindOfProperty)
{
    Outer o;
    ASSERT_TRUE(o.fromJson(kFull));
    EXPECT_EQ(o.text, QStringLiteral("t"));
    EXPECT_EQ(o.number, 3);
    EXPECT_TRUE(o.flag);
    EXPECT_EQ(o.inner.name, QStringLiteral("n"));
    EXPECT_EQ(o.inner.count, 2);
    ASSERT_EQ(o.items.size(), 2);
    EXPECT_EQ(o.items.at(1).name, QStringLiteral("b"));
    EXPECT_EQ(o.note, QStringLiteral("x"));
}

TEST(JsonGadget, OptionalKeysKeepInitialValues)
{
    Outer o;
    ASSERT_TRUE(o.fromJson(R"({"text": "t", "number": 3, "flag": false, "inner": {"name": "n", "count": 1},
                               "Note": "case differs", "extra": [1]})"));
    EXPECT_EQ(o.note, QStringLiteral("initial"));
    EXPECT_TRUE(o.items.isEmpty());
}

struct KindCase
{
    const char *name;
    const char *json;
    bool ok;
    const char *error; // part of the error text
};

const KindCase kKinds[] = {
    {"int_from_digit_string", R"({"text":"t","number":"15","flag":true,"inner":{"name":"","count":0}})", true, ""},
    {"int_from_letters", R"({"text":"t","number":"fifteen","flag":true,"inner":{"name":"","count":0}})", false,
     "a string does not convert to int (at \"number\")"},
    {"int_from_huge_number", R"({"text":"t","number":1e300,"flag":true,"inner":{"name":"","count":0}})", false,
     "out of range for int"},
    {"int_from_object", R"({"text":"t","number":{},"flag":true,"inner":{"name":"","count":0}})", false,
     "an object does not convert to int"},
    {"string_from_number", R"({"text":5,"number":1,"flag":true,"inner":{"name":"","count":0}})", true, ""},
    // Qt turns a JSON null into an empty text, but into no number.
    {"string_from_null", R"({"text":null,"number":1,"flag":true,"inner":{"name":"","count":0}})", true, ""},
    {"int_from_null", R"({"text":"t","number":null,"flag":true,"inner":{"name":"","count":0}})", false,
     "null does not convert to int (at \"number\")"},
    {"string_from_array", R"({"text":["t"],"number":1,"flag":true,"inner":{"name":"","count":0}})", false,
     "an array does not convert to QString (at \"text\")"},
    {"bool_from_array", R"({"text":"t","number":1,"flag":[],"inner":{"name":"","count":0}})", false, "(at \"flag\")"},
    {"nested_null", R"({"text":"t","number":1,"flag":true,"inner":null})", false,
     "expected a JSON object, found null (at \"inner\")"},
    {"nested_string", R"({"text":"t","number":1,"flag":true,"inner":"{}"})", false, "found a string"},
    {"nested_array", R"({"text":"t","number":1,"flag":true,"inner":[]})", false, "found an array"},
    {"nested_missing_key", R"({"text":"t","number":1,"flag":true,"inner":{"name":"n"}})", false,
     "missing required key \"inner.count\""},
    {"list_element_missing_key",
     R"({"text":"t","number":1,"flag":true,"inner":{"name":"","count":0},"items":[{"name":"a","count":1},{"name":"b"}]})",
     false, "missing required key \"items[1].count\""},
    {"list_as_object", R"({"text":"t","number":1,"flag":true,"inner":{"name":"","count":0},"items":{}})", false,
     "expected a JSON array, found an object (at \"items\")"},
    {"list_element_scalar", R"({"text":"t","number":1,"flag":true,"inner":{"name":"","count":0},"items":[3]})", false,
     "found a number (at \"items[0]\")"},
    {"missing_required", R"({"text":"t","flag":true,"inner":{"name":"","count":0}})", false,
     "missing required key \"number\""},
    {"top_level_array", R"([{"text":"t"}])", false, "expected a top-level JSON object, found an array"},
    {"empty_text", "", false, "empty text"},
    {"not_json", "text=t&number=1", false, "not a JSON document"},
    {"truncated", R"({"text":"t","number":1,)", false, "not a JSON document"},
    {"top_level_scalar", "42", false, "not a JSON document"},
    {"invalid_utf8", "{\"text\":\"\xff\xfe\",\"number\":1,\"flag\":true,\"inner\":{\"name\":\"\",\"count\":0}}", false,
     "not a JSON document"},
};

class JsonGadgetKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(JsonGadgetKinds, FillOrClearError)
{
    const KindCase &c = GetParam();
    Outer o;
    QString error;
    EXPECT_EQ(o.fromJson(QByteArray(c.json), &error), c.ok) << error.toStdString();
    if (c.ok) {
        EXPECT_TRUE(error.isEmpty());
    } else {
        EXPECT_TRUE(error.contains(QLatin1String(c.error))) << error.toStdString();
    }
    Outer plain;
    EXPECT_EQ(plain.fromJson(QByteArray(c.json)), c.ok);
}

INSTANTIATE_TEST_SUITE_P(All, JsonGadgetKinds, ::testing::ValuesIn(kKinds),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(JsonGadget, ConvertedScalars)
{
    Outer o;
    ASSERT_TRUE(o.fromJson(R"({"text": 5, "number": "15", "flag": true, "inner": {"name": true, "count": 1}})"));
    EXPECT_EQ(o.text, QStringLiteral("5"));
    EXPECT_EQ(o.number, 15);
    EXPECT_EQ(o.inner.name, QStringLiteral("true"));
}

TEST(JsonGadget, ArrayProperty)
{
    InnerList list;
    ASSERT_TRUE(list.fromJson("[]"));
    EXPECT_TRUE(list.entries.isEmpty());
    ASSERT_TRUE(list.fromJson(R"([{"name": "a", "count": 1}])"));
    ASSERT_EQ(list.entries.size(), 1);
    EXPECT_EQ(list.toJson(), QByteArray(R"([{"count":1,"name":"a"}])"));

    QString error;
    EXPECT_FALSE(list.fromJson(R"({"entries": []})", &error));
    EXPECT_TRUE(error.contains(QLatin1String("expected a top-level JSON array"))) << error.toStdString();
    EXPECT_FALSE(list.fromJsonValue(QJsonObject()));

    NoArrayProperty none;
    EXPECT_FALSE(none.fromJson("[]"));
    none.optional = true;
    EXPECT_TRUE(none.fromJson("[]"));
}

TEST(JsonGadget, RecordWithoutOwnMetaObjectHasNoProperties)
{
    Forgotten f;
    f.name = QStringLiteral("n");
    EXPECT_EQ(f.toJson(), QByteArray("{}"));
    EXPECT_TRUE(f.fromJson(R"({"anything": [1, 2, 3]})"));
    EXPECT_FALSE(f.fromJson("[]"));
}

TEST(JsonGadget, WritesCompactOrIndented)
{
    Outer o;
    const QByteArray compact = o.toJson();
    EXPECT_FALSE(compact.contains(' '));
    EXPECT_FALSE(compact.contains('\n'));
    EXPECT_TRUE(o.toJson(true).contains('\n'));
    const QJsonObject written = QJsonDocument::fromJson(compact).object();
    EXPECT_EQ(written.size(), 6);
    EXPECT_EQ(written.value(QStringLiteral("text")), QJsonValue(QString()));
    EXPECT_EQ(written.value(QStringLiteral("number")).toInt(), -1);
    EXPECT_EQ(written.value(QStringLiteral("items")), QJsonValue(QJsonArray()));
    EXPECT_EQ(written.value(QStringLiteral("inner")).toObject().value(QStringLiteral("count")).toInt(), 7);
}

TEST(JsonGadget, RoundTripAndEquality)
{
    Outer a;
    ASSERT_TRUE(a.fromJson(kFull));
    Outer b;
    ASSERT_TRUE(b.fromJson(a.toJson()));
    EXPECT_TRUE(a == b);
    b.items[1].count = 99;
    EXPECT_TRUE(a != b);
    b = a;
    EXPECT_TRUE(a == b);
    b.inner.name = QStringLiteral("other");
    EXPECT_FALSE(a == b);
    // Records of different classes never compare equal.
    EXPECT_FALSE(static_cast<const JsonGadget &>(a.inner) == static_cast<const JsonGadget &>(a));
}

TEST(JsonGadget, FailedFillKeepsWhatWasFilledBefore)
{
    Outer o;
    EXPECT_FALSE(o.fromJson(R"({"text": "t", "number": "x", "flag": true, "inner": {"name": "n", "count": 1}})"));
    EXPECT_EQ(o.text, QStringLiteral("t"));
    EXPECT_EQ(o.number, -1);
    EXPECT_FALSE(o.flag);
}

TEST(JsonGadget, ConverterNamesFollowTypeNames)
{
    const QMetaObject *mo = &Outer::staticMetaObject;
    EXPECT_TRUE(JsonGadget::findMethod(mo, QStringLiteral("fromJsonValue_QList__Inner")).isValid());
    EXPECT_TRUE(JsonGadget::findMethod(mo, QStringLiteral("toJsonValue_Inner")).isValid());
    EXPECT_FALSE(JsonGadget::findMethod(mo, QStringLiteral("fromjsonvalue_Inner")).isValid());
    EXPECT_FALSE(JsonGadget::findMethod(nullptr, QStringLiteral("x")).isValid());

    Outer holder;
    // "QList< Inner >" with blanks maps to the same converter.
    const QJsonArray array{QJsonObject{{QStringLiteral("name"), QStringLiteral("a")}, {QStringLiteral("count"), 1}}};
    const QVariant v = JsonGadget::valueFromJson(&holder, array, QStringLiteral("QList< Inner >"));
    ASSERT_TRUE(v.isValid());
    EXPECT_EQ(v.value<QList<Inner>>().size(), 1);
    // No converter: Qt's own conversion of the JSON value.
    EXPECT_EQ(JsonGadget::valueFromJson(&holder, QJsonValue(3), QStringLiteral("int")).toInt(), 3);
    EXPECT_EQ(JsonGadget::valueToJson(&holder, QVariant::fromValue(holder.inner)).toObject().size(), 2);
}

// ---- masking ----

struct MaskCase
{
    const char *name;
    const char *text;
    const char *masked;
};

const MaskCase kMasks[] = {
    {"password_and_token", R"({"password":"p1","token":"t1","user":"u"})",
     R"({"password":"*****","token":"*****","user":"u"})"},
    {"blanks_around_colon", R"({"password"  :  "p1"})", R"({"password"  :  "*****"})"},
    {"tab_before_colon", "{\"password\"\t: \"p1\"}", "{\"password\"\t: \"*****\"}"},
    {"line_break_after_colon", "{\"password\":\n\"p1\"}", "{\"password\":\n\"*****\"}"},
    {"crlf_and_tabs_on_both_sides", "{\"token\" \r\n\t:\r\n\t\t \"t1\"}", "{\"token\" \r\n\t:\r\n\t\t \"*****\"}"},
    {"pretty_printed_reply", "{\n    \"password\": \"p1\",\n    \"token\":\n        \"t1\"\n}\n",
     "{\n    \"password\": \"*****\",\n    \"token\":\n        \"*****\"\n}\n"},
    {"other_space_is_no_json_space", "{\"password\"\v:\"p1\"}", "{\"password\"\v:\"p1\"}"},
    {"empty_value", R"({"password":""})", R"({"password":""})"},
    {"null_value", R"({"password":null})", R"({"password":null})"},
    // A secret may come as a number (the client reads it as text all the same),
    // or as true or false: the mask as a string, so that JSON stays JSON.
    {"number_value", R"({"token":12345})", R"({"token":"*****"})"},
    {"scalar_values", R"({"password":-1.5e+3,"token":true,"x":7})", R"({"password":"*****","token":"*****","x":7})"},
    {"false_value_before_a_closing_brace", R"({"a":{"token":false}})", R"({"a":{"token":"*****"}})"},
    {"number_pretty_printed", "{\n  \"password\" :\n    20260719\n}\n", "{\n  \"password\" :\n    \"*****\"\n}\n"},
    {"escaped_key_with_a_number", R"({"pass\u0077ord":12345678})", R"({"pass\u0077ord":"*****"})"},
    {"number_in_a_log_line", R"(Body: {"token": 42} sent)", R"(Body: {"token": "*****"} sent)"},
    {"object_and_array_values_are_searched", R"({"token":{"password":1},"password":[2,"x"]})",
     R"({"token":{"password":"*****"},"password":[2,"x"]})"},
    {"number_at_the_end", R"("token":123)", R"("token":"*****")"},
    {"word_that_is_no_json", R"("token": s3cret, "x":1)", R"("token": "*****", "x":1)"},
    {"word_spelled_like_null", R"({"token":nullx})", R"({"token":"*****"})"},
    {"colon_without_value", R"({"token": })", R"({"token": })"},
    {"other_case_key", R"({"Password":"p1"})", R"({"Password":"p1"})"},
    {"escaped_quote", R"({"password":"a\"b","x":"y"})", R"({"password":"*****","x":"y"})"},
    {"escaped_backslash", R"({"password":"a\\","x":"y"})", R"({"password":"*****","x":"y"})"},
    {"inside_log_line", R"(Request body: {"token": "abc"} sent)", R"(Request body: {"token": "*****"} sent)"},
    {"nested_object", R"({"a":{"password":"deep"}})", R"({"a":{"password":"*****"}})"},
    {"key_as_suffix", R"({"old_password":"p1"})", R"({"old_password":"p1"})"},
    {"closing_quote_opens_next_key", R"("password":"p1"token":"t1")", R"("password":"*****"token":"*****")"},
    {"value_reads_as_key", R"({"password" : "token" : "t1"})", R"({"password" : "*****" : "*****"})"},
    // Keys as a JSON parser reads them: escapes spell the same key.
    {"escaped_key", R"({"pass\u0077ord":"p1"})", R"({"pass\u0077ord":"*****"})"},
    {"every_character_escaped", R"({"\u0074\u006F\u006b\u0065\u006E":"t1"})",
     R"({"\u0074\u006F\u006b\u0065\u006E":"*****"})"},
    {"escaped_solidus_is_no_key_character", R"({"pass\/word":"p1"})", R"({"pass\/word":"p1"})"},
    {"escaped_key_pretty_printed", "{\n  \"to\\u006ben\" :\n    \"t1\"\n}", "{\n  \"to\\u006ben\" :\n    \"*****\"\n}"},
    {"escaped_key_nested_in_array", R"([{"a":[{"pass\u0077ord":"deep"}]}])", R"([{"a":[{"pass\u0077ord":"*****"}]}])"},
    {"escaped_key_in_a_log_line", R"(Body: {"tok\u0065n": "t1"} sent)", R"(Body: {"tok\u0065n": "*****"} sent)"},
    {"escaped_key_after_a_stray_quote", R"(Header: x" Body: {"pass\u0077ord":"p1"})",
     R"(Header: x" Body: {"pass\u0077ord":"*****"})"},
    {"escaped_other_key", R"({"pass\u0077ords":"p1","\u0050assword":"p2"})",
     R"({"pass\u0077ords":"p1","\u0050assword":"p2"})"},
    {"escape_json_lacks", R"({"pass\x77ord":"p1"})", R"({"pass\x77ord":"p1"})"},
    {"short_unicode_escape", R"({"pass\u077ord":"p1"})", R"({"pass\u077ord":"p1"})"},
    {"escaped_quote_ends_no_key", R"({"password\"":"p1"})", R"({"password\"":"p1"})"},
    {"escaped_key_and_plain_key", R"({"token":"t1","tok\u0065n":"t2"})", R"({"token":"*****","tok\u0065n":"*****"})"},
    // Not JSON: the literal keys as before, escaped ones alike.
    {"not_json_escaped_key_reads_as_key", R"({"password" : "tok\u0065n" : "t1"})",
     R"({"password" : "*****" : "*****"})"},
};

class JsonGadgetMask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(JsonGadgetMask, MasksScalarValuesOfKeys)
{
    const MaskCase &c = GetParam();
    EXPECT_EQ(JsonGadget::maskJsonValues(QString::fromUtf8(c.text), {QStringLiteral("password"), QStringLiteral("token")},
                                         QStringLiteral("*****")),
              QString::fromUtf8(c.masked));
}

INSTANTIATE_TEST_SUITE_P(All, JsonGadgetMask, ::testing::ValuesIn(kMasks),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(JsonGadget, MaskingSurvivesUnterminatedBackslashRuns)
{
    // An unterminated value full of backslashes must neither stall the
    // matcher nor leave later secrets in clear.
    QString text = QStringLiteral(R"({"token":"secret-1", "password":")") + QString(4000, QLatin1Char('\\'));
    text += QStringLiteral(R"( "x", "token":"secret-2"})");
    const QString masked = JsonGadget::maskJsonValues(text, {QStringLiteral("token")}, QStringLiteral("*****"));
    EXPECT_FALSE(masked.contains(QLatin1String("secret-1")));
    EXPECT_FALSE(masked.contains(QLatin1String("secret-2")));
    EXPECT_EQ(JsonGadget::maskJsonValues(text, {}, QStringLiteral("*****")), text);

    // The same with white space of every kind around the colons, and keys
    // followed by long runs of white space that lead to no colon.
    QString spaced = QStringLiteral("{\"token\"\r\n\t:\n \"secret-1\",\n\"password\" :\t\"")
                     + QString(4000, QLatin1Char('\\'));
    for (int i = 0; i < 200; ++i)
        spaced += QStringLiteral("\"token\"") + QString(200, QLatin1Char(i % 2 ? '\n' : '\t')) + QStringLiteral("x");
    spaced += QStringLiteral("\"x\",\r\n\"token\"\t\t:\r\n\"secret-2\"}");
    const QString spacedMasked = JsonGadget::maskJsonValues(spaced, {QStringLiteral("token")}, QStringLiteral("*****"));
    EXPECT_FALSE(spacedMasked.contains(QLatin1String("secret-1")));
    EXPECT_FALSE(spacedMasked.contains(QLatin1String("secret-2")));
    const QString urlMasked = JsonGadget::maskJsonUrlSecrets(spaced.replace(QLatin1String("secret-"),
                                                                            QLatin1String("wss://gw/?t=secret-")),
                                                             {QStringLiteral("token")}, QStringLiteral("*****"));
    EXPECT_FALSE(urlMasked.contains(QLatin1String("secret-1")));
    EXPECT_FALSE(urlMasked.contains(QLatin1String("secret-2")));
}

// URL values keep where they point; their tokens and passwords go.
TEST(JsonGadget, MasksTheSecretsOfUrlValues)
{
    struct Row {
        const char *text;
        const char *masked;
    } rows[] = {
        {R"({"proxy":"wss://gw.example/ws?token=ab%2Bc&x=1","host":"h"})",
         R"({"proxy":"wss://gw.example/ws?token=*****&x=*****","host":"h"})"},
        {R"({"proxy" : "wss:\/\/u:pw@gw\/ws?t=1#f"})", R"({"proxy" : "wss://u:*****@gw/ws?t=*****#f"})"},
        {R"({"proxy":"wss://gw/ws?a=1?b=2&c&d=#x=y"})", R"({"proxy":"wss://gw/ws?a=*****&c&d=*****#x=y"})"},
        {"{\"proxy\"\r\n\t:\n\t\"wss://gw/ws?token=t1\"}", "{\"proxy\"\r\n\t:\n\t\"wss://gw/ws?token=*****\"}"},
        {R"({"proxy":"wss://gw/2"})", R"({"proxy":"wss://gw/2"})"},
        {R"({"proxy":""})", R"({"proxy":""})"},
        // A number is no URL: it goes whole.
        {R"({"proxy":12345,"x":1})", R"({"proxy":"*****","x":1})"},
        {R"({"proxy":null})", R"({"proxy":null})"},
        {R"({"other":"wss://gw/?token=t"})", R"({"other":"wss://gw/?token=t"})"},
        {R"({"proxy":"wss://gw/\u003ftoken=t"})", R"({"proxy":"*****"})"},
        {R"({"pro\u0078y":"wss://user:pw@gw/?token=SECRET"})", R"({"pro\u0078y":"wss://user:*****@gw/?token=*****"})"},
        {R"({"\u0070roxy" : "wss:\/\/gw\/ws?t=1"})", R"({"\u0070roxy" : "wss://gw/ws?t=*****"})"},
        // Not JSON: a value that reads as the key of the next value.
        {R"({"proxy" : "proxy" : "wss://u:pw@gw/?t=1"})", R"({"proxy" : "proxy" : "wss://u:*****@gw/?t=*****"})"},
        {R"({<"proxy" : "proxy" : "wss:\/\/gw\?"wss://gw/?t=1"})", R"({<"proxy" : "proxy" : "*****"wss://gw/?t=1"})"},
        {R"("proxy":"proxy":"proxy":"wss://gw/?t=1")", R"("proxy":"proxy":"proxy":"wss://gw/?t=*****")"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(JsonGadget::maskJsonUrlSecrets(QString::fromUtf8(row.text), {QStringLiteral("proxy")},
                                                 QStringLiteral("*****")),
                  QString::fromUtf8(row.masked))
            << row.text;
}

// ---- hostile input ----

TEST(JsonGadget, DeepNestingIsRefused)
{
    QByteArray deep(200000, '[');
    deep.append(QByteArray(200000, ']'));
    KestravonRestApi_4_3_serviceList_response list;
    QString error;
    EXPECT_FALSE(list.fromJson(deep, &error));
    EXPECT_FALSE(error.isEmpty());

    QByteArray objects;
    for (int i = 0; i < 100000; ++i)
        objects += "{\"a\":";
    objects += "1";
    objects += QByteArray(100000, '}');
    Outer o;
    EXPECT_FALSE(o.fromJson(objects, &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(JsonGadget, HugeArrayFailsAtTheFirstBadElement)
{
    QByteArray json = "[";
    for (int i = 0; i < 200000; ++i)
        json += "{\"name\":\"n\",\"count\":1},";
    json += "{\"name\":\"n\"}]";
    InnerList list;
    QString error;
    EXPECT_FALSE(list.fromJson(json, &error));
    EXPECT_TRUE(error.contains(QLatin1String("entries[200000].count"))) << error.toStdString();
    json.chop(13);
    json += "{\"name\":\"n\",\"count\":1}]";
    ASSERT_TRUE(list.fromJson(json));
    EXPECT_EQ(list.entries.size(), 200001);
}

// ---- every broker record: converters, registration, optional keys ----

using RecordFactory = std::function<std::unique_ptr<JsonGadget>()>;

template <class T>
RecordFactory factory()
{
    return [] { return std::unique_ptr<JsonGadget>(new T); };
}

const std::vector<RecordFactory> &allRecords()
{
    static const std::vector<RecordFactory> records = {
        factory<KestravonRestApi_2_0_0_discover_version>(), factory<KestravonRestApi_2_0_0_discover_module>(),
        factory<KestravonRestApi_2_0_0_discover_server>(), factory<KestravonRestApi_2_0_0_discover_api>(),
        factory<KSTVAPI_discover_info_response>(), factory<KestravonRestApi_2_0_0_client_info>(),
        factory<KestravonRestApi_2_0_0_client>(), factory<KestravonRestApi_4_1_0_authMeta>(),
        factory<KestravonRestApi_3_3_auth>(), factory<KestravonRestApi_3_3_kestravon_auth_list_response>(),
        factory<KestravonRestApi_2_0_0_auth>(), factory<KestravonRestApi_2_0_0_kestravon_auth_list_response>(),
        factory<KestravonRestApi_4_3_1_auth_settings>(), factory<KestravonRestApi_2_0_0_auth_login_request>(),
        factory<KestravonRestApi_2_0_0_auth_login_response>(), factory<KSTVAPI_login_response_need_2fa>(),
        factory<KSTVAPI_login_2fa_request>(), factory<KestravonRestApi_4_1_0_WebAuth>(),
        factory<KestravonRestApi_5_1_0_pkinit_login>(), factory<KestravonRestApi_5_1_0_pkinit_login_response>(),
        factory<KestravonRestApi_5_1_0_pkinit_finalize>(), factory<KestravonRestApi_5_1_0_pkinit_finalize_response>(),
        factory<KestravonRestApi_2_0_0_error_response>(), factory<KestravonRestApi_4_0_0_error>(),
        factory<KSTVAPI_enable_async_request>(), factory<KSTVAPI_enable_async_response>(),
        factory<KestravonRestApi_2_0_0_ticket_scrambler>(), factory<KestravonRestApi_2_0_0_kestravon_enable_response>(),
        factory<KestravonRestApi_2_0_0_client_ticket_scrabmler>(), factory<KSTVAPI_machine_state_request>(),
        factory<KSTVAPI_machine_state_response>(), factory<KSTVAPI_reconnect_request>(),
        factory<KSTVAPI_reconnect_response>(), factory<KestravonRestApi_4_3_0_policies>(),
        factory<KestravonRestApi_4_3_0_agent>(), factory<KestravonRestApi_5_0_0_ssa>(),
        factory<KestravonRestApi_4_3_0_agent_SSO>(), factory<KestravonRestApi_5_0_0_agent_SSA>(),
        factory<SSA_cookie>(), factory<SSA_detail>(), factory<KestravonRestApi_2_0_0_transport>(),
        factory<KestravonRestApi_2_0_0_group>(), factory<KestravonRestApi_2_0_0_workplace>(),
        factory<KestravonRestApi_2_0_0_connection_response>(), factory<KestravonRestApi_4_3_serviceList_response>(),
        factory<KestravonRestApi_orva_channel>(), factory<KestravonRestApi_4_0_0_transportParams>(),
        factory<KestravonRestApi_6_1_0_user>(), factory<KestravonRestApi_6_1_0_transport_data>(),
        factory<KestravonRestApi_6_1_0_connectionInfoBase>(), factory<KestravonRestApi_4_0_0_connectionInfo>(),
        factory<KestravonRestApi_4_1_0_preconnectionInfo>(), factory<KestravonRestApi_6_1_0_component_info>(),
        factory<KestravonRestApi_component_info_response>(),
    };
    return records;
}

bool isConverter(const QMetaMethod &m, int returnType, int argumentType)
{
    return m.isValid() && m.methodType() == QMetaMethod::Method && m.returnType() == returnType
        && m.parameterCount() == 1 && m.parameterType(0) == argumentType;
}

TEST(BrokerRecords, EveryRecordPropertyHasItsConverters)
{
    EXPECT_EQ(allRecords().size(), 54u);
    for (const RecordFactory &make : allRecords()) {
        const std::unique_ptr<JsonGadget> record = make();
        const QMetaObject *mo = record->metaObject();
        SCOPED_TRACE(mo->className());
        ASSERT_NE(mo, &JsonGadget::staticMetaObject);
        EXPECT_GT(mo->propertyCount(), 0);
        for (int i = 0; i < mo->propertyCount(); ++i) {
            const QMetaProperty p = mo->property(i);
            SCOPED_TRACE(p.name());
            EXPECT_TRUE(p.isReadable() && p.isWritable() && p.isStored());
            const QString type = QString::fromLatin1(p.typeName());
            if (type == QLatin1String("QString") || type == QLatin1String("int") || type == QLatin1String("bool"))
                continue;
            // Every other property type is a registered record or list of records.
            EXPECT_NE(QMetaType::type(p.typeName()), 0) << "not registered: " << p.typeName();
            QString element = type;
            const bool list = type.startsWith(QLatin1String("QList<"));
            if (list) {
                element = type.mid(6, type.size() - 7);
                EXPECT_TRUE(isConverter(JsonGadget::findMethod(mo, QStringLiteral("fromJsonValue_QList__") + element),
                                        QMetaType::QVariant, QMetaType::QJsonValue));
                EXPECT_TRUE(QVariant(QMetaType::type(p.typeName()), nullptr).canConvert<QVariantList>());
            }
            EXPECT_NE(QMetaType::type(element.toLatin1()), 0) << "not registered: " << element.toStdString();
            EXPECT_TRUE(isConverter(JsonGadget::findMethod(mo, QStringLiteral("fromJsonValue_") + element),
                                    QMetaType::QVariant, QMetaType::QJsonValue));
            EXPECT_TRUE(isConverter(JsonGadget::findMethod(mo, QStringLiteral("toJsonValue_") + element),
                                    QMetaType::QJsonValue, QMetaType::QVariant));
        }
    }
}

TEST(BrokerRecords, OptionalAndArrayKeysNameProperties)
{
    for (const RecordFactory &make : allRecords()) {
        const std::unique_ptr<JsonGadget> record = make();
        const QMetaObject *mo = record->metaObject();
        SCOPED_TRACE(mo->className());
        for (const QString &key : record->optionalKeys())
            EXPECT_GE(mo->indexOfProperty(key.toLatin1()), 0) << "no property " << key.toStdString();
        if (!record->arrayProperty().isEmpty()) {
            EXPECT_GE(mo->indexOfProperty(record->arrayProperty().toLatin1()), 0);
        }
    }
}

TEST(BrokerRecords, DefaultRecordsRoundTrip)
{
    for (const RecordFactory &make : allRecords()) {
        const std::unique_ptr<JsonGadget> record = make();
        SCOPED_TRACE(record->metaObject()->className());
        const std::unique_ptr<JsonGadget> back = make();
        QString error;
        EXPECT_TRUE(back->fromJson(record->toJson(), &error)) << error.toStdString();
        EXPECT_TRUE(*back == *record);
        // And nothing crashes on the wrong top-level kind or garbage.
        EXPECT_FALSE(back->fromJson(record->arrayProperty().isEmpty() ? QByteArray("[]") : QByteArray("{}")));
        EXPECT_FALSE(back->fromJson("\x00\x01", &error));
    }
}

} // namespace

#include "jsongadget_test.moc"
