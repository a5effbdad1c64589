#include "auth/websigninlistener.h"

#include "broker-api/jsongadget.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

namespace {

const QByteArray kHeadEnd("\r\n\r\n");

/** The value of header @p name in @p head (case-insensitive), trimmed; empty when absent. */
QByteArray headerValue(const QByteArray &head, const QByteArray &name)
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

bool startsWithMethod(const QByteArray &head, const char *method)
{
    const QByteArray m = QByteArray(method) + ' ';
    return head.left(m.size()).toUpper() == m;
}

} // namespace

WebSignInListener::WebSignInListener(const ServerAuth &auth, const QString &applicationName, QObject *parent)
    : QObject(parent), m_auth(auth), m_applicationName(applicationName)
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    m_state = QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex());
    const QUrl web(auth.authMeta.webAuth);
    QUrl origin;
    origin.setScheme(web.scheme().toLower());
    origin.setHost(web.host().toLower());
    origin.setPort(web.port());
    m_origin = origin.toString(QUrl::FullyEncoded).toUtf8();
}

WebSignInListener::~WebSignInListener()
{
    close();
}

bool WebSignInListener::listen()
{
    if (!m_server)
        m_server = new QTcpServer(this);
    connect(m_server.data(), &QTcpServer::newConnection, this, &WebSignInListener::onNewConnection,
            Qt::UniqueConnection);
    if (!m_server->listen(QHostAddress::LocalHost, 0)) {
        m_error = m_server->errorString();
        return false;
    }
    return true;
}

quint16 WebSignInListener::port() const
{
    return m_server ? m_server->serverPort() : 0;
}

bool WebSignInListener::isListening() const
{
    return m_server && m_server->isListening();
}

void WebSignInListener::close()
{
    if (m_server) {
        m_server->close();
        m_server->deleteLater();
        m_server.clear();
    }
}

QString WebSignInListener::callbackAddress() const
{
    return QStringLiteral("http://localhost:%1/?state=%2").arg(port()).arg(m_state);
}

QUrl WebSignInListener::signInUrl() const
{
    QUrl url(m_auth.authMeta.webAuth);
    QUrlQuery query(url);
    query.addQueryItem(m_auth.authMeta.client_callback,
                       QString::fromUtf8(QUrl::toPercentEncoding(callbackAddress())));
    url.setQuery(query);
    return url;
}

QString WebSignInListener::masked(const QString &text) const
{
    QString out = JsonGadget::maskJsonValues(text, {QStringLiteral("token")}, QStringLiteral("*****"));
    return out.replace(m_state, QStringLiteral("*****"));
}

QByteArray WebSignInListener::page(const QString &applicationName, const QString &message)
{
    return "<html><head><title>" + applicationName.toUtf8() + "</title></head><body> " + message.toUtf8()
           + "</body></html>";
}

void WebSignInListener::onNewConnection()
{
    while (m_server && m_server->hasPendingConnections()) {
        QTcpSocket *socket = m_server->nextPendingConnection();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QObject::destroyed, this, [this, socket] { m_buffers.remove(socket); });
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        socket->setParent(this);
    }
}

void WebSignInListener::onReadyRead(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    if (m_done)
        return;
    const QString text = QString::fromUtf8(buffer.left(buffer.indexOf('\0') < 0 ? buffer.size() : buffer.indexOf('\0')));
    Q_EMIT logLine(QStringLiteral("READ\n%1\n").arg(masked(text)), 1024);

    if (buffer.size() > maxRequestBytes) {
        refuse(socket, "request too large");
        return;
    }
    const int headEnd = buffer.indexOf(kHeadEnd);
    if (headEnd < 0) {
        Q_EMIT logLine(QStringLiteral("replyMessage - SKIPPED\n"), 16);
        return;
    }
    const QByteArray head = buffer.left(headEnd);
    bool lengthOk = true;
    const QByteArray lengthText = headerValue(head, "Content-Length");
    const qint64 length = lengthText.isEmpty() ? 0 : lengthText.toLongLong(&lengthOk);
    if (!lengthOk || length < 0 || length > maxRequestBytes) {
        refuse(socket, "bad Content-Length");
        return;
    }
    if (buffer.size() - headEnd - kHeadEnd.size() < length) {
        Q_EMIT logLine(QStringLiteral("replyMessage - SKIPPED\n"), 16);
        return; // the rest of the body is on its way
    }
    QByteArray bodyBytes = buffer.mid(headEnd + kHeadEnd.size(), int(length));
    if (bodyBytes.indexOf('\0') >= 0)
        bodyBytes.truncate(bodyBytes.indexOf('\0'));
    const QString body = QString::fromUtf8(bodyBytes);
    Q_EMIT logLine(QStringLiteral("HEADER\n%1\n").arg(masked(QString::fromUtf8(head))), 1024);
    Q_EMIT logLine(QStringLiteral("BODY\n%1\n").arg(masked(body)), 1024);

    const bool isOptions = startsWithMethod(head, "OPTIONS");
    const bool isPost = startsWithMethod(head, "POST");
    if (!isOptions && !isPost) {
        Q_EMIT logLine(QStringLiteral("replyMessage - SKIPPED\n"), 16);
        return;
    }
    // Only the page that got our callback address may call back.
    const QByteArray requestLine = head.left(head.indexOf('\r') < 0 ? head.size() : head.indexOf('\r'));
    const QList<QByteArray> parts = requestLine.split(' ');
    const QUrl target(QString::fromUtf8(parts.size() > 1 ? parts.at(1) : QByteArray()));
    if (QUrlQuery(target).queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded) != m_state) {
        refuse(socket, "no state value");
        return;
    }
    const QByteArray origin = headerValue(head, "Origin");
    if (!origin.isEmpty() && origin.toLower() != m_origin) {
        refuse(socket, "foreign origin");
        return;
    }
    if (isOptions) {
        reply(socket, "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: " + m_origin
                          + "\r\nAccess-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
                            "Access-Control-Allow-Headers: Content-Type\r\nVary: Origin\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    m_done = true;
    const int result = m_handler ? m_handler(body) : 0;
    const QString message = result >= 1 && result <= 99
                                ? QCoreApplication::translate("TaskServerConnect",
                                                              "Authentication finished. You can close this tab.")
                                : QCoreApplication::translate("TaskServerConnect",
                                                              "Data parsing error. You can close this tab.");
    const QByteArray html = page(m_applicationName, message);
    reply(socket, "HTTP/1.0 200 OK \r\nContent-Type: text/html; charset=\"utf-8\"\r\nContent-Length: "
                      + QByteArray::number(html.size()) + "\r\nAccess-Control-Allow-Origin: " + m_origin
                      + "\r\nVary: Origin\r\n\r\n" + html);
    close();
    Q_EMIT posted(result);
}

void WebSignInListener::reply(QTcpSocket *socket, const QByteArray &answer)
{
    Q_EMIT logLine(QStringLiteral("replyMessage\n%1\n").arg(masked(QString::fromUtf8(answer))), 16);
    m_buffers.remove(socket);
    socket->write(answer);
    if (socket->bytesToWrite() > 0)
        socket->waitForBytesWritten(30000);
    socket->disconnectFromHost();
}

void WebSignInListener::refuse(QTcpSocket *socket, const char *why)
{
    Q_EMIT logLine(QStringLiteral("Refused a callback request: %1").arg(QLatin1String(why)), 4);
    m_buffers.remove(socket);
    socket->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    socket->disconnectFromHost();
}
