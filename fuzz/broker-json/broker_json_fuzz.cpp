// Broker reply bodies into records. The first byte picks the record, the rest
// is the body. Besides surviving any input, a record that fills must write
// JSON that fills a fresh record of its kind to an equal value, and after
// masking every non-empty string value of a masked key must read "*****" and
// no number, true or false may stand there (in a body that is JSON, the keys
// and values read as the client's parser reads them).
#include "broker-api/kestravonrestapi_records_auth.h"
#include "broker-api/kestravonrestapi_records_connection.h"
#include "broker-api/kestravonrestapi_records_enable.h"
#include "broker-api/kestravonrestapi_records_policies.h"
#include "broker-api/kestravonrestapi_records_workplaces.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace {

using Factory = std::function<std::unique_ptr<JsonGadget>()>;

template <class T>
Factory make()
{
    return [] { return std::unique_ptr<JsonGadget>(new T); };
}

const std::vector<Factory> &factories()
{
    static const std::vector<Factory> list = {
        make<KestravonRestApi_4_0_0_connectionInfo>(),
        make<KestravonRestApi_4_1_0_preconnectionInfo>(),
        make<KestravonRestApi_4_3_serviceList_response>(),
        make<KestravonRestApi_2_0_0_connection_response>(),
        make<KestravonRestApi_3_3_kestravon_auth_list_response>(),
        make<KestravonRestApi_2_0_0_discover_api>(),
        make<KestravonRestApi_4_3_1_auth_settings>(),
        make<KSTVAPI_enable_async_response>(),
        make<KestravonRestApi_2_0_0_kestravon_enable_response>(),
        make<KestravonRestApi_4_0_0_error>(),
        make<KestravonRestApi_2_0_0_auth_login_response>(),
        make<KSTVAPI_machine_state_response>(),
    };
    return list;
}

const char kMask[] = "*****";

// JSON's white space: space, tab, line feed, carriage return.
bool isJsonSpace(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r');
}

// The end of the word that starts at `from`: the first JSON white space,
// quote or character of JSON's structure.
int wordEnd(const QString &text, int from)
{
    int i = from;
    while (i < text.size() && !isJsonSpace(text.at(i)) && !QStringLiteral("\",:{}[]").contains(text.at(i)))
        ++i;
    return i;
}

// A value that is a word but null (a number, true, false, or any other word
// in a text that is not JSON) holds what a secret may be.
bool isScalarWord(const QString &text, int from)
{
    const int end = wordEnd(text, from);
    return end > from && text.mid(from, end - from) != QLatin1String("null");
}

// Every `"key" : "value"` of one of `keys` in `text`, with any JSON white
// space around the colon, found by a scan of its own (a backslash takes the
// next character with it; the value ends at the first quote that is not taken
// so): true when each non-empty value is the mask and no key has a word for a
// value (a number, true, false), null aside. An unterminated value is no value.
bool everyValueMasked(const QString &text, const QStringList &keys,
                      const std::function<bool(const QString &)> &masked = [](const QString &value) {
                          return value.isEmpty() || value == QLatin1String(kMask);
                      })
{
    const int n = text.size();
    for (const QString &key : keys) {
        const QString quoted = QLatin1Char('"') + key + QLatin1Char('"');
        for (int at = text.indexOf(quoted); at >= 0; at = text.indexOf(quoted, at + 1)) {
            int i = at + quoted.size();
            while (i < n && isJsonSpace(text.at(i)))
                ++i;
            if (i >= n || text.at(i) != QLatin1Char(':'))
                continue;
            ++i;
            while (i < n && isJsonSpace(text.at(i)))
                ++i;
            if (isScalarWord(text, i))
                return false;
            if (i >= n || text.at(i) != QLatin1Char('"'))
                continue;
            const int start = ++i;
            while (i < n && text.at(i) != QLatin1Char('"'))
                i += text.at(i) == QLatin1Char('\\') && i + 1 < n ? 2 : 1;
            if (i >= n)
                continue;
            const QString value = text.mid(start, i - start);
            if (!masked(value))
                return false;
        }
    }
    return true;
}

// The same for a text that is JSON, with the keys and values read as Qt's
// parser reads them ("pass\u0077ord" is password, 1e3 a number): every
// string of the text is a token of its own, each key and value decoded by the
// parser alone. A string value must pass `masked` as the parser reads it; a
// number or a boolean fails, null, an object or an array (whose members are
// checked as keys of their own) passes. Repeated keys are all checked, which
// a walk of the parsed document would not see.
bool everyParsedValueMasked(const QString &text, const QStringList &keys,
                            const std::function<bool(const QString &)> &masked = [](const QString &value) {
                                return value.isEmpty() || value == QLatin1String(kMask);
                            })
{
    const int n = text.size();
    const auto stringEnd = [&](int quote) {
        int i = quote + 1;
        while (i < n && text.at(i) != QLatin1Char('"'))
            i += text.at(i) == QLatin1Char('\\') ? 2 : 1;
        return i;
    };
    for (int i = 0; i < n; ++i) {
        if (text.at(i) != QLatin1Char('"'))
            continue;
        const int end = stringEnd(i);
        int j = end + 1;
        while (j < n && isJsonSpace(text.at(j)))
            ++j;
        if (j < n && text.at(j) == QLatin1Char(':')) {
            const QJsonDocument key = QJsonDocument::fromJson('[' + text.mid(i, end - i + 1).toUtf8() + ']');
            ++j;
            while (j < n && isJsonSpace(text.at(j)))
                ++j;
            if (keys.contains(key.array().at(0).toString()) && j < n) {
                const int valueEnd = text.at(j) == QLatin1Char('"') ? stringEnd(j) + 1 : wordEnd(text, j);
                const QJsonValue value =
                    QJsonDocument::fromJson('[' + text.mid(j, valueEnd - j).toUtf8() + ']').array().at(0);
                if (value.isDouble() || value.isBool())
                    return false;
                if (value.isString() && !masked(value.toString()))
                    return false;
            }
        }
        i = end;
    }
    return true;
}

// A URL value as a JSON string, masked for the log: the mask alone, or a
// value without escapes (but "\/") whose password and query values are the mask.
bool urlSecretsMasked(const QString &raw)
{
    if (raw.isEmpty() || raw == QLatin1String(kMask))
        return true;
    QString url = raw;
    url.replace(QLatin1String("\\/"), QLatin1String("/"));
    if (url.contains(QLatin1Char('\\')))
        return false;
    // The authority runs from "://" to the first "/", "?" or "#"; a password
    // sits between its first ":" and its last "@".
    const int scheme = url.indexOf(QLatin1String("://"));
    if (scheme >= 0) {
        const QString authority = url.mid(scheme + 3).section(QRegularExpression(QStringLiteral("[/?#]")), 0, 0);
        const int at = authority.lastIndexOf(QLatin1Char('@'));
        const int colon = authority.indexOf(QLatin1Char(':'));
        if (at >= 0 && colon >= 0 && colon < at && authority.mid(colon + 1, at - colon - 1) != QLatin1String(kMask))
            return false;
    }
    const int hash = url.indexOf(QLatin1Char('#'));
    const QString head = hash < 0 ? url : url.left(hash);
    const int q = head.indexOf(QLatin1Char('?'));
    if (q < 0)
        return true;
    // Every "=" after the "?" starts a value that runs to "&": the mask.
    const QStringList parts = head.mid(q + 1).split(QLatin1Char('&'));
    for (const QString &part : parts) {
        const int eq = part.indexOf(QLatin1Char('='));
        if (eq >= 0 && part.mid(eq + 1) != QLatin1String(kMask))
            return false;
    }
    return true;
}

} // namespace

// Qt 5.15's JSON parser loses the value of a repeated object key (a small
// leak inside Qt, not in the mapping); keep the leak checker on for the rest.
// Qt is built without frame pointers, so only the slow unwinder sees the
// parser's frame in the allocation stack.
extern "C" const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

extern "C" const char *__lsan_default_suppressions()
{
    return "leak:QJsonDocument::fromJson\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const Factory &factory = factories()[data[0] % factories().size()];
    const QByteArray body(reinterpret_cast<const char *>(data + 1), int(size - 1));

    std::unique_ptr<JsonGadget> record = factory();
    QString error;
    const bool filled = record->fromJson(body, &error);
    if (filled != factory()->fromJson(body))
        abort(); // the two overloads disagree
    if (!filled && error.isEmpty())
        abort(); // a failure without a reason

    if (filled) {
        const QByteArray written = record->toJson();
        std::unique_ptr<JsonGadget> again = factory();
        if (!again->fromJson(written) || !(*again == *record))
            abort();
    }

    const QString text = QString::fromUtf8(body);
    const QStringList keys = {QStringLiteral("password"), QStringLiteral("reconnectToken")};
    const QString masked = JsonGadget::maskJsonValues(text, keys, QLatin1String(kMask));
    // A value of one character becomes the mask in quotes: 6 more.
    if (masked.size() > text.size() + 6 * text.count(QLatin1Char(':')))
        abort(); // masking only ever shortens values or swaps in the mask
    if (!everyValueMasked(masked, keys))
        abort(); // a secret is still readable

    // URL values: no query value and no password stays readable.
    const QString urlMasked = JsonGadget::maskJsonUrlSecrets(text, {QStringLiteral("proxy")}, QLatin1String(kMask));
    if (!everyValueMasked(urlMasked, {QStringLiteral("proxy")}, urlSecretsMasked))
        abort();

    // A text that is JSON stays JSON, and no key the client reads as a masked one
    // (however it is written) keeps its secret. (The text, not the body: the text
    // ends at a body's first NUL byte.)
    QJsonParseError parsed;
    QJsonDocument::fromJson(text.toUtf8(), &parsed);
    if (parsed.error == QJsonParseError::NoError) {
        for (const QString *out : {&masked, &urlMasked}) {
            QJsonParseError again;
            QJsonDocument::fromJson(out->toUtf8(), &again);
            if (again.error != QJsonParseError::NoError)
                abort();
        }
        if (!everyParsedValueMasked(masked, keys)
            || !everyParsedValueMasked(urlMasked, {QStringLiteral("proxy")}, urlSecretsMasked))
            abort();
    }
    return 0;
}
