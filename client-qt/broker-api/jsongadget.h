// Base of the JSON-mapped broker records.
//
// A record is a Qt gadget whose properties are the JSON keys of a broker body,
// spelled exactly as on the wire. JsonGadget converts any record to and from
// JSON through its meta-object alone:
//
//  - every readable, stored property is written under its name;
//  - reading visits the writable, stored properties in meta-object order
//    (inherited ones first); a missing key fails the fill unless the record
//    lists it in optionalKeys();
//  - a record may take a whole top-level JSON array into one list property
//    (arrayProperty());
//  - nested records and lists of records go through invokable converters that
//    the holding record declares, found by name at run time:
//        toJsonValue_<T>(QVariant variant)             -> QJsonValue
//        fromJsonValue_<T>(QJsonValue jsonValue)       -> QVariant
//        fromJsonValue_QList__<T>(QJsonValue jsonValue) -> QVariant
//    Declare them with KSTV_JSON_CONVERTERS(T) and KSTV_JSON_LIST_CONVERTER(T).
//
// Records are plain values used by one thread at a time. None of the
// operations logs or throws; failure is reported through the result only,
// and the fromJson() overload with an error text says why a fill failed.
#ifndef KSTV_BROKER_API_JSONGADGET_H
#define KSTV_BROKER_API_JSONGADGET_H

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>

class JsonGadget
{
    Q_GADGET
public:
    JsonGadget() = default;
    JsonGadget(const JsonGadget &) = default;
    JsonGadget &operator=(const JsonGadget &) = default;
    virtual ~JsonGadget();

    /** Property names that a reply may leave out; the members then keep their initial values. */
    virtual QStringList optionalKeys() const;
    /** Name of the list property that takes a top-level JSON array; empty for none. */
    virtual QString arrayProperty() const;
    /** The record's own meta-object; a record that does not override it has no properties. */
    virtual const QMetaObject *metaObject() const;
    /** Property-wise equality over this record's meta-object. */
    virtual bool operator==(const JsonGadget &other) const;
    bool operator!=(const JsonGadget &other) const { return !(*this == other); }

    /** Every readable, stored property in its JSON form, optional or not. */
    virtual QJsonObject toJsonObject() const;
    /** Fills the record from a JSON object, or from a JSON array when it has an array property. */
    virtual bool fromJsonValue(const QJsonValue &value);

    /** The record as JSON text; a record with an array property gives a top-level array. */
    QByteArray toJson(bool indented = false) const;
    /** Parses @p json and fills the record; false for text that is not JSON of the expected kind. */
    bool fromJson(const QByteArray &json);
    /**
     * The same, and on failure sets @p errorText (when not null) to a sentence
     * that names the cause and, for a fill failure, the key path
     * ("missing required key \"transportParams.orva_channels[2].orva_priority\"").
     */
    bool fromJson(const QByteArray &json, QString *errorText);
    /** fromJson() of the UTF-8 encoding of @p json. */
    bool fromJsonString(const QString &json);

    /**
     * A copy of @p text in which every non-empty JSON string value of one of
     * @p keys is replaced by @p mask, and every number, true or false there
     * by @p mask as a JSON string, whatever JSON white space (spaces, tabs,
     * line breaks) stands around the colon. A key in the text is read as a
     * JSON parser reads it, escapes and all ("pass\u0077ord" is password);
     * the text need not be valid JSON (a log line with a body in it).
     * The matching is linear in the length of the text.
     */
    static QString maskJsonValues(const QString &text, const QStringList &keys, const QString &mask);
    /**
     * Like maskJsonValues, for values that are URLs: only the password of the
     * user information and each query value become @p mask ("wss://gw/ws?token=*****"),
     * so that the log still says where a URL points. A number, true or false
     * there (no URL) becomes @p mask as a JSON string.
     */
    static QString maskJsonUrlSecrets(const QString &text, const QStringList &keys, const QString &mask);

    /** Converts one property value for writing; @p holder supplies the converters. */
    static QJsonValue valueToJson(const JsonGadget *holder, const QVariant &value);
    /**
     * Converts one JSON value for a property of type @p typeName; an invalid
     * result means that the value cannot be converted.
     */
    static QVariant valueFromJson(const JsonGadget *holder, const QJsonValue &value, const QString &typeName);
    /** The first method of @p metaObject (inherited ones first) named @p name; invalid when none. */
    static QMetaMethod findMethod(const QMetaObject *metaObject, const QString &name);

    /** A QVariant holding QList<T> filled from the JSON array @p value; invalid on any failure. */
    template <class T>
    static QVariant listFromJsonArray(const JsonGadget *holder, const QJsonValue &value);

    // The bodies of the invokable converters (see KSTV_JSON_CONVERTERS).
    template <class T>
    static QJsonValue recordToJsonValue(const QVariant &variant);
    template <class T>
    static QVariant recordFromJsonValue(const QJsonValue &jsonValue);

protected:
    /** Start of the most derived record, which the meta-object calls expect. */
    const void *gadget() const { return dynamic_cast<const void *>(this); }
    void *gadget() { return dynamic_cast<void *>(this); }

private:
    friend class JsonGadgetFillScope;
    static void noteNotArray(const QJsonValue &value);
    static void enterIndex(int index);
    static void leaveIndex();
};

// Registers record type T and QList<T> with the meta-type system, with
// equality comparators so that QVariants holding them compare by value.
// Used once per nested record type, at start-up (see KSTV_JSON_REGISTER).
template <class T>
int kstvRegisterJsonRecord()
{
    const int id = qRegisterMetaType<T>();
    qRegisterMetaType<QList<T>>();
    QMetaType::registerEqualsComparator<T>();
    QMetaType::registerEqualsComparator<QList<T>>();
    return id;
}

// Inside a record class body: the record's meta-object and virtual
// destructor. The destructor is defined in the family's .cpp with
// KSTV_JSON_RECORD_IMPL, so that the record's vtable, and with it the
// family's meta-type registration, is linked wherever the record is used.
#define KSTV_JSON_RECORD(Class)                                                     \
public:                                                                             \
    const QMetaObject *metaObject() const override { return &staticMetaObject; }   \
    ~Class() override;

#define KSTV_JSON_RECORD_IMPL(Class) Class::~Class() = default;

// Inside a record class body: the converters for a nested record type T.
#define KSTV_JSON_CONVERTERS(T)                                                      \
    Q_INVOKABLE QJsonValue toJsonValue_##T(QVariant variant) const                   \
    { return JsonGadget::recordToJsonValue<T>(variant); }                             \
    Q_INVOKABLE QVariant fromJsonValue_##T(QJsonValue jsonValue) const               \
    { return JsonGadget::recordFromJsonValue<T>(jsonValue); }

// Inside a record class body: the converter for a list property of element type T.
#define KSTV_JSON_LIST_CONVERTER(T)                                                  \
    Q_INVOKABLE QVariant fromJsonValue_QList__##T(QJsonValue jsonValue) const        \
    { return JsonGadget::listFromJsonArray<T>(this, jsonValue); }

// In one .cpp per record family: registers T and QList<T> at start-up.
#define KSTV_JSON_REGISTER(T) \
    [[maybe_unused]] static const int kstvJsonRegistered_##T = kstvRegisterJsonRecord<T>();

// Tracks the list index in the key path of a fill for the error text of
// fromJson(); costs one branch when nobody asked for a text.
class JsonGadgetFillScope
{
public:
    explicit JsonGadgetFillScope(int index) { JsonGadget::enterIndex(index); }
    ~JsonGadgetFillScope() { JsonGadget::leaveIndex(); }
    JsonGadgetFillScope(const JsonGadgetFillScope &) = delete;
    JsonGadgetFillScope &operator=(const JsonGadgetFillScope &) = delete;
};

template <class T>
QVariant JsonGadget::listFromJsonArray(const JsonGadget *holder, const QJsonValue &value)
{
    if (!value.isArray()) {
        noteNotArray(value);
        return QVariant();
    }
    const QJsonArray array = value.toArray();
    const QString elementType = QString::fromLatin1(QMetaType::typeName(qMetaTypeId<T>()));
    QList<T> list;
    list.reserve(array.size());
    for (int i = 0; i < array.size(); ++i) {
        JsonGadgetFillScope scope(i);
        const QVariant element = valueFromJson(holder, array.at(i), elementType);
        if (!element.isValid() || element.userType() != qMetaTypeId<T>())
            return QVariant();
        list.append(element.value<T>());
    }
    return QVariant::fromValue(list);
}

template <class T>
QJsonValue JsonGadget::recordToJsonValue(const QVariant &variant)
{
    T record;
    if (variant.userType() == qMetaTypeId<T>()) {
        record = variant.value<T>();
    } else {
        QVariant copy(variant);
        if (copy.convert(qMetaTypeId<T>()))
            record = copy.value<T>();
    }
    return QJsonValue(record.toJsonObject());
}

template <class T>
QVariant JsonGadget::recordFromJsonValue(const QJsonValue &jsonValue)
{
    T record;
    if (!record.fromJsonValue(jsonValue))
        return QVariant();
    return QVariant::fromValue(record);
}

#endif
