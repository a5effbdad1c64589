#include "kstvbus.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QUuid>

#include <vector>

#include <liblog/log.h>

namespace kstv_bus {

QString id;

namespace name {
QString ME;
}

namespace topic {

QString to(const QString &name, const QString &uuid)
{
    if (uuid.isEmpty())
        return QString::fromLatin1(to_all).arg(kstv_bus::id, name);
    return QString::fromLatin1(to_id).arg(kstv_bus::id, name, uuid);
}

QString from(const QString &name, const QString &uuid)
{
    if (uuid.isEmpty())
        return QString::fromLatin1(from_all).arg(kstv_bus::id, name);
    return QString::fromLatin1(from_id).arg(kstv_bus::id, name, uuid);
}

} // namespace topic

QString newId()
{
    return QUuid::createUuid().toString();
}

QString envelope(const QString &fromId, const QString &rpc, const QVariantMap &data,
                 const QString &idReq)
{
    QVariantMap map;
    map.insert(QLatin1String(json::id), newId());
    if (!idReq.isEmpty())
        map.insert(QLatin1String(json::id_req), idReq);
    map.insert(QLatin1String(json::from_name), name::ME);
    map.insert(QLatin1String(json::from_id), fromId);
    map.insert(QLatin1String(json::ret_topic), topic::to(name::ME, fromId));
    map.insert(QLatin1String(json::rpc), rpc);
    map.insert(QLatin1String(json::data), data);
    return QString::fromUtf8(QJsonDocument::fromVariant(map).toJson(QJsonDocument::Compact));
}

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads the JSON string that starts at text[i] (the opening quote) and
// returns its value; i ends behind the closing quote. Escapes that are not
// valid are kept as they are: the parser rejects such a body anyway.
QString readString(const QByteArray &text, int &i)
{
    QString value;
    int run = ++i;
    auto flush = [&](int end) {
        if (end > run)
            value += QString::fromUtf8(text.constData() + run, end - run);
    };
    while (i < text.size()) {
        char c = text.at(i);
        if (c == '"') {
            flush(i);
            ++i;
            return value;
        }
        if (c != '\\' || i + 1 >= text.size()) {
            ++i;
            continue;
        }
        flush(i);
        char e = text.at(i + 1);
        int skip = 2;
        switch (e) {
        case 'b': value += QChar(0x08); break;
        case 'f': value += QChar(0x0c); break;
        case 'n': value += QChar(0x0a); break;
        case 'r': value += QChar(0x0d); break;
        case 't': value += QChar(0x09); break;
        case 'u': {
            int code = i + 5 < text.size() ? 0 : -1;
            for (int k = 0; k < 4 && code >= 0; ++k) {
                int h = hexDigit(text.at(i + 2 + k));
                code = h < 0 ? -1 : code * 16 + h;
            }
            if (code >= 0) {
                value += QChar(ushort(code));
                skip = 6;
            } else {
                value += QLatin1String("\\u");
            }
            break;
        }
        default: value += QLatin1Char(e); break;
        }
        i += skip;
        run = i;
    }
    flush(i);
    return value;
}

} // namespace

bool hasDuplicateMembers(const QByteArray &json)
{
    struct Level {
        bool object;
        bool expectKey;
        QSet<QString> keys;
    };
    std::vector<Level> stack;
    int i = 0;
    while (i < json.size()) {
        char c = json.at(i);
        if (c == '"') {
            QString s = readString(json, i);
            if (!stack.empty() && stack.back().object && stack.back().expectKey) {
                Level &top = stack.back();
                if (top.keys.contains(s))
                    return true;
                top.keys.insert(s);
                top.expectKey = false;
            }
            continue;
        }
        if (c == '{')
            stack.push_back({true, true, {}});
        else if (c == '[')
            stack.push_back({false, false, {}});
        else if ((c == '}' || c == ']') && !stack.empty())
            stack.pop_back();
        else if (c == ',' && !stack.empty() && stack.back().object)
            stack.back().expectKey = true;
        ++i;
    }
    return false;
}

bool decode(const QStringList &frames, Message *out)
{
    if (frames.size() != 2)
        return false;
    const QByteArray body = frames.at(1).toUtf8();
    // Qt's parser keeps only the last of repeated member names and leaks the
    // earlier values; the bus's JSON writer never repeats a name, so such a
    // body comes from a faulty or hostile peer.
    if (hasDuplicateMembers(body)) {
        KSTV_LOG(LOG_WARNING, "Bus message dropped: repeated member names in its body\n");
        return false;
    }
    QJsonDocument doc = QJsonDocument::fromJson(body);
    if (doc.isNull())
        return false;
    Message m;
    m.fields = doc.object().toVariantMap();
    m.data = m.fields.value(QLatin1String(json::data)).toMap();
    m.rpc = m.fields.value(QLatin1String(json::rpc)).toString();
    if (out)
        *out = m;
    return true;
}

} // namespace kstv_bus
