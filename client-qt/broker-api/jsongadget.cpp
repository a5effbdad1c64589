#include "broker-api/jsongadget.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QMetaProperty>
#include <QRegularExpression>
#include <QSequentialIterable>

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_map>

#include <QHash>
#include <QVector>

namespace {

// Key path and first failure of the fill that fromJson(json, errorText) runs.
// Only that call turns tracing on, so ordinary fills pay one branch per key.
struct FillTrace
{
    bool active = false;
    QStringList path;
    QString error;
};

thread_local FillTrace t_trace;

QString kindOf(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Bool: return QStringLiteral("a boolean");
    case QJsonValue::Double: return QStringLiteral("a number");
    case QJsonValue::String: return QStringLiteral("a string");
    case QJsonValue::Array: return QStringLiteral("an array");
    case QJsonValue::Object: return QStringLiteral("an object");
    case QJsonValue::Undefined: break;
    }
    return QStringLiteral("an undefined value");
}

QString currentPath(const char *key = nullptr)
{
    QString text;
    QStringList segments = t_trace.path;
    if (key)
        segments.append(QString::fromLatin1(key));
    for (const QString &segment : qAsConst(segments)) {
        if (!text.isEmpty() && !segment.startsWith(QLatin1Char('[')))
            text += QLatin1Char('.');
        text += segment;
    }
    return text;
}

void noteAt(const QString &reason, const char *key = nullptr)
{
    if (!t_trace.active || !t_trace.error.isEmpty())
        return;
    const QString path = currentPath(key);
    t_trace.error = path.isEmpty() ? reason : QStringLiteral("%1 (at \"%2\")").arg(reason, path);
}

class PropertyScope
{
public:
    explicit PropertyScope(const char *name) : m_on(t_trace.active)
    {
        if (m_on)
            t_trace.path.append(QString::fromLatin1(name));
    }
    ~PropertyScope()
    {
        if (m_on)
            t_trace.path.removeLast();
    }
    PropertyScope(const PropertyScope &) = delete;
    PropertyScope &operator=(const PropertyScope &) = delete;

private:
    bool m_on;
};

// Qt converts a JSON number into an int property by rounding through a 64-bit
// integer, which gives garbage outside the int range; such a number is refused.
bool fitsProperty(bool intProperty, const QJsonValue &value)
{
    if (!intProperty || !value.isDouble())
        return true;
    const double number = value.toDouble();
    return number >= double(std::numeric_limits<int>::min()) - 0.5
        && number < double(std::numeric_limits<int>::max()) + 0.5;
}

// What every fill and write needs of a record's meta-object, gathered once
// per meta-object and thread: property names and type names as QStrings, and
// the converters found by name. Converter lookups walk the methods and build
// names, which would otherwise repeat for every element of a long list.
struct PropertyFacts
{
    QMetaProperty property;
    QString name;
    QString typeName;
    bool readableStored = false;
    bool writableStored = false;
    bool isInt = false;
};

struct RecordFacts
{
    QVector<PropertyFacts> properties;
    QHash<QString, int> fromConverters; // property type name -> method index, -1: none
    QHash<int, int> toConverters;       // value type id -> method index, -1: none
};

thread_local std::unordered_map<const QMetaObject *, std::unique_ptr<RecordFacts>> t_facts;

RecordFacts &factsOf(const QMetaObject *mo)
{
    std::unique_ptr<RecordFacts> &facts = t_facts[mo];
    if (!facts) {
        facts.reset(new RecordFacts);
        facts->properties.reserve(mo->propertyCount());
        for (int i = 0; i < mo->propertyCount(); ++i) {
            PropertyFacts p;
            p.property = mo->property(i);
            p.name = QString::fromLatin1(p.property.name());
            p.typeName = QString::fromLatin1(p.property.typeName());
            p.readableStored = p.property.isReadable() && p.property.isStored();
            p.writableStored = p.property.isWritable() && p.property.isStored();
            p.isInt = p.property.userType() == QMetaType::Int;
            facts->properties.append(p);
        }
    }
    return *facts;
}

} // namespace

JsonGadget::~JsonGadget() = default;

QStringList JsonGadget::optionalKeys() const
{
    return QStringList();
}

QString JsonGadget::arrayProperty() const
{
    return QString();
}

const QMetaObject *JsonGadget::metaObject() const
{
    return &staticMetaObject;
}

bool JsonGadget::operator==(const JsonGadget &other) const
{
    const QMetaObject *mo = metaObject();
    // Reading this record's properties out of a record of another class would
    // read foreign memory.
    if (other.metaObject() != mo)
        return false;
    for (int i = 0; i < mo->propertyCount(); ++i) {
        const QMetaProperty property = mo->property(i);
        if (!property.isReadable())
            continue;
        if (property.readOnGadget(other.gadget()) != property.readOnGadget(gadget()))
            return false;
    }
    return true;
}

QJsonObject JsonGadget::toJsonObject() const
{
    QJsonObject object;
    for (const PropertyFacts &p : factsOf(metaObject()).properties) {
        if (!p.readableStored)
            continue;
        const QVariant value = p.property.readOnGadget(gadget());
        if (!value.isValid())
            continue;
        object.insert(p.name, valueToJson(this, value));
    }
    return object;
}

bool JsonGadget::fromJsonValue(const QJsonValue &value)
{
    const QMetaObject *mo = metaObject();
    void *self = gadget();
    const QString array = arrayProperty();

    if (!array.isEmpty()) {
        if (!value.isArray()) {
            noteAt(QStringLiteral("expected a JSON array, found %1").arg(kindOf(value)));
            return false;
        }
        for (const PropertyFacts &p : factsOf(mo).properties) {
            if (!p.writableStored || p.name != array)
                continue;
            const QMetaProperty &property = p.property;
            PropertyScope scope(property.name());
            const QVariant converted = valueFromJson(this, value, p.typeName);
            if (!converted.isValid()) {
                noteAt(QStringLiteral("the array does not convert to %1").arg(p.typeName));
                return false;
            }
            if (!property.writeOnGadget(self, converted)) {
                noteAt(QStringLiteral("the array does not fit the property \"%1\"").arg(array));
                return false;
            }
            return true;
        }
        if (optionalKeys().contains(array))
            return true;
        noteAt(QStringLiteral("the record has no property \"%1\" for its array").arg(array));
        return false;
    }

    if (!value.isObject()) {
        noteAt(QStringLiteral("expected a JSON object, found %1").arg(kindOf(value)));
        return false;
    }
    if (mo->propertyCount() == 0)
        return true;

    const QJsonObject object = value.toObject();
    QStringList optional;
    bool optionalRead = false;
    for (const PropertyFacts &p : factsOf(mo).properties) {
        if (!p.writableStored)
            continue;
        const QMetaProperty &property = p.property;
        const QString &name = p.name;
        const auto it = object.constFind(name);
        if (it == object.constEnd()) {
            if (!optionalRead) {
                optional = optionalKeys();
                optionalRead = true;
            }
            if (optional.contains(name))
                continue;
            if (t_trace.active && t_trace.error.isEmpty())
                t_trace.error = QStringLiteral("missing required key \"%1\"").arg(currentPath(property.name()));
            return false;
        }
        PropertyScope scope(property.name());
        const QJsonValue json = it.value();
        if (!fitsProperty(p.isInt, json)) {
            noteAt(QStringLiteral("the number %1 is out of range for int").arg(json.toDouble()));
            return false;
        }
        const QVariant converted = valueFromJson(this, json, p.typeName);
        if (!converted.isValid()) {
            noteAt(QStringLiteral("%1 does not convert to %2").arg(kindOf(json), p.typeName));
            return false;
        }
        if (!property.writeOnGadget(self, converted)) {
            noteAt(QStringLiteral("%1 does not convert to %2").arg(kindOf(json), p.typeName));
            return false;
        }
    }
    return true;
}

QByteArray JsonGadget::toJson(bool indented) const
{
    const QJsonObject object = toJsonObject();
    const QString array = arrayProperty();
    QJsonDocument document;
    if (!array.isEmpty())
        document = QJsonDocument(object.value(array).toArray());
    else
        document = QJsonDocument(object);
    return document.toJson(indented ? QJsonDocument::Indented : QJsonDocument::Compact);
}

bool JsonGadget::fromJson(const QByteArray &json)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (document.isNull()) {
        if (t_trace.active && t_trace.error.isEmpty()) {
            t_trace.error = json.isEmpty()
                ? QStringLiteral("empty text is no JSON document")
                : QStringLiteral("not a JSON document: %1 at offset %2")
                      .arg(parseError.errorString()).arg(parseError.offset);
        }
        return false;
    }
    if (!arrayProperty().isEmpty()) {
        if (!document.isArray()) {
            noteAt(QStringLiteral("expected a top-level JSON array, found an object"));
            return false;
        }
        return fromJsonValue(document.array());
    }
    if (!document.isObject()) {
        noteAt(QStringLiteral("expected a top-level JSON object, found an array"));
        return false;
    }
    return fromJsonValue(document.object());
}

bool JsonGadget::fromJson(const QByteArray &json, QString *errorText)
{
    if (!errorText)
        return fromJson(json);
    // A fill never re-enters fromJson, but keep an outer trace intact anyway.
    const FillTrace saved = t_trace;
    t_trace = FillTrace();
    t_trace.active = true;
    const bool ok = fromJson(json);
    const QString error = t_trace.error;
    t_trace = saved;
    if (ok)
        errorText->clear();
    else
        *errorText = error.isEmpty() ? QStringLiteral("the record cannot be filled") : error;
    return ok;
}

bool JsonGadget::fromJsonString(const QString &json)
{
    return fromJson(json.toUtf8());
}

namespace {

// The password of the user information and every query value of @p url
// replaced by @p mask; a JSON escape other than "\/" masks it whole.
QString maskUrlSecrets(QString url, const QString &mask)
{
    url.replace(QLatin1String("\\/"), QLatin1String("/"));
    if (url.contains(QLatin1Char('\\')))
        return mask;
    const int scheme = url.indexOf(QLatin1String("://"));
    if (scheme >= 0) {
        const int from = scheme + 3;
        int end = from;
        while (end < url.size() && url.at(end) != QLatin1Char('/') && url.at(end) != QLatin1Char('?')
               && url.at(end) != QLatin1Char('#'))
            ++end;
        const int at = url.lastIndexOf(QLatin1Char('@'), end - 1);
        if (at >= from) {
            const int colon = url.indexOf(QLatin1Char(':'), from);
            if (colon >= 0 && colon < at)
                url.replace(colon + 1, at - colon - 1, mask);
        }
    }
    const int hash = url.indexOf(QLatin1Char('#'));
    const int query = url.indexOf(QLatin1Char('?'));
    if (query < 0 || (hash >= 0 && hash < query))
        return url;
    const int queryEnd = hash < 0 ? url.size() : hash;
    QStringList parts = url.mid(query + 1, queryEnd - query - 1).split(QLatin1Char('&'));
    for (QString &part : parts) {
        const int eq = part.indexOf(QLatin1Char('='));
        if (eq >= 0)
            part = part.left(eq + 1) + mask;
    }
    return url.left(query + 1) + parts.join(QLatin1Char('&')) + url.mid(queryEnd);
}

} // namespace

namespace {

bool isJsonSpace(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\r') || c == QLatin1Char('\n');
}

// Where the JSON string that starts after the quote at @p from ends: the
// index of its closing quote (a backslash takes the next character with it),
// -1 when the text ends first or, with @p limit not negative, when the
// string is longer than @p limit characters.
int closingQuote(const QString &text, int from, int limit = -1)
{
    const int n = text.size();
    int i = from + 1;
    while (i < n && text.at(i) != QLatin1Char('"')) {
        if (limit >= 0 && i - from - 1 >= limit)
            return -1;
        i += text.at(i) == QLatin1Char('\\') && i + 1 < n ? 2 : 1;
    }
    return i < n ? i : -1;
}

// The contents of a JSON string as a JSON parser reads them ("pass\u0077ord"
// is "password"); false for an escape JSON does not have.
bool decodeJsonString(const QStringRef &raw, QString *out)
{
    out->clear();
    out->reserve(raw.size());
    for (int i = 0; i < raw.size(); ++i) {
        const QChar c = raw.at(i);
        if (c != QLatin1Char('\\')) {
            out->append(c);
            continue;
        }
        if (++i >= raw.size())
            return false;
        switch (raw.at(i).unicode()) {
        case '"': out->append(QLatin1Char('"')); break;
        case '\\': out->append(QLatin1Char('\\')); break;
        case '/': out->append(QLatin1Char('/')); break;
        case 'b': out->append(QLatin1Char('\b')); break;
        case 'f': out->append(QLatin1Char('\f')); break;
        case 'n': out->append(QLatin1Char('\n')); break;
        case 'r': out->append(QLatin1Char('\r')); break;
        case 't': out->append(QLatin1Char('\t')); break;
        case 'u': {
            if (i + 4 >= raw.size())
                return false;
            ushort unit = 0;
            for (int d = 1; d <= 4; ++d) {
                const ushort h = raw.at(i + d).unicode();
                const int digit = h >= '0' && h <= '9'   ? h - '0'
                                  : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                  : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                         : -1;
                if (digit < 0)
                    return false;
                unit = ushort(unit << 4 | digit);
            }
            out->append(QChar(unit));
            i += 4;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

// Where a value that is neither a string, an object nor an array ends: at
// JSON white space, at a character of JSON's structure or at a quote. JSON
// has numbers, true, false and null there; a text that is not JSON may have
// any word.
int scalarEnd(const QString &text, int from)
{
    const auto ends = [](QChar c) {
        switch (c.unicode()) {
        case ',': case ':': case '{': case '}': case '[': case ']': case '"':
            return true;
        default:
            return isJsonSpace(c);
        }
    };
    const int n = text.size();
    int i = from;
    while (i < n && !ends(text.at(i)))
        ++i;
    return i;
}

// A copy of @p text in which every non-empty JSON string value of one of
// @p keys is replaced by what @p replace makes of it, and every other scalar
// value (a number, true, false: a broker may send a secret as a number,
// which the client reads as text all the same) by @p scalarMask as a JSON
// string, so that a JSON text stays JSON. null holds nothing and stays; an
// object or array is no value of the key's own (its members are searched
// like the rest of the text).
//
// A key is read as a JSON parser reads it: "pass\u0077ord" is the key
// password. The scan does not need the text to be JSON: a log line holds a
// body among other text, and a body that is not JSON may still read as keys
// and values. It tries every quote as the start of a key; only a string of
// the length the longest key can have when each of its characters is written
// as an escape is decoded, so that the scan stays linear in the length of
// the text. Any JSON white space (space, tab, CR, LF, any amount) may stand
// on either side of the colon: a pretty-printed reply breaks lines there. A
// string value runs to the first quote that a backslash does not take; an
// unterminated string is no value, and an empty one is left as it is.
//
// The search goes on from the value's opening quote, not from its end: in a
// text that is not JSON a value may itself read as a key whose own value
// follows ("proxy" : "proxy" : "wss://..."). Such a key's value still starts
// after the end of the value it overlaps, so the values never overlap.
template <class Replace>
QString replaceJsonValues(const QString &text, const QStringList &keys, Replace replace, const QString &scalarMask)
{
    if (keys.isEmpty() || text.isEmpty())
        return text;
    int longest = 0;
    for (const QString &key : keys)
        longest = std::max(longest, int(key.size()));
    const int rawLimit = 6 * longest;   // "\uXXXX" for every character
    const int n = text.size();
    QString result;
    QString key;
    int last = 0;
    for (int at = text.indexOf(QLatin1Char('"')); at >= 0 && at < n;) {
        int next = at + 1;
        const int keyEnd = closingQuote(text, at, rawLimit);
        if (keyEnd > 0 && decodeJsonString(text.midRef(at + 1, keyEnd - at - 1), &key) && keys.contains(key)) {
            int i = keyEnd + 1;
            while (i < n && isJsonSpace(text.at(i)))
                ++i;
            if (i < n && text.at(i) == QLatin1Char(':')) {
                ++i;
                while (i < n && isJsonSpace(text.at(i)))
                    ++i;
                const bool isString = i < n && text.at(i) == QLatin1Char('"');
                const int valueEnd = isString ? closingQuote(text, i) : -1;
                const int wordEnd = isString ? i : scalarEnd(text, i);
                if (valueEnd > i + 1) {
                    if (result.isEmpty())
                        result.reserve(text.size());
                    result += text.midRef(last, i + 1 - last);
                    result += replace(text.mid(i + 1, valueEnd - i - 1));
                    last = valueEnd;
                    next = i;
                } else if (wordEnd > i && text.midRef(i, wordEnd - i) != QLatin1String("null")) {
                    if (result.isEmpty())
                        result.reserve(text.size());
                    result += text.midRef(last, i - last);
                    result += QLatin1Char('"') + scalarMask + QLatin1Char('"');
                    last = wordEnd;
                    next = wordEnd;
                }
            }
        }
        at = text.indexOf(QLatin1Char('"'), next);
    }
    if (last == 0)
        return text;
    result += text.midRef(last);
    return result;
}

} // namespace

QString JsonGadget::maskJsonUrlSecrets(const QString &text, const QStringList &keys, const QString &mask)
{
    return replaceJsonValues(text, keys, [&mask](const QString &url) { return maskUrlSecrets(url, mask); }, mask);
}

QString JsonGadget::maskJsonValues(const QString &text, const QStringList &keys, const QString &mask)
{
    return replaceJsonValues(text, keys, [&mask](const QString &) { return mask; }, mask);
}

QJsonValue JsonGadget::valueToJson(const JsonGadget *holder, const QVariant &value)
{
    QJsonValue result;
    if (value.userType() >= QMetaType::User && value.canConvert<QVariantList>()) {
        QJsonArray array;
        const QSequentialIterable iterable = value.value<QSequentialIterable>();
        for (const QVariant &element : iterable)
            array.append(valueToJson(holder, element));
        result = array;
    }
    if (result.isNull() && holder) {
        const QMetaObject *mo = holder->metaObject();
        RecordFacts &facts = factsOf(mo);
        auto found = facts.toConverters.constFind(value.userType());
        if (found == facts.toConverters.constEnd()) {
            const QMetaMethod method =
                findMethod(mo, QStringLiteral("toJsonValue_%1").arg(QLatin1String(value.typeName())));
            found = facts.toConverters.insert(value.userType(), method.isValid() ? method.methodIndex() : -1);
        }
        if (*found >= 0) {
            QJsonValue converted;
            if (mo->method(*found).invokeOnGadget(const_cast<void *>(holder->gadget()),
                                                  Q_RETURN_ARG(QJsonValue, converted), Q_ARG(QVariant, value)))
                result = converted;
        }
    }
    if (result.isNull())
        result = QJsonValue::fromVariant(value);
    return result;
}

QVariant JsonGadget::valueFromJson(const JsonGadget *holder, const QJsonValue &value, const QString &typeName)
{
    if (holder) {
        const QMetaObject *mo = holder->metaObject();
        RecordFacts &facts = factsOf(mo);
        auto found = facts.fromConverters.constFind(typeName);
        if (found == facts.fromConverters.constEnd()) {
            QString name = typeName;
            name.remove(QLatin1Char(' '));
            name.remove(QLatin1Char('>'));
            name.replace(QLatin1Char('<'), QLatin1String("__"));
            const QMetaMethod method = findMethod(mo, QStringLiteral("fromJsonValue_%1").arg(name));
            found = facts.fromConverters.insert(typeName, method.isValid() ? method.methodIndex() : -1);
        }
        if (*found >= 0) {
            QVariant converted;
            if (mo->method(*found).invokeOnGadget(const_cast<void *>(holder->gadget()),
                                                  Q_RETURN_ARG(QVariant, converted), Q_ARG(QJsonValue, value)))
                return converted;
        }
    }
    return value.toVariant();
}

QMetaMethod JsonGadget::findMethod(const QMetaObject *metaObject, const QString &name)
{
    if (!metaObject)
        return QMetaMethod();
    const QByteArray wanted = name.toLatin1();
    for (int i = 0; i < metaObject->methodCount(); ++i) {
        const QMetaMethod method = metaObject->method(i);
        if (method.name() == wanted)
            return method;
    }
    return QMetaMethod();
}

void JsonGadget::noteNotArray(const QJsonValue &value)
{
    noteAt(QStringLiteral("expected a JSON array, found %1").arg(kindOf(value)));
}

void JsonGadget::enterIndex(int index)
{
    if (t_trace.active)
        t_trace.path.append(QStringLiteral("[%1]").arg(index));
}

void JsonGadget::leaveIndex()
{
    if (t_trace.active && !t_trace.path.isEmpty())
        t_trace.path.removeLast();
}
