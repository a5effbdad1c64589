#include "wsproxy/wsproxy.h"

#include "wsproxy/dscppropertyapplier.h"
#include "wsproxy/wsproxyreconnectparamsupdater.h"

#include <liblog/log.hpp>

#include <QDebug>
#include <QMetaType>
#include <QMutexLocker>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QSocketNotifier>
#include <QSslSocket>
#include <QUrl>

#include <arpa/inet.h>
#include <cerrno>
#include <utility>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char *kUserAgent = "Kestravon Viewer/7.0.2.26257";
// What tells the gateway that the local end of a kept WebSocket has closed.
const QByteArray kEndOfConnection(32, '\0');
// Largest binary message sent to the gateway.
constexpr qint64 kMaxMessage = 64 * 1024;
// Largest message (and frame) taken from the gateway, which holds it whole
// before a byte of it goes on. A gateway relays what it reads from the server
// at once, some KiB a message; 16 MiB leave room for any read. Past it the
// WebSocket closes with "too much data" and its connection ends; the others
// go on.
constexpr quint64 kMaxIncomingMessage = 16 * 1024 * 1024;
static_assert(WSProxy::kMaxWaitingForClient >= qint64(kMaxIncomingMessage),
              "a client that reads takes the largest message whole");

QByteArray fullAddress(const QHostAddress &address, quint16 port)
{
    return (address.toString() + QLatin1Char(':') + QString::number(port)).toUtf8();
}

QByteArray getFullRemoteAddress(QTcpSocket *s)
{
    return s ? fullAddress(s->peerAddress(), s->peerPort()) : QByteArray();
}
QByteArray getFullLocalAddress(QTcpSocket *s)
{
    return s ? fullAddress(s->localAddress(), s->localPort()) : QByteArray();
}
QByteArray getFullRemoteAddress(QWebSocket *s)
{
    return s ? fullAddress(s->peerAddress(), s->peerPort()) : QByteArray();
}
QByteArray getFullLocalAddress(QWebSocket *s)
{
    return s ? fullAddress(s->localAddress(), s->localPort()) : QByteArray();
}

bool isValid(QWebSocket *s)
{
    return s && s->isValid();
}

// Bytes a WebSocket's own socket still has to write to the gateway.
qint64 unsentBytes(const QTcpSocket *s)
{
    if (!s)
        return 0;
    qint64 unsent = s->bytesToWrite();
    // A TLS socket counts what waits to be encrypted; what waits encrypted is apart.
    if (auto *tls = qobject_cast<const QSslSocket *>(s))
        unsent += tls->encryptedBytesToWrite();
    return unsent;
}

} // namespace

// ---------------------------------------------------------------- companions

WSProxyTcpServer::WSProxyTcpServer(WSProxy *proxy, QObject *parent) : QTcpServer(parent), proxy(proxy) {}

WSProxyTcpServer::~WSProxyTcpServer() = default;

void WSProxyTcpServer::incomingConnection(qintptr descriptor)
{
    auto *socket = new WSProxyTcpSocket(descriptor);
    if (!proxy->onTcpIncomingConnection(socket)) {
        socket->reject();
        delete socket;
    }
}

WSProxyTcpSocket::WSProxyTcpSocket(qintptr descriptor, QObject *parent)
    : QTcpSocket(parent), pendingDescriptor(descriptor)
{
}

WSProxyTcpSocket::~WSProxyTcpSocket()
{
    reject();
    closeSendFd();
}

void WSProxyTcpSocket::accept()
{
    if (pendingDescriptor == 0)
        return;
    // The client's receiving side gets a descriptor of its own: it outlives
    // the one QTcpSocket closes when the client has finished sending.
    sendFd = fcntl(int(pendingDescriptor), F_DUPFD_CLOEXEC, 0);
    setSocketDescriptor(pendingDescriptor, ConnectedState, ReadWrite);
    pendingDescriptor = 0;
}

bool WSProxyTcpSocket::send(const QByteArray &data, qint64 limit)
{
    // What the client's socket takes now does not wait.
    if (!outgoing.empty())
        flush();
    if (sendFd < 0 || data.isEmpty())
        return true;
    if (outgoingBytes + data.size() > limit)
        return false;
    outgoing.push_back(data);
    outgoingBytes += data.size();
    flush();
    return true;
}

void WSProxyTcpSocket::abandon()
{
    clearOutgoing();
    if (writable)
        writable->setEnabled(false);
}

void WSProxyTcpSocket::clearOutgoing()
{
    outgoing.clear();
    outgoingOffset = 0;
    outgoingBytes = 0;
}

void WSProxyTcpSocket::flush()
{
    while (sendFd >= 0 && !outgoing.empty()) {
        const QByteArray &front = outgoing.front();
        const ssize_t n = ::send(sendFd, front.constData() + outgoingOffset, size_t(front.size() - outgoingOffset),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            outgoingOffset += n;
            if (outgoingOffset == front.size()) {
                outgoingBytes -= front.size();
                outgoing.pop_front();
                outgoingOffset = 0;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!writable) {
                writable = new QSocketNotifier(sendFd, QSocketNotifier::Write, this);
                QObject::connect(writable, &QSocketNotifier::activated, this, [this] { flush(); });
            }
            writable->setEnabled(true);
            return;
        }
        failSending();
        return;
    }
    clearOutgoing();
    if (writable)
        writable->setEnabled(false);
    if (finishing) {
        closeSendFd();
        deleteLater();
    }
}

void WSProxyTcpSocket::failSending()
{
    clearOutgoing();
    closeSendFd();
    if (finishing) {
        deleteLater();
        return;
    }
    if (std::function<void()> failed = std::exchange(sendFailed, nullptr))
        QMetaObject::invokeMethod(this, failed, Qt::QueuedConnection);
}

void WSProxyTcpSocket::closeSendFd()
{
    // May run inside the notifier's own signal: it goes later, switched off now.
    if (writable) {
        writable->setEnabled(false);
        writable->disconnect(this);
        writable->deleteLater();
    }
    writable = nullptr;
    if (sendFd >= 0)
        ::close(sendFd);
    sendFd = -1;
}

void WSProxyTcpSocket::stopHalfClose()
{
    // May run inside the timer's own signal: it goes later, stopped now.
    if (halfCloseTimer) {
        halfCloseTimer->stop();
        halfCloseTimer->disconnect(this);
        halfCloseTimer->deleteLater();
    }
    halfCloseTimer = nullptr;
    halfCloseSending = nullptr;
}

void WSProxyTcpSocket::startHalfClose(int idleMs, std::function<bool()> stillSending, std::function<void()> expired)
{
    stopHalfClose();
    halfCloseTimer = new QTimer(this);
    halfCloseTimer->setSingleShot(true);
    halfCloseTimer->setInterval(idleMs);
    halfCloseSending = std::move(stillSending);
    QObject::connect(halfCloseTimer, &QTimer::timeout, this, std::move(expired));
    sendingMoved();
}

void WSProxyTcpSocket::touch()
{
    if (!halfCloseTimer)
        return;
    // A request still going out to a slow gateway is no silence: the
    // gateway may not have seen its end yet.
    if (halfCloseSending && halfCloseSending())
        halfCloseTimer->stop();
    else
        halfCloseTimer->start();
}

void WSProxyTcpSocket::sendingMoved()
{
    if (!halfCloseTimer)
        return;
    // The silence starts once the last bytes have gone; what the proxy
    // writes by itself afterwards (pings) does not restart it.
    if (halfCloseSending && halfCloseSending())
        halfCloseTimer->stop();
    else if (!halfCloseTimer->isActive())
        halfCloseTimer->start();
}

void WSProxyTcpSocket::finish(int graceMs)
{
    sendFailed = nullptr;
    stopHalfClose();
    if (finishing)
        return;
    finishing = true;
    if (pendingDescriptor != 0) {
        reject();
        deleteLater();
        return;
    }
    // Nothing is read any more; the connection itself ends with sendFd,
    // once what the gateway sent has reached the client.
    QTcpSocket::close();
    if (sendFd < 0 || outgoing.empty()) {
        closeSendFd();
        deleteLater();
        return;
    }
    QTimer::singleShot(graceMs, this, [this] {
        closeSendFd();
        deleteLater();
    });
}

quint16 WSProxyTcpSocket::clientPort() const
{
    if (pendingDescriptor == 0)
        return peerPort();
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(int(pendingDescriptor), reinterpret_cast<sockaddr *>(&peer), &length) != 0)
        return 0;
    if (peer.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(&peer)->sin_port);
    if (peer.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(&peer)->sin6_port);
    return 0;
}

void WSProxyTcpSocket::reject()
{
    if (pendingDescriptor == 0)
        return;
    if (setSocketDescriptor(pendingDescriptor, ConnectedState, ReadWrite))
        abort();
    pendingDescriptor = 0;
}

WSProxyWebSocket::WSProxyWebSocket(const QString &origin, QWebSocketProtocol::Version version, QObject *parent)
    : QWebSocket(origin, version, parent)
{
}

WSProxyWebSocket::~WSProxyWebSocket() = default;

void WSProxyWebSocket::open(const QNetworkRequest &request)
{
    QNetworkProxy proxy(QNetworkProxy::NoProxy);
    const QList<QNetworkProxy> proxies =
        QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(request.url(), QNetworkProxyQuery::TcpSocket));
    if (!proxies.isEmpty())
        proxy = proxies.first();
    QNetworkProxy shown = proxy;
    shown.setCapabilities(QNetworkProxy::Capabilities());
    QString text;
    QDebug(&text) << shown;
    // The URL is logged without its query, which may carry a ticket.
    KSTV_LOG(LOG_INFO, "[wsproxy] ws open, proxy [%s], url [%s]\n", text.trimmed().toUtf8().constData(),
             request.url().toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo).toUtf8().constData());
    setProxy(proxy);
    QWebSocket::open(request);
}

QTcpSocket *WSProxyWebSocket::tcpSocket() const
{
    if (auto *tcp = findChild<QTcpSocket *>())
        return tcp;
    return findChild<QSslSocket *>();
}

// ---------------------------------------------------------------- WSProxy

WSProxy::WSProxy(int halfCloseTimeoutMs, QObject *parent) : QObject(parent), halfCloseTimeout(halfCloseTimeoutMs)
{
    qRegisterMetaType<WSProxy::Error>("WSProxy::Error");
}

WSProxy::~WSProxy()
{
    for (SocketPair &pair : socketPairs) {
        if (pair.webSocket) {
            pair.webSocket->disconnect(this);
            delete pair.webSocket.data();
        }
        if (pair.tcpSocket) {
            pair.tcpSocket->disconnect(this);
            delete pair.tcpSocket.data();
        }
    }
    socketPairs.clear();
    delete checkingConnectionTimer.data();
    if (tcpServer) {
        tcpServer->disconnect(this);
        if (tcpServer->isListening())
            tcpServer->close();
        delete tcpServer.data();
    }
    delete reconnectParamsUpdater.data();
    delete reconnectionTimer.data();
}

void WSProxy::setProxyWs(const QString &url)
{
    QMutexLocker lock(&mutex);
    proxyWs = url;
}

void WSProxy::setSslVerify(bool verify)
{
    QMutexLocker lock(&mutex);
    sslVerify = verify;
}

void WSProxy::setUrsi(const QString &value)
{
    QMutexLocker lock(&mutex);
    ursi = value;
}

void WSProxy::setGusid(const QString &value)
{
    QMutexLocker lock(&mutex);
    gusid = value;
}

void WSProxy::setReconnectUrl(const QString &url)
{
    QMutexLocker lock(&mutex);
    reconnectUrl = url;
}

void WSProxy::decryptAndSetReconnectToken(const QString &token, const QString &serverId,
                                          const std::function<QString(const QString &, const QString &)> &decrypt)
{
    QMutexLocker lock(&mutex);
    reconnectToken = decrypt ? decrypt(token, serverId) : QString();
}

void WSProxy::setReconnectToken(const QString &token)
{
    QMutexLocker lock(&mutex);
    reconnectToken = token;
}

void WSProxy::setWsBehaviorOnCloseTcpEndpoint(bool close)
{
    QMutexLocker lock(&mutex);
    wsBehaviorOnCloseTcpEndpoint = close;
}

void WSProxy::setPortRange(quint16 first, quint16 last)
{
    QMutexLocker lock(&mutex);
    firstPort = first;
    lastPort = last;
}

void WSProxy::setTimings(int checkingMs, int connectionMs, int renewalRetryMs)
{
    QMutexLocker lock(&mutex);
    checkingConnectionTimeout = checkingMs;
    connectionTimeout = connectionMs;
    delayBetweenAttemptsToGetProxyUrlAndReconnection = renewalRetryMs;
}

void WSProxy::setRenewalLimit(int ms)
{
    QMutexLocker lock(&mutex);
    renewalLimit = ms;
}

void WSProxy::setRenewalTimings(int replyTimeoutMs, int maxDelayMs)
{
    QMutexLocker lock(&mutex);
    renewalReplyTimeout = replyTimeoutMs;
    renewalMaxDelay = maxDelayMs;
}

QNetworkRequest WSProxy::createRequest() const
{
    QNetworkRequest request{QUrl(proxyWs)};
    request.setRawHeader("User-Agent", kUserAgent);
    request.setRawHeader("X-KSTV-GUSID", gusid.toUtf8());
    request.setRawHeader("X-KSTV-URSI", ursi.toUtf8());
    return request;
}

WSProxyWebSocket *WSProxy::newWebSocket()
{
    auto *ws = new WSProxyWebSocket(QString(), QWebSocketProtocol::Version13, nullptr);
    ws->setMaxAllowedIncomingMessageSize(kMaxIncomingMessage);
    ws->setMaxAllowedIncomingFrameSize(kMaxIncomingMessage);
    // The gateway's certificate is checked as the system checks it; only an
    // explicit "off" ignores its errors (onWsSslErrors).
    return ws;
}

WSProxy::Error WSProxy::startPaneProxy()
{
    if (tcpServer && tcpServer->isListening())
        return NoError;
    KSTV_LOG(LOG_INFO, "[wsproxy] websocket behavior on close tcp endpoit: %s is selected.\n",
             wsBehaviorOnCloseTcpEndpoint ? "close paired websocket" : "don't close paired websocket");

    mainWebSocket = newWebSocket();
    addWebSocketToPair(mainWebSocket);
    mainWebSocket->open(createRequest());

    tcpServer = new WSProxyTcpServer(this);
    connect(tcpServer, &QTcpServer::acceptError, this, &WSProxy::onTcpAcceptError);
    listeningPort = 0;
    // Only this machine's programs may use the tunnel: loopback, never every interface.
    for (quint32 port = firstPort; port <= lastPort; ++port) {
        if (tcpServer->listen(QHostAddress::LocalHost, quint16(port))) {
            listeningPort = quint16(port);
            break;
        }
    }
    if (listeningPort == 0) {
        KSTV_LOG(LOG_ERROR, "[wsproxy] Start paneProxy: T\xd1\x81pServer startup error. TcpServer can't select a port "
                            "for listening!\n");
        for (auto it = socketPairs.begin(); it != socketPairs.end(); ++it) {
            if (it->webSocket == mainWebSocket)
                it->webSocket = nullptr;
        }
        socketPairs.clear();
        delete mainWebSocket.data();
        delete tcpServer.data();
        return StartConnectionError;
    }
    KSTV_LOG(LOG_INFO, "[wsproxy] Start paneProxy: TcpServer is running and listening on port %d!\n", listeningPort);
    restartCheckingTimer();
    return NoError;
}

void WSProxy::restartCheckingTimer()
{
    delete checkingConnectionTimer.data();
    checkingConnectionTimer = new QTimer();
    connect(checkingConnectionTimer, &QTimer::timeout, this, &WSProxy::onCheckingConnectionTimerTimeout);
    checkingConnectionTimer->start(checkingConnectionTimeout);
}

quint16 WSProxy::newConnectionId()
{
    // Ids grow and wrap; one still in the table is skipped, and 0 is never used.
    for (int tries = 0; tries < 65536; ++tries) {
        ++lastConnectionId;
        if (lastConnectionId != 0 && !socketPairs.contains(lastConnectionId))
            return lastConnectionId;
    }
    return 0;
}

quint16 WSProxy::addWebSocketToPair(WSProxyWebSocket *ws)
{
    quint16 id = 0;
    for (auto it = socketPairs.begin(); it != socketPairs.end(); ++it) {
        if (!it->webSocket) {
            id = it.key();
            break;
        }
    }
    if (id == 0) {
        id = newConnectionId();
        socketPairs[id].connectionId = id;
    }
    socketPairs[id].webSocket = ws;
    connect(ws, &QWebSocket::connected, this, [this, id] { onWsConnected(id); });
    connect(ws, &QWebSocket::sslErrors, this, [this, id](const QList<QSslError> &e) { onWsSslErrors(e, id); });
    connect(ws, &QWebSocket::disconnected, this, [this, id] { onWsDisconnected(id); });
    connect(ws, &QWebSocket::binaryMessageReceived, this,
            [this, id](const QByteArray &m) { onWsBinaryMessageReceived(m, id); });
    connect(ws, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            [this, id](QAbstractSocket::SocketError e) { onWsError(e, id); });
    if (ws == mainWebSocket)
        connect(ws, &QWebSocket::pong, this, [this, id](quint64 t, const QByteArray &p) { onWsPong(t, p, id); });
    return id;
}

quint16 WSProxy::addTcpSocketToPair(WSProxyTcpSocket *tcp)
{
    quint16 id = 0;
    for (auto it = socketPairs.begin(); it != socketPairs.end(); ++it) {
        if (!it->tcpSocket) {
            id = it.key();
            break;
        }
    }
    if (id == 0) {
        id = newConnectionId();
        socketPairs[id].connectionId = id;
    }
    socketPairs[id].tcpSocket = tcp;
    connect(tcp, &QTcpSocket::readyRead, this, [this, id] { onTcpSocketReadyRead(id); });
    connect(tcp, &QTcpSocket::disconnected, this, [this, id] { onTcpSocketDisconnected(id); });
    connect(tcp, &QTcpSocket::errorOccurred, this,
            [this, id](QAbstractSocket::SocketError e) { onTcpSocketErrorOccurred(e, id); });
    // A client that reads no more ends its connection as a closed one does.
    QPointer<WSProxyTcpSocket> guard(tcp);
    tcp->setSendFailedHandler([this, id, guard] {
        auto it = socketPairs.find(id);
        if (!guard || it == socketPairs.end() || it->tcpSocket != guard)
            return;
        KSTV_LOG(LOG_INFO, "[wsproxy] The local client of the connectionId %d takes no more data.\n", id);
        onTcpSocketDisconnected(id);
    });
    return id;
}

void WSProxy::dropWebSocket(SocketPair &pair)
{
    if (!pair.webSocket)
        return;
    pair.webSocket->disconnect(this);
    pair.webSocket->deleteLater();
    pair.webSocket = nullptr;
}

void WSProxy::dropTcpSocket(SocketPair &pair)
{
    if (!pair.tcpSocket)
        return;
    WSProxyTcpSocket *tcp = pair.tcpSocket;
    pair.tcpSocket = nullptr;
    tcp->disconnect(this);
    // It ends by itself once the client has what the gateway sent; the
    // proxy takes it along when it goes first.
    tcp->setParent(this);
    tcp->finish(halfCloseTimeout);
}

bool WSProxy::onTcpIncomingConnection(WSProxyTcpSocket *socket)
{
    if (socketPairs.isEmpty()) {
        KSTV_LOG(LOG_ERROR, "[wsproxy] Incoming TCP connection has been dropped. Reason: there are no connections to "
                            "the gateway.\n");
        return false;
    }
    const quint16 id = addTcpSocketToPair(socket);
    if (!socketPairs[id].webSocket) {
        auto *ws = newWebSocket();
        addWebSocketToPair(ws);
        ws->open(createRequest());
    }
    SocketPair &pair = socketPairs[id];
    if (pair.webSocket && pair.webSocket->state() == QAbstractSocket::ConnectedState) {
        socket->accept();
        KSTV_LOG(LOG_INFO, "[wsproxy] tcpSocket connection has been established. Local address: %s, remote address: "
                           "%s, connectionId: %d.\n",
                 getFullLocalAddress(socket).constData(), getFullRemoteAddress(socket).constData(), id);
    }
    return true;
}

void WSProxy::onWsConnected(quint16 id)
{
    auto it = socketPairs.find(id);
    if (it == socketPairs.end()) {
        KSTV_LOG(LOG_ERROR, "[wsproxy] webSocket connected: The webSocket with connectionId %d was not found!\n", id);
        return;
    }
    if (!it->webSocket) {
        KSTV_LOG(LOG_ERROR, "[wsproxy] webSocket connected: webSocket is nullptr!\n");
        return;
    }
    WSProxyWebSocket *ws = it->webSocket;
    if (ws == mainWebSocket && reconnectionTimer) {
        reconnectionTimer->disconnect(this);
        delete reconnectionTimer.data();
    }
    if (ws == mainWebSocket) {
        // A gateway that accepts and drops at once must not restart the
        // renewal's time bound: the renewal is over only once the new
        // gateway has answered a ping (onWsPong).
        if (reconnectParamsUpdater && reconnectParamsUpdater->isRenewing())
            ws->ping(QByteArray());
        emit mainWebSocketConnected();
    }
    it = socketPairs.find(id);
    if (it == socketPairs.end() || it->webSocket != ws)
        return;
    KSTV_LOG(LOG_INFO, "[wsproxy] webSocket connection has been established. Local address: %s, remote address: %s, "
                       "connectionId: %d.\n",
             getFullLocalAddress(ws).constData(), getFullRemoteAddress(ws).constData(), id);
    if (WSProxyTcpSocket *tcp = it->tcpSocket) {
        tcp->accept();
        KSTV_LOG(LOG_INFO, "[wsproxy] tcpSocket connection has been established. Local address: %s, remote address: "
                           "%s, connectionId: %d.\n",
                 getFullLocalAddress(tcp).constData(), getFullRemoteAddress(tcp).constData(), id);
    }
}

void WSProxy::onWsSslErrors(const QList<QSslError> &errors, quint16 id)
{
    auto it = socketPairs.find(id);
    if (it == socketPairs.end()) {
        KSTV_LOG(LOG_ERROR, "[wsproxy] webSocket SSL Errors: The webSocket with connectionId %d was not found!\n", id);
        return;
    }
    if (it->webSocket)
        KSTV_LOG(LOG_ERROR, "SSL error has been occurred on the webSocket with the connectionId %d.\n", id);
    else
        KSTV_LOG(LOG_ERROR, "[wsproxy] webSocket SSL Errors: webSocketSender is nullptr!\n");
    for (const QSslError &e : errors)
        KSTV_LOG(LOG_ERROR, "[wsproxy] webSocket SSL error has been occurred: %s.\n", e.errorString().toUtf8().constData());
    if (!errors.isEmpty() && !sslVerify && it->webSocket) {
        KSTV_LOG(LOG_INFO, "[wsproxy] webSocket SSL errors are ignored!\n");
        it->webSocket->ignoreSslErrors();
    }
}

void WSProxy::onWsPong(quint64, const QByteArray &, quint16 id)
{
    auto it = socketPairs.find(id);
    if (it == socketPairs.end()) {
        KSTV_LOG(LOG_ERROR, "[wsproxy] webSocket pong: The webSocket with connectionId %d was not found!\n", id);
        return;
    }
    pongLostCount = 0;
    if (it->webSocket && it->webSocket == mainWebSocket && reconnectParamsUpdater
        && reconnectParamsUpdater->isRenewing()) {
        KSTV_LOG(LOG_INFO, "[wsproxy] The new gateway answers; the renewal is over.\n");
        reconnectParamsUpdater->stopAttempts();
    }
}

void WSProxy::onWsBinaryMessageReceived(const QByteArray &message, quint16 id)
{
    auto it = socketPairs.find(id);
    if (it == socketPairs.end()) {
        KSTV_LOG(LOG_ERROR, "[wsproxy] webSocket binary message received: The webSocket with connectionId %d was not "
                            "found!\n", id);
        return;
    }
    if (!it->webSocket) {
        KSTV_LOG(LOG_ERROR, "[wsproxy] webSocket binary message received: webSocket is nullptr!\n");
        return;
    }
    if (!it->tcpSocket || it->tcpSocket->isPending()) {
        KSTV_LOG(LOG_ERROR, "[wsproxy] webSocket binary message received: It is not possible to send data via "
                            "tcpSocket! The paired TcpSocket with connectionId %d is not valid.\n", id);
        return;
    }
    // QWebSocket cannot be told to stop reading its gateway: it takes every
    // byte as soon as it comes and hands each message on at once (its read
    // buffer size only bounds the socket under it, which it empties itself).
    // So the gateway is not held back as the tunnel holds it; what waits for
    // a local client that does not read is bounded, and past the bound that
    // one connection ends.
    WSProxyTcpSocket *tcp = it->tcpSocket;
    if (!tcp->send(message, kMaxWaitingForClient)) {
        const quint64 ended = ++slowClientsEnded;
        if ((ended & (ended - 1)) == 0) {
            KSTV_LOG(LOG_WARNING, "[wsproxy] The local client of the connectionId %d does not keep up with what the "
                                  "gateway sends: %lld bytes wait for it and %d more came, past the %lld it may have "
                                  "waiting. Its connection is ended (%llu such connections so far).\n",
                     id, static_cast<long long>(tcp->bytesWaiting()), int(message.size()),
                     static_cast<long long>(kMaxWaitingForClient), static_cast<unsigned long long>(ended));
        }
        tcp->abandon();
        closePair(id);
        return;
    }
    tcp->touch();
}

qint64 WSProxy::bytesWaitingForClient(quint16 clientPort) const
{
    for (const SocketPair &pair : socketPairs) {
        if (pair.tcpSocket && pair.tcpSocket->clientPort() == clientPort)
            return pair.tcpSocket->bytesWaiting();
    }
    return -1;
}

void WSProxy::onTcpSocketReadyRead(quint16 id)
{
    auto it = socketPairs.find(id);
    if (it == socketPairs.end()) {
        KSTV_LOG(LOG_ERROR, "[wsproxy] tcpSocket ready read: tcpSocket with connectionId  %d was not found!\n", id);
        return;
    }
    if (!it->tcpSocket) {
        KSTV_LOG(LOG_ERROR, "[wsproxy] tcpSocket ready read: tcpSocketr is nullptr.\n");
        return;
    }
    // What is available goes at once, in messages of at most kMaxMessage
    // bytes: gateways handle a stream of moderate frames far better than a
    // few huge ones, and the byte stream is the same.
    WSProxyTcpSocket *tcp = it->tcpSocket;
    WSProxyWebSocket *ws = it->webSocket;
    if (!ws) {
        tcp->readAll();
        KSTV_LOG(LOG_INFO, "[wsproxy] tcpSocket ready read: Paired WebSocket is nullptr!\n");
        return;
    }
    while (tcp->bytesAvailable() > 0)
        ws->sendBinaryMessage(tcp->read(kMaxMessage));
}

void WSProxy::onTcpSocketDisconnected(quint16 id)
{
    auto it = socketPairs.find(id);
    if (it == socketPairs.end()) {
        KSTV_LOG(LOG_ERROR, "[wsproxy] tcpSocket disconnected: tcpSocket with connectionId  %d was not found!\n", id);
        return;
    }
    if (!it->tcpSocket) {
        KSTV_LOG(LOG_ERROR, "[wsproxy] tcpSocket disconnected: tcpSocketr is nullptr.\n");
    } else {
        WSProxyTcpSocket *tcp = it->tcpSocket;
        // What the client sent last still goes to the gateway.
        if (tcp->bytesAvailable() > 0 && it->webSocket) {
            while (tcp->bytesAvailable() > 0)
                it->webSocket->sendBinaryMessage(tcp->read(kMaxMessage));
        }
        // A client that has only finished sending still reads: a WebSocket
        // cannot be half-closed, so it stays open for the gateway's answer
        // until the gateway closes it or falls silent.
        if (wsBehaviorOnCloseTcpEndpoint && tcp->error() == QAbstractSocket::RemoteHostClosedError && tcp->canSend()
            && !tcp->isHalfClosed() && isValid(it->webSocket)) {
            KSTV_LOG(LOG_INFO, "[wsproxy] tcpSocket with the connectionId %d has finished sending; its webSocket "
                               "stays open for the gateway's answer.\n", id);
            // The silence counts from when the client's last bytes have gone
            // out to the gateway: a large request over a slow link may still
            // be on its way long after the client's end.
            // The WebSocket's own socket is asked, not the WebSocket: it also
            // writes while the WebSocket is being destroyed.
            QPointer<WSProxyTcpSocket> guard(tcp);
            QPointer<QTcpSocket> out(it->webSocket->tcpSocket());
            tcp->startHalfClose(
                halfCloseTimeout, [out] { return unsentBytes(out) > 0; },
                [this, id, guard] {
                    auto pair = socketPairs.find(id);
                    if (!guard || pair == socketPairs.end() || pair->tcpSocket != guard)
                        return;
                    KSTV_LOG(LOG_INFO, "[wsproxy] The gateway sent nothing more for the connectionId %d after its "
                                       "local end.\n", id);
                    closePair(id);
                });
            if (out) {
                connect(out, &QIODevice::bytesWritten, tcp, [guard] {
                    if (guard)
                        guard->sendingMoved();
                });
                if (auto *tls = qobject_cast<QSslSocket *>(out)) {
                    connect(tls, &QSslSocket::encryptedBytesWritten, tcp, [guard] {
                        if (guard)
                            guard->sendingMoved();
                    });
                }
            }
            return;
        }
        KSTV_LOG(LOG_INFO, "[wsproxy] tcpSocket with the connectionId %d has been disconnected.\n", id);
        dropTcpSocket(*it);
    }
    if (wsBehaviorOnCloseTcpEndpoint)
        closePair(id);
    else if (isValid(it->webSocket))
        it->webSocket->sendBinaryMessage(kEndOfConnection);
}

void WSProxy::closePair(quint16 id)
{
    auto it = socketPairs.find(id);
    if (it == socketPairs.end())
        return;
    dropTcpSocket(*it);
    if (it->webSocket) {
        WSProxyWebSocket *ws = it->webSocket;
        ws->disconnect(this);
        ws->close(QWebSocketProtocol::CloseCodeNormal, QString());
        KSTV_LOG(LOG_INFO, "[wsproxy] The paired webSocket with the connectionId %d has been closed.\n", id);
        ws->deleteLater();
        it->webSocket = nullptr;
        KSTV_LOG(LOG_INFO, "[wsproxy] TcpSocket and webSocket with the connectionId %d has been deleted.\n", id);
    }
    socketPairs.erase(it);
}

void WSProxy::onWsDisconnected(quint16 id)
{
    auto it = socketPairs.find(id);
    if (it == socketPairs.end()) {
        KSTV_LOG(LOG_ERROR, "[wsproxy] webSocket disconnected: The webSocket with connectionId %d was not found!\n", id);
        return;
    }
    if (!it->webSocket) {
        KSTV_LOG(LOG_ERROR, "[wsproxy] webSocket disconnected: webSocket is nullptr!\n");
        return;
    }
    WSProxyWebSocket *ws = it->webSocket;
    const QString reason = ws->closeReason();
    const QString tail = reason.isEmpty() ? QString() : QStringLiteral("Reason for closure: ") + reason + '.';
    KSTV_LOG(LOG_INFO, "[wsproxy] webSocket connection has been disconnected. Local address: %s, remote address: %s, "
                       "connectionId: %d. %s\n",
             getFullLocalAddress(ws).constData(), getFullRemoteAddress(ws).constData(), id, tail.toUtf8().constData());
    if (it->tcpSocket) {
        it->tcpSocket->disconnect(this);
        KSTV_LOG(LOG_INFO, "[wsproxy] The paired tcpSocket with the connectionId %d has been closed.\n", id);
        dropTcpSocket(*it);
        KSTV_LOG(LOG_INFO, "[wsproxy] The paired tcpSocket with the connectionId %d has been deleted.\n", id);
    }
    const bool wasMain = ws == mainWebSocket;
    dropWebSocket(*it);
    KSTV_LOG(LOG_INFO, "[wsproxy] WebSocket and tcpSocket with the connectionId %d has been deleted.\n", id);
    socketPairs.erase(it);
    if (wasMain && reconnectParamsUpdater)
        reconnectParamsUpdater->startAttemptsToReceiveProxyWS();
}

void WSProxy::onWsError(QAbstractSocket::SocketError error, quint16 id)
{
    auto it = socketPairs.find(id);
    if (it == socketPairs.end()) {
        KSTV_LOG(LOG_ERROR, "[wsproxy] webSocket error: The webSocket with connectionId %d was not found!\n", id);
        return;
    }
    if (!it->webSocket) {
        KSTV_LOG(LOG_ERROR, "[wsproxy] webSocket error: webSocket is nullptr!\n");
        KSTV_LOG(LOG_ERROR, "[wsproxy] webSocket error has been occurred: %d.\n", int(error));
        return;
    }
    WSProxyWebSocket *ws = it->webSocket;
    KSTV_LOG(LOG_ERROR, "[wsproxy] Error has occurred on the webSocket with connectionId %d: %d - %s.\n", id,
             int(error), ws->errorString().toUtf8().constData());
    if (ws == mainWebSocket && reconnectionTimer) {
        dropWebSocket(*it);
        reconnectionTimer->disconnect(this);
        delete reconnectionTimer.data();
        if (reconnectParamsUpdater)
            reconnectParamsUpdater->startAttemptsToReceiveProxyWS();
        return;
    }
    if (ws->state() == QAbstractSocket::UnconnectedState) {
        dropWebSocket(*it);
        return;
    }
    if (error != QAbstractSocket::RemoteHostClosedError)
        return;
    if (ws == mainWebSocket) {
        KSTV_LOG(LOG_INFO, "[wsproxy] The main WebSocket has been closed remote host.\n");
        closeAllSockets();
        startReconnectionProcess();
        return;
    }
    dropWebSocket(*it);
    dropTcpSocket(*it);
    socketPairs.erase(it);
    KSTV_LOG(LOG_INFO, "[wsproxy] For WebSocket with connectionId %d the remote host has closed the connection.\n", id);
    KSTV_LOG(LOG_INFO, "[wsproxy] WebSocket and tcpSocket with the connectionId %d has been closed and deleted.\n", id);
}

void WSProxy::onTcpSocketErrorOccurred(QAbstractSocket::SocketError error, quint16 id)
{
    auto it = socketPairs.find(id);
    if (it == socketPairs.end()) {
        KSTV_LOG(LOG_ERROR, "[wsproxy] webSocket error: The tcpSocket with connectionId %d was not found!\n", id);
        return;
    }
    if (!it->tcpSocket) {
        KSTV_LOG(LOG_ERROR, "[wsproxy] TcpSocket error: tcpSocket is nullptr!\n");
        KSTV_LOG(LOG_ERROR, "[wsproxy] TcpSocket error has been occurred: %d.\n", int(error));
        return;
    }
    if (it->tcpSocket->state() != QAbstractSocket::UnconnectedState) {
        KSTV_LOG(LOG_ERROR, "[wsproxy] Error has occurred on the tcpSocket with connectionId %d: %d - %s.\n", id,
                 int(error), it->tcpSocket->errorString().toUtf8().constData());
        return;
    }
    dropTcpSocket(*it);
}

void WSProxy::closeAllSockets()
{
    delete checkingConnectionTimer.data();
    pongLostCount = 0;
    for (auto it = socketPairs.begin(); it != socketPairs.end(); ++it) {
        const quint16 id = it.key();
        if (WSProxyWebSocket *ws = it->webSocket) {
            ws->disconnect(this);
            KSTV_LOG(LOG_INFO, "[wsproxy] webSocket connection has been disconnected. Local address: %s, remote "
                               "address: %s, connectionId: %d. %s\n",
                     getFullLocalAddress(ws).constData(), getFullRemoteAddress(ws).constData(), id, "");
            ws->close(QWebSocketProtocol::CloseCodeNormal, QString());
            KSTV_LOG(LOG_INFO, "[wsproxy] WebSocket the connectionId %d has been deleted.\n", id);
            ws->deleteLater();
        }
        if (WSProxyTcpSocket *tcp = it->tcpSocket) {
            KSTV_LOG(LOG_INFO, "[wsproxy] tcpSocket connection has been disconnected. Local address: %s, remote "
                               "address: %s, connectionId: %d.\n",
                     getFullLocalAddress(tcp).constData(), getFullRemoteAddress(tcp).constData(), id);
            dropTcpSocket(*it);
            KSTV_LOG(LOG_INFO, "[wsproxy] tcpSocket the connectionId %d has been deleted.\n", id);
        }
    }
    socketPairs.clear();
    KSTV_LOG(LOG_INFO, "[wsproxy] All connections have been closed and deleted!\n");
}

void WSProxy::onCheckingConnectionTimerTimeout()
{
    if (pongLostCount > 2) {
        if (checkingConnectionTimer)
            checkingConnectionTimer->stop();
        closeAllSockets();
        // The session notices its connections closing; the renewal starts
        // here too, so that a proxy without a session owner still recovers.
        startReconnectionProcess();
        return;
    }
    if (isValid(mainWebSocket)) {
        mainWebSocket->ping(QByteArray());
        ++pongLostCount;
    }
}

void WSProxy::onTcpAcceptError(QAbstractSocket::SocketError error)
{
    KSTV_LOG(LOG_ERROR, "[wsproxy] TcpServer error has been occurred: %d - %s \n", int(error),
             tcpServer ? tcpServer->errorString().toUtf8().constData() : "");
}

// ---------------------------------------------------------------- renewal

void WSProxy::startReconnectionProcess()
{
    if (reconnectUrl.isEmpty() || reconnectToken.isEmpty()) {
        KSTV_LOG(LOG_ERROR, "[wsproxy] Reconnection process has not been started. reconnectUrl or reconnectToken are "
                            "empty!\n");
        return;
    }
    // The token is a credential: it only goes to a peer whose certificate checked out.
    if (QUrl(reconnectUrl).scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) {
        KSTV_LOG(LOG_ERROR, "[wsproxy] Reconnection process has not been started. The reconnect URL is not https; "
                            "the token is not sent!\n");
        return;
    }
    if (!reconnectParamsUpdater) {
        reconnectParamsUpdater = new WSProxyReconnectParamsUpdater(
            reconnectUrl, reconnectToken, sslVerify, delayBetweenAttemptsToGetProxyUrlAndReconnection, nullptr);
        reconnectParamsUpdater->setGiveUpAfter(renewalLimit);
        reconnectParamsUpdater->setReplyTimeout(renewalReplyTimeout);
        reconnectParamsUpdater->setMaxDelay(renewalMaxDelay);
        connect(reconnectParamsUpdater, &WSProxyReconnectParamsUpdater::receivedProxyWS, this,
                &WSProxy::startReconnectionAttempts);
        connect(reconnectParamsUpdater, &WSProxyReconnectParamsUpdater::gaveUp, this, &WSProxy::onRenewalGaveUp);
    }
    reconnectParamsUpdater->startAttemptsToReceiveProxyWS();
    KSTV_LOG(LOG_INFO, "[wsproxy] Reconnection process has been started!\n");
}

void WSProxy::startReconnectionAttempts()
{
    if (!reconnectParamsUpdater) {
        KSTV_LOG(LOG_INFO, "[wsproxy] Start Reconnection Attempts: receiverReconnectionParameters is nullptr!\n");
        return;
    }
    proxyWs = reconnectParamsUpdater->getProxyWS();
    KSTV_LOG(LOG_INFO, "[wsproxy] New proxyWS has been received!\n");
    if (!reconnectionTimer) {
        reconnectionTimer = new QTimer();
        reconnectionTimer->setSingleShot(true);
        connect(reconnectionTimer, &QTimer::timeout, this, &WSProxy::makeAttemptToConnect);
    }
    KSTV_LOG(LOG_INFO, "[wsproxy] Reconnection attempts have been started!\n");
    reconnectionTimer->start(connectionTimeout);
}

void WSProxy::makeAttemptToConnect()
{
    mainWebSocket = newWebSocket();
    addWebSocketToPair(mainWebSocket);
    mainWebSocket->open(createRequest());
    restartCheckingTimer();
}

void WSProxy::onRenewalGaveUp()
{
    KSTV_LOG(LOG_ERROR, "[wsproxy] The gateway could not be reached again; the connection is given up.\n");
    closeAllSockets();
    emit finished();
}

// ---------------------------------------------------------------- DSCP

void WSProxy::applyDscpToWebSocket(int channelType, int channelId, int dscp, int priority, int outgoneTcpPort)
{
    if (outgoneTcpPort < 1 || outgoneTcpPort > 65535) {
        KSTV_LOG(LOG_DEBUG, "[wsproxy] can't apply dscp, outgone tcp port = %d, channel id: %d, channel type: %d, "
                            "reason: port = %d invalid value\n",
                 outgoneTcpPort, channelId, channelType, outgoneTcpPort);
        return;
    }
    const SocketPair *found = nullptr;
    for (const SocketPair &pair : socketPairs) {
        // A connection still waiting for its gateway WebSocket is marked too:
        // the channel reports its connection as soon as the system took it.
        if (pair.tcpSocket && pair.tcpSocket->clientPort() == quint16(outgoneTcpPort)) {
            found = &pair;
            break;
        }
    }
    if (!found) {
        KSTV_LOG(LOG_ERROR, "[wsproxy] can't apply dscp, outgone tcp port = %d, channel id: %d, channel type: %d, "
                            "reason: can't find tcp socket pair\n",
                 outgoneTcpPort, channelId, channelType);
        return;
    }
    if (!found->webSocket) {
        KSTV_LOG(LOG_ERROR, "[wsproxy] can't apply dscp, outgone tcp port = %d, channel id: %d, channel type: %d, "
                            "reason: can't find web socket\n",
                 outgoneTcpPort, channelId, channelType);
        return;
    }
    QTcpSocket *socket = found->webSocket->tcpSocket();
    if (!socket) {
        KSTV_LOG(LOG_ERROR, "[wsproxy] can't apply dscp, outgone tcp port = %d, channel id: %d, channel type: %d, "
                            "reason: can't find tcp socket of web socket\n",
                 outgoneTcpPort, channelId, channelType);
        return;
    }
    if (!dscpApplier)
        dscpApplier = new DscpPropertyApplier(this);
    dscpApplier->applyDscpAndPriority(socket, dscp, priority);
}
