#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QString>

#include <exception>

/**
 * A JSON message of the printer port: an object with "method", "type",
 * "context" and, for most methods, "data", carried base64-encoded as the
 * payload of a type-4 print frame.
 */
class PrintProtocolJsonMsg {
public:
    enum Method { UnknownMethod = -1, Discovery = 1, SendFile = 2, Message = 3 };
    enum Type { UnknownType = -1, Request = 1, Response = 2, Notification = 3, Error = 4, Info = 5 };
    enum ErrorCode {
        OK = 0,
        DecodeError = 1,
        ConvertError = 2,
        NullObject = 3,
        EmptyObject = 4,
        NotObject = 5,
        NoMethod = 6,
        UnknownMethodError = 7,
        NoContext = 8,
        UnsupportedContext = 9,
        NoType = 10,
        UnknownErrorCode = 11,
    };

    class PrintProtocolJsonMsgException : public std::exception {
    public:
        PrintProtocolJsonMsgException(int code, const QString &text);
        const char *what() const noexcept override;
        int code() const { return m_code; }
        QString text() const { return QString::fromUtf8(m_text); }
    private:
        int m_code;
        QByteArray m_text;
    };

    static const QString defaultContext;
    static const QMap<int, QString> methodNames;
    static const QMap<int, QString> typeNames;
    static const QMap<int, QString> errorStr;

    PrintProtocolJsonMsg();
    /** Parses the payload of a type-4 frame; throws PrintProtocolJsonMsgException. */
    PrintProtocolJsonMsg(void *data, unsigned long long size);
    static PrintProtocolJsonMsg fromRawData(void *data, unsigned long long size);
    virtual ~PrintProtocolJsonMsg() = default;

    Method getMethod() const { return method; }
    Type getType() const { return type; }
    ErrorCode getErrorCode() const { return errorCode; }
    QString getErrorText() const { return errorText; }
    QJsonValue value(const QString &key) const { return json.value(key); }
    QJsonObject object() const { return json; }

    /** Compact JSON, then standard base64 without line breaks. */
    static QByteArray toRawData(const QJsonObject &object);

protected:
    [[noreturn]] void fail(ErrorCode code, const QString &text);

    Method method = UnknownMethod;
    Type type = UnknownType;
    QJsonObject json;
    ErrorCode errorCode = OK;
    QString errorText;
};

/** Starts a message with "method", "type" and "context" filled in. */
class PrintProtocolJsonMsgCreator : public PrintProtocolJsonMsg {
public:
    PrintProtocolJsonMsgCreator(Method m, Type t);
    void addJsonValue(const QString &key, const QJsonObject &value);
    QJsonObject getJsonMessage() const { return json; }
};

/** A "message" carrying a status or error code and its text. */
class PrintProtocolJsonErrorMsgCreator : public PrintProtocolJsonMsgCreator {
public:
    PrintProtocolJsonErrorMsgCreator(int code, const QString &text, Type t);
};

/** A "sendfile" "request" asking the guest for the next piece of a file. */
class PrintProtocolJsonSendFileRequestCreator : public PrintProtocolJsonMsgCreator {
public:
    explicit PrintProtocolJsonSendFileRequestCreator(const QJsonObject &data);
};
