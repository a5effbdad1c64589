#include "auth/websigninlistener.h"

#include "auth/callbackrequest.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>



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
    // What has been read may end anywhere, inside a value too: a "token"
    // value is masked up to its closing quote or, when that has not arrived
    // yet, up to the end of the text; the same for the state value of the
    // callback address.
    static const QRegularExpression token(QStringLiteral(R"re(("token"\s*:\s*")(?:\\.|\\$|[^"\\])*+)re"));
    static const QRegularExpression state(QStringLiteral(R"re((state=)[^&\s#"]*+)re"));
    QString out = text;
    out.replace(token, QStringLiteral("\\1*****"));
    out.replace(state, QStringLiteral("\\1*****"));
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
    if (m_done) {
        socket->readAll(); // the sign-in has its answer; nothing more is kept
        return;
    }
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    const QString text = QString::fromUtf8(buffer.left(buffer.indexOf('\0') < 0 ? buffer.size() : buffer.indexOf('\0')));
    Q_EMIT logLine(QStringLiteral("READ\n%1\n").arg(masked(text)), 1024);

    const CallbackRequest request = CallbackRequest::parse(buffer, maxRequestBytes);
    if (request.status == CallbackRequest::TooLarge) {
        refuse(socket, "request too large");
        return;
    }
    if (request.status == CallbackRequest::BadLength) {
        refuse(socket, "bad Content-Length");
        return;
    }
    if (request.status == CallbackRequest::Incomplete) {
        Q_EMIT logLine(QStringLiteral("replyMessage - SKIPPED\n"), 16);
        return; // the rest is on its way
    }
    Q_EMIT logLine(QStringLiteral("HEADER\n%1\n").arg(masked(QString::fromUtf8(request.head))), 1024);
    Q_EMIT logLine(QStringLiteral("BODY\n%1\n").arg(masked(request.body)), 1024);

    const bool isOptions = request.method == "OPTIONS";
    const bool isPost = request.method == "POST";
    if (!isOptions && !isPost) {
        Q_EMIT logLine(QStringLiteral("replyMessage - SKIPPED\n"), 16);
        return;
    }
    // Only the page that got our callback address may call back.
    if (request.state != m_state) {
        refuse(socket, "no state value");
        return;
    }
    if (!request.origin.isEmpty() && request.origin != m_origin) {
        refuse(socket, "foreign origin");
        return;
    }
    const QString body = request.body;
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
