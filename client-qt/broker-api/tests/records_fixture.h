// Table-driven record tests: each fixture file under fixtures/records/ is a
// JSON array of cases
//   {"name": "...", "record": "<class>", "ok": true|false,
//    "body": <any JSON> | "text": "<raw reply text>",
//    "expect": {"<key path>": <JSON value>, ...},   // checked after a good parse
//    "error": "<part of the error text>"}          // checked after a failed one
// A key path is dotted, with [i] for list elements ("result[1].group.id");
// values are compared in the record's own JSON form (toJsonObject()).
#ifndef KSTV_BROKER_API_TESTS_RECORDS_FIXTURE_H
#define KSTV_BROKER_API_TESTS_RECORDS_FIXTURE_H

#include "broker-api/jsongadget.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <gtest/gtest.h>
#include <testkit/testkit.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace records_fixture {

using Factory = std::function<std::unique_ptr<JsonGadget>()>;

template <class T>
std::pair<const std::string, Factory> make(const char *name)
{
    return {name, [] { return std::unique_ptr<JsonGadget>(new T); }};
}

struct Case
{
    std::string name;
    std::string record;
    bool ok = false;
    QByteArray body;
    QJsonObject expect;
    QString error;
};

inline std::vector<Case> load(const std::string &file)
{
    std::vector<Case> cases;
    const std::string path = testkit::sourcePath("client-qt/broker-api/tests/fixtures/records/" + file);
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot open " << path;
        return cases;
    }
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &error);
    if (!doc.isArray()) {
        ADD_FAILURE() << path << ": " << error.errorString().toStdString();
        return cases;
    }
    for (const QJsonValue &v : doc.array()) {
        const QJsonObject o = v.toObject();
        Case c;
        c.name = o.value(QStringLiteral("name")).toString().toStdString();
        c.record = o.value(QStringLiteral("record")).toString().toStdString();
        c.ok = o.value(QStringLiteral("ok")).toBool();
        if (o.contains(QStringLiteral("text"))) {
            c.body = o.value(QStringLiteral("text")).toString().toUtf8();
        } else {
            const QJsonValue body = o.value(QStringLiteral("body"));
            c.body = body.isArray() ? QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact)
                                    : QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
        }
        c.expect = o.value(QStringLiteral("expect")).toObject();
        c.error = o.value(QStringLiteral("error")).toString();
        cases.push_back(c);
    }
    return cases;
}

// The value at a key path of @p root; Undefined when the path leads nowhere.
inline QJsonValue at(const QJsonValue &root, const QString &path)
{
    QJsonValue current = root;
    static const QRegularExpression token(QStringLiteral(R"(([^.\[\]]+)|\[(\d+)\])"));
    auto it = token.globalMatch(path);
    while (it.hasNext()) {
        const auto m = it.next();
        if (!m.captured(1).isEmpty()) {
            if (!current.isObject())
                return QJsonValue(QJsonValue::Undefined);
            const QJsonObject o = current.toObject();
            if (!o.contains(m.captured(1)))
                return QJsonValue(QJsonValue::Undefined);
            current = o.value(m.captured(1));
        } else {
            const int i = m.captured(2).toInt();
            if (!current.isArray() || i >= current.toArray().size())
                return QJsonValue(QJsonValue::Undefined);
            current = current.toArray().at(i);
        }
    }
    return current;
}

inline std::string text(const QJsonValue &v)
{
    if (v.isUndefined())
        return "<undefined>";
    QJsonArray wrap;
    wrap.append(v);
    return QJsonDocument(wrap).toJson(QJsonDocument::Compact).toStdString();
}

// Runs one case against the records that @p factories can build.
inline void run(const Case &c, const std::map<std::string, Factory> &factories)
{
    const auto f = factories.find(c.record);
    ASSERT_NE(f, factories.end()) << "no factory for " << c.record;
    std::unique_ptr<JsonGadget> record = f->second();
    QString error;
    const bool ok = record->fromJson(c.body, &error);
    ASSERT_EQ(ok, c.ok) << c.record << " on " << c.body.toStdString() << ": " << error.toStdString();
    if (!ok) {
        EXPECT_FALSE(error.isEmpty());
        if (!c.error.isEmpty()) {
            EXPECT_TRUE(error.contains(c.error)) << "error text: " << error.toStdString()
                                                  << ", wanted: " << c.error.toStdString();
        }
        // The plain overload agrees.
        EXPECT_FALSE(f->second()->fromJson(c.body));
        return;
    }
    const QJsonObject written = record->toJsonObject();
    for (auto it = c.expect.constBegin(); it != c.expect.constEnd(); ++it) {
        if (it.key().startsWith(QLatin1Char('#'))) { // "#path": number of elements or keys
            const QJsonValue got = at(written, it.key().mid(1));
            const int size = got.isArray() ? got.toArray().size() : got.isObject() ? got.toObject().size() : -1;
            EXPECT_EQ(size, it.value().toInt()) << "size of " << it.key().toStdString();
            continue;
        }
        const QJsonValue got = at(written, it.key());
        EXPECT_EQ(text(got), text(it.value())) << "key path " << it.key().toStdString();
    }
}

inline void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.record << " " << c.body.left(200).toStdString();
}

inline std::string caseName(const ::testing::TestParamInfo<Case> &info)
{
    std::string name = info.param.name;
    for (char &ch : name)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
}

} // namespace records_fixture

#endif
