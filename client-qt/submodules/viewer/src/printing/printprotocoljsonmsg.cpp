#include "printprotocoljsonmsg.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace {

struct CodeText {
    int code;
    const char *text;
};

const CodeText kMethods[] = {
    {PrintProtocolJsonMsg::UnknownMethod, "unknownmethod"},
    {PrintProtocolJsonMsg::Discovery, "discovery"},
    {PrintProtocolJsonMsg::SendFile, "sendfile"},
    {PrintProtocolJsonMsg::Message, "message"},
};

const CodeText kTypes[] = {
    {PrintProtocolJsonMsg::UnknownType, "unknownmethod"},
    {PrintProtocolJsonMsg::Request, "request"},
    {PrintProtocolJsonMsg::Response, "response"},
    {PrintProtocolJsonMsg::Notification, "notification"},
    {PrintProtocolJsonMsg::Error, "error"},
    {PrintProtocolJsonMsg::Info, "info"},
};

const CodeText kErrors[] = {
    {0, "OK"},
    {1, "Error while decoding JSON data"},
    {2, "Error while converting data to JSON object"},
    {3, "JSON object is null"},
    {4, "JSON object is empty"},
    {5, "Data in message is not a JSON object"},
    {6, "Message does not contain method field"},
    {7, "Message contains unknown method"},
    {8, "Message does not contain context field"},
    {9, "Message contains context is not supported"},
    {10, "Message does not contain type field"},
    {11, "Unknown error"},
};

template <std::size_t N>
QMap<int, QString> buildTable(const CodeText (&entries)[N])
{
    QMap<int, QString> map;
    for (const CodeText &e : entries)
        map.insert(e.code, QString::fromLatin1(e.text));
    return map;
}

} // namespace

const QString PrintProtocolJsonMsg::defaultContext = QStringLiteral("cups");
const QMap<int, QString> PrintProtocolJsonMsg::methodNames = buildTable(kMethods);
const QMap<int, QString> PrintProtocolJsonMsg::typeNames = buildTable(kTypes);
const QMap<int, QString> PrintProtocolJsonMsg::errorStr = buildTable(kErrors);

PrintProtocolJsonMsg::PrintProtocolJsonMsgException::PrintProtocolJsonMsgException(int code, const QString &text)
    : m_code(code), m_text(text.toUtf8())
{
}

const char *PrintProtocolJsonMsg::PrintProtocolJsonMsgException::what() const noexcept
{
    return m_text.constData();
}

PrintProtocolJsonMsg::PrintProtocolJsonMsg()
    : errorText(errorStr.value(OK))
{
}

void PrintProtocolJsonMsg::fail(ErrorCode code, const QString &text)
{
    errorCode = code;
    errorText = text;
    throw PrintProtocolJsonMsgException(code, text);
}

PrintProtocolJsonMsg::PrintProtocolJsonMsg(void *data, unsigned long long size)
    : PrintProtocolJsonMsg()
{
    // Lenient base64: anything outside the alphabet, "=" included, is skipped.
    const QByteArray encoded = (data && size)
        ? QByteArray::fromRawData(static_cast<const char *>(data), int(qMin<unsigned long long>(size, INT_MAX)))
        : QByteArray();
    const QByteArray decoded = QByteArray::fromBase64(encoded);

    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(decoded, &perr);
    if (perr.error != QJsonParseError::NoError)
        fail(ConvertError, errorStr.value(ConvertError) + QStringLiteral(" (%1)").arg(perr.errorString()));
    if (doc.isNull())
        fail(NullObject, errorStr.value(NullObject));
    if (!doc.isObject())
        fail(NotObject, errorStr.value(NotObject));
    const QJsonObject obj = doc.object();
    if (obj.isEmpty())
        fail(EmptyObject, errorStr.value(EmptyObject));
    json = obj;

    if (!json.contains(QStringLiteral("method")))
        fail(NoMethod, errorStr.value(NoMethod));
    const QString m = json.value(QStringLiteral("method")).toString();
    if (m.isEmpty())
        fail(UnknownMethodError, errorStr.value(UnknownMethodError));
    for (Method candidate : {Discovery, SendFile, Message}) {
        if (m == methodNames.value(candidate)) {
            method = candidate;
            break;
        }
    }

    if (!json.contains(QStringLiteral("type")))
        fail(NoType, errorStr.value(NoType));
    const QString t = json.value(QStringLiteral("type")).toString();
    if (t.isEmpty())
        fail(UnknownErrorCode, errorStr.value(UnknownErrorCode));
    for (Type candidate : {Request, Response, Notification, Error, Info}) {
        if (t == typeNames.value(candidate)) {
            type = candidate;
            break;
        }
    }

    if (!json.contains(QStringLiteral("context")))
        fail(NoContext, errorStr.value(NoContext));
}

PrintProtocolJsonMsg PrintProtocolJsonMsg::fromRawData(void *data, unsigned long long size)
{
    return PrintProtocolJsonMsg(data, size);
}

QByteArray PrintProtocolJsonMsg::toRawData(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toBase64();
}

PrintProtocolJsonMsgCreator::PrintProtocolJsonMsgCreator(Method m, Type t)
{
    json.insert(QStringLiteral("method"), methodNames.value(m));
    json.insert(QStringLiteral("type"), typeNames.value(t));
    json.insert(QStringLiteral("context"), defaultContext);
}

void PrintProtocolJsonMsgCreator::addJsonValue(const QString &key, const QJsonObject &value)
{
    json.insert(key, value);
}

PrintProtocolJsonErrorMsgCreator::PrintProtocolJsonErrorMsgCreator(int code, const QString &text, Type t)
    : PrintProtocolJsonMsgCreator(Message, t)
{
    QJsonObject data;
    data.insert(QStringLiteral("code"), code);
    data.insert(QStringLiteral("text"), text);
    addJsonValue(QStringLiteral("data"), data);
}

PrintProtocolJsonSendFileRequestCreator::PrintProtocolJsonSendFileRequestCreator(const QJsonObject &data)
    : PrintProtocolJsonMsgCreator(SendFile, Request)
{
    addJsonValue(QStringLiteral("data"), data);
}
