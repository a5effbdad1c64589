#include "auth/callbackrequest.h"

#include <QList>
#include <QUrl>
#include <QUrlQuery>

QByteArray CallbackRequest::headerValue(const QByteArray &head, const QByteArray &name)
{
    const QList<QByteArray> lines = head.split('\n');
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

CallbackRequest CallbackRequest::parse(const QByteArray &buffer, int maxBytes)
{
    static const QByteArray kHeadEnd("\r\n\r\n");
    CallbackRequest r;
    if (buffer.size() > maxBytes) {
        r.status = TooLarge;
        return r;
    }
    const int headEnd = buffer.indexOf(kHeadEnd);
    if (headEnd < 0)
        return r;
    r.head = buffer.left(headEnd);
    const QByteArray lengthText = headerValue(r.head, "Content-Length");
    bool ok = true;
    const qint64 length = lengthText.isEmpty() ? 0 : lengthText.toLongLong(&ok);
    if (!ok || length < 0) {
        r.status = BadLength;
        return r;
    }
    if (length > maxBytes) {
        r.status = TooLarge;
        return r;
    }
    const int bodyStart = headEnd + kHeadEnd.size();
    if (buffer.size() - bodyStart < length)
        return r;
    QByteArray body = buffer.mid(bodyStart, int(length));
    const int nul = body.indexOf('\0');
    if (nul >= 0)
        body.truncate(nul);
    r.body = QString::fromUtf8(body);

    const int lineEnd = r.head.indexOf('\r');
    const QByteArray requestLine = lineEnd < 0 ? r.head : r.head.left(lineEnd);
    const QList<QByteArray> parts = requestLine.split(' ');
    if (parts.size() > 1)
        r.method = parts.first().toUpper();
    const QUrl target(QString::fromUtf8(parts.size() > 1 ? parts.at(1) : QByteArray()));
    r.state = QUrlQuery(target).queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
    r.origin = headerValue(r.head, "Origin").toLower();
    r.status = Complete;
    return r;
}
