// The in-viewer WebSocket proxy: a local listener whose TCP connections each
// ride on a WebSocket of their own to the broker's gateway, byte for byte in
// both directions. The first WebSocket (the main one) opens at start and is
// supervised by ping and pong; losing it starts the renewal of the gateway
// URL (WSProxyReconnectParamsUpdater). Everything runs on the proxy's own
// thread; the owner only calls the setters before the thread starts.
#ifndef KSTV_VIEWER_WSPROXY_WSPROXY_H
#define KSTV_VIEWER_WSPROXY_WSPROXY_H

#include <QMap>
#include <QMutex>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include <deque>
#include <functional>

class QSocketNotifier;
class WSProxy;
class WSProxyReconnectParamsUpdater;
class DscpPropertyApplier;

class WSProxyTcpServer : public QTcpServer
{
public:
    WSProxyTcpServer(WSProxy *proxy, QObject *parent = nullptr);
    ~WSProxyTcpServer() override;

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    WSProxy *proxy;
};

/**
 * A local connection that stays in the system, unread, until accept().
 *
 * What the gateway sends for the client goes out through a descriptor of the
 * socket's own (send()), not through QTcpSocket: QTcpSocket closes the whole
 * connection when the client has finished sending, and a client that
 * half-closes (shutdown of its sending side) still reads the answer.
 */
class WSProxyTcpSocket : public QTcpSocket
{
public:
    WSProxyTcpSocket(qintptr descriptor, QObject *parent = nullptr);
    ~WSProxyTcpSocket() override;
    void accept();
    void reject();
    bool isPending() const { return pendingDescriptor != 0; }
    /** The local client's port, also while the connection waits to be accepted. */
    quint16 clientPort() const;

    /** Queues @p data for the client. When it cannot be delivered any more,
     *  @p failed runs once, later, on the socket's thread. False, and nothing
     *  kept, when the bytes waiting for the client would pass @p limit. */
    bool send(const QByteArray &data, qint64 limit);
    /** Bytes held for the client: what the gateway sent that it has not read. */
    qint64 bytesWaiting() const { return outgoingBytes; }
    /** Lets go of what waits for the client; the connection ends at once. */
    void abandon();
    void setSendFailedHandler(std::function<void()> failed) { sendFailed = std::move(failed); }
    /** Whether bytes still reach the client (its receiving side is open). */
    bool canSend() const { return sendFd >= 0; }

    /** The client has finished sending but still reads: @p expired runs once
     *  the gateway has been silent for @p idleMs. The silence only counts
     *  while @p stillSending says that what the client sent has all gone out
     *  to the gateway. */
    void startHalfClose(int idleMs, std::function<bool()> stillSending, std::function<void()> expired);
    bool isHalfClosed() const { return halfCloseTimer != nullptr; }
    /** Bytes came from the gateway: the silence starts again. */
    void touch();
    /** Bytes went out to the gateway: the silence starts once none are left. */
    void sendingMoved();

    /** Ends the connection once what was queued has gone out (at most
     *  @p graceMs), then deletes the socket; a pending one is reset. */
    void finish(int graceMs);

private:
    void flush();
    void clearOutgoing();
    void failSending();
    void closeSendFd();
    void stopHalfClose();

    qintptr pendingDescriptor = 0;
    int sendFd = -1;
    // The gateway's messages as they came, the first one sent up to its offset.
    std::deque<QByteArray> outgoing;
    qint64 outgoingOffset = 0;
    qint64 outgoingBytes = 0;
    QSocketNotifier *writable = nullptr;
    QTimer *halfCloseTimer = nullptr;
    std::function<bool()> halfCloseSending;
    bool finishing = false;
    std::function<void()> sendFailed;
};

class WSProxyWebSocket : public QWebSocket
{
public:
    WSProxyWebSocket(const QString &origin, QWebSocketProtocol::Version version, QObject *parent = nullptr);
    ~WSProxyWebSocket() override;
    void open(const QNetworkRequest &request);
    /** The TCP (or TLS) socket under the WebSocket; null before it exists. */
    QTcpSocket *tcpSocket() const;
};

class WSProxy : public QObject
{
    Q_OBJECT
public:
    enum Error { NoError = 0, StartError = 1, StartConnectionError = 2 };
    Q_ENUM(Error)

    struct SocketPair
    {
        quint16 connectionId = 0;
        QPointer<WSProxyWebSocket> webSocket;
        QPointer<WSProxyTcpSocket> tcpSocket;
    };

    /** How long the gateway may stay silent once what a local client sent before its end has gone out to it. */
    static constexpr int kHalfCloseTimeoutMs = 10000;
    /** Bytes from the gateway that may wait for a local client which does not read them: two of the largest
     *  messages the proxy takes from the gateway (16 MiB), beyond what the system already holds for the
     *  client. A client that reads takes them in moments; one that stopped would make them grow for ever.
     *  Past them its connection ends and the others go on. */
    static constexpr qint64 kMaxWaitingForClient = 32 * 1024 * 1024;

    explicit WSProxy(int halfCloseTimeoutMs, QObject *parent = nullptr);
    ~WSProxy() override;

    void setProxyWs(const QString &url);
    void setSslVerify(bool verify);
    void setUrsi(const QString &value);
    void setGusid(const QString &value);
    void setReconnectUrl(const QString &url);
    /** Opens the protected token with @p decrypt; an empty result leaves the token empty. */
    void decryptAndSetReconnectToken(const QString &token, const QString &serverId,
                                     const std::function<QString(const QString &, const QString &)> &decrypt);
    void setReconnectToken(const QString &token);
    void setWsBehaviorOnCloseTcpEndpoint(bool close);
    /** Ports tried for the listener, first to last (5000 to 6000 by default). */
    void setPortRange(quint16 first, quint16 last);
    /** Ping period of the main WebSocket (5000 ms) and delay before a reconnection attempt (2000 ms). */
    void setTimings(int checkingMs, int connectionMs, int renewalRetryMs);
    /** Bound on the renewal of the gateway URL; after it the proxy gives up (default 300000 ms). */
    void setRenewalLimit(int ms);
    /** How long one renewal request may stay unanswered (30000 ms) and the longest retry delay (30000 ms). */
    void setRenewalTimings(int replyTimeoutMs, int maxDelayMs);

    Q_INVOKABLE WSProxy::Error startPaneProxy();
    quint16 getListeningPort() const { return listeningPort; }
    QString getPaneProxyAddress() const { return proxyAddress; }

    // For tests on the proxy's thread.
    int pairCount() const { return socketPairs.size(); }
    /** Bytes waiting for the local client that connected from @p clientPort; -1 for no such connection. */
    qint64 bytesWaitingForClient(quint16 clientPort) const;
    QString currentProxyWs() const { return proxyWs; }

public Q_SLOTS:
    void startReconnectionProcess();
    void applyDscpToWebSocket(int channelType, int channelId, int dscp, int priority, int outgoneTcpPort);

Q_SIGNALS:
    void mainWebSocketConnected();
    /** The gateway is lost for good (the renewal gave up); the owner ends the session. */
    void finished();

private Q_SLOTS:
    bool onTcpIncomingConnection(WSProxyTcpSocket *socket);
    void onTcpAcceptError(QAbstractSocket::SocketError error);
    void onCheckingConnectionTimerTimeout();
    void startReconnectionAttempts();
    void makeAttemptToConnect();
    void onRenewalGaveUp();

private:
    friend class WSProxyTcpServer;
    QNetworkRequest createRequest() const;
    quint16 addWebSocketToPair(WSProxyWebSocket *webSocket);
    quint16 addTcpSocketToPair(WSProxyTcpSocket *tcpSocket);
    quint16 newConnectionId();
    WSProxyWebSocket *newWebSocket();
    void dropWebSocket(SocketPair &pair);
    void dropTcpSocket(SocketPair &pair);
    void closePair(quint16 id);
    void closeAllSockets();
    void restartCheckingTimer();

    void onWsConnected(quint16 id);
    void onWsSslErrors(const QList<QSslError> &errors, quint16 id);
    void onWsPong(quint64 elapsedTime, const QByteArray &payload, quint16 id);
    void onWsBinaryMessageReceived(const QByteArray &message, quint16 id);
    void onWsDisconnected(quint16 id);
    void onWsError(QAbstractSocket::SocketError error, quint16 id);
    void onTcpSocketReadyRead(quint16 id);
    void onTcpSocketDisconnected(quint16 id);
    void onTcpSocketErrorOccurred(QAbstractSocket::SocketError error, quint16 id);

    int connectionTimeout = 2000;
    int checkingConnectionTimeout = 5000;
    int delayBetweenAttemptsToGetProxyUrlAndReconnection = 2000;
    int renewalLimit = 300000;
    int renewalReplyTimeout = 30000;
    int renewalMaxDelay = 30000;
    const int halfCloseTimeout;
    int pongLostCount = 0;
    quint64 slowClientsEnded = 0;
    bool sslVerify = true;
    bool wsBehaviorOnCloseTcpEndpoint = false;
    QString proxyWs;
    QString ursi;
    QString gusid;
    QString proxyAddress = QStringLiteral("127.0.0.1");
    QString reconnectUrl;
    QString reconnectToken;
    quint16 firstPort = 5000;
    quint16 lastPort = 6000;
    quint16 listeningPort = 0;
    quint16 lastConnectionId = 0;
    mutable QMutex mutex;
    QPointer<QTimer> checkingConnectionTimer;
    QPointer<QTimer> reconnectionTimer;
    QPointer<WSProxyWebSocket> mainWebSocket;
    QMap<quint16, SocketPair> socketPairs;
    QPointer<WSProxyTcpServer> tcpServer;
    QPointer<WSProxyReconnectParamsUpdater> reconnectParamsUpdater;
    QPointer<DscpPropertyApplier> dscpApplier;
};

Q_DECLARE_METATYPE(WSProxy::Error)

#endif
