// JSON messages of the printer port: the parse checks with their codes and
// texts, the encoding, and the creators.
#include "printprotocoljsonmsg.h"

#include <QJsonDocument>
#include <gtest/gtest.h>

namespace {

struct Parsed {
    int code = 0;
    QString text;
    int method = -2;
    int type = -2;
};

Parsed parseB64(QByteArray b64)
{
    Parsed r;
    try {
        PrintProtocolJsonMsg msg = PrintProtocolJsonMsg::fromRawData(b64.data(), (unsigned long long)b64.size());
        r.method = msg.getMethod();
        r.type = msg.getType();
        r.text = msg.getErrorText();
    } catch (const PrintProtocolJsonMsg::PrintProtocolJsonMsgException &e) {
        r.code = e.code();
        r.text = QString::fromUtf8(e.what());
    }
    return r;
}

Parsed parseText(const QByteArray &json) { return parseB64(json.toBase64()); }

} // namespace

TEST(PrintJsonMsg, ParseTable)
{
    struct Case {
        const char *what;
        QByteArray json;
        int code;
        int method;
        int type;
    } cases[] = {
        {"discovery request", R"({"method":"discovery","type":"request","context":"cups"})", 0, 1, 1},
        {"sendfile response", R"({"method":"sendfile","type":"response","context":"cups","data":{}})", 0, 2, 2},
        {"message info", R"({"method":"message","type":"info","context":"cups"})", 0, 3, 5},
        {"message error", R"({"method":"message","type":"error","context":"cups"})", 0, 3, 4},
        {"notification", R"({"method":"sendfile","type":"notification","context":"x"})", 0, 2, 3},
        {"other case method", R"({"method":"Discovery","type":"request","context":"cups"})", 0, -1, 1},
        {"unknown type text", R"({"method":"discovery","type":"ask","context":"cups"})", 0, 1, -1},
        {"context other", R"({"method":"discovery","type":"request","context":"other"})", 0, 1, 1},
        {"context number", R"({"method":"discovery","type":"request","context":7})", 0, 1, 1},
        {"empty object", "{}", 4, -2, -2},
        {"empty array", "[]", 5, -2, -2},
        {"array", "[1,2]", 5, -2, -2},
        {"no method", R"({"type":"request","context":"cups"})", 6, -2, -2},
        {"empty method", R"({"method":"","type":"request","context":"cups"})", 7, -2, -2},
        {"number method", R"({"method":5,"type":"request","context":"cups"})", 7, -2, -2},
        {"no type", R"({"method":"discovery","context":"cups"})", 10, -2, -2},
        {"empty type", R"({"method":"discovery","type":"","context":"cups"})", 11, -2, -2},
        {"number type", R"({"method":"discovery","type":3,"context":"cups"})", 11, -2, -2},
        {"no context", R"({"method":"discovery","type":"request"})", 8, -2, -2},
    };
    for (const Case &c : cases) {
        const Parsed p = parseText(c.json);
        EXPECT_EQ(p.code, c.code) << c.what;
        EXPECT_EQ(p.text, PrintProtocolJsonMsg::errorStr.value(c.code)) << c.what;
        if (c.code == 0) {
            EXPECT_EQ(p.method, c.method) << c.what;
            EXPECT_EQ(p.type, c.type) << c.what;
        }
    }
}

TEST(PrintJsonMsg, NotJsonCarriesTheParserDescription)
{
    const QString prefix = PrintProtocolJsonMsg::errorStr.value(2) + QStringLiteral(" (");
    for (const QByteArray &bad : {QByteArray(), QByteArray("5"), QByteArray("hello"), QByteArray("{\"a\":"),
                                  QByteArray("\xff\xfe{}")}) {
        const Parsed p = parseText(bad);
        EXPECT_EQ(p.code, 2) << bad.constData();
        EXPECT_TRUE(p.text.startsWith(prefix)) << p.text.toStdString();
        EXPECT_TRUE(p.text.endsWith(QLatin1Char(')'))) << p.text.toStdString();
        EXPECT_GT(p.text.size(), prefix.size() + 1);
    }
}

TEST(PrintJsonMsg, LenientBase64)
{
    QByteArray b64 = QByteArray(R"({"method":"discovery","type":"request","context":"cups"})").toBase64();
    QByteArray noisy;
    for (int i = 0; i < b64.size(); ++i) {
        noisy.append(b64[i]);
        if (i % 7 == 3)
            noisy.append(i % 2 ? " " : "\n=");
    }
    const Parsed p = parseB64(noisy);
    EXPECT_EQ(p.code, 0) << p.text.toStdString();
    EXPECT_EQ(p.method, PrintProtocolJsonMsg::Discovery);
}

TEST(PrintJsonMsg, EncodingAndCreators)
{
    PrintProtocolJsonMsgCreator discovery(PrintProtocolJsonMsg::Discovery, PrintProtocolJsonMsg::Request);
    EXPECT_EQ(discovery.getMethod(), PrintProtocolJsonMsg::UnknownMethod);
    EXPECT_EQ(discovery.getType(), PrintProtocolJsonMsg::UnknownType);
    QByteArray raw = PrintProtocolJsonMsg::toRawData(discovery.getJsonMessage());
    EXPECT_EQ(QByteArray::fromBase64(raw), QByteArray(R"({"context":"cups","method":"discovery","type":"request"})"));
    EXPECT_EQ(raw.indexOf('\n'), -1);
    const Parsed back = parseB64(raw);
    EXPECT_EQ(back.method, 1);
    EXPECT_EQ(back.type, 1);

    PrintProtocolJsonErrorMsgCreator error(400, QStringLiteral("x"), PrintProtocolJsonMsg::Error);
    EXPECT_EQ(QByteArray::fromBase64(PrintProtocolJsonMsg::toRawData(error.getJsonMessage())),
              QByteArray(R"({"context":"cups","data":{"code":400,"text":"x"},"method":"message","type":"error"})"));

    PrintProtocolJsonSendFileRequestCreator req(QJsonObject{{QStringLiteral("id"), QStringLiteral("g1")},
                                                            {QStringLiteral("offset"), 0},
                                                            {QStringLiteral("size"), 4096}});
    const QJsonObject r = req.getJsonMessage();
    EXPECT_EQ(r.value(QStringLiteral("method")).toString(), QStringLiteral("sendfile"));
    EXPECT_EQ(r.value(QStringLiteral("type")).toString(), QStringLiteral("request"));
    EXPECT_EQ(r.value(QStringLiteral("data")).toObject().value(QStringLiteral("size")).toInt(), 4096);

    PrintProtocolJsonMsgCreator unnamed(static_cast<PrintProtocolJsonMsg::Method>(0), PrintProtocolJsonMsg::Info);
    EXPECT_EQ(unnamed.getJsonMessage().value(QStringLiteral("method")).toString(), QString());
    EXPECT_TRUE(unnamed.getJsonMessage().value(QStringLiteral("method")).isString());

    // Replacing a member keeps one.
    unnamed.addJsonValue(QStringLiteral("data"), QJsonObject{{QStringLiteral("a"), 1}});
    unnamed.addJsonValue(QStringLiteral("data"), QJsonObject{{QStringLiteral("b"), 2}});
    EXPECT_FALSE(unnamed.getJsonMessage().value(QStringLiteral("data")).toObject().contains(QStringLiteral("a")));

    // Non-ASCII text survives the round trip.
    PrintProtocolJsonErrorMsgCreator named(0, QStringLiteral("Принтер Ü"), PrintProtocolJsonMsg::Info);
    QByteArray bytes = PrintProtocolJsonMsg::toRawData(named.getJsonMessage());
    PrintProtocolJsonMsg parsed(bytes.data(), (unsigned long long)bytes.size());
    EXPECT_EQ(parsed.value(QStringLiteral("data")).toObject().value(QStringLiteral("text")).toString(),
              QStringLiteral("Принтер Ü"));
}

TEST(PrintJsonMsg, Tables)
{
    EXPECT_EQ(PrintProtocolJsonMsg::methodNames.value(-1), QStringLiteral("unknownmethod"));
    EXPECT_EQ(PrintProtocolJsonMsg::typeNames.value(-1), QStringLiteral("unknownmethod"));
    EXPECT_EQ(PrintProtocolJsonMsg::typeNames.value(5), QStringLiteral("info"));
    EXPECT_EQ(PrintProtocolJsonMsg::errorStr.size(), 12);
    EXPECT_EQ(PrintProtocolJsonMsg::errorStr.value(9), QStringLiteral("Message contains context is not supported"));
    EXPECT_FALSE(PrintProtocolJsonMsg::methodNames.contains(0));
    PrintProtocolJsonMsg empty;
    EXPECT_EQ(empty.getErrorText(), QStringLiteral("OK"));
    EXPECT_EQ(empty.getMethod(), -1);
}
